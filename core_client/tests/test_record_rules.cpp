// The computed members of the records: audit identities, Configuration Mode, connection
// categories, review and support rules, identities, inbox totals, encoding, equality and
// hashing, and the connection-setup prompt.
#include "core_client/CoreResults.h"
#include "core_client/decoding/Decoder.h"
#include "core_client/decoding/Encoder.h"
#include "core_client/records/ConnectionSetupPrompt.h"
#include "core_client/records/RecordIdentity.h"
#include "foundation/Crypto.h"
#include "foundation/Iso8601.h"
#include "foundation/Json.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>

using namespace quorvel::core_client;

namespace {

template <typename T> T decodedRecord(std::string_view text)
{
    auto result = decodeResult<T>(text);
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    return result ? std::move(*result) : T{};
}

AuditEvent auditEvent(std::string_view fields)
{
    const std::string text =
        std::string(R"({"timestamp": "2026-05-01T09:00:00.000Z", "actor": "agent",)"
                    R"( "interface": "mcp", "action": "read", "allowed_or_denied": "allowed")") +
        std::string(fields) + "}";
    auto events = decodedRecord<std::vector<AuditEvent>>("[" + text + "]");
    return events.empty() ? AuditEvent{} : events[0];
}

std::string legacyIdOf(std::string_view preimage)
{
    return "legacy-" + quorvel::foundation::hexEncode(quorvel::foundation::sha256(preimage));
}

const std::string workedPreimage = "24:2026-05-01T09:00:00.000Z|5:agent|3:mcp|4:read|2:r1|0:|0:|"
                                   "7:allowed|2:42|0:|0:|0:|0:|0:|0:|0:|0:";

} // namespace

TEST(AuditEvent, LegacyIdentifierOfTheWorkedExamples)
{
    const detail::LegacyAuditStrings strings{"2026-05-01T09:00:00.000Z",
                                             "agent",
                                             "mcp",
                                             "read",
                                             "r1",
                                             std::nullopt,
                                             std::nullopt,
                                             "allowed",
                                             "42"};
    EXPECT_EQ(detail::legacyAuditPreimage(strings, nullptr), workedPreimage);

    const auto plain = auditEvent(R"(, "root_id": "r1", "bytes_returned": 42)");
    EXPECT_EQ(plain.id(), legacyIdOf(workedPreimage));
    EXPECT_EQ(plain.id().size(), 71u);

    const std::string metadataTail = R"(|38:{"path":"notes\/a.md","tool":"search"})";
    const JSONValue::Object metadata{{"tool", "search"}, {"path", "notes/a.md"}};
    // The tail replaces the "|0:" of absent metadata.
    const std::string sixteenPieces = workedPreimage.substr(0, workedPreimage.size() - 3);
    EXPECT_EQ(detail::legacyAuditPreimage(strings, &metadata), sixteenPieces + metadataTail);
    const auto withMetadata = auditEvent(
        R"(, "root_id": "r1", "bytes_returned": 42, "metadata": {"tool": "search", "path": "notes/a.md"})");
    EXPECT_EQ(withMetadata.id(), legacyIdOf(sixteenPieces + metadataTail));
}

TEST(AuditEvent, Identity)
{
    struct Row
    {
        const char* name;
        const char* fields;
        std::string expected;
    };
    const std::string base = workedPreimage.substr(0, workedPreimage.size() - 3); // no "|0:"
    const Row rows[] = {
        {"event id", R"(, "event_id": "e-1", "root_id": "r1")", "e-1"},
        {"empty event id", R"(, "eventId": "")", ""},
        {"null event id is absent", R"(, "event_id": null, "root_id": "r1", "bytes_returned": 42)",
         legacyIdOf(workedPreimage)},
        {"empty text counts as absent",
         R"(, "root_id": "r1", "bytes_returned": 42, "resolved_path": "")",
         legacyIdOf(workedPreimage)},
        {"empty metadata", R"(, "root_id": "r1", "bytes_returned": 42, "metadata": {})",
         legacyIdOf(base + "|2:{}")},
        {"zero bytes", R"(, "root_id": "r1", "bytes_returned": 0)",
         legacyIdOf("24:2026-05-01T09:00:00.000Z|5:agent|3:mcp|4:read|2:r1|0:|0:|7:allowed|1:0|"
                    "0:|0:|0:|0:|0:|0:|0:|0:")},
        {"negative bytes written", R"(, "bytes_written": -12)",
         legacyIdOf("24:2026-05-01T09:00:00.000Z|5:agent|3:mcp|4:read|0:|0:|0:|7:allowed|0:|"
                    "3:-12|0:|0:|0:|0:|0:|0:|0:")},
        {"UTF-8 length", R"(, "denial_reason": "\u00e9")",
         legacyIdOf("24:2026-05-01T09:00:00.000Z|5:agent|3:mcp|4:read|0:|0:|0:|7:allowed|0:|0:|"
                    "2:\xc3\xa9|0:|0:|0:|0:|0:|0:")},
        {"metadata keys stay as sent and numbers are written as integers",
         R"(, "metadata": {"tool_name": "x", "n": 3.0, "list": [1.5, true, null]})",
         legacyIdOf("24:2026-05-01T09:00:00.000Z|5:agent|3:mcp|4:read|0:|0:|0:|7:allowed|0:|0:|"
                    "0:|0:|0:|0:|0:|0:|46:{\"list\":[1.5,true,null],\"n\":3,\"tool_name\":\"x\"}")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(auditEvent(row.fields).id(), row.expected);
    }
}

TEST(AuditEvent, MetadataOrderDoesNotChangeTheIdentity)
{
    const auto first = auditEvent(R"(, "metadata": {"a": {"y": 1, "x": [2]}, "b": "/"})");
    const auto second = auditEvent(R"(, "metadata": {"b": "/", "a": {"x": [2], "y": 1}})");
    EXPECT_EQ(first.id(), second.id());
    EXPECT_NE(first.id(), auditEvent("").id());
}

TEST(ConfigurationMode, IsActive)
{
    const auto at = std::chrono::system_clock::time_point(
        *quorvel::foundation::parseRfc3339("2026-05-01T11:00:00Z"));
    struct Row
    {
        const char* name;
        bool enabled;
        std::optional<std::string> mode;
        std::optional<std::string> expiresAt;
        bool active;
    };
    const Row rows[] = {
        {"disabled manual", false, "manual", std::nullopt, false},
        {"manual with a past expiry", true, "manual", "2020-01-01T00:00:00Z", true},
        {"capital M", true, "Manual", std::nullopt, false},
        {"timed, fractional seconds", true, "timed", "2026-05-01T12:00:00.250Z", true},
        {"timed, whole seconds", true, "timed", "2026-05-01T12:00:00Z", true},
        {"timed, offset", true, "timed", "2026-05-01T14:00:00+02:00", true},
        {"expiry equal to the time", true, "timed", "2026-05-01T11:00:00Z", false},
        {"expiry equal through an offset", true, "timed", "2026-05-01T13:00:00+02:00", false},
        {"one millisecond later", true, "timed", "2026-05-01T11:00:00.001Z", true},
        {"past", true, "timed", "2026-05-01T10:59:59Z", false},
        {"date alone", true, "timed", "2026-05-01", false},
        {"a word", true, "timed", "soon", false},
        {"neither mode nor expiry", true, std::nullopt, std::nullopt, false},
        {"no mode, future expiry", true, std::nullopt, "2026-05-01T12:00:00Z", true},
        {"other word, future expiry", true, "later", "2026-05-01T12:00:00Z", true},
        {"timed without expiry", true, "timed", std::nullopt, false},
        {"disabled with future expiry", false, "timed", "2026-05-01T12:00:00Z", false},
        // Years a nanosecond clock cannot hold.
        {"year 1013", true, "timed", "1013-05-01T00:00:00Z", false},
        {"year 0000", true, "timed", "0000-01-01T00:00:00Z", false},
        {"year 9999", true, "timed", "9999-12-31T23:59:59.999999Z", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ConfigurationMode mode;
        mode.enabled = row.enabled;
        mode.expirationMode = row.mode;
        mode.expiresAt = row.expiresAt;
        EXPECT_EQ(mode.isActive(at), row.active);
        EXPECT_EQ(mode.isManual(), row.mode == std::optional<std::string>("manual"));
    }
}

TEST(ConfigurationMode, IsActiveAgainstATimeBetweenMicroseconds)
{
    const auto at = std::chrono::system_clock::time_point(
                        *quorvel::foundation::parseRfc3339("2026-05-01T11:00:00Z")) +
                    std::chrono::nanoseconds(500);
    ConfigurationMode mode;
    mode.enabled = true;
    mode.expirationMode = "timed";
    mode.expiresAt = "2026-05-01T11:00:00Z";
    EXPECT_FALSE(mode.isActive(at));
    mode.expiresAt = "2026-05-01T11:00:00.000001Z";
    EXPECT_TRUE(mode.isActive(at));
}

TEST(ConfigurationMode, EqualityKeepsListOrder)
{
    ConfigurationMode a;
    a.allowedOperations = {"x", "y"};
    ConfigurationMode b = a;
    EXPECT_EQ(a, b);
    b.allowedOperations = {"y", "x"};
    EXPECT_NE(a, b);
    b = a;
    b.localServerConnectorIds = std::vector<std::string>{};
    EXPECT_NE(a, b) << "an absent list equals only an absent list";
}

TEST(Connector, ConnectionCategory)
{
    struct Row
    {
        const char* name;
        std::optional<std::string> displayCategory;
        std::string manifestId;
        std::optional<std::string> transport; // no MCP block when absent
        std::optional<std::string> url;
        std::string_view expected;
    };
    const Row rows[] = {
        {"owner's local apps over a public URL", "localApps", "mcp-server", "http",
         "https://93.184.216.34/mcp", "localApps"},
        {"owner's online over a loopback URL", "online", "mcp-server", "http", "http://127.0.0.1/",
         "online"},
        {"capital O ignored", "Online", "mcp-server", "http", "http://127.0.0.1/", "localApps"},
        {"unknown category ignored", "folders", "gmail-rest", std::nullopt, std::nullopt, "online"},
        {"calendar", std::nullopt, "apple-calendar-eventkit", std::nullopt, std::nullopt,
         "localApps"},
        {"reminders", std::nullopt, "apple-reminders-eventkit", std::nullopt, std::nullopt,
         "localApps"},
        {"other kind without MCP", std::nullopt, "gmail-rest", std::nullopt, std::nullopt,
         "online"},
        {"stdio whatever the URL", std::nullopt, "mcp-server", "stdio", "https://example.com/",
         "localApps"},
        {"loopback with port and path", std::nullopt, "mcp-server", "http",
         "http://127.0.0.1:8080/a/b?c", "localApps"},
        {"zero-padded loopback", std::nullopt, "mcp-server", "http", "http://127.000.000.001/",
         "localApps"},
        {"LOCALHOST", std::nullopt, "mcp-server", "http", "http://LOCALHOST:3000/", "localApps"},
        {"bracketed IPv6 loopback", std::nullopt, "mcp-server", "http", "http://[::1]:8080/mcp",
         "localApps"},
        {"trailing dot", std::nullopt, "mcp-server", "http", "http://127.0.0.1./", "localApps"},
        {"user info", std::nullopt, "mcp-server", "http", "http://me@127.0.0.1/", "localApps"},
        {"short IPv4 form", std::nullopt, "mcp-server", "http", "http://127.1/", "online"},
        {"octet out of range", std::nullopt, "mcp-server", "http", "http://127.0.0.256/", "online"},
        {"other first octet", std::nullopt, "mcp-server", "http", "http://128.0.0.1/", "online"},
        {"localhost with a further label", std::nullopt, "mcp-server", "http",
         "http://localhost.test/", "online"},
        {"first piece 0127", std::nullopt, "mcp-server", "http", "http://0127.0.0.1/", "online"},
        {"five pieces", std::nullopt, "mcp-server", "http", "http://127.0.0.0.1/", "online"},
        {"loopback-looking prefix of a remote name", std::nullopt, "mcp-server", "http",
         "http://127.0.0.1.example.com:8080/mcp", "online"},
        {"letters after a dotted quad", std::nullopt, "mcp-server", "http", "http://127.0.0.1x/",
         "online"},
        {"bracketed loopback without a port", std::nullopt, "mcp-server", "http", "http://[::1]/",
         "localApps"},
        {"empty authority", std::nullopt, "mcp-server", "http", "http:///mcp", "online"},
        {"long IPv6 loopback is not normalised", std::nullopt, "mcp-server", "http",
         "http://[0:0:0:0:0:0:0:1]/", "online"},
        {"percent-encoded host is not decoded", std::nullopt, "mcp-server", "http",
         "http://%6Cocalhost/", "online"},
        {"no URL", std::nullopt, "mcp-server", "http", std::nullopt, "online"},
        {"not a URL", std::nullopt, "mcp-server", "http", "localhost", "online"},
        {"no host", std::nullopt, "mcp-server", "http", "file:///tmp/socket", "online"},
        {"public host", std::nullopt, "mcp-server", "http", "https://mcp.example.com/", "online"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Connector connector;
        connector.displayCategory = row.displayCategory;
        connector.manifestId = row.manifestId;
        if (row.transport) {
            connector.mcp.emplace();
            connector.mcp->connection.transport = *row.transport;
            connector.mcp->connection.url = row.url;
        }
        EXPECT_EQ(connectionCategoryOf(connector), row.expected);
        connector.afterDecode();
        EXPECT_EQ(connector.connectionCategory(), row.expected);
    }
}

TEST(ConnectionConfigurations, ComputedRules)
{
    const auto ssh = decodedRecord<SSHConnectorConfig>(
        R"({"connection": {"host": "h", "port": 22, "user": "u", "host_key_sha256": "k"},
            "limits": {"timeout_ms": 1, "output_bytes": 2}})");
    EXPECT_FALSE(ssh.authentication);
    EXPECT_FALSE(ssh.usesPassword());
    SSHConnectorConfig password = ssh;
    password.authentication = "password";
    EXPECT_TRUE(password.usesPassword());
    password.authentication = "Password";
    EXPECT_FALSE(password.usesPassword());

    MCPLocalLaunchReview review{"f2", std::nullopt};
    MCPConnectorConfig mcp;
    EXPECT_FALSE(mcp.needsLocalProgramReview());
    mcp.localLaunchReview = review;
    EXPECT_FALSE(review.approved());
    EXPECT_TRUE(mcp.needsLocalProgramReview());
    mcp.localLaunchReview->approvedFingerprint = "f2";
    EXPECT_TRUE(mcp.localLaunchReview->approved());
    EXPECT_FALSE(mcp.needsLocalProgramReview());

    const auto tool = decodedRecord<MCPCatalogTool>(
        R"({"definition": {"name": "search", "input_schema": null, "output_schema": null},
            "fingerprint": "new", "approved_fingerprint": "old"})");
    EXPECT_EQ(tool.id(), "search");
    EXPECT_EQ(identity(tool), "search");
    EXPECT_FALSE(tool.reviewed()) << "the definition changed after approval";
    EXPECT_TRUE(tool.definition.inputSchema.isNull());
    EXPECT_FALSE(tool.definition.outputSchema);
    EXPECT_TRUE(tool.definition.isSupported());

    struct Row
    {
        const char* name;
        const char* execution;
        bool supported;
    };
    for (const Row& row :
         {Row{"required", R"({"task_support": "required"})", false},
          Row{"capital R", R"({"taskSupport": "Required"})", true},
          Row{"optional", R"({"taskSupport": "optional"})", true},
          Row{"no task support", R"({})", true}, Row{"null execution", "null", true}}) {
        SCOPED_TRACE(row.name);
        const auto definition = decodedRecord<MCPToolDefinition>(
            std::string(R"({"name": "t", "inputSchema": {}, "execution": )") + row.execution + "}");
        EXPECT_EQ(definition.isSupported(), row.supported);
    }
    EXPECT_FALSE(decodedRecord<MCPToolDefinition>(
                     R"({"name": "t", "inputSchema": {"type": "object"},
                         "unsupportedReason": "Its definition nests too deep."})")
                     .isSupported())
        << "a stand-in the core keeps for a tool it cannot carry";

    EXPECT_FALSE(decodeResult<MCPToolDefinition>(std::string_view(R"({"name": "t"})")))
        << "a required free-form field must be present";
    EXPECT_FALSE(decodeResult<MCPConnectorConfig>(
        std::string_view(R"({"connection": {"transport": "http"}})")))
        << "tools are required";
    EXPECT_FALSE(decodeResult<SSHConnection>(
        std::string_view(R"({"host": "h", "port": 22.5, "user": "u", "hostKeySha256": "k"})")));
}

TEST(DeclarativeHTTP, ScopesAndIdentity)
{
    const auto config = decodedRecord<DeclarativeHTTPConfig>(R"({"base_url": "https://x"})");
    EXPECT_FALSE(config.auth);
    EXPECT_FALSE(config.operations) << "absent, not empty";

    const auto operations = decodedRecord<DeclarativeHTTPConfig>(
        R"({"baseUrl": "https://x", "auth": {"mode": "oauth2"},
            "operations": [
              {"operation_id": "op", "method": "POST", "path": "/", "input_schema": null,
               "graphql": {"document": "q", "root_fields": [], "variables": null},
               "jmap": {"method": "m", "account_id": "a", "mailbox_ids": [], "input": null}},
              {"operationId": "op", "method": "GET", "path": "/b"}]})");
    ASSERT_TRUE(operations.operations);
    ASSERT_EQ(operations.operations->size(), 2u);
    const auto& first = (*operations.operations)[0];
    EXPECT_EQ(identity(first), "op");
    EXPECT_EQ(identity((*operations.operations)[1]), "op");
    EXPECT_FALSE(first.inputSchema);
    EXPECT_TRUE(first.graphql->variables.isNull());
    EXPECT_TRUE(first.jmap->input.isNull());
    EXPECT_FALSE(operations.auth->oauth);

    EXPECT_FALSE(decodeResult<GraphQLOperationScope>(
        std::string_view(R"({"document": "q", "rootFields": []})")))
        << "variables must be present";
}

TEST(Identity, ListIdentities)
{
    const auto occurrences = decodedRecord<std::vector<ScheduledTaskOccurrence>>(
        R"([{"task_id": "t1", "access_profile_id": "p", "scheduled_for": "2026-05-01T09:00:00Z",
             "title": "a", "prompt": "b"},
            {"task_id": "t1", "access_profile_id": "p", "scheduled_for": "2026-05-02T09:00:00Z",
             "title": "a", "prompt": "b"},
            {"task_id": "t1", "access_profile_id": "q", "scheduled_for": "2026-05-01T09:00:00Z",
             "title": "c", "prompt": "d"}])");
    ASSERT_EQ(occurrences.size(), 3u);
    EXPECT_EQ(identity(occurrences[0]), "t1:2026-05-01T09:00:00Z");
    EXPECT_NE(identity(occurrences[0]), identity(occurrences[1]));
    EXPECT_EQ(identity(occurrences[0]), identity(occurrences[2]));

    const auto mailboxes = decodedRecord<std::vector<FastmailMailbox>>(
        R"([{"accountId": "A1", "id": "M7", "name": "n", "path": "p"},
            {"accountId": "A2", "id": "M7", "name": "n", "path": "p"},
            {"accountId": "A1", "id": "M:7", "name": "n", "path": "p"}])");
    ASSERT_EQ(mailboxes.size(), 3u);
    EXPECT_EQ(identity(mailboxes[0]), "A1:M7");
    EXPECT_NE(identity(mailboxes[0]), identity(mailboxes[1]));
    EXPECT_EQ(identity(mailboxes[2]), "A1:M:7");

    ConnectorPolicy connectorPolicy{"c1", {}, {}, {}};
    RootPolicy rootPolicy{"r1", {}, {}, {}};
    EXPECT_EQ(identity(connectorPolicy), "c1");
    EXPECT_EQ(identity(rootPolicy), "r1");
    EXPECT_EQ(identity(Root{"r9", "n", "read", "/p", "t"}), "r9");
}

TEST(InboxAttentionCounts, TotalSaturates)
{
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t smallest = std::numeric_limits<std::int64_t>::min();
    struct Row
    {
        const char* name;
        std::int64_t approvals;
        std::int64_t updates;
        std::int64_t total;
    };
    const Row rows[] = {
        {"plain", 2, 3, 5},
        {"negative taken as zero", -3, 5, 5},
        {"both negative", smallest, -1, 0},
        {"largest twice", largest, largest, largest},
        {"just fits", largest - 1, 1, largest},
        {"one over", largest, 1, largest},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ((InboxAttentionCounts{row.approvals, row.updates}.total()), row.total);
    }
}

TEST(Encoding, RecordsTheAppSendsBack)
{
    struct Row
    {
        const char* name;
        boost::json::object encoded;
        const char* expected;
    };
    const Row rows[] = {
        {"rate limit", encodeRecord(RateLimit{true, 10, 60}),
         R"({"enabled":true,"units":10,"windowSeconds":60})"},
        {"schedule", encodeRecord(Schedule{"FREQ=DAILY;INTERVAL=1", "2026-05-01T09:00:00Z", "UTC"}),
         R"({"rrule":"FREQ=DAILY;INTERVAL=1","dtstart":"2026-05-01T09:00:00Z","timezone":"UTC"})"},
        {"Slack grant without team", encodeRecord(SlackChannelGrant{std::nullopt, "C1"}),
         R"({"channelId":"C1"})"},
        {"Slack grant with team", encodeRecord(SlackChannelGrant{"T1", "C1"}),
         R"({"teamId":"T1","channelId":"C1"})"},
        {"mailbox grant", encodeRecord(FastmailMailboxGrant{"A1", "M1"}),
         R"({"accountId":"A1","mailboxId":"M1"})"},
        {"label grant", encodeRecord(GmailLabelGrant{"INBOX"}), R"({"labelId":"INBOX"})"},
        {"list grant", encodeRecord(AppleReminderListGrant{"L1"}), R"({"listId":"L1"})"},
        {"calendar grant", encodeRecord(AppleCalendarGrant{"K1"}), R"({"calendarId":"K1"})"},
        {"capabilities", encodeRecord(CoreCapabilities{2, {"core.ping"}}),
         R"({"protocol":2,"methods":["core.ping"]})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(*quorvel::foundation::writeJson(row.encoded), row.expected);
    }
    // What is encoded decodes to an equal value.
    const SlackChannelGrant grant{"T1", "C1"};
    EXPECT_EQ(
        decodedRecord<SlackChannelGrant>(*quorvel::foundation::writeJson(encodeRecord(grant))),
        grant);
    const RateLimit limit{false, 5, 30};
    EXPECT_EQ(decodedRecord<RateLimit>(*quorvel::foundation::writeJson(encodeRecord(limit))),
              limit);
}

TEST(Equality, GrantsAndSelectionValuesHashOverEveryField)
{
    EXPECT_NE((SlackChannelGrant{"T1", "C1"}), (SlackChannelGrant{std::nullopt, "C1"}));
    EXPECT_EQ((SlackChannelGrant{"T1", "C1"}), (SlackChannelGrant{"T1", "C1"}));
    std::unordered_set<SlackChannelGrant> grants{{"T1", "C1"}, {std::nullopt, "C1"}, {"", "C1"}};
    EXPECT_EQ(grants.size(), 3u);
    EXPECT_TRUE(grants.contains(SlackChannelGrant{std::nullopt, "C1"}));

    StatusUpdateRelation absent{"issue", "1", std::nullopt, std::nullopt, std::nullopt};
    StatusUpdateRelation empty{"issue", "1", "", std::nullopt, std::nullopt};
    EXPECT_NE(absent, empty);
    EXPECT_NE(std::hash<StatusUpdateRelation>{}(absent), std::hash<StatusUpdateRelation>{}(empty));

    Workspace workspace{"w1",         "t",          std::nullopt, std::nullopt, std::nullopt,
                        std::nullopt, std::nullopt, {"a", "b"},   "c",          "u"};
    Workspace reordered = workspace;
    reordered.labels = {"b", "a"};
    EXPECT_NE(workspace, reordered);
    std::unordered_set<Workspace> workspaces{workspace, reordered, workspace};
    EXPECT_EQ(workspaces.size(), 2u);

    std::unordered_set<Root> roots{{"r1", "n", "read", "/p", "t"}, {"r1", "n", "brain", "/p", "t"}};
    EXPECT_EQ(roots.size(), 2u);

    const OperationDefinition operation{"op", "d", "read", std::nullopt, "low", std::nullopt};
    OperationDefinition withTypes = operation;
    withTypes.rootTypes = std::vector<std::string>{};
    EXPECT_NE(operation, withTypes);
    EXPECT_EQ(std::hash<OperationDefinition>{}(operation),
              std::hash<OperationDefinition>{}(OperationDefinition(operation)));

    EXPECT_EQ((GmailLabel{"1", "n", std::nullopt}), (GmailLabel{"1", "n", std::nullopt}));
    EXPECT_NE((AppleRemindersAuthorizationStatus{"authorized", true}),
              (AppleRemindersAuthorizationStatus{"Authorized", true}));
}

TEST(DiscoveryResults, Decode)
{
    const auto conversations = decodedRecord<std::vector<SlackConversation>>(R"([{"id": "C1"}])");
    ASSERT_EQ(conversations.size(), 1u);
    EXPECT_FALSE(conversations[0].name);
    EXPECT_FALSE(conversations[0].numMembers);

    EXPECT_FALSE(decodeResult<std::vector<AppleReminderList>>(
        std::string_view(R"([{"id": "L1", "title": "t", "allowsContentModifications": true}])")))
        << "isDefault is required";
    EXPECT_FALSE(decodeResult<std::vector<GmailLabel>>(
        std::string_view(R"([{"id": "1", "name": "a"}, {"id": 2, "name": "b"}])")))
        << "one bad element fails the whole list";

    const auto status = decodedRecord<AppleRemindersAuthorizationStatus>(
        R"({"status": "full_access", "granted": true})");
    EXPECT_EQ(status, (AppleRemindersAuthorizationStatus{"full_access", true}));

    const auto constraints = decodedRecord<ConnectorConstraints>(R"({"gmail_labels": []})");
    ASSERT_TRUE(constraints.gmailLabels);
    EXPECT_TRUE(constraints.gmailLabels->empty());
    EXPECT_FALSE(constraints.fastmailMailboxes);
    EXPECT_FALSE(constraints.appleCalendars);
}

TEST(OperationalRecords, ApprovalsAndUpdates)
{
    const std::string approval =
        R"({"id": "a1", "status": "a_word_nobody_knows", "created_at": "t", "updated_at": "t",
            "expires_at": "t", "access_profile_id": "p", "actor": "x", "original_interface": "mcp",
            "target_type": "connector", "tool_name": "tool", "operation_id": "op",
            "summary": "s", "input_fingerprint": "f", "input": null})";
    const auto approvals = decodedRecord<std::vector<ApprovalRequest>>("[" + approval + "]");
    ASSERT_EQ(approvals.size(), 1u);
    EXPECT_EQ(approvals[0].status, "a_word_nobody_knows");
    EXPECT_FALSE(approvals[0].input);
    EXPECT_FALSE(approvals[0].result);
    EXPECT_FALSE(approvals[0].error);

    const auto withError = decodedRecord<ApprovalRequest>(
        approval.substr(0, approval.size() - 1) +
        R"(, "error": {"code": "c", "message": "m", "resolvedPath": "/ignored"}})");
    ASSERT_TRUE(withError.error);
    EXPECT_EQ(*withError.error, (CoreError{"c", "m", std::nullopt}))
        << "a nested error's path is read from \"resolved_path\" only";
}

TEST(ConnectionSetupPrompt, Text)
{
    const std::string text = ConnectionSetupPrompt::text("Builder", "p-1");
    const std::string opening =
        "I want to connect a service through Quorvel for agent profile Builder [p-1].\n"
        "First verify that you can reach Quorvel through MCP and that Configuration Mode is "
        "active for this profile. If either is missing, tell me the required setup step.\n";
    EXPECT_EQ(text.substr(0, opening.size()), opening);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);
    EXPECT_NE(text.find("that account\xe2\x80\x99s full permissions"), std::string::npos);
    EXPECT_NE(text.find("the service's official documentation"), std::string::npos);
    EXPECT_NE(text.find("Use Quorvel's configuration tools"), std::string::npos);
    const std::string ending = "then summarize what was configured and any remaining steps.";
    EXPECT_EQ(text.substr(text.size() - ending.size()), ending);

    EXPECT_NE(ConnectionSetupPrompt::text("", "x").find("for agent profile  [x].\nFirst "),
              std::string::npos);
    EXPECT_NE(ConnectionSetupPrompt::text("a\"<b>", "{}").find("profile a\"<b> [{}]."),
              std::string::npos);
}
