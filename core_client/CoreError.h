#pragma once

// The one error of the core client library: a snake_case code, a message for people and, for
// some core failures, the file path the core resolved. Errors that arrive from the core or the
// broker are passed on unchanged; the library's own are made by the functions below.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <array>

#include <boost/describe/class.hpp>

#include "core_client/decoding/RecordTraits.h"
#include "foundation/Result.h"

namespace boost::json {
class object;
class value;
} // namespace boost::json

namespace quorvel::core_client {

struct CoreError
{
    // Nested in a call result (an approval's error) the path keeps its wire key exactly, so the
    // snake_case conversion of result keys does not apply to it.
    static constexpr std::array<decoding::KeyOverride, 1> jsonKeyOverrides{
        {{"resolvedPath", "resolved_path"}}};

    std::string code;
    std::string message;
    std::optional<std::string> resolvedPath;

    // What people see: the code and the message joined by a colon and a blank.
    std::string displayText() const { return code + ": " + message; }

    // The JSON object with "code", "message" and, only when present, "resolved_path".
    boost::json::object toJson() const;
    // Requires "code" and "message" as texts; "resolved_path" may be missing or null.
    static std::optional<CoreError> fromJson(const boost::json::value& value);

    static CoreError protocolMismatch();
    static CoreError protocolError();
    static CoreError rejected(); // "core_error": ok false without an error object
    static CoreError tokenUnavailable();
    static CoreError processExited(); // the default of a "core.terminated" event
    static CoreError brokerUnavailable();
    static CoreError brokerInvalid();
    static CoreError brokerAuthenticationFailed(std::optional<std::string> brokerMessage);
    static CoreError brokerTimeout(std::chrono::seconds limit);
    static CoreError brokerInterrupted();
    static CoreError brokerInvalidated();
    static CoreError brokerClosed();

    // Reading and writing failures are CoreErrors too, so that every failed call carries a code
    // people can quote; each has its own code, distinct from the core's own "core_error".
    static CoreError invalidResponse(std::string_view detail);
    static CoreError invalidResult(std::string_view detail);
    static CoreError requestUnencodable(std::string_view detail);
    static CoreError randomUnavailable();

    friend bool operator==(const CoreError&, const CoreError&) = default;
};
BOOST_DESCRIBE_STRUCT(CoreError, (), (code, message, resolvedPath))

template <typename T> using CoreResult = foundation::Result<T, CoreError>;

} // namespace quorvel::core_client
