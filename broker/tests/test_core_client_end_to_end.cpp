// The desktop app's core client over the real IPC transport, against the real broker and the
// scriptable test core, from inside a test app bundle signed as the desktop app.

#include "broker/CoreProcess.h"
#include "broker/tests/support/ClientProcess.h"
#include "broker/tests/support/Inbox.h"
#include "core_client/CoreResults.h"
#include "core_client/QuorvelCoreClient.h"
#include "core_client/XPCBrokerTransport.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <future>
#include <thread>

#include <unistd.h>

using namespace quorvel::core_client;
using namespace std::chrono_literals;
using quorvel::broker::testing::waitWithin;

namespace {

// Set by main before the tests run; the fixture and the broker interruption test use it to pick
// the processes to kill.
std::filesystem::path brokerExecutable;

// Runs the client on its own I/O thread while the test body waits on futures and recorded events.
// Every test gets a new home directory, which holds both the test core's script and its log of
// received lines.
class CoreClientEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name into this buffer, so it has to be a writable array and not
        // a string literal.
        char pattern[] = "/tmp/quorvel-client-home-XXXXXX";
        home = ::mkdtemp(pattern);
        // m_work already holds the context open here; otherwise run() would return at once for
        // lack of work and later handlers would never run.
        m_thread = std::thread([this] { m_io.run(); });
    }

    void TearDown() override
    {
        // Stopping comes first, while the I/O thread can still run handlers. The work guard is
        // dropped only after the client, transport and broker are gone, and it must be dropped
        // before the join, which would otherwise wait forever for run() to return.
        if (client) {
            client->stop();
        }
        client.reset();
        transport.reset();
        quorvel::broker::testing::killProcessesRunning(brokerExecutable);
        m_work.reset();
        m_thread.join();
        std::filesystem::remove_all(home);
    }

    // May be called several times in one test. Each call replaces the client and transport, so
    // loops stop the old client first; TearDown stops only the latest one. Recorded events are not
    // cleared, so their numbering continues across clients.
    void makeClient(XPCBrokerTransport::Options options = {})
    {
        transport = XPCBrokerTransport::create(options);
        client = QuorvelCoreClient::create(m_io.get_executor(), transport, home.string(), "test");
        client->setEventHandler([this](CoreEvent event) {
            std::lock_guard lock(m_mutex);
            m_events.push_back(std::move(event));
            m_changed.notify_all();
        });
    }

    // Replaces any earlier script. The temporary stream closes at the end of the statement, so the
    // text is fully written before the next line of a test runs.
    void script(const std::string& text) { std::ofstream(home / "test-core.json") << text; }

    template <typename T = JSONValue>
    std::future<CoreResult<T>> call(CoreMethod method,
                                    JSONValue params = JSONValue(JSONValue::Object{}))
    {
        // Shared because the promise must outlive this function and cannot itself be copied along
        // with the callback. A callback run twice would throw from the second set_value.
        auto promise = std::make_shared<std::promise<CoreResult<T>>>();
        client->call<T>(method, std::move(params),
                        [promise](CoreResult<T> result) { promise->set_value(result); });
        return promise->get_future();
    }

    template <typename T> static CoreResult<T> take(std::future<CoreResult<T>>&& future)
    {
        const auto ready = [&](std::chrono::milliseconds step) {
            return future.wait_for(step) == std::future_status::ready;
        };
        // get() would block without limit on a result that never comes. The timeout is returned as
        // an ordinary failure, which ASSERT_FALSE alone would accept, so tests expecting a failure
        // must also compare its code or text.
        if (!waitWithin({}, ready, "no result")) {
            return CoreError{"test_timeout", "no result", {}};
        }
        return future.get();
    }

    // Waits for the n-th event (counting from 1).
    std::optional<CoreEvent> event(std::size_t number)
    {
        // The lock is held from here to the return, except while wait_for sleeps, which is when
        // the handler can append. The event is therefore copied out under the lock.
        std::unique_lock lock(m_mutex);
        const auto arrived = [&](std::chrono::milliseconds step) {
            return m_changed.wait_for(lock, step, [&] { return m_events.size() >= number; });
        };
        // Events are read without being removed, so the same number can be asked for again. The
        // number must be at least 1, as 0 would pass the wait and then index outside the vector.
        return waitWithin({}, arrived, "no event") ? std::optional(m_events[number - 1])
                                                   : std::nullopt;
    }

    // Waits until the test core has received `count` lines holding `text`.
    void waitUntilCoreReceived(std::size_t count, std::string_view text)
    {
        const auto received = [&](std::chrono::milliseconds step) {
            // The log is reopened and counted from the top on each try, so a file that does not
            // exist yet simply counts as zero lines. A line holding the text twice still counts
            // once.
            std::ifstream file(home / "test-core-received.jsonl");
            std::size_t seen = 0;
            for (std::string line; std::getline(file, line);) {
                seen += line.find(text) != std::string::npos ? 1 : 0;
            }
            if (seen >= count) {
                return true;
            }
            // Pauses 5 ms between reads, or less when the step offered is shorter: a step of 2 ms
            // sleeps 2 ms.
            std::this_thread::sleep_for(std::min(step, std::chrono::milliseconds(5)));
            return false;
        };
        waitWithin({}, received, "the test core did not receive the lines");
    }

    std::size_t eventCount()
    {
        std::lock_guard lock(m_mutex);
        return m_events.size();
    }

    std::filesystem::path home;
    std::shared_ptr<XPCBrokerTransport> transport;
    std::shared_ptr<QuorvelCoreClient> client;
    boost::asio::io_context m_io;
    // Optional so that TearDown can release it and let run() finish. It is built from m_io and so
    // must stay declared after it.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work{
        m_io.get_executor()};
    std::thread m_thread;
    // Guards m_events, which the client's event handler fills while the test thread reads it.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<CoreEvent> m_events;
};

// A method the test core answers with its parameters.
const CoreMethod echo = CoreMethod::corePing;

} // namespace

TEST_F(CoreClientEndToEnd, StartsAndCalls)
{
    makeClient();
    auto pong = take(call(echo));
    ASSERT_TRUE(pong) << pong.error().displayText();
    EXPECT_TRUE(pong->isNull());
    auto ready = event(1);
    ASSERT_TRUE(ready);
    EXPECT_TRUE(std::holds_alternative<CoreEvent::Ready>(ready->value));

    // The same kind of null answer that passes as a JSONValue above fails here, because the
    // requested type decides how the result is decoded.
    auto state = take(call<CoreState>(CoreMethod::coreStateGet));
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().code, "core_invalid_result") << "a null result is not a state";
}

TEST_F(CoreClientEndToEnd, StartupFailures)
{
    struct Row
    {
        const char* name;
        std::string script;
        std::string code;
        std::string message;
    };
    const Row rows[] = {
        {"refused handshake", R"({"handshake":"refuse","refuseMessage":"Locked."})",
         "core_broker_authentication_failed", "quorvel-core could not be launched: Locked."},
        {"97 methods", R"({"capabilitiesSkip":1})", "core_protocol_mismatch",
         "The installed Quorvel core is incompatible with this application."},
        {"protocol 3", R"({"capabilitiesProtocol":3})", "core_protocol_mismatch",
         "The installed Quorvel core is incompatible with this application."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        script(row.script);
        makeClient();
        auto result = take(call(echo));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, row.code);
        EXPECT_EQ(result.error().message, row.message);
        // The client must be stopped before the next row replaces it, since TearDown sees only the
        // last one.
        client->stop();
    }
}

// The limit a handshake is given is the one it waits for and names in whole seconds; the app's
// transport, made with the defaults, gives it 15 seconds.
TEST_F(CoreClientEndToEnd, AHandshakeTheCoreNeverAnswersTimesOut)
{
    EXPECT_EQ(XPCBrokerTransport::Options{}.handshakeLimit, 15s);
    script(R"({"handshake":"ignore"})");
    // Only whole seconds are named, so 300 ms is reported as 0 s and 1000 ms as 1 s.
    for (const auto& [limit, named] : {std::pair{300ms, 0s}, std::pair{1000ms, 1s}}) {
        SCOPED_TRACE(limit.count());
        XPCBrokerTransport::Options options;
        options.handshakeLimit = limit;
        makeClient(options);
        const auto started = std::chrono::steady_clock::now();
        auto result = take(call(echo));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().displayText(), CoreError::brokerTimeout(named).displayText());
        // The clock starts before the call, so this catches a failure reported before the limit
        // has passed. The upper bound is only the patience of take().
        EXPECT_GE(std::chrono::steady_clock::now() - started, limit);
        client->stop();
    }
}

TEST_F(CoreClientEndToEnd, TheCoreEndingMidRequest)
{
    // Ping is still answered, so the client can become ready, while both state requests stay open
    // until the core is killed.
    script(R"({"silentMethods":["core.state.get"]})");
    makeClient();
    ASSERT_TRUE(take(call(echo)));
    auto ready = event(1);
    ASSERT_TRUE(ready && std::holds_alternative<CoreEvent::Ready>(ready->value));
    auto first = call(CoreMethod::coreStateGet);
    auto second = call(CoreMethod::coreStateGet);
    // Killing the core before it has both requests would test a failed send or start instead of
    // the loss of requests in progress.
    waitUntilCoreReceived(2, "core.state.get");
    ::kill(pid_t(std::get<CoreEvent::Ready>(ready->value).pid), SIGKILL);
    // Futures cannot be copied into an initializer list, so the loop goes over pointers and moves
    // from each.
    for (auto* waiting : {&first, &second}) {
        auto failed = take(std::move(*waiting));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code, "core_process_exited");
    }
    auto terminated = event(2);
    ASSERT_TRUE(terminated);
    ASSERT_TRUE(std::holds_alternative<CoreEvent::Terminated>(terminated->value));
    EXPECT_EQ(std::get<CoreEvent::Terminated>(terminated->value).error.code, "core_process_exited");

    // The next call starts again: its handshake starts a new core, whose readiness is the next
    // event, after the one terminated event.
    auto again = take(call(echo));
    EXPECT_TRUE(again) << again.error().displayText();
    auto restarted = event(3);
    ASSERT_TRUE(restarted);
    EXPECT_TRUE(std::holds_alternative<CoreEvent::Ready>(restarted->value));
    // Two calls failed, yet the total is ready, terminated, ready: the loss is reported once per
    // core and not once per call.
    EXPECT_EQ(eventCount(), 3u) << "one terminated event";
}

TEST_F(CoreClientEndToEnd, AKilledBrokerInterruptsWaitingCalls)
{
    makeClient();
    ASSERT_TRUE(take(call(echo)));
    // Waiting for the ready event before the kill fixes the numbering, so the loss is certain to
    // be event 2.
    ASSERT_TRUE(event(1));
    quorvel::broker::testing::killProcessesRunning(brokerExecutable);
    auto loss = event(2);
    ASSERT_TRUE(loss);
    // Compares the whole event, so the code, the message and the empty last field must all match.
    EXPECT_EQ(*loss,
              (CoreEvent{CoreEvent::Terminated{
                  {"core_broker_unavailable", "The Quorvel core broker was interrupted.", {}}}}));
    // The next call relaunches the broker and starts a new core.
    auto again = take(call(echo));
    EXPECT_TRUE(again) << again.error().displayText();
}

TEST_F(CoreClientEndToEnd, StopFailsEveryWaitingCallWithoutReportingALoss)
{
    script(R"({"handshake":"ignore"})");
    makeClient();
    auto first = call(echo);
    auto second = call(echo);
    auto third = call(echo);
    // The calls wait for the handshake the core has taken and never answers.
    waitUntilCoreReceived(1, "\"token\"");
    client->stop();
    for (auto* future : {&first, &second, &third}) {
        auto result = take(std::move(*future));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().displayText(), CoreError::brokerClosed().displayText());
    }

    // The client stays usable: the next call starts a new core, whose readiness is the first
    // event, with no loss reported before it.
    script("{}");
    auto again = take(call(echo));
    EXPECT_TRUE(again) << again.error().displayText();
    auto ready = event(1);
    ASSERT_TRUE(ready);
    EXPECT_TRUE(std::holds_alternative<CoreEvent::Ready>(ready->value));
    // Were the stop reported as a loss, a terminated event would be counted here too.
    EXPECT_EQ(eventCount(), 1u);
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    std::error_code error;
    auto bundle = quorvel::broker::containingAppBundle(
        std::filesystem::read_symlink("/proc/self/exe", error));
    if (!bundle) {
        std::fprintf(stderr, "run this test from inside its test bundle\n");
        return 1;
    }
    // Must be set before RUN_ALL_TESTS, because every TearDown kills processes by this path.
    brokerExecutable =
        *bundle /
        "Contents/XPCServices/app.quorvel.core-broker.xpc/Contents/MacOS/app.quorvel.core-broker";
    // Gives this run a socket directory of its own. The variable is set before any test starts a
    // thread or a process, since changing the environment later could race with readers and would
    // not reach children already started.
    char pattern[] = "/tmp/quorvel-client-ipc-XXXXXX";
    const std::filesystem::path sockets = ::mkdtemp(pattern);
    ::setenv("QUORVEL_IPC_DIR", sockets.c_str(), 1);
    // The status is kept so that the cleanup below runs whether or not tests failed. Remaining
    // brokers are killed before their socket directory is removed, and a failed removal neither
    // throws nor changes the status.
    const int status = RUN_ALL_TESTS();
    quorvel::broker::testing::killProcessesRunning(brokerExecutable);
    std::filesystem::remove_all(sockets, error);
    return status;
}
