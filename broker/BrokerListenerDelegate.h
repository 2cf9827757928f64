#pragma once

// The broker's door: every connection must satisfy the client requirement, and its client kind
// comes from the signing identifier of the very signature that satisfied it.
//
// Threads: the IPC listener calls it on its strand, one connection at a time; it reads no
// executable there (the signature is checked later, on a thread of its own, which then attaches
// the client to the manager). The manager lives as long as the delegate.

#include <memory>
#include <string>

#include "broker/BrokerManager.h"
#include "platform/ipc/Listener.h"

namespace quorvel::broker {

class BrokerListenerDelegate final : public ipc::ListenerDelegate
{
public:
    BrokerListenerDelegate(std::string clientRequirement, std::shared_ptr<BrokerManager> manager);

    bool shouldAcceptNewConnection(const std::shared_ptr<ipc::Connection>& connection) override;

    const std::shared_ptr<BrokerManager>& manager() const { return m_manager; }

private:
    std::shared_ptr<BrokerManager> m_manager;
    std::string m_clientRequirement;
};

} // namespace quorvel::broker
