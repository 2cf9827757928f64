// The broker as a real service in a test app bundle: signed client programs connect to it over
// the local IPC layer, the broker starts the scriptable test core, and the tests watch what each
// side sees. This program itself runs from inside the bundle.

#include "broker/CoreProcess.h"
#include "broker/tests/support/ClientProcess.h"
#include "foundation/Json.h"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quorvel::broker;
using quorvel::broker::testing::ClientProcess;
using namespace std::chrono_literals;

namespace {

std::filesystem::path bundle;
std::filesystem::path brokerExecutable;

const std::string token(43, 'T');

std::string handshake(const std::string& kind, const std::filesystem::path& home,
                      const std::string& withToken = token)
{
    return R"({"protocol":2,"type":"handshake","token":")" + withToken + R"(","data_home":")" +
           home.string() + R"(","client_kind":")" + kind + "\"}";
}

std::string request(const std::string& id, const std::string& method,
                    const std::string& params = "{}")
{
    return R"({"protocol":2,"type":"request","id":")" + id + R"(","method":")" + method +
           R"(","params":)" + params + "}";
}

boost::json::object json(const std::string& text)
{
    auto parsed = quorvel::foundation::parseJson(text);
    return parsed && parsed->is_object() ? parsed->as_object() : boost::json::object();
}

// The JSON after "REPLY <tag> " or "EVENT ".
boost::json::object payloadOf(const std::optional<std::string>& line, std::size_t words)
{
    if (!line) {
        ADD_FAILURE() << "no line";
        return {};
    }
    std::size_t position = 0;
    for (std::size_t i = 0; i < words; ++i) {
        position = line->find(' ', position) + 1;
    }
    return json(line->substr(position));
}

std::string errorCodeOf(const std::optional<std::string>& reply)
{
    auto envelope = payloadOf(reply, 2);
    return envelope.contains("error")
               ? std::string(envelope["error"].as_object()["code"].as_string())
               : "";
}

class BrokerEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/quorvel-broker-home-XXXXXX";
        home = ::mkdtemp(pattern);
    }

    void TearDown() override
    {
        clients.clear();
        quorvel::broker::testing::killProcessesRunning(brokerExecutable);
        std::this_thread::sleep_for(50ms);
        std::filesystem::remove_all(home);
    }

    ClientProcess& client(const std::string& program)
    {
        clients.push_back(std::make_unique<ClientProcess>(bundle / "Contents/MacOS" / program));
        return *clients.back();
    }

    ClientProcess& authenticated(const std::string& program, const std::string& kind)
    {
        auto& added = client(program);
        added.send("auth " + handshake(kind, home));
        EXPECT_EQ(added.waitFor("AUTH"), "AUTH 1");
        return added;
    }

    void script(const std::string& text) { std::ofstream(home / "test-core.json") << text; }

    std::vector<boost::json::object> received()
    {
        std::vector<boost::json::object> lines;
        std::ifstream file(home / "test-core-received.jsonl");
        for (std::string line; std::getline(file, line);) {
            lines.push_back(json(line));
        }
        return lines;
    }

    std::filesystem::path home;
    std::vector<std::unique_ptr<ClientProcess>> clients;
};

} // namespace

TEST_F(BrokerEndToEnd, OnlyQuorvelsSignedClientsAreAccepted)
{
    struct Row
    {
        const char* program;
        const char* kind;
        bool accepted;
    };
    const Row rows[] = {
        {"client-desktop", "desktop", true}, {"client-cli", "cli", true},
        {"client-stdio", "mcp_stdio", true}, {"client-unsigned", "cli", false},
        {"client-core", "cli", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.program);
        auto& peer = client(row.program);
        peer.send(std::string("auth ") + handshake(row.kind, home));
        auto outcome = peer.waitFor(row.accepted ? "AUTH" : "ERROR");
        if (row.accepted) {
            EXPECT_EQ(outcome, "AUTH 1");
        } else {
            EXPECT_EQ(outcome, "ERROR auth connection_invalid");
        }
    }
}

TEST_F(BrokerEndToEnd, HandshakesThatAreRefused)
{
    struct Row
    {
        const char* name;
        std::string handshake;
        std::string outcome;
    };
    const Row rows[] = {
        {"kind differs from the signature", handshake("desktop", home),
         "AUTH 0 The Quorvel broker handshake is invalid."},
        {"short token", handshake("cli", home, std::string(31, 'T')),
         "AUTH 0 The Quorvel broker handshake is invalid."},
        {"NUL in the token", handshake("cli", home, std::string(40, 'T') + "\\u0000TT"),
         "AUTH 0 The Quorvel broker handshake is invalid."},
        {"not JSON", "nonsense", "AUTH 0 The Quorvel broker handshake is invalid."},
        {"larger than a handshake can be",
         handshake("cli", home)
             .insert(1, R"("client_version":")" + std::string(70'000, 'v') + R"(",)"),
         "AUTH 0 The Quorvel broker handshake is invalid."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto& peer = client("client-cli");
        peer.send("auth " + row.handshake);
        EXPECT_EQ(peer.waitFor("AUTH"), row.outcome);
    }
}

TEST_F(BrokerEndToEnd, RequestsNeedAHandshakeAndAreStampedByTheBroker)
{
    auto& peer = client("client-cli");
    peer.send("send early " + request("r0", "test.echo"));
    EXPECT_EQ(errorCodeOf(peer.waitFor("REPLY early")), "core_not_authenticated");

    peer.send("auth " + handshake("cli", home));
    ASSERT_EQ(peer.waitFor("AUTH"), "AUTH 1");
    peer.send(
        "send echo " +
        std::string(
            R"({"protocol":2,"type":"request","id":"r1","method":"test.echo","params":{},"client_kind":"desktop","client_id":"forged"})"));
    auto echoed = payloadOf(peer.waitFor("REPLY echo"), 2);
    auto result = echoed["result"].as_object();
    EXPECT_EQ(result["client_kind"], "cli");
    EXPECT_NE(result["client_id"], "forged");
    EXPECT_EQ(result["client_id"].as_string().size(), 36u);

    peer.send(R"(send invalid {"type":"response","id":"r2"})");
    EXPECT_EQ(errorCodeOf(peer.waitFor("REPLY invalid")), "invalid_core_request");

    // Requests the strict reading refuses are answered for the id they name.
    struct Row
    {
        const char* name;
        std::string request;
        std::string id;
    };
    const Row rows[] = {
        {"lone surrogate escape", request("r3", "test.echo", R"({"t":"a\ud800b"})"), "r3"},
        {"nesting beyond the limit",
         request("r4", "test.echo", std::string(600, '[') + std::string(600, ']')), "r4"},
        {"number that is not finite", request("r5", "test.echo", R"({"n":1e400})"), "r5"},
        {"no id", R"({"type":"request","params":"a\ud800b"})", "unknown"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        peer.send("send refused " + row.request);
        const auto reply = peer.waitFor("REPLY refused");
        EXPECT_EQ(payloadOf(reply, 2)["id"], boost::json::value(row.id));
        EXPECT_EQ(errorCodeOf(reply), "invalid_core_request");
    }
}

namespace {

// Read by the broker that the test's first client launches.
struct ShortDataHomeWait
{
    ShortDataHomeWait() { ::setenv("QUORVEL_BROKER_DATA_HOME_WAIT_MS", "50", 1); }
    ~ShortDataHomeWait() { ::unsetenv("QUORVEL_BROKER_DATA_HOME_WAIT_MS"); }
    ShortDataHomeWait(const ShortDataHomeWait&) = delete;
    ShortDataHomeWait& operator=(const ShortDataHomeWait&) = delete;
};

} // namespace

TEST_F(BrokerEndToEnd, AJoiningClientGetsTheCachedReadyEventFirst)
{
    // Another data home's handshake waits in line for the running core, which runs on here.
    ShortDataHomeWait shortWait;
    auto& first = client("client-desktop");
    first.send("auth " + handshake("desktop", home));
    auto firstReady = first.waitFor("");
    ASSERT_TRUE(firstReady);
    EXPECT_TRUE(firstReady->starts_with("EVENT ")) << *firstReady;
    EXPECT_EQ(first.waitFor("AUTH"), "AUTH 1");

    auto& second = client("client-cli");
    second.send("auth " + handshake("cli", home));
    EXPECT_EQ(second.waitFor(""), firstReady) << "the same line, before the accepted reply";
    EXPECT_EQ(second.waitFor("AUTH"), "AUTH 1");
    EXPECT_EQ(received().size(), 1u) << "the core saw only the first handshake";

    auto& other = client("client-stdio");
    std::filesystem::create_directories(home / "elsewhere");
    other.send("auth " + handshake("mcp_stdio", home / "elsewhere"));
    EXPECT_EQ(other.waitFor("AUTH"), "AUTH 0 The Quorvel broker is already serving data home " +
                                         home.string() + "; requested " +
                                         (home / "elsewhere").string() + ".");
}

TEST_F(BrokerEndToEnd, ARefusedSecondHandshakeLeavesTheAcceptedConnectionAsItWas)
{
    // Another data home's handshake waits in line for the running core, which runs on here.
    ShortDataHomeWait shortWait;
    // Alone, losing the connection would stop the core; beside another client, the core keeps
    // running but would no longer send it anything. A stdio client's leaving is announced to the
    // core, so an announcement would show a detach too.
    for (const bool alone : {true, false}) {
        SCOPED_TRACE(alone ? "the only client" : "beside another client");
        std::filesystem::remove(home / "test-core-received.jsonl");
        if (!alone) {
            authenticated("client-desktop", "desktop");
        }
        auto& peer = authenticated("client-stdio", "mcp_stdio");
        peer.send("send who " + request("who", "test.echo"));
        const std::string clientId(
            payloadOf(peer.waitFor("REPLY who"), 2)["result"].as_object()["client_id"].as_string());

        std::filesystem::create_directories(home / "elsewhere");
        peer.send("auth " + handshake("mcp_stdio", home / "elsewhere"));
        EXPECT_EQ(peer.waitFor("AUTH"), "AUTH 0 The Quorvel broker is already serving data home " +
                                            home.string() + "; requested " +
                                            (home / "elsewhere").string() + ".");

        peer.send("send after " + request("after", "test.echo"));
        auto after = payloadOf(peer.waitFor("REPLY after"), 2);
        EXPECT_TRUE(after.contains("result")) << "still authenticated, and the core still runs";
        peer.send("send broadcast " +
                  request("broadcast", "test.emit", R"({"event":"test.everyone","payload":{}})"));
        EXPECT_TRUE(
            peer.waitFor("EVENT {\"protocol\":2,\"type\":\"event\",\"event\":\"test.everyone\""));
        peer.send(
            "send addressed " +
            request("addressed", "test.emit",
                    R"({"event":"test.private","payload":{"client_id":")" + clientId + "\"}}"));
        EXPECT_TRUE(
            peer.waitFor("EVENT {\"protocol\":2,\"type\":\"event\",\"event\":\"test.private\""));

        int handshakes = 0;
        for (auto& line : received()) {
            EXPECT_FALSE(line["method"] == "client.disconnect") << "the core heard it left";
            handshakes += line["type"] == "handshake" ? 1 : 0;
        }
        EXPECT_EQ(handshakes, 1) << "one core, started once";

        // Every client leaves, so that the next row starts a core of its own.
        clients.clear();
        quorvel::broker::testing::killProcessesRunning(brokerExecutable);
    }
}

TEST_F(BrokerEndToEnd, RequestIdsAndEventsAcrossClients)
{
    auto& cli = authenticated("client-cli", "cli");
    auto& stdio = authenticated("client-stdio", "mcp_stdio");
    stdio.send("send who " + request("who", "test.echo"));
    const std::string stdioId(
        payloadOf(stdio.waitFor("REPLY who"), 2)["result"].as_object()["client_id"].as_string());

    cli.send("send hold " + request("same", "test.hold"));
    cli.send("send sync " + request("sync", "core.ping"));
    cli.waitFor("REPLY sync");
    stdio.send("send dup " + request("same", "core.ping"));
    EXPECT_EQ(errorCodeOf(stdio.waitFor("REPLY dup")), "duplicate_core_request");
    stdio.send("send go " + request("go", "test.release"));
    EXPECT_TRUE(cli.waitFor("REPLY hold"));

    // An event for one client reaches that client only.
    cli.send("send emit " +
             request("emit", "test.emit",
                     R"({"event":"test.private","payload":{"client_id":")" + stdioId + "\"}}"));
    cli.waitFor("REPLY emit");
    EXPECT_TRUE(
        stdio.waitFor("EVENT {\"protocol\":2,\"type\":\"event\",\"event\":\"test.private\""));
    EXPECT_TRUE(cli.staysQuiet(
        "EVENT {\"protocol\":2,\"type\":\"event\",\"event\":\"test.private\"", 300ms));
}

TEST_F(BrokerEndToEnd, AnAnswerTheBrokerCannotReadFailsOnlyItsOwnRequest)
{
    auto& first = authenticated("client-stdio", "mcp_stdio");
    auto& second = authenticated("client-cli", "cli");
    first.send("send held " + request("held", "test.hold"));
    first.send("send sync " + request("sync", "core.ping"));
    first.waitFor("REPLY sync");

    // The core answers the second client's request with a lone surrogate escape, which the
    // broker's strict reading refuses.
    second.send(
        "send bad " +
        request(
            "bad", "test.raw",
            R"({"text":"{\"protocol\":2,\"type\":\"response\",\"id\":\"bad\",\"ok\":true,\"result\":\"x\\ud800y\"}"})"));
    const auto bad = second.waitFor("REPLY bad");
    EXPECT_EQ(payloadOf(bad, 2)["id"], "bad");
    EXPECT_EQ(errorCodeOf(bad), "core_protocol_error");
    // A line that names no request is dropped; the request is answered by the line after it.
    second.send("send dropped " +
                request("dropped", "test.raw", R"({"text":"{\"t\":\"\\udc00\"}","answer":true})"));
    EXPECT_EQ(errorCodeOf(second.waitFor("REPLY dropped")), "");

    // Both clients, and the request the first one left waiting, go on as before.
    second.send("send echo " + request("echo", "test.echo"));
    EXPECT_EQ(errorCodeOf(second.waitFor("REPLY echo")), "");
    first.send("send go " + request("go", "test.release"));
    const auto held = first.waitFor("REPLY held");
    EXPECT_EQ(errorCodeOf(held), "");
    EXPECT_EQ(payloadOf(held, 2)["result"], "released");
    EXPECT_EQ(errorCodeOf(first.waitFor("REPLY go")), "");
}

TEST_F(BrokerEndToEnd, AStdioClientLeavingIsAnnouncedToTheCore)
{
    auto& desktop = authenticated("client-desktop", "desktop");
    auto& stdio = authenticated("client-stdio", "mcp_stdio");
    stdio.send("send who " + request("who", "test.echo"));
    const auto stdioId =
        payloadOf(stdio.waitFor("REPLY who"), 2)["result"].as_object()["client_id"];
    stdio.send("close");
    stdio.waitFor("CLOSED");
    desktop.send("send sync " + request("sync", "core.ping"));
    desktop.waitFor("REPLY sync");
    std::this_thread::sleep_for(100ms);
    int disconnects = 0;
    for (auto& line : received()) {
        if (line["method"] == "client.disconnect") {
            ++disconnects;
            EXPECT_EQ(line["client_id"], stdioId);
        }
    }
    EXPECT_EQ(disconnects, 1);
}

TEST_F(BrokerEndToEnd, TheCoreEndingFailsRequestsThenTellsEveryClient)
{
    auto& first = authenticated("client-desktop", "desktop");
    auto& second = authenticated("client-cli", "cli");
    first.send("send held " + request("held", "test.hold"));
    // Requests of one connection reach the core in order: once this one is answered, the held
    // one is waiting in the core (a ping from the other client could overtake it).
    first.send("send sync " + request("sync", "core.ping"));
    first.waitFor("REPLY sync");
    second.send("send bye " +
                request("bye", "test.exit", R"({"status":5,"stderr":"gone for good"})"));
    EXPECT_EQ(errorCodeOf(first.waitFor("REPLY held")), "core_process_exited");
    for (auto* peer : {&first, &second}) {
        auto event = payloadOf(
            peer->waitFor("EVENT {\"protocol\":2,\"type\":\"event\",\"event\":\"core.terminated\""),
            1);
        EXPECT_EQ(event["payload"].as_object()["message"],
                  "quorvel-core exited with status 5: gone for good");
    }
    first.send("send after " + request("after", "core.ping"));
    EXPECT_EQ(errorCodeOf(first.waitFor("REPLY after")), "core_not_authenticated");
}

TEST_F(BrokerEndToEnd, TheLastClientLeavingStopsTheCore)
{
    auto& first = authenticated("client-desktop", "desktop");
    first.send("close");
    first.waitFor("CLOSED");
    // A new core for another data home can start once the old one has ended.
    std::filesystem::create_directories(home / "next");
    auto& next = client("client-cli");
    next.send("auth " + handshake("cli", home / "next"));
    EXPECT_EQ(next.waitFor("AUTH"), "AUTH 1");
}

TEST_F(BrokerEndToEnd, AnIdleBrokerLeavesAndTheNextClientLaunchesItAgain)
{
    using quorvel::broker::testing::processesRunning;
    ::setenv("QUORVEL_BROKER_IDLE_EXIT_MS", "300", 1);
    struct Restore
    {
        ~Restore() { ::unsetenv("QUORVEL_BROKER_IDLE_EXIT_MS"); }
    } restore;

    auto& first = authenticated("client-desktop", "desktop");
    const auto running = processesRunning(brokerExecutable);
    ASSERT_EQ(running.size(), 1u);
    // A client that stays keeps the broker, however quiet it is.
    std::this_thread::sleep_for(900ms);
    EXPECT_EQ(processesRunning(brokerExecutable), running);

    first.send("close");
    first.waitFor("CLOSED");
    bool left = false;
    for (int i = 0; i < 1000 && !left; ++i) {
        std::this_thread::sleep_for(10ms);
        left = processesRunning(brokerExecutable).empty();
    }
    EXPECT_TRUE(left) << "the broker stayed after its last client and its core had gone";

    auto& next = authenticated("client-cli", "cli");
    next.send("send ping " + request("ping", "core.ping"));
    EXPECT_EQ(errorCodeOf(next.waitFor("REPLY ping")), "");
    const auto relaunched = processesRunning(brokerExecutable);
    ASSERT_EQ(relaunched.size(), 1u);
    EXPECT_NE(relaunched, running);
}

namespace {

// Lower admission bounds for the broker the test launches next (development builds only).
class TestAdmission final
{
public:
    explicit TestAdmission(const char* bounds)
    {
        ::setenv("QUORVEL_BROKER_TEST_ADMISSION", bounds, 1);
    }
    ~TestAdmission() { ::unsetenv("QUORVEL_BROKER_TEST_ADMISSION"); }
    TestAdmission(const TestAdmission&) = delete;
    TestAdmission& operator=(const TestAdmission&) = delete;
};

// How many of the silent connections a client program holds are still open.
int stillHeld(ClientProcess& holder)
{
    holder.send("held");
    const auto line = holder.waitFor("HELD");
    return line ? std::stoi(line->substr(5)) : -1;
}

} // namespace

// Other programs of the user hold every place the broker keeps with connections that were
// admitted (past HELLO and the signature check) and never send the core handshake; the handshake
// limit lies far beyond the test, so only room made for them lets the owner's clients in.
TEST_F(BrokerEndToEnd, ConnectionsThatNeverHandshakeCannotKeepTheOwnersClientsOut)
{
    TestAdmission admission("clients=6,per-process=2,introduction-ms=600000");
    std::vector<ClientProcess*> holders;
    for (int i = 0; i < 3; ++i) {
        auto& holder = client("client-cli");
        holder.send("hold 2");
        ASSERT_EQ(holder.waitFor("HELD"), "HELD 2");
        holders.push_back(&holder);
    }
    // Each command that comes takes the place of a silent connection, never of the hand-shaken
    // client before it.
    std::vector<ClientProcess*> owners;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto& owner = authenticated("client-cli", "cli");
        owner.send("send ping " + request("ping", "core.ping"));
        EXPECT_EQ(errorCodeOf(owner.waitFor("REPLY ping")), "");
        owners.push_back(&owner);
    }
    owners.front()->send("send again " + request("again", "core.ping"));
    EXPECT_EQ(errorCodeOf(owners.front()->waitFor("REPLY again")), "");
    int held = 0;
    for (auto* holder : holders) {
        held += stillHeld(*holder);
    }
    EXPECT_EQ(held, 4);
}

// Other programs of the user hold more places than the broker keeps with clients that sent the
// core handshake and then idle, each taking a place back as soon as it loses one. The owner's
// commands are served all along; the owner's client that has been idle longest of all keeps its
// place (its program holds one, theirs many), and so does the one whose call is in flight.
TEST_F(BrokerEndToEnd, ProgramsHoldingEveryPlaceWithHandshakenClientsCannotKeepTheOwnerOut)
{
    TestAdmission admission("clients=24,per-process=8");
    auto& idleOwner = authenticated("client-desktop", "desktop");
    auto& busyOwner = authenticated("client-cli", "cli");
    busyOwner.send("send held " + request("held", "test.hold"));
    // Requests of one connection reach the core in order: once this one is answered, the held
    // one is waiting in the core.
    busyOwner.send("send sync " + request("sync", "core.ping"));
    ASSERT_EQ(errorCodeOf(busyOwner.waitFor("REPLY sync")), "");

    std::vector<ClientProcess*> crowds;
    for (int i = 0; i < 4; ++i) {
        auto& crowd = client("client-cli");
        crowd.send("crowd 8 " + handshake("cli", home));
        ASSERT_TRUE(crowd.waitFor("CROWD"));
        crowds.push_back(&crowd);
    }
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        auto& owner = authenticated("client-cli", "cli");
        owner.send("send ping " + request("ping", "core.ping"));
        EXPECT_EQ(errorCodeOf(owner.waitFor("REPLY ping")), "");
        owner.send("close");
        owner.waitFor("CLOSED");
    }
    // 32 crowd clients for the 21 places left: they did take each other's places.
    int ended = 0;
    for (auto* crowd : crowds) {
        crowd->send("crowded");
        const auto line = crowd->waitFor("CROWDED");
        ended += line ? std::stoi(line->substr(8)) : 0;
    }
    EXPECT_GT(ended, 0);

    idleOwner.send("send ping " + request("ping", "core.ping"));
    EXPECT_EQ(errorCodeOf(idleOwner.waitFor("REPLY ping")), "");
    EXPECT_TRUE(idleOwner.staysQuiet("INTERRUPTED", 100ms));
    busyOwner.send("send release " + request("release", "test.release"));
    EXPECT_EQ(errorCodeOf(busyOwner.waitFor("REPLY held")), "");
    EXPECT_TRUE(busyOwner.staysQuiet("INTERRUPTED", 100ms));
}

TEST_F(BrokerEndToEnd, AConnectionThatNeverHandshakesIsEndedAfterTheHandshakeLimit)
{
    TestAdmission admission("introduction-ms=1000");
    auto& owner = authenticated("client-desktop", "desktop");
    auto& holder = client("client-cli");
    holder.send("hold 2");
    ASSERT_EQ(holder.waitFor("HELD"), "HELD 2");
    bool ended = false;
    for (int look = 0; look < 400 && !ended; ++look) {
        ended = stillHeld(holder) == 0;
        if (!ended) {
            std::this_thread::sleep_for(50ms);
        }
    }
    EXPECT_TRUE(ended) << "silent connections outlived the handshake limit";
    // Hand-shaken before them, the owner's client stays however quiet it was.
    owner.send("send ping " + request("ping", "core.ping"));
    EXPECT_EQ(errorCodeOf(owner.waitFor("REPLY ping")), "");
}

TEST_F(BrokerEndToEnd, AKilledBrokerInterruptsItsClients)
{
    auto& peer = authenticated("client-cli", "cli");
    quorvel::broker::testing::killProcessesRunning(brokerExecutable);
    EXPECT_TRUE(peer.waitFor("INTERRUPTED"));
}

// A program of the owner's touching the core's file (its times change, its bytes do not) keeps
// no client out, however often it touches: each core started reads as its signature states.
TEST_F(BrokerEndToEnd, AProgramTouchingTheCoreKeepsNoClientOut)
{
    const auto core = bundle / "Contents/Helpers/quorvel-core";
    std::filesystem::create_directories(home / "next");
    struct Row
    {
        const char* name;
        int shortest; // milliseconds between two touches
        int longest;
    };
    const Row rows[] = {
        {"every 10 to 100 ms", 10, 100},
        {"every millisecond", 1, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::atomic<bool> touching = true;
        std::thread toucher([&] {
            std::minstd_rand random(std::random_device{}());
            std::uniform_int_distribution<int> pause(row.shortest, row.longest);
            while (touching) {
                const struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
                ::utimensat(AT_FDCWD, core.c_str(), times, 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
            }
        });
        // Each round another data home, so that each starts a core of its own.
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(round);
            auto& peer = client("client-cli");
            peer.send("auth " + handshake("cli", round % 2 == 0 ? home : home / "next"));
            EXPECT_EQ(peer.waitFor("AUTH"), "AUTH 1");
            peer.send("close");
            peer.waitFor("CLOSED");
        }
        touching = false;
        toucher.join();
    }
}

TEST(BrokerProgram, PrintsItsBuildProfile)
{
    std::string command = brokerExecutable.string() + " --print-build-profile";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[256] = {};
    const std::size_t count = std::fread(buffer, 1, sizeof buffer - 1, pipe);
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(std::string(buffer, count), "development\t\n");
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    auto found = containingAppBundle(self);
    if (!found) {
        std::fprintf(stderr, "run this test from inside its test bundle\n");
        return 1;
    }
    bundle = *found;
    brokerExecutable =
        bundle /
        "Contents/XPCServices/app.quorvel.core-broker.xpc/Contents/MacOS/app.quorvel.core-broker";
    char pattern[] = "/tmp/quorvel-broker-ipc-XXXXXX";
    const std::filesystem::path sockets = ::mkdtemp(pattern);
    ::setenv("QUORVEL_IPC_DIR", sockets.c_str(), 1);
    const int status = RUN_ALL_TESTS();
    quorvel::broker::testing::killProcessesRunning(brokerExecutable);
    std::filesystem::remove_all(sockets, error);
    return status;
}
