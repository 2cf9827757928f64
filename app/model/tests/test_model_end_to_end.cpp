// The model as the app runs it: AppModel over QuorvelCoreClientAdapter and the broker transport,
// against the real broker and the development core of a test bundle, on a data home of its own.
// Every action is checked through the state it re-fetched, so the request keys the model sends
// are the ones the core reads. Runs from inside the bundle, signed as the desktop app.

#include "app/model/AppModel.h"

#include "app/model/QuorvelCoreClientAdapter.h"
#include "app/model/tests/support/FakeRemindersAgentService.h"
#include "app/platform/SystemClock.h"
#include "app/platform/tests/support/RecordingPlatformServices.h"
#include "app/tests/support/SettledModel.h"
#include "broker/CoreProcess.h"
#include "broker/tests/support/ClientProcess.h"
#include "broker/tests/support/FreePort.h"
#include "app/model/tests/support/PatientBrokerTransport.h"
#include "foundation/Crypto.h"

#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <QTimeZone>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace quorvel::app;
using quorvel::core_client::CoreState;
using quorvel::core_client::JSONValue;

namespace {

// Makes a new directory readable by its owner alone, and returns an empty path when that fails,
// which the callers check.
std::filesystem::path makeTemporaryDirectory(const char* prefix)
{
    // mkdtemp writes the final name over the X's, so it needs a buffer of its own that can be
    // changed.
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    const char* made = ::mkdtemp(pattern.data());
    return made ? std::filesystem::path(made) : std::filesystem::path();
}

// Answers with one fixed folder.
class FixedFolderChooser final : public FolderChooser
{
public:
    explicit FixedFolderChooser(QString folder) : m_folder(std::move(folder)) {}

    // Ignores its argument and finishes without suspending, so chooseAndAddRoot gets a folder with
    // no dialog.
    QCoro::Task<std::optional<QString>> chooseFolder(QString) override { co_return m_folder; }

private:
    QString m_folder;
};

// Runs a model task to its end in real time (the broker and the core answer asynchronously).
template <typename T> std::optional<T> finish(QCoro::Task<T> task)
{
    // Shared with the coroutine below, so a task that ends after the wait has given up still
    // writes to live memory.
    auto outcome = std::make_shared<std::optional<T>>();
    // Both values are passed as parameters because the coroutine's frame keeps those; captures
    // would end with the temporary lambda.
    [](QCoro::Task<T> running, std::shared_ptr<std::optional<T>> into) -> QCoro::Task<void> {
        into->emplace(co_await running);
    }(std::move(task), outcome);
    // An unfinished task reads as nothing, which the caller's comparison reports.
    (void)QTest::qWaitFor([&] { return outcome->has_value(); }, 60000);
    return *outcome;
}

// True means that the task ended within 60 seconds, not that the action succeeded. Tests that use
// this overload must look at errorMessage() or the state as well.
bool finish(QCoro::Task<void> task)
{
    auto done = std::make_shared<bool>(false);
    [](QCoro::Task<void> running, std::shared_ptr<bool> into) -> QCoro::Task<void> {
        co_await running;
        *into = true;
    }(std::move(task), done);
    return QTest::qWaitFor([&] { return *done; }, 60000);
}

// Returns null when there is no such profile. The pointer leads into the given state, so the tests
// look the profile up again after an action instead of keeping it across a re-fetch.
const quorvel::core_client::AccessProfile* profileIn(const CoreState& state, const std::string& id)
{
    auto found = std::find_if(state.accessProfiles.begin(), state.accessProfiles.end(),
                              [&](const auto& profile) { return profile.id == id; });
    return found == state.accessProfiles.end() ? nullptr : &*found;
}

template <typename List, typename Predicate> bool contains(const List& list, Predicate predicate)
{
    return std::any_of(list.begin(), list.end(), predicate);
}

} // namespace

// The socket folder and the broker's path are set once for the suite, while the data home, the
// folder to add and the model are made anew for each test. Tests may therefore count on an empty
// home, whatever ran before them.
class ModelEndToEndTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        std::error_code error;
        // /proc/self/exe gives the running program's real location, from which the bundle is found
        // however the test was started.
        auto bundle = quorvel::broker::containingAppBundle(
            std::filesystem::read_symlink("/proc/self/exe", error));
        QVERIFY2(bundle.has_value(), "run this test from inside its test bundle");
        // Besides locating the broker, this path is how its processes are found when they have to
        // be killed.
        m_broker = *bundle / "Contents/XPCServices/app.quorvel.core-broker.xpc/Contents/MacOS/"
                             "app.quorvel.core-broker";
        // The path must stay short, because a Unix socket address on Linux holds 108 bytes. This
        // folder takes 29 characters, the broker's own folder below it 32 and the socket's name
        // 23, which makes 86 with the two slashes.
        m_sockets = makeTemporaryDirectory("quorvel-model-ipc");
        QVERIFY(!m_sockets.empty());
        ::setenv("QUORVEL_IPC_DIR", m_sockets.c_str(), 1);
    }

    // A model over this test's data home; `timeZone` is the zone its app names (none when empty).
    std::unique_ptr<AppModel> makeModel(QString timeZone = QString())
    {
        // QtTest does not run this slot as a test, because it returns a value. It reads m_home, so
        // init() must have made that directory first.
        auto client = std::make_unique<QuorvelCoreClientAdapter>(QuorvelCoreClientAdapter::Options{
            testing::patientBrokerTransport(), m_home.string(), "test"});
        AppModel::Options options;
        options.client = std::move(client);
        options.remindersAgentService = std::make_unique<testing::FakeRemindersAgentService>();
        options.platform = std::make_shared<platform::testing::RecordingPlatformServices>();
        options.clock = std::make_shared<platform::SystemClock>();
        options.timeZone = std::move(timeZone);
        return std::make_unique<AppModel>(std::move(options));
    }

    // A new data home each time is what lets tests expect exact counts, such as one root or one
    // task.
    void init()
    {
        m_home = makeTemporaryDirectory("quorvel-model-home");
        m_folder = makeTemporaryDirectory("quorvel-model-folder");
        QVERIFY(!m_home.empty() && !m_folder.empty());
        m_model = makeModel();
        // Gives chooseAndAddRoot the temporary folder as the owner's choice.
        m_model->setFolderChooser(
            std::make_shared<FixedFolderChooser>(QString::fromStdString(m_folder.string())));
        // The first refresh brings up the connection. Its end says nothing of success, hence the
        // separate checks of the error and the connection state.
        QVERIFY(finish(m_model->refresh()));
        QVERIFY2(m_model->errorMessage().isNull(), qPrintable(m_model->errorMessage()));
        QCOMPARE(m_model->coreConnectionState(), AppModel::CoreConnectionState::connected);
    }

    // The order matters: the model settles and goes first, then the broker is killed, and the
    // directories are removed last, when no broker is left working in them.
    void cleanup()
    {
        // The model is null when init() stopped before making it.
        if (m_model) {
            testing::settle(*m_model);
        }
        m_model.reset();
        // The model's cancelled sleeps end from the event loop.
        QTest::qWait(50);
        quorvel::broker::testing::killProcessesRunning(m_broker);
        std::error_code error;
        // This overload reports through the error code instead of throwing, so leftovers in /tmp
        // don't fail a test.
        std::filesystem::remove_all(m_home, error);
        std::filesystem::remove_all(m_folder, error);
    }

    // The socket folder serves the whole suite, so it is removed here and not in cleanup().
    void cleanupTestCase()
    {
        quorvel::broker::testing::killProcessesRunning(m_broker);
        std::error_code error;
        std::filesystem::remove_all(m_sockets, error);
    }

    // The broker copies its environment once, from whichever program started it: started from
    // a session in Kolkata, it serves the owner's app reopened in New York, whose "today" must be
    // New York's.
    void todayIsTheOwnersDayWhicheverClientStartedTheBroker()
    {
        // A model still connected could send its next call into the broker's last moments;
        // this client starts afresh once the broker is gone.
        m_model.reset();
        // The next client has to launch a new broker, which then takes on the time zone set below.
        quorvel::broker::testing::killProcessesRunning(m_broker);
        const char* inherited = std::getenv("TZ");
        // Copied, because the pointer from getenv may go stale once setenv changes the variable.
        // An unset TZ stays apart from an empty one, so it can be unset again afterwards.
        const std::optional<std::string> saved =
            inherited ? std::optional<std::string>(inherited) : std::nullopt;
        ::setenv("TZ", "Asia/Kolkata", 1);
        // This client, which names no zone, starts the broker again.
        m_model = makeModel();
        // An hourly rule that starts at 00:30 UTC runs at half past each UTC hour. Waiting for the
        // result here makes sure that the broker has started while TZ still names Kolkata.
        const auto created = finish(m_model->createScheduledTask(
            QStringLiteral("default"), std::nullopt, QStringLiteral("Half past"),
            QStringLiteral("Check the queue"), true,
            {"FREQ=HOURLY", "2026-01-01T00:30:00Z", "UTC"}));
        // Put back before the check below, because a failing QVERIFY2 leaves the function at once
        // and later tests would inherit Kolkata.
        saved ? ::setenv("TZ", saved->c_str(), 1) : ::unsetenv("TZ");
        QVERIFY2(created == std::optional<bool>(true), qPrintable(m_model->errorMessage()));

        // A second model on the same data home, served by the broker that is already running, but
        // naming New York as its zone.
        auto newYork = makeModel(QStringLiteral("America/New_York"));
        const QTimeZone zone("America/New_York");
        // The runs at half past each hour left in New York's day.
        const auto runsLeftToday = [&zone] {
            const QDateTime now = QDateTime::currentDateTimeUtc();
            // Midnight at the end of New York's current day. On a January day at 20:10 UTC it is
            // 15:10 there, so the end is 05:00 UTC and the runs from 20:30 to 04:30 make 9. By
            // Kolkata's day, which ends at 18:30 UTC, the same moment would give 22, so a wrong
            // zone shows up in the count.
            const QDateTime end(now.toTimeZone(zone).date().addDays(1), QTime(0, 0), zone);
            qint64 count = 0;
            // Starts at half past the current UTC hour, which may already be over. QDateTime
            // compares points in time, so a UTC run can be held against an end given in New York's
            // zone.
            for (QDateTime run(now.date(), QTime(now.time().hour(), 30), Qt::UTC); run < end;
                 run = run.addSecs(3600)) {
                // At 20:40 the 20:30 run is not counted and 21:30 is the first.
                count += run > now ? 1 : 0;
            }
            return count;
        };
        for (int attempt = 0; attempt < 3; ++attempt) {
            // Counted before and after the request: if both agree, the core's answer can be
            // compared with that number. If not, the round is repeated, up to three times.
            const qint64 before = runsLeftToday();
            QVERIFY(finish(newYork->refresh()));
            QVERIFY2(newYork->errorMessage().isNull(), qPrintable(newYork->errorMessage()));
            // Counted again when a run or the day's end passed during the request.
            if (runsLeftToday() == before) {
                QCOMPARE(newYork->state()->operationalCounts.upcomingScheduledTasksToday, before);
                // Lets the second model finish its work before it goes out of scope.
                testing::settle(*newYork);
                return;
            }
        }
        QFAIL("the count kept moving");
    }

    void refreshInstallsTheCoreOfThisDataHome()
    {
        const CoreState& state = *m_model->state();
        // The path proves that the answering core works on this test's home and not on another
        // one.
        QCOMPARE(state.status.configPath, (m_home / "config.json").string());
        // Other tests pass "default" as a profile id and rely on a new home having it.
        QVERIFY(profileIn(state, "default") != nullptr);
    }

    // One continuous scenario: the profile made first is the one that the folder, the workspace,
    // the rate limit and the credential are then attached to.
    void accessActions()
    {
        QVERIFY(finish(m_model->createAccessProfile("Research", std::nullopt)));
        QVERIFY2(m_model->errorMessage().isNull(), qPrintable(m_model->errorMessage()));
        // Creating a profile also selects it, which is how the test learns its id.
        const QString profile = m_model->selectedAccessProfileID();
        QVERIFY(!profile.isNull());
        QVERIFY(profileIn(*m_model->state(), profile.toStdString()) != nullptr);
        QCOMPARE(m_model->statusMessage(), QStringLiteral("Agent profile created."));
        const std::string id = profile.toStdString();

        // A writable folder, granted to the selected profile in the same action.
        QVERIFY(finish(m_model->chooseAndAddRoot("brain", QStringLiteral(" Notes "))));
        QVERIFY2(m_model->errorMessage().isNull(), qPrintable(m_model->errorMessage()));
        // A reference into the current state, so it is used up before the next action replaces
        // that state.
        const auto& roots = m_model->state()->roots;
        QCOMPARE(roots.size(), std::size_t(1));
        // Typed as " Notes ", so the spaces around the name are gone by the time it is stored.
        QCOMPARE(roots[0].name, std::string("Notes"));
        QCOMPARE(roots[0].type, std::string("brain"));
        // The whole list is compared, so the profile must hold this folder and nothing else.
        QCOMPARE(profileIn(*m_model->state(), id)->rootIds, std::vector<std::string>{roots[0].id});

        const auto created = finish(
            m_model->createWorkspace("Docs", QStringLiteral(" The docs "), std::nullopt,
                                     std::nullopt, std::nullopt, std::nullopt, {"a"}, profile));
        QCOMPARE(created, std::optional<bool>(true));
        QCOMPARE(m_model->state()->workspaces.size(), std::size_t(1));
        // A copy, because its id is needed after updateWorkspace has re-fetched the state.
        const auto workspace = m_model->state()->workspaces[0];
        QCOMPARE(workspace.description, std::optional<std::string>("The docs"));
        QCOMPARE(profileIn(*m_model->state(), id)->workspaceIds,
                 std::vector<std::string>{workspace.id});

        // An update clears the description with null.
        const auto updated = finish(m_model->updateWorkspace(
            QString::fromStdString(workspace.id), "Docs", " ", "", "", "", std::nullopt, {}));
        QCOMPARE(updated, std::optional<bool>(true));
        QCOMPARE(m_model->state()->workspaces[0].description, std::optional<std::string>());

        QVERIFY(finish(m_model->setProfileRateLimit(profile, {true, 100, 60})));
        QCOMPARE(profileIn(*m_model->state(), id)->rateLimit,
                 (quorvel::core_client::RateLimit{true, 100, 60}));

        QVERIFY(finish(m_model->createAccessCredential(profile, "Laptop")));
        QVERIFY(m_model->revealedToken().has_value());
        QCOMPARE(m_model->revealedToken()->title, QStringLiteral("MCP credential"));
        QVERIFY(!m_model->revealedToken()->token.isEmpty());
        QVERIFY(contains(m_model->state()->accessCredentials,
                         [](const auto& credential) { return credential.name == "Laptop"; }));

        const auto human = finish(m_model->createHumanProfile("Owner", "admin", {}));
        // Two layers: the outer optional is empty when the task did not finish in time, the inner
        // one when the action gave no profile.
        QVERIFY2(human.has_value() && human->has_value(), qPrintable(m_model->errorMessage()));
        QVERIFY(contains(m_model->state()->humanProfiles,
                         [&](const auto& p) { return p.id == (*human)->id; }));
        QVERIFY2(m_model->errorMessage().isNull(), qPrintable(m_model->errorMessage()));

        // A failure reaches errorMessage as the core's code and message.
        QVERIFY(finish(m_model->removeRoot("no-such-folder")));
        // removeRoot gives no result, so its refusal can be seen only in the error text.
        QVERIFY2(m_model->errorMessage().startsWith(QStringLiteral("core_root_not_found: ")),
                 qPrintable(m_model->errorMessage()));
    }

    // Works on a profile of its own, since the built-in one is refused, as the last step shows.
    void configurationModeActions()
    {
        QVERIFY(finish(m_model->createAccessProfile("Helper", std::nullopt)));
        const QString profile = m_model->selectedAccessProfileID();
        const std::string id = profile.toStdString();

        // Comparing with an optional holding true catches both a refusal, which is false, and a
        // task that never finished, which is empty.
        QCOMPARE(finish(m_model->changeConfigurationMode(profile, true, true)),
                 std::optional<bool>(true));
        QVERIFY2(m_model->errorMessage().isNull(), qPrintable(m_model->errorMessage()));
        // Refers into the state, so it must not be used after the next action.
        const auto& mode = profileIn(*m_model->state(), id)->configurationMode;
        QVERIFY(mode.enabled);
        QVERIFY(contains(mode.allowedOperations, [](const std::string& operation) {
            return operation == "configuration.localServers.setup";
        }));

        QCOMPARE(finish(m_model->updateConfigurationPermissions(
                     profile, {"configuration.scheduledTasks.create"})),
                 std::optional<bool>(true));
        // Comparing the whole list shows that an update replaces the allowed operations and does
        // not add to them: the setup operation found above is gone.
        QCOMPARE(profileIn(*m_model->state(), id)->configurationMode.allowedOperations,
                 std::vector<std::string>{"configuration.scheduledTasks.create"});

        QCOMPARE(finish(m_model->disableAllConfigurationModes()), std::optional<bool>(true));
        QVERIFY(!profileIn(*m_model->state(), id)->configurationMode.enabled);

        // The built-in profile is refused before anything is sent.
        QCOMPARE(finish(m_model->changeConfigurationMode("default", true, false)),
                 std::optional<bool>(false));
        // Read from the state, to show that the refusal left the profile as it was.
        QVERIFY(!profileIn(*m_model->state(), "default")->configurationMode.enabled);
    }

    // Takes a task from created through claimed to completed, then a scheduled task from creation
    // to removal.
    void operationsActions()
    {
        QCOMPARE(finish(m_model->createTask(" Write docs ", QStringLiteral("\n"), std::nullopt)),
                 std::optional<bool>(true));
        QCOMPARE(m_model->state()->tasks.size(), std::size_t(1));
        // Copied so that the id outlives the re-fetches of the next actions.
        const auto task = m_model->state()->tasks[0];
        QCOMPARE(task.title, std::string("Write docs")); // sent as typed; the core trims it
        // A description of nothing but a line break is stored as no description.
        QCOMPARE(task.description, std::optional<std::string>());

        const QString taskID = QString::fromStdString(task.id);
        QVERIFY(finish(m_model->claimTask(taskID)));
        // claimTask has no result of its own, so the new status is the proof that it worked.
        QCOMPARE(m_model->state()->tasks[0].status, std::string("claimed"));
        QCOMPARE(finish(m_model->completeTask(taskID, QStringLiteral(" Done. "))),
                 std::optional<bool>(true));
        QCOMPARE(m_model->state()->tasks[0].status, std::string("completed"));
        QCOMPARE(m_model->state()->tasks[0].completionNote, std::optional<std::string>("Done."));

        // Used for both the creation and the update, so the enabled flag is the one thing the
        // update changes.
        const quorvel::core_client::Schedule schedule{"FREQ=DAILY", "2026-01-01T09:00:00Z", "UTC"};
        QCOMPARE(finish(m_model->createScheduledTask("default", std::nullopt, "Daily", "Check",
                                                     true, schedule)),
                 std::optional<bool>(true));
        QCOMPARE(m_model->state()->scheduledTasks.size(), std::size_t(1));
        // Taken as a copy before the update, because the list it comes from belongs to a state
        // about to be replaced.
        const QString scheduledID = QString::fromStdString(m_model->state()->scheduledTasks[0].id);
        QCOMPARE(finish(m_model->updateScheduledTask(scheduledID, "default", std::nullopt, "Daily",
                                                     "Check", false, schedule)),
                 std::optional<bool>(true));
        QVERIFY(!m_model->state()->scheduledTasks[0].enabled);
        QVERIFY(finish(m_model->removeScheduledTask(scheduledID)));
        QVERIFY(m_model->state()->scheduledTasks.empty());
        QVERIFY2(m_model->errorMessage().isNull(), qPrintable(m_model->errorMessage()));

        // Audit events are loaded by a separate action and kept apart from the state.
        QVERIFY(finish(m_model->refreshAuditEvents()));
        QVERIFY(m_model->auditEvents() && !m_model->auditEvents()->empty());

        // A task that is no longer active cannot be completed again.
        QCOMPARE(finish(m_model->completeTask(taskID, std::nullopt)), std::optional<bool>(false));
        // The task was completed above, so the core refuses the second completion, and its code
        // leads the message.
        QVERIFY2(m_model->errorMessage().startsWith(QStringLiteral("core_invalid_transition: ")),
                 qPrintable(m_model->errorMessage()));
    }

    void networkActions()
    {
        QVERIFY(finish(m_model->setCLIEnabled(false)));
        QVERIFY(!m_model->state()->networkAccess.cli.enabled);
        QCOMPARE(m_model->statusMessage(), QStringLiteral("CLI access updated."));

        QVERIFY(finish(m_model->setMCPStdioEnabled(false)));
        QVERIFY(!m_model->state()->networkAccess.mcp.stdioEnabled);
        // Standard input and output access was switched off first, to show that switching MCP on
        // as a whole does not bring it back.
        QVERIFY(finish(m_model->setMCPEnabled(true)));
        QVERIFY(m_model->state()->networkAccess.mcp.enabled);
        QVERIFY(!m_model->state()->networkAccess.mcp.stdioEnabled);

        // Ports nothing else on the machine listens on: the core now really listens there.
        const auto mcpPort = quorvel::broker::testing::freeLoopbackPort();
        const auto mobilePort = quorvel::broker::testing::freeLoopbackPort();
        // Sets the port while the mobile API is still off, so that switching it on further down
        // listens on this free port.
        auto mobile = JSONValue::decode(R"({"mobileApi":{"enabled":false,"http":{"host":"127.0.0.1","port":)" +
                                        std::to_string(mobilePort) + R"(,"path":"/api"}}})");
        QVERIFY(mobile.hasValue());
        QCOMPARE(finish(m_model->setNetworkAccess(*mobile)), std::optional<bool>(true));
        // The request's key is http_enabled, while the state reads back as httpEnabled.
        auto update = JSONValue::decode(
            R"({"mcp":{"http_enabled":true,"http":{"host":"127.0.0.1","port":)" +
            std::to_string(mcpPort) + R"(,"path":"/m"}}})");
        QVERIFY(update.hasValue());
        const std::optional<bool> applied = finish(m_model->setNetworkAccess(*update));
        QVERIFY2(applied == std::optional<bool>(true), qPrintable(m_model->errorMessage()));
        QVERIFY(m_model->state()->networkAccess.mcp.httpEnabled);
        // localServices describes the running service, unlike networkAccess above it, which holds
        // the setting. Both are checked, since a saved setting alone would not prove that the core
        // listens.
        QCOMPARE(m_model->state()->localServices.mcpHttp.port, std::int64_t(mcpPort));
        QVERIFY(m_model->state()->localServices.mcpHttp.running);

        QVERIFY(finish(m_model->setMobileAPIEnabled(true)));
        QVERIFY2(m_model->errorMessage().isNull(), qPrintable(m_model->errorMessage()));
        QVERIFY(m_model->state()->networkAccess.mobileApi.enabled);
        QCOMPARE(m_model->statusMessage(), QStringLiteral("Local service started."));
        QVERIFY(m_model->state()->localServices.mobileApi.running);
        QVERIFY(finish(m_model->setMobileAPIEnabled(false)));
        QVERIFY(!m_model->state()->networkAccess.mobileApi.enabled);
        // Switched off again, so that the broker holds nothing once the suite is over.
        auto off = JSONValue::decode(R"({"mcp":{"http_enabled":false}})");
        QCOMPARE(finish(m_model->setNetworkAccess(*off)), std::optional<bool>(true));
        QVERIFY(!m_model->state()->localServices.mcpHttp.running);

        // A group the core does not know is refused; the state stays.
        auto unknown = JSONValue::decode(R"({"ftp":{"enabled":true}})");
        QCOMPARE(finish(m_model->setNetworkAccess(*unknown)), std::optional<bool>(false));
        QVERIFY2(m_model->errorMessage().startsWith(QStringLiteral("core_invalid_params: ")),
                 qPrintable(m_model->errorMessage()));
    }

    // The development core saves connectors but reaches no outside service: its refusal reaches
    // the screens by each action's own rule.
    void connectorActionsReportTheCoresRefusal()
    {
        QCOMPARE(finish(m_model->configureLinear(std::nullopt, QStringLiteral("Issues"),
                                                 QStringLiteral("lin_api"))),
                 std::optional<bool>(true));
        QCOMPARE(m_model->statusMessage(), QStringLiteral("Linear connector saved."));
        QCOMPARE(m_model->state()->connectors.size(), std::size_t(1));
        // A copy, because testConnector needs the connector while the model's state may change.
        const auto linear = m_model->state()->connectors.at(0);
        QCOMPARE(linear.name, std::string("Issues"));
        QVERIFY(linear.hasSecret);

        QVERIFY(finish(m_model->testConnector(linear)));
        // The saved connector is tested for real, and the core's refusal is shown with its code in
        // front.
        QVERIFY2(m_model->errorMessage().startsWith(
                     QStringLiteral("core_outside_service_unreachable: ")),
                 qPrintable(m_model->errorMessage()));

        QVERIFY(finish(m_model->cancelCustomOAuth("c1")));
        // This action words its own error: there must be a text, but not one that starts with a
        // core code.
        QVERIFY2(!m_model->errorMessage().isEmpty() &&
                     !m_model->errorMessage().startsWith(QStringLiteral("core_")),
                 qPrintable(m_model->errorMessage()));

        // A logo that fails to load is passed over in silence, so the error from the step before
        // must still stand and no logo may be stored.
        const QString before = m_model->errorMessage();
        QVERIFY(finish(m_model->loadConnectorLogo("c1", "logo-1")));
        QCOMPARE(m_model->errorMessage(), before);
        QVERIFY(m_model->connectorLogos().isEmpty());

        QVERIFY(finish(m_model->discoverGmail(std::nullopt)));
        // value() returns an empty list for a missing key too, so the contains() check below is
        // what proves that an entry was made. With no connector id given, the entry is filed under
        // "gmail".
        QCOMPARE(m_model->gmailLabelsByConnector().value(QStringLiteral("gmail")).size(),
                 std::size_t(0));
        QVERIFY(m_model->gmailLabelsByConnector().contains(QStringLiteral("gmail")));
    }

    // Each way the broker cannot be reached or launched gives the model its own reason, the same
    // every time, never only the notice that a connection ended. Met many times over, since the
    // reason once lost the race against that notice.
    void launchErrorsReachTheModelWithTheirReason()
    {
        // One way of making the broker unreachable, and the reason the model must then give.
        struct Row
        {
            const char* name;
            // Makes the condition in a fresh socket folder; returns the folder to use.
            std::function<std::filesystem::path(const std::filesystem::path&)> make;
            QString reason; // a regular expression
            // How many fresh models meet the condition. The held lock gets fewer rounds because
            // each of them waits out the launch timeout.
            int rounds;
        };
        std::error_code error;
        const auto bundle = std::filesystem::canonical(
            *quorvel::broker::containingAppBundle(std::filesystem::read_symlink("/proc/self/exe")));
        const auto digest = quorvel::foundation::sha256(bundle.string());
        // The broker's folder is named after the first 16 bytes of the hash of the bundle's path,
        // written as 32 hex digits. It must be worked out just as the client does, or the file and
        // the lock below would lie where nobody looks.
        const std::string brokerFolder =
            quorvel::foundation::hexEncode(std::span(digest.data(), 16));
        const std::string service = "app.quorvel.core-broker";
        // Declared outside the rows so that the lock taken while making a condition can be
        // released by the loop after the rounds.
        std::optional<int> heldLock;
        const std::vector<Row> rows = {
            {"a socket folder that is a link",
             [](const std::filesystem::path& root) {
                 // The target is a proper private folder, so the link is the only thing wrong with
                 // it.
                 std::filesystem::create_directory(root / "real");
                 std::filesystem::permissions(root / "real", std::filesystem::perms::owner_all);
                 std::filesystem::create_directory_symlink(root / "real", root / "linked");
                 return root / "linked";
             },
             QStringLiteral("The socket directory .*/linked is not a directory"), 12},
            {"a socket folder of another user",
             [](const std::filesystem::path& root) {
                 std::filesystem::create_directory(root / "foreign");
                 std::filesystem::permissions(root / "foreign", std::filesystem::perms::owner_all);
                 // Giving a folder away needs privileges that an ordinary user lacks. The empty
                 // path tells the loop to skip this row.
                 if (::chown((root / "foreign").c_str(), 65534, 65534) != 0) {
                     return std::filesystem::path();
                 }
                 return root / "foreign";
             },
             QStringLiteral("/foreign"), 12},
            {"a socket path too long for a socket address",
             [](const std::filesystem::path& root) {
                 // The name fits the file system's limit of 255 bytes, so the folder can be made.
                 // With the 32 characters of the root and a slash the path comes to 133, past the
                 // 108 that a socket address holds.
                 const auto deep = root / std::string(100, 'x');
                 std::filesystem::create_directory(deep);
                 std::filesystem::permissions(deep, std::filesystem::perms::owner_all);
                 return deep;
             },
             QStringLiteral("The socket path does not fit a socket address: "), 12},
            {"a file in the socket's place",
             [&](const std::filesystem::path& root) {
                 std::filesystem::create_directory(root / brokerFolder);
                 std::filesystem::permissions(root / brokerFolder,
                                              std::filesystem::perms::owner_all);
                 // The parent folder is in order, so the launcher gets as far as the socket's own
                 // place and finds a plain file there.
                 std::ofstream(root / brokerFolder / service) << "not a socket";
                 return root;
             },
             QStringLiteral("is unavailable: something other than its socket is in the "
                            "socket's place: .*/app\\.quorvel\\.core-broker is a file\\. Move "
                            "it away, then try again\\.$"),
             12},
            {"a launch lock another holds",
             [&](const std::filesystem::path& root) {
                 std::filesystem::create_directory(root / brokerFolder);
                 std::filesystem::permissions(root / brokerFolder,
                                              std::filesystem::perms::owner_all);
                 const auto lock = root / brokerFolder / (service + ".lock");
                 // Another open of the file: the launcher's lock conflicts with it as with
                 // another process's.
                 const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                 // A flock lock belongs to the open file, so the descriptor has to stay open for
                 // as long as the lock should hold.
                 if (fd >= 0 && ::flock(fd, LOCK_EX) == 0) {
                     heldLock = fd;
                 }
                 return root;
             },
             QStringLiteral("is unavailable: its launch lock is held by another process\\.$"), 3},
        };
        // initTestCase has set the variable, so getenv gives no null here, from which a string
        // could not be built.
        const std::string saved = std::getenv("QUORVEL_IPC_DIR");
        for (const Row& row : rows) {
            const auto root = makeTemporaryDirectory("quorvel-model-launch");
            QVERIFY(!root.empty());
            std::filesystem::permissions(root, std::filesystem::perms::owner_all);
            const auto folder = row.make(root);
            // The row could not be set up by this process; the test says so and goes on with the
            // others.
            if (folder.empty()) {
                qInfo("skipped (%s): this process cannot give a folder away", row.name);
                std::filesystem::remove_all(root, error);
                continue;
            }
            ::setenv("QUORVEL_IPC_DIR", folder.c_str(), 1);
            // A set keeps equal texts once, so a single entry at the end means that the rounds
            // agreed.
            QSet<QString> outcomes;
            for (int round = 0; round < row.rounds; ++round) {
                quorvel::core_client::XPCBrokerTransport::Options transportOptions;
                // The launch lock is waited for this long (the real limit is ten seconds).
                transportOptions.connection.launch.timeout = std::chrono::milliseconds(300);
                // A new client and model each round, so that the connection is attempted from the
                // start and a race has a new chance to show.
                auto client =
                    std::make_unique<QuorvelCoreClientAdapter>(QuorvelCoreClientAdapter::Options{
                        quorvel::core_client::XPCBrokerTransport::create(transportOptions),
                        m_home.string(), "test"});
                AppModel::Options options;
                options.client = std::move(client);
                options.remindersAgentService =
                    std::make_unique<testing::FakeRemindersAgentService>();
                options.platform = std::make_shared<platform::testing::RecordingPlatformServices>();
                options.clock = std::make_shared<platform::SystemClock>();
                AppModel model(std::move(options));
                QVERIFY(finish(model.refresh()));
                // The refresh must end by itself and leave the model unavailable, instead of
                // waiting for a broker that cannot come.
                QCOMPARE(model.coreConnectionState(), AppModel::CoreConnectionState::unavailable);
                outcomes.insert(model.errorMessage());
            }
            ::setenv("QUORVEL_IPC_DIR", saved.c_str(), 1);
            // Closing the descriptor releases the lock. This is done, like restoring the socket
            // folder, before the outcomes are judged, because a failing check returns from the
            // function.
            if (heldLock) {
                ::close(*heldLock);
                heldLock.reset();
            }
            (void)::chown((root / "foreign").c_str(), ::geteuid(), ::getegid());
            std::filesystem::remove_all(root, error);
            // On failure the differing texts are listed side by side, which shows what the reason
            // was mixed up with.
            QVERIFY2(outcomes.size() == 1,
                     qPrintable(QStringLiteral("%1: %2").arg(
                         QString::fromUtf8(row.name), QStringList(outcomes.values()).join(" | "))));
            const QString outcome = *outcomes.begin();
            QVERIFY2(
                !outcome.contains(QStringLiteral("connection was invalidated")),
                qPrintable(QStringLiteral("%1: %2").arg(QString::fromUtf8(row.name), outcome)));
            // With the multiline option "$" also matches at the end of a line, so a reason may be
            // followed by further lines. The pattern may match anywhere in the text.
            QVERIFY2(
                QRegularExpression(row.reason, QRegularExpression::MultilineOption)
                    .match(outcome)
                    .hasMatch(),
                qPrintable(QStringLiteral("%1: %2").arg(QString::fromUtf8(row.name), outcome)));
        }
    }

private:
    std::filesystem::path m_broker;
    std::filesystem::path m_sockets;
    // Made by init() and removed by cleanup(); makeModel() hands it to the client as the data
    // home.
    std::filesystem::path m_home;
    std::filesystem::path m_folder;
    // Replaced within a test when the client has to start afresh, so references into its state
    // don't survive that.
    std::unique_ptr<AppModel> m_model;
};

QTEST_GUILESS_MAIN(ModelEndToEndTest)
#include "test_model_end_to_end.moc"
