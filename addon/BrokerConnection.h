#pragma once

// One client connection to the core broker's service over the local connection layer, without
// any JavaScript: what the addon's broker transport and the native stdio bridge both speak.
//
// It carries the client's handshake and requests to the broker as they are and hands back, one
// text per call: every reply as the broker sent it, every event the broker pushes, and its own
// error responses (a message that is not a JSON object under the strict reading, answered at
// once for the top-level id it names, as broker_protocol's recoveredCoreMessageId finds it; a
// refused handshake; a connection that cannot carry a call) to onMessage; the sentences of
// TransportEnvelopes.h for an interrupted or invalidated connection to onError. Texts that are
// not UTF-8 are dropped. The broker must satisfy the broker's code-signing requirement for the
// compiled trust profile.
//
// An accepted handshake is reported by nothing: readiness is the event the broker pushes.
// Invalidation leaves the object usable (sends are answered "core_broker_unavailable") until
// close().
//
// Threads: send() and close() from one thread at a time. The handlers run on the connection's
// own thread of the IPC runtime, one at a time; calls that were out when close() ran may still
// report afterwards, so whoever owns the handlers stops listening before or when it closes.

#include <functional>
#include <memory>
#include <string>

#include "platform/ipc/Connection.h"

namespace quorvel::addon {

class BrokerConnection final
{
public:
    struct Handlers
    {
        std::function<void(std::string text)> onMessage;
        std::function<void(std::string text)> onError;
    };

    // Resumes a new connection at once; the first message connects (launching the broker).
    explicit BrokerConnection(Handlers handlers, ipc::ConnectionOptions options = {});
    // Drops the connection without reporting its end.
    ~BrokerConnection();
    BrokerConnection(const BrokerConnection&) = delete;
    BrokerConnection& operator=(const BrokerConnection&) = delete;

    // One handshake or request, UTF-8 JSON; every outcome comes through the handlers.
    void send(std::string bytes);

    // Drops the connection; the broker then detaches this client. Harmless when repeated.
    void close();

private:
    std::shared_ptr<const Handlers> m_handlers;
    std::shared_ptr<ipc::ExportedObject> m_eventReceiver;
    std::shared_ptr<ipc::Connection> m_connection;
};

} // namespace quorvel::addon
