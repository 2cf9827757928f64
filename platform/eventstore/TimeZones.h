#pragma once

// Zone names of the system zone database (/usr/share/zoneinfo, read by ZoneRules: its table
// and, past the table, its rule) and the conversions between wall-clock values and instants. Dates
// and floating times are placed in the default zone given at construction.
//
// A zone name is checked for shape before the database is asked: the name becomes a path below
// the zone directory, so "Europe/../../etc/x" must never reach it.
//
// Thread safety: const members may be called from any thread (libical guards its zone table).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Result.h"
#include "platform/eventstore/StoreTypes.h"

struct _icaltimezone;

namespace quorvel::eventstore {

class TimeZones final
{
public:
    // `defaultZone` must be a known zone; anything else falls back to "UTC".
    explicit TimeZones(std::string defaultZone);

    const std::string& defaultZone() const { return m_defaultZone; }

    // "UTC", or names made of "/"-separated parts, each a letter followed by letters, digits,
    // "_", "+" or "-", that the zone database knows ("Europe/Paris", "Etc/GMT+5").
    static bool isKnownZone(std::string_view name);

    // The process's zone: $TZ, else the target of /etc/localtime, else /etc/timezone, else
    // "UTC"; only a known zone counts.
    static std::string systemZone();

    // "invalid_time_zone" for an unknown zone. "UTC" gives TimeKind::Utc. Fractions of a second
    // are dropped (iCalendar has whole seconds). The second of a wall-clock time the zone gives
    // twice is TimeKind::Utc, since a zoned time in a file names the first: a value made here
    // always names the instant it was made from.
    foundation::Result<DateTime> zonedTime(Timestamp instant, std::string_view zone) const;
    DateTime utcTime(Timestamp instant) const;
    // The calendar day, in a known zone, that holds the instant; nullopt for an unknown zone or
    // a day outside the years 1 to 9999.
    static std::optional<std::chrono::year_month_day> dayIn(Timestamp instant,
                                                            std::string_view zone);
    // "invalid_date" outside the years 1 to 9999 or for a day that does not exist.
    foundation::Result<DateTime> date(std::chrono::year_month_day day) const;

    // The value with its instant computed from its wall-clock fields; "invalid_time_zone" or
    // "invalid_date" when they do not make a time.
    foundation::Result<DateTime> resolved(DateTime value) const;

    // The handle of a known zone (the UTC zone for "UTC"), placed by the system's data wherever
    // this module places a time; nullptr otherwise.
    static _icaltimezone* zone(std::string_view name);
    _icaltimezone* defaultIcalZone() const { return m_default; }

private:
    std::string m_defaultZone;
    _icaltimezone* m_default = nullptr;
};

} // namespace quorvel::eventstore
