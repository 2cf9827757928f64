/*
 * Builds the library's errors and carries them to and from JSON. Each factory fills code and
 * message in member order and leaves the path empty, so only fromJson sets one here. fromJson is
 * strict and returns nothing for a malformed object, which readCoreResponseValue reports as an
 * invalid response. The factories that take a detail put it after a fixed sentence and leave the
 * code unchanged.
 */
#include "core_client/CoreError.h"

#include "foundation/Json.h"

namespace quorvel::core_client {

boost::json::object CoreError::toJson() const
{
    boost::json::object object{{"code", code}, {"message", message}};
    // Left out rather than written as null; fromJson reads both forms as no path.
    if (resolvedPath) {
        object["resolved_path"] = *resolvedPath;
    }
    return object;
}

std::optional<CoreError> CoreError::fromJson(const boost::json::value& value)
{
    const auto* object = value.if_object();
    if (!object) {
        return std::nullopt;
    }
    const auto* code = object->if_contains("code");
    const auto* message = object->if_contains("message");
    // Empty texts pass; only a missing member or another type is refused. A null has its own kind
    // in Boost.JSON, so it fails is_string too.
    if (!code || !code->is_string() || !message || !message->is_string()) {
        return std::nullopt;
    }
    CoreError error{std::string(code->get_string()), std::string(message->get_string()), {}};
    if (const auto* path = object->if_contains("resolved_path"); path && !path->is_null()) {
        // A path of another type refuses the whole error, not just the path: {"code": "a",
        // "message": "b", "resolved_path": 5} gives nothing.
        if (!path->is_string()) {
            return std::nullopt;
        }
        error.resolvedPath = std::string(path->get_string());
    }
    return error;
}

CoreError CoreError::protocolMismatch()
{
    return {"core_protocol_mismatch",
            "The installed Quorvel core is incompatible with this application.",
            {}};
}

CoreError CoreError::protocolError()
{
    return {"core_protocol_error", "quorvel-core returned an invalid response.", {}};
}

CoreError CoreError::rejected()
{
    return {"core_error", "quorvel-core rejected the request.", {}};
}

CoreError CoreError::tokenUnavailable()
{
    return {"core_token_unavailable", "Could not create a secure core bootstrap token.", {}};
}

CoreError CoreError::processExited()
{
    return {"core_process_exited", "quorvel-core terminated.", {}};
}

CoreError CoreError::brokerUnavailable()
{
    return {"core_broker_unavailable", "The Quorvel core broker is not connected.", {}};
}

CoreError CoreError::brokerInvalid()
{
    return {"core_broker_invalid", "The Quorvel core broker returned an invalid interface.", {}};
}

// The broker's message replaces the default sentence whole, even when it is empty; the code stays
// the same either way.
CoreError CoreError::brokerAuthenticationFailed(std::optional<std::string> brokerMessage)
{
    return {"core_broker_authentication_failed",
            brokerMessage ? std::move(*brokerMessage)
                          : std::string("The Quorvel core broker rejected the native client."),
            {}};
}

// A limit of 210 seconds reads "did not respond within 210 seconds."
CoreError CoreError::brokerTimeout(std::chrono::seconds limit)
{
    return {"core_broker_timeout",
            "The Quorvel core broker did not respond within " + std::to_string(limit.count()) +
                " seconds.",
            {}};
}

CoreError CoreError::brokerInterrupted()
{
    return {"core_broker_interrupted", "The Quorvel core broker was interrupted.", {}};
}

CoreError CoreError::brokerInvalidated()
{
    return {"core_broker_invalidated", "The Quorvel core broker connection was invalidated.", {}};
}

// Shares its code with brokerInvalidated, so only the message tells the two apart.
CoreError CoreError::brokerClosed()
{
    return {"core_broker_invalidated", "The Quorvel core broker connection was closed.", {}};
}

CoreError CoreError::invalidResponse(std::string_view detail)
{
    return {"core_invalid_response",
            "quorvel-core returned a response that could not be read: " + std::string(detail),
            {}};
}

CoreError CoreError::invalidResult(std::string_view detail)
{
    return {"core_invalid_result",
            "quorvel-core returned a result that could not be read: " + std::string(detail),
            {}};
}

CoreError CoreError::requestUnencodable(std::string_view detail)
{
    return {"core_request_unencodable",
            "The request could not be written as JSON: " + std::string(detail),
            {}};
}

CoreError CoreError::randomUnavailable()
{
    return {"core_random_unavailable", "Could not create a secure random request identifier.", {}};
}

} // namespace quorvel::core_client
