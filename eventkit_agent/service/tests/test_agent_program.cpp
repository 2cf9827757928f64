// The agent as a real program, reached the way its client reaches it: over the IPC layer's
// sockets, launched on demand from a launch-agent registration in a private registry, and
// called by a separately signed client program (signed as the core, as something else, or not
// at all). Each test has its own socket directory and registry; every agent a test starts or
// causes to start is gone when the test ends.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "AgentProcesses.h"
#include "eventkit_agent/service/RemindersAgentConstants.h"
#include "foundation/Crypto.h"
#include "foundation/Json.h"
#include "platform/codesign/CodeVerifier.h"
#include "platform/codesign/SignatureFile.h"
#include "platform/launchagents/LaunchAgents.h"

using namespace quorvel::eventkit;
using namespace quorvel::eventkit::test;
namespace fs = std::filesystem;

namespace {

#ifdef QUORVEL_AGENT_TEST_ANCHOR_TRUSTED
constexpr bool anchorTrusted = true;
#else
constexpr bool anchorTrusted = false;
#endif

const fs::path programs = QUORVEL_AGENT_TEST_PROGRAMS;
const fs::path testAgent = programs / "reminders-agent-development";
const fs::path officialTestAgent = programs / "reminders-agent-official";
const fs::path coreClient = programs / "core-client";
const fs::path teamCoreClient = programs / "core-client-team";
const fs::path bundle = QUORVEL_AGENT_BUNDLE;
const std::string developmentName(remindersAgentDevelopmentServiceName);
const std::string officialName(remindersAgentOfficialServiceName);
const std::string buildEpoch = QUORVEL_AGENT_BUILD_EPOCH;

std::vector<std::string> failedClosedPrograms()
{
    std::vector<std::string> paths;
    std::string all = QUORVEL_AGENT_FAILED_CLOSED;
    std::size_t start = 0;
    while (start <= all.size()) {
        const auto end = all.find(':', start);
        paths.push_back(
            all.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return paths;
}

std::string searchRequest(const std::string& query)
{
    return R"({"list_ids":["list-1"],"completed":"any","limit":10,"query":")" + query + R"("})";
}

std::string createRequest(const std::string& title)
{
    return R"({"list_id":"list-1","title":")" + title + R"("})";
}

std::string text(const boost::json::object& object, std::string_view key)
{
    const auto* value = object.if_contains(key);
    return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

// Something accepts connections on the socket (a bound socket refuses them until it listens).
bool isListening(const fs::path& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const bool connected =
        fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return connected;
}

class AgentProgram : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = "/tmp/quorvel-agent-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        for (const auto* name : {"ipc", "agents"}) {
            fs::create_directory(m_root / name);
            fs::permissions(m_root / name, fs::perms::owner_all);
        }
    }

    void TearDown() override
    {
        for (pid_t pid : m_launched) {
            killProcess(pid);
        }
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    std::vector<std::string> environment() const
    {
        std::vector<std::string> entries{
            "QUORVEL_IPC_DIR=" + (m_root / "ipc").string(),
            "QUORVEL_LAUNCH_AGENTS_DIR=" + (m_root / "agents").string(), "HOME=" + m_root.string(),
            // The account's home for the store of the shipped agent.
            "QUORVEL_TEST_ROOT=" + m_root.string(), "PATH=/usr/bin:/bin"};
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) {
                entries.push_back(std::string(name) + "=" + value);
            }
        }
        return entries;
    }

    fs::path socketPath(const std::string& service) const { return m_root / "ipc" / service; }

    // Registers the test agent, as its bundle would, with the given time limits.
    void registerTestAgent(const std::vector<std::string>& arguments)
    {
        const fs::path testBundle = m_root / "Test.app";
        fs::create_directories(testBundle / "Contents/Library/LaunchAgents");
        std::string programArguments = "<string>" + testAgent.string() + "</string>";
        for (const auto& argument : arguments) {
            programArguments += "<string>" + argument + "</string>";
        }
        std::ofstream(testBundle / "Contents/Library/LaunchAgents/agent.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            << "<key>Label</key><string>" << developmentName << "</string>"
            << "<key>Program</key><string>" << testAgent.string() << "</string>"
            << "<key>ProgramArguments</key><array>" << programArguments << "</array>"
            << "<key>MachServices</key><dict><key>" << developmentName
            << "</key><true/></dict></dict></plist>\n";
        registerBundle(testBundle, "agent.plist");
    }

    void registerBundle(const fs::path& bundlePath, const std::string& plist)
    {
        const quorvel::launchagents::LaunchAgentRegistry registry(m_root / "agents");
        auto registered = quorvel::launchagents::LaunchAgentService(bundlePath, plist, registry)
                              .registerService();
        ASSERT_TRUE(registered) << registered.error().message;
    }

    // Starts an agent by hand (it binds its own socket) and waits until it listens.
    std::unique_ptr<ChildProcess> startAgent(const fs::path& program,
                                             const std::vector<std::string>& arguments,
                                             const std::string& service = developmentName)
    {
        // A socket left by an agent that ended must not pass for this one's.
        std::error_code ignored;
        fs::remove(socketPath(service), ignored);
        auto agent = std::make_unique<ChildProcess>(program, arguments, environment());
        EXPECT_TRUE(agent->isStarted());
        const auto deadline = std::chrono::steady_clock::now() + processWaitLimit;
        while (!isListening(socketPath(service)) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(isListening(socketPath(service)));
        return agent;
    }

    std::unique_ptr<AgentClient> client(const fs::path& program = coreClient,
                                        const std::string& service = developmentName)
    {
        return std::make_unique<AgentClient>(program, service, environment());
    }

    // A connection with a successful handshake; remembers the agent to kill at the end.
    void open(AgentClient& client, const std::string& connection)
    {
        client.connect(connection);
        auto reply = client.handshake(connection, 2, buildEpoch);
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->if_contains("ok") ? reply->at("ok").as_bool() : false, true)
            << boost::json::serialize(*reply);
        m_launched.push_back(client.peerProcess(connection));
    }

    fs::path m_root;
    std::vector<pid_t> m_launched;
};

} // namespace

TEST_F(AgentProgram, InvalidCompiledTrustEndsWithTheOneLineAndStatusOne)
{
    const auto variants = failedClosedPrograms();
    ASSERT_EQ(variants.size(), 3u);
    for (const auto& program : variants) {
        SCOPED_TRACE(program);
        ChildProcess agent(program, {}, environment());
        ASSERT_TRUE(agent.isStarted());
        EXPECT_EQ(agent.waitForExit(), 1);
        EXPECT_EQ(agent.standardError(), remindersAgentFailedClosedText);
        // No listener was ever made.
        EXPECT_FALSE(fs::exists(socketPath(developmentName)));
        EXPECT_FALSE(fs::exists(socketPath(officialName)));
    }
}

TEST_F(AgentProgram, AnAgentNobodyCallsEndsWithStatusZero)
{
    auto agent = startAgent(testAgent, {"--idle-timeout-ms", "200"});
    EXPECT_EQ(agent->waitForExit(), 0);
    EXPECT_EQ(agent->standardError(), "");
}

TEST_F(AgentProgram, TheShippedDefinitionLaunchesTheBundledAgentOnDemand)
{
    registerBundle(bundle, "app.quorvel.reminders-agent.plist");
    const std::string service =
        std::string(QUORVEL_AGENT_BUILD_MODE) == "official" ? officialName : developmentName;
    if (service == officialName) {
        GTEST_SKIP() << "the bundled agent of an official build only serves the team's core";
    }
    auto core = client(coreClient, service);
    core->connect("a");
    auto handshake = core->handshake("a", 2, buildEpoch);
    ASSERT_TRUE(handshake);
    ASSERT_TRUE(handshake->contains("reply")) << boost::json::serialize(*handshake);
    m_launched.push_back(core->peerProcess("a"));
    EXPECT_EQ(text(*handshake, "reply"), R"({"data":{"build_epoch":")" + buildEpoch +
                                             R"(","protocol_version":2,"service_name":")" +
                                             service + R"("},"ok":true})");

    // The shipped agent serves the user's store (here a fresh one in the test's home).
    core->call("a", "reminders", "authorizationStatus:withReply:", {"r1"});
    core->call("a", "calendar", "calendarAuthorizationStatus:withReply:", {"r2"});
    auto reminders = core->answer("reminders");
    auto calendar = core->answer("calendar");
    ASSERT_TRUE(reminders && calendar);
    EXPECT_EQ(text(*calendar, "reply"),
              R"({"data":{"granted":false,"status":"not_determined"},"ok":true})");
    EXPECT_NE(text(*reminders, "reply").find(R"("ok":true)"), std::string::npos)
        << boost::json::serialize(*reminders);
}

TEST_F(AgentProgram, HandshakeDecidesWhetherTheAgentServesOrRestarts)
{
    struct Row
    {
        const char* name;
        std::int64_t version;
        std::string epoch;
        bool accepted;
    };
    const Row rows[] = {
        {"exact", 2, buildEpoch, true},
        {"epoch with blanks and a newline", 2, "  " + buildEpoch + "\n", true},
        {"older protocol", 1, buildEpoch, false},
        {"newer protocol", 3, buildEpoch, false},
        {"other epoch", 2, buildEpoch + "5", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto agent = startAgent(testAgent, {"--idle-timeout-ms", "3000"});
        {
            auto core = client();
            core->connect("a");
            auto reply = core->handshake("a", row.version, row.epoch);
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->at("ok").as_bool(), row.accepted);
            if (row.accepted) {
                EXPECT_EQ(text(*reply, "reply"), R"({"data":{"build_epoch":")" + buildEpoch +
                                                     R"(","protocol_version":2,"service_name":")" +
                                                     developmentName + R"("},"ok":true})");
            } else {
                EXPECT_EQ(text(*reply, "code"), "reminders_agent_version_mismatch");
                // A later operation on the same connection is not served.
                core->call("a", "after", "listReminderLists:withReply:", {"r1"});
                auto after = core->answer("after");
                ASSERT_TRUE(after);
                if (after->contains("code")) {
                    EXPECT_EQ(text(*after, "code"), "reminders_agent_handshake_required");
                }
            }
        }
        // Accepted: the agent idles out once the client is gone. Refused: it restarts.
        EXPECT_EQ(agent->waitForExit(), row.accepted ? 0 : 1);
        EXPECT_EQ(agent->standardError(), "");
    }
}

TEST_F(AgentProgram, RequestsBeforeTheHandshake)
{
    auto agent = startAgent(testAgent, {"--idle-timeout-ms", "3000"});
    auto core = client();
    core->connect("a");
    // A reminders request is decoded before the gate: its own failure comes back.
    core->call("a", "search", "searchReminders:request:withReply:", {"r1", data("not json")});
    // A calendar request is decoded only once admitted: the gate answers first.
    core->call("a", "events", "searchEvents:request:withReply:", {"r2", data("not json")});
    auto search = core->answer("search");
    auto events = core->answer("events");
    ASSERT_TRUE(search && events);
    EXPECT_EQ(
        text(*search, "reply"),
        R"({"error":{"code":"invalid_option","message":"The Apple EventKit request is not valid JSON."},"ok":false})");
    EXPECT_EQ(text(*events, "code"), "reminders_agent_handshake_required");
    core.reset();
    EXPECT_EQ(agent->waitForExit(), 0);
}

TEST_F(AgentProgram, RepliesUpToTheLimitPassAndLargerOnesAreReplaced)
{
    registerTestAgent({"--idle-timeout-ms", "3000"});
    auto core = client();
    open(*core, "a");
    core->call("a", "limit",
               "searchReminders:request:withReply:", {"r1", data(searchRequest("reply:5242880"))});
    core->call("a", "over",
               "searchReminders:request:withReply:", {"r2", data(searchRequest("reply:5242881"))});
    auto limit = core->answer("limit");
    auto over = core->answer("over");
    ASSERT_TRUE(limit && over);
    EXPECT_EQ(limit->at("size").as_int64(), 5'242'880);
    EXPECT_EQ(limit->at("ok").as_bool(), true);
    EXPECT_EQ(
        text(*over, "reply"),
        R"({"error":{"code":"reminders_agent_response_too_large","message":"The Apple Reminders background service response exceeded the allowed size."},"ok":false})");
}

TEST_F(AgentProgram, RequestCapsHoldPerConnectionAndAcrossTheAgent)
{
    registerTestAgent({"--idle-timeout-ms", "3000"});
    auto core = client();
    open(*core, "a");
    open(*core, "b");
    // 128 requests in flight on one connection (one holds the store, 127 queue behind it).
    for (int i = 1; i <= 128; ++i) {
        core->call("a", "held-" + std::to_string(i), "searchReminders:request:withReply:",
                   {"id-" + std::to_string(i), data(searchRequest("hold"))});
    }
    core->call("a", "129th", "listReminderLists:withReply:", {"id-129"});
    auto refused = core->answer("129th");
    ASSERT_TRUE(refused);
    EXPECT_EQ(
        text(*refused, "reply"),
        R"({"error":{"code":"reminders_agent_busy","message":"The Apple Reminders background service has too many active or duplicate requests."},"ok":false})");
    // The agent-wide cap: another connection is refused too.
    core->call("b", "other", "listReminderLists:withReply:", {"id-1"});
    auto other = core->answer("other");
    ASSERT_TRUE(other);
    EXPECT_EQ(text(*other, "code"), "reminders_agent_busy");
    EXPECT_FALSE(core->hasAnswer("held-1"));

    // Ending the first connection returns all its slots, unanswered (once the agent has seen
    // the end, which comes to it on its own).
    core->invalidate("a");
    bool served = false;
    for (int attempt = 0; attempt < 1000 && !served; ++attempt) {
        const std::string tag = "after-" + std::to_string(attempt);
        core->call("b", tag, "listReminderLists:withReply:", {tag});
        auto after = core->answer(tag);
        ASSERT_TRUE(after);
        served = after->at("ok").as_bool();
        if (!served) {
            EXPECT_EQ(text(*after, "code"), "reminders_agent_busy");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_TRUE(served);
    for (int i = 1; i <= 128; ++i) {
        auto held = core->answer("held-" + std::to_string(i));
        ASSERT_TRUE(held);
        EXPECT_FALSE(held->contains("reply"));
    }
}

TEST_F(AgentProgram, CancelRequestWithdrawsARequestUnanswered)
{
    registerTestAgent({"--idle-timeout-ms", "3000"});
    auto core = client();
    open(*core, "a");
    const pid_t agent = core->peerProcess("a");
    // Registered under its trimmed identifier; the client cancels with what it sent.
    core->call("a", "held", "createReminder:request:withReply:",
               {"  padded-id \n", data(createRequest("hold"))});
    core->sync();
    core->send("a", "cancelRequest:", {"  padded-id \n"});
    auto held = core->answer("held");
    ASSERT_TRUE(held);
    EXPECT_EQ(text(*held, "error"), "reply_dropped");
    // The identifier and the store are free again; a mutation's cancellation restarts nothing.
    core->call("a", "again",
               "createReminder:request:withReply:", {"padded-id", data(createRequest("Buy milk"))});
    auto again = core->answer("again");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->at("ok").as_bool(), true) << boost::json::serialize(*again);
    // Cancelling an identifier nobody holds does nothing.
    core->send("a", "cancelRequest:", {"nobody"});
    core->call("a", "status", "authorizationStatus:withReply:", {"s"});
    ASSERT_TRUE(core->answer("status"));
    EXPECT_TRUE(isProcessAlive(agent));
}

TEST_F(AgentProgram, CancellingAnAccessRequestRestartsTheAgent)
{
    auto agent = startAgent(testAgent, {"--idle-timeout-ms", "60000"});
    auto core = client();
    open(*core, "a");
    core->call("a", "access", "requestAccess:withReply:", {"access-1"});
    core->sync();
    core->send("a", "cancelRequest:", {"access-1"});
    EXPECT_EQ(agent->waitForExit(), 1);
    EXPECT_EQ(agent->standardError(), "");
}

TEST_F(AgentProgram, TimedOutRequestsAreAnsweredByKind)
{
    auto agent =
        startAgent(testAgent, {"--idle-timeout-ms", "60000", "--request-timeout-ms", "200"});
    auto core = client();
    open(*core, "a");
    core->call("a", "search",
               "searchReminders:request:withReply:", {"s", data(searchRequest("hold"))});
    auto search = core->answer("search");
    ASSERT_TRUE(search);
    EXPECT_EQ(
        text(*search, "reply"),
        R"({"error":{"code":"reminders_agent_timeout","message":"The Apple EventKit background service timed out."},"ok":false})");
    core->call("a", "create",
               "createReminder:request:withReply:", {"c", data(createRequest("hold"))});
    auto create = core->answer("create");
    ASSERT_TRUE(create);
    EXPECT_EQ(text(*create, "code"), "connector_outcome_unknown");
    // Neither restarts the agent; a request marked for restart does.
    EXPECT_FALSE(agent->waitForExit(std::chrono::milliseconds(0)).has_value());
    core->call("a", "read", "readEvent:request:withReply:",
               {"r", data(R"({"calendar_ids":["calendar-1"],"event_id":"hold"})")});
    auto read = core->answer("read");
    ASSERT_TRUE(read);
    EXPECT_EQ(text(*read, "code"), "reminders_agent_timeout");
    EXPECT_EQ(agent->waitForExit(), 1);
}

TEST_F(AgentProgram, CallersOtherThanTheSignedCoreAreRefused)
{
    registerTestAgent({"--idle-timeout-ms", "3000"});
    for (const char* name : {"unsigned-client", "other-client"}) {
        SCOPED_TRACE(name);
        auto stranger = client(programs / name);
        stranger->connect("a");
        auto reply = stranger->handshake("a", 2, buildEpoch);
        ASSERT_TRUE(reply);
        EXPECT_EQ(text(*reply, "error"), "connection_invalid");
    }
    // The agent itself goes on serving its core.
    auto core = client();
    open(*core, "a");
}

TEST_F(AgentProgram, ACallerIsRefusedByWhatItsSignatureStatesBeforeItsBytesAreRead)
{
    // Each caller is a copy of the core's client whose signature states a digest its bytes do
    // not have. Refused for its identifier or its size, it is refused without being hashed; the
    // last row shows the same refusal where the bytes are read.
    registerTestAgent({"--idle-timeout-ms", "3000"});
    struct Row
    {
        const char* name;
        const char* identifier;
        bool padded; // one byte larger than any executable whose bytes are read
    };
    const Row rows[] = {
        {"another identifier", "app.quorvel.test.other", false},
        {"padded past the size that is read", "app.quorvel.core", true},
        {"the core's identifier and a wrong digest", "app.quorvel.core", false},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path program = m_root / ("caller-" + std::to_string(index++));
        fs::copy_file(coreClient, program);
        if (row.padded) {
            // Sparse: costs no disk, and the loader ignores bytes past its segments.
            fs::resize_file(program,
                            static_cast<std::uintmax_t>(quorvel::codesign::maximumExecutableBytes) +
                                1);
        }
        auto signature = quorvel::codesign::createSignatureFile(
            row.identifier, quorvel::foundation::sha256("other bytes"), {}, nullptr);
        ASSERT_TRUE(signature);
        std::ofstream(program.string() + ".qsig") << *signature;
        auto stranger = client(program);
        stranger->connect("a");
        auto reply = stranger->handshake("a", 2, buildEpoch);
        ASSERT_TRUE(reply);
        EXPECT_EQ(text(*reply, "error"), "connection_invalid");
    }
    // The agent goes on serving its core.
    auto core = client();
    open(*core, "a");
}

TEST_F(AgentProgram, AnOfficialAgentServesOnlyTheTeamSignedCoreUnderItsOfficialName)
{
    if (!anchorTrusted) {
        GTEST_SKIP() << "this build does not trust the test anchor";
    }
    // Until a caller's code passes its check the agent counts no connection, so its idle time
    // must cover starting both callers and checking both before the team's core is counted: on
    // two cores beside other work that took longer than 3 s, and the agent rightly ended
    // before the team's core got in.
    auto agent = startAgent(officialTestAgent, {"--idle-timeout-ms", "10000"}, officialName);
    EXPECT_FALSE(fs::exists(socketPath(developmentName)));
    {
        auto adHoc = client(coreClient, officialName);
        adHoc->connect("a");
        auto refused = adHoc->handshake("a", 2, buildEpoch);
        ASSERT_TRUE(refused);
        EXPECT_EQ(text(*refused, "error"), "connection_invalid");

        auto team = client(teamCoreClient, officialName);
        team->connect("a");
        auto accepted = team->handshake("a", 2, buildEpoch);
        ASSERT_TRUE(accepted);
        EXPECT_EQ(text(*accepted, "reply"), R"({"data":{"build_epoch":")" + buildEpoch +
                                                R"(","protocol_version":2,"service_name":")" +
                                                officialName + R"("},"ok":true})")
            << boost::json::serialize(*accepted);
    }
    EXPECT_EQ(agent->waitForExit(), 0);
}
