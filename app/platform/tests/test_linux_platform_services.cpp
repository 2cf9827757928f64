// The Linux platform services against the desktop Qt offers: the clipboard read back, the icon
// theme for installed apps, raising the main window.

#include "app/platform/LinuxPlatformServices.h"

#include "app/tests/support/QtTestSuites.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

using quorvel::app::platform::LinuxPlatformServices;
using quorvel::app::platform::PlatformServices;

class LinuxPlatformServicesTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_folder.isValid());
        LinuxPlatformServices::Options options;
        options.userDefaultsFile =
            m_folder.filePath(QStringLiteral("user-defaults.json")).toStdString();
        m_services = std::make_unique<LinuxPlatformServices>(options);
    }

    void clipboardReportsWhatItTook()
    {
        QVERIFY(m_services->copyToClipboard(QStringLiteral("plain text"),
                                            PlatformServices::ClipboardContent::plainText));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("plain text"));
        QVERIFY(m_services->copyToClipboard(QStringLiteral("qv_secret"),
                                            PlatformServices::ClipboardContent::secret));
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        QVERIFY(data);
        QCOMPARE(data->data(QStringLiteral("x-kde-passwordManagerHint")), QByteArray("secret"));
    }

    void installedAppIconsComeFromTheIconTheme()
    {
        // A theme holding "quorvelsample" only.
        const QString theme = m_folder.filePath(QStringLiteral("icons/QuorvelTest"));
        QVERIFY(QDir().mkpath(theme + QStringLiteral("/48x48/apps")));
        QFile index(theme + QStringLiteral("/index.theme"));
        QVERIFY(index.open(QIODevice::WriteOnly));
        index.write("[Icon Theme]\nName=QuorvelTest\nDirectories=48x48/apps\n\n"
                    "[48x48/apps]\nSize=48\nType=Fixed\n");
        index.close();
        QImage image(48, 48, QImage::Format_ARGB32);
        image.fill(Qt::red);
        QVERIFY(image.save(theme + QStringLiteral("/48x48/apps/quorvelsample.png")));
        QIcon::setThemeSearchPaths({m_folder.filePath(QStringLiteral("icons"))});
        QIcon::setThemeName(QStringLiteral("QuorvelTest"));

        QVERIFY(
            !m_services->installedAppIcon(QStringLiteral("org.example.QuorvelSample")).isNull());
        QVERIFY(!m_services->installedAppIcon(QStringLiteral("quorvelsample")).isNull());
        QVERIFY(m_services->installedAppIcon(QStringLiteral("org.example.missing")).isNull());
        QVERIFY(m_services->installedAppIcon(QString()).isNull());

        // Apps of other desktops are looked up under the names of this desktop's app of that
        // kind.
        QVERIFY(m_services->installedAppIcon(QStringLiteral("com.apple.iCal")).isNull());
        QVERIFY(image.save(theme + QStringLiteral("/48x48/apps/x-office-calendar.png")));
        QIcon::setThemeName(QString());
        QIcon::setThemeName(QStringLiteral("QuorvelTest"));
        QVERIFY(!m_services->installedAppIcon(QStringLiteral("com.apple.iCal")).isNull());
        QVERIFY(m_services->installedAppIcon(QStringLiteral("com.apple.reminders")).isNull());
    }

    void raisingBringsBackAMinimizedMainWindow()
    {
        QWindow window;
        window.resize(200, 100);
        window.show();
        window.setWindowStates(Qt::WindowMinimized);
        m_services->raiseMainWindow();
        QVERIFY(!(window.windowStates() & Qt::WindowMinimized));
    }

private:
    QTemporaryDir m_folder;
    std::unique_ptr<LinuxPlatformServices> m_services;
};

QUORVEL_QTEST_SUITE(LinuxPlatformServicesTest)
#include "test_linux_platform_services.moc"
