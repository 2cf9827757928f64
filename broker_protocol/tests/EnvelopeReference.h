#pragma once

// The routing members of an envelope read from the whole document, as the scan must find them:
// the reference that the tests and the fuzz target hold scanCoreEnvelope to.

#include "broker_protocol/BrokerProtocol.h"
#include "foundation/Json.h"

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::broker_protocol::reference {

inline std::optional<std::string> textMember(const boost::json::object& object,
                                             std::string_view key)
{
    const auto* value = object.if_contains(key);
    auto text = value ? foundation::jsonString(*value) : std::nullopt;
    return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

inline std::optional<CoreEnvelopeFields> readEnvelopeFully(std::string_view message)
{
    auto parsed = foundation::parseJson(message);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    const auto& object = parsed->get_object();
    CoreEnvelopeFields fields;
    fields.type = textMember(object, "type");
    fields.id = textMember(object, "id");
    fields.event = textMember(object, "event");
    if (const auto* payload = object.if_contains("payload"); payload && payload->is_object()) {
        fields.payloadClientId = textMember(payload->get_object(), "client_id");
        fields.payloadRequestId = textMember(payload->get_object(), "request_id");
    }
    if (const auto* error = object.if_contains("error"); error && error->is_object()) {
        fields.errorMessage = textMember(error->get_object(), "message");
    }
    return fields;
}

inline bool sameFields(const std::optional<CoreEnvelopeFields>& a,
                       const std::optional<CoreEnvelopeFields>& b)
{
    if (!a || !b) {
        return a.has_value() == b.has_value();
    }
    return a->type == b->type && a->id == b->id && a->event == b->event &&
           a->payloadClientId == b->payloadClientId && a->payloadRequestId == b->payloadRequestId &&
           a->errorMessage == b->errorMessage;
}

} // namespace quorvel::broker_protocol::reference
