#pragma once

// The Configuration Mode control in the sidebar footer: a switch and a "Config mode" button that
// show whether any agent profile (the built-in "default" aside) is in Configuration Mode, and a
// popover listing the profiles with one switch each, "Disable all", and "Refresh status" while
// a profile's last change could not be confirmed. Turning a profile on uses its saved duration
// and permissions; its settings button hands the profile id to `openSettings`.
//
// The control never moves a switch itself: every switch shows what the model's state says at
// the last tick. Ticks come every `tickInterval` from the clock, so a timed Configuration Mode
// shows as ended within one tick of its expiry without asking the core.
//
// Threads: main thread only. The model, the clock and the date source must outlive the control;
// the tick loop and the tasks it starts hold it through a QPointer and end when it is gone.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QCoro/QCoroTask>
#include <QFrame>
#include <QPointer>
#include <QWidget>

#include "app/model/AppModel.h"
#include "app/platform/CancellationToken.h"
#include "app/platform/Clock.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace quorvel::app::ui {
class ToggleSwitch;
} // namespace quorvel::app::ui

namespace quorvel::app::shell {

class ConfigurationModeSidebarControl final : public QWidget
{
public:
    struct Options
    {
        AppModel* model = nullptr;
        std::shared_ptr<platform::Clock> clock; // none: no ticks after the first
        // The wall-clock date the expiries are compared with; the system clock when unset.
        std::function<std::chrono::system_clock::time_point()> now;
        std::chrono::milliseconds tickInterval{1000};
        std::function<void(const QString& profileID)> openSettings;
    };

    // One row of the popover, as shown at the last tick.
    struct ProfileRow
    {
        QString id;
        QWidget* holder = nullptr;
        QLabel* name = nullptr;
        QLabel* nameWarning = nullptr;
        QLabel* status = nullptr;
        ui::ToggleSwitch* toggle = nullptr;
        QPushButton* settings = nullptr;
    };

    explicit ConfigurationModeSidebarControl(Options options, QWidget* parent = nullptr);
    ~ConfigurationModeSidebarControl() override;

    // Evaluates everything against the date source's current date.
    void tick();

    int activeCount() const { return m_activeCount; }
    bool isChanging() const { return m_changing; }
    bool isShowingProfiles() const;
    void showProfiles();

    ui::ToggleSwitch* sidebarSwitch() const { return m_sidebarSwitch; }
    QPushButton* sidebarButton() const { return m_sidebarButton; }
    // "N active" while some are active and none is unconfirmed.
    QLabel* sidebarCount() const { return m_sidebarCount; }
    // The question mark shown while some profile is unconfirmed.
    QLabel* sidebarUnconfirmed() const { return m_sidebarUnconfirmed; }
    QFrame* popover() const { return m_popover; }
    // Shown instead of the list when no profile can be listed.
    QLabel* emptyMessage() const { return m_emptyMessage; }
    const std::vector<ProfileRow>& rows() const { return m_rows; }
    QPushButton* disableAllButton() const { return m_disableAll; }
    QPushButton* refreshStatusButton() const { return m_refreshStatus; }

private:
    struct Profile
    {
        QString id;
        // As shownRecordName() gives it.
        QString name;
        std::optional<QString> nameWarning;
        bool active = false;
        QString status;
    };

    static QCoro::Task<void> tickLoop(QPointer<ConfigurationModeSidebarControl> control,
                                      platform::CancellationToken cancellation,
                                      std::shared_ptr<platform::Clock> clock,
                                      std::chrono::milliseconds interval);
    static QCoro::Task<void> change(QPointer<ConfigurationModeSidebarControl> control,
                                    QPointer<AppModel> model, QString profileID, bool enabled);
    static QCoro::Task<void> disableAll(QPointer<ConfigurationModeSidebarControl> control,
                                        QPointer<AppModel> model);
    static QCoro::Task<void> refreshStatus(QPointer<AppModel> model);

    std::vector<Profile> profiles() const;
    void refreshContent();
    void rebuildRows(const std::vector<Profile>& profiles);
    void setChanging(bool changing);
    void openSettings(const QString& profileID);

    Options m_options;
    QPointer<AppModel> m_model;
    std::chrono::system_clock::time_point m_tickDate;
    int m_activeCount = 0;
    bool m_changing = false;
    std::optional<platform::CancellationSource> m_ticks;

    QWidget* m_sidebarRow;
    ui::ToggleSwitch* m_sidebarSwitch;
    QPushButton* m_sidebarButton;
    QLabel* m_sidebarCount;
    QLabel* m_sidebarUnconfirmed;

    QFrame* m_popover;
    QLabel* m_emptyMessage;
    QWidget* m_list;
    QScrollArea* m_scroll;
    QVBoxLayout* m_rowsLayout;
    std::vector<ProfileRow> m_rows;
    QPushButton* m_disableAll;
    QPushButton* m_refreshStatus;
};

} // namespace quorvel::app::shell
