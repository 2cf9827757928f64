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
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace quorvel::app::platform {

namespace {

std::filesystem::path userDefaultsFile(const LinuxPlatformServices::Options& options)
{
    if (!options.userDefaultsFile.empty()) {
        return options.userDefaultsFile;
    }
    return foundation::userDataDirectory() / "quorvel" / "user-defaults.json";
}

QWindow* mainWindow()
{
    // The main window is the visible top-level window that belongs to no other window.
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (window->isVisible() && !window->transientParent() && window->type() == Qt::Window) {
            return window;
        }
    }
    return nullptr;
}

// The X server time a startup id carries after "_TIME", or 0 (none).
std::uint32_t startupTime(const QString& startupID)
{
    const qsizetype at = startupID.lastIndexOf(QStringLiteral("_TIME"));
    if (at < 0) {
        return 0;
    }
    bool valid = false;
    const qulonglong time = startupID.mid(at + 5).toULongLong(&valid);
    return valid && time <= 0xffffffffULL ? static_cast<std::uint32_t>(time) : 0;
}

// Asks the window manager to activate the window as the user's action at `time`.
void requestX11Activation(QWindow* window, std::uint32_t time)
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection) {
        return;
    }
    static constexpr char atomName[] = "_NET_ACTIVE_WINDOW";
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, sizeof(atomName) - 1, atomName), nullptr);
    if (!atom) {
        return;
    }
    xcb_client_message_event_t event;
    std::memset(&event, 0, sizeof(event));
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = static_cast<xcb_window_t>(window->winId());
    event.type = atom->atom;
    event.data.data32[0] = 1; // from an application
    event.data.data32[1] = time;
    std::free(atom);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (; screens.rem > 0; xcb_screen_next(&screens)) {
        xcb_send_event(connection, 0, screens.data->root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
    }
    xcb_flush(connection);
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
    if (QWindow* window = mainWindow()) {
        if (window->windowStates() & Qt::WindowMinimized) {
            window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
        }
        window->raise();
        window->requestActivate();
    }
}

void LinuxPlatformServices::activateApplication()
{
    const QString token = std::exchange(m_activationToken, QString());
    const QString platformName = QGuiApplication::platformName();
    if (!token.isEmpty() && platformName.startsWith(QLatin1String("wayland"))) {
        // Taken (and removed) by the Wayland plugin's next activation request.
        qputenv("XDG_ACTIVATION_TOKEN", token.toUtf8());
    }
    raiseMainWindow();
    if (platformName == QLatin1String("xcb")) {
        QWindow* window = mainWindow();
        if (const std::uint32_t time = startupTime(token); window && time != 0) {
            requestX11Activation(window, time);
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
