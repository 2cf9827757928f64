/*
 * Converts between text and std::chrono values by fixed character positions, with no search or
 * backtracking. Both parsers start from the same date reader, and both formatters build on the
 * same digit appenders. The reading helpers check bounds themselves, so a parser can ask for all
 * its fields first and reject the text in one test. Only the fraction has a variable length, so
 * what follows it is located by a running position.
 */
#include "foundation/Iso8601.h"

#include <cstdint>
#include <cstdlib>

// Hand-written on purpose: strptime, std::get_time and timegm follow the locale and TZ, accept
// shapes RFC 3339 does not (single-digit fields, spaces, lower-case separators), and leap
// seconds slip through some of them.

namespace quorvel::foundation {

using namespace std::chrono;

namespace {

// Reads text[position, position + width) as ASCII digits; std::isdigit would follow the locale.
std::optional<int> readDigits(std::string_view text, std::size_t position, std::size_t width)
{
    if (position + width > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = position; i < position + width; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// A position past the end answers false, so callers need no length check of their own.
bool hasCharacter(std::string_view text, std::size_t position, char expected)
{
    return position < text.size() && text[position] == expected;
}

// "YYYY-MM-DD" at the start of `text`; the date may still be impossible.
std::optional<year_month_day> readDate(std::string_view text)
{
    const auto yearValue = readDigits(text, 0, 4);
    const auto monthValue = readDigits(text, 5, 2);
    const auto dayValue = readDigits(text, 8, 2);
    if (!yearValue || !monthValue || !dayValue || !hasCharacter(text, 4, '-') ||
        !hasCharacter(text, 7, '-')) {
        return std::nullopt;
    }
    const year_month_day date{year{*yearValue}, month{static_cast<unsigned>(*monthValue)},
                              day{static_cast<unsigned>(*dayValue)}};
    // Refuses days such as 30 February. Year 0000 passes here, and text after the tenth character
    // is ignored; callers that mind must check both.
    if (!date.ok()) {
        return std::nullopt;
    }
    return date;
}

// Digits are collected lowest first and then pushed in reverse. The width is a minimum: 7 with
// width 2 gives "07", while a longer number is not cut.
void appendNumber(std::string& text, unsigned value, int width)
{
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = count; i < width; ++i) {
        text.push_back('0');
    }
    while (count > 0) {
        text.push_back(digits[--count]);
    }
}

// The sign stays outside the padding, so year -5 becomes "-0005".
void appendYear(std::string& text, year value)
{
    const int number = static_cast<int>(value);
    if (number < 0) {
        text.push_back('-');
    }
    appendNumber(text, static_cast<unsigned>(std::abs(number)), 4);
}

void appendDate(std::string& text, year_month_day date)
{
    appendYear(text, date.year());
    text.push_back('-');
    appendNumber(text, static_cast<unsigned>(date.month()), 2);
    text.push_back('-');
    appendNumber(text, static_cast<unsigned>(date.day()), 2);
}

} // namespace

std::optional<Timestamp> parseRfc3339(std::string_view text)
{
    const auto date = readDate(text);
    const auto hour = readDigits(text, 11, 2);
    const auto minute = readDigits(text, 14, 2);
    const auto second = readDigits(text, 17, 2);
    // Each field is tested for presence before the range checks dereference it, so the order of
    // these conditions matters.
    if (!date || !hasCharacter(text, 10, 'T') || !hour || !hasCharacter(text, 13, ':') || !minute ||
        !hasCharacter(text, 16, ':') || !second || *hour > 23 || *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    Timestamp instant = sys_days{*date} + hours{*hour} + minutes{*minute} + seconds{*second};

    std::size_t position = 19;
    if (hasCharacter(text, position, '.')) {
        ++position;
        std::size_t digitCount = 0;
        std::int64_t micros = 0;
        while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
            // Digits seven to nine are counted but dropped; a tenth refuses the text.
            if (++digitCount > 9) {
                return std::nullopt;
            }
            if (digitCount <= 6) {
                micros = micros * 10 + (text[position] - '0');
            }
            ++position;
        }
        if (digitCount == 0) {
            return std::nullopt;
        }
        // Scales short fractions to microseconds: ".5" leaves micros at 5, and five rounds make it
        // 500000.
        for (std::size_t i = digitCount; i < 6; ++i) {
            micros *= 10;
        }
        instant += microseconds{micros};
    }

    if (hasCharacter(text, position, 'Z')) {
        return position + 1 == text.size() ? std::optional(instant) : std::nullopt;
    }
    const bool isEast = hasCharacter(text, position, '+');
    if (!isEast && !hasCharacter(text, position, '-')) {
        return std::nullopt;
    }
    const auto offsetHours = readDigits(text, position + 1, 2);
    const auto offsetMinutes = readDigits(text, position + 4, 2);
    // The offset takes exactly six characters, sign included, and must end the text.
    if (!offsetHours || !hasCharacter(text, position + 3, ':') || !offsetMinutes ||
        *offsetHours > 23 || *offsetMinutes > 59 || position + 6 != text.size()) {
        return std::nullopt;
    }
    const minutes offset = hours{*offsetHours} + minutes{*offsetMinutes};
    // Local time east of Greenwich is ahead of UTC, so 10:00+02:00 becomes 08:00Z.
    return isEast ? instant - offset : instant + offset;
}

std::string formatUtc(Timestamp instant, FractionDigits digits)
{
    // floor, not duration_cast: before 1970 a cast would round towards the epoch, i.e. up.
    const auto day = floor<days>(instant);
    // Flooring the day keeps this remainder non-negative, which the unsigned casts below rely on.
    // One microsecond before the epoch is 23:59:59.999999 on 1969-12-31.
    const hh_mm_ss<microseconds> time{instant - day};
    std::string text;
    text.reserve(24);
    appendDate(text, year_month_day{day});
    text.push_back('T');
    appendNumber(text, static_cast<unsigned>(time.hours().count()), 2);
    text.push_back(':');
    appendNumber(text, static_cast<unsigned>(time.minutes().count()), 2);
    text.push_back(':');
    appendNumber(text, static_cast<unsigned>(time.seconds().count()), 2);
    if (digits == FractionDigits::Milliseconds) {
        text.push_back('.');
        appendNumber(text, static_cast<unsigned>(floor<milliseconds>(time.subseconds()).count()),
                     3);
    }
    text.push_back('Z');
    return text;
}

std::optional<year_month_day> parseCalendarDate(std::string_view text)
{
    const auto date = readDate(text);
    // readDate looks only at the first ten characters, so the length test is what refuses trailing
    // text.
    if (!date || text.size() != 10 || date->year() < year{1}) {
        return std::nullopt;
    }
    return date;
}

std::string formatCalendarDate(year_month_day date)
{
    std::string text;
    text.reserve(10);
    appendDate(text, date);
    return text;
}

} // namespace quorvel::foundation
