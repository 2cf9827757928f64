#pragma once

// The body of the main window: a sidebar and a detail column. The sidebar lists the top four
// destinations and the three collapsible configuration groups (at most one open; opening one
// selects its first page, closing it keeps the page shown), the agent-profile picker inside the
// agents group, and a footer with the core connection status, the MCP, CLI and Mobile API
// switches, the Configuration Mode control and a line showing the latest status message or the
// update check. The detail column shows the page of the selection, built afresh each time its
// destination becomes selected. Leaving a page whose form holds typed, unsaved text (another row,
// a link, a group header, or another profile on a page that shows the chosen profile's settings)
// asks "Discard your changes?" first: Cancel keeps the page and what was typed, Discard goes on.
// The view also owns the window's Feedback and Refresh actions and presents the onboarding and
// feedback sheets.
//
// The view never talks to the core: it reads the model's published properties and calls its
// operations. The access switches show only the model's value: a failed change leaves them
// where they were.
//
// Threads: main thread only. The model, the update controller, the clock and the date source
// must outlive the view; tasks it starts hold it through a QPointer.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include "app/model/AppModel.h"
#include "app/platform/Clock.h"
#include "app/ui/AppDestination.h"
#include "app/ui/PageContext.h"

class QAction;
class QComboBox;
class QDialog;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QSplitter;
class QStackedLayout;
class QVBoxLayout;

namespace quorvel::app::ui {
class ToggleSwitch;
} // namespace quorvel::app::ui

namespace quorvel::app::shell {

class ConfigurationModeSidebarControl;
class UpdateController;

// The shell speaks in the destinations of app/ui, which pages share.
using ui::AppDestination;
using ui::ConfigurationGroup;

class AppNavigationView final : public QWidget
{
public:
    using Navigate = ui::Navigate;
    // Builds the page of a destination from the context the view fills; the view owns the page
    // it gets.
    using PageFactory = ui::PageFactory;

    struct Options
    {
        AppModel* model = nullptr;
        UpdateController* updates = nullptr; // none: the update check is not offered
        // Drives the Configuration Mode expiry display and the pages' countdowns; none: no ticks.
        std::shared_ptr<platform::Clock> clock;
        // The wall-clock date; the system clock when unset.
        std::function<std::chrono::system_clock::time_point()> now;
        // Handed to the pages.
        std::shared_ptr<platform::PlatformServices> platform;
        std::shared_ptr<ui::FileDialogs> fileDialogs;
        std::filesystem::path bundleDirectory;
        std::optional<std::string> bridgeDataHome;
        // Placeholder pages named after their destination when unset or when it builds nothing.
        PageFactory pages;
        // The onboarding and feedback sheets; placeholders when unset or when they build nothing.
        ui::SheetFactory onboardingSheet;
        ui::SheetFactory feedbackSheet;
        std::chrono::milliseconds tickInterval{1000};
    };

    // The texts of the footer's status line, by connection state.
    static QString coreStatusText(AppModel::CoreConnectionState state);

    explicit AppNavigationView(Options options, QWidget* parent = nullptr);

    std::optional<AppDestination> selection() const { return m_selection; }
    std::optional<ConfigurationGroup> expandedGroup() const { return m_expandedGroup; }
    // What the detail column shows: the selection, or the overview while there is none.
    AppDestination shownDestination() const;

    // The navigate callback handed to pages.
    void navigate(AppDestination destination);
    Navigate navigateCallback();
    // What pages and sheets are built with.
    ui::PageContext pageContext();
    // A group header pressed: opens the group and shows its first page, or closes it.
    void toggleGroup(ConfigurationGroup group);
    // The Configuration Mode control's settings button.
    void openConfigurationModeSettings(const QString& profileID);
    // The onboarding's way to the connectors page.
    void openConnectors();

    QAction* feedbackAction() const { return m_feedbackAction; }
    QAction* refreshAction() const { return m_refreshAction; }
    QListWidget* sidebarList() const { return m_list; }
    QWidget* currentPage() const { return m_page; }
    QWidget* sidebar() const { return m_sidebar; }
    QWidget* detailColumn() const { return m_detail; }
    QComboBox* profilePicker() const { return m_picker; }
    // The sidebar row of a destination, while it is listed.
    QListWidgetItem* destinationItem(AppDestination destination) const;
    QPushButton* groupHeader(ConfigurationGroup group) const;
    QLabel* coreStatusLabel() const { return m_statusText; }
    ui::ToggleSwitch* mcpSwitch() const { return m_mcpSwitch; }
    ui::ToggleSwitch* cliSwitch() const { return m_cliSwitch; }
    ui::ToggleSwitch* mobileSwitch() const { return m_mobileSwitch; }
    ConfigurationModeSidebarControl* configurationModeControl() const
    {
        return m_configurationMode;
    }
    // The status message row; hidden while the update button shows.
    QLabel* statusMessageLabel() const { return m_messageText; }
    QPushButton* updateButton() const { return m_updateButton; }
    bool isShowingUpdateButton() const;
    // Each null while not shown.
    QDialog* onboardingSheet() const;
    QDialog* feedbackSheet() const;

protected:
    // A narrow window narrows the sidebar before the page.
    void resizeEvent(QResizeEvent* event) override;

private:
    void fitSidebar();

    QWidget* makeSidebar();
    QWidget* makeFooter();
    ui::ToggleSwitch* addAccessSwitch(QVBoxLayout* column, const QString& title,
                                      std::function<QCoro::Task<void>(AppModel&, bool)> operation);

    void setSelection(std::optional<AppDestination> selection);
    void setExpandedGroup(std::optional<ConfigurationGroup> group);
    void rebuildSidebar();
    void syncListSelection();
    void listSelectionChanged();
    void updateRows();
    void updatePicker();
    void chooseFirstProfile();
    void updateFooter();
    void updateMessageLine();
    void showPage();
    void placePageInTabOrder();
    // Runs `leave` at once when the shown page holds nothing typed, else once the owner chose to
    // discard it; `leave` goes on to another page or rebuilds this one.
    void leavePageThen(std::function<void()> leave);
    void chooseProfile(const QString& id);
    void updateOnboardingSheet();
    void showFeedback();

    Options m_options;
    QPointer<AppModel> m_model;
    QPointer<UpdateController> m_updates;
    std::optional<AppDestination> m_selection = AppDestination::overview;
    std::optional<ConfigurationGroup> m_expandedGroup;
    bool m_showingFeedback = false;
    bool m_syncingList = false;

    QListWidget* m_list = nullptr;
    QComboBox* m_picker = nullptr; // while the agents group is open
    // The (id, name) of each profile the picker lists after its first entry.
    std::vector<std::pair<QString, QString>> m_pickerProfiles;
    // Whether a profile was chosen, by anyone, or the first state has been seen: from then on
    // the choice is the owner's, "none" included.
    bool m_profileChoiceMade = false;
    QWidget* m_detail = nullptr;
    QVBoxLayout* m_detailLayout = nullptr;
    QWidget* m_sidebar = nullptr;
    QSplitter* m_splitter = nullptr;
    // The sidebar's width as the owner left it (dragged or by default); a narrow window shows
    // less of it, a wider one gives it back.
    int m_sidebarWidth = 270;
    bool m_fitting = false;
    QWidget* m_page = nullptr;
    QLabel* m_statusDot = nullptr;
    QLabel* m_statusText = nullptr;
    ui::ToggleSwitch* m_mcpSwitch = nullptr;
    ui::ToggleSwitch* m_cliSwitch = nullptr;
    ui::ToggleSwitch* m_mobileSwitch = nullptr;
    ConfigurationModeSidebarControl* m_configurationMode = nullptr;
    QStackedLayout* m_messageStack = nullptr;
    QWidget* m_messageRow = nullptr;
    QLabel* m_messageText = nullptr;
    QPushButton* m_updateButton = nullptr;
    QAction* m_feedbackAction = nullptr;
    QAction* m_refreshAction = nullptr;
    QPointer<QDialog> m_onboardingSheet;
    QPointer<QDialog> m_feedbackSheet;
    QPointer<QMessageBox> m_leaveQuestion;
};

} // namespace quorvel::app::shell
