#pragma once

// The card "Set up a connection with your agent": hands the setup of a new service connection to
// the agent of the profile selected in the sidebar. It switches that profile's Configuration Mode
// (switching on adds the four setup operations), shows the saved duration, copies or shows the
// ready-made prompt, shows the core's supported protocols and authentication, and leads to the MCP
// access and MCP credentials pages. The connectors page's add-connection chooser embeds it.
//
// The switch shows the saved mode as of the last tick: ticks come every second from the clock, so
// a timed mode shows as ended within a second of its deadline without asking the core. A switch
// change's outcome is shown only while the same profile is still selected.
//
// Threads: main thread only. The model, the clock and the platform services outlive the card; the
// tick loop and the tasks it starts end or skip their continuation once the card is gone.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QPointer>
#include <QWidget>

#include "app/platform/CancellationToken.h"
#include "app/ui/PageContext.h"

class QFrame;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace quorvel::app::ui {
class ToggleSwitch;
} // namespace quorvel::app::ui

namespace quorvel::app::onboarding {

class AgentConnectionSetupCard final : public QWidget
{
public:
    // The context gives the model, the clipboard, the clock and the date; `navigate` is the
    // embedding view's.
    AgentConnectionSetupCard(const ui::PageContext& context, ui::Navigate navigate,
                             QWidget* parent = nullptr);
    ~AgentConnectionSetupCard() override;

    // Reads the date again and redraws.
    void tick();

    bool isChangingMode() const { return m_changingMode; }
    // Empty while there is nothing to say.
    QString feedback() const { return m_feedback; }

    // The rows below the heading; hidden while no profile is selected.
    QWidget* content() const { return m_content; }
    ui::ToggleSwitch* modeSwitch() const { return m_modeSwitch; }
    QWidget* unconfirmedRow() const { return m_unconfirmedRow; }
    QPushButton* refreshStatusButton() const { return m_refreshStatus; }
    QLabel* durationLabel() const { return m_duration; }
    QPushButton* copyPromptButton() const { return m_copyPrompt; }
    QPushButton* viewPromptButton() const { return m_viewPrompt; }
    QLabel* feedbackLabel() const { return m_feedbackLabel; }
    QWidget* summary() const { return m_summary; }
    QFrame* promptPopup() const { return m_promptPopup; }
    QPlainTextEdit* promptText() const { return m_promptText; }

private:
    void refresh();
    void selectionChanged();
    void changeMode(bool enabled);
    void copyPrompt();
    void showPrompt();
    void setFeedback(const QString& text);

    QPointer<AppModel> m_model;
    ui::Navigate m_navigate;
    std::shared_ptr<platform::PlatformServices> m_platform;
    std::function<std::chrono::system_clock::time_point()> m_now;
    std::chrono::system_clock::time_point m_tickDate;
    std::optional<platform::CancellationSource> m_ticks;
    QString m_profileID; // the selection the feedback belongs to

    QString m_feedback;
    bool m_changingMode = false;

    QWidget* m_content;
    QWidget* m_switchRow;
    ui::ToggleSwitch* m_modeSwitch;
    QWidget* m_unconfirmedRow;
    QPushButton* m_refreshStatus;
    QLabel* m_duration;
    QPushButton* m_copyPrompt;
    QPushButton* m_viewPrompt;
    QLabel* m_feedbackLabel;
    QWidget* m_summary;
    QLabel* m_protocols;
    QLabel* m_authentication;
    QFrame* m_promptPopup;
    QPlainTextEdit* m_promptText;
};

} // namespace quorvel::app::onboarding
