/*
 * Builds a card for the profile selected in the model and keeps it in step with that model. The
 * constructor creates and wires the widgets once; from then on refresh() sets what is shown and
 * enabled from the model, m_tickDate, m_changingMode and m_feedback. Model signals and a
 * one-second loop lead to refresh(), the loop by way of tick(), which first renews the date. The
 * button and switch handlers look up the selected profile at the moment of use and do nothing
 * without one. Outcomes of user actions go through setFeedback(), and a change of selection clears
 * them.
 */
#include "app/onboarding/AgentConnectionSetupCard.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "app/model/AppModel.h"
#include "app/platform/Clock.h"
#include "app/platform/PlatformServices.h"
#include "app/ui/FlowLayout.h"
#include "app/ui/PlainText.h"
#include "app/ui/Tasks.h"
#include "app/ui/Theme.h"
#include "app/ui/ToggleSwitch.h"
#include "core_client/records/ConnectionSetupPrompt.h"

namespace quorvel::app::onboarding {

namespace {

// refresh() keeps the mode switch disabled for the profile with this id, even when nothing else is
// running.
const QString builtInProfileID = QStringLiteral("default");
constexpr std::chrono::milliseconds tickInterval{1000};

// A free coroutine with a guarded pointer, not a member: it can be suspended when the card is
// deleted, and it must then find a null pointer, not a dangling one. The clock is held by shared
// ownership so that it outlasts a pending wait.
QCoro::Task<void> setupCardTicks(QPointer<AgentConnectionSetupCard> card,
                                 platform::CancellationToken cancellation,
                                 std::shared_ptr<platform::Clock> clock)
{
    try {
        while (true) {
            const bool slept = co_await clock->sleep(tickInterval, cancellation);
            // The card is tested after the wait because it can be deleted during it. A wait that
            // reports false ends the loop as well.
            if (!slept || !card) {
                co_return;
            }
            card->tick();
        }
    } catch (...) {
        // A top-level task: nothing may escape it.
    }
}

QLabel* wrappedLabel(const QString& text)
{
    QLabel* label = ui::plainLabel(text);
    label->setWordWrap(true);
    return label;
}

} // namespace

// Most widgets start without a parent and are adopted by the layouts built below; one left out of
// them would neither appear in the card nor be deleted with it. The popup differs: it has the card
// as its parent from the start, yet stays a separate window because of Qt::Popup.
AgentConnectionSetupCard::AgentConnectionSetupCard(const ui::PageContext& context,
                                                   ui::Navigate navigate, QWidget* parent)
    : QWidget(parent), m_model(context.model), m_navigate(std::move(navigate)),
      m_platform(context.platform), m_now(context.now), m_content(new QWidget),
      m_switchRow(new QWidget),
      m_modeSwitch(new ui::ToggleSwitch(QStringLiteral("Configuration Mode"),
                                        ui::ToggleSwitch::ControlSize::small)),
      m_unconfirmedRow(new QWidget),
      m_refreshStatus(new QPushButton(QStringLiteral("Refresh status"))),
      m_duration(wrappedLabel(QString())),
      m_copyPrompt(new QPushButton(QStringLiteral("Copy prompt"))),
      m_viewPrompt(new QPushButton(QStringLiteral("View prompt"))),
      m_feedbackLabel(wrappedLabel(QString())), m_summary(new QWidget),
      m_protocols(wrappedLabel(QString())), m_authentication(wrappedLabel(QString())),
      m_promptPopup(new QFrame(this, Qt::Popup)), m_promptText(new QPlainTextEdit)
{
    setObjectName(QStringLiteral("agentConnectionSetupCard"));
    // With this fallback m_now is never empty, so tick() can call it without a test.
    if (!m_now) {
        m_now = [] { return std::chrono::system_clock::now(); };
    }
    // Must be set before the first refresh(), which judges the saved mode against this date.
    m_tickDate = m_now();

    QLabel* title = wrappedLabel(QStringLiteral("Set up a connection with your agent"));
    ui::setTextStyle(title, ui::TextStyle::title2, true);
    QLabel* lead = wrappedLabel(QStringLiteral(
        "Copy the following prompt to your agent. Your agent will then set up the connection."));

    // The mode row: the switch, or the notice that its state could not be read back.
    m_modeSwitch->setObjectName(QStringLiteral("setupModeSwitch"));
    m_modeSwitch->setToggleHandler([this](bool on) { changeMode(on); });
    const QString help = ui::plainToolTip(
        QStringLiteral("Uses this profile\u2019s saved duration and permissions. Copying the "
                       "prompt does not enable or extend Configuration Mode."));
    m_modeSwitch->setToolTip(help);
    QLabel* switchLabel = ui::plainLabel(QStringLiteral("Configuration Mode"));
    switchLabel->setToolTip(help);
    auto* switchRow = new QHBoxLayout(m_switchRow);
    switchRow->setContentsMargins(0, 0, 0, 0);
    switchRow->addWidget(m_modeSwitch, 0, Qt::AlignVCenter);
    switchRow->addWidget(switchLabel, 0, Qt::AlignVCenter);
    switchRow->addStretch(1);
    m_unconfirmedRow->setObjectName(QStringLiteral("unconfirmedRow"));
    m_refreshStatus->setObjectName(QStringLiteral("refreshStatus"));
    // No continuation is passed to the task: the card redraws through the model signals connected
    // further down.
    connect(m_refreshStatus, &QPushButton::clicked, this, [this] {
        if (m_model) {
            ui::startTask(m_model->refresh());
        }
    });
    auto* unconfirmedRow = new QHBoxLayout(m_unconfirmedRow);
    unconfirmedRow->setContentsMargins(0, 0, 0, 0);
    unconfirmedRow->addWidget(
        ui::plainLabel(QStringLiteral("Configuration Mode status unavailable.")), 0,
        Qt::AlignVCenter);
    unconfirmedRow->addWidget(m_refreshStatus, 0, Qt::AlignVCenter);
    unconfirmedRow->addStretch(1);

    m_duration->setObjectName(QStringLiteral("setupDuration"));
    ui::setTextStyle(m_duration, ui::TextStyle::caption);
    ui::setTextColor(m_duration, ui::SemanticColor::secondary);

    m_copyPrompt->setObjectName(QStringLiteral("copyPrompt"));
    connect(m_copyPrompt, &QPushButton::clicked, this, [this] { copyPrompt(); });
    m_viewPrompt->setObjectName(QStringLiteral("viewPrompt"));
    m_viewPrompt->setFlat(true);
    m_viewPrompt->setCursor(Qt::PointingHandCursor);
    // Only the button text takes the highlight colour, so the flat button reads like a link beside
    // the ordinary one.
    QPalette accent = m_viewPrompt->palette();
    accent.setColor(QPalette::ButtonText, accent.color(QPalette::Highlight));
    m_viewPrompt->setPalette(accent);
    connect(m_viewPrompt, &QPushButton::clicked, this, [this] { showPrompt(); });
    auto* promptButtons = new QHBoxLayout;
    promptButtons->addWidget(m_copyPrompt, 0, Qt::AlignVCenter);
    promptButtons->addWidget(m_viewPrompt, 0, Qt::AlignVCenter);
    promptButtons->addStretch(1);

    m_feedbackLabel->setObjectName(QStringLiteral("setupFeedback"));
    ui::setTextStyle(m_feedbackLabel, ui::TextStyle::caption);

    m_summary->setObjectName(QStringLiteral("setupSummary"));
    for (QLabel* line : {m_protocols, m_authentication}) {
        ui::setTextColor(line, ui::SemanticColor::secondary);
    }
    auto* summaryColumn = new QVBoxLayout(m_summary);
    summaryColumn->setContentsMargins(0, 0, 0, 0);
    summaryColumn->setSpacing(2);
    summaryColumn->addWidget(m_protocols);
    summaryColumn->addWidget(m_authentication);

    // Side by side while both fit, stacked from the leading edge when they do not.
    auto* shortcuts = new QWidget;
    shortcuts->setObjectName(QStringLiteral("setupShortcuts"));
    auto* shortcutsFlow = new ui::FlowLayout(shortcuts);
    shortcutsFlow->setContentsMargins(0, 0, 0, 0);
    auto* viewEndpoint = new QPushButton(QStringLiteral("View MCP endpoint"));
    viewEndpoint->setObjectName(QStringLiteral("viewMCPEndpoint"));
    // The navigation callback may be empty, and calling an empty std::function throws, hence the
    // test here and in the other shortcut.
    connect(viewEndpoint, &QPushButton::clicked, this, [this] {
        if (m_navigate) {
            m_navigate(ui::AppDestination::networkMCP);
        }
    });
    auto* createCredential = new QPushButton(QStringLiteral("Create MCP credential"));
    createCredential->setObjectName(QStringLiteral("createMCPCredential"));
    connect(createCredential, &QPushButton::clicked, this, [this] {
        if (m_navigate) {
            m_navigate(ui::AppDestination::mcpCredentials);
        }
    });
    shortcutsFlow->addWidget(viewEndpoint);
    shortcutsFlow->addWidget(createCredential);

    auto* column = new QVBoxLayout(m_content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(title);
    column->addWidget(lead);
    column->addWidget(m_switchRow);
    column->addWidget(m_unconfirmedRow);
    column->addWidget(m_duration);
    column->addLayout(promptButtons);
    column->addWidget(m_feedbackLabel);
    column->addWidget(m_summary);
    column->addWidget(shortcuts);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_content);

    // The prompt popover: its own top-level popup, anchored to "View prompt".
    m_promptPopup->setObjectName(QStringLiteral("promptPopup"));
    m_promptPopup->setFrameShape(QFrame::StyledPanel);
    // The fixed size gives showPrompt() a known width and height to place the popup with, even
    // before it has been shown for the first time.
    m_promptPopup->setFixedSize(520, 360);
    QLabel* promptHeading = ui::plainLabel(QStringLiteral("Connection setup prompt"));
    ui::setTextStyle(promptHeading, ui::TextStyle::headline);
    m_promptText->setObjectName(QStringLiteral("promptText"));
    m_promptText->setReadOnly(true);
    m_promptText->setAccessibleName(QStringLiteral("Connection setup prompt"));
    // Selection by mouse and keyboard has to stay on: the message for a failed copy sends the user
    // here to copy the text by hand.
    m_promptText->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    auto* popupColumn = new QVBoxLayout(m_promptPopup);
    popupColumn->setContentsMargins(16, 16, 16, 16);
    popupColumn->addWidget(promptHeading);
    popupColumn->addWidget(m_promptText, 1);

    if (m_model) {
        // Seeded before the signals are connected, so a later signal that names the same profile
        // does not count as a new selection.
        m_profileID = m_model->selectedAccessProfileID();
        connect(m_model, &AppModel::stateChanged, this, [this] { refresh(); });
        connect(m_model, &AppModel::isBusyChanged, this, [this] { refresh(); });
        connect(m_model, &AppModel::unconfirmedConfigurationProfileIDsChanged, this,
                [this] { refresh(); });
        // Selection has its own handler because feedback and the open prompt belong to the
        // previous profile; the other signals only need a redraw.
        connect(m_model, &AppModel::selectedAccessProfileIDChanged, this,
                [this] { selectionChanged(); });
    }
    // Needed without a model too: the content is then hidden instead of showing empty rows.
    refresh();

    // Without a clock there is no loop, and the date moves on only when tick() is called from
    // outside. The returned task is dropped, and the loop runs on until its token is cancelled or
    // the card is gone.
    if (context.clock) {
        m_ticks.emplace();
        setupCardTicks(QPointer<AgentConnectionSetupCard>(this), m_ticks->token(), context.clock);
    }
}

AgentConnectionSetupCard::~AgentConnectionSetupCard()
{
    // m_ticks is empty when the context had no clock. The loop's own test of the card covers a
    // wait that ends after this.
    if (m_ticks) {
        m_ticks->cancel();
    }
}

// The date is stored, not read inside refresh(), so redraws between two ticks judge the mode by
// the same moment. With ticks at 12:00:00 and 12:00:01, a redraw at 12:00:00.6 still uses
// 12:00:00.
void AgentConnectionSetupCard::tick()
{
    m_tickDate = m_now();
    refresh();
}

void AgentConnectionSetupCard::selectionChanged()
{
    const QString selected = m_model ? m_model->selectedAccessProfileID() : QString();
    // A signal that repeats the current id keeps the feedback and leaves the popup open. A
    // vanished model counts as an empty id.
    if (selected != m_profileID) {
        m_profileID = selected;
        setFeedback(QString());
        m_promptPopup->hide();
    }
    refresh();
}

// Safe to call at any time and as often as wanted, since it only copies state into widgets and
// starts no request. Every handler that changes a flag read here must call it afterwards, or the
// card shows the old state.
void AgentConnectionSetupCard::refresh()
{
    const std::optional<core_client::AccessProfile> profile =
        m_model ? m_model->selectedAccessProfile() : std::nullopt;
    m_content->setVisible(profile.has_value());
    if (!profile) {
        // The popup is a window of its own, so hiding the content would leave it on the screen.
        m_promptPopup->hide();
        return;
    }
    const QString id = QString::fromStdString(profile->id);
    const bool unconfirmed = m_model->unconfirmedConfigurationProfileIDs().contains(id);
    const bool busy = m_model->isBusy();
    // The two rows exclude each other: a switch position is shown only when the saved mode is
    // confirmed.
    m_unconfirmedRow->setVisible(unconfirmed);
    m_switchRow->setVisible(!unconfirmed);
    m_refreshStatus->setEnabled(!busy);
    // The position comes from the saved mode and not from the last click, so after a failed change
    // the switch falls back to what is stored.
    m_modeSwitch->setOn(profile->configurationMode.isActive(m_tickDate));
    // Three separate reasons to lock the switch: a change from this card is under way, the model
    // is busy, or this is the built-in profile.
    m_modeSwitch->setEnabled(!m_changingMode && !busy && id != builtInProfileID);
    // Names the kind of duration, not the time that remains: a mode that is not manual shows 30
    // minutes even shortly before its end.
    m_duration->setText(profile->configurationMode.isManual()
                            ? QStringLiteral("Duration: Until you turn it off")
                            : QStringLiteral("Duration: 30 minutes"));

    const StateSnapshot state = m_model->state();
    // The snapshot and its setup record can each be absent. The labels then keep their old texts,
    // which is harmless because the whole summary is hidden.
    const bool hasSummary = state && state->connectionSetup;
    m_summary->setVisible(hasSummary);
    if (hasSummary) {
        m_protocols->setText(QStringLiteral("Supported protocols: ") +
                             QString::fromStdString(state->connectionSetup->supportedProtocols));
        m_authentication->setText(
            QStringLiteral("Supported authentication: ") +
            QString::fromStdString(state->connectionSetup->supportedAuthentication));
    }
    m_feedbackLabel->setVisible(!m_feedback.isEmpty());
}

void AgentConnectionSetupCard::changeMode(bool enabled)
{
    const std::optional<core_client::AccessProfile> profile =
        m_model ? m_model->selectedAccessProfile() : std::nullopt;
    if (!profile || m_changingMode) {
        return;
    }
    const QString id = QString::fromStdString(profile->id);
    // Set before refresh() so that the switch is locked while the request runs. The test above
    // also drops a second toggle that arrives in that time.
    m_changingMode = true;
    refresh();
    // The id is captured because the selection can change before the answer comes; the
    // continuation compares it with the selection of that later moment.
    ui::startTask(
        this, m_model->changeConfigurationMode(id, enabled, true), [this, id](bool succeeded) {
            // Said only about the profile still selected.
            if (m_model && m_model->selectedAccessProfileID() == id) {
                setFeedback(succeeded ? QString()
                                      : QStringLiteral("The request reported an error. Check the "
                                                       "saved Configuration Mode status above."));
            }
            // Stands outside the test of the selection on purpose. If the user moved to another
            // profile meanwhile, the flag must still be cleared, or the switch would stay locked.
            m_changingMode = false;
            refresh();
        });
}

void AgentConnectionSetupCard::copyPrompt()
{
    const std::optional<core_client::AccessProfile> profile =
        m_model ? m_model->selectedAccessProfile() : std::nullopt;
    if (!profile || !m_platform) {
        return;
    }
    // Built at each click from the current name and id, so a renamed profile is copied under its
    // new name.
    const QString text = QString::fromStdString(
        core_client::ConnectionSetupPrompt::text(profile->name, profile->id));
    // Straight to the clipboard: the model's copy would also show a status text.
    const bool copied =
        m_platform->copyToClipboard(text, platform::PlatformServices::ClipboardContent::plainText);
    setFeedback(copied ? QStringLiteral("Prompt copied.")
                       : QStringLiteral("Copy failed. Open View prompt to select and copy the "
                                        "text."));
}

void AgentConnectionSetupCard::showPrompt()
{
    const std::optional<core_client::AccessProfile> profile =
        m_model ? m_model->selectedAccessProfile() : std::nullopt;
    if (!profile) {
        return;
    }
    // The text is filled in only here. refresh() does not renew it, and selectionChanged() closes
    // the popup so that it never shows the prompt of a profile no longer selected.
    m_promptText->setPlainText(QString::fromStdString(
        core_client::ConnectionSetupPrompt::text(profile->name, profile->id)));
    // Below the button, kept on the screen.
    QPoint position = m_viewPrompt->mapToGlobal(QPoint(0, m_viewPrompt->height() + 4));
    if (const QScreen* screen = m_viewPrompt->screen()) {
        const QRect available = screen->availableGeometry();
        // Keeps the popup from running off the right edge. With an available area from 0 to 1919
        // and a width of 520, the largest x is 1399, so a button at 1600 gives 1399. The inner
        // qMax keeps the upper limit from falling below the lower one on a screen narrower than
        // the popup.
        position.setX(qBound(available.left(), position.x(),
                             qMax(available.left(), available.right() - m_promptPopup->width())));
        // Flips the popup above the button when it does not fit below. With a bottom of 1079 and a
        // button 30 high at y 900, the popup would start at 934 and reach 1294, so it moves to 900
        // - 360 - 4 = 536. On a low screen it stops at the top edge.
        if (position.y() + m_promptPopup->height() > available.bottom()) {
            position.setY(qMax(available.top(), m_viewPrompt->mapToGlobal(QPoint(0, 0)).y() -
                                                    m_promptPopup->height() - 4));
        }
    }
    m_promptPopup->move(position);
    m_promptPopup->show();
}

// The one place that writes m_feedback, so that the stored text, the label, its accessible name
// and its visibility agree. An empty text clears the message and hides the label.
void AgentConnectionSetupCard::setFeedback(const QString& text)
{
    m_feedback = text;
    m_feedbackLabel->setText(text);
    m_feedbackLabel->setAccessibleName(text);
    m_feedbackLabel->setVisible(!text.isEmpty());
}

} // namespace quorvel::app::onboarding
