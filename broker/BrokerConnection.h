#pragma once

// The object the broker exports on one client's connection: authenticate:withReply: and
// sendRequest:withReply:, forwarded to the manager, and the events it pushes to that client.
//
// Threads: handleMessage runs on the connection's strand of the IPC handler pool; replies and
// pushed events may come from the manager's or the core's threads. The manager must outlive it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "broker/BrokerManager.h"
#include "platform/ipc/Connection.h"
#include "platform/ipc/ExportedObject.h"

namespace quorvel::broker {

class BrokerConnection final : public ipc::ExportedObject,
                               public std::enable_shared_from_this<BrokerConnection>
{
public:
    static std::shared_ptr<BrokerConnection>
    create(std::shared_ptr<BrokerManager> manager,
           const std::shared_ptr<ipc::Connection>& connection, std::string clientKind);

    void handleMessage(std::string_view selector, ipc::Arguments arguments,
                       ipc::Reply reply) override;

    BrokerManager::ClientKey key() const { return m_key; }
    const std::string& clientKind() const { return m_clientKind; }
    const std::string& clientId() const { return m_clientId; }
    bool isAuthenticated() const { return m_authenticated; }

    // Forgets this client in the manager (the connection closed or was interrupted).
    void detach();

private:
    BrokerConnection(std::shared_ptr<BrokerManager> manager,
                     std::weak_ptr<ipc::Connection> connection, std::string clientKind);

    void authenticate(const std::string& handshake, ipc::Reply reply);
    void sendRequest(std::string request, ipc::Reply reply);
    void sendEvent(const std::string& line);
    // Tells the IPC layer how far the client has come with its handshake (Listener.h).
    void introduce(ipc::Introduction introduction);

    std::shared_ptr<BrokerManager> m_manager;
    std::weak_ptr<ipc::Connection> m_connection;
    const std::string m_clientKind;
    const std::string m_clientId;
    const BrokerManager::ClientKey m_key;
    std::atomic<bool> m_authenticated{false};
};

} // namespace quorvel::broker
