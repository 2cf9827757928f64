/*
 * Drives the model's approval, task, status update and schedule actions through a scripted
 * harness, checking what goes to the core and what the model then reports. One table pairs an
 * action with its expected call and status text, and a success test and a failure test both run
 * over it by row index. An accepted action is expected to fetch the state again, while a refused
 * one sends nothing more. The remaining tests cover a failed refetch and the audit refresh, which
 * follow rules of their own. Each test builds its own harness, so nothing carries over between
 * them.
 */
#include "app/model/AppModel.h"

#include "app/model/tests/support/ActionHarness.h"
#include "app/tests/support/QtTestSuites.h"

#include <QTest>

#include <functional>
#include <optional>

using namespace quorvel::app;
using quorvel::app::testing::ActionHarness;
using quorvel::app::testing::Invoke;
using quorvel::app::testing::returningBool;
using quorvel::app::testing::returningNothing;
using quorvel::core_client::CoreMethod;
using quorvel::core_client::Schedule;
using M = CoreMethod;

namespace {

// Runs the action to its end; the Bool it returns, or nothing for actions without a result.
struct OperationsRow
{
    const char* name;
    Invoke invoke;
    CoreMethod method;
    // JSON the call must carry; it is paired with the method through ActionHarness::expected, in
    // the success and the failure test alike.
    const char* params;
    // Compared only after a success; a failed call must leave the status message null.
    const char* status;
    // Must agree with the wrapper used for invoke: true with returningBool, false with
    // returningNothing, because the success test compares it with whether a result came back.
    bool returnsBool;
};

// Shared by the create and update rows, whose expected JSON repeats these three values as
// literals, so a change here has to be made there too.
const Schedule daily{"FREQ=DAILY", "2026-03-01T09:00:00Z", "Europe/Berlin"};

// Builds the table on the first call and keeps it until the program ends, so the references the
// tests take to its rows stay valid.
const std::vector<OperationsRow>& operationsRows()
{
    static const std::vector<OperationsRow> table{
        {"approve", returningNothing([](AppModel& m) { return m.approve("r1"); }),
         M::approvalApprove, R"({"requestId":"r1"})", "Request approved.", false},
        {"cancel upload", returningNothing([](AppModel& m) { return m.cancelUpload("r1"); }),
         M::approvalCancel, R"({"requestId":"r1"})", "Upload canceled.", false},
        {"decline without a reason",
         returningNothing([](AppModel& m) { return m.decline("r1", std::nullopt); }),
         M::approvalDecline, R"({"requestId":"r1"})", "Request declined.", false},
        {"decline with a blank reason",
         returningNothing([](AppModel& m) { return m.decline("r1", QStringLiteral(" \n\t ")); }),
         M::approvalDecline, R"({"requestId":"r1"})", "Request declined.", false},
        {"decline with a reason keeps inner blanks", returningNothing([](AppModel& m) {
             // Only the ends are trimmed: the two blanks between the words survive, giving "too
             // big".
             return m.decline("r1", QStringLiteral("  too  big \n"));
         }),
         M::approvalDecline, R"({"requestId":"r1","reason":"too  big"})", "Request declined.",
         false},
        {"create task with title only", returningBool([](AppModel& m) {
             // The title goes out with its blanks untouched, while a description of nothing but a
             // line break counts as absent and its key is left out.
             return m.createTask(" Title ", QStringLiteral("\n"), std::nullopt);
         }),
         M::taskCreate, R"({"title":" Title "})", "Task created.", true},
        {"create task with all fields", returningBool([](AppModel& m) {
             // Trimming differs by field: the description " d " becomes "d", but the workspace id
             // " w1 " is sent as given.
             return m.createTask("T", QStringLiteral(" d "), QStringLiteral(" w1 "));
         }),
         M::taskCreate, R"({"title":"T","description":"d","workspaceId":" w1 "})", "Task created.",
         true},
        {"claim task", returningNothing([](AppModel& m) { return m.claimTask("t1"); }),
         M::taskClaim, R"({"taskId":"t1"})", "Task claimed.", false},
        {"complete task with a note",
         returningBool([](AppModel& m) { return m.completeTask("t1", QStringLiteral(" done ")); }),
         M::taskComplete, R"({"taskId":"t1","completionNote":"done"})", "Task completed.", true},
        {"complete task without a note",
         returningBool([](AppModel& m) { return m.completeTask("t1", std::nullopt); }),
         M::taskComplete, R"({"taskId":"t1"})", "Task completed.", true},
        {"fail task",
         returningBool([](AppModel& m) { return m.failTask("t1", QStringLiteral("x")); }),
         M::taskFail, R"({"taskId":"t1","failureReason":"x"})", "Task failed.", true},
        {"cancel task",
         returningNothing([](AppModel& m) { return m.cancelTask("t1", std::nullopt); }),
         M::taskCancel, R"({"taskId":"t1"})", "Task canceled.", false},
        {"mark updates read", returningNothing([](AppModel& m) {
             // Repeated ids are neither merged nor reordered, and the next row shows that an empty
             // list is still sent, as an empty array.
             return m.markUpdatesRead({"u1", "u2", "u1"});
         }),
         M::statusUpdatesMarkRead, R"({"updateIds":["u1","u2","u1"]})", "Updates marked read.",
         false},
        {"mark no updates read",
         returningNothing([](AppModel& m) { return m.markUpdatesRead({}); }),
         M::statusUpdatesMarkRead, R"({"updateIds":[]})", "Updates marked read.", false},
        {"create scheduled task without workspace", returningBool([](AppModel& m) {
             // Without a workspace the create call leaves the workspaceId key out altogether; the
             // update row below expects null instead.
             return m.createScheduledTask("p1", std::nullopt, "T", "P", true, daily);
         }),
         M::scheduledTaskCreate,
         R"({"accessProfileId":"p1","title":"T","prompt":"P","enabled":true,
             "schedule":{"rrule":"FREQ=DAILY","dtstart":"2026-03-01T09:00:00Z","timezone":"Europe/Berlin"}})",
         "Scheduled task created.", true},
        {"create scheduled task with workspace and empty schedule", returningBool([](AppModel& m) {
             // Empty texts are not treated as absent here: title, prompt and the three schedule
             // fields go out as empty strings.
             return m.createScheduledTask("p1", QStringLiteral("w1"), "", "", false, Schedule{});
         }),
         M::scheduledTaskCreate,
         R"({"accessProfileId":"p1","workspaceId":"w1","title":"","prompt":"","enabled":false,
             "schedule":{"rrule":"","dtstart":"","timezone":""}})",
         "Scheduled task created.", true},
        {"update scheduled task without workspace sends null", returningBool([](AppModel& m) {
             // An update must name workspaceId even when there is none, so the key is present with
             // null rather than dropped as in a create.
             return m.updateScheduledTask("s1", "p1", std::nullopt, "T", "P", false, daily);
         }),
         M::scheduledTaskUpdate,
         R"({"taskId":"s1","accessProfileId":"p1","workspaceId":null,"title":"T","prompt":"P",
             "enabled":false,"schedule":{"rrule":"FREQ=DAILY","dtstart":"2026-03-01T09:00:00Z","timezone":"Europe/Berlin"}})",
         "Scheduled task updated.", true},
        {"remove scheduled task",
         returningNothing([](AppModel& m) { return m.removeScheduledTask("s1"); }),
         M::scheduledTaskRemove, R"({"taskId":"s1"})", "Scheduled task removed.", false},
        {"complete scheduled run", returningBool([](AppModel& m) {
             // A note of a single blank counts as no note, so the run id is all that is sent.
             return m.completeScheduledRun("run1", QStringLiteral(" "));
         }),
         M::scheduledTaskRunComplete, R"({"runId":"run1"})", "Scheduled run completed.", true},
        {"fail scheduled run", returningBool([](AppModel& m) {
             return m.failScheduledRun("run1", QStringLiteral("no"));
         }),
         M::scheduledTaskRunFail, R"({"runId":"run1","failureReason":"no"})",
         "Scheduled run failed.", true},
    };
    return table;
}

} // namespace

class OperationsActionsTest final : public QObject
{
    Q_OBJECT

private slots:
    // Passes the index instead of the row itself, since a test data column needs a type known to
    // Qt's meta-type system and an int already is one. Rows added to the table are picked up by
    // both tests without further changes.
    void sendsAndReports_data()
    {
        QTest::addColumn<int>("row");
        for (std::size_t i = 0; i < operationsRows().size(); ++i) {
            QTest::newRow(operationsRows()[i].name) << int(i);
        }
    }

    // Runs one row with the core accepting it, then checks the calls, the messages, the state and
    // the returned value.
    void sendsAndReports()
    {
        QFETCH(int, row);
        const OperationsRow& r = operationsRows()[std::size_t(row)];
        ActionHarness h;
        h.installState();
        // Replaced after the first state is installed, so the marker checked below can read
        // "after" only if the model took in the state it fetched following the action.
        h.stateJSON = ActionHarness::stateNamed("after");
        const auto result = r.invoke(h);
        // The order matters: the action comes first and the state fetch second, with nothing
        // before, between or after them.
        QCOMPARE(h.exchange(), (QStringList{ActionHarness::expected(r.method, r.params),
                                            ActionHarness::expected(M::coreStateGet, "{}")}));
        QCOMPARE(h.model->statusMessage(), QString::fromUtf8(r.status));
        // Checks for null, not just empty, so an error set to an empty text would fail here.
        QVERIFY(h.model->errorMessage().isNull());
        QCOMPARE(h.marker(), QStringLiteral("after"));
        // An action without a result must come back as an empty optional, which is why the value
        // is looked at only when there is one.
        QCOMPARE(result.has_value(), r.returnsBool);
        if (result) {
            QVERIFY(*result);
        }
        QVERIFY(!h.model->isBusy());
    }

    void failedCallKeepsStateAndShowsError_data() { sendsAndReports_data(); }

    // Runs the same rows with the core refusing the call, which must surface as an error and never
    // as a status.
    void failedCallKeepsStateAndShowsError()
    {
        QFETCH(int, row);
        const OperationsRow& r = operationsRows()[std::size_t(row)];
        ActionHarness h;
        h.installState();
        h.script(r.method, {ActionHarness::failure("task_not_found", "No such task.")});
        const auto result = r.invoke(h);
        // One call in the list means that a refused action does not fetch the state again.
        QCOMPARE(h.exchange(), QStringList{ActionHarness::expected(r.method, r.params)});
        // The error text is the code, a colon and a blank, then the message.
        QCOMPARE(h.model->errorMessage(), QStringLiteral("task_not_found: No such task."));
        QVERIFY(h.model->statusMessage().isNull());
        if (result) {
            QVERIFY(!*result);
        }
        QVERIFY(!h.model->isBusy());
    }

    // The core accepts the change but the fetch after it fails. The action then reports false
    // although the task call went through, and the error shown is the one from the fetch.
    void failedRefetchAfterAcceptedChangeShowsItsError()
    {
        ActionHarness h;
        h.installState();
        h.script(M::coreStateGet, {ActionHarness::failure("core_broker_unavailable", "Gone.")});
        const auto result = h.run(h.model->completeTask("t1", std::nullopt));
        QCOMPARE(result, std::optional<bool>(false));
        // Both calls were sent, so the failure came from the second one and not from completing
        // the task.
        QCOMPARE(h.exchange().size(), 2);
        QCOMPARE(h.model->errorMessage(), QStringLiteral("core_broker_unavailable: Gone."));
        QVERIFY(h.model->statusMessage().isNull());
        // The marker still has its earlier value: a failed fetch leaves the installed state in
        // place.
        QCOMPARE(h.marker(), QStringLiteral("state"));
    }

    void auditRefreshReplacesTheListWithoutTheLock()
    {
        ActionHarness h;
        h.installState();
        // The two events share a timestamp, so the check on the first one below relies on the
        // order in the answer and not on sorting by time.
        h.script(M::auditRecent,
                 {ActionHarness::json(
                     R"([{"event_id":"e2","timestamp":"2026-01-01T00:00:00Z","actor":"agent",
                                         "interface":"mcp","action":"read","allowed_or_denied":"allowed"},
                                        {"event_id":"e1","timestamp":"2026-01-01T00:00:00Z","actor":"agent",
                                         "interface":"mcp","action":"read","allowed_or_denied":"denied"}])")});
        // Set beforehand to show that a successful refresh does not clear an error left by
        // something else.
        h.model->setErrorMessage(QStringLiteral("kept"));
        QVERIFY(h.run(h.model->refreshAuditEvents()));
        // The refresh asks for at most 250 events and does not fetch the whole state.
        QCOMPARE(h.exchange(),
                 QStringList{ActionHarness::expected(M::auditRecent, R"({"limit":250})")});
        QCOMPARE(h.model->auditEvents()->size(), std::size_t(2));
        QCOMPARE(h.model->auditEvents()->front().eventId.value_or(""), std::string("e2"));
        QCOMPARE(h.model->errorMessage(), QStringLiteral("kept"));
    }

    // A failed refresh keeps the old list and sets neither message. The value checked from the run
    // is true even so, which means the failure cannot be read from it.
    void auditRefreshFailureIsSilent()
    {
        ActionHarness h;
        testing::StateFixture fixture;
        // Starts with one event, so that a list emptied by the failure would be noticed.
        fixture.auditEventIDs = {"a"};
        // Has to come before installState, because this is the state the model is meant to start
        // from.
        h.stateJSON = fixture.json();
        h.installState();
        h.script(M::auditRecent, {ActionHarness::failure("core_broker_unavailable", "Gone.")});
        QVERIFY(h.run(h.model->refreshAuditEvents()));
        QCOMPARE(h.model->auditEvents()->size(), std::size_t(1));
        QVERIFY(h.model->errorMessage().isNull());
        QVERIFY(h.model->statusMessage().isNull());
    }
};

// The class has Q_OBJECT inside a .cpp file, so its moc output is included right below, after the
// full class definition.
QUORVEL_QTEST_GUILESS_SUITE(OperationsActionsTest)
#include "test_operations_actions.moc"
