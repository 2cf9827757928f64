/*
 * Lets a person edit which operations an access profile may use on one folder or connector, which
 * of them need approval, and how often they may run. The two public widgets work out the rows, the
 * starting policy and the reload and save functions, then hand them to one shared editor. That
 * editor keeps no draft of its own: a switch changes the draft in a PolicyAutosave obtained from
 * the model, whose change signal redraws the widgets and asks for a save. The save and reload
 * functions capture values and guarded pointers, so they can finish after the widgets are gone.
 */
#include "app/access/InlinePolicyEditor.h"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "app/model/AppModel.h"
#include "app/model/PolicyAutosave.h"
#include "app/model/RequestParameters.h"
#include "app/ui/DisplayHelpers.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/FlowLayout.h"
#include "app/ui/OutsideText.h"
#include "app/ui/PlainText.h"
#include "app/ui/Tasks.h"
#include "app/ui/ToggleSwitch.h"
#include "app/ui/ValueStepper.h"
#include "app/ui/WrappingLabel.h"

namespace quorvel::app::access {

// One row of the editor's grid.
struct InlinePolicyOperation
{
    // The key that ties a row to the draft: the allowed and approval sets hold these ids, and the
    // object names of the row's widgets are built from them.
    std::string id;
    QString title;
    QString description;
    // Shows "Approval recommended" beside the title, keeps the operation out of the read-only
    // preset, and switches approval on in the read/write preset and for a connector without a
    // policy.
    bool approvalDefault = false;
    // A local server's tool: the title is its real name (shown in the fixed-width font), the
    // description what the server says of it, quoted, and the warning what the owner should
    // know of the name.
    bool serverTool = false;
    // Empty when there is nothing to warn of; the row then has no warning line.
    QString warning;

    // Compares every field, so a changed description or warning is enough for setOperations() to
    // rebuild the grid. A field added to the struct joins the comparison by itself.
    friend bool operator==(const InlinePolicyOperation&, const InlinePolicyOperation&) = default;
};

namespace {

using core_client::CoreMethod;
using core_client::JSONValue;
using core_client::RateLimit;

// Stores the lists and the limit of a policy; nothing when stored, else the failure text.
using PolicySaveFunction = std::function<QCoro::Task<std::optional<QString>>(
    QStringList denied, QStringList approvals, RateLimit rateLimit)>;

// Shown when a store fails and the model is gone or has no error message of its own.
const QString couldNotSavePolicyText = QStringLiteral("Could not save this policy.");
// A connector with this manifest gets the preset buttons and, while it has no policy, starts with
// its approval-default operations denied.
const std::string calendarManifestID = "apple-calendar-eventkit";

// Used when there is neither a policy nor a state to take the defaults from: the limit is off,
// with 100 units per 60 seconds ready in the steppers.
RateLimit policyEditorFallbackLimit()
{
    return RateLimit{false, 100, 60};
}

bool policyEditorContains(const std::vector<std::string>& values, const std::string& value)
{
    return std::find(values.begin(), values.end(), value) != values.end();
}

// "filesystem.write_note" reads "Write Note": the last non-empty piece between dots, "_" as
// blanks, every word capitalised.
QString folderOperationTitle(const std::string& id)
{
    const QString text = QString::fromStdString(id);
    const QStringList pieces = text.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    // An empty id, or one made of dots alone, leaves no piece, and last() must not be called on an
    // empty list; the id itself becomes the title.
    if (pieces.isEmpty()) {
        return text;
    }
    QString title = pieces.last();
    title.replace(QLatin1Char('_'), QLatin1Char(' '));
    bool startOfWord = true;
    // For "filesystem.write_note" the title enters the loop as "write note". The first letter and
    // the one after the blank are raised and the others lowered, which gives "Write Note". Each
    // character is replaced by exactly one, so the index stays right while the text is changed in
    // place.
    for (qsizetype index = 0; index < title.size(); ++index) {
        const QChar character = title.at(index);
        if (character == QLatin1Char(' ')) {
            startOfWord = true;
            continue;
        }
        title[index] = startOfWord ? character.toUpper() : character.toLower();
        startOfWord = false;
    }
    return title;
}

// Makes the rows for a folder of the given type from the operations in the state. Without a state
// the list is empty, and the editor shows its "no operations" sentence instead of the grid.
std::vector<InlinePolicyOperation> folderOperations(const StateSnapshot& state,
                                                    const std::string& rootType)
{
    std::vector<InlinePolicyOperation> operations;
    if (!state) {
        return operations;
    }
    for (const core_client::OperationDefinition& operation : state->filesystemOperations) {
        // An operation with no root types, or with an empty list of them, applies to every folder.
        // Otherwise the folder's type must be in the list.
        if (operation.rootTypes && !operation.rootTypes->empty() &&
            !policyEditorContains(*operation.rootTypes, rootType)) {
            continue;
        }
        // Filled by position, so the order must match the struct. Folder operations never carry an
        // approval recommendation, a server name or a warning.
        operations.push_back({operation.id, folderOperationTitle(operation.id),
                              QString::fromStdString(operation.description), false, false,
                              QString()});
    }
    // "filesystem.list" and "filesystem.roots.list" both read "List": the id tells them apart.
    QStringList titles;
    // Runs parallel to the titles: entry n of both lists belongs to operation n. The titles that
    // come back are read by that same index, so nothing may be added or reordered in between.
    QStringList ids;
    for (const InlinePolicyOperation& operation : operations) {
        titles.append(operation.title);
        ids.append(QString::fromStdString(operation.id));
    }
    titles = ui::namesToldApart(titles, ids);
    for (std::size_t index = 0; index < operations.size(); ++index) {
        operations[index].title = titles.at(static_cast<qsizetype>(index));
    }
    return operations;
}

// The operation id the core makes for a local server's tool: "mcp.tools." and the tool's name.
const QString serverToolOperationPrefix = QStringLiteral("mcp.tools.");

// Makes the rows for a connector. Operations that stand for a local server's tools are labelled
// from the tool catalog; the others use the title and description of the operation itself.
std::vector<InlinePolicyOperation> connectorOperations(const core_client::Connector& connector)
{
    std::vector<InlinePolicyOperation> operations;
    // Collected before the rows are made, because the name check for one tool is given the names
    // of all the tools in the catalog.
    QStringList toolNames;
    if (connector.mcp) {
        for (const core_client::MCPCatalogTool& tool : connector.mcp->tools) {
            toolNames.append(ui::fromOutsideUtf8(tool.definition.name));
        }
    }
    for (const core_client::ConnectorOperation& operation : connector.operationCatalog) {
        // An operation the connector does not allow gets no row. As a save lists only operations
        // with rows, it is then in neither list that is sent.
        if (!operation.connectorAllowed) {
            continue;
        }
        const QString id = ui::fromOutsideUtf8(operation.id);
        // Both conditions are needed: without a tool catalog an id with this prefix is treated
        // like an ordinary operation. With one, "mcp.tools.search" leaves the name "search".
        if (connector.mcp && id.startsWith(serverToolOperationPrefix)) {
            // A local server names and describes its tools as it likes: the row is labelled by
            // the tool's real name, quoted as every screen quotes it (a name of spaces and
            // brackets reads as words otherwise), and what the server says of it is quoted as
            // its own.
            const QString name = id.mid(serverToolOperationPrefix.size());
            QStringList said;
            // Does not stop at the first match: if two catalog entries share the name, what is
            // said of each goes into the description, one statement to a line. A tool with neither
            // title nor description leaves it empty, and the row then has no description.
            for (const core_client::MCPCatalogTool& tool : connector.mcp->tools) {
                if (ui::fromOutsideUtf8(tool.definition.name) != name) {
                    continue;
                }
                if (tool.definition.title) {
                    said.append(QStringLiteral("Title the server gives it: \u201C") +
                                ui::embedded(ui::fromOutsideUtf8(*tool.definition.title)) +
                                QStringLiteral("\u201D"));
                }
                if (tool.definition.description) {
                    said.append(QStringLiteral("The server describes it: \u201C") +
                                ui::isolated(ui::visibleLines(
                                    ui::fromOutsideUtf8(*tool.definition.description))) +
                                QStringLiteral("\u201D"));
                }
            }
            // No value means the name gave no cause for a warning, and the row's warning stays
            // empty.
            const std::optional<QString> warning = ui::toolNameWarning(name, toolNames);
            operations.push_back(
                {operation.id, ui::quotedToolName(name), said.join(QLatin1Char('\n')),
                 // Never less care than the core recommends for any tool.
                 true, true, warning ? QStringLiteral("Check the name: ") + *warning : QString()});
            continue;
        }
        operations.push_back({operation.id, ui::visibleText(ui::fromOutsideUtf8(operation.title)),
                              ui::visibleLines(ui::fromOutsideUtf8(operation.description)),
                              operation.approvalDefault, false, QString()});
    }
    return operations;
}

// A set iterates in sorted order without duplicates, so the same choices give the same list
// whatever order they were made in.
QStringList policyEditorTexts(const std::set<std::string>& values)
{
    QStringList texts;
    for (const std::string& value : values) {
        texts.append(QString::fromStdString(value));
    }
    return texts;
}

// Returns nothing on success and a text to show on failure. The parameters are taken by value
// because the coroutine keeps its own copies while it is suspended; references could point to
// objects that are gone when it resumes.
QCoro::Task<std::optional<QString>> storePolicyThroughModel(QPointer<AppModel> model,
                                                            CoreMethod method,
                                                            JSONValue::Object params,
                                                            QString message)
{
    if (!model) {
        co_return couldNotSavePolicyText;
    }
    QCoro::Task<bool> mutation = model->mutatePolicy(method, std::move(params), std::move(message));
    const bool stored = co_await std::move(mutation);
    if (stored) {
        co_return std::nullopt;
    }
    // The model may have been destroyed during the wait, so the guarded pointer is tested again
    // before its message is read. A store that reported success has already returned above,
    // whether or not the model still exists.
    if (!model || model->errorMessage().isEmpty()) {
        co_return couldNotSavePolicyText;
    }
    co_return model->errorMessage();
}

// Fetches the state from the core instead of using the model's snapshot, then picks out the policy
// of one profile and one resource. The callers here set either the connector id or the root id and
// leave the other empty. A missing model is reported as cancelled, and a failed fetch passes its
// own error on.
QCoro::Task<ActionResult<InlinePolicyDraft>>
readPolicyThroughModel(QPointer<AppModel> model, std::string profileID,
                       std::optional<std::string> connectorID, std::optional<std::string> rootID)
{
    if (!model) {
        co_return AppError::cancelled();
    }
    QCoro::Task<ActionResult<core_client::CoreState>> fetch =
        model->perform<core_client::CoreState>(CoreMethod::coreStateGet, JSONValue::Object());
    auto state = co_await std::move(fetch);
    if (!state) {
        co_return state.error();
    }
    co_return InlinePolicyDraft::read(*state, profileID, connectorID, rootID);
}

// The retry behind "Check saved state and retry": it needs neither the editor nor its widgets, so
// it finishes also when the editor went meanwhile.
QCoro::Task<void> reconcileThenSave(QPointer<PolicyAutosave> autosave, PolicyAutosave::Read read,
                                    PolicyAutosave::Store store)
{
    if (!autosave) {
        co_return;
    }
    QCoro::Task<void> reconciling = autosave->reconcile(std::move(read));
    co_await std::move(reconciling);
    // The autosave can go away while the reconciling runs, so it is tested again. The save is
    // asked for whatever the reconciling found, with the store function made when the button was
    // clicked.
    if (autosave) {
        autosave->save(std::move(store));
    }
}

// A symbol and a text side by side, both following one colour.
class PolicyStatusLabel final : public QWidget
{
public:
    PolicyStatusLabel() : m_symbol(new QLabel), m_text(ui::plainLabel(QString()))
    {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(5);
        row->addWidget(m_symbol, 0, Qt::AlignVCenter);
        row->addWidget(m_text, 1, Qt::AlignVCenter);
        m_text->setObjectName(QStringLiteral("policyStatusText"));
    }

    // This overload hides QWidget::show(), so a call without arguments on a PolicyStatusLabel does
    // not compile; setVisible() still works. It can be called again and again, since each call
    // sets font, text, colour and symbol anew.
    void show(const QString& symbol, const QString& text, ui::SemanticColor color)
    {
        // Derived from this widget's font and not from the text label's, which was already changed
        // by the previous call. Starting from the label's would apply the caption style on top of
        // itself.
        const QFont font = ui::textStyleFont(ui::TextStyle::caption, this->font());
        m_text->setFont(font);
        m_text->setText(text);
        // From this widget's palette, which is never changed: the label's own would compound.
        const QColor shade = ui::semanticColor(color, palette());
        QPalette textPalette = m_text->palette();
        // Without a colour group, setColor() sets the shade for the active, inactive and disabled
        // groups alike, so the status has the same palette colour while render() has it disabled.
        textPalette.setColor(QPalette::WindowText, shade);
        m_text->setPalette(textPalette);
        ui::setSymbol(m_symbol, symbol, QFontMetrics(font).height(), shade);
        m_symbol->setAccessibleName(symbol);
    }

    QString text() const { return m_text->text(); }

private:
    QLabel* m_symbol;
    QLabel* m_text;
};

// Points to the two switches of one operation so that render() can set them. The grid holder owns
// the switches; buildGrid() deletes them and must empty the list of rows with them.
struct PolicyOperationRow
{
    std::string id;
    ui::ToggleSwitch* allowed = nullptr;
    ui::ToggleSwitch* approval = nullptr;
};

} // namespace

// The shared editor behind both public ones: the grid of switches, the rate-limit row and the
// status of the autosave.
class InlinePolicyEditor final : public QWidget
{
public:
    // What a public editor hands over once, at construction. The denied and approval lists and the
    // rate limit serve only to build the first draft; later changes are made in the autosave.
    struct Options
    {
        AppModel* model = nullptr;
        PolicyEditorKey key;
        std::vector<InlinePolicyOperation> operations;
        std::vector<std::string> deniedOperations;
        std::vector<std::string> approvalOperations;
        RateLimit rateLimit;
        bool calendarPresets = false;
        PolicyAutosave::Read reload;
        PolicySaveFunction save;
    };

    explicit InlinePolicyEditor(Options options, QWidget* parent = nullptr)
        : QWidget(parent), m_model(options.model), m_key(std::move(options.key)),
          m_operations(std::move(options.operations)), m_calendarPresets(options.calendarPresets),
          m_reload(std::move(options.reload)), m_save(std::move(options.save))
    {
        // A policy lists what is denied, but the draft holds what is allowed, so the list is
        // turned round here and back again in makeStore(). With operations a, b and c and b
        // denied, the draft allows a and c. An operation the policy does not mention starts as
        // allowed.
        InlinePolicyDraft initial;
        for (const InlinePolicyOperation& operation : m_operations) {
            if (!policyEditorContains(options.deniedOperations, operation.id)) {
                initial.allowed.insert(operation.id);
            }
        }
        // Taken over whole, including ids that have no row. makeStore() later keeps only those
        // that have one.
        initial.approvals.insert(options.approvalOperations.begin(),
                                 options.approvalOperations.end());
        initial.rateLimitEnabled = options.rateLimit.enabled;
        initial.rateLimitUnits = options.rateLimit.units;
        initial.rateLimitWindow = options.rateLimit.windowSeconds;
        // Without a model there is no autosave: edits and saves do nothing, and render() leaves
        // the editor disabled.
        if (m_model) {
            m_autosave = m_model->policyEditor(m_key, initial);
        }
        // The widgets must exist before the signals are connected and before render(), which uses
        // their pointers without testing them.
        build();
        if (m_autosave) {
            // The one path from an edit to a save: edit() sets the draft, this signal follows, the
            // widgets are redrawn from the new draft and a save is asked for. The other signals
            // concern the status alone and only redraw.
            connect(m_autosave, &PolicyAutosave::draftChanged, this, [this] {
                render();
                saveChanges();
            });
            for (auto signal : {&PolicyAutosave::savingChanged, &PolicyAutosave::errorChanged,
                                &PolicyAutosave::savedChanged}) {
                connect(m_autosave, signal, this, [this] { render(); });
            }
        }
        render();
    }

    // Asks for a last save while the members still exist. The store function holds nothing of the
    // editor, so the save may still be running when the destructor has finished.
    ~InlinePolicyEditor() override { saveChanges(); }

    PolicyAutosave* autosave() const { return m_autosave.data(); }

    // Changes the rows but not the draft. A new operation whose id is not in the draft's allowed
    // set therefore appears switched off, and a store that includes its row lists it as denied. An
    // equal list changes nothing, so state changes that do not concern these rows leave the
    // switches in place.
    void setOperations(std::vector<InlinePolicyOperation> operations)
    {
        if (operations == m_operations) {
            return;
        }
        m_operations = std::move(operations);
        // The new switches know nothing of the draft until render() sets them, so the two calls
        // belong together.
        buildGrid();
        render();
    }

    // Hands the autosave a store function made from the rows of this moment. It runs after each
    // draft change, when the editor is hidden and when it is destroyed; the public editors also
    // pass it on to their owners.
    void saveChanges()
    {
        if (m_autosave) {
            m_autosave->save(makeStore());
        }
    }

protected:
    // Runs at each show and not only the first, so the model is told of this editor's key again
    // whenever the page comes back.
    void showEvent(QShowEvent* event) override
    {
        QWidget::showEvent(event);
        if (m_model) {
            m_model->observePolicyEditor(m_key);
        }
    }

    // Qt can also send this event when the window is minimised, so a save may be asked for while
    // the page is still the chosen one.
    void hideEvent(QHideEvent* event) override
    {
        QWidget::hideEvent(event);
        saveChanges();
    }

private:
    // Captures the save function and the operation ids, never the editor.
    PolicyAutosave::Store makeStore() const
    {
        // The ids are copied now, so a later setOperations() does not alter a store function
        // already handed over.
        std::set<std::string> ids;
        for (const InlinePolicyOperation& operation : m_operations) {
            ids.insert(operation.id);
        }
        return
            [save = m_save, ids](InlinePolicyDraft draft) -> QCoro::Task<std::optional<QString>> {
                std::set<std::string> denied;
                std::set<std::string> approvals;
                // Walks the rows' ids and not the draft's sets, so ids without a row are left out.
                // With rows a, b and c, a and b allowed, and approval set for b and x, it sends c
                // as denied and b as needing approval; x is dropped.
                for (const std::string& id : ids) {
                    if (draft.allowed.count(id) == 0) {
                        denied.insert(id);
                    }
                    // Tested apart from the allowed set, so an operation can be sent both as
                    // denied and as needing approval. A connector's starting policy can contain
                    // such pairs.
                    if (draft.approvals.count(id) > 0) {
                        approvals.insert(id);
                    }
                }
                RateLimit rateLimit{draft.rateLimitEnabled, draft.rateLimitUnits,
                                    draft.rateLimitWindow};
                // A plain return: the lambda is no coroutine itself but hands on the task that
                // save makes. No suspended code refers to its captures, so the lambda need not
                // live until the task ends.
                return save(policyEditorTexts(denied), policyEditorTexts(approvals), rateLimit);
            };
    }

    // Every change by a switch, stepper or preset goes through here. It is made on a copy and set
    // in one step, so a change that touches two sets never shows half done. The function passed in
    // is called before edit() returns, which is why callers may capture by reference.
    void edit(const std::function<void(InlinePolicyDraft&)>& change)
    {
        if (!m_autosave) {
            return;
        }
        InlinePolicyDraft draft = m_autosave->draft();
        change(draft);
        m_autosave->setDraft(draft);
    }

    // Creates the widgets once; afterwards only the grid is rebuilt. The controls and the status
    // are separate containers so that render() can enable or disable each as a whole.
    void build()
    {
        m_controls = new QWidget;
        m_controls->setObjectName(QStringLiteral("policyControls"));
        auto* controls = new QVBoxLayout(m_controls);
        controls->setContentsMargins(0, 0, 0, 0);
        controls->setSpacing(14);

        if (m_calendarPresets) {
            auto* presets = new QHBoxLayout;
            presets->setSpacing(8);
            presets->addWidget(ui::plainLabel(QStringLiteral("Preset")));
            auto* readOnly = new QPushButton(QStringLiteral("Read only"));
            readOnly->setObjectName(QStringLiteral("presetReadOnly"));
            auto* readWrite = new QPushButton(QStringLiteral("Read/write"));
            readWrite->setObjectName(QStringLiteral("presetReadWrite"));
            connect(readOnly, &QPushButton::clicked, this, [this] { applyReadOnlyPreset(); });
            connect(readWrite, &QPushButton::clicked, this, [this] { applyReadWritePreset(); });
            auto* note = ui::plainLabel(
                QStringLiteral("Delete is an explicit choice. Changes save automatically."));
            note->setWordWrap(true);
            ui::setTextStyle(note, ui::TextStyle::caption);
            ui::setTextColor(note, ui::SemanticColor::secondary);
            presets->addWidget(readOnly);
            presets->addWidget(readWrite);
            presets->addWidget(note, 1);
            controls->addLayout(presets);
        }

        m_noOperations = ui::plainLabel(
            QStringLiteral("This resource does not expose configurable operations."));
        m_noOperations->setObjectName(QStringLiteral("noOperations"));
        m_noOperations->setWordWrap(true);
        ui::setTextColor(m_noOperations, ui::SemanticColor::secondary);
        controls->addWidget(m_noOperations);
        m_gridHolder = new QWidget;
        m_gridHolder->setObjectName(QStringLiteral("operationGrid"));
        controls->addWidget(m_gridHolder);
        // Needs the sentence and the grid holder made just above: it fills the one and switches
        // the visibility of both.
        buildGrid();

        auto* divider = new QFrame;
        divider->setFrameShape(QFrame::HLine);
        divider->setFrameShadow(QFrame::Plain);
        divider->setForegroundRole(QPalette::Mid);
        controls->addWidget(divider);

        m_rateEnabled = new ui::ToggleSwitch(QStringLiteral("Resource rate limit"));
        m_rateEnabled->setObjectName(QStringLiteral("rateLimitEnabled"));
        m_rateEnabled->setToggleHandler(
            [this](bool on) { edit([on](InlinePolicyDraft& d) { d.rateLimitEnabled = on; }); });
        auto* rateLabel = ui::plainLabel(QStringLiteral("Resource rate limit"));
        ui::setTextStyle(rateLabel, ui::TextStyle::caption);
        m_unitsLabel = ui::plainLabel(QString());
        m_unitsLabel->setObjectName(QStringLiteral("unitsLabel"));
        // Between 1 and 1000000 units, changed one at a time. Zero cannot be chosen here; to lift
        // the limit, the switch beside it is turned off.
        m_units = new ui::ValueStepper(QStringLiteral("Units"), 1, 1000000, 1);
        m_units->setObjectName(QStringLiteral("units"));
        m_units->setEditHandler([this](std::int64_t value) {
            edit([value](InlinePolicyDraft& d) { d.rateLimitUnits = value; });
        });
        m_windowLabel = ui::plainLabel(QString());
        m_windowLabel->setObjectName(QStringLiteral("windowLabel"));
        // Between 1 second and 86400, which is one day. The step of 60 is only the start: render()
        // sets it anew from the draft's window.
        m_window = new ui::ValueStepper(QStringLiteral("Window in seconds"), 1, 86400, 60);
        m_window->setObjectName(QStringLiteral("window"));
        m_window->setEditHandler([this](std::int64_t value) {
            edit([value](InlinePolicyDraft& d) { d.rateLimitWindow = value; });
        });
        // The labels before the buttons say the value; the stepper's own number would repeat it.
        for (ui::ValueStepper* stepper : {m_units, m_window}) {
            // Takes the first label found inside the stepper to be its number. If the stepper has
            // none, nothing is hidden.
            if (auto* number = stepper->findChild<QLabel*>()) {
                number->hide();
            }
            // With the number hidden there would be nothing to see while typing, so the value is
            // changed by the buttons alone.
            stepper->setTypingEnabled(false);
        }
        for (QLabel* label : {m_unitsLabel, m_windowLabel}) {
            ui::setTextStyle(label, ui::TextStyle::caption);
        }
        // Three groups that wrap onto new lines in a narrow card instead of widening it.
        auto group = [](std::initializer_list<QWidget*> widgets) {
            auto* holder = new QWidget;
            auto* row = new QHBoxLayout(holder);
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(6);
            for (QWidget* widget : widgets) {
                row->addWidget(widget, 0, Qt::AlignVCenter);
            }
            return holder;
        };
        auto* rateRow = new QWidget;
        auto* rate = new ui::FlowLayout(rateRow, 16, 8);
        rate->addWidget(group({m_rateEnabled, rateLabel}));
        rate->addWidget(group({m_unitsLabel, m_units}));
        rate->addWidget(group({m_windowLabel, m_window}));
        controls->addWidget(rateRow);

        m_status = new QWidget;
        m_status->setObjectName(QStringLiteral("policyStatus"));
        auto* status = new QVBoxLayout(m_status);
        status->setContentsMargins(0, 0, 0, 0);
        status->setSpacing(6);
        m_statusLabel = new PolicyStatusLabel;
        m_statusLabel->setObjectName(QStringLiteral("policyStatusLabel"));
        m_errorText = ui::plainLabel(QString());
        m_errorText->setObjectName(QStringLiteral("policyError"));
        m_errorText->setWordWrap(true);
        m_errorText->setTextInteractionFlags(Qt::TextSelectableByMouse);
        ui::setTextStyle(m_errorText, ui::TextStyle::caption);
        m_errorButtons = new QWidget;
        auto* buttons = new ui::FlowLayout(m_errorButtons, 8, 6);
        auto* retry = new QPushButton(QStringLiteral("Check saved state and retry"));
        retry->setObjectName(QStringLiteral("checkAndRetry"));
        auto* reload = new QPushButton(QStringLiteral("Reload saved policy (discard edits)"));
        reload->setObjectName(QStringLiteral("reloadSaved"));
        // The store function is made at the click, from the rows shown then. The task is given the
        // autosave, the read function and the store function but not this editor, so closing the
        // page does not take anything from it.
        connect(retry, &QPushButton::clicked, this,
                [this] { ui::startTask(reconcileThenSave(m_autosave, m_reload, makeStore())); });
        // Unlike the retry, this asks for no save afterwards; it hands the autosave the read
        // function and leaves the draft to it.
        connect(reload, &QPushButton::clicked, this, [this] {
            if (m_autosave) {
                ui::startTask(m_autosave->reload(m_reload));
            }
        });
        buttons->addWidget(retry);
        buttons->addWidget(reload);
        status->addWidget(m_statusLabel);
        status->addWidget(m_errorText);
        status->addWidget(m_errorButtons);

        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(12);
        column->addWidget(m_controls);
        column->addWidget(m_status);
    }

    // Throws away the header and all rows and builds them anew from the operations. It leaves the
    // new switches unset, so a render() must follow.
    void buildGrid()
    {
        // A widget can hold only one layout, so the old one must go before a new one is set.
        // Deleting a layout does not delete the widgets it arranged; the loop below does that.
        delete m_gridHolder->layout();
        // Direct children only: deleting a cell also deletes the labels inside it, and a list that
        // held those too would lead to a second delete.
        for (QWidget* child : m_gridHolder->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            delete child;
        }
        // The old rows point to switches that were just deleted.
        m_rows.clear();
        auto* grid = new QGridLayout(m_gridHolder);
        grid->setContentsMargins(0, 0, 0, 0);
        grid->setHorizontalSpacing(18);
        grid->setVerticalSpacing(10);
        const QStringList headers{QStringLiteral("Capability"), QStringLiteral("Allowed"),
                                  QStringLiteral("Approval")};
        for (int column = 0; column < headers.size(); ++column) {
            auto* header = ui::plainLabel(headers[column]);
            ui::setTextStyle(header, ui::TextStyle::caption, true);
            ui::setTextColor(header, ui::SemanticColor::secondary);
            grid->addWidget(header, 0, column, Qt::AlignLeft);
        }
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        const QFont caption = ui::textStyleFont(ui::TextStyle::caption, font());
        // Slightly smaller than the caption beside it: a caption of 10 points gives an identifier
        // of 9.2.
        mono.setPointSizeF(caption.pointSizeF() * 0.92);
        int line = 1;
        for (const InlinePolicyOperation& operation : m_operations) {
            const QString id = QString::fromStdString(operation.id);
            auto* cell = new QWidget;
            cell->setObjectName(QStringLiteral("operation.") + id);
            auto* text = new QVBoxLayout(cell);
            text->setContentsMargins(0, 0, 0, 0);
            text->setSpacing(2);
            auto* titleLine = new QHBoxLayout;
            titleLine->setSpacing(6);
            // Titles and descriptions may come from a server, with no spaces: they wrap anywhere.
            auto* title = new ui::WrappingLabel(operation.title);
            title->setObjectName(QStringLiteral("operationTitle"));
            if (operation.serverTool) {
                title->setFont(ui::toolNameFont(title->font()));
            }
            titleLine->addWidget(title);
            if (operation.approvalDefault) {
                auto* recommended = ui::plainLabel(QStringLiteral("Approval recommended"));
                QFont small = caption;
                small.setPointSizeF(caption.pointSizeF() * 0.92);
                recommended->setFont(small);
                // Beside a long title in a narrow card it takes two lines, never more width.
                recommended->setWordWrap(true);
                ui::setTextColor(recommended, ui::SemanticColor::secondary);
                titleLine->addWidget(recommended);
            }
            titleLine->addStretch(1);
            text->addLayout(titleLine);
            // An identifier: cut in the middle in a narrow card, whole in the tooltip.
            auto* idLabel = new ui::ElidedLabel(Qt::ElideMiddle);
            idLabel->setFullText(ui::visibleText(id));
            idLabel->setFont(mono);
            ui::setTextColor(idLabel, ui::SemanticColor::tertiary);
            text->addWidget(idLabel);
            if (!operation.warning.isEmpty()) {
                auto* warning = ui::plainLabel(operation.warning);
                warning->setObjectName(QStringLiteral("operationWarning"));
                warning->setWordWrap(true);
                ui::setTextStyle(warning, ui::TextStyle::caption);
                ui::setTextColor(warning, ui::SemanticColor::orange);
                text->addWidget(warning);
            }
            if (!operation.description.isEmpty()) {
                auto* description = new ui::WrappingLabel(operation.description);
                description->setObjectName(QStringLiteral("operationDescription"));
                ui::setTextStyle(description, ui::TextStyle::caption);
                ui::setTextColor(description, ui::SemanticColor::secondary);
                text->addWidget(description);
            }

            PolicyOperationRow row{operation.id, new ui::ToggleSwitch(QStringLiteral("Allowed")),
                                   new ui::ToggleSwitch(QStringLiteral("Approval"))};
            row.allowed->setObjectName(QStringLiteral("allowed.") + id);
            row.approval->setObjectName(QStringLiteral("approval.") + id);
            row.approval->setToolTip(
                ui::plainToolTip(QStringLiteral("Require approval before this operation runs.")));
            // The handlers run long after this loop, so they capture a copy of the id and not the
            // reference into the list of operations, which setOperations() replaces.
            const std::string operationID = operation.id;
            row.allowed->setToggleHandler([this, operationID](bool on) {
                edit([&](InlinePolicyDraft& d) {
                    if (on) {
                        d.allowed.insert(operationID);
                    } else {
                        d.allowed.erase(operationID);
                        // Denying also forgets the approval, so an operation switched off and on
                        // again comes back without it until approval is chosen again.
                        d.approvals.erase(operationID);
                    }
                });
            });
            // Leaves the allowed set alone. Approval for a denied operation cannot be chosen here,
            // because render() disables this switch while the other is off.
            row.approval->setToggleHandler([this, operationID](bool on) {
                edit([&](InlinePolicyDraft& d) {
                    if (on) {
                        d.approvals.insert(operationID);
                    } else {
                        d.approvals.erase(operationID);
                    }
                });
            });
            grid->addWidget(cell, line, 0);
            grid->addWidget(row.allowed, line, 1, Qt::AlignLeft | Qt::AlignTop);
            grid->addWidget(row.approval, line, 2, Qt::AlignLeft | Qt::AlignTop);
            m_rows.push_back(row);
            ++line;
        }
        grid->setColumnStretch(0, 1);
        // Exactly one of the two is meant to be seen: the grid when there are operations, the
        // sentence when there are none.
        m_gridHolder->setVisible(!m_operations.empty());
        m_noOperations->setVisible(m_operations.empty());
    }

    // Replaces all choices on the rows by one rule: what has no approval recommendation is
    // allowed, and nothing asks for approval. With a unmarked and b marked, the draft allows a
    // alone, and the next store lists b as denied. The rate limit is not touched.
    void applyReadOnlyPreset()
    {
        std::vector<InlinePolicyOperation> operations = m_operations;
        edit([&](InlinePolicyDraft& d) {
            d.allowed.clear();
            d.approvals.clear();
            for (const InlinePolicyOperation& operation : operations) {
                if (!operation.approvalDefault) {
                    d.allowed.insert(operation.id);
                }
            }
        });
    }

    // Allows every row but the deletion of events, and switches approval on where it is
    // recommended. The deletion is then missing from the allowed set, so a store sends it as
    // denied until its own switch is turned on. The rate limit stays as it was.
    void applyReadWritePreset()
    {
        std::vector<InlinePolicyOperation> operations = m_operations;
        edit([&](InlinePolicyDraft& d) {
            d.allowed.clear();
            d.approvals.clear();
            for (const InlinePolicyOperation& operation : operations) {
                if (operation.id != "apple.calendar.events.delete") {
                    d.allowed.insert(operation.id);
                    if (operation.approvalDefault) {
                        d.approvals.insert(operation.id);
                    }
                }
            }
        });
    }

    // Brings all widgets into line with the autosave, the single source for what they show. It
    // must be called after anything that changes the draft, the status or the rows.
    void render()
    {
        if (!m_autosave) {
            m_controls->setEnabled(false);
            m_status->setEnabled(false);
            return;
        }
        const InlinePolicyDraft& draft = m_autosave->draft();
        for (const PolicyOperationRow& row : m_rows) {
            const bool allowed = draft.allowed.count(row.id) > 0;
            row.allowed->setOn(allowed);
            // Shows the draft's approval even for a denied operation, where the switch is merely
            // disabled. A starting policy that holds both is therefore visible as it is.
            row.approval->setOn(draft.approvals.count(row.id) > 0);
            row.approval->setEnabled(allowed);
        }
        m_rateEnabled->setOn(draft.rateLimitEnabled);
        m_units->setValue(draft.rateLimitUnits);
        m_unitsLabel->setText(QStringLiteral("Units: ") +
                              QString::number(static_cast<qlonglong>(draft.rateLimitUnits)));
        m_window->setValue(draft.rateLimitWindow);
        // Below one minute the buttons move by 10 seconds, from one minute on by 60: a window of
        // 50 goes up to 60 and from there to 120.
        m_window->setStep(draft.rateLimitWindow < 60 ? 10 : 60);
        m_windowLabel->setText(QStringLiteral("Window: ") +
                               ui::humanizedDuration(draft.rateLimitWindow));

        const bool saving = m_autosave->isSaving();
        // While a store is running, neither the choices nor the retry and reload buttons can be
        // used, so no second change is made here before the first is settled.
        m_controls->setEnabled(!saving);
        m_status->setEnabled(!saving);
        // Asks for null and not for empty: an error with an empty text still counts and shows the
        // buttons.
        const bool halted = !m_autosave->error().isNull();
        m_errorText->setVisible(halted);
        m_errorButtons->setVisible(halted);
        // The order decides what is shown when several hold: an error comes before a running save,
        // and that before the saved mark. During a retry the warning thus stays as long as the
        // autosave keeps its error.
        if (halted) {
            m_statusLabel->show(QStringLiteral("exclamationmark.triangle"),
                                QStringLiteral("Couldn\u2019t confirm save \u2014 draft kept"),
                                ui::SemanticColor::red);
            m_errorText->setText(m_autosave->error());
        } else if (saving) {
            m_statusLabel->show(QStringLiteral("arrow.triangle.2.circlepath"),
                                QStringLiteral("Saving\u2026"), ui::SemanticColor::secondary);
        } else if (m_autosave->isSaved()) {
            m_statusLabel->show(QStringLiteral("checkmark.circle"),
                                QStringLiteral("All changes saved"), ui::SemanticColor::secondary);
        } else {
            m_statusLabel->show(QStringLiteral("checkmark.circle"),
                                QStringLiteral("Changes save automatically"),
                                ui::SemanticColor::secondary);
        }
    }

    QPointer<AppModel> m_model;
    PolicyEditorKey m_key;
    // The source of the grid and also of the ids a store covers, so an operation missing here is
    // missing from what is sent.
    std::vector<InlinePolicyOperation> m_operations;
    bool m_calendarPresets;
    PolicyAutosave::Read m_reload;
    PolicySaveFunction m_save;
    // Obtained from the model and never deleted here; the pointer turns null when the autosave
    // goes, and each use tests it first.
    QPointer<PolicyAutosave> m_autosave;

    QWidget* m_controls = nullptr;
    QLabel* m_noOperations = nullptr;
    QWidget* m_gridHolder = nullptr;
    std::vector<PolicyOperationRow> m_rows;
    ui::ToggleSwitch* m_rateEnabled = nullptr;
    QLabel* m_unitsLabel = nullptr;
    ui::ValueStepper* m_units = nullptr;
    QLabel* m_windowLabel = nullptr;
    ui::ValueStepper* m_window = nullptr;
    QWidget* m_status = nullptr;
    PolicyStatusLabel* m_statusLabel = nullptr;
    QLabel* m_errorText = nullptr;
    QWidget* m_errorButtons = nullptr;
};

namespace {

// The editor is created without a parent; adding it to the host's layout makes the host its
// parent, which then deletes it.
QVBoxLayout* policyEditorFrame(QWidget* host, QWidget* editor)
{
    auto* layout = new QVBoxLayout(host);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(editor);
    return layout;
}

// Binds a store to one profile and one resource. The same code serves both kinds: the method and
// the key, "rootId" or "connectorId", say which. All is captured by value and the model through a
// guarded pointer, so the function can outlive the widget that made it and be called more than
// once.
PolicySaveFunction policySaveFunction(QPointer<AppModel> model, CoreMethod method,
                                      std::string profileID, std::string resourceKey,
                                      std::string resourceID, QString message)
{
    return [model, method, profileID, resourceKey, resourceID,
            message](QStringList denied, QStringList approvals, RateLimit rateLimit) {
        JSONValue::Object params{{"profileId", JSONValue(profileID)},
                                 {resourceKey, JSONValue(resourceID)},
                                 {"deniedOperations", strings(denied)},
                                 {"approvalRequiredOperations", strings(approvals)},
                                 {"rateLimit", rateLimitJSON(rateLimit)}};
        return storePolicyThroughModel(model, method, std::move(params), message);
    };
}

} // namespace

InlineRootPolicyEditor::InlineRootPolicyEditor(AppModel* model, core_client::Root root,
                                               core_client::AccessProfile profile, QWidget* parent)
    : QWidget(parent), m_model(model), m_root(std::move(root)), m_profile(std::move(profile))
{
    // The model may be null; the state is then empty too, and each later use allows for that.
    const StateSnapshot state = model ? model->state() : StateSnapshot();
    InlinePolicyEditor::Options options;
    options.model = model;
    // The word in the middle keeps a folder and a connector with the same id apart, so they do not
    // share a key.
    options.key = PolicyEditorKey{m_profile.id, "root", m_root.id};
    options.operations = folderOperations(state, m_root.type);
    const auto& policies = m_profile.rootOperationPolicies;
    auto policy = std::find_if(policies.begin(), policies.end(), [&](const auto& candidate) {
        return candidate.rootId == m_root.id;
    });
    // A stored policy is taken as it is. Without one the denied and approval lists stay empty, so
    // every operation starts allowed without approval, and only the limit comes from the defaults
    // for folders.
    if (policy != policies.end()) {
        options.deniedOperations = policy->deniedOperations;
        options.approvalOperations = policy->approvalRequiredOperations;
        options.rateLimit = policy->rateLimit;
    } else {
        options.rateLimit = state ? state->rateLimitDefaults.root : policyEditorFallbackLimit();
    }
    options.calendarPresets = false;
    QPointer<AppModel> observed(model);
    // The ids are copied into the function, so a reload that is still waiting does not depend on
    // this widget or its members.
    options.reload = [observed, profileID = m_profile.id, rootID = m_root.id] {
        return readPolicyThroughModel(observed, profileID, std::nullopt, rootID);
    };
    options.save =
        policySaveFunction(observed, CoreMethod::profileSetRootOperationPolicy, m_profile.id,
                           "rootId", m_root.id, QStringLiteral("Folder policy updated."));
    m_editor = new InlinePolicyEditor(std::move(options));
    policyEditorFrame(this, m_editor);
    if (m_model) {
        // Only the list of operations follows the state. The folder and the profile stay the
        // copies given at construction, and the choices stay with the autosave.
        connect(m_model, &AppModel::stateChanged, this, [this] { updateOperations(); });
    }
}

PolicyAutosave* InlineRootPolicyEditor::autosave() const
{
    return m_editor->autosave();
}

void InlineRootPolicyEditor::saveChanges()
{
    m_editor->saveChanges();
}

void InlineRootPolicyEditor::updateOperations()
{
    if (m_model) {
        m_editor->setOperations(folderOperations(m_model->state(), m_root.type));
    }
}

InlineConnectorPolicyEditor::InlineConnectorPolicyEditor(AppModel* model,
                                                         core_client::Connector connector,
                                                         core_client::AccessProfile profile,
                                                         QWidget* parent)
    : QWidget(parent), m_model(model), m_connector(std::move(connector)),
      m_profile(std::move(profile))
{
    const StateSnapshot state = model ? model->state() : StateSnapshot();
    InlinePolicyEditor::Options options;
    options.model = model;
    options.key = PolicyEditorKey{m_profile.id, "connector", m_connector.id};
    options.operations = connectorOperations(m_connector);
    const bool ssh = m_connector.runtime == "ssh";
    auto matches = [&](const core_client::ConnectorPolicy& candidate) {
        return candidate.connectorId == m_connector.id;
    };
    const core_client::ConnectorPolicy* policy = nullptr;
    const auto& stored = m_profile.connectorOperationPolicies;
    // A stored policy wins over a draft. Drafts are looked at only for a connector with the "ssh"
    // runtime, and only when nothing is stored; for others a draft is ignored. The pointer leads
    // into m_profile, which keeps the policy alive while it is read.
    if (auto found = std::find_if(stored.begin(), stored.end(), matches); found != stored.end()) {
        policy = &*found;
    } else if (ssh && m_profile.connectorPolicyDrafts) {
        const auto& drafts = *m_profile.connectorPolicyDrafts;
        if (auto draft = std::find_if(drafts.begin(), drafts.end(), matches);
            draft != drafts.end()) {
            policy = &*draft;
        }
    }
    if (policy) {
        options.deniedOperations = policy->deniedOperations;
        options.approvalOperations = policy->approvalRequiredOperations;
        options.rateLimit = policy->rateLimit;
    } else {
        // With no policy found, the marked operations start with approval on. For the calendar
        // they also start denied: with a unmarked and b marked, a is allowed and b is both denied
        // and set to approval, so switching b on later shows its approval already on.
        std::vector<std::string> approvalDefaults;
        for (const InlinePolicyOperation& operation : options.operations) {
            if (operation.approvalDefault) {
                approvalDefaults.push_back(operation.id);
            }
        }
        if (m_connector.manifestId == calendarManifestID) {
            options.deniedOperations = approvalDefaults;
        }
        options.approvalOperations = approvalDefaults;
        options.rateLimit =
            state ? state->rateLimitDefaults.connector : policyEditorFallbackLimit();
    }
    options.calendarPresets = m_connector.manifestId == calendarManifestID;
    QPointer<AppModel> observed(model);
    // Here the connector id is set and the root id left empty, the reverse of the folder editor.
    options.reload = [observed, profileID = m_profile.id, connectorID = m_connector.id] {
        return readPolicyThroughModel(observed, profileID, connectorID, std::nullopt);
    };
    options.save = policySaveFunction(observed, CoreMethod::profileSetConnectorOperationPolicy,
                                      m_profile.id, "connectorId", m_connector.id,
                                      QStringLiteral("Connector policy updated."));
    m_editor = new InlinePolicyEditor(std::move(options));
    policyEditorFrame(this, m_editor);
    if (m_model) {
        connect(m_model, &AppModel::stateChanged, this, [this] { updateOperations(); });
    }
}

PolicyAutosave* InlineConnectorPolicyEditor::autosave() const
{
    return m_editor->autosave();
}

void InlineConnectorPolicyEditor::saveChanges()
{
    m_editor->saveChanges();
}

// Looks the connector up again by its id, because m_connector is the copy from construction and
// its operations may be out of date. Without a state, or when the connector is no longer in it,
// the rows stay as they are.
void InlineConnectorPolicyEditor::updateOperations()
{
    if (!m_model) {
        return;
    }
    const StateSnapshot state = m_model->state();
    if (!state) {
        return;
    }
    for (const core_client::Connector& connector : state->connectors) {
        if (connector.id == m_connector.id) {
            m_editor->setOperations(connectorOperations(connector));
            return;
        }
    }
}

} // namespace quorvel::app::access
