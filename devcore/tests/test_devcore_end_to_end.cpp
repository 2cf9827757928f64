// The development core as the desktop app meets it: the single executable at
// Contents/Helpers/quorvel-core of a test bundle, started by the real broker of that bundle, and
// called by the app's C++ core client, which decodes every answer into the app's records. Runs
// from inside the bundle, signed as the desktop app.

#include "broker/CoreProcess.h"
#include "broker/tests/support/ClientProcess.h"
#include "broker/tests/support/FreePort.h"
#include "core_client/CoreResults.h"
#include "core_client/QuorvelCoreClient.h"
#include "core_client/XPCBrokerTransport.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <unistd.h>

using namespace quorvel::core_client;
using namespace std::chrono_literals;

namespace {

// Empty until main() fills it in, which happens before any test runs. TearDown() and the end of
// main() use this path to find the broker processes they must end.
std::filesystem::path brokerExecutable;

// Lets the tests write arguments as Boost.JSON initialiser lists. The conversion is dereferenced
// without a check, so the object must be one that JSONValue can represent.
JSONValue params(const boost::json::object& object)
{
    return *JSONValue::fromJson(object);
}

std::filesystem::path makeTemporaryDirectory(const char* prefix)
{
    // mkdtemp() overwrites the six X characters in place, so the pattern has to be a writable
    // string and not a literal.
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    // mkdtemp() returns a pointer into pattern. The path built for the return value copies the
    // characters before pattern is destroyed.
    return ::mkdtemp(pattern.data());
}

// One desktop client of the broker, with the events it received.
class Client
{
public:
    // The client gets the executor of the fixture's io_context, which a thread of the fixture
    // runs. That leaves the test thread free to block in call(), raw() and event() while answers
    // come in.
    Client(boost::asio::io_context& io, const std::filesystem::path& home)
        : m_transport(XPCBrokerTransport::create({})),
          m_client(QuorvelCoreClient::create(io.get_executor(), m_transport, home.string(), "test"))
    {
        // The client may still deliver an event after stop(): the handler holds what it
        // writes to, not this object.
        m_client->setEventHandler([received = m_received](CoreEvent event) {
            // The test thread scans the same vector in event(), so the append happens under the
            // mutex. The notification follows the append, so a woken waiter finds the new event
            // when it checks again.
            std::lock_guard lock(received->mutex);
            received->events.push_back(std::move(event));
            received->changed.notify_all();
        });
    }

    // The two-client test depends on this: resetting its pointers is how it makes both clients
    // leave the broker.
    ~Client() { m_client->stop(); }

    // Turns the callback interface into a blocking call. T defaults to JSONValue, which suits
    // calls whose answer is not inspected or which are expected to fail; a record type makes the
    // client decode the answer into that record.
    template <typename T = JSONValue>
    CoreResult<T> call(CoreMethod method, JSONValue arguments = JSONValue(JSONValue::Object{}))
    {
        // The callback shares ownership of the promise because it can run after this function has
        // given up waiting. A promise on the stack would be gone by then.
        auto promise = std::make_shared<std::promise<CoreResult<T>>>();
        auto future = promise->get_future();
        m_client->call<T>(method, std::move(arguments), [promise](CoreResult<T> result) {
            promise->set_value(std::move(result));
        });
        // A missing answer becomes an ordinary CoreError, so a hung core fails the test with a
        // readable code and does not block the run. An answer that comes later fulfils a promise
        // nobody reads.
        if (future.wait_for(30s) != std::future_status::ready) {
            return CoreError{"test_timeout", "no answer within 30 s", {}};
        }
        return future.get();
    }

    // The result of a call that must succeed, decoded as T.
    template <typename T> T result(CoreMethod method, JSONValue arguments)
    {
        auto answer = call<T>(method, std::move(arguments));
        if (!answer) {
            // ADD_FAILURE() marks the test as failed but does not stop it, and the caller goes on
            // with a default-constructed T. The first reported failure is therefore the one to
            // look at: later ones, such as an empty id or an at(0) that throws, may just follow
            // from it.
            ADD_FAILURE() << wireName(method) << ": " << answer.error().displayText();
            return T{};
        }
        return std::move(*answer);
    }

    // The first event of this kind, waiting for it.
    template <typename Kind> std::optional<Kind> event()
    {
        std::unique_lock lock(m_received->mutex);
        std::optional<Kind> found;
        // The condition is checked before the first wait, so an event that came in before this
        // call is found at once. After 20 s without a match, found is still empty and the caller's
        // ASSERT_TRUE reports it.
        m_received->changed.wait_for(lock, 20s, [&] {
            // The scan starts at the oldest event and removes nothing. Asking twice for the same
            // kind gives the same first event again, not the next one.
            for (const auto& event : m_received->events) {
                if (const auto* kind = std::get_if<Kind>(&event.value)) {
                    // Copied out while the lock is held, because a later push_back may move the
                    // vector's elements. The copy also stays usable after this Client is
                    // destroyed.
                    found = *kind;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // A request that is not one of the app's methods (the test knobs), sent on the client's
    // connection once it is up. A failed response comes back as its error.
    CoreResult<boost::json::value> raw(const std::string& id, const std::string& method,
                                       boost::json::object arguments)
    {
        // The envelope is built by hand because call() takes a CoreMethod, and the test methods
        // are plain names. The caller picks the id, so that it can name the same request
        // elsewhere, as the OAuth event does. The client_id is that of m_client, so the request
        // counts as coming from this desktop client.
        boost::json::object request{{"protocol", 2},
                                    {"type", "request"},
                                    {"id", id},
                                    {"method", method},
                                    {"params", arguments},
                                    {"client_kind", "desktop"},
                                    {"client_id", m_client->clientID()}};
        auto promise = std::make_shared<std::promise<CoreResult<std::string>>>();
        auto future = promise->get_future();
        m_transport->send(boost::json::serialize(request), 30s,
                          [promise](CoreResult<std::string> reply) { promise->set_value(reply); });
        // Waits ten seconds longer than the 30 s handed to the transport, so the transport has
        // time to report its own error before this one takes its place.
        if (future.wait_for(40s) != std::future_status::ready) {
            return CoreError{"test_timeout", "no answer within 40 s", {}};
        }
        auto reply = future.get();
        // Failure can show at two levels. Here no response came back at all; below, a response
        // arrived whose "ok" is false and whose "error" object holds the reason. Both reach the
        // caller as a CoreError.
        if (!reply) {
            return reply.error();
        }
        // A reply that is not JSON, or that lacks one of the fields read here, throws, and
        // GoogleTest reports the exception as a failure of the running test.
        auto response = boost::json::parse(*reply).as_object();
        if (!response.at("ok").as_bool()) {
            return *CoreError::fromJson(response.at("error"));
        }
        return response.at("result");
    }

private:
    // Declared before m_client because members are initialised in declaration order and m_client
    // is created from the transport. Destruction runs the other way, so this object lets go of the
    // client first.
    std::shared_ptr<XPCBrokerTransport> m_transport;
    std::shared_ptr<QuorvelCoreClient> m_client;
    // What the event handler writes and event() reads, kept in one object so that a handler that
    // runs late still has its mutex, condition variable and vector.
    struct Received
    {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<CoreEvent> events;
    };
    // This initialiser runs before the constructor's body, so the handler captures a valid pointer
    // although the member is declared last.
    std::shared_ptr<Received> m_received = std::make_shared<Received>();
};

// Gives a test its own data home, an empty folder to use as a root, and one thread that runs the
// io_context of its clients. Clients hold on to that io_context through its executor, so they are
// locals of the test body and are gone before TearDown() stops the thread.
class DevelopmentCoreEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        home = makeTemporaryDirectory("quorvel-devcore-home");
        folder = makeTemporaryDirectory("quorvel-devcore-folder");
        // run() would return at once on an io_context with nothing to do. The work guard m_work,
        // which exists from construction, keeps it running until TearDown().
        m_thread = std::thread([this] { m_io.run(); });
    }

    void TearDown() override
    {
        // Ends the broker first, so that the next test starts with a new one and the directories
        // below are not removed under a running broker.
        quorvel::broker::testing::killProcessesRunning(brokerExecutable);
        // Dropping the guard lets run() return once the remaining handlers are done. Without it
        // the join below would wait forever.
        m_work.reset();
        m_thread.join();
        std::filesystem::remove_all(home);
        std::filesystem::remove_all(folder);
    }

    // A further call gives another client of the same data home. The pointer lets a test end a
    // client early with reset().
    std::unique_ptr<Client> connect() { return std::make_unique<Client>(m_io, home); }

    void write(const std::string& name, const std::string& text)
    {
        // The stream is a temporary, so the file is flushed and closed when this statement ends.
        // Files meant for the core's start must be written before the first call of a client.
        std::ofstream(home / name) << text;
    }

    std::filesystem::path home;
    std::filesystem::path folder;

private:
    // Declared before m_work, whose initialiser takes this context's executor.
    boost::asio::io_context m_io;
    // Held in an optional so that TearDown() can destroy the guard while the io_context lives on.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work{
        m_io.get_executor()};
    std::thread m_thread;
};

// Records that only agents make (approvals, status updates) and two connectors, put in the data
// home before the core starts, so that the snapshot holds every kind of record.
void seedAgentRecords(const std::function<void(const std::string&, const std::string&)>& write)
{
    // The order counts, because the test reads the connectors by index: "linear" at 0, "notes" at
    // 1. The first is a complete record; the second leaves out auth and allowedOperations at its
    // top level, and the core is expected to derive them from declarativeHttp.
    write("config.json", R"({"format": 1, "connectors": [{
        "id": "linear", "name": "Linear", "runtime": "native", "manifestId": "linear-graphql",
        "auth": {"type": "none"}, "operationPresetId": "custom", "allowedOperations": ["issues.read"],
        "constraints": {}, "requiresSecret": false, "hasSecret": false, "operations": [],
        "operationCatalog": [{"id": "issues.read", "title": "Read issues", "description": "Read issues",
            "capability": "read", "category": "issues", "sensitivity": "low",
            "connectorAllowed": true, "approvalDefault": false}],
        "createdAt": "2026-05-01T09:00:00.000Z", "updatedAt": "2026-05-01T09:00:00.000Z"},
        {"id": "notes", "name": "Notes API", "declarativeHttp": {"baseUrl": "https://notes.example",
            "auth": {"mode": "header", "headerName": "X-Key"},
            "operations": [{"operationId": "list", "method": "GET", "path": "/notes"}]}}]})");
    // The values do not depend on the day the test runs. The approval expires in 2099, so it is
    // still pending, and readAt is null, so the status update is unread. The hourly task starts on
    // 2026-01-01 and its cursor stands at 2000, so every hour since the start counts as missed.
    write("operations.json", R"({"format": 1,
        "approvals": [{"id": "a1", "status": "pending", "createdAt": "2026-05-01T09:00:00.000Z",
            "updatedAt": "2026-05-01T09:00:00.000Z", "expiresAt": "2099-01-01T00:00:00.000Z",
            "decidedAt": null, "accessProfileId": "default", "actor": "agent:default",
            "originalInterface": "mcp", "targetType": "connector", "toolName": "connector_upload_transfer",
            "operationId": "upload", "connectorId": "linear", "rootId": null, "resourceId": null,
            "requestedPath": "~/a.txt", "resolvedPath": null, "summary": "Upload a.txt",
            "input": {"file_name": "a.txt"}, "inputFingerprint": "fp1", "result": null, "error": null}],
        "statusUpdates": [{"id": "s1", "shortId": "S-1", "sequence": 1, "accessProfileId": "default",
            "accessCredentialId": null, "actor": "agent:default", "interface": "mcp", "workspaceId": null,
            "title": "Done", "body": "Finished", "agentLabel": null, "agentSessionId": null,
            "agentSessionUrl": null, "contextLabel": null,
            "related": [{"type": "pull_request", "id": "42", "url": "https://example.com/pr/42"}],
            "readAt": null, "readByActor": null, "createdAt": "2026-05-01T09:00:00.000Z",
            "updatedAt": "2026-05-01T09:00:00.000Z"}],
        "scheduledTasks": [{"id": "hourly", "accessProfileId": "default", "workspaceId": null,
            "title": "Hourly", "prompt": "Check", "enabled": true,
            "schedule": {"rrule": "FREQ=HOURLY", "dtstart": "2026-01-01T00:00:00Z", "timezone": "UTC"},
            "createdAt": "2026-01-01T00:00:00.000Z", "updatedAt": "2026-01-01T00:00:00.000Z"}],
        "scheduleCursors": {"hourly": "2000-01-01T00:00:00.000Z"}})");
}

} // namespace

// One long session in which later steps use ids returned by earlier ones: the root and the
// connector go into the profile, the profile into the credential. The state read at the end must
// add up to everything done before, so a step added here may change the counts checked there.
TEST_F(DevelopmentCoreEndToEnd, EveryAnswerDecodesAsTheAppReadsIt)
{
    seedAgentRecords(
        [this](const std::string& name, const std::string& text) { write(name, text); });
    auto client = connect();

    auto fresh =
        client->result<CoreState>(CoreMethod::coreStateGet, JSONValue(JSONValue::Object{}));
    // The seed files hold no access profile, so this one is made by the core itself. ASSERT stops
    // the test here because the next line indexes the vector.
    ASSERT_EQ(fresh.accessProfiles.size(), 1u);
    EXPECT_EQ(fresh.accessProfiles[0].id, "default");
    // Shows that the core works on this test's data home and not on another one.
    EXPECT_EQ(fresh.status.configPath, (home / "config.json").string());
    EXPECT_EQ(fresh.connectors.at(0).connectionCategory(), "online");
    // A declarative connector written by hand, with only its service described.
    EXPECT_EQ(fresh.connectors.at(1).auth.type, "header");
    EXPECT_EQ(fresh.connectors.at(1).allowedOperations, std::vector<std::string>{"list"});
    EXPECT_EQ(fresh.connectors.at(1).declarativeHttp->baseUrl, "https://notes.example");
    // One run per hour since 2026-01-01 gives far more than 20 missed runs, so the expected 20 is
    // a cap and not a count of hours.
    EXPECT_EQ(fresh.scheduledTaskRuns.size(), 20u) << "the newest missed runs are owed";
    EXPECT_EQ(fresh.operationalCounts.pendingApprovals, 1);
    auto counts = client->result<InboxAttentionCounts>(CoreMethod::coreInboxCountsGet,
                                                       JSONValue(JSONValue::Object{}));
    // One pending approval plus one unread status update. The 20 owed runs are not part of this
    // total.
    EXPECT_EQ(counts.total(), 2);

    auto root = client->result<Root>(CoreMethod::rootAddBrain,
                                     params({{"path", folder.string()}, {"name", "Notes"}}));
    EXPECT_EQ(root.type, "brain");
    auto profile = client->result<AccessProfile>(
        CoreMethod::profileCreate, params({{"name", "Research"},
                                           {"rootIds", boost::json::array{}},
                                           {"connectorIds", boost::json::array{"linear"}},
                                           {"workspaceIds", boost::json::array{}}}));
    // The id is made from the name: "Research" becomes "research".
    EXPECT_EQ(profile.id, "research");
    profile = client->result<AccessProfile>(
        CoreMethod::profileGrantRoot, params({{"profileId", profile.id}, {"rootId", root.id}}));
    EXPECT_EQ(profile.rootIds, std::vector<std::string>{root.id});
    // Used twice, for the whole profile and then for one connector's policy. The keys sent are in
    // snake case, and the answer must decode to RateLimit{true, 100, 60}.
    boost::json::object limit{{"enabled", true}, {"units", 100}, {"window_seconds", 60}};
    profile = client->result<AccessProfile>(
        CoreMethod::profileSetRateLimit, params({{"profileId", profile.id}, {"rateLimit", limit}}));
    EXPECT_EQ(profile.rateLimit, (RateLimit{true, 100, 60}));
    profile = client->result<AccessProfile>(
        CoreMethod::profileSetConnectorOperationPolicy,
        params({{"profileId", profile.id},
                {"connectorId", "linear"},
                {"deniedOperations", boost::json::array{}},
                {"approvalRequiredOperations", boost::json::array{"issues.read"}},
                {"rateLimit", limit}}));
    EXPECT_EQ(profile.connectorOperationPolicies.at(0).approvalRequiredOperations.at(0),
              "issues.read");
    profile = client->result<AccessProfile>(
        CoreMethod::profileSetConfigurationMode,
        params({{"profileId", profile.id},
                {"enabled", true},
                {"expirationMode", "timed"},
                {"allowedOperations", boost::json::array{"configuration.connectors.create"}}}));
    // The time is passed in, so the end of a timed grant can be checked without waiting for it:
    // active now, over 31 minutes from now.
    EXPECT_TRUE(profile.configurationMode.isActive(std::chrono::system_clock::now()));
    EXPECT_FALSE(profile.configurationMode.isActive(std::chrono::system_clock::now() + 31min));

    auto workspace = client->result<Workspace>(
        CoreMethod::workspaceCreate, params({{"title", "Site"},
                                             {"githubRepoUrl", "https://github.com/o/site"},
                                             {"labels", boost::json::array{"web"}}}));
    // A null clears a field: the repository URL set at creation must be gone afterwards. The root
    // id ties the workspace to the root added above.
    workspace = client->result<Workspace>(CoreMethod::workspaceUpdate,
                                          params({{"workspaceId", workspace.id},
                                                  {"title", "Website"},
                                                  {"githubRepoUrl", nullptr},
                                                  {"rootId", root.id},
                                                  {"labels", boost::json::array{}}}));
    EXPECT_EQ(workspace.title, "Website");
    EXPECT_FALSE(workspace.githubRepoUrl);
    EXPECT_EQ(workspace.rootId, root.id);

    auto credential = client->result<CredentialCreationResult>(
        CoreMethod::credentialCreate,
        params({{"name", "Laptop"}, {"accessProfileId", profile.id}}));
    // The answer carries both the token and its record. The record's prefix must be the first ten
    // characters of that token.
    EXPECT_EQ(credential.token.substr(0, 10), credential.credential.tokenPrefix);
    auto revoked = client->result<AccessCredential>(
        CoreMethod::credentialRevoke, params({{"credentialId", credential.credential.id}}));
    // Revoking sets a date and keeps the record, which is why the final state still counts one
    // access credential.
    EXPECT_TRUE(revoked.revokedAt);
    auto person =
        client->result<HumanProfile>(CoreMethod::humanProfileCreate,
                                     params({{"name", "Sam"},
                                             {"role", "viewer"},
                                             {"workspaceIds", boost::json::array{workspace.id}}}));
    auto mobile = client->result<HumanCredentialCreationResult>(
        CoreMethod::humanCredentialCreate,
        params({{"name", "Phone"}, {"humanProfileId", person.id}}));
    EXPECT_EQ(mobile.credential.humanProfileId, person.id);

    // The update names a single setting, nested under "mcp", and the answer is the whole network
    // record.
    auto access = client->result<NetworkAccess>(
        CoreMethod::networkSet,
        params({{"update",
                 boost::json::object{{"mcp", boost::json::object{{"stdio_enabled", true}}}}}}));
    EXPECT_TRUE(access.mcp.stdioEnabled);
    // Picked at run time, so the service does not depend on a fixed port being free on the
    // machine. The number is needed again for the URL and for the final state.
    const int port = quorvel::broker::testing::freeLoopbackPort();
    auto service = client->result<LocalHTTPService>(
        CoreMethod::localServiceStart,
        params(
            {{"service", "mobileApi"}, {"host", "127.0.0.1"}, {"port", port}, {"path", "/api"}}));
    EXPECT_TRUE(service.running);
    EXPECT_EQ(service.url, "http://127.0.0.1:" + std::to_string(port) + "/api");
    service = client->result<LocalHTTPService>(CoreMethod::localServiceStop,
                                               params({{"service", "mobileApi"}}));
    EXPECT_FALSE(service.running);

    auto task = client->result<TaskRecord>(CoreMethod::taskCreate, params({{"title", "Fix"}}));
    task = client->result<TaskRecord>(CoreMethod::taskClaim, params({{"taskId", task.id}}));
    // A claimed task still counts as active, which gives the activeTasks of 1 in the final state.
    EXPECT_EQ(task.status, "claimed");
    auto approval =
        client->result<ApprovalRequest>(CoreMethod::approvalApprove, params({{"requestId", "a1"}}));
    // The seeded request is for an upload, so approving it leads to a waiting state and not to a
    // finished one. It is no longer pending either, and pendingApprovals falls from 1 to 0.
    EXPECT_EQ(approval.status, "awaiting_upload");
    client->result<JSONValue>(CoreMethod::statusUpdatesMarkRead,
                              params({{"updateIds", boost::json::array{"s1"}}}));
    auto scheduled = client->result<ScheduledTask>(
        CoreMethod::scheduledTaskCreate,
        params({{"accessProfileId", profile.id},
                {"title", "Daily"},
                {"prompt", "Summarise"},
                {"enabled", true},
                {"schedule", boost::json::object{{"rrule", "FREQ=DAILY;INTERVAL=1"},
                                                 {"dtstart", "2026-05-01T09:00:00Z"},
                                                 {"timezone", "Europe/Berlin"}}}}));
    EXPECT_EQ(scheduled.schedule.timezone, "Europe/Berlin");
    // Taken from the state read at the start, whose run ids must still be valid after all the
    // changes made since.
    auto run = fresh.scheduledTaskRuns.at(0);
    auto completed = client->result<ScheduledTaskRun>(CoreMethod::scheduledTaskRunComplete,
                                                      params({{"runId", run.id}}));
    EXPECT_EQ(completed.status, "completed");

    auto audit =
        client->result<std::vector<AuditEvent>>(CoreMethod::auditRecent, params({{"limit", 250}}));
    ASSERT_FALSE(audit.empty());
    // The newest entry comes last, so this must name the last changing call made above. A new
    // changing call placed after the run's completion would need another action here.
    EXPECT_EQ(audit.back().action, "scheduledTaskRun.complete");
    EXPECT_EQ(audit.back().interface, "desktop");

    auto state =
        client->result<CoreState>(CoreMethod::coreStateGet, JSONValue(JSONValue::Object{}));
    EXPECT_EQ(state.roots.size(), 1u);
    // The core's own "default" and the "research" profile created above.
    EXPECT_EQ(state.accessProfiles.size(), 2u);
    EXPECT_EQ(state.accessCredentials.size(), 1u);
    EXPECT_EQ(state.humanCredentials.size(), 1u);
    EXPECT_EQ(state.workspaces.size(), 1u);
    EXPECT_EQ(state.tasks.size(), 1u);
    EXPECT_EQ(state.approvals.at(0).status, "awaiting_upload");
    EXPECT_TRUE(state.statusUpdates.at(0).readAt);
    // The seeded "hourly" task and the daily one created above.
    EXPECT_EQ(state.scheduledTasks.size(), 2u);
    EXPECT_FALSE(state.scheduledTaskOccurrences.empty());
    EXPECT_EQ(state.operationalCounts.pendingApprovals, 0);
    EXPECT_EQ(state.operationalCounts.unreadStatusUpdates, 0);
    EXPECT_EQ(state.operationalCounts.activeTasks, 1);
    // 20 owed runs less the one completed above.
    EXPECT_EQ(state.operationalCounts.dueScheduledTaskRuns, 19);
    // auditRecent and coreStateGet are reads and are expected to leave no entry, so both lists
    // have the same length.
    EXPECT_EQ(state.audit.size(), audit.size());
    // Stopping the service turns it off but keeps its settings: the port stays, while enabled is
    // false.
    EXPECT_EQ(state.networkAccess.mobileApi.http.port, port);
    EXPECT_FALSE(state.networkAccess.mobileApi.enabled);
}

// One connector of every kind, configured as the app's screens configure them, decodes into the
// app's records, in the answers and in the state; the MCP server's tools come from the reference
// server, discovered over stdio.
TEST_F(DevelopmentCoreEndToEnd, EveryKindOfConnectorDecodes)
{
    const char* node = std::getenv("QUORVEL_TEST_NODE");
    const char* server = std::getenv("QUORVEL_TEST_MCP_SERVER");
    // Both pointers go into the MCP connector's launch command below, so the test must stop here
    // when one is null.
    ASSERT_TRUE(node && server) << "ctest passes the node binary and the reference MCP server";
    // The usual text form of a host key fingerprint: 32 bytes in base64 without padding take 43
    // characters. These carry 258 bits for 256 bits of data, so the last character must end in two
    // zero bits. "E" has the value 4, binary 000100, and fits.
    const std::string fingerprint = "SHA256:" + std::string(42, 'A') + "E";
    auto client = connect();
    // One row per configure method, with the arguments to send. The loop below reads "connectorId"
    // from each row, so a new row must have one, and it also raises the connector count checked
    // further down.
    const std::vector<std::pair<CoreMethod, boost::json::object>> saves = {
        {CoreMethod::connectorConfigureFastmail,
         {{"connectorId", "fastmail"},
          {"apiToken", "fm-token"},
          {"mailboxGrants",
           boost::json::array{boost::json::object{{"account_id", "A1"}, {"mailbox_id", "M7"}}}}}},
        {CoreMethod::connectorConfigureLinear, {{"connectorId", "linear"}, {"name", "Issues"}}},
        {CoreMethod::connectorConfigureGmail,
         {{"connectorId", "gmail"},
          {"labelGrants", boost::json::array{boost::json::object{{"label_id", "INBOX"}}}}}},
        {CoreMethod::connectorConfigureSlack,
         {{"connectorId", "slack"},
          {"accessToken", "xoxp-token"},
          {"channelGrants", boost::json::array{boost::json::object{{"channel_id", "C1"}}}}}},
        {CoreMethod::connectorConfigureAppleReminders,
         {{"connectorId", "reminders"}, {"listIds", boost::json::array{"l1"}}}},
        {CoreMethod::connectorConfigureSsh,
         {{"connectorId", "ssh"},
          {"name", "Build host"},
          {"displayCategory", nullptr},
          {"ssh",
           boost::json::object{
               {"authentication", "password"},
               {"connection", boost::json::object{{"host", "10.0.0.2"},
                                                  {"port", 22},
                                                  {"user", "deploy"},
                                                  {"host_key_sha256", fingerprint}}},
               {"limits", boost::json::object{{"timeout_ms", 30000}, {"output_bytes", 65536}}}}}}},
        {CoreMethod::connectorConfigurePostgres,
         {{"connectorId", "pg"},
          {"name", "Orders"},
          {"password", "pg-pass"},
          {"postgresql",
           boost::json::object{{"connection", boost::json::object{{"host", "127.0.0.1"},
                                                                  {"port", 5432},
                                                                  {"database", "orders"},
                                                                  {"user", "agent"},
                                                                  {"tls", "disable"}}},
                               {"mode", "raw"},
                               {"limits", boost::json::object{{"rows", 100},
                                                              {"result_bytes", 65536},
                                                              {"timeout_ms", 5000}}}}}}},
        {CoreMethod::connectorConfigureMcp,
         {{"connectorId", "everything"},
          {"name", "Everything"},
          {"authType", "none"},
          {"displayCategory", nullptr},
          {"connection", boost::json::object{{"transport", "stdio"},
                                             {"command", node},
                                             {"args", boost::json::array{server, "stdio"}}}}}},
    };
    for (const auto& [method, arguments] : saves) {
        // Adds the method's name to a failure inside the loop, which would otherwise not tell
        // which row it belongs to.
        SCOPED_TRACE(wireName(method));
        auto connector = client->result<Connector>(method, params(arguments));
        EXPECT_EQ(connector.id, arguments.at("connectorId").as_string().c_str());
        // An empty operation catalog is accepted for an MCP server alone, because its tools are
        // not known until they are discovered. Any other kind must bring its operations with the
        // first save.
        EXPECT_FALSE(connector.operationCatalog.empty() && connector.manifestId != "mcp-server");
    }
    // "new" stands for a connector that does not exist yet. A dated revision for the same missing
    // connector is refused, as the failure test shows.
    client->result<JSONValue>(CoreMethod::connectorAppleSettingsSave,
                              params({{"connectorId", "cal"},
                                      {"kind", "calendar"},
                                      {"name", "Calendar"},
                                      {"resourceIds", boost::json::array{"k1"}},
                                      {"expectedRevision", "new"}}));
    // Adds the OAuth app to the Gmail connector saved in the loop. Its client secret is one of the
    // strings searched for in the files at the end.
    client->result<JSONValue>(CoreMethod::connectorSetGmailOAuthApp,
                              params({{"connectorId", "gmail"},
                                      {"clientId", "client"},
                                      {"clientSecret", "client-secret"},
                                      {"redirectUri", "http://127.0.0.1:5000/cb"},
                                      {"clearClientSecret", false}}));

    auto before =
        client->result<CoreState>(CoreMethod::coreStateGet, JSONValue(JSONValue::Object{}));
    // The result points into before.connectors, so before must stay unchanged while mcp is in use.
    // The later answers go into variables of their own.
    const auto* mcp = [&]() -> const Connector* {
        for (const auto& connector : before.connectors) {
            if (connector.id == "everything") {
                return &connector;
            }
        }
        return nullptr;
    }();
    ASSERT_TRUE(mcp && mcp->mcp);
    EXPECT_TRUE(mcp->mcp->needsLocalProgramReview());
    // The approval quotes the fingerprint from the state, which ties it to the launch command that
    // was shown. It comes before discovery, the step that talks to the local program over stdio.
    client->result<JSONValue>(CoreMethod::connectorReviewLocalMcpLaunch,
                              params({{"connectorId", "everything"},
                                      {"fingerprint", mcp->mcp->localLaunchReview->fingerprint},
                                      {"approved", true}}));
    auto discovered = client->result<Connector>(CoreMethod::connectorDiscoverMcp,
                                                params({{"connectorId", "everything"}}));
    ASSERT_TRUE(discovered.mcp);
    EXPECT_FALSE(discovered.mcp->needsLocalProgramReview());
    // A loose lower bound, because the exact number of tools is up to the reference server. The
    // state below must then show the same number as this answer.
    EXPECT_GT(discovered.mcp->tools.size(), 3u);

    auto state =
        client->result<CoreState>(CoreMethod::coreStateGet, JSONValue(JSONValue::Object{}));
    // Eight from the table plus the calendar connector.
    ASSERT_EQ(state.connectors.size(), 9u);
    // Looking connectors up by id keeps the checks below independent of their order in the state.
    // at() throws for a missing id, which fails the test.
    std::map<std::string, Connector> byId;
    for (const auto& connector : state.connectors) {
        byId.emplace(connector.id, connector);
    }
    EXPECT_TRUE(byId.at("fastmail").hasSecret);
    EXPECT_EQ(byId.at("fastmail").constraints.fastmailMailboxes->at(0).mailboxId, "M7");
    EXPECT_FALSE(byId.at("linear").hasSecret);
    EXPECT_TRUE(byId.at("gmail").oauthAppStatus->configured);
    EXPECT_EQ(byId.at("slack").constraints.slackChannels->at(0).channelId, "C1");
    EXPECT_EQ(byId.at("cal").connectionCategory(), "localApps");
    EXPECT_EQ(byId.at("reminders").constraints.appleReminderLists->at(0).listId, "l1");
    EXPECT_TRUE(byId.at("ssh").ssh->usesPassword());
    // The connector is set to password login, but its row sends no password, so there is no secret
    // yet. The PostgreSQL row does send one.
    EXPECT_FALSE(byId.at("ssh").hasSecret);
    EXPECT_EQ(byId.at("pg").postgresql->mode, "raw");
    EXPECT_TRUE(byId.at("pg").hasSecret);
    EXPECT_EQ(byId.at("everything").connectionCategory(), "localApps");
    EXPECT_EQ(byId.at("everything").mcp->tools.size(), discovered.mcp->tools.size());

    // No secret sent above reaches the state file or the audit log.
    for (const auto* name : {"config.json", "audit.jsonl"}) {
        std::ifstream file(home / name);
        const std::string text{std::istreambuf_iterator<char>(file), {}};
        // These repeat the values sent above. A secret added to a call in this test has to be
        // added here as well, or the search misses it.
        for (const auto* secret : {"fm-token", "xoxp-token", "pg-pass", "client-secret"}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << name;
        }
    }
}

// Checks the error codes as the app receives them. The data home starts empty, so the ids named
// "ghost" and the connector "cal" do not exist.
TEST_F(DevelopmentCoreEndToEnd, FailuresArriveAsCoreErrors)
{
    // A call that must fail and the code it must fail with; name appears in the trace of a failed
    // check.
    struct Row
    {
        const char* name;
        CoreMethod method;
        boost::json::object arguments;
        std::string code;
    };
    // The blank name is a single space, so it must be refused although the string is not empty.
    // The rows share one client and one core, and no row relies on an earlier one.
    const Row rows[] = {
        {"blank name", CoreMethod::profileCreate, {{"name", " "}}, "core_invalid_params"},
        {"unknown profile",
         CoreMethod::profileGrantWorkspace,
         {{"profileId", "ghost"}, {"workspaceId", "w"}},
         "core_profile_not_found"},
        {"an outside service",
         CoreMethod::connectorDiscoverFastmailMailboxes,
         {},
         "core_outside_service_unreachable"},
        {"a stale revision",
         CoreMethod::connectorAppleSettingsSave,
         {{"connectorId", "cal"},
          {"kind", "calendar"},
          {"name", "Calendar"},
          {"resourceIds", boost::json::array{}},
          {"expectedRevision", "2020-01-01T00:00:00.000Z"}},
         "core_revision_conflict"},
        {"no addon in this bundle",
         CoreMethod::connectorDiscoverAppleReminderLists,
         {},
         "core_addon_unavailable"},
        {"unknown task", CoreMethod::taskComplete, {{"taskId", "ghost"}}, "core_task_not_found"},
    };
    auto client = connect();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto answer = client->call(row.method, params(row.arguments));
        // A call that succeeds has no error to read, so the test stops at the first row that does.
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().code, row.code);
        EXPECT_FALSE(answer.error().message.empty());
    }
    // Kept out of the table because this error also carries the path that was tried. The parent
    // folder exists; "missing" was not created in it.
    auto root = client->call(CoreMethod::rootAddRead,
                             params({{"path", (folder / "missing").string()}, {"name", "Gone"}}));
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().code, "core_root_unavailable");
    EXPECT_EQ(root.error().resolvedPath, (folder / "missing").string());
}

TEST_F(DevelopmentCoreEndToEnd, TwoClientsShareOneCoreAndARestartKeepsTheState)
{
    auto first = connect();
    auto second = connect();
    // Written through the first client and read through the second, which works only if both see
    // the same data.
    auto workspace =
        first->result<Workspace>(CoreMethod::workspaceCreate,
                                 params({{"title", "Shared"}, {"labels", boost::json::array{}}}));
    auto seen = second->result<CoreState>(CoreMethod::coreStateGet, JSONValue(JSONValue::Object{}));
    ASSERT_EQ(seen.workspaces.size(), 1u);
    EXPECT_EQ(seen.workspaces[0].id, workspace.id);
    // Ready may have arrived long before this line; event() searches what was received so far.
    auto firstReady = first->event<CoreEvent::Ready>();
    auto secondReady = second->event<CoreEvent::Ready>();
    ASSERT_TRUE(firstReady && secondReady);
    EXPECT_EQ(firstReady->pid, secondReady->pid) << "one core serves the data home";

    // The last client leaving stops the core; the next one starts a new core on the same files.
    first.reset();
    second.reset();
    auto third = connect();
    auto state = third->result<CoreState>(CoreMethod::coreStateGet, JSONValue(JSONValue::Object{}));
    // ASSERT guards the index in the next line if the new core does not find the workspace.
    ASSERT_EQ(state.workspaces.size(), 1u);
    EXPECT_EQ(state.workspaces[0].title, "Shared");
    auto thirdReady = third->event<CoreEvent::Ready>();
    ASSERT_TRUE(thirdReady);
    // firstReady is a copy, so it is still valid after its client has gone. A different pid shows
    // that the workspace came from the files and not from a core that had kept running.
    EXPECT_NE(thirdReady->pid, firstReady->pid);
}

TEST_F(DevelopmentCoreEndToEnd, EventsAndTheEndOfTheCoreReachTheClient)
{
    // Written before the first call, so the core which that call starts finds the file in its data
    // home.
    write("core-test-settings.json", R"({"enabled": true})");
    auto client = connect();
    // raw() sends straight through the transport, so this ping comes first to bring up the
    // connection and the core.
    ASSERT_TRUE(client->call(CoreMethod::corePing));

    // An OAuth flow's event names the request that waits for the sign-in; the broker routes it
    // to the client of that request.
    const std::string url = "https://accounts.example.com/o/oauth2/auth?state=abc";
    // Used both as the id of the request and as request_id in the event's payload. The broker
    // finds the receiving client by this match, so the two must be equal.
    const std::string request = "devcore-e2e-emit";
    auto emitted =
        client->raw(request, "test.emitEvent",
                    {{"event", "oauth.openExternalUrl"},
                     {"payload", boost::json::object{{"url", url}, {"request_id", request}}}});
    EXPECT_TRUE(emitted) << emitted.error().displayText();
    auto open = client->event<CoreEvent::OpenExternalURL>();
    ASSERT_TRUE(open);
    // Compares both fields, so the URL must arrive unchanged, query string included.
    EXPECT_EQ(*open, (CoreEvent::OpenExternalURL{url, request}));

    // The core ending mid-session: the client hears of it, and its next call starts a new core.
    auto ready = client->event<CoreEvent::Ready>();
    ASSERT_TRUE(ready);
    // The core ends while this request is open, so the request must come back as an error and not
    // run into the timeout.
    auto ended = client->raw("devcore-e2e-end", "test.terminate", {{"status", 3}});
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().code, "core_process_exited");
    // The same end is reported a second time, as an event, so that a client with no open request
    // learns of it too.
    auto terminated = client->event<CoreEvent::Terminated>();
    ASSERT_TRUE(terminated);
    EXPECT_EQ(terminated->error.code, "core_process_exited");
    // Nothing is restarted by hand here: a normal call on the same client must be enough to get a
    // running core again.
    auto again = client->call(CoreMethod::corePing);
    EXPECT_TRUE(again) << again.error().displayText();
}

// Finds the bundle, gives this run a socket directory of its own and cleans up after the tests.
// The broker's path and the environment variable must both be in place before RUN_ALL_TESTS(),
// because the fixture and the processes it starts depend on them.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Selects the overloads of the filesystem calls that report errors here and do not throw.
    std::error_code error;
    // The link leads to the real executable, whatever the working directory or the name the test
    // was started with.
    auto bundle = quorvel::broker::containingAppBundle(
        std::filesystem::read_symlink("/proc/self/exe", error));
    if (!bundle) {
        std::fprintf(stderr, "run this test from inside its test bundle\n");
        return 1;
    }
    brokerExecutable =
        *bundle /
        "Contents/XPCServices/app.quorvel.core-broker.xpc/Contents/MacOS/app.quorvel.core-broker";
    // A new directory per run keeps this run's sockets apart from those of another broker on the
    // machine.
    const auto sockets = makeTemporaryDirectory("quorvel-devcore-ipc");
    ::setenv("QUORVEL_IPC_DIR", sockets.c_str(), 1);
    // The result is kept until the cleanup below is done and then becomes the exit code that the
    // test runner reads.
    const int status = RUN_ALL_TESTS();
    // Ends a broker that is still running before its socket directory is removed.
    quorvel::broker::testing::killProcessesRunning(brokerExecutable);
    std::filesystem::remove_all(sockets, error);
    return status;
}
