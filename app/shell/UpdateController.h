#pragma once

// The app's software-update controller. It is configured only when the build provides both an
// update feed address and an update-signing public key (CMake settings QUORVEL_UPDATE_FEED_URL and
// QUORVEL_UPDATE_PUBLIC_KEY, empty by default); otherwise it never starts and every control that
// offers the check stays disabled.
//
// Once started it checks the signed feed (UpdateChecker.h) a short while after launch and then
// once a day, and whenever someone asks. It drives its own small user interface: a check someone
// asked for always ends in an alert (up to date, a newer version, or why the check failed); an
// automatic check speaks up only when a newer version exists. The alert's download button opens
// the feed's download page in the browser, only when safeExternalUrl() accepts it. Nothing is
// downloaded or installed by the app itself.
//
// Threads: main thread only. One instance per process, owned by the app entry. The platform
// services and the clock it is given are kept alive by the controller.

#include <chrono>
#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include "app/platform/CancellationToken.h"
#include "app/platform/Clock.h"
#include "app/platform/PlatformServices.h"
#include "app/shell/UpdateChecker.h"

class QMessageBox;

namespace quorvel::app::shell {

class UpdateController final : public QObject
{
    Q_OBJECT

public:
    struct Settings
    {
        QString feedUrl;
        QString publicKey;
    };

    struct Options
    {
        // Opens the download page; without it the alert names the new version but offers no
        // button.
        std::shared_ptr<platform::PlatformServices> platform;
        // Times the automatic checks; the system clock when absent.
        std::shared_ptr<platform::Clock> clock;
        // The running version; this build's version when empty.
        QString currentVersion;
        std::chrono::milliseconds firstAutomaticCheckDelay{std::chrono::seconds(10)};
        std::chrono::milliseconds automaticCheckInterval{std::chrono::hours(24)};
        std::chrono::milliseconds transferTimeout{std::chrono::seconds(30)};
    };

    // The settings this build was configured with.
    static Settings buildSettings();
    // The version this build was configured with.
    static QString buildVersion();

    explicit UpdateController(Settings settings, QObject* parent = nullptr);
    UpdateController(Settings settings, Options options, QObject* parent = nullptr);
    ~UpdateController() override;

    bool isConfigured() const { return m_isConfigured; }
    bool isStarted() const { return m_isStarted; }
    bool isChecking() const { return m_checker && m_checker->isChecking(); }
    // The outcome of the last check that ended, if any.
    const std::optional<UpdateCheckResult>& lastResult() const { return m_lastResult; }
    // The alert on screen, if any.
    QMessageBox* alert() const;

    // Asks for a check whose outcome is shown; does nothing unless configured. While a check
    // runs, no second one starts: the running one's outcome is shown instead.
    void checkForUpdates();

signals:
    void checkRequested();
    void checkFinished(const quorvel::app::shell::UpdateCheckResult& result);

private:
    static QCoro::Task<void> runAutomaticChecks(QPointer<UpdateController> self,
                                                std::shared_ptr<platform::Clock> clock,
                                                platform::CancellationToken cancellation,
                                                std::chrono::milliseconds firstDelay,
                                                std::chrono::milliseconds interval);
    void checkFinishedWith(const UpdateCheckResult& result);
    void present(const UpdateCheckResult& result);
    void openDownloadPage(const QString& address);

    Settings m_settings;
    bool m_isConfigured;
    bool m_isStarted;
    std::shared_ptr<platform::PlatformServices> m_platform;
    std::unique_ptr<UpdateChecker> m_checker; // null unless configured
    platform::CancellationSource m_automaticChecks;
    bool m_showNextResult = false;
    std::optional<UpdateCheckResult> m_lastResult;
    QPointer<QMessageBox> m_alert;
};

} // namespace quorvel::app::shell
