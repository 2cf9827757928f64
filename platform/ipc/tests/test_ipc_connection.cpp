// Connections between real processes over real sockets: the test service is launched on demand
// from a registry, or the test plays a misbehaving peer by hand.

#include "foundation/SharedDirectories.h"
#include "platform/ipc/Connection.h"
#include "platform/ipc/Listener.h"
#include "platform/ipc/Runtime.h"
#include "platform/ipc/ServiceDirectory.h"
#include "platform/ipc/UnixSocket.h"

#include "support/PrivilegeDrop.h"
#include "support/RawPeer.h"
#include "support/SyncClient.h"
#include "support/TestEnvironment.h"
#include "support/TestProtocol.h"
#include "support/TestServiceDelegate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quorvel::ipc;
using quorvel::foundation::Error;
using test::callAndWait;
using test::EventLog;

namespace {

constexpr std::chrono::milliseconds serviceIdleExit{3000};

thread_local bool insideInvalidate = false;

std::int64_t integerOf(const test::CallOutcome& outcome)
{
    EXPECT_TRUE(outcome.reply) << (outcome.error ? outcome.error->message : "timed out");
    return outcome.reply ? std::get<std::int64_t>(outcome.reply->at(0)) : -1;
}

std::string u32(std::uint32_t value)
{
    return test::lengthPrefix(value);
}

// A body as a frame with whatever length prefix it needs.
std::string framed(const std::string& body)
{
    return u32(static_cast<std::uint32_t>(body.size())) + body;
}

std::string bodyOf(const wire::Message& message)
{
    return test::frameOf(message).substr(wire::frameHeaderBytes);
}

// Records the events pushed to a client, in the order the strand delivers them.
class EventRecorder final : public ExportedObject
{
public:
    explicit EventRecorder(std::shared_ptr<EventLog> log) : m_log(std::move(log)) {}

    void handleMessage(std::string_view, Arguments arguments, Reply) override
    {
        m_log->add("event " + std::get<Data>(arguments[0]).bytes);
    }

private:
    std::shared_ptr<EventLog> m_log;
};

class IpcConnection : public ::testing::Test
{
protected:
    void TearDown() override
    {
        for (auto& connection : m_connections) {
            connection->invalidate();
        }
    }

    // A service name that the registry launches the test service for.
    std::string launchableService(std::string_view stem, std::vector<std::string> extra = {})
    {
        auto name = test::uniqueServiceName(stem);
        std::vector<std::string> arguments{"--mach", name, "--idle-exit-ms",
                                           std::to_string(serviceIdleExit.count())};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        m_services.add(name, {QUORVEL_IPC_TEST_SERVICE, arguments});
        return name;
    }

    // The environment a launched service gets, as `env` prints it (a line feed before every
    // entry), with `session` as the registered session's variables.
    std::string launchedEnvironment(std::string_view stem, std::vector<std::string> session)
    {
        const auto name = test::uniqueServiceName(stem);
        auto endpoint = machServiceEndpoint(name, m_services);
        EXPECT_TRUE(endpoint);
        if (!endpoint) {
            return {};
        }
        const auto written = endpoint->socketPath.parent_path() / (name + ".env");
        m_services.add(
            name, {"/bin/sh",
                   {"-c", "env > \"$0.partial\" && mv \"$0.partial\" \"$0\"", written.string()},
                   std::move(session)});
        auto connection = connect(name);
        connection->resume();
        // The stand-in serves nobody: the call fails once it has run.
        callAndWait(*connection, "echo:withReply:", {Data{"x"}});
        for (int waited = 0; waited < 500 && !std::filesystem::exists(written); ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::ifstream file(written);
        std::string environment{std::istreambuf_iterator<char>(file), {}};
        std::filesystem::remove(written);
        return "\n" + environment;
    }

    ConnectionOptions options()
    {
        ConnectionOptions options;
        options.runtime = &m_runtime;
        options.launchServices = &m_services;
        return options;
    }

    std::shared_ptr<Connection> connect(const std::string& name,
                                        std::optional<ConnectionOptions> custom = std::nullopt)
    {
        auto connection = Connection::toMachService(name, custom ? *custom : options());
        connection->setRemoteInterface(test::testServiceProtocol());
        m_connections.push_back(connection);
        return connection;
    }

    // Interruption and invalidation written to the log.
    static void logConnectionEnds(Connection& connection, const std::shared_ptr<EventLog>& log)
    {
        connection.setInterruptionHandler([log] {
            log->add(insideInvalidate ? "interrupted inside invalidate" : "interrupted");
        });
        connection.setInvalidationHandler([log] {
            log->add(insideInvalidate ? "invalidated inside invalidate" : "invalidated");
        });
    }

    // A call whose end, whichever it is, is written to the log as "<label> reply" or
    // "<label> error <code>".
    static void loggedCall(Connection& connection, const std::shared_ptr<EventLog>& log,
                           const std::string& label, std::string_view selector,
                           Arguments arguments = {})
    {
        auto proxy = connection.remoteProxy([log, label](const Error& error) {
            log->add(label + " error " + error.code +
                     (insideInvalidate ? " inside invalidate" : ""));
        });
        proxy.call(selector, std::move(arguments),
                   [log, label](Arguments) { log->add(label + " reply"); });
    }

    // The order matters: the registry must outlive the runtime's threads, and the runtime the
    // connections.
    test::FixedLaunchServices m_services;
    Runtime m_runtime{Runtime::Options{.threads = 4}};
    std::vector<std::shared_ptr<Connection>> m_connections;
};

} // namespace

TEST_F(IpcConnection, ValuesOfEveryTypeTravelUnchanged)
{
    auto connection = connect(launchableService("values"));
    connection->resume();
    struct Row
    {
        const char* name;
        Arguments arguments;
    };
    const Row rows[] = {
        {"text, integer and true", {std::string("hello"), std::int64_t{42}, true}},
        {"empty text and nil", {std::string(), Nil{}, false}},
        {"smallest integer",
         {std::string("\xF0\x9F\x98\x80"), std::numeric_limits<std::int64_t>::min(), true}},
        {"largest integer", {std::string("x"), std::numeric_limits<std::int64_t>::max(), false}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto outcome = callAndWait(*connection, "values:withReply:", row.arguments);
        ASSERT_TRUE(outcome.reply) << (outcome.error ? outcome.error->message : "timed out");
        EXPECT_EQ(*outcome.reply, row.arguments);
    }

    // Larger than any socket buffer: written and read in many pieces.
    std::string large(8 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>(i * 7919 % 251);
    }
    auto outcome = callAndWait(*connection, "echo:withReply:", {Data{large}});
    ASSERT_TRUE(outcome.reply);
    EXPECT_TRUE(std::get<Data>(outcome.reply->at(0)).bytes == large);
}

TEST_F(IpcConnection, PeerIdentityIsTheLaunchedServiceProcess)
{
    auto connection = connect(launchableService("identity"));
    EXPECT_EQ(connection->processIdentifier(), 0);
    EXPECT_EQ(connection->peerCode(), nullptr);
    connection->resume();
    const auto pid = integerOf(callAndWait(*connection, "processIdentifier:withReply:", {}));
    EXPECT_EQ(connection->processIdentifier(), pid);
    EXPECT_EQ(connection->effectiveUserIdentifier(), ::geteuid());
    ASSERT_NE(connection->peerCode(), nullptr);
    EXPECT_EQ(connection->peerCode()->pid(), pid);
}

TEST_F(IpcConnection, MessagesSentBeforeResumeWaitForIt)
{
    auto connection = connect(launchableService("suspended"));
    auto log = std::make_shared<EventLog>();
    loggedCall(*connection, log, "early", "echo:withReply:", {Data{"x"}});
    // Nothing is sent, nothing ends, until the connection is resumed.
    EXPECT_FALSE(log->waitForCount(1, std::chrono::milliseconds(200)));
    connection->resume();
    ASSERT_TRUE(log->waitForCount(1));
    EXPECT_EQ(log->events(), std::vector<std::string>{"early reply"});
}

TEST_F(IpcConnection, RepliesMayBeGivenLaterFromAnyThread)
{
    auto connection = connect(launchableService("later"));
    connection->resume();
    auto outcome = callAndWait(*connection, "echoLater:withReply:", {Data{"eventually"}});
    ASSERT_TRUE(outcome.reply);
    EXPECT_EQ(std::get<Data>(outcome.reply->at(0)).bytes, "eventually");
}

TEST_F(IpcConnection, OneWayMessagesSentJustBeforeInvalidateStillArrive)
{
    const auto name = launchableService("last-words");
    auto connection = connect(name);
    connection->resume();
    ASSERT_TRUE(callAndWait(*connection, "echo:withReply:", {Data{"request"}}).reply);
    // A cancellation sent right before closing must not be lost with the connection.
    connection->remoteProxy([](const Error&) {}).send("note:", {Data{"cancel 7"}});
    connection->invalidate();

    auto observer = connect(name);
    observer->resume();
    auto notes = callAndWait(*observer, "notes:withReply:", {});
    ASSERT_TRUE(notes.reply);
    EXPECT_EQ(std::get<Data>(notes.reply->at(0)).bytes, "cancel 7");
}

TEST_F(IpcConnection, OneWayMessagesArriveInTheOrderSent)
{
    auto connection = connect(launchableService("order"));
    connection->resume();
    auto proxy = connection->remoteProxy([](const Error&) {});
    std::string expected;
    for (int i = 0; i < 300; ++i) {
        const std::string note = std::to_string(i) + ",";
        expected += note;
        proxy.send("note:", {Data{note}});
    }
    auto outcome = callAndWait(*connection, "notes:withReply:", {});
    ASSERT_TRUE(outcome.reply);
    EXPECT_EQ(std::get<Data>(outcome.reply->at(0)).bytes, expected);
}

TEST_F(IpcConnection, EventsSentBeforeAReplyAreHandledBeforeIt)
{
    auto connection = connect(launchableService("events"));
    auto log = std::make_shared<EventLog>();
    connection->setExportedInterface(test::testClientProtocol());
    connection->setExportedObject(std::make_shared<EventRecorder>(log));
    connection->resume();
    loggedCall(*connection, log, "push", "push:withReply:", {std::int64_t{100}});
    ASSERT_TRUE(log->waitForCount(101));
    const auto events = log->events();
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(events[i], "event " + std::to_string(i));
    }
    EXPECT_EQ(events[100], "push reply");
}

TEST_F(IpcConnection, SlowHandlersPauseReadingWithoutLosingOrReorderingMessages)
{
    // Holds the first event until released, while the service keeps sending.
    class GatedRecorder final : public ExportedObject
    {
    public:
        GatedRecorder(std::shared_ptr<EventLog> log, std::shared_future<void> gate)
            : m_log(std::move(log)), m_gate(std::move(gate))
        {}
        void handleMessage(std::string_view, Arguments arguments, Reply) override
        {
            m_gate.wait();
            m_log->add("event " + std::get<Data>(arguments[0]).bytes);
        }

    private:
        std::shared_ptr<EventLog> m_log;
        std::shared_future<void> m_gate;
    };

    auto custom = options();
    custom.maximumPendingInboundBytes = 1024;
    auto connection = connect(launchableService("backpressure"), custom);
    auto log = std::make_shared<EventLog>();
    std::promise<void> open;
    connection->setExportedInterface(test::testClientProtocol());
    connection->setExportedObject(std::make_shared<GatedRecorder>(log, open.get_future().share()));
    connection->resume();
    constexpr int events = 2000;
    loggedCall(*connection, log, "push", "push:withReply:", {std::int64_t{events}});
    // The service has sent everything it can while the strand is stuck on the first event.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    open.set_value();

    ASSERT_TRUE(log->waitForCount(events + 1));
    const auto recorded = log->events();
    for (int i = 0; i < events; ++i) {
        ASSERT_EQ(recorded[i], "event " + std::to_string(i));
    }
    EXPECT_EQ(recorded[events], "push reply");
}

TEST_F(IpcConnection, HandlersThatBlockHoldUpOnlyTheirOwnConnections)
{
    // Stays in the first event it is given until the gate opens.
    class Gate final : public ExportedObject
    {
    public:
        Gate(std::shared_ptr<EventLog> log, std::shared_future<void> open)
            : m_log(std::move(log)), m_open(std::move(open))
        {}
        void handleMessage(std::string_view, Arguments, Reply) override
        {
            m_log->add("blocked");
            m_open.wait();
        }

    private:
        std::shared_ptr<EventLog> m_log;
        std::shared_future<void> m_open;
    };

    const auto name = launchableService("blocked");
    auto blockedLog = std::make_shared<EventLog>();
    auto repliesLog = std::make_shared<EventLog>();
    std::promise<void> open;
    const auto gate = open.get_future().share();
    // More blocked connections than the runtime has threads in its pool.
    constexpr std::size_t blockedCount = 6;
    for (std::size_t i = 0; i < blockedCount; ++i) {
        auto blocked = connect(name);
        blocked->setExportedInterface(test::testClientProtocol());
        blocked->setExportedObject(std::make_shared<Gate>(blockedLog, gate));
        blocked->resume();
        loggedCall(*blocked, repliesLog, "push", "push:withReply:", {std::int64_t{1}});
    }
    ASSERT_TRUE(blockedLog->waitForCount(blockedCount));

    // Every one of them is stuck in a handler, and yet another connection is served.
    auto other = connect(name);
    other->resume();
    const auto echoed = callAndWait(*other, "echo:withReply:", {Data{"still served"}});
    EXPECT_TRUE(repliesLog->events().empty());
    open.set_value();
    ASSERT_TRUE(echoed.reply) << (echoed.error ? echoed.error->message : "no answer");
    EXPECT_EQ(std::get<Data>(echoed.reply->at(0)).bytes, "still served");

    ASSERT_TRUE(repliesLog->waitForCount(blockedCount));
    for (const auto& event : repliesLog->events()) {
        EXPECT_EQ(event, "push reply");
    }
}

TEST_F(IpcConnection, ReplyReleasedUnansweredEndsTheCallWithReplyDropped)
{
    auto connection = connect(launchableService("dropped"));
    connection->resume();
    auto dropped = callAndWait(*connection, "dropReply:withReply:", {});
    ASSERT_TRUE(dropped.error);
    EXPECT_EQ(dropped.error->code, "reply_dropped");
    EXPECT_FALSE(dropped.reply);
    // The connection is unharmed.
    auto echoed = callAndWait(*connection, "echo:withReply:", {Data{"still here"}});
    ASSERT_TRUE(echoed.reply);
}

TEST_F(IpcConnection, ServiceEndingAfterAcceptInterruptsAndTheNextMessageRelaunchesIt)
{
    auto connection = connect(launchableService("relaunch"));
    auto log = std::make_shared<EventLog>();
    logConnectionEnds(*connection, log);
    connection->resume();
    const auto first = integerOf(callAndWait(*connection, "processIdentifier:withReply:", {}));

    connection->remoteProxy([](const Error&) {}).send("exit:", {std::int64_t{0}});
    ASSERT_TRUE(log->waitForCount(1));
    EXPECT_EQ(log->events(), std::vector<std::string>{"interrupted"});

    const auto second = integerOf(callAndWait(*connection, "processIdentifier:withReply:", {}));
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(connection->processIdentifier(), second);
    EXPECT_EQ(log->events(), std::vector<std::string>{"interrupted"});

    // The service that ended was reaped by the runtime that launched it, not left a zombie.
    const auto ended = std::filesystem::path("/proc") / std::to_string(first);
    for (int i = 0; i < 1000 && std::filesystem::exists(ended); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(std::filesystem::exists(ended));
}

TEST_F(IpcConnection, ServiceEndingBeforeItAcceptsIsConnectedToAgainAndRelaunched)
{
    // The first instance ends on the client's HELLO, as one on its way out (idle exit, restart)
    // does with a client that reached it just before; the one launched next serves.
    const auto marker = test::scratchDirectory() / "first-instance-ended";
    auto connection =
        connect(launchableService("leaving", {"--exit-before-accepting-unless", marker.string()}));
    auto log = std::make_shared<EventLog>();
    logConnectionEnds(*connection, log);
    connection->resume();
    auto outcome = callAndWait(*connection, "echo:withReply:", {Data{"still here"}});
    ASSERT_TRUE(outcome.reply) << (outcome.error ? outcome.error->message : "timed out");
    EXPECT_EQ(std::get<Data>(outcome.reply->at(0)).bytes, "still here");
    EXPECT_TRUE(std::filesystem::exists(marker)) << "the first instance ended before accepting";
    EXPECT_EQ(log->events(), std::vector<std::string>{}) << "neither interrupted nor invalidated";
}

namespace {

bool processEnds(std::int64_t pid)
{
    const auto entry = std::filesystem::path("/proc") / std::to_string(pid);
    for (int i = 0; i < 2000 && std::filesystem::exists(entry); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !std::filesystem::exists(entry);
}

} // namespace

TEST_F(IpcConnection, LaunchedServiceLeavesWhenIdleAndTheNextClientRelaunchesIt)
{
    const auto name = launchableService("idle", {"--idle-exit-ms", "100"});
    auto first = connect(name);
    first->resume();
    const auto firstPid = integerOf(callAndWait(*first, "processIdentifier:withReply:", {}));
    first->invalidate();
    EXPECT_TRUE(processEnds(firstPid)) << "the service stayed after its last client left";

    auto second = connect(name);
    second->resume();
    const auto secondPid = integerOf(callAndWait(*second, "processIdentifier:withReply:", {}));
    EXPECT_GT(secondPid, 0);
    EXPECT_NE(secondPid, firstPid);
}

TEST_F(IpcConnection, AnIdleServiceWhoseSocketFolderIsGoneLeaves)
{
    auto connection = connect(launchableService("orphaned", {"--idle-exit-ms", "50"}));
    connection->resume();
    const auto pid = integerOf(callAndWait(*connection, "processIdentifier:withReply:", {}));
    // As a session's or a test run's cleanup removes it; moved aside so that the test's own
    // cleanup finds it again.
    const auto folder = test::socketDirectoryForTests();
    const auto aside = folder.parent_path() / "sockets-aside";
    std::filesystem::rename(folder, aside);
    connection->invalidate();
    const bool ended = processEnds(pid);
    std::filesystem::rename(aside, folder);
    EXPECT_TRUE(ended) << "a service no client can reach stayed";
}

TEST_F(IpcConnection, ServiceWithAnOpenConnectionNeverLeaves)
{
    auto connection = connect(launchableService("held", {"--idle-exit-ms", "50"}));
    auto log = std::make_shared<EventLog>();
    logConnectionEnds(*connection, log);
    connection->resume();
    const auto first = integerOf(callAndWait(*connection, "processIdentifier:withReply:", {}));
    // Many idle periods with a connection open and no message on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(integerOf(callAndWait(*connection, "processIdentifier:withReply:", {})), first);
    EXPECT_EQ(log->events(), std::vector<std::string>{});
}

TEST_F(IpcConnection, ClientsArrivingWhileTheServiceLeavesAreServed)
{
    // With an idle period of a millisecond the service leaves between almost every two
    // clients, so some of them reach it while it is closing.
    const auto name = launchableService("leaving-idle", {"--idle-exit-ms", "1"});
    std::set<std::int64_t> instances;
    for (int i = 0; i < 40; ++i) {
        // Pauses of 0-4 ms meet the leaving instance at different moments.
        std::this_thread::sleep_for(std::chrono::microseconds(1000 * (i % 5)));
        auto connection = connect(name);
        connection->resume();
        auto outcome = callAndWait(*connection, "processIdentifier:withReply:", {});
        ASSERT_TRUE(outcome.reply)
            << "client " << i << ": " << (outcome.error ? outcome.error->message : "timed out");
        instances.insert(std::get<std::int64_t>(outcome.reply->at(0)));
        connection->invalidate();
    }
    EXPECT_GT(instances.size(), 1u) << "the service never left between clients";
}

TEST_F(IpcConnection, EveryOutstandingCallEndsOnceAfterTheInterruptionHandler)
{
    auto connection = connect(launchableService("outstanding"));
    auto log = std::make_shared<EventLog>();
    logConnectionEnds(*connection, log);
    connection->resume();
    (void)integerOf(callAndWait(*connection, "processIdentifier:withReply:", {}));

    constexpr int calls = 20;
    for (int i = 0; i < calls; ++i) {
        loggedCall(*connection, log, "call " + std::to_string(i), "holdReply:withReply:");
    }
    connection->remoteProxy([](const Error&) {}).send("exit:", {std::int64_t{0}});
    ASSERT_TRUE(log->waitForCount(1 + calls));

    // Anything still queued for the strand runs before the invalidation handler.
    connection->invalidate();
    ASSERT_TRUE(log->waitForCount(2 + calls));
    const auto events = log->events();
    ASSERT_EQ(events.size(), std::size_t{2 + calls});
    EXPECT_EQ(events.front(), "interrupted");
    EXPECT_EQ(events.back(), "invalidated");
    for (int i = 0; i < calls; ++i) {
        const std::string expected = "call " + std::to_string(i) + " error connection_interrupted";
        EXPECT_EQ(std::count(events.begin(), events.end(), expected), 1) << expected;
    }
}

TEST_F(IpcConnection, InvalidateCallsNoHandlerAndEndsCallsAfterTheInvalidationHandler)
{
    auto connection = connect(launchableService("invalidate"));
    auto log = std::make_shared<EventLog>();
    logConnectionEnds(*connection, log);
    connection->resume();
    (void)integerOf(callAndWait(*connection, "processIdentifier:withReply:", {}));
    for (int i = 0; i < 5; ++i) {
        loggedCall(*connection, log, "call", "holdReply:withReply:");
    }

    insideInvalidate = true;
    connection->invalidate();
    insideInvalidate = false;

    ASSERT_TRUE(log->waitForCount(6));
    const auto events = log->events();
    EXPECT_EQ(events.front(), "invalidated");
    for (std::size_t i = 1; i < events.size(); ++i) {
        EXPECT_EQ(events[i], "call error connection_invalid");
    }

    // Later messages fail at once, through their error handlers.
    auto late = callAndWait(*connection, "echo:withReply:", {Data{"x"}});
    ASSERT_TRUE(late.error);
    EXPECT_EQ(late.error->code, "connection_invalid");
    EXPECT_EQ(connection->processIdentifier(), 0);
    EXPECT_TRUE(connection->hasConnected()) << "it reached its service before it ended";
}

TEST_F(IpcConnection, InvalidateFromInsideAHandlerLeavesTheOtherHandlersForLater)
{
    auto connection = connect(launchableService("reentrant"));
    auto log = std::make_shared<EventLog>();
    logConnectionEnds(*connection, log);
    connection->resume();
    loggedCall(*connection, log, "held", "holdReply:withReply:");
    std::weak_ptr<Connection> weak = connection;
    connection->remoteProxy([](const Error&) {})
        .call("echo:withReply:", {Data{"x"}}, [log, weak](Arguments) {
            log->add("echo reply");
            insideInvalidate = true;
            if (auto self = weak.lock()) {
                self->invalidate();
            }
            insideInvalidate = false;
        });
    ASSERT_TRUE(log->waitForCount(3));
    EXPECT_EQ(log->events(), (std::vector<std::string>{"echo reply", "invalidated",
                                                       "held error connection_invalid"}));
}

TEST_F(IpcConnection, RefusedConnectionIsInvalidated)
{
    auto connection = connect(launchableService("refused", {"--refuse"}));
    auto log = std::make_shared<EventLog>();
    logConnectionEnds(*connection, log);
    connection->resume();
    auto refused = callAndWait(*connection, "echo:withReply:", {Data{"x"}});
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code, "connection_invalid");
    ASSERT_TRUE(log->waitForCount(1));
    EXPECT_EQ(log->events(), std::vector<std::string>{"invalidated"});

    // Final: nothing reconnects.
    auto again = callAndWait(*connection, "echo:withReply:", {Data{"x"}});
    ASSERT_TRUE(again.error);
    EXPECT_EQ(again.error->code, "connection_invalid");
    EXPECT_EQ(log->events(), std::vector<std::string>{"invalidated"});
    EXPECT_FALSE(connection->hasConnected()) << "the service never accepted it";
}

TEST_F(IpcConnection, ServiceNobodyRegisteredIsInvalidated)
{
    auto connection = connect(test::uniqueServiceName("unregistered"));
    connection->resume();
    auto outcome = callAndWait(*connection, "echo:withReply:", {Data{"x"}});
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, "connection_invalid");
    EXPECT_NE(outcome.error->message.find("not running"), std::string::npos)
        << outcome.error->message;
    EXPECT_FALSE(connection->hasConnected());
}

TEST_F(IpcConnection, ProgramOutsideABundleCannotReachAppServices)
{
    auto connection = Connection::toService(QUORVEL_IPC_TEST_SERVICE_NAME, options());
    m_connections.push_back(connection);
    connection->setRemoteInterface(test::testServiceProtocol());
    connection->resume();
    auto outcome = callAndWait(*connection, "echo:withReply:", {Data{"x"}});
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, "connection_invalid");
    EXPECT_NE(outcome.error->message.find("not inside an app bundle"), std::string::npos)
        << outcome.error->message;
}

TEST_F(IpcConnection, AppEmbeddedServiceIsLaunchedFromTheClientsOwnBundle)
{
    const std::string client =
        std::string(QUORVEL_IPC_TEST_BUNDLE) + "/Contents/MacOS/ipc-test-client";
    auto echoed = test::runProgram(
        client, {"--service", QUORVEL_IPC_TEST_SERVICE_NAME, "--echo", "from the bundle"});
    ASSERT_TRUE(echoed.finished);
    EXPECT_EQ(echoed.exitStatus, 0);
    EXPECT_EQ(echoed.output, "echo from the bundle\n");

    // The service reads the client's signing identifier from the client's running code.
    auto identified =
        test::runProgram(client, {"--service", QUORVEL_IPC_TEST_SERVICE_NAME, "--peer-identifier"});
    ASSERT_TRUE(identified.finished);
    EXPECT_EQ(identified.output, "peer app.quorvel.ipc-test-client\n");
}

TEST_F(IpcConnection, ClientsConnectingAtOnceShareOneLaunch)
{
    const auto name = launchableService("together");
    std::vector<std::shared_ptr<Connection>> connections;
    for (int i = 0; i < 8; ++i) {
        connections.push_back(connect(name));
    }
    std::vector<std::int64_t> pids(connections.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < connections.size(); ++i) {
        threads.emplace_back([&, i] {
            connections[i]->resume();
            pids[i] = integerOf(callAndWait(*connections[i], "processIdentifier:withReply:", {}));
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (auto pid : pids) {
        EXPECT_EQ(pid, pids.front());
    }
    EXPECT_GT(pids.front(), 0);
}

TEST_F(IpcConnection, StaleSocketIsReplacedByALaunch)
{
    const auto name = launchableService("stale");
    auto endpoint = machServiceEndpoint(name, m_services);
    ASSERT_TRUE(endpoint);
    // A service that ended without cleaning up leaves its socket file behind.
    ASSERT_TRUE(listenOn(endpoint->socketPath, 1));
    ASSERT_TRUE(std::filesystem::exists(endpoint->socketPath));

    auto connection = connect(name);
    connection->resume();
    EXPECT_GT(integerOf(callAndWait(*connection, "processIdentifier:withReply:", {})), 0);
}

// The session's variables reach a launched service, but only where the launcher's own minimal
// environment has no entry of that name.
TEST_F(IpcConnection, ALaunchedServiceGetsTheSessionVariablesItLacks)
{
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        GTEST_SKIP() << "needs HOME, which the launcher passes on";
    }
    const std::string environment =
        launchedEnvironment("session", {"DISPLAY=:5", "HOME=/session-home", "NOT_AN_ENTRY"});
    EXPECT_NE(environment.find("\nDISPLAY=:5\n"), std::string::npos) << environment;
    EXPECT_NE(environment.find("\nHOME=" + std::string(home) + "\n"), std::string::npos);
    EXPECT_EQ(environment.find("/session-home"), std::string::npos);
    EXPECT_EQ(environment.find("NOT_AN_ENTRY"), std::string::npos);
}

// Of the launcher's own QUORVEL_* variables a launched service gets only those services read,
// by name: a secret of the launching process (the core's handshake token) never reaches it.
TEST_F(IpcConnection, ALaunchedServiceKeepsNothingOfItsLaunchersProcess)
{
    // What a careless launcher holds: a descriptor open across exec, a working folder of its
    // own and a umask that lets everyone read everything.
    const auto folder =
        std::filesystem::temp_directory_path() / ("quorvel-launcher-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto marker = folder / "held-open";
    std::ofstream(marker) << "x";
    const int held = ::open(marker.c_str(), O_RDONLY); // not close-on-exec, on purpose
    ASSERT_GE(held, 0);
    ASSERT_EQ(::dup2(held, 251), 251);
    ::close(held);
    const auto previousDirectory = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    const mode_t previousMask = ::umask(0);

    auto connection = connect(launchableService("clean"));
    connection->resume();
    const auto pid = integerOf(callAndWait(*connection, "processIdentifier:withReply:", {}));

    ::umask(previousMask);
    std::filesystem::current_path(previousDirectory);
    ::close(251);
    ASSERT_GT(pid, 0);
    const std::string proc = "/proc/" + std::to_string(pid);
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd"), "/");
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
        std::error_code ignored;
        EXPECT_NE(std::filesystem::read_symlink(entry.path(), ignored), marker)
            << "the service holds the launcher's descriptor as " << entry.path().filename();
    }
    std::ifstream status(proc + "/status");
    std::string line;
    std::string umask;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            umask = line.substr(line.find_first_not_of(" \t", 6));
        }
    }
    EXPECT_EQ(umask, "0077");
    std::filesystem::remove_all(folder);
}

TEST_F(IpcConnection, ALaunchedServiceGetsOnlyTheSettingsItReads)
{
    struct Variable
    {
        const char* name;
        const char* value;
        bool passed;
    };
    const Variable variables[] = {
        {"QUORVEL_CORE_BOOTSTRAP_TOKEN", "secret-token-of-the-core-0123456789", false},
        {"QUORVEL_APP_RESOURCES_PATH", "/some/Quorvel.app/Contents/Resources", false},
        {"QUORVEL_KEYCHAIN_DIR", "/some/keychain", false},
        {"QUORVEL_ANYTHING", "else", false},
        {"QUORVEL_EVENTSTORE_HOME", "/some/store", true},
        {"QUORVEL_BROKER_IDLE_EXIT_MS", "300", true},
        {"QUORVEL_BROKER_TEST_ADMISSION", "clients=8", true},
    };
    const std::string testRoot = "/tmp/quorvel-launch-test-root";
    struct Restore
    {
        std::vector<std::pair<std::string, std::optional<std::string>>> saved;
        void set(const std::string& name, const std::string& value)
        {
            const char* previous = std::getenv(name.c_str());
            saved.emplace_back(name,
                               previous ? std::optional<std::string>(previous) : std::nullopt);
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        ~Restore()
        {
            for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
                if (it->second) {
                    ::setenv(it->first.c_str(), it->second->c_str(), 1);
                } else {
                    ::unsetenv(it->first.c_str());
                }
            }
        }
    } restore;
    for (const auto& variable : variables) {
        restore.set(variable.name, variable.value);
    }
    restore.set("QUORVEL_TEST_ROOT", testRoot);
    // Development builds pass the test root on; official builds neither read nor pass it.
    const bool testRootPassed = quorvel::foundation::testRootEnvironmentEntry().has_value();

    const std::string environment = launchedEnvironment("settings", {});
    for (const auto& variable : variables) {
        SCOPED_TRACE(variable.name);
        const std::string entry = "\n" + std::string(variable.name) + "=";
        EXPECT_EQ(environment.find(entry + variable.value + "\n") != std::string::npos,
                  variable.passed)
            << environment;
        if (!variable.passed) {
            EXPECT_EQ(environment.find(variable.value), std::string::npos) << environment;
        }
    }
    EXPECT_NE(environment.find("\nLISTEN_FDS=1\n"), std::string::npos) << environment;
    EXPECT_NE(
        environment.find("\nQUORVEL_IPC_DIR=" + std::string(std::getenv("QUORVEL_IPC_DIR")) + "\n"),
        std::string::npos)
        << environment;
    EXPECT_EQ(environment.find("\nQUORVEL_TEST_ROOT=" + testRoot + "\n") != std::string::npos,
              testRootPassed)
        << environment;
}

TEST_F(IpcConnection, SomethingOtherThanASocketInItsPlaceIsLeftAlone)
{
    const auto name = launchableService("squatted");
    auto endpoint = machServiceEndpoint(name, m_services);
    ASSERT_TRUE(endpoint);
    std::ofstream(endpoint->socketPath) << "not a socket";

    auto connection = connect(name);
    connection->resume();
    auto outcome = callAndWait(*connection, "echo:withReply:", {Data{"x"}});
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, "connection_invalid");
    EXPECT_TRUE(std::filesystem::is_regular_file(endpoint->socketPath));
}

TEST_F(IpcConnection, ServiceClosesConnectionsThatBreakTheProtocol)
{
    const auto name = launchableService("strict");
    auto healthy = connect(name);
    healthy->resume();
    ASSERT_GT(integerOf(callAndWait(*healthy, "processIdentifier:withReply:", {})), 0);
    auto endpoint = machServiceEndpoint(name, m_services);
    ASSERT_TRUE(endpoint);

    const std::string callHeader = std::string(1, static_cast<char>(wire::Kind::Call));
    struct Row
    {
        const char* name;
        bool afterHandshake;
        std::string bytes;
    };
    const Row rows[] = {
        {"zero length before HELLO", false, u32(0)},
        {"length above the limit before HELLO", false, u32(0xFFFFFFFF)},
        {"a first frame larger than any HELLO, only announced", false,
         u32(wire::maximumHelloBodyBytes + 1) + "xxxx"},
        {"HELLO followed by more before ACCEPT", false,
         test::frameOf(wire::Hello{wire::protocolVersion, name}) + u32(1)},
        {"HELLO for another service", false,
         test::frameOf(wire::Hello{wire::protocolVersion, "app.quorvel.someone-else"})},
        {"HELLO of another version", false, test::frameOf(wire::Hello{99, name})},
        {"CALL before HELLO", false, test::frameOf(wire::Call{1, "echo:withReply:", {Data{"x"}}})},
        {"zero length", true, u32(0)},
        {"length above the limit", true, u32(wire::maximumBodyBytes + 1) + "xxxx"},
        {"unknown kind", true, framed("\x09")},
        {"undeclared selector", true, test::frameOf(wire::Call{1, "steal:withReply:", {}})},
        {"arguments of the wrong type", true,
         test::frameOf(wire::Call{1, "echo:withReply:", {std::string("text, not data")}})},
        {"too many arguments", true,
         test::frameOf(wire::Call{1, "echo:withReply:", {Data{"x"}, Data{"y"}}})},
        {"one-way message to a selector that replies", true,
         test::frameOf(wire::Call{0, "echo:withReply:", {Data{"x"}}})},
        {"call expecting a reply from a one-way selector", true,
         test::frameOf(wire::Call{5, "note:", {Data{"x"}}})},
        {"trailing bytes", true,
         framed(bodyOf(wire::Call{1, "echo:withReply:", {Data{"x"}}}) + "!")},
        {"a second HELLO", true, test::frameOf(wire::Hello{wire::protocolVersion, name})},
        {"ACCEPT from the client", true, test::frameOf(wire::Accept{})},
        {"reply to no call", true, test::frameOf(wire::Reply{77, {Data{"x"}}})},
        {"dropped reply for no call", true, test::frameOf(wire::ReplyDropped{77})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto fd = test::rawConnect(endpoint->socketPath);
        ASSERT_TRUE(fd) << fd.error().message;
        if (row.afterHandshake) {
            ASSERT_TRUE(test::greetService(fd->get(), name));
        }
        ASSERT_TRUE(test::writeAll(fd->get(), row.bytes));
        EXPECT_TRUE(test::waitForClose(fd->get()));
    }

    // None of it disturbed the service or its other clients.
    auto outcome = callAndWait(*healthy, "echo:withReply:", {Data{"still fine"}});
    ASSERT_TRUE(outcome.reply);
}

TEST_F(IpcConnection, ClientsThatHaveNotSaidHelloCostNoThreadAndCannotCrowdOthersOut)
{
    const auto name = launchableService("crowded");
    auto healthy = connect(name);
    healthy->resume();
    const auto pid = integerOf(callAndWait(*healthy, "processIdentifier:withReply:", {}));
    ASSERT_GT(pid, 0);
    auto endpoint = machServiceEndpoint(name, m_services);
    ASSERT_TRUE(endpoint);

    // Far more silent clients than may wait at once.
    constexpr int silentClients = 300;
    std::vector<quorvel::UniqueFd> silent;
    for (int i = 0; i < silentClients; ++i) {
        // The backlog is short: a connect waits until the service has taken the ones before.
        auto fd = test::rawConnect(endpoint->socketPath);
        const auto deadline = std::chrono::steady_clock::now() + test::rawWait;
        while (!fd && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            fd = test::rawConnect(endpoint->socketPath);
        }
        ASSERT_TRUE(fd) << fd.error().message;
        silent.push_back(std::move(*fd));
    }
    // Accepted after all of them (one backlog, in order): a new client is still served.
    auto late = connect(name);
    late->resume();
    ASSERT_TRUE(callAndWait(*late, "echo:withReply:", {Data{"late"}}).reply);
    ASSERT_TRUE(callAndWait(*healthy, "echo:withReply:", {Data{"healthy"}}).reply);

    // The ones that waited longest made room, long before any time limit.
    EXPECT_TRUE(test::waitForClose(silent.front().get()));
    // No thread per silent client: two clients, the pool and a few of the runtime's own.
    int threads = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        ++threads;
    }
    EXPECT_LT(threads, 40);
}

TEST_F(IpcConnection, ClientsHoldingEveryPlaceMakeRoomForEachNewcomer)
{
    const auto name = launchableService("held");
    auto healthy = connect(name);
    healthy->resume();
    ASSERT_TRUE(callAndWait(*healthy, "echo:withReply:", {Data{"first"}}).reply);
    auto endpoint = machServiceEndpoint(name, m_services);
    ASSERT_TRUE(endpoint);

    // As many silent clients as there are places, held open.
    constexpr int places = 64;
    std::vector<quorvel::UniqueFd> silent;
    for (int i = 0; i < places; ++i) {
        auto fd = test::rawConnect(endpoint->socketPath);
        ASSERT_TRUE(fd) << fd.error().message;
        silent.push_back(std::move(*fd));
    }
    // Each newcomer that greets is answered, every one taking the place of a silent client;
    // none is closed for the room it made.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto fd = test::rawConnect(endpoint->socketPath);
        ASSERT_TRUE(fd) << fd.error().message;
        EXPECT_TRUE(test::greetService(fd->get(), name));
    }
    // A client of the IPC layer, without reconnecting, is served as well.
    auto late = connect(name);
    late->resume();
    EXPECT_TRUE(callAndWait(*late, "echo:withReply:", {Data{"late"}}).reply);
    EXPECT_TRUE(test::waitForClose(silent.front().get()));
}

// A client that sends a few bytes of a HELLO and stops holds a place as a silent one does, and
// is no more than silent as a newcomer: it does not take the place of a client whose HELLO is
// still on its way.
TEST_F(IpcConnection, PartOfAHelloNeitherKeepsAPlaceNorTakesOne)
{
    const auto name = launchableService("partial");
    auto healthy = connect(name);
    healthy->resume();
    ASSERT_TRUE(callAndWait(*healthy, "echo:withReply:", {Data{"first"}}).reply);
    auto endpoint = machServiceEndpoint(name, m_services);
    ASSERT_TRUE(endpoint);
    const std::string part = test::frameOf(wire::Hello{wire::protocolVersion, name}).substr(0, 3);

    // Every place but one is held by a client that sent three bytes of a frame's header.
    constexpr int places = 64;
    std::vector<quorvel::UniqueFd> partial;
    for (int i = 0; i < places - 1; ++i) {
        auto fd = test::rawConnect(endpoint->socketPath);
        ASSERT_TRUE(fd) << fd.error().message;
        ASSERT_TRUE(test::writeAll(fd->get(), part));
        partial.push_back(std::move(*fd));
    }
    // The last place: a client whose HELLO has not come yet.
    auto slow = test::rawConnect(endpoint->socketPath);
    ASSERT_TRUE(slow) << slow.error().message;
    // Newcomers with part of a HELLO each: none of them takes the slow client's place.
    for (int i = 0; i < 8; ++i) {
        auto fd = test::rawConnect(endpoint->socketPath);
        ASSERT_TRUE(fd) << fd.error().message;
        ASSERT_TRUE(test::writeAll(fd->get(), part));
        partial.push_back(std::move(*fd));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(test::greetService(slow->get(), name));

    // Every place held by part of a HELLO again. The slow client's place is given back a moment
    // after its answer: a filler that came before that waited outside the places and was closed,
    // so fillers come until one keeps a place.
    std::vector<quorvel::UniqueFd> fillers;
    for (bool placed = false; !placed;) {
        ASSERT_LT(fillers.size(), 20U) << "no filler kept a place";
        auto filler = test::rawConnect(endpoint->socketPath);
        ASSERT_TRUE(filler) << filler.error().message;
        ASSERT_TRUE(test::writeAll(filler->get(), part));
        placed = !test::waitForClose(filler->get(), std::chrono::milliseconds(1000));
        fillers.push_back(std::move(*filler));
    }
    // A newcomer whose whole HELLO is there takes one, at once.
    auto fd = test::rawConnect(endpoint->socketPath);
    ASSERT_TRUE(fd) << fd.error().message;
    EXPECT_TRUE(test::greetService(fd->get(), name));
    EXPECT_TRUE(test::waitForClose(partial.front().get()));
}

// One process's clients take at most its share of the service; another program is served all
// the same.
TEST_F(IpcConnection, OneProcessTakesNoMoreThanItsShareOfClients)
{
    const auto name = launchableService("share", {"--clients-per-process", "16"});
    auto first = connect(name);
    first->resume();
    ASSERT_TRUE(callAndWait(*first, "echo:withReply:", {Data{"first"}}).reply);
    auto endpoint = machServiceEndpoint(name, m_services);
    ASSERT_TRUE(endpoint);
    // Greeted and answered, each stays connected: sixteen with the first.
    std::vector<quorvel::UniqueFd> held;
    for (int i = 0; i < 15; ++i) {
        auto fd = test::rawConnect(endpoint->socketPath);
        ASSERT_TRUE(fd) << fd.error().message;
        ASSERT_TRUE(test::greetService(fd->get(), name)) << i;
        held.push_back(std::move(*fd));
    }
    auto extra = test::rawConnect(endpoint->socketPath);
    ASSERT_TRUE(extra) << extra.error().message;
    EXPECT_TRUE(test::waitForClose(extra->get()));

    auto other = test::runProgram(QUORVEL_IPC_TEST_CLIENT, {"--mach", name, "--echo", "other"});
    ASSERT_TRUE(other.finished);
    EXPECT_EQ(other.output, "echo other\n");

    // A client that leaves gives its process's place back.
    held.pop_back();
    std::optional<quorvel::UniqueFd> again;
    for (int tries = 0; tries < 200 && !again; ++tries) {
        auto fd = test::rawConnect(endpoint->socketPath);
        ASSERT_TRUE(fd) << fd.error().message;
        if (test::greetService(fd->get(), name, std::chrono::milliseconds(500))) {
            again = std::move(*fd);
        }
    }
    EXPECT_TRUE(again);
}

namespace {

// A call written by hand on a raw connection; with `awaitReply`, true once its reply is read.
bool rawCall(int fd, std::uint64_t sequence, const std::string& selector, bool awaitReply)
{
    if (!test::writeAll(fd, test::frameOf(wire::Call{sequence, selector, {}}))) {
        return false;
    }
    if (!awaitReply) {
        return true;
    }
    auto body = test::readBody(fd);
    if (!body) {
        return false;
    }
    auto message = wire::decodeBody(*body);
    return message && std::holds_alternative<wire::Reply>(*message);
}

bool isClosed(int fd)
{
    return test::waitForClose(fd, std::chrono::milliseconds(0));
}

} // namespace

// Every client the service may hold is answered and connected: a newcomer of another program
// takes the place of the one idle longest, whether it introduced itself or not, and never of one
// at work; when every one is at work, the newcomer is closed and they all go on. A program that
// holds an idle place itself gets no other.
TEST_F(IpcConnection, AFullServiceEndsItsLongestIdleClientForANewcomer)
{
    enum class Act
    {
        Admit,     // a new client: HELLO, ACCEPT, then silence
        Call,      // the client calls and reads the reply
        Introduce, // the client completes the test protocol's handshake
        Hold,      // the client calls, and the service holds the reply
    };
    struct Step
    {
        Act act;
        std::size_t client = 0;
    };
    enum class Newcomer
    {
        OtherProgram, // the test client program
        ThisProcess,  // the one that holds the clients
    };
    struct Row
    {
        const char* name;
        std::vector<Step> steps;
        Newcomer newcomer;
        // The client that made room; none: the newcomer was closed.
        std::optional<std::size_t> madeRoom;
    };
    const Step admit{Act::Admit};
    const Row rows[] = {
        {"silent since they were answered",
         {admit, admit, admit, admit},
         Newcomer::OtherProgram,
         0},
        {"one that called since is not idle longest",
         {admit, admit, admit, admit, {Act::Call, 0}},
         Newcomer::OtherProgram,
         1},
        {"introduced or not, the one idle longest",
         {admit, {Act::Introduce, 0}, admit, {Act::Introduce, 1}, admit, admit},
         Newcomer::OtherProgram,
         0},
        {"never one at work",
         {admit, admit, admit, admit, {Act::Hold, 0}, {Act::Hold, 1}, {Act::Hold, 2}},
         Newcomer::OtherProgram,
         3},
        {"every one at work",
         {admit,
          admit,
          admit,
          admit,
          {Act::Hold, 0},
          {Act::Hold, 1},
          {Act::Hold, 2},
          {Act::Hold, 3}},
         Newcomer::OtherProgram,
         std::nullopt},
        {"the program holding idle places",
         {admit, admit, admit, admit},
         Newcomer::ThisProcess,
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Five clients in all: the one that launches the service stays at work throughout.
        const auto name = launchableService("full", {"--clients", "5"});
        auto first = connect(name);
        first->resume();
        auto held = first->remoteProxy([](const Error&) {});
        held.call("holdReply:withReply:", {}, [](Arguments) {});
        ASSERT_TRUE(callAndWait(*first, "echo:withReply:", {Data{"first"}}).reply);
        auto endpoint = machServiceEndpoint(name, m_services);
        ASSERT_TRUE(endpoint);

        std::vector<quorvel::UniqueFd> clients;
        std::uint64_t sequence = 0;
        for (const auto& step : row.steps) {
            if (step.act == Act::Admit) {
                auto fd = test::rawConnect(endpoint->socketPath);
                ASSERT_TRUE(fd) << fd.error().message;
                ASSERT_TRUE(test::greetService(fd->get(), name));
                clients.push_back(std::move(*fd));
                continue;
            }
            const int fd = clients.at(step.client).get();
            if (step.act == Act::Hold) {
                ASSERT_TRUE(rawCall(fd, ++sequence, "holdReply:withReply:", false));
                // Answered in order: once this reply is in, the held call has been handled.
                ASSERT_TRUE(rawCall(fd, ++sequence, "processIdentifier:withReply:", true));
            } else {
                ASSERT_TRUE(rawCall(fd, ++sequence,
                                    step.act == Act::Call ? "processIdentifier:withReply:"
                                                          : "introduce:withReply:",
                                    true));
            }
        }

        bool served = false;
        if (row.newcomer == Newcomer::OtherProgram) {
            auto other =
                test::runProgram(QUORVEL_IPC_TEST_CLIENT, {"--mach", name, "--echo", "newcomer"});
            served = other.finished && other.output == "echo newcomer\n";
        } else {
            auto newcomer = connect(name);
            newcomer->resume();
            served =
                callAndWait(*newcomer, "echo:withReply:", {Data{"newcomer"}}).reply.has_value();
        }
        EXPECT_EQ(served, row.madeRoom.has_value());
        // The room was made as the newcomer was accepted, before it was answered.
        for (std::size_t i = 0; i < clients.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(isClosed(clients[i].get()), row.madeRoom == i);
        }
        EXPECT_TRUE(callAndWait(*first, "echo:withReply:", {Data{"still served"}}).reply);
    }
}

// A client must introduce itself within the time the service sets; one that has done so stays,
// however long it is idle, and one that only called otherwise is ended as a silent one is.
TEST_F(IpcConnection, AClientThatDoesNotIntroduceItselfInTimeIsEnded)
{
    const auto name = launchableService("introduced", {"--introduction-ms", "200"});
    auto first = connect(name);
    first->resume();
    ASSERT_TRUE(callAndWait(*first, "introduce:withReply:", {}).reply);
    auto endpoint = machServiceEndpoint(name, m_services);
    ASSERT_TRUE(endpoint);

    auto admitted = [&] {
        auto fd = test::rawConnect(endpoint->socketPath);
        EXPECT_TRUE(fd && test::greetService(fd->get(), name));
        return fd ? std::move(*fd) : quorvel::UniqueFd();
    };
    // Answered in this order, so each one's time runs out after the one before's.
    auto introduced = admitted();
    ASSERT_TRUE(rawCall(introduced.get(), 1, "introduce:withReply:", true));
    auto silent = admitted();
    auto calling = admitted();
    ASSERT_TRUE(rawCall(calling.get(), 1, "processIdentifier:withReply:", true));

    EXPECT_TRUE(test::waitForClose(silent.get()));
    EXPECT_TRUE(test::waitForClose(calling.get()));
    EXPECT_TRUE(rawCall(introduced.get(), 2, "processIdentifier:withReply:", true));
    EXPECT_TRUE(callAndWait(*first, "echo:withReply:", {Data{"still served"}}).reply);
}

namespace {

// `clients` raw connections to the service, each with its HELLO sent; fewer when one could not
// be made or sent.
std::vector<quorvel::UniqueFd> helloBurst(const ServiceEndpoint& endpoint, const std::string& name,
                                          int clients)
{
    const std::string hello = test::frameOf(wire::Hello{wire::protocolVersion, name});
    std::vector<quorvel::UniqueFd> burst;
    for (int i = 0; i < clients; ++i) {
        auto fd = test::rawConnect(endpoint.socketPath);
        if (!fd || !test::writeAll(fd->get(), hello)) {
            break;
        }
        burst.push_back(std::move(*fd));
    }
    return burst;
}

// How many of the connections were answered ACCEPT.
int acceptedOf(const std::vector<quorvel::UniqueFd>& burst)
{
    int accepted = 0;
    for (const auto& fd : burst) {
        auto body = test::readBody(fd.get());
        if (!body) {
            continue;
        }
        auto message = wire::decodeBody(*body);
        accepted += message && std::holds_alternative<wire::Accept>(*message) ? 1 : 0;
    }
    return accepted;
}

} // namespace

TEST_F(IpcConnection, ABurstOfClientsLargerThanThePlacesIsServedWhole)
{
    const auto name = launchableService("burst");
    auto healthy = connect(name);
    healthy->resume();
    const auto pid =
        static_cast<pid_t>(integerOf(callAndWait(*healthy, "processIdentifier:withReply:", {})));
    ASSERT_GT(pid, 0);
    auto endpoint = machServiceEndpoint(name, m_services);
    ASSERT_TRUE(endpoint);

    // Stopped, the service takes none of them before all are in its backlog with their HELLO
    // sent: it then finds more clients than it has places for, every one of them real.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    constexpr int clients = 100;
    std::vector<quorvel::UniqueFd> burst = helloBurst(*endpoint, name, clients);
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    ASSERT_EQ(burst.size(), std::size_t(clients));

    // None of them was closed to make room: each is answered ACCEPT.
    EXPECT_EQ(acceptedOf(burst), clients);
    ASSERT_TRUE(callAndWait(*healthy, "echo:withReply:", {Data{"healthy"}}).reply);
}

// One process's clients are admitted one after another: a burst of them, their HELLOs all
// waiting when the service looks, is served whole, none closed for waiting its turn.
// A client that finds the service's backlog full waits for a place in turn with the programs
// that connect after it: the place the service frees next is the client's, where looking again
// every few milliseconds it would find the place taken by one of those programs, which the
// kernel lets in as soon as it is free, and so on for as long as they keep connecting.
TEST_F(IpcConnection, AClientFindingTheBacklogFullWaitsItsTurn)
{
    const auto name = test::uniqueServiceName("backlog");
    auto listener = test::RawListener::bindMachService(name);
    ASSERT_TRUE(listener) << listener.error().message;
    auto endpoint = machServiceEndpoint(name, noLaunchServices());
    ASSERT_TRUE(endpoint);
    std::vector<quorvel::UniqueFd> queued;
    while (auto fd = test::rawConnect(endpoint->socketPath)) {
        queued.push_back(std::move(*fd));
    }
    ASSERT_GT(queued.size(), 0u);

    auto client = std::async(std::launch::async, [&] {
        return connectToService(*endpoint, LaunchOptions{.timeout = std::chrono::seconds(20)}, {});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", endpoint->socketPath.c_str());
    // Killed and reaped however the test ends.
    struct Waiters
    {
        std::vector<pid_t> pids;
        ~Waiters()
        {
            for (const pid_t pid : pids) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } waiters;
    for (int i = 0; i < 4; ++i) {
        const pid_t waiter = ::fork();
        ASSERT_GE(waiter, 0);
        if (waiter == 0) {
            // Only system calls from here on: this process has one thread of the test's many.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (;;) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd >= 0) {
                    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address),
                                    sizeof address);
                    ::close(fd);
                }
            }
        }
        waiters.pids.push_back(waiter);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    ASSERT_TRUE(listener->accept());
    const bool connected =
        client.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready;
    EXPECT_TRUE(connected) << "a program that came later took the place freed";
    // Let it in, so that it ends, whatever took the places.
    while (client.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        (void)listener->accept(std::chrono::milliseconds(10));
    }
    auto fd = client.get();
    EXPECT_TRUE(fd) << fd.error().message;
}

TEST_F(IpcConnection, ABurstOfOneProcessIsAdmittedOneAfterAnother)
{
    const auto name = launchableService("turns", {"--admitting-per-process", "1"});
    auto healthy = connect(name);
    healthy->resume();
    const auto pid =
        static_cast<pid_t>(integerOf(callAndWait(*healthy, "processIdentifier:withReply:", {})));
    ASSERT_GT(pid, 0);
    auto endpoint = machServiceEndpoint(name, m_services);
    ASSERT_TRUE(endpoint);

    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    // Fewer than the places, so that none may be made to make room however slow the turns.
    constexpr int clients = 40;
    std::vector<quorvel::UniqueFd> burst = helloBurst(*endpoint, name, clients);
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    ASSERT_EQ(burst.size(), std::size_t(clients));

    EXPECT_EQ(acceptedOf(burst), clients);
    // Each answered client ended its turn: the process's next one is served too.
    auto late = connect(name);
    late->resume();
    EXPECT_TRUE(callAndWait(*late, "echo:withReply:", {Data{"late"}}).reply);
}

TEST_F(IpcConnection, AServiceThatCannotMakeAThreadRefusesTheClientAndGoesOn)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a service as another user under a task limit";
    }
    // The service and its clients run as one other user who may have few tasks in all, so the
    // service runs out of threads for connections while it still has clients to serve.
    constexpr uid_t user = 65534;
    constexpr rlim_t tasks = 24;
    constexpr int clients = 30;
    char pattern[] = "/tmp/quorvel-ipc-tasks-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path folder = pattern;
    ASSERT_EQ(::chown(folder.c_str(), user, user), 0);
    const auto name = test::uniqueServiceName("tasks");
    const auto socketPath = folder / name;

    const pid_t service = ::fork();
    ASSERT_GE(service, 0);
    if (service == 0) {
        ::setenv("QUORVEL_IPC_DIR", folder.c_str(), 1);
        const rlimit limit{tasks, tasks};
        if (::setrlimit(RLIMIT_NPROC, &limit) != 0 ||
            !test::becomeUser(user, test::Capabilities::Drop)) {
            ::_exit(77);
        }
        ::execl(QUORVEL_IPC_TEST_SERVICE, QUORVEL_IPC_TEST_SERVICE, "--mach", name.c_str(),
                "--idle-exit-ms", "30000", nullptr);
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + test::rawWait;
    while (!std::filesystem::exists(socketPath) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int status = 0;
    if (::waitpid(service, &status, WNOHANG) == service) {
        std::filesystem::remove_all(folder);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
            GTEST_SKIP() << "this machine does not let the test act as another user";
        }
        FAIL() << "the service ended before it listened";
    }
    ASSERT_TRUE(std::filesystem::exists(socketPath));

    // Each client says whether it was accepted, then holds its connection (and its own task)
    // until the test lets it go.
    int results[2];
    int release[2];
    ASSERT_EQ(::pipe(results), 0);
    ASSERT_EQ(::pipe(release), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < clients; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(results[0]);
            ::close(release[1]);
            char outcome = 'E';
            if (test::becomeUser(user, test::Capabilities::Drop)) {
                auto fd = test::rawConnect(socketPath);
                outcome = fd && test::greetService(fd->get(), name) ? 'A' : 'R';
                (void)::write(results[1], &outcome, 1);
                char ignored = 0;
                (void)::read(release[0], &ignored, 1);
            } else {
                (void)::write(results[1], &outcome, 1);
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    ::close(results[1]);
    ::close(release[0]);
    int accepted = 0;
    int refused = 0;
    for (int i = 0; i < clients; ++i) {
        char outcome = 0;
        ASSERT_EQ(::read(results[0], &outcome, 1), 1);
        accepted += outcome == 'A';
        refused += outcome == 'R';
    }
    const bool serviceAlive = ::waitpid(service, &status, WNOHANG) == 0;
    ::close(release[1]);
    for (const pid_t child : children) {
        ::waitpid(child, nullptr, 0);
    }
    ::close(results[0]);
    if (serviceAlive) {
        ::kill(service, SIGTERM);
        ::waitpid(service, &status, 0);
    }
    std::filesystem::remove_all(folder);

    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0) << "the limit never bit: the test shows nothing";
    EXPECT_TRUE(serviceAlive) << "the service ended when it could not make a thread";
}

TEST_F(IpcConnection, OnlyTheProcessThatWasCheckedMaySpeakOnTheConnection)
{
    const auto name = launchableService("handed");
    auto launcher = connect(name);
    launcher->resume();
    ASSERT_TRUE(callAndWait(*launcher, "echo:withReply:", {Data{"launch"}}).reply);
    auto endpoint = machServiceEndpoint(name, m_services);
    ASSERT_TRUE(endpoint);
    auto fd = test::rawConnect(endpoint->socketPath);
    ASSERT_TRUE(fd) << fd.error().message;
    ASSERT_TRUE(test::greetService(fd->get(), name));
    ASSERT_TRUE(
        test::writeAll(fd->get(), test::frameOf(wire::Call{1, "echo:withReply:", {Data{"me"}}})));
    auto reply = test::readBody(fd->get());
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, bodyOf(wire::Reply{1, {Data{"me"}}}));

    // A child inherits the socket and speaks on it while its parent, the client the service
    // checked, is still there: the service ends the connection instead of answering.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool sent = test::writeAll(
            fd->get(), test::frameOf(wire::Call{2, "echo:withReply:", {Data{"not me"}}}));
        ::_exit(!sent ? 2 : test::waitForClose(fd->get()) ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the service answered the child";
    EXPECT_TRUE(test::waitForClose(fd->get()));
}

TEST_F(IpcConnection, ClientInvalidatesAServiceThatBreaksTheProtocol)
{
    using Bytes = std::function<std::string(std::uint64_t sequence)>;
    struct Row
    {
        const char* name;
        Bytes bytes;
    };
    const Row rows[] = {
        {"length above the limit", [](std::uint64_t) { return u32(0xFFFFFFFF) + "xxxx"; }},
        {"zero length", [](std::uint64_t) { return u32(0); }},
        {"unknown kind", [](std::uint64_t) { return framed("\x2A"); }},
        {"reply to another call",
         [](std::uint64_t sequence) {
             return test::frameOf(wire::Reply{sequence + 1, {Data{"x"}}});
         }},
        {"reply of the wrong type",
         [](std::uint64_t sequence) {
             return test::frameOf(wire::Reply{sequence, {std::string("text")}});
         }},
        {"reply with an extra value",
         [](std::uint64_t sequence) {
             return test::frameOf(wire::Reply{sequence, {Data{"x"}, Data{"y"}}});
         }},
        {"reply with trailing bytes",
         [](std::uint64_t sequence) {
             return framed(bodyOf(wire::Reply{sequence, {Data{"x"}}}) + "?");
         }},
        {"a second ACCEPT", [](std::uint64_t) { return test::frameOf(wire::Accept{}); }},
        {"HELLO from the service",
         [](std::uint64_t) {
             return test::frameOf(wire::Hello{1, "app.quorvel.x"});
         }},
        {"a message to an object the client does not export",
         [](std::uint64_t) {
             return test::frameOf(wire::Call{0, "event:", {Data{"x"}}});
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto name = test::uniqueServiceName("lying");
        auto listener = test::RawListener::bindMachService(name);
        ASSERT_TRUE(listener) << listener.error().message;
        auto connection = connect(name);
        auto log = std::make_shared<EventLog>();
        logConnectionEnds(*connection, log);
        connection->resume();
        loggedCall(*connection, log, "echo", "echo:withReply:", {Data{"x"}});

        auto peer = listener->accept();
        ASSERT_TRUE(peer);
        ASSERT_TRUE(test::acceptClient(peer->get()));
        auto body = test::readBody(peer->get());
        ASSERT_TRUE(body);
        auto call = wire::decodeBody(*body);
        ASSERT_TRUE(call && std::holds_alternative<wire::Call>(*call));
        ASSERT_TRUE(test::writeAll(peer->get(), row.bytes(std::get<wire::Call>(*call).sequence)));

        ASSERT_TRUE(log->waitForCount(2));
        EXPECT_EQ(log->events(),
                  (std::vector<std::string>{"invalidated", "echo error connection_invalid"}));
    }
}

TEST_F(IpcConnection, ServiceEndingBeforeItAcceptsInvalidates)
{
    const auto name = test::uniqueServiceName("shy");
    auto listener = test::RawListener::bindMachService(name);
    ASSERT_TRUE(listener);
    auto connection = connect(name);
    auto log = std::make_shared<EventLog>();
    logConnectionEnds(*connection, log);
    connection->resume();
    loggedCall(*connection, log, "echo", "echo:withReply:", {Data{"x"}});
    {
        auto peer = listener->accept();
        ASSERT_TRUE(peer);
        ASSERT_TRUE(test::readBody(peer->get())); // the HELLO, then nothing
    }
    ASSERT_TRUE(log->waitForCount(2));
    EXPECT_EQ(log->events(),
              (std::vector<std::string>{"invalidated", "echo error connection_invalid"}));
}

TEST_F(IpcConnection, ServiceEndingAfterItAcceptedInterrupts)
{
    const auto name = test::uniqueServiceName("brief");
    auto listener = test::RawListener::bindMachService(name);
    ASSERT_TRUE(listener);
    auto connection = connect(name);
    auto log = std::make_shared<EventLog>();
    logConnectionEnds(*connection, log);
    connection->resume();
    loggedCall(*connection, log, "echo", "echo:withReply:", {Data{"x"}});
    {
        auto peer = listener->accept();
        ASSERT_TRUE(peer);
        ASSERT_TRUE(test::acceptClient(peer->get()));
        ASSERT_TRUE(test::readBody(peer->get())); // the call, never answered
    }
    ASSERT_TRUE(log->waitForCount(2));
    EXPECT_EQ(log->events(),
              (std::vector<std::string>{"interrupted", "echo error connection_interrupted"}));
}

TEST_F(IpcConnection, ServiceThatNeverAcceptsIsGivenUpAfterTheHandshakeLimit)
{
    const auto name = test::uniqueServiceName("silent");
    auto listener = test::RawListener::bindMachService(name);
    ASSERT_TRUE(listener);
    auto custom = options();
    custom.handshakeTimeout = std::chrono::milliseconds(200);
    auto connection = connect(name, custom);
    auto log = std::make_shared<EventLog>();
    logConnectionEnds(*connection, log);
    connection->resume();
    loggedCall(*connection, log, "echo", "echo:withReply:", {Data{"x"}});
    auto peer = listener->accept();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(log->waitForCount(2));
    EXPECT_EQ(log->events(),
              (std::vector<std::string>{"invalidated", "echo error connection_invalid"}));
}

TEST_F(IpcConnection, ClientThatNeverGreetsIsDroppedAfterTheHandshakeLimit)
{
    const auto name = test::uniqueServiceName("mute");
    ListenerOptions listenerOptions;
    listenerOptions.runtime = &m_runtime;
    listenerOptions.connection.handshakeTimeout = std::chrono::milliseconds(200);
    auto listener = Listener::machService(name, listenerOptions);
    ASSERT_TRUE(listener);
    auto delegate = std::make_shared<test::TestServiceDelegate>(test::TestServiceSettings{});
    (*listener)->setDelegate(delegate);
    (*listener)->resume();
    auto endpoint = machServiceEndpoint(name, noLaunchServices());
    ASSERT_TRUE(endpoint);
    auto fd = test::rawConnect(endpoint->socketPath);
    ASSERT_TRUE(fd);
    EXPECT_TRUE(test::waitForClose(fd->get()));
    EXPECT_EQ(delegate->decisions(), 0);
    (*listener)->invalidate();
}

TEST_F(IpcConnection, PeerThatStopsReadingOverflowsTheQueueAndIsInvalidated)
{
    const auto name = test::uniqueServiceName("deaf");
    auto listener = test::RawListener::bindMachService(name);
    ASSERT_TRUE(listener);
    auto custom = options();
    custom.maximumQueuedBytes = 64 * 1024;
    auto connection = connect(name, custom);
    auto log = std::make_shared<EventLog>();
    logConnectionEnds(*connection, log);
    connection->resume();

    auto failures = std::make_shared<EventLog>();
    auto proxy = connection->remoteProxy(
        [failures](const Error& error) { failures->add(error.code + ": " + error.message); });
    proxy.send("note:", {Data{"first"}});
    auto peer = listener->accept();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(test::acceptClient(peer->get()));

    // The peer reads nothing more; the kernel's buffers fill, then our queue.
    const std::string note(16 * 1024, 'n');
    for (int i = 0; i < 4096 && failures->events().empty(); ++i) {
        proxy.send("note:", {Data{note}});
    }
    ASSERT_TRUE(log->waitForCount(1));
    EXPECT_EQ(log->events().front(), "invalidated");
    ASSERT_TRUE(failures->waitForCount(1));
    const auto first = failures->events().front();
    EXPECT_EQ(first.rfind("connection_invalid: ", 0), 0u) << first;
    EXPECT_NE(first.find("outbound queue is full"), std::string::npos) << first;
}

TEST_F(IpcConnection, ClientOfAnotherUserIsTurnedAwayBeforeTheDelegate)
{
    const auto name = test::uniqueServiceName("users");
    ListenerOptions listenerOptions;
    listenerOptions.runtime = &m_runtime;
    auto listener = Listener::machService(name, listenerOptions);
    ASSERT_TRUE(listener) << listener.error().message;
    auto delegate = std::make_shared<test::TestServiceDelegate>(test::TestServiceSettings{});
    (*listener)->setDelegate(delegate);
    (*listener)->resume();

    // The same program as the same user is served, so the refusal below is about the user.
    auto same = test::runProgram(QUORVEL_IPC_TEST_CLIENT, {"--mach", name, "--echo", "me"});
    ASSERT_TRUE(same.finished);
    EXPECT_EQ(same.output, "echo me\n");
    EXPECT_EQ(delegate->decisions(), 1);

    auto other = test::runProgram(QUORVEL_IPC_TEST_CLIENT,
                                  {"--mach", name, "--as-user", "65534", "--echo", "intruder"});
    ASSERT_TRUE(other.finished);
    if (other.exitStatus == 77) {
        (*listener)->invalidate();
        GTEST_SKIP() << "this machine does not let the test run a client as another user";
    }
    EXPECT_EQ(other.exitStatus, 1);
    EXPECT_EQ(other.output.rfind("invalidated: ", 0), 0u) << other.output;
    EXPECT_EQ(delegate->decisions(), 1);
    (*listener)->invalidate();
}

TEST_F(IpcConnection, ServiceOfAnotherUserIsRefusedByTheClient)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a service as another user";
    }
    auto connection = connect(launchableService("foreign", {"--raw-as-user", "65534"}));
    connection->resume();
    auto outcome = callAndWait(*connection, "echo:withReply:", {Data{"secret"}});
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, "connection_invalid");
    EXPECT_NE(outcome.error->message.find("runs as another user"), std::string::npos)
        << outcome.error->message;
}
