#pragma once

// Reads request bytes into the agent's request types. Every failure is a BridgeRuntimeError
// with code "invalid_option" and a message naming the field; the decoders hold no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <initializer_list>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "eventkit_agent/operations/AppleEventKitBridgeProtocol.h"
#include "eventkit_agent/operations/BridgeRuntimeError.h"

namespace quorvel::eventkit {

namespace BridgeRequestDecoder {

// The primitives every decoder shares. A value is a parsed JSON value, or null for a missing
// key.
BridgeResult<boost::json::object> dictionary(std::string_view data, std::int64_t maximumBytes);
BridgeResult<std::string> boundedRequiredString(std::string_view text, std::string_view label,
                                                std::int64_t maximumBytes);
BridgeResult<std::string> boundedRequiredString(const boost::json::value* value,
                                                std::string_view label, std::int64_t maximumBytes);
BridgeResult<std::optional<std::string>> boundedOptionalString(const boost::json::value* value,
                                                               std::string_view label,
                                                               std::int64_t maximumBytes);
BridgeResult<std::vector<std::string>> boundedStringArray(const boost::json::value* value,
                                                          std::string_view label);
std::optional<std::int64_t> integer(const boost::json::value* value);
std::optional<bool> boolean(const boost::json::value* value);
BridgeResult<std::string> requestIdentifier(std::string_view text);

// Passes when every required key is present (null counts as present) and no other key than the
// allowed ones appears.
BridgeResult<void> checkKeys(const boost::json::object& object,
                             std::initializer_list<std::string_view> required,
                             std::initializer_list<std::string_view> optional);

BridgeResult<ReminderSearchRequest> searchRequest(std::string_view data);
BridgeResult<ReminderCreateRequest> createRequest(std::string_view data);
BridgeResult<ReminderCompleteRequest> completeRequest(std::string_view data);

} // namespace BridgeRequestDecoder

// Bounds on texts read from the store before they are put into a reply.
BridgeResult<std::string> boundedEventKitString(std::string_view text, std::string_view label,
                                                std::int64_t maximumBytes, bool allowEmpty);
BridgeResult<std::optional<std::string>>
boundedOptionalEventKitString(const std::optional<std::string>& text, std::string_view label,
                              std::int64_t maximumBytes);

} // namespace quorvel::eventkit
