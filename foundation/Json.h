#pragma once

// Strict JSON reading and our own JSON writer.
//
// Reading is Boost.JSON with UTF-8 checking and a nesting limit, refusing any number in the text
// that is not finite (Boost.JSON turns 1e400 into infinity), even the value of a key written again
// later. Writing is ours so that
// numbers come out the way every peer expects: integral doubles below 2^63 as integers ("3", not
// "3E0"), other doubles in their shortest round-trip form, and non-finite numbers refused.
// Nothing here throws.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/error.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include "foundation/JsonWriteOptions.h"
#include "foundation/Result.h"

namespace quorvel::foundation {

inline constexpr std::size_t jsonMaximumDepth = 512;

// Fails with "invalid_json" (syntax, bad UTF-8, too deep, trailing bytes) or
// "json_number_not_finite".
Result<boost::json::value> parseJson(std::string_view bytes);

// The strict reading of parseJson alone (no check for numbers that are not finite), building the
// value in `storage`; null with `error` set on failure. A number below the signed 64-bit range
// is kept below it even where the nearest double is -2^63, so that no integer range check can
// take -9223372036854775809 for -9223372036854775808.
boost::json::value parseJsonValue(std::string_view bytes, boost::json::error_code& error,
                                  boost::json::storage_ptr storage = {});

// Fails with "json_number_not_finite", "invalid_utf8" (a string or key that is not UTF-8) or
// "json_too_deep" (nesting beyond jsonWriteMaximumDepth).
Result<std::string> writeJson(const boost::json::value& value,
                              const JsonWriteOptions& options = {});

// Deep enough that any parsed document can be wrapped in a few envelopes and written again.
inline constexpr std::size_t jsonWriteMaximumDepth = 2 * jsonMaximumDepth;

// The value of any JSON number (int64, uint64 or double) as a double; nothing for other kinds.
std::optional<double> jsonNumber(const boost::json::value& value);

// The value of a JSON number that is whole, finite and within the signed 64-bit range (2, 2.0
// and 1e2 qualify; 2.5, 2^63 and "2" do not). The range is checked before any cast.
std::optional<std::int64_t> jsonInteger(const boost::json::value& value);

// The text of a JSON string; nothing for other kinds.
std::optional<std::string_view> jsonString(const boost::json::value& value);

} // namespace quorvel::foundation
