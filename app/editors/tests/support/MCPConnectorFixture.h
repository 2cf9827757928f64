#pragma once

// Saved MCP connectors for the editors' tests, written as the core sends them: a connector's
// JSON, a complete state holding some of them (and the profiles "default" and "work", named
// "Default" and "Work & Play"), and the decoded record.

#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "core_client/JSONValue.h"
#include "core_client/records/ConnectorRecords.h"

namespace quorvel::app::testing {

struct MCPToolFixture
{
    std::string name;
    std::string fingerprint;
    std::optional<std::string> approvedFingerprint = {};
    std::optional<std::string> title = {};
    std::optional<std::string> description = {};
    // JSON text.
    std::string inputSchema = R"({"type":"object"})";
    std::optional<std::string> outputSchema = {};
    // The execution demands task support: the tool is unsupported.
    bool requiresTasks = false;
    // The core keeps only a stand-in for the tool, for this reason: the tool is unsupported.
    std::optional<std::string> unsupportedReason = {};
    // The description the owner approved, when the core kept the approved definition.
    std::optional<std::string> approvedDescription = {};
};

struct MCPConnectorFixture
{
    std::string id = "mcp-1";
    std::string name = "Local tools";
    std::optional<std::string> displayCategory = "localApps";
    std::optional<std::string> ownerProfileID = {};
    std::string authType = "none";
    bool hasSecret = false;
    std::string updatedAt = "2026-03-01T10:00:00.000Z";

    std::string transport = "stdio";
    std::optional<std::string> url = {};
    std::optional<bool> allowPrivateHttp = {};
    std::optional<std::string> command = "/usr/local/bin/tools";
    std::optional<std::vector<std::string>> args = {};
    std::optional<std::string> cwd = {};
    std::optional<std::string> tokenEnv = {};
    std::optional<std::string> oauthClientID = {};
    std::optional<std::string> oauthRedirectURI = {};

    // A launch review is present when the fingerprint is.
    std::optional<std::string> launchFingerprint = {};
    std::optional<std::string> approvedLaunchFingerprint = {};

    std::optional<std::string> toolAccessMode = {};
    std::optional<std::string> selectionFingerprint = {};
    std::optional<std::string> discoveredAt = {};
    std::optional<std::string> reviewFingerprint = {};
    std::vector<MCPToolFixture> tools;
    std::vector<std::string> allowedOperations;
    // No "mcp" block at all.
    bool withoutMCP = false;

    boost::json::object json() const;
    core_client::Connector decoded() const;
};

// A complete state with these connectors; each is granted to both profiles.
core_client::JSONValue mcpStateJSON(const std::vector<MCPConnectorFixture>& connectors);

} // namespace quorvel::app::testing
