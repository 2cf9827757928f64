#include "platform/ipc/Listener.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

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
#include "platform/ipc/ClientStanding.h"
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
// Clients accepted in one pass at most, so that a program that keeps connecting cannot hold a
// thread of the pool; the rest are taken on the next pass, after what waits for the pool
// meanwhile (a real client's HELLO, the delegate's answer). A crowd that reconnects as fast as
// it is turned away keeps the listener passing: short passes are what keep the owner's clients
// in reach (bench_admission).
constexpr int acceptsPerPass = 32;
// How many idle clients a full service tries at most to make room for one newcomer: one that is
// chosen may have been given work meanwhile, and then the next is tried.
constexpr int evictionTries = 8;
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
    const ssize_t waiting =
        ::recv(fd, bytes.data() + read.size(), bytes.size() - read.size(), MSG_PEEK | MSG_DONTWAIT);
    const std::size_t total = read.size() + (waiting > 0 ? std::size_t(waiting) : 0);
    auto hello = wire::decodeGreeting(std::string_view(bytes.data(), total));
    return hello && *hello;
}

// The user and process that connected, as the kernel recorded them at connect.
std::optional<ucred> connectedPeer(int fd)
{
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof(credentials)) {
        return std::nullopt;
    }
    return credentials;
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
    // Past HELLO and on its way through the delegate and its check, counted for its process
    // until its place is given back.
    bool admitting = false;
    pid_t pid = 0;
};

// A client from accept to its end, counted for its process and in all while `counted`; once past
// HELLO, `connection` is its connection, and `standing` tells whether it may make room.
struct Listener::Client
{
    pid_t pid = 0;
    std::shared_ptr<ClientStanding> standing = std::make_shared<ClientStanding>();
    std::weak_ptr<Connection> connection;
    bool counted = true;
    std::list<std::shared_ptr<Client>>::iterator entry;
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
    std::shared_ptr<Client> client;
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
    // A pass takes clients from the backlog, outside the lock; one at a time. While one runs,
    // the acceptor stays open (its descriptor is in use without the lock): whoever invalidates
    // leaves the closing to the pass.
    bool accepting = false;

    // Clients not yet said HELLO; and every client not yet answered, oldest first.
    std::list<std::shared_ptr<Greeting>> greetings;
    std::list<std::shared_ptr<Waiting>> waiting;
    std::size_t onProbation = 0;
    // Clients past HELLO and not yet answered, by process, and those of the process that wait
    // for their turn, in the order their HELLO came.
    struct Admitting
    {
        std::size_t count = 0;
        std::deque<std::weak_ptr<Greeting>> parked;
    };
    std::map<pid_t, Admitting> admittingByProcess;
    // Clients from accept to their end: those counted, by process and in all; and each of them,
    // also by process (counted or on its way out).
    struct ProcessClients
    {
        std::size_t counted = 0;
        std::vector<Client*> clients;
    };
    std::map<pid_t, ProcessClients> clientsByProcess;
    std::size_t clients = 0;
    std::list<std::shared_ptr<Client>> clientList;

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
    startAcceptPassLocked();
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
        closeAcceptorLocked();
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

bool Listener::withinProcessShareLocked(pid_t pid) const
{
    const State& state = *m_state;
    const auto found = state.clientsByProcess.find(pid);
    return found == state.clientsByProcess.end() ||
           found->second.counted < state.options.maximumClientsPerProcess;
}

std::shared_ptr<void> Listener::clientTokenLocked(const std::shared_ptr<Client>& client,
                                                  std::shared_ptr<void> activity)
{
    State& state = *m_state;
    ++state.clients;
    auto& ofProcess = state.clientsByProcess[client->pid];
    ++ofProcess.counted;
    ofProcess.clients.push_back(client.get());
    client->entry = state.clientList.insert(state.clientList.end(), client);
    // Released with the client, like the activity it carries: settled later, on the pool.
    std::weak_ptr<Listener> weak = weak_from_this();
    return std::shared_ptr<void>(nullptr, [weak, client, activity = std::move(activity)](void*) {
        if (auto listener = weak.lock()) {
            boost::asio::post(listener->m_state->runtime.ioContext(), [listener, client] {
                std::lock_guard lock(listener->m_state->mutex);
                listener->forgetClientLocked(*client);
                // A client of that process may wait in the backlog.
                listener->startAcceptPassLocked();
            });
        }
    });
}

void Listener::uncountClientLocked(Client& client)
{
    State& state = *m_state;
    if (!std::exchange(client.counted, false)) {
        return;
    }
    --state.clients;
    --state.clientsByProcess[client.pid].counted;
}

void Listener::forgetClientLocked(Client& client)
{
    State& state = *m_state;
    uncountClientLocked(client);
    if (auto found = state.clientsByProcess.find(client.pid);
        found != state.clientsByProcess.end()) {
        std::erase(found->second.clients, &client);
        if (found->second.clients.empty()) {
            state.clientsByProcess.erase(found);
        }
    }
    state.clientList.erase(client.entry);
}

bool Listener::holdsIdlePlaceWhileFullLocked(pid_t pid) const
{
    const State& state = *m_state;
    const auto found = state.clientsByProcess.find(pid);
    if (state.clients < state.options.maximumClients || found == state.clientsByProcess.end()) {
        return false;
    }
    for (const Client* client : found->second.clients) {
        const ClientStanding& standing = *client->standing;
        if (!client->counted || !standing.connected || standing.work > 0 ||
            standing.introduction == Introduction::Completed) {
            continue;
        }
        // A client that has hung up holds nothing: its end is on its way.
        if (auto connection = client->connection.lock(); connection && !connection->peerHasLeft()) {
            return true;
        }
    }
    return false;
}

std::shared_ptr<Listener::Client> Listener::idleClientToMakeRoomLocked(
    pid_t newcomer, std::span<const Client* const> passedOver) const
{
    // The client idle longest of the process that holds the most places makes room, whatever it
    // did before, so that a program holding many idle places gives one up before one that holds
    // a few (the owner's command holds one). Only a process that would still hold at least as
    // many places as the newcomer's does gives one up: otherwise two programs of equal shares
    // would take each other's places back and forth for as long as they reconnect. Between
    // shares one apart (a newcomer of a program of one place, the others holding one each) the
    // client must have been idle a while, which bounds such a round to one place a client per
    // second.
    const State& state = *m_state;
    const auto newcomerFound = state.clientsByProcess.find(newcomer);
    const std::size_t own =
        newcomerFound == state.clientsByProcess.end() ? 0 : newcomerFound->second.counted;
    const auto idleEnough =
        (std::chrono::steady_clock::now() - waitBeforeEviction).time_since_epoch().count();
    const Client* chosen = nullptr;
    std::size_t chosenPlaces = 0;
    std::chrono::steady_clock::rep chosenIdleSince = 0;
    for (const auto& [pid, process] : state.clientsByProcess) {
        if (pid == newcomer || process.counted <= own || process.counted < chosenPlaces) {
            continue;
        }
        for (const Client* client : process.clients) {
            const ClientStanding& standing = *client->standing;
            if (!client->counted || !standing.connected || standing.work > 0 ||
                std::find(passedOver.begin(), passedOver.end(), client) != passedOver.end()) {
                continue;
            }
            const auto idleSince = standing.idleSince.load(std::memory_order_relaxed);
            if (process.counted == own + 1 && idleSince > idleEnough) {
                continue;
            }
            if (!chosen || process.counted > chosenPlaces || idleSince < chosenIdleSince) {
                chosen = client;
                chosenPlaces = process.counted;
                chosenIdleSince = idleSince;
            }
        }
    }
    return chosen ? *chosen->entry : nullptr;
}

bool Listener::makeRoomAmongClientsLocked(pid_t newcomer)
{
    // A client at work never makes room; one chosen from a stale reading is passed over once
    // its connection says it has work after all.
    std::vector<const Client*> tried;
    for (int attempt = 0; attempt < evictionTries; ++attempt) {
        auto chosen = idleClientToMakeRoomLocked(newcomer, tried);
        if (!chosen) {
            return false;
        }
        tried.push_back(chosen.get());
        auto connection = chosen->connection.lock();
        if (connection && connection->evictIdle()) {
            // Its place is free from now on, whenever its token is given back.
            uncountClientLocked(*chosen);
            return true;
        }
    }
    return false;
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
    if (state.accepting) {
        // A pass takes a client now: it is served, and the service stays.
        armIdleTimerLocked();
        return;
    }
    // Whoever is already waiting is taken, and served.
    state.accepting = true;
    lock.unlock();
    runAcceptPass();
    lock.lock();
    if (state.accepting) {
        // Another pass began meanwhile: it may be taking a client.
        armIdleTimerLocked();
        return;
    }
    if (state.activity > 0 || state.invalidated) {
        return;
    }
    // A client that connected after that pass is reset by the close, before ACCEPT: it
    // connects again once we are gone and the lock is free, launching a new instance.
    state.invalidated = true;
    closeAcceptorLocked();
    state.retryTimer.cancel();
    auto exit = state.options.idleExit->exit;
    lock.unlock();
    if (exit) {
        exit();
    } else {
        ::_exit(0);
    }
}

void Listener::closeAcceptorLocked()
{
    // A pass in flight uses the descriptor without the lock; it closes the acceptor as it ends.
    if (!m_state->accepting) {
        boost::system::error_code ignored;
        m_state->acceptor.close(ignored);
    }
}

void Listener::startAcceptPassLocked()
{
    State& state = *m_state;
    if (state.accepting || state.invalidated || !state.resumed) {
        return;
    }
    state.accepting = true;
    boost::asio::post(state.runtime.ioContext(),
                      [self = shared_from_this()] { self->runAcceptPass(); });
}

void Listener::endAcceptPassLocked()
{
    State& state = *m_state;
    state.accepting = false;
    if (state.invalidated) {
        closeAcceptorLocked();
    }
}

void Listener::armWaitLocked()
{
    State& state = *m_state;
    state.waitInFlight = true;
    state.acceptor.async_wait(stream_protocol::acceptor::wait_read,
                              [self = shared_from_this()](const boost::system::error_code& error) {
                                  State& current = *self->m_state;
                                  {
                                      std::lock_guard lock(current.mutex);
                                      current.waitInFlight = false;
                                      if (error || current.accepting || current.invalidated) {
                                          // A pass in flight sees the client itself.
                                          return;
                                      }
                                      current.accepting = true;
                                  }
                                  self->runAcceptPass();
                              });
}

void Listener::runAcceptPass()
{
    // Accepting and learning who connected (credentials, pidfd, a peek at its first bytes) are
    // system calls, made here without the lock: only the decisions that need the listener's
    // state take it, one client at a time, in the order the backlog gave them. Everything that
    // waits for the lock meanwhile (a real client's HELLO, a place given back) is served between
    // two clients, never after a whole pass.
    State& state = *m_state;
    const int listening = state.acceptor.native_handle();
    for (int accepted = 0;; ++accepted) {
        bool full = false;
        {
            std::lock_guard lock(state.mutex);
            if (state.invalidated) {
                endAcceptPassLocked();
                return;
            }
            if (accepted == acceptsPerPass) {
                // The next pass is queued behind what waits for the pool meanwhile.
                endAcceptPassLocked();
                startAcceptPassLocked();
                return;
            }
            full = state.waiting.size() >= state.options.maximumWaitingClients;
            if (full && !state.waiting.empty() && oldestSilentLocked() == nullptr) {
                // Every place is held by a client that has spoken. The next clients wait in the
                // kernel's backlog, rather than being closed (a burst of real clients would lose
                // some), until a place frees or the one that has waited longest has waited long
                // enough to make room.
                const auto evictable = state.waiting.front()->since + waitBeforeEviction;
                if (std::chrono::steady_clock::now() < evictable) {
                    lookAgainLocked(evictable);
                    endAcceptPassLocked();
                    return;
                }
            }
        }
        const int result = acceptConnection(listening);
        if (result < 0) {
            const int error = -result;
            if (error == EINTR || error == ECONNABORTED) {
                continue;
            }
            std::lock_guard lock(state.mutex);
            if (error == EAGAIN || error == EWOULDBLOCK) {
                // The reactor reports readiness once, when it changes: a client that arrived
                // before the wait was queued is taken by one more look after queuing it.
                if (!state.waitInFlight && !state.invalidated) {
                    armWaitLocked();
                    continue;
                }
            } else {
                // Out of descriptors or memory: the waiting client is not reported again, so
                // look once more a little later.
                lookAgainLocked(std::chrono::steady_clock::now() + acceptRetryPause);
            }
            endAcceptPassLocked();
            return;
        }
        UniqueFd fd(result);
        // Another user's peer is turned away before anything else looks at it, and so is a
        // client past its process's share: by the credentials the kernel recorded at connect,
        // the cheapest look there is, since a program refused its share reconnects at once, as
        // often as it likes.
        const auto connected = connectedPeer(fd.get());
        if (!connected || connected->uid != ::geteuid()) {
            continue;
        }
        {
            std::lock_guard lock(state.mutex);
            if (!withinProcessShareLocked(connected->pid) ||
                holdsIdlePlaceWhileFullLocked(connected->pid) ||
                (state.clients >= state.options.maximumClients &&
                 !idleClientToMakeRoomLocked(connected->pid, {}))) {
                continue;
            }
        }
        // From here on the kernel records the sender of every byte (Connection checks it).
        passSenderCredentials(fd.get());
        enlargeSendBuffer(fd.get());
        auto peer = acceptedPeer(fd.get());
        if (!peer || peer->uid != ::geteuid()) {
            continue;
        }
        std::optional<bool> spoken;
        if (full) {
            spoken = holdsWholeHello(fd.get(), {});
        }
        std::lock_guard lock(state.mutex);
        try {
            admitLocked(fd, *peer, spoken);
        } catch (const std::exception&) {
            // Out of memory for one more client: it is refused, the others are served.
        }
        // A client not admitted is closed here, with the lock held only for a close.
    }
}

void Listener::admitLocked(UniqueFd& fd, PeerCredentials& peer, std::optional<bool> spoken)
{
    State& state = *m_state;
    if (state.invalidated || !withinProcessShareLocked(peer.pid)) {
        return;
    }
    // Past all that the service keeps, a newcomer takes the place of an answered client that
    // carries no work (made below, once the newcomer is sure to be kept); with none, it is closed.
    const bool serviceFull = state.clients >= state.options.maximumClients;
    if (serviceFull &&
        (holdsIdlePlaceWhileFullLocked(peer.pid) || !idleClientToMakeRoomLocked(peer.pid, {}))) {
        return;
    }
    bool onProbation = false;
    if (state.waiting.size() >= state.options.maximumWaitingClients) {
        if (!spoken) {
            spoken = holdsWholeHello(fd.get(), {});
        }
        if (!makeRoomLocked(*spoken)) {
            // One more client without its whole HELLO while every place is held, the silent
            // ones among them only just arrived. It waits a moment outside the places for its
            // HELLO (a real client may not have sent it yet) or, when too many already do, is
            // closed: either way the clients behind it in the backlog are reached at once.
            if (state.onProbation >= maximumOnProbation) {
                return;
            }
            onProbation = true;
        }
    }
    if (serviceFull && !makeRoomAmongClientsLocked(peer.pid)) {
        return;
    }
    greetLocked(std::move(fd), std::move(peer), onProbation);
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
            State& current = *self->m_state;
            {
                std::lock_guard lock(current.mutex);
                current.retryScheduled = false;
                if (timerError || current.accepting || current.invalidated) {
                    return;
                }
                current.accepting = true;
            }
            self->runAcceptPass();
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
                if (std::exchange(place->admitting, false)) {
                    listener->endAdmittingLocked(place->pid);
                }
                // A client may wait in the backlog for this place.
                listener->startAcceptPassLocked();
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
    // as runAcceptPass saw before accepting).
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
    greeting->client = std::make_shared<Client>();
    greeting->client->pid = greeting->peer.pid;
    greeting->activity = clientTokenLocked(greeting->client, beginActivityLocked());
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
    std::unique_lock lock(state.mutex);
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
    goOnLocked(greeting, lock, Turn::Asked);
}

void Listener::goOnLocked(const std::shared_ptr<Greeting>& greeting,
                          std::unique_lock<std::mutex>& lock, Turn turn)
{
    State& state = *m_state;
    if (turn == Turn::Asked) {
        auto& admitting = state.admittingByProcess[greeting->peer.pid];
        if (admitting.count >= state.options.maximumAdmittingClientsPerProcess) {
            // Its process has clients before the delegate or in their check already: it waits
            // for their end, so that one program's many connections are admitted one after
            // another and never fill the pool's queue ahead of another program's one.
            admitting.parked.push_back(greeting);
            return;
        }
        ++admitting.count;
    }
    greeting->place->admitting = true;
    greeting->place->pid = greeting->peer.pid;
    boost::system::error_code error;
    UniqueFd fd(greeting->socket.release(error));
    endGreetingLocked(*greeting);
    if (error || !fd) {
        // Its place, given back with its slot, ends its turn.
        return;
    }
    // Chosen to make room before its connection exists, it is ended as soon as that does.
    auto pending = std::make_shared<std::atomic<bool>>(false);
    greeting->place->evict = [pending] { pending->store(true); };
    greeting->place->silent = nullptr;
    lock.unlock();

    // Making a connection starts its thread: not under the lock, which every other client's
    // admission needs meanwhile.
    auto connection = Connection::accepted(
        state.runtime, state.endpoint.serviceName, state.options.connection, std::move(fd),
        std::move(greeting->peer),
        Connection::Admission{std::move(greeting->activity), std::move(*greeting->slot),
                              greeting->deadline, greeting->client->standing,
                              state.options.introductionTimeout});
    greeting->slot.reset();
    if (!connection) {
        return;
    }
    lock.lock();
    greeting->client->connection = connection;
    if (pending->load() || greeting->place->gone) {
        // It was chosen to make room while its connection was being made.
        lock.unlock();
        connection->evictUnanswered();
        return;
    }
    // Past HELLO it still holds its place until it is answered, and a client left waiting for
    // the delegate or for its signature check makes room like a silent one.
    greeting->place->evict = [weakConnection = std::weak_ptr<Connection>(connection)] {
        if (auto held = weakConnection.lock()) {
            held->evictUnanswered();
        }
    };
    lock.unlock();
    decide(connection);
}

void Listener::endAdmittingLocked(pid_t pid)
{
    State& state = *m_state;
    const auto found = state.admittingByProcess.find(pid);
    if (found == state.admittingByProcess.end()) {
        return;
    }
    auto& admitting = found->second;
    // The turn passes to the process's next client whose HELLO is read, which goes on on the
    // pool: making its connection is not done under the lock.
    while (!admitting.parked.empty()) {
        auto next = admitting.parked.front().lock();
        admitting.parked.pop_front();
        if (next && !next->ended) {
            boost::asio::post(state.runtime.ioContext(), [self = shared_from_this(), next, pid] {
                std::unique_lock lock(self->m_state->mutex);
                if (next->ended) {
                    // Ended while its turn came: the turn passes on.
                    self->endAdmittingLocked(pid);
                    return;
                }
                self->goOnLocked(next, lock, Turn::Given);
            });
            return;
        }
    }
    if (--admitting.count == 0) {
        state.admittingByProcess.erase(found);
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
