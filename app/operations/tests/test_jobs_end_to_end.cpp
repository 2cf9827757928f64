// The jobs page as the app runs it: the real model over the broker and the development core of a
// test bundle, on a data home of its own seeded with two due scheduled runs, with real widgets
// offscreen. A person's path: create a task in the sheet, claim it, complete it with a note;
// complete one due run and fail the other; create a scheduled task from the page and find its
// next occurrence under "Upcoming". Runs from inside the bundle, signed as the desktop app.

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <fstream>
#include <memory>

#include "app/model/AppModel.h"
#include "app/operations/JobCards.h"
#include "app/operations/JobsView.h"
#include "app/operations/ScheduledTaskEditor.h"
#include "app/operations/TaskEditorView.h"
#include "app/platform/tests/support/RecordingPlatformServices.h"
#include "app/tests/support/BundledCoreModel.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/KeyedCardList.h"
#include "core_client/records/CoreState.h"

using namespace quorvel::app;
using namespace quorvel::app::operations;
namespace core_client = quorvel::core_client;

namespace {

// The broker and the core answer in real time.
bool waitFor(const std::function<bool()>& condition)
{
    // qWaitFor() keeps the event loop turning between checks, so answers from the broker can
    // arrive. It returns as soon as the condition holds and gives false after 60000 milliseconds,
    // which is why callers wrap it in QVERIFY.
    return QTest::qWaitFor(condition, 60000);
}

// Two pending runs whose time has passed, one written with a fraction and one without, as the
// core stores them.
const char* const seededOperations = R"({
  "format": 1,
  "scheduledTaskRuns": [
    {"id": "run-digest", "taskId": "sched-digest", "accessProfileId": "default",
     "workspaceId": null, "status": "pending", "scheduledFor": "2026-01-05T08:00:00.000Z",
     "titleSnapshot": "Morning digest", "promptSnapshot": "Summarise yesterday.",
     "createdAt": "2026-01-05T08:00:01.000Z", "updatedAt": "2026-01-05T08:00:01.000Z",
     "completedAt": null, "completionActor": null, "completionNote": null, "failureReason": null},
    {"id": "run-backup", "taskId": "sched-backup", "accessProfileId": "default",
     "workspaceId": null, "status": "pending", "scheduledFor": "2026-01-05T09:00:00Z",
     "titleSnapshot": "Check backups", "promptSnapshot": "Look at the nightly backup.",
     "createdAt": "2026-01-05T09:00:01.000Z", "updatedAt": "2026-01-05T09:00:01.000Z",
     "completedAt": null, "completionActor": null, "completionNote": null, "failureReason": null}
  ]
})";

// Return is sent between the pieces of the split text, so "Sort by year\nthen by place  " becomes
// two runs of keys with one Return between them. A text ending in a line break has an empty last
// piece, so it ends with a Return and nothing after it.
void typeLines(QPlainTextEdit* field, const QString& text)
{
    field->setFocus();
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (qsizetype index = 0; index < lines.size(); ++index) {
        if (index > 0) {
            QTest::keyClick(field, Qt::Key_Return);
        }
        QTest::keyClicks(field, lines.at(index));
    }
}

// The result points into the state's own list and is null when no title matches. Look the task up
// again after an action instead of keeping the pointer, because a new state may replace the list.
// A state must be loaded first, as state() is dereferenced unchecked.
const core_client::TaskRecord* taskTitled(const AppModel& model, const std::string& title)
{
    const auto& tasks = model.state()->tasks;
    auto found = std::find_if(tasks.begin(), tasks.end(), [&](const core_client::TaskRecord& task) {
        return task.title == title;
    });
    return found == tasks.end() ? nullptr : &*found;
}

// Searches the runs of every status, so a run can still be read here after its card has left the
// page. The pointer has the same short life as the one from taskTitled().
const core_client::ScheduledTaskRun* runWithID(const AppModel& model, const std::string& id)
{
    const auto& runs = model.state()->scheduledTaskRuns;
    auto found =
        std::find_if(runs.begin(), runs.end(),
                     [&](const core_client::ScheduledTaskRun& run) { return run.id == id; });
    return found == runs.end() ? nullptr : &*found;
}

} // namespace

// Both tests share one session and so one core: what the first test creates is still stored when
// the second runs. Each test builds its own window and page over the shared model.
class JobsEndToEnd final : public QObject
{
    Q_OBJECT

private slots:
    // The data home has to be seeded before the first refresh(), since the tests count on the two
    // runs being in the first state. A failed check here keeps Qt Test from running the test slots
    // at all.
    void initTestCase()
    {
        m_session = std::make_unique<testing::BundledCoreModel>("jobs");
        QVERIFY2(m_session->problem().isEmpty(), qPrintable(m_session->problem()));
        m_session->seedConfiguration();
        {
            // The inner block closes the stream, so the whole text is on disk before refresh()
            // asks for the state.
            std::ofstream file(m_session->home() / "operations.json");
            file << seededOperations;
        }
        m_model = &m_session->model();
        // A refresh can finish and still have failed, so the error message is checked separately.
        QVERIFY(testing::finishesInRealTime(m_model->refresh()));
        QVERIFY2(m_model->errorMessage().isNull(), qPrintable(m_model->errorMessage()));
    }

    void cleanupTestCase()
    {
        // The model belongs to the session, so the borrowed pointer is cleared before the session
        // is destroyed.
        m_model = nullptr;
        m_session.reset();
    }

    void createClaimAndCompleteATaskThenFinishTheDueRuns()
    {
        QWidget window;
        auto* page =
            testing::showAlone(window, new JobsView(m_session->pageContext()), QSize(1100, 800));

        // No clock is set here: both seeded times count as due because they lie before the
        // machine's real time.
        QCOMPARE(page->runCards()->count(), 2);
        QCOMPARE(page->subtitle(),
                 QStringLiteral("0 active one-off jobs and 2 due scheduled runs"));

        // Create a task in the sheet.
        page->newTaskButton()->click();
        // A QPointer turns null if the sheet is deleted on closing, so the wait below can test it
        // either way.
        QPointer<TaskEditorView> sheet = page->taskEditor();
        QVERIFY(sheet);
        sheet->titleField()->setFocus();
        QTest::keyClicks(sheet->titleField(), QStringLiteral("Label the photos"));
        // The two trailing blanks are typed on purpose: the stored description must come back
        // without them but with its inner line break.
        typeLines(sheet->descriptionField(), QStringLiteral("Sort by year\nthen by place  "));
        sheet->createButton()->click();
        QVERIFY(waitFor([&] { return !sheet || !sheet->isVisible(); }));
        QVERIFY2(m_model->errorMessage().isNull(), qPrintable(m_model->errorMessage()));
        // The sheet closing does not prove that the list was redrawn, so the new card is waited
        // for on its own.
        QVERIFY(waitFor([&] { return page->taskCards()->count() == 1; }));
        const core_client::TaskRecord* created = taskTitled(*m_model, "Label the photos");
        QVERIFY(created);
        QCOMPARE(created->status, std::string("ready"));
        QCOMPARE(created->description.value_or(""), std::string("Sort by year\nthen by place"));
        QVERIFY(!created->workspaceId);
        // The id is copied out of the record, so the later card lookups do not lean on the pointer
        // into the state.
        const QString taskID = QString::fromStdString(created->id);
        auto* card = dynamic_cast<TaskCard*>(page->taskCards()->card(taskID));
        QVERIFY(card);

        // Claim it.
        QVERIFY(card->claimButton()->isEnabled());
        card->claimButton()->click();
        // Both parts are needed: the record can read "claimed" while the model is still busy, and
        // the message and buttons are checked straight afterwards.
        QVERIFY(waitFor([&] {
            return taskTitled(*m_model, "Label the photos")->status == "claimed" &&
                   !m_model->isBusy();
        }));
        QCOMPARE(m_model->statusMessage(), QStringLiteral("Task claimed."));
        // The same pointer means that the card was updated in place and not rebuilt.
        QCOMPARE(page->taskCards()->card(taskID), card);
        QVERIFY(!card->claimButton()->isEnabled());
        QVERIFY(card->captionText().contains(QStringLiteral("Claimed by Owner")));

        // Complete it with a note; it leaves the queue.
        card->completeButton()->click();
        // The note is stored as "All 312 labelled": the outer blanks and the final Return are
        // dropped.
        typeLines(card->editor()->textField(), QStringLiteral("  All 312 labelled \n"));
        card->editor()->confirmButton()->click();
        QVERIFY(waitFor([&] { return page->taskCards()->count() == 0; }));
        // A completed task loses its card in the queue but stays in the state, where its note can
        // be read.
        const core_client::TaskRecord* completed = taskTitled(*m_model, "Label the photos");
        QCOMPARE(completed->status, std::string("completed"));
        QCOMPARE(completed->completionNote.value_or(""), std::string("All 312 labelled"));
        QCOMPARE(m_model->statusMessage(), QStringLiteral("Task completed."));

        // Complete one due run with a note and fail the other without a reason.
        auto* digest =
            dynamic_cast<ScheduledRunCard*>(page->runCards()->card(QStringLiteral("run-digest")));
        QVERIFY(digest);
        digest->completeButton()->click();
        typeLines(digest->editor()->textField(), QStringLiteral("Sent"));
        digest->editor()->confirmButton()->click();
        QVERIFY(waitFor([&] { return page->runCards()->count() == 1; }));
        QCOMPARE(runWithID(*m_model, "run-digest")->status, std::string("completed"));
        QCOMPARE(runWithID(*m_model, "run-digest")->completionNote.value_or(""),
                 std::string("Sent"));

        auto* backup =
            dynamic_cast<ScheduledRunCard*>(page->runCards()->card(QStringLiteral("run-backup")));
        QVERIFY(backup);
        backup->failButton()->click();
        // Three blanks trim to nothing, so the run must end up with no reason at all, not with an
        // empty one.
        typeLines(backup->editor()->textField(), QStringLiteral("   "));
        backup->editor()->confirmButton()->click();
        QVERIFY(waitFor([&] { return page->runCards()->count() == 0; }));
        QCOMPARE(runWithID(*m_model, "run-backup")->status, std::string("failed"));
        QVERIFY(!runWithID(*m_model, "run-backup")->failureReason);
        QCOMPARE(m_model->statusMessage(), QStringLiteral("Scheduled run failed."));
        QCOMPARE(page->subtitle(),
                 QStringLiteral("0 active one-off jobs and 0 due scheduled runs"));
    }

    // Starts with nothing upcoming, since the first test creates only a one-off task and the
    // seeded runs come without scheduled tasks.
    void aScheduledTaskFromThePageShowsUnderUpcoming()
    {
        QWidget window;
        auto* page =
            testing::showAlone(window, new JobsView(m_session->pageContext()), QSize(1100, 800));
        QCOMPARE(page->occurrenceCards()->count(), 0);

        const QString profileID =
            QString::fromStdString(m_model->state()->accessProfiles.front().id);
        QComboBox* profiles = page->profilePicker();
        // The picker keeps the profile id as item data, so the choice does not depend on the label
        // shown.
        profiles->setCurrentIndex(profiles->findData(profileID));
        QVERIFY(page->newScheduledTaskButton()->isEnabled());
        page->newScheduledTaskButton()->click();
        QPointer<ScheduledTaskEditor> editor = page->scheduledTaskEditor();
        QVERIFY(editor);
        QCOMPARE(QString::fromStdString(editor->profile()->id), profileID);
        editor->titleField()->setFocus();
        QTest::keyClicks(editor->titleField(), QStringLiteral("Water the plants"));
        // Only the title and prompt are filled in, so the editor's default schedule must yield at
        // least one occurrence for the wait below to end.
        QTest::keyClicks(editor->promptField(), QStringLiteral("Remind me to water the plants"));
        editor->saveButton()->click();
        QVERIFY(waitFor([&] { return !editor || !editor->isVisible(); }));
        QVERIFY2(m_model->errorMessage().isNull(), qPrintable(m_model->errorMessage()));
        // How many occurrences appear depends on the schedule, so the test asks only for more than
        // none.
        QVERIFY(waitFor([&] { return page->occurrenceCards()->count() > 0; }));
        auto* first =
            dynamic_cast<ScheduledOccurrenceCard*>(page->occurrenceCards()->cards().front());
        QVERIFY(first);
        QCOMPARE(first->titleText(), QStringLiteral("Water the plants"));
        QCOMPARE(first->pillTexts().value(0), QStringLiteral("Upcoming"));
        // The first scheduled task is the one just created, because no other was seeded.
        QCOMPARE(first->taskIDText(),
                 QString::fromStdString(m_model->state()->scheduledTasks.front().id));
    }

private:
    std::unique_ptr<testing::BundledCoreModel> m_session;
    // Borrowed from m_session; valid only while the session lives.
    AppModel* m_model = nullptr;
};

QUORVEL_QTEST_SUITE(JobsEndToEnd)
#include "test_jobs_end_to_end.moc"
