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
#include <QProcess>
#include <QPromise>
#include <QStandardPaths>
#include <QTimer>
#include <QVariantMap>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <QCoro/QCoroFuture>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace quorvel::app::platform {

namespace {

// How long a callback's opener may take to say whether it opened the link.
constexpr std::chrono::milliseconds callbackOpenerWait{10000};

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
    : m_userDefaults(UserDefaults::open(userDefaultsFile(options))), m_opener(options.opener)
{}

QString LinuxPlatformServices::openerProgram() const
{
    return m_opener.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("xdg-open"))
                              : m_opener;
}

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

QCoro::Task<bool> LinuxPlatformServices::openCallbackUrl(const QUrl& url)
{
    // QDesktopServices reports success once the opener started (and logs the link when there is
    // none), so a callback that never opened would read as opened: run the opener and judge it
    // by its exit status.
    const QString program = openerProgram();
    if (program.isEmpty()) {
        co_return false;
    }
    // On the heap: an opener that stays with the app it started outlives this call.
    auto* process = new QProcess;
    process->setProgram(program);
    process->setArguments({url.toString(QUrl::FullyEncoded)});
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    // One outcome, whichever comes first: the opener could not start, it ended, or it is still
    // running when the wait is over.
    enum Outcome
    {
        notStarted,
        ended,
        stillRunning
    };
    auto promise = std::make_shared<QPromise<int>>();
    promise->start();
    QFuture<int> outcome = promise->future();
    const auto settle = [promise](int value) {
        if (!promise->future().isFinished()) {
            promise->addResult(value);
            promise->finish();
        }
    };
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [settle](QProcess::ProcessError error) {
                         if (error == QProcess::FailedToStart) {
                             settle(notStarted);
                         }
                     });
    QObject::connect(process, &QProcess::finished, process, [settle] { settle(ended); });
    QTimer::singleShot(callbackOpenerWait, process, [settle] { settle(stillRunning); });
    process->start();
    const int result = co_await outcome;
    QObject::disconnect(process, nullptr, process, nullptr);
    if (result == stillRunning && process->state() != QProcess::NotRunning) {
        // The opener started the app that takes the link and stays with it.
        QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
        co_return true;
    }
    const bool opened = result == ended && process->exitStatus() == QProcess::NormalExit &&
                        process->exitCode() == 0;
    process->deleteLater();
    co_return opened;
}

void LinuxPlatformServices::revealFile(const QString& path)
{
    if (path.isEmpty() || QDir::isRelativePath(path)) {
        return;
    }
    // The folder, never the file: opening a file from the core's report could run it. A parent
    // that is not a directory (the report named something inside a file, or nothing that
    // exists) is not opened either.
    const QString parent = QFileInfo(path).absolutePath();
    const QUrl folder = QFileInfo(parent).isDir() ? QUrl::fromLocalFile(parent) : QUrl();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        if (!folder.isEmpty()) {
            QDesktopServices::openUrl(folder);
        }
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        fileManagerService, QStringLiteral("/org/freedesktop/FileManager1"), fileManagerService,
        QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [folder](QDBusPendingCallWatcher* finished) {
                         if (finished->isError() && !folder.isEmpty()) {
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
