/*
 * Holds the listening sockets of a core's local services while no core runs, so that a client who
 * connects can cause a core to start and still be served by it. Endpoints arrive from a core's
 * report or from a remembered record, and are bound here once no core has them. An unlent socket
 * is watched, its clients are accepted, and the first one to send bytes makes the owner hear of it
 * through onWaiting. The owner then calls lend, starts the core with those descriptors, calls
 * handedOver once the core has its copies, and coreEnded when that core is gone. The methods
 * ending in Locked expect m_lock held; timer and socket handlers take it themselves and hold the
 * object only weakly.
 */
#include "broker/LocalServiceListeners.h"

#include "broker_protocol/BrokerProtocol.h"
#include "foundation/Json.h"
#include "foundation/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/asio/post.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::broker {

namespace bp = broker_protocol;

namespace {

// A longer list is refused as a whole by localServiceEndpointsFromJson, not cut to this length.
constexpr std::size_t maximumReportedEndpoints = 8;
constexpr int listenBacklog = 511;

// One to 32 ASCII letters. The core is told of its descriptors as "<service>:<fd>,…", so a name
// holding a colon or a comma would break that list apart.
bool isWord(std::string_view text)
{
    return !text.empty() && text.size() <= 32 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

// A socket listening at the endpoint, as the core listens (the wildcard IPv6 address takes IPv4
// clients too); an invalid descriptor and the reason when it cannot.
UniqueFd bindListener(const LocalServiceEndpoint& endpoint, std::string& failure, int& code)
{
    // Stays zero when the host cannot be parsed, so bindLocked does not take that failure for
    // EADDRINUSE and retry an endpoint that can never be bound.
    code = 0;
    sockaddr_storage address{};
    socklen_t length = 0;
    // Both pointers view the same zeroed storage, which is large enough for either family; the
    // parse that succeeds decides which view, length and family are used.
    int family = AF_INET;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (::inet_pton(AF_INET, endpoint.host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(endpoint.port);
        length = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, endpoint.host.c_str(), &v6->sin6_addr) == 1) {
        family = AF_INET6;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(endpoint.port);
        length = sizeof(sockaddr_in6);
    } else {
        failure = "the host is not an IP address";
        return {};
    }
    // Non-blocking because acceptLocked calls accept4 until the queue is empty and must then get
    // EAGAIN instead of stalling the executor. Close-on-exec keeps the socket out of child
    // processes unless it is passed on deliberately.
    UniqueFd socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) {
        code = errno;
        failure = std::strerror(code);
        return {};
    }
    // Without this, connections of the core that just ended, still in TIME_WAIT on the port, could
    // make the bind fail with EADDRINUSE.
    const int on = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6) {
        // "::" gets 0 and so takes IPv4 clients as well; another address such as "::1" gets 1 and
        // is reached over IPv6 alone.
        const int only = endpoint.host == "::" ? 0 : 1;
        ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(socket.get(), listenBacklog) != 0) {
        // errno is saved before anything else runs, since later calls, the closing of the socket
        // among them, may overwrite it.
        code = errno;
        failure = std::strerror(code);
        return {};
    }
    return socket;
}

enum class Heard
{
    spoke,
    silent,
    gone,
};

// Whether a connection's client has sent its first bytes; looked at, not read: they are the
// core's to read.
Heard heard(int fd)
{
    char first = 0;
    // MSG_PEEK leaves the byte in the socket's queue, and MSG_DONTWAIT makes an idle connection
    // answer EAGAIN at once.
    const auto peeked = ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0) {
        return Heard::spoke;
    }
    // A result of 0 is the client's end of stream and counts as gone, as does an error such as
    // ECONNRESET. An interrupted call proves nothing, so it counts as silent and the connection is
    // kept.
    return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
               ? Heard::silent
               : Heard::gone;
}

std::string describe(const LocalServiceEndpoint& endpoint)
{
    const bool v6 = endpoint.host.find(':') != std::string::npos;
    return endpoint.service + " at " + (v6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" +
           std::to_string(endpoint.port);
}

} // namespace

std::optional<std::vector<LocalServiceEndpoint>> reportedLocalServiceEndpoints(
    std::string_view line)
{
    // The envelope is checked before the whole line is parsed, so lines of another type or event
    // are turned away without building a JSON tree.
    const auto fields = bp::scanCoreEnvelope(line);
    if (!fields || fields->type != "event" || fields->event != "localServices.endpoints") {
        return std::nullopt;
    }
    auto parsed = foundation::parseJson(line);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    const auto* payload = parsed->as_object().if_contains("payload");
    const auto* list = payload && payload->is_object()
                           ? payload->as_object().if_contains("endpoints")
                           : nullptr;
    if (!list) {
        return std::nullopt;
    }
    // An empty list is a valid report and gives an empty vector, not nullopt. The two must be kept
    // apart: passed to report, an empty vector lets go of everything held for the data home.
    return localServiceEndpointsFromJson(*list);
}

std::optional<std::vector<LocalServiceEndpoint>> localServiceEndpointsFromJson(
    const boost::json::value& list)
{
    // The list is taken whole or not at all: one bad entry gives nullopt, so a caller never acts
    // on part of a report.
    if (!list.is_array() || list.as_array().size() > maximumReportedEndpoints) {
        return std::nullopt;
    }
    std::vector<LocalServiceEndpoint> endpoints;
    for (const auto& entry : list.as_array()) {
        if (!entry.is_object()) {
            return std::nullopt;
        }
        const auto& object = entry.as_object();
        const auto* service = object.if_contains("service");
        const auto* host = object.if_contains("host");
        const auto* port = object.if_contains("port");
        const auto serviceText = service ? foundation::jsonString(*service) : std::nullopt;
        const auto hostText = host ? foundation::jsonString(*host) : std::nullopt;
        const auto portNumber = port ? foundation::jsonInteger(*port) : std::nullopt;
        // Receives the parsed address merely to test the syntax; an in6_addr has 16 bytes, which
        // also has room for the 4 of an IPv4 address.
        in6_addr ignored{};
        if (!serviceText || !isWord(*serviceText) || !hostText || hostText->size() > 64 ||
            (::inet_pton(AF_INET, std::string(*hostText).c_str(), &ignored) != 1 &&
             ::inet_pton(AF_INET6, std::string(*hostText).c_str(), &ignored) != 1) ||
            !portNumber || *portNumber < 1 || *portNumber > 65535) {
            return std::nullopt;
        }
        // The range check above makes this cast exact; an unchecked 65536 would turn into port 0,
        // which asks the system for an arbitrary port.
        endpoints.push_back({std::string(*serviceText), std::string(*hostText),
                             static_cast<std::uint16_t>(*portNumber)});
    }
    return endpoints;
}

bool isOwnFolder(const std::string& dataHome)
{
    struct stat status
    {
    };
    // lstat judges the path itself, so a symbolic link is refused even when it leads to a folder
    // of this user. A path that does not exist fails too.
    return ::lstat(dataHome.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_uid == ::geteuid();
}

bool isRestorable(const LocalServiceEndpoint& endpoint)
{
    // Ports below 1024 are for the system's own services; a core listens there only when the
    // owner's settings say so, and only its report may say that.
    constexpr std::uint16_t firstUnprivilegedPort = 1024;
    if (endpoint.port < firstUnprivilegedPort) {
        return false;
    }
    in_addr v4{};
    if (::inet_pton(AF_INET, endpoint.host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    // Of the IPv6 addresses "::1" alone passes; the wildcard "::" does not.
    return ::inet_pton(AF_INET6, endpoint.host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::shared_ptr<LocalServiceListeners>
LocalServiceListeners::create(boost::asio::any_io_executor executor, Options options)
{
    // The object must be owned by a shared_ptr from the start, because its handlers are built on
    // weak_from_this.
    return std::shared_ptr<LocalServiceListeners>(
        new LocalServiceListeners(std::move(executor), std::move(options)));
}

LocalServiceListeners::LocalServiceListeners(boost::asio::any_io_executor executor,
                                             Options options)
    : m_executor(executor), m_options(std::move(options)), m_retryTimer(executor),
      m_sweepTimer(executor), m_bindTimer(executor)
{}

LocalServiceListeners::~LocalServiceListeners() = default;

// The list replaces what is held for the data home. Endpoints missing from it are let go together
// with their sockets and connections, while those still named keep their state. The removal has to
// come first, as the loop after it moves endpoints out of the list.
void LocalServiceListeners::report(const std::string& dataHome,
                                   std::vector<LocalServiceEndpoint> endpoints)
{
    std::lock_guard lock(m_lock);
    auto& held = m_held[dataHome];
    std::erase_if(held, [&](const Held& entry) {
        return std::find(endpoints.begin(), endpoints.end(), entry.endpoint) == endpoints.end();
    });
    for (auto& endpoint : endpoints) {
        // Entries added by this loop are searched too, so an endpoint named twice in one report is
        // held once.
        const bool known = std::any_of(held.begin(), held.end(), [&](const Held& entry) {
            return entry.endpoint == endpoint;
        });
        if (!known) {
            // The core listens on it by itself; it is bound here once that core ends.
            held.push_back(Held{std::move(endpoint), nullptr, true, false, {}});
        }
    }
    // The lookup above created the home's entry if it was new. An empty one must not remain, since
    // updateActivityLocked takes any entry in m_held as a reason to stay active.
    if (held.empty()) {
        m_held.erase(dataHome);
    }
    rememberLocked();
    updateActivityLocked();
}

void LocalServiceListeners::restore(HeldLocalServices remembered)
{
    std::lock_guard lock(m_lock);
    for (auto& [dataHome, endpoints] : remembered) {
        if (!isOwnFolder(dataHome)) {
            if (m_options.log) {
                m_options.log("Quorvel local services of data home " + dataHome.substr(0, 200) +
                              " are not held: it is not a folder of this user");
            }
            continue;
        }
        auto& held = m_held[dataHome];
        for (auto& endpoint : endpoints) {
            if (!isRestorable(endpoint)) {
                // A record is only as good as the folder it lies in; a core's report says the
                // same again without that doubt.
                if (m_options.log) {
                    m_options.log("Quorvel local service not held before its core reports it: " +
                                  describe(endpoint));
                }
                continue;
            }
            const bool known = std::any_of(held.begin(), held.end(), [&](const Held& entry) {
                return entry.endpoint == endpoint;
            });
            if (!known) {
                held.push_back(Held{std::move(endpoint), nullptr, false, false, {}});
            }
        }
        // Binds what was just added, and also removes the home's entry again if every endpoint was
        // refused.
        bindLocked(dataHome);
    }
    // Forgetting the last record makes rememberLocked write anew in any case, so endpoints refused
    // or failed above also leave the stored record.
    m_remembered.reset();
    rememberLocked();
    updateActivityLocked();
    watchAllLocked();
}

void LocalServiceListeners::drop(const std::string& dataHome)
{
    std::lock_guard lock(m_lock);
    // Destroying a listening socket resets the connections waiting in its queue.
    m_asked.erase(dataHome);
    // The erased entries own their sockets and connections, so all of them are closed here.
    // Handlers already queued for them find no entry and return.
    if (m_held.erase(dataHome) == 0) {
        return;
    }
    sweepLaterLocked();
    rememberLocked();
    updateActivityLocked();
}

// The descriptors returned stay owned by m_held and are valid only while their entries are there,
// so the caller must have them copied into the core before it calls handedOver or drop. An unknown
// data home gives two empty lists.
LocalServiceListeners::Lent LocalServiceListeners::lend(const std::string& dataHome)
{
    std::lock_guard lock(m_lock);
    Lent lent;
    auto found = m_held.find(dataHome);
    if (found == m_held.end()) {
        return lent;
    }
    for (auto& entry : found->second) {
        // One held elsewhere is the starting core's to try, not this broker's meanwhile.
        entry.lent = true;
        if (!entry.socket) {
            continue;
        }
        if (entry.watching) {
            // The flag is cleared as well as the wait cancelled: a completion already queued can
            // no longer be cancelled and arrives without error, and the handler then stops at the
            // cleared flag instead of accepting a client meant for the core.
            entry.watching = false;
            boost::system::error_code ignored;
            entry.socket->cancel(ignored);
        }
        lent.listeners.push_back({entry.endpoint.service, entry.socket->native_handle()});
        for (auto& connection : entry.connections) {
            // While lent, a connection is neither swept for silence nor counted against the bound
            // of silent ones, as the starting core may already be reading from it.
            connection.lent = true;
            if (connection.waiting) {
                connection.waiting = false;
                boost::system::error_code ignored;
                connection.socket->cancel(ignored);
            }
            lent.connections.push_back(
                {entry.endpoint.service, connection.socket->native_handle()});
        }
    }
    return lent;
}

void LocalServiceListeners::handedOver(const std::string& dataHome)
{
    std::lock_guard lock(m_lock);
    if (auto found = m_held.find(dataHome); found != m_held.end()) {
        // Our copies go: a connection the core closes must end for its client.
        for (auto& entry : found->second) {
            // A connection ends for its client only when the last descriptor to it is closed. The
            // listening sockets are kept and stay marked as lent, so nothing is accepted here
            // while the core runs.
            std::erase_if(entry.connections,
                          [](const Connection& connection) { return connection.lent; });
        }
    }
    sweepLaterLocked();
}

void LocalServiceListeners::coreEnded(const std::string& dataHome, Watch watch)
{
    std::lock_guard lock(m_lock);
    if (auto found = m_held.find(dataHome); found != m_held.end()) {
        for (auto& entry : found->second) {
            // Must be cleared before bindLocked runs, which skips lent entries; endpoints the core
            // had opened by itself are bound here for the first time.
            entry.lent = false;
            // Lent to a core that did not start: still ours, and listened to again.
            for (auto& connection : entry.connections) {
                connection.lent = false;
                if (!connection.spoke) {
                    listenForBytesLocked(dataHome, connection);
                }
            }
        }
        bindLocked(dataHome);
    }
    rememberLocked();
    updateActivityLocked();
    if (watch == Watch::now) {
        // Forgetting who was asked lets a client that is still waiting ask for a core again at
        // once. Otherwise this happens after retryDelay, which keeps a core that fails at each
        // start from being started in a tight loop.
        m_asked.clear();
        watchAllLocked();
    } else {
        retryLaterLocked();
    }
    // Silent connections that are no longer lent count for the sweep again, with the deadline they
    // got when accepted.
    sweepLaterLocked();
}

// Tries each endpoint of the data home that has no socket and is not lent. Afterwards an entry is
// bound, lent or held elsewhere, and the home itself is erased if none remain, so callers must not
// keep references or iterators into it.
void LocalServiceListeners::bindLocked(const std::string& dataHome)
{
    auto found = m_held.find(dataHome);
    if (found == m_held.end()) {
        return;
    }
    auto& held = found->second;
    for (auto& entry : held) {
        if (entry.socket) {
            continue;
        }
        if (entry.lent) {
            continue;
        }
        std::string failure;
        int code = 0;
        auto socket = bindListener(entry.endpoint, failure, code);
        if (!socket) {
            // A port another program holds stays the owner's: it is kept in the record, so that
            // it is held at the next login too, and tried again until it is free.
            const bool heldElsewhere = code == EADDRINUSE;
            // A busy port is logged on the first failed try and not on each retry; the flag from
            // the previous try tells them apart.
            if (m_options.log && !(heldElsewhere && entry.heldElsewhere)) {
                m_options.log("Quorvel local service could not be held: " +
                              describe(entry.endpoint) + ": " + failure +
                              (heldElsewhere ? "; it is tried again until it is free" : ""));
            }
            entry.heldElsewhere = heldElsewhere;
            continue;
        }
        if (entry.heldElsewhere && m_options.log) {
            m_options.log("Quorvel local service held now that it is free: " +
                          describe(entry.endpoint));
        }
        entry.heldElsewhere = false;
        // release passes ownership of the descriptor to the stream_descriptor, which closes it
        // from then on.
        entry.socket = std::make_unique<boost::asio::posix::stream_descriptor>(m_executor,
                                                                               socket.release());
    }
    // What no core tries and is neither bound nor held elsewhere failed for good.
    std::erase_if(held, [](const Held& entry) {
        return !entry.socket && !entry.lent && !entry.heldElsewhere;
    });
    if (held.empty()) {
        m_held.erase(found);
    }
    bindLaterLocked();
}

void LocalServiceListeners::bindLaterLocked()
{
    // One timer serves all data homes. Arming it again would cancel the pending wait and start the
    // delay afresh, so frequent calls could put the retry off without end.
    if (m_bindPending) {
        return;
    }
    const bool waiting = std::any_of(m_held.begin(), m_held.end(), [](const auto& home) {
        return std::any_of(home.second.begin(), home.second.end(), [](const Held& entry) {
            return !entry.socket && !entry.lent;
        });
    });
    if (!waiting) {
        return;
    }
    m_bindPending = true;
    m_bindTimer.expires_after(m_options.heldElsewhereRetryDelay);
    m_bindTimer.async_wait([weak = weak_from_this()](boost::system::error_code error) {
        auto self = weak.lock();
        if (!self || error) {
            return;
        }
        std::lock_guard lock(self->m_lock);
        // Cleared before the binding, so that bindLocked can arm the timer again for ports that
        // are still taken.
        self->m_bindPending = false;
        // The names are copied first because bindLocked may erase a home from m_held, which would
        // invalidate the iterator of a loop over it.
        std::vector<std::string> homes;
        for (const auto& [dataHome, held] : self->m_held) {
            homes.push_back(dataHome);
        }
        for (const auto& dataHome : homes) {
            self->bindLocked(dataHome);
        }
        self->rememberLocked();
        self->updateActivityLocked();
        self->watchAllLocked();
    });
}

void LocalServiceListeners::rememberLocked()
{
    if (!m_options.remember) {
        return;
    }
    // Writes only on a change. The callback runs with m_lock held, and m_remembered is set after
    // it returns, so if it throws, the next call tries again.
    auto held = heldLocked();
    if (m_remembered == held) {
        return;
    }
    m_options.remember(held);
    m_remembered = std::move(held);
}

void LocalServiceListeners::retryLater()
{
    std::lock_guard lock(m_lock);
    retryLaterLocked();
}

void LocalServiceListeners::retryLaterLocked()
{
    // Setting a new expiry cancels the wait before it, whose handler then sees an error and
    // returns; several calls in a row lead to one retry, counted from the last.
    m_retryTimer.expires_after(m_options.retryDelay);
    m_retryTimer.async_wait([weak = weak_from_this()](boost::system::error_code error) {
        auto self = weak.lock();
        if (!self || error) {
            return;
        }
        std::lock_guard lock(self->m_lock);
        self->m_asked.clear();
        self->watchAllLocked();
    });
}

HeldLocalServices LocalServiceListeners::held() const
{
    std::lock_guard lock(m_lock);
    return heldLocked();
}

HeldLocalServices LocalServiceListeners::heldLocked() const
{
    HeldLocalServices endpoints;
    for (const auto& [dataHome, held] : m_held) {
        for (const auto& entry : held) {
            // Endpoints without a socket are included, whether lent or held by another program, so
            // the record does not lose them while they cannot be bound here.
            endpoints[dataHome].push_back(entry.endpoint);
        }
    }
    return endpoints;
}

void LocalServiceListeners::watchAllLocked()
{
    for (auto& [dataHome, held] : m_held) {
        for (auto& entry : held) {
            watchLocked(dataHome, entry);
        }
    }
}

void LocalServiceListeners::watchLocked(const std::string& dataHome, Held& held)
{
    // At most one wait per socket: without the watching test, each call of watchAllLocked would
    // add another.
    if (!held.socket || held.lent || held.watching) {
        return;
    }
    if (hasSpokenLocked(dataHome)) {
        // A client waits: the core is asked for, and the socket's later clients wait in its
        // queue for that core.
        askLocked(dataHome);
        return;
    }
    held.watching = true;
    // The pointer serves the handler only as a mark to find its entry by, and is not dereferenced
    // there. A reference to the entry would not do, since entries move when others are added or
    // removed.
    auto* socket = held.socket.get();
    socket->async_wait(
        boost::asio::posix::stream_descriptor::wait_read,
        [weak = weak_from_this(), dataHome, socket](boost::system::error_code error) {
            auto self = weak.lock();
            if (!self || error) {
                return;
            }
            std::lock_guard lock(self->m_lock);
            auto found = self->m_held.find(dataHome);
            if (found == self->m_held.end()) {
                return;
            }
            auto entry = std::find_if(found->second.begin(), found->second.end(),
                                      [&](const Held& held) { return held.socket.get() == socket; });
            if (entry == found->second.end() || !entry->watching) {
                return;
            }
            entry->watching = false;
            // True means the queue was emptied or this turn's share was used up, and watching goes
            // on. After a failure such as EMFILE the socket would report ready again immediately,
            // so the next look waits for retryDelay.
            if (self->acceptLocked(dataHome, *entry)) {
                self->watchLocked(dataHome, *entry);
            } else {
                self->retryLaterLocked();
            }
            self->sweepLaterLocked();
        });
}

bool LocalServiceListeners::acceptLocked(const std::string& dataHome, Held& held)
{
    // A crowd connecting at once is taken in turns with everything else on the executor.
    constexpr int acceptsPerTurn = 64;
    for (int accepted = 0; accepted < acceptsPerTurn; ++accepted) {
        const int fd = ::accept4(held.socket->native_handle(), nullptr, nullptr,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            // Out of descriptors or memory, the socket stays readable: looked at again later
            // rather than in a loop.
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        // A newcomer past the bound takes the place of the oldest that has still said nothing.
        // Each is looked at first: a crowd accepted in one turn has sent its requests before
        // any wait for them ran, and a client that spoke is never cut for silence.
        auto silent = std::size_t(std::count_if(
            held.connections.begin(), held.connections.end(),
            [](const Connection& connection) { return !connection.spoke && !connection.lent; }));
        // Connections are stored in order of arrival, so this starts with the oldest. With a bound
        // of 2 and A and B silent, newcomer C makes it look at A: if A has sent bytes it is marked
        // and kept, otherwise it is closed. Either way silent falls to 1 and the loop ends,
        // leaving room for C.
        for (auto oldest = held.connections.begin();
             silent >= m_options.maximumSilentConnections && oldest != held.connections.end();) {
            if (oldest->spoke || oldest->lent) {
                ++oldest;
                continue;
            }
            --silent;
            if (heard(oldest->socket->native_handle()) == Heard::spoke) {
                markSpokenLocked(dataHome, *oldest);
                ++oldest;
            } else {
                oldest = held.connections.erase(oldest);
            }
        }
        // With a bound of zero no silent connection may be held, so the newcomer is closed by
        // hand, before any object owns its descriptor.
        if (m_options.maximumSilentConnections == 0) {
            ::close(fd);
            continue;
        }
        auto& connection = held.connections.emplace_back();
        // Ids only count up, so a late handler cannot mistake a newer connection for its own. It
        // looks the id up because the storage may move as connections come and go.
        connection.id = ++m_lastConnection;
        connection.socket = std::make_unique<boost::asio::posix::stream_descriptor>(m_executor, fd);
        connection.deadline = std::chrono::steady_clock::now() + m_options.silenceLimit;
        listenForBytesLocked(dataHome, connection);
    }
    return true;
}

void LocalServiceListeners::listenForBytesLocked(const std::string& dataHome,
                                                 Connection& connection)
{
    // Keeps to one wait per connection, and leaves alone those that have spoken or are lent to a
    // core.
    if (connection.waiting || connection.spoke || connection.lent) {
        return;
    }
    connection.waiting = true;
    connection.socket->async_wait(
        boost::asio::posix::stream_descriptor::wait_read,
        [weak = weak_from_this(), dataHome, id = connection.id](boost::system::error_code error) {
            auto self = weak.lock();
            if (!self || error) {
                return;
            }
            std::lock_guard lock(self->m_lock);
            auto found = self->m_held.find(dataHome);
            if (found == self->m_held.end()) {
                return;
            }
            for (auto& held : found->second) {
                auto connection =
                    std::find_if(held.connections.begin(), held.connections.end(),
                                 [&](const Connection& connection) { return connection.id == id; });
                if (connection == held.connections.end()) {
                    continue;
                }
                // The wait was called off by lend or markSpokenLocked after this completion had
                // been queued.
                if (!connection->waiting) {
                    return;
                }
                connection->waiting = false;
                switch (heard(connection->socket->native_handle())) {
                case Heard::spoke:
                    self->markSpokenLocked(dataHome, *connection);
                    break;
                case Heard::silent:
                    // Readiness without a byte to peek at is possible, so the wait is simply
                    // started again; the deadline does not move.
                    self->listenForBytesLocked(dataHome, *connection);
                    break;
                case Heard::gone:
                    // Gone before it said anything.
                    held.connections.erase(connection);
                    self->sweepLaterLocked();
                    break;
                }
                return;
            }
        });
}

void LocalServiceListeners::markSpokenLocked(const std::string& dataHome, Connection& connection)
{
    // Nothing sets this back: from here on neither the silence limit nor the bound closes the
    // connection, and hasSpokenLocked asks for a core as long as it is held.
    connection.spoke = true;
    if (connection.waiting) {
        connection.waiting = false;
        boost::system::error_code ignored;
        connection.socket->cancel(ignored);
    }
    askLocked(dataHome);
}

bool LocalServiceListeners::hasSpokenLocked(const std::string& dataHome) const
{
    auto found = m_held.find(dataHome);
    if (found == m_held.end()) {
        return false;
    }
    return std::any_of(found->second.begin(), found->second.end(), [](const Held& held) {
        return std::any_of(held.connections.begin(), held.connections.end(),
                           [](const Connection& connection) { return connection.spoke; });
    });
}

void LocalServiceListeners::askLocked(const std::string& dataHome)
{
    // Stops accepting on all sockets of this data home, not only the one whose client spoke, so
    // that later clients stay in the kernel's queues for the core.
    if (auto found = m_held.find(dataHome); found != m_held.end()) {
        for (auto& held : found->second) {
            if (held.watching) {
                held.watching = false;
                boost::system::error_code ignored;
                held.socket->cancel(ignored);
            }
        }
    }
    // One notice per data home until m_asked is cleared by a retry, a drop or the end of a core;
    // further clients that speak meanwhile add none.
    if (!m_asked.insert(dataHome).second || !m_options.onWaiting) {
        return;
    }
    // Posted because the callers hold m_lock: run later without it, onWaiting is free to call lend
    // or other public methods of this object.
    boost::asio::post(m_executor, [weak = weak_from_this(), dataHome] {
        if (auto self = weak.lock()) {
            self->m_options.onWaiting(dataHome);
        }
    });
}

void LocalServiceListeners::sweepLaterLocked()
{
    std::optional<std::chrono::steady_clock::time_point> earliest;
    for (const auto& [dataHome, held] : m_held) {
        for (const auto& entry : held) {
            for (const auto& connection : entry.connections) {
                if (!connection.spoke && !connection.lent &&
                    (!earliest || connection.deadline < *earliest)) {
                    earliest = connection.deadline;
                }
            }
        }
    }
    // One timer waits for the earliest deadline among silent, unlent connections. With deadlines
    // at 12 s and 15 s it is set for 12 s; if the first connection goes away, the next call moves
    // it to 15 s. An unchanged deadline leaves the running wait alone.
    if (earliest == m_sweepAt) {
        return;
    }
    m_sweepAt = earliest;
    if (!earliest) {
        m_sweepTimer.cancel();
        return;
    }
    m_sweepTimer.expires_at(*earliest);
    m_sweepTimer.async_wait([weak = weak_from_this()](boost::system::error_code error) {
        if (auto self = weak.lock(); self && !error) {
            self->sweep();
        }
    });
}

void LocalServiceListeners::sweep()
{
    std::lock_guard lock(m_lock);
    const auto now = std::chrono::steady_clock::now();
    for (auto& [dataHome, held] : m_held) {
        for (auto& entry : held) {
            std::erase_if(entry.connections, [&](const Connection& connection) {
                return !connection.spoke && !connection.lent && connection.deadline <= now;
            });
        }
    }
    // The wait behind this value has ended; clearing it makes the next call arm the timer for
    // whatever deadline is left.
    m_sweepAt.reset();
    sweepLaterLocked();
}

std::size_t LocalServiceListeners::heldConnections() const
{
    std::lock_guard lock(m_lock);
    std::size_t count = 0;
    for (const auto& [dataHome, held] : m_held) {
        for (const auto& entry : held) {
            // Counts silent, spoken and lent connections alike, but not clients still waiting in a
            // listening socket's queue.
            count += entry.connections.size();
        }
    }
    return count;
}

void LocalServiceListeners::updateActivityLocked()
{
    // The activity lasts exactly as long as something is held: it is taken once with the first
    // entry and released with the last. Callers therefore run this after each change to m_held.
    if (m_held.empty()) {
        m_activity.reset();
    } else if (!m_activity && m_options.holdActivity) {
        m_activity = m_options.holdActivity();
    }
}

} // namespace quorvel::broker
