#include "addon/TransportEnvelopes.h"

#include "broker_protocol/BrokerProtocol.h"

namespace quorvel::addon {

std::string transportErrorResponse(std::string_view id, std::string_view code,
                                   std::string_view message)
{
    return broker_protocol::coreErrorResponse(
        id.empty() ? "unknown" : id, code.empty() ? "core_broker_error" : code,
        message.empty() ? "The Quorvel core broker failed." : message);
}

std::string messageIdentifier(const boost::json::value& message)
{
    if (const auto* object = message.if_object()) {
        if (const auto* id = object->if_contains("id");
            id && id->is_string() && !id->get_string().empty()) {
            return std::string(id->get_string());
        }
    }
    return "unknown";
}

bool isHandshake(const boost::json::value& message)
{
    if (const auto* object = message.if_object()) {
        const auto* type = object->if_contains("type");
        return type && type->is_string() && type->get_string() == "handshake";
    }
    return false;
}

} // namespace quorvel::addon
