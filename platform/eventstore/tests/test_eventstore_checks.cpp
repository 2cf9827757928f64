// Identifiers, client text, URLs and zone names: everything that is checked before a value
// reaches a path or a file.

#include <gtest/gtest.h>

#include "foundation/Iso8601.h"

#include "platform/eventstore/Identifiers.h"
#include "platform/eventstore/TextChecks.h"
#include "platform/eventstore/TimeZones.h"
#include "platform/eventstore/ZoneRules.h"
#include "platform/eventstore/tests/support/StoreHarness.h"

namespace quorvel::eventstore {
namespace {

// Checks the functions that stand between client input and the store's paths and files, and the
// time zone code behind them. The tests are mostly tables: a row holds an input and whether it is
// accepted, and SCOPED_TRACE names the row in a failure. Identifiers, text and URLs are judged by
// their form alone, so no store is opened. The zone tests compare TimeZones and ZoneRules with the
// system's own zone files, so they depend on the zone data installed on the machine.
struct IdentifierRow
{
    const char* name;
    std::string text;
    bool valid;
};

TEST(Identifiers, ItemIdentifiersParseOnlyWhenEveryNameIsSafe)
{
    // An item identifier has exactly three parts: a root, a collection and a file name ending in
    // .ics. Spaces are fine inside a name but not at its ends. The NUL row passes its length, 23,
    // because a plain C string would stop after "local/reminders/a" and be refused for the missing
    // suffix instead. The long row comes to 620 bytes: 16 of prefix, 600 letters and 4 of suffix.
    const IdentifierRow rows[] = {
        {"plain", "local/reminders/A1.ics", true},
        {"spaces inside names", "work/My Calendar/Team lunch.ics", true},
        {"unicode", "local/caf\xc3\xa9/\xc3\xa9t\xc3\xa9.ics", true},
        {"parent directory", "local/../x.ics", false},
        {"parent as collection", "local/../../etc/passwd.ics", false},
        {"dot collection", "local/./a.ics", false},
        {"hidden file", "local/reminders/.a.ics", false},
        {"absolute", "/etc/reminders/a.ics", false},
        {"missing root", "reminders/a.ics", false},
        {"extra level", "local/reminders/sub/a.ics", false},
        {"not ics", "local/reminders/a.txt", false},
        {"only suffix", "local/reminders/.ics", false},
        {"backslash", "local/remi\\nders/a.ics", false},
        {"newline", "local/reminders/a\n.ics", false},
        {"nul", std::string("local/reminders/a\0b.ics", 23), false},
        {"c1 control", "local/rem\xc2\x85inders/a.ics", false},
        {"invalid utf8", "local/rem\xff/a.ics", false},
        {"leading space", "local/ reminders/a.ics", false},
        {"trailing space", "local/reminders/a.ics ", false},
        {"upper-case root", "Local/reminders/a.ics", false},
        {"empty", "", false},
        {"too long", "local/reminders/" + std::string(600, 'a') + ".ics", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto parsed = ItemId::parse(row.text);
        EXPECT_EQ(parsed.hasValue(), row.valid);
        if (parsed) {
            // An accepted identifier gives back exactly the text it was parsed from, so nothing is
            // trimmed or normalised along the way.
            EXPECT_EQ(parsed->text(), row.text);
        } else {
            EXPECT_EQ(parsed.error().code, "invalid_identifier");
        }
    }
}

TEST(Identifiers, CalendarIdentifiersAreARootAndOneDirectory)
{
    // The same form with one part fewer: an item identifier is refused as a calendar identifier,
    // and neither of the two parts may be empty. Digits and hyphens are allowed in a root's name.
    const IdentifierRow rows[] = {
        {"plain", "local/calendar", true},
        {"configured root", "work-2/Team", true},
        {"item identifier", "local/calendar/a.ics", false},
        {"parent", "local/..", false},
        {"no collection", "local/", false},
        {"no root", "/calendar", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(CalendarId::parse(row.text).hasValue(), row.valid);
    }
}

struct TextRow
{
    const char* name;
    std::string text;
    TextLines lines;
    // An empty string here is different from nothing: the "empty" row is accepted and stored as
    // "".
    std::optional<std::string> stored; // nothing: refused
};

TEST(TextChecks, ControlCharactersNeverReachAFile)
{
    // Single refuses line breaks and tabs, Multi accepts them. A line break in a title matters
    // because iCalendar is line-based: the text after it would be read as a property of its own.
    // In Multi text CRLF is stored as a bare LF, so "one\r\ntwo" shrinks from 8 bytes to 7, while
    // a CR on its own is refused.
    const TextRow rows[] = {
        {"plain title", "Buy milk", TextLines::Single, "Buy milk"},
        {"unicode title", "Caf\xc3\xa9 \xe2\x98\x95", TextLines::Single,
         "Caf\xc3\xa9 \xe2\x98\x95"},
        {"newline in title", "a\nb", TextLines::Single, std::nullopt},
        {"tab in title", "a\tb", TextLines::Single, std::nullopt},
        {"property smuggled into a title", "x\r\nATTENDEE:mailto:a@b", TextLines::Single,
         std::nullopt},
        {"nul", std::string("a\0b", 3), TextLines::Multi, std::nullopt},
        {"escape", "a\x1b[31m", TextLines::Multi, std::nullopt},
        {"delete", "a\x7f", TextLines::Multi, std::nullopt},
        {"c1 next line", "a\xc2\x85", TextLines::Multi, std::nullopt},
        {"invalid utf8", "a\xc3", TextLines::Multi, std::nullopt},
        {"notes lines and tabs", "one\n\ttwo", TextLines::Multi, "one\n\ttwo"},
        {"notes crlf", "one\r\ntwo", TextLines::Multi, "one\ntwo"},
        {"notes lone cr", "one\rtwo", TextLines::Multi, std::nullopt},
        {"empty", "", TextLines::Single, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto checked = checkedText(row.text, "field", row.lines);
        // ASSERT stops the test on a mismatch, because the next lines read the stored value or the
        // error on the strength of this match.
        ASSERT_EQ(checked.hasValue(), row.stored.has_value());
        if (checked) {
            EXPECT_EQ(*checked, *row.stored);
        } else {
            EXPECT_EQ(checked.error().code, "invalid_text");
        }
    }
}

TEST(TextChecks, UrlsMustBeAbsolute)
{
    const struct
    {
        const char* name;
        std::string url;
        bool valid;
    } rows[] = {
        {"https", "https://example.org/a?b=c,d;e", true},
        {"mailto", "mailto:a@example.org", true},
        {"app link", "message:%3Cabc@example.org%3E", true},
        {"relative", "/path/only", false},
        {"no scheme", "example.org", false},
        {"space", "https://example.org/a b", false},
        {"line break", "https://example.org/\r\nX-INJECTED:1", false},
        {"empty", "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(checkUrl(row.url).hasValue(), row.valid);
    }
}

TEST(TimeZones, NamesAreCheckedBeforeTheDatabaseIsAsked)
{
    const struct
    {
        const char* name;
        std::string zone;
        bool known;
    } rows[] = {
        {"utc", "UTC", true},
        {"region", "Europe/Paris", true},
        {"three parts", "America/Argentina/Buenos_Aires", true},
        {"offset zone", "Etc/GMT+5", true},
        {"zone newer than ICU's data", "America/Ciudad_Juarez", true},
        {"leap-second variant", "right/Europe/Paris", false},
        {"unknown", "Mars/Olympus_Mons", false},
        {"climbs out", "Europe/../Europe/Paris", false},
        {"absolute", "/usr/share/zoneinfo/Europe/Paris", false},
        {"parent", "../../etc/passwd", false},
        {"trailing slash", "Europe/", false},
        {"empty", "", false},
        {"space", "Europe/Paris ", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(TimeZones::isKnownZone(row.zone), row.known);
    }
}

TEST(TimeZones, ZonedTimesKeepTheirWallClockAcrossDaylightSaving)
{
    const TimeZones zones("UTC");
    // 2026-03-29 is the day Paris moves to summer time: 08:00 UTC is 10:00 local.
    const auto summer =
        zones.zonedTime(Timestamp(std::chrono::sys_days(std::chrono::year_month_day(
                            std::chrono::year(2026), std::chrono::March, std::chrono::day(29)))) +
                            std::chrono::hours(8),
                        "Europe/Paris");
    ASSERT_TRUE(summer);
    EXPECT_EQ(summer->kind, TimeKind::Zoned);
    EXPECT_EQ(summer->timeOfDay, std::chrono::hours(10));
    const auto back = zones.resolved(*summer);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->instant, summer->instant);

    EXPECT_EQ(zones.zonedTime(summer->instant, "Nowhere/Land").error().code, "invalid_time_zone");
    // UTC comes back with its own kind instead of as a zoned time whose zone happens to be "UTC".
    const auto utc = zones.zonedTime(summer->instant, "UTC");
    ASSERT_TRUE(utc);
    EXPECT_EQ(utc->kind, TimeKind::Utc);
}

// Every year is placed by the system's zone data: its table up to 2037 and the rule in its
// footer after, also where the clock changes at odd times (Chatham at 02:45, Lord Howe by half
// an hour, Santiago and Cairo at midnight of a day named by the one before) and where the zone
// changed after ICU's data was made (Cairo's summer time since 2023, Nuuk, Ciudad Juarez).
TEST(TimeZones, EveryYearFollowsTheSystemZoneData)
{
    const TimeZones zones("UTC");
    const char* rows[] = {"Pacific/Chatham", "Australia/Lord_Howe", "America/Santiago",
                          "Africa/Cairo",    "America/Nuuk",        "America/Mexico_City",
                          "Pacific/Fiji",    "Asia/Gaza",           "America/Ciudad_Juarez",
                          "Europe/Berlin",   "America/New_York"};
    for (const char* zone : rows) {
        SCOPED_TRACE(zone);
        // 2026 lies inside the table that the zone files carry, while 2039 and 2045 lie past 2037
        // and are worked out from the footer's rule.
        for (const int year : {2026, 2039, 2045}) {
            SCOPED_TRACE(year);
            const auto instants = testing::instantsAroundChanges(zone, year);
            // The expected readings come from the system for the same instants, so clocks[i]
            // belongs to instants[i].
            const auto clocks = testing::systemWallClocks(zone, instants);
            int wrong = 0;
            // Stops after three wrong instants for a zone and year, since one bad rule would
            // otherwise fail at a long run of them.
            for (std::size_t i = 0; i < instants.size() && wrong < 3; ++i) {
                const auto value = zones.zonedTime(instants[i], zone);
                ASSERT_TRUE(value);
                // A wall-clock time that occurs twice stands for its first pass, so an instant in
                // the second pass is returned as UTC to keep it exact. In New York on 2026-11-01,
                // 06:30 UTC reads 01:30, but 01:30 is taken as 05:30 UTC, one hour earlier.
                if (value->kind == TimeKind::Utc) {
                    // The second pass of a repeated hour: its wall-clock time names the first.
                    const auto local = zones.resolved(
                        DateTime{TimeKind::Zoned, clocks[i].date, clocks[i].timeOfDay, zone, {}});
                    ASSERT_TRUE(local);
                    const auto earlier = instants[i] - local->instant;
                    // A gap of zero means that the reading did lead back to this instant, so
                    // falling back to UTC was wrong. The gap equals the size of the clock change:
                    // half an hour for Lord Howe, one hour for Berlin.
                    if (earlier <= std::chrono::seconds(0) || earlier > std::chrono::hours(2)) {
                        ++wrong;
                        ADD_FAILURE() << foundation::formatUtc(instants[i])
                                      << " is not the second pass of a repeated time";
                    }
                    continue;
                }
                const auto back = zones.resolved(*value);
                ASSERT_TRUE(back);
                // Two separate demands: the reading agrees with the system's, and resolving that
                // reading leads back to the same instant.
                if (value->date != clocks[i].date || value->timeOfDay != clocks[i].timeOfDay ||
                    back->instant != instants[i]) {
                    ++wrong;
                    ADD_FAILURE() << foundation::formatUtc(instants[i]) << " reads as "
                                  << value->timeOfDay.count() << " s into its day, the system "
                                  << clocks[i].timeOfDay.count() << "; placed back at "
                                  << foundation::formatUtc(back->instant);
                }
            }
        }
    }
}

// A zone file is read only as far as its own counts say, each checked against its size first:
// a file cut anywhere, or with a count that runs past its end, is no zone at all.
TEST(TimeZones, ZoneFilesCutShortOrOverstatedAreRefused)
{
    const std::string file = testing::readText("/usr/share/zoneinfo/America/Santiago");
    ASSERT_GT(file.size(), 100u);
    // The untouched file has to parse, otherwise the refusals below would prove nothing.
    ASSERT_TRUE(ZoneRules::parse(file));
    // Steps of 7 bytes put cuts in the header, the tables and the footer without trying every
    // length. The bound leaves out the cut that would drop just the last byte.
    for (std::size_t length = 0; length < file.size() - 1; length += 7) {
        SCOPED_TRACE(length);
        EXPECT_FALSE(ZoneRules::parse(std::string_view(file).substr(0, length)));
    }
    const struct
    {
        const char* name;
        std::size_t at; // the byte of the first header's counts that is set to 0xFF
    } rows[] = {{"transitions", 32}, {"kinds", 36}, {"characters", 40}, {"leap seconds", 28}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string overstated = file;
        // The counts are stored with the high byte first, so 0xFF at this place claims at least
        // 4278190080 entries, far more than the file can hold. The count has to be compared with
        // the file's size before it is used for reading.
        overstated[row.at] = '\xFF';
        EXPECT_FALSE(ZoneRules::parse(overstated));
    }
    std::string footer = file;
    // Searching from the end finds the name in the footer. Five characters become four, which
    // drops the closing bracket and leaves the rest as it was. If the zone data no longer held
    // "<-04>", replace would throw.
    footer.replace(footer.rfind("<-04>"), 5, "<-04");
    EXPECT_FALSE(ZoneRules::parse(footer)) << "a footer whose name does not end";
    EXPECT_EQ(ZoneRules::load("right/Europe/Berlin"), nullptr) << "leap seconds";
    EXPECT_NE(ZoneRules::load("Europe/Berlin"), nullptr);
}

TEST(TimeZones, ImpossibleDatesAreRefused)
{
    const TimeZones zones("UTC");
    using namespace std::chrono;
    // February 30 does not exist. January 1 of 10000 does, but its year needs five digits and is
    // refused with the same code. February 29 passes in 2028 because that is a leap year.
    EXPECT_EQ(zones.date(year_month_day(year(2026), February, day(30))).error().code,
              "invalid_date");
    EXPECT_EQ(zones.date(year_month_day(year(10000), January, day(1))).error().code,
              "invalid_date");
    EXPECT_TRUE(zones.date(year_month_day(year(2028), February, day(29))));
}

TEST(TimeZones, AnUnknownDefaultZoneFallsBackToUtc)
{
    // An unknown default zone is replaced without an error, unlike an unknown zone given to
    // zonedTime, which is refused with invalid_time_zone.
    EXPECT_EQ(TimeZones("Nowhere/Land").defaultZone(), "UTC");
    EXPECT_EQ(TimeZones("Asia/Tokyo").defaultZone(), "Asia/Tokyo");
}

} // namespace
} // namespace quorvel::eventstore
