#include "app/platform/LinuxPlatformServices.h"

#include "foundation/Files.h"

#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMimeData>
#include <QVariantMap>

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

void LinuxPlatformServices::copyToClipboard(const QString& text, ClipboardContent content)
{
    auto data = std::make_unique<QMimeData>();
    data->setText(text);
    if (content == ClipboardContent::secret) {
        // The hint KDE's clipboard and the common password managers honour: do not keep this.
        data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    }
    QGuiApplication::clipboard()->setMimeData(data.release());
}

void LinuxPlatformServices::openWebUrl(const QUrl& url)
{
    QDesktopServices::openUrl(url);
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
