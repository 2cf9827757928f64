/*
 * Produces reply texts: success data goes straight to BridgeResponseEncoder, while errors are cut
 * to length and written here, with the error-object overload feeding the text one.
 */
#include "eventkit_agent/service/RemindersAgentResponseEncoder.h"

#include <boost/json/object.hpp>

#include "eventkit_agent/operations/BridgeResponseEncoder.h"
#include "eventkit_agent/service/RemindersAgentConstants.h"
#include "foundation/Json.h"
#include "foundation/Text.h"

namespace quorvel::eventkit::RemindersAgentResponseEncoder {

std::string success(const boost::json::value& data)
{
    return BridgeResponseEncoder::success(data);
}

std::string failure(std::string_view code, std::string_view message)
{
    const boost::json::object envelope{
        {"error",
         {{"code", foundation::cutToGraphemes(code, remindersAgentMaximumCodeCharacters)},
          {"message", foundation::cutToGraphemes(message, remindersAgentMaximumErrorCharacters)}}},
        {"ok", false}};
    // The cuts above count characters, but one character can take several bytes and escaping adds
    // more, so the byte limit is checked on the finished text. Sorted keys make the output the
    // same for equal input.
    auto written = foundation::writeJson(envelope, {.sortedKeys = true, .escapeSlash = true});
    if (!written || written->size() > remindersAgentMaximumResponseBytes) {
        return std::string(BridgeResponseEncoder::fallbackReply);
    }
    return std::move(*written);
}

std::string failure(const BridgeRuntimeError& error)
{
    return failure(error.code, error.message);
}

} // namespace quorvel::eventkit::RemindersAgentResponseEncoder
