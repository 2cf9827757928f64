#pragma once

// Small helpers over libical's C API shared by the reader, the writer and the recurrence
// expansion. Internal to the module: nothing outside platform/eventstore includes libical.

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include <libical/ical.h>

#include "platform/eventstore/StoreTypes.h"
#include "platform/eventstore/ZoneRules.h"

namespace quorvel::eventstore::ical {

// Sets libical's process-wide options once (errors are reported, never fatal).
void initialize();

struct ComponentDeleter
{
    void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentDeleter>;

// A zone that outlives the parse it came from: a built-in zone (owned by libical for the life
// of the process) or a copy of a file's VTIMEZONE (owned here).
using ZonePtr = std::shared_ptr<icaltimezone>;
ZonePtr builtinZonePtr(icaltimezone* zone);
ZonePtr zoneFromComponent(const icalcomponent* vtimezone);

Timestamp toTimestamp(std::time_t seconds);
std::time_t toSeconds(Timestamp instant);

// The wall-clock fields of a value as libical holds them (no zone attached: floating, or UTC
// for TimeKind::Utc).
icaltimetype wallTime(const DateTime& value);

// The instant of a wall-clock time in a zone (the default zone for floating times and dates).
Timestamp instantOf(icaltimetype wall, const icaltimezone* zone);

// The wall-clock time of an instant in a zone (UTC for nullptr).
icaltimetype wallAt(std::time_t instant, const icaltimezone* zone, bool isDate = false);

// The handle of a zone of the system database, placed by `rules` wherever this module places
// a time (libical's own placing never sees it): one per name for the life of the process.
icaltimezone* systemZone(const std::string& name, std::shared_ptr<const ZoneRules> rules);
// The rules of a handle made by systemZone; nullptr for any other zone.
const ZoneRules* systemRules(const icaltimezone* zone);

// A wall-clock time's seconds counted as if it were UTC: only the difference of two means
// anything.
std::int64_t wallSeconds(icaltimetype wall);

// A DateTime from libical's fields.
DateTime dateTimeFrom(const icaltimetype& wall, TimeKind kind, std::string timeZone,
                      Timestamp instant);

// The component as iCalendar text (CR LF line ends).
std::string serialize(icalcomponent* component);

} // namespace quorvel::eventstore::ical
