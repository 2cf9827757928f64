/*
 * Picks from one core state the records the jobs page lists, and works out the counts, keys and
 * button states that go with them. The list functions test each record by kind, profile and status
 * and return pointers into the state's own vectors, so a result is valid only while that state is
 * alive and unchanged. The subtitle counts by calling the same list functions, so its numbers
 * follow the same tests. The current time comes in as an argument, and a null state gives empty
 * lists.
 */
#include "app/operations/JobsModel.h"

#include "app/model/RequestParameters.h"
#include "foundation/Iso8601.h"

#include <algorithm>
#include <utility>

namespace quorvel::app::operations {

namespace {

// The "all" value lets every id through, so taskMatches() needs no case of its own for it.
bool jobsProfileMatches(const JobsFilters& filters, const std::string& profileID)
{
    return filters.profileID == allJobProfiles ||
           filters.profileID == QString::fromStdString(profileID);
}

bool isActiveTaskStatus(std::string_view status)
{
    return status == "ready" || status == "claimed";
}

// With the filter on "p1", a task created by "p2" passes once "p1" has claimed it, and not before.
bool taskMatches(const JobsFilters& filters, const core_client::TaskRecord& task)
{
    // A task belongs to the profile it was created for and to the one that claimed it.
    return jobsProfileMatches(filters, task.createdByAccessProfileId) ||
           (task.claimedByAccessProfileId &&
            filters.profileID == QString::fromStdString(*task.claimedByAccessProfileId));
}

// When a finished record last changed, as an instant; records whose time does not read sort last.
foundation::Timestamp finishedAt(const std::string& updatedAt)
{
    return foundation::parseRfc3339(updatedAt).value_or(foundation::Timestamp::min());
}

} // namespace

// The page keeps these words in its combo rows and page memory and finds the kind again by
// comparing them, so they must stay distinct. After a change of wording, a remembered filter no
// longer matches.
QString rawValue(JobKind kind)
{
    switch (kind) {
    case JobKind::oneOff:
        return QStringLiteral("oneOff");
    case JobKind::scheduled:
        return QStringLiteral("scheduled");
    case JobKind::all:
        break;
    }
    return QStringLiteral("all");
}

QString displayText(JobKind kind)
{
    switch (kind) {
    case JobKind::oneOff:
        return QStringLiteral("One-off jobs");
    case JobKind::scheduled:
        return QStringLiteral("Scheduled jobs");
    case JobKind::all:
        break;
    }
    return QStringLiteral("All jobs");
}

std::vector<const core_client::TaskRecord*> jobsTasks(const core_client::CoreState* state,
                                                      const JobsFilters& filters)
{
    std::vector<const core_client::TaskRecord*> shown;
    if (filters.kind == JobKind::scheduled || !state) {
        return shown;
    }
    for (const core_client::TaskRecord& task : state->tasks) {
        if (!isActiveTaskStatus(task.status)) {
            continue;
        }
        if (taskMatches(filters, task)) {
            shown.push_back(&task);
        }
    }
    return shown;
}

std::vector<const core_client::ScheduledTaskRun*>
jobsDueRuns(const core_client::CoreState* state, const JobsFilters& filters, JobsClock now)
{
    std::vector<const core_client::ScheduledTaskRun*> shown;
    if (filters.kind == JobKind::oneOff || !state) {
        return shown;
    }
    for (const core_client::ScheduledTaskRun& run : state->scheduledTaskRuns) {
        // Only pending runs count as due; a run that has moved on to completed or failed is left
        // to jobsFinished().
        if (run.status == "pending" && jobsProfileMatches(filters, run.accessProfileId) &&
            isRunDue(run.scheduledFor, now)) {
            shown.push_back(&run);
        }
    }
    return shown;
}

std::vector<const core_client::ScheduledTaskOccurrence*>
jobsUpcoming(const core_client::CoreState* state, const JobsFilters& filters)
{
    std::vector<const core_client::ScheduledTaskOccurrence*> shown;
    if (filters.kind == JobKind::oneOff || !state) {
        return shown;
    }
    // No time test: the core decides what is upcoming.
    for (const core_client::ScheduledTaskOccurrence& occurrence : state->scheduledTaskOccurrences) {
        if (jobsProfileMatches(filters, occurrence.accessProfileId)) {
            shown.push_back(&occurrence);
        }
    }
    return shown;
}

QString jobsSubtitle(const core_client::CoreState* state, const JobsFilters& filters, JobsClock now)
{
    // Both lists are built whatever the kind is; the one the filter rules out comes back empty.
    const std::size_t tasks = jobsTasks(state, filters).size();
    const std::size_t runs = jobsDueRuns(state, filters, now).size();
    switch (filters.kind) {
    case JobKind::oneOff:
        return QString::number(tasks) + QStringLiteral(" active one-off job") +
               (tasks == 1 ? QString() : QStringLiteral("s"));
    case JobKind::scheduled:
        return QString::number(runs) + QStringLiteral(" due scheduled run") +
               (runs == 1 ? QString() : QStringLiteral("s"));
    case JobKind::all:
        break;
    }
    return QString::number(tasks) + QStringLiteral(" active one-off jobs and ") +
           QString::number(runs) + QStringLiteral(" due scheduled runs");
}

QString FinishedJob::key() const
{
    // Without a task the run is read unchecked, so an entry with neither pointer set must not get
    // here.
    return task ? QStringLiteral("task:") + QString::fromStdString(task->id)
                : QStringLiteral("run:") + QString::fromStdString(run->id);
}

std::vector<FinishedJob> jobsFinished(const core_client::CoreState* state,
                                      const JobsFilters& filters)
{
    // Each record is paired with its parsed time, so the sort does not parse text at every
    // comparison.
    std::vector<std::pair<foundation::Timestamp, FinishedJob>> found;
    if (!state) {
        return {};
    }
    if (filters.kind != JobKind::scheduled) {
        for (const core_client::TaskRecord& task : state->tasks) {
            if (isFinishedTaskStatus(task.status) && taskMatches(filters, task)) {
                found.push_back({finishedAt(task.updatedAt), FinishedJob{&task, nullptr}});
            }
        }
    }
    if (filters.kind != JobKind::oneOff) {
        for (const core_client::ScheduledTaskRun& run : state->scheduledTaskRuns) {
            if (isFinishedRunStatus(run.status) &&
                jobsProfileMatches(filters, run.accessProfileId)) {
                found.push_back({finishedAt(run.updatedAt), FinishedJob{nullptr, &run}});
            }
        }
    }
    // Tasks were added before runs, so at equal times a task stays ahead of a run. Times of 10:00,
    // unreadable and 12:00 come out as 12:00, 10:00, unreadable.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<FinishedJob> shown;
    shown.reserve(found.size());
    for (const auto& [time, job] : found) {
        shown.push_back(job);
    }
    return shown;
}

bool isRunDue(std::string_view scheduledFor, JobsClock now)
{
    const std::optional<foundation::Timestamp> time = foundation::parseRfc3339(scheduledFor);
    if (!time) {
        return true;
    }
    // The clock value is brought to the timestamp's unit first. The bound is inclusive: a run set
    // for 09:00:00 is due at 09:00:00 but not at 08:59:59.
    return *time <= std::chrono::time_point_cast<foundation::Timestamp::duration>(now);
}

TaskCardButtons taskCardButtons(std::string_view status, bool busy)
{
    const bool active = !busy && isActiveTaskStatus(status);
    // The values follow the field order claim, complete, fail, cancel. A ready task gets all four,
    // a claimed one all but claim, and any other status or a busy model none.
    return TaskCardButtons{!busy && status == "ready", active, active, active};
}

bool isFinishedTaskStatus(std::string_view status)
{
    return status == "completed" || status == "failed" || status == "canceled";
}

bool isFinishedRunStatus(std::string_view status)
{
    // Unlike a task, a run does not count as finished when its status is "canceled".
    return status == "completed" || status == "failed";
}

bool runCardActionsEnabled(std::string_view status, bool busy)
{
    // This is the status jobsDueRuns() asks for, so a finished run's card is drawn with its
    // buttons off.
    return !busy && status == "pending";
}

std::optional<QString> jobActionNote(const QString& text)
{
    return trimmedNonempty(text);
}

} // namespace quorvel::app::operations
