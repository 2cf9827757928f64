// The Linux platform services against the desktop Qt offers: the clipboard read back, the icon
// theme for installed apps, raising the main window, and revealing a file over a session bus of
// the suite's own (with and without a stand-in file manager).

#include "app/platform/LinuxPlatformServices.h"

#include "app/tests/support/QtTestSuites.h"

#include <QClipboard>
#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QMimeData>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QWindow>

#include <csignal>

#include <sys/types.h>

using quorvel::app::platform::LinuxPlatformServices;
using quorvel::app::platform::PlatformServices;

// Stands in for the desktop's file manager on the test bus: records each ShowItems call.
class StandInFileManager final : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    QList<QStringList> shown;
    QStringList startupIDs;

public slots:
    void ShowItems(const QStringList& uris, const QString& startupID)
    {
        shown.append(uris);
        startupIDs.append(startupID);
    }
};

// Takes the file: links the desktop would open, so that nothing opens during the test.
class OpenedFolders final : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> urls;

public slots:
    void open(const QUrl& url) { urls.append(url); }
};

class LinuxPlatformServicesTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // A session bus of the suite's own, before anything in this process asks for one.
        QProcess daemon;
        daemon.start(QStringLiteral("dbus-daemon"),
                     {QStringLiteral("--session"), QStringLiteral("--fork"),
                      QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1"),
                      QStringLiteral("--print-pid=1")});
        QVERIFY2(daemon.waitForFinished(10000), "dbus-daemon did not start");
        const QStringList printed =
            QString::fromLocal8Bit(daemon.readAllStandardOutput()).split(QLatin1Char('\n'));
        QVERIFY(printed.size() >= 2);
        m_busAddress = printed[0].trimmed();
        m_busPid = printed[1].trimmed().toLongLong();
        QVERIFY(!m_busAddress.isEmpty() && m_busPid > 0);
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_busAddress.toLocal8Bit());
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &m_openedFolders, "open");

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

    // With no file manager on the bus the call fails and the file's folder opens instead; an
    // empty or relative path does nothing at all.
    void revealWithoutAFileManagerOpensTheFolder_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("opened");
        // "@" stands for the suite's folder, which holds the folder "My Files" and the file
        // "notes.txt".
        QTest::newRow("a file") << "@/config.json"
                                << "@";
        QTest::newRow("a name with a blank") << "@/My Files/audit.jsonl"
                                             << "@/My Files";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("relative") << "config.json"
                                  << "";
        QTest::newRow("inside a file") << "@/notes.txt/config.json"
                                       << "";
        QTest::newRow("in a missing folder") << "@/missing/config.json"
                                             << "";
    }

    void revealWithoutAFileManagerOpensTheFolder()
    {
        QFETCH(QString, path);
        QFETCH(QString, opened);
        QVERIFY(QDir(m_folder.path()).mkpath(QStringLiteral("My Files")));
        QFile plain(m_folder.filePath(QStringLiteral("notes.txt")));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        path.replace(QLatin1Char('@'), m_folder.path());
        opened.replace(QLatin1Char('@'), m_folder.path());
        m_openedFolders.urls.clear();
        m_services->revealFile(path);
        if (opened.isEmpty()) {
            // Nothing was sent, so nothing can answer later.
            QVERIFY(m_openedFolders.urls.isEmpty());
        } else {
            QTRY_COMPARE(m_openedFolders.urls.size(), 1);
            QCOMPARE(m_openedFolders.urls[0], QUrl::fromLocalFile(opened));
        }
        if (path.contains(QLatin1Char('/'))) {
            // The bus's answer (no file manager) has arrived when a later call has its reply.
            QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")));
            QCoreApplication::processEvents();
            QCOMPARE(m_openedFolders.urls.size(), opened.isEmpty() ? 0 : 1);
        }
    }

    // A callback counts as opened only when the opener program exits with success; the link
    // never reaches the log.
    void callbackOpensOnlyWhenTheOpenerSucceeds_data()
    {
        QTest::addColumn<QString>("script"); // empty: no opener program at all
        QTest::addColumn<bool>("opened");
        QTest::newRow("opener succeeds") << "exit 0" << true;
        QTest::newRow("no handler for the scheme") << "exit 3" << false;
        QTest::newRow("opener killed") << "kill -9 $$" << false;
        QTest::newRow("no opener") << "" << false;
    }

    void callbackOpensOnlyWhenTheOpenerSucceeds()
    {
        QFETCH(QString, script);
        QFETCH(bool, opened);
        const QString record = m_folder.filePath(QStringLiteral("opened-link"));
        QFile::remove(record);
        QString program = m_folder.filePath(QStringLiteral("no-such-opener"));
        if (!script.isEmpty()) {
            program = m_folder.filePath(QStringLiteral("opener"));
            QFile file(program);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(QStringLiteral("#!/bin/sh\nprintf '%s' \"$1\" > '%1'\n%2\n")
                           .arg(record, script)
                           .toUtf8());
            file.close();
            QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
        LinuxPlatformServices::Options options;
        options.userDefaultsFile =
            m_folder.filePath(QStringLiteral("defaults-2.json")).toStdString();
        options.opener = program;
        LinuxPlatformServices services(options);

        static QStringList logged;
        logged.clear();
        const QtMessageHandler previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext&, const QString& text) { logged.append(text); });
        const QUrl link(QStringLiteral("x-notes://paired?token=qv_pairing_secret"));
        const bool result = QCoro::waitFor(services.openCallbackUrl(link));
        qInstallMessageHandler(previous);
        QCOMPARE(result, opened);
        if (!script.isEmpty()) {
            QFile written(record);
            QVERIFY(written.open(QIODevice::ReadOnly));
            QCOMPARE(QString::fromUtf8(written.readAll()), link.toString(QUrl::FullyEncoded));
        }
        for (const QString& line : logged) {
            QVERIFY2(!line.contains(QStringLiteral("qv_pairing_secret")), qPrintable(line));
        }
    }

    // Runs last: the stand-in stays registered for the rest of the process.
    void revealAsksTheFileManagerToShowTheFile()
    {
        QDBusConnection fileManagerBus =
            QDBusConnection::connectToBus(m_busAddress, QStringLiteral("stand-in-file-manager"));
        QVERIFY(fileManagerBus.isConnected());
        StandInFileManager fileManager;
        QVERIFY(fileManagerBus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"),
                                              &fileManager, QDBusConnection::ExportAllSlots));
        QVERIFY(fileManagerBus.registerService(QStringLiteral("org.freedesktop.FileManager1")));
        m_openedFolders.urls.clear();
        m_services->revealFile(QStringLiteral("/home/sam/My Files/config.json"));
        QTRY_COMPARE(fileManager.shown.size(), 1);
        QCOMPARE(fileManager.shown[0],
                 QStringList{QStringLiteral("file:///home/sam/My%20Files/config.json")});
        QCOMPARE(fileManager.startupIDs[0], QString());
        // The bus answers in order: once a later call on the same connection has its reply, the
        // file manager's reply has been delivered too.
        const QDBusMessage later =
            QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")));
        QCOMPARE(later.type(), QDBusMessage::ReplyMessage);
        QCoreApplication::processEvents();
        QVERIFY(m_openedFolders.urls.isEmpty());
        fileManagerBus.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
        fileManagerBus.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
        QDBusConnection::disconnectFromBus(QStringLiteral("stand-in-file-manager"));
    }

    void cleanupTestCase()
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        if (m_busPid > 0) {
            ::kill(static_cast<pid_t>(m_busPid), SIGTERM);
        }
    }

private:
    QString m_busAddress;
    qint64 m_busPid = 0;
    OpenedFolders m_openedFolders;
    QTemporaryDir m_folder;
    std::unique_ptr<LinuxPlatformServices> m_services;
};

QUORVEL_QTEST_SUITE(LinuxPlatformServicesTest)
#include "test_linux_platform_services.moc"
