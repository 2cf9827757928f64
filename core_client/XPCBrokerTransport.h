#pragma once

// The core transport over the local IPC layer: a connection to the broker service inside the app
// bundle, the handshake and the requests as JSON bytes, the reply of each, and the events the
// broker pushes. Every waiting operation gets a time limit and ends exactly once, with the
// broker's reply, its time-out, or the loss or closing of the connection. A connection that
// never reached the broker (it could not be launched, its socket folder is unsafe, it failed
// the requirement …) is not a loss: it is not reported to onInvalidation, and what waited on it
// ends with the reason, a handshake as "core_broker_authentication_failed".
//
// Threads: every member may be called from any thread. One mutex guards the connection and the
// table of waiting operations; no completion and no handler is called while it is held.
// Completions, onEvent and onInvalidation run on the IPC connection's strand or on the timer
// executor. The IPC runtime and the timer executor must outlive the transport.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "core_client/CoreTransport.h"
#include "platform/ipc/Connection.h"

namespace quorvel::core_client {

class XPCBrokerTransport final : public CoreTransport,
                                 public std::enable_shared_from_this<XPCBrokerTransport>
{
public:
    struct Options
    {
        ipc::ConnectionOptions connection;
        // How long a handshake waits for the broker's answer.
        std::chrono::duration<double> handshakeLimit = std::chrono::seconds(15);
        // Where time-outs fire; null means the IPC runtime's I/O context.
        std::optional<boost::asio::any_io_executor> timerExecutor;
    };

    static std::shared_ptr<XPCBrokerTransport> create();
    static std::shared_ptr<XPCBrokerTransport> create(Options options);

    void setOnEvent(EventHandler handler) override;
    void setOnInvalidation(InvalidationHandler handler) override;
    void connect() override;
    void authenticate(std::string handshake, AuthenticateCompletion completion) override;
    void send(std::string request, std::chrono::duration<double> timeLimit,
              SendCompletion completion) override;
    void invalidate() override;

    // The broker's process while connected, 0 otherwise (for tests and diagnostics).
    pid_t brokerProcessIdentifier() const;

    XPCBrokerTransport(const XPCBrokerTransport&) = delete;
    XPCBrokerTransport& operator=(const XPCBrokerTransport&) = delete;

private:
    class EventReceiver;
    using Failure = std::function<void(CoreError)>;

    explicit XPCBrokerTransport(Options options);

    // A key for an operation about to wait; its finish handler is installed with the key before
    // addPending() makes it reachable from a time-out or a loss of the connection.
    std::uint64_t nextPendingKey();
    // Registers a waiting operation under its key and arms its time-out.
    void addPending(std::uint64_t key, Failure fail, std::chrono::duration<double> limit);
    void removePending(std::uint64_t key);
    void failPending(std::uint64_t key, const CoreError& error);
    void failAllPending(const CoreError& error);
    // The proxy of the current connection, or why there is none.
    CoreResult<ipc::RemoteProxy> brokerProxy(ipc::ErrorHandler errorHandler);
    void connectionLost(const CoreError& error);

    Options m_options;
    boost::asio::any_io_executor m_timerExecutor;
    std::shared_ptr<EventReceiver> m_receiver;

    mutable std::mutex m_lock;
    std::shared_ptr<ipc::Connection> m_connection;
    std::map<std::uint64_t, Failure> m_pendingFailures;
    std::uint64_t m_lastKey = 0;
    EventHandler m_onEvent;
    InvalidationHandler m_onInvalidation;
};

} // namespace quorvel::core_client
