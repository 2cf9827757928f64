#pragma once

// The configuration blocks of SSH, PostgreSQL and MCP connectors, with their computed review and
// support rules. Every key is the field's name; modes, transports and schemes are the core's
// words, kept as text and compared exactly.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "core_client/JSONValue.h"

namespace quorvel::core_client {

struct SSHConnection
{
    std::string host;
    std::int64_t port = 0;
    std::string user;
    std::string hostKeySha256; // the fingerprint the owner verified
};
BOOST_DESCRIBE_STRUCT(SSHConnection, (), (host, port, user, hostKeySha256))

struct SSHLimits
{
    std::int64_t timeoutMs = 0;
    std::int64_t outputBytes = 0;
};
BOOST_DESCRIBE_STRUCT(SSHLimits, (), (timeoutMs, outputBytes))

struct SSHConnectorConfig
{
    std::optional<std::string> authentication; // "privateKey" or "password"
    SSHConnection connection;
    SSHLimits limits;

    // True exactly when `authentication` is "password".
    bool usesPassword() const { return authentication && *authentication == "password"; }
};
BOOST_DESCRIBE_STRUCT(SSHConnectorConfig, (), (authentication, connection, limits))

struct PostgresConnection
{
    std::string host;
    std::int64_t port = 0;
    std::string database;
    std::string user;
    std::string tls; // "verify-full"; anything else is an unencrypted loopback connection
};
BOOST_DESCRIBE_STRUCT(PostgresConnection, (), (host, port, database, user, tls))

// One table scope of the scoped mode.
struct PostgresResource
{
    std::string schema;
    std::string table;
    std::vector<std::string> columns;
    std::vector<std::string> writableColumns;
    std::vector<std::string> operations;
};
BOOST_DESCRIBE_STRUCT(PostgresResource, (), (schema, table, columns, writableColumns, operations))

struct PostgresLimits
{
    std::int64_t rows = 0;
    std::int64_t resultBytes = 0;
    std::int64_t timeoutMs = 0;
};
BOOST_DESCRIBE_STRUCT(PostgresLimits, (), (rows, resultBytes, timeoutMs))

struct PostgresConnectorConfig
{
    PostgresConnection connection;
    std::string mode; // "raw" sends SQL under the role's own rights; anything else is scoped
    std::vector<PostgresResource> resources;
    PostgresLimits limits;
};
BOOST_DESCRIBE_STRUCT(PostgresConnectorConfig, (), (connection, mode, resources, limits))

struct MCPLocalLaunchReview
{
    std::string fingerprint; // the local program launch as now configured
    std::optional<std::string> approvedFingerprint;

    bool approved() const { return approvedFingerprint && *approvedFingerprint == fingerprint; }
};
BOOST_DESCRIBE_STRUCT(MCPLocalLaunchReview, (), (fingerprint, approvedFingerprint))

struct MCPConnection
{
    std::string transport; // "http": a server at `url`; "stdio": a local program
    std::optional<std::string> url;
    std::optional<bool> allowPrivateHttp;
    std::optional<std::string> command;
    std::optional<std::vector<std::string>> args;
    std::optional<std::string> cwd;
    std::optional<std::string> tokenEnv;
    std::optional<std::string> oauthClientId;
    std::optional<std::string> oauthRedirectUri;
};
BOOST_DESCRIBE_STRUCT(MCPConnection, (),
                      (transport, url, allowPrivateHttp, command, args, cwd, tokenEnv,
                       oauthClientId, oauthRedirectUri))

struct MCPToolExecution
{
    std::optional<std::string> taskSupport; // "required" makes the tool unsupported
};
BOOST_DESCRIBE_STRUCT(MCPToolExecution, (), (taskSupport))

struct MCPToolDefinition
{
    std::string name;
    std::optional<std::string> title;
    std::optional<std::string> description;
    JSONValue inputSchema;                 // required; a JSON null is the null value
    std::optional<JSONValue> outputSchema; // a JSON null is absent
    std::optional<MCPToolExecution> execution;
    // Why the core offers the tool to no agent, when it keeps only a stand-in for it (its
    // definition nests deeper than the core's lines can carry).
    std::optional<std::string> unsupportedReason;

    // False when the execution demands task support ("required"), or the core keeps only a
    // stand-in for the tool.
    bool isSupported() const
    {
        return !unsupportedReason &&
               !(execution && execution->taskSupport && *execution->taskSupport == "required");
    }
};
BOOST_DESCRIBE_STRUCT(MCPToolDefinition, (),
                      (name, title, description, inputSchema, outputSchema, execution,
                       unsupportedReason))

struct MCPCatalogTool
{
    MCPToolDefinition definition;
    std::string fingerprint;
    std::optional<std::string> approvedFingerprint;
    // The definition as the owner approved it, kept so a changed tool can be shown beside it.
    std::optional<MCPToolDefinition> approvedDefinition;

    // Identity in lists: the tool's name.
    const std::string& id() const { return definition.name; }
    // A tool whose definition changed after approval is no longer reviewed.
    bool reviewed() const { return approvedFingerprint && *approvedFingerprint == fingerprint; }
};
BOOST_DESCRIBE_STRUCT(MCPCatalogTool, (),
                      (definition, fingerprint, approvedFingerprint, approvedDefinition))

struct MCPConnectorConfig
{
    std::optional<std::string> toolAccessMode; // "all" or "selected"
    std::optional<std::string> selectionFingerprint;
    std::optional<MCPLocalLaunchReview> localLaunchReview;
    MCPConnection connection;
    std::vector<MCPCatalogTool> tools;
    std::optional<std::string> discoveredAt;

    // True when a launch review is present and not approved.
    bool needsLocalProgramReview() const
    {
        return localLaunchReview && !localLaunchReview->approved();
    }
};
BOOST_DESCRIBE_STRUCT(MCPConnectorConfig, (),
                      (toolAccessMode, selectionFingerprint, localLaunchReview, connection, tools,
                       discoveredAt))

} // namespace quorvel::core_client
