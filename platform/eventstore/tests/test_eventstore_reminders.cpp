// Reminders (VTODO): reading, round trips checked by an independent libical parse, unknown
// properties kept, edits made by others detected, files that cannot be used skipped, the parse
// cache, cancellation and access.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>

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
    ~Parsed()
    {
        if (m_root != nullptr) {
            icalcomponent_free(m_root);
        }
    }
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;

    icalcomponent* todo() const { return m_todo; }
    icalproperty* property(icalproperty_kind kind) const
    {
        return m_todo != nullptr ? icalcomponent_get_first_property(m_todo, kind) : nullptr;
    }
    int count(icalproperty_kind kind) const { return icalcomponent_count_properties(m_todo, kind); }
    std::string text(icalproperty_kind kind) const
    {
        icalproperty* found = property(kind);
        return found != nullptr ? icalproperty_get_value_as_string(found) : std::string();
    }
    std::string x(const char* name) const
    {
        for (icalproperty* each = icalcomponent_get_first_property(m_todo, ICAL_X_PROPERTY);
             each != nullptr; each = icalcomponent_get_next_property(m_todo, ICAL_X_PROPERTY)) {
            if (std::string_view(icalproperty_get_x_name(each)) == name) {
                return icalproperty_get_x(each);
            }
        }
        return {};
    }

private:
    icalcomponent* m_root = nullptr;
    icalcomponent* m_todo = nullptr;
};

class Reminders : public ::testing::Test
{
protected:
    StoreHarness harness;
    EventStore& store = harness.store();
    CancellationToken never;

    std::vector<Reminder> all()
    {
        auto result = store.reminders({"local/reminders"}, never);
        EXPECT_TRUE(result) << result.error().message;
        std::vector<Reminder> copies;
        if (result) {
            for (const auto& reminder : *result) {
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
    EXPECT_EQ(done.due->kind, TimeKind::Date);
    EXPECT_EQ(done.due->instant, at("2026-04-15T00:00:00Z"));
    EXPECT_EQ(done.priority, 0);
}

TEST_F(Reminders, ACreatedReminderReadsBackIdenticallyInAnIndependentParse)
{
    Reminder reminder;
    reminder.calendarId = "local/reminders";
    reminder.title = "Call the plumber; today, please";
    reminder.notes = "Line one\r\nLine two\twith a tab";
    reminder.url = "https://example.org/ticket?id=1,2;3";
    reminder.priority = 1;
    reminder.due = store.zonedTime(at("2026-03-02T17:00:00Z"), "America/New_York").value();
    auto saved = store.saveReminder(reminder);
    ASSERT_TRUE(saved) << saved.error().message;

    EXPECT_THAT(saved->id, ::testing::StartsWith("local/reminders/"));
    EXPECT_EQ(saved->id, "local/reminders/" + saved->uid + ".ics");
    EXPECT_EQ(saved->notes, "Line one\nLine two\twith a tab");
    EXPECT_EQ(saved->due->instant, at("2026-03-02T17:00:00Z"));
    EXPECT_EQ(saved->creationDate, at("2026-03-01T10:00:00Z"));

    const std::string text = readText(harness.home() / "reminders" / (saved->uid + ".ics"));
    Parsed parsed(text);
    ASSERT_NE(parsed.todo(), nullptr) << text;
    EXPECT_STREQ(icalproperty_get_summary(parsed.property(ICAL_SUMMARY_PROPERTY)),
                 "Call the plumber; today, please");
    EXPECT_STREQ(icalproperty_get_description(parsed.property(ICAL_DESCRIPTION_PROPERTY)),
                 "Line one\nLine two\twith a tab");
    EXPECT_EQ(parsed.text(ICAL_URL_PROPERTY), "https://example.org/ticket?id=1,2;3");
    EXPECT_EQ(icalproperty_get_priority(parsed.property(ICAL_PRIORITY_PROPERTY)), 1);
    EXPECT_EQ(icalproperty_get_status(parsed.property(ICAL_STATUS_PROPERTY)),
              ICAL_STATUS_NEEDSACTION);
    icalproperty* due = parsed.property(ICAL_DUE_PROPERTY);
    ASSERT_NE(due, nullptr);
    EXPECT_STREQ(icalparameter_get_tzid(icalproperty_get_first_parameter(due, ICAL_TZID_PARAMETER)),
                 "America/New_York");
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
    EXPECT_EQ(parsed.text(ICAL_SEQUENCE_PROPERTY), "4");
    EXPECT_EQ(parsed.text(ICAL_DTSTAMP_PROPERTY), "20260305T080000Z");
    EXPECT_EQ(parsed.text(ICAL_CREATED_PROPERTY), "20251230T080000Z");
    EXPECT_EQ(parsed.text(ICAL_CATEGORIES_PROPERTY), "Groceries");
    EXPECT_EQ(parsed.x("X-EXAMPLE-COLOR"), "teal");
    EXPECT_THAT(text, ::testing::HasSubstr("X-SHADE=dark"));
    EXPECT_EQ(icalcomponent_count_components(parsed.todo(), ICAL_VALARM_COMPONENT), 1);
    EXPECT_EQ(parsed.count(ICAL_DUE_PROPERTY), 1);
    EXPECT_EQ(parsed.text(ICAL_DUE_PROPERTY), "20260301T093000");
    EXPECT_EQ(parsed.count(ICAL_STATUS_PROPERTY), 1);

    saved->completed = false;
    auto reopened = store.saveReminder(*saved);
    ASSERT_TRUE(reopened) << reopened.error().message;
    EXPECT_FALSE(reopened->completed);
    EXPECT_FALSE(reopened->completionDate);
    Parsed again(readText(harness.home() / "reminders" / "reminder_full.ics"));
    EXPECT_EQ(again.text(ICAL_STATUS_PROPERTY), "NEEDS-ACTION");
    EXPECT_EQ(again.count(ICAL_COMPLETED_PROPERTY), 0);
    EXPECT_EQ(again.text(ICAL_SEQUENCE_PROPERTY), "5");
}

TEST_F(Reminders, UncompletingClearsAFullPercentage)
{
    harness.putFixture("reminders", "reminder_completed.ics");
    auto reminder = store.reminder("local/reminders/reminder_completed.ics");
    ASSERT_TRUE(reminder);
    reminder->completed = false;
    ASSERT_TRUE(store.saveReminder(*reminder));
    Parsed parsed(readText(harness.home() / "reminders" / "reminder_completed.ics"));
    EXPECT_EQ(parsed.count(ICAL_PERCENTCOMPLETE_PROPERTY), 0);
    EXPECT_EQ(parsed.count(ICAL_COMPLETED_PROPERTY), 0);
}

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
    edited.replace(edited.find("Buy milk"), 8, "Buy oat milk");
    testing::writeText(path.string() + ".new", edited);
    std::filesystem::rename(path.string() + ".new", path);

    reminder->completed = true;
    const auto saved = store.saveReminder(*reminder);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, "item_changed");
    EXPECT_EQ(readText(path), edited);

    // Changed in place with the same size: the modification time still tells.
    auto fresh = store.reminder("local/reminders/reminder_full.ics");
    ASSERT_TRUE(fresh);
    std::string inPlace = edited;
    inPlace.replace(inPlace.find("oat"), 3, "soy");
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
    EXPECT_EQ(store.saveReminder(*gone).error().code, "item_not_found");
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(Reminders, ClientTextIsCheckedBeforeAnythingIsWritten)
{
    harness.putFixture("reminders", "reminder_full.ics");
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
             r.due->kind = TimeKind::Zoned;
             r.due->timeZone = "Europe/../../etc/passwd";
         },
         "invalid_time_zone"},
    };
    const auto path = harness.home() / "reminders" / "reminder_full.ics";
    const std::string before = readText(path);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto reminder = store.reminder("local/reminders/reminder_full.ics");
        ASSERT_TRUE(reminder);
        row.change(*reminder);
        const auto saved = store.saveReminder(*reminder);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().code, row.code);
        EXPECT_EQ(readText(path), before);
    }
}

TEST_F(Reminders, IdentifiersThatClimbOutOfTheStoreAreRefused)
{
    testing::writeText(harness.root() / "secret.ics", testing::fixture("reminder_full.ics"));
    for (const char* id : {"local/reminders/../../../secret.ics", "local/../secret.ics",
                           "local/reminders/..", "/tmp/secret.ics", "local/reminders/a/../b.ics"}) {
        SCOPED_TRACE(id);
        const auto found = store.reminder(id);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().code, "invalid_identifier");
    }
    // A link inside a list is not followed either.
    std::filesystem::create_symlink(harness.root() / "secret.ics",
                                    harness.home() / "reminders" / "linked.ics");
    EXPECT_EQ(store.reminder("local/reminders/linked.ics").error().code, "item_not_found");
    EXPECT_TRUE(all().empty());
}

TEST_F(Reminders, FilesThatCannotBeUsedAreSkippedAndLoggedOnce)
{
    harness.putFixture("reminders", "reminder_full.ics");
    harness.putFixture("reminders", "reminder_malformed.ics");
    harness.put("reminders", "garbage.ics", "this is not a calendar");
    harness.put("reminders", "latin1.ics", "BEGIN:VCALENDAR\r\nSUMMARY:caf\xe9\r\n");
    std::string deep;
    for (int level = 0; level < 50; ++level) {
        deep += "BEGIN:VCALENDAR\r\n";
    }
    harness.put("reminders", "deep.ics", deep);
    harness.put("reminders", "event.ics", testing::fixture("event_meeting.ics"));
    harness.put("reminders", "two.ics",
                "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:a\r\nEND:VTODO\r\nBEGIN:VTODO\r\nUID:b\r\n"
                "END:VTODO\r\nEND:VCALENDAR\r\n");
    harness.put("reminders", "notes.txt", "not an item");

    auto reminders = all();
    ASSERT_EQ(reminders.size(), 1u);
    EXPECT_EQ(reminders[0].uid, "milk-0001");
    const auto firstLog = harness.logLines();
    EXPECT_EQ(firstLog.size(), 6u) << ::testing::PrintToString(firstLog);
    EXPECT_EQ(store.statistics().skippedFiles, 6u);

    // Listing again neither re-parses nor re-logs them.
    const auto parses = store.statistics().parses;
    EXPECT_EQ(all().size(), 1u);
    EXPECT_EQ(harness.logLines().size(), firstLog.size());
    EXPECT_EQ(store.statistics().parses, parses);
    EXPECT_EQ(store.reminder("local/reminders/garbage.ics").error().code, "malformed_item");
    EXPECT_EQ(store.reminder("local/reminders/event.ics").error().code, "item_not_found");
}

TEST_F(Reminders, FilesAboveTheSizeCapAreNeitherReadNorWritten)
{
    harness.reopen([](StoreOptions& options) { options.maximumFileBytes = 2048; });
    EventStore& capped = harness.store();
    std::string big = testing::fixture("reminder_completed.ics");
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
    huge.notes = std::string(4096, 'n');
    EXPECT_EQ(capped.saveReminder(huge).error().code, "item_too_large");
    EXPECT_EQ(capped.reminders({"local/reminders"}, never)->size(), 1u);
}

TEST_F(Reminders, UnchangedFilesAreServedFromTheCache)
{
    for (int index = 0; index < 5; ++index) {
        std::string text = testing::fixture("reminder_full.ics");
        text.replace(text.find("milk-0001"), 9, "milk-000" + std::to_string(index + 1));
        harness.put("reminders", "r" + std::to_string(index) + ".ics", text);
    }
    EXPECT_EQ(all().size(), 5u);
    EXPECT_EQ(store.statistics().parses, 5u);
    EXPECT_EQ(store.statistics().cacheHits, 0u);

    EXPECT_EQ(all().size(), 5u);
    EXPECT_EQ(store.statistics().parses, 5u);
    EXPECT_EQ(store.statistics().cacheHits, 5u);

    // One file replaced, one removed: only the replaced one is parsed again.
    std::string text = readText(harness.home() / "reminders" / "r2.ics");
    text.replace(text.find("Buy milk"), 8, "Buy more");
    testing::writeText(harness.home() / "reminders" / "r2.tmp", text);
    std::filesystem::rename(harness.home() / "reminders" / "r2.tmp",
                            harness.home() / "reminders" / "r2.ics");
    std::filesystem::remove(harness.home() / "reminders" / "r4.ics");
    const auto reminders = all();
    ASSERT_EQ(reminders.size(), 4u);
    EXPECT_EQ(reminders[2].title, "Buy more, eggs");
    EXPECT_EQ(store.statistics().parses, 6u);
    EXPECT_EQ(store.statistics().cacheHits, 8u);
}

TEST_F(Reminders, ASettledListingIsReusedUntilANameComesOrGoes)
{
    const auto directory = harness.home() / "reminders";
    for (int index = 0; index < 3; ++index) {
        std::string text = testing::fixture("reminder_full.ics");
        text.replace(text.find("milk-0001"), 9, "milk-000" + std::to_string(index + 1));
        harness.put("reminders", "r" + std::to_string(index) + ".ics", text);
    }
    // The directory last changed an hour ago: its listing can be trusted until its mtime moves.
    const auto settle = [&] {
        const struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, directory.c_str(), times, 0), 0);
    };
    settle();
    EXPECT_EQ(all().size(), 3u);
    const auto listings = store.statistics().directoryListings;
    EXPECT_EQ(all().size(), 3u);
    EXPECT_EQ(store.statistics().directoryListings, listings);

    // A file rewritten in place leaves the directory alone, and is still noticed.
    std::string text = readText(directory / "r1.ics");
    text.replace(text.find("Buy milk"), 8, "Buy rice");
    testing::writeText(directory / "r1.ics", text);
    settle();
    auto reminders = all();
    ASSERT_EQ(reminders.size(), 3u);
    EXPECT_EQ(reminders[1].title, "Buy rice, eggs");
    EXPECT_EQ(store.statistics().directoryListings, listings);

    // A new name moves the directory's mtime: listed again.
    harness.putFixture("reminders", "reminder_completed.ics");
    EXPECT_EQ(all().size(), 4u);
    EXPECT_EQ(store.statistics().directoryListings, listings + 1);

    // A listing taken while the directory may still be changing within one tick of the file
    // system's clock is not kept.
    EXPECT_EQ(all().size(), 4u);
    EXPECT_EQ(store.statistics().directoryListings, listings + 2);

    // So does a name removed.
    settle();
    EXPECT_EQ(all().size(), 4u);
    std::filesystem::remove(directory / "r0.ics");
    EXPECT_EQ(all().size(), 3u);
}

TEST_F(Reminders, ACancelledFetchStopsBetweenFiles)
{
    harness.putFixture("reminders", "reminder_full.ics");
    CancellationToken cancelled;
    cancelled.cancel();
    const auto fetched = store.reminders({"local/reminders"}, cancelled);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().code, "cancelled");
    EXPECT_EQ(store.statistics().parses, 0u);
}

TEST_F(Reminders, FetchesNameExistingListsOfReminders)
{
    EXPECT_EQ(store.reminders({"local/reminders", "local/nope"}, never).error().code,
              "calendar_not_found");
    EXPECT_EQ(store.reminders({"local/calendar"}, never).error().code, "calendar_mismatch");
    EXPECT_EQ(store.reminders({"local/../reminders"}, never).error().code, "invalid_identifier");
}

TEST_F(Reminders, RecurringRemindersAreReadOnly)
{
    std::string text = testing::fixture("reminder_completed.ics");
    text.insert(text.find("END:VTODO"), "RRULE:FREQ=YEARLY\r\n");
    const auto path = harness.put("reminders", "yearly.ics", text);
    auto reminder = store.reminder("local/reminders/yearly.ics");
    ASSERT_TRUE(reminder);
    EXPECT_TRUE(reminder->isRecurring);
    reminder->completed = false;
    EXPECT_EQ(store.saveReminder(*reminder).error().code, "recurring_item");
    reminder->isRecurring = false; // a caller cannot talk its way past the file
    EXPECT_EQ(store.saveReminder(*reminder).error().code, "recurring_item");
    EXPECT_EQ(readText(path), text);
}

TEST_F(Reminders, RemindersCannotMoveBetweenLists)
{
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
    ASSERT_TRUE(store.setAuthorizationStatus(EntityType::Reminder, AuthorizationStatus::WriteOnly));
    EXPECT_EQ(store.reminders({"local/reminders"}, never).error().code, "access_denied");
    EXPECT_EQ(store.calendars(EntityType::Reminder).error().code, "access_denied");
    EXPECT_TRUE(store.defaultCalendar(EntityType::Reminder));
    EXPECT_TRUE(store.saveReminder(draft));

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

} // namespace
} // namespace quorvel::eventstore
