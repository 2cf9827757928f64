// The scheduled tasks page over the real model and a scripted core, built as the app builds it:
// which tasks it lists, its empty states, and what the switch, the trash button, "Edit" and
// "New scheduled task" do.

#include "app/operations/ScheduledTaskEditor.h"
#include "app/operations/ScheduledTasksView.h"

#include "app/model/tests/support/ActionHarness.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/ToggleSwitch.h"
#include "app/ui/tests/support/PageHarness.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

using namespace quorvel::app;
using quorvel::app::operations::ScheduledTaskEditor;
using quorvel::app::operations::ScheduledTasksView;
using quorvel::app::testing::ActionHarness;
using quorvel::app::testing::StateFixture;
using quorvel::app::ui::AppDestination;
using quorvel::app::ui::ToggleSwitch;
using quorvel::app::ui::testing::PageHarness;
using quorvel::core_client::CoreMethod;
using quorvel::core_client::JSONValue;

namespace {

// Tests fill the fields by position, so their order matters: {"t3", "writer", "w1",
// "FREQ=WEEKLY;BYDAY=MO,TH", false} sets everything up to enabled. A new field belongs at the end,
// with a default.
struct Task
{
    std::string id;
    std::string profileID;
    std::optional<std::string> workspaceID = {};
    std::string rrule = "FREQ=DAILY;INTERVAL=1";
    bool enabled = true;
    std::optional<std::string> prompt = {};
    std::optional<std::string> firstRunAt = {};
};

// Title and default prompt derive from the id: "t1" gives "Task t1" and "Prompt of t1", which the
// tests below compare literally. The start and time zone are the same for all tasks, so schedules
// differ only by rule and first run.
JSONValue taskJSON(const Task& task)
{
    JSONValue::Object object{
        {"id", task.id},
        {"access_profile_id", task.profileID},
        {"title", "Task " + task.id},
        {"prompt", task.prompt.value_or("Prompt of " + task.id)},
        {"enabled", task.enabled},
        {"schedule", JSONValue(JSONValue::Object{{"rrule", task.rrule},
                                                 {"dtstart", "2026-01-02T08:00:00Z"},
                                                 {"timezone", "Europe/Berlin"}})},
        {"created_at", "2026-01-01T00:00:00Z"},
        {"updated_at", "2026-01-01T00:00:00Z"}};
    // An unset optional leaves its key out instead of writing null.
    if (task.workspaceID) {
        object.emplace("workspace_id", *task.workspaceID);
    }
    if (task.firstRunAt) {
        object.emplace("first_run_at", *task.firstRunAt);
    }
    return JSONValue(std::move(object));
}

// Takes the fixture's state and puts the given tasks in it. The array keeps the vector's order,
// which the list test compares with the order of the cards.
JSONValue stateWith(const std::vector<Task>& tasks)
{
    StateFixture fixture;
    fixture.workspaces = {{"w1", "Site"}};
    StateFixture::Profile writer{"writer", {}, {}, {}, {}};
    writer.workspaceIDs = {"w1"};
    // "idle" owns none of the sample tasks, so selecting it shows the empty state of a profile.
    fixture.profiles = {writer, {"other", {}, {}, {}, {}}, {"idle", {}, {}, {}, {}}};
    JSONValue::Object state = *fixture.json().objectValue();
    JSONValue::Array list;
    for (const Task& task : tasks) {
        list.push_back(taskJSON(task));
    }
    // This replaces a list the fixture may already have written, where emplace would keep the old
    // one.
    state.insert_or_assign("scheduled_tasks", JSONValue(std::move(list)));
    return JSONValue(std::move(state));
}

// Three tasks of "writer" between one of "other"; t2 names a workspace that is gone.
std::vector<Task> sampleTasks()
{
    // The ids are out of order so that sorting by id would be noticed. t3 is the one task switched
    // off, and t2's rule carries the "RRULE:" prefix and a yearly frequency to reach the fallback
    // wording.
    return {{"t3", "writer", "w1", "FREQ=WEEKLY;BYDAY=MO,TH", false},
            {"o1", "other"},
            {"t1", "writer", std::nullopt, "FREQ=MONTHLY;BYMONTHDAY=15"},
            {"t2", "writer", "gone", "RRULE:FREQ=YEARLY"}};
}

// Sets the state the scripted core holds and installs it in the model, then lets pending events
// run so that the page has caught up before a test looks at it.
void installScheduled(PageHarness& h, const std::vector<Task>& tasks)
{
    h.actions.stateJSON = stateWith(tasks);
    h.actions.installState();
    h.settle();
}

// Null when the card does not exist, either because the task is not in the list or because its
// card has not been scrolled into view yet.
QWidget* card(PageHarness& h, const QString& id)
{
    return h.find<QWidget>(QStringLiteral("scheduledTask.") + id);
}

// A missing label reads as empty text, so the caller's comparison fails with a message instead of
// crashing. The card itself must not be null.
QString cardText(QWidget* card, const QString& objectName)
{
    auto* label = card->findChild<QLabel*>(objectName);
    return label ? label->text() : QString();
}

// Ids of the visible cards, in the order of the object tree and not of their positions on screen.
// Hidden cards are skipped, so ones kept from another profile would not count.
QStringList shownCards(PageHarness& h)
{
    QStringList ids;
    auto* list = h.find<QWidget>(QStringLiteral("scheduledTaskCards"));
    for (QWidget* child : list->findChildren<QWidget*>()) {
        if (child->objectName().startsWith(QStringLiteral("scheduledTask.")) &&
            child->isVisible()) {
            // 14 is the length of "scheduledTask.", so "scheduledTask.t3" gives "t3".
            ids.append(child->objectName().mid(14));
        }
    }
    return ids;
}

} // namespace

// Each test builds its own PageHarness, so no state passes between them. They install the state,
// select a profile where one is needed, and then show the page.
class ScheduledTasksViewTest final : public QObject
{
    Q_OBJECT

private slots:
    void withoutAProfileOnlyTheHint()
    {
        PageHarness h;
        // Tasks are installed on purpose: the page must stay empty because no profile is selected,
        // not because there is nothing to list.
        installScheduled(h, sampleTasks());
        h.show(AppDestination::scheduledTasks);
        QCOMPARE(h.page()->windowTitle(), QStringLiteral("Scheduled Tasks"));
        QVERIFY(
            h.findByText(QStringLiteral("Select an agent profile to manage its scheduled tasks")));
        // The other empty-state card exists but is hidden, so its visibility is tested; a task's
        // card must not exist at all.
        QVERIFY(!h.find<QWidget>(QStringLiteral("noTasksCard"))->isVisible());
        QVERIFY(!h.find<QPushButton>(QStringLiteral("newScheduledTask"))->isEnabled());
        QVERIFY(!card(h, QStringLiteral("t1")));
    }

    void aProfileWithoutTasks()
    {
        PageHarness h;
        installScheduled(h, sampleTasks());
        h.selectProfile(QStringLiteral("idle"));
        h.show(AppDestination::scheduledTasks);
        QVERIFY(h.findByText(QStringLiteral("No scheduled tasks for this profile")));
        QVERIFY(!h.find<QWidget>(QStringLiteral("noProfileCard"))->isVisible());
        QVERIFY(h.find<QPushButton>(QStringLiteral("newScheduledTask"))->isEnabled());
    }

    // A rule may first run after the start typed: "starts" names the first run.
    void startsNamesTheFirstRun()
    {
        PageHarness h;
        // The stored start is January 2, but a rule for day 15 first runs on January 15. The two
        // dates differ, so the text shows which one was used.
        Task monthly{"t1", "writer", std::nullopt, "FREQ=MONTHLY;BYMONTHDAY=15"};
        monthly.firstRunAt = "2026-01-15T08:00:00.000Z";
        installScheduled(h, {monthly, {"t2", "writer"}});
        h.selectProfile(QStringLiteral("writer"));
        h.show(AppDestination::scheduledTasks);
        const QString first = cardText(card(h, QStringLiteral("t1")), QStringLiteral("schedule"));
        QVERIFY2(first.contains(QStringLiteral("starts Jan 15, 2026")), qPrintable(first));
        // Without one from the core, the start as stored.
        const QString daily = cardText(card(h, QStringLiteral("t2")), QStringLiteral("schedule"));
        QVERIFY2(daily.contains(QStringLiteral("starts Jan 2, 2026")), qPrintable(daily));
    }

    void listsTheProfilesTasksInStateOrder()
    {
        PageHarness h;
        installScheduled(h, sampleTasks());
        h.selectProfile(QStringLiteral("writer"));
        h.show(AppDestination::scheduledTasks);
        // The state holds t3, o1, t1, t2; dropping the other profile's o1 leaves this order.
        QCOMPARE(shownCards(h), (QStringList{"t3", "t1", "t2"}));
        QVERIFY(!card(h, QStringLiteral("o1")));

        QWidget* weekly = card(h, QStringLiteral("t3"));
        // Only the start is compared, which leaves the time of day out of the test.
        QVERIFY(cardText(weekly, QStringLiteral("schedule"))
                    .startsWith(QStringLiteral("Weekly on Monday, Thursday at ")));
        QCOMPARE(cardText(weekly, QStringLiteral("prompt")), QStringLiteral("Prompt of t3"));
        auto* badge = weekly->findChild<QWidget*>(QStringLiteral("workspaceBadge"));
        QVERIFY(badge->isVisible());
        QCOMPARE(badge->accessibleName(), QStringLiteral("Site"));
        QVERIFY(!weekly->findChild<ToggleSwitch*>(QStringLiteral("enabled"))->isOn());
        // No workspace, or one that is gone: no badge.
        for (const QString& id : {QStringLiteral("t1"), QStringLiteral("t2")}) {
            QVERIFY(
                !card(h, id)->findChild<QWidget*>(QStringLiteral("workspaceBadge"))->isVisible());
        }
        // A rule without its own wording is shown as text: "RRULE:FREQ=YEARLY" loses its prefix
        // and becomes "Freq=yearly".
        QVERIFY(cardText(card(h, QStringLiteral("t2")), QStringLiteral("schedule"))
                    .startsWith(QStringLiteral("Freq=yearly at ")));

        // Another profile: its own list, and the cards follow the state.
        h.selectProfile(QStringLiteral("other"));
        QCOMPARE(shownCards(h), QStringList{"o1"});
    }

    // "lines" is the number of lines shown and "cut" whether an ellipsis ends them. Exactly two
    // lines is the limit that still needs no cut.
    void aLongPromptEndsItsSecondLineWithAnEllipsis_data()
    {
        QTest::addColumn<QString>("prompt");
        QTest::addColumn<int>("lines");
        QTest::addColumn<bool>("cut");
        QTest::newRow("short") << "Summarise the day" << 1 << false;
        QTest::newRow("two lines") << "First line\nSecond line" << 2 << false;
        // Twelve repeats make 792 characters without a line break, so here the cut has to come
        // from the width.
        QTest::newRow("long paragraph")
            << QString("Summarise every message of the day and list what needs an answer. ")
                   .repeated(12)
            << 2 << true;
        // Each line is short, so here the cut comes from the number of lines alone.
        QTest::newRow("three short lines") << "One\nTwo\nThree" << 2 << true;
        QTest::newRow("paragraph separators") << "One\u2029Two\u2029Three" << 2 << true;
    }

    void aLongPromptEndsItsSecondLineWithAnEllipsis()
    {
        QFETCH(QString, prompt);
        QFETCH(int, lines);
        QFETCH(bool, cut);
        PageHarness h;
        installScheduled(h, {{"t1", "writer", std::nullopt, "FREQ=DAILY;INTERVAL=1", true,
                              prompt.toStdString()}});
        h.selectProfile(QStringLiteral("writer"));
        // The fixed window size bounds the width available for wrapping.
        h.show(AppDestination::scheduledTasks, QSize(700, 600));
        auto* label = card(h, QStringLiteral("t1"))->findChild<QLabel*>(QStringLiteral("prompt"));
        const QString shown = label->text();
        // The label's text contains its line breaks, including those made by wrapping, so
        // splitting at them counts the lines shown.
        QCOMPARE(shown.split(QLatin1Char('\n')).size(), lines);
        QCOMPARE(shown.endsWith(QChar(0x2026)), cut);
        // Every line shown fits the label.
        for (const QString& line : shown.split(QLatin1Char('\n'))) {
            QVERIFY2(label->fontMetrics().horizontalAdvance(line) <= label->contentsRect().width(),
                     qPrintable(line));
        }
        // A label lower than its lines would clip the last one even though the text is right.
        QVERIFY(label->height() >= lines * label->fontMetrics().lineSpacing());
        // Its separators are read as the line breaks they show as.
        QString read = prompt;
        read.replace(QChar(0x2029), QLatin1Char('\n'));
        // The accessible name keeps the whole prompt, also when the visible text is cut.
        QCOMPARE(label->accessibleName(), read);
    }

    void cardsAreBuiltAsTheyScrollIntoView()
    {
        std::vector<Task> many;
        for (int index = 0; index < 80; ++index) {
            many.push_back({"t" + std::to_string(index), "writer"});
        }
        PageHarness h;
        installScheduled(h, many);
        h.selectProfile(QStringLiteral("writer"));
        h.show(AppDestination::scheduledTasks, QSize(800, 500));
        auto* list = h.find<QWidget>(QStringLiteral("scheduledTaskCards"));
        // Counts built cards whether visible or not, unlike shownCards().
        auto builtCount = [&] {
            int count = 0;
            for (QWidget* child : list->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                count += child->objectName().startsWith(QStringLiteral("scheduledTask.")) ? 1 : 0;
            }
            return count;
        };
        const int first = builtCount();
        // The bound is loose because the number built depends on card height: some cards, but
        // fewer than half of the 80.
        QVERIFY2(first > 0 && first < 40, qPrintable(QString::number(first)));
        // Kept to compare the pointer later, which tells a kept card from a rebuilt one with the
        // same name.
        QWidget* top = card(h, QStringLiteral("t0"));

        // Scrolling to the end builds the rest, a screenful at a time, in the state's order.
        QScrollBar* bar = h.page()->findChild<QScrollArea*>()->verticalScrollBar();
        // Building more cards moves the end of the scroll range, so the maximum is read again each
        // round. The limit of 40 rounds makes a page that stops building fail at the count below
        // instead of looping forever.
        for (int round = 0; round < 40 && builtCount() < 80; ++round) {
            bar->setValue(bar->maximum());
            h.settle();
        }
        QCOMPARE(builtCount(), 80);
        QCOMPARE(shownCards(h).front(), QStringLiteral("t0"));
        QCOMPARE(shownCards(h).back(), QStringLiteral("t79"));
        // Built cards stay across an install.
        installScheduled(h, many);
        QCOMPARE(card(h, QStringLiteral("t0")), top);
        QCOMPARE(builtCount(), 80);
    }

    void theSwitchSendsTheTaskAsDrawn()
    {
        PageHarness h;
        installScheduled(h, sampleTasks());
        h.selectProfile(QStringLiteral("writer"));
        h.show(AppDestination::scheduledTasks);
        auto* toggle =
            card(h, QStringLiteral("t1"))->findChild<ToggleSwitch*>(QStringLiteral("enabled"));
        // The update is scripted to fail, so the stored task stays enabled.
        h.actions.script(CoreMethod::scheduledTaskUpdate, {ActionHarness::failure("x", "y")});
        h.flip(toggle);
        h.flip(toggle);
        // Controlled: still the stored value, and each flip asked again for the same one.
        QVERIFY(toggle->isOn());
        // The request carries the whole task, not just the changed flag. t1 has no workspace key
        // in the state, yet is sent with an explicit null.
        const QString expected = ActionHarness::expected(
            CoreMethod::scheduledTaskUpdate,
            R"({"taskId":"t1","accessProfileId":"writer","workspaceId":null,"title":"Task t1",
                "prompt":"Prompt of t1","enabled":false,
                "schedule":{"rrule":"FREQ=MONTHLY;BYMONTHDAY=15",
                            "dtstart":"2026-01-02T08:00:00Z","timezone":"Europe/Berlin"}})");
        QCOMPARE(h.actions.exchange(), (QStringList{expected, expected}));
    }

    void trashAsksThenRemoves()
    {
        PageHarness h;
        installScheduled(h, sampleTasks());
        h.selectProfile(QStringLiteral("writer"));
        h.show(AppDestination::scheduledTasks);
        std::vector<Task> remaining = sampleTasks();
        remaining.erase(remaining.begin());
        // Prepared but not installed: the page keeps showing t3 until the core's state is read
        // again after the removal.
        h.actions.stateJSON = stateWith(remaining);
        // Gives the open confirmation, or null when none appeared. The click returns while the box
        // is still open.
        const auto pressTrash = [&] {
            h.click(
                card(h, QStringLiteral("t3"))->findChild<QToolButton*>(QStringLiteral("remove")));
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            return box;
        };
        const auto answer = [&](QMessageBox* box, const QString& title) {
            for (QAbstractButton* button : box->buttons()) {
                if (button->text() == title) {
                    h.click(button);
                    h.settle();
                    // Leaves the loop at once, since the box and its buttons may be gone after the
                    // events have run.
                    return true;
                }
            }
            return false;
        };
        // Cancelled: nothing is sent.
        QMessageBox* box = pressTrash();
        QVERIFY(box);
        QCOMPARE(box->text(), QStringLiteral("Delete Task t3?"));
        box->reject();
        h.settle();
        QVERIFY(h.actions.exchange().isEmpty());
        // Confirmed: removed.
        box = pressTrash();
        QVERIFY(box);
        QVERIFY(answer(box, QStringLiteral("Delete")));
        // The cancelled attempt sent nothing, so these two are all the requests: the removal, then
        // the read that brings the new list.
        QCOMPARE(h.actions.exchange(),
                 (QStringList{
                     ActionHarness::expected(CoreMethod::scheduledTaskRemove, R"({"taskId":"t3"})"),
                     ActionHarness::expected(CoreMethod::coreStateGet, "{}")}));
        QCOMPARE(shownCards(h), (QStringList{"t1", "t2"}));
        QCOMPARE(h.model().statusMessage(), QStringLiteral("Scheduled task removed."));
    }

    void editAndNewOpenTheEditor()
    {
        PageHarness h;
        installScheduled(h, sampleTasks());
        h.selectProfile(QStringLiteral("writer"));
        h.show(AppDestination::scheduledTasks);
        // The cast is unchecked and relies on the scheduled tasks page having just been shown.
        auto* view = static_cast<ScheduledTasksView*>(h.page());
        h.click(card(h, QStringLiteral("t3"))->findChild<QPushButton*>(QStringLiteral("edit")));
        ScheduledTaskEditor* editor = view->editor();
        QVERIFY(editor);
        QVERIFY(editor->isVisible());
        QCOMPARE(editor->windowModality(), Qt::WindowModal);
        QCOMPARE(editor->titleField()->text(), QStringLiteral("Task t3"));
        QCOMPARE(editor->form().workspaceID, QStringLiteral("w1"));
        h.click(editor->cancelButton());
        // The editor is expected to be gone only after pending events have run.
        h.settle();
        QVERIFY(!view->editor());

        h.click(h.find<QPushButton>(QStringLiteral("newScheduledTask")));
        QVERIFY(view->editor());
        // No task behind the editor is what tells a new one from an edit.
        QVERIFY(!view->editor()->task());
        QCOMPARE(view->editor()->titleField()->text(), QString());
    }
};

// The class has Q_OBJECT in a .cpp file, so the moc include below must come after its definition.
QUORVEL_QTEST_SUITE(ScheduledTasksViewTest)
#include "test_scheduled_tasks_view.moc"
