/*
 * Drives the jobs page with real widgets over a core whose answers the test controls, and checks
 * both what the page shows and which requests it sends. JSON builders make the records,
 * installJobs() puts them into the state and lets the page redraw, and JobsPage ties the harness,
 * the page and a movable clock together. A test then clicks and types, and compares the exchange
 * with the requests it expects in order. A successful action is followed there by a state read.
 * Holding a method leaves its request open until the test answers it, which lets a test look at
 * the page in the middle of a request.
 */
#include "app/operations/CardElements.h"
#include "app/operations/JobCards.h"
#include "app/operations/JobsView.h"
#include "app/operations/ScheduledTaskEditor.h"
#include "app/operations/TaskEditorView.h"
#include "app/ui/LongTextView.h"

#include "app/model/AppModel.h"
#include "app/model/tests/support/StateFixture.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/DashboardSection.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/KeyedCardList.h"
#include "app/ui/PlainText.h"
#include "app/ui/tests/support/PageHarness.h"
#include "app/ui/tests/support/Questions.h"
#include "core_client/CoreMethod.h"
#include "core_client/JSONValue.h"
#include "foundation/Iso8601.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QTimeZone>

using namespace quorvel::app;
using namespace quorvel::app::operations;
using quorvel::app::testing::ActionHarness;
using quorvel::app::testing::StateFixture;
using quorvel::app::ui::testing::PageHarness;
using quorvel::core_client::CoreMethod;
using quorvel::core_client::JSONValue;

namespace {

// The default run at 11:00 is due at this time, and a run at 13:00 is not.
const char* const jobsNoon = "2026-12-14T12:00:00Z";

// The extra text is a list of JSON members without braces or a leading comma. It goes last because
// callers repeat "updatedAt" there and count on the later value winning. The arguments are pasted
// in unescaped, so they must not hold quotes or backslashes of their own.
std::string jobsTaskJSON(const std::string& id, const std::string& status,
                         const std::string& createdFor = "default", const std::string& extra = "")
{
    return R"({"id": ")" + id + R"(", "createdByAccessProfileId": ")" + createdFor +
           R"(", "createdByActor": "mcp-client", "title": "Task )" + id + R"(", "status": ")" +
           status +
           R"(", "createdAt": "2026-12-14T09:00:00Z", "updatedAt": "2026-12-14T10:00:00Z")" +
           (extra.empty() ? "" : ", " + extra) + "}";
}

// Due by default, an hour before jobsNoon. The "updatedAt" here is 09:00, an hour earlier than the
// one a task gets, and that decides the order among finished jobs. The extra text follows the same
// rules as in jobsTaskJSON().
std::string runJSON(const std::string& id, const std::string& status,
                    const std::string& scheduledFor = "2026-12-14T11:00:00Z",
                    const std::string& profile = "default", const std::string& extra = "")
{
    return R"({"id": ")" + id + R"(", "taskId": "sched-1", "accessProfileId": ")" + profile +
           R"(", "status": ")" + status + R"(", "scheduledFor": ")" + scheduledFor +
           R"(", "titleSnapshot": "Run )" + id + R"(", "promptSnapshot": "Prompt of )" + id +
           R"(", "createdAt": "2026-12-14T09:00:00Z", "updatedAt": "2026-12-14T09:00:00Z")" +
           (extra.empty() ? "" : ", " + extra) + "}";
}

// An occurrence carries no id; the page finds its card by task id and time, as in
// "s2:2026-12-16T08:00:00Z". The prompt is a fixed text so that a test can check that it is not
// displayed.
std::string occurrenceJSON(const std::string& taskID, const std::string& scheduledFor,
                           const std::string& profile = "default", const std::string& extra = "")
{
    return R"({"taskId": ")" + taskID + R"(", "accessProfileId": ")" + profile +
           R"(", "scheduledFor": ")" + scheduledFor + R"(", "title": "Occurrence of )" + taskID +
           R"(", "prompt": "Hidden prompt")" + (extra.empty() ? "" : ", " + extra) + "}";
}

// The separator goes before each item except the first, so an empty list gives "[]", which is
// still valid JSON.
std::string jobsJoined(const std::vector<std::string>& items)
{
    std::string text = "[";
    for (std::size_t index = 0; index < items.size(); ++index) {
        text += (index ? ", " : "") + items[index];
    }
    return text + "]";
}

// The strings are whole JSON objects. Tests fill the members by position, tasks, runs, then
// occurrences, so {{}, {run}, {}} means one run and nothing else; keep this order.
struct Jobs
{
    std::vector<std::string> tasks;
    std::vector<std::string> runs;
    std::vector<std::string> occurrences;
};

// The order of the profiles matters: tests rename Writer through profiles[2], rename the default
// one through profiles[0], and remove Writer with pop_back(). A profile added at the end would
// break them.
StateFixture jobsFixture()
{
    StateFixture fixture;
    StateFixture::Profile research{"research", {}, {}, {}, {}};
    research.name = "Research";
    StateFixture::Profile writer{"writer", {}, {}, {}, {}};
    writer.name = "Writer";
    fixture.profiles = {{"default", {}, {}, {}, {}}, research, writer};
    fixture.workspaces = {{"site", "Marketing site"}, {"app", "Mobile app"}};
    return fixture;
}

// Starts from the fixture's own JSON and sets the three job lists over it, so profiles and
// workspaces stay as the fixture has them. The decoded lists are dereferenced unchecked, so the
// builders must produce valid JSON.
JSONValue jobsState(const Jobs& jobs, const StateFixture& fixture = jobsFixture())
{
    JSONValue::Object state = *fixture.json().objectValue();
    state["tasks"] = *JSONValue::decode(jobsJoined(jobs.tasks));
    state["scheduled_task_runs"] = *JSONValue::decode(jobsJoined(jobs.runs));
    state["scheduled_task_occurrences"] = *JSONValue::decode(jobsJoined(jobs.occurrences));
    return JSONValue(std::move(state));
}

// Replaces the whole state and adds nothing to the earlier one: a job left out of the call is gone
// from the page. The JSON must be set before installState(), and it stays set, so a later
// installState() shows the same jobs again.
void installJobs(PageHarness& harness, const Jobs& jobs,
                 const StateFixture& fixture = jobsFixture())
{
    harness.actions.stateJSON = jobsState(jobs, fixture);
    harness.actions.installState();
    // Lets the page take in the new state before the caller looks at any card.
    harness.settle();
}

// A harness whose wall clock stands at noon, showing the jobs page.
struct JobsPage
{
    JobsPage()
    {
        // The lambda reads the member each time, so a test moves the page's clock by changing
        // "now". It holds "this", so a JobsPage must stay where it was built. The clock is set
        // before the page is shown, so the first drawing already uses it.
        harness.now = [this] { return now; };
        harness.show(ui::AppDestination::jobs);
        view = dynamic_cast<JobsView*>(harness.page());
        // Catches a page of another class in debug builds; Q_ASSERT is normally compiled out of
        // release builds.
        Q_ASSERT(view);
    }

    // Null when the list has no such card or when the card is of another class. Tests use the null
    // to show that a card has left.
    template <typename Card> Card* card(ui::KeyedCardList* list, const char* id)
    {
        return dynamic_cast<Card*>(list->card(QString::fromLatin1(id)));
    }
    TaskCard* task(const char* id) { return card<TaskCard>(view->taskCards(), id); }
    ScheduledRunCard* run(const char* id) { return card<ScheduledRunCard>(view->runCards(), id); }

    // Keeps the model busy with a held refresh; release() ends it.
    void holdBusy()
    {
        // The hold must come first, or the refresh would be answered and the model would not stay
        // busy.
        harness.actions.hold(CoreMethod::coreStateGet);
        // The model is a parameter and not a capture because a coroutine keeps its parameters in
        // its own frame, while the captures die with this temporary lambda at the end of the
        // statement. The held refresh goes on long after that.
        [](AppModel* model) -> QCoro::Task<void> { co_await model->refresh(); }(&harness.model());
        harness.settle();
    }

    // Declared before the harness so that it is set up before the harness's clock can read it, and
    // destroyed after it.
    std::chrono::system_clock::time_point now{*quorvel::foundation::parseRfc3339(jobsNoon)};
    PageHarness harness;
    // Borrowed from the harness. It refers to the page shown at construction, so a test that
    // leaves the page and returns has to fetch the view again.
    JobsView* view = nullptr;
};

// Gives the keys in the order of the cards, so comparisons check the order too. An occurrence is
// written as task id, "@" and title. A widget of another kind adds no key and so shows up as a
// list that is too short.
QStringList cardKeys(const ui::KeyedCardList* list)
{
    QStringList keys;
    for (QWidget* card : list->cards()) {
        if (auto* task = dynamic_cast<TaskCard*>(card)) {
            keys.append(task->recordID());
        } else if (auto* run = dynamic_cast<ScheduledRunCard*>(card)) {
            keys.append(run->recordID());
        } else if (auto* occurrence = dynamic_cast<ScheduledOccurrenceCard*>(card)) {
            keys.append(occurrence->taskIDText() + QLatin1Char('@') + occurrence->titleText());
        }
    }
    return keys;
}

// Types as a person would, a line break being Return.
void typeInto(PageHarness& harness, QPlainTextEdit* field, const QString& text)
{
    field->setFocus();
    // The pieces can be empty: "\n  Read the diff\nthen comment \n" splits into four, the first
    // and last of them empty, and so types three Returns.
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (qsizetype index = 0; index < lines.size(); ++index) {
        if (index > 0) {
            QTest::keyClick(field, Qt::Key_Return);
        }
        QTest::keyClicks(field, lines.at(index));
    }
    harness.settle();
}

// Whether a card holds the text, shown or folded away in its details.
bool holdsText(const ui::KeyedCardList* list, const QString& text)
{
    // The match is on the whole text and visibility is not checked, so this proves that a card
    // holds a text, not that a person can see it.
    for (QWidget* card : list->cards()) {
        for (QLabel* label : card->findChildren<QLabel*>()) {
            if (label->text() == text) {
                return true;
            }
        }
        // QPlainTextEdit is not a QTextEdit, so text typed into a note editor is not found here.
        for (QTextEdit* value : card->findChildren<QTextEdit*>()) {
            if (value->toPlainText() == text) {
                return true;
            }
        }
        // The long text views are picked out by a cast over all child widgets and compared by the
        // text they hold.
        for (QWidget* widget : card->findChildren<QWidget*>()) {
            const auto* view = dynamic_cast<const ui::LongTextView*>(widget);
            if (view && view->longText() == text) {
                return true;
            }
        }
    }
    return false;
}

// The read that follows a successful action. It closes the expected lists below; a refused action
// is not followed by one.
QString stateGet()
{
    return ActionHarness::expected(CoreMethod::coreStateGet, "{}");
}

} // namespace

// Each test builds a JobsPage of its own, so no state, filter or held request passes from one test
// to another.
class JobsViewTest final : public QObject
{
    Q_OBJECT

private slots:
    // No state is installed here at all, which is not the same as a state with empty lists. The
    // page must still draw its sections, count zero and offer a new task. A scheduled task needs a
    // profile, so that button is off.
    void nothingLoadedShowsEmptySections()
    {
        JobsPage page;
        JobsView* view = page.view;
        QCOMPARE(view->subtitle(),
                 QStringLiteral("0 active one-off jobs and 0 due scheduled runs"));
        QVERIFY(page.harness.findByText(QStringLiteral("No active one-off jobs")));
        QVERIFY(page.harness.findByText(QStringLiteral("No due scheduled runs")));
        QVERIFY(page.harness.findByText(QStringLiteral("No upcoming scheduled jobs")));
        QCOMPARE(view->taskSection()->countText(), QStringLiteral("0"));
        // With no state there are no profiles to list, only the entry that stands for all of them.
        QCOMPARE(view->profilePicker()->count(), 1);
        QCOMPARE(view->profilePicker()->currentText(), QStringLiteral("All profiles"));
        QCOMPARE(view->kindPicker()->count(), 3);
        QStringList kinds;
        for (int index = 0; index < view->kindPicker()->count(); ++index) {
            kinds.append(view->kindPicker()->itemText(index));
        }
        QCOMPARE(kinds, (QStringList{"All jobs", "One-off jobs", "Scheduled jobs"}));
        QVERIFY(view->newTaskButton()->isEnabled());
        QVERIFY(!view->newScheduledTaskButton()->isEnabled());
        QCOMPARE(view->windowTitle(), QStringLiteral("Jobs"));
    }

    // Finished work stays in view, with its note or reason, for as long as the core keeps it.
    void finishedTasksAndRunsShowTheirNotesAndReasons()
    {
        JobsPage page;
        Jobs jobs;
        // Three of these four tasks are finished. Two of them override "updatedAt" so that their
        // finishing times differ from the default of 10:00.
        jobs.tasks = {
            jobsTaskJSON("open", "ready"),
            jobsTaskJSON(
                "shipped", "completed", "default",
                R"("completionNote": "Shipped in 2.1", "updatedAt": "2026-12-14T11:00:00Z")"),
            jobsTaskJSON(
                "blocked", "failed", "writer",
                R"("failureReason": "The API refused", "updatedAt": "2026-12-14T11:30:00Z")"),
            jobsTaskJSON("dropped", "canceled")};
        jobs.runs = {
            runJSON("due", "pending"),
            runJSON("ran", "completed", "2026-12-14T11:00:00Z", "writer",
                    R"("completionNote": "All sent", "updatedAt": "2026-12-14T11:45:00Z")"),
            runJSON("missed", "failed", "2026-12-14T11:00:00Z", "default",
                    R"("failureReason": "Offline")")};
        installJobs(page.harness, jobs);
        JobsView* view = page.view;
        // Three tasks and two runs are finished. By "updatedAt" they are ran 11:45, blocked 11:30,
        // shipped 11:00, dropped 10:00 and missed 09:00, which is the order expected next.
        QCOMPARE(view->finishedSection()->countText(), QStringLiteral("5"));
        // The latest to finish first, tasks and runs together.
        QCOMPARE(cardKeys(view->finishedCards()),
                 (QStringList{"ran", "blocked", "shipped", "dropped", "missed"}));
        QCOMPARE(cardKeys(view->taskCards()), QStringList{"open"});
        QCOMPARE(cardKeys(view->runCards()), QStringList{"due"});
        // Each card is opened by its own button first. The cast relies on finished tasks and runs
        // both being JobCards, with no other widget in this list.
        for (QWidget* card : view->finishedCards()->cards()) {
            page.harness.click(static_cast<JobCard*>(card)->card()->button());
        }
        QVERIFY(holdsText(view->finishedCards(), QStringLiteral("Shipped in 2.1")));
        QVERIFY(holdsText(view->finishedCards(), QStringLiteral("The API refused")));
        QVERIFY(holdsText(view->finishedCards(), QStringLiteral("All sent")));
        QVERIFY(holdsText(view->finishedCards(), QStringLiteral("Offline")));
        // Nothing can be done to finished work, so its cards offer nothing to press.
        for (QWidget* card : view->finishedCards()->cards()) {
            // isHidden() is true only for a widget that is itself hidden. Testing for "not
            // visible" would also pass for a button inside a collapsed or hidden parent, and so
            // prove less.
            for (QPushButton* button : card->findChildren<QPushButton*>()) {
                const QString name = button->objectName();
                if (name == u"claim" || name == u"complete" || name == u"fail" ||
                    name == u"cancel") {
                    QVERIFY2(button->isHidden(), qPrintable(name));
                }
            }
        }
        // Work still to do keeps its buttons.
        QVERIFY(page.run("due")->completeButton()->isVisible());
        QVERIFY(page.task("open")->claimButton()->isVisible());

        // The filters narrow it as they narrow the rest.
        page.harness.pick(view->kindPicker(), QStringLiteral("One-off jobs"));
        // The two runs drop out and the tasks keep their order.
        QCOMPARE(cardKeys(view->finishedCards()), (QStringList{"blocked", "shipped", "dropped"}));
        page.harness.pick(view->profilePicker(), QStringLiteral("Writer"));
        // The two filters work together: of the three finished tasks only "blocked" was created
        // for Writer.
        QCOMPARE(cardKeys(view->finishedCards()), QStringList{"blocked"});
        page.harness.pick(view->kindPicker(), QStringLiteral("Scheduled jobs"));
        // Writer is still chosen, so the default profile's run "missed" stays out although its
        // kind matches.
        QCOMPARE(cardKeys(view->finishedCards()), QStringList{"ran"});
        // The filters are still set here, so the empty text also has to appear for a narrowed
        // list.
        installJobs(page.harness, Jobs{});
        QVERIFY(page.harness.findByText(QStringLiteral("No finished jobs")));
    }

    void theQueueDrawsFiftyOfFiftyOneAndTheKindPicksSections()
    {
        JobsPage page;
        Jobs jobs;
        QStringList first50;
        // Even numbers are ready and odd ones claimed; both count as active. The list draws t0 to
        // t49 and leaves out t50.
        for (int index = 0; index < 51; ++index) {
            const std::string id = "t" + std::to_string(index);
            jobs.tasks.push_back(jobsTaskJSON(id, index % 2 ? "claimed" : "ready"));
            if (index < 50) {
                first50.append(QString::fromStdString(id));
            }
        }
        // A finished task must not raise the count to 52.
        jobs.tasks.push_back(jobsTaskJSON("done", "completed"));
        // Only r1 is due: "later" is at 13:00, an hour ahead of the page's clock, and "finished"
        // is no longer pending.
        jobs.runs = {runJSON("r1", "pending"), runJSON("later", "pending", "2026-12-14T13:00:00Z"),
                     runJSON("finished", "completed")};
        jobs.occurrences = {occurrenceJSON("s1", "2026-12-15T08:00:00Z")};
        installJobs(page.harness, jobs);
        JobsView* view = page.view;

        // The header counts all the active tasks, not only the fifty that are drawn.
        QCOMPARE(view->taskSection()->countText(), QStringLiteral("51"));
        QCOMPARE(cardKeys(view->taskCards()), first50);
        QCOMPARE(cardKeys(view->runCards()), QStringList{"r1"});
        QCOMPARE(view->occurrenceCards()->count(), 1);
        QCOMPARE(view->subtitle(),
                 QStringLiteral("51 active one-off jobs and 1 due scheduled runs"));
        QVERIFY(!page.harness.findByText(QStringLiteral("No active one-off jobs")));

        page.harness.pick(view->kindPicker(), QStringLiteral("Scheduled jobs"));
        // A kind hides the sections it does not cover instead of leaving them empty. isHidden()
        // looks at the section's own flag, so the result does not depend on its parents.
        QVERIFY(view->taskSection()->isHidden());
        QVERIFY(!view->runSection()->isHidden());
        QVERIFY(!view->upcomingSection()->isHidden());
        // With a single kind the subtitle uses the singular for one, unlike the combined text
        // above.
        QCOMPARE(view->subtitle(), QStringLiteral("1 due scheduled run"));

        page.harness.pick(view->kindPicker(), QStringLiteral("One-off jobs"));
        QVERIFY(!view->taskSection()->isHidden());
        QVERIFY(view->runSection()->isHidden());
        QVERIFY(view->upcomingSection()->isHidden());
        QCOMPARE(view->subtitle(), QStringLiteral("51 active one-off jobs"));
    }

    void aRunBecomesDueAtTheNextRedraw()
    {
        JobsPage page;
        // Scheduled half an hour after the page's clock, so the run starts out as not due.
        installJobs(page.harness, {{}, {runJSON("soon", "pending", "2026-12-14T12:30:00Z")}, {}});
        QCOMPARE(page.view->runCards()->count(), 0);
        QVERIFY(page.harness.findByText(QStringLiteral("No due scheduled runs")));

        // Time passes with no redraw: nothing changes until the next state arrives.
        page.now += std::chrono::hours(1);
        QCOMPARE(page.view->runCards()->count(), 0);
        // Installs the same JSON again. The clock now reads 13:00, so the only thing that changed
        // is the time, and the redraw alone makes the run due.
        page.harness.actions.installState();
        page.harness.settle();
        QCOMPARE(cardKeys(page.view->runCards()), QStringList{"soon"});
        QCOMPARE(page.view->runSection()->countText(), QStringLiteral("1"));
    }

    // Each row names a button by its object name. A null text means that the button sends at once;
    // any other text, even an empty one, is typed into the editor and confirmed.
    void cardActionsSendTheirRequests_data()
    {
        QTest::addColumn<QString>("list"); // "task" or "run"
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("typed"); // the editor's text; null for buttons without one
        QTest::addColumn<QString>("expected");

        QTest::newRow("claim") << "task"
                               << "claim" << QString()
                               << ActionHarness::expected(CoreMethod::taskClaim,
                                                          R"({"taskId": "t1"})");
        QTest::newRow("cancel, no reason")
            << "task"
            << "cancel" << QString()
            << ActionHarness::expected(CoreMethod::taskCancel, R"({"taskId": "t1"})");
        // The outer blanks and line breaks are cut, so " \n word \n" is sent as "word".
        QTest::newRow("complete, note trimmed")
            << "task"
            << "complete"
            << " \n word \n"
            << ActionHarness::expected(CoreMethod::taskComplete,
                                       R"({"taskId": "t1", "completionNote": "word"})");
        // A note of blanks alone leaves the field out of the request instead of sending an empty
        // one.
        QTest::newRow("complete, blank note")
            << "task"
            << "complete"
            << "   " << ActionHarness::expected(CoreMethod::taskComplete, R"({"taskId": "t1"})");
        // In the typed text "\n" is a real line break. In the raw string it is a backslash and an
        // n, the JSON escape for the same break.
        QTest::newRow("fail, reason kept inside")
            << "task"
            << "fail"
            << "no access\nto the repo "
            << ActionHarness::expected(
                   CoreMethod::taskFail,
                   R"({"taskId": "t1", "failureReason": "no access\nto the repo"})");
        QTest::newRow("run complete")
            << "run"
            << "complete"
            << "done"
            << ActionHarness::expected(CoreMethod::scheduledTaskRunComplete,
                                       R"({"runId": "r1", "completionNote": "done"})");
        QTest::newRow("run fail, empty")
            << "run"
            << "fail"
            << ""
            << ActionHarness::expected(CoreMethod::scheduledTaskRunFail, R"({"runId": "r1"})");
    }

    void cardActionsSendTheirRequests()
    {
        QFETCH(QString, list);
        QFETCH(QString, button);
        QFETCH(QString, typed);
        QFETCH(QString, expected);

        JobsPage page;
        // One task and one run are installed for every row, so a request naming the wrong record
        // would show in the comparison.
        installJobs(page.harness, {{jobsTaskJSON("t1", "ready")}, {runJSON("r1", "pending")}, {}});
        // Both cards are handled through JobCard, the base that gives them the editor, so the
        // steps below are the same for tasks and runs.
        JobCard* card = list == QStringLiteral("task") ? static_cast<JobCard*>(page.task("t1"))
                                                       : page.run("r1");
        page.harness.click(card->findChild<QPushButton*>(button));
        // Tests for null and not for empty: the row "run fail, empty" types "" and must still pass
        // through the editor and its confirm button.
        if (!typed.isNull()) {
            QVERIFY(card->editor()->isVisible());
            typeInto(page.harness, card->editor()->textField(), typed);
            page.harness.click(card->editor()->confirmButton());
        }
        // The whole exchange is compared, so an extra request, or a state read before the action,
        // fails too.
        QCOMPARE(page.harness.actions.exchange(), (QStringList{expected, stateGet()}));
    }

    // Follows one card's editor through its states: closed, failing, completing, collapsed, shown
    // again, cancelled and reopened. The card is the same object throughout, so each check depends
    // on the steps before it.
    void theEditorOpensSwitchesClosesAndCollapses()
    {
        JobsPage page;
        installJobs(page.harness, {{jobsTaskJSON("t1", "claimed")}, {}, {}});
        TaskCard* card = page.task("t1");
        JobActionEditor* editor = card->editor();
        QVERIFY(!card->card()->isShowingDetails());

        // "Fail" on a collapsed card expands it through the page's set.
        page.harness.click(card->failButton());
        QVERIFY(card->card()->isShowingDetails());
        // The page's view model remembers which cards are expanded, by id. The card does not keep
        // this alone, so it can outlast the card itself.
        QVERIFY(page.view->viewModel().expandedTasks.contains(QStringLiteral("t1")));
        QVERIFY(editor->isVisible());
        QCOMPARE(editor->titleLabel()->text(), QStringLiteral("Fail Job"));
        QCOMPARE(editor->textField()->placeholderText(), QStringLiteral("Optional failure reason"));
        QCOMPARE(editor->confirmButton()->text(), QStringLiteral("Mark Failed"));
        typeInto(page.harness, editor->textField(), QStringLiteral("blocked"));
        QCOMPARE(card->actionText(), QStringLiteral("blocked"));

        // Switching clears the text.
        page.harness.click(card->completeButton());
        QCOMPARE(editor->titleLabel()->text(), QStringLiteral("Complete Job"));
        QCOMPARE(editor->textField()->placeholderText(),
                 QStringLiteral("Optional completion note"));
        QCOMPARE(editor->confirmButton()->text(), QStringLiteral("Mark Complete"));
        QCOMPARE(editor->textField()->toPlainText(), QString());
        QCOMPARE(card->actionText(), QString());
        typeInto(page.harness, editor->textField(), QStringLiteral("shipped"));

        // Collapsing hides the open editor; expanding shows it again with its text.
        page.harness.click(card->card()->button());
        QVERIFY(!card->card()->isShowingDetails());
        // Collapsing only hides the editor. The chosen action stays set, which is what brings the
        // editor back on expanding.
        QCOMPARE(card->action(), std::optional<JobAction>(JobAction::complete));
        page.harness.click(card->card()->button());
        QVERIFY(editor->isVisible());
        QCOMPARE(editor->textField()->toPlainText(), QStringLiteral("shipped"));

        // "Cancel" closes and keeps the text; the next begin() clears it.
        page.harness.click(editor->cancelButton());
        QVERIFY(!editor->isVisible());
        // A closed editor is marked by having no action. The text may still be there, so a
        // leftover text does not mean that the editor is open.
        QVERIFY(!card->action());
        QCOMPARE(card->actionText(), QStringLiteral("shipped"));
        QVERIFY(card->card()->isShowingDetails());
        page.harness.click(card->completeButton());
        QVERIFY(editor->isVisible());
        QCOMPARE(editor->textField()->toPlainText(), QString());
        // Opening, switching, collapsing and cancelling are local to the page; none of them may
        // send a request.
        QVERIFY(page.harness.actions.exchange().isEmpty());
    }

    void failureKeepsTheEditorAndSuccessClearsIt()
    {
        JobsPage page;
        installJobs(page.harness, {{jobsTaskJSON("t1", "ready")}, {}, {}});
        TaskCard* card = page.task("t1");
        // The answers are used in order: the first confirm is refused and the second accepted.
        page.harness.actions.script(
            CoreMethod::taskComplete,
            {ActionHarness::failure("core_invalid_transition", "The task is completed."),
             JSONValue(nullptr)});
        page.harness.click(card->completeButton());
        typeInto(page.harness, card->editor()->textField(), QStringLiteral("note"));
        page.harness.click(card->editor()->confirmButton());
        // The message shown is the error code, a colon and the core's own text.
        QCOMPARE(page.harness.model().errorMessage(),
                 QStringLiteral("core_invalid_transition: The task is completed."));
        QVERIFY(card->editor()->isVisible());
        QCOMPARE(card->action(), std::optional<JobAction>(JobAction::complete));
        QCOMPARE(card->editor()->textField()->toPlainText(), QStringLiteral("note"));
        // The submitting mark has to be cleared after a refusal as well, or the retry below would
        // be ignored as a second press.
        QVERIFY(!card->isSubmitting());

        // The retry succeeds; the task is still listed, so its card stays, expanded and closed.
        page.harness.click(card->editor()->confirmButton());
        QCOMPARE(page.harness.model().statusMessage(), QStringLiteral("Task completed."));
        // The test core still lists t1 as ready after the refresh, so the card keeps its place and
        // can be checked after the success.
        QCOMPARE(page.task("t1"), card);
        QVERIFY(!card->action());
        QCOMPARE(card->actionText(), QString());
        QVERIFY(!card->editor()->isVisible());
        QVERIFY(card->card()->isShowingDetails());
        const QString sent = ActionHarness::expected(
            CoreMethod::taskComplete, R"({"taskId": "t1", "completionNote": "note"})");
        // The note is sent twice, but there is one state read only: the refused attempt is not
        // followed by a refresh.
        QCOMPARE(page.harness.actions.exchange(), (QStringList{sent, sent, stateGet()}));
    }

    void typedTextSurvivesAStateInstallAndGoesWithItsCard()
    {
        JobsPage page;
        // The open editors will be on t2 and r1, while t1 is there to change places with t2.
        const Jobs jobs{{jobsTaskJSON("t1", "ready"), jobsTaskJSON("t2", "ready")},
                        {runJSON("r1", "pending")},
                        {}};
        installJobs(page.harness, jobs);
        TaskCard* task = page.task("t2");
        ScheduledRunCard* run = page.run("r1");
        page.harness.click(task->failButton());
        typeInto(page.harness, task->editor()->textField(), QStringLiteral("half typed"));
        page.harness.click(run->completeButton());
        typeInto(page.harness, run->editor()->textField(), QStringLiteral("run note"));

        // The 30-second refresh, with the tasks in a new order.
        installJobs(page.harness,
                    {{jobsTaskJSON("t2", "ready"), jobsTaskJSON("t1", "ready")}, jobs.runs, {}});
        // Cards are matched by id and not by position: t2 moves from second to first and is still
        // the same widget, with its open editor and typed text.
        QCOMPARE(page.task("t2"), task);
        QCOMPARE(cardKeys(page.view->taskCards()), (QStringList{"t2", "t1"}));
        QCOMPARE(task->editor()->textField()->toPlainText(), QStringLiteral("half typed"));
        QCOMPARE(task->action(), std::optional<JobAction>(JobAction::fail));
        QCOMPARE(page.run("r1"), run);
        QCOMPARE(run->editor()->textField()->toPlainText(), QStringLiteral("run note"));

        // Leaving the list takes the editor with it; coming back starts closed (still expanded).
        installJobs(page.harness, {{jobsTaskJSON("t1", "ready")}, {}, {}});
        // The card is gone from the list, so the pointer "task" must not be used from here on.
        QVERIFY(!page.task("t2"));
        installJobs(page.harness, jobs);
        TaskCard* again = page.task("t2");
        QVERIFY(again);
        // The action and the text belong to the card, so a new card for the same id starts without
        // them.
        QVERIFY(!again->action());
        QCOMPARE(again->actionText(), QString());
        // The expanded mark was kept by the view model, not by the card, so the new card opens
        // expanded.
        QVERIFY(again->card()->isShowingDetails());
    }

    void aDoublePressSendsOnce()
    {
        JobsPage page;
        installJobs(page.harness, {{}, {runJSON("r1", "pending")}, {}});
        ScheduledRunCard* card = page.run("r1");
        page.harness.click(card->failButton());
        // The hold has to be in place before the confirm is pressed; otherwise the answer would
        // come at once and there would be no running request to press against.
        page.harness.actions.hold(CoreMethod::scheduledTaskRunFail);
        page.harness.click(card->editor()->confirmButton());
        QVERIFY(page.harness.model().isBusy());
        // The confirm button stays enabled while the request runs; pressing again does nothing.
        QVERIFY(card->editor()->confirmButton()->isEnabled());
        // The card's own buttons follow the busy model, but the confirm button does not. What
        // stops a second send must therefore sit behind that button and not in its enabled state.
        QVERIFY(!card->failButton()->isEnabled());
        page.harness.click(card->editor()->confirmButton());
        // Counted before the answer, so a second request would be caught while it is still
        // waiting.
        QCOMPARE(page.harness.actions.client().heldCount(), std::size_t{1});
        // Index 0 is the only held request. Answering it lets the action finish and the state read
        // follow.
        page.harness.actions.client().answerHeld(0, JSONValue(nullptr));
        page.harness.settle();
        QCOMPARE(page.harness.actions.exchange(),
                 (QStringList{ActionHarness::expected(CoreMethod::scheduledTaskRunFail,
                                                      R"({"runId": "r1"})"),
                              stateGet()}));
    }

    void anAnswerForACardThatWentTouchesNothing()
    {
        JobsPage page;
        installJobs(page.harness, {{jobsTaskJSON("t1", "ready")}, {runJSON("r1", "pending")}, {}});
        TaskCard* task = page.task("t1");
        page.harness.click(task->completeButton());
        page.harness.actions.hold(CoreMethod::taskComplete);
        // The editor is confirmed empty, so the request below carries no note.
        page.harness.click(task->editor()->confirmButton());
        // The owner leaves the page while the request runs: the card goes with it.
        page.harness.show(ui::AppDestination::inbox);
        // The card that started the request was on the page just left, so the pointer "task" must
        // not be used after this point, and the answer must not reach the card either.
        page.harness.actions.client().answerHeld(0, JSONValue(nullptr));
        page.harness.settle();
        // The result belongs to the model, so the message and the refresh still come although no
        // card is left to show them.
        QCOMPARE(page.harness.model().statusMessage(), QStringLiteral("Task completed."));
        QCOMPARE(
            page.harness.actions.exchange(),
            (QStringList{ActionHarness::expected(CoreMethod::taskComplete, R"({"taskId": "t1"})"),
                         stateGet()}));
    }

    // The two names in a row label are the status of the task and of the run. The run is pending
    // in all rows, so its buttons change only with the busy flag.
    void buttonsFollowStatusAndBusy_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<QList<bool>>("task"); // Claim, Complete, Fail, Cancel
        QTest::addColumn<QList<bool>>("run");  // Complete, Fail

        // The order of the flags has to match the lists built in the test: Claim, Complete, Fail,
        // Cancel for the task, and Complete, Fail for the run.
        QTest::newRow("ready / pending")
            << "ready" << false << QList<bool>{true, true, true, true} << QList<bool>{true, true};
        QTest::newRow("claimed / pending")
            << "claimed" << false << QList<bool>{false, true, true, true}
            << QList<bool>{true, true};
        QTest::newRow("ready / pending, busy")
            << "ready" << true << QList<bool>{false, false, false, false}
            << QList<bool>{false, false};
    }

    void buttonsFollowStatusAndBusy()
    {
        QFETCH(QString, status);
        QFETCH(bool, busy);
        QFETCH(QList<bool>, task);
        QFETCH(QList<bool>, run);

        JobsPage page;
        installJobs(page.harness,
                    {{jobsTaskJSON("t1", status.toStdString())}, {runJSON("r1", "pending")}, {}});
        if (busy) {
            // The model turns busy after the cards are drawn, so existing cards have to switch
            // their buttons off without a new state.
            page.holdBusy();
            QVERIFY(page.harness.model().isBusy());
        }
        TaskCard* card = page.task("t1");
        // Comparing whole lists checks all four buttons in one step.
        QCOMPARE((QList<bool>{card->claimButton()->isEnabled(), card->completeButton()->isEnabled(),
                              card->failButton()->isEnabled(), card->cancelButton()->isEnabled()}),
                 task);
        ScheduledRunCard* runCard = page.run("r1");
        QCOMPARE((QList<bool>{runCard->completeButton()->isEnabled(),
                              runCard->failButton()->isEnabled()}),
                 run);
        // The page's own buttons do not wait for the model.
        QVERIFY(page.view->newTaskButton()->isEnabled());
    }

    void keyboardInTheEditor()
    {
        JobsPage page;
        installJobs(page.harness, {{jobsTaskJSON("t1", "ready")}, {}, {}});
        TaskCard* card = page.task("t1");
        page.harness.click(card->completeButton());
        QPlainTextEdit* field = card->editor()->textField();
        typeInto(page.harness, field, QStringLiteral("first"));
        // A plain Return must only break the line. The check below that nothing was sent would
        // fail if it confirmed the editor.
        QTest::keyClick(field, Qt::Key_Return);
        typeInto(page.harness, field, QStringLiteral("second"));
        page.harness.settle();
        QCOMPARE(card->actionText(), QStringLiteral("first\nsecond"));
        QVERIFY(page.harness.actions.exchange().isEmpty());
        // Ctrl+Return confirms from the keyboard and must add no line break of its own to the
        // note.
        QTest::keyClick(field, Qt::Key_Return, Qt::ControlModifier);
        page.harness.settle();
        // Only the first request matters here. value(0) gives an empty text when nothing was sent,
        // so the comparison fails instead of reading past the end.
        QCOMPARE(page.harness.actions.exchange().value(0),
                 ActionHarness::expected(CoreMethod::taskComplete,
                                         R"({"taskId": "t1", "completionNote": "first\nsecond"})"));
    }

    // Compares a task with almost no fields to one with many, since both have to produce a full
    // card.
    void taskCardShowsItsRecord()
    {
        JobsPage page;
        installJobs(
            page.harness,
            {{jobsTaskJSON("bare", "ready", "gone-profile"),
              jobsTaskJSON(
                  "claimed", "claimed", "research",
                  R"("workspaceId": "site", "description": "Line one", "claimedByAccessProfileId": "writer", "claimedByActor": "agent_writer", "claimedAt": "2026-12-14T10:00:00Z", "completionActor": "owner.cli")")},
             {},
             {}});
        TaskCard* bare = page.task("bare");
        page.harness.click(bare->card()->button());
        // An unclaimed task leaves the claim out of its caption altogether.
        QCOMPARE(bare->captionText().count(QStringLiteral("Claimed by")), 0);
        QCOMPARE(bare->findChild<MetadataPill*>(QStringLiteral("workspacePill"))->text(),
                 QStringLiteral("Unscoped"));
        const auto rows = bare->detailRows();
        // The rows are fixed: a missing value is shown as a dash and its row is kept, which is why
        // the checks below can go by index.
        QCOMPARE(rows.size(), std::size_t{13});
        QStringList labels;
        for (const auto& [label, value] : rows) {
            labels.append(label);
        }
        QCOMPARE(labels, (QStringList{"Workspace", "Created by", "Created for", "Claimed by",
                                      "Claimed profile", "Claimed", "Claim expires", "Completed",
                                      "Completion actor", "Completion note", "Failure reason",
                                      "Created", "Updated"}));
        // The actor "mcp-client" is turned into a readable name.
        QCOMPARE(rows[1].second, QStringLiteral("MCP client"));
        // A profile that the state does not list is shown by its id, so the card still says whose
        // task it is.
        QCOMPARE(rows[2].second, QStringLiteral("gone-profile"));
        // Rows 3 to 10 run from "Claimed by" to "Failure reason". None of them has a value in this
        // record, so all eight show an em dash.
        for (std::size_t index : {3, 4, 5, 6, 7, 8, 9, 10}) {
            QCOMPARE(rows[index].second, QString::fromUtf8("\u2014"));
        }
        // A missing description is shown as the same dash.
        QCOMPARE(bare->descriptionPanel()->textView()->longText(), QString::fromUtf8("\u2014"));

        TaskCard* claimed = page.task("claimed");
        QVERIFY(claimed->captionText().contains(QStringLiteral("Claimed by Agent Writer")));
        QVERIFY(claimed->captionText().endsWith(QStringLiteral("claimed")));
        QCOMPARE(claimed->findChild<MetadataPill*>(QStringLiteral("workspacePill"))->text(),
                 QStringLiteral("Marketing site"));
        const auto claimedRows = claimed->detailRows();
        // Rows 2 and 4 turn profile ids into names, while rows 3 and 8 show actors: "agent_writer"
        // becomes "Agent Writer" and "owner.cli" becomes "Owner CLI".
        QCOMPARE(claimedRows[2].second, QStringLiteral("Research"));
        QCOMPARE(claimedRows[3].second, QStringLiteral("Agent Writer"));
        QCOMPARE(claimedRows[4].second, QStringLiteral("Writer"));
        QCOMPARE(claimedRows[8].second, QStringLiteral("Owner CLI"));
    }

    // The records cover the gaps a card has to survive: an unknown profile, a workspace that is
    // not listed, no workspace at all, and two identical occurrences.
    void runAndOccurrenceCardsShowTheirRecords()
    {
        JobsPage page;
        installJobs(page.harness, {{},
                                   {runJSON("plain", "pending"),
                                    runJSON("scoped", "pending", "2026-12-14T11:30:00.5Z", "gone",
                                            R"("workspaceId": "app")")},
                                   {occurrenceJSON("s1", "2026-12-14T08:00:00Z", "research"),
                                    occurrenceJSON("s1", "2026-12-14T08:00:00Z", "research"),
                                    occurrenceJSON("s2", "2026-12-16T08:00:00Z", "writer",
                                                   R"("workspaceId": "missing")")}});
        ScheduledRunCard* plain = page.run("plain");
        // A run without a workspace has no pill for it. Only its details say "Unscoped", as
        // checked further down.
        QCOMPARE(plain->pillTexts(), (QStringList{"pending", "default"}));
        QCOMPARE(plain->promptPanel()->textView()->longText(), QStringLiteral("Prompt of plain"));
        ScheduledRunCard* scoped = page.run("scoped");
        // The unknown profile appears by its id, while the workspace id "app" is turned into its
        // name.
        QCOMPARE(scoped->pillTexts(), (QStringList{"pending", "gone", "Mobile app"}));
        const auto rows = scoped->detailRows();
        // A run has nine rows whether or not they have values. Rows 3 to 6 are empty for a pending
        // run and show the dash.
        QCOMPARE(rows.size(), std::size_t{9});
        QCOMPARE(rows[0], std::make_pair(QStringLiteral("Profile"), QStringLiteral("gone")));
        QCOMPARE(rows[1].second, QStringLiteral("Mobile app"));
        for (std::size_t index : {3, 4, 5, 6}) {
            QCOMPARE(rows[index].second, QString::fromUtf8("\u2014"));
        }
        QCOMPARE(plain->detailRows()[1].second, QStringLiteral("Unscoped"));

        // Two occurrences of one task at one time are two cards; a passed one is still listed.
        QCOMPARE(page.view->occurrenceCards()->count(), 3);
        // The key is the task id, a colon and the time, so the two "s1" occurrences share one. The
        // second argument picks between cards with equal keys, and 1 is the second card.
        QVERIFY(page.view->occurrenceCards()->card(QStringLiteral("s1:2026-12-14T08:00:00Z"), 1));
        auto* occurrence = dynamic_cast<ScheduledOccurrenceCard*>(
            page.view->occurrenceCards()->card(QStringLiteral("s2:2026-12-16T08:00:00Z")));
        // A workspace that is not in the state is named as missing together with its id. The
        // profile "writer" is known and shown by name.
        QCOMPARE(occurrence->pillTexts(),
                 (QStringList{"Upcoming", "Writer", "Missing workspace (missing)"}));
        QCOMPARE(occurrence->titleText(), QStringLiteral("Occurrence of s2"));
        QCOMPARE(occurrence->taskIDText(), QStringLiteral("s2"));
        QVERIFY(!occurrence->scheduledText().isEmpty());
        // An upcoming job has not started, so its card offers nothing to press.
        QVERIFY(occurrence->findChildren<QPushButton*>().isEmpty());
        // The prompt is in the record, but the card must not put it on show.
        QVERIFY(
            !page.harness.visibleLabelTexts(occurrence).contains(QStringLiteral("Hidden prompt")));
        QCOMPARE(page.view->upcomingSection()->countText(), QStringLiteral("3"));
    }

    // The second column is the object name of the identifier label, which differs between the two
    // kinds of card.
    void aNarrowCardKeepsItsTimeWholeAndNamesTheZone_data()
    {
        QTest::addColumn<bool>("upcoming");
        QTest::addColumn<QString>("idLabel");
        QTest::newRow("a run") << false << "runID";
        QTest::newRow("an upcoming run") << true << "taskID";
    }

    void aNarrowCardKeepsItsTimeWholeAndNamesTheZone()
    {
        QFETCH(bool, upcoming);
        QFETCH(QString, idLabel);
        JobsPage page;
        // 128 characters: far too long to fit beside the time in a window 600 pixels wide. The
        // distinct start and end let the test see where the text was cut. The upcoming row uses
        // the same text as a task id.
        const std::string longID = "run-" + std::string(120, 'a') + "-end";
        if (upcoming) {
            installJobs(page.harness,
                        {{}, {}, {occurrenceJSON(longID, "2026-12-14T08:00:00Z", "research")}});
        } else {
            installJobs(page.harness, {{}, {runJSON(longID, "pending")}, {}});
        }
        // The size is set after the cards exist, so the labels have to shorten again on a resize
        // and not only when first drawn.
        page.harness.window()->resize(600, 800);
        page.harness.settle();
        // An occurrence is looked up by task id and time, a run by its id alone.
        QWidget* card =
            upcoming ? page.view->occurrenceCards()->card(QString::fromStdString(longID) +
                                                          QStringLiteral(":2026-12-14T08:00:00Z"))
                     : static_cast<QWidget*>(page.run(longID.c_str()));
        QVERIFY(card);
        auto* scheduled = card->findChild<ui::ElidedLabel*>(QStringLiteral("scheduledFor"));
        auto* runID = card->findChild<ui::ElidedLabel*>(idLabel);
        QVERIFY(scheduled->isVisible());
        // The time is read whole; the identifier beside it gives way, cut in its middle.
        QCOMPARE(scheduled->text(), scheduled->fullText());
        // The shown text has to differ from the full one; otherwise the checks of its two ends
        // would pass for a label that was not cut.
        QVERIFY(runID->text() != runID->fullText());
        QVERIFY(runID->text().startsWith(QStringLiteral("run-")));
        QVERIFY(runID->text().endsWith(QStringLiteral("-end")));
        // Every time on the page is in this computer's zone, and the page says which.
        QVERIFY(page.view->zoneNote()->isVisible());
        // Compared with the machine's own zone id, so the test holds in whichever zone it runs.
        QVERIFY(page.view->zoneNote()->text().contains(
            QString::fromUtf8(QTimeZone::systemTimeZoneId())));
    }

    // Walks the profile filter through choosing, renaming and removing a profile, and checks at
    // each step whether a scheduled task can be created. No profile is selected in the sidebar, so
    // the filter alone decides.
    void theProfileFilterAndTheScheduledTaskSheet()
    {
        JobsPage page;
        installJobs(page.harness, {{jobsTaskJSON("t1", "ready", "research"),
                                    jobsTaskJSON("t2", "ready", "writer")},
                                   {},
                                   {}});
        JobsView* view = page.view;
        QPushButton* newScheduled = view->newScheduledTaskButton();
        // "All profiles" names no one to schedule for, so the button is off until a profile is
        // picked.
        QVERIFY(!newScheduled->isEnabled());
        QCOMPARE(newScheduled->toolTip(),
                 ui::plainToolTip(
                     QStringLiteral("Select an agent profile before creating a scheduled task.")));
        // The reason shows on the page, not only in a tooltip.
        QVERIFY(view->scheduleNote()->isVisible());
        QCOMPARE(view->scheduleNote()->text(),
                 QStringLiteral("Pick a profile to schedule a task."));
        // The reason is also set as the button's accessible description, so a screen reader can
        // give it.
        QCOMPARE(newScheduled->accessibleDescription(), view->scheduleNote()->text());
        // Three profiles from the fixture and the entry for all of them.
        QCOMPARE(view->profilePicker()->count(), 4);

        page.harness.pick(view->profilePicker(), QStringLiteral("Writer"));
        QCOMPARE(cardKeys(view->taskCards()), QStringList{"t2"});
        QVERIFY(newScheduled->isEnabled());
        QVERIFY(!view->scheduleNote()->isVisible());
        QCOMPARE(newScheduled->toolTip(),
                 ui::plainToolTip(
                     QStringLiteral("Create a scheduled task for the selected agent profile.")));
        page.harness.click(newScheduled);
        ScheduledTaskEditor* editor = view->scheduledTaskEditor();
        QVERIFY(editor);
        QVERIFY(editor->isVisible());
        QCOMPARE(editor->windowModality(), Qt::WindowModal);
        QVERIFY(view->viewModel().showingCreateScheduledTask);
        QCOMPARE(editor->profile()->id, std::string("writer"));
        // Closing the sheet without saving has to reset the flag in the view model, which is
        // checked next.
        editor->reject();
        page.harness.settle();
        QVERIFY(!view->viewModel().showingCreateScheduledTask);

        // Same ids, a new name: the choice stays.
        StateFixture renamed = jobsFixture();
        // The filter keeps the id and not the label, so a renamed profile stays chosen and only
        // its text in the picker changes.
        renamed.profiles[2].name = "Writer 2";
        installJobs(page.harness, {{jobsTaskJSON("t2", "ready", "writer")}, {}, {}}, renamed);
        QCOMPARE(view->viewModel().filters.profileID, QStringLiteral("writer"));
        QCOMPARE(view->profilePicker()->currentText(), QStringLiteral("Writer 2"));

        // The profile goes: back to every profile.
        StateFixture fewer = jobsFixture();
        // Removes Writer, the last profile of the fixture, while it is the one chosen.
        fewer.profiles.pop_back();
        installJobs(
            page.harness,
            {{jobsTaskJSON("t1", "ready", "research"), jobsTaskJSON("t2", "ready", "writer")},
             {},
             {}},
            fewer);
        QCOMPARE(view->viewModel().filters.profileID, QStringLiteral("all"));
        QCOMPARE(view->profilePicker()->currentText(), QStringLiteral("All profiles"));
        // The task t2 still belongs to the removed profile. A filter that stayed on it would leave
        // the owner with a choice the picker no longer offers; with all profiles shown, both tasks
        // are listed.
        QCOMPARE(view->taskCards()->count(), 2);
        QVERIFY(!newScheduled->isEnabled());
        QVERIFY(view->scheduleNote()->isVisible());
    }

    // With every profile shown, a new scheduled task is for the profile the sidebar shows; only
    // without one does the page ask for a profile.
    void aNewScheduledTaskIsForTheProfileTheSidebarShows_data()
    {
        QTest::addColumn<QString>("sidebar"); // empty: none selected
        QTest::addColumn<QString>("filter");  // the picker's label
        QTest::addColumn<QString>("forProfile");
        // The rows cover each mix of the two sources. Where both name a profile the filter wins,
        // so "research" in the sidebar and "Writer" in the filter give "writer".
        QTest::newRow("sidebar only") << "research"
                                      << "All profiles"
                                      << "research";
        QTest::newRow("the filter comes first") << "research"
                                                << "Writer"
                                                << "writer";
        QTest::newRow("filter only") << QString() << "Writer"
                                     << "writer";
        QTest::newRow("neither") << QString() << "All profiles" << QString();
    }

    void aNewScheduledTaskIsForTheProfileTheSidebarShows()
    {
        QFETCH(QString, sidebar);
        QFETCH(QString, filter);
        QFETCH(QString, forProfile);
        JobsPage page;
        installJobs(page.harness, {});
        // An empty name means that the step is skipped and the sidebar is left without a
        // selection.
        if (!sidebar.isEmpty()) {
            page.harness.selectProfile(sidebar);
        }
        JobsView* view = page.view;
        page.harness.pick(view->profilePicker(), filter);
        QPushButton* newScheduled = view->newScheduledTaskButton();
        // The button and the note are opposites: exactly one of "can be pressed" and "the reason
        // is shown" holds in each row.
        QCOMPARE(newScheduled->isEnabled(), !forProfile.isEmpty());
        QCOMPARE(view->scheduleNote()->isVisible(), forProfile.isEmpty());
        if (forProfile.isEmpty()) {
            return;
        }
        page.harness.click(newScheduled);
        ScheduledTaskEditor* editor = view->scheduledTaskEditor();
        QVERIFY(editor);
        // The sheet must be given the profile that the two sources settle on, not just open.
        QCOMPARE(editor->profile()->id, forProfile.toStdString());
        editor->reject();
        page.harness.settle();
    }

    // The filters stay from one visit of the page to the next; a profile that went does not.
    void theFiltersStayBetweenVisits()
    {
        JobsPage page;
        installJobs(page.harness, {});
        page.harness.pick(page.view->profilePicker(), QStringLiteral("Writer"));
        auto* kind = page.harness.page()->findChild<QComboBox*>(QStringLiteral("jobType"));
        // The picker stores the raw value of the kind as item data, so the test finds the entry
        // without its label.
        const int scheduled = kind->findData(rawValue(JobKind::scheduled));
        kind->setCurrentIndex(scheduled);
        page.harness.settle();

        page.harness.show(ui::AppDestination::overview);
        page.harness.show(ui::AppDestination::jobs);
        // The page is fetched again after the round trip, because the pointer held from the first
        // visit is not to be trusted.
        auto* again = dynamic_cast<JobsView*>(page.harness.page());
        QVERIFY(again);
        // The filters have to be kept somewhere that outlives one showing of the page, since both
        // are back in the view model and in the pickers.
        QCOMPARE(again->viewModel().filters.profileID, QStringLiteral("writer"));
        QCOMPARE(again->viewModel().filters.kind, JobKind::scheduled);
        QCOMPARE(again->profilePicker()->currentText(), QStringLiteral("Writer"));
        QCOMPARE(again->findChild<QComboBox*>(QStringLiteral("jobType"))->currentIndex(),
                 scheduled);
        QVERIFY(again->newScheduledTaskButton()->isEnabled());

        // The profile goes while the page is away: every profile is shown on return.
        page.harness.show(ui::AppDestination::overview);
        StateFixture fewer = jobsFixture();
        fewer.profiles.pop_back();
        // The profile is removed while another page is shown, so the jobs page cannot react at
        // once and has to check its kept filter on return.
        installJobs(page.harness, {}, fewer);
        page.harness.show(ui::AppDestination::jobs);
        again = dynamic_cast<JobsView*>(page.harness.page());
        QCOMPARE(again->viewModel().filters.profileID, QStringLiteral("all"));
        QCOMPARE(again->profilePicker()->currentText(), QStringLiteral("All profiles"));
        // Leaves the helper pointing at the page now shown instead of the one from the first
        // visit.
        page.view = again;
    }

    // An empty expected request means that "Create" must stay disabled and the row ends there. The
    // last column picks which field the creating key is pressed in.
    void theNewTaskSheet_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("workspace");
        QTest::addColumn<QString>("expected"); // empty: "Create" stays disabled
        // How the owner creates: Return in the title, or Ctrl+Return in the description.
        QTest::addColumn<bool>("fromDescription");

        QTest::newRow("nothing typed") << ""
                                       << ""
                                       << ""
                                       << "" << false;
        // Blanks are not a title, even when there is a description.
        QTest::newRow("blank title") << "   "
                                     << "text"
                                     << ""
                                     << "" << false;
        // The title is sent as typed, blanks included, while a description is trimmed. The private
        // entry adds no workspace to the request.
        QTest::newRow("title untrimmed, private")
            << "  Fix the build  "
            << ""
            << "Private / unscoped"
            << ActionHarness::expected(CoreMethod::taskCreate, R"({"title": "  Fix the build  "})")
            << false;
        // The outer blanks and breaks go and the inner break stays. The label "Mobile app" is sent
        // as its id "app".
        QTest::newRow("description trimmed by the model, a workspace")
            << "Review"
            << "\n  Read the diff\nthen comment \n"
            << "Mobile app"
            << ActionHarness::expected(
                   CoreMethod::taskCreate,
                   R"({"title": "Review", "description": "Read the diff\nthen comment", "workspaceId": "app"})")
            << true;
        // A description with nothing left after trimming is not sent. No workspace is picked in
        // this row, so the request also shows that the sheet starts unscoped.
        QTest::newRow("blank description")
            << "Review"
            << " \n "
            << "" << ActionHarness::expected(CoreMethod::taskCreate, R"({"title": "Review"})")
            << true;
    }

    void theNewTaskSheet()
    {
        QFETCH(QString, title);
        QFETCH(QString, description);
        QFETCH(QString, workspace);
        QFETCH(QString, expected);
        QFETCH(bool, fromDescription);

        JobsPage page;
        installJobs(page.harness, {});
        page.harness.click(page.view->newTaskButton());
        TaskEditorView* sheet = page.view->taskEditor();
        QVERIFY(sheet);
        QVERIFY(sheet->isVisible());
        QCOMPARE(sheet->windowModality(), Qt::WindowModal);
        QVERIFY(page.view->viewModel().showingCreateTask);
        // Two workspaces from the fixture and the unscoped entry, which comes first.
        QCOMPARE(sheet->workspacePicker()->count(), 3);
        QCOMPARE(sheet->workspacePicker()->itemText(0), QStringLiteral("Private / unscoped"));
        QVERIFY(!sheet->createButton()->isEnabled());

        if (!title.isEmpty()) {
            page.harness.type(sheet->titleField(), title);
        }
        if (!description.isEmpty()) {
            // Return inside the description is a line break, never "Create".
            typeInto(page.harness, sheet->descriptionField(), description);
        }
        if (!workspace.isEmpty()) {
            // Another workspace is picked first so that choosing "Private / unscoped" is a real
            // change back. Since it is the starting choice, picking it directly would not show
            // that a workspace can be dropped again.
            page.harness.pick(sheet->workspacePicker(), QStringLiteral("Mobile app"));
            page.harness.pick(sheet->workspacePicker(), workspace);
        }
        // The field keeps exactly what was typed; the trimming happens to the request only.
        QCOMPARE(sheet->descriptionField()->toPlainText(), description);
        QVERIFY(page.harness.actions.exchange().isEmpty());
        QCOMPARE(sheet->createButton()->isEnabled(), !expected.isEmpty());
        if (expected.isEmpty()) {
            return;
        }
        // The sheet may be deleted when it closes, and a plain pointer would then dangle in the
        // check below.
        QPointer<TaskEditorView> watched(sheet);
        if (fromDescription) {
            QTest::keyClick(sheet->descriptionField(), Qt::Key_Return, Qt::ControlModifier);
        } else {
            QTest::keyClick(sheet->titleField(), Qt::Key_Return);
        }
        page.harness.settle();
        // One press creates one task, and the state is read again after it.
        QCOMPARE(page.harness.actions.exchange(), (QStringList{expected, stateGet()}));
        QVERIFY(!watched || !watched->isVisible());
        QVERIFY(!page.view->viewModel().showingCreateTask);
    }

    void theNewTaskSheetNamesTheProfileItIsFor()
    {
        StateFixture fixture = jobsFixture();
        // The first profile of the fixture is "default", the one that the owner's tasks are
        // created for.
        fixture.profiles[0].name = "Everyday";
        JobsPage page;
        installJobs(page.harness, {}, fixture);
        // The filter is no choice of profile: the owner's tasks go under the built-in one.
        page.harness.pick(page.view->profilePicker(), QStringLiteral("Writer"));
        page.harness.click(page.view->newTaskButton());
        TaskEditorView* sheet = page.view->taskEditor();
        QVERIFY(sheet);
        QVERIFY(sheet->profileLabel()->isVisible());
        // Shows "Everyday" although the filter stands on Writer, so the owner can see that the
        // filter has no say here.
        QCOMPARE(sheet->profileLabel()->text(), QStringLiteral("Everyday"));
        // Plain text keeps a name that contains markup from being drawn as markup.
        QCOMPARE(sheet->profileLabel()->textFormat(), Qt::PlainText);
    }

    // While the task is created the sheet takes no typing and says so: the description typed on
    // after the press is not taken and then lost when the sheet closes.
    void typingWhileTheTaskIsCreatedIsHeldAndSaidSo()
    {
        JobsPage page;
        installJobs(page.harness, {});
        page.harness.click(page.view->newTaskButton());
        QPointer<TaskEditorView> sheet = page.view->taskEditor();
        page.harness.type(sheet->titleField(), QStringLiteral("Write notes"));
        typeInto(page.harness, sheet->descriptionField(), QStringLiteral("Details"));
        // The note exists from the start and is only hidden, so it can be found before anything is
        // saved.
        auto* note = sheet->findChild<QLabel*>(QStringLiteral("savingNote"));
        QVERIFY(note && !note->isVisible());
        // Set before Ctrl+Return so that the creation stays open while the test goes on typing.
        page.harness.actions.hold(CoreMethod::taskCreate);
        QTest::keyClick(sheet->descriptionField(), Qt::Key_Return, Qt::ControlModifier);
        page.harness.settle();
        QVERIFY(sheet->isCreating());
        QVERIFY(note->isVisible());
        // The keys go straight to the two fields. That neither text changes shows that the fields
        // themselves refuse input while the request runs.
        QTest::keyClicks(sheet->descriptionField(), QStringLiteral(" and more"));
        QTest::keyClicks(sheet->titleField(), QStringLiteral(" later"));
        QCOMPARE(sheet->descriptionField()->toPlainText(), QStringLiteral("Details"));
        QCOMPARE(sheet->titleField()->text(), QStringLiteral("Write notes"));
        // The form behind the fields is checked too, because that is the data the task is made
        // from.
        QCOMPARE(sheet->form().description, QStringLiteral("Details"));
        page.harness.actions.client().answerHeld(0, JSONValue(nullptr));
        page.harness.settle();
        QVERIFY(!sheet || !sheet->isVisible());
    }

    void aFailedCreateKeepsTheSheetAndADoublePressSendsOnce()
    {
        JobsPage page;
        installJobs(page.harness, {});
        page.harness.click(page.view->newTaskButton());
        TaskEditorView* sheet = page.view->taskEditor();
        page.harness.type(sheet->titleField(), QStringLiteral("Write notes"));
        typeInto(page.harness, sheet->descriptionField(), QStringLiteral("Details"));
        page.harness.pick(sheet->workspacePicker(), QStringLiteral("Marketing site"));
        // One refusal is scripted for the first press. The second press is governed by the hold
        // set further down.
        page.harness.actions.script(CoreMethod::taskCreate,
                                    {ActionHarness::failure("core_invalid_params", "Too long.")});
        page.harness.click(sheet->createButton());
        // After a refusal the sheet stays open with all three entries, so the owner can try again
        // without retyping.
        QVERIFY(sheet->isVisible());
        QCOMPARE(sheet->titleField()->text(), QStringLiteral("Write notes"));
        QCOMPARE(sheet->descriptionField()->toPlainText(), QStringLiteral("Details"));
        QCOMPARE(sheet->workspacePicker()->currentText(), QStringLiteral("Marketing site"));
        QCOMPARE(page.harness.model().errorMessage(),
                 QStringLiteral("core_invalid_params: Too long."));

        // Held: a second press, and Escape, do nothing while the request runs.
        page.harness.actions.hold(CoreMethod::taskCreate);
        page.harness.click(sheet->createButton());
        QVERIFY(sheet->isCreating());
        // The button does not go grey while the request runs, so the sheet itself has to ignore
        // the second press.
        QVERIFY(sheet->createButton()->isEnabled());
        page.harness.click(sheet->createButton());
        // reject() is what Escape calls on a dialog. While the request runs it must leave the
        // sheet open.
        sheet->reject();
        QVERIFY(sheet->isVisible());
        QCOMPARE(page.harness.actions.client().heldCount(), std::size_t{1});
        // Taken before the answer, because the answer closes the sheet and may delete it.
        QPointer<TaskEditorView> watched(sheet);
        page.harness.actions.client().answerHeld(0, JSONValue(nullptr));
        page.harness.settle();
        QVERIFY(!watched || !watched->isVisible());
        const QString sent = ActionHarness::expected(
            CoreMethod::taskCreate,
            R"({"title": "Write notes", "description": "Details", "workspaceId": "site"})");
        // The two sends are the refused one and the held one. The extra press added none, and only
        // the success led to a state read.
        QCOMPARE(page.harness.actions.exchange(), (QStringList{sent, sent, stateGet()}));
    }

    void cancelClosesTheSheetAndSendsNothing()
    {
        JobsPage page;
        installJobs(page.harness, {});
        page.harness.click(page.view->newTaskButton());
        QPointer<TaskEditorView> sheet = page.view->taskEditor();
        page.harness.type(sheet->titleField(), QStringLiteral("Draft"));
        // A title has been typed, so Cancel asks before it closes.
        page.harness.click(sheet->cancelButton());
        // What was typed goes only once the owner says so.
        QVERIFY(sheet && sheet->isVisible());
        // The question is a message box that belongs to the sheet. Answering yes lets the typed
        // text go.
        QVERIFY(ui::testing::answer(sheet->findChild<QMessageBox*>(), true));
        // The deletion may wait for the event loop, so the check is repeated until the pointer is
        // null.
        QTRY_VERIFY(!sheet);
        QVERIFY(!page.view->viewModel().showingCreateTask);
        QVERIFY(page.harness.actions.exchange().isEmpty());

        // A new sheet starts empty.
        page.harness.click(page.view->newTaskButton());
        // The draft must not come back: what was given up in one sheet has no place in the next.
        QCOMPARE(page.view->taskEditor()->titleField()->text(), QString());
    }
};

QUORVEL_QTEST_SUITE(JobsViewTest)

#include "test_jobs_view.moc"
