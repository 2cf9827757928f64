/*
 * Turns the core's capabilities result into a record and back, and decides whether that core can
 * serve this client. The check compares the protocol number first, then looks up the wire name of
 * each method from allCoreMethods, so one missing name is a mismatch.
 */
#include "core_client/CoreCapabilities.h"

#include "core_client/CoreEnvelopes.h"
#include "core_client/CoreMethod.h"
#include "core_client/CoreResults.h"
#include "core_client/decoding/Encoder.h"

#include <unordered_set>

namespace quorvel::core_client {

CoreResult<CoreCapabilities> CoreCapabilities::decode(const JSONValue& value)
{
    return decodeResult<CoreCapabilities>(value);
}

JSONValue CoreCapabilities::encode() const
{
    // Texts and an integer always convert.
    return *JSONValue::fromJson(encodeRecord(*this));
}

CoreResult<void> checkCoreCapabilities(const CoreCapabilities& capabilities)
{
    if (capabilities.protocolVersion != quorvelCoreProtocolVersion) {
        return CoreError::protocolMismatch();
    }
    // Holds views into capabilities.methods, which outlives the set.
    const std::unordered_set<std::string_view> offered(capabilities.methods.begin(),
                                                       capabilities.methods.end());
    for (CoreMethod method : allCoreMethods()) {
        if (!offered.contains(wireName(method))) {
            return CoreError::protocolMismatch();
        }
    }
    return {};
}

} // namespace quorvel::core_client
