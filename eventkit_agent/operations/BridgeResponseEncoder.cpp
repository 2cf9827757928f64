/*
 * Wraps a result or an error in the reply envelope and writes it as JSON text. success and both
 * failure overloads end in encode, which writes the envelope and applies the size cap;
 * enforceResponseLimit applies the same cap to a reply that is already text.
 */
#include "eventkit_agent/operations/BridgeResponseEncoder.h"

#include "eventkit_agent/operations/AppleEventKitBridgeProtocol.h"
#include "foundation/Json.h"
#include "foundation/Text.h"

#include <boost/json/object.hpp>

namespace quorvel::eventkit::BridgeResponseEncoder {
namespace {

constexpr std::size_t maximumCodeCharacters = 128;
constexpr std::size_t maximumMessageCharacters = 2048;

std::string encode(const boost::json::value& envelope)
{
    auto written = foundation::writeJson(envelope, {.sortedKeys = true, .escapeSlash = true});
    if (!written || written->size() > std::size_t(appleEventKitMaximumResponseBytes)) {
        // Returned as ready-made text, without another pass through encode, so an oversized reply
        // cannot lead to a loop.
        return std::string(fallbackReply);
    }
    return std::move(*written);
}

} // namespace

std::string success(const boost::json::value& data)
{
    return encode(boost::json::object{{"data", data}, {"ok", true}});
}

std::string failure(std::string_view code, std::string_view message)
{
    // The cuts count grapheme clusters, which have no fixed byte length, so the cap in encode
    // still matters. Boost.JSON reads a braced list of pairs that start with a string as an
    // object, which makes the value of error an object rather than an array.
    return encode(boost::json::object{
        {"error",
         {{"code", foundation::cutToGraphemes(code, maximumCodeCharacters)},
          {"message", foundation::cutToGraphemes(message, maximumMessageCharacters)}}},
        {"ok", false}});
}

std::string failure(const BridgeRuntimeError& error)
{
    return failure(error.code, error.message);
}

std::string unexpectedFailure()
{
    return failure("reminders_agent_failed",
                   "The Apple Reminders background service request failed.");
}

std::string enforceResponseLimit(std::string reply)
{
    if (reply.size() > std::size_t(appleEventKitMaximumResponseBytes)) {
        return failure(
            "reminders_agent_response_too_large",
            "The Apple Reminders background service response exceeded the allowed size.");
    }
    return reply;
}

} // namespace quorvel::eventkit::BridgeResponseEncoder
