#pragma once

// The seam between the core client and the broker: open a connection, authenticate, send a
// request and get its reply, and learn of events and of the loss of the connection. One real
// implementation speaks the local IPC layer; tests use a scripted one.
//
// Threads: every member may be called from any thread. Completions, onEvent and onInvalidation
// run on the transport's threads, never while the transport holds a lock, and each waiting
// operation completes exactly once. onEvent is called in the order the broker pushed the events.

#include <chrono>
#include <functional>
#include <string>

#include "core_client/CoreError.h"

namespace quorvel::core_client {

class CoreTransport
{
public:
    using EventHandler = std::function<void(std::string event)>;
    using InvalidationHandler = std::function<void(CoreError error)>;
    using AuthenticateCompletion = std::function<void(CoreResult<void> result)>;
    using SendCompletion = std::function<void(CoreResult<std::string> reply)>;

    virtual ~CoreTransport() = default;

    // Called for every event the broker pushes.
    virtual void setOnEvent(EventHandler handler) = 0;
    // Called when the system interrupts or invalidates the connection, never when the app
    // closes it.
    virtual void setOnInvalidation(InvalidationHandler handler) = 0;

    // Closes any previous connection (failing what waits on it) and opens a new one. Never fails.
    virtual void connect() = 0;
    // Ends when the broker accepts the handshake, or with the reason it did not.
    virtual void authenticate(std::string handshake, AuthenticateCompletion completion) = 0;
    // The reply bytes of one request, or why there are none within the time limit.
    virtual void send(std::string request, std::chrono::duration<double> timeLimit,
                      SendCompletion completion) = 0;
    // Closes the connection and fails every waiting operation with "core_broker_invalidated"
    // ("The Quorvel core broker connection was closed."); reports nothing to onInvalidation.
    virtual void invalidate() = 0;
};

} // namespace quorvel::core_client
