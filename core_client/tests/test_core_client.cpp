/*
 * Runs a real client against a scripted transport and checks start-up, calls, failures, events and
 * closing. In the fixture, one thread runs the io_context while the test thread plays the core:
 * the transport answers the handshake and the capability check by itself, and other requests wait
 * until the test takes and answers them. The first call on an unconnected client therefore leads
 * to connect, handshake, capability check and then the call itself. Results come back through
 * futures with a bounded wait, and events collect in a vector guarded by a mutex. The last test
 * builds its own context, because there the client has to outlive it.
 */
#include "core_client/QuorvelCoreClient.h"

#include "core_client/CoreResults.h"
#include "core_client/tests/support/ScriptedCoreTransport.h"
#include "foundation/Json.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <thread>

using namespace quorvel::core_client;
using quorvel::core_client::testing::ScriptedCoreTransport;
using namespace std::chrono_literals;

namespace {

// Input that is not a JSON object yields an empty object, so a bad message shows up as missing
// members in the caller's checks.
boost::json::object parse(const std::string& bytes)
{
    auto parsed = quorvel::foundation::parseJson(bytes);
    return parsed && parsed->is_object() ? parsed->as_object() : boost::json::object();
}

std::string idOf(const std::string& request)
{
    return std::string(parse(request)["id"].as_string());
}

std::string methodOf(const std::string& request)
{
    return std::string(parse(request)["method"].as_string());
}

std::string okResponse(const std::string& id, const std::string& result)
{
    return R"({"protocol":2,"type":"response","id":")" + id + R"(","ok":true,"result":)" + result +
           "}";
}

// Lists the first `methods` names in the order of allCoreMethods(), so the count must not exceed
// that list. For example, capabilities(3, 1) gives {"protocol":3,"methods":["core.ping"]}.
std::string capabilities(int protocol = 2, std::size_t methods = coreMethodCount)
{
    std::string names;
    for (std::size_t i = 0; i < methods; ++i) {
        names += (i ? ",\"" : "\"") + std::string(wireName(allCoreMethods()[i])) + "\"";
    }
    return R"({"protocol":)" + std::to_string(protocol) + R"(,"methods":[)" + names + "]}";
}

class CoreClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        transport = std::make_shared<ScriptedCoreTransport>();
        transport->autoAuthenticate = CoreResult<void>();
        // Returning nullopt leaves a request waiting, which is what lets a test inspect it and
        // choose the answer. The lambda reads capabilitiesResult when the check arrives, so a test
        // can change the record between two start-ups.
        transport->autoReply =
            [this](const std::string& request) -> std::optional<CoreResult<std::string>> {
            if (methodOf(request) == "core.capabilities") {
                return okResponse(idOf(request), capabilitiesResult);
            }
            return std::nullopt;
        };
        client =
            QuorvelCoreClient::create(m_io.get_executor(), transport, "/home/u/.quorvel", "1.0");
        client->setEventHandler([this](CoreEvent event) {
            std::lock_guard lock(m_eventsMutex);
            m_events.push_back(std::move(event));
        });
        // Started last, so that the transport's scripts and the event handler are in place before
        // any handler can run. The work guard keeps run() from returning while the queue is empty.
        m_thread = std::thread([this] { m_io.run(); });
    }

    // The order matters: the client goes while its executor still runs, then dropping the guard
    // lets run() return once its work is done, and only then can join() finish. Joining with the
    // guard still held would hang, and destroying the thread unjoined would terminate the process.
    void TearDown() override
    {
        client.reset();
        m_work.reset();
        m_thread.join();
    }

    template <typename T = JSONValue>
    std::future<CoreResult<T>> call(CoreMethod method,
                                    JSONValue params = JSONValue(JSONValue::Object{}))
    {
        // Shared, because the callback outlives this function, which returns as soon as the call
        // is handed over. A second completion of the same call would make set_value throw.
        auto promise = std::make_shared<std::promise<CoreResult<T>>>();
        client->call<T>(method, std::move(params),
                        [promise](CoreResult<T> result) { promise->set_value(result); });
        return promise->get_future();
    }

    // Turns a call that never completes into a test failure plus a "test_timeout" error instead of
    // a hang. get() empties the future, so a future can be taken only once.
    template <typename T> static CoreResult<T> take(std::future<CoreResult<T>>& future)
    {
        if (future.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "no result";
            return CoreError{"test_timeout", "no result", {}};
        }
        return future.get();
    }

    // Answers the next waiting request with a result.
    ScriptedCoreTransport::Sent answerNext(const std::string& result = "null")
    {
        auto sent = transport->nextRequest();
        // The answer must repeat the request's own id, since the client rejects a response that
        // carries another one.
        sent.completion(okResponse(idOf(sent.bytes), result));
        return sent;
    }

    void drain()
    {
        std::promise<void> done;
        // One thread runs m_io, so this handler comes after those already queued. Capturing `done`
        // by reference is fine because the wait below keeps it alive.
        boost::asio::post(m_io, [&] { done.set_value(); });
        done.get_future().wait();
        // The client hops to its strand once more for most work.
        std::this_thread::sleep_for(20ms);
    }

    // The events delivered so far, after waiting (with a bound) for at least `expected`.
    std::vector<CoreEvent> events(std::size_t expected = 0)
    {
        drain();
        // 4000 rounds of 5 ms allow about 20 seconds. With the default of 0 the first round
        // already returns, so the caller gets whatever the drain let through.
        for (int i = 0; i < 4000; ++i) {
            {
                // The inner scope releases the lock before the sleep; otherwise the handler could
                // not add the events being waited for.
                std::lock_guard lock(m_eventsMutex);
                if (m_events.size() >= expected) {
                    return m_events;
                }
            }
            std::this_thread::sleep_for(5ms);
        }
        // Out of time: returning what did arrive lets the caller's size check fail with the real
        // count.
        std::lock_guard lock(m_eventsMutex);
        return m_events;
    }

    // Declared before the guard and the client, so it is destroyed after both of them.
    boost::asio::io_context m_io;
    // Optional so that TearDown can release the guard while the context itself lives on.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work{
        m_io.get_executor()};
    std::thread m_thread;
    std::shared_ptr<ScriptedCoreTransport> transport;
    std::shared_ptr<QuorvelCoreClient> client;
    std::string capabilitiesResult = capabilities();
    // Guards m_events, which the event handler fills and the test thread copies.
    std::mutex m_eventsMutex;
    std::vector<CoreEvent> m_events;
};

} // namespace

// Both calls are made before the client is connected and must wait for the same start-up. That
// gives one connect, one handshake and three requests: the capability check and the two calls.
TEST_F(CoreClientTest, TwoCallsShareOneStartup)
{
    auto first = call(CoreMethod::corePing);
    auto second = call(CoreMethod::coreStateGet);
    auto a = answerNext("1");
    auto b = answerNext("2");
    EXPECT_TRUE(take(first));
    EXPECT_TRUE(take(second));
    EXPECT_EQ(transport->connects, 1);
    ASSERT_EQ(transport->handshakes.size(), 1u);
    ASSERT_EQ(transport->requests.size(), 3u);
    EXPECT_EQ(methodOf(transport->requests[0]), "core.capabilities");

    auto handshake = parse(transport->handshakes[0]);
    EXPECT_EQ(handshake["data_home"], "/home/u/.quorvel");
    EXPECT_EQ(handshake["client_version"], "1.0");
    EXPECT_EQ(handshake["client_kind"], "desktop");
    const std::string token(handshake["token"].as_string());
    EXPECT_EQ(token.size(), 43u);
    // These are the characters that URL-safe base64 without padding does not use.
    EXPECT_EQ(token.find_first_of("+/="), std::string::npos);

    const std::string id = idOf(a.bytes);
    // "mac-" (4), the client ID (36), a dash (1) and a UUID (36) make 77.
    EXPECT_EQ(id.size(), 77u);
    EXPECT_EQ(id.rfind("mac-" + client->clientID() + "-", 0), 0u);
    EXPECT_NE(idOf(a.bytes), idOf(b.bytes));
}

TEST_F(CoreClientTest, StartOnAConnectedClientSendsNothing)
{
    auto ping = call(CoreMethod::corePing);
    answerNext();
    ASSERT_TRUE(take(ping));
    std::promise<CoreResult<void>> started;
    client->start([&](CoreResult<void> result) { started.set_value(result); });
    EXPECT_TRUE(started.get_future().get());
    EXPECT_EQ(transport->connects, 1);
    EXPECT_EQ(transport->handshakes.size(), 1u);
    // The capability check and the ping; start() has added neither a request nor a handshake.
    EXPECT_EQ(transport->requests.size(), 2u);
}

TEST_F(CoreClientTest, ARefusedHandshakeClosesTheTransportAndTheNextCallStartsAfresh)
{
    transport->autoAuthenticate =
        CoreResult<void>(CoreError::brokerAuthenticationFailed(std::nullopt));
    auto refused = call(CoreMethod::corePing);
    auto result = take(refused);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "The Quorvel core broker rejected the native client.");
    EXPECT_GE(transport->invalidations, 2)
        << "connect closes the old one, the failure closes again";

    // Changed only once the refusal has come back, so the first handshake fails and the second
    // succeeds.
    transport->autoAuthenticate = CoreResult<void>();
    auto again = call(CoreMethod::corePing);
    answerNext();
    EXPECT_TRUE(take(again));
    ASSERT_EQ(transport->handshakes.size(), 2u);
    // Each start-up needs a fresh token, so the one from the refused handshake must not appear
    // again.
    EXPECT_NE(parse(transport->handshakes[0])["token"], parse(transport->handshakes[1])["token"]);
}

// The ping itself is never answered here, because start-up fails before it would be sent. A record
// without its methods fails in decoding, hence a different code from a readable record that does
// not match.
TEST_F(CoreClientTest, CapabilitiesMustListEveryMethodUnderProtocol2)
{
    struct Row
    {
        const char* name;
        std::string result;
        std::string code;
    };
    const Row rows[] = {
        {"97 methods", capabilities(2, 97), "core_protocol_mismatch"},
        {"protocol 3", capabilities(3), "core_protocol_mismatch"},
        {"not a capabilities record", R"({"protocol":2})", "core_invalid_result"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A failed check leaves the client disconnected, so the next row goes through start-up
        // again and meets its own record.
        capabilitiesResult = row.result;
        // The count grows from row to row, so only the increase within a row shows that this
        // failure closed the transport.
        const int before = transport->invalidations;
        auto result = call(CoreMethod::corePing);
        auto outcome = take(result);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().code, row.code);
        EXPECT_GT(transport->invalidations, before);
    }
}

TEST_F(CoreClientTest, TimeLimitsFollowTheMethod)
{
    auto approve = call(CoreMethod::approvalApprove);
    auto sent = transport->nextRequest();
    EXPECT_EQ(sent.timeLimit, 210s);
    // Hands over the time-out error directly, so the test never waits the 210 seconds.
    sent.completion(CoreError::brokerTimeout(210s));
    auto result = take(approve);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "core_broker_timeout");

    // A time-out leaves the client connected: the next call sends no handshake.
    auto oauth = call(CoreMethod::connectorConnectGmailOAuth);
    auto next = transport->nextRequest();
    EXPECT_EQ(next.timeLimit, 330s);
    next.completion(okResponse(idOf(next.bytes), "null"));
    EXPECT_TRUE(take(oauth));
    EXPECT_EQ(transport->handshakes.size(), 1u);
}

TEST_F(CoreClientTest, ATerminatedEventDisconnectsEvenWithoutAHandler)
{
    // Removes the fixture's handler: the disconnect has to come from the client's own handling of
    // the event, not from delivering it.
    client->setEventHandler(nullptr);
    auto ping = call(CoreMethod::corePing);
    answerNext();
    ASSERT_TRUE(take(ping));
    transport->pushEvent(R"({"protocol":2,"type":"event","event":"core.terminated","payload":{}})");
    // Lets the client process the event first; a call made too early could still use the old
    // connection.
    drain();
    auto again = call(CoreMethod::corePing);
    answerNext();
    EXPECT_TRUE(take(again));
    EXPECT_EQ(transport->handshakes.size(), 2u);
}

TEST_F(CoreClientTest, StopFailsWaitingCallsAndTheClientStaysUsable)
{
    auto ping = call(CoreMethod::corePing);
    // Waits up to about 2 seconds for the ping to reach the transport, so that stop() meets a sent
    // call and not a start-up. nextRequest() would not do, since it takes the request away from
    // the waiting ones.
    for (int i = 0; i < 2000 && transport->waitingCount() == 0; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(transport->waitingCount(), 1u);
    client->stop();
    auto result = take(ping);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CoreError::brokerClosed());
    EXPECT_TRUE(events().empty()) << "closing it ourselves reports nothing";

    auto again = call(CoreMethod::corePing);
    answerNext();
    EXPECT_TRUE(take(again));
    EXPECT_EQ(transport->handshakes.size(), 2u);
}

TEST_F(CoreClientTest, LosingTheConnectionDuringStartupAbandonsIt)
{
    // Without an automatic answer the handshake stays open, and the test holds its completion for
    // later use.
    transport->autoAuthenticate.reset();
    auto ping = call(CoreMethod::corePing);
    auto lateAnswer = transport->nextAuthentication();
    transport->loseConnection(CoreError::brokerInterrupted());
    auto result = take(ping);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CoreError::brokerInterrupted());
    auto seen = events(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0],
              (CoreEvent{CoreEvent::Terminated{
                  {"core_broker_unavailable", "The Quorvel core broker was interrupted.", {}}}}));

    // The abandoned start-up's late success neither connects the client nor sends anything.
    const auto requestsBefore = transport->requests.size();
    // A success would normally be followed by the capability check, so an unchanged request count
    // shows that the late answer was ignored.
    lateAnswer(CoreResult<void>());
    drain();
    EXPECT_EQ(transport->requests.size(), requestsBefore);
    transport->autoAuthenticate = CoreResult<void>();
    auto again = call(CoreMethod::corePing);
    answerNext();
    EXPECT_TRUE(take(again));
    // The abandoned handshake and the one of the new start-up.
    EXPECT_EQ(transport->handshakes.size(), 2u);
}

TEST_F(CoreClientTest, ResponsesAndResultsAreChecked)
{
    // An empty object is a valid result inside a valid envelope but cannot be decoded as a
    // CoreState, so the failure comes from the typed step.
    auto state = call<CoreState>(CoreMethod::coreStateGet);
    answerNext("{}");
    auto decoded = take(state);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().code, "core_invalid_result");

    auto failing = call(CoreMethod::profileCreate);
    auto sent = transport->nextRequest();
    sent.completion(
        R"({"protocol":2,"type":"response","id":")" + idOf(sent.bytes) +
        R"(","ok":false,"error":{"code":"invalid_profile","message":"Name taken.","resolved_path":null}})");
    auto failed = take(failing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), (CoreError{"invalid_profile", "Name taken.", std::nullopt}));

    auto wrongId = call(CoreMethod::corePing);
    transport->nextRequest().completion(okResponse("mac-other", "null"));
    EXPECT_EQ(take(wrongId).error(), CoreError::protocolError());

    const auto before = transport->requests.size();
    // JSON has no notation for infinity, so encoding fails and the request never reaches the
    // transport.
    auto unencodable =
        call(CoreMethod::corePing, JSONValue(std::numeric_limits<double>::infinity()));
    EXPECT_EQ(take(unencodable).error().code, "core_request_unencodable");
    EXPECT_EQ(transport->requests.size(), before) << "nothing was sent";
}

TEST_F(CoreClientTest, EventsArriveOneAtATimeInOrder)
{
    for (int i = 0; i < 50; ++i) {
        // Names such as "e0" match no known event and come out as Unknown with the name kept,
        // which makes the order visible.
        transport->pushEvent(R"({"protocol":2,"type":"event","event":"e)" + std::to_string(i) +
                             R"(","payload":{}})");
    }
    transport->pushEvent(
        R"({"protocol":2,"type":"event","event":"core.ready","payload":{"pid":7}})");
    // Cannot be read as an envelope and is dropped: 52 pushes give 51 events.
    transport->pushEvent("garbage");
    auto seen = events(51);
    ASSERT_EQ(seen.size(), 51u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(seen[i], (CoreEvent{CoreEvent::Unknown{"e" + std::to_string(i)}}));
    }
    EXPECT_EQ(seen[50], (CoreEvent{CoreEvent::Ready{7}}));
}

TEST_F(CoreClientTest, AwaitableCalls)
{
    std::promise<CoreResult<InboxAttentionCounts>> outcome;
    // The coroutine runs on the fixture's thread and suspends at co_await, which leaves that
    // thread free to run the client while the test thread answers.
    boost::asio::co_spawn(
        m_io,
        [this, &outcome]() -> boost::asio::awaitable<void> {
            outcome.set_value(co_await client->asyncCall<InboxAttentionCounts>(
                CoreMethod::coreInboxCountsGet, JSONValue(JSONValue::Object{}),
                boost::asio::use_awaitable));
        },
        boost::asio::detached);
    auto sent = transport->nextRequest();
    EXPECT_EQ(methodOf(sent.bytes), "core.inboxCounts.get");
    sent.completion(
        okResponse(idOf(sent.bytes), R"({"pending_approvals":2,"unread_status_updates":3})"));
    auto future = outcome.get_future();
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    auto counts = future.get();
    ASSERT_TRUE(counts) << counts.error().displayText();
}

// An owner closes the client before the executor's context goes. The client then holds nothing of
// the context, so it may outlive it, and nothing runs any more: not what waited, not what the
// transport's threads hand it later (a reply, an event, the loss of the connection), not what is
// asked of it afterwards. Nor does the transport keep anything of it.
TEST(CoreClientCloseTest, AClosedClientOutlivesItsContextAndRunsNothingMore)
{
    auto transport = std::make_shared<ScriptedCoreTransport>();
    // No autoReply is set, so the capability check stays unanswered until the test takes it.
    transport->autoAuthenticate = CoreResult<void>();
    // On the heap, so that the context can be destroyed in mid-test while the client lives on.
    auto io = std::make_unique<boost::asio::io_context>();
    auto work = boost::asio::make_work_guard(*io);
    auto client = QuorvelCoreClient::create(io->get_executor(), transport, std::nullopt, "1.0");
    // Counts all callbacks together: events, call results and the result of start(). It must still
    // be 0 at the end.
    std::atomic<int> ran = 0;
    client->setEventHandler([&ran](CoreEvent) { ++ran; });
    std::thread thread([&io] { io->run(); });

    client->call<JSONValue>(CoreMethod::corePing, JSONValue(JSONValue::Object{}),
                            [&ran](CoreResult<JSONValue>) { ++ran; });
    // Taken by the transport's thread, out of the reach of the close.
    auto capabilitiesCheck = transport->nextRequest();
    ASSERT_TRUE(capabilitiesCheck.completion);
    client->close();
    // The guard goes first so that run() can return, then the thread is joined, and only then may
    // the context it was using be destroyed.
    work.reset();
    thread.join();
    io.reset();

    std::thread([&] {
        capabilitiesCheck.completion(okResponse(idOf(capabilitiesCheck.bytes), capabilities()));
        // Drops the completion and whatever it captured, so that it cannot affect the owner counts
        // checked below.
        capabilitiesCheck = {};
        transport->pushEvent(
            R"({"protocol":2,"type":"event","event":"core.ready","payload":{"pid":7}})");
        transport->loseConnection(CoreError::brokerInterrupted());
    }).join();
    client->start([&ran](CoreResult<void>) { ++ran; });
    client->call<JSONValue>(CoreMethod::corePing, JSONValue(JSONValue::Object{}),
                            [&ran](CoreResult<JSONValue>) { ++ran; });
    client->stop();
    client->close();

    EXPECT_EQ(ran, 0);
    EXPECT_EQ(transport->requests.size(), 1u) << "only the capability check was sent";
    EXPECT_EQ(transport->waitingCount(), 0u);
    // A callback left behind that still owned the transport would raise this count.
    EXPECT_EQ(transport.use_count(), 2) << "the test's and the client's";
    client.reset();
    EXPECT_EQ(transport.use_count(), 1);
}
