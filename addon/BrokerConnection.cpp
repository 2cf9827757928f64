#include "addon/BrokerConnection.h"

#include "addon/BrokerParentCheck.h"
#include "addon/TransportEnvelopes.h"
#include "broker_protocol/BrokerProtocol.h"
#include "foundation/Json.h"
#include "foundation/Text.h"

#include <QuorvelTrustProfile.h>

#include <utility>

namespace quorvel::addon {
namespace {

namespace bp = broker_protocol;
using Handlers = BrokerConnection::Handlers;

// What the broker sends is handed on only as UTF-8.
void deliverData(const Handlers& handlers, std::string bytes)
{
    if (foundation::isValidUtf8(bytes)) {
        handlers.onMessage(std::move(bytes));
    }
}

// Receives the events the broker pushes on this connection.
class BrokerEventReceiver final : public ipc::ExportedObject
{
public:
    explicit BrokerEventReceiver(std::shared_ptr<const Handlers> handlers)
        : m_handlers(std::move(handlers))
    {}

    void handleMessage(std::string_view selector, ipc::Arguments arguments, ipc::Reply) override
    {
        auto* event = arguments.empty() ? nullptr : std::get_if<ipc::Data>(&arguments[0]);
        if (selector == bp::receiveEventSelector && event) {
            deliverData(*m_handlers, std::move(event->bytes));
        }
    }

private:
    std::shared_ptr<const Handlers> m_handlers;
};

std::string describe(const foundation::Error& error)
{
    return error.message.empty() ? error.code : error.message;
}

} // namespace

BrokerConnection::BrokerConnection(Handlers handlers, ipc::ConnectionOptions options)
    : m_handlers(std::make_shared<const Handlers>(std::move(handlers))),
      m_eventReceiver(std::make_shared<BrokerEventReceiver>(m_handlers))
{
    auto connection = ipc::Connection::toService(bp::quorvelCoreBrokerServiceName, options);
    connection->setRemoteInterface(bp::quorvelCoreBrokerXpcProtocol());
    connection->setExportedInterface(bp::quorvelCoreBrokerClientProtocol());
    connection->setExportedObject(m_eventReceiver);
    connection->setInterruptionHandler(
        [handlers = m_handlers] { handlers->onError(std::string(brokerInterruptedText)); });
    connection->setInvalidationHandler(
        [handlers = m_handlers] { handlers->onError(std::string(brokerInvalidatedText)); });
    // Only the signed broker gets the client's token and requests.
    auto requirement =
        brokerRequirementText(trust_profile::trustMode, trust_profile::teamIdentifier);
    const bool requirementSet =
        requirement && connection->setCodeSigningRequirement(*requirement).hasValue();
    connection->resume();
    if (!requirementSet) {
        connection->invalidate();
    }
    m_connection = std::move(connection);
}

BrokerConnection::~BrokerConnection()
{
    close();
}

void BrokerConnection::send(std::string bytes)
{
    const auto handlers = m_handlers;
    auto parsed = foundation::parseJson(bytes);
    if (!parsed || !parsed->is_object()) {
        // Answered for the request it belongs to, found without reading the whole text, so
        // that its caller hears of the refusal at once instead of waiting out its limit.
        handlers->onMessage(transportErrorResponse(bp::recoveredCoreMessageId(bytes),
                                                   "invalid_core_request", invalidJsonText));
        return;
    }
    if (!m_connection) {
        handlers->onMessage(transportErrorResponse(
            messageIdentifier(*parsed), "core_broker_unavailable", brokerInvalidatedText));
        return;
    }

    if (isHandshake(*parsed)) {
        auto proxy = m_connection->remoteProxy([handlers](const foundation::Error& error) {
            handlers->onMessage(
                transportErrorResponse("handshake", "core_broker_unavailable", describe(error)));
        });
        proxy.call(bp::authenticateSelector, {ipc::Value(ipc::Data{std::move(bytes)})},
                   [handlers](ipc::Arguments reply) {
                       const bool* accepted =
                           reply.empty() ? nullptr : std::get_if<bool>(&reply[0]);
                       if (accepted && *accepted) {
                           return;
                       }
                       const std::string* refusal =
                           reply.size() > 1 ? std::get_if<std::string>(&reply[1]) : nullptr;
                       handlers->onMessage(transportErrorResponse(
                           "handshake", "core_broker_authentication_failed",
                           refusal && !refusal->empty() ? std::string_view(*refusal)
                                                        : handshakeRefusedFallbackText));
                   });
        return;
    }

    auto proxy = m_connection->remoteProxy([handlers, id = messageIdentifier(*parsed)](
                                               const foundation::Error& error) {
        handlers->onMessage(transportErrorResponse(id, "core_broker_unavailable", describe(error)));
    });
    proxy.call(bp::sendRequestSelector, {ipc::Value(ipc::Data{std::move(bytes)})},
               [handlers](ipc::Arguments reply) {
                   if (auto* response =
                           reply.empty() ? nullptr : std::get_if<ipc::Data>(&reply[0])) {
                       deliverData(*handlers, std::move(response->bytes));
                   }
               });
}

void BrokerConnection::close()
{
    if (auto connection = std::exchange(m_connection, nullptr)) {
        connection->setInterruptionHandler({});
        connection->setInvalidationHandler({});
        connection->invalidate();
    }
}

} // namespace quorvel::addon
