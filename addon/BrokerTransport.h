#pragma once

// The broker transport of one Node environment: start(onMessage, onError), send(message) and
// close(), a client of the core broker's service over the local connection layer, like the
// desktop app's own transport.
//
// It carries the host's handshake and requests to the broker as they are and hands back, one
// string per callback call: every reply as the broker sent it, every event the broker pushes,
// and its own error responses (a message that is not a JSON object under the strict reading,
// answered at once for the top-level id it names, as broker_protocol's recoveredCoreMessageId
// finds it; a refused handshake; a connection that cannot carry a call) to onMessage; the
// sentences "The Quorvel core broker was interrupted." and "The Quorvel core broker connection
// was invalidated." to onError. Texts that are not UTF-8 are dropped. The broker must satisfy
// the broker's code-signing requirement for the compiled trust profile.
//
// While started, the two callbacks keep the host's event loop alive. Invalidation leaves the
// transport started (sends are answered "core_broker_unavailable") until close(). Each start()
// has its own connection and callbacks; nothing of an earlier start reaches a later one.
//
// One transport exists per Node environment (the main thread and each worker), so a worker
// that starts its own transport and ends without close() releases only its own: the
// environment's cleanup hook calls close().
//
// Threads: every member function runs on the JavaScript thread of its environment. The
// connection's handlers run on its strand of the IPC handler pool and only queue texts.

#include <memory>

#include <node_api.h>

#include "platform/ipc/Connection.h"

namespace quorvel::addon {

class CallbackChannel;

class BrokerTransport final
{
public:
    explicit BrokerTransport(ipc::ConnectionOptions options = {});
    ~BrokerTransport();
    BrokerTransport(const BrokerTransport&) = delete;
    BrokerTransport& operator=(const BrokerTransport&) = delete;

    // The three exports. Each returns undefined, or nothing after throwing.
    napi_value start(napi_env env, napi_callback_info info);
    napi_value send(napi_env env, napi_callback_info info);
    napi_value close(napi_env env, napi_callback_info info);

    // Drops the connection and releases both callbacks; harmless when not started.
    void close();

private:
    ipc::ConnectionOptions m_options;
    std::shared_ptr<ipc::Connection> m_connection;
    std::shared_ptr<CallbackChannel> m_channel;
    std::shared_ptr<ipc::ExportedObject> m_eventReceiver;
};

} // namespace quorvel::addon
