#pragma once

// The small records at the top of the core's state snapshot: the core's status, the agent
// connection-setup summary, the operational counters, the inbox counts ("core.inboxCounts.get"),
// the local HTTP services and the network access settings. All decode by the rules of
// decoding/Decoder.h with every key equal to the field's name; they are values with no equality
// of their own.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe/class.hpp>

#include "core_client/CoreError.h"

namespace quorvel::core_client {

struct CoreStatus
{
    bool initialized = false;
    std::string configPath;
    std::string auditPath;
    std::int64_t rootCount = 0;
    std::int64_t connectorCount = 0;
    std::string accessProfileId;
    std::int64_t accessProfileCount = 0;
};
BOOST_DESCRIBE_STRUCT(CoreStatus, (),
                      (initialized, configPath, auditPath, rootCount, connectorCount,
                       accessProfileId, accessProfileCount))

// Four texts for the agent connection-setup screen; the snapshot has it only when the core does.
struct ConnectionSetupSummary
{
    std::string summary;
    std::string prerequisite;
    std::string supportedProtocols;
    std::string supportedAuthentication;
};
BOOST_DESCRIBE_STRUCT(ConnectionSetupSummary, (),
                      (summary, prerequisite, supportedProtocols, supportedAuthentication))

struct OperationalCounts
{
    std::int64_t pendingApprovals = 0;
    std::int64_t unreadStatusUpdates = 0;
    std::int64_t activeTasks = 0;
    std::int64_t dueScheduledTaskRuns = 0;
    std::int64_t upcomingScheduledTasksToday = 0;
    // Requests denied in the last 24 hours. The core sends "denied_requests_24h", which the key
    // conversion turns into this name, or this name itself.
    std::int64_t deniedRequests24H = 0;

    std::int64_t deniedRequests24h() const { return deniedRequests24H; }
};
BOOST_DESCRIBE_STRUCT(OperationalCounts, (),
                      (pendingApprovals, unreadStatusUpdates, activeTasks, dueScheduledTaskRuns,
                       upcomingScheduledTasksToday, deniedRequests24H))

// The result of "core.inboxCounts.get".
struct InboxAttentionCounts
{
    std::int64_t pendingApprovals = 0;
    std::int64_t unreadStatusUpdates = 0;

    // Both counts with negatives taken as zero, added; saturates at the largest 64-bit integer.
    std::int64_t total() const;
};
BOOST_DESCRIBE_STRUCT(InboxAttentionCounts, (), (pendingApprovals, unreadStatusUpdates))

struct LocalHTTPService
{
    bool running = false;
    std::string host;
    std::int64_t port = 0;
    std::string path;
    std::string url;        // where the server answers
    std::string displayUrl; // the address shown to people
    // Why the service does not listen where the owner's settings ask it to (the port is taken,
    // the host is not an address of this computer, ...). Absent while it listens, while it is
    // not asked to, and from cores that do not report it.
    std::optional<CoreError> error;
    // The uid of another user of this computer whose program holds the port, with that error:
    // what is sent to the address reaches that user. Absent otherwise.
    std::optional<std::int64_t> heldByUid;
    // The process of the owner's own user that holds the port, with its executable when the
    // system names it: whatever it is, it receives what is sent to the address. Absent otherwise.
    std::optional<std::int64_t> heldByPid;
    std::optional<std::string> heldByExecutable;
};
BOOST_DESCRIBE_STRUCT(LocalHTTPService, (),
                      (running, host, port, path, url, displayUrl, error, heldByUid, heldByPid,
                       heldByExecutable))

struct LocalServices
{
    LocalHTTPService mcpHttp;
    LocalHTTPService mobileApi;
};
BOOST_DESCRIBE_STRUCT(LocalServices, (), (mcpHttp, mobileApi))

struct NetworkEndpoint
{
    std::string host;
    std::int64_t port = 0;
    std::string path;
};
BOOST_DESCRIBE_STRUCT(NetworkEndpoint, (), (host, port, path))

struct CLINetworkAccess
{
    bool enabled = false;
};
BOOST_DESCRIBE_STRUCT(CLINetworkAccess, (), (enabled))

struct MCPNetworkAccess
{
    bool enabled = false;
    bool stdioEnabled = false;
    bool httpEnabled = false;
    NetworkEndpoint http;
};
BOOST_DESCRIBE_STRUCT(MCPNetworkAccess, (), (enabled, stdioEnabled, httpEnabled, http))

struct MobileNetworkAccess
{
    bool enabled = false;
    NetworkEndpoint http;
};
BOOST_DESCRIBE_STRUCT(MobileNetworkAccess, (), (enabled, http))

// The owner's settings for reaching the core from outside the app.
struct NetworkAccess
{
    CLINetworkAccess cli;
    MCPNetworkAccess mcp;
    MobileNetworkAccess mobileApi;
};
BOOST_DESCRIBE_STRUCT(NetworkAccess, (), (cli, mcp, mobileApi))

} // namespace quorvel::core_client
