// The scheduled task editor over the real model and a scripted core: what it loads from a task,
// what create and update send (compared as parsed JSON), and how it keeps the form on failure.

#include "app/operations/ScheduledTaskEditor.h"

#include "app/model/tests/support/ActionHarness.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/AppStyle.h"
#include "app/ui/ComputerTimeZone.h"
#include "app/ui/Sheets.h"
#include "app/ui/ValueStepper.h"
#include "app/ui/tests/support/PageHarness.h"
#include "app/ui/tests/support/Questions.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QDateTimeEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSet>
#include <QTest>
#include <QTimeZone>
#include <QToolButton>

#include <boost/json.hpp>

using namespace quorvel::app;
using quorvel::app::operations::ScheduledTaskEditor;
using quorvel::app::operations::ScheduleFrequency;
using quorvel::app::testing::ActionHarness;
using quorvel::app::testing::StateFixture;
using quorvel::app::ui::testing::PageHarness;
using quorvel::core_client::CoreMethod;
using quorvel::core_client::JSONValue;

namespace {

// 2026-05-04T10:15:42.5Z: the fixed "now" of these tests.
std::chrono::system_clock::time_point fixedNow()
{
    using namespace std::chrono;
    // The seconds and the half second are there on purpose. A first run taken from this clock has
    // to come out as 10:15:00Z, so a test that expects that value also proves that everything
    // below the minute is dropped.
    return sys_days(year(2026) / May / 4) + hours(10) + minutes(15) + seconds(42) +
           milliseconds(500);
}

// "writer" holds w1 and w2; "other" holds nothing.
StateFixture sampleState()
{
    // "w3" is in the state but granted to neither profile, which lets a test tell a workspace that
    // exists from one a profile may use. "other" gets no name, so its label falls back to its ID,
    // while "writer" is shown as "Writer".
    StateFixture fixture;
    fixture.workspaces = {{"w1", "Site"}, {"w2", "App"}, {"w3", "Docs"}};
    StateFixture::Profile writer{"writer", {}, {}, {}, {}};
    writer.workspaceIDs = {"w1", "w2"};
    writer.name = "Writer";
    StateFixture::Profile other{"other", {}, {}, {}, {}};
    fixture.profiles = {writer, other};
    return fixture;
}

// The stored task a test starts from, with defaults that form a valid daily task. A test changes
// just the fields it is about, so the expected JSON of an untouched task is nearly the same
// throughout the suite.
struct StoredTask
{
    std::string id = "t1";
    std::string profileID = "writer";
    // Left empty, the task has no workspace, and an update then sends "workspaceId":null.
    std::optional<std::string> workspaceID;
    std::string title = "Digest";
    std::string prompt = "Summarise the day";
    bool enabled = true;
    std::string rrule = "FREQ=DAILY;INTERVAL=1";
    // In January Berlin is one hour ahead of UTC, so the picker shows this start as 09:00.
    std::string dtstart = "2026-01-02T08:00:00Z";
    std::string timezone = "Europe/Berlin";
};

// Turns the test's plain values into the record the editor loads. The strings go in unchecked, so
// a test can store a rule or a start that the form cannot show.
quorvel::core_client::ScheduledTask record(const StoredTask& stored)
{
    quorvel::core_client::ScheduledTask task;
    task.id = stored.id;
    task.accessProfileId = stored.profileID;
    task.workspaceId = stored.workspaceID;
    task.title = stored.title;
    task.prompt = stored.prompt;
    task.enabled = stored.enabled;
    // Filled by position: rule, start, zone. All three come from strings, so a wrong order would
    // still compile.
    task.schedule = {stored.rrule, stored.dtstart, stored.timezone};
    return task;
}

// A window with the sample state installed and one profile selected in the sidebar. Each test
// builds its own, so the requests recorded in one test do not count in another.
struct Fixture
{
    PageHarness h;

    explicit Fixture(const QString& selected = QStringLiteral("writer"))
    {
        // The harness and the editor, through its options in open(), get the same fixed clock, so
        // neither depends on the day the tests run.
        h.now = fixedNow;
        h.installState(sampleState());
        // An empty name leaves the sidebar without a selection, the case in which a new task has
        // no profile to belong to.
        if (!selected.isEmpty()) {
            h.selectProfile(selected);
        }
        h.window()->show();
    }

    // Opens the sheet and lets it settle. Without a stored task it is a sheet that creates; with
    // one it is a sheet that updates that task. A target names the profile for a new task in place
    // of the one selected in the sidebar.
    ScheduledTaskEditor* open(std::optional<StoredTask> stored,
                              std::optional<QString> target = std::nullopt)
    {
        ScheduledTaskEditor::Options options;
        options.model = &h.model();
        if (stored) {
            options.task = record(*stored);
        }
        options.targetProfileID = std::move(target);
        options.now = fixedNow;
        // The window is the parent and so owns the sheet. Tests that close it hold it by QPointer,
        // because the sheet may be deleted by then.
        auto* editor = new ScheduledTaskEditor(std::move(options), h.window());
        ui::openSheet(editor);
        h.settle();
        return editor;
    }

    // Types through key events after selecting all, so the new text replaces a loaded prompt
    // instead of being added to it.
    void typePrompt(ScheduledTaskEditor* editor, const QString& text)
    {
        editor->promptField()->selectAll();
        QTest::keyClicks(editor->promptField(), text);
    }
};

// Builds the expected entry with the harness's own helper, in the form exchange() lists its calls,
// so the two can be compared directly. The line breaks and indents in the JSON of the tests do not
// matter.
QString created(const char* paramsJSON)
{
    return ActionHarness::expected(CoreMethod::scheduledTaskCreate, paramsJSON);
}

// The counterpart of created() for a sheet opened on a stored task.
QString updated(const char* paramsJSON)
{
    return ActionHarness::expected(CoreMethod::scheduledTaskUpdate, paramsJSON);
}

} // namespace

// The tests drive the sheet through its widgets and then compare the requests recorded by the
// harness. A slot ending in _data supplies the rows for the slot of the same name, which runs once
// for each row with a fresh Fixture.
class ScheduledTaskEditorTest final : public QObject
{
    Q_OBJECT

private slots:
    // This computer's zone is UTC here, wherever the tests run.
    void initTestCase() { ui::setComputerTimeZone(QTimeZone("UTC")); }
    // The zone is set outside this object and would outlast the suite. A default-constructed
    // QTimeZone is an invalid one, so UTC does not stay pinned for whatever runs next in the
    // process.
    void cleanupTestCase() { ui::setComputerTimeZone(QTimeZone()); }

    // Save needs both a title and a prompt: it is still disabled after the title alone and enabled
    // once the prompt is there.
    void aNewTaskSavesTheDefaults()
    {
        Fixture f;
        ScheduledTaskEditor* editor = f.open(std::nullopt);
        QCOMPARE(editor->saveButton()->text(), QStringLiteral("Create"));
        QCOMPARE(editor->profileLabel()->text(), QStringLiteral("Writer"));
        QCOMPARE(editor->timezoneField()->text(), QStringLiteral("UTC"));
        QVERIFY(!editor->saveButton()->isEnabled());
        f.h.type(editor->titleField(), QStringLiteral("  Digest "));
        QVERIFY(!editor->saveButton()->isEnabled());
        f.typePrompt(editor, QStringLiteral("Summarise"));
        QVERIFY(editor->saveButton()->isEnabled());
        // Cleared by Qt if the sheet is deleted when it closes, which makes the last check of this
        // test valid whether the sheet is deleted or just hidden.
        QPointer<ScheduledTaskEditor> guard(editor);
        f.h.click(editor->saveButton());
        // The title goes with its spaces as typed, 10:15:42.5 becomes 10:15:00Z, and a create
        // without a workspace leaves the key out, where an update sends null.
        QCOMPARE(f.h.actions.exchange().value(0),
                 created(R"({"accessProfileId":"writer","title":"  Digest ",
                     "prompt":"Summarise","enabled":true,
                     "schedule":{"rrule":"FREQ=DAILY;INTERVAL=1",
                                 "dtstart":"2026-05-04T10:15:00Z","timezone":"UTC"}})"));
        QVERIFY(!guard || !guard->isVisible());
    }

    // The picker holds the wall-clock time of the task's zone. Its value is marked as UTC merely
    // as a carrier, and the conversion to a real instant happens when the task is sent.
    void anEditedFirstRunIsTheMinuteShown()
    {
        Fixture f;
        ScheduledTaskEditor* editor = f.open(StoredTask{});
        // 08:00Z on the clock of Berlin, where the task runs (the tests run in UTC).
        QCOMPARE(editor->firstRunPicker()->time(), QTime(9, 0));
        QCOMPARE(editor->firstRunPicker()->date(), QDate(2026, 1, 2));
        // As the owner's edit arrives from the picker: 09:45 in Berlin in summer is 07:45Z.
        editor->firstRunPicker()->setDateTime(
            QDateTime(QDate(2026, 6, 1), QTime(9, 45, 42), Qt::UTC));
        f.h.click(editor->saveButton());
        // Besides the two hours taken off for Berlin's summer time, the 42 seconds of the picker's
        // value are gone: the request says 07:45:00Z, the minute the owner saw.
        QCOMPARE(f.h.actions.exchange().value(0),
                 updated(R"({"taskId":"t1","accessProfileId":"writer","workspaceId":null,
                     "title":"Digest","prompt":"Summarise the day","enabled":true,
                     "schedule":{"rrule":"FREQ=DAILY;INTERVAL=1",
                                 "dtstart":"2026-06-01T07:45:00Z","timezone":"Europe/Berlin"}})"));
    }

    // A time the first run's day skips (02:30 on the day New York goes from 02:00 to 03:00) has
    // no instant: the sheet says so before saving, sends it as typed with the offset before the
    // change (the instant of 03:30 that day), and reopens on the time typed, so later runs stay
    // at 02:30. A time skipped only later says which day, and a zone with no change says nothing.
    void aTimeTheDaySkipsKeepsTheTimeTyped_data()
    {
        // The typed value is built as UTC because UTC has no clock changes. In a zone that skips
        // the time, a QDateTime could not hold 02:30 as it stands.
        QTest::addColumn<QString>("zone");
        QTest::addColumn<QDateTime>("typed");
        QTest::addColumn<QString>("note");
        QTest::addColumn<QString>("dtstart");
        // 02:30 at -05:00 is 07:30Z, which a New York clock shows as 03:30 once it has gone
        // forward to -04:00. That is the 03:30 in the note.
        QTest::newRow("the first run's day skips the time")
            << "America/New_York" << QDateTime(QDate(2027, 3, 14), QTime(2, 30), Qt::UTC)
            << "02:30 does not exist on 14 March 2027 in America/New_York: the clocks go forward "
               "then. The first run is at 03:30 that day; later runs stay at 02:30."
            << "2027-03-14T02:30:00-05:00";
        // The first run on 1 March does exist and goes as a plain instant: 02:30 plus five hours
        // is 07:30Z. The note still appears, because the daily rule reaches 14 March, and its
        // wording speaks of a run due that day instead of the first run.
        QTest::newRow("a later day skips the time")
            << "America/New_York" << QDateTime(QDate(2027, 3, 1), QTime(2, 30), Qt::UTC)
            << "02:30 does not exist on 14 March 2027 in America/New_York: the clocks go forward "
               "then. A run due that day at 02:30 is at 03:30."
            << "2027-03-01T07:30:00Z";
        // The same case with an offset ahead of UTC: 02:15 at +01:00 is 01:15Z, which Berlin shows
        // as 03:15 after the change.
        QTest::newRow("Berlin skips 02:00 to 03:00 at the end of March")
            << "Europe/Berlin" << QDateTime(QDate(2027, 3, 28), QTime(2, 15), Qt::UTC)
            << "02:15 does not exist on 28 March 2027 in Europe/Berlin: the clocks go forward "
               "then. The first run is at 03:15 that day; later runs stay at 02:15."
            << "2027-03-28T02:15:00+01:00";
        // An empty note means that the label must stay hidden. 02:30 less five and a half hours is
        // 21:00Z on the day before, so the date changes as well.
        QTest::newRow("Kolkata never changes its clocks")
            << "Asia/Kolkata" << QDateTime(QDate(2027, 3, 14), QTime(2, 30), Qt::UTC) << ""
            << "2027-03-13T21:00:00Z";
    }

    // Goes round the whole way: type the time, read the note, save, then open a second sheet on
    // exactly the start and zone that were sent.
    void aTimeTheDaySkipsKeepsTheTimeTyped()
    {
        QFETCH(QString, zone);
        QFETCH(QDateTime, typed);
        QFETCH(QString, note);
        QFETCH(QString, dtstart);
        Fixture f;
        ScheduledTaskEditor* editor = f.open(std::nullopt);
        f.h.type(editor->titleField(), QStringLiteral("Digest"));
        f.typePrompt(editor, QStringLiteral("Summarise"));
        f.h.type(editor->timezoneField(), zone);
        editor->firstRunPicker()->setDateTime(typed);
        f.h.settle();
        QCOMPARE(editor->skippedTimeNote()->isVisible(), !note.isEmpty());
        if (!note.isEmpty()) {
            QCOMPARE(editor->skippedTimeNote()->text(), note);
        }
        f.h.click(editor->saveButton());
        // The two-argument arg() fills both places in one pass, so nothing in the first value can
        // be taken for the place of the second.
        const QString schedule = QStringLiteral(R"({"rrule":"FREQ=DAILY;INTERVAL=1",
            "dtstart":"%1","timezone":"%2"})")
                                     .arg(dtstart, zone);
        // The schedule is set into the outer object as JSON, not as a quoted string. The buffer
        // behind qPrintable lives until the end of this statement, so it has to be used within the
        // call.
        QCOMPARE(f.h.actions.exchange().value(0),
                 created(qPrintable(QStringLiteral(R"({"accessProfileId":"writer",
                     "title":"Digest","prompt":"Summarise","enabled":true,"schedule":%1})")
                                        .arg(schedule))));

        StoredTask stored;
        stored.dtstart = dtstart.toStdString();
        stored.timezone = zone.toStdString();
        ScheduledTaskEditor* reopened = f.open(stored);
        // The offset in the stored start is what makes this work. Read as an instant alone, 02:30
        // at -05:00 would come back as 03:30, and later runs would move by an hour.
        QCOMPARE(reopened->firstRunPicker()->dateTime(), typed);
        QCOMPARE(reopened->skippedTimeNote()->isVisible(), !note.isEmpty());
        // Loading a skipped time must not count as a change, or Escape would ask about edits
        // nobody made.
        QVERIFY(!reopened->hasEdits());
    }

    // The note about a skipped time is a sentence under the whole form, not a narrow column
    // beside the labels: it reaches from the labels' edge to the fields' edge, over a wide window
    // and a narrow one.
    void theSkippedTimeNoteTakesTheFormsWidth_data()
    {
        // The width of the window under the sheet, not of the sheet itself.
        QTest::addColumn<int>("windowWidth");
        QTest::newRow("1280 px") << 1280;
        QTest::newRow("600 px") << 600;
    }

    void theSkippedTimeNoteTakesTheFormsWidth()
    {
        QFETCH(int, windowWidth);
        Fixture f;
        f.h.window()->resize(windowWidth, 800);
        ScheduledTaskEditor* editor = f.open(std::nullopt);
        f.h.type(editor->timezoneField(), QStringLiteral("America/New_York"));
        // A zone and a time that together give a skipped time; without both the note would be
        // hidden and have no place to measure.
        editor->firstRunPicker()->setDateTime(QDateTime(QDate(2027, 3, 14), QTime(2, 30), Qt::UTC));
        f.h.settle();
        QLabel* note = editor->skippedTimeNote();
        QVERIFY(note->isVisible());
        // Both rectangles are mapped to the sheet's coordinates, since the two widgets need not
        // share a parent and their own positions could not be compared.
        const QRect noteRect(note->mapTo(editor, QPoint()), note->size());
        const QRect fieldRect(editor->titleField()->mapTo(editor, QPoint()),
                              editor->titleField()->size());
        QCOMPARE(noteRect.right(), fieldRect.right());
        // From the labels' edge: the form's left margin, where the "Title" label starts.
        QVERIFY2(noteRect.left() < fieldRect.left(),
                 qPrintable(QStringLiteral("the note starts at %1, the fields at %2")
                                .arg(noteRect.left())
                                .arg(fieldRect.left())));
        // Every line of it shows whole.
        QVERIFY(note->height() >= note->heightForWidth(note->width()));
        // A long sentence could also get its room by widening the sheet. In the 600 px window this
        // makes sure that it wraps instead.
        QVERIFY(editor->width() <= windowWidth);
    }

    // The first run is the wall-clock time typed, in the zone typed, whichever is typed first,
    // and not this computer's (UTC here).
    void theFirstRunIsTheTimeTypedInTheZoneTyped_data()
    {
        QTest::addColumn<QString>("zone");
        QTest::addColumn<QDate>("day");
        QTest::addColumn<bool>("zoneFirst");
        QTest::addColumn<QString>("dtstart");
        // In winter New York is five hours behind UTC: 09:00 becomes 14:00Z.
        QTest::newRow("New York in winter")
            << "America/New_York" << QDate(2026, 12, 21) << false << "2026-12-21T14:00:00Z";
        // In summer it is four hours behind, so the same 09:00 becomes 13:00Z. The offset has to
        // be that of the day of the run, not that of today.
        QTest::newRow("New York in summer, zone typed first")
            << "America/New_York" << QDate(2026, 7, 1) << true << "2026-07-01T13:00:00Z";
        // On 20 March 2027 New York has already gone forward, on the 14th, while Berlin does so on
        // the 28th. This row needs -04:00 and the next one still +01:00, so a rule shared by both
        // zones would fail one of them.
        QTest::newRow("New York between the two clock changes")
            << "America/New_York" << QDate(2027, 3, 20) << false << "2027-03-20T13:00:00Z";
        QTest::newRow("Berlin between the two clock changes")
            << "Europe/Berlin" << QDate(2027, 3, 20) << true << "2027-03-20T08:00:00Z";
        QTest::newRow("Kolkata, a half-hour offset")
            << "Asia/Kolkata" << QDate(2026, 12, 21) << false << "2026-12-21T03:30:00Z";
        // The unknown name is still sent as typed. Just the reading of 09:00 falls back to this
        // computer's zone, which is UTC here, so it stays 09:00Z.
        QTest::newRow("a zone this computer does not know reads as its own")
            << "Nowhere/Special" << QDate(2026, 12, 21) << false << "2026-12-21T09:00:00Z";
    }

    // Enters the zone before or after the time, as the row says, and expects the same request
    // either way.
    void theFirstRunIsTheTimeTypedInTheZoneTyped()
    {
        QFETCH(QString, zone);
        QFETCH(QDate, day);
        QFETCH(bool, zoneFirst);
        QFETCH(QString, dtstart);
        Fixture f;
        ScheduledTaskEditor* editor = f.open(std::nullopt);
        f.h.type(editor->titleField(), QStringLiteral("Digest"));
        f.typePrompt(editor, QStringLiteral("Summarise"));
        // Selects all first, as a new sheet already has this computer's zone in the field and the
        // keys would otherwise be added to it.
        const auto typeZone = [&] {
            editor->timezoneField()->selectAll();
            QTest::keyClicks(editor->timezoneField(), zone);
        };
        if (zoneFirst) {
            typeZone();
        }
        editor->firstRunPicker()->setDateTime(QDateTime(day, QTime(9, 0), Qt::UTC));
        if (!zoneFirst) {
            typeZone();
        }
        // A change of zone keeps the time shown and moves the instant behind it. If it kept the
        // instant, typing the zone last would turn 09:00 into another hour.
        QCOMPARE(editor->firstRunPicker()->time(), QTime(9, 0));
        f.h.click(editor->saveButton());
        const QString expected =
            QStringLiteral(R"({"accessProfileId":"writer","title":"Digest","prompt":"Summarise",
                "enabled":true,"schedule":{"rrule":"FREQ=DAILY;INTERVAL=1","dtstart":"%1",
                "timezone":"%2"}})")
                .arg(dtstart, zone);
        QCOMPARE(f.h.actions.exchange().value(0), created(expected.toUtf8().constData()));
    }

    // The zone is picked from the zones this computer knows, each with its offset: typing any
    // part of a name, in any case, lists the zones holding it, and the one picked is saved by
    // its identifier.
    void theZoneIsPickedFromASearchableList_data()
    {
        // What is typed, the one entry that must then be listed, and the identifier that is saved.
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("offered");
        QTest::addColumn<QString>("zone");
        QTest::newRow("the middle of a name, in lower case") << "kolk"
                                                             << "Asia/Kolkata (UTC+05:30)"
                                                             << "Asia/Kolkata";
        // The entry shows -04:00, the summer offset that fits the fixed now in May, although the
        // test sets a first run in December. The saved start nevertheless uses December's -05:00.
        QTest::newRow("a city with an underscore, in capitals") << "NEW_Y"
                                                                << "America/New_York (UTC-04:00)"
                                                                << "America/New_York";
        // The typed part spans the slash between region and city, and the offset is one that is
        // not a whole or half hour.
        QTest::newRow("the region") << "australia/eucl"
                                    << "Australia/Eucla (UTC+08:45)"
                                    << "Australia/Eucla";
    }

    // Chooses a zone as a user would, with the keyboard alone: type a part, wait for the list,
    // move down and accept.
    void theZoneIsPickedFromASearchableList()
    {
        QFETCH(QString, typed);
        QFETCH(QString, offered);
        QFETCH(QString, zone);
        Fixture f;
        ScheduledTaskEditor* editor = f.open(std::nullopt);
        // The field can take the keyboard focus, and its list can open, once the sheet is the
        // active window, so the test waits for that before it types.
        editor->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(editor));
        // Found by its object name and then cast, so a control of another kind under this name
        // fails at the check below instead of being used as a combo box.
        auto* picker =
            qobject_cast<QComboBox*>(editor->findChild<QWidget*>(QStringLiteral("timezone")));
        QVERIFY(picker);
        QVERIFY(picker->isEditable());
        QVERIFY(picker->findText(offered) >= 0);
        f.h.type(editor->titleField(), QStringLiteral("Digest"));
        f.typePrompt(editor, QStringLiteral("Summarise"));
        editor->firstRunPicker()->setDateTime(QDateTime(QDate(2026, 12, 21), QTime(9, 0), Qt::UTC));

        picker->setFocus(Qt::TabFocusReason);
        picker->lineEdit()->selectAll();
        QTest::keyClicks(picker->lineEdit(), typed);
        QCompleter* completer = picker->completer();
        QVERIFY(completer);
        // The list need not be up when the key events return, so this check is repeated until it
        // is visible or the time runs out.
        QTRY_VERIFY(completer->popup()->isVisible());
        QStringList listed;
        // The completion model holds just the rows that match what was typed, unlike the picker's
        // own model with its whole list of zones.
        for (int row = 0; row < completer->completionModel()->rowCount(); ++row) {
            listed.append(completer->completionModel()->index(row, 0).data().toString());
        }
        QCOMPARE(listed, QStringList{offered});
        // The keys go to the list, which has the keyboard while it is open. Down moves to the
        // single row and Return accepts it.
        QTest::keyClick(completer->popup(), Qt::Key_Down);
        QTest::keyClick(completer->popup(), Qt::Key_Return);
        f.h.settle();
        // The field ends up with the bare identifier. The offset belongs to the entry in the list
        // and must not reach the request.
        QCOMPARE(editor->timezoneField()->text(), zone);
        QCOMPARE(editor->firstRunPicker()->time(), QTime(9, 0));
        f.h.click(editor->saveButton());
        // The start is worked out by Qt from the row's zone instead of written out: 09:00 on 21
        // December is 03:30Z for Kolkata, 14:00Z for New York and 00:15Z for Eucla.
        const QString expected =
            QStringLiteral(R"({"accessProfileId":"writer","title":"Digest","prompt":"Summarise",
                "enabled":true,"schedule":{"rrule":"FREQ=DAILY;INTERVAL=1","dtstart":"%1",
                "timezone":"%2"}})")
                .arg(QDateTime(QDate(2026, 12, 21), QTime(9, 0), QTimeZone(zone.toUtf8()))
                         .toUTC()
                         .toString(Qt::ISODate),
                     zone);
        QCOMPARE(f.h.actions.exchange().value(0), created(expected.toUtf8().constData()));
    }

    // The sidebar has "writer" selected, yet the sheet opened with a target shows and sends
    // "other".
    void theTargetProfileBeatsTheSidebar()
    {
        Fixture f;
        ScheduledTaskEditor* editor = f.open(std::nullopt, QStringLiteral("other"));
        QCOMPARE(editor->profileLabel()->text(), QStringLiteral("other"));
        // The single entry is "No workspace", as this profile has been granted none.
        QCOMPARE(editor->workspacePicker()->count(), 1);
        f.h.type(editor->titleField(), QStringLiteral("Weekly review"));
        f.typePrompt(editor, QStringLiteral("Review"));
        f.h.pick(editor->repeatsPicker(), QStringLiteral("Weekly"));
        editor->intervalStepper()->upButton()->click();
        QCOMPARE(editor->intervalLabel()->text(), QStringLiteral("Every 2 weeks"));
        f.h.pick(editor->dayPicker(), QStringLiteral("Thursday"));
        f.h.click(editor->saveButton());
        // 4 May 2026 is a Monday, and the start stays there although the rule asks for Thursdays:
        // picking a day changes the rule, not the first run.
        QCOMPARE(f.h.actions.exchange().value(0),
                 created(R"({"accessProfileId":"other","title":"Weekly review",
                     "prompt":"Review","enabled":true,
                     "schedule":{"rrule":"FREQ=WEEKLY;INTERVAL=2;BYDAY=TH",
                                 "dtstart":"2026-05-04T10:15:00Z","timezone":"UTC"}})"));
    }

    // Title and prompt are filled in, so the missing profile is the one thing left that can keep
    // Save disabled.
    void withoutAProfileNothingSaves()
    {
        Fixture f{QString()};
        ScheduledTaskEditor* editor = f.open(std::nullopt);
        QCOMPARE(editor->profileLabel()->text(), QStringLiteral("No profile selected"));
        f.h.type(editor->titleField(), QStringLiteral("Digest"));
        f.typePrompt(editor, QStringLiteral("Summarise"));
        QVERIFY(!editor->saveButton()->isEnabled());
        // Calls submit() past the disabled button, since the check has to hold there too and not
        // just in the button's state.
        editor->submit();
        f.h.settle();
        QVERIFY(f.h.actions.exchange().isEmpty());

        // A task whose profile has gone is the same.
        StoredTask orphan;
        // An ID that is not in the installed state. The sheet must treat it as no profile and not
        // put another one in its place.
        orphan.profileID = "gone";
        ScheduledTaskEditor* other = f.open(orphan);
        QCOMPARE(other->profileLabel()->text(), QStringLiteral("No profile selected"));
        QVERIFY(!other->saveButton()->isEnabled());
    }

    void updatesSendTheTaskAsLoaded_data()
    {
        // An empty workspaceID in a row stands for a task without one, which is sent as null.
        QTest::addColumn<QString>("dtstart");
        QTest::addColumn<QString>("workspaceID");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("expected");
        // 08:00 at +02:00 is the instant 06:00Z. The offset of a stored start is read but not
        // kept, and the zone of the task stays Berlin.
        QTest::newRow("an offset start goes as UTC")
            << "2026-01-02T08:00:00+02:00"
            << "w1" << true << R"({"taskId":"t1","accessProfileId":"writer","workspaceId":"w1",
                   "title":"Digest","prompt":"Summarise the day","enabled":true,
                   "schedule":{"rrule":"FREQ=DAILY;INTERVAL=1",
                               "dtstart":"2026-01-02T06:00:00Z","timezone":"Europe/Berlin"}})";
        QTest::newRow("a fraction is dropped, a disabled task stays so")
            << "2026-01-02T08:00:00.987654Z"
            << "" << false << R"({"taskId":"t1","accessProfileId":"writer","workspaceId":null,
                   "title":"Digest","prompt":"Summarise the day","enabled":false,
                   "schedule":{"rrule":"FREQ=DAILY;INTERVAL=1",
                               "dtstart":"2026-01-02T08:00:00Z","timezone":"Europe/Berlin"}})";
        // Without an offset the start names no instant, so the sheet falls back to the fixed now,
        // cut to the minute, instead of guessing a zone for it.
        QTest::newRow("a start without offset is no date: now")
            << "2026-01-02T08:00:00"
            << "" << true << R"({"taskId":"t1","accessProfileId":"writer","workspaceId":null,
                   "title":"Digest","prompt":"Summarise the day","enabled":true,
                   "schedule":{"rrule":"FREQ=DAILY;INTERVAL=1",
                               "dtstart":"2026-05-04T10:15:00Z","timezone":"Europe/Berlin"}})";
        // "w3" exists but "writer" does not hold it. Saving must not quietly take the task out of
        // its workspace just because the picker cannot list it.
        QTest::newRow("a workspace no longer granted is sent again")
            << "2026-01-02T08:00:00Z"
            << "w3" << true << R"({"taskId":"t1","accessProfileId":"writer","workspaceId":"w3",
                   "title":"Digest","prompt":"Summarise the day","enabled":true,
                   "schedule":{"rrule":"FREQ=DAILY;INTERVAL=1",
                               "dtstart":"2026-01-02T08:00:00Z","timezone":"Europe/Berlin"}})";
    }

    // Opens a stored task and saves it without touching a field, so whatever differs from the
    // stored values comes from loading and sending alone.
    void updatesSendTheTaskAsLoaded()
    {
        QFETCH(QString, dtstart);
        QFETCH(QString, workspaceID);
        QFETCH(bool, enabled);
        QFETCH(QString, expected);
        // The sidebar is on another profile than the task's, so the label check below can tell
        // which of the two the sheet follows.
        Fixture f(QStringLiteral("other"));
        StoredTask stored;
        stored.dtstart = dtstart.toStdString();
        stored.enabled = enabled;
        if (!workspaceID.isEmpty()) {
            stored.workspaceID = workspaceID.toStdString();
        }
        ScheduledTaskEditor* editor = f.open(stored);
        QCOMPARE(editor->saveButton()->text(), QStringLiteral("Save"));
        // The task's profile, not the sidebar's.
        QCOMPARE(editor->profileLabel()->text(), QStringLiteral("Writer"));
        QStringList offered;
        for (int i = 0; i < editor->workspacePicker()->count(); ++i) {
            offered.append(editor->workspacePicker()->itemText(i));
        }
        // The same list is expected in each row, also in the one with "w3": an ungranted workspace
        // is kept for the request but not offered.
        QCOMPARE(offered, (QStringList{"No workspace", "Site", "App"}));
        f.h.click(editor->saveButton());
        QCOMPARE(f.h.actions.exchange().value(0), updated(expected.toUtf8().constData()));
    }

    // What the sheet does not edit follows the state installed while it is open: a task switched
    // off elsewhere stays off, and a workspace granted meanwhile is offered.
    void anOpenSheetFollowsTheEnabledAndTheWorkspacesOfLaterStates()
    {
        Fixture f;
        ScheduledTaskEditor* editor = f.open(StoredTask{});
        // Starts from the same sample state and grants "w3" as well, so the workspace list differs
        // from what the sheet was opened with.
        StateFixture later = sampleState();
        later.profiles.front().workspaceIDs = {"w1", "w2", "w3"};
        // A copy of the state's object, so the task list can be put in before the state is
        // installed.
        JSONValue::Object state = *later.json().objectValue();
        JSONValue::Array tasks;
        // The same task as in the open sheet except that it is switched off. The state uses names
        // such as access_profile_id, where the requests sent by the sheet use accessProfileId.
        tasks.push_back(JSONValue(JSONValue::Object{
            {"id", "t1"},
            {"access_profile_id", "writer"},
            {"title", "Digest"},
            {"prompt", "Summarise the day"},
            {"enabled", false},
            {"schedule", JSONValue(JSONValue::Object{{"rrule", "FREQ=DAILY;INTERVAL=1"},
                                                     {"dtstart", "2026-01-02T08:00:00Z"},
                                                     {"timezone", "Europe/Berlin"}})},
            {"created_at", "2026-01-01T00:00:00Z"},
            {"updated_at", "2026-01-03T00:00:00Z"}}));
        // Replaces a task list that may already be under this key; a plain insert would leave the
        // old one in place.
        state.insert_or_assign("scheduled_tasks", JSONValue(std::move(tasks)));
        f.h.actions.stateJSON = JSONValue(std::move(state));
        f.h.actions.installState();
        f.h.settle();
        QStringList offered;
        for (int i = 0; i < editor->workspacePicker()->count(); ++i) {
            offered.append(editor->workspacePicker()->itemText(i));
        }
        QCOMPARE(offered, (QStringList{"No workspace", "Site", "App", "Docs"}));
        f.h.click(editor->saveButton());
        // "enabled" is false here although the sheet was opened on an enabled task, while the
        // title, prompt and schedule are still those of the form.
        QCOMPARE(f.h.actions.exchange().value(0),
                 updated(R"({"taskId":"t1","accessProfileId":"writer","workspaceId":null,
                   "title":"Digest","prompt":"Summarise the day","enabled":false,
                   "schedule":{"rrule":"FREQ=DAILY;INTERVAL=1",
                               "dtstart":"2026-01-02T08:00:00Z","timezone":"Europe/Berlin"}})"));
    }

    // Values in a stored rule that the widgets cannot fully show must survive loading, and be lost
    // just where the owner changes them.
    void storedRulesLoadIntoTheWidgets()
    {
        Fixture f;
        StoredTask weekly;
        // Three oddities at once: the "RRULE:" prefix, an interval of zero, and "1MO", a Monday
        // with a number in front that matches no entry of the day list.
        weekly.rrule = "RRULE:FREQ=WEEKLY;INTERVAL=0;BYDAY=1MO";
        ScheduledTaskEditor* editor = f.open(weekly);
        QCOMPARE(editor->repeatsPicker()->currentText(), QStringLiteral("Weekly"));
        QCOMPARE(editor->intervalStepper()->value(), 0);
        QCOMPARE(editor->intervalLabel()->text(), QStringLiteral("Every 0 weeks"));
        // No day is selected, as showing plain Monday would claim something the rule does not say.
        QCOMPARE(editor->dayPicker()->currentIndex(), -1);
        QVERIFY(editor->dayPicker()->isVisible());
        QVERIFY(!editor->monthDayStepper()->isVisible());
        QVERIFY(!editor->ruleField()->isVisible());
        // The prefix is dropped, while the zero and "1MO" come back as stored.
        QCOMPARE(editor->form().recurrenceRule(),
                 QStringLiteral("FREQ=WEEKLY;INTERVAL=0;BYDAY=1MO"));
        // Stepping from the kept value, then the custom row and back.
        editor->intervalStepper()->upButton()->click();
        // One step up from the kept 0 gives 1, not 2, so the stepper starts from the stored value
        // and not from a corrected one. The label turns to the singular with it.
        QCOMPARE(editor->intervalLabel()->text(), QStringLiteral("Every 1 week"));
        f.h.pick(editor->repeatsPicker(), QStringLiteral("Custom"));
        QVERIFY(editor->ruleField()->isVisible());
        QVERIFY(!editor->intervalStepper()->isVisible());
        // Title and prompt are still filled in, so it is the change to Custom that makes the form
        // unfit to save.
        QVERIFY(!editor->saveButton()->isEnabled());
        f.h.pick(editor->repeatsPicker(), QStringLiteral("Weekly"));
        // The way through Custom and back keeps both the stepped interval and the day that the
        // list could not show.
        QCOMPARE(editor->form().recurrenceRule(),
                 QStringLiteral("FREQ=WEEKLY;INTERVAL=1;BYDAY=1MO"));

        StoredTask counted;
        // The frequency and interval alone would fit the daily widgets, but COUNT has no place
        // there. The whole rule goes to the text field, so the limit of five runs is not lost.
        counted.rrule = "FREQ=DAILY;INTERVAL=2;COUNT=5";
        ScheduledTaskEditor* custom = f.open(counted);
        QCOMPARE(custom->repeatsPicker()->currentText(), QStringLiteral("Custom"));
        QCOMPARE(custom->ruleField()->text(), QStringLiteral("FREQ=DAILY;INTERVAL=2;COUNT=5"));
        QVERIFY(custom->ruleField()->isVisible());

        StoredTask monthly;
        // No month has a day 45, yet it is shown and not clamped. The missing INTERVAL reads as 1.
        monthly.rrule = "FREQ=MONTHLY;BYMONTHDAY=45";
        ScheduledTaskEditor* month = f.open(monthly);
        QCOMPARE(month->monthDayStepper()->value(), 45);
        QCOMPARE(month->monthDayLabel()->text(), QStringLiteral("Day 45 of the month"));
        QCOMPARE(month->intervalLabel()->text(), QStringLiteral("Every 1 month"));
    }

    // After a refused save the sheet stays open, is no longer saving and still holds what was
    // typed, so the owner can correct it and try again.
    void aFailedSaveKeepsTheSheetAndEveryField()
    {
        Fixture f;
        StoredTask stored;
        // A frequency without a row of its own, so it sits in the custom rule field, which must
        // keep its text as well.
        stored.rrule = "FREQ=SECONDLY";
        ScheduledTaskEditor* editor = f.open(stored);
        f.h.type(editor->timezoneField(), QStringLiteral("Mars/Olympus"));
        // The answer has to be scripted before the click, as the click is what sends the request.
        f.h.actions.script(CoreMethod::scheduledTaskUpdate,
                           {ActionHarness::failure("invalid_timezone", "Unknown time zone")});
        f.h.click(editor->saveButton());
        QVERIFY(editor->isVisible());
        QVERIFY(!editor->isSaving());
        // The failure is reported through the model, as the code, a colon and the message.
        QCOMPARE(f.h.model().errorMessage(), QStringLiteral("invalid_timezone: Unknown time zone"));
        QCOMPARE(editor->timezoneField()->text(), QStringLiteral("Mars/Olympus"));
        QCOMPARE(editor->ruleField()->text(), QStringLiteral("FREQ=SECONDLY"));
        QCOMPARE(editor->titleField()->text(), QStringLiteral("Digest"));
        // The 09:00 shown for Berlin stays 09:00, read on this computer's clock for a zone it
        // does not know.
        QCOMPARE(f.h.actions.exchange(),
                 QStringList{updated(R"({"taskId":"t1","accessProfileId":"writer",
                     "workspaceId":null,"title":"Digest","prompt":"Summarise the day",
                     "enabled":true,"schedule":{"rrule":"FREQ=SECONDLY",
                     "dtstart":"2026-01-02T09:00:00Z","timezone":"Mars/Olympus"}})")});
    }

    // Escape closes an untouched sheet at once and asks before it drops what was typed.
    void escapeAsksBeforeDroppingWhatWasTyped()
    {
        Fixture f;
        QPointer<ScheduledTaskEditor> untouched = f.open(StoredTask{});
        QTest::keyClick(untouched->titleField(), Qt::Key_Escape);
        f.h.settle();
        // Closed without a question: a question would leave the sheet visible behind it.
        QVERIFY(!untouched || !untouched->isVisible());

        QPointer<ScheduledTaskEditor> editor = f.open(StoredTask{});
        f.h.type(editor->titleField(), QStringLiteral("Evening digest"));
        QVERIFY(editor->hasEdits());
        QTest::keyClick(editor->titleField(), Qt::Key_Escape);
        f.h.settle();
        // The question is looked up as the active modal widget, since the sheet does not hand it
        // out.
        auto* question = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        QVERIFY(question);
        QCOMPARE(question->text(), QStringLiteral("Discard your changes?"));
        // Turning the question down means staying: the sheet and the typed title remain.
        question->reject();
        f.h.settle();
        QVERIFY(editor && editor->isVisible());
        QCOMPARE(editor->titleField()->text(), QStringLiteral("Evening digest"));
        // Escape a second time must ask again, so the first answer is not remembered.
        QTest::keyClick(editor->titleField(), Qt::Key_Escape);
        f.h.settle();
        question = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        QCOMPARE(ui::testing::goAheadButton(question)->text(), QStringLiteral("Discard"));
        QVERIFY(ui::testing::answer(question, true));
        f.h.settle();
        QVERIFY(!editor || !editor->isVisible());
        // Neither the close without edits nor the discarded one sent anything to the core.
        QVERIFY(f.h.actions.exchange().isEmpty());
    }

    // Tab goes through every control of the sheet, both buttons included.
    void tabReachesBothButtons()
    {
        Fixture f;
        ScheduledTaskEditor* editor = f.open(std::nullopt);
        // Both fields are filled so that Save is enabled; Qt passes over disabled widgets when Tab
        // moves the focus.
        f.h.type(editor->titleField(), QStringLiteral("Digest"));
        f.typePrompt(editor, QStringLiteral("Summarise"));
        editor->activateWindow();
        editor->titleField()->setFocus();
        QSet<QWidget*> reached;
        // Forty steps are a bound meant to exceed the number of controls. Tab starts over after
        // the last one, and the set ignores widgets met twice.
        for (int step = 0; step < 40; ++step) {
            QWidget* focused = QApplication::focusWidget();
            QVERIFY(focused);
            reached.insert(focused);
            QTest::keyClick(focused, Qt::Key_Tab);
        }
        QVERIFY(reached.contains(editor->cancelButton()));
        QVERIFY(reached.contains(editor->saveButton()));
    }

    // The default button reached by Tab looks otherwise than when another control has the
    // focus: in the app's style the default look alone is no sign of focus.
    void theFocusedDefaultButtonShowsItsFocus()
    {
        // Set before the sheet is built, because the look under test is the one of the app's
        // style.
        ui::useAppStyle();
        Fixture f;
        ScheduledTaskEditor* editor = f.open(std::nullopt);
        f.h.type(editor->titleField(), QStringLiteral("Digest"));
        f.typePrompt(editor, QStringLiteral("Summarise"));
        editor->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(editor));
        QPushButton* save = editor->saveButton();
        QVERIFY(save->isEnabled());
        // Focus moved by the keyboard, into a field: the button is the default, not focused.
        editor->titleField()->setFocus();
        // A real Tab key and not just setFocus(), as Qt notes that the keyboard moved the focus
        // and a style may draw its focus sign just in that case.
        QTest::keyClick(editor->titleField(), Qt::Key_Tab);
        QVERIFY(QApplication::focusWidget() != save);
        QVERIFY(save->isDefault());
        // The reference picture: Save is enabled and the default button, but the focus is in
        // another control.
        const QImage elsewhere = save->grab().toImage();
        // Stops as soon as Save has the focus; the limit keeps a broken tab order from looping
        // forever, and the comparison below then fails.
        for (int step = 0; step < 40 && QApplication::focusWidget() != save; ++step) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        QCOMPARE(QApplication::focusWidget(), save);
        QVERIFY(save->isDefault());
        const QImage focused = save->grab().toImage();
        QVERIFY(focused != elsewhere);
        // The Backtab reason keeps this a move by keyboard, like the one before the first picture,
        // so the two pictures differ in nothing but their moment.
        editor->titleField()->setFocus(Qt::BacktabFocusReason);
        // The button must return to its first look. This ties the difference seen above to the
        // focus and not to some other change made on the way.
        QCOMPARE(save->grab().toImage(), elsewhere);
    }

    // Covers the time between the click and the core's answer, in which neither a second click nor
    // closing may get through.
    void aSecondPressWhileSavingSendsNothing()
    {
        Fixture f;
        ScheduledTaskEditor* editor = f.open(StoredTask{});
        QPointer<ScheduledTaskEditor> guard(editor);
        // Presses without a turn of the event loop between them, as a quick double click.
        editor->saveButton()->click();
        // Already true when click() returns, without the event loop having run. This is what stops
        // the second press below.
        QVERIFY(editor->isSaving());
        // Closing is refused while the save is under way, so the sheet is still there to show the
        // outcome.
        editor->reject();
        QVERIFY(editor->isVisible());
        editor->saveButton()->click();
        f.h.settle();
        // Counts equal entries instead of looking at the first one, as a second request would be
        // an exact copy of it.
        QCOMPARE(f.h.actions.exchange().count(
                     updated(R"({"taskId":"t1","accessProfileId":"writer","workspaceId":null,
                         "title":"Digest","prompt":"Summarise the day","enabled":true,
                         "schedule":{"rrule":"FREQ=DAILY;INTERVAL=1",
                         "dtstart":"2026-01-02T08:00:00Z","timezone":"Europe/Berlin"}})")),
                 1);
        QVERIFY(!guard || !guard->isVisible());
    }
};

// The class with Q_OBJECT is defined in this .cpp file, so the moc output has to be included here
// as well; without it the class's meta-object code would be missing at link time.
QUORVEL_QTEST_SUITE(ScheduledTaskEditorTest)
#include "test_scheduled_task_editor.moc"
