// The calendar operations over a real store of iCalendar files: access, calendar scope, search
// windows and their caps, occurrence identifiers and their resolution, and the guarded changes.

#include <cerrno>
#include <cstdio>
#include <functional>
#include <future>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libical/ical.h>

#include "eventkit_agent/operations/CalendarOperations.h"
#include "eventkit_agent/operations/OccurrenceIdentifiers.h"
#include "foundation/Base64.h"
#include "foundation/Json.h"
#include "platform/eventstore/tests/support/StoreHarness.h"

namespace quorvel::eventkit {
namespace {

using eventstore::EntityType;
using eventstore::testing::readText;
using eventstore::testing::ScriptedPrompter;
using eventstore::testing::StoreHarness;
using ::testing::ElementsAre;

// The directory comes in from the build as a macro, so the tests find their files whatever
// directory they are started from.
std::string calendarFixture(const std::string& name)
{
    return readText(std::filesystem::path(CALENDAR_TEST_DATA_DIR) / name);
}

// The identifier of the collection the harness writes as "calendar": its source, "local", then its
// directory name. An item in it is this text followed by a slash and the file's name.
const std::string calendarId = "local/calendar";

// Turns an operation that answers through a completion into a blocking call. The promise is shared
// because the completion may be copied and may run on another thread. An operation that never
// completes hangs the test here, and one that completes twice makes set_value throw, so the helper
// also holds every operation to a single answer.
template <typename T, typename Call> OperationResult<T> await(Call call)
{
    auto promise = std::make_shared<std::promise<OperationResult<T>>>();
    auto future = promise->get_future();
    call([promise](OperationResult<T> result) { promise->set_value(std::move(result)); });
    return future.get();
}

// A cancelled result is told by its own flag and not by an error code, so it gets a name here to
// compare and print.
std::string code(const OperationError& error)
{
    return error.isCancelled() ? "cancelled" : error.error.code;
}

// Gives each test its own store, slot and options, with helpers that run one calendar operation
// and wait for its answer. The operations object is built on first use, so a test first adjusts
// `options` or reopens the harness and calls a helper afterwards. A test that needs other caps
// later builds its own CalendarOperations over the same store and slot.
class CalendarOperationsTest : public ::testing::Test
{
protected:
    // The zone decides where days begin and what floating times mean. UTC keeps the instants in
    // most tests equal to the times written in the files.
    explicit CalendarOperationsTest(std::string zone = "UTC")
        : harness([zone](eventstore::StoreOptions& store) { store.defaultTimeZone = zone; })
    {}

    // Writes the fixture under its own name, so its item is "local/calendar/" followed by that
    // name.
    void put(const std::string& name) { harness.put("calendar", name, calendarFixture(name)); }

    CalendarOperations& operations()
    {
        // Built once, from the store and options as they are at this moment. Reopening the harness
        // after this point would leave the object with the earlier store.
        if (!m_operations) {
            m_operations = std::make_unique<CalendarOperations>(harness.store(), slot, options);
        }
        return *m_operations;
    }

    OperationResult<CalendarSearchResult> search(const std::string& start, const std::string& end,
                                                 std::int64_t limit = 200,
                                                 std::optional<std::string> query = {})
    {
        CalendarSearchRequest request{{calendarId}, start, end, std::move(query), limit};
        // Capturing by reference is sound because await does not return before the completion has
        // run.
        return await<CalendarSearchResult>(
            [&](auto done) { operations().searchEvents(request, never, done); });
    }

    // The titles in the order the search gives them, so that a comparison checks the order as
    // well.
    std::vector<std::string> titles(const std::string& start, const std::string& end)
    {
        auto result = search(start, end);
        // A function that returns a value cannot use ASSERT, so a failed search is recorded here
        // and the list stays empty.
        EXPECT_TRUE(result) << code(result.error());
        std::vector<std::string> found;
        if (result) {
            for (const auto& event : result->events) {
                found.push_back(event.title);
            }
        }
        return found;
    }

    // The record of the one event with this title in March 2026.
    CalendarEventRecord find(const std::string& title)
    {
        auto result = search("2026-03-01T00:00:00Z", "2026-04-01T00:00:00Z");
        EXPECT_TRUE(result);
        // The first match is returned: for a series that is the first occurrence in the month.
        for (const auto& event : result->events) {
            if (event.title == title) {
                return event;
            }
        }
        // Marks the test as failed but lets it run on with an empty record, whose identifier
        // resolves to nothing.
        ADD_FAILURE() << "no event " << title;
        return {};
    }

    // The approved calendars are a parameter so that a test can read an event from outside its own
    // approval.
    OperationResult<CalendarEventRecord> read(const std::string& id,
                                              std::vector<std::string> ids = {calendarId})
    {
        return await<CalendarEventRecord>([&](auto done) {
            operations().readEvent({std::move(ids), id}, never, done);
        });
    }

    // Changes the keys listed in `changes.suppliedKeys`; the others are to stay as they are.
    OperationResult<CalendarEventRecord> update(const std::string& id, CalendarEventFields changes)
    {
        return await<CalendarEventRecord>([&](auto done) {
            operations().updateEvent({{calendarId}, id, std::move(changes)}, never, done);
        });
    }

    OperationResult<CalendarDeleteResult> remove(const std::string& id)
    {
        return await<CalendarDeleteResult>([&](auto done) {
            operations().deleteEvent({{calendarId}, id}, never, done);
        });
    }

    // The request is moved inside the lambda, which await calls once.
    OperationResult<CalendarEventRecord> create(CalendarCreateRequest request)
    {
        return await<CalendarEventRecord>(
            [&](auto done) { operations().createEvent(std::move(request), never, done); });
    }

    // Declared before the operations built on them: members are destroyed in reverse order, so
    // m_operations goes first, then the slot, then the store.
    StoreHarness harness;
    EventKitOperationSlot slot;
    CalendarOperationsOptions options;
    CancellationToken never;

private:
    std::unique_ptr<CalendarOperations> m_operations;
};

// The same fixture in a zone whose clock changes: Paris goes from +01:00 to +02:00 on 29 March
// 2026 at 01:00 UTC, inside the month most searches here cover.
class CalendarInParis : public CalendarOperationsTest
{
protected:
    CalendarInParis() : CalendarOperationsTest("Europe/Paris") {}
};

// Builds an identifier without a search, which lets a test name items that do not exist, starts
// that are slightly off or files it may not read. The last two parts are absent, as they are for
// an event that stands alone in its file.
std::string identifier(const std::string& item, const std::string& start, bool allDay)
{
    return encodeOccurrenceID({item, start, allDay, std::nullopt, std::nullopt});
}

CalendarEventFields
fields(std::initializer_list<std::pair<const char*, std::optional<std::string>>> texts)
{
    CalendarEventFields result;
    for (const auto& [key, value] : texts) {
        const std::string name = key;
        // Recorded even when the value is nullopt. That is how a change tells "clear the notes"
        // from "leave the notes alone": both have no value, but only the first has its key here.
        // all_day is not a text, so callers set it and add its key themselves.
        result.suppliedKeys.insert(name);
        if (name == "title") {
            result.title = value;
        } else if (name == "notes") {
            result.notes = value;
        } else if (name == "location") {
            result.location = value;
        } else if (name == "url") {
            result.url = value;
        } else if (name == "start_at") {
            result.start_at = value;
        } else if (name == "end_at") {
            result.end_at = value;
        } else if (name == "time_zone") {
            result.time_zone = value;
        }
    }
    return result;
}

// --- access ---------------------------------------------------------------------------------

TEST_F(CalendarOperationsTest, AuthorizationStatusesMapByName)
{
    struct Row
    {
        const char* name;
        eventstore::AuthorizationStatus status;
        AuthorizationStatus expected;
    };
    // Only full access counts as granted. Write-only does not, since the operations have to read
    // events.
    const Row rows[] = {
        {"not determined",
         eventstore::AuthorizationStatus::NotDetermined,
         {"not_determined", false}},
        {"restricted", eventstore::AuthorizationStatus::Restricted, {"restricted", false}},
        {"denied", eventstore::AuthorizationStatus::Denied, {"denied", false}},
        {"full", eventstore::AuthorizationStatus::FullAccess, {"full_access", true}},
        {"write only", eventstore::AuthorizationStatus::WriteOnly, {"write_only", false}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(harness.store().setAuthorizationStatus(EntityType::Event, row.status));
        auto status = await<AuthorizationStatus>(
            [&](auto done) { operations().calendarAuthorizationStatus(never, done); });
        // A denied or restricted permission is still a successful answer: the status is what was
        // asked for, not a failure of the call.
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, row.expected);
    }
}

// Runs all seven data operations under write-only access and expects the same refusal from each,
// so that none of them reads or changes an event first.
TEST_F(CalendarOperationsTest, WriteOnlyAccessRefusesEveryDataOperation)
{
    put("multi_day.ics");
    // Built by hand, because a search for the real one would be refused under this access. The
    // file is there, so a missing event cannot be the reason for the refusal.
    const auto id = identifier("local/calendar/multi_day.ics", "2026-03-10T09:00:00Z", false);
    ASSERT_TRUE(harness.store().setAuthorizationStatus(EntityType::Event,
                                                       eventstore::AuthorizationStatus::WriteOnly));
    auto& ops = operations();
    using Operation = std::function<OperationResult<bool>()>;
    // The operations answer with different types. This reduces them to one, so that they fit a
    // table: an operation that got through becomes true and fails the check below.
    auto failed = [](const auto& result) -> OperationResult<bool> {
        if (result) {
            return true;
        }
        return result.error();
    };
    const std::pair<const char*, Operation> rows[] = {
        {"discover",
         [&] {
             return failed(await<std::vector<ReminderList>>(
                 [&](auto done) { ops.discoverCalendars(never, done); }));
         }},
        {"list",
         [&] {
             return failed(await<std::vector<ReminderList>>(
                 [&](auto done) { ops.listCalendars({{calendarId}}, never, done); }));
         }},
        {"search", [&] { return failed(search("2026-03-01T00:00:00Z", "2026-03-02T00:00:00Z")); }},
        {"read", [&] { return failed(read(id)); }},
        {"update",
         [&] {
             return failed(update(id, fields({{"notes", "x"}})));
         }},
        {"delete", [&] { return failed(remove(id)); }},
        {"create",
         [&] {
             // A complete and valid request, so that nothing but the permission can refuse it.
             auto request = CalendarCreateRequest{{calendarId}, calendarId, {}};
             request.fields = fields({{"title", "New"},
                                      {"start_at", "2026-03-10T09:00:00Z"},
                                      {"end_at", "2026-03-10T10:00:00Z"},
                                      {"time_zone", "UTC"}});
             request.fields.all_day = false;
             request.fields.suppliedKeys.insert("all_day");
             return failed(create(request));
         }},
    };
    for (const auto& [name, operation] : rows) {
        SCOPED_TRACE(name);
        auto result = operation();
        ASSERT_FALSE(result);
        EXPECT_EQ(code(result.error()), "apple_calendar_permission_denied");
    }
    // The store refuses by itself as well, under its own code, so the protection does not depend
    // on the operations asking first.
    EXPECT_EQ(harness.store()
                  .occurrences({calendarId}, eventstore::testing::at("2026-01-01T00:00:00Z"),
                               eventstore::testing::at("2027-01-01T00:00:00Z"), never)
                  .error()
                  .code,
              "access_denied");
}

// Follows one store through three requests: access already full, a prompt that is answered and a
// prompt that is withdrawn.
TEST(CalendarAccess, RequestPromptsOnlyWhenAccessIsNotFull)
{
    // Shared with the store, so the test can see that a prompt is open and answer it from its own
    // thread.
    auto prompter = std::make_shared<ScriptedPrompter>();
    StoreHarness harness([&](eventstore::StoreOptions& options) { options.prompter = prompter; });
    EventKitOperationSlot slot;
    CalendarOperations operations(harness.store(), slot);
    CancellationToken never;

    auto granted = await<AuthorizationStatus>(
        [&](auto done) { operations.requestCalendarAccess(never, done); });
    ASSERT_TRUE(granted);
    EXPECT_EQ(*granted, (AuthorizationStatus{"full_access", true}));
    // The harness starts with full access, so the request ends without a prompt.
    EXPECT_EQ(prompter->prompts(), 0);

    // Takes the permission back, so that the next request has to ask.
    ASSERT_TRUE(harness.store().setAuthorizationStatus(
        EntityType::Event, eventstore::AuthorizationStatus::NotDetermined));
    // await cannot be used here: it would block this thread before the prompter gets its answer,
    // and the request would not end.
    auto promise = std::make_shared<std::promise<OperationResult<AuthorizationStatus>>>();
    operations.requestCalendarAccess(never, [promise](OperationResult<AuthorizationStatus> r) {
        promise->set_value(std::move(r));
    });
    // Returns once the prompt is open. Checking the slot earlier could find the request not yet
    // started.
    prompter->waitForPrompt();
    // The slot is held while the prompt waits.
    EXPECT_TRUE(slot.isBusy());
    prompter->answer(eventstore::AuthorizationStatus::WriteOnly);
    auto answered = promise->get_future().get();
    ASSERT_TRUE(answered);
    // The user's choice of less than full access is a successful answer with granted false, not an
    // error.
    EXPECT_EQ(*answered, (AuthorizationStatus{"write_only", false}));

    CancellationToken cancellation;
    auto withdrawn = std::make_shared<std::promise<OperationResult<AuthorizationStatus>>>();
    // The status is now write-only, which is not full access, so this request prompts again.
    operations.requestCalendarAccess(cancellation,
                                     [withdrawn](OperationResult<AuthorizationStatus> r) {
                                         withdrawn->set_value(std::move(r));
                                     });
    prompter->waitForPrompt();
    // The request ends as cancelled while the prompter has not answered yet.
    cancellation.cancel();
    auto cancelled = withdrawn->get_future().get();
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().isCancelled());
    // The late answer must not complete the request again: a second set_value on the promise would
    // throw.
    prompter->answer(eventstore::AuthorizationStatus::Denied);
    // Waits for the slot's work, because the operations and the store it uses are locals of this
    // test.
    slot.waitForWorker();
}

// --- calendars ------------------------------------------------------------------------------

TEST_F(CalendarOperationsTest, ListKeepsTheApprovedOrderAndFailsWhenOneIsGone)
{
    // The third argument makes the collection read-only, as allowsContentModifications shows
    // below.
    harness.makeCollection("work", EntityType::Event, true);
    auto listed = await<std::vector<ReminderList>>([&](auto done) {
        operations().listCalendars({{"local/calendar", "local/work"}}, never, done);
    });
    ASSERT_TRUE(listed) << code(listed.error());
    ASSERT_EQ(listed->size(), 2u);
    // The order is that of the request. The second calendar is listed although it is read-only:
    // that limits changes, not its being shown.
    EXPECT_EQ((*listed)[0].id, "local/calendar");
    EXPECT_TRUE((*listed)[0].allowsContentModifications);
    EXPECT_EQ((*listed)[1].id, "local/work");
    EXPECT_FALSE((*listed)[1].allowsContentModifications);
    EXPECT_FALSE((*listed)[1].isDefault);

    // One calendar that is gone fails the whole call. A shorter list would hide from the caller
    // that an approved calendar is missing.
    auto missing = await<std::vector<ReminderList>>([&](auto done) {
        operations().listCalendars({{"local/calendar", "local/gone"}}, never, done);
    });
    ASSERT_FALSE(missing);
    EXPECT_EQ(code(missing.error()), "apple_calendar_not_found");
}

TEST_F(CalendarOperationsTest, DiscoveryRefusesMoreCalendarsThanItsCap)
{
    harness.makeCollection("work", EntityType::Event);
    // Set before the first call of operations(), which builds the object from the options.
    options.discoveryCap = 2;
    auto discovered = await<std::vector<ReminderList>>(
        [&](auto done) { operations().discoverCalendars(never, done); });
    ASSERT_TRUE(discovered);
    // The harness has its own calendar and "work" adds the second, so the cap is met exactly and
    // still allowed. "home" makes three, and the answer is then an error rather than a list cut to
    // two.
    EXPECT_EQ(discovered->size(), 2u);
    harness.makeCollection("home", EntityType::Event);
    auto tooMany = await<std::vector<ReminderList>>(
        [&](auto done) { operations().discoverCalendars(never, done); });
    ASSERT_FALSE(tooMany);
    EXPECT_EQ(tooMany.error().error, (BridgeRuntimeError{"apple_calendar_response_too_large",
                                                         "Too many calendars were returned."}));
}

// --- search ---------------------------------------------------------------------------------

TEST_F(CalendarOperationsTest, AMultiDayEventIsReportedOnce)
{
    put("multi_day.ics");
    // The range covers three days and the event touches each of them, so a search that goes day by
    // day meets it three times and must still give one record.
    auto result = search("2026-03-10T00:00:00Z", "2026-03-13T00:00:00Z");
    ASSERT_TRUE(result);
    ASSERT_EQ(result->events.size(), 1u);
    EXPECT_FALSE(result->truncated);
    const auto& event = result->events[0];
    EXPECT_EQ(event.start_at, "2026-03-10T09:00:00Z");
    EXPECT_EQ(event.end_at, "2026-03-12T09:00:00Z");
    EXPECT_EQ(event.time_zone, "UTC");
    EXPECT_EQ(event.status, "none");
    // The identifier can be taken apart again: the file's item, the start and the all-day flag.
    // The two optional parts are absent because the event is alone in its file and not part of a
    // series.
    EXPECT_EQ(decodeOccurrenceID(event.id),
              (CalendarOccurrenceID{"local/calendar/multi_day.ics", "2026-03-10T09:00:00Z", false,
                                    std::nullopt, std::nullopt}));
}

// An event that merely touches the range does not overlap it. The ranges here place neighbours
// exactly on both ends.
TEST_F(CalendarOperationsTest, OverlapIsStrictAgainstTheRequestedRange)
{
    put("overnight.ics");
    put("ends_at_start.ics");
    put("short.ics");
    // One event ends exactly at this start and another begins exactly at this end, so only the one
    // in between is found.
    EXPECT_THAT(titles("2026-03-10T00:00:00Z", "2026-03-12T10:00:00Z"), ElementsAre("Overnight"));
    EXPECT_THAT(titles("2026-03-09T19:00:00Z", "2026-03-09T20:00:00Z"), ElementsAre());
    // One second more on each side brings both neighbours in.
    EXPECT_THAT(titles("2026-03-09T23:59:59Z", "2026-03-12T10:00:01Z"),
                ElementsAre("Ends at start", "Overnight", "Short call"));
}

// An event without an end lasts no time: it belongs to the range it lies in, its start
// included, so paging back to back finds it exactly once wherever the ranges meet.
TEST_F(CalendarOperationsTest, AnEventWithoutAnEndIsFoundOnceByBackToBackRanges)
{
    // The event has a start but neither DTEND nor DURATION. Its start is midnight, so it falls
    // exactly on the border between two searches of a day each.
    harness.put("calendar", "instant.ics",
                "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VEVENT\r\n"
                "UID:instant-1\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260311T000000Z\r\n"
                "SUMMARY:Deadline\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    // The start of a range belongs to it and its end does not, which is what keeps ranges that
    // meet from both claiming the event.
    const struct
    {
        const char* name;
        const char* start;
        const char* end;
        std::size_t count;
    } rows[] = {
        {"starts at the range's start", "2026-03-11T00:00:00Z", "2026-03-12T00:00:00Z", 1},
        {"at the range's end", "2026-03-10T00:00:00Z", "2026-03-11T00:00:00Z", 0},
        {"inside", "2026-03-10T12:00:00Z", "2026-03-11T12:00:00Z", 1},
        {"a second later", "2026-03-11T00:00:01Z", "2026-03-12T00:00:00Z", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = search(row.start, row.end);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->events.size(), row.count);
    }
    // Pages of a day, of an hour, and of ranges starting at odd seconds.
    for (const auto step : {std::chrono::seconds(86'400), std::chrono::seconds(3600),
                            std::chrono::seconds(7 * 3600 + 13)}) {
        SCOPED_TRACE(step.count());
        std::size_t found = 0;
        auto from = *foundation::parseRfc3339("2026-03-10T00:00:00Z");
        const auto until = *foundation::parseRfc3339("2026-03-12T00:00:00Z");
        // Midnight on the 11th is 86,400 seconds after the first start. It is the start of the
        // second page of a day and of the 25th page of an hour. With steps of 25,213 seconds it
        // lies inside the fourth page, from 75,639 to 100,852.
        for (; from < until; from += step) {
            auto page = search(foundation::formatUtc(from), foundation::formatUtc(from + step));
            ASSERT_TRUE(page);
            // Summed over the pages, so an event that is lost gives 0 and one found on both sides
            // of a border gives 2.
            found += page->events.size();
        }
        EXPECT_EQ(found, 1u);
    }
}

// A full result alone does not count as truncated; something must have been left out.
TEST_F(CalendarOperationsTest, TheLimitTruncatesOnlyWhenMoreWouldFollow)
{
    put("overnight.ics");
    put("short.ics");
    auto two = search("2026-03-09T00:00:00Z", "2026-03-13T00:00:00Z", 1);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->events.size(), 1u);
    EXPECT_TRUE(two->truncated);
    // The 12th holds a single event, so the limit of one is reached exactly with nothing to
    // follow.
    auto one = search("2026-03-12T00:00:00Z", "2026-03-13T00:00:00Z", 1);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->events.size(), 1u);
    EXPECT_FALSE(one->truncated);
}

TEST_F(CalendarOperationsTest, TheByteCapTruncatesWithoutTheRecordThatCrossesIt)
{
    put("overnight.ics");
    put("short.ics");
    auto full = search("2026-03-09T00:00:00Z", "2026-03-13T00:00:00Z");
    ASSERT_TRUE(full);
    ASSERT_EQ(full->events.size(), 2u);
    // The sizes are measured on the same JSON the records are written as, so the caps below can
    // sit exactly on the border and one byte beneath it.
    const auto first = foundation::writeJson(toJson(full->events[0]))->size();
    const auto second = foundation::writeJson(toJson(full->events[1]))->size();

    struct Row
    {
        const char* name;
        std::size_t cap;
        std::size_t count;
        bool truncated;
    };
    // The cap is met by the sum of the records alone, without the text around them. A record that
    // would cross it is left out whole, and if that is already the first, the result is empty but
    // marked as truncated.
    const Row rows[] = {
        {"both fit exactly", first + second, 2, false},
        {"one byte short", first + second - 1, 1, true},
        {"not even the first", first - 1, 0, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        options.resultByteCap = row.cap;
        // A new object for each cap, because the search above has already built the fixture's own.
        CalendarOperations capped(harness.store(), slot, options);
        CalendarSearchRequest request{
            {calendarId}, "2026-03-09T00:00:00Z", "2026-03-13T00:00:00Z", {}, 200};
        auto result = await<CalendarSearchResult>(
            [&](auto done) { capped.searchEvents(request, never, done); });
        ASSERT_TRUE(result);
        EXPECT_EQ(result->events.size(), row.count);
        EXPECT_EQ(result->truncated, row.truncated);
    }
}

// The scan cap limits the work of a search, not the number of its results, so an event that spans
// several days costs one examination in each.
TEST_F(CalendarOperationsTest, TheScanCapCountsAnEventOnceInEveryWindow)
{
    // The conference spans the windows of 10, 11 and 12 March; the call is on the 12th. Four
    // examinations in all.
    put("multi_day.ics");
    put("short.ics");
    struct Row
    {
        const char* name;
        std::size_t cap;
        std::vector<std::string> titles;
        bool truncated;
    };
    // The conference takes three examinations and the call one. If the conference counted once, a
    // cap of three would cover both events, so the first row tells the two ways of counting apart.
    const Row rows[] = {
        {"cap of three stops at the call", 3, {"Conference"}, true},
        {"cap of four covers all", 4, {"Conference", "Short call"}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        options.searchScanCap = row.cap;
        CalendarOperations capped(harness.store(), slot, options);
        CalendarSearchRequest request{
            {calendarId}, "2026-03-10T00:00:00Z", "2026-03-13T00:00:00Z", {}, 200};
        auto result = await<CalendarSearchResult>(
            [&](auto done) { capped.searchEvents(request, never, done); });
        ASSERT_TRUE(result);
        std::vector<std::string> found;
        for (const auto& event : result->events) {
            found.push_back(event.title);
        }
        EXPECT_EQ(found, row.titles);
        EXPECT_EQ(result->truncated, row.truncated);
    }
}

// Guards the cost of a search over series without an end: the store must produce occurrences as
// they are needed and not expand the whole range first.
TEST_F(CalendarOperationsTest, ASearchOfMinutelySeriesStopsTheStoreAtTheScanCap)
{
    // Six minutely series hold over three million occurrences in a year, and 8,640 a day. The
    // search examines the first day's, then the second day's up to the 10,001st, and stops; the
    // store builds those and no more, and never steps a series to the iteration cap.
    for (int series = 0; series < 6; ++series) {
        // Six series of 1,440 occurrences a day make the 8,640. None has a COUNT or UNTIL, so
        // nothing in the files stops the expansion.
        harness.put("calendar", "minutely-" + std::to_string(series) + ".ics",
                    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VEVENT\r\n"
                    "UID:minutely-" +
                        std::to_string(series) +
                        "\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Tick\r\n"
                        "DTSTART:20260101T000000Z\r\nDURATION:PT30S\r\nRRULE:FREQ=MINUTELY\r\n"
                        "END:VEVENT\r\nEND:VCALENDAR\r\n");
    }
    // The counter runs for the life of the store, so the test compares the difference.
    const auto before = harness.store().statistics().expandedOccurrences;
    // The query matches nothing. The limit of 200 results is therefore not reached, and the scan
    // cap alone can end the search.
    auto result = search("2026-01-01T00:00:00Z", "2027-01-01T00:00:00Z", 200, "no such event");
    ASSERT_TRUE(result) << code(result.error());
    EXPECT_TRUE(result->events.empty());
    // An empty but truncated answer tells the caller that the search stopped early, which differs
    // from finding nothing.
    EXPECT_TRUE(result->truncated);
    // 8,640 occurrences of the first day and 1,361 of the second.
    EXPECT_EQ(harness.store().statistics().expandedOccurrences - before, 10'001u);
    // Reaching the iteration cap would leave a line in the log, so its absence shows that the
    // series were not stepped that far.
    for (const auto& line : harness.logLines()) {
        EXPECT_EQ(line.find("iteration cap"), std::string::npos) << line;
    }
}

TEST_F(CalendarOperationsTest, TheQueryMatchesTitleNotesAndLocationIgnoringCase)
{
    put("zoned.ics");
    put("short.ics");
    struct Row
    {
        const char* name;
        const char* query;
        std::size_t count;
    };
    // The accented É has to match its small form too, so ignoring case is not limited to ASCII
    // letters. The url is not searched, and an empty query filters nothing.
    const Row rows[] = {
        {"title", "BREAKFAST", 1}, {"notes", "quarterly", 1}, {"location", "HARBOUR CAFÉ", 1},
        {"url only", "agenda", 0}, {"empty query", "", 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = search("2026-03-01T00:00:00Z", "2026-04-01T00:00:00Z", 200, row.query);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->events.size(), row.count);
    }
}

TEST_F(CalendarOperationsTest, RecordsCarryTheEventsZoneAndFields)
{
    put("zoned.ics");
    const auto record = find("Breakfast");
    // Times are answered in UTC and the zone is named beside them. New York is on summer time from
    // 8 March 2026, so noon UTC is 08:00 there.
    EXPECT_EQ(record.start_at, "2026-03-11T12:00:00Z");
    EXPECT_EQ(record.end_at, "2026-03-11T13:00:00Z");
    EXPECT_EQ(record.time_zone, "America/New_York");
    EXPECT_EQ(record.notes, "Bring the Quarterly figures");
    EXPECT_EQ(record.url, "https://example.org/agenda");
    EXPECT_EQ(record.status, "confirmed");
    EXPECT_FALSE(record.all_day);
}

// One event's text over its bound must not sink the answers that hold it: the text is cut to the
// bound with a mark, never inside a character as a user sees it ("e" and a combining accent are
// one), the record names the field, and every event around it is listed and read as before.
TEST_F(CalendarOperationsTest, AnEventsOverlongTextIsCutAndNamedWithoutSinkingTheAnswer)
{
    std::string accented;
    // Stops at 23,334 characters, 70,002 bytes: above the largest bound in the table, so the same
    // text serves all the rows.
    while (accented.size() < 70'000) {
        accented += "e\xCC\x81"; // three bytes, one character
    }
    // 20 bytes of address and 5,000 letters, above the bound of 4,096.
    const std::string longUrl = "https://example.org/" + std::string(5000, 'a');
    const struct
    {
        const char* name;
        std::string property; // as written in the file
        const char* field;
        std::size_t bound;
    } rows[] = {
        {"notes", "DESCRIPTION:" + accented, "notes", 65'536},
        {"title", "SUMMARY:" + accented, "title", 4096},
        {"location", "LOCATION:" + accented, "location", 4096},
        {"url", "URL:" + longUrl, "url", 4096},
    };
    put("short.ics");
    put("zoned.ics");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The same file name each time, so a row replaces the event of the row before and the
        // counts below stay the same.
        harness.put("calendar", "long.ics",
                    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VEVENT\r\n"
                    "UID:long-1\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260311T100000Z\r\n"
                    "DTEND:20260311T110000Z\r\n" +
                        row.property + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
        // A day and a month that cover it list it with the others.
        const struct
        {
            const char* start;
            const char* end;
            std::size_t count;
        } ranges[] = {{"2026-03-11T00:00:00Z", "2026-03-12T00:00:00Z", 2},
                      {"2026-03-01T00:00:00Z", "2026-04-01T00:00:00Z", 3}};
        // The day holds the long event and the one of zoned.ics; the month adds the one of
        // short.ics.
        for (const auto& range : ranges) {
            auto listed = search(range.start, range.end);
            ASSERT_TRUE(listed) << code(listed.error());
            EXPECT_FALSE(listed->truncated);
            EXPECT_EQ(listed->events.size(), range.count);
        }
        auto result = search("2026-03-11T00:00:00Z", "2026-03-12T00:00:00Z");
        ASSERT_TRUE(result);
        // Searched by its file, because the title is one of the fields that may have been cut.
        const auto found =
            std::find_if(result->events.begin(), result->events.end(), [](const auto& event) {
                return decodeOccurrenceID(event.id)->item == "local/calendar/long.ics";
            });
        ASSERT_NE(found, result->events.end());
        const CalendarEventRecord& record = *found;
        EXPECT_THAT(record.truncated_fields, ElementsAre(row.field));
        const std::string field = row.field;
        const std::optional<std::string> text = field == "notes"      ? record.notes
                                                : field == "title"    ? record.title
                                                : field == "location" ? record.location
                                                                      : record.url;
        // A link is left out rather than cut, since a shortened one would lead somewhere else. The
        // record still names the field, so the reader knows there was one.
        if (field == "url") {
            EXPECT_FALSE(text);
        } else {
            ASSERT_TRUE(text);
            // The mark counts towards the bound. Under 4,096 bytes there is room for 1,364
            // characters of three bytes and the mark, 4,095 in all; the lower limit makes sure
            // that no more is lost than needed.
            EXPECT_LE(text->size(), row.bound);
            EXPECT_GT(text->size(), row.bound - 8);
            const std::string mark = "\xE2\x80\xA6";
            ASSERT_TRUE(text->ends_with(mark));
            const std::string kept = text->substr(0, text->size() - mark.size());
            // A remainder would mean that the cut fell between an "e" and its accent or inside the
            // accent's two bytes.
            EXPECT_EQ(kept.size() % 3, 0u);
            EXPECT_TRUE(accented.starts_with(kept));
        }
        // Its JSON names the field; a record with nothing cut has no such key.
        const auto json = toJson(record);
        ASSERT_TRUE(json.as_object().contains("truncated_fields"));
        EXPECT_EQ(json.as_object().at("truncated_fields").as_array().size(), 1u);
        for (const auto& other : result->events) {
            // Compared by address: `record` refers to an element of this same list.
            if (&other != &record) {
                EXPECT_FALSE(toJson(other).as_object().contains("truncated_fields"));
            }
        }
        // Read by its identifier, it is the same record.
        auto read = this->read(record.id);
        ASSERT_TRUE(read) << code(read.error());
        EXPECT_EQ(*read, record);
        // A search finds it by the text beyond the cut too.
        auto matched = search("2026-03-11T00:00:00Z", "2026-03-12T00:00:00Z", 200,
                              field == "url" ? std::string("aaaa") : accented.substr(0, 30));
        ASSERT_TRUE(matched);
        // The url is not searched, so even the letters it certainly contains do not find the
        // event.
        EXPECT_EQ(matched->events.size(), field == "url" ? 0u : 1u);
    }
}

TEST_F(CalendarOperationsTest, EachOccurrenceOfASeriesHasItsOwnIdentifier)
{
    put("weekly.ics");
    auto result = search("2026-03-01T00:00:00Z", "2026-04-01T00:00:00Z");
    ASSERT_TRUE(result);
    ASSERT_EQ(result->events.size(), 4u);
    // The third occurrence, so that an identifier leading back to the start of the series would be
    // noticed: the first is on 2 March, this one on the 16th.
    const auto& third = result->events[2];
    EXPECT_TRUE(third.recurring);
    auto read = this->read(third.id);
    ASSERT_TRUE(read) << code(read.error());
    EXPECT_EQ(read->start_at, "2026-03-16T10:00:00Z");
    EXPECT_EQ(read->id, third.id);
}

// --- identifiers ----------------------------------------------------------------------------

TEST_F(CalendarOperationsTest, IdentifiersResolveWithinOneSecondOfTheirStart)
{
    put("short.ics");
    put("weekly.ics");
    const std::string item = "local/calendar/short.ics";
    struct Row
    {
        const char* name;
        std::string id;
        std::string expected; // "" resolves
    };
    // A start that is less than a second off on either side still resolves; a full second does
    // not. The messages tell two cases apart: the item exists but has no such occurrence, which a
    // new search can repair, or the identifier names no event at all. Leading white space is not
    // trimmed, and a path with ".." is refused rather than followed.
    const Row rows[] = {
        {"as issued", identifier(item, "2026-03-12T10:00:00Z", false), ""},
        {"0.4 s late", identifier(item, "2026-03-12T10:00:00.400Z", false), ""},
        {"0.999 s early", identifier(item, "2026-03-12T09:59:59.001Z", false), ""},
        {"one second off", identifier(item, "2026-03-12T10:00:01Z", false),
         "Event occurrence was removed or changed. Search again for its current identifier."},
        {"wrong all-day flag", identifier(item, "2026-03-12", true),
         "Event occurrence was removed or changed. Search again for its current identifier."},
        {"series between occurrences",
         identifier("local/calendar/weekly.ics", "2026-03-03T10:00:00Z", false),
         "Event occurrence was removed or changed. Search again for its current identifier."},
        {"empty item", identifier("", "2026-03-12T10:00:00Z", false),
         "Calendar event was removed or its identifier is no longer valid."},
        {"no such item", identifier("local/calendar/none.ics", "2026-03-12T10:00:00Z", false),
         "Calendar event was removed or its identifier is no longer valid."},
        {"a reminder", identifier("local/reminders/r.ics", "2026-03-12T10:00:00Z", false),
         "Event is not in an approved calendar."},
        {"climbing item", identifier("local/../calendar/short.ics", "2026-03-12T10:00:00Z", false),
         "Calendar event was removed or its identifier is no longer valid."},
        {"not base64", "not base64!",
         "Calendar event was removed or its identifier is no longer valid."},
        {"white space", " " + identifier(item, "2026-03-12T10:00:00Z", false),
         "Calendar event was removed or its identifier is no longer valid."},
        {"not an object", foundation::base64Encode(std::string_view("[1]")),
         "Calendar event was removed or its identifier is no longer valid."},
        {"missing key", foundation::base64Encode(std::string_view(R"({"item":"x","start":"y"})")),
         "Calendar event was removed or its identifier is no longer valid."},
        {"too long", std::string(2052, 'A'),
         "Calendar event was removed or its identifier is no longer valid."},
        {"malformed start", identifier(item, "12 March", false),
         "Use an ISO timestamp with an explicit UTC offset."},
    };
    // The file of the reminder row does exist, so its refusal comes from the list it lies in and
    // not from a missing file.
    harness.put("reminders", "r.ics", calendarFixture("short.ics"));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = read(row.id);
        if (row.expected.empty()) {
            ASSERT_TRUE(result) << result.error().error.message;
            EXPECT_EQ(result->title, "Short call");
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().error.message, row.expected);
        }
    }
}

// The approval is checked for the event's own calendar, both ways: an approval of another calendar
// does not let it pass, and a missing one beside its own does not stop it.
TEST_F(CalendarOperationsTest, AnEventOutsideTheApprovalIsNotAllowed)
{
    put("short.ics");
    harness.makeCollection("work", EntityType::Event);
    const auto id = identifier("local/calendar/short.ics", "2026-03-12T10:00:00Z", false);
    auto outside = read(id, {"local/work"});
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().error, (BridgeRuntimeError{"apple_calendar_not_allowed",
                                                         "Event is not in an approved calendar."}));
    // Other approved calendars need not exist for the event's own to pass.
    EXPECT_TRUE(read(id, {"local/calendar", "local/gone"}));
}

TEST_F(CalendarOperationsTest, ResolutionStopsAtItsScanCap)
{
    put("short.ics");
    put("overnight.ics");
    // The two identifiers have seven characters each, so the copy is a different event with the
    // same start and otherwise the same text. Several events therefore lie near the start the
    // lookup is asked for.
    harness.put("calendar", "same_start.ics",
                calendarFixture("short.ics")
                    .replace(calendarFixture("short.ics").find("short-1"), 7, "other-1"));
    // One examination is not enough to decide which event is meant.
    options.resolutionScanCap = 1;
    const auto id = identifier("local/calendar/short.ics", "2026-03-12T10:00:00Z", false);
    auto result = read(id);
    ASSERT_FALSE(result);
    // A lookup that stopped early says so. Reporting the event as removed would claim something
    // the lookup did not establish.
    EXPECT_EQ(code(result.error()), "apple_calendar_query_incomplete");
}

// --- changes --------------------------------------------------------------------------------

TEST_F(CalendarOperationsTest, MutationsOfSeriesMeetingsAndCanceledEventsAreRefused)
{
    put("weekly.ics");
    put("detached.ics");
    put("meeting.ics");
    put("canceled.ics");
    const std::string recurring = "Editing or deleting recurring events is not supported.";
    const std::string meeting = "Meeting, invitation and canceled-event changes are not supported.";
    // Both the plain occurrence of a series and the one that was moved count as recurring.
    // Meetings and canceled events share the other message.
    const std::pair<const char*, std::string> rows[] = {
        {"Weekly sync", recurring}, {"Standup (moved)", recurring}, {"Standup", recurring},
        {"Design review", meeting}, {"Dropped", meeting},
    };
    for (const auto& [title, message] : rows) {
        SCOPED_TRACE(title);
        // Taken from a search, so the refusal concerns events a caller can really see and name.
        const auto id = find(title).id;
        auto updated = update(id, fields({{"notes", "changed"}}));
        ASSERT_FALSE(updated);
        EXPECT_EQ(updated.error().error,
                  (BridgeRuntimeError{"apple_calendar_unsupported_mutation", message}));
        // Deleting is refused with the same text as updating, so both go by the same rules.
        auto removed = remove(id);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().error.message, message);
    }
}

// The event breaks two rules at once, being part of a series in a read-only calendar, which makes
// the order of the checks visible.
TEST_F(CalendarOperationsTest, AReadOnlyCalendarIsReportedBeforeRecurrence)
{
    harness.makeCollection("shared", EntityType::Event, true);
    harness.put("shared", "weekly.ics", calendarFixture("weekly.ics"));
    const auto id = identifier("local/shared/weekly.ics", "2026-03-02T10:00:00Z", false);
    // Called directly because the helper remove() approves the default calendar and this event
    // lies in another.
    auto removed = await<CalendarDeleteResult>([&](auto done) {
        operations().deleteEvent({{"local/shared"}, id}, never, done);
    });
    ASSERT_FALSE(removed);
    EXPECT_EQ(code(removed.error()), "apple_calendar_read_only");
}

TEST_F(CalendarOperationsTest, UpdatingOnlyNotesLeavesTheRestAlone)
{
    put("zoned.ics");
    const auto before = find("Breakfast");
    // The key is supplied without a value, which asks for the notes to be cleared.
    auto updated = update(before.id, fields({{"notes", std::nullopt}}));
    ASSERT_TRUE(updated) << code(updated.error());
    EXPECT_FALSE(updated->notes);
    EXPECT_EQ(updated->title, before.title);
    EXPECT_EQ(updated->start_at, before.start_at);
    EXPECT_EQ(updated->url, before.url);
    EXPECT_EQ(updated->time_zone, before.time_zone);
    // The identifier is made from the file and the start. Neither changed, so the caller may go on
    // using it.
    EXPECT_EQ(updated->id, before.id);
    // Searched again, to see the change in the store and not only in the answer.
    EXPECT_FALSE(find("Breakfast").notes);
}

TEST_F(CalendarOperationsTest, AnEventMovedByOneSecondLosesItsOldIdentifier)
{
    put("short.ics");
    const auto before = find("Short call");
    // One second is the smallest move the lookup no longer forgives. The end stays where the
    // fixture has it.
    auto changes = fields({{"start_at", "2026-03-12T10:00:01Z"},
                           {"end_at", "2026-03-12T10:30:00Z"},
                           {"time_zone", "Europe/Paris"}});
    changes.all_day = false;
    changes.suppliedKeys.insert("all_day");
    auto moved = update(before.id, changes);
    ASSERT_TRUE(moved) << code(moved.error());
    EXPECT_EQ(moved->start_at, "2026-03-12T10:00:01Z");
    // The zone changes while the instants stay those of the request, which gave them in UTC.
    EXPECT_EQ(moved->time_zone, "Europe/Paris");
    EXPECT_NE(moved->id, before.id);
    auto old = read(before.id);
    ASSERT_FALSE(old);
    // The file is still there, so the message speaks of the occurrence and advises a new search;
    // it does not report the event as removed.
    EXPECT_EQ(old.error().error.message,
              "Event occurrence was removed or changed. Search again for its current identifier.");
    EXPECT_TRUE(read(moved->id));
}

TEST_F(CalendarOperationsTest, DeleteEchoesTheIdentifierWhichThenNoLongerResolves)
{
    put("short.ics");
    const auto id = find("Short call").id;
    auto removed = remove(id);
    // The answer repeats the identifier that was asked for, so a caller can match it to its
    // request although the event no longer exists.
    ASSERT_TRUE(removed) << code(removed.error());
    EXPECT_EQ(*removed, (CalendarDeleteResult{id, calendarId, true}));
    auto gone = read(id);
    ASSERT_FALSE(gone);
    // The file itself is gone, hence the message about the event and not the one about its
    // occurrence.
    EXPECT_EQ(gone.error().error.message,
              "Calendar event was removed or its identifier is no longer valid.");
}

// Each row can fail for one reason, and together they show the order: first whether the calendar
// is approved, then whether it exists, then whether it may be changed.
TEST_F(CalendarOperationsTest, CreateChecksTheApprovalThenTheCalendar)
{
    harness.makeCollection("shared", EntityType::Event, true);
    // The url cannot be parsed. It does not stop the creation but is dropped from the event, as
    // the last part checks.
    auto timed = fields({{"title", "Lunch"},
                         {"url", "not a url"},
                         {"start_at", "2026-03-12T12:00:00+01:00"},
                         {"end_at", "2026-03-12T13:00:00+01:00"},
                         {"time_zone", "Europe/Paris"}});
    timed.all_day = false;
    timed.suppliedKeys.insert("all_day");
    struct Row
    {
        const char* name;
        std::vector<std::string> approved;
        std::string target;
        std::string expected;
    };
    // In the first row the calendar exists, so only the missing approval can refuse it. In the
    // second the approval is there and the calendar is not.
    const Row rows[] = {
        {"not approved but existing",
         {"local/calendar"},
         "local/shared",
         "Calendar is not approved."},
        {"approved but gone",
         {"local/gone"},
         "local/gone",
         "A selected calendar was removed or is unavailable. Review this connection in Quorvel."},
        {"read-only", {"local/shared"}, "local/shared", "This calendar does not allow changes."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = create({row.approved, row.target, timed});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().error.message, row.expected);
    }
    // The same fields succeed in a calendar that allows them, which shows that the refusals above
    // were about the calendar.
    auto created = create({{calendarId}, calendarId, timed});
    ASSERT_TRUE(created) << created.error().error.message;
    // 12:00 at +01:00 is 11:00 UTC.
    EXPECT_EQ(created->start_at, "2026-03-12T11:00:00Z");
    EXPECT_EQ(created->time_zone, "Europe/Paris");
    EXPECT_FALSE(created->url); // unparsable URLs are cleared
    EXPECT_EQ(read(created->id)->title, "Lunch");
}

// The token is cancelled before the call starts, so the update has to notice it without touching
// the file.
TEST_F(CalendarOperationsTest, CancellationBeforeTheSaveChangesNothing)
{
    put("short.ics");
    const auto id = find("Short call").id;
    CancellationToken cancelled;
    cancelled.cancel();
    auto result = await<CalendarEventRecord>([&](auto done) {
        operations().updateEvent({{calendarId}, id, fields({{"title", "x"}})}, cancelled, done);
    });
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().isCancelled());
    EXPECT_EQ(find("Short call").title, "Short call");
}

// --- changes whose files fail to be written --------------------------------------------------

// A change the store reports as failed has changed nothing, yet the answer is the cautious
// "could not confirm"; a change whose file landed (only the directory sync failed) is reported
// as made, exactly once, so that no caller repeats it.
TEST_F(CalendarOperationsTest, SavesAnswerByWhetherTheirFileLanded)
{
    // Holds the file step that is to fail, shared between the test and the hook inside the store.
    // While it is empty it equals no step, so the fixtures and searches run undisturbed.
    auto failing = std::make_shared<std::optional<eventstore::FileStep>>();
    // Done before the first operation, because the operations are built over the store that is
    // open then. The hook returns an errno value to make a step fail and 0 to let it happen.
    harness.reopen([failing](eventstore::StoreOptions& store) {
        store.fileFaults = [failing](eventstore::FileStep step, std::string_view) {
            return *failing == step ? EIO : 0;
        };
    });
    put("short.ics");
    // A failure up to the rename changed nothing, and the answer says so rather than leave the
    // caller unsure.
    const BridgeRuntimeError nothingChanged{
        "apple_calendar_change_failed",
        "Calendar could not save the change, and nothing was changed. Retry later."};
    auto timed = fields({{"title", "Dentist"},
                         {"start_at", "2026-03-13T09:00:00Z"},
                         {"end_at", "2026-03-13T09:30:00Z"},
                         {"time_zone", "UTC"}});
    timed.all_day = false;
    timed.suppliedKeys.insert("all_day");
    // Has the name of the fixture's method, so the call inside goes through `this`. The range
    // holds the event of short.ics and the new one.
    const auto titles = [&] {
        return this->titles("2026-03-12T00:00:00Z", "2026-03-14T00:00:00Z");
    };

    struct Row
    {
        const char* name;
        eventstore::FileStep step;
        std::vector<std::string> after; // the titles in the calendar afterwards
    };
    // The steps come in the order a write takes them. Up to the replacement nothing is visible
    // under the final name. A failure to sync the directory comes after it, when the event is
    // already in place.
    const Row creations[] = {
        {"create, temporary file not synced", eventstore::FileStep::SyncTemporary, {"Short call"}},
        {"create, not linked into place", eventstore::FileStep::Replace, {"Short call"}},
        {"create, directory not synced",
         eventstore::FileStep::SyncDirectory,
         {"Short call", "Dentist"}},
    };
    for (const auto& row : creations) {
        SCOPED_TRACE(row.name);
        *failing = row.step;
        auto created = create({{calendarId}, calendarId, timed});
        *failing = std::nullopt;
        // Reported as success: a caller told of a failure would create the event again and have it
        // twice.
        if (row.step == eventstore::FileStep::SyncDirectory) {
            ASSERT_TRUE(created) << created.error().error.message;
            EXPECT_EQ(created->title, "Dentist");
            EXPECT_EQ(read(created->id)->title, "Dentist");
        } else {
            ASSERT_FALSE(created);
            EXPECT_EQ(created.error().error, nothingChanged);
        }
        // The calendar is read again after each row, so the answer is compared with what is really
        // there.
        EXPECT_EQ(titles(), row.after);
    }

    // One identifier serves all the updates and removals, since a change of title touches neither
    // the file's name nor the start.
    const auto id = find("Short call").id;
    // "Dentist" is there because the last creation landed. The rows that change nothing come
    // first, so each can expect the old title.
    const Row updates[] = {
        {"update, temporary file not written",
         eventstore::FileStep::WriteTemporary,
         {"Short call", "Dentist"}},
        {"update, not renamed", eventstore::FileStep::Replace, {"Short call", "Dentist"}},
        {"update, directory not synced",
         eventstore::FileStep::SyncDirectory,
         {"Long call", "Dentist"}},
    };
    for (const auto& row : updates) {
        SCOPED_TRACE(row.name);
        *failing = row.step;
        auto updated = update(id, fields({{"title", "Long call"}}));
        *failing = std::nullopt;
        if (row.step == eventstore::FileStep::SyncDirectory) {
            ASSERT_TRUE(updated) << updated.error().error.message;
            EXPECT_EQ(updated->title, "Long call");
        } else {
            ASSERT_FALSE(updated);
            EXPECT_EQ(updated.error().error, nothingChanged);
        }
        EXPECT_EQ(titles(), row.after);
    }

    // In the first row the file is still there, so the event remains and can be removed in the
    // second.
    const Row removals[] = {
        {"delete, not removed", eventstore::FileStep::Remove, {"Long call", "Dentist"}},
        {"delete, directory not synced", eventstore::FileStep::SyncDirectory, {"Dentist"}},
    };
    for (const auto& row : removals) {
        SCOPED_TRACE(row.name);
        *failing = row.step;
        auto removed = remove(id);
        *failing = std::nullopt;
        if (row.step == eventstore::FileStep::SyncDirectory) {
            ASSERT_TRUE(removed) << removed.error().error.message;
            // The file is gone and only the directory sync failed, so the deletion is reported as
            // made.
            EXPECT_EQ(*removed, (CalendarDeleteResult{id, calendarId, true}));
        } else {
            ASSERT_FALSE(removed);
            EXPECT_EQ(removed.error().error, nothingChanged);
        }
        EXPECT_EQ(titles(), row.after);
    }
}

// A file of short.ics's event with one more line, as another program writes it.
std::string shortWith(const std::string& line)
{
    std::string text = calendarFixture("short.ics");
    // Inserted before the end of the event, so the line belongs to the event and not to the
    // calendar around it.
    text.insert(text.find("END:VEVENT"), line + "\r\n");
    return text;
}

TEST_F(CalendarOperationsTest, EventsOtherProgramsShowAreFoundAndMissingOnesAreOwnedUpTo)
{
    // Lines libical flags, which the other calendar programs read past: the event is there.
    const char* lines[] = {
        "LINK;LINKREL=related;VALUE=URI:https://example.org/notes",
        "STYLED-DESCRIPTION;FMTTYPE=text/html:<p>Call <i>Ana</i></p>",
        "x-example-colour:teal",
        "CATEGORIES:",
        "GEO:52.52,13.40",
    };
    // The same file is written anew for each line, so every search expects exactly one event.
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        harness.put("calendar", "odd.ics", shortWith(line));
        auto result = search("2026-03-12T00:00:00Z", "2026-03-13T00:00:00Z");
        ASSERT_TRUE(result) << code(result.error());
        ASSERT_EQ(result->events.size(), 1u);
        EXPECT_EQ(result->events[0].title, "Short call");
        // The end is checked as well, since an event whose times were lost along with the odd line
        // would give a wrong free slot.
        EXPECT_EQ(result->events[0].end_at, "2026-03-12T10:30:00Z");
        EXPECT_FALSE(result->truncated);
        // A change has to keep the line it does not understand exactly as it was written, as the
        // next check shows.
        auto updated = update(result->events[0].id, fields({{"title", "Shorter call"}}));
        ASSERT_TRUE(updated) << code(updated.error());
        EXPECT_THAT(readText(harness.home() / "calendar" / "odd.ics"),
                    ::testing::HasSubstr(std::string(line) + "\r\n"));
    }

    // Files that cannot be read (an end that is no time would make a wrong free slot; text in
    // an encoding RFC 5545 has no name for could only be guessed at): the answer names each, with
    // why, and what it found stands as whole, even when it fits the limit.
    const auto id = search("2026-03-12T00:00:00Z", "2026-03-13T00:00:00Z")->events.at(0).id;
    const auto broken = harness.home() / "calendar" / "broken.ics";
    // Each row places one unreadable file beside the event of odd.ics, and the answer must give
    // both: the event and the name of the file with its reason.
    const struct
    {
        const char* name;
        std::function<void()> place;
        UnreadableCalendarItem named;
    } unreadable[] = {
        {"an end that is no time",
         [&] { harness.put("calendar", "broken.ics", shortWith("DTEND:half past")); },
         {"local/calendar/broken.ics", calendarId, "malformed",
          "The file is not an iCalendar event that can be read as it stands; its events are not "
          "shown."}},
        {"Latin-1 text",
         [&] { harness.put("calendar", "broken.ics", shortWith("LOCATION:Caf\xe9 M\xfcller")); },
         {"local/calendar/broken.ics", calendarId, "not_utf8",
          "The file is not UTF-8 text, the one encoding of iCalendar files; its events are not "
          "shown."}},
        {"a link to nothing",
         [&] {
             std::filesystem::remove(broken);
             std::filesystem::create_symlink(harness.root() / "gone.ics", broken);
         },
         {"local/calendar/broken.ics", calendarId, "unreadable",
          "The file could not be read; its events are not shown."}},
    };
    for (const auto& row : unreadable) {
        SCOPED_TRACE(row.name);
        row.place();
        auto result = search("2026-03-12T00:00:00Z", "2026-03-13T00:00:00Z");
        ASSERT_TRUE(result) << code(result.error());
        EXPECT_EQ(result->events.size(), 1u);
        // Truncated means that events were left out over a limit. Files that could not be read are
        // reported separately, so the two are not confused.
        EXPECT_FALSE(result->truncated);
        EXPECT_THAT(result->unreadable_items, ElementsAre(row.named));
        EXPECT_EQ(result->unreadable_item_count, 1u);
        // Removed so that the next row has a single file to name again.
        std::filesystem::remove(broken);
    }

    // An event whose file has since become unreadable is not reported as removed.
    for (const auto& line : {"DTSTART:", "SUMMARY:Caf\xe9"}) {
        SCOPED_TRACE(line);
        // Overwrites the file the identifier came from, once without a start and once with a byte
        // that is not UTF-8.
        harness.put("calendar", "odd.ics", shortWith(line));
        auto read = this->read(id);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().error,
                  (BridgeRuntimeError{"apple_calendar_event_unreadable",
                                      "Calendar event could not be read from its calendar file."}));
    }
}

// A whole calendar of files that cannot be read is named file by file up to a bound, and
// counted in full, so that the answer stays within its size.
TEST_F(CalendarOperationsTest, UnreadableFilesAreNamedUpToABoundAndCountedInFull)
{
    put("short.ics");
    // One file more than may be named, so the two numbers differ by one.
    const std::size_t files = maximumNamedUnreadableItems + 1;
    for (std::size_t index = 0; index < files; ++index) {
        char name[32];
        // Three digits with leading zeros, so that sorting by name and counting give the same
        // order.
        std::snprintf(name, sizeof name, "old-%03zu.ics", index);
        harness.put("calendar", name, shortWith("LOCATION:Caf\xe9"));
    }
    auto result = search("2026-03-12T00:00:00Z", "2026-03-13T00:00:00Z");
    ASSERT_TRUE(result) << code(result.error());
    EXPECT_EQ(result->events.size(), 1u);
    EXPECT_FALSE(result->truncated);
    EXPECT_EQ(result->unreadable_item_count, files);
    ASSERT_EQ(result->unreadable_items.size(), maximumNamedUnreadableItems);
    // The files are named in the order of their names: old-000 to old-099 are the hundred that
    // fit, and old-100 is only counted.
    EXPECT_EQ(result->unreadable_items.front().item, "local/calendar/old-000.ics");
    EXPECT_EQ(result->unreadable_items.back().item, "local/calendar/old-099.ics");
    for (const auto& named : result->unreadable_items) {
        EXPECT_EQ(named.reason, "not_utf8");
    }
}

// A calendar exported whole, as other programs write one: each of its events is found, told
// apart from the others by its identifier even at the same start, and read, never changed (a
// change would rewrite the others' file as well).
TEST_F(CalendarOperationsTest, EachEventOfAFileOfSeveralIsFoundAndReadButNoneIsChanged)
{
    // Standup and Dentist share both the file and the start, so these two alone cannot tell them
    // apart. The weekly event adds a series to the same file.
    const std::string text = "BEGIN:VCALENDAR\r\n"
                             "VERSION:2.0\r\n"
                             "PRODID:-//Example//Calendar export//EN\r\n"
                             "BEGIN:VEVENT\r\n"
                             "UID:export-1\r\n"
                             "DTSTAMP:20260101T000000Z\r\n"
                             "SUMMARY:Standup\r\n"
                             "DTSTART:20260312T100000Z\r\n"
                             "DTEND:20260312T101500Z\r\n"
                             "END:VEVENT\r\n"
                             "BEGIN:VEVENT\r\n"
                             "UID:export-2\r\n"
                             "DTSTAMP:20260101T000000Z\r\n"
                             "SUMMARY:Dentist\r\n"
                             "DTSTART:20260312T100000Z\r\n"
                             "DTEND:20260312T110000Z\r\n"
                             "END:VEVENT\r\n"
                             "BEGIN:VEVENT\r\n"
                             "UID:export-3\r\n"
                             "DTSTAMP:20260101T000000Z\r\n"
                             "SUMMARY:Weekly review\r\n"
                             "DTSTART:20260310T090000Z\r\n"
                             "DTEND:20260310T093000Z\r\n"
                             "RRULE:FREQ=WEEKLY;COUNT=2\r\n"
                             "END:VEVENT\r\n"
                             "END:VCALENDAR\r\n";
    harness.put("calendar", "export.ics", text);
    put("short.ics");
    auto result = search("2026-03-01T00:00:00Z", "2026-04-01T00:00:00Z");
    ASSERT_TRUE(result) << code(result.error());
    EXPECT_FALSE(result->truncated);
    EXPECT_TRUE(result->unreadable_items.empty());
    std::vector<std::string> found;
    std::set<std::string> ids;
    for (const auto& event : result->events) {
        found.push_back(event.title + " " + event.start_at + " " +
                        (event.recurring ? "recurring" : "single"));
        ids.insert(event.id);
    }
    // Compared without order, because three of the five events start at the same time.
    EXPECT_THAT(found,
                ::testing::UnorderedElementsAre("Weekly review 2026-03-10T09:00:00Z recurring",
                                                "Standup 2026-03-12T10:00:00Z single",
                                                "Dentist 2026-03-12T10:00:00Z single",
                                                "Short call 2026-03-12T10:00:00Z single",
                                                "Weekly review 2026-03-17T09:00:00Z recurring"));
    // As many different identifiers as events, so none stands for two of them.
    EXPECT_EQ(ids.size(), result->events.size());

    const BridgeRuntimeError shared{"apple_calendar_read_only",
                                    "This event's file holds other events too; it is read, "
                                    "never changed."};
    for (const auto& event : result->events) {
        SCOPED_TRACE(event.title + " " + event.start_at);
        // Each identifier must lead back to the very record it came from, including the two that
        // share a start.
        auto read = this->read(event.id);
        ASSERT_TRUE(read) << code(read.error());
        EXPECT_EQ(*read, event);
        // This event has a file of its own and may be changed, so the refusals below do not apply
        // to it.
        if (event.title == "Short call") {
            continue;
        }
        // The refusal takes precedence over the one for recurring events: the weekly review gets
        // this same answer.
        auto updated = update(event.id, fields({{"title", "Renamed"}}));
        ASSERT_FALSE(updated);
        EXPECT_EQ(updated.error().error, shared);
        auto removed = remove(event.id);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().error, shared);
    }
    // Compared in full, so a refused change that had rewritten the file in any way would be
    // noticed.
    EXPECT_EQ(readText(harness.home() / "calendar" / "export.ics"), text);
}

TEST_F(CalendarOperationsTest, AFileOverTheSizeLimitIsTooLargeNotUnreadable)
{
    const std::string text = calendarFixture("short.ics");
    // The limit leaves 100 bytes above the fixture: it fits as it is and no longer after the note
    // is added.
    harness.reopen([&](eventstore::StoreOptions& store) {
        store.defaultTimeZone = "UTC";
        store.maximumFileBytes = text.size() + 100;
    });
    put("short.ics");
    // Taken while the file still fits, as a caller would hold it from an earlier search.
    const auto id = find("Short call").id;
    std::string grown = text;
    // The added line has 209 bytes: 7 for its name and colon, 200 letters and the line end.
    grown.insert(grown.find("END:VEVENT"), "X-NOTE:" + std::string(200, 'n') + "\r\n");
    harness.put("calendar", "short.ics", grown);
    auto listed = search("2026-03-01T00:00:00Z", "2026-04-01T00:00:00Z");
    ASSERT_TRUE(listed) << code(listed.error());
    // The search itself succeeds, and the file is named with its reason below. For the caller the
    // event is not gone.
    EXPECT_TRUE(listed->events.empty());
    EXPECT_FALSE(listed->truncated);
    EXPECT_THAT(listed->unreadable_items,
                ElementsAre(UnreadableCalendarItem{
                    "local/calendar/short.ics", calendarId, "too_large",
                    "The file is larger than the supported size; its events are not shown."}));
    // Reading, updating and deleting share this error, which names the size as the reason and not
    // damage to the file.
    const BridgeRuntimeError tooLarge{"apple_calendar_event_too_large",
                                      "Calendar event's file is larger than the supported size."};
    auto read = this->read(id);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().error, tooLarge);
    auto updated = update(id, fields({{"title", "Shorter call"}}));
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().error, tooLarge);
    auto removed = remove(id);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().error, tooLarge);
    // The refused update and deletion left the larger file as the other program wrote it.
    EXPECT_EQ(readText(harness.home() / "calendar" / "short.ics"), grown);
}

// An event file that is a link to a file elsewhere is found like any other, and read; a change
// is refused plainly rather than written through the link or over it.
TEST_F(CalendarOperationsTest, AnEventWhoseFileIsALinkIsReadButNotChanged)
{
    // Outside the harness's directory, so following the link leads out of the calendar's own
    // files.
    const eventstore::testing::TemporaryDirectory elsewhere;
    const auto target = elsewhere.path() / "short.ics";
    eventstore::testing::writeText(target, calendarFixture("short.ics"));
    std::filesystem::create_symlink(target, harness.home() / "calendar" / "short.ics");
    const auto event = find("Short call");
    // Reading follows the link; only changes are refused.
    ASSERT_TRUE(read(event.id));
    const BridgeRuntimeError linked{"apple_calendar_read_only",
                                    "This event's file is a link to a file elsewhere; it is not "
                                    "changed through the link."};
    auto updated = update(event.id, fields({{"title", "Shorter call"}}));
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().error, linked);
    auto removed = remove(event.id);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().error, linked);
    EXPECT_EQ(readText(target), calendarFixture("short.ics"));
    // Replacing a file by renaming would put a plain file where the link was. The target's text
    // alone would not show that, so the link is checked too.
    EXPECT_TRUE(std::filesystem::is_symlink(harness.home() / "calendar" / "short.ics"));
}

// The search tool offers days as well as timestamps for its range: a day is its start in the
// agent's zone.
TEST_F(CalendarOperationsTest, ASearchRangeMayBeGivenInDays)
{
    put("short.ics");
    // The zone is UTC here, so the range runs from midnight to midnight and holds the call at
    // 10:00.
    const auto byDays = search("2026-03-12", "2026-03-13");
    ASSERT_TRUE(byDays) << code(byDays.error());
    ASSERT_EQ(byDays->events.size(), 1u);
    EXPECT_EQ(byDays->events[0].title, "Short call");
    // A day and a timestamp may be mixed in one range.
    const auto after = search("2026-03-13", "2026-03-14T00:00:00Z");
    ASSERT_TRUE(after) << code(after.error());
    EXPECT_TRUE(after->events.empty());
}

TEST_F(CalendarOperationsTest, ChangesToFilesWithAnyLineEndsAreSaved)
{
    const struct
    {
        const char* name;
        std::string end;
    } rows[] = {{"CR LF", "\r\n"}, {"LF", "\n"}, {"bare CR", "\r"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string text = calendarFixture("short.ics");
        // The search goes on behind the inserted line end. Without that step the CR LF row would
        // find the same place again and not finish.
        for (auto at = text.find("\r\n"); at != std::string::npos;
             at = text.find("\r\n", at + row.end.size())) {
            text.replace(at, 2, row.end);
        }
        harness.put("calendar", "short.ics", text);
        const auto id = find("Short call").id;
        // The update must both read the lines and find the title among them, whichever line end
        // the file uses.
        auto updated = update(id, fields({{"title", "Renamed call"}}));
        ASSERT_TRUE(updated) << code(updated.error()) << ": " << updated.error().error.message;
        EXPECT_EQ(updated->title, "Renamed call");
        // Read back through a search, which shows that the saved file can still be parsed.
        EXPECT_EQ(titles("2026-03-12T00:00:00Z", "2026-03-13T00:00:00Z"),
                  std::vector<std::string>{"Renamed call"});
    }
}

TEST_F(CalendarOperationsTest, AnOverrideReadsAsRecurringAsItsRefusalSays)
{
    put("detached.ics");
    // An override without its series in the file, as an invitation to one occurrence comes.
    harness.put("calendar", "single_override.ics",
                "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quorvel tests//EN\r\n"
                "BEGIN:VEVENT\r\nUID:invited-1\r\nDTSTAMP:20260101T000000Z\r\n"
                "RECURRENCE-ID:20260305T150000Z\r\nSUMMARY:Book club (this week)\r\n"
                "DTSTART:20260305T160000Z\r\nDTEND:20260305T170000Z\r\nEND:VEVENT\r\n"
                "END:VCALENDAR\r\n");
    // A plain occurrence of a series is recurring but not detached. An override is both, even when
    // its file does not hold the series it belongs to.
    const struct
    {
        const char* title;
        bool detached;
    } rows[] = {{"Standup", false}, {"Standup (moved)", true}, {"Book club (this week)", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.title);
        const auto record = find(row.title);
        EXPECT_TRUE(record.recurring);
        EXPECT_EQ(record.is_detached, row.detached);
        // The refusal says that the event is recurring, so the record has to say the same: a
        // caller that looks at `recurring` first must not be surprised by it.
        auto updated = update(record.id, fields({{"notes", "changed"}}));
        ASSERT_FALSE(updated);
        EXPECT_EQ(updated.error().error,
                  (BridgeRuntimeError{"apple_calendar_unsupported_mutation",
                                      "Editing or deleting recurring events is not supported."}));
    }
}

// The second of three daily occurrences moved onto the third's start: two occurrences of one
// file at one start, each listed, found and read by its own identifier.
TEST_F(CalendarOperationsTest, AnOverrideMovedOntoAnotherOccurrencesStartIsListedAndFound)
{
    put("moved_onto_next.ics");
    const auto listed = search("2026-03-01T00:00:00Z", "2026-03-06T00:00:00Z");
    ASSERT_TRUE(listed) << code(listed.error());
    EXPECT_FALSE(listed->truncated);
    std::vector<std::pair<std::string, std::string>> seen;
    std::set<std::string> ids;
    for (const auto& event : listed->events) {
        seen.emplace_back(event.start_at, event.title);
        ids.insert(event.id);
        // Title, start and detached flag are compared, because the start alone would be the same
        // for two of the events.
        auto again = read(event.id);
        ASSERT_TRUE(again) << code(again.error()) << ": " << again.error().error.message;
        EXPECT_EQ(again->title, event.title);
        EXPECT_EQ(again->start_at, event.start_at);
        EXPECT_EQ(again->is_detached, event.is_detached);
    }
    EXPECT_THAT(seen, ::testing::UnorderedElementsAre(
                          std::pair<std::string, std::string>{"2026-03-02T08:00:00Z", "Review"},
                          std::pair<std::string, std::string>{"2026-03-04T08:00:00Z", "Review"},
                          std::pair<std::string, std::string>{"2026-03-04T08:00:00Z",
                                                              "Review with the auditors"}));
    // Two of the three share both file and start, so the identifiers need something more to
    // differ.
    EXPECT_EQ(ids.size(), 3u);
    const auto found = search("2026-03-01T00:00:00Z", "2026-03-06T00:00:00Z", 200, "auditors");
    ASSERT_TRUE(found) << code(found.error());
    EXPECT_FALSE(found->truncated);
    ASSERT_EQ(found->events.size(), 1u);
    EXPECT_EQ(found->events[0].start_at, "2026-03-04T08:00:00Z");
    EXPECT_TRUE(found->events[0].is_detached);
    // That part is the start the override replaces: it stood on 3 March and was moved to the 4th.
    EXPECT_EQ(decodeOccurrenceID(found->events[0].id)->recurrenceId, "2026-03-03T08:00:00Z");
    // A day-long search from the shared start still holds both, once each.
    const auto day = search("2026-03-04T08:00:00Z", "2026-03-05T08:00:00Z");
    ASSERT_TRUE(day);
    // The range begins exactly at the shared start, which belongs to it, so neither of the two is
    // lost.
    EXPECT_EQ(day->events.size(), 2u);
}

TEST_F(CalendarOperationsTest, AChangeWhoseOutcomeIsReallyUnknownStillSaysSo)
{
    // Another program writes the file just before the swap, and again while the store puts its
    // version back, which then fails: the store's version may hold the name, so the caller must
    // look before retrying.
    auto target = std::make_shared<std::filesystem::path>();
    harness.reopen([target](eventstore::StoreOptions& store) {
        store.fileFaults = [target](eventstore::FileStep step, std::string_view) {
            // An empty path switches the hook off, which lets the fixture be written and the event
            // be found without interference.
            if (target->empty() ||
                (step != eventstore::FileStep::Replace && step != eventstore::FileStep::Restore)) {
                return 0;
            }
            // Written beside the file and renamed over it, so the store meets a complete new file
            // and not one half written.
            const auto next = target->parent_path() / "other-program.tmp";
            std::string text = readText(*target);
            text.insert(text.find("END:VEVENT"), "X-OTHER:1\r\n");
            eventstore::testing::writeText(next, text);
            std::filesystem::rename(next, *target);
            // The swap itself is allowed to go on and only putting the other version back fails.
            // That leaves the case in which the store cannot tell what the name holds.
            return step == eventstore::FileStep::Restore ? EIO : 0;
        };
    });
    put("short.ics");
    const auto id = find("Short call").id;
    *target = harness.home() / "calendar" / "short.ics";
    auto updated = update(id, fields({{"title", "Long call"}}));
    // Switches the hook off again once the update is over.
    target->clear();
    ASSERT_FALSE(updated);
    // Unlike the other failed writes here, this answer does not claim that nothing was changed; it
    // sends the caller to look first.
    EXPECT_EQ(updated.error().error,
              (BridgeRuntimeError{"connector_outcome_unknown",
                                  "Calendar could not confirm whether the change was saved. "
                                  "Check Calendar before retrying."}));
}

// A change the store knows it did not write, because another program wrote the file after it
// was read, says so: reading again and retrying is safe.
TEST_F(CalendarOperationsTest, AnEventChangedByAnotherProgramInBetweenAsksForAFreshRead)
{
    // The text the other program will write, filled in for each row after the store is open.
    auto other = std::make_shared<std::string>();
    auto step = std::make_shared<std::optional<eventstore::FileStep>>();
    const auto path = harness.home() / "calendar" / "short.ics";
    harness.reopen([other, step, path](eventstore::StoreOptions& store) {
        store.fileFaults = [other, step, path](eventstore::FileStep at, std::string_view) {
            // Fires once: the step is cleared first, so the same step later on runs without
            // interference.
            if (*step == at) {
                *step = std::nullopt;
                eventstore::testing::writeText(path.string() + ".new", *other);
                std::filesystem::rename(path.string() + ".new", path);
            }
            // The store's own step is not made to fail. It has to notice by itself that the file
            // is no longer the one it read.
            return 0;
        };
    });
    const struct
    {
        const char* name;
        eventstore::FileStep step;
        bool removal;
    } rows[] = {
        {"update", eventstore::FileStep::Replace, false},
        {"delete", eventstore::FileStep::Remove, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Restores the original, since the row before left the other program's version behind.
        put("short.ics");
        std::string text = readText(path);
        // The title differs from both the original and the requested one, so the last check can
        // tell whose version survived.
        text.replace(text.find("Short call"), 10, "Short call, moved");
        *other = text;
        const auto id = find("Short call").id;
        *step = row.step;
        // Both operations are expected to fail, so the error is taken directly.
        const auto error =
            row.removal ? remove(id).error() : update(id, fields({{"title", "Long call"}})).error();
        EXPECT_EQ(error.error,
                  (BridgeRuntimeError{"apple_calendar_event_changed",
                                      "Calendar event was changed by another program before the "
                                      "change could be saved; nothing was saved. Read the event "
                                      "again and retry."}));
        // The other program's change is kept whole, by the deletion as well as by the update.
        EXPECT_EQ(readText(path), text);
    }
}

// Outside the approved calendars an identifier is refused before its item is looked up, so a
// forged one tells nothing about what exists there.
TEST_F(CalendarOperationsTest, AForgedIdentifierOutsideTheApprovalAnswersAlike)
{
    harness.makeCollection("work", EntityType::Event);
    harness.put("work", "short.ics", calendarFixture("short.ics"));
    const BridgeRuntimeError notAllowed{"apple_calendar_not_allowed",
                                        "Event is not in an approved calendar."};
    // The first item exists, the second is missing from a calendar that exists, and the third lies
    // in a calendar that does not. The same answer for all three gives nothing away about which is
    // which.
    const struct
    {
        const char* name;
        std::string item;
    } rows[] = {
        {"an event that exists", "local/work/short.ics"},
        {"an event that does not", "local/work/none.ics"},
        {"a calendar that does not exist", "local/gone/short.ics"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto id = identifier(row.item, "2026-03-12T10:00:00Z", false);
        EXPECT_EQ(read(id).error().error, notAllowed);
        EXPECT_EQ(update(id, fields({{"title", "Mine now"}})).error().error, notAllowed);
        EXPECT_EQ(remove(id).error().error, notAllowed);
    }
    // The one file that does exist was neither renamed nor deleted.
    EXPECT_EQ(readText(harness.home() / "work" / "short.ics"), calendarFixture("short.ics"));
}

// --- the result byte cap --------------------------------------------------------------------

TEST_F(CalendarOperationsTest, TheFourMebibyteCapTruncatesAResultBeforeTheReplyLimit)
{
    // 80 events with 60,000-byte notes: about 4.8 MB of records, more than the cap allows.
    const std::string notes(60'000, 'n');
    for (int index = 0; index < 80; ++index) {
        char start[32];
        // One event a minute from 08:00 to 09:19, so all have different starts and both searches
        // below give the same order.
        std::snprintf(start, sizeof start, "20260312T%02d%02d00Z", 8 + index / 60, index % 60);
        std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quorvel tests//EN\r\n"
                           "BEGIN:VEVENT\r\nUID:big-" +
                           std::to_string(index) + "\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Big " +
                           std::to_string(index) + "\r\nDTSTART:" + start +
                           "\r\nDURATION:PT30M\r\nDESCRIPTION:";
        // Folded as iCalendar lines are: at most 75 octets, continuation lines start with a space.
        for (std::size_t at = 0; at < notes.size(); at += 60) {
            // 60 octets and the leading space make 61, and the first piece shares its line with
            // the 12 octets of "DESCRIPTION:", so all stay under 75.
            text += (at == 0 ? "" : "\r\n ") + notes.substr(at, 60);
        }
        text += "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
        harness.put("calendar", "big-" + std::to_string(index) + ".ics", text);
    }
    // 4 × 1,024 × 1,024 bytes. Pins the default, because the rest of the test calculates with this
    // number.
    ASSERT_EQ(options.resultByteCap, 4'194'304u);

    // What the whole day holds, measured without the cap.
    CalendarOperationsOptions unbounded = options;
    unbounded.resultByteCap = std::numeric_limits<std::size_t>::max();
    // A second object over the same store, so that both searches see the same files and differ in
    // the cap alone.
    CalendarOperations uncapped(harness.store(), slot, unbounded);
    CalendarSearchRequest request{
        {calendarId}, "2026-03-12T00:00:00Z", "2026-03-13T00:00:00Z", {}, 200};
    auto all = await<CalendarSearchResult>(
        [&](auto done) { uncapped.searchEvents(request, never, done); });
    ASSERT_TRUE(all);
    ASSERT_EQ(all->events.size(), 80u);
    std::size_t fitting = 0;
    std::size_t bytes = 0;
    for (const auto& event : all->events) {
        const std::size_t size = foundation::writeJson(toJson(event))->size();
        // Repeats the rule of the cap by hand: records are added while the sum stays within it,
        // and the first one that would cross it ends the result.
        if (bytes + size > 4'194'304u) {
            break;
        }
        bytes += size;
        ++fitting;
    }
    // Makes sure that the files are large enough for the cap to matter. At a little over 60,000
    // bytes a record, about 69 of the 80 fit.
    ASSERT_LT(fitting, 80u);

    auto capped = search("2026-03-12T00:00:00Z", "2026-03-13T00:00:00Z");
    ASSERT_TRUE(capped);
    EXPECT_TRUE(capped->truncated);
    ASSERT_EQ(capped->events.size(), fitting);
    for (std::size_t index = 0; index < fitting; ++index) {
        EXPECT_EQ(capped->events[index].id, all->events[index].id);
        // The notes are complete: the cap leaves out whole events and does not shorten those it
        // keeps.
        EXPECT_EQ(capped->events[index].notes, notes);
    }
    // The whole reply, envelope included, stays under the agent's reply limit.
    EXPECT_LT(foundation::writeJson(toJson(*capped))->size() + 64, 5'242'880u);
}

// --- cancellation during a search -----------------------------------------------------------

TEST(CalendarSearchCancellation, ASearchCancelledWhileItRunsEndsCancelledAndOnlyOnce)
{
    // The store's log is the one hook inside a running search: the token is cancelled from it
    // while the store reads the calendar's files (a file it must skip), or after it has read
    // them, while it expands a series (one that reaches the iteration cap), before the search
    // walks its day windows.
    const struct
    {
        const char* name;
        const char* trigger; // the log line that cancels
    } rows[] = {
        {"while the files are read", "is skipped"},
        {"before the windows are walked", "iteration cap"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A copy of the token goes into the store's log hook and another into the search;
        // cancelling through one is seen by the others.
        CancellationToken token;
        std::string trigger = row.trigger;
        StoreHarness harness([token, trigger](eventstore::StoreOptions& store) {
            // So low that the weekly series reaches it and leaves the log line the second row
            // waits for.
            store.maximumRecurrenceIterations = 2;
            // Keeps the harness's own log working and adds the trigger behind it.
            store.log = [token, trigger, inner = store.log](std::string_view line) mutable {
                inner(line);
                if (line.find(trigger) != std::string_view::npos) {
                    token.cancel();
                }
            };
        });
        // A calendar that breaks off at once, so the store logs that it skips the file. In the
        // second row this line appears too but does not cancel.
        harness.put("calendar", "a_broken.ics", "BEGIN:VCALENDAR\r\nnot iCalendar\r\n");
        harness.put("calendar", "short.ics", calendarFixture("short.ics"));
        harness.put("calendar", "weekly.ics", calendarFixture("weekly.ics"));
        EventKitOperationSlot slot;
        CalendarOperations operations(harness.store(), slot);
        // Counts the completions by itself, so that a second one shows up in the check at the end.
        int completions = 0;
        auto result = await<CalendarSearchResult>([&](auto done) {
            operations.searchEvents(
                {{calendarId}, "2026-03-01T00:00:00Z", "2026-04-01T00:00:00Z", {}, 200}, token,
                [&completions, done](OperationResult<CalendarSearchResult> answer) {
                    ++completions;
                    done(std::move(answer));
                });
        });
        // Without this the test could pass for the wrong reason: it shows that the log line came
        // and the hook did cancel.
        ASSERT_TRUE(token.isCancelled());
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().isCancelled());
        // Lets the slot finish its work first, so a second completion could not arrive after the
        // count was read.
        slot.waitForWorker();
        EXPECT_EQ(completions, 1);
        // The same search, not cancelled, finds the events.
        CancellationToken never;
        // Run on the same store with the same low cap, which shows that the cancellation alone
        // kept the events out before and that it left nothing behind.
        auto found = await<CalendarSearchResult>([&](auto done) {
            operations.searchEvents(
                {{calendarId}, "2026-03-01T00:00:00Z", "2026-04-01T00:00:00Z", {}, 200}, never,
                done);
        });
        ASSERT_TRUE(found);
        EXPECT_FALSE(found->events.empty());
    }
}

// --- zones ----------------------------------------------------------------------------------

CalendarEventFields timedFields(const std::string& start, const std::string& end,
                                const std::string& zone)
{
    auto result = fields(
        {{"title", "Night shift"}, {"start_at", start}, {"end_at", end}, {"time_zone", zone}});
    // A change of times has to say whether they are days or instants. The helper can only set
    // texts, so the flag and its key are added here.
    result.all_day = false;
    result.suppliedKeys.insert("all_day");
    return result;
}

// The text of the file that holds the event an identifier names.
std::string fileOf(StoreHarness& harness, const std::string& id)
{
    const auto decoded = decodeOccurrenceID(id);
    // A broken identifier is recorded as a failure and gives an empty text, so the caller's checks
    // fail in turn instead of reading a wrong file.
    EXPECT_TRUE(decoded);
    // Items of the harness's root are "local/<collection>/<file name>".
    return decoded ? readText(harness.home() / decoded->item.substr(std::string("local/").size()))
                   : std::string();
}

// The night the clock goes back gives each time of its repeated hour twice, and a zoned
// DTSTART names the first (RFC 5545). Berlin 2027-10-31: 03:00 CEST (01:00Z) becomes 02:00
// CET, so 02:30 is 00:30Z, then 01:30Z. New York 2027-11-07: 02:00 EDT (06:00Z) becomes
// 01:00 EST, so 01:30 is 05:30Z, then 06:30Z. Every instant below is worked out from that.
TEST_F(CalendarOperationsTest, AWriteInTheRepeatedAutumnHourKeepsTheInstantAsked)
{
    struct Row
    {
        const char* name;
        const char* zone;
        const char* start;
        const char* end;
        const char* startAt;
        const char* endAt;
        const char* startLine;
        const char* endLine;
    };
    // A local time in the repeated hour can only stand for its first pass, so an instant of the
    // second pass has to be written in UTC. In the first row 02:30+01:00 is 01:30Z and gets that
    // form, while its end, 03:30, is past the repeated hour and keeps the zone. The fourth row
    // turns this round: its start keeps the zone and its end does not.
    const Row rows[] = {
        {"Berlin, the second 02:30", "Europe/Berlin", "2027-10-31T02:30:00+01:00",
         "2027-10-31T03:30:00+01:00", "2027-10-31T01:30:00Z", "2027-10-31T02:30:00Z",
         "DTSTART:20271031T013000Z", "DTEND;TZID=Europe/Berlin:20271031T033000"},
        {"Berlin, the first 02:30", "Europe/Berlin", "2027-10-31T02:30:00+02:00",
         "2027-10-31T03:30:00+01:00", "2027-10-31T00:30:00Z", "2027-10-31T02:30:00Z",
         "DTSTART;TZID=Europe/Berlin:20271031T023000", "DTEND;TZID=Europe/Berlin:20271031T033000"},
        {"Berlin, given in UTC", "Europe/Berlin", "2027-10-31T01:30:00Z", "2027-10-31T02:00:00Z",
         "2027-10-31T01:30:00Z", "2027-10-31T02:00:00Z", "DTSTART:20271031T013000Z",
         "DTEND;TZID=Europe/Berlin:20271031T030000"},
        {"Berlin, ending in the second hour", "Europe/Berlin", "2027-10-31T01:45:00+02:00",
         "2027-10-31T02:15:00+01:00", "2027-10-30T23:45:00Z", "2027-10-31T01:15:00Z",
         "DTSTART;TZID=Europe/Berlin:20271031T014500", "DTEND:20271031T011500Z"},
        {"New York, the second 01:30", "America/New_York", "2027-11-07T01:30:00-05:00",
         "2027-11-07T02:30:00-05:00", "2027-11-07T06:30:00Z", "2027-11-07T07:30:00Z",
         "DTSTART:20271107T063000Z", "DTEND;TZID=America/New_York:20271107T023000"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto created =
            create({{calendarId}, calendarId, timedFields(row.start, row.end, row.zone)});
        ASSERT_TRUE(created) << code(created.error());
        EXPECT_EQ(created->start_at, row.startAt);
        EXPECT_EQ(created->end_at, row.endAt);
        // The text of the file is checked beside the answer, since other programs will read the
        // lines and not the record.
        const std::string text = fileOf(harness, created->id);
        EXPECT_THAT(text, ::testing::HasSubstr(std::string(row.startLine) + "\r\n"));
        EXPECT_THAT(text, ::testing::HasSubstr(std::string(row.endLine) + "\r\n"));
        // Reads the file anew, so the instants have to survive being written and parsed.
        auto again = read(created->id);
        ASSERT_TRUE(again) << code(again.error());
        EXPECT_EQ(again->start_at, row.startAt);
        EXPECT_EQ(again->end_at, row.endAt);
        // Removed so that the next row starts with an empty calendar.
        ASSERT_TRUE(remove(created->id));
    }
}

TEST_F(CalendarOperationsTest, AnUpdateIntoTheRepeatedHourKeepsBothInstants)
{
    // Created the day before, outside the repeated hour, so that the update alone brings the event
    // into it.
    auto created = create(
        {{calendarId},
         calendarId,
         timedFields("2027-10-30T10:00:00+02:00", "2027-10-30T11:00:00+02:00", "Europe/Berlin")});
    ASSERT_TRUE(created) << code(created.error());
    // The same wall-clock time twice, an hour apart.
    auto updated = update(created->id, timedFields("2027-10-31T02:30:00+02:00",
                                                   "2027-10-31T02:30:00+01:00", "Europe/Berlin"));
    ASSERT_TRUE(updated) << code(updated.error());
    // 02:30+02:00 is 00:30Z and 02:30+01:00 is 01:30Z. If the offsets were dropped, both would be
    // the same local time and the event would last no time.
    EXPECT_EQ(updated->start_at, "2027-10-31T00:30:00Z");
    EXPECT_EQ(updated->end_at, "2027-10-31T01:30:00Z");
    auto found = search("2027-10-31T00:00:00Z", "2027-10-31T03:00:00Z");
    ASSERT_TRUE(found);
    ASSERT_EQ(found->events.size(), 1u);
    EXPECT_EQ(found->events[0].start_at, "2027-10-31T00:30:00Z");
    EXPECT_EQ(found->events[0].end_at, "2027-10-31T01:30:00Z");
    // And back: the first 02:30 as the end of an event from the hour before.
    auto back = update(updated->id, timedFields("2027-10-31T01:30:00+02:00",
                                                "2027-10-31T02:30:00+02:00", "Europe/Berlin"));
    ASSERT_TRUE(back) << code(back.error());
    EXPECT_EQ(back->start_at, "2027-10-30T23:30:00Z");
    EXPECT_EQ(back->end_at, "2027-10-31T00:30:00Z");
    // This end is the first 02:30, which the local form does stand for, so the zone can stay in
    // the file.
    EXPECT_THAT(fileOf(harness, back->id),
                ::testing::HasSubstr("DTEND;TZID=Europe/Berlin:20271031T023000\r\n"));
}

// A file whose TZID is a Windows zone name with its own definition is answered with that name;
// passed back in a change, it stands for the zone CLDR maps it to, and the instants asked stay.
TEST_F(CalendarOperationsTest, AWindowsZoneNameOfAnAnswerIsTakenBack)
{
    // The file defines the zone itself: +01:00 in winter and +02:00 from the last Sunday of March
    // to the last of October. The name is no IANA name, so the start can be placed by this
    // definition.
    harness.put("calendar", "windows.ics",
                "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VTIMEZONE\r\n"
                "TZID:W. Europe Standard Time\r\nBEGIN:STANDARD\r\nDTSTART:16010101T030000\r\n"
                "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
                "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\nEND:STANDARD\r\n"
                "BEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:+0100\r\n"
                "TZOFFSETTO:+0200\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\n"
                "END:VTIMEZONE\r\nBEGIN:VEVENT\r\nUID:windows\r\nDTSTAMP:20260101T000000Z\r\n"
                "DTSTART;TZID=W. Europe Standard Time:20260310T090000\r\n"
                "DTEND;TZID=W. Europe Standard Time:20260310T100000\r\nSUMMARY:Sync\r\n"
                "END:VEVENT\r\nEND:VCALENDAR\r\n");
    const auto before = find("Sync");
    // 09:00 at +01:00, as 10 March is still winter time.
    EXPECT_EQ(before.start_at, "2026-03-10T08:00:00Z");
    ASSERT_EQ(before.time_zone, "W. Europe Standard Time");
    // Passes back the zone exactly as the record gave it, as a caller does that changes only the
    // times.
    auto moved = update(before.id, timedFields("2026-03-11T09:00:00+01:00",
                                               "2026-03-11T10:00:00+01:00", *before.time_zone));
    ASSERT_TRUE(moved) << code(moved.error()) << ": " << moved.error().error.message;
    EXPECT_EQ(moved->start_at, "2026-03-11T08:00:00Z");
    EXPECT_EQ(moved->end_at, "2026-03-11T09:00:00Z");
    // The answer and the file now use the IANA name, under which the new times are written.
    EXPECT_EQ(moved->time_zone, "Europe/Berlin");
    EXPECT_THAT(fileOf(harness, moved->id),
                ::testing::HasSubstr("DTSTART;TZID=Europe/Berlin:20260311T090000\r\n"));
}

// Another program's definition of a zone may hold only the changes near the event it wrote.
// An event moved past them is placed where it was put by a reader that uses the file's own
// definition. Worked by hand: the definitions end on summer time from March 2027, under which
// 2027-12-01T10:00Z, 11:00 in Berlin (+01:00) and 05:00 in New York (-05:00), would read as
// 09:00Z.
TEST_F(CalendarOperationsTest, AMovedEventOfAnotherProgramIsPlacedByTheFilesOwnDefinition)
{
    struct Row
    {
        const char* name;
        const char* zone;
        const char* definition; // from BEGIN:DAYLIGHT of 2026 on
        const char* startLine;
    };
    // The definitions stop after the change to summer time in March 2027. A reader that goes by
    // them alone would still use +02:00 in Berlin the next December and put 11:00 at 09:00Z, an
    // hour early.
    const Row rows[] = {
        {"Berlin", "Europe/Berlin",
         "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nTZNAME:CEST\r\n"
         "DTSTART:20260329T020000\r\nEND:DAYLIGHT\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\n"
         "TZOFFSETTO:+0100\r\nTZNAME:CET\r\nDTSTART:20261025T030000\r\nEND:STANDARD\r\n"
         "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nTZNAME:CEST\r\n"
         "DTSTART:20270328T020000\r\nEND:DAYLIGHT\r\n",
         "DTSTART;TZID=Europe/Berlin:20271201T110000"},
        {"New York", "America/New_York",
         "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\nTZNAME:EDT\r\n"
         "DTSTART:20260308T020000\r\nEND:DAYLIGHT\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:-0400\r\n"
         "TZOFFSETTO:-0500\r\nTZNAME:EST\r\nDTSTART:20261101T020000\r\nEND:STANDARD\r\n"
         "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\nTZNAME:EDT\r\n"
         "DTSTART:20270314T020000\r\nEND:DAYLIGHT\r\n",
         "DTSTART;TZID=America/New_York:20271201T050000"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        harness.put("calendar", "other.ics",
                    std::string("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\n"
                                "BEGIN:VTIMEZONE\r\nTZID:") +
                        row.zone + "\r\n" + row.definition +
                        "END:VTIMEZONE\r\nBEGIN:VEVENT\r\nUID:other\r\n"
                        "DTSTAMP:20260101T000000Z\r\nDTSTART;TZID=" +
                        row.zone + ":20260310T090000\r\nDTEND;TZID=" + row.zone +
                        ":20260310T100000\r\nSUMMARY:Review\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
        // Moves the event from March 2026 to December 2027, beyond the last change the definition
        // knows.
        auto moved = update(find("Review").id,
                            timedFields("2027-12-01T10:00:00Z", "2027-12-01T11:00:00Z", row.zone));
        ASSERT_TRUE(moved) << code(moved.error()) << ": " << moved.error().error.message;
        EXPECT_EQ(moved->start_at, "2027-12-01T10:00:00Z");

        const std::string written = fileOf(harness, moved->id);
        EXPECT_THAT(written, ::testing::HasSubstr(std::string(row.startLine) + "\r\n"));
        // Parsed with libical directly and not through the store, to take the part of a program
        // that knows nothing but this file.
        icalcomponent* root = icalparser_parse_string(written.c_str());
        ASSERT_NE(root, nullptr);
        icalcomponent* definition =
            icalcomponent_get_first_component(root, ICAL_VTIMEZONE_COMPONENT);
        ASSERT_NE(definition, nullptr);
        // There must be one definition of the zone. With a second one beside it, a reader could
        // pick either.
        EXPECT_EQ(icalcomponent_get_next_component(root, ICAL_VTIMEZONE_COMPONENT), nullptr);
        icaltimezone* own = icaltimezone_new();
        // The timezone takes over the component it is given, while the original still belongs to
        // the parsed calendar. The clone keeps it from being freed twice.
        ASSERT_TRUE(icaltimezone_set_component(own, icalcomponent_new_clone(definition)));
        icalcomponent* item = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT);
        for (const auto& [kind, instant] :
             {std::pair{ICAL_DTSTART_PROPERTY, "2027-12-01T10:00:00Z"},
              std::pair{ICAL_DTEND_PROPERTY, "2027-12-01T11:00:00Z"}}) {
            icaltimetype wall = icalvalue_get_datetime(
                icalproperty_get_value(icalcomponent_get_first_property(item, kind)));
            // Drops any zone the parser attached, so the conversion uses the file's own definition
            // alone.
            wall.zone = nullptr;
            EXPECT_EQ(icaltime_as_timet_with_zone(wall, own),
                      std::chrono::system_clock::to_time_t(eventstore::testing::at(instant)))
                << instant;
        }
        // The 1 frees the structure too and not only its contents.
        icaltimezone_free(own, 1);
        icalcomponent_free(root);
        // Removes the event, so that the next row finds its own by the same title.
        ASSERT_TRUE(remove(moved->id));
    }
}

// A floating time has no zone of its own and means the same time on the clock wherever it is read,
// here in Paris.
TEST_F(CalendarInParis, FloatingEventsFollowTheDefaultZoneAcrossTheClockChange)
{
    put("floating.ics");
    put("floating_after.ics");
    auto result = search("2026-03-27T00:00:00Z", "2026-04-01T00:00:00Z");
    ASSERT_TRUE(result);
    ASSERT_EQ(result->events.size(), 2u);
    // The two starts are both 09:00 in Paris: 08:00Z at +01:00 on the 28th and 07:00Z at +02:00 on
    // the 30th.
    EXPECT_EQ(result->events[0].start_at, "2026-03-28T08:00:00Z");
    EXPECT_EQ(result->events[1].start_at, "2026-03-30T07:00:00Z");
    for (const auto& event : result->events) {
        // The record names no zone, since naming the default one would claim something the file
        // does not say.
        EXPECT_FALSE(event.time_zone);
        EXPECT_FALSE(event.all_day);
        auto read = this->read(event.id);
        ASSERT_TRUE(read) << read.error().error.message;
        EXPECT_EQ(read->start_at, event.start_at);
    }
}

TEST_F(CalendarInParis, AllDayEventsAreDaysOfTheDefaultZoneAcrossTheClockChange)
{
    put("all_day_dst.ics");
    // 28 March starts at 23:00 UTC the day before; 31 March at 22:00 UTC on the 30th.
    struct Row
    {
        const char* name;
        const char* start;
        const char* end;
        std::size_t count;
    };
    // The first and last rows place a range directly before and directly after the event. The
    // middle rows show that its first and its last second are inside. The event lasts 71 hours and
    // not 72, because the clock goes forward on the 29th.
    const Row rows[] = {
        {"ends where the event starts", "2026-03-27T12:00:00Z", "2026-03-27T23:00:00Z", 0},
        {"first second", "2026-03-27T23:00:00Z", "2026-03-27T23:00:01Z", 1},
        {"last second", "2026-03-30T21:59:59Z", "2026-03-30T22:00:00Z", 1},
        {"after the end", "2026-03-30T22:00:00Z", "2026-03-31T22:00:00Z", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = search(row.start, row.end);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->events.size(), row.count);
    }
    const auto record = find("Long weekend");
    EXPECT_TRUE(record.all_day);
    EXPECT_EQ(record.start_at, "2026-03-28");
    // The end is the day after the last one: the event covers 28, 29 and 30 March.
    EXPECT_EQ(record.end_at, "2026-03-31");
    EXPECT_FALSE(record.time_zone);
    // The identifier holds the day and not an instant, so it does not depend on the offset in
    // force.
    EXPECT_EQ(decodeOccurrenceID(record.id),
              (CalendarOccurrenceID{"local/calendar/all_day_dst.ics", "2026-03-28", true,
                                    std::nullopt, std::nullopt}));
    auto read = this->read(record.id);
    ASSERT_TRUE(read) << read.error().error.message;

    // Moving it by a day keeps it all-day and floating.
    auto changes =
        fields({{"start_at", "2026-03-29"}, {"end_at", "2026-03-30"}, {"time_zone", std::nullopt}});
    // The two new dates are days, so the flag goes with them. The zone is supplied without a
    // value, which keeps the event free of one.
    changes.all_day = true;
    changes.suppliedKeys.insert("all_day");
    auto moved = update(record.id, changes);
    ASSERT_TRUE(moved) << moved.error().error.message;
    EXPECT_EQ(moved->start_at, "2026-03-29");
    EXPECT_EQ(moved->end_at, "2026-03-30");
    // The move did not turn the days into instants of the default zone.
    EXPECT_FALSE(moved->time_zone);
}

// Events in shapes other programs give their files are renamed as asked, and every other line
// stays: a byte order mark first, a time in a zone only the file's own VTIMEZONE defines.
TEST_F(CalendarOperationsTest, EventsShapedByOtherProgramsAreRenamed)
{
    // The zone has a constant +03:00 and a name that no zone database knows, so 13:00 can be
    // placed at 10:00Z from the file alone.
    const std::string ownZone = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//EN\r\n"
                                "BEGIN:VTIMEZONE\r\nTZID:Eigene Zone\r\nBEGIN:STANDARD\r\n"
                                "DTSTART:19700101T000000\r\nTZOFFSETFROM:+0300\r\n"
                                "TZOFFSETTO:+0300\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
                                "BEGIN:VEVENT\r\nUID:shaped-1\r\nDTSTAMP:20260101T000000Z\r\n"
                                "SUMMARY:Short call\r\n"
                                "DTSTART;TZID=Eigene Zone:20260312T130000\r\n"
                                "DTEND;TZID=Eigene Zone:20260312T133000\r\n"
                                "END:VEVENT\r\nEND:VCALENDAR\r\n";
    // Both files describe the same call at 10:00Z, so one set of checks serves both rows.
    const struct
    {
        const char* name;
        std::string text;
        std::string startLine;
    } rows[] = {
        {"a byte order mark first", "\xEF\xBB\xBF" + calendarFixture("short.ics"),
         "DTSTART:20260312T100000Z\r\n"},
        {"a zone of the file's own", ownZone, "DTSTART;TZID=Eigene Zone:20260312T130000\r\n"},
    };
    const auto path = harness.home() / "calendar" / "shaped.ics";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        harness.put("calendar", "shaped.ics", row.text);
        const auto record = find("Short call");
        // Shows that the shape is understood before anything is changed: the mark does not hide
        // the calendar, and the zone is applied.
        EXPECT_EQ(record.start_at, "2026-03-12T10:00:00Z");
        auto updated = update(record.id, fields({{"title", "Long call"}}));
        ASSERT_TRUE(updated) << code(updated.error()) << ": " << updated.error().error.message;
        EXPECT_EQ(updated->title, "Long call");
        EXPECT_EQ(updated->start_at, "2026-03-12T10:00:00Z");
        const std::string text = readText(path);
        EXPECT_THAT(text, ::testing::HasSubstr("SUMMARY:Long call\r\n"));
        // The start line is the original one, so a change of title did not rewrite the time in
        // another form or zone.
        EXPECT_THAT(text, ::testing::HasSubstr(row.startLine));
        EXPECT_EQ(titles("2026-03-01T00:00:00Z", "2026-04-01T00:00:00Z"),
                  std::vector<std::string>{"Long call"});
        // Deleted so that the next row finds one call and not two.
        std::filesystem::remove(path);
    }
}

} // namespace
} // namespace quorvel::eventkit
