#include "broker_protocol/BrokerProtocol.h"

#include "foundation/Json.h"
#include "foundation/Text.h"
#include "foundation/Uuid.h"

#include <boost/json/object.hpp>

namespace quorvel::broker_protocol {
namespace {

using foundation::jsonNumber;
using foundation::jsonString;

// A message that is not JSON or whose top level is not an object reads as nothing at all.
std::optional<boost::json::object> readObject(std::string_view message)
{
    auto parsed = foundation::parseJson(message);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    return std::move(parsed->as_object());
}

std::optional<std::string_view> stringMember(const boost::json::object& object,
                                             std::string_view key)
{
    const auto* value = object.if_contains(key);
    return value ? jsonString(*value) : std::nullopt;
}

bool hasStringMember(const boost::json::object& object, std::string_view key,
                     std::string_view expected)
{
    return stringMember(object, key) == expected;
}

std::string serialized(const boost::json::object& object)
{
    auto written = foundation::writeJson(object);
    return written ? std::move(*written) : std::string();
}

std::optional<std::string> eventPayloadIdentifier(std::string_view message, std::string_view key)
{
    auto object = readObject(message);
    if (!object || !hasStringMember(*object, "type", "event")) {
        return std::nullopt;
    }
    const auto* payload = object->if_contains("payload");
    if (!payload || !payload->is_object()) {
        return std::nullopt;
    }
    auto identifier = stringMember(payload->get_object(), key);
    if (!identifier || identifier->empty()) {
        return std::nullopt;
    }
    return foundation::cutToGraphemes(*identifier, maximumIdentifierCharacters);
}

bool isHandshakeObject(const boost::json::object& object)
{
    const auto* protocol = object.if_contains("protocol");
    return protocol && jsonNumber(*protocol) == double(quorvelCoreProtocolVersion) &&
           hasStringMember(object, "type", "handshake");
}

ipc::Interface makeBrokerInterface()
{
    using ipc::ArgumentType;
    return ipc::Interface{
        .name = "QuorvelCoreBrokerXpcProtocol",
        .selectors = {
            {.name = std::string(authenticateSelector),
             .arguments = {{ArgumentType::Data}},
             .reply = std::vector<ipc::ArgumentSpec>{{ArgumentType::Bool},
                                                     {ArgumentType::String, true}}},
            {.name = std::string(sendRequestSelector),
             .arguments = {{ArgumentType::Data}},
             .reply = std::vector<ipc::ArgumentSpec>{{ArgumentType::Data}}},
        }};
}

ipc::Interface makeClientInterface()
{
    return ipc::Interface{.name = "QuorvelCoreBrokerClientProtocol",
                          .selectors = {{.name = std::string(receiveEventSelector),
                                         .arguments = {{ipc::ArgumentType::Data}},
                                         .reply = std::nullopt}}};
}

} // namespace

const ipc::Interface& quorvelCoreBrokerXpcProtocol()
{
    // Never destroyed: connections of a module whose host is exiting may still use it.
    static const ipc::Interface* const interface = new ipc::Interface(makeBrokerInterface());
    return *interface;
}

const ipc::Interface& quorvelCoreBrokerClientProtocol()
{
    static const ipc::Interface* const interface = new ipc::Interface(makeClientInterface());
    return *interface;
}

std::string coreErrorResponse(std::string_view id, std::string_view code, std::string_view message)
{
    boost::json::object error{{"code", code}, {"message", message}, {"resolved_path", nullptr}};
    return serialized({{"protocol", quorvelCoreProtocolVersion},
                       {"type", "response"},
                       {"id", id},
                       {"ok", false},
                       {"error", std::move(error)}});
}

std::string coreTerminatedEvent(std::string_view message)
{
    boost::json::object payload{{"code", "core_process_exited"}, {"message", message}};
    return serialized({{"protocol", quorvelCoreProtocolVersion},
                       {"type", "event"},
                       {"event", "core.terminated"},
                       {"payload", std::move(payload)}});
}

std::string coreClientDisconnectedRequest(std::string_view clientId)
{
    auto uuid = foundation::randomUuid();
    if (!uuid) {
        return {};
    }
    return serialized({{"protocol", quorvelCoreProtocolVersion},
                       {"type", "request"},
                       {"id", "broker-disconnect-" + *uuid},
                       {"method", "client.disconnect"},
                       {"params", boost::json::object()},
                       {"client_kind", "mcp_stdio"},
                       {"client_id", clientId}});
}

std::string coreMessageId(std::string_view message)
{
    if (auto object = readObject(message)) {
        if (auto id = stringMember(*object, "id"); id && !id->empty()) {
            return foundation::cutToGraphemes(*id, maximumIdentifierCharacters);
        }
    }
    return "unknown";
}

std::optional<std::string> coreEventRequestId(std::string_view message)
{
    return eventPayloadIdentifier(message, "request_id");
}

std::optional<std::string> coreEventClientId(std::string_view message)
{
    return eventPayloadIdentifier(message, "client_id");
}

bool isCoreHandshake(std::string_view message)
{
    auto object = readObject(message);
    return object && isHandshakeObject(*object);
}

std::optional<std::string> coreHandshakeToken(std::string_view message)
{
    auto object = readObject(message);
    if (!object || !isHandshakeObject(*object)) {
        return std::nullopt;
    }
    auto token = stringMember(*object, "token");
    if (!token || foundation::graphemeCount(*token) < minimumTokenCharacters) {
        return std::nullopt;
    }
    return std::string(*token);
}

std::optional<std::string> coreHandshakeDataHome(std::string_view message)
{
    auto object = readObject(message);
    if (!object) {
        return std::nullopt;
    }
    auto dataHome = stringMember(*object, "data_home");
    if (!dataHome || foundation::isBlank(*dataHome)) {
        return std::nullopt;
    }
    return foundation::trimWhitespace(*dataHome);
}

std::optional<std::string> coreHandshakeClientKind(std::string_view message)
{
    auto object = readObject(message);
    if (!object) {
        return std::nullopt;
    }
    auto kind = stringMember(*object, "client_kind");
    if (kind == "desktop" || kind == "cli" || kind == "mcp_stdio") {
        return std::string(*kind);
    }
    return std::nullopt;
}

bool shouldNotifyCoreOfClientDisconnect(std::string_view clientKind, bool coreIsReady)
{
    return clientKind == "mcp_stdio" && coreIsReady;
}

std::optional<std::string> coreRequestSettingClientContext(std::string_view message,
                                                           std::string_view clientKind,
                                                           std::string_view clientId)
{
    auto object = readObject(message);
    if (!object || !hasStringMember(*object, "type", "request")) {
        return std::nullopt;
    }
    (*object)["client_kind"] = clientKind;
    (*object)["client_id"] = clientId;
    auto written = foundation::writeJson(*object);
    if (!written) {
        return std::nullopt;
    }
    return std::move(*written);
}

} // namespace quorvel::broker_protocol
