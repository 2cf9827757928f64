#include "broker/BrokerListenerDelegate.h"

#include "broker/BrokerConnection.h"
#include "broker/ClientCodeRequirement.h"
#include "broker_protocol/BrokerProtocol.h"
#include "platform/codesign/CodeSigning.h"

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
    // fails it is invalidated, and nothing of the broker has been attached to it.
    if (!connection->setCodeSigningRequirement(m_clientRequirement)) {
        return false;
    }
    // The kind comes from the very signature that satisfied the requirement, read once, off
    // this strand: a client whose executable is slow to read delays no other client.
    std::weak_ptr<ipc::Connection> weakConnection = connection;
    connection->setVerifiedPeerHandler(
        [manager = m_manager, weakConnection](const codesign::SigningInformation& signature) {
            auto kind = ClientCodeRequirement::clientKind(signature);
            auto verified = weakConnection.lock();
            if (!kind || !verified) {
                return false;
            }
            auto client = BrokerConnection::create(manager, verified, std::move(*kind));
            verified->setExportedInterface(broker_protocol::quorvelCoreBrokerXpcProtocol());
            verified->setExportedObject(client);
            verified->setRemoteInterface(broker_protocol::quorvelCoreBrokerClientProtocol());
            std::weak_ptr<BrokerConnection> weak = client;
            auto detach = [weak] {
                if (auto alive = weak.lock()) {
                    alive->detach();
                }
            };
            verified->setInvalidationHandler(detach);
            verified->setInterruptionHandler(detach);
            return true;
        });
    connection->resume();
    return true;
}

} // namespace quorvel::broker
