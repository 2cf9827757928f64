#pragma once

// The little the broker transport reads of the messages it carries, and the error responses it
// makes itself. A response made here has the shape of the broker's own error responses, so the
// host reads both alike:
//   {"protocol":2,"type":"response","id":…,"ok":false,
//    "error":{"code":…,"message":…,"resolved_path":null}}
//
// Threads: pure functions, callable from any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace quorvel::addon {

// Largest message, in UTF-8 bytes, that send() takes from JavaScript.
inline constexpr std::size_t maximumCoreMessageBytes = 10'485'760;

inline constexpr std::string_view brokerInterruptedText =
    "The Quorvel core broker was interrupted.";
inline constexpr std::string_view brokerInvalidatedText =
    "The Quorvel core broker connection was invalidated.";
inline constexpr std::string_view handshakeRefusedFallbackText =
    "The core broker rejected the signed client.";
inline constexpr std::string_view invalidJsonText = "Core message must be valid JSON.";

// An empty id, code or message is replaced by "unknown", "core_broker_error" and "The Quorvel
// core broker failed." respectively.
std::string transportErrorResponse(std::string_view id, std::string_view code,
                                   std::string_view message);

// The message's "id" when it is a string of at least one character, else "unknown".
std::string messageIdentifier(const boost::json::value& message);

// True when the message is an object whose "type" is the string "handshake".
bool isHandshake(const boost::json::value& message);

} // namespace quorvel::addon
