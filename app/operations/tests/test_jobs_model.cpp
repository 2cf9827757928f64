/*
 * Checks the rules behind the jobs page without any widget: which records pass the kind and
 * profile filters, when a run is due, how the subtitle counts, which buttons a status allows and
 * what a typed note becomes. Small builders make records by hand, and mixedJobs() gathers them
 * into one state that the selection rows filter in different ways. The time is passed in as
 * noon(), so no result depends on the machine's clock. In the table-driven tests a slot ending in
 * "_data" fills the rows and the slot of the same name runs once for each.
 */
#include "app/operations/JobsModel.h"

#include "app/tests/support/QtTestSuites.h"

#include <QTest>

#include <optional>

#include "foundation/Iso8601.h"

using namespace quorvel::app::operations;
using quorvel::core_client::CoreState;
using quorvel::core_client::ScheduledTaskOccurrence;
using quorvel::core_client::ScheduledTaskRun;
using quorvel::core_client::TaskRecord;

// QTest::addColumn and QFETCH store and type-check cells through Qt's meta-type system, so these
// types have to be known to it.
Q_DECLARE_METATYPE(quorvel::app::operations::JobKind)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// 2026-12-14T12:00:00Z and a half-second later, the moments the lists are drawn at.
JobsClock noon()
{
    // The parsed value is dereferenced without a check, so the text must stay a valid RFC 3339
    // time.
    return JobsClock(*quorvel::foundation::parseRfc3339("2026-12-14T12:00:00Z"));
}

// Without a fourth argument the task is unclaimed. The title and the other fields keep their
// defaults, as the selection rules tested here do not need them.
TaskRecord task(std::string id, std::string status, std::string createdFor,
                std::optional<std::string> claimedBy = std::nullopt)
{
    TaskRecord record;
    record.id = std::move(id);
    record.status = std::move(status);
    record.createdByAccessProfileId = std::move(createdFor);
    record.claimedByAccessProfileId = std::move(claimedBy);
    return record;
}

// The default time is an hour before noon(), so a pending run is due unless a test passes a later
// one.
ScheduledTaskRun run(std::string id, std::string status, std::string profile,
                     std::string scheduledFor = "2026-12-14T11:00:00Z")
{
    ScheduledTaskRun record;
    record.id = std::move(id);
    record.status = std::move(status);
    record.accessProfileId = std::move(profile);
    record.scheduledFor = std::move(scheduledFor);
    return record;
}

// An occurrence gets no id of its own; the tests tell occurrences apart by task id.
ScheduledTaskOccurrence occurrence(std::string taskID, std::string profile,
                                   std::string scheduledFor)
{
    ScheduledTaskOccurrence record;
    record.taskId = std::move(taskID);
    record.accessProfileId = std::move(profile);
    record.scheduledFor = std::move(scheduledFor);
    record.afterDecode();
    return record;
}

// Tasks: t1 ready (A), t2 claimed (A, claimed by B), t3 completed (A), t4 ready (B), t5 failed
// (B, claimed by A), t6 canceled (A). Runs: r1 pending (A), r2 completed (A, past), r3 pending
// (B), r4 pending (A, an hour ahead). Occurrences: o1 (A, already passed), o2 (B), o3 (A).
CoreState mixedJobs()
{
    // Each record left out of the lists has its own reason: t3, t5 and t6 are finished, r2 is
    // finished although its time has passed, and r4 is pending but at 13:00, an hour after noon().
    CoreState state;
    state.tasks = {task("t1", "ready", "A"),       task("t2", "claimed", "A", "B"),
                   task("t3", "completed", "A"),   task("t4", "ready", "B"),
                   task("t5", "failed", "B", "A"), task("t6", "canceled", "A")};
    state.scheduledTaskRuns = {run("r1", "pending", "A"), run("r2", "completed", "A"),
                               run("r3", "pending", "B"),
                               run("r4", "pending", "A", "2026-12-14T13:00:00Z")};
    state.scheduledTaskOccurrences = {occurrence("o1", "A", "2026-12-14T10:00:00Z"),
                                      occurrence("o2", "B", "2026-12-15T10:00:00Z"),
                                      occurrence("o3", "A", "2026-12-16T10:00:00Z")};
    return state;
}

// Keeps the order of the records, so comparing the result checks the order as well as the content.
template <typename Record> QStringList jobIdsOf(const std::vector<const Record*>& records)
{
    QStringList ids;
    for (const Record* record : records) {
        // The branch not taken is discarded for each record type, so a type needs only the member
        // its own branch reads.
        if constexpr (std::is_same_v<Record, ScheduledTaskOccurrence>) {
            ids.append(QString::fromStdString(record->taskId));
        } else {
            ids.append(QString::fromStdString(record->id));
        }
    }
    return ids;
}

} // namespace

class JobsModelTest final : public QObject
{
    Q_OBJECT

private slots:
    void dueTest_data()
    {
        QTest::addColumn<QString>("scheduledFor");
        QTest::addColumn<bool>("due");

        QTest::newRow("an hour ahead") << "2026-12-14T13:00:00Z" << false;
        // One microsecond is enough to be ahead. Rounding to milliseconds would make this equal to
        // now, and so due.
        QTest::newRow("a microsecond ahead") << "2026-12-14T12:00:00.000001Z" << false;
        QTest::newRow("past, no fraction") << "2026-12-14T11:59:59Z" << true;
        QTest::newRow("past, with a fraction") << "2026-12-14T11:59:59.250Z" << true;
        // 13:30 at +02:00 is 11:30 UTC, which is past, although the text sorts after "12:00".
        QTest::newRow("past, written with an offset") << "2026-12-14T13:30:00+02:00" << true;
        // 08:30 at -04:00 is 12:30 UTC, which is ahead, although the text sorts before "12:00".
        QTest::newRow("ahead, written with an offset") << "2026-12-14T08:30:00-04:00" << false;
        // The limit is included: a run is due at the very moment it is scheduled for.
        QTest::newRow("equal to now") << "2026-12-14T12:00:00Z" << true;
        QTest::newRow("equal to now, with a fraction") << "2026-12-14T12:00:00.000Z" << true;
        // A time without an offset names no exact moment. A time that cannot be read counts as
        // due, even with the year 2099, so the run shows up instead of staying hidden. The three
        // rows below follow the same rule.
        QTest::newRow("no offset") << "2099-12-14T12:00:00" << true;
        QTest::newRow("a date alone") << "2099-12-14" << true;
        QTest::newRow("garbage") << "soon" << true;
        QTest::newRow("empty") << "" << true;
    }

    void dueTest()
    {
        QFETCH(QString, scheduledFor);
        QFETCH(bool, due);
        QCOMPARE(isRunDue(scheduledFor.toStdString(), noon()), due);
    }

    void selection_data()
    {
        QTest::addColumn<JobKind>("kind");
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QStringList>("tasks");
        QTest::addColumn<QStringList>("runs");
        QTest::addColumn<QStringList>("upcoming");

        // The occurrence o1 passed at 10:00 and is still listed, because jobsUpcoming() takes no
        // clock and filters only by kind and profile.
        QTest::newRow("all jobs, all profiles")
            << JobKind::all << "all" << QStringList{"t1", "t2", "t4"} << QStringList{"r1", "r3"}
            << QStringList{"o1", "o2", "o3"};
        // t2 was created for A and claimed by B: it is listed under both.
        QTest::newRow("all jobs, A") << JobKind::all << "A" << QStringList{"t1", "t2"}
                                     << QStringList{"r1"} << QStringList{"o1", "o3"};
        // The task t4 was created for B and t2 was claimed by B. The failed t5 was also created
        // for B, but finished tasks stay out whoever they belong to.
        QTest::newRow("all jobs, B") << JobKind::all << "B" << QStringList{"t2", "t4"}
                                     << QStringList{"r3"} << QStringList{"o2"};
        // A kind empties the lists it does not cover, so the page needs no second check for them.
        QTest::newRow("one-off, A")
            << JobKind::oneOff << "A" << QStringList{"t1", "t2"} << QStringList{} << QStringList{};
        QTest::newRow("scheduled, all profiles")
            << JobKind::scheduled << "all" << QStringList{} << QStringList{"r1", "r3"}
            << QStringList{"o1", "o2", "o3"};
        // An unknown profile matches nothing; there is no falling back to all profiles.
        QTest::newRow("a profile nobody has")
            << JobKind::all << "C" << QStringList{} << QStringList{} << QStringList{};
        // The filter is an exact text: a profile called "ALL" is not every profile.
        QTest::newRow("ALL is a profile id")
            << JobKind::all << "ALL" << QStringList{} << QStringList{} << QStringList{};
    }

    void selection()
    {
        QFETCH(JobKind, kind);
        QFETCH(QString, profile);
        QFETCH(QStringList, tasks);
        QFETCH(QStringList, runs);
        QFETCH(QStringList, upcoming);

        // The lists hold pointers into this state, so it has to outlive them and cannot be a
        // temporary.
        const CoreState state = mixedJobs();
        const JobsFilters filters{kind, profile};
        QCOMPARE(jobIdsOf(jobsTasks(&state, filters)), tasks);
        QCOMPARE(jobIdsOf(jobsDueRuns(&state, filters, noon())), runs);
        QCOMPARE(jobIdsOf(jobsUpcoming(&state, filters)), upcoming);
    }

    // Neither a missing claim nor a claim by A may match B: t1 covers the first case and t2 the
    // second.
    void aTaskCreatedByAAndUnclaimedIsNotBs()
    {
        CoreState state;
        state.tasks = {task("t1", "ready", "A"), task("t2", "claimed", "A", "A")};
        QCOMPARE(jobIdsOf(jobsTasks(&state, JobsFilters{JobKind::all, "B"})), QStringList{});
    }

    // Before the first state arrives the pointer is null. That must give empty lists and a
    // subtitle of zeros for each kind.
    void noStateListsNothing()
    {
        for (const JobKind kind : jobKinds) {
            const JobsFilters filters{kind, allJobProfiles};
            QVERIFY(jobsTasks(nullptr, filters).empty());
            QVERIFY(jobsDueRuns(nullptr, filters, noon()).empty());
            QVERIFY(jobsUpcoming(nullptr, filters).empty());
        }
        QCOMPARE(jobsSubtitle(nullptr, JobsFilters{}, noon()),
                 QStringLiteral("0 active one-off jobs and 0 due scheduled runs"));
    }

    void subtitles_data()
    {
        QTest::addColumn<JobKind>("kind");
        QTest::addColumn<int>("tasks");
        QTest::addColumn<int>("runs");
        QTest::addColumn<QString>("subtitle");

        // The three due runs are there to show that a one-off subtitle ignores them.
        QTest::newRow("one-off, none") << JobKind::oneOff << 0 << 3 << "0 active one-off jobs";
        QTest::newRow("one-off, one") << JobKind::oneOff << 1 << 1 << "1 active one-off job";
        QTest::newRow("one-off, two") << JobKind::oneOff << 2 << 0 << "2 active one-off jobs";
        QTest::newRow("scheduled, none") << JobKind::scheduled << 4 << 0 << "0 due scheduled runs";
        QTest::newRow("scheduled, one") << JobKind::scheduled << 1 << 1 << "1 due scheduled run";
        QTest::newRow("scheduled, two") << JobKind::scheduled << 0 << 2 << "2 due scheduled runs";
        // The singular form belongs to the single-kind subtitles. The combined text keeps the
        // plural at one.
        QTest::newRow("all, one of each")
            << JobKind::all << 1 << 1 << "1 active one-off jobs and 1 due scheduled runs";
        // The number is written without a thousands separator, whatever the locale.
        QTest::newRow("all, no grouping")
            << JobKind::all << 1234 << 0 << "1234 active one-off jobs and 0 due scheduled runs";
    }

    void subtitles()
    {
        QFETCH(JobKind, kind);
        QFETCH(int, tasks);
        QFETCH(int, runs);
        QFETCH(QString, subtitle);

        CoreState state;
        for (int index = 0; index < tasks; ++index) {
            state.tasks.push_back(task("t" + std::to_string(index), "ready", "A"));
        }
        for (int index = 0; index < runs; ++index) {
            state.scheduledTaskRuns.push_back(run("r" + std::to_string(index), "pending", "A"));
        }
        // Neither a finished task nor a run ahead of time is counted.
        state.tasks.push_back(task("done", "completed", "A"));
        // This run is twelve hours ahead of noon(), so the "scheduled, none" row must say 0
        // although a pending run exists.
        state.scheduledTaskRuns.push_back(run("later", "pending", "A", "2026-12-15T00:00:00Z"));
        QCOMPARE(jobsSubtitle(&state, JobsFilters{kind, allJobProfiles}, noon()), subtitle);
    }

    // Each status goes to both the task rule and the run rule, so the rows also show that "ready"
    // enables nothing on a run and "pending" nothing on a task.
    void buttonsFollowStatusAndBusy_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<bool>("claim");
        QTest::addColumn<bool>("finish"); // Complete, Fail and Cancel of a task
        QTest::addColumn<bool>("run");    // Complete and Fail of a run

        QTest::newRow("ready") << "ready" << false << true << true << false;
        QTest::newRow("ready, busy") << "ready" << true << false << false << false;
        QTest::newRow("claimed") << "claimed" << false << false << true << false;
        QTest::newRow("claimed, busy") << "claimed" << true << false << false << false;
        QTest::newRow("completed") << "completed" << false << false << false << false;
        // The status is matched by exact text, so capitals enable nothing.
        QTest::newRow("READY") << "READY" << false << false << false << false;
        QTest::newRow("pending") << "pending" << false << false << false << true;
        QTest::newRow("pending, busy") << "pending" << true << false << false << false;
        QTest::newRow("failed") << "failed" << false << false << false << false;
    }

    void buttonsFollowStatusAndBusy()
    {
        QFETCH(QString, status);
        QFETCH(bool, busy);
        QFETCH(bool, claim);
        QFETCH(bool, finish);
        QFETCH(bool, run);

        const TaskCardButtons buttons = taskCardButtons(status.toStdString(), busy);
        QCOMPARE(buttons.claim, claim);
        QCOMPARE(buttons.complete, finish);
        QCOMPARE(buttons.fail, finish);
        QCOMPARE(buttons.cancel, finish);
        QCOMPARE(runCardActionsEnabled(status.toStdString(), busy), run);
    }

    // A note is trimmed at both ends only. When nothing is left the result is no value, not an
    // empty text, so a request can leave the field out.
    void notes_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<std::optional<QString>>("sent");

        QTest::newRow("word in blanks and line breaks")
            << " \n word \n"
            << std::optional<QString>(QStringLiteral("word"));
        QTest::newRow("inner lines kept")
            << "\tfirst\n\nsecond  " << std::optional<QString>(QStringLiteral("first\n\nsecond"));
        QTest::newRow("empty") << "" << std::optional<QString>();
        QTest::newRow("blanks") << "   " << std::optional<QString>();
        QTest::newRow("line breaks and tabs") << "\n\t\r\n" << std::optional<QString>();
        // A no-break space and an em space count as blanks too, so a note made only of them is no
        // note.
        QTest::newRow("no-break space")
            << QString::fromUtf8("\u00a0\u2003") << std::optional<QString>();
    }

    void notes()
    {
        QFETCH(QString, typed);
        QFETCH(std::optional<QString>, sent);
        QCOMPARE(jobActionNote(typed), sent);
    }
};

QUORVEL_QTEST_SUITE(JobsModelTest)

#include "test_jobs_model.moc"
