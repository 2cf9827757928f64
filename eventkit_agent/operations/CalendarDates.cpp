#include "eventkit_agent/operations/CalendarDates.h"

#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>

namespace quorvel::eventkit {
namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// ^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$ with ASCII digits.
bool hasTimestampShape(std::string_view text)
{
    constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd";
    if (text.size() < shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? !isDigit(text[i]) : text[i] != shape[i]) {
            return false;
        }
    }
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

std::unique_ptr<icu::TimeZone> zoneFor(std::string_view identifier)
{
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(
        icu::StringPiece(identifier.data(), int32_t(identifier.size())))));
    if (!zone || *zone == icu::TimeZone::getUnknown()) {
        zone.reset(icu::TimeZone::createDefault());
    }
    return zone;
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
    if (!day || foundation::formatCalendarDate(*day) != text) {
        return invalidOption("All-day dates must use YYYY-MM-DD.");
    }
    return startOfDay(*day, zone);
}

BridgeResult<Timestamp> calendarRangeBound(std::string_view text, std::string_view zone)
{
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
    if (identifier.empty()) {
        return false;
    }
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(
        icu::StringPiece(identifier.data(), int32_t(identifier.size())))));
    return zone && *zone != icu::TimeZone::getUnknown();
}

std::string eventTimeZone(std::string_view name)
{
    if (isKnownTimeZone(name)) {
        return std::string(name);
    }
    if (name.empty() || name.size() > 128) {
        return {};
    }
    const icu::UnicodeString windowsName =
        icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), int32_t(name.size())));
    icu::UnicodeString mapped;
    UErrorCode status = U_ZERO_ERROR;
    icu::TimeZone::getIDForWindowsID(windowsName, nullptr, mapped, status);
    if (U_FAILURE(status) || mapped.isEmpty()) {
        return {};
    }
    std::string text;
    mapped.toUTF8String(text);
    return isKnownTimeZone(text) ? text : std::string();
}

std::string defaultTimeZoneIdentifier()
{
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    icu::UnicodeString identifier;
    zone->getID(identifier);
    std::string text;
    identifier.toUTF8String(text);
    return text;
}

Timestamp startOfDay(std::chrono::year_month_day day, std::string_view zone)
{
    UErrorCode status = U_ZERO_ERROR;
    icu::GregorianCalendar calendar(zoneFor(zone).release(), status);
    calendar.clear();
    calendar.set(int32_t(int(day.year())), int32_t(unsigned(day.month())) - 1,
                 int32_t(unsigned(day.day())), 0, 0, 0);
    const UDate milliseconds = calendar.getTime(status);
    return Timestamp(std::chrono::microseconds(std::int64_t(milliseconds) * 1000));
}

std::chrono::year_month_day dayInZone(Timestamp instant, std::string_view zone)
{
    UErrorCode status = U_ZERO_ERROR;
    icu::GregorianCalendar calendar(zoneFor(zone).release(), status);
    const auto milliseconds =
        std::chrono::floor<std::chrono::milliseconds>(instant.time_since_epoch());
    calendar.setTime(UDate(milliseconds.count()), status);
    return std::chrono::year_month_day{
        std::chrono::year(calendar.get(UCAL_EXTENDED_YEAR, status)),
        std::chrono::month(unsigned(calendar.get(UCAL_MONTH, status) + 1)),
        std::chrono::day(unsigned(calendar.get(UCAL_DATE, status)))};
}

} // namespace quorvel::eventkit
