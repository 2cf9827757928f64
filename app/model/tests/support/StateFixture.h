#pragma once

// Builds the JSON of a complete core state for tests, with the few parts a test cares about
// chosen and everything else empty. `marker` lands in status.config_path, so a test can tell
// which of several states was installed.
//
// A connector's runtime picks the configuration block it carries: "ssh", "postgresql", "mcp"
// (a local program awaiting review) and "declarative_http" get a valid block of that kind; any
// other runtime gets none. complete() is a preset in which every list of the state holds at
// least one record of each kind, for screens that must show everything at once.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "core_client/JSONValue.h"

namespace quorvel::app::testing {

struct StateFixture
{
    struct Operation
    {
        std::string id;
        bool connectorAllowed = true;
        bool approvalDefault = false;
    };
    struct Connector
    {
        std::string id;
        std::optional<std::string> logoID = {};
        std::string runtime = "native";
        std::string manifestID = "linear-graphql";
        std::vector<Operation> catalog = {};
        std::optional<std::string> name = {}; // the id when absent
        // Sent as "display_category" when present.
        std::optional<std::string> displayCategory = {};
    };
    struct Policy
    {
        std::string resourceID;
        std::vector<std::string> denied;
        std::vector<std::string> approvalRequired;
        std::int64_t units = 10;
    };
    struct Profile
    {
        std::string id;
        std::vector<std::string> connectorIDs;
        std::vector<std::string> rootIDs;
        std::vector<Policy> connectorPolicies;
        std::vector<Policy> rootPolicies;
        std::vector<std::string> workspaceIDs = {};
        // Sent as "connector_policy_drafts" when present.
        std::optional<std::vector<Policy>> connectorPolicyDrafts = {};
        std::vector<std::string> deniedRootIDs = {};
        std::vector<std::string> deniedConnectorIDs = {};
        std::optional<std::string> name = {};           // the id when absent
        std::vector<std::string> deniedOperations = {}; // denied for every connector
    };
    struct Root
    {
        std::string id;
        std::string type = "read";
        std::optional<std::string> name = {}; // the id when absent
        std::optional<std::string> path = {}; // "/srv/" and the id when absent
    };
    struct Workspace
    {
        std::string id;
        std::string title;
        std::optional<std::string> description = {};
        std::optional<std::string> githubRepoURL = {};
        std::optional<std::string> githubRepoFullName = {};
        std::optional<std::string> localPathHint = {};
        std::optional<std::string> rootID = {};
        std::vector<std::string> labels = {};
    };
    struct FilesystemOperation
    {
        std::string id;
        std::optional<std::vector<std::string>> rootTypes = {};
    };

    std::string marker = "state";
    std::vector<Profile> profiles{{"default", {}, {}, {}, {}}};
    std::vector<Connector> connectors;
    std::vector<Root> roots;
    std::vector<Workspace> workspaces;
    std::vector<FilesystemOperation> filesystemOperations;
    std::int64_t pendingApprovals = 0;
    std::int64_t unreadStatusUpdates = 0;
    std::vector<std::string> auditEventIDs;
    // Adds one record of every kind the fields above do not choose: credentials of both kinds,
    // a human profile, a status update, a task, an approval, a scheduled task with a run and an
    // occurrence, and the connection setup summary.
    bool everyRecordKind = false;

    static StateFixture complete();

    core_client::JSONValue json() const;

private:
    void addEveryRecordKind(boost::json::object& state) const;
};

} // namespace quorvel::app::testing
