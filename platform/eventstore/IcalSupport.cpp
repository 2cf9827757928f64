/*
 * Converts between the store's time values and libical's, and wraps libical's zones and strings so
 * that their lifetimes are clear to C++ callers. A zone travels as a bare icaltimezone pointer,
 * which is either one whose times libical places or a handle made by systemZone. The two
 * conversions, wallAt and instantOf, look the pointer up in a registry shared under a mutex: a
 * handle found there is placed with its ZoneRules offsets, any other zone with libical's own
 * functions. Registry entries stay for the life of the process, which is why pointers taken from
 * it can be used after the lock is released.
 */
#include "platform/eventstore/IcalSupport.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>

namespace quorvel::eventstore::ical {

void initialize()
{
    // The flag lets each object that needs libical call this freely, from several threads too: the
    // option is set once, and later callers return only after it is in force.
    static std::once_flag once;
    std::call_once(once, [] { icalerror_set_errors_are_fatal(0); });
}

ZonePtr builtinZonePtr(icaltimezone* zone)
{
    // The empty deleter gives a zone owned by libical the same type as an owned copy, so holders
    // need not know which of the two they have.
    return ZonePtr(zone, [](icaltimezone*) {});
}

ZonePtr zoneFromComponent(const icalcomponent* vtimezone)
{
    // icaltimezone_set_component takes the component over, so the zone gets a clone and the
    // original stays with the tree it was parsed into. That is also what lets the zone outlive the
    // parse.
    icalcomponent* copy = icalcomponent_new_clone(const_cast<icalcomponent*>(vtimezone));
    if (copy == nullptr) {
        return nullptr;
    }
    icaltimezone* zone = icaltimezone_new();
    // A zone that refuses the component, for example because it has no TZID, has not taken it
    // over, so the clone is freed here separately.
    if (zone == nullptr || icaltimezone_set_component(zone, copy) == 0) {
        icalcomponent_free(copy);
        if (zone != nullptr) {
            icaltimezone_free(zone, 1);
        }
        return nullptr;
    }
    // The argument 1 frees the zone structure as well as its contents, among them the clone.
    return ZonePtr(zone, [](icaltimezone* owned) { icaltimezone_free(owned, 1); });
}

Timestamp toTimestamp(std::time_t seconds)
{
    return Timestamp(std::chrono::seconds(seconds));
}

std::time_t toSeconds(Timestamp instant)
{
    // Rounds down on both sides of 1970: half a second before it gives -1, where a plain cast
    // would give 0 and move the time forward.
    return static_cast<std::time_t>(
        std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch().count());
}

icaltimetype wallTime(const DateTime& value)
{
    // Starts with no zone and is_date at 0. A zoned value leaves here looking like a floating one,
    // so the caller has to carry its zone separately.
    icaltimetype wall = icaltime_null_time();
    wall.year = static_cast<int>(value.date.year());
    wall.month = static_cast<int>(static_cast<unsigned>(value.date.month()));
    wall.day = static_cast<int>(static_cast<unsigned>(value.date.day()));
    if (value.kind == TimeKind::Date) {
        wall.is_date = 1;
        return wall;
    }
    // 34,230 seconds become 9 hours, 570 % 60 = 30 minutes and 30 seconds.
    const auto seconds = value.timeOfDay.count();
    wall.hour = static_cast<int>(seconds / 3600);
    wall.minute = static_cast<int>(seconds / 60 % 60);
    wall.second = static_cast<int>(seconds % 60);
    if (value.kind == TimeKind::Utc) {
        wall.zone = icaltimezone_get_utc_timezone();
    }
    return wall;
}

std::int64_t wallSeconds(icaltimetype wall)
{
    // The argument is a copy, so the caller's value keeps its zone and its date flag.
    wall.zone = nullptr;
    wall.is_date = 0;
    return std::int64_t(icaltime_as_timet(wall));
}

namespace {

// The two maps are filled together under the mutex: byName keeps one handle per zone name, and
// rules finds the offsets from the handle's address. Nothing is erased from either.
struct SystemZones
{
    std::mutex mutex;
    std::map<std::string, icaltimezone*, std::less<>> byName;
    std::map<const icaltimezone*, std::shared_ptr<const ZoneRules>> rules;
};

SystemZones& systemZones()
{
    static SystemZones* zones = new SystemZones; // handles live as long as the process
    return *zones;
}

} // namespace

// The first call for a name decides its rules; a later call returns the same handle and drops the
// rules it was given. For a name not yet known, rules must not be null, as its offset is read for
// the definition. Returns null, and registers nothing, when libical does not accept the
// definition.
icaltimezone* systemZone(const std::string& name, std::shared_ptr<const ZoneRules> rules)
{
    SystemZones& zones = systemZones();
    const std::lock_guard lock(zones.mutex);
    if (const auto found = zones.byName.find(name); found != zones.byName.end()) {
        return found->second;
    }
    // A definition only to name the zone: no time is placed by it.
    icalcomponent* definition = icalcomponent_new(ICAL_VTIMEZONE_COMPONENT);
    icalcomponent_add_property(definition, icalproperty_new_tzid(name.c_str()));
    icalcomponent* standard = icalcomponent_new(ICAL_XSTANDARD_COMPONENT);
    icalcomponent_add_property(standard,
                               icalproperty_new_dtstart(icaltime_from_string("19700101T000000")));
    const int offset = rules->at(0).offset;
    icalcomponent_add_property(standard, icalproperty_new_tzoffsetfrom(offset));
    icalcomponent_add_property(standard, icalproperty_new_tzoffsetto(offset));
    icalcomponent_add_component(definition, standard);
    icaltimezone* zone = icaltimezone_new();
    if (zone == nullptr || icaltimezone_set_component(zone, definition) == 0) {
        icalcomponent_free(definition);
        if (zone != nullptr) {
            icaltimezone_free(zone, 1);
        }
        return nullptr;
    }
    zones.byName.emplace(name, zone);
    zones.rules.emplace(zone, std::move(rules));
    return zone;
}

// The raw pointer stays valid after the lock is gone, since the registry keeps its shared_ptr and
// never erases it.
const ZoneRules* systemRules(const icaltimezone* zone)
{
    if (zone == nullptr) {
        return nullptr;
    }
    SystemZones& zones = systemZones();
    const std::lock_guard lock(zones.mutex);
    const auto found = zones.rules.find(zone);
    return found != zones.rules.end() ? found->second.get() : nullptr;
}

icaltimetype wallAt(std::time_t instant, const icaltimezone* zone, bool isDate)
{
    icaltimezone* utc = icaltimezone_get_utc_timezone();
    if (const ZoneRules* rules = systemRules(zone)) {
        // Adding the offset and reading the sum as UTC yields the local fields: instant 0 at
        // offset 3600 reads 01:00. The zone set to UTC for this step is then replaced by the real
        // one.
        icaltimetype wall =
            icaltime_from_timet_with_zone(instant + rules->at(instant).offset, 0, utc);
        wall.zone = zone;
        if (isDate) {
            // The time of day is cut off only after the shift, so the date is the local one: 23:00
            // UTC at two hours ahead belongs to the next day.
            wall.is_date = 1;
            wall.hour = wall.minute = wall.second = 0;
        }
        return wall;
    }
    return icaltime_from_timet_with_zone(instant, isDate ? 1 : 0,
                                         const_cast<icaltimezone*>(zone != nullptr ? zone : utc));
}

Timestamp instantOf(icaltimetype wall, const icaltimezone* zone)
{
    wall.is_date = 0; // a date starts at midnight of its zone
    wall.zone = nullptr;
    if (zone == nullptr || zone == icaltimezone_get_utc_timezone()) {
        return toTimestamp(icaltime_as_timet_with_zone(wall, zone));
    }
    const ZoneRules* rules = systemRules(zone);
    // Only a first estimate. It may use the offset from the wrong side of a nearby change, which
    // does no harm because it serves just to choose the two points a day either side where the
    // offsets are read.
    const std::time_t placed =
        rules != nullptr ? std::time_t(wallSeconds(wall) - rules->at(wallSeconds(wall)).offset)
                         : icaltime_as_timet_with_zone(wall, zone);
    // A wall-clock time is placed by the offsets in force around it. The clock moving back in
    // autumn gives a time twice: RFC 5545 reads it as the first (libical takes the second). The
    // clock moving forward in spring skips a time: RFC 5545 reads it with the offset before the
    // gap (02:30 on a night when 02:00 becomes 03:00 is 03:30 of the new time; libical uses
    // the offset after it, an hour early). No zone changes its offset twice within a day.
    const std::int64_t written = wallSeconds(wall);
    const auto offsetAt = [zone, rules](std::int64_t instant) -> std::int64_t {
        if (rules != nullptr) {
            return rules->at(instant).offset;
        }
        // For a zone libical places, the offset is the difference between the local fields it
        // gives for an instant and the instant itself.
        const icaltimetype there = icaltime_from_timet_with_zone(
            static_cast<std::time_t>(instant), 0, const_cast<icaltimezone*>(zone));
        return wallSeconds(there) - instant;
    };
    const std::int64_t before = offsetAt(std::int64_t(placed) - 86'400);
    const std::int64_t after = offsetAt(std::int64_t(placed) + 86'400);
    // The larger offset gives the earlier instant. Each candidate counts only if its offset is
    // really in force there. With a change from 7200 to 3600 at 01:00 UTC, a written 02:30 (9000)
    // gives early = 1800, or 00:30 UTC, where 7200 still holds, so the first pass wins.
    const std::int64_t early = written - std::max(before, after);
    const std::int64_t late = written - std::min(before, after);
    if (offsetAt(early) == written - early) {
        return toTimestamp(static_cast<std::time_t>(early));
    }
    if (offsetAt(late) == written - late) {
        return toTimestamp(static_cast<std::time_t>(late));
    }
    // Reached when neither candidate fits, as in a gap. With 3600 before and 7200 after a change
    // at 01:00 UTC, 02:30 gives 9000 - 3600 = 5400, which is 01:30 UTC.
    return toTimestamp(static_cast<std::time_t>(written - before));
}

// The instant is stored as given and not checked against the fields, so the caller must pass a
// matching pair. The zone name is kept only for a zoned value, and a date keeps the default time
// of day.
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
    // This variant hands over a buffer that the caller must free, so the text is copied first. A
    // component libical cannot write gives an empty string.
    char* text = icalcomponent_as_ical_string_r(component);
    if (text == nullptr) {
        return {};
    }
    std::string result(text);
    icalmemory_free_buffer(text);
    return result;
}

} // namespace quorvel::eventstore::ical
