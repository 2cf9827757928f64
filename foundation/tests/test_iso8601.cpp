/*
 * Checks that timestamps and calendar dates turn into the right text and back, and that text in
 * other forms is refused. Cases sit in tables of named rows, and one loop per test runs them under
 * a trace that names the failing row. Expected instants come from the chrono calendar types
 * through a small helper, so they do not depend on the parser under test. The round-trip test
 * joins both directions.
 */
#include "foundation/Iso8601.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

using namespace std::chrono;
using namespace std::string_view_literals;
using namespace quorvel::foundation;

namespace {

// Adds a duration to midnight UTC of the given date. Pass a real calendar date: sys_days does not
// reject an impossible one.
Timestamp at(year_month_day date, microseconds timeOfDay = {})
{
    return sys_days{date} + timeOfDay;
}

TEST(Iso8601, ParsesDateTimes)
{
    struct Row
    {
        const char* name;
        std::string_view text;
        Timestamp expected;
    };
    // An offset is subtracted to reach UTC: 08:13:33.5+02:00 becomes 06:13:33.5, and
    // 08:13:33-05:30 becomes 13:43:33. Digits after the sixth in a fraction are dropped, not
    // rounded, so .999999999 gives 999999 microseconds. The latest row ends in year 10000, which
    // four digits cannot write, so its expected value is computed by adding 23h and 59min.
    const Row rows[] = {
        {"UTC", "2026-12-14T08:13:33Z"sv, at(2026y / 12 / 14, 8h + 13min + 33s)},
        {"fraction and east offset", "2026-12-14T08:13:33.5+02:00"sv,
         at(2026y / 12 / 14, 6h + 13min + 33s + 500ms)},
        {"west offset with minutes", "2026-12-14T08:13:33-05:30"sv,
         at(2026y / 12 / 14, 13h + 43min + 33s)},
        {"offset crosses into the previous year", "2026-01-01T01:00:00+02:00"sv,
         at(2025y / 12 / 31, 23h)},
        {"offset crosses into the next day", "2026-02-28T23:30:00-01:00"sv,
         at(2026y / 3 / 1, 30min)},
        {"largest offsets", "2026-06-01T12:00:00+23:59"sv, at(2026y / 5 / 31, 12h + 1min)},
        {"unknown local offset", "2026-06-01T12:00:00-00:00"sv, at(2026y / 6 / 1, 12h)},
        {"leap day", "2024-02-29T00:00:00Z"sv, at(2024y / 2 / 29)},
        {"leap day of a century divisible by 400", "2000-02-29T00:00:00Z"sv, at(2000y / 2 / 29)},
        {"epoch", "1970-01-01T00:00:00Z"sv, Timestamp{}},
        {"before the epoch", "1969-12-31T23:59:59.999999Z"sv, Timestamp{-1us}},
        {"year zero", "0000-01-01T00:00:00Z"sv, at(year{0} / 1 / 1)},
        {"latest", "9999-12-31T23:59:59.999999-23:59"sv,
         at(9999y / 12 / 31, 23h + 59min + 59s + 999999us) + 23h + 59min},
        {"one fraction digit", "2026-12-14T08:13:33.1Z"sv,
         at(2026y / 12 / 14, 8h + 13min + 33s + 100ms)},
        {"microseconds exactly", "2026-12-14T08:13:33.000001Z"sv,
         at(2026y / 12 / 14, 8h + 13min + 33s + 1us)},
        {"seven digits truncated", "2026-12-14T08:13:33.1234567Z"sv,
         at(2026y / 12 / 14, 8h + 13min + 33s + 123456us)},
        {"nine digits truncated", "2026-12-14T08:13:33.999999999Z"sv,
         at(2026y / 12 / 14, 8h + 13min + 33s + 999999us)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Comparing whole optionals makes a refused text fail its row without dereferencing an
        // empty result.
        EXPECT_EQ(parseRfc3339(row.text), std::optional(row.expected));
    }
}

TEST(Iso8601, RefusesOtherShapes)
{
    struct Row
    {
        const char* name;
        std::string_view text;
    };
    // The sv suffix matters for the trailing nul: it takes the literal's full length, while a view
    // made from a plain pointer would stop before the NUL. The signed field keeps the text at the
    // normal 20 characters, so a length check alone would miss it. Ten fraction digits are refused
    // although nine are accepted.
    const Row rows[] = {
        {"empty", ""sv},
        {"not a leap year", "2023-02-29T00:00:00Z"sv},
        {"century not divisible by 400", "1900-02-29T00:00:00Z"sv},
        {"day 31 of a 30-day month", "2026-04-31T00:00:00Z"sv},
        {"month 13", "2026-13-01T00:00:00Z"sv},
        {"month 0", "2026-00-10T00:00:00Z"sv},
        {"day 0", "2026-01-00T00:00:00Z"sv},
        {"lower-case t", "2026-12-14t08:13:33Z"sv},
        {"lower-case z", "2026-12-14T08:13:33z"sv},
        {"space separator", "2026-12-14 08:13:33Z"sv},
        {"missing seconds", "2026-12-14T08:13Z"sv},
        {"date only", "2026-12-14"sv},
        {"no offset", "2026-12-14T08:13:33"sv},
        {"leap second", "2026-12-31T23:59:60Z"sv},
        {"hour 24", "2026-12-14T24:00:00Z"sv},
        {"minute 60", "2026-12-14T08:60:00Z"sv},
        {"offset 24:00", "2026-12-14T08:13:33+24:00"sv},
        {"offset minute 60", "2026-12-14T08:13:33+23:60"sv},
        {"offset without colon", "2026-12-14T08:13:33+0200"sv},
        {"offset hours only", "2026-12-14T08:13:33+02"sv},
        {"offset with one-digit hour", "2026-12-14T08:13:33+2:00"sv},
        {"trailing space", "2026-12-14T08:13:33Z "sv},
        {"trailing garbage", "2026-12-14T08:13:33Zjunk"sv},
        {"trailing nul", "2026-12-14T08:13:33Z\0"sv},
        {"Z and offset", "2026-12-14T08:13:33Z+02:00"sv},
        {"offset then Z", "2026-12-14T08:13:33+02:00Z"sv},
        {"empty fraction", "2026-12-14T08:13:33.Z"sv},
        {"ten fraction digits", "2026-12-14T08:13:33.1234567890Z"sv},
        {"comma fraction", "2026-12-14T08:13:33,5Z"sv},
        {"two fractions", "2026-12-14T08:13:33.5.5Z"sv},
        {"one-digit month", "2026-1-14T08:13:33Z"sv},
        {"two-digit year", "26-12-14T08:13:33Z"sv},
        {"five-digit year", "20266-12-14T08:13:33Z"sv},
        {"signed year", "+2026-12-14T08:13:33Z"sv},
        {"signed field", "2026-12-+4T08:13:33Z"sv},
        {"leading space", " 2026-12-14T08:13:33Z"sv},
        {"non-ascii digit", "2026-12-14T08:13:3\u0663Z"sv},
        {"basic format", "20261214T081333Z"sv},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parseRfc3339(row.text), std::nullopt);
    }
}

TEST(Iso8601, FormatsUtcTruncating)
{
    struct Row
    {
        const char* name;
        Timestamp instant;
        FractionDigits digits;
        std::string_view expected;
    };
    // One microsecond short of the next second, so rounding at either precision would show up as
    // 08:13:34.
    const Timestamp lateInSecond = at(2026y / 12 / 14, 8h + 13min + 33s + 999999us);
    // Truncation goes towards the past, not towards zero: one microsecond before the epoch is
    // written as 23:59:59.999 on 1969-12-31, where cutting towards zero would give the epoch
    // itself. Year 33 is padded to 0033 and 7 ms to .007.
    const Row rows[] = {
        {"epoch", Timestamp{}, FractionDigits::None, "1970-01-01T00:00:00Z"sv},
        {"epoch with milliseconds", Timestamp{}, FractionDigits::Milliseconds,
         "1970-01-01T00:00:00.000Z"sv},
        {"seconds not rounded up", lateInSecond, FractionDigits::None, "2026-12-14T08:13:33Z"sv},
        {"milliseconds not rounded up", lateInSecond, FractionDigits::Milliseconds,
         "2026-12-14T08:13:33.999Z"sv},
        {"milliseconds padded", at(2026y / 1 / 2, 3h + 4min + 5s + 7ms),
         FractionDigits::Milliseconds, "2026-01-02T03:04:05.007Z"sv},
        {"before the epoch", Timestamp{-1us}, FractionDigits::Milliseconds,
         "1969-12-31T23:59:59.999Z"sv},
        {"leap day", at(2024y / 2 / 29, 23h + 59min + 59s), FractionDigits::None,
         "2024-02-29T23:59:59Z"sv},
        {"small year padded", at(year{33} / 4 / 3), FractionDigits::None, "0033-04-03T00:00:00Z"sv},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(formatUtc(row.instant, row.digits), row.expected);
    }
}

TEST(Iso8601, FormattedTextParsesBack)
{
    // The second and fourth samples lie before the epoch, where floor and a plain cast towards
    // zero can differ.
    const Timestamp samples[] = {
        Timestamp{},
        Timestamp{-1us},
        at(2026y / 12 / 14, 8h + 13min + 33s + 123456us),
        at(1900y / 3 / 1, 12h + 999ms),
        at(9999y / 12 / 31, 23h + 59min + 59s + 999999us),
    };
    for (const Timestamp instant : samples) {
        SCOPED_TRACE(instant.time_since_epoch().count());
        // Three fraction digits survive the text, so 33.123456 s comes back as 33.123 s.
        EXPECT_EQ(parseRfc3339(formatUtc(instant, FractionDigits::Milliseconds)),
                  std::optional(Timestamp{floor<milliseconds>(instant)}));
        // Without a digits argument whole seconds are written, so -1us comes back as -1s.
        EXPECT_EQ(parseRfc3339(formatUtc(instant)),
                  std::optional(Timestamp{floor<seconds>(instant)}));
    }
}

TEST(Iso8601, ParsesCalendarDates)
{
    struct Row
    {
        const char* name;
        std::string_view text;
        // Empty for a text that must be refused, so accepted and refused dates share one table.
        std::optional<year_month_day> expected;
    };
    // Year zero is refused here although parseRfc3339 accepts it. The slashed and signed-year rows
    // have the same ten characters as a good date, so the separators and digits themselves must be
    // checked. Nothing may surround the date, not even a space.
    const Row rows[] = {
        {"ordinary", "2026-12-14"sv, 2026y / 12 / 14},
        {"leap day", "2024-02-29"sv, 2024y / 2 / 29},
        {"first", "0001-01-01"sv, year{1} / 1 / 1},
        {"last", "9999-12-31"sv, 9999y / 12 / 31},
        {"not a leap year", "2023-02-29"sv, std::nullopt},
        {"day 31 of a 30-day month", "2026-11-31"sv, std::nullopt},
        {"day 32", "2026-12-32"sv, std::nullopt},
        {"month 13", "2026-13-01"sv, std::nullopt},
        {"year zero", "0000-01-01"sv, std::nullopt},
        {"one-digit month", "2026-1-01"sv, std::nullopt},
        {"slashes", "2026/12/14"sv, std::nullopt},
        {"basic format", "20261214"sv, std::nullopt},
        {"with a time", "2026-12-14T00:00:00Z"sv, std::nullopt},
        {"leading space", " 2026-12-14"sv, std::nullopt},
        {"trailing space", "2026-12-14 "sv, std::nullopt},
        {"signed year", "+026-12-14"sv, std::nullopt},
        {"empty", ""sv, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parseCalendarDate(row.text), row.expected);
    }
}

TEST(Iso8601, FormatsCalendarDates)
{
    struct Row
    {
        const char* name;
        year_month_day date;
        std::string_view expected;
    };
    const Row rows[] = {
        {"ordinary", 2026y / 12 / 14, "2026-12-14"sv},
        {"padded fields", year{1} / 2 / 3, "0001-02-03"sv},
        {"last", 9999y / 12 / 31, "9999-12-31"sv},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(formatCalendarDate(row.date), row.expected);
        // Parses the expected text, not the formatter's output, so a formatting mistake does not
        // cause a second failure here.
        EXPECT_EQ(parseCalendarDate(row.expected), std::optional(row.date));
    }
}

} // namespace
