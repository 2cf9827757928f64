/*
 * Lets the owner open a timed or open-ended window in which the selected agent profile may change
 * chosen settings. The page holds a draft, m_allowed and m_expirationMode, which loadProfile()
 * fills from the saved mode and refresh() draws. Enabling and changing the duration pass through a
 * confirmation, while switching off and ticking a local program are sent at once. Results return
 * as state installs: stateInstalled() replaces the draft only if the saved mode changed, and
 * selectionChanged() replaces it every time. m_drawn is the profile on show, and most handlers act
 * on it.
 */
#include "app/access/ConfigurationModeView.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyle>
#include <QVBoxLayout>

#include "app/model/AppModel.h"
#include "app/ui/ContentCard.h"
#include "app/ui/DisplayHelpers.h"
#include "app/ui/EmptyState.h"
#include "app/ui/KeyedCardList.h"
#include "app/ui/OutsideText.h"
#include "app/ui/Page.h"
#include "app/ui/PlainText.h"
#include "app/ui/Sheets.h"
#include "app/ui/Tasks.h"
#include "app/ui/Theme.h"
#include "app/ui/ToggleSwitch.h"
#include "app/ui/WrappingCheckBox.h"
#include "core_client/records/ConnectorRecords.h"

namespace quorvel::app::access {

namespace {

// These strings serve as the combo box's item data, as the draft in m_expirationMode and as the
// argument sent to the model, so all three can be compared directly.
const QString timedMode = QStringLiteral("timed");
const QString manualMode = QStringLiteral("manual");

QStringList sortedList(const std::set<QString>& values)
{
    // std::set<QString> orders by UTF-16 code units, never by locale.
    return QStringList(values.begin(), values.end());
}

// Reduces a saved mode to one of the two combo values; whatever is not manual counts as timed.
QString savedDuration(const core_client::ConfigurationMode& mode)
{
    return mode.isManual() ? manualMode : timedMode;
}

// A command line element as the owner reads it: quoted when it holds a blank, a quote, a
// backslash or a character the screens escape (ui::isEscapedCharacter()), each such character
// written as its code ("\u{202e}").
QString commandLineElement(const QString& element)
{
    // Works on whole code points, so a character stored as a surrogate pair is tested and written
    // as one.
    const QList<uint> codePoints = element.toUcs4();
    const auto escaped = [](uint c) { return ui::isEscapedCharacter(static_cast<char32_t>(c)); };
    // An empty element is quoted too: it appears as "" instead of vanishing between two blanks of
    // the joined line. A single quote causes quoting but is not escaped inside, so it's becomes
    // "it's".
    const bool quoted =
        element.isEmpty() || std::any_of(codePoints.begin(), codePoints.end(), [&](uint c) {
            return QChar::isSpace(c) || c == u'"' || c == u'\'' || c == u'\\' || escaped(c);
        });
    if (!quoted) {
        return element;
    }
    QString shown = QStringLiteral("\"");
    for (const uint c : codePoints) {
        // A backslash goes before these two so the closing quote stays recognisable: say "hi" is
        // shown as "say \"hi\"", and C:\x as "C:\\x".
        if (c == u'"' || c == u'\\') {
            shown += u'\\';
            shown += QChar(static_cast<char16_t>(c));
        } else if (c == u'\n') {
            shown += QStringLiteral("\\n");
        } else if (c == u'\r') {
            shown += QStringLiteral("\\r");
        } else if (c == u'\t') {
            shown += QStringLiteral("\\t");
        } else if (escaped(c)) {
            shown += QStringLiteral("\\u{%1}").arg(c, 4, 16, QLatin1Char('0'));
        } else {
            shown += QString::fromUcs4(reinterpret_cast<const char32_t*>(&c), 1);
        }
    }
    shown += u'"';
    return shown;
}

QLabel* headline(const QString& text)
{
    QLabel* label = ui::plainLabel(text);
    ui::setTextStyle(label, ui::TextStyle::headline);
    label->setWordWrap(true);
    return label;
}

QLabel* secondaryCaption(const QString& text, ui::TextStyle style = ui::TextStyle::body)
{
    QLabel* label = ui::plainLabel(text);
    ui::setTextStyle(label, style);
    ui::setTextColor(label, ui::SemanticColor::secondary);
    label->setWordWrap(true);
    return label;
}

QFrame* groupDivider()
{
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    ui::setTextColor(line, ui::SemanticColor::separator);
    return line;
}

// Gives a card's body its column with the margins and spacing shared by the mode, programs and
// operations cards.
QVBoxLayout* cardColumn(QWidget* body)
{
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(16, 14, 16, 16);
    column->setSpacing(8);
    return column;
}

// One approved local program: its switch-like check box and its command line.
class LocalProgramRow final : public QWidget
{
public:
    LocalProgramRow() : m_box(new QCheckBox), m_command(new QLabel)
    {
        m_box->setObjectName(QStringLiteral("localProgramBox"));
        m_command->setObjectName(QStringLiteral("localProgramCommand"));
        m_command->setTextFormat(Qt::PlainText);
        m_command->setWordWrap(true);
        m_command->setTextInteractionFlags(Qt::TextSelectableByMouse |
                                           Qt::TextSelectableByKeyboard);
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPointSizeF(ui::textStyleFont(ui::TextStyle::caption, font()).pointSizeF());
        m_command->setFont(mono);
        ui::setTextColor(m_command, ui::SemanticColor::secondary);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 4, 0, 4);
        column->setSpacing(2);
        column->addWidget(m_box, 0, Qt::AlignLeft);
        column->addWidget(m_command);
        // The box never keeps a click: it shows the saved list, and a click asks for a change.
        connect(m_box, &QCheckBox::clicked, this, [this](bool on) {
            {
                // Qt has already flipped the box when clicked arrives, so !on is the position it
                // had before. The blocker keeps this step back from being announced as another
                // change.
                const QSignalBlocker blocker(m_box);
                m_box->setChecked(!on);
            }
            // The handler is empty until the first update(), and a click before that only springs
            // back.
            if (m_flip) {
                m_flip(on);
            }
        });
    }

    // Called again for a row that is kept, so everything is overwritten, including the handler.
    // Setting the check state here does not emit clicked and so never asks for a change.
    void update(const QString& name, const QString& commandLine, bool on,
                std::function<void(bool)> flip)
    {
        // The visible text goes through ui::buttonTitle(), while the accessible name takes the
        // record's name unchanged.
        m_box->setText(ui::buttonTitle(name));
        m_box->setAccessibleName(name);
        m_box->setChecked(on);
        m_command->setText(commandLine);
        m_flip = std::move(flip);
    }

private:
    QCheckBox* m_box;
    QLabel* m_command;
    std::function<void(bool)> m_flip;
};

} // namespace

// The table of operations on offer, built on the first call and shared afterwards. Rows of one
// group must stay next to each other: the constructor starts a new heading whenever the group
// differs from the row before, so a split group would be headed twice.
const std::vector<ConfigurationModeOperation>& configurationModeOperations()
{
    static const std::vector<ConfigurationModeOperation> operations = [] {
        auto row = [](const char* group, const char* id, const char* title,
                      const char* caption = nullptr) {
            // A row without a caption shows its id there, so the owner sees the identifier that is
            // being granted.
            return ConfigurationModeOperation{QString::fromUtf8(group), QString::fromUtf8(id),
                                              QString::fromUtf8(title),
                                              QString::fromUtf8(caption ? caption : id)};
        };
        return std::vector<ConfigurationModeOperation>{
            row("Connectors", "configuration.connectors.create", "Create connectors"),
            row("Connectors", "configuration.connectors.update", "Update connectors"),
            row("Connectors", "configuration.localServers.setup",
                "Set up and launch approved local MCP programs",
                "Reuse the exact local programs approved above during this profile\u2019s setup "
                "window."),
            row("Connectors", "configuration.connectors.discover",
                "Discover MCP tools, GraphQL schemas and JMAP accounts",
                "Inspect this profile\u2019s own service connections: local or remote MCP tools, "
                "GraphQL schemas and JMAP accounts. Tool enablement and Quorvel\u2019s own MCP "
                "access stay separate."),
            row("Connectors", "configuration.connectorPolicies.update",
                "Change connector capabilities"),
            row("Folders", "configuration.rootPolicies.update", "Change folder capabilities"),
            row("Rate Limits", "configuration.profileRateLimit.update",
                "Change the profile rate limit"),
            row("Scheduled Tasks", "configuration.scheduledTasks.create", "Create scheduled tasks"),
            row("Scheduled Tasks", "configuration.scheduledTasks.update", "Update scheduled tasks"),
            row("Scheduled Tasks", "configuration.scheduledTasks.delete", "Delete scheduled tasks"),
        };
    }();
    return operations;
}

// No mode at all counts as inactive. The time is passed in, which lets a caller judge several
// texts against the same moment.
bool configurationModeShownActive(const std::optional<core_client::ConfigurationMode>& mode,
                                  std::chrono::system_clock::time_point now)
{
    return mode && mode->isActive(now);
}

QString configurationModeSubtitle(const std::optional<core_client::ConfigurationMode>& mode,
                                  std::chrono::system_clock::time_point now)
{
    // Inactive is settled first, which also makes the later reads of mode valid. Manual comes
    // next, so expiresAt is read only for a timed mode.
    if (!configurationModeShownActive(mode, now)) {
        return QStringLiteral("Let the selected agent change only the settings you allow");
    }
    if (mode->isManual()) {
        return QStringLiteral("Active until you turn it off");
    }
    return QStringLiteral("Active until ") + ui::formattedTimestamp(mode->expiresAt);
}

QString configurationModeCaption(const std::optional<core_client::ConfigurationMode>& mode,
                                 std::chrono::system_clock::time_point now)
{
    if (!configurationModeShownActive(mode, now)) {
        return QStringLiteral("The selected duration starts when you enable Configuration Mode.");
    }
    if (mode->isManual()) {
        return QStringLiteral("Stays enabled until you turn it off.");
    }
    // Reached only for an active timed mode, the one case that has a deadline to name.
    return QStringLiteral("Automatically expires ") + ui::formattedTimestamp(mode->expiresAt) +
           QStringLiteral(". Changing permissions does not extend that deadline.");
}

// Decides which connectors are listed for reuse: MCP servers started over stdio that need no
// further review. One without an owner, or owned by "default", is offered to every profile; one
// owned by profile p1 is offered to p1 alone.
bool isEligibleLocalProgram(const core_client::Connector& connector, const std::string& profileID)
{
    if (!connector.mcp || connector.mcp->connection.transport != "stdio" ||
        connector.mcp->needsLocalProgramReview()) {
        return false;
    }
    const auto& owner = connector.ownerAccessProfileId;
    return !owner || *owner == "default" || *owner == profileID;
}

// Command npx with arguments -y and my server gives npx -y "my server", so the border between
// arguments stays visible. A missing command is shown as "". The result is for reading and is not
// used to launch anything here.
QString localProgramCommandLine(const core_client::MCPConnection& connection)
{
    QStringList elements{
        commandLineElement(QString::fromStdString(connection.command.value_or(std::string())))};
    if (connection.args) {
        for (const std::string& argument : *connection.args) {
            elements.append(commandLineElement(QString::fromStdString(argument)));
        }
    }
    return elements.join(u' ');
}

ConfigurationModeView::ConfigurationModeView(const ui::PageContext& context, QWidget* parent)
    : QWidget(parent), m_model(context.model), m_now(context.now), m_body(new QWidget),
      m_modeSwitch(new ui::ToggleSwitch(QStringLiteral("Configuration mode"),
                                        ui::ToggleSwitch::ControlSize::small)),
      m_duration(new QComboBox), m_applyDuration(new QPushButton(QStringLiteral("Apply duration"))),
      m_caption(secondaryCaption(QString(), ui::TextStyle::caption)),
      m_programs(new ui::KeyedCardList)
{
    // The clock can be supplied through the page context. The fallback has to be set before the
    // page is built below, because the subtitle already asks for the time.
    if (!m_now) {
        m_now = [] { return std::chrono::system_clock::now(); };
    }

    m_noProfileCard = new ui::ContentCard(
        new ui::EmptyState(QStringLiteral("Select an agent profile before opening configuration "
                                          "mode"),
                           QStringLiteral("timer")));
    m_noProfileCard->setObjectName(QStringLiteral("noProfileCard"));
    // The core refuses Configuration Mode for the built-in profile: no switch is offered for it.
    m_builtInProfileCard = new ui::ContentCard(new ui::EmptyState(
        QStringLiteral("The default agent profile cannot use Configuration Mode. Select or create "
                       "another agent profile."),
        QStringLiteral("timer")));
    m_builtInProfileCard->setObjectName(QStringLiteral("builtInProfileCard"));

    // Mode card.
    auto* modeBody = new QWidget;
    auto* modeColumn = cardColumn(modeBody);
    auto* switchRow = new QHBoxLayout;
    switchRow->addWidget(headline(QStringLiteral("Configuration mode")), 1);
    m_modeSwitch->setObjectName(QStringLiteral("modeSwitch"));
    // Switching on sends nothing yet: it opens the question, and the cleared flag makes
    // confirmEnable() send the ticked operations along. Switching off needs no question and goes
    // straight to the profile on show.
    m_modeSwitch->setToggleHandler([this](bool on) {
        if (on) {
            m_changingDurationOnly = false;
            openConfirmation();
        } else if (m_model && m_drawn) {
            ui::startTask(m_model->disableConfigurationMode(QString::fromStdString(m_drawn->id)));
        }
    });
    switchRow->addWidget(m_modeSwitch, 0, Qt::AlignVCenter);
    modeColumn->addLayout(switchRow);
    m_duration->setObjectName(QStringLiteral("duration"));
    m_duration->setAccessibleName(QStringLiteral("Duration"));
    m_duration->addItem(QStringLiteral("30 minutes"), timedMode);
    m_duration->addItem(QStringLiteral("Until I turn it off"), manualMode);
    // activated comes only from a choice by the user, so the setCurrentIndex() call in refresh()
    // does not lead back here. The choice changes the draft alone; refresh() then decides whether
    // "Apply duration" is offered.
    connect(m_duration, &QComboBox::activated, this, [this](int index) {
        m_expirationMode = m_duration->itemData(index).toString();
        refresh();
    });
    auto* durationForm = new QFormLayout;
    durationForm->addRow(QStringLiteral("Duration"), m_duration);
    m_applyDuration->setObjectName(QStringLiteral("applyDuration"));
    connect(m_applyDuration, &QPushButton::clicked, this, [this] {
        // Tells confirmEnable() to leave the operations out of the request, since only the
        // duration is to change.
        m_changingDurationOnly = true;
        openConfirmation();
    });
    auto* durationRow = new QHBoxLayout;
    durationRow->addLayout(durationForm);
    durationRow->addWidget(m_applyDuration);
    durationRow->addStretch(1);
    modeColumn->addLayout(durationRow);
    m_caption->setObjectName(QStringLiteral("modeCaption"));
    modeColumn->addWidget(m_caption);
    auto* warningRow = new QHBoxLayout;
    warningRow->setSpacing(6);
    // Sized to one line of caption text, so the symbol lines up with the first line of the
    // warning.
    const int symbolSize = QFontMetrics(ui::textStyleFont(ui::TextStyle::caption, font())).height();
    QLabel* warningSymbol =
        ui::symbolLabel(u"exclamationmark.triangle.fill", symbolSize, ui::SemanticColor::orange);
    auto* warning = ui::plainLabel(QStringLiteral(
        "Enabled operations let this agent make persistent configuration changes. Creating or "
        "updating connectors grants broad network configuration authority, including choosing "
        "internal destinations and supplying credentials stored in Keychain."));
    warning->setObjectName(QStringLiteral("modeWarning"));
    warning->setWordWrap(true);
    ui::setTextStyle(warning, ui::TextStyle::caption);
    ui::setTextColor(warning, ui::SemanticColor::orange);
    warningRow->addWidget(warningSymbol, 0, Qt::AlignTop);
    warningRow->addWidget(warning, 1);
    modeColumn->addLayout(warningRow);
    m_modeCard = new ui::ContentCard(modeBody);
    m_modeCard->setObjectName(QStringLiteral("modeCard"));

    // Approved local programs card.
    auto* programsBody = new QWidget;
    auto* programsColumn = cardColumn(programsBody);
    programsColumn->addWidget(headline(QStringLiteral("Approved local MCP launch definitions")));
    programsColumn->addWidget(secondaryCaption(QStringLiteral(
        "For an agent\u2019s new proposal, choose Review local program on its connector card. "
        "Approved definitions can be reused during Configuration Mode. You can also allow reuse "
        "of an existing owner-created server here.")));
    m_programs->setObjectName(QStringLiteral("localPrograms"));
    m_programs->setSpacing(2);
    programsColumn->addWidget(m_programs);
    m_programsCard = new ui::ContentCard(programsBody);
    m_programsCard->setObjectName(QStringLiteral("programsCard"));

    // Operations card.
    auto* operationsBody = new QWidget;
    auto* operationsColumn = cardColumn(operationsBody);
    QString group;
    for (const ConfigurationModeOperation& operation : configurationModeOperations()) {
        // A change of group starts a heading. The name is still empty at the first row, which is
        // why no divider stands above the first group.
        if (operation.group != group) {
            if (!group.isEmpty()) {
                operationsColumn->addWidget(groupDivider());
            }
            group = operation.group;
            operationsColumn->addWidget(headline(group));
        }
        // A long title wraps in a narrow window rather than pushing the card past its edge.
        auto* box = new ui::WrappingCheckBox(ui::buttonTitle(operation.title));
        box->setObjectName(QStringLiteral("operation.") + operation.id);
        const QString id = operation.id;
        // clicked, not toggled: refresh() sets the boxes from the draft, and toggled would take
        // that for ticks by the owner and could send them.
        connect(box, &QCheckBox::clicked, this, [this, id](bool on) { operationTicked(id, on); });
        QLabel* caption = secondaryCaption(operation.caption, ui::TextStyle::caption);
        caption->setObjectName(QStringLiteral("operationCaption"));
        // Under the box's text, past its indicator.
        const int indent = box->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, box) +
                           box->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, box);
        caption->setContentsMargins(indent, 0, 0, 0);
        auto* operationRow = new QVBoxLayout;
        operationRow->setSpacing(0);
        operationRow->addWidget(box, 0, Qt::AlignLeft);
        operationRow->addWidget(caption);
        operationsColumn->addLayout(operationRow);
        // Kept in table order with their ids; refresh() goes through this list to set the ticks
        // and operationBox() searches it.
        m_operationBoxes.emplace_back(id, box);
    }
    m_operationsCard = new ui::ContentCard(operationsBody);
    m_operationsCard->setObjectName(QStringLiteral("operationsCard"));

    auto* column = new QVBoxLayout(m_body);
    column->setContentsMargins(24, 0, 24, 24);
    column->setSpacing(16);
    column->addWidget(m_noProfileCard);
    column->addWidget(m_builtInProfileCard);
    column->addWidget(m_modeCard);
    column->addWidget(m_programsCard);
    column->addWidget(m_operationsCard);
    column->addStretch(1);

    auto* page = new ui::Page(
        context.model, ui::Page::Options{QStringLiteral("Configuration Mode"),
                                         configurationModeSubtitle(std::nullopt, m_now()), true,
                                         nullptr, m_body, ui::Page::Body::verticalScroll});
    // The label is looked up by object name, and refresh() allows for its being absent.
    m_subtitle = page->findChild<QLabel*>(QStringLiteral("pageSubtitle"));
    ui::hostPage(this, page);

    if (m_model) {
        connect(m_model, &AppModel::stateChanged, this, [this] { stateInstalled(); });
        connect(m_model, &AppModel::selectedAccessProfileIDChanged, this,
                [this] { selectionChanged(); });
        // The whole body is disabled while the model is busy, which holds back further changes
        // from the page. The signal reports changes only, so the present value is applied
        // separately below.
        connect(m_model, &AppModel::isBusyChanged, this,
                [this] { m_body->setEnabled(!m_model->isBusy()); });
        m_body->setEnabled(!m_model->isBusy());
    }
    // The draft has to be loaded first, because refresh() draws the ticks and the duration from
    // it.
    loadProfile();
    refresh();
}

QCheckBox* ConfigurationModeView::operationBox(const QString& operationID) const
{
    for (const auto& [id, box] : m_operationBoxes) {
        if (id == operationID) {
            return box;
        }
    }
    return nullptr;
}

// Null when no dialog is up, which callers use as the test for an open question.
QMessageBox* ConfigurationModeView::confirmation() const
{
    return qobject_cast<QMessageBox*>(m_confirmation.data());
}

QStringList ConfigurationModeView::allowedOperations() const
{
    return sortedList(m_allowed);
}

// Throws the draft away and starts again from the saved mode of the selected profile. m_seenMode
// is set in the same step, since stateInstalled() relies on it being the mode the draft came from.
// With no profile the draft is empty and timed.
void ConfigurationModeView::loadProfile()
{
    const std::optional<core_client::AccessProfile> profile =
        m_model ? m_model->selectedAccessProfile() : std::nullopt;
    m_allowed.clear();
    if (profile) {
        for (const std::string& id : profile->configurationMode.allowedOperations) {
            m_allowed.insert(QString::fromStdString(id));
        }
        m_seenMode = profile->configurationMode;
    } else {
        m_seenMode.reset();
    }
    m_expirationMode = profile && profile->configurationMode.isManual() ? manualMode : timedMode;
}

// An open question refers to the earlier profile or mode, so it is withdrawn. Rejecting it is not
// a confirmation, and nothing is enabled.
void ConfigurationModeView::closeConfirmation()
{
    if (QMessageBox* box = confirmation()) {
        box->reject();
    }
}

void ConfigurationModeView::stateInstalled()
{
    // Only a change of the saved mode replaces the draft: a refresh that leaves it alone keeps
    // the ticks made while the mode is off.
    const std::optional<core_client::AccessProfile> profile =
        m_model ? m_model->selectedAccessProfile() : std::nullopt;
    // Wrapped in an optional so that having no profile differs from every mode. Example: two boxes
    // are ticked while the mode is off, and an install arrives with the same saved mode; the ticks
    // stay. If the install brings the mode as enabled, the saved operations replace them.
    const std::optional<core_client::ConfigurationMode> mode =
        profile ? std::optional(profile->configurationMode) : std::nullopt;
    if (mode != m_seenMode) {
        loadProfile();
        closeConfirmation();
    }
    refresh();
}

// Reloads without comparing: two profiles can have equal saved modes, and a comparison would then
// carry one profile's unsent ticks over to the other.
void ConfigurationModeView::selectionChanged()
{
    loadProfile();
    closeConfirmation();
    refresh();
}

// Redraws everything from the selected profile and the draft without altering the draft, so it can
// be called at any time. It also sets m_drawn, the profile that later clicks act on.
void ConfigurationModeView::refresh()
{
    m_drawn = m_model ? m_model->selectedAccessProfile() : std::nullopt;
    const bool builtIn = m_drawn && m_drawn->id == builtInAccessProfileID;
    m_builtInProfileCard->setVisible(builtIn);
    // With m_drawn empty the cards for the mode, programs and operations are hidden, and the
    // handlers that check it do nothing for the built-in profile.
    if (builtIn) {
        m_drawn.reset();
    }
    // Read once, so the subtitle, the switch and the caption agree even if the deadline passes
    // during the redraw.
    const auto now = m_now();
    const std::optional<core_client::ConfigurationMode> mode =
        m_drawn ? std::optional(m_drawn->configurationMode) : std::nullopt;
    const bool active = configurationModeShownActive(mode, now);
    if (m_subtitle) {
        m_subtitle->setText(configurationModeSubtitle(mode, now));
    }
    m_noProfileCard->setVisible(!m_drawn && !builtIn);
    m_modeCard->setVisible(m_drawn.has_value());
    m_programsCard->setVisible(m_drawn.has_value());
    m_operationsCard->setVisible(m_drawn.has_value());
    if (!m_drawn) {
        // Without a profile on show there are no programs to offer, so the list is given no ids.
        m_programs->sync({}, {}, {});
        return;
    }

    m_modeSwitch->setOn(active);
    // findData() gives -1 for a value it does not hold; the lower bound turns that into 0, the "30
    // minutes" entry.
    m_duration->setCurrentIndex(std::max(0, m_duration->findData(m_expirationMode)));
    // Offered only where it would change something: saved timed with manual chosen shows the
    // button, saved manual with manual chosen hides it. Testing active first also guards the
    // dereference, as an absent mode is never active.
    m_applyDuration->setVisible(active && m_expirationMode != savedDuration(*mode));
    m_caption->setText(configurationModeCaption(mode, now));
    // The ticks come from the draft, not from the saved mode, so choices not yet sent survive a
    // redraw.
    for (const auto& [id, box] : m_operationBoxes) {
        box->setChecked(m_allowed.count(id) > 0);
    }

    // The snapshot is held until the end of the method because eligible keeps pointers into its
    // connectors. The model needs no check here: m_drawn has a value only if there is a model.
    const StateSnapshot state = m_model->state();
    std::vector<const core_client::Connector*> eligible;
    QStringList ids;
    if (state) {
        for (const core_client::Connector& connector : state->connectors) {
            if (isEligibleLocalProgram(connector, m_drawn->id)) {
                // Both lists grow together, so an index into ids finds the same connector in
                // eligible.
                eligible.push_back(&connector);
                ids.append(QString::fromStdString(connector.id));
            }
        }
    }
    // A profile without such a list is treated as having no program approved.
    const std::vector<std::string> saved =
        m_drawn->configurationMode.localServerConnectorIds.value_or(std::vector<std::string>());
    m_programs->sync(
        ids, [](int) -> QWidget* { return new LocalProgramRow; },
        [&](QWidget* row, int index) {
            const core_client::Connector& connector = *eligible[static_cast<std::size_t>(index)];
            const QString id = QString::fromStdString(connector.id);
            row->setObjectName(QStringLiteral("localProgram.") + id);
            // The cast holds because the factory above creates nothing but LocalProgramRow. The
            // box is set from the saved list, so after a click it moves only once a new state
            // carries the change.
            static_cast<LocalProgramRow*>(row)->update(
                ui::shownRecordName(m_model->state().get(), ui::NamedRecord::connector,
                                    connector.id)
                    .text,
                localProgramCommandLine(connector.mcp->connection),
                std::find(saved.begin(), saved.end(), connector.id) != saved.end(),
                [this, id](bool on) { localProgramTicked(id, on); });
        });
}

void ConfigurationModeView::openConfirmation()
{
    // One question at a time: while a dialog is up, another request to open one is ignored.
    if (m_confirmation) {
        return;
    }
    const std::optional<core_client::AccessProfile> profile =
        m_model ? m_model->selectedAccessProfile() : std::nullopt;
    const QString title =
        QStringLiteral("Enable Configuration Mode for ") +
        (profile ? ui::isolated(ui::shownRecordName(m_model->state().get(),
                                                    ui::NamedRecord::agentProfile, profile->id)
                                    .text)
                 : QStringLiteral("this agent")) +
        QStringLiteral("?");
    ui::Confirmation confirmation;
    // The window title is not shown on every desktop, so the question is the text as well.
    confirmation.title = title;
    confirmation.text = title;
    confirmation.informativeText = QStringLiteral(
        "The selected operations may create persistent connectors, choose network destinations, "
        "store credentials in Keychain, and change policy or schedules. Only enable the "
        "operations required for the current task.");
    // The button names the duration currently in the draft, so the owner confirms the same choice
    // that confirmEnable() sends. The wording is shared by enabling and by "Apply duration".
    confirmation.confirmTitle = m_expirationMode == manualMode
                                    ? QStringLiteral("Enable Until I Turn It Off")
                                    : QStringLiteral("Enable for 30 Minutes");
    // A declined question sends nothing, and the draft stays as it was.
    QMessageBox* box = ui::confirm(this, confirmation, this, [this](bool confirmed) {
        if (confirmed) {
            confirmEnable();
        }
    });
    m_confirmation = box;
    box->setObjectName(QStringLiteral("enableConfirmation"));
}

void ConfigurationModeView::confirmEnable()
{
    // The profile selected now, not the one the dialog was opened for.
    const std::optional<core_client::AccessProfile> profile =
        m_model ? m_model->selectedAccessProfile() : std::nullopt;
    if (!profile) {
        return;
    }
    // Unset and empty mean different things: unset leaves the operations out when only the
    // duration changes, while an empty list states that no operation is ticked.
    std::optional<QStringList> operations;
    if (!m_changingDurationOnly) {
        operations = sortedList(m_allowed);
    }
    ui::startTask(m_model->enableConfigurationMode(QString::fromStdString(profile->id),
                                                   std::move(operations), m_expirationMode));
}

// The draft is changed first in either case, so the tick is kept whether or not it is sent now.
void ConfigurationModeView::operationTicked(const QString& operationID, bool on)
{
    if (on) {
        m_allowed.insert(operationID);
    } else {
        m_allowed.erase(operationID);
    }
    // Sent only while the saved mode is switched on (expired or not); otherwise the ticks wait
    // for the next enable.
    if (m_model && m_drawn && m_drawn->configurationMode.enabled) {
        // The whole set goes out, not the single change. With two operations ticked, a third tick
        // sends all three.
        ui::startTask(m_model->updateConfigurationPermissions(QString::fromStdString(m_drawn->id),
                                                              sortedList(m_allowed)));
    }
}

// Sent at once whether the mode is on or off, unlike the operation ticks.
void ConfigurationModeView::localProgramTicked(const QString& connectorID, bool on)
{
    if (!m_model || !m_drawn) {
        return;
    }
    // From the saved list, not from what the boxes show.
    std::set<QString> programs;
    // Each request carries the full new list. With a and b saved, ticking c sends a, b and c;
    // unticking b sends a alone. The boxes are no source for this, since they spring back on a
    // click.
    for (const std::string& id :
         m_drawn->configurationMode.localServerConnectorIds.value_or(std::vector<std::string>())) {
        programs.insert(QString::fromStdString(id));
    }
    if (on) {
        programs.insert(connectorID);
    } else {
        programs.erase(connectorID);
    }
    // The operations in the draft travel with the programs, so ticks that were waiting for the
    // next enable are part of this request.
    ui::startTask(m_model->setApprovedLocalMCPLaunches(
        QString::fromStdString(m_drawn->id), sortedList(m_allowed), sortedList(programs)));
}

} // namespace quorvel::app::access
