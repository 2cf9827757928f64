#pragma once

// The broker transport of one Node environment: start(onMessage, onError), send(message) and
// close(), a client of the core broker's service over the local connection layer, like the
// desktop app's own transport: a BrokerConnection (what it carries and hands back is said
// there) whose texts reach the two callbacks, one string per callback call.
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

#include "addon/BrokerConnection.h"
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
    std::unique_ptr<BrokerConnection> m_connection;
    std::shared_ptr<CallbackChannel> m_channel;
};

} // namespace quorvel::addon
