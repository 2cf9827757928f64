#include "app/editors/tests/support/MCPConnectorFixture.h"

#include <boost/json.hpp>

#include "app/model/tests/support/StateFixture.h"
#include "core_client/decoding/Decoder.h"

namespace quorvel::app::testing {

namespace {

template <typename T>
void putIfPresent(boost::json::object& object, const char* key, const std::optional<T>& value)
{
    if (value) {
        object[key] = *value;
    }
}

} // namespace

boost::json::object MCPConnectorFixture::json() const
{
    boost::json::array allowed;
    for (const std::string& operation : allowedOperations) {
        allowed.emplace_back(operation);
    }
    boost::json::object object{
        {"id", id},
        {"name", name},
        {"runtime", "mcp"},
        {"manifest_id", "mcp-server"},
        {"auth", boost::json::object{{"type", authType}}},
        {"operation_preset_id", "default"},
        {"allowed_operations", std::move(allowed)},
        {"constraints", boost::json::object()},
        {"requires_secret", false},
        {"has_secret", hasSecret},
        {"operations", boost::json::array()},
        {"operation_catalog", boost::json::array()},
        {"created_at", "2026-01-01T00:00:00Z"},
        {"updated_at", updatedAt},
    };
    putIfPresent(object, "display_category", displayCategory);
    putIfPresent(object, "owner_access_profile_id", ownerProfileID);
    putIfPresent(object, "mcp_review_fingerprint", reviewFingerprint);
    if (withoutMCP) {
        return object;
    }

    boost::json::object connection{{"transport", transport}};
    putIfPresent(connection, "url", url);
    putIfPresent(connection, "allow_private_http", allowPrivateHttp);
    putIfPresent(connection, "command", command);
    if (args) {
        boost::json::array list;
        for (const std::string& argument : *args) {
            list.emplace_back(argument);
        }
        connection["args"] = std::move(list);
    }
    putIfPresent(connection, "cwd", cwd);
    putIfPresent(connection, "token_env", tokenEnv);
    putIfPresent(connection, "oauth_client_id", oauthClientID);
    putIfPresent(connection, "oauth_redirect_uri", oauthRedirectURI);

    boost::json::array toolList;
    for (const MCPToolFixture& tool : tools) {
        boost::json::object definition{{"name", tool.name},
                                       {"input_schema", boost::json::parse(tool.inputSchema)}};
        putIfPresent(definition, "title", tool.title);
        putIfPresent(definition, "description", tool.description);
        if (tool.outputSchema) {
            definition["output_schema"] = boost::json::parse(*tool.outputSchema);
        }
        if (tool.requiresTasks) {
            definition["execution"] = boost::json::object{{"task_support", "required"}};
        }
        putIfPresent(definition, "unsupported_reason", tool.unsupportedReason);
        boost::json::object entry{{"definition", std::move(definition)},
                                  {"fingerprint", tool.fingerprint}};
        putIfPresent(entry, "approved_fingerprint", tool.approvedFingerprint);
        if (tool.approvedDescription) {
            boost::json::object approved{{"name", tool.name},
                                         {"description", *tool.approvedDescription},
                                         {"input_schema", boost::json::parse(tool.inputSchema)}};
            putIfPresent(approved, "title", tool.title);
            entry["approved_definition"] = std::move(approved);
        }
        toolList.emplace_back(std::move(entry));
    }
    boost::json::object mcp{{"connection", std::move(connection)}, {"tools", std::move(toolList)}};
    putIfPresent(mcp, "tool_access_mode", toolAccessMode);
    putIfPresent(mcp, "selection_fingerprint", selectionFingerprint);
    putIfPresent(mcp, "discovered_at", discoveredAt);
    if (launchFingerprint) {
        boost::json::object review{{"fingerprint", *launchFingerprint}};
        putIfPresent(review, "approved_fingerprint", approvedLaunchFingerprint);
        mcp["local_launch_review"] = std::move(review);
    }
    object["mcp"] = std::move(mcp);
    return object;
}

core_client::Connector MCPConnectorFixture::decoded() const
{
    const std::string text = boost::json::serialize(json());
    auto connector = core_client::decodeResult<core_client::Connector>(std::string_view(text));
    return connector ? *connector : core_client::Connector();
}

core_client::JSONValue mcpStateJSON(const std::vector<MCPConnectorFixture>& connectors)
{
    StateFixture fixture;
    std::vector<std::string> ids;
    for (const MCPConnectorFixture& connector : connectors) {
        ids.push_back(connector.id);
    }
    StateFixture::Profile first{"default", ids, {}, {}, {}};
    first.name = "Default";
    StateFixture::Profile second{"work", ids, {}, {}, {}};
    second.name = "Work & Play";
    fixture.profiles = {first, second};
    core_client::JSONValue::Object state = *fixture.json().objectValue();
    core_client::JSONValue::Array list;
    for (const MCPConnectorFixture& connector : connectors) {
        auto value = core_client::JSONValue::fromJson(connector.json());
        list.push_back(value ? *value : core_client::JSONValue());
    }
    state["connectors"] = core_client::JSONValue(std::move(list));
    return core_client::JSONValue(std::move(state));
}

} // namespace quorvel::app::testing
