// The desktop app against the real broker and the development core, offscreen: the main window
// put together as the program's entry does it, whose root view starts the model when shown and
// whose sidebar then reports the local core as connected; and the bundled program itself,
// launched with a data home of its own, which has the broker start the core for that home.
// Runs from inside its test bundle, signed as the desktop app (the broker accepts nothing else).

#include "app/shell/AppNavigationView.h"
#include "app/shell/MainWindow.h"
#include "app/shell/RootView.h"
#include "app/shell/UpdateController.h"

#include "app/model/AppModel.h"
#include "app/model/QuorvelCoreClientAdapter.h"
#include "app/model/tests/support/FakeRemindersAgentService.h"
#include "app/platform/SystemClock.h"
#include "app/platform/tests/support/RecordingPlatformServices.h"
#include "app/ui/ToggleSwitch.h"
#include "broker/CoreProcess.h"
#include "broker/tests/support/ClientProcess.h"
#include "core_client/XPCBrokerTransport.h"

#include <QLabel>
#include <QProcess>
#include <QTest>

#include <cstdlib>
#include <filesystem>

#include <unistd.h>

using namespace quorvel::app;
using namespace quorvel::app::shell;

namespace {

std::filesystem::path makeTemporaryDirectory(const char* prefix)
{
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    const char* made = ::mkdtemp(pattern.data());
    return made ? std::filesystem::path(made) : std::filesystem::path();
}

const std::filesystem::path brokerInBundle =
    "Contents/XPCServices/app.quorvel.core-broker.xpc/Contents/MacOS/app.quorvel.core-broker";

} // namespace

class AppEndToEndTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        std::error_code error;
        auto bundle = quorvel::broker::containingAppBundle(
            std::filesystem::read_symlink("/proc/self/exe", error));
        QVERIFY2(bundle.has_value(), "run this test from inside its test bundle");
        m_broker = *bundle / brokerInBundle;
        m_sockets = makeTemporaryDirectory("quorvel-shell-ipc");
        QVERIFY(!m_sockets.empty());
        ::setenv("QUORVEL_IPC_DIR", m_sockets.c_str(), 1);
    }

    void cleanupTestCase()
    {
        quorvel::broker::testing::killProcessesRunning(m_broker);
        quorvel::broker::testing::killProcessesRunning(std::filesystem::path(QUORVEL_APP_BUNDLE) /
                                                       brokerInBundle);
        std::error_code error;
        std::filesystem::remove_all(m_sockets, error);
    }

    void windowShowsTheConnectedCore()
    {
        const std::filesystem::path home = makeTemporaryDirectory("quorvel-shell-home");
        QVERIFY(!home.empty());
        {
            auto platformServices =
                std::make_shared<platform::testing::RecordingPlatformServices>();
            auto clock = std::make_shared<platform::SystemClock>();
            AppModel::Options options;
            options.client =
                std::make_unique<QuorvelCoreClientAdapter>(QuorvelCoreClientAdapter::Options{
                    quorvel::core_client::XPCBrokerTransport::create(), home.string(), "test"});
            options.remindersAgentService = std::make_unique<testing::FakeRemindersAgentService>();
            options.platform = platformServices;
            options.clock = clock;
            AppModel model(std::move(options));
            UpdateController updates(UpdateController::Settings{});
            MainWindow window(RootView::Options{&model, &platformServices->userDefaults(), clock,
                                                std::chrono::milliseconds(30000),
                                                QStringLiteral("/b/quorvel-mcp-stdio"),
                                                [] { return QString(); }},
                              &updates);
            AppNavigationView* navigation = window.rootView()->navigationView();
            QCOMPARE(navigation->coreStatusLabel()->text(),
                     QStringLiteral("Connecting to local core"));

            window.show();
            QTRY_COMPARE_WITH_TIMEOUT(navigation->coreStatusLabel()->text(),
                                      QStringLiteral("Local core connected"), 60000);
            QVERIFY(model.state());
            QVERIFY2(model.errorMessage().isNull(), qPrintable(model.errorMessage()));
            QTRY_VERIFY(!window.rootView()->isShowingStartupOverlay());
            // The switches read the core's own settings once its state is in.
            QCOMPARE(navigation->mcpSwitch()->isOn(), model.state()->networkAccess.mcp.enabled);
            QTRY_VERIFY(navigation->mcpSwitch()->isEnabled());
        }
        // The model's cancelled sleeps end from the event loop.
        QTest::qWait(50);
        quorvel::broker::testing::killProcessesRunning(m_broker);
        std::error_code error;
        std::filesystem::remove_all(home, error);
    }

    void bundledProgramStartsTheCoreForItsDataHome()
    {
        const std::filesystem::path root = makeTemporaryDirectory("quorvel-shell-program");
        QVERIFY(!root.empty());
        const std::filesystem::path home = root / "data-home";
        std::filesystem::create_directories(home);
        std::filesystem::permissions(home, std::filesystem::perms::owner_all);

        QProcessEnvironment environment;
        environment.insert(QStringLiteral("PATH"), QString::fromLocal8Bit(std::getenv("PATH")));
        environment.insert(QStringLiteral("HOME"), QString::fromStdString(root.string()));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"),
                           QString::fromStdString((root / "config").string()));
        environment.insert(QStringLiteral("XDG_DATA_HOME"),
                           QString::fromStdString((root / "data").string()));
        // The launch-agent registry the program reads is under the account's home.
        environment.insert(QStringLiteral("QUORVEL_TEST_ROOT"),
                           QString::fromStdString(root.string()));
        environment.insert(QStringLiteral("MARVETH_HOME"), QString::fromStdString(home.string()));
        environment.insert(QStringLiteral("QUORVEL_IPC_DIR"),
                           QString::fromStdString(m_sockets.string()));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        if (const char* asan = std::getenv("ASAN_OPTIONS")) {
            environment.insert(QStringLiteral("ASAN_OPTIONS"), QString::fromLocal8Bit(asan));
        }
        QProcess program;
        program.setProcessEnvironment(environment);
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program.start(QStringLiteral(QUORVEL_APP_BUNDLE "/Contents/MacOS/Quorvel"), {});
        QVERIFY2(program.waitForStarted(10000), qPrintable(program.errorString()));

        // The core keeps its configuration in the data home the program named.
        QTRY_VERIFY_WITH_TIMEOUT(std::filesystem::exists(home / "config.json"), 60000);
        QCOMPARE(program.state(), QProcess::Running);

        program.terminate();
        if (!program.waitForFinished(10000)) {
            program.kill();
            program.waitForFinished(5000);
        }
        quorvel::broker::testing::killProcessesRunning(std::filesystem::path(QUORVEL_APP_BUNDLE) /
                                                       brokerInBundle);
        std::error_code error;
        std::filesystem::remove_all(root, error);
    }

private:
    std::filesystem::path m_broker;
    std::filesystem::path m_sockets;
};

QTEST_MAIN(AppEndToEndTest)
#include "test_app_end_to_end.moc"
