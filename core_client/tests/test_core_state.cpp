// The state snapshot as a whole: a fixture with every field of every record, keys in both
// forms, from which each key in turn is removed, nulled or given a value of the wrong type.
#include "core_client/CoreResults.h"
#include "core_client/decoding/KeyConversion.h"
#include "core_client/tests/support/TestData.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <functional>
#include <optional>
#include <set>
#include <string>

using namespace quorvel::core_client;
using quorvel::core_client::testing::readTestData;

namespace {

// Every optional field in the snapshot, as field names with [] for any list index. Written
// from the record definitions of the protocol, independently of the decoder's tables.
const std::set<std::string> optionalFields = {
    "connectionSetup",
    "connectors[].logoId",
    "connectors[].deprecationNotice",
    "connectors[].ownerAccessProfileId",
    "connectors[].displayCategory",
    "connectors[].auth.secretRef",
    "connectors[].declarativeHttp",
    "connectors[].declarativeHttp.auth",
    "connectors[].declarativeHttp.auth.oauth",
    "connectors[].declarativeHttp.auth.oauth.redirectUri",
    "connectors[].declarativeHttp.auth.service",
    "connectors[].declarativeHttp.auth.region",
    "connectors[].declarativeHttp.auth.headerName",
    "connectors[].declarativeHttp.auth.prefix",
    "connectors[].declarativeHttp.operations",
    "connectors[].declarativeHttp.operations[].inputSchema",
    "connectors[].declarativeHttp.operations[].graphql",
    "connectors[].declarativeHttp.operations[].jmap",
    "connectors[].declarativeHttp.operations[].jmap.action",
    "connectors[].declarativeHttp.operations[].jmap.sendScope",
    "connectors[].mcp",
    "connectors[].mcp.toolAccessMode",
    "connectors[].mcp.selectionFingerprint",
    "connectors[].mcp.localLaunchReview",
    "connectors[].mcp.localLaunchReview.approvedFingerprint",
    "connectors[].mcp.connection.url",
    "connectors[].mcp.connection.allowPrivateHttp",
    "connectors[].mcp.connection.command",
    "connectors[].mcp.connection.args",
    "connectors[].mcp.connection.cwd",
    "connectors[].mcp.connection.tokenEnv",
    "connectors[].mcp.connection.oauthClientId",
    "connectors[].mcp.connection.oauthRedirectUri",
    "connectors[].mcp.tools[].approvedFingerprint",
    "connectors[].mcp.tools[].definition.title",
    "connectors[].mcp.tools[].definition.description",
    "connectors[].mcp.tools[].definition.outputSchema",
    "connectors[].mcp.tools[].definition.execution",
    "connectors[].mcp.tools[].definition.execution.taskSupport",
    "connectors[].mcp.tools[].definition.unsupportedReason",
    "connectors[].mcp.discoveredAt",
    "connectors[].mcpReviewFingerprint",
    "connectors[].postgresql",
    "connectors[].ssh",
    "connectors[].ssh.authentication",
    "connectors[].oauthApp",
    "connectors[].oauthApp.clientId",
    "connectors[].oauthApp.clientSecretRef",
    "connectors[].oauthApp.redirectUri",
    "connectors[].oauthApp.updatedAt",
    "connectors[].oauthAppStatus",
    "connectors[].oauthAppStatus.clientId",
    "connectors[].oauthAppStatus.redirectUri",
    "connectors[].oauthAppStatus.updatedAt",
    "connectors[].constraints.fastmailMailboxes",
    "connectors[].constraints.gmailLabels",
    "connectors[].constraints.slackChannels",
    "connectors[].constraints.slackChannels[].teamId",
    "connectors[].constraints.appleReminderLists",
    "connectors[].constraints.appleCalendars",
    "connectors[].setupStatus",
    "connectors[].operations[].category",
    "connectors[].operations[].rootTypes",
    "filesystemOperations[].category",
    "filesystemOperations[].rootTypes",
    "accessProfiles[].configurationMode.expirationMode",
    "accessProfiles[].configurationMode.localServerConnectorIds",
    "accessProfiles[].configurationMode.expiresAt",
    "accessProfiles[].connectorPolicyDrafts",
    "accessCredentials[].revokedAt",
    "humanCredentials[].revokedAt",
    "workspaces[].description",
    "workspaces[].githubRepoUrl",
    "workspaces[].githubRepoFullName",
    "workspaces[].localPathHint",
    "workspaces[].rootId",
    "statusUpdates[].accessCredentialId",
    "statusUpdates[].workspaceId",
    "statusUpdates[].agentLabel",
    "statusUpdates[].agentSessionId",
    "statusUpdates[].agentSessionUrl",
    "statusUpdates[].contextLabel",
    "statusUpdates[].related[].id",
    "statusUpdates[].related[].label",
    "statusUpdates[].related[].url",
    "statusUpdates[].related[].system",
    "statusUpdates[].readAt",
    "statusUpdates[].readByActor",
    "tasks[].workspaceId",
    "tasks[].description",
    "tasks[].claimedByAccessProfileId",
    "tasks[].claimedByActor",
    "tasks[].claimedAt",
    "tasks[].claimExpiresAt",
    "tasks[].completedAt",
    "tasks[].completionActor",
    "tasks[].completionNote",
    "tasks[].failureReason",
    "approvals[].decidedAt",
    "approvals[].accessCredentialId",
    "approvals[].connectorId",
    "approvals[].rootId",
    "approvals[].resourceId",
    "approvals[].requestedPath",
    "approvals[].resolvedPath",
    "approvals[].input",
    "approvals[].result",
    "approvals[].error",
    "approvals[].error.resolvedPath",
    "scheduledTasks[].workspaceId",
    "scheduledTaskRuns[].workspaceId",
    "scheduledTaskRuns[].completedAt",
    "scheduledTaskRuns[].completionActor",
    "scheduledTaskRuns[].completionNote",
    "scheduledTaskRuns[].failureReason",
    "scheduledTaskOccurrences[].workspaceId",
    "audit[].eventId",
    "audit[].rootId",
    "audit[].requestedPath",
    "audit[].resolvedPath",
    "audit[].bytesReturned",
    "audit[].bytesWritten",
    "audit[].denialReason",
    "audit[].connectorId",
    "audit[].operationId",
    "audit[].resourceId",
    "audit[].accessProfileId",
    "audit[].accessCredentialId",
    "audit[].metadata",
    "localServices.mcpHttp.error",
};

// Fields that hold any JSON value: the keys inside them are not fields.
const std::set<std::string> freeFormFields = {
    "connectors[].declarativeHttp.operations[].inputSchema",
    "connectors[].declarativeHttp.operations[].graphql.variables",
    "connectors[].declarativeHttp.operations[].jmap.input",
    "connectors[].mcp.tools[].definition.inputSchema",
    "connectors[].mcp.tools[].definition.outputSchema",
    "approvals[].input",
    "approvals[].result",
};

// A map from text to free-form values: any keys, but it must be an object.
const std::set<std::string> freeFormMaps = {"audit[].metadata"};

boost::json::value fixture()
{
    return boost::json::parse(readTestData("core_state_complete.json"));
}

// A value of another JSON type than `value`.
boost::json::value wrongTypeFor(const boost::json::value& value)
{
    switch (value.kind()) {
    case boost::json::kind::string:
        return 17;
    case boost::json::kind::bool_:
        return "true";
    case boost::json::kind::array:
        return boost::json::object();
    case boost::json::kind::object:
        return boost::json::array();
    default:
        return "17";
    }
}

struct Visit
{
    std::string pattern; // field names, [] for indices
    std::string path;    // field names and actual indices, as failure messages give them
};

// Calls `visit` for every key of every record in `root`, with the object that holds it; the
// callback may change the object but must restore it.
void forEachField(
    boost::json::value& value, const std::string& pattern, const std::string& path,
    const std::function<void(boost::json::object&, std::string_view, const Visit&)>& visit)
{
    if (auto* array = value.if_array()) {
        for (std::size_t index = 0; index < array->size(); ++index) {
            forEachField((*array)[index], pattern + "[]", path + "[" + std::to_string(index) + "]",
                         visit);
        }
        return;
    }
    auto* object = value.if_object();
    if (!object || freeFormFields.contains(pattern) || freeFormMaps.contains(pattern)) {
        return;
    }
    std::vector<std::string> keys;
    for (const auto& member : *object) {
        keys.emplace_back(member.key());
    }
    for (const auto& key : keys) {
        const std::string name = decoding::convertKey(key);
        const Visit field{pattern.empty() ? name : pattern + "." + name,
                          path.empty() ? name : path + "." + name};
        visit(*object, key, field);
        forEachField((*object)[key], field.pattern, field.path, visit);
    }
}

CoreResult<CoreState> decode(const boost::json::value& value)
{
    return decodeResult<CoreState>(std::string_view(boost::json::serialize(value)));
}

} // namespace

TEST(CoreState, TheCompleteFixtureDecodes)
{
    auto state = decode(fixture());
    ASSERT_TRUE(state) << state.error().message;
    ASSERT_TRUE(state->connectionSetup);
    EXPECT_EQ(state->connectionSetup->supportedAuthentication, "Bearer credential");
    EXPECT_EQ(state->status.configPath, "/home/u/.quorvel/config.json");
    EXPECT_EQ(state->operationalCounts.deniedRequests24H, 3);
    EXPECT_EQ(state->operationalCounts.deniedRequests24h(), 3);
    EXPECT_EQ(state->rateLimitDefaults.root.windowSeconds, 3600);
    ASSERT_EQ(state->connectors.size(), 1u);
    const Connector& connector = state->connectors[0];
    EXPECT_EQ(connector.ssh->connection.hostKeySha256, "SHA256:abc");
    EXPECT_EQ(connector.constraints.slackChannels->at(0).teamId, "T1");
    EXPECT_EQ(connector.connectionCategory(), "online") << "the owner's display category wins";
    const auto& tool = connector.mcp->tools.at(0);
    EXPECT_NE(tool.definition.inputSchema.member("required"), nullptr);
    EXPECT_TRUE(tool.reviewed());
    EXPECT_TRUE(connector.mcp->needsLocalProgramReview());
    ASSERT_EQ(state->approvals.size(), 1u);
    ASSERT_TRUE(state->approvals[0].error);
    EXPECT_EQ(state->approvals[0].error->resolvedPath, "/home/u/a.txt");
    EXPECT_NE(state->approvals[0].input->member("file_name"), nullptr) << "free-form keys stay";
    EXPECT_EQ(state->audit.at(0).id(), "e-1");
    EXPECT_EQ(state->audit.at(0).metadata->count("tool_name"), 1u);
    EXPECT_EQ(state->scheduledTaskOccurrences.at(0).id(), "st1:2026-05-02T09:00:00Z");
    EXPECT_EQ(state->localServices.mobileApi.displayUrl, "http://mac.local:7421/api");
    ASSERT_TRUE(state->localServices.mcpHttp.error);
    EXPECT_EQ(state->localServices.mcpHttp.error->code, "core_local_service_port_in_use");
    EXPECT_FALSE(state->networkAccess.mcp.httpEnabled);
}

// A local service that should listen and does not says why; older cores say nothing, and the
// rest of the record reads the same either way.
TEST(CoreState, ALocalServiceSaysWhyItDoesNotListen)
{
    struct Row
    {
        const char* name;
        const char* error; // the "error" member as JSON; nullptr: no such key
        std::optional<CoreError> expected;
        const char* failure; // the invalid-result message when the snapshot fails, else nullptr
    };
    const Row rows[] = {
        {"not reported", nullptr, std::nullopt, nullptr},
        {"null", "null", std::nullopt, nullptr},
        {"port in use",
         R"({"code": "core_local_service_port_in_use",
             "message": "Port 37373 on 127.0.0.1 is in use by another program. Choose another port."})",
         CoreError{"core_local_service_port_in_use",
                   "Port 37373 on 127.0.0.1 is in use by another program. Choose another port.",
                   std::nullopt},
         nullptr},
        {"host unavailable, with a key this app does not know",
         R"({"code": "core_local_service_host_unavailable", "message": "No such address.",
             "hint": "ignored"})",
         CoreError{"core_local_service_host_unavailable", "No such address.", std::nullopt},
         nullptr},
        {"a code without a message", R"({"code": "core_local_service_unavailable"})", std::nullopt,
         "localServices.mcpHttp.error.message is missing."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto root = fixture();
        auto& service = root.as_object()["local_services"].as_object()["mcp_http"].as_object();
        service.erase("error");
        if (row.error) {
            service["error"] = boost::json::parse(row.error);
        }
        auto decoded = decode(root);
        if (row.failure) {
            ASSERT_FALSE(decoded);
            EXPECT_EQ(decoded.error(), CoreError::invalidResult(row.failure));
            continue;
        }
        ASSERT_TRUE(decoded) << decoded.error().message;
        const LocalHTTPService& mcp = decoded->localServices.mcpHttp;
        EXPECT_EQ(mcp.error, row.expected);
        EXPECT_FALSE(mcp.running);
        EXPECT_EQ(mcp.port, 7420);
        EXPECT_EQ(mcp.displayUrl, "http://localhost:7420/mcp");
        EXPECT_FALSE(decoded->localServices.mobileApi.error);
    }
}

TEST(CoreState, EachKeyMayBeMissingExactlyWhenItsFieldIsOptional)
{
    auto root = fixture();
    std::size_t visited = 0;
    forEachField(
        root, "", "", [&](boost::json::object& object, std::string_view key, const Visit& field) {
            SCOPED_TRACE(field.path);
            ++visited;
            boost::json::value saved = object[key];
            object.erase(key);
            auto decoded = decode(root);
            const bool optional = optionalFields.contains(field.pattern);
            EXPECT_EQ(decoded.hasValue(), optional);
            if (!decoded) {
                EXPECT_EQ(decoded.error(), CoreError::invalidResult(field.path + " is missing."));
            }
            object[key] = std::move(saved);
        });
    EXPECT_GT(visited, 350u);
}

TEST(CoreState, EachKeyMayBeNullExactlyWhenItsFieldIsOptionalOrFreeForm)
{
    auto root = fixture();
    forEachField(
        root, "", "", [&](boost::json::object& object, std::string_view key, const Visit& field) {
            SCOPED_TRACE(field.path);
            boost::json::value saved = object[key];
            object[key] = nullptr;
            auto decoded = decode(root);
            const bool accepted =
                optionalFields.contains(field.pattern) || freeFormFields.contains(field.pattern);
            EXPECT_EQ(decoded.hasValue(), accepted);
            if (!decoded) {
                EXPECT_EQ(decoded.error(), CoreError::invalidResult(field.path + " is null."));
            }
            object[key] = std::move(saved);
        });
}

TEST(CoreState, AValueOfTheWrongTypeAnywhereFailsTheWholeSnapshot)
{
    auto root = fixture();
    forEachField(root, "", "",
                 [&](boost::json::object& object, std::string_view key, const Visit& field) {
                     SCOPED_TRACE(field.path);
                     boost::json::value saved = object[key];
                     object[key] = wrongTypeFor(saved);
                     auto decoded = decode(root);
                     EXPECT_EQ(decoded.hasValue(), freeFormFields.contains(field.pattern));
                     if (!decoded) {
                         EXPECT_EQ(decoded.error().code, "core_invalid_result");
                         EXPECT_NE(decoded.error().message.find(": " + field.path + " is not"),
                                   std::string::npos)
                             << decoded.error().message;
                     }
                     object[key] = std::move(saved);
                 });
}

TEST(CoreState, TheFailurePathNamesListIndices)
{
    auto root = fixture();
    auto& connectors = root.as_object()["connectors"].as_array();
    const boost::json::value connector = connectors[0];
    connectors.push_back(connector);
    connectors.push_back(connector);
    connectors.push_back(connector);
    connectors[3]
        .as_object()["mcp"]
        .as_object()["tools"]
        .as_array()[0]
        .as_object()["definition"]
        .as_object()
        .erase("input_schema");
    auto decoded = decode(root);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message,
              "quorvel-core returned a result that could not be read: "
              "connectors[3].mcp.tools[0].definition.inputSchema is missing.");
}

TEST(CoreState, SnapshotEdgeCases)
{
    auto root = fixture();
    root.as_object()["connection_setup"] = nullptr;
    auto decoded = decode(root);
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->connectionSetup);

    root = fixture();
    auto& counts = root.as_object()["operational_counts"].as_object();
    counts.erase("denied_requests_24h");
    counts["deniedRequests24h"] = 3;
    EXPECT_FALSE(decode(root)) << "a lower-case h matches no field";

    root = fixture();
    root.as_object()["status"].as_object()["root_count"] = 2.5;
    EXPECT_FALSE(decode(root));
    root.as_object()["status"].as_object()["root_count"] = 2.0;
    decoded = decode(root);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->status.rootCount, 2);
}

TEST(CoreState, RowsWithTheSameIdentityAreAllKept)
{
    auto root = fixture();
    auto& audit = root.as_object()["audit"].as_array();
    auto legacy = audit[0].as_object();
    legacy.erase("event_id");
    auto emptyId = audit[0].as_object();
    emptyId["event_id"] = "";
    audit = boost::json::array{legacy, legacy, emptyId, emptyId};
    auto decoded = decode(root);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->audit.size(), 4u);
    EXPECT_EQ(decoded->audit[0].id(), decoded->audit[1].id());
    EXPECT_EQ(decoded->audit[0].id().substr(0, 7), "legacy-");
    EXPECT_EQ(decoded->audit[2].id(), "");
    EXPECT_EQ(decoded->audit[3].id(), "");
}

TEST(CoreState, DecodingFromAValueGivesTheSameSnapshot)
{
    const std::string text = readTestData("core_state_complete.json");
    auto fromText = decodeResult<CoreState>(std::string_view(text));
    auto value = JSONValue::decode(text);
    ASSERT_TRUE(value);
    auto fromValue = decodeResult<CoreState>(*value);
    ASSERT_TRUE(fromText);
    ASSERT_TRUE(fromValue);
    EXPECT_EQ(fromValue->roots, fromText->roots);
    EXPECT_EQ(fromValue->workspaces, fromText->workspaces);
    EXPECT_EQ(fromValue->filesystemOperations, fromText->filesystemOperations);
    EXPECT_EQ(fromValue->accessProfiles[0].configurationMode,
              fromText->accessProfiles[0].configurationMode);
    EXPECT_EQ(fromValue->audit[0].id(), fromText->audit[0].id());
    EXPECT_EQ(fromValue->approvals[0].input, fromText->approvals[0].input);
}

TEST(CredentialCreationResults, RequireTheToken)
{
    const std::string credential =
        R"({"id": "ac1", "name": "n", "access_profile_id": "default", "allowed_interfaces": [],
            "token_prefix": "qv_ab", "created_at": "t", "updated_at": "t"})";
    auto decoded = decodeResult<CredentialCreationResult>(
        std::string_view(R"({"credential": )" + credential + R"(, "token": "qv_abcdef"})"));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->token, "qv_abcdef");
    EXPECT_FALSE(decoded->credential.revokedAt);

    auto withoutToken = decodeResult<CredentialCreationResult>(
        std::string_view(R"({"credential": )" + credential + "}"));
    ASSERT_FALSE(withoutToken);
    EXPECT_EQ(withoutToken.error(), CoreError::invalidResult("token is missing."));

    auto human = decodeResult<HumanCredentialCreationResult>(std::string_view(
        R"({"credential": {"id": "hc1", "name": "n", "human_profile_id": "h1",
            "allowed_interfaces": ["mobile"], "token_prefix": "qh", "created_at": "t",
            "updated_at": "t", "revoked_at": null}, "token": "qh_x"})"));
    ASSERT_TRUE(human);
    EXPECT_EQ(human->credential.humanProfileId, "h1");
}
