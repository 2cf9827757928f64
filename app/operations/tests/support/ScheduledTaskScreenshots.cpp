/*
 * Builds a core state with three scheduled tasks, shows the tasks page over it in a plain window,
 * and passes pictures of the page and its editor to the caller's save function. The tasks are
 * written as JSON, but the editor opens on records looked up in the model, so it shows what the
 * model read from them. One window, page and model serve the whole run, so an editor opened for
 * one picture is dismissed before the next one opens. A save that fails is remembered in the
 * result and does not end the run.
 */
#include "app/operations/tests/support/ScheduledTaskScreenshots.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QDateTimeEdit>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTest>
#include <QVBoxLayout>

#include "app/model/tests/support/ActionHarness.h"
#include "app/operations/ScheduledTaskEditor.h"
#include "app/operations/ScheduledTasksView.h"
#include "app/operations/tests/support/SheetPictures.h"
#include "app/ui/TimeZoneField.h"
#include "core_client/records/CoreState.h"

namespace quorvel::app::operations::testing {

namespace {

// All sample tasks share one start, 08:30 UTC on 15 December 2026, which is 09:30 in Berlin in
// winter; they differ in text, rule, enabled flag and workspace. Only `workspaceID` may be null.
core_client::JSONValue scheduleSampleTask(const char* id, const char* title, const char* prompt,
                                          const char* rrule, bool enabled, const char* workspaceID)
{
    core_client::JSONValue::Object task{
        {"id", id},
        {"access_profile_id", "research"},
        {"title", title},
        {"prompt", prompt},
        {"enabled", enabled},
        {"schedule",
         core_client::JSONValue(core_client::JSONValue::Object{{"rrule", rrule},
                                                               {"dtstart", "2026-12-15T08:30:00Z"},
                                                               {"timezone", "Europe/Berlin"}})},
        {"created_at", "2026-12-01T00:00:00Z"},
        {"updated_at", "2026-12-01T00:00:00Z"}};
    // A task without a workspace has no `workspace_id` member at all, rather than one holding
    // null.
    if (workspaceID) {
        task.emplace("workspace_id", workspaceID);
    }
    return core_client::JSONValue(std::move(task));
}

core_client::JSONValue scheduleSampleState()
{
    app::testing::StateFixture fixture;
    fixture.workspaces = {{"site", "Marketing site"}, {"app", "Mobile app"}};
    // This id has to stay the one the tasks carry in `access_profile_id` and the run selects on
    // the model.
    app::testing::StateFixture::Profile research{"research", {}, {}, {}, {}};
    research.name = "Research assistant";
    research.workspaceIDs = {"site", "app"};
    fixture.profiles = {research};
    // Copies the object while the temporary JSON value still lives, which is until the end of this
    // statement; the copy can then be changed.
    core_client::JSONValue::Object state = *fixture.json().objectValue();
    // Replaces the list if the fixture wrote one and adds it otherwise. The rules cover three
    // shapes: every day, every second Thursday, and a yearly rule on the first of January, April,
    // July and October, which also carries the `RRULE:` prefix and is switched off.
    state.insert_or_assign(
        "scheduled_tasks",
        core_client::JSONValue(core_client::JSONValue::Array{
            scheduleSampleTask("daily", "Morning digest",
                               "Summarise yesterday's activity across the inbox and the audit "
                               "log, and list anything that still needs a decision.",
                               "FREQ=DAILY;INTERVAL=1", true, nullptr),
            scheduleSampleTask("weekly", "Weekly release notes",
                               "Draft the release notes from the merged pull requests.",
                               "FREQ=WEEKLY;INTERVAL=2;BYDAY=TH", true, "site"),
            scheduleSampleTask("custom", "Quarterly access review",
                               "Review which folders and connectors each profile can reach.",
                               "RRULE:FREQ=YEARLY;BYMONTH=1,4,7,10;BYMONTHDAY=1", false,
                               nullptr)}));
    return core_client::JSONValue(std::move(state));
}

// Returns a copy, so the record does not depend on the model keeping its present state. Without a
// state or a matching id the result is nullopt, the value that opens the editor on a new task
// below.
std::optional<core_client::ScheduledTask> scheduleSampleRecord(const AppModel& model,
                                                               const char* id)
{
    if (model.state()) {
        for (const core_client::ScheduledTask& task : model.state()->scheduledTasks) {
            if (task.id == id) {
                return task;
            }
        }
    }
    return std::nullopt;
}

} // namespace

bool saveScheduledTaskScreenshots(const SaveSchedulePicture& save)
{
    app::testing::ActionHarness harness;
    // The sample has to be in place before `installState` is called.
    harness.stateJSON = scheduleSampleState();
    harness.installState();
    harness.model->setSelectedAccessProfileID(QStringLiteral("research"));

    ui::PageContext context;
    context.model = harness.model.get();
    context.navigate = [](ui::AppDestination) {};
    context.platform = harness.platform;
    // Declared after the harness and the context, so the window, with the page it owns through its
    // layout, is destroyed before the model they point to.
    QWidget window;
    window.setWindowTitle(QStringLiteral("Scheduled Tasks"));
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* page = new ScheduledTasksView(context);
    layout->addWidget(page);

    bool saved = true;
    const std::pair<QSize, QString> sizes[] = {{QSize(1000, 640), QString()},
                                               {QSize(620, 720), QStringLiteral("-narrow")}};
    for (const auto& [size, suffix] : sizes) {
        window.resize(size);
        window.show();
        QTest::qWait(300);
        // `save` stands left of `&&` so that it runs even after an earlier failure; the other way
        // round, the first false would skip every later picture.
        saved = save(sheetPicture(window, nullptr),
                     QStringLiteral("scheduled-tasks%1.png").arg(suffix)) &&
                saved;
        for (const char* id : {"weekly", "custom"}) {
            page->openEditor(scheduleSampleRecord(*harness.model, id));
            QTest::qWait(300);
            // Both places are filled in one call: "weekly" in the narrow window gives
            // scheduled-task-editor-weekly-narrow.png.
            saved = save(sheetPicture(window, page->editor()),
                         QStringLiteral("scheduled-task-editor-%1%2.png")
                             .arg(QString::fromLatin1(id), suffix)) &&
                    saved;
            if (page->editor()) {
                page->editor()->reject();
            }
            QTest::qWait(200);
        }
    }
    // A new task for another zone than this computer's: the first run is the time typed there.
    for (const auto& [size, suffix] : {std::pair{QSize(1280, 800), QString()},
                                       std::pair{QSize(600, 760), QStringLiteral("-600")}}) {
        window.resize(size);
        QTest::qWait(200);
        page->openEditor(std::nullopt);
        QTest::qWait(300);
        if (ScheduledTaskEditor* editor = page->editor()) {
            QTest::keyClicks(editor->titleField(), QStringLiteral("Standup notes"));
            editor->promptField()->setPlainText(
                QStringLiteral("Collect what each team posted before the call."));
            // Selected first so that the typed zone replaces the one in the field instead of being
            // inserted into it.
            editor->timezoneField()->selectAll();
            QTest::keyClicks(editor->timezoneField(), QStringLiteral("America/New_York"));
            // UTC has no clock changes, so the date and time reach the picker as written, whatever
            // zone this computer is in.
            editor->firstRunPicker()->setDateTime(
                QDateTime(QDate(2026, 12, 21), QTime(9, 0), Qt::UTC));
            QTest::qWait(300);
            saved = save(sheetPicture(window, editor),
                         QStringLiteral("scheduled-task-editor-other-zone%1.png").arg(suffix)) &&
                    saved;

            // The zone list, searched by part of a name.
            editor->timezoneField()->setFocus();
            editor->timezoneField()->selectAll();
            QTest::keyClicks(editor->timezoneField(), QStringLiteral("kolk"));
            QTest::qWait(300);
            QWidget* list = editor->timezonePicker()->completer()->popup();
            saved = save(sheetPicture(window, editor, list),
                         QStringLiteral("scheduled-task-editor-zone-list%1.png").arg(suffix)) &&
                    saved;
            // The search text has served its picture; the full zone name goes back in because the
            // next picture depends on New York's clock change.
            list->hide();
            editor->timezoneField()->selectAll();
            QTest::keyClicks(editor->timezoneField(), QStringLiteral("America/New_York"));
            // Typing the name can open the list again, and it must not be there when Escape is
            // pressed for the last picture.
            if (editor->timezonePicker()->completer()->popup()->isVisible()) {
                editor->timezonePicker()->completer()->popup()->hide();
            }

            // A daily time the spring change skips: what happens that day is said before saving.
            editor->firstRunPicker()->setDateTime(
                QDateTime(QDate(2027, 3, 10), QTime(2, 30), Qt::UTC));
            // New York's clocks go from 2:00 to 3:00 on 14 March 2027, so a task running daily at
            // 2:30 from 10 March meets a missing time on its fifth day.
            QTest::qWait(300);
            saved = save(sheetPicture(window, editor),
                         QStringLiteral("scheduled-task-editor-gap-day%1.png").arg(suffix)) &&
                    saved;

            // Escape with all that typed asks first.
            saved = save(discardQuestionPicture(window, editor, editor->titleField()),
                         QStringLiteral("scheduled-task-editor-discard%1.png").arg(suffix)) &&
                    saved;
            editor->reject();
        }
        QTest::qWait(200);
    }
    return saved;
}

} // namespace quorvel::app::operations::testing
