#pragma once

// One call of an agent export: its own connection to the agent's service, the build handshake,
// the one operation, and exactly one text for the caller's callback, whatever happens.
//
// A request moves from started (connection made, handshake sent, time limit armed) to
// dispatched (the operation sent) to finished (callback queued, `cancelRequest:` sent, connection
// invalidated, out of the registry), or from any state before finished to cancelled (callback
// released unanswered). `m_finished` is the one gate: whichever of the replies, the connection's
// handlers, the proxy's error handler, the time limit or cancel() takes it first decides the
// outcome. Once a mutation has been sent, every failure reads "connector_outcome_unknown": the
// store may have changed.
//
// Threads: start() runs on the JavaScript thread of the environment that made the callback.
// The connection's handlers and replies run on its strand of the IPC handler pool, the time
// limit on the handler pool; finish and cancel may race on any thread, and the request's mutex
// decides between them. Queueing on the callback and releasing it both happen under that mutex,
// so once cancel() has returned nothing touches the callback any more: the environment's
// cleanup may rely on it. The registry mutex is never taken while the request's is held.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include <node_api.h>

#include "addon/RemindersAgentInterface.h"
#include "platform/ipc/Connection.h"

namespace quorvel::addon {

class RemindersAgentRequestRegistry;

struct RemindersAgentRequestSettings
{
    std::string_view trustMode;
    std::string_view teamIdentifier;
    std::chrono::milliseconds timeout = agentRequestTimeout;
    ipc::ConnectionOptions connection;
};

class RemindersAgentRequest final : public std::enable_shared_from_this<RemindersAgentRequest>
{
public:
    // Takes over the callback (held once). `owner` only tags the request for cancellation.
    RemindersAgentRequest(napi_threadsafe_function callback, RemindersAgentOperation operation,
                          std::optional<std::string> payload, std::string requestIdentifier,
                          const void* owner, RemindersAgentRequestRegistry& registry);
    ~RemindersAgentRequest();
    RemindersAgentRequest(const RemindersAgentRequest&) = delete;
    RemindersAgentRequest& operator=(const RemindersAgentRequest&) = delete;

    void start(const RemindersAgentRequestSettings& settings);
    // Ends the request without calling its callback.
    void cancel();

    const void* owner() const { return m_owner; }
    const std::string& requestIdentifier() const { return m_requestIdentifier; }

private:
    enum class Ending
    {
        reply,            // the agent's bytes, or a failure the addon made
        transportFailure, // the connection could not carry the request to its end
    };

    void handleHandshakeReply(ipc::Arguments reply, const ipc::RemoteProxy& proxy);
    void finishWithReply(std::optional<std::string> bytes);
    void finishWithFailure(std::string_view code, std::string_view message);
    void finishWithTransportError(std::string_view code, std::string_view message);
    void finish(Ending ending, std::optional<std::string> bytes, std::string_view code,
                std::string_view message);
    // Tells the agent the request is over (unless the connection is already gone), then drops
    // the connection, and leaves the registry.
    void close(std::shared_ptr<ipc::Connection> connection, bool connectionLost);

    const RemindersAgentOperation m_operation;
    const std::optional<std::string> m_payload;
    const std::string m_requestIdentifier;
    const void* const m_owner;
    RemindersAgentRequestRegistry& m_registry;

    std::mutex m_mutex;
    bool m_finished = false;                          // guarded by m_mutex
    bool m_operationDispatched = false;               // guarded by m_mutex
    bool m_connectionLost = false;                    // guarded by m_mutex
    napi_threadsafe_function m_callback = nullptr;    // guarded by m_mutex
    std::shared_ptr<ipc::Connection> m_connection;    // guarded by m_mutex
    std::optional<boost::asio::steady_timer> m_timer; // guarded by m_mutex
};

} // namespace quorvel::addon
