#pragma once

// What the jobs page shows for a state, its filters and the moment it is drawn: the one-off tasks
// that are ready or claimed, the scheduled runs that are pending and due, the upcoming
// occurrences (in the state's order, never sorted), and the subtitle; which card buttons may be
// pressed; and the note an inline editor sends. Pure functions; the view-model holds the filters,
// the sheet flags and the expanded card ids the page keeps while it lives.
//
// Threads: any; nothing here keeps state.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include <QSet>
#include <QString>

#include "core_client/records/CoreState.h"

namespace quorvel::app::operations {

enum class JobKind
{
    all,
    oneOff,
    scheduled,
};

// Every kind, in the order the picker offers them.
inline constexpr JobKind jobKinds[] = {JobKind::all, JobKind::oneOff, JobKind::scheduled};

QString rawValue(JobKind kind);
// "All jobs", "One-off jobs", "Scheduled jobs".
QString displayText(JobKind kind);

// The profile filter's value for every profile: an ordinary text, compared exactly.
inline const QString allJobProfiles = QStringLiteral("all");

struct JobsFilters
{
    JobKind kind = JobKind::all;
    QString profileID = allJobProfiles;
};

struct JobsViewModel
{
    JobsFilters filters;
    bool showingCreateTask = false;
    bool showingCreateScheduledTask = false;
    QSet<QString> expandedTasks;
    QSet<QString> expandedRuns;
};

// The one-off queue draws at most this many cards; its count covers the whole list.
inline constexpr std::size_t jobsTaskCardLimit = 50;

using JobsClock = std::chrono::system_clock::time_point;

// `state` may be null (nothing loaded yet).
std::vector<const core_client::TaskRecord*> jobsTasks(const core_client::CoreState* state,
                                                      const JobsFilters& filters);
std::vector<const core_client::ScheduledTaskRun*>
jobsDueRuns(const core_client::CoreState* state, const JobsFilters& filters, JobsClock now);
std::vector<const core_client::ScheduledTaskOccurrence*>
jobsUpcoming(const core_client::CoreState* state, const JobsFilters& filters);
QString jobsSubtitle(const core_client::CoreState* state, const JobsFilters& filters,
                     JobsClock now);

// A finished one-off task or scheduled run: exactly one of the two is set.
struct FinishedJob
{
    const core_client::TaskRecord* task = nullptr;
    const core_client::ScheduledTaskRun* run = nullptr;

    // "task:<id>" or "run:<id>": the two kinds' ids never meet.
    QString key() const;
};

// The finished section draws at most this many cards; its count covers the whole list.
inline constexpr std::size_t jobsFinishedCardLimit = 50;

// The tasks that were completed, failed or canceled and the scheduled runs that were completed
// or failed, of the kinds and profile the filters choose, for as long as the state keeps them:
// the latest to finish first (by their last update; records of equal times keep state order).
std::vector<FinishedJob> jobsFinished(const core_client::CoreState* state,
                                      const JobsFilters& filters);

// A run is due when its time is at or before `now`, or when its text is no RFC 3339 date-time
// (then it is shown rather than hidden).
bool isRunDue(std::string_view scheduledFor, JobsClock now);

struct TaskCardButtons
{
    bool claim = false;
    bool complete = false;
    bool fail = false;
    bool cancel = false;
};

TaskCardButtons taskCardButtons(std::string_view status, bool busy);
// Work that is over: its card keeps no action buttons, since nothing can be done to it.
bool isFinishedTaskStatus(std::string_view status);
bool isFinishedRunStatus(std::string_view status);
// "Complete" and "Fail" of a scheduled run card.
bool runCardActionsEnabled(std::string_view status, bool busy);

// The note or reason an inline editor sends: trimmed of white space and line breaks, nothing when
// that leaves nothing.
std::optional<QString> jobActionNote(const QString& text);

} // namespace quorvel::app::operations
