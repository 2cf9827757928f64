#pragma once

// The result of "core.capabilities", and the check that start-up applies to it.

#include <cstdint>
#include <string>
#include <vector>

#include "core_client/CoreError.h"
#include "core_client/JSONValue.h"

namespace quorvel::core_client {

struct CoreCapabilities
{
    std::int64_t protocolVersion = 0; // JSON key "protocol"
    std::vector<std::string> methods;

    // Both members are required; fails with "core_invalid_result".
    static CoreResult<CoreCapabilities> decode(const JSONValue& value);
    JSONValue encode() const;

    friend bool operator==(const CoreCapabilities&, const CoreCapabilities&) = default;
};

// Passes when the protocol is 2 and the methods, taken as a set, contain every core method;
// order, duplicates and further names do not matter. Fails with "core_protocol_mismatch".
CoreResult<void> checkCoreCapabilities(const CoreCapabilities& capabilities);

} // namespace quorvel::core_client
