#pragma once

// What the app asks of the desktop it runs on, behind one seam: the clipboard, opening web links,
// showing a file in the file manager, whether the app is the active one, raising the main window,
// installed apps' icons, the launcher badge and the user defaults. The Linux implementation talks
// to the desktop; tests use a recording fake.
//
// Threads: main thread only. The services must outlive the model that uses them.

#include <cstdint>

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

class QIcon;

namespace quorvel::app::platform {

class UserDefaults;

class PlatformServices
{
public:
    enum class ClipboardContent
    {
        plainText,
        // Marked for clipboard managers and password managers so that they do not keep it.
        secret,
    };

    virtual ~PlatformServices() = default;

    // Replaces the clipboard's content with the text. True when the clipboard holds the text
    // afterwards (read back), false when the desktop did not take it.
    virtual bool copyToClipboard(const QString& text, ClipboardContent content) = 0;

    // Opens the link with the desktop's handler for its scheme (the default browser for web
    // links). True when the desktop reports it opened it. Callers pass only links that
    // safeExternalUrl() or, for a paired app's callback, safeCallbackUrl() accepted.
    virtual bool openWebUrl(const QUrl& url) = 0;

    // Opens a paired app's callback link (one safeCallbackUrl() accepted) and tells whether it
    // opened: the desktop's opener ran and reported success, not merely started. The link, which
    // can carry a token, is never logged.
    virtual QCoro::Task<bool> openCallbackUrl(const QUrl& url) = 0;

    // Shows the file selected in the desktop's file manager, without waiting for it. Only an
    // absolute path does anything; the file itself is never opened.
    virtual void revealFile(const QString& path) = 0;

    // True while one of the app's windows has the focus.
    virtual bool isApplicationActive() const = 0;

    // Brings the app's main window to the front and asks the desktop to give it the focus.
    virtual void raiseMainWindow() = 0;

    // Brings the app to the front and makes it the active app even while another app is: the
    // main window raised and activated with the desktop's activation token when one was handed
    // to the app (see LinuxPlatformServices::setActivationToken).
    virtual void activateApplication() = 0;

    // The icon of an installed app named by its bundle identifier ("org.mozilla.firefox"), from
    // the desktop's icon theme; a null icon when the theme has none (callers draw a symbol).
    virtual QIcon installedAppIcon(const QString& bundleIdentifier) const = 0;

    // Shows the count on the app's launcher entry when it is 1 or more; removes it otherwise.
    virtual void setBadgeCount(std::int64_t count) = 0;

    virtual UserDefaults& userDefaults() = 0;
};

} // namespace quorvel::app::platform
