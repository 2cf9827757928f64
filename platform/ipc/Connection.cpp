#include "platform/ipc/Connection.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/ipc/FrameReader.h"
#include "platform/ipc/Message.h"
#include "platform/ipc/Runtime.h"
#include "platform/ipc/ServiceDirectory.h"

namespace quorvel::ipc {

namespace {

using boost::asio::local::stream_protocol;
using foundation::Error;
using foundation::Result;

// How a connection stands. Clients go Idle -> Connecting -> AwaitingAccept -> Verifying ->
// Connected and back to Idle on interruption; services (made once the listener has read the
// client's HELLO) go AwaitingDecision -> Verifying -> Verified (accepted, waiting for resume) ->
// Connected. Invalidated is final.
enum class Phase
{
    Idle,
    Connecting,
    AwaitingAccept,
    AwaitingDecision,
    Verifying,
    Verified,
    Connected,
    Invalidated,
};

// How an invalidated connection leaves the socket.
enum class Close
{
    Flush,  // write the one-way messages already sent, then INVALIDATE (our own invalidate())
    Notify, // INVALIDATE if it can go out at once (the peer broke the protocol or stopped reading)
    Silent, // nothing more (refusal, failed checks, the peer already gone)
};

constexpr std::size_t maximumGatheredFrames = 64;

// A launched-on-demand service that ends the stream before ACCEPT is most likely an instance on
// its way out (idle exit, restart) that still held the listening socket when we connected: we
// connect again this many times, pausing a little longer each time, before giving up.
constexpr unsigned maximumAcceptRetries = 3;
constexpr std::chrono::milliseconds firstAcceptRetryPause{10};

struct PendingCall
{
    ReplyHandler onReply;
    std::shared_ptr<const ErrorHandler> onError;
    std::vector<ArgumentSpec> replyTypes;
};

struct Outbound
{
    std::string frame;
    std::size_t written = 0;
    std::uint64_t sequence = 0; // a call that expects a reply
    // One-way messages: told when the message never left.
    std::shared_ptr<const ErrorHandler> onErrorIfUnsent;
    // The rest of the frame after `frame`: a large buffer moved in instead of copied.
    std::string tail = {};

    std::size_t size() const { return frame.size() + tail.size(); }

    // Calls `piece(data, size)` for what is left to write: at most two pieces.
    template <typename Piece> void unwritten(Piece&& piece) const
    {
        if (written < frame.size()) {
            piece(frame.data() + written, frame.size() - written);
        }
        const std::size_t tailWritten = written > frame.size() ? written - frame.size() : 0;
        if (tailWritten < tail.size()) {
            piece(tail.data() + tailWritten, tail.size() - tailWritten);
        }
    }
};

// Frames at least this large whose last argument is a data buffer have that buffer received
// straight into the string the message will own.
constexpr std::size_t trailingDataApartBytes = 256 * 1024;

FrameReader newFrameReader()
{
    FrameReader reader;
    reader.receiveTrailingDataApart(trailingDataApartBytes);
    return reader;
}

Error invalidError(std::string message)
{
    return Error{"connection_invalid", std::move(message)};
}

// One piece of work for a connection's handler queue: it may own move-only things (a Reply).
struct HandlerTask
{
    virtual ~HandlerTask() = default;
    virtual void run() = 0;
};

template <typename Work> struct HandlerTaskOf final : HandlerTask
{
    explicit HandlerTaskOf(Work&& workIn) : work(std::move(workIn)) {}
    void run() override { work(); }
    Work work;
};

} // namespace

struct Connection::State
{
    State(Runtime& runtimeIn, Target targetIn, std::string serviceNameIn,
          ConnectionOptions optionsIn)
        : runtime(runtimeIn), target(targetIn), serviceName(std::move(serviceNameIn)),
          options(std::move(optionsIn)), thread{runtime.startConnectionThread()},
          socket(thread.context()), handshakeTimer(thread.context()), closeTimer(thread.context()),
          retryTimer(thread.context())
    {}

    Runtime& runtime;
    const Target target;
    const std::string serviceName;
    const ConnectionOptions options;
    Connection* owner = nullptr;

    // The connection's own thread: released once everything below that runs on it is gone.
    struct OwnThread
    {
        std::shared_ptr<ConnectionThread> held;
        ~OwnThread() { held->release(); }
        boost::asio::io_context& context() { return held->context(); }
    };
    OwnThread thread;

    // Guards everything below; the asio objects are only touched with it held.
    mutable std::mutex mutex;

    // The connection's serial queue of handlers: run one at a time, in the order queued, by one
    // thread of the pool at a time. Queued under the lock, so the order is the order in which
    // the state machine decided on them, and run outside it.
    std::deque<std::unique_ptr<HandlerTask>> handlers;
    // A thread runs the queue, or is about to (a drain is posted, or owed by the lock holder).
    bool handlersScheduled = false;
    // Set while a completion of ours that will run the queue itself once it lets go of the lock
    // holds it: the first handler it queues is then not posted to another thread.
    bool lockHolderDrains = false;
    bool drainAfterUnlock = false;

    Phase phase = Phase::Idle;
    bool resumed = false;
    // Changes whenever a socket is attached or closed; completions of an older socket, and
    // replies to calls that arrived on it, are recognised by it and ignored.
    std::uint64_t generation = 0;
    Error invalidation = invalidError("The connection is invalid.");

    std::shared_ptr<const Interface> remoteInterface;
    std::shared_ptr<const Interface> exportedInterface;
    std::shared_ptr<ExportedObject> exportedObject;
    ConnectionHandler interruptionHandler;
    ConnectionHandler invalidationHandler;
    std::optional<codesign::Requirement> requirement;
    VerifiedPeerHandler verifiedPeerHandler;
    std::shared_ptr<void> activity; // service side: the listener's, released with the handlers
    // Service side: the listener's count of clients not yet accepted, held until ACCEPT is sent
    // or the connection ends.
    std::optional<AdmissionSlot> admission;
    // Service side: what the listener reads to choose who makes room (ClientStanding.h), and how
    // long after ACCEPT the client may take to introduce itself (zero: as long as it likes).
    std::shared_ptr<ClientStanding> standing;
    std::chrono::milliseconds introductionTimeout{0};

    stream_protocol::socket socket;
    boost::asio::steady_timer handshakeTimer;
    boost::asio::steady_timer closeTimer;
    boost::asio::steady_timer retryTimer;
    // When the current handshake must be done by (a client's retries included).
    std::chrono::steady_clock::time_point handshakeDeadline;
    // Client side: whether the service we connect to is launched on demand, and how often the
    // current attempt connected again after the stream ended before ACCEPT.
    bool launchedOnDemand = false;
    unsigned acceptRetries = 0;

    FrameReader reader = newFrameReader();
    char peekByte = 0;
    bool readInFlight = false;
    bool readPaused = false;
    // Touched by the handler queue without the lock after every delivered message.
    std::atomic<std::size_t> pendingInboundBytes{0};
    std::atomic<bool> readPausedHint{false};
    std::optional<PeerCredentials> serviceCredentials; // client: from the first bytes received
    bool receivedFirstBytes = false;

    std::deque<Outbound> queue;
    std::size_t queuedBytes = 0;
    bool writeInFlight = false;
    std::size_t framesInFlight = 0;
    bool closing = false; // invalidated, flushing before the socket closes

    std::map<std::uint64_t, PendingCall> pending;
    std::uint64_t nextSequence = 1;

    pid_t peerPid = 0;
    uid_t peerUid = 0;
    std::shared_ptr<const codesign::ProcessCode> peerCode;
    bool everConnected = false; // never cleared: a connection that once worked stays one
};

namespace {

std::shared_ptr<Connection> selfOf(Connection& connection)
{
    return connection.shared_from_this();
}

} // namespace

// The state machine of a connection. Every function named *Locked expects State::mutex to be
// held. None of them calls a handler: handlers are queued on the connection's handler queue, and
// whatever user code a queued task owns is destroyed there too, never under the lock.
class ConnectionMachine final
{
public:
    using State = Connection::State;

    template <typename Work> static void postHandler(State& state, Work&& work)
    {
        state.handlers.push_back(
            std::make_unique<HandlerTaskOf<std::decay_t<Work>>>(std::forward<Work>(work)));
        if (state.handlersScheduled) {
            return;
        }
        state.handlersScheduled = true;
        if (state.lockHolderDrains) {
            state.drainAfterUnlock = true;
            return;
        }
        boost::asio::post(state.thread.context(),
                          [self = selfOf(*state.owner)] { drainHandlers(self); });
    }

    // Runs the handler queue until it is empty, each task outside the lock. Only one thread
    // drains a connection at a time (handlersScheduled), which keeps its handlers serial.
    static void drainHandlers(const std::shared_ptr<Connection>& self)
    {
        State& state = *self->m_state;
        for (;;) {
            std::unique_ptr<HandlerTask> task;
            {
                std::lock_guard lock(state.mutex);
                if (state.handlers.empty()) {
                    state.handlersScheduled = false;
                    return;
                }
                task = std::move(state.handlers.front());
                state.handlers.pop_front();
            }
            task->run();
        }
    }

    static void postError(State& state, const std::shared_ptr<const ErrorHandler>& onError,
                          Error error)
    {
        if (!onError) {
            return;
        }
        postHandler(state, [onError, error = std::move(error)] {
            if (*onError) {
                (*onError)(error);
            }
        });
    }

    static bool canWrite(const State& state)
    {
        return state.socket.is_open() && (state.phase == Phase::Connected || state.closing);
    }

    // The call's reply handler goes with the task, so that it is destroyed on the queue.
    static void postCallFailure(State& state, PendingCall call, Error error)
    {
        postHandler(state, [call = std::move(call), error = std::move(error)]() mutable {
            if (call.onError && *call.onError) {
                (*call.onError)(error);
            }
        });
    }

    static std::vector<std::shared_ptr<const ErrorHandler>> takeUnsentOneWay(State& state)
    {
        std::vector<std::shared_ptr<const ErrorHandler>> handlers;
        for (auto& entry : state.queue) {
            if (entry.written == 0 && entry.onErrorIfUnsent) {
                handlers.push_back(std::move(entry.onErrorIfUnsent));
            }
        }
        state.queue.clear();
        state.queuedBytes = 0;
        return handlers;
    }

    static void closeSocketLocked(State& state)
    {
        boost::system::error_code ignored;
        state.socket.close(ignored);
        state.handshakeTimer.cancel();
        state.closeTimer.cancel();
        state.retryTimer.cancel();
        ++state.generation;
        state.readInFlight = false;
        state.writeInFlight = false;
        state.framesInFlight = 0;
        state.readPaused = false;
        state.readPausedHint = false;
        state.closing = false;
        state.queue.clear();
        state.queuedBytes = 0;
        state.reader = newFrameReader();
        state.serviceCredentials.reset();
        state.receivedFirstBytes = false;
        state.peerPid = 0;
        state.peerUid = 0;
        state.peerCode.reset();
    }

    // Releases what the user gave the connection once nothing can call it any more.
    static void postRelease(std::shared_ptr<Connection> self)
    {
        State& state = *self->m_state;
        postHandler(state, [self] {
            State& current = *self->m_state;
            std::shared_ptr<ExportedObject> object;
            ConnectionHandler interruption;
            ConnectionHandler invalidation;
            VerifiedPeerHandler verifiedPeer;
            std::shared_ptr<void> activity;
            std::optional<AdmissionSlot> admission;
            {
                std::lock_guard lock(current.mutex);
                object = std::move(current.exportedObject);
                interruption = std::move(current.interruptionHandler);
                invalidation = std::move(current.invalidationHandler);
                verifiedPeer = std::move(current.verifiedPeerHandler);
                activity = std::move(current.activity);
                admission = std::move(current.admission);
            }
            // Destroyed here, outside the lock: their destructors may call back into us.
        });
    }

    static void invalidateLocked(Connection& connection, Error reason, Close close)
    {
        State& state = *connection.m_state;
        if (state.phase == Phase::Invalidated) {
            return;
        }
        const bool wasConnected = state.phase == Phase::Connected;
        state.phase = Phase::Invalidated;
        if (state.standing) {
            // Its place is freed once its handlers are released; it has nothing to give up.
            state.standing->connected = false;
        }
        state.invalidation = reason;
        state.handshakeTimer.cancel();
        auto calls = std::exchange(state.pending, {});
        std::vector<std::shared_ptr<const ErrorHandler>> unsent;

        if (close == Close::Flush && wasConnected && state.socket.is_open()) {
            // One-way messages already sent still go out (a cancellation followed by
            // invalidate() must reach the peer); calls that have not started to go out are
            // withdrawn, since their error handlers run now.
            std::deque<Outbound> kept;
            std::size_t index = 0;
            state.queuedBytes = 0;
            for (auto& entry : state.queue) {
                const bool inFlight = index < state.framesInFlight || entry.written > 0;
                if (inFlight || entry.sequence == 0) {
                    state.queuedBytes += entry.size();
                    kept.push_back(std::move(entry));
                }
                ++index;
            }
            state.queue = std::move(kept);
            if (auto frame = wire::encodeFrame(wire::Invalidate{"invalidated"})) {
                state.queuedBytes += frame->size();
                state.queue.push_back(Outbound{std::move(*frame), 0, 0, nullptr});
            }
            state.closing = true;
            armCloseTimer(connection);
            flushLocked(connection);
        } else {
            if (close == Close::Notify && wasConnected && state.socket.is_open() &&
                !state.writeInFlight && (state.queue.empty() || state.queue.front().written == 0)) {
                if (auto frame = wire::encodeFrame(wire::Invalidate{"protocol_violation"})) {
                    iovec buffer{frame->data(), frame->size()};
                    (void)sendSome(state.socket.native_handle(), {&buffer, 1});
                }
            }
            unsent = takeUnsentOneWay(state);
            closeSocketLocked(state);
        }

        auto self = selfOf(connection);
        postHandler(state, [self] {
            ConnectionHandler handler;
            {
                std::lock_guard lock(self->m_state->mutex);
                handler = self->m_state->invalidationHandler;
            }
            if (handler) {
                handler();
            }
        });
        for (auto& [sequence, call] : calls) {
            postCallFailure(state, std::move(call), reason);
        }
        for (auto& onError : unsent) {
            postError(state, onError, reason);
        }
        postRelease(self);
    }

    static void interruptLocked(Connection& connection)
    {
        State& state = *connection.m_state;
        const Error reason{"connection_interrupted",
                           "The connection to " + state.serviceName + " was interrupted."};
        auto calls = std::exchange(state.pending, {});
        auto unsent = takeUnsentOneWay(state);
        closeSocketLocked(state);
        state.phase = Phase::Idle;

        auto self = selfOf(connection);
        postHandler(state, [self] {
            ConnectionHandler handler;
            {
                std::lock_guard lock(self->m_state->mutex);
                handler = self->m_state->interruptionHandler;
            }
            if (handler) {
                handler();
            }
        });
        for (auto& [sequence, call] : calls) {
            postCallFailure(state, std::move(call), reason);
        }
        for (auto& onError : unsent) {
            postError(state, onError, reason);
        }
    }

    // The peer's end of the stream, or an error that means the same.
    static void streamEndedLocked(Connection& connection)
    {
        State& state = *connection.m_state;
        if (state.closing) {
            closeSocketLocked(state);
            return;
        }
        switch (state.phase) {
        case Phase::Connected:
            if (state.target == Connection::Target::Accepted) {
                invalidateLocked(connection, invalidError("The client closed the connection."),
                                 Close::Silent);
            } else {
                interruptLocked(connection);
            }
            return;
        case Phase::AwaitingAccept:
            if (retryBeforeAcceptLocked(connection)) {
                return;
            }
            [[fallthrough]];
        case Phase::Verifying:
            invalidateLocked(connection,
                             invalidError("The service " + state.serviceName +
                                          " closed the connection without accepting it."),
                             Close::Silent);
            return;
        default:
            invalidateLocked(connection, invalidError("The peer closed the connection."),
                             Close::Silent);
            return;
        }
    }

    static void violationLocked(Connection& connection, const std::string& what)
    {
        invalidateLocked(connection, invalidError("The peer broke the protocol: " + what),
                         Close::Notify);
    }

    static void consumeWrittenLocked(State& state, std::size_t count)
    {
        while (count > 0 && !state.queue.empty()) {
            auto& front = state.queue.front();
            const std::size_t take = std::min(count, front.size() - front.written);
            front.written += take;
            count -= take;
            if (front.written == front.size()) {
                state.queuedBytes -= front.size();
                state.queue.pop_front();
            }
        }
    }

    static void armCloseTimer(Connection& connection)
    {
        State& state = *connection.m_state;
        auto self = selfOf(connection);
        const auto generation = state.generation;
        state.closeTimer.expires_after(state.options.closeTimeout);
        state.closeTimer.async_wait([self, generation](const boost::system::error_code& error) {
            if (error) {
                return;
            }
            State& current = *self->m_state;
            std::lock_guard lock(current.mutex);
            if (current.generation == generation && current.closing) {
                closeSocketLocked(current);
            }
        });
    }

    static void flushLocked(Connection& connection)
    {
        State& state = *connection.m_state;
        if (state.writeInFlight || !canWrite(state)) {
            return;
        }
        std::array<iovec, maximumGatheredFrames> buffers{};
        // Written straight from the calling thread while the socket takes it: a small message
        // leaves without waking another thread.
        while (!state.queue.empty()) {
            std::size_t count = 0;
            for (auto it = state.queue.begin();
                 it != state.queue.end() && count + 2 <= maximumGatheredFrames; ++it) {
                it->unwritten([&](const char* data, std::size_t size) {
                    buffers[count++] = iovec{const_cast<char*>(data), size};
                });
            }
            const IoResult result = sendSome(state.socket.native_handle(), {buffers.data(), count});
            if (result.error == EAGAIN) {
                break;
            }
            if (result.error != 0) {
                streamEndedLocked(connection);
                return;
            }
            consumeWrittenLocked(state, result.bytes);
        }
        if (state.queue.empty()) {
            if (state.closing) {
                closeSocketLocked(state);
            }
            return;
        }

        std::vector<boost::asio::const_buffer> pendingBuffers;
        std::size_t frames = 0;
        for (auto it = state.queue.begin();
             it != state.queue.end() && pendingBuffers.size() + 2 <= maximumGatheredFrames;
             ++it, ++frames) {
            it->unwritten([&](const char* data, std::size_t size) {
                pendingBuffers.emplace_back(data, size);
            });
        }
        state.writeInFlight = true;
        state.framesInFlight = frames;
        auto self = selfOf(connection);
        const auto generation = state.generation;
        state.socket.async_write_some(
            pendingBuffers,
            [self, generation](const boost::system::error_code& error, std::size_t written) {
                State& current = *self->m_state;
                std::lock_guard lock(current.mutex);
                if (current.generation != generation) {
                    return;
                }
                current.writeInFlight = false;
                current.framesInFlight = 0;
                if (error) {
                    if (error != boost::asio::error::operation_aborted) {
                        streamEndedLocked(*self);
                    }
                    return;
                }
                consumeWrittenLocked(current, written);
                flushLocked(*self);
            });
    }

    static void enqueueLocked(Connection& connection, Outbound outbound)
    {
        State& state = *connection.m_state;
        const std::size_t size = outbound.size();
        const bool overflow =
            !state.queue.empty() && state.queuedBytes + size > state.options.maximumQueuedBytes;
        state.queuedBytes += size;
        state.queue.push_back(std::move(outbound));
        if (overflow) {
            invalidateLocked(connection,
                             invalidError("The peer is not reading: the outbound queue is full."),
                             Close::Notify);
            return;
        }
        flushLocked(connection);
    }

    static bool readsInPhase(Phase phase)
    {
        return phase == Phase::Connected || phase == Phase::AwaitingAccept;
    }

    static void startReadLocked(Connection& connection)
    {
        State& state = *connection.m_state;
        if (state.readInFlight || state.readPaused || !state.socket.is_open() ||
            !readsInPhase(state.phase) || state.closing) {
            return;
        }
        state.readInFlight = true;
        auto self = selfOf(connection);
        const auto generation = state.generation;
        if (state.phase == Phase::AwaitingAccept) {
            // ACCEPT comes with the service's credentials, which only recvmsg can read; the
            // peek waits for it without consuming anything.
            state.socket.async_receive(
                boost::asio::buffer(&state.peekByte, 1), stream_protocol::socket::message_peek,
                [self, generation](const boost::system::error_code& error, std::size_t) {
                    onAcceptReadable(*self, generation, error);
                });
            return;
        }
        if (state.target == Connection::Target::Accepted) {
            // Every read takes its sender's credentials along, and the kernel never joins the
            // bytes of two senders in one read: only the process that was checked may speak.
            // Only recvmsg reads them; the peek waits for bytes without consuming any, and,
            // unlike a bare wait, also sees bytes that arrived before it was queued.
            state.socket.async_receive(
                boost::asio::buffer(&state.peekByte, 1), stream_protocol::socket::message_peek,
                [self, generation](const boost::system::error_code& error, std::size_t) {
                    onSenderReadable(self, generation, error);
                });
            return;
        }
        auto space = state.reader.prepare();
        state.socket.async_read_some(
            boost::asio::buffer(space.data(), space.size()),
            [self, generation](const boost::system::error_code& error, std::size_t count) {
                onRead(self, generation, error, count);
            });
    }

    // A read's messages are handled right here, on the connection's thread that read them,
    // instead of being posted to it again (which would cost a second pass through its loop).
    static void onRead(const std::shared_ptr<Connection>& self, std::uint64_t generation,
                       const boost::system::error_code& error, std::size_t count)
    {
        State& state = *self->m_state;
        {
            std::lock_guard lock(state.mutex);
            state.lockHolderDrains = true;
            endsAloneWithoutMemory(*self, [&] { onReadLocked(*self, generation, error, count); });
            state.lockHolderDrains = false;
            if (!std::exchange(state.drainAfterUnlock, false)) {
                return;
            }
        }
        drainHandlers(self);
    }

    static void onReadLocked(Connection& connection, std::uint64_t generation,
                             const boost::system::error_code& error, std::size_t count)
    {
        State& state = *connection.m_state;
        if (state.generation != generation) {
            return;
        }
        state.readInFlight = false;
        if (error == boost::asio::error::operation_aborted) {
            return;
        }
        if (error) {
            streamEndedLocked(connection);
            return;
        }
        state.reader.commit(count);
        processFramesLocked(connection);
        if (state.generation == generation) {
            startReadLocked(connection);
        }
    }

    static void onSenderReadable(const std::shared_ptr<Connection>& self, std::uint64_t generation,
                                 const boost::system::error_code& error)
    {
        State& state = *self->m_state;
        {
            std::lock_guard lock(state.mutex);
            state.lockHolderDrains = true;
            endsAloneWithoutMemory(*self, [&] { receiveFromPeerLocked(*self, generation, error); });
            state.lockHolderDrains = false;
            if (!std::exchange(state.drainAfterUnlock, false)) {
                return;
            }
        }
        drainHandlers(self);
    }

    static void receiveFromPeerLocked(Connection& connection, std::uint64_t generation,
                                      const boost::system::error_code& error)
    {
        State& state = *connection.m_state;
        if (state.generation != generation) {
            return;
        }
        state.readInFlight = false;
        if (error == boost::asio::error::operation_aborted) {
            return;
        }
        if (error) {
            streamEndedLocked(connection);
            return;
        }
        auto space = state.reader.prepare();
        std::optional<PeerCredentials> sender;
        const IoResult result = receiveSome(state.socket.native_handle(), space, &sender);
        if (result.error == EAGAIN || result.error == EINTR) {
            startReadLocked(connection);
            return;
        }
        if (result.error != 0 || result.bytes == 0) {
            streamEndedLocked(connection);
            return;
        }
        if (!sender || sender->pid != state.peerPid || sender->uid != state.peerUid) {
            // A socket handed to another process (inherited across fork, or passed on) speaks
            // for a process nobody checked.
            invalidateLocked(connection,
                             invalidError("A process other than the client that was checked "
                                          "sent on the connection."),
                             Close::Silent);
            return;
        }
        state.reader.commit(result.bytes);
        processFramesLocked(connection);
        if (state.generation == generation) {
            startReadLocked(connection);
        }
    }

    // Runs `work`, which reads what the peer sent into memory; memory that cannot be had (an
    // address-space limit, a peer's large message) ends this connection only, never the
    // thread and so the process that serves every other one.
    template <typename Work> static void endsAloneWithoutMemory(Connection& connection, Work&& work)
    {
        try {
            work();
        } catch (const std::bad_alloc&) {
            invalidateLocked(connection, invalidError("There is no memory for what the peer sent."),
                             Close::Silent);
        } catch (const std::length_error&) {
            invalidateLocked(connection, invalidError("There is no memory for what the peer sent."),
                             Close::Silent);
        }
    }

    static void onAcceptReadable(Connection& connection, std::uint64_t generation,
                                 const boost::system::error_code& error)
    {
        State& state = *connection.m_state;
        std::lock_guard lock(state.mutex);
        if (state.generation != generation) {
            return;
        }
        state.readInFlight = false;
        if (error == boost::asio::error::operation_aborted) {
            return;
        }
        if (error) {
            streamEndedLocked(connection);
            return;
        }
        for (;;) {
            auto space = state.reader.prepare();
            std::optional<PeerCredentials> credentials;
            const IoResult result = receiveSome(state.socket.native_handle(), space, &credentials);
            if (result.error == EAGAIN) {
                break;
            }
            if (result.error != 0 || result.bytes == 0) {
                streamEndedLocked(connection);
                return;
            }
            if (!state.receivedFirstBytes) {
                state.receivedFirstBytes = true;
                if (!credentials) {
                    violationLocked(connection, "ACCEPT came without credentials.");
                    return;
                }
                state.serviceCredentials = std::move(credentials);
            }
            state.reader.commit(result.bytes);
            auto body = state.reader.next();
            if (!body) {
                violationLocked(connection, body.error().message);
                return;
            }
            if (!*body) {
                continue;
            }
            auto message = wire::decodeBody(**body, state.reader.takeTail());
            const auto* accept = message ? std::get_if<wire::Accept>(&*message) : nullptr;
            if (accept == nullptr || accept->version != wire::protocolVersion) {
                violationLocked(connection, "The service's first message is not ACCEPT.");
                return;
            }
            acceptedByServiceLocked(connection);
            return;
        }
        startReadLocked(connection);
    }

    static void acceptedByServiceLocked(Connection& connection)
    {
        State& state = *connection.m_state;
        state.phase = Phase::Verifying;
        PeerCredentials credentials = std::move(*state.serviceCredentials);
        state.serviceCredentials.reset();
        if (credentials.uid != ::geteuid()) {
            invalidateLocked(
                connection,
                invalidError("The service " + state.serviceName + " runs as another user."),
                Close::Silent);
            return;
        }
        if (auto completed = completePeerPidfd(credentials, state.socket.native_handle());
            !completed) {
            invalidateLocked(connection, invalidError(completed.error().message), Close::Silent);
            return;
        }
        auto code = codesign::ProcessCode::forPidfd(credentials.pidfd.release());
        if (!code) {
            invalidateLocked(connection, invalidError(code.error().message), Close::Silent);
            return;
        }
        state.peerPid = credentials.pid;
        state.peerUid = credentials.uid;
        state.peerCode = std::make_shared<const codesign::ProcessCode>(std::move(*code));
        verifyPeerLocked(connection, [](Connection& verified) { connectedLocked(verified); });
    }

    // Checks the peer against the requirement on a thread of its own (it reads the executable,
    // which may be large or slow: no other peer's check and nothing of the pool waits for it),
    // then continues with `next` under the lock, unless the connection moved on meanwhile.
    static void verifyPeerLocked(Connection& connection, void (*next)(Connection&))
    {
        State& state = *connection.m_state;
        if (!state.requirement) {
            next(connection);
            return;
        }
        auto self = selfOf(connection);
        const auto generation = state.generation;
        auto check = [self, generation, next, requirement = *state.requirement,
                      code = state.peerCode] {
            State& current = *self->m_state;
            const auto movedOn = [&] {
                return current.generation != generation || current.phase != Phase::Verifying;
            };
            VerifiedPeerHandler verifiedPeer;
            {
                // A connection invalidated while the check waited for a thread is not
                // checked at all.
                std::lock_guard lock(current.mutex);
                if (movedOn()) {
                    return;
                }
                verifiedPeer = std::move(current.verifiedPeerHandler);
            }
            if (!beginCodeCheck()) {
                std::lock_guard lock(current.mutex);
                if (!movedOn()) {
                    invalidateLocked(*self, invalidError("The process is exiting."), Close::Silent);
                }
                return;
            }
            // The signature that satisfied the requirement is the one the handler is given.
            auto checked = code->signingInformation(requirement);
            endCodeCheck();
            const bool admitted = checked && (!verifiedPeer || verifiedPeer(*checked));
            std::lock_guard lock(current.mutex);
            if (movedOn()) {
                return;
            }
            if (!checked) {
                invalidateLocked(*self,
                                 invalidError("The peer does not satisfy the code-signing "
                                              "requirement: " +
                                              checked.error().message),
                                 Close::Silent);
                return;
            }
            if (!admitted) {
                invalidateLocked(*self, invalidError("The service refused the peer's signature."),
                                 Close::Silent);
                return;
            }
            next(*self);
        };
        if (!state.runtime.runOnThreadOfItsOwn(std::move(check))) {
            invalidateLocked(connection,
                             invalidError("The peer cannot be checked now (no thread is free)."),
                             Close::Silent);
        }
    }

    static void connectedLocked(Connection& connection)
    {
        State& state = *connection.m_state;
        state.phase = Phase::Connected;
        state.everConnected = true;
        state.handshakeTimer.cancel();
        setReceiveCredentials(state.socket.native_handle(), false);
        flushLocked(connection);
        const auto generation = state.generation;
        processFramesLocked(connection);
        if (state.generation == generation) {
            startReadLocked(connection);
        }
    }

    static void processFramesLocked(Connection& connection)
    {
        State& state = *connection.m_state;
        const auto generation = state.generation;
        if (!readsInPhase(state.phase) || state.phase == Phase::AwaitingAccept) {
            return;
        }
        // Every complete frame is decoded (copied out of the reader) before anything is
        // queued, so that on an open connection the next read can be started first: while this
        // thread runs the handlers, another one can take what the peer sends next.
        std::vector<std::pair<wire::Message, std::size_t>> messages;
        std::optional<std::string> broken;
        for (;;) {
            auto body = state.reader.next();
            if (!body) {
                broken = body.error().message;
                break;
            }
            if (!*body) {
                break;
            }
            auto tail = state.reader.takeTail();
            const std::size_t size = (*body)->size() + tail.size();
            auto message = wire::decodeBody(**body, std::move(tail));
            if (!message) {
                broken = message.error().message;
                break;
            }
            messages.emplace_back(std::move(*message), size);
        }
        if (state.phase == Phase::Connected && !broken) {
            startReadLocked(connection);
        }
        for (auto& [message, size] : messages) {
            if (state.generation != generation || !readsInPhase(state.phase)) {
                return;
            }
            dispatchLocked(connection, std::move(message), size);
        }
        if (broken && state.generation == generation) {
            violationLocked(connection, *broken);
        }
    }

    static void noteInboundLocked(State& state, std::size_t size)
    {
        const std::size_t pending = state.pendingInboundBytes.fetch_add(size) + size;
        if (pending > state.options.maximumPendingInboundBytes) {
            state.readPaused = true;
            state.readPausedHint = true;
        }
    }

    // Runs on the handler queue after each delivered message; takes the lock only to resume
    // reading.
    static void inboundHandled(const std::shared_ptr<Connection>& self, std::size_t size)
    {
        State& state = *self->m_state;
        state.pendingInboundBytes.fetch_sub(size);
        if (!state.readPausedHint) {
            return;
        }
        std::lock_guard lock(state.mutex);
        if (state.readPaused &&
            state.pendingInboundBytes <= state.options.maximumPendingInboundBytes / 2) {
            state.readPaused = false;
            state.readPausedHint = false;
            const auto generation = state.generation;
            endsAloneWithoutMemory(*self, [&] {
                processFramesLocked(*self);
                if (state.generation == generation) {
                    startReadLocked(*self);
                }
            });
        }
    }

    // Service side: counts the client's work in its standing (nothing on a client's side).
    static void addWork(State& state, std::int64_t count)
    {
        if (state.standing) {
            state.standing->addWork(count);
        }
    }

    static void dispatchLocked(Connection& connection, wire::Message message, std::size_t size)
    {
        State& state = *connection.m_state;
        if (state.phase != Phase::Connected) {
            violationLocked(connection, "A message arrived before the handshake finished.");
            return;
        }
        if (state.standing) {
            state.standing->markActive();
        }
        if (auto* incoming = std::get_if<wire::Call>(&message)) {
            dispatchCallLocked(connection, std::move(*incoming), size);
        } else if (auto* reply = std::get_if<wire::Reply>(&message)) {
            auto found = state.pending.find(reply->sequence);
            if (reply->sequence == 0 || found == state.pending.end()) {
                violationLocked(connection, "A reply answers no outstanding call.");
                return;
            }
            if (!argumentsMatch(found->second.replyTypes, reply->arguments)) {
                violationLocked(connection, "A reply does not match its declaration.");
                return;
            }
            auto answered = std::move(found->second);
            state.pending.erase(found);
            noteInboundLocked(state, size);
            // The call awaited ends once its reply has been handled.
            postHandler(state, [self = selfOf(connection), onReply = std::move(answered.onReply),
                                arguments = std::move(reply->arguments), size]() mutable {
                if (onReply) {
                    onReply(std::move(arguments));
                }
                inboundHandled(self, size);
                if (auto& standing = self->m_state->standing) {
                    standing->addWork(-1);
                }
            });
        } else if (auto* dropped = std::get_if<wire::ReplyDropped>(&message)) {
            auto found = state.pending.find(dropped->sequence);
            if (dropped->sequence == 0 || found == state.pending.end()) {
                violationLocked(connection, "A dropped reply names no outstanding call.");
                return;
            }
            auto unanswered = std::move(found->second);
            state.pending.erase(found);
            addWork(state, -1);
            postCallFailure(state, std::move(unanswered),
                            Error{"reply_dropped", "The peer did not answer the message."});
        } else if (auto* invalidate = std::get_if<wire::Invalidate>(&message)) {
            (void)invalidate;
            invalidateLocked(connection, invalidError("The peer invalidated the connection."),
                             Close::Silent);
        } else {
            violationLocked(connection, "ACCEPT or HELLO arrived on an open connection.");
        }
    }

    static void dispatchCallLocked(Connection& connection, wire::Call call, std::size_t size)
    {
        State& state = *connection.m_state;
        const Selector* selector =
            state.exportedInterface ? state.exportedInterface->selector(call.selector) : nullptr;
        if (selector == nullptr || !state.exportedObject) {
            violationLocked(connection, "A message names a selector that is not exported.");
            return;
        }
        const bool expectsReply = call.sequence != 0;
        if (expectsReply != selector->reply.has_value()) {
            violationLocked(connection, "A message does not match its selector's reply.");
            return;
        }
        if (!argumentsMatch(selector->arguments, call.arguments)) {
            violationLocked(connection, "A message does not match its declaration.");
            return;
        }
        Reply reply;
        if (expectsReply) {
            reply = Reply(connection.weak_from_this(), call.sequence, state.generation,
                          *selector->reply);
        }
        noteInboundLocked(state, size);
        // Work until it has been handled, and until its reply is given or dropped.
        addWork(state, expectsReply ? 2 : 1);
        postHandler(state, [self = selfOf(connection), object = state.exportedObject,
                            name = std::move(call.selector), arguments = std::move(call.arguments),
                            reply = std::move(reply), size]() mutable {
            object->handleMessage(name, std::move(arguments), std::move(reply));
            inboundHandled(self, size);
            if (auto& standing = self->m_state->standing) {
                standing->addWork(-1);
            }
        });
    }

    static void armHandshakeTimer(Connection& connection)
    {
        State& state = *connection.m_state;
        auto self = selfOf(connection);
        const auto generation = state.generation;
        state.handshakeTimer.expires_at(state.handshakeDeadline);
        state.handshakeTimer.async_wait([self, generation](const boost::system::error_code& error) {
            if (error) {
                return;
            }
            State& current = *self->m_state;
            std::lock_guard lock(current.mutex);
            if (current.generation != generation || current.phase == Phase::Connected ||
                current.phase == Phase::Invalidated || current.phase == Phase::Idle) {
                return;
            }
            invalidateLocked(*self, invalidError("The connection did not open in time."),
                             Close::Silent);
        });
    }

    static Result<ServiceEndpoint> resolveEndpoint(const State& state)
    {
        if (state.target == Connection::Target::MachService) {
            return machServiceEndpoint(state.serviceName, state.options.launchServices != nullptr
                                                              ? *state.options.launchServices
                                                              : noLaunchServices());
        }
        auto program = runningExecutable();
        if (!program) {
            return program.error();
        }
        auto bundle = containingAppBundle(*program);
        if (!bundle) {
            return Error{"not_in_app_bundle",
                         "This program is not inside an app bundle, so it cannot reach the "
                         "service " +
                             state.serviceName + "."};
        }
        return appServiceEndpoint(state.serviceName, *bundle);
    }

    static void startConnectLocked(Connection& connection)
    {
        State& state = *connection.m_state;
        state.phase = Phase::Connecting;
        ++state.generation;
        state.handshakeDeadline = std::chrono::steady_clock::now() + state.options.handshakeTimeout;
        state.acceptRetries = 0;
        armHandshakeTimer(connection);
        postConnectLocked(connection, Attempt::First);
    }

    enum class Attempt
    {
        First,
        Retry,
    };

    static void postConnectLocked(Connection& connection, Attempt attempt)
    {
        State& state = *connection.m_state;
        auto self = selfOf(connection);
        const auto generation = state.generation;
        // Connecting may take the launch lock and spawn the service: not under our lock.
        boost::asio::post(state.runtime.ioContext(), [self, generation, attempt] {
            State& current = *self->m_state;
            auto endpoint = resolveEndpoint(current);
            Runtime* runtime = &current.runtime;
            auto adopt = [runtime](UniqueFd pidfd) { runtime->adoptChild(std::move(pidfd)); };
            auto fd = !endpoint ? Result<UniqueFd>(endpoint.error())
                      : attempt == Attempt::First
                          ? connectToService(*endpoint, current.options.launch, adopt)
                          : reconnectToService(*endpoint, current.options.launch, adopt);
            std::lock_guard lock(current.mutex);
            if (current.generation != generation || current.phase != Phase::Connecting) {
                return;
            }
            if (!fd) {
                invalidateLocked(*self, invalidError(fd.error().message), Close::Silent);
                return;
            }
            boost::system::error_code error;
            current.socket.assign(stream_protocol(), fd->get(), error);
            if (error) {
                invalidateLocked(*self, invalidError("Could not use the socket."), Close::Silent);
                return;
            }
            (void)fd->release();
            current.launchedOnDemand = endpoint->launch.has_value();
            current.phase = Phase::AwaitingAccept;
            auto hello = wire::encodeFrame(wire::Hello{wire::protocolVersion, current.serviceName});
            iovec buffer{hello->data(), hello->size()};
            const IoResult sent = sendSome(current.socket.native_handle(), {&buffer, 1});
            if (sent.error != 0 || sent.bytes != hello->size()) {
                streamEndedLocked(*self);
                return;
            }
            startReadLocked(*self);
        });
    }

    // The stream ended before ACCEPT. Nothing of the queue has gone out yet and the calls stay
    // pending, so connecting again is invisible to the user; a service that is not launched on
    // demand, or that keeps closing (a refusal looks the same), is given up as before.
    static bool retryBeforeAcceptLocked(Connection& connection)
    {
        State& state = *connection.m_state;
        if (state.target == Connection::Target::Accepted || !state.launchedOnDemand ||
            state.acceptRetries >= maximumAcceptRetries) {
            return false;
        }
        auto queue = std::exchange(state.queue, {});
        const std::size_t queuedBytes = state.queuedBytes;
        closeSocketLocked(state);
        state.queue = std::move(queue);
        state.queuedBytes = queuedBytes;
        state.phase = Phase::Connecting;
        armHandshakeTimer(connection);
        // An instance on its way out may still hold the listening socket for a moment.
        state.retryTimer.expires_after(firstAcceptRetryPause * (1u << state.acceptRetries));
        ++state.acceptRetries;
        auto self = selfOf(connection);
        const auto generation = state.generation;
        state.retryTimer.async_wait([self, generation](const boost::system::error_code& error) {
            if (error) {
                return;
            }
            State& current = *self->m_state;
            std::lock_guard lock(current.mutex);
            if (current.generation == generation && current.phase == Phase::Connecting) {
                postConnectLocked(*self, Attempt::Retry);
            }
        });
        return true;
    }

    static void sendAcceptLocked(Connection& connection)
    {
        State& state = *connection.m_state;
        auto frame = wire::encodeFrame(wire::Accept{});
        // The first bytes of a fresh socket: they fit its send buffer at once.
        const IoResult sent = sendWithCredentials(state.socket.native_handle(), *frame);
        if (sent.error != 0 || sent.bytes != frame->size()) {
            invalidateLocked(connection, invalidError("Could not accept the client."),
                             Close::Silent);
            return;
        }
        state.phase = Phase::Connected;
        state.everConnected = true;
        state.handshakeTimer.cancel();
        // Released under our lock: its owner settles the count later, on its own.
        state.admission.reset();
        if (state.standing) {
            state.standing->markActive();
            state.standing->connected = true;
            if (state.introductionTimeout.count() > 0 &&
                state.standing->introduction == Introduction::Awaited) {
                armIntroductionTimer(connection);
            }
        }
        flushLocked(connection);
        startReadLocked(connection);
    }

    // The handshake timer is free once ACCEPT is out: it now bounds the wait for the client's
    // introduction.
    static void armIntroductionTimer(Connection& connection)
    {
        State& state = *connection.m_state;
        auto self = selfOf(connection);
        const auto generation = state.generation;
        state.handshakeTimer.expires_after(state.introductionTimeout);
        state.handshakeTimer.async_wait([self, generation](const boost::system::error_code& error) {
            if (error) {
                return;
            }
            State& current = *self->m_state;
            std::lock_guard lock(current.mutex);
            if (current.generation != generation || current.phase != Phase::Connected ||
                current.standing->introduction != Introduction::Awaited) {
                return;
            }
            invalidateLocked(*self, invalidError("The client did not introduce itself in time."),
                             Close::Silent);
        });
    }

    static void verifiedLocked(Connection& connection)
    {
        State& state = *connection.m_state;
        state.phase = Phase::Verified;
        if (state.resumed) {
            sendAcceptLocked(connection);
        }
    }
};

// ---------------------------------------------------------------------------------------------

Connection::Connection(Runtime& runtime, Target target, std::string serviceName,
                       ConnectionOptions options)
    : m_state(std::make_unique<State>(runtime, target, std::move(serviceName), std::move(options)))
{
    m_state->owner = this;
}

Connection::~Connection() = default;

std::shared_ptr<Connection> Connection::toService(std::string_view serviceName,
                                                  ConnectionOptions options)
{
    Runtime& runtime = options.runtime != nullptr ? *options.runtime : Runtime::shared();
    return std::shared_ptr<Connection>(
        new Connection(runtime, Target::AppService, std::string(serviceName), std::move(options)));
}

std::shared_ptr<Connection> Connection::toMachService(std::string_view machServiceName,
                                                      ConnectionOptions options)
{
    Runtime& runtime = options.runtime != nullptr ? *options.runtime : Runtime::shared();
    return std::shared_ptr<Connection>(new Connection(
        runtime, Target::MachService, std::string(machServiceName), std::move(options)));
}

std::shared_ptr<Connection> Connection::accepted(Runtime& runtime, std::string serviceName,
                                                 ConnectionOptions options, UniqueFd fd,
                                                 PeerCredentials peer, Admission admission)
{
    auto code = codesign::ProcessCode::forPidfd(peer.pidfd.release());
    if (!code) {
        return nullptr;
    }
    options.runtime = &runtime;
    std::shared_ptr<Connection> connection;
    try {
        connection.reset(
            new Connection(runtime, Target::Accepted, std::move(serviceName), std::move(options)));
    } catch (const std::exception&) {
        // No thread (or no memory) to serve it: the client is refused, the service goes on.
        return nullptr;
    }
    State& state = *connection->m_state;
    std::lock_guard lock(state.mutex);
    boost::system::error_code error;
    state.socket.assign(stream_protocol(), fd.get(), error);
    if (error) {
        return nullptr;
    }
    (void)fd.release();
    state.peerPid = peer.pid;
    state.peerUid = peer.uid;
    state.peerCode = std::make_shared<const codesign::ProcessCode>(std::move(*code));
    state.activity = std::move(admission.activity);
    state.admission.emplace(std::move(admission.slot));
    state.standing = std::move(admission.standing);
    state.introductionTimeout = admission.introductionTimeout;
    // The client has said HELLO (the listener read it): the delegate decides next.
    state.phase = Phase::AwaitingDecision;
    ++state.generation;
    state.handshakeDeadline = admission.deadline;
    ConnectionMachine::armHandshakeTimer(*connection);
    return connection;
}

void Connection::decide(bool accept)
{
    std::lock_guard lock(m_state->mutex);
    if (m_state->phase != Phase::AwaitingDecision) {
        return;
    }
    if (!accept) {
        // A refused client hears nothing and none of the handlers the delegate may have set
        // runs.
        m_state->phase = Phase::Invalidated;
        m_state->invalidation = invalidError("The service refused the connection.");
        ConnectionMachine::closeSocketLocked(*m_state);
        ConnectionMachine::postRelease(shared_from_this());
        return;
    }
    m_state->phase = Phase::Verifying;
    ConnectionMachine::verifyPeerLocked(
        *this, [](Connection& verified) { ConnectionMachine::verifiedLocked(verified); });
}

void Connection::evictUnanswered()
{
    std::lock_guard lock(m_state->mutex);
    switch (m_state->phase) {
    case Phase::AwaitingDecision:
        // Not yet seen by the delegate: it never will be, and hears nothing, as when refused.
        m_state->phase = Phase::Invalidated;
        m_state->invalidation = invalidError("The client waited too long to be answered.");
        ConnectionMachine::closeSocketLocked(*m_state);
        ConnectionMachine::postRelease(shared_from_this());
        return;
    case Phase::Verifying:
    case Phase::Verified:
        ConnectionMachine::invalidateLocked(
            *this, invalidError("The client waited too long to be answered."), Close::Silent);
        return;
    default:
        return;
    }
}

bool Connection::evictIdle()
{
    std::lock_guard lock(m_state->mutex);
    State& state = *m_state;
    if (state.phase != Phase::Connected || !state.standing || state.standing->work > 0) {
        return false;
    }
    // Silently: a client that sees the end of the stream connects again with its next message,
    // where INVALIDATE would end it for good.
    ConnectionMachine::invalidateLocked(
        *this, invalidError("The client was idle and made room for another."), Close::Silent);
    return true;
}

bool Connection::peerHasLeft() const
{
    std::lock_guard lock(m_state->mutex);
    if (m_state->phase != Phase::Connected || !m_state->socket.is_open()) {
        return true;
    }
    pollfd entry{m_state->socket.native_handle(), POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) < 0 || (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void Connection::setIntroduction(Introduction introduction)
{
    std::lock_guard lock(m_state->mutex);
    State& state = *m_state;
    if (!state.standing) {
        return;
    }
    // Only forward: a second handshake that is refused leaves a client as it stood.
    auto current = state.standing->introduction.load();
    while (current < introduction &&
           !state.standing->introduction.compare_exchange_weak(current, introduction)) {
    }
    if (introduction != Introduction::Awaited && state.phase == Phase::Connected) {
        state.handshakeTimer.cancel();
    }
}

void Connection::setRemoteInterface(const Interface& interface)
{
    auto shared = std::make_shared<const Interface>(interface);
    std::lock_guard lock(m_state->mutex);
    m_state->remoteInterface = std::move(shared);
}

void Connection::setExportedInterface(const Interface& interface)
{
    auto shared = std::make_shared<const Interface>(interface);
    std::lock_guard lock(m_state->mutex);
    m_state->exportedInterface = std::move(shared);
}

void Connection::setExportedObject(std::shared_ptr<ExportedObject> object)
{
    std::unique_lock lock(m_state->mutex);
    if (m_state->phase != Phase::Invalidated) {
        std::swap(m_state->exportedObject, object);
    }
    lock.unlock();
    // The previous object is released here, outside the lock.
}

void Connection::setInterruptionHandler(ConnectionHandler handler)
{
    std::unique_lock lock(m_state->mutex);
    if (m_state->phase != Phase::Invalidated) {
        std::swap(m_state->interruptionHandler, handler);
    }
    lock.unlock();
}

void Connection::setInvalidationHandler(ConnectionHandler handler)
{
    std::unique_lock lock(m_state->mutex);
    if (m_state->phase != Phase::Invalidated) {
        std::swap(m_state->invalidationHandler, handler);
    }
    lock.unlock();
}

void Connection::setVerifiedPeerHandler(VerifiedPeerHandler handler)
{
    std::unique_lock lock(m_state->mutex);
    if (m_state->phase != Phase::Invalidated) {
        std::swap(m_state->verifiedPeerHandler, handler);
    }
    lock.unlock();
}

Result<void> Connection::setCodeSigningRequirement(std::string_view requirement)
{
    auto compiled = codesign::Requirement::compile(requirement);
    if (!compiled) {
        return compiled.error();
    }
    std::lock_guard lock(m_state->mutex);
    m_state->requirement = std::move(*compiled);
    return {};
}

void Connection::resume()
{
    std::lock_guard lock(m_state->mutex);
    if (m_state->resumed || m_state->phase == Phase::Invalidated) {
        return;
    }
    m_state->resumed = true;
    if (m_state->target == Target::Accepted) {
        if (m_state->phase == Phase::Verified) {
            ConnectionMachine::sendAcceptLocked(*this);
        }
    } else if (m_state->phase == Phase::Idle && !m_state->queue.empty()) {
        ConnectionMachine::startConnectLocked(*this);
    }
}

void Connection::invalidate()
{
    std::lock_guard lock(m_state->mutex);
    ConnectionMachine::invalidateLocked(*this, invalidError("The connection was invalidated."),
                                        Close::Flush);
}

RemoteProxy Connection::remoteProxy(ErrorHandler errorHandler)
{
    return RemoteProxy(shared_from_this(), std::move(errorHandler));
}

const std::string& Connection::serviceName() const
{
    return m_state->serviceName;
}

pid_t Connection::processIdentifier() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->peerPid;
}

bool Connection::hasConnected() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->everConnected;
}

uid_t Connection::effectiveUserIdentifier() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->peerUid;
}

std::shared_ptr<const codesign::ProcessCode> Connection::peerCode() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->peerCode;
}

bool Connection::remoteConformsTo(const Interface& interface) const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->remoteInterface && *m_state->remoteInterface == interface;
}

void Connection::submit(std::string_view selectorName, Arguments arguments, ReplyHandler onReply,
                        bool expectsReply, std::shared_ptr<const ErrorHandler> onError)
{
    std::lock_guard lock(m_state->mutex);
    State& state = *m_state;
    auto fail = [&](Error error) {
        ConnectionMachine::postError(state, onError, std::move(error));
    };
    if (state.phase == Phase::Invalidated) {
        fail(state.invalidation);
        return;
    }
    if (!state.remoteInterface) {
        fail(Error{"interface_missing", "The connection has no remote interface."});
        return;
    }
    const Selector* selector = state.remoteInterface->selector(std::string(selectorName));
    if (selector == nullptr || selector->reply.has_value() != expectsReply) {
        fail(Error{"selector_unknown",
                   "The remote interface has no " +
                       std::string(expectsReply ? "selector with a reply" : "one-way selector") +
                       " named " + std::string(selectorName) + "."});
        return;
    }
    if (!argumentsMatch(selector->arguments, arguments)) {
        fail(Error{"arguments_invalid", "The arguments do not match " + selector->name + "."});
        return;
    }
    const std::uint64_t sequence = expectsReply ? state.nextSequence++ : 0;
    auto frame = wire::encodeFrameParts(wire::Call{sequence, selector->name, std::move(arguments)});
    if (!frame) {
        fail(frame.error());
        return;
    }
    if (expectsReply) {
        state.pending.emplace(sequence, PendingCall{std::move(onReply), onError, *selector->reply});
        ConnectionMachine::addWork(state, 1);
    }
    ConnectionMachine::enqueueLocked(*this, Outbound{std::move(frame->head), 0, sequence,
                                                     expectsReply ? nullptr : onError,
                                                     std::move(frame->tail)});
    if (state.target != Target::Accepted && state.phase == Phase::Idle && state.resumed) {
        ConnectionMachine::startConnectLocked(*this);
    }
}

Result<void> Connection::answer(std::uint64_t sequence, std::uint64_t generation,
                                Arguments arguments)
{
    std::lock_guard lock(m_state->mutex);
    State& state = *m_state;
    if (state.phase != Phase::Connected || state.generation != generation) {
        return invalidError("The connection that carried the call has ended.");
    }
    ConnectionMachine::addWork(state, -1);
    auto frame = wire::encodeFrameParts(wire::Reply{sequence, std::move(arguments)});
    if (!frame) {
        // The caller must not wait for an answer that cannot be sent.
        if (auto dropped = wire::encodeFrame(wire::ReplyDropped{sequence})) {
            ConnectionMachine::enqueueLocked(*this, Outbound{std::move(*dropped), 0, 0, nullptr});
        }
        return frame.error();
    }
    ConnectionMachine::enqueueLocked(
        *this, Outbound{std::move(frame->head), 0, 0, nullptr, std::move(frame->tail)});
    return {};
}

void Connection::dropReply(std::uint64_t sequence, std::uint64_t generation)
{
    std::lock_guard lock(m_state->mutex);
    State& state = *m_state;
    if (state.phase != Phase::Connected || state.generation != generation) {
        return;
    }
    ConnectionMachine::addWork(state, -1);
    if (auto frame = wire::encodeFrame(wire::ReplyDropped{sequence})) {
        ConnectionMachine::enqueueLocked(*this, Outbound{std::move(*frame), 0, 0, nullptr});
    }
}

} // namespace quorvel::ipc
