#include "platform/ipc/Listener.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/ipc/AdmissionSlot.h"
#include "platform/ipc/Message.h"
#include "platform/ipc/Runtime.h"
#include "platform/ipc/ServiceDirectory.h"
#include "platform/ipc/ServiceLauncher.h"
#include "platform/ipc/UnixSocket.h"

namespace quorvel::ipc {

namespace {

// Only a name that is gone counts as gone: a name we cannot examine may still be reached.
bool socketNameRemains(const ServiceEndpoint& endpoint)
{
    struct stat status
    {
    };
    return ::lstat(endpoint.socketPath.c_str(), &status) == 0 || errno != ENOENT;
}

using boost::asio::local::stream_protocol;
using foundation::Error;
using foundation::Result;

constexpr int inheritedListenerFd = 3;
constexpr auto acceptRetryPause = std::chrono::milliseconds(100);
// How long a client must have waited unanswered before a newcomer may take its place: a client
// whose HELLO is on its way when a burst fills every place is not the one to make room.
constexpr auto waitBeforeEviction = std::chrono::milliseconds(1000);
// Clients accepted in one pass at most, so that a program that keeps connecting cannot hold the
// listener; the rest are taken on the next pass, after what waits for the listener meanwhile (a
// real client's HELLO, the delegate's answer). A pass holds the listener's lock, and a crowd
// that reconnects as fast as it is turned away keeps it passing: short passes are what keep
// the owner's clients in reach (bench_admission).
constexpr int acceptsPerPass = 32;
// A newcomer accepted without its whole HELLO while every place is held may wait this long,
// outside the places, for the rest of it; at most this many at once.
constexpr auto probationLimit = std::chrono::milliseconds(100);
constexpr std::size_t maximumOnProbation = 256;

// Whether a client's first bytes, those read already (`read`) followed by those waiting in its
// socket, hold a whole HELLO frame. Only that makes a client one that has spoken: a part of one
// is what a client that means to hold a place without being served sends.
bool holdsWholeHello(int fd, std::string_view read)
{
    std::array<char, wire::frameHeaderBytes + wire::maximumHelloBodyBytes> bytes{};
    if (read.size() > bytes.size()) {
        return false;
    }
    std::copy(read.begin(), read.end(), bytes.begin());
    const ssize_t waiting = ::recv(fd, bytes.data() + read.size(), bytes.size() - read.size(),
                                   MSG_PEEK | MSG_DONTWAIT);
    const std::size_t total = read.size() + (waiting > 0 ? std::size_t(waiting) : 0);
    auto hello = wire::decodeGreeting(std::string_view(bytes.data(), total));
    return hello && *hello;
}

bool intOption(int fd, int name, int expected)
{
    int value = 0;
    socklen_t length = sizeof(value);
    return ::getsockopt(fd, SOL_SOCKET, name, &value, &length) == 0 && value == expected;
}

// The socket a launcher passed, when it is exactly the one this service should serve.
std::optional<UniqueFd> takeInheritedSocket(const ServiceEndpoint& endpoint)
{
    static std::atomic<bool> taken{false};
    const char* count = std::getenv("LISTEN_FDS");
    if (count == nullptr || std::string_view(count) != "1") {
        return std::nullopt;
    }
    const int fd = inheritedListenerFd;
    if (!intOption(fd, SO_ACCEPTCONN, 1) || !intOption(fd, SO_DOMAIN, AF_UNIX) ||
        !intOption(fd, SO_TYPE, SOCK_STREAM)) {
        return std::nullopt;
    }
    sockaddr_un address{};
    socklen_t length = sizeof(address);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        length <= offsetof(sockaddr_un, sun_path)) {
        return std::nullopt;
    }
    const std::string_view bound(
        address.sun_path, ::strnlen(address.sun_path, length - offsetof(sockaddr_un, sun_path)));
    if (bound != endpoint.socketPath.native() || taken.exchange(true)) {
        return std::nullopt;
    }
    // Inherited without close-on-exec (dup2 clears it) and blocking.
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || flags < 0 ||
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        return std::nullopt;
    }
    return UniqueFd(fd);
}

} // namespace

// A client accepted and not yet answered, whatever it waits for (its HELLO, the delegate, its
// signature check), in the listener's list of places.
struct Listener::Waiting
{
    std::chrono::steady_clock::time_point since;
    // Ends the client unanswered; called with the listener's mutex held.
    std::function<void()> evict;
    // Whether it has sent nothing at all yet (no HELLO, not even in its socket's buffer);
    // called with the listener's mutex held. Empty once it is past HELLO.
    std::function<bool()> silent;
    bool gone = false;
    std::list<std::shared_ptr<Waiting>>::iterator entry;
};

// A client that has not said HELLO yet: read on the pool, into a buffer no larger than a
// HELLO, under the listener's mutex.
struct Listener::Greeting
{
    explicit Greeting(boost::asio::io_context& context) : socket(context), timer(context) {}

    stream_protocol::socket socket;
    boost::asio::steady_timer timer;
    PeerCredentials peer;
    std::chrono::steady_clock::time_point deadline;
    std::shared_ptr<void> activity;
    std::optional<AdmissionSlot> slot;
    std::shared_ptr<Waiting> place;
    std::array<char, wire::frameHeaderBytes + wire::maximumHelloBodyBytes> received{};
    std::size_t filled = 0;
    char peek = 0;
    bool ended = false;
    // Accepted while every place was held, without a place of its own: it gets one if it
    // speaks soon (a real client's HELLO is on its way), else it is closed.
    bool probation = false;
    std::list<std::shared_ptr<Greeting>>::iterator entry;
};

struct Listener::State
{
    State(Runtime& runtimeIn, ServiceEndpoint endpointIn, ListenerOptions optionsIn,
          bool launchedOnDemandIn)
        : runtime(runtimeIn), endpoint(std::move(endpointIn)), options(std::move(optionsIn)),
          launchedOnDemand(launchedOnDemandIn),
          delegateStrand(boost::asio::make_strand(runtime.ioContext())),
          acceptor(runtime.ioContext()), retryTimer(runtime.ioContext()),
          idleTimer(runtime.ioContext())
    {}

    Runtime& runtime;
    const ServiceEndpoint endpoint;
    const ListenerOptions options;
    const bool launchedOnDemand;
    boost::asio::strand<boost::asio::io_context::executor_type> delegateStrand;

    std::mutex mutex; // guards everything below
    stream_protocol::acceptor acceptor;
    boost::asio::steady_timer retryTimer;
    std::shared_ptr<ListenerDelegate> delegate;
    bool resumed = false;
    bool invalidated = false;
    bool waitInFlight = false;
    bool retryScheduled = false;

    // Clients not yet said HELLO; and every client not yet answered, oldest first.
    std::list<std::shared_ptr<Greeting>> greetings;
    std::list<std::shared_ptr<Waiting>> waiting;
    std::size_t onProbation = 0;
    // Clients from accept to their end, by process, and in all.
    std::map<pid_t, std::size_t> clientsByProcess;
    std::size_t clients = 0;

    // Connections from accept until released, and activity the service holds.
    std::size_t activity = 0;
    boost::asio::steady_timer idleTimer;
    // Changes whenever activity begins, so that a timer armed before is recognised as stale.
    std::uint64_t idleGeneration = 0;
};

Listener::Listener(Runtime& runtime, ServiceEndpoint endpoint, ListenerOptions options, UniqueFd fd,
                   bool launchedOnDemand)
    : m_state(std::make_unique<State>(runtime, std::move(endpoint), std::move(options),
                                      launchedOnDemand))
{
    boost::system::error_code error;
    m_state->acceptor.assign(stream_protocol(), fd.get(), error);
    if (!error) {
        (void)fd.release();
    }
}

Listener::~Listener() = default;

Result<std::shared_ptr<Listener>> Listener::serviceListener(ListenerOptions options)
{
    auto program = runningExecutable();
    if (!program) {
        return program.error();
    }
    auto endpoint = embeddedServiceEndpoint(*program);
    if (!endpoint) {
        return endpoint.error();
    }
    return listen(*endpoint, std::move(options));
}

Result<std::shared_ptr<Listener>> Listener::machService(std::string_view name,
                                                        ListenerOptions options)
{
    auto endpoint = machServiceEndpoint(name, noLaunchServices());
    if (!endpoint) {
        return endpoint.error();
    }
    return listen(*endpoint, std::move(options));
}

Result<std::shared_ptr<Listener>> Listener::listen(const ServiceEndpoint& endpoint,
                                                   ListenerOptions options)
{
    Runtime& runtime = options.runtime != nullptr ? *options.runtime : Runtime::shared();
    options.connection.runtime = &runtime;
    UniqueFd fd;
    bool launchedOnDemand = false;
    if (auto inherited = takeInheritedSocket(endpoint)) {
        fd = std::move(*inherited);
        launchedOnDemand = true;
        // The launcher cannot set it for us (spawning has no such step), and whatever it had
        // (0000 from a careless shell) must not decide who may read what the service writes.
        ::umask(S_IRWXG | S_IRWXO);
    } else {
        auto bound = bindServiceSocket(endpoint, options.bind);
        if (!bound) {
            return bound.error();
        }
        fd = std::move(*bound);
    }
    std::shared_ptr<Listener> listener(
        new Listener(runtime, endpoint, std::move(options), std::move(fd), launchedOnDemand));
    if (!listener->m_state->acceptor.is_open()) {
        return Error{"listen_failed", "Could not use the service socket."};
    }
    return listener;
}

void Listener::setDelegate(std::shared_ptr<ListenerDelegate> delegate)
{
    std::unique_lock lock(m_state->mutex);
    std::swap(m_state->delegate, delegate);
    lock.unlock();
}

void Listener::resume()
{
    std::lock_guard lock(m_state->mutex);
    if (m_state->resumed || m_state->invalidated) {
        return;
    }
    m_state->resumed = true;
    armAcceptLocked();
    armIdleTimerLocked();
}

void Listener::invalidate()
{
    std::shared_ptr<ListenerDelegate> delegate;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->invalidated) {
            return;
        }
        m_state->invalidated = true;
        boost::system::error_code ignored;
        m_state->acceptor.close(ignored);
        m_state->retryTimer.cancel();
        m_state->idleTimer.cancel();
        delegate = std::move(m_state->delegate);
        while (!m_state->greetings.empty()) {
            endGreetingLocked(*m_state->greetings.front());
        }
    }
}

const std::string& Listener::serviceName() const
{
    return m_state->endpoint.serviceName;
}

bool Listener::launchedOnDemand() const
{
    return m_state->launchedOnDemand;
}

std::shared_ptr<void> Listener::beginActivity()
{
    std::lock_guard lock(m_state->mutex);
    return beginActivityLocked();
}

std::shared_ptr<void> Listener::beginActivityLocked()
{
    State& state = *m_state;
    ++state.activity;
    ++state.idleGeneration;
    state.idleTimer.cancel();
    // The token may be released under a lock of ours (a connection that fails while it is
    // being accepted) or after the listener is gone: the count is settled later, on the
    // runtime's pool, and only while the listener lives.
    std::weak_ptr<Listener> weak = weak_from_this();
    return std::shared_ptr<void>(nullptr, [weak](void*) {
        if (auto listener = weak.lock()) {
            boost::asio::post(listener->m_state->runtime.ioContext(),
                              [listener] { listener->endActivity(); });
        }
    });
}

bool Listener::withinShareLocked(int fd) const
{
    const State& state = *m_state;
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof(credentials) || credentials.uid != ::geteuid()) {
        return false;
    }
    if (state.clients >= state.options.maximumClients) {
        return false;
    }
    const auto found = state.clientsByProcess.find(credentials.pid);
    return found == state.clientsByProcess.end() ||
           found->second < state.options.maximumClientsPerProcess;
}

std::shared_ptr<void> Listener::clientTokenLocked(pid_t pid, std::shared_ptr<void> activity)
{
    State& state = *m_state;
    ++state.clients;
    ++state.clientsByProcess[pid];
    // Released with the client, like the activity it carries: settled later, on the pool.
    std::weak_ptr<Listener> weak = weak_from_this();
    return std::shared_ptr<void>(nullptr, [weak, pid, activity = std::move(activity)](void*) {
        if (auto listener = weak.lock()) {
            boost::asio::post(listener->m_state->runtime.ioContext(), [listener, pid] {
                std::lock_guard lock(listener->m_state->mutex);
                State& held = *listener->m_state;
                --held.clients;
                if (auto found = held.clientsByProcess.find(pid);
                    found != held.clientsByProcess.end() && --found->second == 0) {
                    held.clientsByProcess.erase(found);
                }
                // A client of that process may wait in the backlog.
                listener->acceptPendingLocked();
            });
        }
    });
}

void Listener::endActivity()
{
    std::lock_guard lock(m_state->mutex);
    --m_state->activity;
    armIdleTimerLocked();
}

void Listener::armIdleTimerLocked()
{
    State& state = *m_state;
    if (!state.options.idleExit || !state.launchedOnDemand || !state.resumed || state.invalidated ||
        state.activity > 0) {
        return;
    }
    const std::uint64_t generation = ++state.idleGeneration;
    state.idleTimer.expires_after(state.options.idleExit->after);
    state.idleTimer.async_wait(
        [self = shared_from_this(), generation](const boost::system::error_code& error) {
            if (error) {
                return;
            }
            // Taking the launch lock may wait: it holds one thread of the pool, never a lock.
            self->leaveIfStillIdle(generation);
        });
}

void Listener::leaveIfStillIdle(std::uint64_t generation)
{
    State& state = *m_state;
    {
        std::lock_guard lock(state.mutex);
        if (generation != state.idleGeneration || state.invalidated || state.activity > 0) {
            return;
        }
    }
    // With the lock held no client launches or reconnects, so what we see next is final.
    auto launchLock = takeLaunchLock(state.endpoint, state.options.bind.timeout);
    std::unique_lock lock(state.mutex);
    if (generation != state.idleGeneration || state.invalidated || state.activity > 0) {
        return;
    }
    if (!launchLock && socketNameRemains(state.endpoint)) {
        // A client holds it while it launches or connects again: look again later.
        armIdleTimerLocked();
        return;
    }
    // Without its socket's name (its folder removed, say) no client can reach this instance
    // again and nothing is left to coordinate with: it leaves without the lock.
    acceptPendingLocked();
    if (state.activity > 0 || state.invalidated) {
        return;
    }
    // A client that connected after that accept is reset by the close, before ACCEPT: it
    // connects again once we are gone and the lock is free, launching a new instance.
    state.invalidated = true;
    boost::system::error_code ignored;
    state.acceptor.close(ignored);
    state.retryTimer.cancel();
    auto exit = state.options.idleExit->exit;
    lock.unlock();
    if (exit) {
        exit();
    } else {
        ::_exit(0);
    }
}

void Listener::armAcceptLocked()
{
    State& state = *m_state;
    if (state.invalidated || state.waitInFlight) {
        return;
    }
    acceptPendingLocked();
    if (state.invalidated || state.retryScheduled) {
        return;
    }
    state.waitInFlight = true;
    state.acceptor.async_wait(stream_protocol::acceptor::wait_read,
                              [self = shared_from_this()](const boost::system::error_code& error) {
                                  std::lock_guard lock(self->m_state->mutex);
                                  self->m_state->waitInFlight = false;
                                  if (!error) {
                                      self->armAcceptLocked();
                                  }
                              });
    // The reactor reports readiness once, when it changes: a client that arrived before the
    // wait was queued is taken now, or it would wait for the next one.
    acceptPendingLocked();
}

void Listener::acceptPendingLocked()
{
    State& state = *m_state;
    for (int accepted = 0; !state.invalidated; ++accepted) {
        if (accepted == acceptsPerPass) {
            lookAgainLocked(std::chrono::steady_clock::now());
            return;
        }
        const bool full = state.waiting.size() >= state.options.maximumWaitingClients;
        if (full && !state.waiting.empty() && oldestSilentLocked() == nullptr) {
            // Every place is held by a client that has spoken. The next clients wait in the
            // kernel's backlog, rather than being closed (a burst of real clients would lose
            // some), until a place frees or the one that has waited longest has waited long
            // enough to make room.
            const auto evictable = state.waiting.front()->since + waitBeforeEviction;
            if (std::chrono::steady_clock::now() < evictable) {
                lookAgainLocked(evictable);
                return;
            }
        }
        const int result = acceptConnection(state.acceptor.native_handle());
        if (result < 0) {
            const int error = -result;
            if (error == EINTR || error == ECONNABORTED) {
                continue;
            }
            if (error != EAGAIN && error != EWOULDBLOCK) {
                // Out of descriptors or memory: the waiting client is not reported again, so
                // look once more a little later.
                lookAgainLocked(std::chrono::steady_clock::now() + acceptRetryPause);
            }
            return;
        }
        UniqueFd fd(result);
        // Another user's peer is turned away before anything else looks at it, and so is a
        // client past its process's share or past all that the service keeps: by the
        // credentials the kernel recorded at connect, the cheapest look there is, since a
        // program refused its share reconnects at once, as often as it likes.
        if (!withinShareLocked(fd.get())) {
            continue;
        }
        // From here on the kernel records the sender of every byte (Connection checks it).
        passSenderCredentials(fd.get());
        auto peer = acceptedPeer(fd.get());
        if (!peer || peer->uid != ::geteuid()) {
            continue;
        }
        bool onProbation = false;
        if (full && !makeRoomLocked(holdsWholeHello(fd.get(), {}))) {
            // One more client without its whole HELLO while every place is held, the silent
            // ones among them only just arrived. It waits a moment outside the places for its
            // HELLO (a real client may not have sent it yet) or, when too many already do, is
            // closed: either way the clients behind it in the backlog are reached at once.
            if (state.onProbation >= maximumOnProbation) {
                continue;
            }
            onProbation = true;
        }
        try {
            greetLocked(std::move(fd), std::move(*peer), onProbation);
        } catch (const std::exception&) {
            // Out of memory for one more client: it is refused, the others are served.
        }
    }
}

void Listener::lookAgainLocked(std::chrono::steady_clock::time_point when)
{
    State& state = *m_state;
    if (state.retryScheduled) {
        return;
    }
    state.retryScheduled = true;
    state.retryTimer.expires_at(when);
    state.retryTimer.async_wait(
        [self = shared_from_this()](const boost::system::error_code& timerError) {
            std::lock_guard lock(self->m_state->mutex);
            self->m_state->retryScheduled = false;
            if (!timerError) {
                // One pass: arming a wait makes one itself.
                if (self->m_state->waitInFlight) {
                    self->acceptPendingLocked();
                } else {
                    self->armAcceptLocked();
                }
            }
        });
}

AdmissionSlot Listener::takeAdmissionSlotLocked(std::shared_ptr<Waiting> place)
{
    State& state = *m_state;
    place->since = std::chrono::steady_clock::now();
    place->entry = state.waiting.insert(state.waiting.end(), place);
    // Released under a connection's lock or after the listener is gone, like an activity.
    std::weak_ptr<Listener> weak = weak_from_this();
    return AdmissionSlot([weak, place] {
        if (auto listener = weak.lock()) {
            boost::asio::post(listener->m_state->runtime.ioContext(), [listener, place] {
                std::lock_guard lock(listener->m_state->mutex);
                listener->forgetWaitingLocked(*place);
                // A client may wait in the backlog for this place.
                listener->acceptPendingLocked();
            });
        }
    });
}

void Listener::forgetWaitingLocked(Waiting& place)
{
    if (!place.gone) {
        place.gone = true;
        place.evict = nullptr;
        place.silent = nullptr;
        m_state->waiting.erase(place.entry);
    }
}

std::shared_ptr<Listener::Waiting> Listener::oldestSilentLocked()
{
    for (const auto& place : m_state->waiting) {
        if (place->silent && place->silent()) {
            return place;
        }
    }
    return nullptr;
}

bool Listener::makeRoomLocked(bool newcomerHasSpoken)
{
    // A silent client makes room first: at once for a newcomer that has spoken, after a
    // second for another silent one. Else the one that has waited longest (a second at least,
    // as acceptPendingLocked saw before accepting).
    auto chosen = oldestSilentLocked();
    const auto now = std::chrono::steady_clock::now();
    if (chosen && !newcomerHasSpoken && now < chosen->since + waitBeforeEviction) {
        return false;
    }
    if (!chosen) {
        if (m_state->waiting.empty() ||
            now < m_state->waiting.front()->since + waitBeforeEviction) {
            return false;
        }
        chosen = m_state->waiting.front();
    }
    auto evict = std::move(chosen->evict);
    // Its place is free from now on, whenever its slot is given back.
    forgetWaitingLocked(*chosen);
    if (evict) {
        evict();
    }
    return true;
}

void Listener::greetLocked(UniqueFd fd, PeerCredentials peer, bool onProbation)
{
    State& state = *m_state;
    auto greeting = std::make_shared<Greeting>(state.runtime.ioContext());
    boost::system::error_code error;
    greeting->socket.assign(stream_protocol(), fd.get(), error);
    if (error) {
        return;
    }
    (void)fd.release();
    greeting->peer = std::move(peer);
    greeting->deadline =
        std::chrono::steady_clock::now() + state.options.connection.handshakeTimeout;
    greeting->activity = clientTokenLocked(greeting->peer.pid, beginActivityLocked());
    greeting->probation = onProbation;
    if (onProbation) {
        ++state.onProbation;
    } else {
        placeGreetingLocked(greeting);
    }
    greeting->entry = state.greetings.insert(state.greetings.end(), greeting);
    endGreetingAtLocked(greeting, onProbation ? std::chrono::steady_clock::now() + probationLimit
                                              : greeting->deadline);
    readGreetingLocked(greeting);
}

void Listener::endGreetingAtLocked(const std::shared_ptr<Greeting>& greeting,
                                   std::chrono::steady_clock::time_point when)
{
    // Replaces the wait armed before, whose handler then sees it cancelled.
    greeting->timer.expires_at(when);
    greeting->timer.async_wait(
        [self = shared_from_this(), greeting](const boost::system::error_code& timerError) {
            if (timerError) {
                return;
            }
            std::lock_guard lock(self->m_state->mutex);
            self->endGreetingLocked(*greeting);
        });
}

void Listener::placeGreetingLocked(const std::shared_ptr<Greeting>& greeting)
{
    greeting->place = std::make_shared<Waiting>();
    greeting->slot.emplace(takeAdmissionSlotLocked(greeting->place));
    std::weak_ptr<Greeting> weakGreeting = greeting;
    greeting->place->evict = [this, weakGreeting] {
        if (auto held = weakGreeting.lock()) {
            endGreetingLocked(*held);
        }
    };
    // Silent until its whole HELLO is there: a client that sent part of one and stopped makes
    // room as one that sent nothing does.
    greeting->place->silent = [weakGreeting] {
        auto held = weakGreeting.lock();
        return held && !held->ended &&
               !holdsWholeHello(held->socket.native_handle(),
                                std::string_view(held->received.data(), held->filled));
    };
}

void Listener::readGreetingLocked(const std::shared_ptr<Greeting>& greeting)
{
    // A peek, not a bare wait: it also sees bytes that arrived before it was queued (the
    // reactor reports readiness only when it changes), and consumes nothing.
    greeting->socket.async_receive(
        boost::asio::buffer(&greeting->peek, 1), stream_protocol::socket::message_peek,
        [self = shared_from_this(), greeting](const boost::system::error_code& error, std::size_t) {
            if (error) {
                std::lock_guard lock(self->m_state->mutex);
                self->endGreetingLocked(*greeting);
                return;
            }
            self->onGreetingReadable(greeting);
        });
}

void Listener::endGreetingLocked(Greeting& greeting)
{
    if (greeting.ended) {
        return;
    }
    greeting.ended = true;
    if (std::exchange(greeting.probation, false)) {
        --m_state->onProbation;
    }
    boost::system::error_code ignored;
    greeting.socket.close(ignored);
    greeting.timer.cancel();
    m_state->greetings.erase(greeting.entry);
    // The slot and the activity go with the last handler that holds the greeting.
}

void Listener::onGreetingReadable(const std::shared_ptr<Greeting>& greeting)
{
    State& state = *m_state;
    std::lock_guard lock(state.mutex);
    if (greeting->ended) {
        return;
    }
    std::optional<PeerCredentials> sender;
    const std::span<char> space(greeting->received.data() + greeting->filled,
                                greeting->received.size() - greeting->filled);
    const IoResult result = receiveSome(greeting->socket.native_handle(), space, &sender);
    if (result.error == EAGAIN || result.error == EINTR) {
        readGreetingLocked(greeting);
        return;
    }
    if (result.error != 0 || result.bytes == 0 || !sender || sender->pid != greeting->peer.pid) {
        endGreetingLocked(*greeting);
        return;
    }
    greeting->filled += result.bytes;
    auto hello =
        wire::decodeGreeting(std::string_view(greeting->received.data(), greeting->filled));
    if (hello && !*hello) {
        readGreetingLocked(greeting);
        return;
    }
    if (!hello || (*hello)->version != wire::protocolVersion ||
        (*hello)->serviceName != state.endpoint.serviceName) {
        endGreetingLocked(*greeting);
        return;
    }
    if (greeting->probation) {
        // Its whole HELLO came in its moment of probation: it takes a place if one is free or
        // can be made, as a newcomer whose HELLO is there does.
        if (state.waiting.size() >= state.options.maximumWaitingClients && !makeRoomLocked(true)) {
            endGreetingLocked(*greeting);
            return;
        }
        greeting->probation = false;
        --state.onProbation;
        placeGreetingLocked(greeting);
    }
    boost::system::error_code error;
    UniqueFd fd(greeting->socket.release(error));
    endGreetingLocked(*greeting);
    if (error || !fd) {
        return;
    }
    std::weak_ptr<Listener> weak = weak_from_this();
    auto connection =
        Connection::accepted(state.runtime, state.endpoint.serviceName, state.options.connection,
                             std::move(fd), std::move(greeting->peer),
                             Connection::Admission{std::move(greeting->activity),
                                                   std::move(*greeting->slot), greeting->deadline},
                             [weak](std::shared_ptr<Connection> heard) {
                                 if (auto listener = weak.lock()) {
                                     listener->decide(heard);
                                 } else {
                                     heard->decide(false);
                                 }
                             });
    greeting->slot.reset();
    if (connection && !greeting->place->gone) {
        // Past HELLO it still holds its place until it is answered, and a client left waiting
        // for the delegate or for its signature check makes room like a silent one.
        greeting->place->silent = nullptr;
        greeting->place->evict = [weakConnection = std::weak_ptr<Connection>(connection)] {
            if (auto held = weakConnection.lock()) {
                held->evictUnanswered();
            }
        };
    }
}

void Listener::decide(const std::shared_ptr<Connection>& connection)
{
    boost::asio::post(m_state->delegateStrand, [self = shared_from_this(), connection] {
        std::shared_ptr<ListenerDelegate> delegate;
        {
            std::lock_guard lock(self->m_state->mutex);
            if (!self->m_state->invalidated) {
                delegate = self->m_state->delegate;
            }
        }
        const bool accept = delegate && delegate->shouldAcceptNewConnection(connection);
        connection->decide(accept);
    });
}

} // namespace quorvel::ipc
