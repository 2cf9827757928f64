#pragma once

// The app's side of the app-to-core protocol: the handshake and the request that the app
// writes, and the reading of the response that the broker returns. Keys are written and read
// exactly as named here; no key conversion applies to envelopes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core_client/CoreError.h"
#include "core_client/CoreMethod.h"
#include "core_client/JSONValue.h"

namespace quorvel::core_client {

inline constexpr std::int64_t quorvelCoreProtocolVersion = 2;

struct CoreHandshake
{
    std::int64_t protocolVersion = quorvelCoreProtocolVersion;
    std::string type = "handshake";
    std::string token;
    std::optional<std::string> dataHome;
    std::string clientKind = "desktop";
    std::optional<std::string> clientVersion;

    // Absent optional members are left out. Fails with "core_request_unencodable" only for
    // texts that are not UTF-8.
    CoreResult<std::string> encode() const;
};

struct CoreRequest
{
    std::int64_t protocolVersion = quorvelCoreProtocolVersion;
    std::string type = "request";
    std::string id;
    CoreMethod method = CoreMethod::corePing;
    JSONValue params;
    std::string clientKind = "desktop";
    std::string clientID;

    // "mac-" + the client's identifier + "-" + a fresh upper-case UUID.
    static CoreResult<std::string> makeId(std::string_view clientID);

    // "params" is always written, as null for the null value. Fails with
    // "core_request_unencodable" when the parameters hold a number that is not finite.
    CoreResult<std::string> encode() const;
};

// Reads the broker's reply to the request with the given id: the result (null when absent) or
// the error the call fails with. Bytes that are not a response envelope at all fail with
// "core_invalid_response"; a wrong protocol, type or id with "core_protocol_error"; ok false
// with the error as received, or "core_error" when there is none.
CoreResult<JSONValue> readCoreResponse(std::string_view bytes, std::string_view requestId);

// The same, giving the result as it was parsed, so that a typed decoder reads exact integers.
CoreResult<boost::json::value> readCoreResponseValue(std::string_view bytes,
                                                     std::string_view requestId);

} // namespace quorvel::core_client
