#pragma once

// One connection between a client and a service (see README.md for the whole layer).
//
// A client makes it with toService (a service inside its own app bundle) or toMachService (a
// per-user service), configures it, resumes it and sends messages through a remote proxy. The
// first message connects, launching the service when nothing listens. A service receives its
// connections from a Listener, whose delegate configures and resumes them.
//
// What happens to a connection:
//   - Messages are delivered in the order they were sent; the exported object, reply handlers,
//     error handlers and the two connection handlers all run on this connection's own serial
//     queue on the runtime's pool, one at a time, never from inside a call to this class. A
//     message usually runs on the thread that read it; a handler that takes long holds that
//     thread and its own connection only.
//   - Every call ends exactly once: with its reply or with its error handler. When the
//     connection ends, its interruption or invalidation handler runs first, then the error
//     handlers of the calls still outstanding.
//   - Invalidation is final: invalidate(), the peer's INVALIDATE, a broken protocol, a refusal,
//     a peer that fails the code-signing requirement, the end of the stream before the service
//     accepted, or the end of a service-side connection. Messages sent afterwards fail at once
//     through their error handlers. A service launched on demand that ends the stream before
//     accepting is first connected to again a few times, under the launch lock (an instance on
//     its way out is replaced by a new launch); nothing has been sent to it before ACCEPT, so
//     this shows only as a later answer.
//   - Interruption (client side only): the service's end of the stream after it accepted. The
//     connection stays usable; the next message connects again, relaunching the service.
//   - A requirement set with setCodeSigningRequirement is checked against the peer's running
//     executable (by pidfd) before any message is exchanged: by a service before it accepts a
//     client, by a client before it sends anything to the service. A peer running as another
//     user is never accepted.
//
// Threads: every member function may be called from any thread, including from the
// connection's own handlers. Handlers and the exported object are released after the
// invalidation handler has run, which breaks any cycle through them. The runtime must outlive
// the connection.
//
// Error codes given to error handlers:
//   "connection_interrupted"  the service went away after accepting; the connection is usable
//   "connection_invalid"      the connection is invalid (the message says why)
//   "reply_dropped"           the peer released the call's reply without answering
//   "selector_unknown", "arguments_invalid", "message_too_large", "interface_missing"
//                             this one message does not fit the remote interface or a frame

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "foundation/Result.h"
#include "platform/codesign/CodeSigning.h"
#include "platform/ipc/AdmissionSlot.h"
#include "platform/ipc/ClientStanding.h"
#include "platform/ipc/ExportedObject.h"
#include "platform/ipc/Interface.h"
#include "platform/ipc/LaunchServiceRegistry.h"
#include "platform/ipc/RemoteProxy.h"
#include "platform/ipc/Reply.h"
#include "platform/ipc/ServiceLauncher.h"
#include "platform/ipc/UnixSocket.h"
#include "platform/ipc/Value.h"

namespace quorvel::ipc {

class Runtime;
class Listener;
class ConnectionMachine;

using ConnectionHandler = std::function<void()>;
// Service side: given the very signature that satisfied the requirement; false refuses the peer.
using VerifiedPeerHandler = std::function<bool(const codesign::SigningInformation&)>;

struct ConnectionOptions
{
    // Not owned; null means Runtime::shared().
    Runtime* runtime = nullptr;
    // Not owned; where toMachService finds a service to launch. Null means none.
    const LaunchServiceRegistry* launchServices = nullptr;
    // From connecting (or accepting) to a usable connection, launch and signature checks
    // included.
    std::chrono::milliseconds handshakeTimeout{30'000};
    // How long invalidate() keeps writing one-way messages already sent.
    std::chrono::milliseconds closeTimeout{1'000};
    LaunchOptions launch;
    // Bytes written by this side and not yet taken by the peer; more invalidates the
    // connection (a peer that does not read must not grow our memory without bound).
    std::size_t maximumQueuedBytes = 64 * 1024 * 1024;
    // Bytes received and waiting for the connection's handlers; above this, reading pauses.
    std::size_t maximumPendingInboundBytes = 64 * 1024 * 1024;
};

class Connection final : public std::enable_shared_from_this<Connection>
{
public:
    static std::shared_ptr<Connection> toService(std::string_view serviceName,
                                                 ConnectionOptions options = {});
    static std::shared_ptr<Connection> toMachService(std::string_view machServiceName,
                                                     ConnectionOptions options = {});
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Configuration; takes effect for messages handled afterwards. Handlers may be cleared with
    // an empty function, also just before invalidate() so that closing reports nothing.
    void setRemoteInterface(const Interface& interface);
    void setExportedInterface(const Interface& interface);
    void setExportedObject(std::shared_ptr<ExportedObject> object);
    void setInterruptionHandler(ConnectionHandler handler);
    void setInvalidationHandler(ConnectionHandler handler);
    // Fails with "requirement_invalid" when the text does not compile. Set it before resume().
    foundation::Result<void> setCodeSigningRequirement(std::string_view requirement);
    // Runs once the peer has satisfied the requirement, before anything is exchanged with it,
    // on a thread of the runtime with no lock of ours held; it may configure this connection.
    // It learns who the peer is from the signature that was checked, never from a second look.
    // Only with a requirement set; returning false invalidates the connection.
    void setVerifiedPeerHandler(VerifiedPeerHandler handler);
    // Service side: how far the client has come in the handshake of the service's own protocol.
    // A client whose handshake has not arrived within the listener's introductionTimeout is
    // ended, and when the service is full, a process that holds an idle client that has not
    // completed it is given no other place (Listener.h). Nothing on a client's connection.
    void setIntroduction(Introduction introduction);

    // Messages are handled and sent only once the connection is resumed.
    void resume();
    void invalidate();

    RemoteProxy remoteProxy(ErrorHandler errorHandler);

    const std::string& serviceName() const;
    // The peer's process and effective user; 0 while no peer is connected.
    pid_t processIdentifier() const;
    uid_t effectiveUserIdentifier() const;
    // Whether the peer ever accepted (client side) or was accepted (service side) on this
    // connection; it stays true after the connection ends. A client connection invalidated
    // while this is false never reached its service: the reason (a launch that failed, a socket
    // folder that is not safe, a peer that failed the requirement …) is what the error
    // handlers of its calls are given, right after the invalidation handler.
    bool hasConnected() const;
    // The peer's running code, held by pidfd; null while no peer is connected.
    std::shared_ptr<const codesign::ProcessCode> peerCode() const;

private:
    friend class Listener;
    friend class Reply;
    friend class RemoteProxy;
    friend class ConnectionMachine; // the implementation, in Connection.cpp

    enum class Target
    {
        AppService,
        MachService,
        Accepted,
    };
    struct State;

    Connection(Runtime& runtime, Target target, std::string serviceName, ConnectionOptions options);

    // Service side, called by the listener once it has read the client's HELLO, without a lock of
    // its own held (this starts the connection's thread); the listener then calls decide(). The
    // admission's activity is held until the connection has ended and its handlers have run, its
    // slot until ACCEPT is sent or the connection ends. The connection keeps `standing` current
    // for the listener, and ends a client that has not introduced itself `introductionTimeout`
    // after ACCEPT (zero: never). Null (the socket closed) when the client cannot be served, for
    // instance when no thread can be made for it.
    struct Admission
    {
        std::shared_ptr<void> activity;
        AdmissionSlot slot;
        std::chrono::steady_clock::time_point deadline;
        std::shared_ptr<ClientStanding> standing;
        std::chrono::milliseconds introductionTimeout{0};
    };
    static std::shared_ptr<Connection> accepted(Runtime& runtime, std::string serviceName,
                                                ConnectionOptions options, UniqueFd fd,
                                                PeerCredentials peer, Admission admission);
    void decide(bool accept);
    // Service side: ends a client that is not answered yet (waiting for the delegate or for its
    // signature check) so that a newcomer can take its place; nothing once it is answered.
    void evictUnanswered();
    // Service side: ends an answered client that carries no work, so that a newcomer can take
    // its place; false (and nothing) when it is not answered or carries work. The client sees
    // the end of the stream, as when the service leaves: its next message connects again.
    bool evictIdle();
    // Service side: whether the client has closed its end, or the connection has ended.
    bool peerHasLeft() const;

    // Used by RemoteProxy and Reply.
    bool remoteConformsTo(const Interface& interface) const;
    void submit(std::string_view selector, Arguments arguments, ReplyHandler onReply,
                bool expectsReply, std::shared_ptr<const ErrorHandler> onError);
    foundation::Result<void> answer(std::uint64_t sequence, std::uint64_t generation,
                                    Arguments arguments);
    void dropReply(std::uint64_t sequence, std::uint64_t generation);

    std::unique_ptr<State> m_state;
};

} // namespace quorvel::ipc
