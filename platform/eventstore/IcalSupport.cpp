#include "platform/eventstore/IcalSupport.h"

#include <cstdlib>
#include <mutex>

namespace quorvel::eventstore::ical {

void initialize()
{
    static std::once_flag once;
    std::call_once(once, [] { icalerror_set_errors_are_fatal(0); });
}

ZonePtr builtinZonePtr(icaltimezone* zone)
{
    return ZonePtr(zone, [](icaltimezone*) {});
}

ZonePtr zoneFromComponent(const icalcomponent* vtimezone)
{
    icalcomponent* copy = icalcomponent_new_clone(const_cast<icalcomponent*>(vtimezone));
    if (copy == nullptr) {
        return nullptr;
    }
    icaltimezone* zone = icaltimezone_new();
    if (zone == nullptr || icaltimezone_set_component(zone, copy) == 0) {
        icalcomponent_free(copy);
        if (zone != nullptr) {
            icaltimezone_free(zone, 1);
        }
        return nullptr;
    }
    return ZonePtr(zone, [](icaltimezone* owned) { icaltimezone_free(owned, 1); });
}

Timestamp toTimestamp(std::time_t seconds)
{
    return Timestamp(std::chrono::seconds(seconds));
}

std::time_t toSeconds(Timestamp instant)
{
    return static_cast<std::time_t>(
        std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch().count());
}

icaltimetype wallTime(const DateTime& value)
{
    icaltimetype wall = icaltime_null_time();
    wall.year = static_cast<int>(value.date.year());
    wall.month = static_cast<int>(static_cast<unsigned>(value.date.month()));
    wall.day = static_cast<int>(static_cast<unsigned>(value.date.day()));
    if (value.kind == TimeKind::Date) {
        wall.is_date = 1;
        return wall;
    }
    const auto seconds = value.timeOfDay.count();
    wall.hour = static_cast<int>(seconds / 3600);
    wall.minute = static_cast<int>(seconds / 60 % 60);
    wall.second = static_cast<int>(seconds % 60);
    if (value.kind == TimeKind::Utc) {
        wall.zone = icaltimezone_get_utc_timezone();
    }
    return wall;
}

Timestamp instantOf(icaltimetype wall, const icaltimezone* zone)
{
    wall.is_date = 0; // a date starts at midnight of its zone
    wall.zone = nullptr;
    return toTimestamp(icaltime_as_timet_with_zone(wall, zone));
}

DateTime dateTimeFrom(const icaltimetype& wall, TimeKind kind, std::string timeZone,
                      Timestamp instant)
{
    DateTime value;
    value.kind = kind;
    value.date = std::chrono::year_month_day(std::chrono::year(wall.year),
                                             std::chrono::month(static_cast<unsigned>(wall.month)),
                                             std::chrono::day(static_cast<unsigned>(wall.day)));
    if (kind != TimeKind::Date) {
        value.timeOfDay = std::chrono::seconds(wall.hour * 3600 + wall.minute * 60 + wall.second);
    }
    if (kind == TimeKind::Zoned) {
        value.timeZone = std::move(timeZone);
    }
    value.instant = instant;
    return value;
}

std::string serialize(icalcomponent* component)
{
    char* text = icalcomponent_as_ical_string_r(component);
    if (text == nullptr) {
        return {};
    }
    std::string result(text);
    icalmemory_free_buffer(text);
    return result;
}

} // namespace quorvel::eventstore::ical
