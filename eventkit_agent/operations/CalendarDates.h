#pragma once

// Dates of calendar requests and records: timestamps with an explicit offset, all-day dates as
// plain "yyyy-MM-dd" days in a zone, and the zone database (the system's, as the store reads
// it, so that days, times and the check of a zone's name agree) that decides which zone
// identifiers exist.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "eventkit_agent/operations/BridgeRuntimeError.h"
#include "foundation/Iso8601.h"

namespace quorvel::eventkit {

using foundation::Timestamp;

// An ISO 8601 internet date-time with an explicit offset ("Z" or ±hh:mm), optionally with a
// fraction. Fails with "Use an ISO timestamp with an explicit UTC offset." when the shape is
// wrong and with "Invalid date." when the shape is right but the date or time is impossible.
BridgeResult<Timestamp> calendarInstant(std::string_view text);

// All-day: the exact "yyyy-MM-dd" form, giving the start of that day in the zone ("All-day
// dates must use YYYY-MM-DD." otherwise). Timed: calendarInstant; the zone is not used.
BridgeResult<Timestamp> calendarEventDate(std::string_view text, bool allDay,
                                          std::string_view zone);

// A bound of a searched range: a timestamp as calendarInstant, or a "yyyy-MM-dd" day, which
// stands for the start of that day in the zone (as all-day events are placed). The error of
// calendarInstant otherwise.
BridgeResult<Timestamp> calendarRangeBound(std::string_view text, std::string_view zone);

// True when the zone database knows the identifier.
bool isKnownTimeZone(std::string_view identifier);

// The zone a timed event's time_zone names: a known identifier itself, else the zone a Windows
// zone name stands for by CLDR's table (records name a zone so when a file's TZID does, and an
// agent passes it back); empty for anything else.
std::string eventTimeZone(std::string_view name);

// The identifier of the process's default time zone.
std::string defaultTimeZoneIdentifier();

// The start of the given day in the zone (an unknown zone counts as the default zone).
Timestamp startOfDay(std::chrono::year_month_day day, std::string_view zone);

// The calendar day, in the zone, that contains the instant.
std::chrono::year_month_day dayInZone(Timestamp instant, std::string_view zone);

} // namespace quorvel::eventkit
