/*
 * Turns zone names into libical handles and uses those handles to convert between instants and
 * wall-clock values. Every lookup goes through one function, which vets the name, loads the
 * system's rules for it and hands them to libical; a null handle means the zone is unknown.
 * Conversions from an instant compute the wall clock and keep the instant beside it, while
 * conversions from wall-clock fields validate them first and then derive the instant. The default
 * zone is settled once, at construction, and places the values that carry no zone of their own.
 */
#include "platform/eventstore/TimeZones.h"

#include <array>
#include <cstdlib>
#include <fstream>

#include <limits.h>
#include <unistd.h>

#include "platform/eventstore/IcalSupport.h"
#include "platform/eventstore/ZoneRules.h"

namespace quorvel::eventstore {

using foundation::Error;
using foundation::Result;

namespace {

constexpr std::size_t maximumZoneNameBytes = 128;

// Walks the name with one flag, partStart, that is set at the beginning and after each "/". A part
// must open with a letter, so "..", "a//b" and a leading "/" all fail there, and a trailing "/"
// leaves the flag set and fails at the final return.
bool isZoneNameShape(std::string_view name)
{
    if (name.empty() || name.size() > maximumZoneNameBytes) {
        return false;
    }
    bool partStart = true;
    for (const char c : name) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (partStart) {
            if (!letter) {
                return false;
            }
            partStart = false;
            continue;
        }
        if (c == '/') {
            partStart = true;
            continue;
        }
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '_' && c != '+' && c != '-') {
            return false;
        }
    }
    return !partStart;
}

// Takes what follows the last "zoneinfo/", so "/usr/share/zoneinfo/Europe/Paris" and a relative
// link target both give "Europe/Paris". Without the marker the result is empty, which
// isKnownZone() refuses.
std::string zoneFromPath(std::string_view path)
{
    constexpr std::string_view marker = "zoneinfo/";
    const auto at = path.rfind(marker);
    if (at == std::string_view::npos) {
        return {};
    }
    return std::string(path.substr(at + marker.size()));
}

Error invalidZone()
{
    return Error{"invalid_time_zone", "The time zone is not in the zone database."};
}

Error invalidDate()
{
    return Error{"invalid_date", "The date is not a day of the years 1 to 9999."};
}

} // namespace

TimeZones::TimeZones(std::string defaultZone)
{
    ical::initialize();
    if (!isKnownZone(defaultZone)) {
        defaultZone = "UTC";
    }
    m_defaultZone = std::move(defaultZone);
    // Cannot be null here: the name either passed isKnownZone() or is "UTC", which zone() answers
    // without the database. resolved() relies on that.
    m_default = zone(m_defaultZone);
}

bool TimeZones::isKnownZone(std::string_view name)
{
    return zone(name) != nullptr;
}

_icaltimezone* TimeZones::zone(std::string_view name)
{
    ical::initialize();
    // Answered before the database is asked, so UTC works without zone files and always gives the
    // one handle that zonedTime() compares against.
    if (name == "UTC") {
        return icaltimezone_get_utc_timezone();
    }
    if (!isZoneNameShape(name)) {
        return nullptr;
    }
    const std::string text(name);
    auto rules = ZoneRules::load(text);
    return rules != nullptr ? ical::systemZone(text, std::move(rules)) : nullptr;
}

std::string TimeZones::systemZone()
{
    // An unusable value does not end the search. A rule such as "CET-1CEST,M3.5.0,M10.5.0/3" fails
    // the shape check at its comma, and the next source is tried.
    if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
        std::string_view value(tz);
        if (value.front() == ':') {
            value.remove_prefix(1);
        }
        std::string name = value.find("zoneinfo/") != std::string_view::npos ? zoneFromPath(value)
                                                                             : std::string(value);
        if (isKnownZone(name)) {
            return name;
        }
    }
    std::array<char, PATH_MAX> target{};
    // readlink() adds no terminating NUL, so the length it returns bounds the text. It gives -1
    // when the path is missing or is no link, and the search moves on.
    const ssize_t length = ::readlink("/etc/localtime", target.data(), target.size() - 1);
    if (length > 0) {
        const std::string name =
            zoneFromPath(std::string_view(target.data(), static_cast<std::size_t>(length)));
        if (isKnownZone(name)) {
            return name;
        }
    }
    std::ifstream file("/etc/timezone");
    std::string line;
    if (file && std::getline(file, line) && isKnownZone(line)) {
        return line;
    }
    return "UTC";
}

Result<DateTime> TimeZones::zonedTime(Timestamp instant, std::string_view zoneName) const
{
    icaltimezone* found = zone(zoneName);
    if (found == nullptr) {
        return invalidZone();
    }
    const std::time_t seconds = ical::toSeconds(instant);
    const icaltimetype wall = ical::wallAt(seconds, found);
    if (found == icaltimezone_get_utc_timezone()) {
        return ical::dateTimeFrom(wall, TimeKind::Utc, {}, ical::toTimestamp(seconds));
    }
    if (wall.year < 1 || wall.year > 9999) {
        return invalidDate();
    }
    // The comparison uses the instant cut to whole seconds; against the original, any fraction of
    // a second would look like a repeated hour.
    const Timestamp asked = ical::toTimestamp(seconds);
    // Maps the wall clock back as a test. On the night Paris leaves summer time, 01:30 UTC reads
    // 02:30 for the second time, but 02:30 maps back to 00:30 UTC, so the two differ.
    if (ical::instantOf(wall, found) != asked) {
        // The second of a wall-clock time the clock gives twice (the hour repeated in autumn):
        // with its zone, a file names the first (RFC 5545), an hour off the time asked. Only a
        // UTC time names this one.
        return utcTime(asked);
    }
    return ical::dateTimeFrom(wall, TimeKind::Zoned, std::string(zoneName), asked);
}

// Needs no mapping back as in zonedTime(), since only the date of the wall clock is used: 23:30
// UTC falls on the following day in Paris.
std::optional<std::chrono::year_month_day> TimeZones::dayIn(Timestamp instant,
                                                            std::string_view zoneName)
{
    icaltimezone* found = zone(zoneName);
    if (found == nullptr) {
        return std::nullopt;
    }
    const icaltimetype wall = ical::wallAt(ical::toSeconds(instant), found);
    if (wall.year < 1 || wall.year > 9999) {
        return std::nullopt;
    }
    return std::chrono::year_month_day(std::chrono::year(wall.year),
                                       std::chrono::month(static_cast<unsigned>(wall.month)),
                                       std::chrono::day(static_cast<unsigned>(wall.day)));
}

DateTime TimeZones::utcTime(Timestamp instant) const
{
    const std::time_t seconds = ical::toSeconds(instant);
    // The 0 tells libical that this is a time with hours, not a date alone.
    const icaltimetype wall =
        icaltime_from_timet_with_zone(seconds, 0, icaltimezone_get_utc_timezone());
    return ical::dateTimeFrom(wall, TimeKind::Utc, {}, ical::toTimestamp(seconds));
}

Result<DateTime> TimeZones::date(std::chrono::year_month_day day) const
{
    DateTime value;
    value.kind = TimeKind::Date;
    value.date = day;
    return resolved(std::move(value));
}

Result<DateTime> TimeZones::resolved(DateTime value) const
{
    // Runs before the switch, so it holds for every kind, even a date whose time of day is about
    // to be zeroed. ok() refuses days such as 30 February, and 86400 seconds is refused because
    // midnight belongs to the next day.
    if (!value.date.ok() || value.date.year() < std::chrono::year(1) ||
        value.date.year() > std::chrono::year(9999) || value.timeOfDay.count() < 0 ||
        value.timeOfDay.count() >= 86400) {
        return invalidDate();
    }
    // Dates and floating times keep this default; the other two kinds replace it below.
    icaltimezone* placed = m_default;
    switch (value.kind) {
    case TimeKind::Date:
        value.timeOfDay = std::chrono::seconds(0);
        value.timeZone.clear();
        break;
    case TimeKind::Floating:
        value.timeZone.clear();
        break;
    case TimeKind::Utc:
        value.timeZone.clear();
        placed = icaltimezone_get_utc_timezone();
        break;
    case TimeKind::Zoned:
        placed = zone(value.timeZone);
        if (placed == nullptr) {
            return invalidZone();
        }
        break;
    }
    // Overwrites whatever instant the caller passed in, so the wall-clock fields decide. It comes
    // after the switch because a date must already have its time of day at zero.
    value.instant = ical::instantOf(ical::wallTime(value), placed);
    return value;
}

} // namespace quorvel::eventstore
