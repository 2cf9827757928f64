#pragma once

// Writes every reply of the calendar agent: {"data":…,"ok":true} or
// {"error":{"code":…,"message":…},"ok":false}, compact, keys sorted at every depth and "/"
// escaped, never larger than the reply cap. None of these functions fails: whatever cannot be
// written becomes the fixed fallback reply.

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "eventkit_agent/operations/BridgeRuntimeError.h"

namespace quorvel::eventkit {

namespace BridgeResponseEncoder {

// The 153-byte reply used when a reply cannot be written or is too large.
inline constexpr std::string_view fallbackReply =
    R"({"error":{"code":"reminders_agent_response_too_large","message":"The Apple Reminders background service response exceeded the allowed size."},"ok":false})";

std::string success(const boost::json::value& data);
// Keeps the first 128 characters of the code and 2048 of the message (grapheme clusters).
std::string failure(std::string_view code, std::string_view message);
std::string failure(const BridgeRuntimeError& error);
// The reply for a failure that is not a BridgeRuntimeError.
std::string unexpectedFailure();
// The bytes unchanged when they fit the cap, else the fallback reply.
std::string enforceResponseLimit(std::string reply);

} // namespace BridgeResponseEncoder

} // namespace quorvel::eventkit
