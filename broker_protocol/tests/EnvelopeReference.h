#pragma once

// The routing members of an envelope read from the whole document, as the scan must find them:
// the reference that the tests and the fuzz target hold scanCoreEnvelope to.

#include "broker_protocol/BrokerProtocol.h"
#include "foundation/Json.h"

#include <boost/json/object.hpp>

#include <algorithm>
#include <cmath>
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

// The request stamped by reading it whole and writing it again: what the core must receive,
// members and values alike, whatever the bytes.
inline std::optional<boost::json::object>
stampFully(std::string_view message, std::string_view clientKind, std::string_view clientId)
{
    auto parsed = foundation::parseJson(message);
    if (!parsed || !parsed->is_object() || textMember(parsed->get_object(), "type") != "request") {
        return std::nullopt;
    }
    auto object = std::move(parsed->as_object());
    object["client_kind"] = clientKind;
    object["client_id"] = clientId;
    if (!foundation::writeJson(object)) {
        return std::nullopt;
    }
    return object;
}

// Equal members and values; numbers by value (writing may turn 2.0 into 2, or keep -14e4 as it
// was written), member order aside. Doubles may differ in their last bits: Boost.JSON's reading
// of a literal is not always the nearest double (3e-46 reads as 3.0000000000000003e-46), so a
// request read and written whole can drift by an ulp where one stamped in place keeps its text.
inline bool sameJson(const boost::json::value& a, const boost::json::value& b)
{
    const auto integral = [](const boost::json::value& v) { return v.is_int64() || v.is_uint64(); };
    if (a.is_number() && b.is_number()) {
        if (integral(a) && integral(b)) {
            return a == b;
        }
        const double x = *foundation::jsonNumber(a);
        const double y = *foundation::jsonNumber(b);
        return x == y || std::fabs(x - y) <= 1e-15 * std::max(std::fabs(x), std::fabs(y));
    }
    if (a.kind() != b.kind()) {
        return false;
    }
    if (a.is_array()) {
        const auto& x = a.get_array();
        const auto& y = b.get_array();
        if (x.size() != y.size()) {
            return false;
        }
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (!sameJson(x[i], y[i])) {
                return false;
            }
        }
        return true;
    }
    if (a.is_object()) {
        const auto& x = a.get_object();
        const auto& y = b.get_object();
        if (x.size() != y.size()) {
            return false;
        }
        for (const auto& member : x) {
            const auto* other = y.if_contains(member.key());
            if (!other || !sameJson(member.value(), *other)) {
                return false;
            }
        }
        return true;
    }
    return a == b;
}

// Whether the stamped request is one line that reads as the reference's stamping.
inline bool stampedAsReference(const std::optional<StampedCoreRequest>& stamped,
                               std::string_view message, std::string_view clientKind,
                               std::string_view clientId)
{
    auto expected = stampFully(message, clientKind, clientId);
    if (!stamped || !expected) {
        return stamped.has_value() == expected.has_value();
    }
    const std::string bytes = stamped->bytes();
    auto parsed = foundation::parseJson(bytes);
    return bytes.find('\n') == std::string::npos && parsed &&
           sameJson(*parsed, boost::json::value(*expected)) && stamped->id == coreMessageId(bytes);
}

} // namespace quorvel::broker_protocol::reference
