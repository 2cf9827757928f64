#pragma once

// PlatformServices on a Linux desktop, through Qt: the system clipboard (with the password-manager
// hint for secrets), the desktop's default browser, the application state, the freedesktop icon
// theme for installed apps' icons, user defaults in "$XDG_DATA_HOME/quorvel/user-defaults.json",
// and the launcher badge as the launcher-entry D-Bus signal on the session bus
// (com.canonical.Unity.LauncherEntry "Update" for "application://app.quorvel.desktop", with
// "count" and "count-visible"), which docks match to the desktop entry the app installs. A file
// is revealed through the file manager's org.freedesktop.FileManager1 "ShowItems" on the session
// bus; when no file manager answers, the file's folder opens instead (a folder only: a path
// whose parent is not a directory shows nothing). A paired app's callback link is handed to the
// opener program (xdg-open) and counts as opened only when that program exits with success.
//
// Activation: another instance that forwarded a link also forwards the desktop's activation
// token it was started with. On Wayland the token goes to the compositor with the activation
// request (Qt's Wayland plugin takes it from XDG_ACTIVATION_TOKEN); on X11 a startup id's
// "_TIME" stamp is sent with a _NET_ACTIVE_WINDOW request, which window managers weigh against
// focus stealing.
//
// Threads: main thread only, after the QGuiApplication exists.

#include <filesystem>

#include <QString>

#include "app/platform/PlatformServices.h"
#include "app/platform/UserDefaults.h"

namespace quorvel::app::platform {

inline const QString launcherEntryInterface = QStringLiteral("com.canonical.Unity.LauncherEntry");
inline const QString fileManagerService = QStringLiteral("org.freedesktop.FileManager1");
inline const QString launcherEntryApplication = QStringLiteral("application://app.quorvel.desktop");

class LinuxPlatformServices final : public PlatformServices
{
public:
    struct Options
    {
        // Empty means "$XDG_DATA_HOME/quorvel/user-defaults.json".
        std::filesystem::path userDefaultsFile;
        // The program that opens links and folders with the desktop's handler; empty means
        // xdg-open from the PATH.
        QString opener{};
    };

    LinuxPlatformServices();
    explicit LinuxPlatformServices(Options options);

    bool copyToClipboard(const QString& text, ClipboardContent content) override;
    bool openWebUrl(const QUrl& url) override;
    QCoro::Task<bool> openCallbackUrl(const QUrl& url) override;
    void revealFile(const QString& path) override;
    bool isApplicationActive() const override;
    void raiseMainWindow() override;
    void activateApplication() override;
    QIcon installedAppIcon(const QString& bundleIdentifier) const override;
    void setBadgeCount(std::int64_t count) override;
    UserDefaults& userDefaults() override { return m_userDefaults; }

    // The token the next activateApplication() uses (XDG_ACTIVATION_TOKEN, else
    // DESKTOP_STARTUP_ID, of the instance that forwarded a link); used once.
    void setActivationToken(const QString& token) { m_activationToken = token; }

private:
    QString openerProgram() const;

    UserDefaults m_userDefaults;
    QString m_opener;
    QString m_activationToken;
};

} // namespace quorvel::app::platform
