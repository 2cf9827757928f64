#pragma once

// PlatformServices on a Linux desktop, through Qt: the system clipboard (with the password-manager
// hint for secrets), the desktop's default browser, the application state, the freedesktop icon
// theme for installed apps' icons, user defaults in "$XDG_DATA_HOME/quorvel/user-defaults.json",
// and the launcher badge as the launcher-entry D-Bus signal on the session bus
// (com.canonical.Unity.LauncherEntry "Update" for "application://app.quorvel.desktop", with
// "count" and "count-visible"), which docks match to the desktop entry the app installs. A file
// is revealed through the file manager's org.freedesktop.FileManager1 "ShowItems" on the session
// bus; when no file manager answers, the file's folder opens instead.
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
    };

    LinuxPlatformServices();
    explicit LinuxPlatformServices(Options options);

    bool copyToClipboard(const QString& text, ClipboardContent content) override;
    bool openWebUrl(const QUrl& url) override;
    void revealFile(const QString& path) override;
    bool isApplicationActive() const override;
    void raiseMainWindow() override;
    QIcon installedAppIcon(const QString& bundleIdentifier) const override;
    void setBadgeCount(std::int64_t count) override;
    UserDefaults& userDefaults() override { return m_userDefaults; }

private:
    UserDefaults m_userDefaults;
};

} // namespace quorvel::app::platform
