#include "app/platform/LinuxPlatformServices.h"

#include "foundation/Files.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMimeData>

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

void LinuxPlatformServices::setBadgeCount(std::int64_t)
{
    // Shown through the launcher-entry signal once the shell provides the desktop entry.
}

} // namespace quorvel::app::platform
