#pragma once

// The replies the agent's connection layer writes itself (handshake, refusals before an
// operation runs): the same envelope as every other reply, with the message kept to 4096
// characters. Never fails: what cannot be written becomes the fixed too-large reply.

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "eventkit_agent/operations/BridgeRuntimeError.h"

namespace quorvel::eventkit::RemindersAgentResponseEncoder {

std::string success(const boost::json::value& data);
// Keeps the first 128 characters of the code and 4096 of the message (grapheme clusters).
std::string failure(std::string_view code, std::string_view message);
std::string failure(const BridgeRuntimeError& error);

} // namespace quorvel::eventkit::RemindersAgentResponseEncoder
