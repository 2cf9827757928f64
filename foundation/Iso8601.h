#pragma once

// Strict ISO 8601 / RFC 3339 date-times and calendar dates.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::foundation {

// Instants are kept to the microsecond; finer fractions are truncated when parsed.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// RFC 3339 "date-time": YYYY-MM-DDTHH:MM:SS, an optional fraction of 1 to 9 digits after a
// ".", then "Z" or an offset "+HH:MM" / "-HH:MM". "T" and "Z" must be upper case. Seconds of
// 60 (leap seconds), impossible calendar dates, offsets beyond 23:59 and any other shape are
// refused. The result is the instant in UTC.
std::optional<Timestamp> parseRfc3339(std::string_view text);

enum class FractionDigits
{
    None,         // 2026-12-14T08:13:33Z
    Milliseconds, // 2026-12-14T08:13:33.123Z
};

// The instant in UTC with a "Z"; fractions are truncated, never rounded up.
std::string formatUtc(Timestamp instant, FractionDigits digits = FractionDigits::None);

// "yyyy-MM-dd", a real calendar date between years 0001 and 9999.
std::optional<std::chrono::year_month_day> parseCalendarDate(std::string_view text);
std::string formatCalendarDate(std::chrono::year_month_day date);

} // namespace quorvel::foundation
