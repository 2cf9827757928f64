/*
 * Drives BrokerManager in-process: client structs stand for connections, while a scriptable test
 * core runs as a real child process. A test sends handshakes and requests through the fixture's
 * helpers. The manager's callbacks put outcomes, replies, events and log lines into inboxes, and
 * the test takes them from there to check content and order. The manager runs on an io_context
 * served by a second thread, so tear-down has to let the cores end before it stops that thread. A
 * few plain tests at the top cover data home paths, the ready event and error texts.
 */
#include "broker/BrokerManager.h"

#include "broker/tests/support/Inbox.h"
#include "foundation/Json.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>

#include <unistd.h>

using namespace quorvel::broker;
using quorvel::broker::testing::Inbox;
using namespace std::chrono_literals;
using Stage = BrokerManager::AuthenticationFailure::Stage;

namespace {

const std::string token(43, 'T');

// Records a test failure for bytes that are not a JSON object, then goes on with an empty object.
// Indexing the result with a missing key yields null instead of throwing, so a comparison with an
// absent member just fails to match.
boost::json::object object(const std::string& bytes)
{
    auto parsed = quorvel::foundation::parseJson(bytes);
    EXPECT_TRUE(parsed && parsed->is_object()) << bytes.substr(0, 200);
    return parsed && parsed->is_object() ? parsed->as_object() : boost::json::object();
}

// An empty string means the reply carried no error, so tests compare with "" to check for success.
// Bytes that cannot be parsed also give "", but object() has then already failed the test.
std::string errorCode(const std::string& response)
{
    auto envelope = object(response);
    return envelope.contains("error")
               ? std::string(envelope["error"].as_object()["code"].as_string())
               : "";
}

// The arguments are pasted in without escaping, so params must itself be JSON text. The stamped
// kind "cli" and id "C" are fixed whichever client sends the request; the test of unchanged
// relaying depends on that.
std::string request(const std::string& id, const std::string& method,
                    const std::string& params = "{}")
{
    return R"({"protocol":2,"type":"request","id":")" + id + R"(","method":")" + method +
           R"(","params":)" + params + R"(,"client_kind":"cli","client_id":"C"})";
}

// A file that does not exist yet gives an empty list, which lets a test poll for the core's first
// line.
std::vector<std::string> lines(const std::filesystem::path& file)
{
    std::ifstream stream(file);
    std::vector<std::string> result;
    for (std::string line; std::getline(stream, line);) {
        result.push_back(line);
    }
    return result;
}

} // namespace

// Each row is resolved with home directory /home/u and working directory /work/dir. Input that is
// blank once white space is trimmed counts as absent. A tilde expands only when it stands alone or
// before a slash, so "~bob/x" is joined to the working directory. Dot components are folded away:
// in "/home/u/./x/../.quorvel" the ".." cancels "x", and going above the root stays at the root.
TEST(CanonicalDataHome, Forms)
{
    struct Row
    {
        const char* name;
        std::optional<std::string> input;
        std::string expected;
    };
    const Row rows[] = {
        {"absent", std::nullopt, "/home/u/.quorvel"},
        {"blank", " \n\t", "/home/u/.quorvel"},
        {"tilde", "~/.quorvel", "/home/u/.quorvel"},
        {"trailing separator", "/home/u/.quorvel/", "/home/u/.quorvel"},
        {"white space around", "  /home/u/.quorvel \u2028", "/home/u/.quorvel"},
        {"dot components", "/home/u/./x/../.quorvel", "/home/u/.quorvel"},
        {"duplicate separators", "/home//u///data", "/home/u/data"},
        {"relative", "data/home", "/work/dir/data/home"},
        {"tilde alone", "~", "/home/u"},
        {"tilde of another user is a relative name", "~bob/x", "/work/dir/~bob/x"},
        {"root", "/", "/"},
        {"above root", "/../..", "/"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(canonicalDataHome(row.input, "/home/u", "/work/dir"), row.expected);
    }
}

// Both members must match: the right event name in a response is not enough, nor is another event.
// Text that is not JSON gives false rather than an exception.
TEST(CoreReadyEvent, Recognition)
{
    EXPECT_TRUE(isCoreReadyEvent(R"({"type":"event","event":"core.ready","payload":{}})"));
    EXPECT_FALSE(isCoreReadyEvent(R"({"type":"response","event":"core.ready"})"));
    EXPECT_FALSE(isCoreReadyEvent(R"({"type":"event","event":"core.terminated"})"));
    EXPECT_FALSE(isCoreReadyEvent("core.ready"));
}

// An absent data home is shown as <default> on either side of the message.
TEST(BrokerManagerErrors, Texts)
{
    EXPECT_EQ(BrokerManagerError::dataHomeMismatch("/a", "/b"),
              "The Quorvel broker is already serving data home /a; requested /b.");
    EXPECT_EQ(BrokerManagerError::dataHomeMismatch(std::nullopt, std::nullopt),
              "The Quorvel broker is already serving data home <default>; requested <default>.");
}

namespace {

// Fixture that owns one manager, its event loop thread, a temporary root with a test bundle, and
// the clients. Test bodies run on the main thread and meet the loop thread through inboxes. A test
// must create the manager itself before using the other helpers, because options differ between
// tests; TearDown relies on it too.
class BrokerManagerTest : public ::testing::Test
{
protected:
    struct Client
    {
        BrokerManager::ClientKey key;
        std::string id;
        std::string kind;
        Inbox<std::string> events;
        // Whether each failed handshake left the client for its connection to detach.
        Inbox<Stage> failureStages;
    };

    // Lays out what a core start needs: a bundle whose Contents/Helpers/quorvel-core links to the
    // test core, and two data homes, "home" and "other". The template is a local array because
    // mkdtemp writes the final name into it.
    void SetUp() override
    {
        char pattern[] = "/tmp/quorvel-manager-XXXXXX";
        m_root = ::mkdtemp(pattern);
        m_bundle = m_root / "Test.app";
        std::filesystem::create_directories(m_bundle / "Contents" / "Helpers");
        std::filesystem::create_symlink(QUORVEL_TEST_CORE,
                                        m_bundle / "Contents/Helpers/quorvel-core");
        for (const char* name : {"home", "other"}) {
            std::filesystem::create_directories(m_root / name);
        }
        m_thread = std::thread([this] { m_io.run(); });
    }

    // The order matters. Clients are detached first so that cores are told to stop, and the loop
    // keeps running while their ends are handled. Only then is the loop stopped and its thread
    // joined, before the fixture's members that callbacks use are destroyed. A client that a test
    // already detached is detached a second time here.
    void TearDown() override
    {
        for (auto& client : m_clients) {
            m_manager->detach(client->key, client->kind, client->id);
        }
        m_manager.reset();
        // A core keeps itself alive until its end has been handled, which a busy machine can
        // delay well past the stop. Every core this test started must be reaped by its own
        // handler (WNOWAIT leaves that to it): one left over is a zombie of the broker.
        const auto limit = std::chrono::steady_clock::now() + 20s;
        siginfo_t info{};
        bool childrenLeft = true;
        // With WNOHANG, waitid returns 0 while a child exists, whether it has exited or is still
        // running, and fails once there are none. The failure is therefore the wanted end of this
        // loop, and reaching the limit with childrenLeft still true is the error.
        while ((childrenLeft = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0) &&
               std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_FALSE(childrenLeft) << "a core was never reaped";
        m_work.reset();
        m_io.stop();
        // After the join no callback can run, so the directories and the inboxes may go.
        m_thread.join();
        std::filesystem::remove_all(m_root);
    }

    // Replaces the bundle, home directory and log sink in the given options and keeps the rest, so
    // a test sets just the limits it cares about. A test needing another bundle has to create the
    // manager itself.
    void makeManager(BrokerManager::Options options = {})
    {
        options.core.appBundle = m_bundle;
        options.homeDirectory = m_root;
        options.log = [this](std::string_view text) { logged.put(std::string(text)); };
        m_manager = BrokerManager::create(m_io.get_executor(), options);
    }

    // Tests write the script before the handshake that starts the core. It stays in that data home
    // for later cores too, so a test that wants a normal core afterwards must overwrite it with
    // "{}".
    void script(const std::string& home, const std::string& json)
    {
        std::ofstream(m_root / home / "test-core.json") << json;
    }

    // Keys count up from 1 and ids follow them, so the third client made is CLIENT-3; tests that
    // name ids literally depend on the order of these calls. The manager knows nothing of the
    // client until its handshake.
    Client& client(std::string kind = "desktop")
    {
        auto added = std::make_unique<Client>();
        added->key = m_clients.size() + 1;
        added->id = "CLIENT-" + std::to_string(added->key);
        added->kind = std::move(kind);
        m_clients.push_back(std::move(added));
        return *m_clients.back();
    }

    // Starts a handshake; the outcome ("accepted" or the refusal) arrives in the returned inbox.
    std::shared_ptr<Inbox<std::string>> startAuthentication(Client& who,
                                                            const std::string& home = "home",
                                                            const std::string& withToken = token)
    {
        // Shared with the callback, since a handshake may be answered after the test has dropped
        // its own pointer, or not at all.
        auto outcome = std::make_shared<Inbox<std::string>>();
        m_manager->authenticate(
            who.key, who.id, withToken, (m_root / home).string(),
            R"({"protocol":2,"type":"handshake","token":")" + withToken + R"(","client_kind":")" +
                who.kind + "\"}",
            [&who](std::string line) { who.events.put(std::move(line)); },
            [outcome, &who](std::optional<BrokerManager::AuthenticationFailure> failure) {
                // The stage goes in before the outcome, so a test that has taken a refusal finds
                // the stage already there.
                if (failure) {
                    who.failureStages.put(failure->stage);
                }
                outcome->put(failure ? failure->description : "accepted");
            });
        return outcome;
    }

    // For handshakes that are due an answer. With a core scripted to ignore the handshake, use
    // startAuthentication and look at the inbox instead.
    std::string authenticate(Client& who, const std::string& home = "home")
    {
        return startAuthentication(who, home)->take();
    }

    // The callback refers to a local inbox, so this must not return before the reply has come.
    // Waiting also makes it a barrier: tests send a core.ping named "sync" to know that the core
    // has got past what was sent earlier.
    std::string call(Client& who, const std::string& bytes)
    {
        Inbox<std::string> reply;
        m_manager->send(who.key, bytes,
                        [&](std::string response) { reply.put(std::move(response)); });
        return reply.take();
    }

    // The struct stays in m_clients, so references to it and callbacks that hold them remain valid
    // after leaving.
    void leave(Client& who) { m_manager->detach(who.key, who.kind, who.id); }

    std::vector<std::string> received(const std::string& home = "home")
    {
        return lines(m_root / home / "test-core-received.jsonl");
    }

    boost::asio::io_context m_io;
    // Keeps run() from returning while no handler is pending, for instance before a test has made
    // its manager. It is built from m_io's executor and so must be declared after m_io.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work{
        m_io.get_executor()};
    std::thread m_thread;
    std::filesystem::path m_root;
    std::filesystem::path m_bundle;
    std::shared_ptr<BrokerManager> m_manager;
    // Held by pointer because event callbacks keep a reference to their client, which must not
    // move when the vector grows.
    std::vector<std::unique_ptr<Client>> m_clients;
    Inbox<std::string> logged;
};

} // namespace

TEST_F(BrokerManagerTest, JoiningAReadyCoreReplaysTheCachedReadyEvent)
{
    makeManager();
    auto& first = client();
    EXPECT_EQ(authenticate(first), "accepted");
    auto ready = first.events.take();
    EXPECT_EQ(object(ready)["event"], "core.ready");

    auto& second = client("cli");
    EXPECT_EQ(authenticate(second), "accepted");
    EXPECT_EQ(second.events.take(), ready) << "the cached line, exactly as the core wrote it";
    EXPECT_EQ(first.events.size(), 0u) << "the replay goes to the joining client only";
    // A second handshake passed on to the core would have reached it before this ping and made
    // three lines instead of two.
    call(second, request("sync", "core.ping"));
    EXPECT_EQ(received().size(), 2u) << "the core saw one handshake and one request";
}

// The script makes the core never answer the handshake, so both clients stay pending on one core.
// A started process is not enough for requests: until the core is ready they are refused.
TEST_F(BrokerManagerTest, ClientsJoiningAStartingCoreAllWaitForReady)
{
    makeManager();
    script("home", R"({"handshake":"ignore"})");
    auto& first = client();
    auto& second = client("cli");
    auto firstOutcome = startAuthentication(first);
    auto secondOutcome = startAuthentication(second);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(firstOutcome->size(), 0u);
    EXPECT_EQ(secondOutcome->size(), 0u);
    EXPECT_EQ(errorCode(call(first, request("early", "core.ping"))), "core_not_authenticated");
    leave(first);
    leave(second);
}

TEST_F(BrokerManagerTest, RefusalSpreadsToEveryWaitingClient)
{
    makeManager();
    script("home", R"({"handshake":"refuse","refuseMessage":"Locked."})");
    auto& first = client();
    auto& second = client("cli");
    auto firstOutcome = startAuthentication(first);
    auto secondOutcome = startAuthentication(second);
    EXPECT_EQ(firstOutcome->take(), "quorvel-core could not be launched: Locked.");
    EXPECT_EQ(secondOutcome->take(), "quorvel-core could not be launched: Locked.");
    EXPECT_EQ(first.failureStages.take(), Stage::Core);
    EXPECT_EQ(second.failureStages.take(), Stage::Core);
    // Two clients were refused but the failure is logged once; the next log line is already the
    // core's end.
    EXPECT_EQ(logged.take(),
              "Quorvel core authentication failed: quorvel-core could not be launched: Locked.");
    // The refused core is stopped; its end is logged but reaches no client.
    EXPECT_EQ(logged.take().rfind("Quorvel core terminated: ", 0), 0u);
    EXPECT_EQ(first.events.size(), 0u);

    // The refusing script is still in the data home and would make the next core refuse as well.
    script("home", "{}");
    auto& third = client();
    EXPECT_EQ(authenticate(third), "accepted") << "a new handshake starts a new core";
}

TEST_F(BrokerManagerTest, AnotherDataHomeWaitsInLineForTheRunningCoreToEnd)
{
    makeManager();
    std::filesystem::create_directories(m_root / "other");
    script("other", "{}");
    auto& first = client();
    ASSERT_EQ(authenticate(first), "accepted");
    auto& second = client("cli");
    auto waiting = startAuthentication(second, "other");
    EXPECT_EQ(errorCode(call(first, request("still", "core.ping"))), "")
        << "the waiting handshake keeps nothing from the running core";
    // The first client was the running core's last, so its leaving ends that core and lets the
    // waiting handshake through.
    leave(first);
    EXPECT_EQ(waiting->take(), "accepted");
    EXPECT_EQ(errorCode(call(second, request("there", "core.ping"))), "");
    EXPECT_FALSE(received("other").empty()) << "served by a core of its own data home";
}

TEST_F(BrokerManagerTest, AnotherDataHomeIsRefusedOnceItHasWaitedWhileACoreRuns)
{
    BrokerManager::Options options;
    // Short enough that the second client's wait runs out while the first client keeps its core
    // running.
    options.otherDataHomeWaitLimit = 50ms;
    makeManager(options);
    auto& first = client();
    ASSERT_EQ(authenticate(first), "accepted");
    auto& second = client();
    EXPECT_EQ(authenticate(second, "other"), "The Quorvel broker is already serving data home " +
                                                 (m_root / "home").string() + "; requested " +
                                                 (m_root / "other").string() + ".");
    EXPECT_EQ(second.failureStages.take(), Stage::Call) << "nothing to undo";
    EXPECT_EQ(errorCode(call(first, request("still", "core.ping"))), "");
    // The trailing slash in "home/" is removed before data homes are compared, so this client
    // joins the running core instead of waiting for another.
    auto& third = client();
    EXPECT_EQ(authenticate(third, "home/"), "accepted") << "the same directory written differently";
}

// Request ids are shared by all clients of the core: an id in flight for one client is refused to
// another, and becomes usable again once its reply has been delivered. A request without an id is
// refused before any ownership question arises.
TEST_F(BrokerManagerTest, RequestIdsAreOwnedUntilAnswered)
{
    makeManager();
    auto& first = client();
    auto& second = client("cli");
    ASSERT_EQ(authenticate(first), "accepted");
    ASSERT_EQ(authenticate(second), "accepted");

    Inbox<std::string> held;
    m_manager->send(first.key, request("same", "test.hold"),
                    [&](std::string r) { held.put(std::move(r)); });
    // Makes sure the held request is in flight before its id is used a second time.
    call(first, request("sync", "core.ping"));
    auto duplicate = call(second, request("same", "core.ping"));
    EXPECT_EQ(errorCode(duplicate), "duplicate_core_request");
    EXPECT_EQ(object(duplicate)["error"].as_object()["message"],
              "Duplicate quorvel-core request id: same.");
    EXPECT_EQ(errorCode(call(second, R"({"type":"request"})")), "invalid_core_request");
    call(second, request("go", "test.release"));
    EXPECT_EQ(object(held.take())["result"], "released");
    EXPECT_EQ(errorCode(call(second, request("same", "core.ping"))), "") << "free again";
}

// A marker broadcast follows each routed event, so the absence of an event can be checked without
// waiting for a timeout. A client's first event is "test.routed" if it was addressed and
// "test.marker" if not. In the row "by client id" the first client gets just the marker, while the
// second gets the routed event and then the marker.
TEST_F(BrokerManagerTest, EventsAreRoutedByClientThenRequestElseToEveryone)
{
    makeManager();
    auto& first = client();
    auto& second = client("cli");
    ASSERT_EQ(authenticate(first), "accepted");
    ASSERT_EQ(authenticate(second), "accepted");
    // The ready events must be out of the way, or they would be taken for the first row's events.
    first.events.take();
    second.events.take();

    struct Row
    {
        const char* name;
        std::string payload;
        bool toFirst;
        bool toSecond;
    };
    const Row rows[] = {
        {"by client id", R"({"client_id":"CLIENT-2"})", false, true},
        {"client id wins over request id", R"({"client_id":"CLIENT-1","request_id":"emit"})", true,
         false},
        {"by request id", R"({"request_id":"emit"})", false, true},
        {"unknown client id goes nowhere", R"({"client_id":"CLIENT-9"})", false, false},
        {"unowned request id goes nowhere", R"({"request_id":"nobody"})", false, false},
        {"broadcast", R"({"x":1})", true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The second client sends the emitting request, so it owns "emit" while it is in flight.
        call(second, request("emit", "test.emit",
                             R"({"event":"test.routed","payload":)" + row.payload + "}"));
        call(first, request("marker", "test.emit", R"({"event":"test.marker","payload":{}})"));
        auto firstEvent = object(first.events.take());
        auto secondEvent = object(second.events.take());
        EXPECT_EQ(firstEvent["event"], row.toFirst ? "test.routed" : "test.marker");
        EXPECT_EQ(secondEvent["event"], row.toSecond ? "test.routed" : "test.marker");
        // A client that got the routed event still has the marker queued; it is removed so that
        // the next row starts with empty inboxes.
        if (row.toFirst) {
            first.events.take();
        }
        if (row.toSecond) {
            second.events.take();
        }
    }
}

TEST_F(BrokerManagerTest, RequestsAreStampedByTheCallerNotHere)
{
    makeManager();
    // This client's kind is "desktop" while request() writes "cli". The echo showing "cli" proves
    // that the manager did not put its own record of the client into the bytes.
    auto& first = client();
    ASSERT_EQ(authenticate(first), "accepted");
    auto echoed = object(call(first, request("e", "test.echo")));
    EXPECT_EQ(echoed["result"].as_object()["client_kind"], "cli")
        << "the manager relays bytes unchanged";
}

// Agents' sessions and commands leave what they asked for waiting; the desktop app does not.
TEST_F(BrokerManagerTest, AgentClientsLeavingAReadyCoreAreAnnounced)
{
    makeManager();
    auto& desktop = client("desktop");
    auto& stdio = client("mcp_stdio");
    auto& cli = client("cli");
    ASSERT_EQ(authenticate(desktop), "accepted");
    ASSERT_EQ(authenticate(stdio), "accepted");
    ASSERT_EQ(authenticate(cli), "accepted");
    // The command client leaves first, so CLIENT-3 is expected before CLIENT-2 below. The desktop
    // client stays, which keeps the core running to receive both announcements.
    leave(cli);
    leave(stdio);
    call(desktop, request("sync", "core.ping"));
    std::vector<boost::json::object> disconnects;
    for (const auto& line : received()) {
        auto message = object(line);
        if (message["method"] == "client.disconnect") {
            disconnects.push_back(message);
        }
    }
    ASSERT_EQ(disconnects.size(), 2u);
    EXPECT_EQ(disconnects[0]["client_id"], "CLIENT-3");
    EXPECT_EQ(disconnects[0]["client_kind"], "cli");
    EXPECT_EQ(disconnects[1]["client_id"], "CLIENT-2");
    EXPECT_EQ(disconnects[1]["client_kind"], "mcp_stdio");
}

// The desktop client stays on so that the stdio client's leaving does not stop the core, which
// would hide whether an announcement had been sent.
TEST_F(BrokerManagerTest, StdioClientLeavingBeforeReadySendsNothing)
{
    makeManager();
    script("home", R"({"handshake":"ignore"})");
    auto& desktop = client("desktop");
    auto& stdio = client("mcp_stdio");
    startAuthentication(desktop);
    startAuthentication(stdio);
    // Wait until the core has the handshake, so that a disconnect would be sent now.
    for (int i = 0; i < 2000 && received().empty(); ++i) {
        std::this_thread::sleep_for(5ms);
    }
    leave(stdio);
    // Gives a wrongly sent announcement time to show up in the core's file; no ping can serve as a
    // barrier before the core is ready.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(received().size(), 1u) << "only the handshake";
}

TEST_F(BrokerManagerTest, TheCoreEndingFailsInFlightRequestsThenTellsEveryClient)
{
    makeManager();
    auto& first = client();
    auto& second = client("cli");
    ASSERT_EQ(authenticate(first), "accepted");
    ASSERT_EQ(authenticate(second), "accepted");
    first.events.take();
    second.events.take();

    // Collects the replies to both requests, since they fail with the same code and their order
    // does not matter. The request that makes the core exit gets no reply from the core and so
    // fails like the held one.
    Inbox<std::string> held;
    m_manager->send(first.key, request("held", "test.hold"),
                    [&](std::string r) { held.put(std::move(r)); });
    call(second, request("sync", "core.ping"));
    m_manager->send(second.key, request("bye", "test.exit", R"({"status":4,"stderr":"gone"})"),
                    [&](std::string r) { held.put(std::move(r)); });
    EXPECT_EQ(errorCode(held.take()), "core_process_exited");
    EXPECT_EQ(errorCode(held.take()), "core_process_exited");
    for (auto* who : {&first, &second}) {
        auto event = object(who->events.take());
        EXPECT_EQ(event["event"], "core.terminated");
        EXPECT_EQ(event["payload"].as_object()["code"], "core_process_exited");
        EXPECT_EQ(event["payload"].as_object()["message"],
                  "quorvel-core exited with status 4: gone");
    }
    EXPECT_EQ(logged.take(), "Quorvel core terminated: quorvel-core exited with status 4: gone");
    EXPECT_EQ(errorCode(call(first, request("after", "core.ping"))), "core_not_authenticated");

    // Another client's handshake starts a new core; the earlier clients use it again.
    auto& third = client();
    ASSERT_EQ(authenticate(third), "accepted");
    // The first client never left, so it can use the new core without another handshake of its
    // own.
    EXPECT_EQ(errorCode(call(first, request("again", "core.ping"))), "");
}

TEST_F(BrokerManagerTest, LastClientLeavingStopsTheCoreAndANewHandshakeWaitsForItsEnd)
{
    makeManager();
    auto& first = client();
    ASSERT_EQ(authenticate(first), "accepted");
    leave(first);
    auto& second = client();
    EXPECT_EQ(authenticate(second), "accepted");
    auto lines = received();
    // Both cores append to the same file in the data home, so it holds one handshake for each
    // core. Had the second client joined the old core, the count would be 1.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("\"handshake\"") != std::string::npos;
                            }),
              2)
        << "a second core was started with the second client's handshake";
}

// The scripted core ignores SIGTERM and the closing of its input, so it lives until the 2 s grace
// period ends. The second handshake may wait only 200 ms and gives up long before that. The 2500
// ms pause, added to those 200 ms, takes the third handshake well past the kill.
TEST_F(BrokerManagerTest, AHandshakeWaitingForAStoppingCoreTimesOut)
{
    BrokerManager::Options options;
    options.stopWaitLimit = 200ms;
    options.core.terminationGracePeriod = 2s;
    makeManager(options);
    script("home", R"({"ignoreSigterm":true,"lingerAfterInput":true})");
    auto& first = client();
    ASSERT_EQ(authenticate(first), "accepted");
    leave(first);
    auto& second = client();
    EXPECT_EQ(authenticate(second), "The previous Quorvel core did not stop in time.");
    EXPECT_EQ(second.failureStages.take(), Stage::Call);
    // Once the core has been killed, a handshake starts a new one.
    std::this_thread::sleep_for(2500ms);
    script("home", "{}");
    auto& third = client();
    EXPECT_EQ(authenticate(third), "accepted");
}

TEST_F(BrokerManagerTest, AClientLeavingAsItsWaitingHandshakeIsTakenUpStartsNoCore)
{
    BrokerManager::Options options;
    // Long enough for both handshakes below to queue up while the old core, which ignores SIGTERM,
    // is still ending.
    options.core.terminationGracePeriod = 300ms;
    makeManager(options);
    script("home", R"({"ignoreSigterm":true,"lingerAfterInput":true})");
    auto& first = client();
    ASSERT_EQ(authenticate(first), "accepted");
    leave(first);

    // Two handshakes wait for the stopping core. Once its end is handled they are taken up in
    // turn: the first is refused at once (a NUL cannot reach the core's environment), and its
    // refusal is where the second client leaves, after being taken up and before its turn.
    auto& refused = client();
    auto& leaving = client();
    Inbox<std::string> refusal;
    const std::string nulToken = token.substr(0, 40) + std::string(1, '\0') + "T";
    m_manager->authenticate(
        refused.key, refused.id, nulToken, (m_root / "home").string(),
        R"({"protocol":2,"type":"handshake","client_kind":"desktop"})", [](std::string) {},
        [&](std::optional<BrokerManager::AuthenticationFailure> failure) {
            // Leaving comes before the inbox is filled, so the test goes on only after the second
            // client has gone. This also calls the manager from inside one of its own callbacks.
            leave(leaving);
            refusal.put(failure ? failure->description : "accepted");
        });
    // Must follow the refused handshake, because the waiting handshakes are taken up in the order
    // they came.
    auto left = startAuthentication(leaving);
    EXPECT_NE(refusal.take().find("NUL"), std::string::npos);

    // Nothing runs for the client that left: another data home is served at once.
    auto& other = client();
    // If a core had been started for the client that left, this handshake would have to wait in
    // line behind it.
    EXPECT_EQ(authenticate(other, "other"), "accepted");
    EXPECT_EQ(left->size(), 0u);
}

TEST_F(BrokerManagerTest, AClientLeavingWhileWaitingIsForgotten)
{
    makeManager();
    script("home", R"({"handshake":"ignore"})");
    auto& first = client();
    auto outcome = startAuthentication(first);
    std::this_thread::sleep_for(50ms);
    leave(first);
    // The starting core is stopped, and the waiting handshake gets no answer.
    EXPECT_EQ(logged.take().rfind("Quorvel core authentication failed: ", 0), 0u);
    EXPECT_EQ(logged.take().rfind("Quorvel core terminated: ", 0), 0u);
    EXPECT_EQ(outcome->size(), 0u);
}

// A core file that another program keeps writing to cannot be checked; its start is tried again
// while the client may wait, so that the client gets in once the file stays the same, and is
// told that it keeps changing when it does not stop in time.
TEST_F(BrokerManagerTest, ACoreFileBeingWrittenIsTriedAgainWhileTheClientMayWait)
{
    const std::filesystem::path signedCore =
        std::filesystem::path(QUORVEL_BROKER_TEST_BUNDLE) / "Contents/Helpers/quorvel-core";
    // The copied core has to satisfy this requirement, so a start includes the signature check
    // that a changing file upsets. The fixture's linked core is not used here.
    auto requirement = quorvel::codesign::Requirement::compile(R"(identifier "app.quorvel.core")");
    ASSERT_TRUE(requirement);
    struct Row
    {
        const char* name;
        std::chrono::milliseconds writing; // how long the writer goes on
        std::chrono::milliseconds waitLimit;
        bool accepted;
    };
    // In the first row the client gives up after 1.5 s while the writer would go on for 6 s. In
    // the second the writer stops after 1.5 s, far inside the 20 s the client may wait, so a later
    // try succeeds.
    const Row rows[] = {
        {"written for longer than the client may wait", 6s, 1500ms, false},
        {"written for a moment", 1500ms, 20s, true},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto bundle = m_root / ("Changing" + std::to_string(++index) + ".app");
        const auto core = bundle / "Contents/Helpers/quorvel-core";
        std::filesystem::create_directories(core.parent_path());
        std::filesystem::copy_file(signedCore, core);
        std::filesystem::copy_file(signedCore.string() + ".qsig", core.string() + ".qsig");

        // Lets the test end the writer early, as in the first row, where it would otherwise run on
        // for seconds after the refusal.
        std::atomic<bool> writing = true;
        std::thread writer([&] {
            const int fd = ::open(core.c_str(), O_WRONLY | O_CLOEXEC);
            char original = 0;
            const int reader = ::open(core.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_EQ(::pread(reader, &original, 1, 200), 1);
            ::close(reader);
            const auto until = std::chrono::steady_clock::now() + row.writing;
            for (char next = 1; writing && std::chrono::steady_clock::now() < until; ++next) {
                // Setting the lowest bit keeps the mask from being zero, so the byte written
                // always differs from the original: a counter of 2 gives mask 3. The original byte
                // is put back after the loop, which makes the file match its signature again.
                const char byte = char(original ^ (next | 1));
                (void)!::pwrite(fd, &byte, 1, 200);
                std::this_thread::sleep_for(1ms);
            }
            (void)!::pwrite(fd, &original, 1, 200);
            ::close(fd);
        });

        // Set up by hand because makeManager would put the fixture's own bundle in place of this
        // row's copy.
        BrokerManager::Options options;
        options.core.appBundle = bundle;
        options.core.coreRequirement = *requirement;
        options.changingCoreWaitLimit = row.waitLimit;
        options.changingCoreRetryDelay = 50ms;
        options.homeDirectory = m_root;
        options.log = [this](std::string_view text) { logged.put(std::string(text)); };
        m_manager = BrokerManager::create(m_io.get_executor(), options);
        // Lets the writer get going, so that the first attempt to start the core meets a changing
        // file.
        std::this_thread::sleep_for(50ms);
        auto& who = client();
        const auto outcome = authenticate(who);
        writing = false;
        // The writer refers to this round's variables and must have ended before they go out of
        // scope.
        writer.join();
        if (row.accepted) {
            EXPECT_EQ(outcome, "accepted");
        } else {
            EXPECT_EQ(outcome, "quorvel-core could not be launched: the program at " +
                                   core.string() +
                                   " keeps changing as it is read (another program is writing to "
                                   "it), so it cannot be checked until it stays the same.");
        }
    }
}
