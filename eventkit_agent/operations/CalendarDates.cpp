/*
 * Converts request texts into instants, and instants back into calendar days. Timed texts pass a
 * strict shape check before the RFC 3339 parser sees them; all-day texts are parsed as a day and
 * then placed by startOfDay. startOfDay and dayInZone replace an unknown zone with the default one
 * instead of failing, so a caller that must refuse a bad name has to call isKnownTimeZone or
 * eventTimeZone first.
 */
#include "eventkit_agent/operations/CalendarDates.h"

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "platform/eventstore/TimeZones.h"

namespace quorvel::eventkit {
namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// ^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$ with ASCII digits.
bool hasTimestampShape(std::string_view text)
{
    // Here d stands for one digit and every other character for itself, so a lower-case t or a
    // space between date and time is refused.
    constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd";
    if (text.size() < shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? !isDigit(text[i]) : text[i] != shape[i]) {
            return false;
        }
    }
    // For 2024-05-01T09:30:00.25+02:00, position starts at 19, the fraction moves it to 22, and
    // the six characters left are the offset. With no offset the rest is empty and the text is
    // refused.
    std::size_t position = shape.size();
    if (position < text.size() && text[position] == '.') {
        const std::size_t digits = ++position;
        while (position < text.size() && isDigit(text[position])) {
            ++position;
        }
        if (position == digits) {
            return false;
        }
    }
    const std::string_view zone = text.substr(position);
    if (zone == "Z") {
        return true;
    }
    return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && isDigit(zone[1]) &&
           isDigit(zone[2]) && zone[3] == ':' && isDigit(zone[4]) && isDigit(zone[5]);
}

} // namespace

BridgeResult<Timestamp> calendarInstant(std::string_view text)
{
    if (!hasTimestampShape(text)) {
        return invalidOption("Use an ISO timestamp with an explicit UTC offset.");
    }
    auto instant = foundation::parseRfc3339(text);
    if (!instant) {
        return invalidOption("Invalid date.");
    }
    return *instant;
}

BridgeResult<Timestamp> calendarEventDate(std::string_view text, bool allDay, std::string_view zone)
{
    if (!allDay) {
        return calendarInstant(text);
    }
    auto day = foundation::parseCalendarDate(text);
    // Formatting the day back and comparing holds the input to the one canonical spelling,
    // whatever else the parser accepts.
    if (!day || foundation::formatCalendarDate(*day) != text) {
        return invalidOption("All-day dates must use YYYY-MM-DD.");
    }
    return startOfDay(*day, zone);
}

BridgeResult<Timestamp> calendarRangeBound(std::string_view text, std::string_view zone)
{
    // A day has exactly 10 characters and the shortest timestamp 20, so length alone separates
    // them. An impossible day such as 2024-13-01 falls through to calendarInstant, which refuses
    // it for its shape.
    if (text.size() == 10) {
        if (auto day = foundation::parseCalendarDate(text);
            day && foundation::formatCalendarDate(*day) == text) {
            return startOfDay(*day, zone);
        }
    }
    return calendarInstant(text);
}

bool isKnownTimeZone(std::string_view identifier)
{
    return eventstore::TimeZones::isKnownZone(identifier);
}

std::string eventTimeZone(std::string_view name)
{
    if (isKnownTimeZone(name)) {
        return std::string(name);
    }
    // The length bound also keeps the narrowing to int32_t below exact.
    if (name.empty() || name.size() > 128) {
        return {};
    }
    const icu::UnicodeString windowsName =
        icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), int32_t(name.size())));
    icu::UnicodeString mapped;
    UErrorCode status = U_ZERO_ERROR;
    // A null region asks ICU for the default zone of the Windows name, as with Pacific Standard
    // Time, which gives America/Los_Angeles. A name without a mapping can leave the result empty
    // with no failure status, hence both checks.
    icu::TimeZone::getIDForWindowsID(windowsName, nullptr, mapped, status);
    if (U_FAILURE(status) || mapped.isEmpty()) {
        return {};
    }
    std::string text;
    mapped.toUTF8String(text);
    // ICU's table and the store's zone database are separate sources, so the mapped name is
    // accepted only if the latter knows it too.
    return isKnownTimeZone(text) ? text : std::string();
}

std::string defaultTimeZoneIdentifier()
{
    return eventstore::TimeZones::systemZone();
}

Timestamp startOfDay(std::chrono::year_month_day day, std::string_view zone)
{
    const eventstore::TimeZones zones(isKnownTimeZone(zone) ? std::string(zone)
                                                            : defaultTimeZoneIdentifier());
    const auto start = zones.date(day);
    if (!start) {
        // Outside the years a calendar holds: midnight UTC, as a bound it still orders.
        return Timestamp(std::chrono::sys_days(day));
    }
    return start->instant;
}

std::chrono::year_month_day dayInZone(Timestamp instant, std::string_view zone)
{
    const std::string known =
        isKnownTimeZone(zone) ? std::string(zone) : defaultTimeZoneIdentifier();
    if (const auto day = eventstore::TimeZones::dayIn(instant, known)) {
        return *day;
    }
    // Falls back to the UTC day. floor rounds towards the past, so one second before the 1970
    // epoch gives 1969-12-31, where truncation would give 1970-01-01.
    return std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(instant));
}

} // namespace quorvel::eventkit
