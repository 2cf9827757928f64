#pragma once

// The result of "core.capabilities", and the check that start-up applies to it.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "core_client/CoreError.h"
#include "core_client/JSONValue.h"
#include "core_client/decoding/RecordTraits.h"

namespace quorvel::core_client {

struct CoreCapabilities
{
    static constexpr bool isEncodable = true;
    static constexpr std::array<decoding::KeyOverride, 1> jsonKeyOverrides{
        {{"protocolVersion", "protocol"}}};

    std::int64_t protocolVersion = 0;
    std::vector<std::string> methods;

    // Both members are required; fails with "core_invalid_result".
    static CoreResult<CoreCapabilities> decode(const JSONValue& value);
    JSONValue encode() const;

    friend bool operator==(const CoreCapabilities&, const CoreCapabilities&) = default;
};
BOOST_DESCRIBE_STRUCT(CoreCapabilities, (), (protocolVersion, methods))

// Passes when the protocol is 2 and the methods, taken as a set, contain every core method;
// order, duplicates and further names do not matter. Fails with "core_protocol_mismatch".
CoreResult<void> checkCoreCapabilities(const CoreCapabilities& capabilities);

} // namespace quorvel::core_client
