#include "broker/BrokerConnection.h"

#include "broker_protocol/BrokerProtocol.h"
#include "foundation/Uuid.h"

namespace quorvel::broker {
namespace {

namespace bp = quorvel::broker_protocol;

std::atomic<BrokerManager::ClientKey> lastKey{0};

void replyToAuthentication(ipc::Reply& reply, std::optional<std::string> refusal)
{
    ipc::Arguments arguments{ipc::Value(!refusal.has_value())};
    arguments.push_back(refusal ? ipc::Value(std::move(*refusal)) : ipc::Value(ipc::Nil{}));
    (void)reply.send(std::move(arguments));
}

void replyWithData(ipc::Reply& reply, std::string bytes)
{
    (void)reply.send({ipc::Value(ipc::Data{std::move(bytes)})});
}

std::string newClientId()
{
    auto uuid = foundation::randomUuid();
    return uuid ? *uuid : std::string();
}

} // namespace

BrokerConnection::BrokerConnection(std::shared_ptr<BrokerManager> manager,
                                   std::weak_ptr<ipc::Connection> connection,
                                   std::string clientKind)
    : m_manager(std::move(manager)), m_connection(std::move(connection)),
      m_clientKind(std::move(clientKind)), m_clientId(newClientId()), m_key(++lastKey)
{}

std::shared_ptr<BrokerConnection>
BrokerConnection::create(std::shared_ptr<BrokerManager> manager,
                         const std::shared_ptr<ipc::Connection>& connection, std::string clientKind)
{
    return std::shared_ptr<BrokerConnection>(
        new BrokerConnection(std::move(manager), connection, std::move(clientKind)));
}

void BrokerConnection::handleMessage(std::string_view selector, ipc::Arguments arguments,
                                     ipc::Reply reply)
{
    // The IPC layer has checked the arguments against the exported interface: one data buffer.
    auto* data = arguments.empty() ? nullptr : std::get_if<ipc::Data>(&arguments[0]);
    if (!data) {
        return;
    }
    if (selector == bp::authenticateSelector) {
        authenticate(data->bytes, std::move(reply));
    } else if (selector == bp::sendRequestSelector) {
        sendRequest(std::move(data->bytes), std::move(reply));
    }
}

void BrokerConnection::authenticate(const std::string& handshake, ipc::Reply reply)
{
    // Whatever it says, the client has sent its handshake and is no longer timed out for want
    // of one; it counts as introduced only once a handshake is accepted.
    introduce(ipc::Introduction::Received);
    // Read once, and only when it is no larger than a handshake can be.
    auto fields = handshake.size() <= bp::maximumHandshakeBytes ? bp::readCoreHandshake(handshake)
                                                                : bp::CoreHandshakeFields{};
    auto& token = fields.token;
    auto& kind = fields.clientKind;
    auto& dataHome = fields.dataHome;
    // A NUL would be cut off silently in the core's environment.
    const bool hasNul = (token && token->find('\0') != std::string::npos) ||
                        (dataHome && dataHome->find('\0') != std::string::npos);
    if (m_clientId.empty() || !token || !kind || *kind != m_clientKind || hasNul) {
        replyToAuthentication(reply, std::string("The Quorvel broker handshake is invalid."));
        return;
    }
    auto shared = std::make_shared<ipc::Reply>(std::move(reply));
    std::weak_ptr<BrokerConnection> weak = weak_from_this();
    m_manager->authenticate(
        m_key, m_clientId, std::move(*token), std::move(dataHome), handshake,
        [weak](std::string line) {
            if (auto self = weak.lock()) {
                self->sendEvent(line);
            }
        },
        [weak, shared](std::optional<BrokerManager::AuthenticationFailure> failure) {
            auto self = weak.lock();
            if (!self) {
                replyToAuthentication(
                    *shared,
                    std::string("The Quorvel broker connection closed during authentication."));
                return;
            }
            if (failure) {
                // A refused call registered nothing: on a connection that was already accepted,
                // detaching here would drop its events and could stop the core it shares.
                if (failure->stage == BrokerManager::AuthenticationFailure::Stage::Core) {
                    self->detach();
                }
                replyToAuthentication(*shared, std::move(failure->description));
                return;
            }
            self->m_authenticated = true;
            self->introduce(ipc::Introduction::Completed);
            replyToAuthentication(*shared, std::nullopt);
        });
}

void BrokerConnection::sendRequest(std::string request, ipc::Reply reply)
{
    if (!m_authenticated) {
        replyWithData(reply, bp::coreErrorResponse(bp::recoveredCoreMessageId(request),
                                                   "core_not_authenticated",
                                                   "Authenticate the Quorvel core broker first."));
        return;
    }
    // One reading of the request: its id goes along, so that nothing reads it again.
    auto stamped = bp::coreRequestStamped(std::move(request), m_clientKind, m_clientId);
    if (!stamped) {
        // A request that could not be stamped was left as it was.
        replyWithData(reply, bp::coreErrorResponse(bp::recoveredCoreMessageId(request),
                                                   "invalid_core_request",
                                                   "The Quorvel core request is invalid."));
        return;
    }
    auto shared = std::make_shared<ipc::Reply>(std::move(reply));
    m_manager->send(m_key, std::move(*stamped), [shared](std::string response) {
        replyWithData(*shared, std::move(response));
    });
}

void BrokerConnection::sendEvent(const std::string& line)
{
    auto connection = m_connection.lock();
    if (!connection) {
        return;
    }
    auto proxy = connection->remoteProxy([](const foundation::Error&) {});
    if (!proxy.conformsTo(bp::quorvelCoreBrokerClientProtocol())) {
        return;
    }
    proxy.send(bp::receiveEventSelector, {ipc::Value(ipc::Data{line})});
}

void BrokerConnection::introduce(ipc::Introduction introduction)
{
    if (auto connection = m_connection.lock()) {
        connection->setIntroduction(introduction);
    }
}

void BrokerConnection::detach()
{
    m_manager->detach(m_key, m_clientKind, m_clientId);
}

} // namespace quorvel::broker
