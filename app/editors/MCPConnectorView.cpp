#include "app/editors/MCPConnectorView.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QCoro/QCoroFuture>
#include <QEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTextBoundaryFinder>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include "app/access/InlinePolicyEditor.h"
#include "app/connectors/ConnectorBox.h"
#include "app/editors/LocalMCPLaunchReviewView.h"
#include "app/editors/MCPConnectionForm.h"
#include "app/editors/MCPSchemaText.h"
#include "app/editors/MCPToolReview.h"
#include "app/model/AppModel.h"
#include "app/ui/CloseGuard.h"
#include "app/ui/DisplayHelpers.h"
#include "app/ui/ElidingToolButton.h"
#include "app/ui/FlowLayout.h"
#include "app/ui/KeyedCardList.h"
#include "app/ui/LongTextView.h"
#include "app/ui/OutsideText.h"
#include "app/ui/PlainText.h"
#include "app/ui/Sheets.h"
#include "app/ui/StatusPill.h"
#include "app/ui/Tasks.h"
#include "app/ui/Theme.h"
#include "app/ui/WrappingCheckBox.h"
#include "app/ui/WrappingLabel.h"
#include "app/ui/WrappingText.h"
#include "core_client/records/AccessRecords.h"
#include "core_client/records/CoreState.h"
#include "foundation/Text.h"

namespace quorvel::app::editors {

namespace {

const QString toolAccessAll = QStringLiteral("all");

// A schema longer than this scrolls inside its group.
constexpr int mcpSchemaTextMaximumHeight = 320;

QLabel* mcpCardCaption(const QString& text, ui::SemanticColor color, const char* objectName)
{
    QLabel* label = ui::plainLabel(text);
    label->setObjectName(QLatin1String(objectName));
    label->setWordWrap(true);
    ui::setTextStyle(label, ui::TextStyle::caption);
    ui::setTextColor(label, color);
    return label;
}

QPushButton* mcpCardButton(const QString& title, const char* objectName)
{
    auto* button = new QPushButton(title);
    button->setObjectName(QLatin1String(objectName));
    button->setAutoDefault(false);
    return button;
}

// The schema's text, written on a pool thread: a large schema never holds up the window. The
// work starts outside the coroutine: GCC 12 destroys a temporary in a co_await expression twice.
QCoro::Task<QString> mcpFormattedSchema(std::shared_ptr<const core_client::JSONValue> schema)
{
    QFuture<QString> text = QtConcurrent::run([schema] { return prettyJSON(*schema); });
    co_return co_await text;
}

// A disclosure group whose content is made when it first opens, and made again when it opens
// after its source changed: a large schema costs nothing until someone looks at it. The text is
// written off the main thread and shown when it arrives; a text for an older schema is never
// shown. It is shown in a view of bounded height that lays a long text out a piece at a time, so
// a schema of any size opens without holding up the window.
class MCPSchemaGroup final : public QWidget
{
public:
    MCPSchemaGroup(const char* objectName, QWidget* parent = nullptr) : QWidget(parent)
    {
        setObjectName(QLatin1String(objectName));
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(4);
        // A long tool name is cut in the middle rather than widening the card.
        m_button = new ui::ElidingToolButton(Qt::ElideMiddle);
        m_button->setObjectName(QStringLiteral("schemaDisclosure"));
        m_button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        m_button->setArrowType(Qt::RightArrow);
        m_button->setCheckable(true);
        m_button->setAutoRaise(true);
        column->addWidget(m_button, 0, Qt::AlignLeft);
        m_text = new ui::LongTextView(QString());
        m_text->setObjectName(QStringLiteral("schemaText"));
        QFont monospaced = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        monospaced.setPointSizeF(ui::textStyleFont(ui::TextStyle::caption, font()).pointSizeF());
        m_text->setFont(monospaced);
        m_text->viewport()->setAutoFillBackground(false);
        m_text->setAutoFillBackground(false);
        m_text->document()->setDocumentMargin(0);
        m_text->setContentsMargins(18, 0, 0, 0);
        m_text->setHeightRange(QFontMetrics(monospaced).lineSpacing(), mcpSchemaTextMaximumHeight);
        m_text->hide();
        column->addWidget(m_text);
        connect(m_button, &QToolButton::toggled, this, [this](bool open) {
            m_button->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
            showText();
        });
    }

    void setSource(const QString& title, const core_client::JSONValue& schema)
    {
        m_button->setFullText(title);
        m_text->setAccessibleName(title);
        if (m_schema && *m_schema == schema) {
            return;
        }
        m_schema = std::make_shared<const core_client::JSONValue>(schema);
        ++m_generation;
        m_textIsCurrent = false;
        m_formatting = false;
        showText();
    }

    bool isOpen() const { return m_button->isChecked(); }

    // A title that names a server's tool reads in the tool name's own font, where I and l differ.
    void setTitleFont(const QFont& titleFont) { m_button->setFont(titleFont); }

private:
    void showText()
    {
        const bool open = m_button->isChecked();
        if (open && !m_textIsCurrent && m_schema && !m_formatting) {
            m_formatting = true;
            const int generation = m_generation;
            ui::startTask(this, mcpFormattedSchema(m_schema), [this, generation](QString text) {
                if (generation != m_generation) {
                    return;
                }
                m_formatting = false;
                m_text->setLongText(text);
                m_textIsCurrent = true;
                m_text->setVisible(m_button->isChecked());
            });
        }
        m_text->setVisible(open && m_textIsCurrent);
    }

    ui::ElidingToolButton* m_button = nullptr;
    ui::LongTextView* m_text = nullptr;
    std::shared_ptr<const core_client::JSONValue> m_schema;
    // Counts the sources, so that a text written for an earlier one is dropped.
    int m_generation = 0;
    bool m_textIsCurrent = false;
    bool m_formatting = false;
};

// Holds the tool rows apart from the card's layouts. The rows' height depends on the width (their
// texts wrap), the card's layouts ask for it at more than one width and each keeps only its last
// answer, and a layout first lays out its widget at the old size when a sibling grows: with
// hundreds of rows, a notice appearing anywhere in the card laid out every row's text again and
// squeezed the rows for a moment. The holder remembers the rows' heights by width until the rows
// ask for a new layout, and gives them their own height whatever height it has for a moment.
class MCPToolRowsHolder final : public QWidget
{
public:
    explicit MCPToolRowsHolder(QWidget* rows) : m_rows(rows)
    {
        setObjectName(QStringLiteral("toolRowsHolder"));
        rows->setParent(this);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    bool hasHeightForWidth() const override { return true; }

    int heightForWidth(int width) const override
    {
        // The layouts above also ask at their own preferred widths, for their size hints only;
        // the rows are laid out at the holder's width, and laying every row's text out again at
        // another width is what stalled. Once placed, the holder answers with the height at its
        // width, and checks the height when it is given a new width.
        if (m_placedWidth > 0 && isVisible()) {
            width = m_placedWidth;
        }
        return rowsHeight(width);
    }

    QSize sizeHint() const override
    {
        if (!m_sizeHint) {
            const QSize rows = m_rows->layout() ? m_rows->layout()->sizeHint() : m_rows->sizeHint();
            m_sizeHint = QSize(rows.width(), heightForWidth(rows.width()));
        }
        return *m_sizeHint;
    }

    QSize minimumSizeHint() const override
    {
        if (!m_minimumSizeHint) {
            m_minimumSizeHint = m_rows->minimumSizeHint();
        }
        return *m_minimumSizeHint;
    }

protected:
    bool event(QEvent* event) override
    {
        // The rows changed (they ask their parent for a layout), or they may have changed while
        // the holder was hidden and heard nothing.
        if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show) {
            m_heights.clear();
            m_sizeHint.reset();
            m_minimumSizeHint.reset();
            placeRows();
            updateGeometry();
        }
        return QWidget::event(event);
    }

    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        const bool newWidth = width() != m_placedWidth;
        m_placedWidth = width();
        placeRows();
        // The layouts above were told the height at the old width.
        if (newWidth && rowsHeight(width()) != height()) {
            m_sizeHint.reset();
            updateGeometry();
        }
    }

private:
    int rowsHeight(int width) const
    {
        if (const auto found = m_heights.find(width); found != m_heights.end()) {
            return found->second;
        }
        // A window dragged wider and narrower asks for many widths.
        if (m_heights.size() >= 8) {
            m_heights.clear();
        }
        int height = m_rows->heightForWidth(width);
        if (height < 0) {
            height = m_rows->sizeHint().height();
        }
        m_heights.emplace(width, height);
        return height;
    }

    void placeRows() { m_rows->setGeometry(0, 0, width(), rowsHeight(width())); }

    QWidget* m_rows;
    int m_placedWidth = 0;
    mutable std::map<int, int> m_heights;
    mutable std::optional<QSize> m_sizeHint;
    mutable std::optional<QSize> m_minimumSizeHint;
};

// One tool of the catalogue, kept by its name across refreshes so its open schema groups stay
// open.
class MCPToolRow final : public QWidget
{
public:
    explicit MCPToolRow(std::function<void(const std::string& name, bool on)> onToggle)
        : m_onToggle(std::move(onToggle))
    {
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 5, 0, 5);
        column->setSpacing(4);
        auto* label = new QHBoxLayout;
        label->setSpacing(8);
        // A long title wraps rather than widening the card.
        m_toggle = new ui::WrappingCheckBox(QString());
        m_toggle->setObjectName(QStringLiteral("toolToggle"));
        QFont medium = m_toggle->font();
        medium.setWeight(QFont::Medium);
        // The server's name for its tool, drawn as it is wherever it shows, so that the owner
        // tells it letter by letter from the others ("read_fiIe" and "read_file").
        m_toggle->setFont(ui::toolNameFont(medium));
        label->addWidget(m_toggle);
        m_pillSlot = new QHBoxLayout;
        m_pillSlot->setContentsMargins(0, 0, 0, 0);
        label->addLayout(m_pillSlot);
        label->addStretch();
        column->addLayout(label);
        // The server's title is its own wording: it follows the real name, smaller.
        // The title and the warning quote outside names, which may have no spaces: they wrap
        // anywhere rather than widening the card.
        m_title = new ui::WrappingLabel;
        m_title->setObjectName(QStringLiteral("toolTitle"));
        ui::setTextStyle(m_title, ui::TextStyle::caption);
        ui::setTextColor(m_title, ui::SemanticColor::secondary);
        column->addWidget(m_title);
        m_nameWarning = ui::nameWarningLabel(QStringLiteral("toolNameWarning"));
        column->addWidget(m_nameWarning);
        m_notOffered = ui::plainLabel(QString());
        m_notOffered->setObjectName(QStringLiteral("toolNotOffered"));
        m_notOffered->setWordWrap(true);
        ui::setTextStyle(m_notOffered, ui::TextStyle::caption);
        ui::setTextColor(m_notOffered, ui::SemanticColor::orange);
        column->addWidget(m_notOffered);
        m_description = serverQuote(QStringLiteral("toolDescription"));
        column->addWidget(m_description->parentWidget());
        // A long description shows its start; the owner opens the rest.
        m_descriptionMore = new QPushButton;
        m_descriptionMore->setObjectName(QStringLiteral("toolDescriptionMore"));
        m_descriptionMore->setFlat(true);
        connect(m_descriptionMore, &QPushButton::clicked, this, [this] {
            m_descriptionOpen = !m_descriptionOpen;
            showDescription();
        });
        column->addWidget(m_descriptionMore, 0, Qt::AlignLeft);
        // A tool changed since the owner approved it: what was approved beside what the server
        // says now.
        m_changed = new QWidget;
        m_changed->setObjectName(QStringLiteral("toolChanged"));
        auto* changedColumn = new QVBoxLayout(m_changed);
        changedColumn->setContentsMargins(0, 2, 0, 2);
        changedColumn->setSpacing(4);
        auto* changedNote = ui::plainLabel(
            QStringLiteral("The server changed this tool since it was reviewed. Agents cannot "
                           "use it until it is enabled again."));
        changedNote->setWordWrap(true);
        ui::setTextStyle(changedNote, ui::TextStyle::caption);
        ui::setTextColor(changedNote, ui::SemanticColor::orange);
        changedColumn->addWidget(changedNote);
        auto* sides = new QHBoxLayout;
        sides->setSpacing(12);
        m_reviewedText = serverQuote(QStringLiteral("reviewedText"), QStringLiteral("Reviewed"));
        m_currentText = serverQuote(QStringLiteral("currentText"), QStringLiteral("Now"));
        sides->addWidget(m_reviewedText->parentWidget(), 1);
        sides->addWidget(m_currentText->parentWidget(), 1);
        changedColumn->addLayout(sides);
        column->addWidget(m_changed);
        m_input = new MCPSchemaGroup("inputSchema");
        m_input->setTitleFont(ui::toolNameFont(m_input->font()));
        column->addWidget(m_input);
        m_output = new MCPSchemaGroup("outputSchema");
        column->addWidget(m_output);
        // The owner's clicks only: values shown by display() never count as edits.
        connect(m_toggle, &QCheckBox::clicked, this, [this](bool on) {
            if (m_onToggle) {
                m_onToggle(m_name, on);
            }
        });
    }

    // Brings the row up to date; does nothing and returns false when the tool (by its
    // fingerprint, which covers the whole definition), its approval and the toggle are as shown.
    // `notOffered` says why agents are not offered the tool even when it is enabled.
    bool display(const core_client::MCPCatalogTool& tool, bool on, bool enabled,
                 const std::optional<QString>& warning, const std::optional<QString>& notOffered)
    {
        Shown shown{tool.definition.name,
                    tool.fingerprint,
                    tool.approvedFingerprint,
                    on,
                    enabled,
                    warning,
                    notOffered};
        if (m_shown == shown) {
            return false;
        }
        m_shown = std::move(shown);
        const core_client::MCPToolDefinition& definition = tool.definition;
        m_name = definition.name;
        // The real name, escaped and quoted, is what the owner ticks; the title only describes
        // it. Spaces at its ends or doubled show as the warning says they do, and a name of
        // spaces and punctuation reads as one name, not as words.
        const QString name = ui::visibleName(ui::fromOutsideUtf8(definition.name));
        const QString quoted = ui::quotedToolName(ui::fromOutsideUtf8(definition.name));
        m_toggle->setText(ui::buttonTitle(quoted));
        const QString title =
            definition.title ? ui::visibleText(ui::fromOutsideUtf8(*definition.title)) : QString();
        m_title->setText(QStringLiteral("Titled by the server: ") + QChar(u'\u201C') +
                         ui::isolated(title) + QChar(u'\u201D'));
        m_title->setVisible(!title.isEmpty() && title != name);
        m_nameWarning->setText(ui::nameWarningLine(warning));
        m_nameWarning->setVisible(warning.has_value());
        m_notOffered->setText(notOffered.value_or(QString()));
        m_notOffered->setVisible(notOffered.has_value());
        {
            const QSignalBlocker quiet(m_toggle);
            m_toggle->setChecked(on);
        }
        m_toggle->setEnabled(enabled);
        QString status = mcpToolStatus(tool);
        // Enabled, and still no agent sees it.
        if (notOffered && status == QLatin1String("Enabled")) {
            status = QStringLiteral("Not offered");
        }
        if (!m_pill || status != m_status) {
            delete m_pill;
            m_pill = new ui::StatusPill(status, ui::StatusWording::asGiven);
            m_pill->setObjectName(QStringLiteral("toolStatus"));
            m_pillSlot->addWidget(m_pill);
            m_status = status;
        }
        m_descriptionText = definition.description;
        showDescription();
        const bool changed = mcpToolChangedSinceReview(tool);
        m_changed->setVisible(changed);
        if (changed) {
            setQuote(m_reviewedText, tool.approvedDefinition ? toolText(*tool.approvedDefinition)
                                                             : std::optional<std::string>());
            setQuote(m_currentText, toolText(definition));
        }
        m_input->setSource(quoted + QStringLiteral(" — input schema"), definition.inputSchema);
        if (definition.outputSchema) {
            m_output->setSource(QStringLiteral("Output schema"), *definition.outputSchema);
        }
        m_output->setVisible(definition.outputSchema.has_value());
        return true;
    }

private:
    struct Shown
    {
        std::string name;
        std::string fingerprint;
        std::optional<std::string> approvedFingerprint;
        bool on = false;
        bool enabled = false;
        std::optional<QString> warning;
        std::optional<QString> notOffered;

        friend bool operator==(const Shown&, const Shown&) = default;
    };

    // A server's text, quoted and set apart from Quorvel's own: a caption saying whose words
    // they are above the words between quotation marks, indented behind a rule. Returns the
    // label of the words; its parent is the whole block.
    static ui::WrappingText* serverQuote(const QString& name, const QString& heading = QString())
    {
        auto* block = new QWidget;
        block->setObjectName(name + QStringLiteral("Block"));
        auto* row = new QHBoxLayout(block);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        auto* rule = new QFrame;
        rule->setFrameShape(QFrame::VLine);
        rule->setFrameShadow(QFrame::Plain);
        row->addWidget(rule);
        auto* column = new QVBoxLayout;
        column->setSpacing(2);
        auto* source =
            ui::plainLabel(heading.isEmpty() ? QStringLiteral("Description from the server:")
                                             : heading + QStringLiteral(", from the server:"));
        source->setWordWrap(true);
        ui::setTextStyle(source, ui::TextStyle::caption, true);
        ui::setTextColor(source, ui::SemanticColor::secondary);
        column->addWidget(source);
        // The server's words may run without a space for hundreds of characters: they wrap
        // anywhere, and stay selectable.
        auto* words = new ui::WrappingText;
        words->setObjectName(name);
        ui::setTextStyle(words, ui::TextStyle::caption);
        QFont italic = words->font();
        italic.setItalic(true);
        words->setFont(italic);
        column->addWidget(words);
        row->addLayout(column, 1);
        return words;
    }

    // The description, whole or its start: a description can run to many thousand characters,
    // which would make the card pages long.
    void showDescription()
    {
        m_description->parentWidget()->setVisible(m_descriptionText.has_value());
        const QString whole = m_descriptionText
                                  ? ui::visibleLines(ui::fromOutsideUtf8(*m_descriptionText))
                                  : QString();
        const qsizetype cut = descriptionCut(whole);
        m_descriptionMore->setVisible(m_descriptionText && cut < whole.size());
        if (!m_descriptionText || cut >= whole.size() || m_descriptionOpen) {
            setQuote(m_description, m_descriptionText);
            m_descriptionMore->setText(QStringLiteral("Show Less"));
            return;
        }
        m_description->setText(QChar(u'\u201C') + ui::isolated(QStringView(whole).left(cut)) +
                               QChar(u'\u2026') + QChar(u'\u201D'));
        m_descriptionMore->setText(QStringLiteral("Show Full Description"));
    }

    // Where a long description's start ends: after a few lines, never inside a character as it
    // shows nor inside an escape ("⟦U+202E⟧"); the whole length when it is short.
    static qsizetype descriptionCut(const QString& text)
    {
        constexpr qsizetype maximumLength = 480;
        constexpr int maximumLines = 6;
        qsizetype cut = std::min(text.size(), maximumLength);
        qsizetype lineEnd = -1;
        for (int line = 0; line < maximumLines; ++line) {
            lineEnd = text.indexOf(QLatin1Char('\n'), lineEnd + 1);
            if (lineEnd < 0) {
                break;
            }
        }
        if (lineEnd >= 0) {
            cut = std::min(cut, lineEnd);
        }
        if (cut >= text.size()) {
            return text.size();
        }
        const qsizetype opened = text.lastIndexOf(QChar(u'\u27E6'), cut - 1);
        if (opened >= 0 && text.lastIndexOf(QChar(u'\u27E7'), cut - 1) < opened) {
            cut = opened;
        }
        QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
        graphemes.setPosition(cut);
        if (!graphemes.isAtBoundary()) {
            cut = std::max<qsizetype>(0, graphemes.toPreviousBoundary());
        }
        return cut;
    }

    static void setQuote(ui::WrappingText* label, const std::optional<std::string>& text)
    {
        label->setText(text ? QChar(u'\u201C') +
                                  ui::isolated(ui::visibleLines(ui::fromOutsideUtf8(*text))) +
                                  QChar(u'\u201D')
                            : QStringLiteral("(not kept)"));
    }

    // A definition's title and description, as the owner compares them.
    static std::string toolText(const core_client::MCPToolDefinition& definition)
    {
        std::string text = definition.title.value_or(definition.name);
        if (definition.description) {
            text += "\n";
            text += *definition.description;
        }
        return text;
    }

    std::optional<Shown> m_shown;
    std::function<void(const std::string& name, bool on)> m_onToggle;
    std::string m_name;
    ui::WrappingCheckBox* m_toggle = nullptr;
    QHBoxLayout* m_pillSlot = nullptr;
    ui::StatusPill* m_pill = nullptr;
    QString m_status;
    QLabel* m_title = nullptr;
    QLabel* m_nameWarning = nullptr;
    QLabel* m_notOffered = nullptr;
    ui::WrappingText* m_description = nullptr;
    QPushButton* m_descriptionMore = nullptr;
    std::optional<std::string> m_descriptionText;
    bool m_descriptionOpen = false;
    QWidget* m_changed = nullptr;
    ui::WrappingText* m_reviewedText = nullptr;
    ui::WrappingText* m_currentText = nullptr;
    MCPSchemaGroup* m_input = nullptr;
    MCPSchemaGroup* m_output = nullptr;
};

QFrame* mcpCardDivider()
{
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    return line;
}

} // namespace

MCPConnectorView::MCPConnectorView(const ui::PageContext& context,
                                   std::optional<core_client::Connector> connector,
                                   bool initiallyExpanded, QWidget* parent)
    : QWidget(parent), m_context(context), m_connector(std::move(connector)),
      m_initiallyExpanded(initiallyExpanded),
      m_editor(MCPConnectionDraft(nullptr, QStringLiteral("online"))),
      m_toolEditor(MCPToolSelectionDraft(nullptr))
{
    setObjectName(QStringLiteral("mcpConnectorView"));
    // Quitting asks while the connection shows typed settings or a typed token not yet saved.
    ui::CloseGuard::watchEditor(this, [this] {
        return (m_editor.loaded && m_editor.draft != *m_editor.loaded) ||
               !m_editor.credential.isEmpty();
    });
    m_catalogIdentity = m_connector ? mcpCatalogIdentity(*m_connector) : QString();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    QPointer<AppModel> model = m_context.model;
    m_body = makeBody();
    m_box = new connectors::ConnectorBox(
        m_context, boxValues(), m_body,
        [model](const core_client::Connector& saved, const core_client::AccessProfile& profile)
            -> QWidget* { return new access::InlineConnectorPolicyEditor(model, saved, profile); });
    layout->addWidget(m_box);
    if (model) {
        // The profile a save grants the connection to is the sidebar's.
        connect(model, &AppModel::selectedAccessProfileIDChanged, this, [this] { render(); });
    }
    // The card starts from the saved state, whatever the page's fresh editors held.
    reloadEditors();
}

MCPConnectorView::~MCPConnectorView() = default;

LocalMCPLaunchReviewView* MCPConnectorView::launchReview() const
{
    return m_launchReview;
}

QWidget* MCPConnectorView::makeBody()
{
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("mcpCardBody"));
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    m_conflict = new QWidget;
    m_conflict->setObjectName(QStringLiteral("connectionConflict"));
    auto* conflict = new QVBoxLayout(m_conflict);
    conflict->setContentsMargins(0, 0, 0, 0);
    conflict->setSpacing(6);
    QLabel* conflictText = ui::plainLabel(
        QStringLiteral("This connection changed while you were editing it. Reload the current "
                       "settings before saving."));
    conflictText->setWordWrap(true);
    ui::setTextColor(conflictText, ui::SemanticColor::orange);
    conflict->addWidget(conflictText);
    m_reloadConnection = mcpCardButton(QStringLiteral("Reload connection"), "reloadConnection");
    connect(m_reloadConnection, &QPushButton::clicked, this, [this] { reloadEditors(); });
    conflict->addWidget(m_reloadConnection, 0, Qt::AlignLeft);
    column->addWidget(m_conflict);

    m_form = new MCPConnectionForm(MCPConnectionBinding{[this] { return m_editor.draft; },
                                                        [this](MCPConnectionDraft draft) {
                                                            const QString transport =
                                                                m_editor.draft.transport;
                                                            m_editor.draft = std::move(draft);
                                                            // The form shows the outcome itself
                                                            // once the edit is through.
                                                            applyTransportRule(transport);
                                                            render();
                                                        },
                                                        [this] { return m_editor.credential; },
                                                        [this](QString credential) {
                                                            m_editor.credential =
                                                                std::move(credential);
                                                            render();
                                                        }},
                                   m_context.fileDialogs);
    m_form->setObjectName(QStringLiteral("mcpConnectionForm"));
    column->addWidget(m_form);

    // Said before the save, since the save cannot be taken back.
    m_saveNotice = ui::plainLabel(QString());
    m_saveNotice->setObjectName(QStringLiteral("saveResetNotice"));
    m_saveNotice->setWordWrap(true);
    ui::setTextColor(m_saveNotice, ui::SemanticColor::orange);
    column->addWidget(m_saveNotice);
    // It names the profile, whose name may have no spaces: it wraps anywhere.
    m_grantNotice = new ui::WrappingLabel;
    m_grantNotice->setObjectName(QStringLiteral("grantNotice"));
    ui::setTextStyle(m_grantNotice, ui::TextStyle::caption);
    ui::setTextColor(m_grantNotice, ui::SemanticColor::secondary);
    column->addWidget(m_grantNotice);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    m_save = mcpCardButton(QStringLiteral("Save connection"), "saveConnection");
    connect(m_save, &QPushButton::clicked, this, [this] { save(); });
    buttons->addWidget(m_save);
    m_signIn = mcpCardButton(QStringLiteral("Sign in…"), "signIn");
    connect(m_signIn, &QPushButton::clicked, this, [this] { signIn(); });
    buttons->addWidget(m_signIn);
    m_discover = mcpCardButton(QStringLiteral("Discover tools"), "discoverTools");
    connect(m_discover, &QPushButton::clicked, this, [this] { discover(); });
    buttons->addWidget(m_discover);
    m_progress = new QProgressBar;
    m_progress->setObjectName(QStringLiteral("mcpCardProgress"));
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setFixedSize(48, 12);
    buttons->addWidget(m_progress);
    buttons->addStretch();
    column->addLayout(buttons);
    m_discoverUsesSaved = ui::plainLabel(
        QStringLiteral("Discovering tools uses the saved connection, not the changes above. "
                       "Save them first to discover with them."));
    m_discoverUsesSaved->setObjectName(QStringLiteral("discoverUsesSaved"));
    m_discoverUsesSaved->setWordWrap(true);
    ui::setTextStyle(m_discoverUsesSaved, ui::TextStyle::caption);
    ui::setTextColor(m_discoverUsesSaved, ui::SemanticColor::secondary);
    column->addWidget(m_discoverUsesSaved);

    m_reviewHint = ui::plainLabel(QStringLiteral(
        "Review local program on this card first. Then discover its tools and save your "
        "selection."));
    m_reviewHint->setObjectName(QStringLiteral("reviewHint"));
    m_reviewHint->setWordWrap(true);
    ui::setTextColor(m_reviewHint, ui::SemanticColor::secondary);
    column->addWidget(m_reviewHint);

    column->addWidget(makeToolReview());
    return body;
}

QWidget* MCPConnectorView::makeToolReview()
{
    m_toolReview = new QWidget;
    m_toolReview->setObjectName(QStringLiteral("toolReview"));
    auto* column = new QVBoxLayout(m_toolReview);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    column->addWidget(mcpCardDivider());
    QLabel* heading = ui::plainLabel(QStringLiteral("Tool catalog"));
    heading->setObjectName(QStringLiteral("toolCatalogHeading"));
    ui::setTextStyle(heading, ui::TextStyle::headline);
    column->addWidget(heading);
    m_refreshed = mcpCardCaption(QString(), ui::SemanticColor::secondary, "toolCatalogRefreshed");
    column->addWidget(m_refreshed);

    m_accessMode = new QComboBox;
    m_accessMode->setObjectName(QStringLiteral("toolAccess"));
    m_accessMode->setAccessibleName(QStringLiteral("Tool access"));
    m_accessMode->addItem(QStringLiteral("Select individual tools"), QStringLiteral("selected"));
    m_accessMode->addItem(QStringLiteral("All current and future tools"), toolAccessAll);
    connect(m_accessMode, &QComboBox::activated, this, [this](int index) {
        m_toolEditor.draft.accessMode = m_accessMode->itemData(index).toString();
        render();
    });
    // In a narrow card the picker goes below its title rather than widening the card.
    auto* modeBox = new QWidget;
    auto* modeRow = new ui::FlowLayout(modeBox, -1, 4);
    modeRow->setContentsMargins(0, 0, 0, 0);
    QLabel* modeLabel = ui::plainLabel(QStringLiteral("Tool access"));
    modeLabel->setBuddy(m_accessMode);
    modeRow->addWidget(modeLabel);
    modeRow->addWidget(m_accessMode);
    column->addWidget(modeBox);

    m_allModeNote = ui::plainLabel(QStringLiteral(
        "New and changed tools from this server will be enabled automatically when discovered. "
        "Existing profile restrictions and approval choices still apply."));
    m_allModeNote->setObjectName(QStringLiteral("allToolsNote"));
    m_allModeNote->setWordWrap(true);
    ui::setTextColor(m_allModeNote, ui::SemanticColor::secondary);
    column->addWidget(m_allModeNote);

    m_selectButtons = new QWidget;
    auto* selectRow = new QHBoxLayout(m_selectButtons);
    selectRow->setContentsMargins(0, 0, 0, 0);
    QPushButton* selectAll = mcpCardButton(QStringLiteral("Select all"), "selectAllTools");
    connect(selectAll, &QPushButton::clicked, this, [this] {
        if (!m_connector || !m_connector->mcp) {
            return;
        }
        m_toolEditor.draft.names.clear();
        for (const core_client::MCPCatalogTool& tool : m_connector->mcp->tools) {
            if (tool.definition.isSupported()) {
                m_toolEditor.draft.names.insert(QString::fromStdString(tool.definition.name));
            }
        }
        render();
    });
    QPushButton* selectNone = mcpCardButton(QStringLiteral("Select none"), "selectNoTools");
    connect(selectNone, &QPushButton::clicked, this, [this] {
        m_toolEditor.draft.names.clear();
        render();
    });
    selectRow->addWidget(selectAll);
    selectRow->addWidget(selectNone);
    selectRow->addStretch();
    column->addWidget(m_selectButtons);

    m_noTools = ui::plainLabel(QStringLiteral("This server currently exposes no tools."));
    m_noTools->setObjectName(QStringLiteral("noTools"));
    ui::setTextColor(m_noTools, ui::SemanticColor::secondary);
    column->addWidget(m_noTools);

    m_toolRows = new ui::KeyedCardList;
    m_toolRows->setObjectName(QStringLiteral("toolRows"));
    m_toolRows->setSpacing(0);
    column->addWidget(new MCPToolRowsHolder(m_toolRows));

    m_saveTools = mcpCardButton(QStringLiteral("Save tool selection"), "saveToolSelection");
    connect(m_saveTools, &QPushButton::clicked, this, [this] { saveToolSelection(); });
    column->addWidget(m_saveTools, 0, Qt::AlignLeft);

    m_toolConflict = mcpCardCaption(
        QStringLiteral("The connection or catalog changed. Your unsaved choices are preserved; "
                       "reload the current tool selection before saving."),
        ui::SemanticColor::orange, "toolConflict");
    column->addWidget(m_toolConflict);
    m_reloadTools = mcpCardButton(QStringLiteral("Reload tool selection"), "reloadToolSelection");
    connect(m_reloadTools, &QPushButton::clicked, this, [this] { reloadToolSelection(); });
    column->addWidget(m_reloadTools, 0, Qt::AlignLeft);

    m_connectionNotReady = mcpCardCaption(
        QStringLiteral("Save or reload the connection settings before saving tool access."),
        ui::SemanticColor::secondary, "connectionNotReady");
    column->addWidget(m_connectionNotReady);
    column->addWidget(mcpCardCaption(
        // Every tool asks for approval by default, whatever its server says of it.
        QStringLiteral("Newly selected tools ask for approval by default in profiles whose "
                       "capabilities for this connector are not saved yet. Adjust each profile's "
                       "capabilities below; existing saved restrictions are preserved. The server "
                       "controls the resources behind each tool."),
        ui::SemanticColor::secondary, "toolFootnote"));
    return m_toolReview;
}

void MCPConnectorView::setConnector(std::optional<core_client::Connector> connector,
                                    bool initiallyExpanded)
{
    m_connector = std::move(connector);
    m_catalogIdentity = m_connector ? mcpCatalogIdentity(*m_connector) : QString();
    m_initiallyExpanded = initiallyExpanded;
    m_box->setValues(boxValues());
    // While a request of the card runs, its follow-up comes before the editors see the state.
    if (!m_busy) {
        reconcile();
    }
    render();
}

QString MCPConnectorView::targetConnectorID() const
{
    return m_connector ? QString::fromStdString(m_connector->id) : QString();
}

const core_client::Connector* MCPConnectorView::currentConnector() const
{
    if (!m_connector || !m_context.model || !m_context.model->state()) {
        return nullptr;
    }
    for (const core_client::Connector& candidate : m_context.model->state()->connectors) {
        if (candidate.id == m_connector->id) {
            return &candidate;
        }
    }
    return nullptr;
}

MCPConnectionDraft MCPConnectorView::savedDraft(const core_client::Connector* connector) const
{
    return MCPConnectionDraft(connector, m_initialCategory);
}

void MCPConnectorView::reconcile()
{
    const MCPConnectionDraft saved = savedDraft(m_connector ? &*m_connector : nullptr);
    if (!m_observedDraft || *m_observedDraft != saved) {
        m_observedDraft = saved;
        const MCPConnectionEditor before = m_editor;
        m_editor.observe(saved);
        editorChanged(before);
    }
    std::optional<std::string> fingerprint =
        m_connector ? m_connector->mcpReviewFingerprint : std::nullopt;
    if (fingerprint != m_observedFingerprint) {
        m_observedFingerprint = std::move(fingerprint);
        m_toolEditor.observe(currentConnector());
    }
    render();
}

void MCPConnectorView::applyTransportRule(const QString& previousTransport)
{
    // A draft switched to a local program cannot keep OAuth, which only HTTP offers; switching
    // back restores nothing.
    if (m_editor.draft.transport != previousTransport &&
        m_editor.draft.transport == QLatin1String("stdio") &&
        m_editor.draft.authType == QLatin1String("oauth2")) {
        m_editor.draft.authType = QStringLiteral("none");
    }
}

void MCPConnectorView::editorChanged(const MCPConnectionEditor& before)
{
    applyTransportRule(before.draft.transport);
    if (m_editor.draft != before.draft || m_editor.credential != before.credential) {
        m_form->refresh();
    }
    render();
}

void MCPConnectorView::reloadEditors()
{
    if (m_busy) {
        return;
    }
    const core_client::Connector* connector = m_connector ? &*m_connector : nullptr;
    const MCPConnectionEditor before = m_editor;
    const MCPConnectionDraft saved = savedDraft(connector);
    m_editor = MCPConnectionEditor(saved);
    m_editor.loaded = saved;
    m_observedDraft = saved;
    resetToolEditor(connector);
    m_observedFingerprint = connector ? connector->mcpReviewFingerprint : std::nullopt;
    editorChanged(before);
}

void MCPConnectorView::resetToolEditor(const core_client::Connector* connector)
{
    const MCPToolSelectionDraft selection(connector);
    m_toolEditor = MCPToolSelectionEditor(selection);
    m_toolEditor.loaded = selection;
    m_toolEditor.fingerprint =
        connector && connector->mcpReviewFingerprint
            ? std::optional(QString::fromStdString(*connector->mcpReviewFingerprint))
            : std::nullopt;
}

void MCPConnectorView::reloadToolSelection()
{
    if (m_busy || m_editor.hasConflict) {
        return;
    }
    const core_client::Connector* connector = m_connector ? &*m_connector : nullptr;
    resetToolEditor(connector);
    render();
}

void MCPConnectorView::setBusy(bool busy)
{
    m_busy = busy;
    render();
}

bool MCPConnectorView::saveConnectionEnabled() const
{
    const MCPConnectionDraft& draft = m_editor.draft;
    if (m_busy || m_editor.hasConflict ||
        foundation::trimWhitespace(draft.name.toStdString()).empty()) {
        return false;
    }
    // Tested as typed: a URL of blanks may be saved, and is sent empty after trimming.
    return draft.transport == QLatin1String("http") ? !draft.url.isEmpty()
                                                    : !draft.command.isEmpty();
}

bool MCPConnectorView::discoverEnabled() const
{
    return !m_busy && m_connector &&
           !(m_connector->mcp && m_connector->mcp->needsLocalProgramReview());
}

bool MCPConnectorView::connectionReadyForToolSelection() const
{
    const MCPConnectionDraft saved = savedDraft(m_connector ? &*m_connector : nullptr);
    return m_editor.canSave(saved) && m_editor.draft == saved && m_editor.credential.isEmpty();
}

bool MCPConnectorView::toolSaveEnabled() const
{
    if (m_busy || !m_connector || !m_connector->mcp || !connectionReadyForToolSelection() ||
        m_toolEditor.hasConflict || !m_toolEditor.fingerprint ||
        !m_connector->mcpReviewFingerprint) {
        return false;
    }
    return QString::fromStdString(*m_connector->mcpReviewFingerprint) == *m_toolEditor.fingerprint;
}

void MCPConnectorView::save()
{
    if (!saveConnectionEnabled() || !m_context.model || !m_connector) {
        return;
    }
    const core_client::Connector* latest = currentConnector();
    const MCPConnectionDraft saved = savedDraft(latest ? latest : &*m_connector);
    if (!m_editor.canSave(saved)) {
        // Nothing is sent: the newer settings are adopted, or the conflict notice shows.
        const MCPConnectionEditor before = m_editor;
        m_editor.observe(saved);
        editorChanged(before);
        return;
    }
    const MCPConnectionDraft submitted = m_editor.draft;
    setBusy(true);
    ui::startTask(this,
                  m_context.model->configureMCP(
                      submitted.parameters(targetConnectorID(), m_editor.credential)),
                  [this, submitted](bool succeeded) {
                      if (succeeded) {
                          const MCPConnectionEditor before = m_editor;
                          m_editor.loaded = submitted;
                          m_editor.credential.clear();
                          m_editor.hasConflict = false;
                          editorChanged(before);
                      }
                      setBusy(false);
                      reconcile();
                  });
}

void MCPConnectorView::signIn()
{
    if (m_busy || !m_context.model || !m_connector || m_connector->auth.type != "oauth2") {
        return;
    }
    setBusy(true);
    ui::startTask(this, m_context.model->connectMCPOAuth(targetConnectorID()), [this](bool) {
        setBusy(false);
        reconcile();
    });
}

void MCPConnectorView::discover()
{
    if (!discoverEnabled() || !m_context.model) {
        return;
    }
    setBusy(true);
    ui::startTask(this, m_context.model->discoverMCP(targetConnectorID()), [this](bool) {
        setBusy(false);
        reconcile();
    });
}

void MCPConnectorView::saveToolSelection()
{
    if (!toolSaveEnabled() || !m_context.model) {
        return;
    }
    // The choice of the click, whatever changes while the request runs.
    const QString mode = m_toolEditor.draft.accessMode;
    const std::set<QString> names = m_toolEditor.draft.names;
    const QString fingerprint = *m_toolEditor.fingerprint;
    std::vector<core_client::MCPCatalogTool> tools;
    for (const core_client::MCPCatalogTool& tool : m_connector->mcp->tools) {
        if (tool.definition.isSupported() &&
            (mode == toolAccessAll || names.count(QString::fromStdString(tool.definition.name)))) {
            tools.push_back(tool);
        }
    }
    setBusy(true);
    ui::startTask(
        this, m_context.model->reviewMCP(targetConnectorID(), std::move(tools), fingerprint, mode),
        [this, mode, names](bool succeeded) {
            if (succeeded) {
                MCPToolSelectionDraft saved;
                saved.accessMode = mode;
                saved.names = names;
                m_toolEditor.loaded = saved;
                m_toolEditor.hasConflict = false;
                const core_client::Connector* current = currentConnector();
                m_toolEditor.observe(current);
                m_observedFingerprint = current ? current->mcpReviewFingerprint : std::nullopt;
            }
            setBusy(false);
            reconcile();
        });
}

void MCPConnectorView::openLaunchReview()
{
    if (!m_connector || !m_connector->mcp || !m_connector->mcp->localLaunchReview ||
        m_launchReview) {
        return;
    }
    auto* sheet = new LocalMCPLaunchReviewView(m_context, *m_connector, window());
    m_launchReview = sheet;
    ui::openSheet(sheet);
}

connectors::ConnectorBoxValues MCPConnectorView::boxValues()
{
    connectors::ConnectorBoxValues values;
    values.connector = m_connector;
    values.showsTest = false;
    values.initiallyExpanded = m_initiallyExpanded;
    if (m_connector) {
        values.title = QString::fromStdString(m_connector->name);
        values.status = mcpConnectorStatus(*m_connector);
        values.policyRevision = m_catalogIdentity;
        if (m_connector->mcp && m_connector->mcp->localLaunchReview) {
            values.onReviewLocalProgram = [this] { openLaunchReview(); };
        }
    }
    const bool stdio =
        m_connector && m_connector->mcp && m_connector->mcp->connection.transport == "stdio";
    values.subtitle = stdio ? QStringLiteral("Local MCP over stdio")
                            : QStringLiteral("Local or remote MCP over HTTP");
    return values;
}

void MCPConnectorView::render()
{
    if (!m_form) {
        return;
    }
    // While a request runs only what would start another one is disabled: the form stays as it
    // is, and so does the focus in it (a disabled parent drops it, and every refresh is a
    // request).
    m_conflict->setVisible(m_editor.hasConflict);
    m_reloadConnection->setEnabled(!m_busy);
    m_form->setHasSecret(m_connector && m_connector->hasSecret);
    m_save->setEnabled(saveConnectionEnabled());
    const std::optional<QString> notice = m_connector && !m_editor.hasConflict
                                              ? mcpSaveResetNotice(*m_connector, m_editor.draft)
                                              : std::nullopt;
    m_saveNotice->setText(notice.value_or(QString()));
    m_saveNotice->setVisible(notice.has_value());
    const std::optional<QString> grant =
        m_context.model ? mcpGrantNotice(m_context.model->state().get(),
                                         m_context.model->selectedAccessProfileID())
                        : std::nullopt;
    m_grantNotice->setText(grant.value_or(QString()));
    m_grantNotice->setVisible(grant.has_value());
    m_signIn->setVisible(m_connector && m_connector->auth.type == "oauth2");
    m_signIn->setEnabled(!m_busy);
    const bool discovered = m_connector && m_connector->mcp && m_connector->mcp->discoveredAt;
    m_discover->setText(discovered ? QStringLiteral("Refresh tools")
                                   : QStringLiteral("Discover tools"));
    m_discover->setEnabled(discoverEnabled());
    // The core runs what is saved; unsaved changes on screen would otherwise read as the
    // program the tools come from.
    m_discoverUsesSaved->setVisible(m_connector && !m_editor.hasConflict &&
                                    m_editor.draft != savedDraft(&*m_connector));
    m_progress->setVisible(m_busy);
    m_reviewHint->setVisible(m_connector && m_connector->mcp &&
                             m_connector->mcp->needsLocalProgramReview());
    renderToolReview();
}

void MCPConnectorView::renderToolReview()
{
    const bool shown = m_connector && m_connector->mcp && m_connector->mcp->discoveredAt;
    m_toolReview->setVisible(shown);
    if (!shown) {
        m_toolRows->sync({}, {}, {});
        m_renderedToolRows.reset();
        return;
    }
    const core_client::MCPConnectorConfig& config = *m_connector->mcp;
    // In the owner's zone and the app's date format, as every other time the app shows.
    m_refreshed->setText(QStringLiteral("Refreshed ") +
                         ui::formattedTimestamp(config.discoveredAt) +
                         QStringLiteral(". Save the tools available to profiles with Agent "
                                        "access. Unchecked tools are unavailable to every "
                                        "profile."));
    const QString& mode = m_toolEditor.draft.accessMode;
    const bool all = mode == toolAccessAll;
    {
        // A mode with no choice shows none and stays in the draft.
        const QSignalBlocker quiet(m_accessMode);
        m_accessMode->setCurrentIndex(m_accessMode->findData(mode));
    }
    m_allModeNote->setVisible(all);
    m_selectButtons->setVisible(!all);
    m_noTools->setVisible(config.tools.empty());
    renderToolRows(config);
    m_saveTools->setEnabled(toolSaveEnabled());
    const std::optional<QString> current =
        m_connector->mcpReviewFingerprint
            ? std::optional(QString::fromStdString(*m_connector->mcpReviewFingerprint))
            : std::nullopt;
    const bool toolNotice = m_toolEditor.hasConflict || m_toolEditor.fingerprint != current;
    m_toolConflict->setVisible(toolNotice);
    m_reloadTools->setVisible(toolNotice);
    m_reloadTools->setEnabled(!m_busy && !m_editor.hasConflict);
    m_connectionNotReady->setVisible(!connectionReadyForToolSelection());
}

void MCPConnectorView::renderToolRows(const core_client::MCPConnectorConfig& config)
{
    // Typing in the connection form renders the card again: the rows are left alone unless the
    // catalogue or the tool choice changed, and then only the rows whose tool or toggle changed
    // are brought up to date.
    const QString& mode = m_toolEditor.draft.accessMode;
    const bool all = mode == toolAccessAll;
    // A tool whose name for agents goes to another connection is offered to none; which ones are
    // depends on the other connections of the state, so it is part of what the rows show.
    std::vector<std::optional<QString>> notOffered(config.tools.size());
    const std::shared_ptr<const core_client::CoreState> state =
        m_context.model ? m_context.model->state() : nullptr;
    if (state && m_connector) {
        for (std::size_t index = 0; index < config.tools.size(); ++index) {
            const std::string& toolName = config.tools[index].definition.name;
            if (const core_client::Connector* other =
                    mcpToolShadowedBy(state->connectors, *m_connector, toolName)) {
                notOffered[index] =
                    QStringLiteral("No agent is offered this tool: the name agents would call it "
                                   "by, ") +
                    ui::quotedToolName(ui::fromOutsideUtf8(m_connector->id + "__" + toolName)) +
                    QStringLiteral(", goes to the connection ") + QChar(u'\u201C') +
                    // Named as every screen names it: one that looks like another connection's
                    // name is told apart by its id.
                    ui::isolated(
                        ui::shownRecordName(state.get(), ui::NamedRecord::connector, other->id)
                            .text) +
                    QChar(u'\u201D') + QStringLiteral(" instead.");
            }
        }
    }
    ToolRowsSource source{m_catalogIdentity, mode, m_toolEditor.draft.names, notOffered};
    if (m_renderedToolRows == source) {
        return;
    }
    m_renderedToolRows = std::move(source);
    // Read once per catalogue: each name against every other one.
    if (m_toolNameWarningsIdentity != m_catalogIdentity ||
        m_toolNameWarnings.size() != config.tools.size()) {
        m_toolNameWarnings = mcpToolNameWarnings(config.tools);
        m_toolNameWarningsIdentity = m_catalogIdentity;
    }
    QStringList names;
    for (const core_client::MCPCatalogTool& tool : config.tools) {
        names.append(QString::fromStdString(tool.definition.name));
    }
    m_toolRows->sync(
        names,
        [this](int) -> QWidget* {
            return new MCPToolRow([this](const std::string& name, bool on) {
                if (on) {
                    m_toolEditor.draft.names.insert(QString::fromStdString(name));
                } else {
                    m_toolEditor.draft.names.erase(QString::fromStdString(name));
                }
                render();
            });
        },
        [&](QWidget* row, int index) {
            const core_client::MCPCatalogTool& tool = config.tools[static_cast<std::size_t>(index)];
            const bool supported = tool.definition.isSupported();
            const bool on = supported && (all || m_toolEditor.draft.names.count(names[index]) > 0);
            row->setObjectName(QStringLiteral("tool.") + names[index]);
            if (static_cast<MCPToolRow*>(row)->display(
                    tool, on, supported && !all,
                    m_toolNameWarnings[static_cast<std::size_t>(index)],
                    notOffered[static_cast<std::size_t>(index)])) {
                ++m_toolRowRenders;
            }
        });
}

} // namespace quorvel::app::editors
