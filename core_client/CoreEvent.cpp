/*
 * Turns the bytes of a pushed message into a typed event in two steps. readCoreEvent checks the
 * envelope and returns nothing when it is not an event of this protocol; mapEvent then picks the
 * event by its exact name. Once the envelope passes, an event always comes out: payload members
 * that are missing or of the wrong type fall back to defaults, or turn the event into Unknown with
 * its name.
 */
#include "core_client/CoreEvent.h"

#include "core_client/CoreEnvelopes.h"
#include "foundation/Json.h"

#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include <cmath>

namespace quorvel::core_client {
namespace {

// Used for a payload without members; a named object, so mapEvent can take it by reference without
// a copy.
const boost::json::object emptyObject;

std::optional<std::string> stringMember(const boost::json::object& payload, std::string_view key)
{
    const auto* value = payload.if_contains(key);
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    return std::string(value->get_string());
}

std::int64_t readyPid(const boost::json::object& payload)
{
    const auto* value = payload.if_contains("pid");
    if (!value) {
        return 0;
    }
    switch (value->kind()) {
    case boost::json::kind::int64:
        return value->get_int64();
    case boost::json::kind::uint64:
        return value->get_uint64() > static_cast<std::uint64_t>(INT64_MAX)
                   ? 0
                   : static_cast<std::int64_t>(value->get_uint64());
    case boost::json::kind::double_: {
        // Drops the fraction toward zero: 812.9 gives 812.
        const double truncated = std::trunc(value->get_double());
        // Range first: casting a double outside int64 is undefined behaviour.
        if (!(truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0)) {
            // NaN ends here too, as both comparisons are false for it. The upper bound is 2^63
            // itself, one more than int64 holds, so it is excluded.
            return 0;
        }
        return static_cast<std::int64_t>(truncated);
    }
    default:
        return 0;
    }
}

bool isAbsoluteUrl(std::string_view text)
{
    // parse_uri demands a scheme, so "/signin" or an empty text is refused.
    return boost::urls::parse_uri(text).has_value();
}

CoreEvent mapEvent(const std::string& name, const boost::json::object& payload)
{
    if (name == "core.ready") {
        return {CoreEvent::Ready{readyPid(payload)}};
    }
    if (name == "oauth.openExternalUrl") {
        auto url = stringMember(payload, "url");
        if (!url || !isAbsoluteUrl(*url)) {
            return {CoreEvent::Unknown{name}};
        }
        return {CoreEvent::OpenExternalURL{std::move(*url),
                                           stringMember(payload, "request_id").value_or("")}};
    }
    if (name == "state.integrityReady") {
        return {CoreEvent::StateIntegrityReady{stringMember(payload, "data_home").value_or("")}};
    }
    if (name == "core.terminated") {
        // Code and message are replaced separately: a payload with only a code keeps the default
        // message.
        CoreError error = CoreError::processExited();
        if (auto code = stringMember(payload, "code")) {
            error.code = std::move(*code);
        }
        if (auto message = stringMember(payload, "message")) {
            error.message = std::move(*message);
        }
        return {CoreEvent::Terminated{std::move(error)}};
    }
    return {CoreEvent::Unknown{name}};
}

} // namespace

std::optional<CoreEvent> readCoreEvent(std::string_view bytes)
{
    auto parsed = foundation::parseJson(bytes);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    const auto& envelope = parsed->get_object();
    const auto* protocol = envelope.if_contains("protocol");
    const auto* type = envelope.if_contains("type");
    const auto* name = envelope.if_contains("event");
    const auto* payload = envelope.if_contains("payload");
    // The payload key is required, but an explicit null is a payload with no members.
    if (!protocol || !type || !type->is_string() || !name || !name->is_string() || !payload) {
        return std::nullopt;
    }
    auto version = foundation::jsonInteger(*protocol);
    if (!version || *version != quorvelCoreProtocolVersion || type->get_string() != "event") {
        return std::nullopt;
    }
    // A payload that is no object, such as null or 5, is read as empty, so "core.ready" still
    // yields Ready with pid 0.
    const auto* members = payload->if_object();
    return mapEvent(std::string(name->get_string()), members ? *members : emptyObject);
}

} // namespace quorvel::core_client
