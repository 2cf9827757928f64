// The app model registers the bundled agent into a private launch-agent registry; the core's
// module, loaded by a signed core host under a parent signed as the broker, then reaches the
// agent over its mach service, which launches it on demand from that registration; once
// unregistered, the agent is neither present nor launched and the module's call fails cleanly.
//
// The host is the addon tests' own: their signed core and broker launcher (addon/tests/, see its
// README) running hosts/agent-session.mjs, which prints what every call's callback received.

#include "app/agent_registration/EventKitServicePresence.h"
#include "app/agent_registration/RemindersAgentService.h"
#include "app/agent_registration/SystemEventKitAgentRegistration.h"
#include "app/model/AppModel.h"
#include "app/model/tests/support/ScriptedCoreClient.h"
#include "app/platform/SessionActivation.h"
#include "app/platform/tests/support/RecordingPlatformServices.h"
#include "app/platform/tests/support/VirtualClock.h"
#include "foundation/Json.h"
#include "foundation/SharedDirectories.h"
#include "platform/ipc/ServiceDirectory.h"

#include <boost/json/serialize.hpp>

#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace quorvel::app;
using quorvel::app::platform::UserDefaults;
using quorvel::app::platform::testing::RecordingPlatformServices;
using quorvel::app::platform::testing::VirtualClock;
using quorvel::app::testing::ScriptedCoreClient;
namespace fs = std::filesystem;

namespace {

const fs::path appBundle = QUORVEL_TEST_APP_BUNDLE;
const fs::path bundledAgent = appBundle / "Contents" / "MacOS" / "app.quorvel.reminders-agent";
const QString addonModule = QStringLiteral(QUORVEL_TEST_ADDON);
const QString brokerLauncher = QStringLiteral(QUORVEL_TEST_BROKER_LAUNCHER);
const QString coreHost = QStringLiteral(QUORVEL_TEST_CORE_HOST);
const QString sessionScript = QStringLiteral(QUORVEL_TEST_AGENT_SESSION_SCRIPT);
// The sanitizer runtime an instrumented module needs loaded first into the uninstrumented node
// host; empty in builds without sanitizers.
const QString nodePreload = QStringLiteral(QUORVEL_TEST_NODE_PRELOAD);
const std::string serviceName = "app.quorvel.reminders-agent.development";
// A bundle of the command-line tests (cli/README.md): quorvel-cli, the broker, the development
// core and a module the core can load.
const fs::path cliBundle = QUORVEL_TEST_CLI_BUNDLE;
constexpr int processLimitMs = 30'000;

// Ends a process this test caused to start but did not start itself, by pidfd so that a reused
// pid is never hit, and waits until it is gone.
void killByPidfd(pid_t pid)
{
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        return;
    }
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    pollfd exited{pidfd, POLLIN, 0};
    ::poll(&exited, 1, processLimitMs);
    ::close(pidfd);
}

bool isProcessEntry(const fs::path& entry)
{
    const std::string name = entry.filename().string();
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Processes running `program` whose environment holds `entry` (the socket directory or the test
// root of this test): the ones this test caused to be launched, never anybody else's.
std::vector<pid_t> processesOf(const fs::path& program, const std::string& entry)
{
    std::error_code error;
    const fs::path wanted = fs::canonical(program, error);
    std::vector<pid_t> found;
    for (const auto& process : fs::directory_iterator("/proc", error)) {
        if (!isProcessEntry(process.path())) {
            continue;
        }
        // A process that ended meanwhile, or a zombie, has no executable link any more.
        if (fs::read_symlink(process.path() / "exe", error) != wanted || error) {
            continue;
        }
        std::ifstream environ(process.path() / "environ", std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(environ), {}};
        if (text.find(entry + '\0') == 0 || text.find('\0' + entry + '\0') != std::string::npos) {
            found.push_back(static_cast<pid_t>(std::stol(process.path().filename().string())));
        }
    }
    return found;
}

// The children of `parent`: the host a hung launcher started, which would outlive the test.
std::vector<pid_t> childrenOf(pid_t parent)
{
    std::error_code error;
    std::vector<pid_t> found;
    for (const auto& process : fs::directory_iterator("/proc", error)) {
        if (!isProcessEntry(process.path())) {
            continue;
        }
        std::ifstream stat(process.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The command name may hold spaces and parentheses; the fields follow its last ')'.
        const auto nameEnd = line.rfind(')');
        if (nameEnd == std::string::npos) {
            continue;
        }
        std::istringstream fields(line.substr(nameEnd + 1));
        char state = 0;
        pid_t parentOfProcess = 0;
        if (fields >> state >> parentOfProcess && parentOfProcess == parent) {
            found.push_back(static_cast<pid_t>(std::stol(process.path().filename().string())));
        }
    }
    return found;
}

} // namespace

class AgentRegistrationEndToEndTest final : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_root;

    fs::path root() const { return fs::path(m_root.path().toStdString()); }

    // The agent's calendar store.
    fs::path storeHome() const { return root() / "store"; }

    std::vector<pid_t> launchedAgents() const
    {
        return processesOf(bundledAgent, "QUORVEL_IPC_DIR=" + (root() / "ipc").string());
    }

    // Runs the agent-session host with `steps` and returns what it printed: for every tagged
    // call, what it returned and what its callback received. Any failure of the host itself
    // (status, output, a sanitizer finding) is an "error" member.
    boost::json::object runSession(const boost::json::array& steps)
    {
        QProcessEnvironment environment;
        const auto put = [&environment](const char* name, const fs::path& value) {
            environment.insert(QString::fromLatin1(name), QString::fromStdString(value.string()));
        };
        put("QUORVEL_IPC_DIR", root() / "ipc");
        put("QUORVEL_LAUNCH_AGENTS_DIR", root() / "agents");
        put("QUORVEL_KEYCHAIN_DIR", root() / "keychain");
        put("HOME", root());
        put("XDG_DATA_HOME", root() / "data");
        put("QUORVEL_EVENTSTORE_HOME", storeHome());
        // Stands in for the account's home, where the agent keeps its store.
        put("QUORVEL_TEST_ROOT", root());
        environment.insert(QStringLiteral("QUORVEL_ADDON"), addonModule);
        environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        for (const char* name : {"TZ", "LC_ALL", "UBSAN_OPTIONS"}) {
            if (qEnvironmentVariableIsSet(name)) {
                environment.insert(QString::fromLatin1(name), qEnvironmentVariable(name));
            }
        }
        if (!nodePreload.isEmpty()) {
            // Node's own allocations live until exit: leak checking stays with the C++ programs.
            environment.insert(QStringLiteral("LD_PRELOAD"), nodePreload);
            QString options = qEnvironmentVariable("ASAN_OPTIONS");
            options += (options.isEmpty() ? "" : ":") + QStringLiteral("detect_leaks=0");
            environment.insert(QStringLiteral("ASAN_OPTIONS"), options);
        }

        QProcess host;
        host.setProcessEnvironment(environment);
        // The launcher, signed as the broker, becomes the host's parent, which the module's
        // agent functions demand.
        host.start(brokerLauncher, {coreHost, sessionScript});
        if (!host.waitForStarted(processLimitMs)) {
            return {{"error", "host_not_started"}, {"message", host.errorString().toStdString()}};
        }
        host.write(QByteArray::fromStdString(boost::json::serialize(steps)));
        host.closeWriteChannel();
        if (!host.waitForFinished(processLimitMs)) {
            for (const pid_t child : childrenOf(static_cast<pid_t>(host.processId()))) {
                killByPidfd(child);
            }
            host.kill();
            host.waitForFinished();
            // The host waits for every call's callback, and a call that threw never gets one.
            return {{"error", "host_hung"}, {"message", host.readAllStandardError().toStdString()}};
        }
        const QByteArray output = host.readAllStandardOutput().trimmed();
        const QString diagnostics = QString::fromUtf8(host.readAllStandardError());
        auto parsed = quorvel::foundation::parseJson(output.toStdString());
        if (host.exitStatus() != QProcess::NormalExit || host.exitCode() != 0 || !parsed ||
            !parsed->is_object() ||
            diagnostics.contains(QRegularExpression(QStringLiteral("runtime error|Sanitizer")))) {
            return {{"error", "host_failed"},
                    {"message", (output + '\n' + diagnostics.toUtf8()).toStdString()}};
        }
        return parsed->get_object();
    }

    // One call of the module's agent function `function` tagged `tag`, and the wait for its
    // callback.
    static void addCall(boost::json::array& steps, const char* tag, const char* function)
    {
        steps.push_back({{"do", "call"}, {"tag", tag}, {"fn", function}});
        steps.push_back({{"do", "wait"}, {"tags", boost::json::array{tag}}});
    }

    // The one text the callback of the call tagged `tag` received, when the call returned
    // normally; otherwise what the host saw, so that a comparison shows it.
    static std::string replyOf(const boost::json::object& session, const char* tag)
    {
        const auto* results = session.if_contains("results");
        const auto* result = results != nullptr && results->is_object()
                                 ? results->as_object().if_contains(tag)
                                 : nullptr;
        if (result != nullptr && result->is_object()) {
            const auto* returned = result->as_object().if_contains("returned");
            const auto* callbacks = result->as_object().if_contains("callbacks");
            if (returned != nullptr && *returned == "undefined" && callbacks != nullptr &&
                callbacks->is_array() && callbacks->as_array().size() == 1 &&
                callbacks->as_array().front().is_string()) {
                return std::string(callbacks->as_array().front().as_string());
            }
        }
        return "unexpected session: " + boost::json::serialize(session);
    }

private slots:
    void initTestCase()
    {
        if (std::string(QUORVEL_TEST_TRUST_MODE) != "development") {
            QSKIP("the bundled agent of an official build serves only the team's core");
        }
        QVERIFY(m_root.isValid());
        for (const auto* name : {"ipc", "agents", "data", "keychain"}) {
            fs::create_directory(root() / name);
            fs::permissions(root() / name, fs::perms::owner_all);
        }
        qputenv("QUORVEL_LAUNCH_AGENTS_DIR",
                QByteArray::fromStdString((root() / "agents").string()));
    }

    void cleanupTestCase()
    {
        if (m_root.isValid()) {
            for (const pid_t agent : launchedAgents()) {
                killByPidfd(agent);
            }
        }
        qunsetenv("QUORVEL_LAUNCH_AGENTS_DIR");
    }

    void theModelRegistersTheAgentThatTheModuleThenReaches()
    {
        auto platformServices = std::make_shared<RecordingPlatformServices>();
        AppModel model(
            AppModel::Options{std::make_unique<ScriptedCoreClient>(),
                              std::make_unique<RemindersAgentService>(
                                  std::make_unique<SystemEventKitAgentRegistration>(
                                      SystemEventKitAgentRegistration::Options{appBundle, "e2e"},
                                      platformServices->userDefaults())),
                              platformServices,
                              std::make_shared<VirtualClock>(),
                              {}});

        model.refreshRemindersAgentRegistration();
        QCOMPARE(model.remindersAgentRegistrationStatus(),
                 RemindersAgentRegistrationStatus::notRegistered);
        QCOMPARE(quorvel_eventkit_service_presence(serviceName.c_str()), 0);

        auto registered = QCoro::waitFor(model.ensureRemindersAgentRegistered());
        QVERIFY2(registered.hasValue(), qPrintable(registered.error().displayText()));
        QCOMPARE(model.remindersAgentRegistrationStatus(),
                 RemindersAgentRegistrationStatus::enabled);
        QCOMPARE(quorvel_eventkit_service_presence(serviceName.c_str()), 1);
        QCOMPARE(platformServices->userDefaults().string("eventKitAgentRegisteredBuild"),
                 serviceName + "|e2e|" + appBundle.lexically_normal().string());

        // Nothing runs yet: the module's first request launches the agent, which answers it
        // over a fresh store. It has no display to ask the owner on, so access stays undecided.
        QVERIFY(launchedAgents().empty());
        boost::json::array unasked;
        addCall(unasked, "status", "remindersAgentAuthorizationStatus");
        addCall(unasked, "access", "remindersAgentRequestAccess");
        const auto first = runSession(unasked);
        QVERIFY2(!first.contains("error"), boost::json::serialize(first).c_str());
        QCOMPARE(replyOf(first, "status"),
                 std::string(R"({"data":{"granted":false,"status":"not_determined"},"ok":true})"));
        // No desktop session is recorded, so nobody can be asked: the agent says what to do.
        const std::string unanswered = replyOf(first, "access");
        QVERIFY2(unanswered.find(R"("code":"consent_unavailable")") != std::string::npos,
                 unanswered.c_str());
        QVERIFY2(unanswered.find("no desktop session is known") != std::string::npos,
                 unanswered.c_str());
        QVERIFY(!fs::exists(storeHome() / "authorization.json"));

        // With the owner's yes recorded (as the consent program records it), the same agent
        // grants access and reads the store's one list.
        {
            std::ofstream answer(storeHome() / "authorization.json");
            answer << R"({"reminders":"full_access"})" << '\n';
        }
        boost::json::array steps;
        addCall(steps, "access", "remindersAgentRequestAccess");
        addCall(steps, "lists", "remindersAgentListLists");
        const auto session = runSession(steps);
        QVERIFY2(!session.contains("error"), boost::json::serialize(session).c_str());
        QCOMPARE(replyOf(session, "access"),
                 std::string(R"({"data":{"granted":true,"status":"authorized"},"ok":true})"));
        // The agent's bytes reach the caller as it sent them (sorted keys, escaped slashes).
        QCOMPARE(replyOf(session, "lists"),
                 std::string(R"({"data":[{"allows_content_modifications":true,)"
                             R"("id":"local\/reminders","is_default":true,)"
                             R"("source_title":"Local","title":"Reminders"}],"ok":true})"));
        // One agent served every request: the bundled one, launched from the registration.
        const auto agents = launchedAgents();
        QCOMPARE(agents.size(), std::size_t{1});
        killByPidfd(agents.front());

        // Registered and recorded: asking again is the steady state.
        const auto record = root() / "agents" / (serviceName + ".plist");
        const auto before = fs::last_write_time(record);
        auto again = QCoro::waitFor(model.ensureRemindersAgentRegistered());
        QVERIFY(again.hasValue());
        QCOMPARE(fs::last_write_time(record), before);

        UserDefaults& defaults = platformServices->userDefaults();
        SystemEventKitAgentRegistration registration({appBundle, "e2e"}, defaults);
        auto unregistered = QCoro::waitFor(registration.unregisterService());
        QVERIFY(unregistered.hasValue());
        QCOMPARE(quorvel_eventkit_service_presence(serviceName.c_str()), 0);
        model.refreshRemindersAgentRegistration();
        QCOMPARE(model.remindersAgentRegistrationStatus(),
                 RemindersAgentRegistrationStatus::notRegistered);

        // With no registration there is nothing to launch: the module's call is answered with
        // its own failure, once, and the host ends normally.
        boost::json::array refusedSteps;
        addCall(refusedSteps, "status", "remindersAgentAuthorizationStatus");
        const auto refused = runSession(refusedSteps);
        QVERIFY2(!refused.contains("error"), boost::json::serialize(refused).c_str());
        QCOMPARE(replyOf(refused, "status"),
                 std::string(R"({"ok":false,"error":{"code":"reminders_attribution_unavailable",)"
                             R"("message":"The Reminders attribution agent connection was )"
                             R"(invalidated."}})"));
        QVERIFY(launchedAgents().empty());
    }

    // The app registers with its own environment, here with a data home that is not the
    // default; the core, started by the broker with its fixed environment, must still find the
    // registration, and the agent it launches must keep its store where the resolution says. The
    // test root stands in for the account's home and runtime directory, and reaches the broker,
    // the core and the agent by itself.
    void aRegistrationUnderAnotherDataHomeIsReachedThroughTheBroker()
    {
        // Short: the broker's socket path in it must fit a socket address.
        char pattern[] = "/tmp/quorvel-root-XXXXXX";
        QVERIFY(::mkdtemp(pattern) != nullptr);
        const fs::path account = pattern;
        const fs::path elsewhere = root() / "elsewhere";
        const fs::path programHome = root() / "program-home";
        const fs::path dataHome = root() / "data-home";
        for (const auto& directory : {elsewhere, programHome, dataHome}) {
            fs::create_directory(directory);
            fs::permissions(directory, fs::perms::owner_all);
        }
        qunsetenv("QUORVEL_LAUNCH_AGENTS_DIR");
        qputenv("QUORVEL_TEST_ROOT", QByteArray::fromStdString(account.string()));
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString(elsewhere.string()));
        const std::string rootEntry = "QUORVEL_TEST_ROOT=" + account.string();
        const auto cleanUp = qScopeGuard([&] {
            qunsetenv("QUORVEL_TEST_ROOT");
            qunsetenv("XDG_DATA_HOME");
            qputenv("QUORVEL_LAUNCH_AGENTS_DIR",
                    QByteArray::fromStdString((root() / "agents").string()));
            for (const auto& program :
                 {bundledAgent,
                  cliBundle / "Contents/XPCServices/app.quorvel.core-broker.xpc/Contents/MacOS/"
                              "app.quorvel.core-broker",
                  cliBundle / "Contents/Helpers/quorvel-core"}) {
                for (const pid_t pid : processesOf(program, rootEntry)) {
                    killByPidfd(pid);
                }
            }
            std::error_code ignored;
            fs::remove_all(account, ignored);
        });

        auto platformServices = std::make_shared<RecordingPlatformServices>();
        AppModel model(
            AppModel::Options{std::make_unique<ScriptedCoreClient>(),
                              std::make_unique<RemindersAgentService>(
                                  std::make_unique<SystemEventKitAgentRegistration>(
                                      SystemEventKitAgentRegistration::Options{appBundle, "e2e"},
                                      platformServices->userDefaults())),
                              platformServices,
                              std::make_shared<VirtualClock>(),
                              {}});
        auto registered = QCoro::waitFor(model.ensureRemindersAgentRegistered());
        QVERIFY2(registered.hasValue(), qPrintable(registered.error().displayText()));
        const fs::path shared = account / ".local/share/quorvel";
        QVERIFY(fs::exists(shared / "launch-agents" / (serviceName + ".plist")));
        QVERIFY2(fs::is_empty(elsewhere), "nothing is kept under the environment's data home");

        QProcessEnvironment environment;
        environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        environment.insert(QStringLiteral("HOME"), QString::fromStdString(programHome.string()));
        environment.insert(QStringLiteral("XDG_DATA_HOME"),
                           QString::fromStdString(elsewhere.string()));
        environment.insert(QStringLiteral("MARVETH_HOME"),
                           QString::fromStdString(dataHome.string()));
        environment.insert(QStringLiteral("QUORVEL_TEST_ROOT"),
                           QString::fromStdString(account.string()));
        for (const char* name : {"TZ", "LC_ALL", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
            if (qEnvironmentVariableIsSet(name)) {
                environment.insert(QString::fromLatin1(name), qEnvironmentVariable(name));
            }
        }
        QProcess cli;
        cli.setProcessEnvironment(environment);
        cli.start(QString::fromStdString((cliBundle / "Contents/MacOS/quorvel-cli").string()),
                  {QStringLiteral("connector.appleAuthorizationStatus"),
                   QStringLiteral(R"({"kind":"calendar"})")});
        QVERIFY(cli.waitForFinished(processLimitMs));
        const QString output = QString::fromUtf8(cli.readAllStandardOutput());
        const QString diagnostics = QString::fromUtf8(cli.readAllStandardError());
        QVERIFY2(cli.exitStatus() == QProcess::NormalExit && cli.exitCode() == 0,
                 qPrintable(output + diagnostics));
        QVERIFY2(output.contains(QStringLiteral("\"status\": \"not_determined\"")),
                 qPrintable(output));

        // Every process met in the test root: the sockets, the agent that was launched, and its
        // store.
        QVERIFY(fs::exists(account / "quorvel-xpc" / serviceName));
        QCOMPARE(processesOf(bundledAgent, rootEntry).size(), std::size_t{1});
        QVERIFY(fs::is_directory(shared / "calendars"));
        // Of what the core keeps, only its keychain follows the environment's data home (as the
        // app's own files do); the folders the processes share stay in the test root.
        for (const auto& entry : fs::recursive_directory_iterator(elsewhere)) {
            const std::string kept = entry.path().lexically_relative(elsewhere).string();
            QVERIFY2(kept == "quorvel" || kept.starts_with("quorvel/keychain"), kept.c_str());
        }
    }

    // Without a test root, a run given a HOME and XDG_DATA_HOME of its own keeps the agent's
    // registration, the display it may use, its sockets, the agent and its store there: the
    // core, started by a broker of that run's own, finds them from the variables the broker
    // hands it.
    void aHomeOfItsOwnKeepsTheRegistrySocketsAgentAndStore()
    {
        // Short: the broker's socket path in it must fit a socket address.
        char pattern[] = "/tmp/quorvel-home-XXXXXX";
        QVERIFY(::mkdtemp(pattern) != nullptr);
        const fs::path home = pattern;
        const fs::path data = home / "data";
        const fs::path dataHome = home / "data-home";
        for (const auto& directory : {data, dataHome}) {
            fs::create_directory(directory);
            fs::permissions(directory, fs::perms::owner_all);
        }
        const std::string dataEntry = "XDG_DATA_HOME=" + data.string();
        std::vector<std::pair<const char*, std::optional<QByteArray>>> saved;
        const auto set = [&saved](const char* name, const std::optional<std::string>& value) {
            saved.emplace_back(name, qEnvironmentVariableIsSet(name)
                                         ? std::optional<QByteArray>(qgetenv(name))
                                         : std::nullopt);
            value ? (void)qputenv(name, QByteArray::fromStdString(*value))
                  : (void)qunsetenv(name);
        };
        for (const char* name : {"QUORVEL_LAUNCH_AGENTS_DIR", "QUORVEL_TEST_ROOT",
                                 "QUORVEL_IPC_DIR", "QUORVEL_EVENTSTORE_HOME"}) {
            set(name, std::nullopt);
        }
        set("HOME", home.string());
        set("XDG_DATA_HOME", data.string());
        set("DISPLAY", ":99");
        const auto sockets = quorvel::ipc::socketDirectory();
        const auto cleanUp = qScopeGuard([&] {
            for (const auto& program :
                 {bundledAgent,
                  cliBundle / "Contents/XPCServices/app.quorvel.core-broker.xpc/Contents/MacOS/"
                              "app.quorvel.core-broker",
                  cliBundle / "Contents/Helpers/quorvel-core"}) {
                for (const pid_t pid : processesOf(program, dataEntry)) {
                    killByPidfd(pid);
                }
            }
            for (auto entry = saved.rbegin(); entry != saved.rend(); ++entry) {
                entry->second ? (void)qputenv(entry->first, *entry->second)
                              : (void)qunsetenv(entry->first);
            }
            std::error_code ignored;
            fs::remove_all(home, ignored);
            if (sockets) {
                fs::remove_all(*sockets, ignored);
            }
        });
        QVERIFY2(sockets, sockets ? "" : sockets.error().message.c_str());
        const std::string ownFolder = quorvel::foundation::socketFolderName();
        QVERIFY2(ownFolder != "quorvel-xpc", "a folder of the run's own, not the account's");
        QVERIFY2(sockets->filename().string().starts_with(ownFolder), sockets->c_str());

        auto platformServices = std::make_shared<RecordingPlatformServices>();
        AppModel model(
            AppModel::Options{std::make_unique<ScriptedCoreClient>(),
                              std::make_unique<RemindersAgentService>(
                                  std::make_unique<SystemEventKitAgentRegistration>(
                                      SystemEventKitAgentRegistration::Options{appBundle, "e2e"},
                                      platformServices->userDefaults())),
                              platformServices,
                              std::make_shared<VirtualClock>(),
                              {}});
        auto registered = QCoro::waitFor(model.ensureRemindersAgentRegistered());
        QVERIFY2(registered.hasValue(), qPrintable(registered.error().displayText()));
        QVERIFY(platform::recordSessionForOnDemandServices(QStringLiteral("xcb")));
        const fs::path shared = data / "quorvel";
        QVERIFY(fs::exists(shared / "launch-agents" / (serviceName + ".plist")));
        QVERIFY(fs::exists(shared / "launch-agents" / "activation-environment.plist"));

        // The command line gets the run's variables only, as an agent's host would give them.
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        environment.insert(QStringLiteral("HOME"), QString::fromStdString(home.string()));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString(data.string()));
        environment.insert(QStringLiteral("MARVETH_HOME"),
                           QString::fromStdString(dataHome.string()));
        for (const char* name : {"TZ", "LC_ALL", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                                 "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
            if (qEnvironmentVariableIsSet(name)) {
                environment.insert(QString::fromLatin1(name), qEnvironmentVariable(name));
            }
        }
        QProcess cli;
        cli.setProcessEnvironment(environment);
        cli.start(QString::fromStdString((cliBundle / "Contents/MacOS/quorvel-cli").string()),
                  {QStringLiteral("connector.appleAuthorizationStatus"),
                   QStringLiteral(R"({"kind":"calendar"})")});
        QVERIFY(cli.waitForFinished(processLimitMs));
        const QString output = QString::fromUtf8(cli.readAllStandardOutput());
        const QString diagnostics = QString::fromUtf8(cli.readAllStandardError());
        QVERIFY2(cli.exitStatus() == QProcess::NormalExit && cli.exitCode() == 0,
                 qPrintable(output + diagnostics));
        QVERIFY2(output.contains(QStringLiteral("\"status\": \"not_determined\"")),
                 qPrintable(output));

        // The broker and the agent listened in the run's own folder, one agent was launched
        // from the run's registration, and its store is the run's.
        QVERIFY(fs::exists(*sockets / serviceName));
        QCOMPARE(processesOf(bundledAgent, dataEntry).size(), std::size_t{1});
        QVERIFY(fs::is_directory(shared / "calendars"));
    }
};

QTEST_GUILESS_MAIN(AgentRegistrationEndToEndTest)
#include "test_agent_registration_end_to_end.moc"
