// Events (VEVENT): recurrence expansion with exclusions, extra dates and overridden
// occurrences, the iteration cap, all-day and floating events, zones, and writes (which never
// touch a recurring item).

#include <algorithm>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libical/ical.h>

#include "foundation/Iso8601.h"
#include "platform/eventstore/tests/support/StoreHarness.h"

namespace quorvel::eventstore {
namespace {

using testing::at;
using testing::readText;
using testing::StoreHarness;

std::vector<std::string> starts(const OccurrenceList& list)
{
    std::vector<std::string> result;
    for (const auto& occurrence : list.occurrences) {
        result.push_back(foundation::formatUtc(occurrence.start.instant));
    }
    return result;
}

class Events : public ::testing::Test
{
protected:
    StoreHarness harness;
    EventStore& store = harness.store();
    CancellationToken never;

    OccurrenceList between(const char* start, const char* end)
    {
        auto result = store.occurrences({"local/calendar"}, at(start), at(end), never);
        EXPECT_TRUE(result) << result.error().message;
        return result ? *result : OccurrenceList{};
    }

    std::string eventText(const std::string& body)
    {
        return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VEVENT\r\n"
               "UID:generated\r\nDTSTAMP:20260101T000000Z\r\n" +
               body + "END:VEVENT\r\nEND:VCALENDAR\r\n";
    }
};

TEST_F(Events, AWeeklySeriesHonoursExclusionsExtraDatesAndOverrides)
{
    harness.putFixture("calendar", "event_weekly.ics");
    const auto list = between("2026-03-01T00:00:00Z", "2026-05-01T00:00:00Z");
    EXPECT_TRUE(list.complete);
    // Mondays 09:00 Paris (08:00 UTC, 07:00 UTC from 29 March): 2 Mar; 9 Mar excluded;
    // 16 Mar moved to Tue 17 Mar 10:00; the RDATE on 20 Mar; 23 Mar; 30 Mar and 6 Apr in summer
    // time; COUNT=6 ends the rule there.
    EXPECT_THAT(starts(list),
                ::testing::ElementsAre("2026-03-02T08:00:00Z", "2026-03-17T09:00:00Z",
                                       "2026-03-20T13:00:00Z", "2026-03-23T08:00:00Z",
                                       "2026-03-30T07:00:00Z", "2026-04-06T07:00:00Z"));
    const auto& first = list.occurrences[0];
    EXPECT_EQ(first.event->title, "Standup");
    EXPECT_TRUE(first.event->hasRecurrenceRules);
    EXPECT_TRUE(first.event->isRecurring());
    EXPECT_FALSE(first.isDetached());
    EXPECT_EQ(first.start.kind, TimeKind::Zoned);
    EXPECT_EQ(first.start.timeZone, "Europe/Paris");
    EXPECT_EQ(first.start.timeOfDay, std::chrono::hours(9));
    EXPECT_EQ(first.end.instant, at("2026-03-02T08:15:00Z"));

    const auto& moved = list.occurrences[1];
    EXPECT_TRUE(moved.isDetached());
    EXPECT_EQ(moved.event->title, "Standup (moved)");
    EXPECT_EQ(moved.event->recurrenceId->instant, at("2026-03-16T08:00:00Z"));
    EXPECT_EQ(moved.end.instant, at("2026-03-17T09:30:00Z"));
    EXPECT_EQ(list.occurrences[4].start.timeOfDay, std::chrono::hours(9));
    for (const auto& occurrence : list.occurrences) {
        EXPECT_EQ(occurrence.event->id, "local/calendar/event_weekly.ics");
    }
}

// RECURRENCE-ID;RANGE=THISANDFUTURE on the third of five daily meetings moves it from 09:00 to
// 11:00 Berlin time, makes it an hour long and renames it: the fourth and fifth follow it.
TEST_F(Events, AnOverrideOfThisAndFutureOccurrencesChangesEveryLaterOne)
{
    harness.putFixture("calendar", "event_this_and_future.ics");
    const auto list = between("2027-01-01T00:00:00Z", "2027-02-01T00:00:00Z");
    EXPECT_THAT(starts(list), ::testing::ElementsAre("2027-01-05T08:00:00Z", "2027-01-06T08:00:00Z",
                                                     "2027-01-07T10:00:00Z", "2027-01-08T10:00:00Z",
                                                     "2027-01-09T10:00:00Z"));
    ASSERT_EQ(list.occurrences.size(), 5u);
    for (std::size_t index = 0; index < list.occurrences.size(); ++index) {
        SCOPED_TRACE(index);
        const auto& occurrence = list.occurrences[index];
        const bool changed = index >= 2;
        EXPECT_EQ(occurrence.event->title, changed ? "Planning (new time)" : "Planning");
        EXPECT_EQ(occurrence.event->location, changed ? "Room 2" : "Room 1");
        EXPECT_EQ(occurrence.end.instant - occurrence.start.instant,
                  changed ? std::chrono::minutes(60) : std::chrono::minutes(30));
        EXPECT_EQ(occurrence.start.timeZone, "Europe/Berlin");
        EXPECT_EQ(occurrence.start.timeOfDay,
                  changed ? std::chrono::hours(11) : std::chrono::hours(9));
        // Only the override itself is a detached occurrence; the later ones belong to the series.
        EXPECT_EQ(occurrence.isDetached(), index == 2);
        EXPECT_TRUE(occurrence.event->isRecurring());
    }
    // A window that the moved occurrence reaches but its original time does not.
    EXPECT_THAT(starts(between("2027-01-09T09:30:00Z", "2027-01-10T00:00:00Z")),
                ::testing::ElementsAre("2027-01-09T10:00:00Z"));
    EXPECT_THAT(starts(between("2027-01-09T00:00:00Z", "2027-01-09T09:00:00Z")),
                ::testing::IsEmpty());
}

// RFC 5545 reads a time the clock skips in spring with the offset before the gap: 02:30 on the
// night Berlin moves from 02:00 to 03:00 is 01:30 UTC, whatever zone the machine is in.
TEST_F(Events, ATimeTheClockSkipsIsReadWithTheOffsetBeforeTheGap)
{
    harness.putFixture("calendar", "event_spring_gap.ics");
    const auto zoned = between("2027-03-27T00:00:00Z", "2027-03-29T00:00:00Z");
    EXPECT_THAT(starts(zoned), ::testing::ElementsAre("2027-03-28T01:30:00Z"));
    ASSERT_EQ(zoned.occurrences.size(), 1u);
    EXPECT_EQ(zoned.occurrences[0].end.instant, at("2027-03-28T02:00:00Z"));

    // A floating time is placed in the store's zone the same way.
    harness.reopen([](StoreOptions& options) { options.defaultTimeZone = "Europe/Berlin"; });
    harness.put("calendar", "event_spring_gap.ics",
                eventText("DTSTART:20270328T023000\r\nDURATION:PT1H\r\nSUMMARY:Night\r\n"));
    auto floating = harness.store().occurrences({"local/calendar"}, at("2027-03-27T00:00:00Z"),
                                                at("2027-03-29T00:00:00Z"), never);
    ASSERT_TRUE(floating);
    ASSERT_EQ(floating->occurrences.size(), 1u);
    EXPECT_EQ(floating->occurrences[0].start.instant, at("2027-03-28T01:30:00Z"));
}

// A day of a DURATION is nominal (RFC 5545 3.3.6): across a clock change it ends at the same
// time of day, so 23 or 25 hours later. Berlin goes from +01:00 to +02:00 at 01:00Z on
// 2026-03-29 and back at 01:00Z on 2026-10-25.
TEST_F(Events, DaysOfADurationAreCountedOnTheZonesClock)
{
    const struct
    {
        const char* name;
        const char* body;
        std::vector<std::pair<std::string, std::string>> expected; // start, end
    } rows[] = {
        {"a day across spring",
         "DTSTART;TZID=Europe/Berlin:20260328T120000\r\nDURATION:P1D\r\n",
         {{"2026-03-28T11:00:00Z", "2026-03-29T10:00:00Z"}}},
        {"a day and two hours",
         "DTSTART;TZID=Europe/Berlin:20260328T120000\r\nDURATION:P1DT2H\r\n",
         {{"2026-03-28T11:00:00Z", "2026-03-29T12:00:00Z"}}},
        {"a week",
         "DTSTART;TZID=Europe/Berlin:20260325T120000\r\nDURATION:P1W\r\n",
         {{"2026-03-25T11:00:00Z", "2026-04-01T10:00:00Z"}}},
        {"a day across autumn",
         "DTSTART;TZID=Europe/Berlin:20261024T120000\r\nDURATION:P1D\r\n",
         {{"2026-10-24T10:00:00Z", "2026-10-25T11:00:00Z"}}},
        {"each occurrence of a series",
         "DTSTART;TZID=Europe/Berlin:20260328T120000\r\nDURATION:P1D\r\n"
         "RRULE:FREQ=DAILY;COUNT=2\r\n",
         {{"2026-03-28T11:00:00Z", "2026-03-29T10:00:00Z"},
          {"2026-03-29T10:00:00Z", "2026-03-30T10:00:00Z"}}},
        {"in UTC, exact",
         "DTSTART:20260328T120000Z\r\nDURATION:P1D\r\n",
         {{"2026-03-28T12:00:00Z", "2026-03-29T12:00:00Z"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        harness.put("calendar", "day.ics", eventText(std::string(row.body) + "SUMMARY:Day\r\n"));
        const auto list = between("2026-03-01T00:00:00Z", "2026-11-01T00:00:00Z");
        std::vector<std::pair<std::string, std::string>> found;
        for (const auto& occurrence : list.occurrences) {
            found.emplace_back(foundation::formatUtc(occurrence.start.instant),
                               foundation::formatUtc(occurrence.end.instant));
        }
        EXPECT_EQ(found, row.expected);
    }
}

TEST_F(Events, ARangeReturnsOnlyOverlappingOccurrences)
{
    harness.putFixture("calendar", "event_weekly.ics");
    // Ends exactly when the first occurrence starts: nothing. Starts inside it: it.
    EXPECT_TRUE(between("2026-03-02T07:00:00Z", "2026-03-02T08:00:00Z").occurrences.empty());
    EXPECT_THAT(starts(between("2026-03-02T08:10:00Z", "2026-03-02T08:11:00Z")),
                ::testing::ElementsAre("2026-03-02T08:00:00Z"));
    // The override moved 16 March away; its original slot holds nothing.
    EXPECT_TRUE(between("2026-03-16T00:00:00Z", "2026-03-17T00:00:00Z").occurrences.empty());
    EXPECT_EQ(store
                  .occurrences({"local/calendar"}, at("2026-03-02T00:00:00Z"),
                               at("2026-03-02T00:00:00Z"), never)
                  .error()
                  .code,
              "invalid_range");
}

TEST_F(Events, ExpansionStopsAtTheIterationCap)
{
    harness.reopen([](StoreOptions& options) { options.maximumRecurrenceIterations = 100; });
    harness.put("calendar", "minutely.ics",
                eventText("DTSTART:20260101T000000Z\r\nDURATION:PT30S\r\nRRULE:FREQ=MINUTELY\r\n"));
    auto list = harness.store().occurrences({"local/calendar"}, at("2026-01-01T00:00:00Z"),
                                            at("2026-01-02T00:00:00Z"), never);
    ASSERT_TRUE(list);
    EXPECT_FALSE(list->complete);
    EXPECT_EQ(list->occurrences.size(), 100u);
    const auto log = harness.logLines();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
        return line.find("iteration cap") != std::string::npos;
    }));

    // Far from the start, a daily rule jumps ahead instead of stepping through the years.
    harness.put("calendar", "minutely.ics",
                eventText("DTSTART:19900101T090000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY\r\n"));
    list = harness.store().occurrences({"local/calendar"}, at("2026-01-01T00:00:00Z"),
                                       at("2026-01-04T00:00:00Z"), never);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->complete);
    EXPECT_THAT(starts(*list),
                ::testing::ElementsAre("2026-01-01T09:00:00Z", "2026-01-02T09:00:00Z",
                                       "2026-01-03T09:00:00Z"));
}

TEST_F(Events, JumpingAheadGivesTheSameOccurrencesAsSteppingFromTheStart)
{
    const struct
    {
        const char* name;
        const char* rule;
    } rows[] = {
        {"every other week", "FREQ=WEEKLY;INTERVAL=2"},
        {"two days every other week", "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TH"},
        {"last friday every five months", "FREQ=MONTHLY;INTERVAL=5;BYDAY=-1FR"},
        {"last weekday of the month", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1"},
        {"every third day", "FREQ=DAILY;INTERVAL=3"},
        {"every seven hours", "FREQ=HOURLY;INTERVAL=7"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        harness.put("calendar", "rule.ics",
                    eventText(std::string("DTSTART;TZID=Europe/Paris:20200106T090000\r\n"
                                          "DURATION:PT1H\r\nRRULE:") +
                              row.rule + "\r\n"));
        // The whole span from the first start, where nothing can be skipped...
        auto full = store.occurrences({"local/calendar"}, at("2020-01-01T00:00:00Z"),
                                      at("2026-07-01T00:00:00Z"), never);
        ASSERT_TRUE(full);
        ASSERT_TRUE(full->complete);
        std::vector<std::string> expected;
        for (const auto& start : starts(*full)) {
            if (start >= "2026-01-01T00:00:00Z") {
                expected.push_back(start);
            }
        }
        ASSERT_FALSE(expected.empty());
        // ...against a range far from it.
        auto jumped = store.occurrences({"local/calendar"}, at("2026-01-01T00:00:00Z"),
                                        at("2026-07-01T00:00:00Z"), never);
        ASSERT_TRUE(jumped);
        EXPECT_EQ(starts(*jumped), expected);
    }
}

TEST_F(Events, HourlyAndShorterRulesWithOnlyAnIntervalJumpAheadOnTheirOwnSteps)
{
    const struct
    {
        const char* name;
        const char* start;
        const char* rule;
        bool reached; // whether the range is reached within the small cap
    } rows[] = {
        {"every thirteen minutes", "20260101T091723Z", "FREQ=MINUTELY;INTERVAL=13", true},
        {"every seven hours", "20260101T091723Z", "FREQ=HOURLY;INTERVAL=7", true},
        {"every 7919 seconds", "20260101T091723Z", "FREQ=SECONDLY;INTERVAL=7919", true},
        {"floating, every eleven minutes", "20260101T091723", "FREQ=MINUTELY;INTERVAL=11", true},
        {"until a day in the range", "20260101T091723Z",
         "FREQ=MINUTELY;INTERVAL=17;UNTIL=20260329T120000Z", true},
        // A zoned series is stepped in its wall-clock time, so it jumps as a floating one does.
        {"in Paris", "TZID=Europe/Paris:20260101T091723", "FREQ=MINUTELY;INTERVAL=3", true},
        // Parts narrowing the steps keep the rule stepped from its first start: three starts a
        // day are stepped within the cap, 480 a day are not.
        {"every 20 minutes in one hour", "20260101T091723Z", "FREQ=MINUTELY;INTERVAL=20;BYHOUR=9",
         true},
        {"every 3 minutes in nine hours", "20260101T091723Z",
         "FREQ=MINUTELY;INTERVAL=3;BYHOUR=0,1,2,3,4,5,6,7,8", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string text =
            eventText(std::string("DTSTART") + (row.start[0] == 'T' ? ";" : ":") + row.start +
                      "\r\nDURATION:PT5M\r\nRRULE:" + row.rule + "\r\n");
        harness.reopen([](StoreOptions& options) {
            options.maximumRecurrenceIterations = 200'000;
            options.defaultTimeZone = "Europe/Paris";
        });
        harness.put("calendar", "rule.ics", text);
        // Stepped from the first start, across the change to summer time on 29 March...
        auto full = harness.store().occurrences({"local/calendar"}, at("2026-01-01T00:00:00Z"),
                                                at("2026-03-31T00:00:00Z"), never);
        ASSERT_TRUE(full);
        ASSERT_TRUE(full->complete);
        std::vector<std::string> expected;
        for (const auto& start : starts(*full)) {
            if (start >= "2026-03-28T00:00:00Z") {
                expected.push_back(start);
            }
        }
        ASSERT_FALSE(expected.empty());
        // ...against a range 86 days in, with too few iterations to step there (the jump lands
        // two days early).
        harness.reopen([](StoreOptions& options) {
            options.maximumRecurrenceIterations = 3'000;
            options.defaultTimeZone = "Europe/Paris";
        });
        auto jumped = harness.store().occurrences({"local/calendar"}, at("2026-03-28T00:00:00Z"),
                                                  at("2026-03-31T00:00:00Z"), never);
        ASSERT_TRUE(jumped);
        EXPECT_EQ(jumped->complete, row.reached);
        if (row.reached) {
            std::vector<std::string> found;
            for (const auto& start : starts(*jumped)) {
                if (start >= "2026-03-28T00:00:00Z") {
                    found.push_back(start);
                }
            }
            EXPECT_EQ(found, expected);
        }
    }
}

TEST_F(Events, AQueryBuildsNothingPastWhereItsVisitorStops)
{
    // A year of a minutely series is over half a million occurrences.
    harness.put("calendar", "minutely.ics",
                eventText("DTSTART:20260101T000000Z\r\nDURATION:PT30S\r\nRRULE:FREQ=MINUTELY\r\n"));
    const struct
    {
        const char* name;
        const char* start;
    } rows[] = {
        {"from the first start", "2026-01-01T00:00:00Z"},
        // Hourly and shorter rules are stepped from the first start: the steps before the
        // range cost iterations, but nothing is built for them.
        {"nine days in", "2026-01-10T00:00:00Z"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto query = store.eventQuery({"local/calendar"}, never);
        ASSERT_TRUE(query);
        const auto before = store.statistics().expandedOccurrences;
        std::vector<std::string> seen;
        auto complete = (*query)->visit(
            at(row.start), at("2027-01-01T00:00:00Z"), [&](const Occurrence& occurrence) {
                seen.push_back(foundation::formatUtc(occurrence.start.instant));
                return seen.size() < 10;
            });
        ASSERT_TRUE(complete);
        ASSERT_EQ(seen.size(), 10u);
        EXPECT_EQ(seen.front(), row.start);
        EXPECT_EQ(store.statistics().expandedOccurrences - before, 10u);
    }
}

TEST_F(Events, DayWindowsOfOneQueryGiveWhatTheirWholeRangeHolds)
{
    harness.putFixture("calendar", "event_weekly.ics");
    harness.putFixture("calendar", "event_allday.ics");
    harness.putFixture("calendar", "event_floating.ics");
    harness.put("calendar", "conference.ics",
                eventText("SUMMARY:Conference\r\nDTSTART:20260310T120000Z\r\n"
                          "DTEND:20260312T120000Z\r\n"));
    harness.put("calendar", "daily.ics",
                eventText("SUMMARY:Daily\r\nDTSTART;TZID=Europe/Paris:20260301T003000\r\n"
                          "DURATION:PT1H\r\nRRULE:FREQ=DAILY;COUNT=40\r\n"));
    const auto key = [](const Occurrence& occurrence) {
        return occurrence.event->id + " " + foundation::formatUtc(occurrence.start.instant);
    };
    std::vector<std::string> whole;
    for (const auto& occurrence :
         between("2026-03-01T00:00:00Z", "2026-05-01T00:00:00Z").occurrences) {
        whole.push_back(key(occurrence));
    }
    ASSERT_GT(whole.size(), 45u);

    auto query = store.eventQuery({"local/calendar"}, never);
    ASSERT_TRUE(query);
    std::vector<std::string> walked;
    std::map<std::string, int> visits;
    for (auto day = at("2026-03-01T00:00:00Z"); day < at("2026-05-01T00:00:00Z");
         day += std::chrono::days(1)) {
        auto complete = (*query)->visit(day, day + std::chrono::days(1), [&](const auto& each) {
            EXPECT_TRUE(RecurrenceExpander::overlaps(each.start.instant, each.end.instant, day,
                                                     day + std::chrono::days(1)));
            if (++visits[key(each)] == 1) {
                walked.push_back(key(each));
            }
            return true;
        });
        ASSERT_TRUE(complete);
        EXPECT_TRUE(*complete);
    }
    std::sort(walked.begin(), walked.end());
    std::sort(whole.begin(), whole.end());
    EXPECT_EQ(walked, whole);
    // Noon on the 10th to noon on the 12th: three day windows.
    EXPECT_EQ(visits["local/calendar/conference.ics 2026-03-10T12:00:00Z"], 3);
    // The daily hour from 00:30 Paris time crosses midnight UTC in winter only; the first one
    // began before the range.
    EXPECT_EQ(visits["local/calendar/daily.ics 2026-02-28T23:30:00Z"], 1);
    EXPECT_EQ(visits["local/calendar/daily.ics 2026-03-01T23:30:00Z"], 2);
    EXPECT_EQ(visits["local/calendar/daily.ics 2026-04-01T22:30:00Z"], 1);

    // A window behind the last one starts again, and finds what a fresh range finds.
    std::vector<std::string> again;
    auto complete = (*query)->visit(at("2026-03-11T00:00:00Z"), at("2026-03-12T00:00:00Z"),
                                    [&](const auto& each) {
                                        again.push_back(key(each));
                                        return true;
                                    });
    ASSERT_TRUE(complete);
    std::vector<std::string> fresh;
    for (const auto& occurrence :
         between("2026-03-11T00:00:00Z", "2026-03-12T00:00:00Z").occurrences) {
        fresh.push_back(key(occurrence));
    }
    std::sort(again.begin(), again.end());
    std::sort(fresh.begin(), fresh.end());
    EXPECT_EQ(again, fresh);
    EXPECT_FALSE(fresh.empty());
}

TEST_F(Events, AllDayAndFloatingEventsArePlacedInTheDefaultZone)
{
    harness.reopen([](StoreOptions& options) { options.defaultTimeZone = "Asia/Tokyo"; });
    EventStore& tokyo = harness.store();
    harness.putFixture("calendar", "event_allday.ics");
    harness.putFixture("calendar", "event_floating.ics");
    auto list = tokyo.occurrences({"local/calendar"}, at("2026-03-01T00:00:00Z"),
                                  at("2026-05-01T00:00:00Z"), never);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->occurrences.size(), 2u);

    const auto& lunch = list->occurrences[0];
    EXPECT_EQ(lunch.event->title, "Lunch");
    EXPECT_EQ(lunch.start.kind, TimeKind::Floating);
    EXPECT_TRUE(lunch.start.timeZone.empty());
    EXPECT_EQ(lunch.start.instant, at("2026-03-03T03:00:00Z")); // 12:00 in Tokyo
    EXPECT_EQ(lunch.end.instant, at("2026-03-03T04:00:00Z"));   // DURATION:PT1H
    EXPECT_EQ(lunch.end.timeOfDay, std::chrono::hours(13));
    EXPECT_EQ(lunch.event->location, "Canteen");

    const auto& holiday = list->occurrences[1];
    EXPECT_TRUE(holiday.event->isAllDay());
    EXPECT_EQ(holiday.start.date,
              std::chrono::year_month_day(std::chrono::year(2026), std::chrono::April,
                                          std::chrono::day(6)));
    EXPECT_EQ(holiday.start.instant, at("2026-04-05T15:00:00Z"));
    EXPECT_EQ(holiday.end.instant, at("2026-04-07T15:00:00Z"));
    EXPECT_EQ(holiday.event->status, EventStatus::Confirmed);
}

TEST_F(Events, AFilesOwnZoneDefinitionIsUsedForNamesTheDatabaseDoesNotKnow)
{
    harness.putFixture("calendar", "event_custom_zone.ics");
    auto event = store.event("local/calendar/event_custom_zone.ics");
    ASSERT_TRUE(event) << event.error().message;
    EXPECT_EQ(event->start.kind, TimeKind::Zoned);
    EXPECT_EQ(event->start.timeZone, "Customary Eastern");
    EXPECT_EQ(event->start.instant, at("2026-07-10T13:00:00Z")); // summer: UTC-4
}

// Widely used calendar servers write Windows zone names as TZIDs without a VTIMEZONE: they are
// read through CLDR's table, in summer and in winter; a name nothing knows stays floating (in
// the store's zone) and is named on the event. A file's own definition comes first.
TEST_F(Events, WindowsZoneNamesAreReadThroughTheTableAndUnknownOnesAreNamed)
{
    harness.reopen([](StoreOptions& options) { options.defaultTimeZone = "Asia/Kolkata"; });
    const struct
    {
        const char* name;
        const char* tzid;
        const char* start; // wall-clock, in July and January
        const char* instant;
        const char* zone; // as reported; empty: floating
    } rows[] = {
        {"W. Europe, summer", "W. Europe Standard Time", "20260710T090000", "2026-07-10T07:00:00Z",
         "Europe/Berlin"},
        {"W. Europe, winter", "W. Europe Standard Time", "20260110T090000", "2026-01-10T08:00:00Z",
         "Europe/Berlin"},
        {"Eastern", "Eastern Standard Time", "20260710T090000", "2026-07-10T13:00:00Z",
         "America/New_York"},
        {"Tokyo", "Tokyo Standard Time", "20260110T090000", "2026-01-10T00:00:00Z", "Asia/Tokyo"},
        {"GMT", "GMT Standard Time", "20260710T090000", "2026-07-10T08:00:00Z", "Europe/London"},
        {"unknown", "Mars Standard Time", "20260710T090000", "2026-07-10T03:30:00Z", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        harness.put("calendar", "windows.ics",
                    eventText(std::string("DTSTART;TZID=\"") + row.tzid + "\":" + row.start +
                              "\r\nDTEND;TZID=\"" + row.tzid + "\":" + row.start +
                              "\r\nSUMMARY:Call\r\n"));
        auto event = harness.store().event("local/calendar/windows.ics");
        ASSERT_TRUE(event) << event.error().message;
        EXPECT_EQ(event->start.instant, at(row.instant));
        if (*row.zone != '\0') {
            EXPECT_EQ(event->start.kind, TimeKind::Zoned);
            EXPECT_EQ(event->start.timeZone, row.zone);
            EXPECT_FALSE(event->unknownTimeZone);
        } else {
            EXPECT_EQ(event->start.kind, TimeKind::Floating);
            EXPECT_EQ(event->unknownTimeZone, row.tzid);
        }
    }
    // A VTIMEZONE of the same name is the file's own word.
    harness.put("calendar", "windows.ics",
                "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VTIMEZONE\r\n"
                "TZID:W. Europe Standard Time\r\nBEGIN:STANDARD\r\nDTSTART:16010101T000000\r\n"
                "TZOFFSETFROM:+0300\r\nTZOFFSETTO:+0300\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
                "BEGIN:VEVENT\r\nUID:own\r\nDTSTAMP:20260101T000000Z\r\n"
                "DTSTART;TZID=W. Europe Standard Time:20260710T090000\r\nSUMMARY:Call\r\n"
                "END:VEVENT\r\nEND:VCALENDAR\r\n");
    auto own = harness.store().event("local/calendar/windows.ics");
    ASSERT_TRUE(own) << own.error().message;
    EXPECT_EQ(own->start.instant, at("2026-07-10T06:00:00Z"));
    EXPECT_EQ(own->start.timeZone, "W. Europe Standard Time");
}

TEST_F(Events, MeetingsAndTheirStatusAreReported)
{
    harness.putFixture("calendar", "event_meeting.ics");
    auto event = store.event("local/calendar/event_meeting.ics");
    ASSERT_TRUE(event);
    EXPECT_TRUE(event->hasOrganizer);
    EXPECT_TRUE(event->hasAttendees);
    EXPECT_EQ(event->status, EventStatus::Tentative);
    EXPECT_EQ(event->start.kind, TimeKind::Utc);
    EXPECT_FALSE(event->isRecurring());
}

TEST_F(Events, RecurringItemsAreNeverWritten)
{
    const auto path = harness.putFixture("calendar", "event_weekly.ics");
    const std::string before = readText(path);
    auto series = store.event("local/calendar/event_weekly.ics");
    ASSERT_TRUE(series);
    series->title = "Renamed";
    EXPECT_EQ(store.saveEvent(*series).error().code, "recurring_item");
    EXPECT_EQ(store.removeEvent(*series).error().code, "recurring_item");

    auto list = between("2026-03-17T00:00:00Z", "2026-03-18T00:00:00Z");
    ASSERT_EQ(list.occurrences.size(), 1u);
    Event detached = *list.occurrences[0].event;
    detached.title = "Renamed";
    EXPECT_EQ(store.saveEvent(detached).error().code, "recurring_item");
    EXPECT_EQ(readText(path), before);
}

TEST_F(Events, CreatedEventsRoundTripWithTheirZone)
{
    Event event;
    event.calendarId = "local/calendar";
    event.title = "Dentist";
    event.location = "Main St 1\nSecond floor";
    event.url = "https://dentist.example/booking/42";
    event.start = store.zonedTime(at("2026-06-01T07:30:00Z"), "Europe/Paris").value();
    event.end = store.zonedTime(at("2026-06-01T08:15:00Z"), "Europe/Paris").value();
    auto saved = store.saveEvent(event);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(saved->start.timeZone, "Europe/Paris");
    EXPECT_EQ(saved->start.timeOfDay, std::chrono::hours(9) + std::chrono::minutes(30));
    EXPECT_EQ(saved->end.instant, at("2026-06-01T08:15:00Z"));
    EXPECT_EQ(saved->location, "Main St 1\nSecond floor");
    EXPECT_FALSE(saved->isRecurring());
    const std::string text = readText(harness.home() / "calendar" / (saved->uid + ".ics"));
    EXPECT_THAT(text, ::testing::HasSubstr("DTSTART;TZID=Europe/Paris:20260601T093000"));
    EXPECT_THAT(text, ::testing::HasSubstr("BEGIN:VTIMEZONE"));

    // Made all-day: dates only, the zone gone, DTEND the day after.
    saved->start = store
                       .date(std::chrono::year_month_day(std::chrono::year(2026), std::chrono::June,
                                                         std::chrono::day(2)))
                       .value();
    saved->end = store
                     .date(std::chrono::year_month_day(std::chrono::year(2026), std::chrono::June,
                                                       std::chrono::day(3)))
                     .value();
    saved->notes = std::nullopt;
    auto allDay = store.saveEvent(*saved);
    ASSERT_TRUE(allDay) << allDay.error().message;
    EXPECT_TRUE(allDay->isAllDay());
    const std::string after = readText(harness.home() / "calendar" / (saved->uid + ".ics"));
    EXPECT_THAT(after, ::testing::HasSubstr("DTSTART;VALUE=DATE:20260602"));
    EXPECT_THAT(after, ::testing::HasSubstr("DTEND;VALUE=DATE:20260603"));
    EXPECT_THAT(after, ::testing::HasSubstr("SEQUENCE:1"));

    // A floating event keeps its floating start when only its title changes.
    const auto floating = harness.putFixture("calendar", "event_floating.ics");
    auto lunch = store.event("local/calendar/event_floating.ics");
    ASSERT_TRUE(lunch);
    lunch->title = "Long lunch";
    ASSERT_TRUE(store.saveEvent(*lunch));
    EXPECT_THAT(readText(floating), ::testing::HasSubstr("DTSTART:20260303T120000\r\n"));
    EXPECT_THAT(readText(floating), ::testing::HasSubstr("DURATION:PT1H"));
}

// The zone definitions a saved file carries place times as the zone does, past 2038 too: there
// the system database's table of changes ends and its rule takes over, which libical's
// definition once broke in zones on daylight time then. Chatham: daylight time (+13:45) from
// the last Sunday of September at 02:45 (+12:45, so 14:00Z the day before) to the first Sunday
// of April at 03:45 (14:00Z the day before). Lord Howe: +11:00 from the first Sunday of
// October at 02:00 (+10:30, 15:30Z the day before), +10:30 from the first Sunday of April at
// 02:00 (15:00Z the day before). In 2038 those Sundays are 04-04, 09-26 and 10-03.
TEST_F(Events, WrittenZoneDefinitionsKeepTheirRulesPast2038)
{
    const struct
    {
        const char* zone;
        std::vector<std::pair<const char*, int>> offsets; // UTC instant, minutes east
    } rows[] = {
        {"Pacific/Chatham",
         {{"20370926T135900Z", 765},
          {"20370926T140100Z", 825},
          {"20380119T100000Z", 825},
          {"20380403T135900Z", 825},
          {"20380403T140100Z", 765},
          {"20380925T135900Z", 765},
          {"20380925T140100Z", 825},
          {"20390115T000000Z", 825},
          {"20390924T140100Z", 825},
          {"20400331T135900Z", 825},
          {"20400331T140100Z", 765}}},
        {"Australia/Lord_Howe",
         {{"20371003T153100Z", 660},
          {"20380119T100000Z", 660},
          {"20380403T150100Z", 630},
          {"20381002T152900Z", 630},
          {"20381002T153100Z", 660},
          {"20391001T153100Z", 660}}},
        // Sydney: +11:00 from the first Sunday of October at 02:00 (+10:00, 16:00Z the day
        // before); Auckland: +13:00 from the last Sunday of September at 02:00 (+12:00, 14:00Z).
        {"Australia/Sydney", {{"20381002T155900Z", 600}, {"20381002T160100Z", 660}}},
        {"Pacific/Auckland", {{"20380925T135900Z", 720}, {"20380925T140100Z", 780}}},
        {"Europe/Berlin", {{"20380328T005900Z", 60}, {"20380328T010100Z", 120}}},
        // Worked by hand from the footers, checked against date(1). Santiago
        // (M9.1.6/24,M4.1.6/24): -03:00 from 24:00 of the first Saturday of September at
        // -04:00, 2039-09-04T04:00Z, to 24:00 of the first Saturday of April at -03:00,
        // 2040-04-08T03:00Z.
        {"America/Santiago",
         {{"20390904T035900Z", -240},
          {"20390904T040100Z", -180},
          {"20400408T025900Z", -180},
          {"20400408T030100Z", -240}}},
        // Cairo (M4.5.5/0,M10.5.4/24): +03:00 from midnight before the last Friday of April
        // (2040-04-26T22:00Z) to 24:00 of the last Thursday of October, which is 11-01 when
        // that Thursday is 10-31 (2041: 21:00Z on 10-31), else a day in October (2042-10-30).
        {"Africa/Cairo",
         {{"20400426T215900Z", 120},
          {"20400426T220100Z", 180},
          {"20411031T205900Z", 180},
          {"20411031T210100Z", 120},
          {"20421030T205900Z", 180},
          {"20421030T210100Z", 120}}},
        // Nuuk (M3.5.0/-1,M10.5.0/0): -01:00 from 23:00 (-02:00) of the Saturday before the
        // last Sunday of March, 2040-03-25T01:00Z, to midnight (-01:00) of the last Sunday of
        // October, 2040-10-28T01:00Z.
        {"America/Nuuk",
         {{"20400325T005900Z", -120},
          {"20400325T010100Z", -60},
          {"20401028T005900Z", -60},
          {"20401028T010100Z", -120}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.zone);
        Event event;
        event.calendarId = "local/calendar";
        event.title = "Call";
        event.start = store.zonedTime(at("2026-06-01T07:30:00Z"), row.zone).value();
        event.end = store.zonedTime(at("2026-06-01T08:30:00Z"), row.zone).value();
        auto saved = store.saveEvent(event);
        ASSERT_TRUE(saved) << saved.error().message;
        const std::string text = readText(harness.home() / "calendar" / (saved->uid + ".ics"));
        icalcomponent* root = icalparser_parse_string(text.c_str());
        ASSERT_NE(root, nullptr);
        icalcomponent* definition =
            icalcomponent_get_first_component(root, ICAL_VTIMEZONE_COMPONENT);
        ASSERT_NE(definition, nullptr);
        for (icalcomponent* part =
                 icalcomponent_get_first_component(definition, ICAL_ANY_COMPONENT);
             part != nullptr;
             part = icalcomponent_get_next_component(definition, ICAL_ANY_COMPONENT)) {
            if (icalcomponent_get_first_property(part, ICAL_RRULE_PROPERTY) != nullptr) {
                EXPECT_NE(icalproperty_get_tzoffsetfrom(
                              icalcomponent_get_first_property(part, ICAL_TZOFFSETFROM_PROPERTY)),
                          icalproperty_get_tzoffsetto(
                              icalcomponent_get_first_property(part, ICAL_TZOFFSETTO_PROPERTY)))
                    << "a rule that changes nothing";
            }
        }
        icaltimezone* written = icaltimezone_new();
        ASSERT_TRUE(icaltimezone_set_component(written, icalcomponent_new_clone(definition)));
        for (const auto& [instant, minutes] : row.offsets) {
            SCOPED_TRACE(instant);
            icaltimetype utc = icaltime_from_string(instant);
            int daylight = 0;
            EXPECT_EQ(icaltimezone_get_utc_offset_of_utc_time(written, &utc, &daylight),
                      minutes * 60);
        }
        icaltimezone_free(written, 1);
        icalcomponent_free(root);
    }
}

// Another program's definition of a zone may hold only the changes near the time it was
// written for. Moved to a time it does not reach, the event gets the system's definition in its
// place, so that a reader that uses the file's own definition places it where it was put.
// Worked by hand: 2027-12-01 is winter time in both zones, Berlin +01:00 (11:00 for 10:00Z)
// and New York -05:00 (10:00 for 15:00Z); the partial definitions end on summer time.
TEST_F(Events, AMovedEventGetsADefinitionThatCoversItsNewTime)
{
    const struct
    {
        const char* zone;
        const char* definition;
        const char* start;
        const char* moved;
    } rows[] = {
        {"Europe/Berlin",
         "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\n"
         "TZOFFSETTO:+0200\r\nTZNAME:CEST\r\nDTSTART:20260329T020000\r\nEND:DAYLIGHT\r\n"
         "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\n"
         "DTSTART:20261025T030000\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\n"
         "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nTZNAME:CEST\r\n"
         "DTSTART:20270328T020000\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n",
         "20260610T090000", "2027-12-01T10:00:00Z"},
        {"America/New_York",
         "BEGIN:VTIMEZONE\r\nTZID:America/New_York\r\nBEGIN:DAYLIGHT\r\n"
         "TZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\nTZNAME:EDT\r\n"
         "DTSTART:20260308T020000\r\nEND:DAYLIGHT\r\nBEGIN:STANDARD\r\n"
         "TZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\nTZNAME:EST\r\n"
         "DTSTART:20261101T020000\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\n"
         "TZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\nTZNAME:EDT\r\n"
         "DTSTART:20270314T020000\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n",
         "20260610T090000", "2027-12-01T15:00:00Z"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.zone);
        const std::string text =
            std::string("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\n") +
            row.definition +
            "BEGIN:VEVENT\r\nUID:other\r\nDTSTAMP:20260101T000000Z\r\nDTSTART;TZID=" + row.zone +
            ":" + row.start + "\r\nDTEND;TZID=" + row.zone + ":" + row.start +
            "\r\nSUMMARY:Review\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
        const auto path = harness.put("calendar", "other.ics", text);
        auto event = store.event("local/calendar/other.ics");
        ASSERT_TRUE(event) << event.error().message;
        event->start = store.zonedTime(at(row.moved), row.zone).value();
        event->end = store.zonedTime(at(row.moved) + std::chrono::hours(1), row.zone).value();
        auto saved = store.saveEvent(*event);
        ASSERT_TRUE(saved) << saved.error().message;
        EXPECT_EQ(saved->start.instant, at(row.moved));

        const std::string written = readText(path);
        icalcomponent* root = icalparser_parse_string(written.c_str());
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(icalcomponent_count_components(root, ICAL_VTIMEZONE_COMPONENT), 1);
        icalcomponent* definition =
            icalcomponent_get_first_component(root, ICAL_VTIMEZONE_COMPONENT);
        ASSERT_NE(definition, nullptr);
        icaltimezone* own = icaltimezone_new();
        ASSERT_TRUE(icaltimezone_set_component(own, icalcomponent_new_clone(definition)));
        icalcomponent* item = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT);
        icaltimetype start =
            icalproperty_get_dtstart(icalcomponent_get_first_property(item, ICAL_DTSTART_PROPERTY));
        start.zone = nullptr;
        EXPECT_EQ(icaltime_as_timet_with_zone(start, own),
                  std::chrono::system_clock::to_time_t(at(row.moved)));
        // The event's first time is still placed as before by the definition put in place.
        icaltimetype first = icaltime_from_string(row.start);
        EXPECT_EQ(icaltime_as_timet_with_zone(first, own),
                  std::chrono::system_clock::to_time_t(at(row.zone == std::string("Europe/Berlin")
                                                              ? "2026-06-10T07:00:00Z"
                                                              : "2026-06-10T13:00:00Z")));
        icaltimezone_free(own, 1);
        icalcomponent_free(root);
    }
}

TEST_F(Events, EventDatesMustMakeSense)
{
    Event event;
    event.calendarId = "local/calendar";
    event.title = "Backwards";
    event.start = store.utcTime(at("2026-06-01T09:00:00Z"));
    event.end = store.utcTime(at("2026-06-01T08:00:00Z"));
    EXPECT_EQ(store.saveEvent(event).error().code, "invalid_range");
    event.end = store
                    .date(std::chrono::year_month_day(std::chrono::year(2026), std::chrono::June,
                                                      std::chrono::day(2)))
                    .value();
    EXPECT_EQ(store.saveEvent(event).error().code, "invalid_date");
    event.start = event.end;
    EXPECT_EQ(store.saveEvent(event).error().code, "invalid_range");
    event.start = store.utcTime(at("2026-06-01T09:00:00Z"));
    event.end = event.start;
    event.end.kind = TimeKind::Zoned;
    event.end.timeZone = "Nowhere/Land";
    EXPECT_EQ(store.saveEvent(event).error().code, "invalid_time_zone");
}

TEST_F(Events, RemovingChecksTheVersionToo)
{
    const auto path = harness.putFixture("calendar", "event_meeting.ics");
    auto event = store.event("local/calendar/event_meeting.ics");
    ASSERT_TRUE(event);
    auto stale = *event;
    stale.version.modifiedNanoseconds += 1;
    EXPECT_EQ(store.removeEvent(stale).error().code, "item_changed");
    EXPECT_TRUE(std::filesystem::exists(path));
    ASSERT_TRUE(store.removeEvent(*event));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(store.event("local/calendar/event_meeting.ics").error().code, "item_not_found");
}

TEST_F(Events, ReadOnlyCalendarsRefuseChanges)
{
    harness.makeCollection("holidays", EntityType::Event, true);
    harness.putFixture("holidays", "event_allday.ics");
    auto event = store.event("local/holidays/event_allday.ics");
    ASSERT_TRUE(event);
    event->title = "Changed";
    EXPECT_EQ(store.saveEvent(*event).error().code, "calendar_read_only");
    EXPECT_EQ(store.removeEvent(*event).error().code, "calendar_read_only");
}

TEST_F(Events, ReminderIdentifiersAreNotEvents)
{
    harness.putFixture("reminders", "reminder_full.ics");
    EXPECT_EQ(store.event("local/reminders/reminder_full.ics").error().code, "item_not_found");
    EXPECT_EQ(store
                  .occurrences({"local/reminders"}, at("2026-01-01T00:00:00Z"),
                               at("2027-01-01T00:00:00Z"), never)
                  .error()
                  .code,
              "calendar_mismatch");
}

} // namespace
} // namespace quorvel::eventstore
