#pragma once

// The content of the main window: the navigation view (sidebar and pages), the start-up overlay,
// and the window-wide work that belongs to no page — starting the model once, opening the
// first-run onboarding once per configuration, refreshing the state every 30 s while the app is
// active, showing the model's error text in an alert, handing links the desktop opened in the
// app to pairing, and presenting the pairing, token and licences sheets. Alerts and sheets are
// window-modal dialogs opened with open().
//
// The pairing sheet follows the model's pairing request by its id: it stays while the id stays,
// and a request with another id (or none) removes it, a new id bringing a new sheet.
//
// Threads: main thread only. The model, the user defaults and the clock must outlive the view.
// Tasks started here hold the view through a QPointer and end when it is gone.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include "app/model/AppModel.h"
#include "app/platform/CancellationToken.h"
#include "app/platform/Clock.h"
#include "app/platform/UserDefaults.h"
#include "app/shell/AppNavigationView.h"

class QMessageBox;

namespace quorvel::app::shell {

class LicensesSheet;
class TokenRevealSheet;

class RootView final : public QWidget
{
public:
    // Builds the consent sheet for a pairing request over the parent, or nothing.
    using PairingSheetFactory =
        std::function<QDialog*(QWidget* parent, const ui::PageContext&, const AppPairingRequest&)>;

    struct Options
    {
        AppModel* model = nullptr;
        platform::UserDefaults* userDefaults = nullptr;
        std::shared_ptr<platform::Clock> clock;
        std::chrono::milliseconds refreshInterval{30000};
        // Path of the stdio bridge the token sheet names.
        QString bridgePath;
        std::function<QString()> licenseNotices;
        // The update check the sidebar offers; none: not offered.
        UpdateController* updates = nullptr;
        // The wall-clock date Configuration Mode expiries are compared with; the system clock
        // when unset.
        std::function<std::chrono::system_clock::time_point()> now = {};
        // The pages of the destinations and the onboarding and feedback sheets; placeholders when
        // unset (see AppNavigationView::Options).
        ui::PageFactory pages = {};
        ui::SheetFactory onboardingSheet = {};
        ui::SheetFactory feedbackSheet = {};
        // None: pairing requests show no sheet.
        PairingSheetFactory pairingSheet = {};
        // Handed to the pages.
        std::shared_ptr<platform::PlatformServices> platform = {};
        std::shared_ptr<ui::FileDialogs> fileDialogs = {};
        std::filesystem::path bundleDirectory = {};
        // The data home the copied configurations hand the bridge; none when it finds the app's
        // by itself (see dataHomeForStartedPrograms()).
        std::optional<std::string> bridgeDataHome = {};
    };

    explicit RootView(Options options, QWidget* parent = nullptr);
    ~RootView() override;

    // The start task: once per appearance; does nothing when a state is already installed.
    QCoro::Task<void> runStartTask();

    // Whether the app is the active one; a change restarts the refresh loop.
    void setApplicationActive(bool active);

    void showLicenses();

    // A link the desktop opened in the app (the program's argument, or one another instance
    // forwarded): handed to the model's pairing, which ignores anything but a pairing link.
    void openUrl(const QString& url);

    AppNavigationView* navigationView() const { return m_navigation; }

    bool isShowingStartupOverlay() const;
    // Each null while not shown.
    QMessageBox* errorAlert() const;
    TokenRevealSheet* tokenSheet() const;
    QDialog* pairingSheet() const;
    LicensesSheet* licensesSheet() const;

    static std::string onboardingMarkerKey(const std::string& configPath);

protected:
    void showEvent(QShowEvent* event) override;

private:
    static QCoro::Task<void> refreshLoop(QPointer<RootView> view,
                                         platform::CancellationToken cancellation);
    void updateOverlay();
    void updateErrorAlert();
    void updateTokenSheet();
    void updatePairingSheet();

    Options m_options;
    QPointer<AppModel> m_model;
    AppNavigationView* m_navigation;
    QWidget* m_overlay;
    QPointer<QMessageBox> m_errorAlert;
    QPointer<TokenRevealSheet> m_tokenSheet;
    QPointer<QDialog> m_pairingSheet;
    std::string m_pairingSheetRequestID;
    QPointer<LicensesSheet> m_licensesSheet;
    std::optional<platform::CancellationSource> m_refresh;
    bool m_started = false;
};

} // namespace quorvel::app::shell
