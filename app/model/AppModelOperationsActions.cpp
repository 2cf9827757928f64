// The operations actions of AppModel: approvals, tasks, status updates, scheduled tasks and their
// runs, and the audit list's refresh.

#include "app/model/AppModel.h"

#include "app/model/RequestParameters.h"

#include <utility>

namespace quorvel::app {

using core_client::CoreMethod;
using core_client::JSONValue;

namespace {

// A note the owner typed: blank or absent notes are left out.
std::optional<JSONValue> note(const std::optional<QString>& text)
{
    if (!text) {
        return std::nullopt;
    }
    // The trimmed text is what gets sent, so "  done " goes out as "done". An empty result makes
    // compact() leave the key out, which means callers need no check of their own.
    auto trimmed = trimmedNonempty(*text);
    return trimmed ? std::optional<JSONValue>(jsonText(*trimmed)) : std::nullopt;
}

// The three fields are copied as they are; neither the rule, the start nor the time zone is parsed
// or checked on this side.
JSONValue scheduleJSON(const core_client::Schedule& schedule)
{
    return JSONValue(JSONValue::Object{{"rrule", JSONValue(schedule.rrule)},
                                       {"dtstart", JSONValue(schedule.dtstart)},
                                       {"timezone", JSONValue(schedule.timezone)}});
}

// Parameters for the actions that need nothing but one id.
JSONValue::Object single(const char* key, const QString& value)
{
    return JSONValue::Object{{key, jsonText(value)}};
}

} // namespace

QCoro::Task<void> AppModel::approve(QString requestID)
{
    auto params = single("requestId", requestID);
    co_await simpleAction(CoreMethod::approvalApprove, std::move(params), StatusChange::show,
                          QStringLiteral("Request approved."));
}

QCoro::Task<void> AppModel::cancelUpload(QString requestID)
{
    auto params = single("requestId", requestID);
    co_await simpleAction(CoreMethod::approvalCancel, std::move(params), StatusChange::show,
                          QStringLiteral("Upload canceled."));
}

QCoro::Task<void> AppModel::decline(QString requestID, std::optional<QString> reason)
{
    // A reason of nothing but spaces is sent just like no reason at all: the request then holds
    // the requestId alone.
    auto params = compact({{"requestId", jsonText(requestID)}, {"reason", note(reason)}});
    co_await simpleAction(CoreMethod::approvalDecline, std::move(params), StatusChange::show,
                          QStringLiteral("Request declined."));
}

QCoro::Task<bool> AppModel::createTask(QString title, std::optional<QString> description,
                                       std::optional<QString> workspaceID)
{
    // Only the description passes through note(); the title is sent exactly as given, even when
    // blank. Without a workspace the workspaceId key is absent, not null.
    auto params = compact({{"title", jsonText(title)},
                           {"description", note(description)},
                           {"workspaceId", optionalText(workspaceID)}});
    const bool succeeded =
        co_await simpleAction(CoreMethod::taskCreate, std::move(params), StatusChange::show,
                              QStringLiteral("Task created."));
    co_return succeeded;
}

QCoro::Task<void> AppModel::claimTask(QString taskID)
{
    auto params = single("taskId", taskID);
    co_await simpleAction(CoreMethod::taskClaim, std::move(params), StatusChange::show,
                          QStringLiteral("Task claimed."));
}

QCoro::Task<bool> AppModel::completeTask(QString taskID, std::optional<QString> completionNote)
{
    // The note is sent as "completionNote", and completeScheduledRun() uses the same key for a
    // run.
    auto params = compact({{"taskId", jsonText(taskID)}, {"completionNote", note(completionNote)}});
    const bool succeeded =
        co_await simpleAction(CoreMethod::taskComplete, std::move(params), StatusChange::show,
                              QStringLiteral("Task completed."));
    co_return succeeded;
}

QCoro::Task<bool> AppModel::failTask(QString taskID, std::optional<QString> reason)
{
    // The reason's key depends on the method: "failureReason" for failing a task or a run, but
    // plain "reason" for cancelling a task or declining a request. Keep them apart when copying
    // one of these actions.
    auto params = compact({{"taskId", jsonText(taskID)}, {"failureReason", note(reason)}});
    const bool succeeded =
        co_await simpleAction(CoreMethod::taskFail, std::move(params), StatusChange::show,
                              QStringLiteral("Task failed."));
    co_return succeeded;
}

QCoro::Task<void> AppModel::cancelTask(QString taskID, std::optional<QString> reason)
{
    auto params = compact({{"taskId", jsonText(taskID)}, {"reason", note(reason)}});
    co_await simpleAction(CoreMethod::taskCancel, std::move(params), StatusChange::show,
                          QStringLiteral("Task canceled."));
}

QCoro::Task<void> AppModel::markUpdatesRead(QStringList updateIDs)
{
    // All ids travel in one request, and an empty list is sent like any other.
    JSONValue::Object params{{"updateIds", strings(updateIDs)}};
    co_await simpleAction(CoreMethod::statusUpdatesMarkRead, std::move(params), StatusChange::show,
                          QStringLiteral("Updates marked read."));
}

QCoro::Task<bool> AppModel::createScheduledTask(QString profileID,
                                                std::optional<QString> workspaceID, QString title,
                                                QString prompt, bool enabled,
                                                core_client::Schedule schedule)
{
    // Goes through compact(), so a scheduled task without a workspace is created with no
    // workspaceId key. The "enabled" flag is always present, false included.
    auto params = compact({{"accessProfileId", jsonText(profileID)},
                           {"workspaceId", optionalText(workspaceID)},
                           {"title", jsonText(title)},
                           {"prompt", jsonText(prompt)},
                           {"enabled", JSONValue(enabled)},
                           {"schedule", scheduleJSON(schedule)}});
    const bool succeeded =
        co_await simpleAction(CoreMethod::scheduledTaskCreate, std::move(params),
                              StatusChange::show, QStringLiteral("Scheduled task created."));
    co_return succeeded;
}

QCoro::Task<bool> AppModel::updateScheduledTask(QString taskID, QString profileID,
                                                std::optional<QString> workspaceID, QString title,
                                                QString prompt, bool enabled,
                                                core_client::Schedule schedule)
{
    // Built without compact(), unlike the creation above, so every key is sent on each update. A
    // missing workspace becomes an explicit null, which the core can tell apart from a key that
    // was left out.
    JSONValue::Object params{
        {"taskId", jsonText(taskID)},
        {"accessProfileId", jsonText(profileID)},
        {"workspaceId", workspaceID ? jsonText(*workspaceID) : JSONValue(nullptr)},
        {"title", jsonText(title)},
        {"prompt", jsonText(prompt)},
        {"enabled", JSONValue(enabled)},
        {"schedule", scheduleJSON(schedule)},
    };
    const bool succeeded =
        co_await simpleAction(CoreMethod::scheduledTaskUpdate, std::move(params),
                              StatusChange::show, QStringLiteral("Scheduled task updated."));
    co_return succeeded;
}

QCoro::Task<void> AppModel::removeScheduledTask(QString taskID)
{
    auto params = single("taskId", taskID);
    co_await simpleAction(CoreMethod::scheduledTaskRemove, std::move(params), StatusChange::show,
                          QStringLiteral("Scheduled task removed."));
}

QCoro::Task<bool> AppModel::completeScheduledRun(QString runID,
                                                 std::optional<QString> completionNote)
{
    // This id names a single run, not the scheduled task it came from, hence "runId" where the
    // task actions send "taskId".
    auto params = compact({{"runId", jsonText(runID)}, {"completionNote", note(completionNote)}});
    const bool succeeded =
        co_await simpleAction(CoreMethod::scheduledTaskRunComplete, std::move(params),
                              StatusChange::show, QStringLiteral("Scheduled run completed."));
    co_return succeeded;
}

QCoro::Task<bool> AppModel::failScheduledRun(QString runID, std::optional<QString> reason)
{
    auto params = compact({{"runId", jsonText(runID)}, {"failureReason", note(reason)}});
    const bool succeeded =
        co_await simpleAction(CoreMethod::scheduledTaskRunFail, std::move(params),
                              StatusChange::show, QStringLiteral("Scheduled run failed."));
    co_return succeeded;
}

// Turns the outcome of an audit read into the lasting problem text. Null means the read succeeded
// and clears the text, an unreadable log sets it, and any other failure leaves it as it was.
void AppModel::noteAuditReading(const core_client::CoreError* failure)
{
    // Only the core's own word that the log cannot be read is kept: a call that never reached
    // the core says nothing about the log, and the model shows it elsewhere.
    QString problem = m_auditProblem;
    if (!failure) {
        problem.clear();
    } else if (failure->code == "core_state_unreadable") {
        problem = QString::fromStdString(failure->displayText());
    }
    // The signal is sent only on a real change, so repeated reads failing with the same text
    // notify once, and the first success after them notifies once more.
    if (problem != m_auditProblem) {
        m_auditProblem = problem;
        emit auditProblemChanged();
    }
}

// Calls the client directly instead of going through simpleAction(), so this function sets no
// status or error message. Its results are the audit list and, through noteAuditReading(), the
// audit problem.
QCoro::Task<void> AppModel::refreshAuditEvents()
{
    QPointer<AppModel> self(this);
    try {
        JSONValue params(JSONValue::Object{{"limit", JSONValue(250)}});
        auto events = co_await m_client->call<std::vector<core_client::AuditEvent>>(
            CoreMethod::auditRecent, std::move(params));
        // The model can be destroyed while the call is pending, so this check has to come before
        // any member is touched.
        if (!self) {
            co_return;
        }
        // On failure the list already loaded stays in place; only the problem text may change.
        if (!events) {
            noteAuditReading(&events.error());
            co_return;
        }
        // Cleared before the new list is announced, so a listener on auditEventsChanged never sees
        // fresh events beside an old problem.
        noteAuditReading(nullptr);
        // A new immutable vector replaces the old one, so whoever still holds the earlier pointer
        // keeps a complete, unchanged list.
        m_auditEvents =
            std::make_shared<const std::vector<core_client::AuditEvent>>(std::move(*events));
        emit auditEventsChanged();
    } catch (...) {
        // Silent by design: the live audit view asks again shortly.
    }
}

} // namespace quorvel::app
