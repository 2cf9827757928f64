#pragma once

// What agents and people do through the core: status updates, tasks, approval requests, and
// scheduled tasks with their runs and upcoming occurrences. Status fields are open text: any
// word decodes and is kept. Every key is the field's name; timestamps and `dtstart` are text.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "core_client/CoreError.h"
#include "core_client/JSONValue.h"

namespace quorvel::core_client {

// One thing a status update refers to.
struct StatusUpdateRelation
{
    std::string type;
    std::optional<std::string> id;
    std::optional<std::string> label;
    std::optional<std::string> url;
    std::optional<std::string> system;

    friend bool operator==(const StatusUpdateRelation&, const StatusUpdateRelation&) = default;
};
BOOST_DESCRIBE_STRUCT(StatusUpdateRelation, (), (type, id, label, url, system))

// A message that an agent posts to the owner. Identity in lists: `id`.
struct StatusUpdate
{
    std::string id;
    std::string shortId;
    std::int64_t sequence = 0;
    std::string accessProfileId;
    std::optional<std::string> accessCredentialId;
    std::string actor;
    std::string interface;
    std::optional<std::string> workspaceId;
    std::string title;
    std::string body;
    std::optional<std::string> agentLabel;
    std::optional<std::string> agentSessionId;
    std::optional<std::string> agentSessionUrl;
    std::optional<std::string> contextLabel;
    std::vector<StatusUpdateRelation> related;
    std::optional<std::string> readAt; // absent while unread
    std::optional<std::string> readByActor;
    std::string createdAt;
    std::string updatedAt;
};
BOOST_DESCRIBE_STRUCT(StatusUpdate, (),
                      (id, shortId, sequence, accessProfileId, accessCredentialId, actor, interface,
                       workspaceId, title, body, agentLabel, agentSessionId, agentSessionUrl,
                       contextLabel, related, readAt, readByActor, createdAt, updatedAt))

// A task that can be claimed and then completed, failed or cancelled. Identity in lists: `id`.
struct TaskRecord
{
    std::string id;
    std::optional<std::string> workspaceId;
    std::string createdByAccessProfileId;
    std::string createdByActor;
    std::string title;
    std::optional<std::string> description;
    std::string status; // the screens treat "ready" and "claimed" as active
    std::optional<std::string> claimedByAccessProfileId;
    std::optional<std::string> claimedByActor;
    std::optional<std::string> claimedAt;
    std::optional<std::string> claimExpiresAt;
    std::optional<std::string> completedAt;
    std::optional<std::string> completionActor;
    std::optional<std::string> completionNote;
    std::optional<std::string> failureReason;
    std::string createdAt;
    std::string updatedAt;
};
BOOST_DESCRIBE_STRUCT(TaskRecord, (),
                      (id, workspaceId, createdByAccessProfileId, createdByActor, title,
                       description, status, claimedByAccessProfileId, claimedByActor, claimedAt,
                       claimExpiresAt, completedAt, completionActor, completionNote, failureReason,
                       createdAt, updatedAt))

// Who answered a request when it was not the owner at the desktop: a person the owner named,
// through the mobile API.
struct ApprovalDecider
{
    std::string actor;
    std::string interface;
    std::optional<std::string> humanProfileId;
    std::optional<std::string> humanCredentialId;
};
BOOST_DESCRIBE_STRUCT(ApprovalDecider, (), (actor, interface, humanProfileId, humanCredentialId))

// An operation that waits for, or has had, the owner's decision. Identity in lists: `id`.
struct ApprovalRequest
{
    std::string id;
    std::string status; // the screens act on "pending" and "awaiting_upload"
    std::string createdAt;
    std::string updatedAt;
    std::string expiresAt;
    std::optional<std::string> decidedAt;
    std::string accessProfileId;
    // The agent's credential the request came with (none for one of the CLI or the app).
    std::optional<std::string> accessCredentialId;
    std::string actor;
    std::string originalInterface;
    std::string targetType;
    std::string toolName;
    std::string operationId;
    std::optional<std::string> connectorId;
    std::optional<std::string> rootId;
    std::optional<std::string> resourceId;
    std::optional<std::string> requestedPath;
    std::optional<std::string> resolvedPath;
    std::string summary;
    std::optional<JSONValue> input; // a JSON null is absent
    std::string inputFingerprint;
    std::optional<JSONValue> result;
    std::optional<CoreError> error; // its path is read from "resolved_path"
    // Absent when the owner answered at the desktop (or nobody has).
    std::optional<ApprovalDecider> decidedBy;
};
BOOST_DESCRIBE_STRUCT(ApprovalRequest, (),
                      (id, status, createdAt, updatedAt, expiresAt, decidedAt, accessProfileId,
                       accessCredentialId, actor, originalInterface, targetType, toolName,
                       operationId, connectorId, rootId, resourceId, requestedPath, resolvedPath,
                       summary, input, inputFingerprint, result, error, decidedBy))

// When a scheduled task runs. The scheduled-task editor builds one as {rrule, dtstart,
// timezone}; it encodes with those three keys in that order.
struct Schedule
{
    static constexpr bool isEncodable = true;

    std::string rrule; // an RFC 5545 RRULE such as "FREQ=DAILY;INTERVAL=1"
    std::string dtstart;
    std::string timezone;
};
BOOST_DESCRIBE_STRUCT(Schedule, (), (rrule, dtstart, timezone))

// Identity in lists: `id`.
struct ScheduledTask
{
    std::string id;
    std::string accessProfileId;
    std::optional<std::string> workspaceId;
    std::string title;
    std::string prompt;
    bool enabled = false;
    Schedule schedule;
    std::string createdAt;
    std::string updatedAt;
    // The schedule's first run as the core computes it (not always its start); absent from an
    // older core, null when the schedule makes no run.
    std::optional<std::string> firstRunAt;
};
BOOST_DESCRIBE_STRUCT(ScheduledTask, (),
                      (id, accessProfileId, workspaceId, title, prompt, enabled, schedule,
                       createdAt, updatedAt, firstRunAt))

// One due or finished run, with the task's title and prompt as they were. Identity: `id`.
struct ScheduledTaskRun
{
    std::string id;
    std::string taskId;
    std::string accessProfileId;
    std::optional<std::string> workspaceId;
    std::string status; // the screens treat "pending" as due
    std::string scheduledFor;
    std::string titleSnapshot;
    std::string promptSnapshot;
    std::string createdAt;
    std::string updatedAt;
    std::optional<std::string> completedAt;
    std::optional<std::string> completionActor;
    std::optional<std::string> completionNote;
    std::optional<std::string> failureReason;
};
BOOST_DESCRIBE_STRUCT(ScheduledTaskRun, (),
                      (id, taskId, accessProfileId, workspaceId, status, scheduledFor,
                       titleSnapshot, promptSnapshot, createdAt, updatedAt, completedAt,
                       completionActor, completionNote, failureReason))

// An upcoming run that the core has computed and not yet made.
//
// Its identity is made when the record is decoded (afterDecode); one built or changed by hand
// must call afterDecode() again.
struct ScheduledTaskOccurrence
{
    std::string taskId;
    std::string accessProfileId;
    std::optional<std::string> workspaceId;
    std::string scheduledFor;
    std::string title;
    std::string prompt;

    // `taskId` + ":" + `scheduledFor`. Two occurrences of one task at one time share it.
    const std::string& id() const { return m_id; }

    void afterDecode();

private:
    std::string m_id;
};
BOOST_DESCRIBE_STRUCT(ScheduledTaskOccurrence, (),
                      (taskId, accessProfileId, workspaceId, scheduledFor, title, prompt))

} // namespace quorvel::core_client

template <> struct std::hash<quorvel::core_client::StatusUpdateRelation>
{
    std::size_t
    operator()(const quorvel::core_client::StatusUpdateRelation& relation) const noexcept;
};
