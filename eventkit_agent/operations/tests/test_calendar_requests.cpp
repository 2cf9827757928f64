/*
 * Checks how JSON request text and date strings become calendar requests and instants, and which
 * exact message a bad input gets. Most cases are table rows: a body built from small string
 * helpers goes to a decoder, and the result is flattened to one string that is compared with the
 * expected message. Because the messages are matched word for word, a change of wording in the
 * decoder has to be made here too. Day boundaries are tested differently, against wall clocks
 * obtained from the event store's test harness.
 */
#include "eventkit_agent/operations/CalendarDates.h"
#include "eventkit_agent/operations/CalendarRequests.h"

#include <gtest/gtest.h>

#include "foundation/Iso8601.h"
#include "platform/eventstore/tests/support/StoreHarness.h"

using namespace quorvel::eventkit;
namespace CalendarDecoder = quorvel::eventkit::CalendarRequestDecoder;
using namespace std::chrono_literals;

namespace {

// The same message answers a required key that is left out and a key the decoder does not know, so
// rows of both kinds expect it.
const std::string calendarUnsupported =
    "Calendar request has missing or unsupported fields. Calendar moves, "
    "recurrence and invitations are not supported.";
// The bytes E2 80 93 are the UTF-8 en dash. The literal is split after them because a hex escape
// takes in every hex digit that follows: joined up, \x93200 would be read as one oversized escape.
const std::string rangeAndLimit =
    "Queries require a positive range of at most 366 days and a limit of 1\xE2\x80\x93"
    "200.";

// Takes the remaining members as raw JSON without braces. The comma before them is added here, so
// the text must not be empty or start with a comma of its own.
std::string search(const std::string& members)
{
    return R"({"calendar_ids":["c"],)" + members + "}";
}

// Start and end are put in quotes here, but the zone goes in as raw JSON, so a caller passes a
// name with its own quotes, as in "\"UTC\"". Nothing is escaped.
std::string timedChanges(const std::string& start, const std::string& end, const std::string& zone)
{
    return R"({"calendar_ids":["c"],"event_id":"e","changes":{"start_at":")" + start +
           R"(","end_at":")" + end + R"(","all_day":false,"time_zone":)" + zone + "}}";
}

// Gives success a text of its own, so one string comparison covers rows that should decode and
// rows that should fail, and an unexpected outcome prints its message. The error is read only when
// there is no value.
template <typename T> std::string failureOf(const BridgeResult<T>& result)
{
    return result ? "(decoded)" : result.error().message;
}

} // namespace

TEST(CalendarDates, Instants)
{
    struct Row
    {
        const char* text;
        std::string outcome; // "ok" or the message
    };
    // Two kinds of refusal are kept apart. Text of the wrong shape, such as a missing offset, a
    // space for the T, or a dot without digits, gets the ISO message. Text of the right shape that
    // names no real time, such as 30 February, hour 25 or second 60, gets "Invalid date."
    const Row rows[] = {
        {"2026-03-01T09:30:00Z", "ok"},
        {"2026-03-01T09:30:00.123+01:00", "ok"},
        {"2026-03-01T09:30:00-00:00", "ok"},
        {"2026-03-01T09:30:00", "Use an ISO timestamp with an explicit UTC offset."},
        {"2026-03-01 09:30:00Z", "Use an ISO timestamp with an explicit UTC offset."},
        {"2026-03-01T09:30:00.Z", "Use an ISO timestamp with an explicit UTC offset."},
        {"2026-03-01T09:30:00+0100", "Use an ISO timestamp with an explicit UTC offset."},
        {"2026-3-01T09:30:00Z", "Use an ISO timestamp with an explicit UTC offset."},
        {"2026-02-30T09:30:00Z", "Invalid date."},
        {"2026-03-01T25:30:00Z", "Invalid date."},
        {"2026-03-01T09:30:60Z", "Invalid date."},
    };
    for (const auto& row : rows) {
        // Adds the row to any failure report, since the comparison below shows just the two
        // strings and the line, which all rows share.
        SCOPED_TRACE(row.text);
        auto instant = calendarInstant(row.text);
        EXPECT_EQ(instant ? "ok" : instant.error().message, row.outcome);
    }
    // Instants are compared after the offset is applied: 10:30 at +01:00 is 09:30 UTC, so both
    // texts must give the same value.
    EXPECT_EQ(*calendarInstant("2026-03-01T10:30:00+01:00"),
              *calendarInstant("2026-03-01T09:30:00Z"));
}

TEST(CalendarDates, AllDayDatesAreStartsOfDaysInTheZone)
{
    // Berlin changes to summer time during this day, but its midnight still has the offset +01:00,
    // so the day starts at 23:00 UTC on the 28th.
    auto start = calendarEventDate("2026-03-29", true, "Europe/Berlin");
    ASSERT_TRUE(start);
    EXPECT_EQ(*start, *calendarInstant("2026-03-28T23:00:00Z"));
    // The next midnight has the offset +02:00 and falls at 22:00 UTC on the 29th, 23 hours after
    // the first. Adding a fixed 24 hours per day would miss it.
    auto summer = calendarEventDate("2026-03-30", true, "Europe/Berlin");
    EXPECT_EQ(*summer - *start, 23h) << "the day of the change to summer time is 23 hours long";
    // All-day dates have a single message: a wrong shape, a full timestamp and a day that does not
    // exist are not told apart as they are for instants.
    for (const char* bad : {"2026-3-29", "2026-03-29T00:00:00Z", "2026-02-30", "26-03-29", ""}) {
        EXPECT_EQ(failureOf(calendarEventDate(bad, true, "Europe/Berlin")),
                  "All-day dates must use YYYY-MM-DD.")
            << bad;
    }
    EXPECT_TRUE(isKnownTimeZone("America/New_York"));
    EXPECT_FALSE(isKnownTimeZone("Mars/Olympus"));
    EXPECT_FALSE(isKnownTimeZone(""));
}

// Days, their bounds and the check of a zone's name use the zone data times are placed by, the
// system's: in zones whose rules changed after the data ICU carries (Cairo's summer time since
// 2023, Mexico City without one since 2022, Nuuk, Fiji, Gaza), a day starts at the system's
// midnight and an instant falls on the system's day.
TEST(CalendarDates, DaysFollowTheSystemZoneData)
{
    using quorvel::eventstore::testing::instantsAroundChanges;
    using quorvel::eventstore::testing::systemWallClocks;
    const char* rows[] = {"Africa/Cairo", "America/Mexico_City",   "America/Nuuk", "Pacific/Fiji",
                          "Asia/Gaza",    "America/Ciudad_Juarez", "Europe/Berlin"};
    for (const char* zone : rows) {
        SCOPED_TRACE(zone);
        EXPECT_TRUE(isKnownTimeZone(zone));
        // A name the system already knows must come back unchanged.
        EXPECT_EQ(eventTimeZone(zone), zone);
        for (const int year : {2026, 2027}) {
            // The two lists run in parallel: clocks[i] is the system's reading of instants[i] in
            // this zone, and the loop below relies on the shared index.
            const auto instants = instantsAroundChanges(zone, year);
            const auto clocks = systemWallClocks(zone, instants);
            // Holds pairs: a computed day start at each even index and the second before it at the
            // following odd one. The later loop steps by two and depends on this layout.
            std::vector<Timestamp> starts;
            // Counts failures for one zone and year to keep the output short. The first loop stops
            // at three and the second at six in total, so the second can still report when the
            // first has used up its share.
            int wrong = 0;
            for (std::size_t i = 0; i < instants.size() && wrong < 3; ++i) {
                if (dayInZone(instants[i], zone) != clocks[i].date) {
                    ++wrong;
                    ADD_FAILURE() << quorvel::foundation::formatUtc(instants[i])
                                  << " falls on another day than the system's";
                }
                // The date comes from the system's clock, not from dayInZone, so a mistake in that
                // function cannot carry over into the check of day starts.
                const auto start = calendarRangeBound(
                    quorvel::foundation::formatCalendarDate(clocks[i].date), zone);
                // The next lines dereference the result, so a failure must leave the test here
                // instead of just being recorded.
                ASSERT_TRUE(start);
                starts.push_back(*start);
                starts.push_back(*start - 1s);
            }
            // A day's start is on that day by the system's clock, the second before it is not.
            const auto startClocks = systemWallClocks(zone, starts);
            for (std::size_t i = 0; i + 1 < starts.size() && wrong < 6; i += 2) {
                // A real start of day has a different date one second earlier. If both seconds
                // share a date, the computed start lies inside a day.
                if (startClocks[i + 1].date == startClocks[i].date) {
                    ++wrong;
                    ADD_FAILURE() << quorvel::foundation::formatUtc(starts[i])
                                  << " is not the start of a day";
                }
            }
        }
    }
}

TEST(CalendarRequests, Search)
{
    // Covers the lenient side of decoding: identifiers come out sorted and without duplicates, so
    // b, a, b becomes a, b; 200.0 counts as the whole number 200, the highest limit allowed; and
    // an empty query stays an empty string.
    auto decoded = CalendarDecoder::search(
        R"({"calendar_ids":["b","a","b"],"start_at":"2026-01-01T00:00:00Z","end_at":"2026-01-02T00:00:00Z","limit":200.0,"query":""})");
    ASSERT_TRUE(decoded) << failureOf(decoded);
    EXPECT_EQ(decoded->calendar_ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(decoded->limit, 200);
    EXPECT_EQ(decoded->query, std::string(""));

    const std::string range =
        R"("start_at":"2026-01-01T00:00:00Z","end_at":"2026-01-02T00:00:00Z")";
    struct Row
    {
        const char* name;
        std::string json;
        std::string message;
    };
    // 2024 is a leap year, so 1 January 2024 to 1 January 2025 is exactly 366 days and passes,
    // while one more second fails. The row with two bad dates expects the message for the end,
    // which fixes the order of conversion. A bound may be a plain day, but an impossible day such
    // as 2027-02-30 gets the timestamp message, not "Invalid date." A query of the wrong type
    // shares the message for text that is too large.
    const Row rows[] = {
        {"null query passes", search(range + R"(,"limit":5,"query":null)"), "(decoded)"},
        {"numeric query", search(range + R"(,"limit":5,"query":5)"), "Calendar text is too large."},
        {"limit 201", search(range + R"(,"limit":201)"), rangeAndLimit},
        {"limit 0", search(range + R"(,"limit":0)"), rangeAndLimit},
        {"limit 2.5", search(range + R"(,"limit":2.5)"), rangeAndLimit},
        {"limit true", search(range + R"(,"limit":true)"), rangeAndLimit},
        {"limit text", search(range + R"(,"limit":"5")"), rangeAndLimit},
        {"no limit", search(range), calendarUnsupported},
        {"exactly 366 days",
         search(R"("start_at":"2024-01-01T00:00:00Z","end_at":"2025-01-01T00:00:00Z","limit":1)"),
         "(decoded)"},
        {"366 days and a second",
         search(R"("start_at":"2024-01-01T00:00:00Z","end_at":"2025-01-01T00:00:01Z","limit":1)"),
         rangeAndLimit},
        {"equal start and end",
         search(R"("start_at":"2026-01-01T00:00:00Z","end_at":"2026-01-01T00:00:00Z","limit":1)"),
         rangeAndLimit},
        {"days, as the tool's schema offers them",
         search(R"("start_at":"2027-01-01","end_at":"2027-01-02","limit":1)"), "(decoded)"},
        {"a day and a timestamp",
         search(R"("start_at":"2027-01-01","end_at":"2027-01-01T12:00:00Z","limit":1)"),
         "(decoded)"},
        {"a day not written in full",
         search(R"("start_at":"2027-1-01","end_at":"2027-01-02T00:00:00Z","limit":1)"),
         "Use an ISO timestamp with an explicit UTC offset."},
        {"a day that does not exist",
         search(R"("start_at":"2027-02-30","end_at":"2027-03-02T00:00:00Z","limit":1)"),
         "Use an ISO timestamp with an explicit UTC offset."},
        {"end converted first",
         search(R"("start_at":"nonsense","end_at":"2026-02-30T00:00:00Z","limit":1)"),
         "Invalid date."},
        {"blank start", search(R"("start_at":"  ","end_at":"2026-01-01T00:00:00Z","limit":1)"),
         "Calendar field is empty or too large."},
        {"duplicate identifiers sorted",
         R"({"calendar_ids":["z","z","a"],)" + range + R"(,"limit":1})", "(decoded)"},
        {"blank identifier", R"({"calendar_ids":["   "],)" + range + R"(,"limit":1})",
         "Calendar field is empty or too large."},
        {"65 identifiers",
         R"({"calendar_ids":[)" +
             [] {
                 std::string list;
                 // Builds "0" to "64", one identifier over the limit of 64. They are all
                 // different, so dropping duplicates cannot bring the count back within it.
                 for (int i = 0; i < 65; ++i) {
                     // Every item but the first brings its own leading comma, which leaves no
                     // stray comma at either end.
                     list += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
                 }
                 return list;
             }() +
             "]," + range + R"(,"limit":1})",
         "calendar_ids must contain 1\xE2\x80\x93"
         "64 identifiers."},
        {"an array body", "[1]", "Calendar request must be a bounded JSON object."},
        {"an oversized body", std::string(131'073, ' '),
         "Calendar request must be a bounded JSON object."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // For rows that decode, this shows just that they were accepted; the decoded values are
        // checked at the top of the test.
        EXPECT_EQ(failureOf(CalendarDecoder::search(row.json)), row.message);
    }
}

TEST(CalendarRequests, ScopeAndEvent)
{
    EXPECT_EQ(CalendarDecoder::scope(R"({"calendar_ids":["b","a"]})")->calendar_ids,
              (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(failureOf(CalendarDecoder::scope(R"({"calendar_ids":["a"],"x":1})")),
              calendarUnsupported);
    // A plain string in place of the array gets the message about the count, so a wrong type and a
    // wrong number look the same to the caller.
    EXPECT_EQ(failureOf(CalendarDecoder::scope(R"({"calendar_ids":"a"})")),
              "calendar_ids must contain 1\xE2\x80\x93"
              "64 identifiers.");
    // Spaces around an event identifier are part of it. Trimming them would produce a different
    // identifier from the one sent.
    auto event = CalendarDecoder::event(R"({"calendar_ids":["a"],"event_id":" e1 "})");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->event_id, " e1 ") << "kept as sent";
    EXPECT_EQ(failureOf(CalendarDecoder::event(R"({"calendar_ids":["a"],"event_id":")" +
                                               std::string(2049, 'e') + "\"}")),
              "Calendar field is empty or too large.");
}

TEST(CalendarRequests, Create)
{
    // An all-day event still has to send time_zone, as null; the first row below leaves the key
    // out and is refused. The empty url is accepted, although a url with text in it must be
    // absolute.
    auto allDay = CalendarDecoder::create(
        R"({"calendar_ids":["c"],"calendar_id":"c","title":"Trip","start_at":"2026-05-01","end_at":"2026-05-02","all_day":true,"time_zone":null,"url":""})");
    ASSERT_TRUE(allDay) << failureOf(allDay);
    EXPECT_EQ(allDay->calendar_id, "c");
    EXPECT_EQ(allDay->fields.all_day, true);
    EXPECT_EQ(allDay->fields.time_zone, std::nullopt);
    EXPECT_EQ(allDay->fields.url, std::string(""));
    // Records which event fields were sent, including time_zone, whose value is null. The calendar
    // identifiers are not among them.
    EXPECT_EQ(allDay->fields.suppliedKeys, (std::set<std::string>{"title", "start_at", "end_at",
                                                                  "all_day", "time_zone", "url"}));

    // Ends in a comma and leaves the object open, so each row adds its remaining members and the
    // closing brace.
    const std::string head = R"({"calendar_ids":["c"],"calendar_id":"c","title":"T",)";
    struct Row
    {
        const char* name;
        std::string json;
        std::string message;
    };
    // The end of an all-day event is exclusive: a trip on 1 May alone ends on 2 May, and equal
    // dates are refused. The last two rows also lack the dates, yet expect the message about the
    // identifiers, so those must be judged before missing event fields.
    const Row rows[] = {
        {"no time zone key",
         head + R"("start_at":"2026-05-01","end_at":"2026-05-02","all_day":true})",
         calendarUnsupported},
        {"all-day ending where it starts",
         head + R"("start_at":"2026-05-01","end_at":"2026-05-01","all_day":true,"time_zone":null})",
         "end_at must be after start_at; all-day end is exclusive."},
        {"all-day with a zone",
         head +
             R"("start_at":"2026-05-01","end_at":"2026-05-02","all_day":true,"time_zone":"UTC"})",
         "All-day events are floating dates; use time_zone:null."},
        {"timed with an unknown zone",
         head +
             R"("start_at":"2026-05-01T10:00:00Z","end_at":"2026-05-01T11:00:00Z","all_day":false,"time_zone":"Mars/Base"})",
         "Timed events require a valid time_zone."},
        {"timed with a null zone",
         head +
             R"("start_at":"2026-05-01T10:00:00Z","end_at":"2026-05-01T11:00:00Z","all_day":false,"time_zone":null})",
         "Timed events require a valid time_zone."},
        {"timed without an offset",
         head +
             R"("start_at":"2026-05-01T10:00:00","end_at":"2026-05-01T11:00:00Z","all_day":false,"time_zone":"UTC"})",
         "Use an ISO timestamp with an explicit UTC offset."},
        {"all_day as a number",
         head + R"("start_at":"2026-05-01","end_at":"2026-05-02","all_day":1,"time_zone":null})",
         "all_day must be Boolean."},
        {"url without a scheme",
         head +
             R"("start_at":"2026-05-01","end_at":"2026-05-02","all_day":true,"time_zone":null,"url":"example.com/x"})",
         "url must be absolute."},
        {"recurrence key",
         head +
             R"("start_at":"2026-05-01","end_at":"2026-05-02","all_day":true,"time_zone":null,"rrule":"FREQ=DAILY"})",
         calendarUnsupported},
        {"no calendar id", R"({"calendar_ids":["c"],"title":"T"})",
         "Calendar field is empty or too large."},
        {"no calendar ids", R"({"calendar_id":"c","title":"T"})",
         "calendar_ids must contain 1\xE2\x80\x93"
         "64 identifiers."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(failureOf(CalendarDecoder::create(row.json)), row.message);
    }
}

TEST(CalendarRequests, Update)
{
    auto notesOnly = CalendarDecoder::update(
        R"({"calendar_ids":["c"],"event_id":"e","changes":{"notes":null}})");
    ASSERT_TRUE(notesOnly) << failureOf(notesOnly);
    // An empty value alone could mean that notes were not sent. Together with the key in
    // suppliedKeys it means they were sent as null, so code using the changes must look at both.
    EXPECT_EQ(notesOnly->changes.notes, std::nullopt);
    EXPECT_EQ(notesOnly->changes.suppliedKeys, std::set<std::string>{"notes"});

    // 10:00 at +02:00 is 08:00:00 UTC, so the end is one second later, although its clock time
    // reads as earlier. Comparing the texts or local times would refuse it.
    EXPECT_TRUE(CalendarDecoder::update(
        timedChanges("2026-05-01T10:00:00+02:00", "2026-05-01T08:00:01Z", "\"Europe/Berlin\"")))
        << "one second after the start, across offsets";
    // A record names a zone by a file's Windows TZID; passed back, it is the zone it stands for.
    EXPECT_TRUE(CalendarDecoder::update(timedChanges(
        "2026-05-01T10:00:00+02:00", "2026-05-01T11:00:00+02:00", "\"W. Europe Standard Time\"")))
        << "a Windows zone name";

    struct Row
    {
        const char* name;
        std::string json;
        std::string message;
    };
    // Title may not be null, unlike notes above. Start, end, all_day and zone must be changed
    // together, so all_day alone is refused. In the row with equal times, 10:00 at +02:00 is the
    // same instant as 08:00 UTC, which leaves no duration. "Mars Standard Time" is worded like a
    // Windows zone name but stands for no zone, so the wording alone is not enough.
    const Row rows[] = {
        {"title null", R"({"calendar_ids":["c"],"event_id":"e","changes":{"title":null}})",
         "Calendar field is empty or too large."},
        {"a move", R"({"calendar_ids":["c"],"event_id":"e","changes":{"calendar_id":"d"}})",
         calendarUnsupported},
        {"empty changes", R"({"calendar_ids":["c"],"event_id":"e","changes":{}})",
         "Provide event changes."},
        {"changes not an object", R"({"calendar_ids":["c"],"event_id":"e","changes":[]})",
         "changes must be an object."},
        {"only all_day", R"({"calendar_ids":["c"],"event_id":"e","changes":{"all_day":false}})",
         "Provide start_at, end_at, all_day and a valid time_zone together."},
        {"a zone named by nothing",
         timedChanges("2026-05-01T10:00:00Z", "2026-05-01T11:00:00Z", "\"Mars Standard Time\""),
         "Timed events require a valid time_zone."},
        {"end equal to start",
         timedChanges("2026-05-01T10:00:00+02:00", "2026-05-01T08:00:00Z", "\"UTC\""),
         "end_at must be after start_at; all-day end is exclusive."},
        {"notes too large",
         R"({"calendar_ids":["c"],"event_id":"e","changes":{"notes":")" + std::string(65537, 'n') +
             "\"}}",
         "Calendar text is too large."},
        {"extra top-level key",
         R"({"calendar_ids":["c"],"event_id":"e","changes":{"notes":"x"},"x":1})",
         calendarUnsupported},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(failureOf(CalendarDecoder::update(row.json)), row.message);
    }
}
