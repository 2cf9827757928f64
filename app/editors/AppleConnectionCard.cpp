/*
 * Shows one calendar or reminders connection as a card: a header with the agent access switch, and
 * a body with the shared settings and one profile's permissions. AppleConnectionEditor holds the
 * draft. Controls write into it and call edited(), which schedules a save; its changed signal
 * leads back to render(), which copies the draft into the widgets. Opening the card loads, and
 * closing or destroying it saves. render() uses widgets from both makeHeader and makeBody, so both
 * must have run before its first call. Editor operations are coroutines that may end after the
 * card is gone, so they hold the editor and not the card.
 */
#include "app/editors/AppleConnectionCard.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <QCoro/QCoroTask>

#include "app/agent_registration/EventKitAgentRegistering.h"
#include "app/connectors/ConnectorConfigurationView.h"
#include "app/connectors/ConnectorLogoEditor.h"
#include "app/connectors/ConnectorLogoView.h"
#include "app/editors/AppleConnectionEditor.h"
#include "app/model/AppModel.h"
#include "app/platform/RunningBundle.h"
#include "app/ui/AdaptiveRow.h"
#include "app/ui/CloseGuard.h"
#include "app/ui/DisclosureCard.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/FlowLayout.h"
#include "app/ui/OutsideText.h"
#include "app/ui/PlainText.h"
#include "app/ui/Sheets.h"
#include "app/ui/Tasks.h"
#include "app/ui/Theme.h"
#include "app/ui/ToggleSwitch.h"
#include "app/ui/ValueStepper.h"
#include "app/ui/WrappingPushButton.h"
#include "core_client/records/AccessRecords.h"
#include "foundation/SharedDirectories.h"

namespace quorvel::app::editors {

namespace {

QString appleCardText(const std::string& text)
{
    return QString::fromStdString(text);
}

// Compares the UTF-8 bytes exactly, without folding case. An empty list contains nothing, so the
// answer is then false.
bool appleCardLists(const std::vector<std::string>& ids, const QString& id)
{
    return std::find(ids.begin(), ids.end(), id.toStdString()) != ids.end();
}

// Keeps the editor alive until the operation ends, whatever happens to the card.
QCoro::Task<void> appleCardKeepAlive(std::shared_ptr<AppleConnectionEditor> editor,
                                     QCoro::Task<void> operation)
{
    // By-value parameters live in the coroutine's frame, so the shared pointer is given up only
    // after this await has ended. A reference parameter would not hold the editor.
    co_await std::move(operation);
    (void)editor;
}

// Nobody waits for the operation here. What became of it is read later from the editor's state,
// such as busy() and saveError(), when render() runs.
void appleCardStart(const std::shared_ptr<AppleConnectionEditor>& editor,
                    QCoro::Task<void> operation)
{
    ui::startTask(appleCardKeepAlive(editor, std::move(operation)));
}

// Wraps by default, as most captions are sentences. Callers that show a short text beside other
// widgets, such as the grant state or the account name, turn wrapping off again.
QLabel* appleCaption(const QString& text = QString())
{
    QLabel* label = ui::plainLabel(text);
    label->setWordWrap(true);
    ui::setTextStyle(label, ui::TextStyle::caption);
    ui::setTextColor(label, ui::SemanticColor::secondary);
    return label;
}

QFrame* appleDivider()
{
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    return line;
}

// A collapsed group: a disclosure button that shows and hides its content.
QWidget* appleDisclosureGroup(const QString& title, const QString& objectName, QWidget* content)
{
    auto* group = new QWidget;
    group->setObjectName(objectName);
    auto* column = new QVBoxLayout(group);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* toggle = new QToolButton;
    // The button's name is derived from the group's: "appleAbout" gives "appleAboutToggle".
    toggle->setObjectName(objectName + QStringLiteral("Toggle"));
    toggle->setText(ui::buttonTitle(title));
    toggle->setCheckable(true);
    toggle->setAutoRaise(true);
    toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle->setArrowType(Qt::RightArrow);
    column->addWidget(toggle, 0, Qt::AlignLeft);
    column->addWidget(content);
    // The button starts unchecked and toggled fires only on a change, so the hidden content and
    // the right arrow have to be set by hand to match that first state.
    content->setVisible(false);
    QObject::connect(toggle, &QToolButton::toggled, content, [toggle, content](bool open) {
        toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        content->setVisible(open);
    });
    return group;
}

// The folder the calendar store keeps its data in, found the way the agent finds it: from the
// home and data home the core hands it (a store override of this process does not reach it).
QString appleStoreHome()
{
    const auto shared = foundation::sharedDataDirectory();
    // The result is only ever shown, inside the help text for a refused access, so the fallback
    // can keep its "~" unexpanded. With a shared directory of /data/quorvel the text would be
    // /data/quorvel/calendars.
    if (!shared) {
        return QStringLiteral("~/.local/share/quorvel/calendars");
    }
    return QString::fromStdString((*shared / "calendars").string());
}

} // namespace

// m_expanded is worked out from the member, since the parameter has been moved from by then. This
// needs m_connector to be declared before m_expanded in the class. A card without a connector is a
// new connection and starts open; a saved one starts closed.
AppleConnectionCard::AppleConnectionCard(const ui::PageContext& context,
                                         std::optional<core_client::Connector> connector,
                                         QString connectorID, QString kind,
                                         std::function<void()> onCancel, QWidget* parent)
    : QWidget(parent), m_context(context), m_connector(std::move(connector)),
      m_onCancel(std::move(onCancel)), m_expanded(!m_connector)
{
    setObjectName(QStringLiteral("appleConnectionCard"));
    // Quitting asks while an edit waits for its save, or a new connection's typed name for its
    // first one.
    ui::CloseGuard::watchEditor(this, [this] {
        return m_editor && (m_editor->sharedDirty() || m_editor->policyDirty() ||
                            (!m_editor->settings() && m_nameTyped));
    });
    // The card takes the focus while its body is disabled, so it never lands elsewhere.
    setFocusPolicy(Qt::ClickFocus);
    std::optional<QString> profileID;
    // An empty selection is turned into no id at all, so the editor is created for no profile
    // rather than for one with an empty id.
    if (m_context.model && !m_context.model->selectedAccessProfileID().isEmpty()) {
        profileID = m_context.model->selectedAccessProfileID();
    }
    // The model is dereferenced here, so a card can only be made with one. A null connector
    // pointer tells the editor that this is a new connection.
    m_editor = AppleConnectionEditor::create(*m_context.model, m_context.clock,
                                             m_connector ? &*m_connector : nullptr,
                                             std::move(connectorID), std::move(kind), profileID);

    // The disclosure card reads and changes the open state through these two functions, so
    // m_expanded stays in this class. A click on the card runs expansionChanged from here; a
    // change made in code goes through setExpanded, which has to refresh the card itself.
    m_card = new ui::DisclosureCard(
        ui::DisclosureBinding{[this] { return m_expanded; },
                              [this](bool expanded) {
                                  m_expanded = expanded;
                                  expansionChanged(expanded);
                              }},
        [this] { return makeHeader(); }, [this] { return makeBody(); });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_card);

    // Draft, model state, busy flag and agent registration all end in the same render(). It can
    // therefore run at any time and many times over, and must not depend on which signal came.
    connect(m_editor.get(), &AppleConnectionEditor::changed, this, [this] { render(); });
    if (AppModel* model = m_context.model) {
        connect(model, &AppModel::stateChanged, this, [this] { render(); });
        connect(model, &AppModel::isBusyChanged, this, [this] { render(); });
        connect(model, &AppModel::remindersAgentRegistrationStatusChanged, this,
                [this] { render(); });
    }
    render();
    m_card->refresh();
    // A card that starts open never passes through the binding's setter, so the load and the
    // activation watch are started here.
    if (m_expanded) {
        expansionChanged(true);
    }
}

AppleConnectionCard::~AppleConnectionCard()
{
    // The save below outlives the card; nothing it changes may reach this half-destroyed card.
    QObject::disconnect(m_editor.get(), nullptr, this, nullptr);
    QObject::disconnect(m_activation);
    // Closing the card has already started a save, so only an open one needs it here: an edit may
    // still be waiting for its scheduled save.
    if (m_expanded) {
        appleCardStart(m_editor, m_editor->save(false));
    }
}

// Replaces the card's record only; the editor's draft is left as it is. The title, the logo and
// the list of operations follow the new record, while the name field goes on showing the draft.
void AppleConnectionCard::setConnector(std::optional<core_client::Connector> connector)
{
    m_connector = std::move(connector);
    render();
}

void AppleConnectionCard::setExpanded(bool expanded)
{
    // Without this test, opening a card that is already open would start a second load next to the
    // edits in progress.
    if (expanded == m_expanded) {
        return;
    }
    m_expanded = expanded;
    m_card->refresh();
    expansionChanged(expanded);
}

void AppleConnectionCard::expansionChanged(bool expanded)
{
    // Dropped in both directions: a closed card should not react to the application becoming
    // active, and an opened one should hold a single connection.
    QObject::disconnect(m_activation);
    if (!expanded) {
        appleCardStart(m_editor, m_editor->save(false));
        return;
    }
    m_activation = connect(qApp, &QGuiApplication::applicationStateChanged, this,
                           [this](Qt::ApplicationState state) {
                               // Access or the agent's registration can change while the owner is
                               // in another program, so coming back to the application looks both
                               // up again. Leaving it, or any other state change, does nothing.
                               if (state != Qt::ApplicationActive || !m_context.model) {
                                   return;
                               }
                               m_context.model->refreshRemindersAgentRegistration();
                               appleCardStart(m_editor, m_editor->discover(false));
                           });
    appleCardStart(m_editor, m_editor->load());
}

// Runs after each change to the draft made by a control in the body. A closed card schedules
// nothing, since closing it has already started a save.
void AppleConnectionCard::edited()
{
    if (m_expanded) {
        m_editor->scheduleSave();
    }
}

// Hands out a copy, so the caller can keep it while the model's state is replaced. The result is
// none without a profile id, a model or a loaded state, and also when the id is no longer in the
// list; render() then hides everything that belongs to a profile.
std::optional<core_client::AccessProfile> AppleConnectionCard::profile() const
{
    const auto& profileID = m_editor->profileID();
    if (!profileID || !m_context.model || !m_context.model->state()) {
        return std::nullopt;
    }
    for (const auto& candidate : m_context.model->state()->accessProfiles) {
        if (appleCardText(candidate.id) == *profileID) {
            return candidate;
        }
    }
    return std::nullopt;
}

namespace {

// Narrower than this, a calendar or reminders card's controls go below its name.
constexpr int appleHeaderBreakpoint = 480;

} // namespace

QWidget* AppleConnectionCard::makeHeader()
{
    // The logo and texts beside the controls; in a narrow card the controls go below them and
    // wrap, rather than widening the window.
    auto* identity = new QWidget;
    auto* identityRow = new QHBoxLayout(identity);
    identityRow->setContentsMargins(0, 0, 0, 0);
    identityRow->setSpacing(10);
    auto* controls = new QWidget;
    auto* row = new ui::FlowLayout(controls, 10, 6);
    row->setContentsMargins(0, 0, 0, 0);
    auto* header = new ui::AdaptiveRow(appleHeaderBreakpoint, 10);
    // Stretch 1 gives the spare width to the name and 0 keeps the controls at their own size. The
    // elided title is therefore what shortens first.
    header->addItem(identity, 1, Qt::AlignVCenter);
    header->addItem(controls, 0, Qt::AlignVCenter);

    m_logo = new connectors::ConnectorLogoView(m_context.model, m_context.platform);
    identityRow->addWidget(m_logo, 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    m_title = new ui::ElidedLabel;
    m_title->setObjectName(QStringLiteral("appleTitle"));
    ui::setTextStyle(m_title, ui::TextStyle::title, true);
    auto* subtitle = new ui::ElidedLabel;
    subtitle->setObjectName(QStringLiteral("appleSubtitle"));
    subtitle->setFullText(m_editor->isCalendar()
                              ? QStringLiteral("Selected calendars and agent permissions")
                              : QStringLiteral("Selected lists and agent permissions"));
    ui::setTextStyle(subtitle, ui::TextStyle::caption);
    ui::setTextColor(subtitle, ui::SemanticColor::secondary);
    texts->addWidget(m_title);
    texts->addWidget(subtitle);
    identityRow->addLayout(texts, 1);

    m_grant = appleCaption();
    m_grant->setWordWrap(false);
    m_grant->setObjectName(QStringLiteral("appleGrant"));
    row->addWidget(m_grant);

    m_actions = new QToolButton;
    m_actions->setObjectName(QStringLiteral("connectionActions"));
    m_actions->setToolTip(ui::plainToolTip(QStringLiteral("Connection actions")));
    m_actions->setAccessibleName(QStringLiteral("Connection actions"));
    m_actions->setPopupMode(QToolButton::InstantPopup);
    m_actions->setAutoRaise(true);
    // The pixmap is drawn once, with the palette and pixel ratio of this moment; render() does not
    // draw it again.
    m_actions->setIcon(QIcon(ui::symbolPixmap(
        u"ellipsis.circle", 18, ui::semanticColor(ui::SemanticColor::secondary, palette()),
        devicePixelRatioF())));
    m_menu = new QMenu(m_actions);
    m_menu->addAction(QStringLiteral("Change logo…"), this, [this] { openLogoEditor(); });
    m_menu->addAction(QStringLiteral("View configuration"), this, [this] { openConfiguration(); });
    QAction* remove =
        m_menu->addAction(QStringLiteral("Delete connection"), this, [this] { confirmDeletion(); });
    remove->setObjectName(QStringLiteral("deleteConnection"));
    m_actions->setMenu(m_menu);
    row->addWidget(m_actions);

    m_cancel = new QPushButton(QStringLiteral("Cancel"));
    m_cancel->setObjectName(QStringLiteral("cancelPending"));
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        // Calling an empty std::function throws, hence the test, although render() also hides the
        // button when there is no callback.
        if (m_onCancel) {
            m_onCancel();
        }
    });
    row->addWidget(m_cancel);

    m_access =
        new ui::ToggleSwitch(QStringLiteral("Agent access"), ui::ToggleSwitch::ControlSize::small);
    m_access->setObjectName(QStringLiteral("agentAccess"));
    // The switch sits in the header and works on a closed card, where edited() would schedule
    // nothing. flipAccess therefore does its own loading and saving.
    m_access->setToggleHandler([this](bool enabled) { flipAccess(enabled); });
    row->addWidget(m_access);
    return header;
}

// Everything that can be edited while the card is open goes under m_body, because setBusyBody
// disables that one widget during an operation. The header is outside it, so render() has to
// disable the access switch separately.
QWidget* AppleConnectionCard::makeBody()
{
    m_body = new QWidget;
    auto* column = new QVBoxLayout(m_body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);
    column->addWidget(makeSharedSettings());
    column->addWidget(makeProfileSection());

    m_errorBlock = new QWidget;
    auto* errors = new QVBoxLayout(m_errorBlock);
    errors->setContentsMargins(0, 0, 0, 0);
    errors->setSpacing(8);
    m_error = ui::plainLabel(QString());
    m_error->setObjectName(QStringLiteral("appleSaveError"));
    m_error->setWordWrap(true);
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    ui::setTextColor(m_error, ui::SemanticColor::red);
    errors->addWidget(m_error);
    // The recovery buttons wrap, so a narrow window still shows both.
    auto* errorButtonRow = new QWidget;
    auto* errorButtons = new ui::FlowLayout(errorButtonRow, 8, 8);
    m_retry = new QPushButton(QStringLiteral("Check saved state and retry"));
    m_retry->setObjectName(QStringLiteral("appleRetry"));
    // The two ways out of a failed save differ in what happens to the draft: this one checks the
    // stored state and saves again, the other drops the draft and takes the stored settings.
    connect(m_retry, &QPushButton::clicked, this,
            [this] { appleCardStart(m_editor, m_editor->reconcileAndSave()); });
    // A long title: it goes on to a second line in a narrow card rather than widening it.
    auto* reload =
        new ui::WrappingPushButton(QStringLiteral("Reload saved settings (discard this draft)"));
    reload->setObjectName(QStringLiteral("appleReload"));
    connect(reload, &QPushButton::clicked, this,
            [this] { appleCardStart(m_editor, m_editor->reloadSaved()); });
    errorButtons->addWidget(m_retry);
    errorButtons->addWidget(reload);
    errors->addWidget(errorButtonRow);
    column->addWidget(m_errorBlock);

    auto* statusLine = new QWidget;
    statusLine->setObjectName(QStringLiteral("appleSaveStatus"));
    auto* statusRow = new QHBoxLayout(statusLine);
    statusRow->setContentsMargins(0, 0, 0, 0);
    m_progress = new QProgressBar;
    // An empty range makes Qt show a moving indicator instead of a percentage, as no operation
    // here reports how far it is.
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setFixedSize(40, 6);
    statusRow->addWidget(m_progress);
    m_saveMessage = appleCaption();
    m_saveMessage->setObjectName(QStringLiteral("appleSaveMessage"));
    statusRow->addWidget(m_saveMessage, 1);
    column->addWidget(statusLine);
    return m_body;
}

// Builds the part that counts for every profile using the connection. The texts and visibility
// that depend on state are left to render(), and the source rows to renderSources(), so most
// widgets start out empty.
QWidget* AppleConnectionCard::makeSharedSettings()
{
    auto* shared = new QWidget;
    auto* column = new QVBoxLayout(shared);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto* headingRow = new QHBoxLayout;
    auto* heading = ui::plainLabel(QStringLiteral("Shared connection"));
    ui::setTextStyle(heading, ui::TextStyle::headline);
    headingRow->addWidget(heading);
    headingRow->addStretch(1);
    m_affectedCount = appleCaption();
    m_affectedCount->setWordWrap(false);
    m_affectedCount->setObjectName(QStringLiteral("appleAffectedCount"));
    headingRow->addWidget(m_affectedCount);
    column->addLayout(headingRow);

    m_affected = appleCaption();
    m_affected->setObjectName(QStringLiteral("appleAffected"));
    column->addWidget(m_affected);

    m_name = new QLineEdit;
    m_name->setObjectName(QStringLiteral("appleName"));
    m_name->setPlaceholderText(QStringLiteral("Connection name"));
    // textEdited fires for the owner's typing but not for setText(), so a name written by render()
    // is neither sent back to the editor nor counted as typed. m_nameTyped is what lets the close
    // guard notice a new connection that has no saved settings yet.
    connect(m_name, &QLineEdit::textEdited, this, [this](const QString& text) {
        m_editor->setName(text);
        m_nameTyped = true;
        edited();
    });
    column->addWidget(m_name);

    auto* statusRow = new QHBoxLayout;
    m_status = ui::plainLabel(QString());
    m_status->setObjectName(QStringLiteral("appleStatus"));
    m_status->setWordWrap(true);
    statusRow->addWidget(m_status, 1);
    m_statusButton = new QPushButton;
    m_statusButton->setObjectName(QStringLiteral("appleStatusButton"));
    connect(m_statusButton, &QPushButton::clicked, this, [this] { statusButtonClicked(); });
    statusRow->addWidget(m_statusButton);
    m_askAgain = new QPushButton(QStringLiteral("Ask Again"));
    m_askAgain->setObjectName(QStringLiteral("appleAskAgain"));
    connect(m_askAgain, &QPushButton::clicked, this, [this] { askAgain(); });
    statusRow->addWidget(m_askAgain);
    column->addLayout(statusRow);

    m_deniedHelp = appleCaption();
    m_deniedHelp->setObjectName(QStringLiteral("appleDeniedHelp"));
    m_deniedHelp->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(m_deniedHelp);
    m_askAgainError = appleCaption();
    m_askAgainError->setObjectName(QStringLiteral("appleAskAgainError"));
    ui::setTextColor(m_askAgainError, ui::SemanticColor::red);
    // Hidden by hand at the start, because render() only ever hides this label; showing it is left
    // to the code that handles the question.
    m_askAgainError->hide();
    column->addWidget(m_askAgainError);

    m_approval = appleCaption(description(RegistrationError::requiresApproval));
    m_approval->setObjectName(QStringLiteral("appleApproval"));
    m_approval->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(m_approval);

    m_sources = new QWidget;
    m_sourceRows = new QVBoxLayout(m_sources);
    m_sourceRows->setContentsMargins(0, 0, 0, 0);
    m_sourceRows->setSpacing(6);
    column->addWidget(m_sources);

    m_selectedCount = appleCaption();
    m_selectedCount->setObjectName(QStringLiteral("appleSelectedCount"));
    column->addWidget(m_selectedCount);

    m_noSources = ui::plainLabel(QStringLiteral("No sources are currently available."));
    m_noSources->setObjectName(QStringLiteral("appleNoSources"));
    ui::setTextColor(m_noSources, ui::SemanticColor::secondary);
    column->addWidget(m_noSources);

    // The kind of connection is asked once, while building, so a reminders card has no such group
    // at all rather than a hidden one.
    if (m_editor->isCalendar()) {
        QLabel* about = appleCaption(QStringLiteral(
            "Quorvel needs full access to the calendar store. Quorvel limits agents to these "
            "calendars and their separate operation permissions. Recurring-event edits, "
            "invitations and moving events are not supported."));
        column->addWidget(appleDisclosureGroup(QStringLiteral("About calendar access"),
                                               QStringLiteral("appleAbout"), about));
    }

    m_addBlock = new QWidget;
    auto* addColumn = new QVBoxLayout(m_addBlock);
    addColumn->setContentsMargins(0, 0, 0, 0);
    addColumn->setSpacing(4);
    m_add = new QPushButton(QStringLiteral("Add connection"));
    m_add->setObjectName(QStringLiteral("appleAdd"));
    m_add->setDefault(true);
    // This is the only place that passes true to save(); the saves on closing, on destruction and
    // after the access switch pass false.
    connect(m_add, &QPushButton::clicked, this,
            [this] { appleCardStart(m_editor, m_editor->save(true)); });
    addColumn->addWidget(m_add, 0, Qt::AlignLeft);
    addColumn->addWidget(
        appleCaption(QStringLiteral("Agent access stays off until you enable it below.")));
    column->addWidget(m_addBlock);
    return shared;
}

// Builds the part that belongs to the selected profile. Its operation rows depend on the
// connector's catalog and are filled in by renderPermissions(), which render() calls only while
// this section is shown.
QWidget* AppleConnectionCard::makeProfileSection()
{
    m_profileSection = new QWidget;
    m_profileSection->setObjectName(QStringLiteral("appleProfileSection"));
    auto* column = new QVBoxLayout(m_profileSection);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(appleDivider());
    m_profileHeading = ui::plainLabel(QString());
    m_profileHeading->setObjectName(QStringLiteral("appleProfileHeading"));
    ui::setTextStyle(m_profileHeading, ui::TextStyle::headline);
    m_profileCaption = appleCaption();
    m_profileCaption->setObjectName(QStringLiteral("appleProfileCaption"));
    auto* headingColumn = new QVBoxLayout;
    headingColumn->setSpacing(3);
    headingColumn->addWidget(m_profileHeading);
    headingColumn->addWidget(m_profileCaption);
    column->addLayout(headingColumn);

    m_operations = new QWidget;
    m_operationRows = new QVBoxLayout(m_operations);
    m_operationRows->setContentsMargins(0, 0, 0, 0);
    m_operationRows->setSpacing(12);
    column->addWidget(m_operations);

    auto* details = new QWidget;
    auto* detailColumn = new QVBoxLayout(details);
    detailColumn->setContentsMargins(0, 0, 0, 0);
    m_limit = new QCheckBox(QStringLiteral("Limit usage"));
    m_limit->setObjectName(QStringLiteral("appleLimit"));
    // clicked comes from the owner, while toggled would also fire when render() calls setChecked()
    // and would send the draft's own value back as an edit.
    connect(m_limit, &QCheckBox::clicked, this, [this](bool on) {
        m_editor->setRateEnabled(on);
        edited();
    });
    detailColumn->addWidget(m_limit);
    // The references let one helper fill both the label and the stepper members. The edit handler
    // outlives this function, so it takes apply by value and uses this, never the locals. The name
    // is used as the object name as well.
    auto addStepper = [&](QLabel*& label, ui::ValueStepper*& stepper, const QString& name,
                          std::int64_t maximum, auto apply) {
        auto* row = new QHBoxLayout;
        label = ui::plainLabel(QString());
        stepper = new ui::ValueStepper(name, 1, maximum, 1);
        stepper->setObjectName(name);
        stepper->setEditHandler([this, apply](std::int64_t value) {
            apply(*m_editor, value);
            edited();
        });
        row->addWidget(label);
        row->addWidget(stepper);
        row->addStretch(1);
        detailColumn->addLayout(row);
    };
    // Both steppers start at 1, so a limit of zero units or a window of zero seconds can't be
    // entered. The window ends at 604,800 seconds, which is 7 days of 86,400 seconds.
    addStepper(m_unitsLabel, m_units, QStringLiteral("Units"), 1'000'000,
               [](AppleConnectionEditor& editor, std::int64_t value) { editor.setUnits(value); });
    addStepper(m_windowLabel, m_window, QStringLiteral("Window in seconds"), 604'800,
               [](AppleConnectionEditor& editor, std::int64_t value) { editor.setWindow(value); });
    m_technical = ui::plainLabel(QString());
    m_technical->setObjectName(QStringLiteral("appleTechnical"));
    m_technical->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_technical->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    ui::setTextStyle(m_technical, ui::TextStyle::caption);
    detailColumn->addWidget(m_technical);
    column->addWidget(appleDisclosureGroup(QStringLiteral("Rate limit and technical details"),
                                           QStringLiteral("appleRateLimit"), details));

    m_inactive = appleCaption(
        QStringLiteral("Permissions are saved as inactive settings until you enable access."));
    m_inactive->setObjectName(QStringLiteral("appleInactive"));
    column->addWidget(m_inactive);
    return m_profileSection;
}

// Copies the draft, the connector and the model's state into the widgets. It runs after nearly
// every change, even while the owner is typing, so it must not disturb a control that already
// shows the right value. Row lists are rebuilt only when their content differs.
void AppleConnectionCard::render()
{
    AppleConnectionEditor& editor = *m_editor;
    const QString& connectorID = editor.connectorID();
    const std::optional<core_client::AccessProfile> shownProfile = profile();
    const AppModel* model = m_context.model;

    // Header.
    m_logo->setConnector(m_connector ? &*m_connector : nullptr,
                         editor.isCalendar() ? QStringLiteral("apple-calendar-eventkit")
                                             : QStringLiteral("apple-reminders-eventkit"));
    // A saved connection shows its stored name here, so the header changes when setConnector
    // brings the new record and not with each key press. A new connection has only the draft's
    // name.
    m_title->setFullText(m_connector ? ui::visibleName(appleCardText(m_connector->name))
                                     : editor.name());
    // A denial wins over a grant: a connector found in both of the profile's lists reads "Denied",
    // and its switch is disabled below.
    const bool denied =
        shownProfile && appleCardLists(shownProfile->deniedConnectorIds, connectorID);
    const bool granted = shownProfile && appleCardLists(shownProfile->connectorIds, connectorID);
    m_grant->setVisible(shownProfile.has_value());
    m_grant->setText(denied    ? QStringLiteral("Denied")
                     : granted ? QStringLiteral("Agent access on")
                               : QStringLiteral("Agent access off"));
    m_actions->setVisible(m_connector.has_value());
    m_cancel->setVisible(!m_connector && m_onCancel);
    m_access->setVisible(m_connector && shownProfile);
    // Once the profile's access is loaded, the switch follows the draft, which may not be saved
    // yet. Before that it falls back to the list in the model's state, so a card that was never
    // opened still shows the right position.
    m_access->setOn(editor.access() ? editor.enabled() : granted);
    m_access->setEnabled(!editor.busy() && !(model && model->isBusy()) && !denied);

    // Shared settings.
    QStringList affected;
    if (model && model->state()) {
        std::vector<std::string> names;
        // Collects each profile that lists this connector, as a change to the shared settings
        // reaches all of them. Without a loaded state the list stays empty and the "Changes
        // affect" line is hidden.
        for (const auto& candidate : model->state()->accessProfiles) {
            if (appleCardLists(candidate.connectorIds, connectorID)) {
                names.push_back(candidate.name);
            }
        }
        // Code-point order: UTF-8 bytes compare the way code points do.
        std::sort(names.begin(), names.end());
        // Byte order puts capitals before small letters, so profiles named "home" and "Work" read
        // "Changes affect: Work, home".
        for (const auto& name : names) {
            affected.append(appleCardText(name));
        }
    }
    m_affectedCount->setText(QString::number(affected.size()) + QStringLiteral(" profiles"));
    m_affected->setVisible(!affected.isEmpty());
    m_affected->setText(QStringLiteral("Changes affect: ") + affected.join(QStringLiteral(", ")));
    // Calling setText() moves the cursor to the end and clears the undo history. While the owner
    // types, the draft already equals the field, so this test leaves the cursor where it is.
    if (m_name->text() != editor.name()) {
        m_name->setText(editor.name());
    }
    m_status->setText(editor.statusText());
    const bool granted_access = editor.authorization() && editor.authorization()->granted;
    // The order matters: a refusal comes before a grant, and having neither means access has yet
    // to be asked for. statusButtonClicked makes the same choice in the same order, so label and
    // action have to be changed together.
    m_statusButton->setText(editor.needsSettings() ? QStringLiteral("Check again")
                            : granted_access       ? QStringLiteral("Refresh")
                                                   : QStringLiteral("Connect"));
    m_deniedHelp->setVisible(editor.needsSettings());
    m_askAgain->setVisible(editor.needsSettings());
    // m_question is set for as long as the consent program runs, which keeps a second question
    // from being opened beside the first.
    m_askAgain->setEnabled(!m_question && !editor.busy());
    // An error about asking again means nothing once access is no longer refused, so it goes away
    // with the refusal.
    if (!editor.needsSettings()) {
        m_askAgainError->hide();
    }
    if (editor.needsSettings()) {
        m_deniedHelp->setText(
            QStringLiteral("Access was refused when Quorvel asked, and Quorvel does not ask again "
                           "by itself. To allow it, choose Ask Again, then Allow in the question "
                           "that opens; \u201cDon\u2019t Allow\u201d or closing the question "
                           "keeps the refusal. The answer is kept in ") +
            appleStoreHome() + QStringLiteral("/authorization.json."));
    }
    m_approval->setVisible(model && model->remindersAgentRegistrationStatus() ==
                                        RemindersAgentRegistrationStatus::requiresApproval);
    renderSources();
    m_addBlock->setVisible(!editor.settings());
    // A name made only of spaces is trimmed to nothing and keeps the button disabled.
    m_add->setEnabled(!editor.name().trimmed().isEmpty());

    // Profile section.
    const bool showsProfile = editor.access() && shownProfile;
    m_profileSection->setVisible(showsProfile);
    if (showsProfile) {
        m_profileHeading->setText(QStringLiteral("Access for ") +
                                  appleCardText(shownProfile->name));
        m_profileCaption->setText(
            editor.access()->enabled
                ? QStringLiteral("These permissions apply to this profile.")
                : QStringLiteral("Access is off. Prepare permissions before enabling it."));
        m_inactive->setVisible(!editor.access()->enabled);
        renderPermissions(shownProfile);
    }

    // Errors and the save status.
    m_errorBlock->setVisible(editor.saveError().has_value());
    m_error->setText(editor.saveError().value_or(QString()));
    // Before the first save there is no stored state to check, so a failed new connection shows
    // only the reload button here, and its Add button stays in place to try again.
    m_retry->setVisible(editor.settings().has_value());
    m_progress->setVisible(editor.busy());
    m_saveMessage->setText(editor.saveMessage());
    // Comes last, because giving the focus back depends on whether the earlier control is visible
    // and enabled after this pass.
    setBusyBody(editor.busy());
}

// Disables the body during an operation and brings the focus back afterwards. The body's own
// enabled state serves as the memory of the last call, so repeated renders with the same value do
// nothing and the remembered control is not overwritten.
void AppleConnectionCard::setBusyBody(bool busy)
{
    if (busy == !m_body->isEnabled()) {
        return;
    }
    if (busy) {
        // Has to happen before the body is disabled: Qt takes the focus away from a disabled
        // widget, and the control the owner was in could no longer be found. A focus outside the
        // body is left alone.
        QWidget* focused = QApplication::focusWidget();
        if (focused && m_body->isAncestorOf(focused)) {
            m_focusBeforeBusy = focused;
            setFocus(Qt::OtherFocusReason);
        }
        m_body->setEnabled(false);
        return;
    }
    m_body->setEnabled(true);
    // The focus returns only if the card itself still holds it. If the owner has clicked elsewhere
    // during the operation, taking it back would pull them out of what they are doing.
    if (m_focusBeforeBusy && hasFocus() && m_focusBeforeBusy->isVisible() &&
        m_focusBeforeBusy->isEnabled()) {
        m_focusBeforeBusy->setFocus(Qt::OtherFocusReason);
    }
    m_focusBeforeBusy.clear();
}

// Lists the sources the editor knows, then the selected ids that are not among them, so that a
// stored selection never disappears from view. Rows are rebuilt only when the shape string differs
// from the last one; ticks, counts and visibility are set on each call.
void AppleConnectionCard::renderSources()
{
    const AppleConnectionEditor& editor = *m_editor;
    const SourceSelection& selected = editor.selected();
    std::set<std::string> listed;
    // The first letter makes the end of discovery count as a change even if the sources are the
    // same, because unlisted rows then get another text and a Remove button.
    std::string shape = editor.discovered() ? "d" : "s";
    for (const auto& source : editor.resources()) {
        listed.insert(source.id);
        // Control characters keep the fields apart: \x1f starts a source, \x1e separates its
        // fields and \x1d starts an unlisted id. Without them "ab" followed by "c" would look the
        // same as "a" followed by "bc", and a needed rebuild could be missed.
        shape += '\x1f' + source.id + '\x1e' + source.title + '\x1e' +
                 source.sourceTitle.value_or(std::string());
    }
    std::vector<std::string> unlisted;
    for (const auto& id : selected) {
        if (listed.count(id) == 0) {
            unlisted.push_back(id); // already in code-point order
            shape += '\x1d' + id;
        }
    }
    // Whether a listed source is ticked is not part of the shape. Ticking one therefore keeps its
    // row, and the checkbox keeps the focus.
    if (shape != m_sourcesShown) {
        m_sourcesShown = shape;
        // Emptied before the rows are deleted, as the map holds plain pointers to checkboxes
        // inside them.
        m_sourceToggles.clear();
        // takeAt() hands over the layout item, and deleting that item does not delete its widget,
        // so both have to go. Deleting the row's widget takes its children with it.
        while (QLayoutItem* item = m_sourceRows->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        for (const auto& source : editor.resources()) {
            auto* row = new QWidget;
            auto* layout = new QHBoxLayout(row);
            layout->setContentsMargins(0, 0, 0, 0);
            auto* toggle = new QCheckBox(ui::buttonTitle(appleCardText(source.title)));
            toggle->setObjectName(QStringLiteral("appleSource"));
            toggle->setProperty("sourceID", appleCardText(source.id));
            // The handler needs its own copy, since the editor's list of resources can be replaced
            // while the row is still there.
            const std::string id = source.id;
            connect(toggle, &QCheckBox::clicked, this, [this, id](bool on) {
                // The selection is read when the click comes, not when the row is built, so each
                // click adds to the ones before it. With {a, b} selected, unticking a hands {b} to
                // the editor.
                SourceSelection next = m_editor->selected();
                if (on) {
                    next.insert(id);
                } else {
                    next.erase(id);
                }
                m_editor->setSelected(std::move(next));
                edited();
            });
            layout->addWidget(toggle);
            layout->addStretch(1);
            QLabel* account = appleCaption(appleCardText(source.sourceTitle.value_or("")));
            account->setWordWrap(false);
            layout->addWidget(account);
            m_sourceRows->addWidget(row);
            m_sourceToggles[source.id] = toggle;
        }
        for (const auto& id : unlisted) {
            auto* row = new QWidget;
            auto* layout = new QHBoxLayout(row);
            layout->setContentsMargins(0, 0, 0, 0);
            QLabel* text =
                appleCaption((editor.discovered() ? QStringLiteral("Unavailable source: ")
                                                  : QStringLiteral("Saved source: ")) +
                             appleCardText(id));
            text->setObjectName(QStringLiteral("appleUnlisted"));
            text->setTextInteractionFlags(Qt::TextSelectableByMouse);
            layout->addWidget(text, 1);
            if (editor.discovered()) {
                auto* remove = new QPushButton(QStringLiteral("Remove"));
                remove->setObjectName(QStringLiteral("appleRemoveSource"));
                connect(remove, &QPushButton::clicked, this, [this, id] {
                    SourceSelection next = m_editor->selected();
                    next.erase(id);
                    m_editor->setSelected(std::move(next));
                    edited();
                });
                layout->addWidget(remove);
            }
            m_sourceRows->addWidget(row);
        }
    }
    // Brings the ticks in line with the draft on kept and new rows alike. setChecked() does not
    // emit clicked, so this causes no edit.
    for (const auto& [id, toggle] : m_sourceToggles) {
        toggle->setChecked(selected.count(id) > 0);
    }
    m_sources->setVisible(m_sourceRows->count() > 0);
    m_selectedCount->setText(QString::number(selected.size()) + QStringLiteral(" selected"));
    // An empty list says nothing before discovery has run, so the message waits for it.
    m_noSources->setVisible(editor.discovered() && editor.resources().empty());
}

// Shows one row for each operation the connector allows, with a mode picker or a note that the
// profile denies it. As in renderSources(), a shape string decides whether the rows are rebuilt,
// while the modes and limits are written on every call.
void AppleConnectionCard::renderPermissions(
    const std::optional<core_client::AccessProfile>& shownProfile)
{
    AppleConnectionEditor& editor = *m_editor;
    // These pointers lead into m_connector's catalog and hold only for this call, because
    // setConnector can replace the record. The handlers below copy the id instead.
    std::vector<const core_client::ConnectorOperation*> operations;
    if (m_connector) {
        for (const auto& operation : m_connector->operationCatalog) {
            if (operation.connectorAllowed) {
                operations.push_back(&operation);
            }
        }
    }
    std::string shape;
    QStringList technical;
    for (const auto* operation : operations) {
        const bool deniedByProfile =
            shownProfile &&
            std::find(shownProfile->deniedOperations.begin(), shownProfile->deniedOperations.end(),
                      operation->id) != shownProfile->deniedOperations.end();
        // The denial is part of the shape because it swaps the picker for a label. Its literal is
        // written in two pieces on purpose: in "\x1ed" the d is a hex digit too and would be read
        // as part of the escape. The chosen mode is left out, so picking one keeps the row.
        shape += '\x1f' + operation->id + '\x1e' + operation->title + '\x1e' +
                 operation->description +
                 (deniedByProfile ? "\x1e"
                                    "d"
                                  : "");
        technical.append(appleCardText(operation->title) + QStringLiteral(": ") +
                         appleCardText(operation->id));
    }
    if (shape != m_operationsShown) {
        m_operationsShown = shape;
        // The map points at pickers inside the rows deleted next, so it is emptied first.
        m_modePickers.clear();
        while (QLayoutItem* item = m_operationRows->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        for (const auto* operation : operations) {
            auto* row = new QWidget;
            auto* layout = new QHBoxLayout(row);
            layout->setContentsMargins(0, 0, 0, 0);
            auto* texts = new QVBoxLayout;
            texts->setSpacing(3);
            QLabel* title = ui::plainLabel(appleCardText(operation->title));
            title->setWordWrap(true);
            texts->addWidget(title);
            texts->addWidget(appleCaption(appleCardText(operation->description)));
            layout->addLayout(texts, 1);
            const bool deniedByProfile =
                shownProfile && std::find(shownProfile->deniedOperations.begin(),
                                          shownProfile->deniedOperations.end(),
                                          operation->id) != shownProfile->deniedOperations.end();
            // A denied operation gets no picker and no entry in m_modePickers. A mode stored for
            // it in the draft stays there untouched and shows again once the denial is lifted.
            if (deniedByProfile) {
                QLabel* deniedLabel = ui::plainLabel(QStringLiteral("Denied by profile"));
                deniedLabel->setObjectName(QStringLiteral("appleDeniedByProfile"));
                ui::setTextStyle(deniedLabel, ui::TextStyle::caption);
                layout->addWidget(deniedLabel, 0, Qt::AlignTop);
            } else {
                auto* picker = new QComboBox;
                picker->setObjectName(QStringLiteral("appleMode"));
                picker->setProperty("operationID", appleCardText(operation->id));
                picker->setAccessibleName(appleCardText(operation->title));
                picker->setFixedWidth(140);
                picker->addItem(QStringLiteral("Off"), QStringLiteral("off"));
                picker->addItem(QStringLiteral("Ask me"), QStringLiteral("ask"));
                picker->addItem(QStringLiteral("Allow"), QStringLiteral("allow"));
                const std::string id = operation->id;
                // activated fires only for a choice made by the owner, so the setCurrentIndex()
                // call further down does not come back as an edit.
                connect(picker, &QComboBox::activated, this, [this, picker, id](int index) {
                    OperationModes modes = m_editor->operationModes();
                    const std::string mode = picker->itemData(index).toString().toStdString();
                    // "allow" is stored as the absence of an entry. With {x: ask}, choosing Allow
                    // for x leaves an empty map, and choosing Off leaves {x: off}. The loop below
                    // reads a missing entry the same way, so the two must stay in step.
                    if (mode == "allow") {
                        modes.erase(id);
                    } else {
                        modes[id] = mode;
                    }
                    m_editor->setOperationModes(std::move(modes));
                    edited();
                });
                layout->addWidget(picker, 0, Qt::AlignTop);
                m_modePickers[id] = picker;
            }
            m_operationRows->addWidget(row);
        }
    }
    for (const auto& [id, picker] : m_modePickers) {
        const auto found = editor.operationModes().find(id);
        const QString mode = found == editor.operationModes().end() ? QStringLiteral("allow")
                                                                    : appleCardText(found->second);
        // findData() gives -1 for a mode that is none of the three items, and the picker then
        // shows no choice instead of a wrong one.
        picker->setCurrentIndex(picker->findData(mode));
    }
    m_operations->setVisible(!operations.empty());
    m_limit->setChecked(editor.rateEnabled());
    m_units->setValue(editor.units());
    m_window->setValue(editor.window());
    m_unitsLabel->setText(QStringLiteral("Units: ") + QString::number(editor.units()));
    m_windowLabel->setText(QStringLiteral("Window: ") + QString::number(editor.window()) +
                           QStringLiteral(" seconds"));
    m_technical->setText(technical.join(QLatin1Char('\n')));
    m_technical->setVisible(!technical.isEmpty());
}

// Lets the owner replace an earlier refusal by running the consent program with --change. That
// program records the answer itself; the card only learns from its exit status whether to look
// again.
void AppleConnectionCard::askAgain()
{
    if (m_question) {
        return;
    }
    m_askAgainError->hide();
    std::filesystem::path bundle = m_context.bundleDirectory;
    // A directory given by the page's context comes first, and the running program's own is the
    // fallback. If both are empty there is no path to start from, so the card says so and starts
    // nothing.
    if (bundle.empty()) {
        bundle = platform::runningBundleDirectory();
    }
    if (bundle.empty()) {
        m_askAgainError->setText(QStringLiteral(
            "Quorvel can't open its access question: it does not run from its app folder."));
        m_askAgainError->show();
        return;
    }
    // The card is the process's parent, and a QProcess kills its program when destroyed, so a
    // question still open does not outlive the card.
    auto* question = new QProcess(this);
    m_question = question;
    // Only what a dialog on this desktop needs, as the agent gives it when it asks.
    QProcessEnvironment environment;
    // The environment starts out empty, so the program gets this fixed PATH and the variables
    // named below, but nothing else from this process apart from a test root entry.
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    const QProcessEnvironment own = QProcessEnvironment::systemEnvironment();
    for (const char* name :
         {"HOME", "USER", "LOGNAME", "LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "DISPLAY",
          "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE",
          "XDG_CURRENT_DESKTOP", "DBUS_SESSION_BUS_ADDRESS"}) {
        const QString variable = QString::fromLatin1(name);
        // A variable missing here stays missing there; inserting it empty would not be the same,
        // for example for a display name.
        if (own.contains(variable)) {
            environment.insert(variable, own.value(variable));
        }
    }
    if (auto testRoot = foundation::testRootEnvironmentEntry()) {
        const QString entry = QString::fromStdString(*testRoot);
        // Splits "NAME=value" at the first equals sign only, so "A=b=c" gives the name A and the
        // value b=c.
        environment.insert(entry.section(QLatin1Char('='), 0, 0),
                           entry.section(QLatin1Char('='), 1));
    }
    question->setProcessEnvironment(environment);
    question->setProgram(
        QString::fromStdString((bundle / "Contents" / "MacOS" / "quorvel-consent").string()));
    // parseConsentArguments takes exactly these two words in this order. Anything else would end
    // with 2, which askAgainEnded can't tell from a closed question.
    question->setArguments({QStringLiteral("--change"), m_editor->isCalendar()
                                                            ? QStringLiteral("calendars")
                                                            : QStringLiteral("reminders")});
    question->setStandardInputFile(QProcess::nullDevice());
    question->setStandardOutputFile(QProcess::nullDevice());
    // The program writes its reason for a failed recording to standard error, which is dropped
    // here. The exit status is all the card gets to see.
    question->setStandardErrorFile(QProcess::nullDevice());
    connect(question, &QProcess::finished, this,
            [this, question](int exitCode, QProcess::ExitStatus status) {
                // The process is still sending this signal, so it is deleted later, from the event
                // loop, and not on the spot.
                question->deleteLater();
                askAgainEnded(exitCode, status != QProcess::NormalExit);
            });
    connect(question, &QProcess::errorOccurred, this,
            [this, question](QProcess::ProcessError error) {
                // A program that did start ends in finished(), even after a crash, and is handled
                // there. A failed start never gets that far, so the clean-up has to be done here.
                if (error != QProcess::FailedToStart) {
                    return;
                }
                question->deleteLater();
                m_question = nullptr;
                m_askAgainError->setText(QStringLiteral(
                    "Quorvel can't open its access question: its consent program (quorvel-consent) "
                    "could not be started. Reinstall Quorvel, then choose Ask Again."));
                m_askAgainError->show();
                render();
            });
    question->start();
    // m_question is set by now, so this disables Ask Again at once.
    render();
}

void AppleConnectionCard::askAgainEnded(int exitCode, bool crashed)
{
    // Cleared before the final render(), which would otherwise leave Ask Again disabled.
    m_question = nullptr;
    // 0 "Allow" and 1 "Don't Allow" were recorded; 2: closed, nothing changed.
    if (crashed || (exitCode != 0 && exitCode != 1 && exitCode != 2)) {
        m_askAgainError->setText(QStringLiteral(
            "Your answer could not be recorded. Choose Ask Again to try once more."));
        m_askAgainError->show();
    }
    // A recorded answer lives in the store and not in this process, so the editor has to look the
    // authorization up again before the card can show it. This goes for a repeated refusal as
    // well.
    if (!crashed && (exitCode == 0 || exitCode == 1)) {
        appleCardStart(m_editor, m_editor->discover(false));
    }
    render();
}

void AppleConnectionCard::statusButtonClicked()
{
    const AppleConnectionEditor& editor = *m_editor;
    if (editor.needsSettings()) {
        // Nothing to open here: the owner changes the store's file, then checks again.
        appleCardStart(m_editor, m_editor->discover(false));
        return;
    }
    const bool granted = editor.authorization() && editor.authorization()->granted;
    // The argument follows the button's label: "Connect" passes true and "Refresh" passes false.
    appleCardStart(m_editor, m_editor->discover(!granted));
}

namespace {

// A free coroutine that holds the editor by shared pointer and the card only by QPointer. The card
// may be deleted during either await, so it is tested again before each use, while the save goes
// on without it.
QCoro::Task<void> appleFlipAccess(std::shared_ptr<AppleConnectionEditor> editor,
                                  QPointer<AppleConnectionCard> card, bool enabled)
{
    // A card that was never opened has loaded no access yet, and there would be no draft to
    // switch, so the stored settings are fetched first.
    if (!editor->access()) {
        co_await editor->reloadSaved();
    }
    // Without access, or with an error still standing, the switch is not applied. The error text
    // is in the body, so the card is opened to show it.
    if (!editor->access() || editor->saveError()) {
        if (card) {
            card->setExpanded(true);
        }
        co_return;
    }
    editor->setEnabled(enabled);
    co_await editor->save(false);
    // A failed save would go unnoticed on a closed card, so it is opened here too.
    if (editor->saveError() && card) {
        card->setExpanded(true);
    }
}

} // namespace

void AppleConnectionCard::flipAccess(bool enabled)
{
    ui::startTask(appleFlipAccess(m_editor, QPointer<AppleConnectionCard>(this), enabled));
}

void AppleConnectionCard::openConfiguration()
{
    // One sheet at a time: choosing the menu entry again while it is visible does nothing. A sheet
    // that has been closed is replaced by a new one with the current name.
    if (m_configurationSheet && m_configurationSheet->isVisible()) {
        return;
    }
    auto* sheet = new connectors::ConnectorConfigurationView(m_context, m_editor->connectorID(),
                                                             m_editor->name(), window());
    m_configurationSheet = sheet;
    ui::openSheet(sheet);
}

void AppleConnectionCard::openLogoEditor()
{
    // A logo belongs to a saved connector, so a new connection has nothing to edit here.
    if (!m_connector || (m_logoSheet && m_logoSheet->isVisible())) {
        return;
    }
    auto* sheet = new connectors::ConnectorLogoEditor(m_context, *m_connector, window());
    m_logoSheet = sheet;
    ui::openSheet(sheet);
}

void AppleConnectionCard::confirmDeletion()
{
    if (!m_connector || (m_deleteConfirmation && m_deleteConfirmation->isVisible())) {
        return;
    }
    ui::Confirmation confirmation;
    confirmation.title = QStringLiteral("Delete this connection for every profile?");
    confirmation.text = confirmation.title;
    confirmation.confirmTitle = QStringLiteral("Delete connection");
    confirmation.destructive = true;
    // The handler takes the model and the id and leaves the card out, so the question can be
    // answered even if the card has gone. The guarded pointer turns null if the model goes first,
    // and nothing is then deleted.
    QPointer<AppModel> model = m_context.model;
    const QString connectorID = m_editor->connectorID();
    m_deleteConfirmation =
        ui::confirm(window(), confirmation, window(), [model, connectorID](bool confirmed) {
            if (confirmed && model) {
                ui::startTask(model->removeConnector(connectorID));
            }
        });
}

} // namespace quorvel::app::editors
