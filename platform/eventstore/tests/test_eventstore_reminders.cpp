// Reminders (VTODO): reading, round trips checked by an independent libical parse, unknown
// properties kept, edits made by others detected, files that cannot be used skipped, the parse
// cache, cancellation and access.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <fstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libical/ical.h>

#include "platform/eventstore/tests/support/StoreHarness.h"

namespace quorvel::eventstore {
namespace {

using testing::at;
using testing::readText;
using testing::StoreHarness;

// A second, independent parse of what the store wrote.
class Parsed final
{
public:
    explicit Parsed(const std::string& text) : m_root(icalparser_parse_string(text.c_str()))
    {
        if (m_root != nullptr) {
            m_todo = icalcomponent_get_first_component(m_root, ICAL_VTODO_COMPONENT);
        }
    }
    // Freeing the root frees the whole tree under it, the to-do included, so m_todo must not be
    // freed as well.
    ~Parsed()
    {
        if (m_root != nullptr) {
            icalcomponent_free(m_root);
        }
    }
    // The object owns a raw libical tree. A copy would hold the same root, and the second
    // destructor would free it again.
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;

    // Borrowed from the tree: the pointer is valid only as long as this object lives. Null when
    // the text did not parse or its root holds no VTODO.
    icalcomponent* todo() const { return m_todo; }
    // Gives the first property of the kind, or null when there is none or no to-do was found. A
    // second property of the same kind goes unnoticed here; count() is the way to see one.
    icalproperty* property(icalproperty_kind kind) const
    {
        return m_todo != nullptr ? icalcomponent_get_first_property(m_todo, kind) : nullptr;
    }
    // Used to show that a save replaced a property instead of adding another beside it: with two
    // STATUS lines, text() would still return the first and look right.
    int count(icalproperty_kind kind) const { return icalcomponent_count_properties(m_todo, kind); }
    // The value as libical writes it in a file, so a text value comes back in its escaped form;
    // the tests read SUMMARY and DESCRIPTION through libical's typed getters instead. The result
    // is copied into a string because libical hands out a temporary buffer that later calls reuse.
    // An absent property and an empty value both give "".
    std::string text(icalproperty_kind kind) const
    {
        icalproperty* found = property(kind);
        return found != nullptr ? icalproperty_get_value_as_string(found) : std::string();
    }
    // Looks up an extension property by its exact name, since libical files them all under the one
    // kind ICAL_X_PROPERTY. Gives the first match, or "" when no name fits. Parameters are not
    // part of the value, so tests look for those in the raw text.
    std::string x(const char* name) const
    {
        // The position of this walk is kept inside the component, so the body must not start
        // another property walk over m_todo.
        for (icalproperty* each = icalcomponent_get_first_property(m_todo, ICAL_X_PROPERTY);
             each != nullptr; each = icalcomponent_get_next_property(m_todo, ICAL_X_PROPERTY)) {
            // Wrapped in a string_view to compare characters; two plain char pointers would
            // compare addresses.
            if (std::string_view(icalproperty_get_x_name(each)) == name) {
                return icalproperty_get_x(each);
            }
        }
        return {};
    }

private:
    // The owning pointer; the destructor frees it.
    icalcomponent* m_root = nullptr;
    // Points into the tree under m_root and is never freed by itself.
    icalcomponent* m_todo = nullptr;
};

// GoogleTest builds a new fixture for each TEST_F, so the harness, its files and the statistics
// counters start afresh in each test.
class Reminders : public ::testing::Test
{
protected:
    StoreHarness harness;
    // Bound once, when the fixture is built, so harness has to be declared before it. A test that
    // calls harness.reopen() asks harness.store() again afterwards and leaves this reference
    // alone.
    EventStore& store = harness.store();
    // Passed to fetches that should run to their end; no test cancels it.
    CancellationToken never;

    // Lists the one reminders collection through harness.store(), so it also works after a reopen.
    // A failed fetch is recorded with EXPECT and gives an empty vector, because ASSERT cannot be
    // used in a function that returns a value.
    std::vector<Reminder> all()
    {
        auto result = harness.store().reminders({"local/reminders"}, never);
        EXPECT_TRUE(result) << result.error().message;
        std::vector<Reminder> copies;
        if (result) {
            for (const auto& reminder : *result) {
                // Copies the reminder itself, not the pointer to it, so a test can keep the values
                // while it changes files and lists again.
                copies.push_back(*reminder);
            }
        }
        return copies;
    }
};

TEST_F(Reminders, EveryFieldIsRead)
{
    harness.putFixture("reminders", "reminder_full.ics");
    harness.putFixture("reminders", "reminder_completed.ics");
    const auto reminders = all();
    ASSERT_EQ(reminders.size(), 2u);

    // The results follow the file names, not the order of the puts: "reminder_completed.ics" sorts
    // before "reminder_full.ics", so the full one is at index 1.
    const Reminder& full = reminders[1];
    EXPECT_EQ(full.id, "local/reminders/reminder_full.ics");
    EXPECT_EQ(full.calendarId, "local/reminders");
    EXPECT_EQ(full.uid, "milk-0001");
    EXPECT_EQ(full.title, "Buy milk, eggs");
    EXPECT_EQ(full.notes, "Two litres\nSemi-skimmed");
    EXPECT_EQ(full.url, "https://shop.example/list?id=7");
    ASSERT_TRUE(full.due);
    EXPECT_EQ(full.due->kind, TimeKind::Zoned);
    EXPECT_EQ(full.due->timeZone, "Europe/Paris");
    // The time of day is the wall-clock time in the due date's own zone, while the instant is
    // absolute. Paris is at UTC+1 on 1 March, so 09:30 there is 08:30 UTC.
    EXPECT_EQ(full.due->timeOfDay, std::chrono::hours(9) + std::chrono::minutes(30));
    EXPECT_EQ(full.due->instant, at("2026-03-01T08:30:00Z"));
    EXPECT_EQ(full.priority, 5);
    EXPECT_FALSE(full.completed);
    EXPECT_FALSE(full.completionDate);
    EXPECT_EQ(full.creationDate, at("2025-12-30T08:00:00Z"));
    EXPECT_EQ(full.lastModifiedDate, at("2026-01-01T12:00:00Z"));
    EXPECT_FALSE(full.isRecurring);

    const Reminder& done = reminders[0];
    EXPECT_TRUE(done.completed);
    EXPECT_EQ(done.completionDate, at("2026-04-10T17:00:00Z"));
    ASSERT_TRUE(done.due);
    // A due date without a time has its own kind, and its instant is expected at midnight UTC of
    // that day.
    EXPECT_EQ(done.due->kind, TimeKind::Date);
    EXPECT_EQ(done.due->instant, at("2026-04-15T00:00:00Z"));
    // In iCalendar 0 stands for an undefined priority, so it is the value for a reminder that has
    // none.
    EXPECT_EQ(done.priority, 0);
}

TEST_F(Reminders, ACreatedReminderReadsBackIdenticallyInAnIndependentParse)
{
    // Neither id nor uid is set: the store has to make both, and the checks after the save tie
    // them together.
    Reminder reminder;
    reminder.calendarId = "local/reminders";
    // The semicolon and the comma must be escaped in an iCalendar text value. The title therefore
    // only survives if the store escapes it in a way that libical undoes.
    reminder.title = "Call the plumber; today, please";
    // Mixed line endings on purpose: the CRLF is expected back as a single LF, in the returned
    // reminder as well as in the file, and the tab is expected to stay.
    reminder.notes = "Line one\r\nLine two\twith a tab";
    reminder.url = "https://example.org/ticket?id=1,2;3";
    reminder.priority = 1;
    // New York is still at UTC-5 on 2 March 2026, as its clocks change on 8 March. 17:00 UTC is
    // therefore 12:00 there, which is the local time the file must show further down.
    reminder.due = store.zonedTime(at("2026-03-02T17:00:00Z"), "America/New_York").value();
    auto saved = store.saveReminder(reminder);
    ASSERT_TRUE(saved) << saved.error().message;

    EXPECT_THAT(saved->id, ::testing::StartsWith("local/reminders/"));
    // A new item's file is named after its uid, and its id is the list's id followed by that file
    // name. The test relies on this to find the file it parses.
    EXPECT_EQ(saved->id, "local/reminders/" + saved->uid + ".ics");
    EXPECT_EQ(saved->notes, "Line one\nLine two\twith a tab");
    EXPECT_EQ(saved->due->instant, at("2026-03-02T17:00:00Z"));
    // The harness's clock gives this time, as the test sets none. The DTSTAMP and LAST-MODIFIED
    // checks below expect the same moment in the file.
    EXPECT_EQ(saved->creationDate, at("2026-03-01T10:00:00Z"));

    const std::string text = readText(harness.home() / "reminders" / (saved->uid + ".ics"));
    Parsed parsed(text);
    ASSERT_NE(parsed.todo(), nullptr) << text;
    // The typed getter returns the text with its escapes undone, so it can be compared with the
    // title as it was given.
    EXPECT_STREQ(icalproperty_get_summary(parsed.property(ICAL_SUMMARY_PROPERTY)),
                 "Call the plumber; today, please");
    EXPECT_STREQ(icalproperty_get_description(parsed.property(ICAL_DESCRIPTION_PROPERTY)),
                 "Line one\nLine two\twith a tab");
    // A URL is not a text value in iCalendar, so its comma and semicolon must be written without
    // backslashes.
    EXPECT_EQ(parsed.text(ICAL_URL_PROPERTY), "https://example.org/ticket?id=1,2;3");
    EXPECT_EQ(icalproperty_get_priority(parsed.property(ICAL_PRIORITY_PROPERTY)), 1);
    EXPECT_EQ(icalproperty_get_status(parsed.property(ICAL_STATUS_PROPERTY)),
              ICAL_STATUS_NEEDSACTION);
    icalproperty* due = parsed.property(ICAL_DUE_PROPERTY);
    ASSERT_NE(due, nullptr);
    EXPECT_STREQ(icalparameter_get_tzid(icalproperty_get_first_parameter(due, ICAL_TZID_PARAMETER)),
                 "America/New_York");
    // Local time with no trailing Z: the TZID parameter checked above says which zone it is in. A
    // Z here would make it 12:00 UTC, five hours too early.
    EXPECT_EQ(parsed.text(ICAL_DUE_PROPERTY), "20260302T120000");
    EXPECT_EQ(parsed.text(ICAL_SEQUENCE_PROPERTY), "0");
    EXPECT_EQ(parsed.text(ICAL_DTSTAMP_PROPERTY), "20260301T100000Z");
    EXPECT_EQ(parsed.text(ICAL_LASTMODIFIED_PROPERTY), "20260301T100000Z");
    // The file carries the zone's definition, so readers without a zone database agree.
    EXPECT_THAT(text, ::testing::HasSubstr("TZID:America/New_York"));
}

TEST_F(Reminders, CompletingKeepsEverythingTheStoreDoesNotModel)
{
    harness.putFixture("reminders", "reminder_full.ics");
    auto reminder = store.reminder("local/reminders/reminder_full.ics");
    ASSERT_TRUE(reminder) << reminder.error().message;
    // Moves the store's clock so that the time of completion differs from the other times in the
    // item. The completion date, the modification date and DTSTAMP are all expected to carry
    // exactly this value.
    harness.setNow(at("2026-03-05T08:00:00Z"));
    reminder->completed = true;
    auto saved = store.saveReminder(*reminder);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_TRUE(saved->completed);
    EXPECT_EQ(saved->completionDate, at("2026-03-05T08:00:00Z"));
    EXPECT_EQ(saved->lastModifiedDate, at("2026-03-05T08:00:00Z"));
    EXPECT_EQ(saved->title, "Buy milk, eggs");

    const std::string text = readText(harness.home() / "reminders" / "reminder_full.ics");
    Parsed parsed(text);
    ASSERT_NE(parsed.todo(), nullptr);
    EXPECT_EQ(parsed.text(ICAL_STATUS_PROPERTY), "COMPLETED");
    EXPECT_EQ(parsed.text(ICAL_COMPLETED_PROPERTY), "20260305T080000Z");
    // The sequence number goes up by one with each save that changes the item: 4 here, and 5 after
    // the reopening below.
    EXPECT_EQ(parsed.text(ICAL_SEQUENCE_PROPERTY), "4");
    EXPECT_EQ(parsed.text(ICAL_DTSTAMP_PROPERTY), "20260305T080000Z");
    // The creation date must stay as it was in the file, although the other stamps move to the new
    // time.
    EXPECT_EQ(parsed.text(ICAL_CREATED_PROPERTY), "20251230T080000Z");
    EXPECT_EQ(parsed.text(ICAL_CATEGORIES_PROPERTY), "Groceries");
    EXPECT_EQ(parsed.x("X-EXAMPLE-COLOR"), "teal");
    // Looks in the raw text because x() returns only the value of a property, without its
    // parameters.
    EXPECT_THAT(text, ::testing::HasSubstr("X-SHADE=dark"));
    EXPECT_EQ(icalcomponent_count_components(parsed.todo(), ICAL_VALARM_COMPONENT), 1);
    // One DUE with its old local time: the save must neither add a second one nor rewrite the time
    // in another zone.
    EXPECT_EQ(parsed.count(ICAL_DUE_PROPERTY), 1);
    EXPECT_EQ(parsed.text(ICAL_DUE_PROPERTY), "20260301T093000");
    EXPECT_EQ(parsed.count(ICAL_STATUS_PROPERTY), 1);

    // Goes on from the reminder that the first save returned. The older copy describes the file as
    // it was before that save, and a save from a stale copy is refused, as
    // AFileChangedSinceItWasReadIsNotOverwritten shows.
    saved->completed = false;
    auto reopened = store.saveReminder(*saved);
    ASSERT_TRUE(reopened) << reopened.error().message;
    EXPECT_FALSE(reopened->completed);
    EXPECT_FALSE(reopened->completionDate);
    Parsed again(readText(harness.home() / "reminders" / "reminder_full.ics"));
    EXPECT_EQ(again.text(ICAL_STATUS_PROPERTY), "NEEDS-ACTION");
    // The completion date has to leave the file too. By the rule tested below, a COMPLETED
    // property alone already counts as done.
    EXPECT_EQ(again.count(ICAL_COMPLETED_PROPERTY), 0);
    EXPECT_EQ(again.text(ICAL_SEQUENCE_PROPERTY), "5");
}

// What counts as done: a completed status, a completion date, 100% without a status, and a
// cancelled to-do (no one will do it, and the other to-do programs show it as done). Marking a
// cancelled one not done reopens it.
TEST_F(Reminders, ACancelledToDoIsDoneAndReopensWhenMarkedNotDone)
{
    // Each properties string ends its own lines with CRLF, because it is pasted in just before
    // END:VTODO. The row "in process at 100%" shows the precedence: an explicit status outweighs
    // the percentage, which counts only where no status is given.
    const struct
    {
        const char* name;
        const char* properties;
        bool completed;
    } rows[] = {
        {"cancelled", "STATUS:CANCELLED\r\n", true},
        {"cancelled at 40%", "STATUS:CANCELLED\r\nPERCENT-COMPLETE:40\r\n", true},
        {"completed", "STATUS:COMPLETED\r\n", true},
        {"completion date", "COMPLETED:20260301T080000Z\r\n", true},
        {"100% without a status", "PERCENT-COMPLETE:100\r\n", true},
        {"needs action", "STATUS:NEEDS-ACTION\r\n", false},
        {"in process at 100%", "STATUS:IN-PROCESS\r\nPERCENT-COMPLETE:100\r\n", false},
        {"no status", "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row overwrites the same file under the same uid, so each read must also notice
        // that the content has changed since the last one.
        harness.put("reminders", "status.ics",
                    std::string("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\n"
                                "BEGIN:VTODO\r\nUID:status-1\r\nDTSTAMP:20260101T000000Z\r\n"
                                "SUMMARY:Call back\r\n") +
                        row.properties + "END:VTODO\r\nEND:VCALENDAR\r\n");
        auto reminder = store.reminder("local/reminders/status.ics");
        ASSERT_TRUE(reminder) << reminder.error().message;
        EXPECT_EQ(reminder->completed, row.completed);
    }

    // The loop ended with the file that has no status, so a cancelled to-do is put back before the
    // reopening is tried.
    harness.put("reminders", "status.ics",
                "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VTODO\r\n"
                "UID:status-1\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Call back\r\n"
                "STATUS:CANCELLED\r\nEND:VTODO\r\nEND:VCALENDAR\r\n");
    auto cancelled = store.reminder("local/reminders/status.ics");
    ASSERT_TRUE(cancelled);
    // Done but without a date: being cancelled gives no moment of completion, and the store does
    // not make one up.
    EXPECT_FALSE(cancelled->completionDate);
    cancelled->completed = false;
    auto reopened = store.saveReminder(*cancelled);
    ASSERT_TRUE(reopened) << reopened.error().message;
    EXPECT_FALSE(reopened->completed);
    Parsed parsed(readText(harness.home() / "reminders" / "status.ics"));
    EXPECT_EQ(parsed.text(ICAL_STATUS_PROPERTY), "NEEDS-ACTION");
    // CANCELLED must be replaced by NEEDS-ACTION. With both lines in the file, readers could
    // disagree about which one holds.
    EXPECT_EQ(parsed.count(ICAL_STATUS_PROPERTY), 1);
}

TEST_F(Reminders, UncompletingClearsAFullPercentage)
{
    harness.putFixture("reminders", "reminder_completed.ics");
    auto reminder = store.reminder("local/reminders/reminder_completed.ics");
    ASSERT_TRUE(reminder);
    reminder->completed = false;
    ASSERT_TRUE(store.saveReminder(*reminder));
    Parsed parsed(readText(harness.home() / "reminders" / "reminder_completed.ics"));
    // A percentage of 100 left behind would contradict the reopened state: a to-do with 100% and
    // no status counts as done in the table above.
    EXPECT_EQ(parsed.count(ICAL_PERCENTCOMPLETE_PROPERTY), 0);
    EXPECT_EQ(parsed.count(ICAL_COMPLETED_PROPERTY), 0);
}

// A save compares with what the file holds before it writes. The byte comparison would also reveal
// a save that only raised SEQUENCE or refreshed the time stamps, and the unchanged version means
// that a copy read earlier can still be saved.
TEST_F(Reminders, SavingAnUnchangedReminderWritesNothing)
{
    const auto path = harness.putFixture("reminders", "reminder_full.ics");
    const std::string before = readText(path);
    auto reminder = store.reminder("local/reminders/reminder_full.ics");
    ASSERT_TRUE(reminder);
    auto saved = store.saveReminder(*reminder);
    ASSERT_TRUE(saved);
    EXPECT_EQ(readText(path), before);
    EXPECT_EQ(saved->version, reminder->version);
}

TEST_F(Reminders, AFileChangedSinceItWasReadIsNotOverwritten)
{
    const auto path = harness.putFixture("reminders", "reminder_full.ics");
    auto reminder = store.reminder("local/reminders/reminder_full.ics");
    ASSERT_TRUE(reminder);

    // Another program rewrites the file in between (as vdir tools do: a new file renamed in).
    std::string edited = readText(path);
    // Four characters longer than before, so in this first case the size differs as well as the
    // file itself.
    edited.replace(edited.find("Buy milk"), 8, "Buy oat milk");
    testing::writeText(path.string() + ".new", edited);
    std::filesystem::rename(path.string() + ".new", path);

    reminder->completed = true;
    const auto saved = store.saveReminder(*reminder);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, "item_changed");
    // Besides the error, the other program's text must still be there to the last byte.
    EXPECT_EQ(readText(path), edited);

    // Changed in place with the same size: the modification time still tells.
    auto fresh = store.reminder("local/reminders/reminder_full.ics");
    ASSERT_TRUE(fresh);
    // "oat" and "soy" are both three bytes, so the size cannot give this edit away.
    std::string inPlace = edited;
    inPlace.replace(inPlace.find("oat"), 3, "soy");
    // The first entry is the access time, which is left alone; the second sets the modification
    // time to a fixed moment far from the present. Without it, a write within the same clock tick
    // as the last one could leave the time unchanged, and the test would depend on luck.
    struct timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
    testing::writeText(path, inPlace);
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
    fresh->priority = 9;
    EXPECT_EQ(store.saveReminder(*fresh).error().code, "item_changed");
    EXPECT_EQ(readText(path), inPlace);

    // Removed in between.
    auto gone = store.reminder("local/reminders/reminder_full.ics");
    ASSERT_TRUE(gone);
    std::filesystem::remove(path);
    gone->priority = 1;
    // Saving a reminder whose file is gone must not bring the file back; the check after this one
    // looks for that.
    EXPECT_EQ(store.saveReminder(*gone).error().code, "item_not_found");
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(Reminders, ClientTextIsCheckedBeforeAnythingIsWritten)
{
    harness.putFixture("reminders", "reminder_full.ics");
    // Each change spoils a single field of a valid reminder. A line break in the title or the URL
    // would otherwise start a property line of its own in the file. The nul needs the explicit
    // length 3, because a string built from the bare literal would stop after "a".
    const struct
    {
        const char* name;
        std::function<void(Reminder&)> change;
        const char* code;
    } rows[] = {
        {"title with a line break", [](Reminder& r) { r.title = "a\r\nATTENDEE:x"; },
         "invalid_text"},
        {"notes with nul", [](Reminder& r) { r.notes = std::string("a\0b", 3); }, "invalid_text"},
        {"relative url", [](Reminder& r) { r.url = "example.org"; }, "invalid_url"},
        {"url with a line break", [](Reminder& r) { r.url = "https://a.example/\nX-A:b"; },
         "invalid_url"},
        {"priority 10", [](Reminder& r) { r.priority = 10; }, "invalid_priority"},
        {"unknown zone",
         [](Reminder& r) {
             // The fixture's reminder has a due date, so the optional can be dereferenced here.
             r.due->kind = TimeKind::Zoned;
             r.due->timeZone = "Europe/../../etc/passwd";
         },
         "invalid_time_zone"},
    };
    const auto path = harness.home() / "reminders" / "reminder_full.ics";
    const std::string before = readText(path);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Read again for every row, so that the bad value of one row does not linger in the next
        // and hide which check refused it.
        auto reminder = store.reminder("local/reminders/reminder_full.ics");
        ASSERT_TRUE(reminder);
        row.change(*reminder);
        const auto saved = store.saveReminder(*reminder);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().code, row.code);
        // Checked after every row: a refusal must come before the file is touched, not halfway
        // through the write.
        EXPECT_EQ(readText(path), before);
    }
}

TEST_F(Reminders, IdentifiersThatClimbOutOfTheStoreAreRefused)
{
    // A readable, valid item outside the collections. If an identifier reached it, the lookup
    // would succeed, so the refusals below cannot be mistaken for a file that is not there.
    testing::writeText(harness.root() / "secret.ics", testing::fixture("reminder_full.ics"));
    // The last identifier would still end inside the list once its ".." is resolved, and it is
    // refused all the same: the form of the identifier decides, not the place it leads to. The
    // expected code is invalid_identifier, not item_not_found.
    for (const char* id : {"local/reminders/../../../secret.ics", "local/../secret.ics",
                           "local/reminders/..", "/tmp/secret.ics", "local/reminders/a/../b.ics"}) {
        SCOPED_TRACE(id);
        const auto found = store.reminder(id);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().code, "invalid_identifier");
    }
    // A link the owner placed inside a list is another matter: it is read as the file it names,
    // as the other to-do programs read it (SharedFiles has the rest).
    std::filesystem::create_symlink(harness.root() / "secret.ics",
                                    harness.home() / "reminders" / "linked.ics");
    EXPECT_TRUE(store.reminder("local/reminders/linked.ics"));
    // The list was empty until the link was made, so the linked item is the only one in it.
    EXPECT_EQ(all().size(), 1u);
}

TEST_F(Reminders, FilesThatCannotBeUsedAreSkippedAndLoggedOnce)
{
    harness.putFixture("reminders", "reminder_full.ics");
    harness.putFixture("reminders", "reminder_malformed.ics");
    harness.put("reminders", "garbage.ics", "this is not a calendar");
    // The byte e9 is an accented letter in Latin-1, but followed by a carriage return it is not
    // valid UTF-8.
    harness.put("reminders", "latin1.ics", "BEGIN:VCALENDAR\r\nSUMMARY:caf\xe9\r\n");
    std::string deep;
    // Fifty calendars opened inside each other and none closed, to exercise nesting far beyond
    // what a real item has.
    for (int level = 0; level < 50; ++level) {
        deep += "BEGIN:VCALENDAR\r\n";
    }
    harness.put("reminders", "deep.ics", deep);
    harness.put("reminders", "event.ics", testing::fixture("event_meeting.ics"));
    // Two to-dos with different uids in one file: the file is skipped as a whole, and neither of
    // the two is picked.
    harness.put("reminders", "two.ics",
                "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:a\r\nEND:VTODO\r\nBEGIN:VTODO\r\nUID:b\r\n"
                "END:VTODO\r\nEND:VCALENDAR\r\n");
    harness.put("reminders", "notes.txt", "not an item");

    auto reminders = all();
    ASSERT_EQ(reminders.size(), 1u);
    EXPECT_EQ(reminders[0].uid, "milk-0001");
    const auto firstLog = harness.logLines();
    // Six files are skipped: malformed, garbage, latin1, deep, event and two. The file notes.txt
    // does not count, since its extension already rules it out as an item.
    EXPECT_EQ(firstLog.size(), 6u) << ::testing::PrintToString(firstLog);
    EXPECT_EQ(store.statistics().skippedFiles, 6u);

    // Listing again neither re-parses nor re-logs them.
    const auto parses = store.statistics().parses;
    EXPECT_EQ(all().size(), 1u);
    EXPECT_EQ(harness.logLines().size(), firstLog.size());
    // The outcome of a failed parse is remembered like a good one, so a broken file costs one
    // parse and one log line until it changes.
    EXPECT_EQ(store.statistics().parses, parses);
    // A listing passes over both files in the same way, but a lookup by id tells them apart: one
    // cannot be read as a calendar, the other holds no reminder.
    EXPECT_EQ(store.reminder("local/reminders/garbage.ics").error().code, "malformed_item");
    EXPECT_EQ(store.reminder("local/reminders/event.ics").error().code, "item_not_found");
}

TEST_F(Reminders, FilesAboveTheSizeCapAreNeitherReadNorWritten)
{
    // Reopening puts the lower limit in force, so the rest of the test works on the store fetched
    // after it and not on the fixture's reference.
    harness.reopen([](StoreOptions& options) { options.maximumFileBytes = 2048; });
    EventStore& capped = harness.store();
    std::string big = testing::fixture("reminder_completed.ics");
    // Each padding line is 10 + 70 + 2 = 82 bytes. This one and the 40 from the loop add 3362
    // bytes, which is above the limit of 2048 whatever the size of the fixture.
    big.insert(big.find("END:VTODO"), "X-PADDING:" + std::string(70, 'x') + "\r\n");
    for (int line = 0; line < 40; ++line) {
        big.insert(big.find("END:VTODO"), "X-PADDING:" + std::string(70, 'x') + "\r\n");
    }
    ASSERT_GT(big.size(), 2048u);
    harness.put("reminders", "big.ics", big);
    harness.putFixture("reminders", "reminder_full.ics");
    auto reminders = capped.reminders({"local/reminders"}, never);
    ASSERT_TRUE(reminders);
    ASSERT_EQ(reminders->size(), 1u);
    EXPECT_EQ(capped.reminder("local/reminders/big.ics").error().code, "item_too_large");

    Reminder huge;
    huge.calendarId = "local/reminders";
    huge.title = "Huge";
    // The notes alone are twice the limit, so the item cannot fit however the rest of it is
    // written.
    huge.notes = std::string(4096, 'n');
    EXPECT_EQ(capped.saveReminder(huge).error().code, "item_too_large");
    // Still only the small reminder: the refused save has left no new item in the list.
    EXPECT_EQ(capped.reminders({"local/reminders"}, never)->size(), 1u);
}

TEST_F(Reminders, UnchangedFilesAreServedFromTheCache)
{
    for (int index = 0; index < 5; ++index) {
        std::string text = testing::fixture("reminder_full.ics");
        // The new uid has the same nine characters, so the five files differ in uid but not in
        // size.
        text.replace(text.find("milk-0001"), 9, "milk-000" + std::to_string(index + 1));
        harness.put("reminders", "r" + std::to_string(index) + ".ics", text);
    }
    EXPECT_EQ(all().size(), 5u);
    EXPECT_EQ(store.statistics().parses, 5u);
    EXPECT_EQ(store.statistics().cacheHits, 0u);

    EXPECT_EQ(all().size(), 5u);
    EXPECT_EQ(store.statistics().parses, 5u);
    // The counters run on over the life of the store: the second listing adds five hits and no
    // parse.
    EXPECT_EQ(store.statistics().cacheHits, 5u);

    // One file replaced, one removed: only the replaced one is parsed again.
    std::string text = readText(harness.home() / "reminders" / "r2.ics");
    text.replace(text.find("Buy milk"), 8, "Buy more");
    // Written under a name that is no item and then renamed over r2.ics, so the store meets a
    // different file under the old name.
    testing::writeText(harness.home() / "reminders" / "r2.tmp", text);
    std::filesystem::rename(harness.home() / "reminders" / "r2.tmp",
                            harness.home() / "reminders" / "r2.ics");
    std::filesystem::remove(harness.home() / "reminders" / "r4.ics");
    const auto reminders = all();
    ASSERT_EQ(reminders.size(), 4u);
    EXPECT_EQ(reminders[2].title, "Buy more, eggs");
    EXPECT_EQ(store.statistics().parses, 6u);
    // The third listing finds r0, r1 and r3 unchanged, which makes 5 + 3 = 8 hits, and it parses
    // only r2, the sixth parse. The removed r4 counts for neither.
    EXPECT_EQ(store.statistics().cacheHits, 8u);
}

TEST_F(Reminders, ASettledListingIsReusedUntilANameComesOrGoes)
{
    // A store that is not told of changes (as over a file system without notifications).
    harness.reopen(
        [](StoreOptions& options) { options.changeDetection = ChangeDetection::FileChecks; });
    const auto directory = harness.home() / "reminders";
    for (int index = 0; index < 3; ++index) {
        std::string text = testing::fixture("reminder_full.ics");
        text.replace(text.find("milk-0001"), 9, "milk-000" + std::to_string(index + 1));
        harness.put("reminders", "r" + std::to_string(index) + ".ics", text);
    }
    // The directory last changed an hour ago: its listing can be trusted until its mtime moves.
    // Always the same instant, so that settling again moves nothing even when the clock has
    // passed a second meanwhile.
    const time_t anHourAgo = ::time(nullptr) - 3600;
    // Leaves the directory's access time alone and sets its modification time back. An ASSERT in a
    // lambda ends only the lambda, so after a failure the test itself would go on.
    const auto settle = [&] {
        const struct timespec times[2] = {{0, UTIME_OMIT}, {anHourAgo, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, directory.c_str(), times, 0), 0);
    };
    settle();
    EXPECT_EQ(all().size(), 3u);
    // Taken as the base after the first listing; the checks below count from here, so they do not
    // depend on how many listings it took to get this far.
    const auto listings = harness.store().statistics().directoryListings;
    EXPECT_EQ(all().size(), 3u);
    // The directory's time is old and has not moved, so the names are reused; only the files
    // themselves are checked.
    EXPECT_EQ(harness.store().statistics().directoryListings, listings);

    // A file rewritten in place leaves the directory alone, and is still noticed.
    std::string text = readText(directory / "r1.ics");
    text.replace(text.find("Buy milk"), 8, "Buy rice");
    testing::writeText(directory / "r1.ics", text);
    // Puts the directory back to the same instant as before, so that only the change inside r1.ics
    // is left to be noticed.
    settle();
    auto reminders = all();
    ASSERT_EQ(reminders.size(), 3u);
    EXPECT_EQ(reminders[1].title, "Buy rice, eggs");
    EXPECT_EQ(harness.store().statistics().directoryListings, listings);

    // A new name moves the directory's mtime: listed again.
    harness.putFixture("reminders", "reminder_completed.ics");
    EXPECT_EQ(all().size(), 4u);
    // Nothing settles the directory after this put, so its time is now recent. That sets up the
    // next check, where a listing this fresh may not be reused.
    EXPECT_EQ(harness.store().statistics().directoryListings, listings + 1);

    // A listing taken while the directory may still be changing within one tick of the file
    // system's clock is not kept.
    EXPECT_EQ(all().size(), 4u);
    EXPECT_EQ(harness.store().statistics().directoryListings, listings + 2);

    // So does a name removed.
    settle();
    // Takes a listing of the settled directory that may be kept, so that the removal after it has
    // something to make stale.
    EXPECT_EQ(all().size(), 4u);
    std::filesystem::remove(directory / "r0.ics");
    EXPECT_EQ(all().size(), 3u);
    // This store relies on file checks alone, so it must not have set up a single watch.
    EXPECT_EQ(harness.store().statistics().watches, 0u);
    EXPECT_TRUE(harness.logLines().empty()) << ::testing::PrintToString(harness.logLines());
}

TEST_F(Reminders, ACancelledFetchStopsBetweenFiles)
{
    harness.putFixture("reminders", "reminder_full.ics");
    CancellationToken cancelled;
    // Cancelled before the fetch begins. With no parse counted, the token must have been looked at
    // before the first file was read.
    cancelled.cancel();
    const auto fetched = store.reminders({"local/reminders"}, cancelled);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().code, "cancelled");
    EXPECT_EQ(store.statistics().parses, 0u);
}

TEST_F(Reminders, FetchesNameExistingListsOfReminders)
{
    // One unknown list fails the whole fetch, even though the list named before it exists; the
    // caller does not get a partial result.
    EXPECT_EQ(store.reminders({"local/reminders", "local/nope"}, never).error().code,
              "calendar_not_found");
    EXPECT_EQ(store.reminders({"local/calendar"}, never).error().code, "calendar_mismatch");
    EXPECT_EQ(store.reminders({"local/../reminders"}, never).error().code, "invalid_identifier");
}

TEST_F(Reminders, RecurringRemindersAreReadOnly)
{
    std::string text = testing::fixture("reminder_completed.ics");
    // Placed just before the end of the to-do, which makes it a property of the reminder and not
    // of the calendar around it.
    text.insert(text.find("END:VTODO"), "RRULE:FREQ=YEARLY\r\n");
    const auto path = harness.put("reminders", "yearly.ics", text);
    auto reminder = store.reminder("local/reminders/yearly.ics");
    ASSERT_TRUE(reminder);
    EXPECT_TRUE(reminder->isRecurring);
    reminder->completed = false;
    EXPECT_EQ(store.saveReminder(*reminder).error().code, "recurring_item");
    reminder->isRecurring = false; // a caller cannot talk its way past the file
    EXPECT_EQ(store.saveReminder(*reminder).error().code, "recurring_item");
    // Both refused saves must leave the file exactly as it was written.
    EXPECT_EQ(readText(path), text);
}

TEST_F(Reminders, RemindersCannotMoveBetweenLists)
{
    // The target list really exists and holds reminders, so the refusal is about the move itself
    // and not about an unknown list.
    harness.makeCollection("other", EntityType::Reminder);
    harness.putFixture("reminders", "reminder_full.ics");
    auto reminder = store.reminder("local/reminders/reminder_full.ics");
    ASSERT_TRUE(reminder);
    reminder->calendarId = "local/other";
    EXPECT_EQ(store.saveReminder(*reminder).error().code, "calendar_mismatch");
}

TEST_F(Reminders, AccessIsCheckedForEveryOperation)
{
    harness.putFixture("reminders", "reminder_full.ics");
    Reminder draft;
    draft.calendarId = "local/reminders";
    draft.title = "Write-only";
    // Write-only access still allows finding the default list and saving a new reminder into it,
    // since a caller who may only add needs a place to add to. Reading reminders and listing the
    // collections are refused.
    ASSERT_TRUE(store.setAuthorizationStatus(EntityType::Reminder, AuthorizationStatus::WriteOnly));
    EXPECT_EQ(store.reminders({"local/reminders"}, never).error().code, "access_denied");
    EXPECT_EQ(store.calendars(EntityType::Reminder).error().code, "access_denied");
    EXPECT_TRUE(store.defaultCalendar(EntityType::Reminder));
    EXPECT_TRUE(store.saveReminder(draft));

    // These three states are treated alike: reading a list, reading a single item and saving are
    // all refused. Not having decided yet is no permission.
    for (const auto status : {AuthorizationStatus::NotDetermined, AuthorizationStatus::Denied,
                              AuthorizationStatus::Restricted}) {
        SCOPED_TRACE(std::string(authorizationStatusName(status)));
        ASSERT_TRUE(store.setAuthorizationStatus(EntityType::Reminder, status));
        EXPECT_EQ(store.reminders({"local/reminders"}, never).error().code, "access_denied");
        EXPECT_EQ(store.reminder("local/reminders/reminder_full.ics").error().code,
                  "access_denied");
        EXPECT_EQ(store.saveReminder(draft).error().code, "access_denied");
    }
    // Calendar access is separate.
    EXPECT_TRUE(store.calendars(EntityType::Event));
}

// Changes made by other programs, seen by the very next read: through notifications of a watched
// collection, and file by file where there are none.

std::string reminderText(const std::string& uid, const std::string& title)
{
    // The title goes in as it is, neither escaped nor folded, so it should be short and free of
    // line breaks. Titles of equal length under equal uids give files of equal size, which some
    // tests below depend on.
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VTODO\r\nUID:" + uid +
           "\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:" + title +
           "\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
}

// Runs a shell script in another process: `sh -c script sh arguments…`.
void runElsewhere(const std::string& script, const std::vector<std::string>& arguments)
{
    // After the script, the shell takes the next word as $0. The second "sh" fills that place, so
    // the caller's first argument becomes $1.
    std::vector<std::string> words = {"sh", "-c", script, "sh"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // These pointers lead into the strings of words, so words must not grow or change between here
    // and the spawn.
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    // The argument array has to end with a null pointer; the spawned process finds its end that
    // way.
    argv.push_back(nullptr);
    pid_t child = 0;
    // posix_spawn returns an error number and not -1, so 0 is the only success.
    ASSERT_EQ(::posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    // Waits for the script to finish, so the change is complete before the caller searches again.
    // A search started earlier could miss it and fail at random.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << script;
}

// Holds no reference to the store, unlike the fixture above: its tests reopen the store and then
// ask the harness for the current one.
class OutsideChanges : public ::testing::Test
{
protected:
    StoreHarness harness;
    CancellationToken never;

    void useDetection(ChangeDetection detection)
    {
        harness.reopen([detection](StoreOptions& options) { options.changeDetection = detection; });
    }

    // The titles of a search over the lists, or the error code.
    std::vector<std::string> titles(const std::vector<std::string>& lists)
    {
        auto found = harness.store().reminders(lists, never);
        if (!found) {
            return {found.error().code};
        }
        std::vector<std::string> result;
        for (const auto& reminder : *found) {
            result.push_back(reminder->title.value_or(""));
        }
        return result;
    }
};

TEST_F(OutsideChanges, EveryKindOfChangeByAnotherProgramIsSeenByTheNextSearch)
{
    // $1 the list's directory, $2 a reminder's text; each change is made by a process of its own.
    struct Step
    {
        const char* name;
        const char* script;
        std::string text;
        std::vector<std::string> reminders; // a search of local/reminders right after
        // Set for a change that leaves no trace in the size or times of the file; such a step is
        // run only where notifications are in use.
        bool needsNotifications = false;
    };
    // The steps build on each other, and each expected list is the state after all the steps
    // before it. The new list copies its metadata file from errands, so it has to come before the
    // step that removes errands.
    const std::vector<Step> steps = {
        {"created",
         R"(printf '%s' "$2" > "$1/r3.ics")",
         reminderText("r3", "Three"),
         {"One", "Two", "Three"}},
        {"edited in place",
         R"(printf '%s' "$2" > "$1/r1.ics")",
         reminderText("r1", "One, longer"),
         {"One, longer", "Two", "Three"}},
        {"replaced by rename, as an editor saves",
         R"(printf '%s' "$2" > "$1/.r2.ics.swp" &&
            mv "$1/.r2.ics.swp" "$1/r2.ics")",
         reminderText("r2", "Two renamed"),
         {"One, longer", "Two renamed", "Three"}},
        {"removed", R"(rm "$1/r3.ics")", "", {"One, longer", "Two renamed"}},
        {"created in a list made since",
         R"(mkdir "$1/../errands-2" &&
            cp "$1/../errands/quorvel-collection.json" "$1/../errands-2/" &&
            printf '%s' "$2" > "$1/../errands-2/e2.ics")",
         reminderText("e2", "Second errand"),
         {"One, longer", "Two renamed"}},
        {"a whole list removed", R"(rm -r "$1/../errands")", "", {"One, longer", "Two renamed"}},
        // Same size and same times: no check of the file could tell.
        {"edited in place, keeping its size and times",
         R"(touch -r "$1/r1.ics" "$1/.times" &&
            printf '%s' "$2" > "$1/r1.ics" && touch -r "$1/.times" "$1/r1.ics" &&
            rm "$1/.times")",
         reminderText("r1", "ONE, LONGER"),
         {"ONE, LONGER", "Two renamed"},
         true},
    };
    for (const auto detection : {ChangeDetection::Notifications, ChangeDetection::FileChecks}) {
        SCOPED_TRACE(detection == ChangeDetection::Notifications ? "notifications" : "file checks");
        // The first pass leaves renamed, removed and added files behind, so the lists are deleted
        // and built again for the second.
        std::filesystem::remove_all(harness.home() / "reminders");
        std::filesystem::remove_all(harness.home() / "errands");
        std::filesystem::remove_all(harness.home() / "errands-2");
        harness.makeCollection("reminders", EntityType::Reminder);
        harness.makeCollection("errands", EntityType::Reminder);
        harness.put("reminders", "r1.ics", reminderText("r1", "One"));
        harness.put("reminders", "r2.ics", reminderText("r2", "Two"));
        harness.put("errands", "e1.ics", reminderText("e1", "Errand"));
        // Reopened only after the files are in place, so this store meets them for the first time
        // in the search below.
        useDetection(detection);
        const std::vector<std::string> both = {"local/reminders", "local/errands"};
        // This search comes before any change: it fills the cache and, with notifications, sets up
        // the watches that the steps then put to the test. The titles follow the order in which
        // the lists were asked for.
        ASSERT_EQ(titles(both), (std::vector<std::string>{"One", "Two", "Errand"}));
        EXPECT_EQ(harness.store().statistics().watches,
                  detection == ChangeDetection::Notifications ? 2u : 0u);

        for (const auto& step : steps) {
            if (step.needsNotifications && detection != ChangeDetection::Notifications) {
                continue;
            }
            SCOPED_TRACE(step.name);
            runElsewhere(step.script, {(harness.home() / "reminders").string(), step.text});
            EXPECT_EQ(titles({"local/reminders"}), step.reminders);
        }
        // Checked after all the steps: errands was removed and errands-2 created while only
        // local/reminders was being searched, and the store must still know about both.
        EXPECT_EQ(titles({"local/errands"}), std::vector<std::string>{"calendar_not_found"});
        EXPECT_EQ(titles({"local/errands-2"}), std::vector<std::string>{"Second errand"});
        EXPECT_TRUE(harness.logLines().empty()) << ::testing::PrintToString(harness.logLines());
    }
}

TEST_F(OutsideChanges, AWatchedListIsNeitherListedNorCheckedAgainUntilItChanges)
{
    const auto directory = harness.home() / "reminders";
    harness.put("reminders", "r1.ics", reminderText("r1", "One"));
    harness.put("reminders", "r2.ics", reminderText("r2", "Two"));
    EXPECT_EQ(titles({"local/reminders"}), (std::vector<std::string>{"One", "Two"}));
    // A copy of the counters to compare with. There is one watch, because only the list that was
    // searched is watched.
    const auto first = harness.store().statistics();
    EXPECT_EQ(first.watches, 1u);
    EXPECT_EQ(first.parses, 2u);

    // Unchanged: no listing, no parse, though the directory changed a moment ago.
    EXPECT_EQ(titles({"local/reminders"}), (std::vector<std::string>{"One", "Two"}));
    auto now = harness.store().statistics();
    EXPECT_EQ(now.directoryListings, first.directoryListings);
    EXPECT_EQ(now.parses, first.parses);
    // Both reminders come from the cache, hence two more hits.
    EXPECT_EQ(now.cacheHits, first.cacheHits + 2);

    // Written in place: that file alone is read again; the names stand.
    testing::writeText(directory / "r2.ics", reminderText("r2", "Two again"));
    EXPECT_EQ(titles({"local/reminders"}), (std::vector<std::string>{"One", "Two again"}));
    now = harness.store().statistics();
    EXPECT_EQ(now.directoryListings, first.directoryListings);
    // r2 is parsed again and r1 is not.
    EXPECT_EQ(now.parses, first.parses + 1);

    // Files that are no items (temporary files, metadata) change nothing.
    testing::writeText(directory / ".r1.ics.tmp", "partial");
    std::filesystem::remove(directory / ".r1.ics.tmp");
    testing::writeText(directory / "displayname", "Chores");
    EXPECT_EQ(titles({"local/reminders"}), (std::vector<std::string>{"One", "Two again"}));
    EXPECT_EQ(harness.store().statistics().directoryListings, first.directoryListings);
    EXPECT_EQ(harness.store().statistics().parses, first.parses + 1);

    // A name that comes: listed again at once, however quickly it follows the last listing.
    testing::writeText(directory / "r0.ics", reminderText("r0", "Zero"));
    EXPECT_EQ(titles({"local/reminders"}), (std::vector<std::string>{"Zero", "One", "Two again"}));
    now = harness.store().statistics();
    EXPECT_EQ(now.directoryListings, first.directoryListings + 1);
    // Two parses since the first search: r2 after its edit, and now r0. The new listing does not
    // cause r1 or r2 to be read again.
    EXPECT_EQ(now.parses, first.parses + 2);
}

TEST_F(OutsideChanges, AListRemovedWhileWatchedTakesItsWatchAndItemsAlong)
{
    harness.makeCollection("errands", EntityType::Reminder);
    harness.put("errands", "e1.ics", reminderText("e1", "Errand"));
    harness.put("reminders", "r1.ics", reminderText("r1", "One"));
    EXPECT_EQ(titles({"local/reminders", "local/errands"}),
              (std::vector<std::string>{"One", "Errand"}));
    EXPECT_EQ(harness.store().statistics().watches, 2u);

    runElsewhere(R"(rm -r "$1")", {(harness.home() / "errands").string()});
    EXPECT_EQ(titles({"local/reminders"}), std::vector<std::string>{"One"});
    // The search named only the other list, yet the watch on the removed directory is already
    // gone.
    EXPECT_EQ(harness.store().statistics().watches, 1u);
    EXPECT_EQ(titles({"local/errands"}), std::vector<std::string>{"calendar_not_found"});

    // A new directory under the old name, with a file of the old name but other content (and,
    // by chance, the same size): nothing of the old list is served.
    harness.makeCollection("errands", EntityType::Reminder);
    // "ERRAND" is as long as "Errand", so the file has its old name and its old size. Only the new
    // content tells whether anything was kept from the list that was removed.
    harness.put("errands", "e1.ics", reminderText("e1", "ERRAND"));
    EXPECT_EQ(titles({"local/errands"}), std::vector<std::string>{"ERRAND"});
    EXPECT_EQ(harness.store().statistics().watches, 2u);

    // Moved away: the old name is gone, the list is found under its new name.
    runElsewhere(R"(mv "$1/errands" "$1/moved")", {harness.home().string()});
    EXPECT_EQ(titles({"local/errands"}), std::vector<std::string>{"calendar_not_found"});
    EXPECT_EQ(titles({"local/moved"}), std::vector<std::string>{"ERRAND"});
    // Still two. A Linux watch belongs to the directory and not to its name, so it would follow
    // the move; the watch for the old name must be dropped as the list under its new name gets
    // one.
    EXPECT_EQ(harness.store().statistics().watches, 2u);
    // An edit after the move shows that changes are reported under the new name.
    harness.put("moved", "e1.ics", reminderText("e1", "Moved errand"));
    EXPECT_EQ(titles({"local/moved"}), std::vector<std::string>{"Moved errand"});
}

TEST_F(OutsideChanges, LostNotificationsMakeEveryFileCheckedOnce)
{
    std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
    long limit = 0;
    // Skipped where the value cannot be read, as on a system without this file, and where it is
    // above 1,048,576, since the loop below makes one change more than the limit.
    if (!(limitFile >> limit) || limit <= 0 || limit > (1 << 20)) {
        GTEST_SKIP() << "the notification queue's length is unknown or too large to fill";
    }
    const auto directory = harness.home() / "reminders";
    harness.put("reminders", "r1.ics", reminderText("r1", "One"));
    harness.put("reminders", "r2.ics", reminderText("r2", "Two"));
    // The first search sets up the watch; without it the changes below would not be queued at all.
    EXPECT_EQ(titles({"local/reminders"}), (std::vector<std::string>{"One", "Two"}));

    // Fill the queue with changes to files that are no items (alternating, so that the kernel
    // cannot merge them), then edit an item: its notification is lost.
    testing::writeText(directory / ".a", "");
    testing::writeText(directory / ".b", "");
    const std::string a = (directory / ".a").string();
    const std::string b = (directory / ".b").string();
    // Runs from 0 up to and including the limit. With a limit of 16384 that is 16385 changes, one
    // more than the queue can hold.
    for (long change = 0; change <= limit; ++change) {
        // Null times mean "now": this touches only the file's attributes, which is enough for a
        // notification and writes no data.
        ASSERT_EQ(::utimensat(AT_FDCWD, (change % 2 == 0 ? a : b).c_str(), nullptr, 0), 0);
    }
    testing::writeText(directory / "r1.ics", reminderText("r1", "One, edited"));

    EXPECT_EQ(titles({"local/reminders"}), (std::vector<std::string>{"One, edited", "Two"}));
    const auto lines = harness.logLines();
    // One line for the whole loss, not one for each file that had to be checked.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::HasSubstr("lost"));

    // Checked once: from then on the notifications are trusted again.
    const auto checked = harness.store().statistics();
    EXPECT_EQ(titles({"local/reminders"}), (std::vector<std::string>{"One, edited", "Two"}));
    EXPECT_EQ(harness.store().statistics().parses, checked.parses);
    EXPECT_EQ(harness.store().statistics().directoryListings, checked.directoryListings);
}

TEST_F(OutsideChanges, AListThatCannotBeWatchedIsCheckedFileByFile)
{
    harness.makeCollection("errands", EntityType::Reminder);
    harness.reopen([](StoreOptions& options) {
        options.fileFaults = [](FileStep step, std::string_view) {
            // Makes only the step of setting up a watch fail and lets the others through with 0.
            // ENOSPC is what Linux reports when the user's limit on watches is reached.
            return step == FileStep::Watch ? ENOSPC : 0;
        };
    });
    harness.put("reminders", "r1.ics", reminderText("r1", "One"));
    harness.put("errands", "e1.ics", reminderText("e1", "Errand"));
    const std::vector<std::string> both = {"local/reminders", "local/errands"};
    EXPECT_EQ(titles(both), (std::vector<std::string>{"One", "Errand"}));
    EXPECT_EQ(harness.store().statistics().watches, 0u);

    // Edits are still seen, and the failure is told once, not at every search.
    testing::writeText(harness.home() / "errands" / "e1.ics", reminderText("e1", "Errand, edited"));
    // One edit is made in place and the other by a rename from another process, so the file checks
    // have to catch both kinds.
    runElsewhere(R"(printf '%s' "$2" > "$1/.r1.swp" && mv "$1/.r1.swp" "$1/r1.ics")",
                 {(harness.home() / "reminders").string(), reminderText("r1", "One, renamed")});
    EXPECT_EQ(titles(both), (std::vector<std::string>{"One, renamed", "Errand, edited"}));
    const auto lines = harness.logLines();
    // Two lists could not be watched and both were searched twice, but only one line is logged.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::HasSubstr("No space left on device"));
}

TEST_F(OutsideChanges, AFileWithAnotherNameIsCheckedOnEveryRead)
{
    // A change made through the other name is not notified to the list's directory.
    testing::TemporaryDirectory elsewhere;
    harness.put("reminders", "r1.ics", reminderText("r1", "One"));
    // A hard link is a second name for the same file, not a copy. It works only within one file
    // system, so the temporary directory has to be on the same one as the store.
    std::filesystem::create_hard_link(harness.home() / "reminders" / "r1.ics",
                                      elsewhere.path() / "r1.ics");
    // Puts the reminder in the cache, so the edit through the other name has an old copy to
    // compete with.
    EXPECT_EQ(titles({"local/reminders"}), std::vector<std::string>{"One"});
    testing::writeText(elsewhere.path() / "r1.ics", reminderText("r1", "One, edited elsewhere"));
    EXPECT_EQ(titles({"local/reminders"}), std::vector<std::string>{"One, edited elsewhere"});
}

} // namespace
} // namespace quorvel::eventstore
