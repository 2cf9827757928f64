#pragma once

// Who may reach what: folder roots, request budgets, Configuration Mode, per-connector and
// per-folder operation policies, agent profiles and their credentials, human profiles and their
// credentials, and workspaces. The core owns them; the app reads them from the state snapshot.
// Every key is the field's name; timestamps are text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

namespace quorvel::core_client {

// A folder that agent profiles can be granted. Identity in lists: `id`.
struct Root
{
    std::string id;
    std::string name;
    std::string type; // "brain" is a writable folder of notes; anything else is read-only
    std::string path;
    std::string createdAt;

    friend bool operator==(const Root&, const Root&) = default;
};
BOOST_DESCRIBE_STRUCT(Root, (), (id, name, type, path, createdAt))

// A request budget. The screens build one as {enabled, units, windowSeconds}; it encodes with
// those three keys in that order.
struct RateLimit
{
    static constexpr bool isEncodable = true;

    bool enabled = false;
    std::int64_t units = 0;
    std::int64_t windowSeconds = 0;

    friend bool operator==(const RateLimit&, const RateLimit&) = default;
};
BOOST_DESCRIBE_STRUCT(RateLimit, (), (enabled, units, windowSeconds))

struct RateLimitDefaults
{
    RateLimit profile;   // an agent profile's aggregate budget
    RateLimit connector; // one connector within a profile
    RateLimit root;      // one folder within a profile
};
BOOST_DESCRIBE_STRUCT(RateLimitDefaults, (), (profile, connector, root))

// The time-limited mode in which an agent may change chosen settings itself.
struct ConfigurationMode
{
    std::optional<std::string> expirationMode; // "manual" or "timed"
    std::optional<std::vector<std::string>> localServerConnectorIds;
    bool enabled = false;
    std::optional<std::string> expiresAt;
    std::vector<std::string> allowedOperations;

    // True exactly when `expirationMode` is "manual" (case-sensitive).
    bool isManual() const;
    // Whether the mode is in force at `at`: never when disabled; always when manual; otherwise
    // when `expiresAt` is an RFC 3339 date-time strictly later than `at`. An expiry that does
    // not parse counts as none. Expiries are read to the microsecond.
    bool isActive(std::chrono::system_clock::time_point at) const;

    friend bool operator==(const ConfigurationMode&, const ConfigurationMode&) = default;
};
BOOST_DESCRIBE_STRUCT(ConfigurationMode, (),
                      (expirationMode, localServerConnectorIds, enabled, expiresAt,
                       allowedOperations))

// Identity in lists: `connectorId`.
struct ConnectorPolicy
{
    std::string connectorId;
    std::vector<std::string> deniedOperations;
    std::vector<std::string> approvalRequiredOperations;
    RateLimit rateLimit;
};
BOOST_DESCRIBE_STRUCT(ConnectorPolicy, (),
                      (connectorId, deniedOperations, approvalRequiredOperations, rateLimit))

// Identity in lists: `rootId`.
struct RootPolicy
{
    std::string rootId;
    std::vector<std::string> deniedOperations;
    std::vector<std::string> approvalRequiredOperations;
    RateLimit rateLimit;
};
BOOST_DESCRIBE_STRUCT(RootPolicy, (),
                      (rootId, deniedOperations, approvalRequiredOperations, rateLimit))

// An agent profile; the built-in one has the id "default". Identity in lists: `id`.
struct AccessProfile
{
    std::string id;
    std::string name;
    std::vector<std::string> rootIds;
    std::vector<std::string> connectorIds;
    std::vector<std::string> workspaceIds;
    std::vector<std::string> deniedRootIds;
    std::vector<std::string> deniedConnectorIds;
    std::vector<std::string> deniedOperations;
    RateLimit rateLimit;
    ConfigurationMode configurationMode;
    std::vector<ConnectorPolicy> connectorOperationPolicies;
    std::optional<std::vector<ConnectorPolicy>> connectorPolicyDrafts;
    std::vector<RootPolicy> rootOperationPolicies;
    std::string createdAt;
    std::string updatedAt;
};
BOOST_DESCRIBE_STRUCT(AccessProfile, (),
                      (id, name, rootIds, connectorIds, workspaceIds, deniedRootIds,
                       deniedConnectorIds, deniedOperations, rateLimit, configurationMode,
                       connectorOperationPolicies, connectorPolicyDrafts, rootOperationPolicies,
                       createdAt, updatedAt))

// An agent profile's MCP credential. It holds only the token's prefix; the whole token arrives
// once, in the result of "credential.create". Identity in lists: `id`.
struct AccessCredential
{
    std::string id;
    std::string name;
    std::string accessProfileId;
    std::vector<std::string> allowedInterfaces;
    std::string tokenPrefix;
    std::string createdAt;
    std::string updatedAt;
    std::optional<std::string> revokedAt;
};
BOOST_DESCRIBE_STRUCT(AccessCredential, (),
                      (id, name, accessProfileId, allowedInterfaces, tokenPrefix, createdAt,
                       updatedAt, revokedAt))

// A person who reaches the core through the mobile or API interface. Identity in lists: `id`.
struct HumanProfile
{
    std::string id;
    std::string name;
    std::string role;
    std::vector<std::string> workspaceIds;
    std::string createdAt;
    std::string updatedAt;
};
BOOST_DESCRIBE_STRUCT(HumanProfile, (), (id, name, role, workspaceIds, createdAt, updatedAt))

// A human profile's credential (a mobile credential). Identity in lists: `id`.
struct HumanCredential
{
    std::string id;
    std::string name;
    std::string humanProfileId;
    std::vector<std::string> allowedInterfaces;
    std::string tokenPrefix;
    std::string createdAt;
    std::string updatedAt;
    std::optional<std::string> revokedAt;
};
BOOST_DESCRIBE_STRUCT(HumanCredential, (),
                      (id, name, humanProfileId, allowedInterfaces, tokenPrefix, createdAt,
                       updatedAt, revokedAt))

// A unit of work that profiles can be granted. Identity in lists: `id`.
struct Workspace
{
    std::string id;
    std::string title;
    std::optional<std::string> description;
    std::optional<std::string> githubRepoUrl;
    std::optional<std::string> githubRepoFullName;
    std::optional<std::string> localPathHint;
    std::optional<std::string> rootId;
    std::vector<std::string> labels;
    std::string createdAt;
    std::string updatedAt;

    friend bool operator==(const Workspace&, const Workspace&) = default;
};
BOOST_DESCRIBE_STRUCT(Workspace, (),
                      (id, title, description, githubRepoUrl, githubRepoFullName, localPathHint,
                       rootId, labels, createdAt, updatedAt))

} // namespace quorvel::core_client

template <> struct std::hash<quorvel::core_client::Root>
{
    std::size_t operator()(const quorvel::core_client::Root& root) const noexcept;
};

template <> struct std::hash<quorvel::core_client::Workspace>
{
    std::size_t operator()(const quorvel::core_client::Workspace& workspace) const noexcept;
};
