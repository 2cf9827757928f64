#include "core_client/CoreCapabilities.h"

#include "core_client/CoreEnvelopes.h"
#include "core_client/CoreMethod.h"

#include <cmath>
#include <unordered_set>

namespace quorvel::core_client {

CoreResult<CoreCapabilities> CoreCapabilities::decode(const JSONValue& value)
{
    const auto* protocol = value.member("protocol");
    const auto* methods = value.member("methods");
    if (!value.objectValue()) {
        return CoreError::invalidResult("the capabilities are not an object.");
    }
    if (!protocol || protocol->isNull() || !methods || methods->isNull()) {
        return CoreError::invalidResult("the capabilities lack \"protocol\" or \"methods\".");
    }
    const double* number = protocol->numberValue();
    if (!number || !(*number >= -9223372036854775808.0 && *number < 9223372036854775808.0) ||
        std::trunc(*number) != *number) {
        return CoreError::invalidResult("\"protocol\" is not an integer.");
    }
    const auto* list = methods->arrayValue();
    if (!list) {
        return CoreError::invalidResult("\"methods\" is not a list.");
    }
    CoreCapabilities capabilities;
    capabilities.protocolVersion = static_cast<std::int64_t>(*number);
    capabilities.methods.reserve(list->size());
    for (std::size_t index = 0; index < list->size(); ++index) {
        const auto* name = (*list)[index].stringValue();
        if (!name) {
            return CoreError::invalidResult("methods[" + std::to_string(index) +
                                            "] is not a text.");
        }
        capabilities.methods.push_back(*name);
    }
    return capabilities;
}

JSONValue CoreCapabilities::encode() const
{
    JSONValue::Array names(methods.begin(), methods.end());
    return JSONValue(JSONValue::Object{{"protocol", JSONValue(protocolVersion)},
                                       {"methods", JSONValue(std::move(names))}});
}

CoreResult<void> checkCoreCapabilities(const CoreCapabilities& capabilities)
{
    if (capabilities.protocolVersion != quorvelCoreProtocolVersion) {
        return CoreError::protocolMismatch();
    }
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
