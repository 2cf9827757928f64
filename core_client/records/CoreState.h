#pragma once

// The whole snapshot of the core's state that the app holds (the result of "core.state.get"),
// and the two credential creation results, the one place where a whole token reaches the app.

#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "core_client/records/AccessRecords.h"
#include "core_client/records/AuditEvent.h"
#include "core_client/records/ConnectorRecords.h"
#include "core_client/records/OperationalRecords.h"
#include "core_client/records/StatusRecords.h"

namespace quorvel::core_client {

// Every field is required except `connectionSetup`. The holder may replace `humanProfiles`;
// every other field is read-only by convention.
struct CoreState
{
    std::optional<ConnectionSetupSummary> connectionSetup;
    CoreStatus status;
    std::vector<Root> roots;
    std::vector<Connector> connectors;
    std::vector<OperationDefinition> filesystemOperations;
    RateLimitDefaults rateLimitDefaults;
    std::vector<AccessProfile> accessProfiles;
    std::vector<AccessCredential> accessCredentials;
    std::vector<HumanProfile> humanProfiles;
    std::vector<HumanCredential> humanCredentials;
    std::vector<Workspace> workspaces;
    std::vector<StatusUpdate> statusUpdates;
    std::vector<TaskRecord> tasks;
    std::vector<ApprovalRequest> approvals;
    OperationalCounts operationalCounts;
    std::vector<ScheduledTask> scheduledTasks;
    std::vector<ScheduledTaskRun> scheduledTaskRuns;
    std::vector<ScheduledTaskOccurrence> scheduledTaskOccurrences;
    std::vector<AuditEvent> audit;
    LocalServices localServices;
    NetworkAccess networkAccess;
};
BOOST_DESCRIBE_STRUCT(CoreState, (),
                      (connectionSetup, status, roots, connectors, filesystemOperations,
                       rateLimitDefaults, accessProfiles, accessCredentials, humanProfiles,
                       humanCredentials, workspaces, statusUpdates, tasks, approvals,
                       operationalCounts, scheduledTasks, scheduledTaskRuns,
                       scheduledTaskOccurrences, audit, localServices, networkAccess))

// The result of "credential.create". `token` is a secret: never log or store it.
struct CredentialCreationResult
{
    AccessCredential credential;
    std::string token;
};
BOOST_DESCRIBE_STRUCT(CredentialCreationResult, (), (credential, token))

// The result of "humanCredential.create". `token` is a secret: never log or store it.
struct HumanCredentialCreationResult
{
    HumanCredential credential;
    std::string token;
};
BOOST_DESCRIBE_STRUCT(HumanCredentialCreationResult, (), (credential, token))

} // namespace quorvel::core_client
