// The scheduled tasks page and its editor as the app runs them: the real model over the broker
// and the development core of a test bundle, on a data home of its own, with real widgets
// offscreen. A person's path: create a weekly task, read its description, switch it off, make it
// monthly, have a rule refused with the sheet kept open, delete the task. Runs from inside the
// bundle, signed as the desktop app.

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <unistd.h>

#include "app/model/AppModel.h"
#include "app/model/QuorvelCoreClientAdapter.h"
#include "app/model/tests/support/FakeRemindersAgentService.h"
#include "app/operations/ScheduledTaskEditor.h"
#include "app/operations/ScheduledTasksView.h"
#include "app/platform/SystemClock.h"
#include "app/platform/tests/support/RecordingPlatformServices.h"
#include "app/tests/support/BundledCoreModel.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/ToggleSwitch.h"
#include "app/ui/ValueStepper.h"
#include "app/ui/tests/support/Questions.h"
#include "broker/CoreProcess.h"
#include "broker/tests/support/ClientProcess.h"
#include "core_client/XPCBrokerTransport.h"
#include "core_client/records/CoreState.h"

using namespace quorvel::app;
using namespace quorvel::app::operations;

namespace {

// The broker and the core answer in real time.
bool waitUntil(const std::function<bool()>& condition)
{
    // qWaitFor keeps the event loop turning while it polls, so replies and coroutines can make
    // progress. It returns as soon as the condition holds; 60000 ms is only the upper limit, after
    // which the caller gets false.
    return QTest::qWaitFor(condition, 60000);
}

// Lets a plain test function wait for a coroutine: a wrapper awaits the task and then sets a flag
// that waitUntil polls. If the task throws, the flag stays false and the wait runs out.
bool finishRefresh(QCoro::Task<void> task)
{
    // Shared with the wrapper, so a task that finishes after the wait has given up still writes to
    // live memory.
    auto done = std::make_shared<bool>(false);
    // Task and flag go in as parameters because those are kept in the coroutine frame. Captures
    // would live in the closure, which is gone at the end of this statement while the coroutine
    // may still be suspended.
    [](QCoro::Task<void> running, std::shared_ptr<bool> into) -> QCoro::Task<void> {
        co_await running;
        *into = true;
    }(std::move(task), done);
    return waitUntil([&] { return *done; });
}

// Picks an entry as a person would. setCurrentIndex alone does not emit activated, which Qt keeps
// for user choices, so it is emitted by hand. The text must match an entry exactly: otherwise the
// index is -1 and the selection is cleared.
void choose(QComboBox* box, const QString& text)
{
    const int index = box->findText(text);
    box->setCurrentIndex(index);
    emit box->activated(index);
}

// Selecting first makes the first key replace the old text. Real key events also emit textEdited,
// which setText would not. An empty text would leave the field as it was.
void retype(QLineEdit* field, const QString& text)
{
    field->selectAll();
    QTest::keyClicks(field, text);
}

} // namespace

class ScheduledTasksEndToEnd final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        m_session = std::make_unique<testing::BundledCoreModel>("schedules");
        // A failed check in initTestCase makes Qt Test skip the test functions, so none of them
        // runs with m_model still null.
        QVERIFY2(m_session->problem().isEmpty(), qPrintable(m_session->problem()));
        m_model = &m_session->model();
        m_platform = m_session->platform();
        QVERIFY(finishRefresh(m_model->refresh()));
        // A finished refresh may still have failed, so the error is checked separately; a null
        // string means there is none.
        QVERIFY2(m_model->errorMessage().isNull(), qPrintable(m_model->errorMessage()));
    }

    void cleanupTestCase()
    {
        // Points into the session, so it is cleared before the session goes.
        m_model = nullptr;
        m_session.reset();
    }

    void createSwitchOffEditAndDelete()
    {
        QVERIFY(!m_model->state()->accessProfiles.empty());
        m_model->setSelectedAccessProfileID(
            QString::fromStdString(m_model->state()->accessProfiles.front().id));
        ui::PageContext context;
        context.model = m_model;
        context.navigate = [](ui::AppDestination) {};
        context.platform = m_platform;
        // On the stack, and owner of the page through the layout: both go when the function
        // returns, even early from a failed check, and so before cleanupTestCase drops the model.
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* page = new ScheduledTasksView(context);
        layout->addWidget(page);
        window.resize(1000, 700);
        window.show();
        // Looks the cards up afresh on each call. The search is recursive, so a visible widget
        // inside a card whose name began with the same prefix would be counted too.
        auto cards = [&] {
            QList<QWidget*> shown;
            for (QWidget* child : page->findChildren<QWidget*>()) {
                if (child->objectName().startsWith(QStringLiteral("scheduledTask.")) &&
                    child->isVisible()) {
                    shown.append(child);
                }
            }
            return shown;
        };
        // Empty unless exactly one card shows, so a wait on the text simply goes on while the list
        // is changing.
        auto scheduleText = [&] {
            const auto shown = cards();
            return shown.size() == 1
                       ? shown.front()->findChild<QLabel*>(QStringLiteral("schedule"))->text()
                       : QString();
        };

        // Create a weekly task.
        QVERIFY(cards().isEmpty());
        page->newTaskButton()->click();
        // Turns null when the editor is deleted, so the waits below accept a sheet that is either
        // hidden or destroyed.
        QPointer<ScheduledTaskEditor> editor = page->editor();
        QVERIFY(editor);
        retype(editor->titleField(), QStringLiteral("Weekly review"));
        QTest::keyClicks(editor->promptField(), QStringLiteral("Review the open pull requests"));
        choose(editor->repeatsPicker(), QStringLiteral("Weekly"));
        choose(editor->dayPicker(), QStringLiteral("Thursday"));
        retype(editor->timezoneField(), QStringLiteral("Europe/Berlin"));
        editor->saveButton()->click();
        QVERIFY(waitUntil([&] { return !editor || !editor->isVisible(); }));
        QVERIFY2(m_model->errorMessage().isNull(), qPrintable(m_model->errorMessage()));
        QVERIFY(waitUntil([&] { return cards().size() == 1; }));
        // Only the start and end of the text are compared, since the test leaves the time of day
        // at the editor's default.
        QVERIFY2(scheduleText().startsWith(QStringLiteral("Weekly on Thursday at ")),
                 qPrintable(scheduleText()));
        QVERIFY(scheduleText().endsWith(QStringLiteral(" \u00B7 Europe/Berlin")));
        const auto& stored = m_model->state()->scheduledTasks.front();
        QCOMPARE(stored.schedule.rrule, std::string("FREQ=WEEKLY;INTERVAL=1;BYDAY=TH"));
        QVERIFY(stored.enabled);
        QVERIFY(!stored.workspaceId);

        // Switch it off.
        auto* toggle = cards().front()->findChild<ui::ToggleSwitch*>(QStringLiteral("enabled"));
        QVERIFY(toggle->isOn());
        toggle->click();
        QVERIFY(waitUntil([&] { return !toggle->isOn(); }));
        QVERIFY(!m_model->state()->scheduledTasks.front().enabled);

        // Make it monthly on the 2nd; it stays off.
        cards().front()->findChild<QPushButton*>(QStringLiteral("edit"))->click();
        editor = page->editor();
        QVERIFY(editor);
        // Shows that the sheet was filled from the stored rule: BYDAY=TH comes back as Thursday.
        QCOMPARE(editor->dayPicker()->currentText(), QStringLiteral("Thursday"));
        choose(editor->repeatsPicker(), QStringLiteral("Monthly"));
        // One step must give day 2, so the stepper has to start at 1 when the task was weekly
        // before.
        editor->monthDayStepper()->stepUp();
        editor->saveButton()->click();
        QVERIFY(waitUntil([&] { return !editor || !editor->isVisible(); }));
        // The card was there all along, so its new text, not the number of cards, tells that the
        // edit has arrived.
        QVERIFY(waitUntil(
            [&] { return scheduleText().startsWith(QStringLiteral("Monthly on day 2 at ")); }));
        QVERIFY(!m_model->state()->scheduledTasks.front().enabled);

        // A rule the core refuses: its error reaches the model, the sheet keeps everything.
        cards().front()->findChild<QPushButton*>(QStringLiteral("edit"))->click();
        editor = page->editor();
        QVERIFY(editor);
        choose(editor->repeatsPicker(), QStringLiteral("Custom"));
        QCOMPARE(editor->ruleField()->text(), QString());
        retype(editor->ruleField(), QStringLiteral("FREQ=FORTNIGHTLY"));
        editor->saveButton()->click();
        // Relies on the message being null before the save; an older error would end this wait at
        // once.
        QVERIFY(waitUntil([&] { return !m_model->errorMessage().isNull(); }));
        // The error may show before the save has wound up, so the sheet is examined only once it
        // has settled.
        QVERIFY(waitUntil([&] { return !editor->isSaving(); }));
        QVERIFY(editor->isVisible());
        QCOMPARE(editor->ruleField()->text(), QStringLiteral("FREQ=FORTNIGHTLY"));
        QCOMPARE(editor->titleField()->text(), QStringLiteral("Weekly review"));
        QVERIFY2(m_model->errorMessage().startsWith(QStringLiteral("core_invalid_params: ")),
                 qPrintable(m_model->errorMessage()));
        editor->cancelButton()->click();
        // The rule typed goes only once the owner says so.
        QVERIFY(ui::testing::answer(editor->findChild<QMessageBox*>(), true));
        QVERIFY(waitUntil([&] { return !editor || !editor->isVisible(); }));
        // The earlier monthly text shows that the refused rule left the stored task alone.
        QVERIFY(scheduleText().startsWith(QStringLiteral("Monthly on day 2 at ")));

        // Delete it, once asked.
        cards().front()->findChild<QToolButton*>(QStringLiteral("remove"))->click();
        QMessageBox* question = nullptr;
        // The cast gives null for no modal widget or one of another kind, so polling goes on until
        // the message box is up.
        QVERIFY(waitUntil([&] {
            question = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            return question != nullptr;
        }));
        QCOMPARE(ui::testing::goAheadButton(question)->text(), QStringLiteral("Delete"));
        QVERIFY(ui::testing::answer(question, true));
        QVERIFY(waitUntil([&] { return cards().isEmpty(); }));
        QVERIFY(m_model->state()->scheduledTasks.empty());
        QCOMPARE(m_model->statusMessage(), QStringLiteral("Scheduled task removed."));
    }

private:
    std::shared_ptr<platform::testing::RecordingPlatformServices> m_platform;
    std::unique_ptr<testing::BundledCoreModel> m_session;
    AppModel* m_model = nullptr;
};

QUORVEL_QTEST_SUITE(ScheduledTasksEndToEnd)
#include "test_scheduled_tasks_end_to_end.moc"
