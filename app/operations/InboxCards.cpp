#include "app/operations/InboxCards.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <initializer_list>
#include <tuple>
#include <utility>

#include <unicode/uchar.h>

#include "app/model/AppModel.h"
#include "app/operations/ApprovalPayloadView.h"
#include "app/operations/CardElements.h"
#include "app/operations/FolderNames.h"
#include "app/operations/InboxModel.h"
#include "app/ui/BoundedWait.h"
#include "app/ui/DecisionGuard.h"
#include "app/ui/DetailGrid.h"
#include "app/ui/DisplayHelpers.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/FlowLayout.h"
#include "app/ui/OutsideText.h"
#include "app/ui/PlainText.h"
#include "app/ui/StatusPill.h"
#include "app/ui/Tasks.h"
#include "app/ui/Theme.h"
#include "core_client/records/CoreState.h"

namespace quorvel::app::operations {

namespace {

QString cardText(const std::string& text)
{
    return ui::fromOutsideUtf8(text);
}

QString cardTextOrDash(const std::optional<std::string>& text)
{
    return text ? cardText(*text) : ui::noValueText;
}

// Text an agent chose, on one line, with what would hide or move it shown as escapes.
QString shownText(const std::string& text)
{
    return ui::visibleText(cardText(text));
}

// The last name of a path (a name ending in "/" keeps it).
QString lastName(const QString& path)
{
    const qsizetype slash = path.size() > 1 ? path.lastIndexOf(QLatin1Char('/'), -2) : -1;
    return slash >= 0 ? path.mid(slash + 1) : path;
}

QString folderPart(const QString& path)
{
    const qsizetype slash = path.size() > 1 ? path.lastIndexOf(QLatin1Char('/'), -2) : -1;
    return slash >= 0 ? path.left(slash) : QString();
}

// The name a warning is about: a folder's keeps no closing slash, so that it compares with the
// names listed beside it.
QString comparedName(const QString& path)
{
    QString name = lastName(path);
    while (name.size() > 1 && name.endsWith(QLatin1Char('/'))) {
        name.chop(1);
    }
    return name;
}

// The part of an operation id the core makes for a local server's tool that is the tool's own
// name ("mcp.tools.<name>"): such a name is the server's, shown as it is, never made readable.
const QString serverToolOperationPrefix = QStringLiteral("mcp.tools.");

// The real name of the server's tool a request calls, or nothing for an operation the core
// defines (a folder's, a calendar's).
std::optional<QString> serverToolOf(const core_client::ApprovalRequest& request)
{
    const QString operation = cardText(request.operationId);
    if (!operation.startsWith(serverToolOperationPrefix)) {
        return std::nullopt;
    }
    // The name the agent called carries the connector before the tool's own name.
    const QString called = cardText(request.toolName);
    if (request.connectorId) {
        const QString prefix = cardText(*request.connectorId) + QStringLiteral("__");
        if (called.startsWith(prefix)) {
            return called.mid(prefix.size());
        }
    }
    return operation.mid(serverToolOperationPrefix.size());
}

const core_client::Connector* connectorOf(const core_client::CoreState& state,
                                          const std::optional<std::string>& id)
{
    if (!id) {
        return nullptr;
    }
    const auto found =
        std::find_if(state.connectors.begin(), state.connectors.end(),
                     [&](const core_client::Connector& connector) { return connector.id == *id; });
    return found == state.connectors.end() ? nullptr : &*found;
}

// The names of every local server's tools the owner has, and of the tools of the other
// requests: a tool name that looks like one of them is flagged.
QStringList toolNamesBeside(const core_client::CoreState& state,
                            const core_client::ApprovalRequest& request)
{
    QStringList names;
    for (const core_client::Connector& connector : state.connectors) {
        if (connector.mcp) {
            for (const core_client::MCPCatalogTool& tool : connector.mcp->tools) {
                names.append(cardText(tool.definition.name));
            }
        }
    }
    for (const core_client::ApprovalRequest& other : state.approvals) {
        if (&other != &request) {
            if (std::optional<QString> tool = serverToolOf(other)) {
                names.append(*tool);
            }
        }
    }
    return names;
}

// The title the server gave its tool, when it gave one.
std::optional<QString> serverToolTitle(const core_client::Connector* connector, const QString& tool)
{
    if (!connector || !connector->mcp) {
        return std::nullopt;
    }
    for (const core_client::MCPCatalogTool& entry : connector->mcp->tools) {
        if (cardText(entry.definition.name) == tool && entry.definition.title) {
            return cardText(*entry.definition.title);
        }
    }
    return std::nullopt;
}

// What the headline names, as each other request's headline shows it: a cut never hides the
// only place where two requests differ.
QStringList headlineNeighbours(const core_client::CoreState& state,
                               const core_client::ApprovalRequest& request)
{
    QStringList names;
    for (const core_client::ApprovalRequest& other : state.approvals) {
        if (&other == &request) {
            continue;
        }
        if (std::optional<QString> tool = serverToolOf(other)) {
            names.append(ui::visibleName(*tool));
        }
        for (const std::optional<std::string>* value :
             {&other.requestedPath, &other.resourceId, &other.resolvedPath}) {
            if (*value) {
                names.append(ui::visibleName(cardText(**value)));
            }
        }
    }
    return names;
}

// Arguments of one request shown on its collapsed card: how much of a value that is not text is
// shown at most (the whole request is in its details).
constexpr qsizetype argumentValueLimit = 512;

// The other requests of the same operation, at most as many as the inbox shows cards: the ones
// a request's card is read beside.
std::vector<const core_client::ApprovalRequest*>
sameOperation(const core_client::CoreState& state, const core_client::ApprovalRequest& request)
{
    constexpr std::size_t limit = 50;
    std::vector<const core_client::ApprovalRequest*> others;
    for (const core_client::ApprovalRequest& other : state.approvals) {
        if (others.size() == limit) {
            break;
        }
        if (&other != &request && other.operationId == request.operationId) {
            others.push_back(&other);
        }
    }
    return others;
}

// The argument of a request that its collapsed card shows, and the value alone (escaped) for
// comparing with other requests'; nothing for a request without one. The input keeps no order
// of its own, so the argument chosen is the one that tells the request apart: the first (in name
// order) whose value differs from another request's of the same operation, else the first that
// is text (a path, a name), else the first.
std::optional<std::pair<QString, QString>>
firstArgument(const core_client::CoreState& state, const core_client::ApprovalRequest& request)
{
    const core_client::JSONValue::Object* input =
        request.input ? request.input->objectValue() : nullptr;
    if (!input || input->empty()) {
        return std::nullopt;
    }
    const std::vector<const core_client::ApprovalRequest*> others = sameOperation(state, request);
    auto chosen = input->end();
    for (auto candidate = input->begin(); candidate != input->end() && chosen == input->end();
         ++candidate) {
        for (const core_client::ApprovalRequest* other : others) {
            const core_client::JSONValue* same =
                other->input ? other->input->member(candidate->first) : nullptr;
            if (!same || !(*same == candidate->second)) {
                chosen = candidate;
                break;
            }
        }
    }
    if (chosen == input->end()) {
        chosen = std::find_if(input->begin(), input->end(),
                              [](const auto& entry) { return entry.second.stringValue(); });
    }
    if (chosen == input->end()) {
        chosen = input->begin();
    }
    const auto& [key, member] = *chosen;
    QString value;
    if (const std::string* text = member.stringValue()) {
        value = ui::visibleName(cardText(*text));
    } else if (auto encoded = member.encode()) {
        QString json = cardText(*encoded);
        if (json.size() > argumentValueLimit) {
            json = json.left(argumentValueLimit - 1) + QChar(u'\u2026');
        }
        value = ui::visibleText(json);
    }
    QString shown =
        QStringLiteral("Input ") + ui::visibleName(cardText(key)) + QStringLiteral(": ") +
        (member.stringValue() ? QChar(u'\u201C') + ui::isolatedPath(value) + QChar(u'\u201D')
                              : ui::isolated(value));
    if (input->size() > 1) {
        shown += QStringLiteral(" and %1 more").arg(input->size() - 1);
    }
    return std::pair(shown, value);
}

// The arguments the cards of the other requests of the same operation show, each as its value
// shows: a cut of this one never hides the only place where the two differ.
QStringList argumentNeighbours(const core_client::CoreState& state,
                               const core_client::ApprovalRequest& request)
{
    QStringList values;
    for (const core_client::ApprovalRequest* other : sameOperation(state, request)) {
        if (const auto argument = firstArgument(state, *other)) {
            values.append(argument->second);
        }
    }
    return values;
}

// The word for a kind of record in Quorvel's sentences about its name.
QString recordKindWord(ui::NamedRecord kind)
{
    switch (kind) {
    case ui::NamedRecord::connector:
        return QStringLiteral("connector");
    case ui::NamedRecord::agentProfile:
    case ui::NamedRecord::humanProfile:
        return QStringLiteral("profile");
    case ui::NamedRecord::workspace:
        return QStringLiteral("workspace");
    case ui::NamedRecord::credential:
        return QStringLiteral("credential");
    case ui::NamedRecord::folder:
        return QStringLiteral("folder");
    }
    return {};
}

// What the owner should know of the names of the records a request or an update names (its
// connector, profile, workspace, credential): each compared with the others of its kind
// ("Github" beside "G\u0456thub").
QString ownerNamesWarning(
    const core_client::CoreState& state,
    std::initializer_list<std::pair<ui::NamedRecord, std::optional<std::string>>> named)
{
    QStringList warnings;
    for (const auto& [kind, id] : named) {
        if (!id) {
            continue;
        }
        const ui::ShownName name = ui::shownRecordName(&state, kind, id);
        if (name.warning) {
            warnings.append(QStringLiteral("Check the ") + recordKindWord(kind) +
                            QStringLiteral(" \u201C") + ui::isolated(name.text) +
                            QStringLiteral("\u201D: ") + *name.warning);
        }
    }
    return warnings.join(QLatin1Char(' '));
}

// The path a request names and the last names of the other requests in the same folder of the
// same granted folder or connector.
std::pair<QString, QStringList>
requestedNameAndNeighbours(const core_client::CoreState& state,
                           const core_client::ApprovalRequest& request)
{
    const std::optional<std::string>& named =
        request.requestedPath ? request.requestedPath : request.resourceId;
    if (!named) {
        return {};
    }
    const QString path = ui::fromOutsideUtf8(*named);
    QStringList neighbours;
    for (const core_client::ApprovalRequest& other : state.approvals) {
        const std::optional<std::string>& otherNamed =
            other.requestedPath ? other.requestedPath : other.resourceId;
        if (&other == &request || !otherNamed || other.rootId != request.rootId ||
            other.connectorId != request.connectorId) {
            continue;
        }
        const QString otherPath = ui::fromOutsideUtf8(*otherNamed);
        if (folderPart(otherPath) == folderPart(path)) {
            neighbours.append(comparedName(otherPath));
        }
    }
    return {path, neighbours};
}

// The folder on disk that the file of a pending request sits in, and the file's name there:
// from the path the core resolved, else from the granted folder's path and the relative path
// the agent named (when it walks down only). Only a folder inside the granted one is listed;
// nothing for a request that names no file in a granted folder, or names the folder itself.
std::optional<std::pair<QString, QString>> folderOnDisk(const core_client::CoreState& state,
                                                        const core_client::ApprovalRequest& request)
{
    if (request.status != "pending" || !request.rootId || !request.requestedPath) {
        return std::nullopt;
    }
    const auto root = std::find_if(
        state.roots.begin(), state.roots.end(),
        [&](const core_client::Root& candidate) { return candidate.id == *request.rootId; });
    if (root == state.roots.end()) {
        return std::nullopt;
    }
    QString rootPath = ui::fromOutsideUtf8(root->path);
    while (rootPath.size() > 1 && rootPath.endsWith(QLatin1Char('/'))) {
        rootPath.chop(1);
    }
    QString path;
    if (request.resolvedPath) {
        path = ui::fromOutsideUtf8(*request.resolvedPath);
    } else {
        const QString relative = ui::fromOutsideUtf8(*request.requestedPath);
        if (relative.startsWith(QLatin1Char('/'))) {
            return std::nullopt;
        }
        for (QStringView part : QStringView(relative).split(QLatin1Char('/'))) {
            if (part == u"." || part == u"..") {
                return std::nullopt;
            }
        }
        path = rootPath + QLatin1Char('/') + relative;
    }
    while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) {
        path.chop(1);
    }
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (!rootPath.startsWith(QLatin1Char('/')) || path.contains(QChar(0)) || slash < 0) {
        return std::nullopt;
    }
    QString folder = slash == 0 ? QStringLiteral("/") : path.left(slash);
    const bool inside =
        folder == rootPath || folder.startsWith(rootPath == u"/" ? rootPath : rootPath + u'/');
    QString name = path.mid(slash + 1);
    if (!inside || name.isEmpty() || name == u"." || name == u"..") {
        return std::nullopt;
    }
    return std::pair(std::move(folder), std::move(name));
}

// Long enough for a listing of a local folder under load, short enough that a hung mount does
// not keep a task waiting for long; the listing stops by itself sooner (folderNamesTimeLimit).
constexpr std::chrono::seconds folderListingWaitLimit{5};

// The listing starts outside the coroutine, as the other bounded waits do.
QCoro::Task<QStringList> lookAlikesOnDisk(QFuture<std::shared_ptr<const FolderNames>> listing,
                                          QString name, std::shared_ptr<platform::Clock> clock)
{
    const std::optional<std::shared_ptr<const FolderNames>> names =
        co_await ui::resultWithin(std::move(listing), std::move(clock), folderListingWaitLimit);
    if (!names || !*names) {
        co_return QStringList();
    }
    co_return (*names)->lookingLike(name);
}

// Cut when it alone is wider than the card, so a card never widens the page: an identifier in
// the middle, other texts at their end.
ui::ElidedLabel* captionLabel(bool monospaced)
{
    auto* label = new ui::ElidedLabel(monospaced ? Qt::ElideMiddle : Qt::ElideRight);
    ui::setTextStyle(label, ui::TextStyle::caption);
    ui::setTextColor(label, ui::SemanticColor::secondary);
    if (monospaced) {
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPointSizeF(label->font().pointSizeF());
        label->setFont(mono);
    }
    return label;
}

// The line of captions under a card's headline. A caption that does not fit beside the others
// goes to a further line whole, rather than each being cut until none can be read.
QWidget* captionRow(std::initializer_list<ui::ElidedLabel*> labels)
{
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("captions"));
    auto* flow = new ui::FlowLayout(row, 12, 2);
    flow->setContentsMargins(0, 0, 0, 0);
    for (ui::ElidedLabel* label : labels) {
        flow->addWidget(label);
    }
    return row;
}

TwoLineHeadline* cardHeadline()
{
    auto* label = new TwoLineHeadline;
    ui::setTextStyle(label, ui::TextStyle::headline);
    // The pills beside it give way first: the headline keeps room for a few words.
    label->setMinimumWidth(80);
    return label;
}

QLabel* cardHeading(const QString& text)
{
    auto* label = ui::plainLabel(text);
    ui::setTextStyle(label, ui::TextStyle::headline);
    return label;
}

// Replaces the status pill in `row` at position 0 when the word changed.
void replaceStatusPill(QHBoxLayout* row, ui::StatusPill*& pill, QString& shownWord,
                       const QString& word)
{
    if (pill && shownWord == word) {
        return;
    }
    delete pill;
    pill = new ui::StatusPill(word);
    shownWord = word;
    row->insertWidget(0, pill, 0, Qt::AlignVCenter);
}

// Rebuilds the grid only when its rows changed.
void replaceGrid(QVBoxLayout* column, int position, ui::DetailGrid*& grid,
                 std::vector<std::pair<QString, QString>>& shown,
                 std::vector<std::pair<QString, QString>> rows)
{
    if (grid && rows == shown) {
        return;
    }
    delete grid;
    grid = new ui::DetailGrid(rows);
    grid->setObjectName(QStringLiteral("details"));
    shown = std::move(rows);
    column->insertWidget(position, grid);
}

// Shows the payload, copied out of the state only when it differs from the shown one: sharing the
// snapshot would keep every state it first appeared in alive for as long as the card lives.
void showPayload(ApprovalPayloadView* view, const std::optional<core_client::JSONValue>& value)
{
    if (!value) {
        view->setValue(nullptr);
        return;
    }
    if (view->value() && *view->value() == *value) {
        return;
    }
    view->setValue(std::make_shared<const core_client::JSONValue>(*value));
}

// The request's status, except that a run whose tool answered with an error ("isError": true
// in its result, as a server's tool says it failed) did not complete as asked.
QString shownStatus(const core_client::ApprovalRequest& request)
{
    if (request.status == "completed" && request.result) {
        const core_client::JSONValue* failed = request.result->member("isError");
        if (failed && failed->boolValue() && *failed->boolValue()) {
            return QStringLiteral("tool_error");
        }
    }
    return cardText(request.status);
}

// A name as the core writes it inside the quotes of its summary: as a JSON string literal does,
// with every character that would not show apart as a \u escape (lowercase, one for each UTF-16
// unit), so that the headline can find it there and isolate it.
bool coreEscapes(char32_t code)
{
    switch (u_charType(static_cast<UChar32>(code))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SURROGATE:
        return true;
    default:
        break;
    }
    const bool blankSpace = code == 0xA0 || code == 0x1680 || (code >= 0x2000 && code <= 0x200A) ||
                            code == 0x202F || code == 0x205F || code == 0x3000;
    return blankSpace || code == 0x2800 || code == 0x1D159 ||
           u_hasBinaryProperty(static_cast<UChar32>(code), UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
           u_hasBinaryProperty(static_cast<UChar32>(code), UCHAR_VARIATION_SELECTOR);
}

QString coreQuoted(const QString& name)
{
    QString out;
    const auto escapeUnits = [&out](QStringView units) {
        for (const QChar unit : units) {
            out += QStringLiteral("\\u") +
                   QString::number(unit.unicode(), 16).rightJustified(4, QLatin1Char('0'));
        }
    };
    for (qsizetype index = 0; index < name.size();) {
        const char32_t code = name.at(index).isHighSurrogate() && index + 1 < name.size() &&
                                      name.at(index + 1).isLowSurrogate()
                                  ? QChar::surrogateToUcs4(name.at(index), name.at(index + 1))
                                  : name.at(index).unicode();
        const qsizetype length = code > 0xFFFF ? 2 : 1;
        switch (code) {
        case u'"':
            out += QStringLiteral("\\\"");
            break;
        case u'\\':
            out += QStringLiteral("\\\\");
            break;
        case u'\b':
            out += QStringLiteral("\\b");
            break;
        case u'\t':
            out += QStringLiteral("\\t");
            break;
        case u'\n':
            out += QStringLiteral("\\n");
            break;
        case u'\f':
            out += QStringLiteral("\\f");
            break;
        case u'\r':
            out += QStringLiteral("\\r");
            break;
        default:
            if (coreEscapes(code)) {
                escapeUnits(QStringView(name).mid(index, length));
            } else {
                out += QStringView(name).mid(index, length);
            }
        }
        index += length;
    }
    return out;
}

const QString uploadTool = QStringLiteral("connector_upload_transfer");
const QString exactPathLabel = QStringLiteral("Exact path");
const QString toolLabel = QStringLiteral("Tool");
const QString serverTitleLabel = QStringLiteral("Title the server gives it");

// Narrower than these, a card's details go below its payload.
constexpr int approvalDetailsBreakpoint = 560;
constexpr int updateDetailsBreakpoint = 480;

} // namespace

// ---------------------------------------------------------------------------------------------

ApprovalCard::ApprovalCard(AppModel* model, std::shared_ptr<platform::Clock> clock,
                           ui::DisclosureBinding isExpanded, QWidget* parent)
    : QWidget(parent), m_model(model), m_clock(std::move(clock))
{
    m_card = new ui::DisclosureCard(
        std::move(isExpanded), [this] { return makeSummary(); }, [this] { return makeDetails(); });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_card);
}

QWidget* ApprovalCard::makeSummary()
{
    auto* summary = new QWidget;
    m_pillRow = new QHBoxLayout;
    m_pillRow->setSpacing(6);
    m_profile = new MetadataPill(QString());
    m_profile->setObjectName(QStringLiteral("profilePill"));
    m_summary = cardHeadline();
    m_summary->setObjectName(QStringLiteral("summary"));
    m_pillRow->addWidget(m_profile, 0, Qt::AlignVCenter);

    m_created = captionLabel(false);
    m_operation = captionLabel(false);
    m_operation->setObjectName(QStringLiteral("operation"));
    // A local server's tool is named by its real name, in the fixed-width font.
    m_tool = captionLabel(true);
    m_tool->setObjectName(QStringLiteral("toolName"));
    m_requestID = captionLabel(true);
    m_requestID->setObjectName(QStringLiteral("requestID"));
    // Which of the profile's agents asks: two agents of one profile are told apart.
    m_credential = captionLabel(true);
    m_credential->setObjectName(QStringLiteral("credential"));
    // What tells a request from another of the same tool, before it is expanded.
    m_argument = new TwoLineHeadline;
    m_argument->setObjectName(QStringLiteral("argument"));
    ui::setTextStyle(m_argument, ui::TextStyle::caption);
    {
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPointSizeF(m_argument->font().pointSizeF());
        m_argument->setFont(mono);
    }

    // What the owner should know of the name before deciding: beside the buttons, not only in
    // the details.
    m_nameWarning = ui::nameWarningLabel(QStringLiteral("nameWarning"));

    auto* text = new QVBoxLayout;
    text->setSpacing(6);
    text->addWidget(pillsBesideHeadline(m_pillRow, m_summary));
    text->addWidget(m_argument);
    text->addWidget(captionRow({m_created, m_operation, m_tool, m_credential, m_requestID}));
    text->addWidget(m_nameWarning);

    m_cancelUpload = new QPushButton(QStringLiteral("Cancel upload"));
    m_cancelUpload->setObjectName(QStringLiteral("cancelUpload"));
    m_approve = new QPushButton(QStringLiteral("Approve"));
    m_approve->setObjectName(QStringLiteral("approve"));
    m_decline = new QPushButton(QStringLiteral("Decline"));
    m_decline->setObjectName(QStringLiteral("decline"));
    for (QPushButton* decides : {m_cancelUpload, m_approve, m_decline}) {
        ui::guardDecision(decides);
    }
    for (QPushButton* destructive : {m_cancelUpload, m_decline}) {
        // Red while it can be pressed; a disabled one looks like every disabled button.
        QPalette palette = destructive->palette();
        palette.setColor(QPalette::Active, QPalette::ButtonText,
                         ui::semanticColor(ui::SemanticColor::red, palette));
        palette.setColor(QPalette::Inactive, QPalette::ButtonText,
                         ui::semanticColor(ui::SemanticColor::red, palette));
        destructive->setPalette(palette);
    }
    connect(m_approve, &QPushButton::clicked, this, [this] {
        if (m_model) {
            ui::startTask(this, m_model->approve(m_id), [] {});
        }
    });
    connect(m_decline, &QPushButton::clicked, this, [this] {
        if (m_model) {
            ui::startTask(this, m_model->decline(m_id, std::nullopt), [] {});
        }
    });
    connect(m_cancelUpload, &QPushButton::clicked, this, [this] {
        if (m_model) {
            ui::startTask(this, m_model->cancelUpload(m_id), [] {});
        }
    });

    layCardSummary(summary, text, {m_cancelUpload, m_approve, m_decline});
    return summary;
}

QWidget* ApprovalCard::makeDetails()
{
    auto* details = new QWidget;
    auto* column = new QVBoxLayout(details);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);

    m_notice = ui::plainLabel(QString());
    m_notice->setObjectName(QStringLiteral("uploadNotice"));
    m_notice->setWordWrap(true);
    ui::setTextColor(m_notice, ui::SemanticColor::secondary);
    column->addWidget(m_notice);

    auto* row = new AdaptiveRow(approvalDetailsBreakpoint, 16);
    m_request = new ApprovalPayloadView(m_model, QStringLiteral("Request"), nullptr);
    m_request->setObjectName(QStringLiteral("requestPayload"));
    // The details share the row with the request instead of holding a fixed width: their values
    // wrap to what they get, so a long path is shown whole rather than cut at the column's edge.
    auto* detailsColumn = new QWidget;
    detailsColumn->setObjectName(QStringLiteral("detailsColumn"));
    detailsColumn->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    detailsColumn->setMinimumWidth(160);
    m_detailsColumn = new QVBoxLayout(detailsColumn);
    m_detailsColumn->setContentsMargins(0, 0, 0, 0);
    m_detailsColumn->setSpacing(10);
    m_detailsColumn->addWidget(cardHeading(QStringLiteral("Details")));
    m_detailsColumn->addStretch(1);
    row->addItem(m_request, 3);
    row->addItem(detailsColumn, 2);
    column->addWidget(row);

    m_outcomeHolder = new QVBoxLayout;
    m_outcomeHolder->setContentsMargins(0, 0, 0, 0);
    column->addLayout(m_outcomeHolder);
    return details;
}

void ApprovalCard::update(const StateSnapshot& state, std::size_t index, bool busy)
{
    const core_client::ApprovalRequest& request = state->approvals.at(index);
    m_id = cardText(request.id);
    const QString status = cardText(request.status);
    // The names of the owner's records, shown as every screen shows them.
    const QString profile =
        ui::shownRecordName(state.get(), ui::NamedRecord::agentProfile, request.accessProfileId)
            .text;
    const QString credential =
        ui::shownRecordName(state.get(), ui::NamedRecord::credential, request.accessCredentialId)
            .text;

    replaceStatusPill(m_pillRow, m_status, m_statusWord, shownStatus(request));
    m_profile->setText(profile);
    const core_client::Connector* connector = connectorOf(*state, request.connectorId);
    const QString connectorName =
        ui::shownRecordName(state.get(), ui::NamedRecord::connector, request.connectorId).text;
    const std::optional<QString> tool = serverToolOf(request);
    QString summary;
    if (tool) {
        // A local server's tool: named in Quorvel's own words by its real name and its
        // connector. The core's summary of such a call may hold the title the server gave the
        // tool, which is the server's to choose and so never the headline.
        summary = QStringLiteral("Run tool ") + ui::quotedToolName(*tool) + QStringLiteral(" on ") +
                  ui::isolated(connectorName);
    } else {
        // The core's sentence holds the path the agent named: the path shows escaped and
        // isolated, each of its names in its place, so it cannot reorder the words around it
        // or hide what it is.
        QStringList values;
        for (const std::optional<std::string>* value :
             {&request.requestedPath, &request.resourceId, &request.resolvedPath}) {
            if (*value) {
                const QString text = cardText(**value);
                values.append(text);
                // As the core writes it between quotes, where it holds what it escapes.
                if (const QString quoted = coreQuoted(text); quoted != text) {
                    values.append(quoted);
                }
            }
        }
        summary = ui::visibleSentence(cardText(request.summary), values);
    }
    m_summary->setNeighbours(headlineNeighbours(*state, request));
    // The tool's name in the fixed-width font, as everywhere it shows.
    m_summary->setMonospacedName(tool.has_value());
    m_summary->setFullText(summary);
    m_created->setFullText(ui::formattedTimestamp(request.createdAt));
    m_operation->setVisible(!tool);
    m_operation->setFullText(tool ? QString()
                                  : ui::visibleText(ui::humanizedIdentifier(request.operationId)));
    m_tool->setVisible(tool.has_value());
    m_tool->setFullText(tool ? QStringLiteral("tool ") + ui::quotedToolName(*tool) : QString());
    m_requestID->setFullText(ui::visibleText(m_id));
    m_credential->setVisible(request.accessCredentialId.has_value());
    m_credential->setFullText(request.accessCredentialId
                                  ? QStringLiteral("credential \u201C") + ui::isolated(credential) +
                                        QStringLiteral("\u201D")
                                  : QString());
    const std::optional<std::pair<QString, QString>> argument = firstArgument(*state, request);
    m_argument->setVisible(argument.has_value());
    m_argument->setNeighbours(argumentNeighbours(*state, request));
    m_argument->setFullText(argument ? argument->first : QString());
    m_card->setAccessibleName(summary);

    const bool pending = request.status == "pending";
    m_cancelUpload->setVisible(request.status == "awaiting_upload");
    m_cancelUpload->setEnabled(!busy);
    m_approve->setEnabled(!busy && pending);
    m_decline->setEnabled(!busy && pending);
    // Why the buttons cannot be pressed, for the owner who points at them.
    const QString why =
        !pending ? QStringLiteral("Only a pending request can be approved or declined.")
        : busy   ? QStringLiteral("Waits until the action in progress ends, such as an open "
                                    "consent dialog.")
                 : QString();
    for (QPushButton* button : {m_approve, m_decline}) {
        button->setToolTip(why.isEmpty() ? QString() : ui::plainToolTip(why));
    }

    const bool isUpload = cardText(request.toolName) == uploadTool;
    m_notice->setVisible(isUpload);
    if (isUpload) {
        m_notice->setText(
            pending ? QStringLiteral("Approve these file details first. The agent will then "
                                     "transfer the matching file; Quorvel has not received its "
                                     "contents.")
            : request.status == "awaiting_upload"
                ? QStringLiteral("Authorized and waiting for the agent to transfer the matching "
                                 "file before expiry. Nothing has been uploaded yet.")
                : QStringLiteral("File contents are not retained. The saved result is a transfer "
                                 "receipt; the provider response was returned to the agent."));
    }

    showPayload(m_request, request.input);

    const QString resource = request.resourceId      ? cardText(*request.resourceId)
                             : request.requestedPath ? cardText(*request.requestedPath)
                                                     : ui::noValueText;
    // What runs: the path the core resolved, else what the agent named, whole and escaped.
    const std::optional<std::string>& exact = request.resolvedPath    ? request.resolvedPath
                                              : request.requestedPath ? request.requestedPath
                                                                      : request.resourceId;
    const auto pathText = [](const QString& path) {
        return ui::isolatedPath(ui::visibleName(path));
    };
    std::vector<std::pair<QString, QString>> rows{
        {QStringLiteral("Profile"), profile},
        {QStringLiteral("Actor"),
         ui::visibleText(ui::actorLabel(request.actor, request.originalInterface))},
        {QStringLiteral("Interface"),
         ui::visibleText(ui::interfaceLabel(request.originalInterface))},
        {QStringLiteral("Credential"), credential},
        {QStringLiteral("Connector"), ui::visibleName(cardTextOrDash(request.connectorId))}};
    if (request.decidedBy && request.decidedBy->humanProfileId) {
        // Answered by a person the owner named, not at this desktop.
        rows.emplace_back(
            QStringLiteral("Answered by"),
            ui::shownRecordName(state.get(), ui::NamedRecord::humanProfile,
                                request.decidedBy->humanProfileId)
                    .text +
                QStringLiteral(" \u00b7 ") +
                ui::visibleText(ui::interfaceLabel(request.decidedBy->interface)));
    }
    if (tool) {
        // Quoted as in the headline, so that the name reads as one name, not as words.
        rows.emplace_back(toolLabel, ui::quotedToolName(*tool));
        if (const std::optional<QString> title = serverToolTitle(connector, *tool)) {
            // The server's words: quoted, and said to be the server's.
            rows.emplace_back(serverTitleLabel,
                              QChar(u'\u201C') + ui::embedded(*title) + QChar(u'\u201D'));
        }
    }
    rows.insert(
        rows.end(),
        {{QStringLiteral("Folder"), ui::visibleName(cardTextOrDash(request.rootId))},
         {QStringLiteral("Resource"), resource == ui::noValueText ? resource : pathText(resource)},
         {QStringLiteral("Resolved path"),
          request.resolvedPath ? pathText(cardText(*request.resolvedPath)) : ui::noValueText},
         {exactPathLabel, exact ? pathText(cardText(*exact)) : ui::noValueText},
         {QStringLiteral("Expires"), ui::formattedTimestamp(request.expiresAt)},
         // The digest of the input alone: a phone answers by the request's own fingerprint.
         {QStringLiteral("Input fingerprint"),
          ui::visibleText(cardText(request.inputFingerprint))}});
    replaceGrid(m_detailsColumn, 1, m_grid, m_gridRows, std::move(rows));
    m_grid->setMonospaced(exactPathLabel);
    m_grid->setMonospaced(toolLabel);
    std::tie(m_warnedPath, m_requestedNeighbours) = requestedNameAndNeighbours(*state, request);
    m_warnedName = comparedName(m_warnedPath);
    m_warnedTool = tool.value_or(QString());
    m_toolNeighbours = tool ? toolNamesBeside(*state, request) : QStringList();
    m_ownerNamesWarning =
        ownerNamesWarning(*state, {{ui::NamedRecord::connector, request.connectorId},
                                   {ui::NamedRecord::agentProfile, request.accessProfileId},
                                   {ui::NamedRecord::credential, request.accessCredentialId}});
    listFolder(*state, request);
    showNameWarning();

    // The outcome: the error, else the result, else nothing.
    if (request.error) {
        delete m_outcome;
        m_outcome = nullptr;
        const QString text = ui::visibleLines(cardText(request.error->code) + QStringLiteral(": ") +
                                              cardText(request.error->message));
        if (!m_error) {
            m_error = new DetailPanel(QStringLiteral("Error"), text);
            m_error->setObjectName(QStringLiteral("errorPanel"));
            m_outcomeHolder->addWidget(m_error);
        } else {
            m_error->setText(text);
        }
    } else if (request.result) {
        delete m_error;
        m_error = nullptr;
        if (!m_outcome) {
            m_outcome = new ApprovalPayloadView(m_model, QStringLiteral("Outcome"), nullptr);
            m_outcome->setObjectName(QStringLiteral("outcomePayload"));
            m_outcomeHolder->addWidget(m_outcome);
        }
        showPayload(m_outcome, request.result);
    } else {
        delete m_error;
        m_error = nullptr;
        delete m_outcome;
        m_outcome = nullptr;
    }
    m_card->refresh();
}

void ApprovalCard::listFolder(const core_client::CoreState& state,
                              const core_client::ApprovalRequest& request)
{
    const std::optional<std::pair<QString, QString>> onDisk = folderOnDisk(state, request);
    QString key = onDisk ? onDisk->first + QChar(u'/') + onDisk->second : QString();
    if (key == m_listedFor) {
        return;
    }
    m_listedFor = key;
    m_lookAlikesOnDisk.clear();
    if (!onDisk) {
        return;
    }
    QFuture<std::shared_ptr<const FolderNames>> listing = folderNamesInBackground(onDisk->first);
    ui::startTask(this, lookAlikesOnDisk(std::move(listing), onDisk->second, m_clock),
                  [this, key = std::move(key)](QStringList found) {
                      // A listing for a path the card no longer shows tells nothing.
                      if (key != m_listedFor || found.isEmpty()) {
                          return;
                      }
                      m_lookAlikesOnDisk = std::move(found);
                      showNameWarning();
                  });
}

// What the owner should know of the name a request names before approving it: hidden
// characters, mixed writing systems, or a name that passes for another requested in the same
// folder or lying beside it on disk.
void ApprovalCard::showNameWarning()
{
    std::optional<QString> warning;
    if (!m_warnedTool.isEmpty()) {
        warning = ui::toolNameWarning(m_warnedTool, m_toolNeighbours);
    }
    if (!warning && !m_warnedPath.isEmpty()) {
        warning = ui::nameWarning(m_warnedName, m_requestedNeighbours + m_lookAlikesOnDisk);
        if (!warning) {
            // A folder of the path may hide characters or mix writing systems too.
            warning = ui::nameWarning(m_warnedPath);
        }
    }
    QStringList said;
    if (warning) {
        said.append(QStringLiteral("Check the name: ") + *warning);
    }
    if (!m_ownerNamesWarning.isEmpty()) {
        said.append(m_ownerNamesWarning);
    }
    m_nameWarning->setVisible(!said.isEmpty());
    m_nameWarning->setText(said.join(QLatin1Char(' ')));
}

ApprovalPayloadView* ApprovalCard::outcomeView() const
{
    return m_outcome;
}

DetailPanel* ApprovalCard::errorPanel() const
{
    return m_error;
}

QString ApprovalCard::uploadNotice() const
{
    return m_notice->isVisibleTo(m_card->details()) ? m_notice->text() : QString();
}

// ---------------------------------------------------------------------------------------------

StatusUpdateCard::StatusUpdateCard(AppModel* model, ui::DisclosureBinding isExpanded,
                                   QWidget* parent)
    : QWidget(parent), m_model(model)
{
    m_card = new ui::DisclosureCard(
        std::move(isExpanded), [this] { return makeSummary(); }, [this] { return makeDetails(); });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_card);
}

QWidget* StatusUpdateCard::makeSummary()
{
    auto* summary = new QWidget;
    m_pillRow = new QHBoxLayout;
    m_pillRow->setSpacing(6);
    m_profile = new MetadataPill(QString());
    m_profile->setObjectName(QStringLiteral("profilePill"));
    m_workspace = new MetadataPill(QString());
    m_workspace->setObjectName(QStringLiteral("workspacePill"));
    m_title = cardHeadline();
    m_title->setObjectName(QStringLiteral("title"));
    m_pillRow->addWidget(m_profile, 0, Qt::AlignVCenter);
    m_pillRow->addWidget(m_workspace, 0, Qt::AlignVCenter);

    m_created = captionLabel(false);
    m_author = captionLabel(false);
    m_author->setObjectName(QStringLiteral("author"));
    m_reference = captionLabel(true);
    m_reference->setObjectName(QStringLiteral("reference"));
    m_relationCount = captionLabel(false);
    m_relationCount->setObjectName(QStringLiteral("relationCount"));

    auto* text = new QVBoxLayout;
    text->setSpacing(6);
    text->addWidget(pillsBesideHeadline(m_pillRow, m_title));
    text->addWidget(captionRow({m_created, m_author, m_reference, m_relationCount}));
    m_nameWarning = ui::nameWarningLabel(QStringLiteral("nameWarning"));
    text->addWidget(m_nameWarning);

    m_session = new QPushButton;
    m_session->setObjectName(QStringLiteral("session"));
    m_copyRef = new QPushButton(QStringLiteral("Copy Ref"));
    m_copyRef->setObjectName(QStringLiteral("copyRef"));
    m_markRead = new QPushButton(QStringLiteral("Mark Read"));
    m_markRead->setObjectName(QStringLiteral("markRead"));
    connect(m_session, &QPushButton::clicked, this, [this] {
        if (m_model) {
            m_model->openExternalURL(m_sessionURL);
        }
    });
    connect(m_copyRef, &QPushButton::clicked, this, [this] {
        if (m_model) {
            m_model->copyToClipboard(m_shortID);
        }
    });
    connect(m_markRead, &QPushButton::clicked, this, [this] {
        if (m_model) {
            ui::startTask(this, m_model->markUpdatesRead({m_id}), [] {});
        }
    });

    layCardSummary(summary, text, {m_session, m_copyRef, m_markRead});
    return summary;
}

QWidget* StatusUpdateCard::makeDetails()
{
    auto* details = new QWidget;
    auto* row = new AdaptiveRow(updateDetailsBreakpoint, 16);
    auto* detailsLayout = new QVBoxLayout(details);
    detailsLayout->setContentsMargins(0, 0, 0, 0);
    detailsLayout->addWidget(row);
    m_body = new DetailPanel(QStringLiteral("Update"), QString());
    m_body->setObjectName(QStringLiteral("body"));
    auto* column = new QWidget;
    m_detailsColumn = new QVBoxLayout(column);
    m_detailsColumn->setContentsMargins(0, 0, 0, 0);
    m_detailsColumn->setSpacing(12);
    m_detailsColumn->addWidget(cardHeading(QStringLiteral("Details")));
    m_relatedHeading = cardHeading(QStringLiteral("Related"));
    m_relations = new FlowLayout(6);
    m_relations->setObjectName(QStringLiteral("related"));
    m_detailsColumn->addWidget(m_relatedHeading);
    m_detailsColumn->addWidget(m_relations);
    m_detailsColumn->addStretch(1);
    row->addItem(m_body, 1);
    row->addItem(column, 1);
    return details;
}

void StatusUpdateCard::update(const StateSnapshot& state, std::size_t index, bool busy)
{
    const core_client::StatusUpdate& update = state->statusUpdates.at(index);
    m_id = cardText(update.id);
    m_shortID = cardText(update.shortId);
    const QString profile =
        ui::shownRecordName(state.get(), ui::NamedRecord::agentProfile, update.accessProfileId)
            .text;
    const QString workspace =
        update.workspaceId
            ? ui::shownRecordName(state.get(), ui::NamedRecord::workspace, update.workspaceId).text
            : ui::visibleText(ui::workspaceLabel(update.workspaceId, state.get()));
    const QString actor = ui::actorLabel(update.actor, update.interface);

    replaceStatusPill(m_pillRow, m_status, m_statusWord,
                      update.readAt ? QStringLiteral("read") : QStringLiteral("unread"));
    m_profile->setText(profile);
    m_workspace->setText(workspace);
    const QString namesWarning =
        ownerNamesWarning(*state, {{ui::NamedRecord::agentProfile, update.accessProfileId},
                                   {ui::NamedRecord::credential, update.accessCredentialId},
                                   {ui::NamedRecord::workspace, update.workspaceId}});
    m_nameWarning->setText(namesWarning);
    m_nameWarning->setVisible(!namesWarning.isEmpty());
    m_title->setFullText(shownText(update.title));
    m_card->setAccessibleName(shownText(update.title));
    m_created->setFullText(ui::formattedTimestamp(update.createdAt));
    m_author->setFullText(ui::visibleText(statusUpdateAuthor(update)));
    m_reference->setFullText(ui::visibleText(m_shortID));
    m_relationCount->setFullText(relationCountText(update.related.size()));
    m_relationCount->setVisible(!update.related.empty());

    const std::optional<QString> sessionHost = safeLinkHost(update.agentSessionUrl);
    m_sessionURL = update.agentSessionUrl ? cardText(*update.agentSessionUrl) : QString();
    m_session->setVisible(sessionHost.has_value());
    if (sessionHost) {
        m_session->setText(ui::buttonTitle(QStringLiteral("Session \u00b7 ") + *sessionHost));
    }
    m_markRead->setVisible(!update.readAt);
    m_markRead->setEnabled(!busy);

    m_body->setText(ui::visibleLines(cardText(update.body)));
    QString read = ui::noValueText;
    if (update.readAt) {
        read = ui::formattedTimestamp(update.readAt) + QStringLiteral(" by ") +
               ui::embedded(cardTextOrDash(update.readByActor));
    }
    // Each value escaped once: the names of the owner's records and the reader are shown
    // already.
    const auto shown = [](const QString& text) { return ui::visibleText(text); };
    std::vector<std::pair<QString, QString>> rows{
        {QStringLiteral("Reference"), shown(m_shortID)},
        {QStringLiteral("Profile"), profile},
        {QStringLiteral("Workspace"), workspace},
        {QStringLiteral("Actor"), shown(actor)},
        {QStringLiteral("Interface"), shown(ui::interfaceLabel(update.interface))},
        {QStringLiteral("Credential"),
         ui::shownRecordName(state.get(), ui::NamedRecord::credential, update.accessCredentialId)
             .text},
        {QStringLiteral("Agent"), shown(cardTextOrDash(update.agentLabel))},
        {QStringLiteral("Session ID"), shown(cardTextOrDash(update.agentSessionId))},
        {QStringLiteral("Context"), shown(cardTextOrDash(update.contextLabel))},
        {QStringLiteral("Read"), read}};
    replaceGrid(m_detailsColumn, 1, m_grid, m_gridRows, std::move(rows));

    m_relatedHeading->setVisible(!update.related.empty());
    m_relations->setVisible(!update.related.empty());
    if (update.related != m_shownRelations ||
        m_relations->count() != static_cast<int>(update.related.size())) {
        m_shownRelations = update.related;
        m_relations->clear();
        for (const core_client::StatusUpdateRelation& relation : update.related) {
            const QString text = ui::visibleText(relationText(relation));
            if (const std::optional<QString> host = safeLinkHost(relation.url)) {
                auto* link =
                    new QPushButton(ui::buttonTitle(text + QStringLiteral(" \u00b7 ") + *host));
                link->setObjectName(QStringLiteral("relationLink"));
                ui::setTextStyle(link, ui::TextStyle::caption);
                const QString url = cardText(*relation.url);
                connect(link, &QPushButton::clicked, this, [this, url] {
                    if (m_model) {
                        m_model->openExternalURL(url);
                    }
                });
                m_relations->addItem(link);
            } else {
                auto* pill = new MetadataPill(text);
                pill->setObjectName(QStringLiteral("relationPill"));
                m_relations->addItem(pill);
            }
        }
    }
    m_card->refresh();
}

QString StatusUpdateCard::captionText() const
{
    QStringList parts;
    for (ui::ElidedLabel* label : {m_created, m_author, m_reference, m_relationCount}) {
        if (!label->fullText().isEmpty()) {
            parts.append(label->fullText());
        }
    }
    return parts.join(QStringLiteral(" | "));
}

} // namespace quorvel::app::operations
