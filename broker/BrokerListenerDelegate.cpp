#include "broker/BrokerListenerDelegate.h"

#include "broker/BrokerConnection.h"
#include "broker/ClientCodeRequirement.h"
#include "broker_protocol/BrokerProtocol.h"

namespace quorvel::broker {

BrokerListenerDelegate::BrokerListenerDelegate(std::string clientRequirement,
                                               std::shared_ptr<BrokerManager> manager)
    : m_manager(std::move(manager)), m_clientRequirement(std::move(clientRequirement))
{}

bool BrokerListenerDelegate::shouldAcceptNewConnection(
    const std::shared_ptr<ipc::Connection>& connection)
{
    if (m_clientRequirement.empty()) {
        return false;
    }
    // The IPC layer checks the peer against the requirement before it accepts; a peer that
    // fails it is invalidated, and its invalidation handler detaches it.
    if (!connection->setCodeSigningRequirement(m_clientRequirement)) {
        return false;
    }
    auto peer = connection->peerCode();
    if (!peer) {
        return false;
    }
    auto kind = ClientCodeRequirement::clientKind(*peer);
    if (!kind) {
        return false;
    }
    auto client = BrokerConnection::create(m_manager, connection, std::move(*kind));
    connection->setExportedInterface(broker_protocol::quorvelCoreBrokerXpcProtocol());
    connection->setExportedObject(client);
    connection->setRemoteInterface(broker_protocol::quorvelCoreBrokerClientProtocol());
    std::weak_ptr<BrokerConnection> weak = client;
    auto detach = [weak] {
        if (auto alive = weak.lock()) {
            alive->detach();
        }
    };
    connection->setInvalidationHandler(detach);
    connection->setInterruptionHandler(detach);
    connection->resume();
    return true;
}

} // namespace quorvel::broker
