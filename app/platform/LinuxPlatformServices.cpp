#include "app/platform/LinuxPlatformServices.h"

#include "foundation/Files.h"

#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHash>
#include <QIcon>
#include <QMimeData>
#include <QVariantMap>
#include <QWindow>

#include <algorithm>
#include <memory>

namespace quorvel::app::platform {

namespace {

std::filesystem::path userDefaultsFile(const LinuxPlatformServices::Options& options)
{
    if (!options.userDefaultsFile.empty()) {
        return options.userDefaultsFile;
    }
    return foundation::userDataDirectory() / "quorvel" / "user-defaults.json";
}

} // namespace

LinuxPlatformServices::LinuxPlatformServices() : LinuxPlatformServices(Options{}) {}

LinuxPlatformServices::LinuxPlatformServices(Options options)
    : m_userDefaults(UserDefaults::open(userDefaultsFile(options)))
{}

bool LinuxPlatformServices::copyToClipboard(const QString& text, ClipboardContent content)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) {
        return false;
    }
    auto data = std::make_unique<QMimeData>();
    data->setText(text);
    if (content == ClipboardContent::secret) {
        // The hint KDE's clipboard and the common password managers honour: do not keep this.
        data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    }
    clipboard->setMimeData(data.release());
    // The clipboard belongs to the desktop; reading back is the only way to know it took the text.
    return clipboard->text() == text;
}

bool LinuxPlatformServices::openWebUrl(const QUrl& url)
{
    return QDesktopServices::openUrl(url);
}

void LinuxPlatformServices::revealFile(const QString& path)
{
    if (path.isEmpty() || QDir::isRelativePath(path)) {
        return;
    }
    // The folder, never the file: opening a file from the core's report could run it.
    const QUrl folder = QUrl::fromLocalFile(QFileInfo(path).absolutePath());
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        QDesktopServices::openUrl(folder);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        fileManagerService, QStringLiteral("/org/freedesktop/FileManager1"), fileManagerService,
        QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [folder](QDBusPendingCallWatcher* finished) {
                         if (finished->isError()) {
                             QDesktopServices::openUrl(folder);
                         }
                         finished->deleteLater();
                     });
}

void LinuxPlatformServices::raiseMainWindow()
{
    // The main window is the visible top-level window that belongs to no other window.
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (window->isVisible() && !window->transientParent() && window->type() == Qt::Window) {
            if (window->windowStates() & Qt::WindowMinimized) {
                window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
            }
            window->raise();
            window->requestActivate();
            return;
        }
    }
}

QIcon LinuxPlatformServices::installedAppIcon(const QString& bundleIdentifier) const
{
    // Desktop entries name their icon after the app's reverse-domain id or, often, after its
    // last part in lower case ("org.mozilla.firefox" -> "firefox").
    if (bundleIdentifier.isEmpty()) {
        return {};
    }
    // Apps of other desktops that connectors name stand for the desktop's own app of that kind,
    // found under its theme names.
    static const QHash<QString, QStringList> standIns{
        {QStringLiteral("com.apple.iCal"),
         {QStringLiteral("org.gnome.Calendar"), QStringLiteral("x-office-calendar")}},
        {QStringLiteral("com.apple.reminders"),
         {QStringLiteral("org.gnome.Todo"), QStringLiteral("gnome-todo")}},
    };
    QStringList names = standIns.value(bundleIdentifier);
    if (names.isEmpty()) {
        names.append(bundleIdentifier);
        const QString last = bundleIdentifier.section(QLatin1Char('.'), -1).toLower();
        if (!last.isEmpty() && last != bundleIdentifier) {
            names.append(last);
        }
    }
    for (const QString& name : names) {
        if (QIcon::hasThemeIcon(name)) {
            return QIcon::fromTheme(name);
        }
    }
    return {};
}

bool LinuxPlatformServices::isApplicationActive() const
{
    return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

void LinuxPlatformServices::setBadgeCount(std::int64_t count)
{
    // Docks and task managers (Plasma's, Dash to Dock, Plank, Unity) read this signal and match
    // it to the installed desktop entry; without a session bus there is nobody to tell.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return;
    }
    QDBusMessage update =
        QDBusMessage::createSignal(QStringLiteral("/app/quorvel/LauncherEntry"),
                                   launcherEntryInterface, QStringLiteral("Update"));
    const QVariantMap properties{
        {QStringLiteral("count"), QVariant::fromValue<qint64>(std::max<std::int64_t>(count, 0))},
        {QStringLiteral("count-visible"), count > 0},
    };
    update << launcherEntryApplication << properties;
    bus.send(update);
}

} // namespace quorvel::app::platform
