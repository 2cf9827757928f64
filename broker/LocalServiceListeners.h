#pragma once

// The listening sockets of the cores' local HTTP services (the MCP endpoint), held by the broker
// so that an agent configured for an endpoint is served whether or not a core runs. A client
// that connects while no core runs is accepted here and held until its first bytes arrive; only
// then is the broker told (onWaiting) and that data home's core started, which is handed the
// socket and the connections held here as it starts, and serves them. A connection that sends
// nothing starts no core: at most `maximumSilentConnections` of them are held per socket (a
// newcomer past that takes the place of the oldest), each for at most `silenceLimit`. Once a
// client has spoken, the socket's further clients wait in its queue for the core.
//
// What to hold comes from each core, which reports the endpoints listening in it
// ("localServices.endpoints"). A report replaces the last: an endpoint switched off or moved is
// closed here at once. An endpoint a core listens on by itself (switched on while it ran) is
// bound here once that core has ended; one lent to a core is kept here as well while that core
// runs, so that a client that connects as the core ends waits for the next one instead of being
// refused. While it holds a socket, the broker holds activity (it does not leave when idle).
// What is held is told to `remember` at every change, and a broker that starts later takes it
// back with restore() (LocalServiceRecord.h), so that the endpoints outlive the broker itself.
// A socket lives only while a data home that exists asks for it: restore() takes back only
// what is held for a folder of this user and could only have come from a core's report of a
// loopback service (the rest comes back with that data home's next core), and drop() lets go
// of the sockets of a data home found gone, so that touching one never starts a core, nor
// makes a data home, for a folder the owner moved or deleted.
//
// Threads: every public function may be called from any thread. onWaiting is called on the
// executor, never while the object's lock is held, at most once per data home between two calls
// of coreEnded() or retryLater().

#include <chrono>
#include <cstdint>
#include <deque>
#include <set>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/value.hpp>

#include "broker/CoreProcess.h"

namespace quorvel::broker {

struct LocalServiceEndpoint
{
    std::string service; // "mcpHttp"
    std::string host;    // an IPv4 or IPv6 address, as the core listens on it
    std::uint16_t port = 0;

    friend bool operator==(const LocalServiceEndpoint&, const LocalServiceEndpoint&) = default;
};

// The endpoints held, by data home.
using HeldLocalServices = std::map<std::string, std::vector<LocalServiceEndpoint>>;

// The endpoints a core's "localServices.endpoints" event reports, or nothing when the line is
// not such an event or does not read as one (a service is a word of letters, a host an IP
// address, a port 1 to 65535; at most 8 endpoints).
std::optional<std::vector<LocalServiceEndpoint>> reportedLocalServiceEndpoints(
    std::string_view line);
// A list of endpoints as such a report carries it, read as strictly; nothing when it does not
// read.
std::optional<std::vector<LocalServiceEndpoint>> localServiceEndpointsFromJson(
    const boost::json::value& list);

// Whether `dataHome` names a folder of this user (not a link to one), as a data home that a held
// socket may start a core for must be.
bool isOwnFolder(const std::string& dataHome);
// Whether the broker takes an endpoint back from its record by itself: a loopback address at an
// unprivileged port. Anything else is held again only once a core of the data home reports it.
bool isRestorable(const LocalServiceEndpoint& endpoint);

class LocalServiceListeners final : public std::enable_shared_from_this<LocalServiceListeners>
{
public:
    struct Options
    {
        // A client waits on a socket held for the data home.
        std::function<void(const std::string& dataHome)> onWaiting;
        // What it returns is released once nothing is held.
        std::function<std::shared_ptr<void>()> holdActivity;
        std::function<void(std::string_view text)> log;
        // Told what is held after every change of it, in order, with the object's lock held (it
        // must not call into this object).
        std::function<void(const HeldLocalServices& held)> remember;
        // How long after a failed start a waiting client asks for the core again.
        std::chrono::milliseconds retryDelay{1000};
        // Connections that have sent nothing, held per socket while no core runs, and for how
        // long: as the core's own bound on silence, so that a client is not cut here sooner.
        std::size_t maximumSilentConnections = 32;
        std::chrono::milliseconds silenceLimit{5000};
        // How often a port another program holds is tried again while no core runs.
        std::chrono::milliseconds heldElsewhereRetryDelay{2000};
    };

    // What a starting core is given: the sockets held for its data home, and the connections
    // accepted on them.
    struct Lent
    {
        std::vector<InheritedListener> listeners;
        std::vector<InheritedConnection> connections;
    };

    static std::shared_ptr<LocalServiceListeners> create(boost::asio::any_io_executor executor,
                                                         Options options);

    // What an earlier broker held, before any core runs here: bound as for a core that ended
    // and watched; a port another program holds is kept (in the record too) and tried again
    // every few seconds; what cannot be bound otherwise, is not restorable or belongs to a data
    // home that is not a folder of this user is logged and dropped. Told to `remember` in any
    // case, so that a record naming what is no longer held is corrected.
    void restore(HeldLocalServices remembered);
    // `dataHome` asks for nothing any more: its sockets are closed (a client waiting in one is
    // refused) and it is no longer remembered.
    void drop(const std::string& dataHome);
    // The running core of `dataHome` listens on `endpoints` now, and on nothing else.
    void report(const std::string& dataHome, std::vector<LocalServiceEndpoint> endpoints);
    // The sockets held for `dataHome`, and the connections accepted on them, for its core that
    // is starting; the sockets are not watched while it runs. The connections stay here until
    // handedOver() (the core started and has its own copies) or coreEnded() (it did not).
    Lent lend(const std::string& dataHome);
    // The core of `dataHome` started with what it was lent: the connections are its alone now.
    void handedOver(const std::string& dataHome);
    enum class Watch
    {
        now,
        later, // after the retry delay: the core did not start, and would not start now either
    };
    // The running core of `dataHome` ended (or did not start): its endpoints are held here, and
    // every socket held is watched again.
    void coreEnded(const std::string& dataHome, Watch watch);
    // A core could not be started for a waiting client: watched again after the retry delay.
    void retryLater();
    // The endpoints held, by data home (for tests).
    HeldLocalServices held() const;
    // The connections accepted and held here, of every data home (for tests).
    std::size_t heldConnections() const;

    LocalServiceListeners(const LocalServiceListeners&) = delete;
    LocalServiceListeners& operator=(const LocalServiceListeners&) = delete;
    ~LocalServiceListeners();

private:
    // A connection accepted on a held socket.
    struct Connection
    {
        std::uint64_t id = 0;
        std::unique_ptr<boost::asio::posix::stream_descriptor> socket;
        std::chrono::steady_clock::time_point deadline; // closed then while silent
        bool spoke = false;   // its first bytes arrived
        bool lent = false;    // given to a starting core
        bool waiting = false; // a wait for its bytes is queued
    };
    struct Held
    {
        LocalServiceEndpoint endpoint;
        // Absent until bound here (the core that listens on it by itself still runs).
        std::unique_ptr<boost::asio::posix::stream_descriptor> socket;
        bool lent = false;
        bool watching = false;
        // Another program holds the port: said once, kept, and tried again.
        bool heldElsewhere = false;
        // Accepted here while no core ran, oldest first.
        std::deque<Connection> connections;
    };

    LocalServiceListeners(boost::asio::any_io_executor executor, Options options);
    // Binds what `dataHome` has not bound yet (and no core of it tries); keeps what another
    // program holds, to be tried again, and drops what cannot be bound for another reason.
    void bindLocked(const std::string& dataHome);
    // Tries again, after a delay, what another program held while no core tries it.
    void bindLaterLocked();
    HeldLocalServices heldLocked() const;
    void rememberLocked();
    void watchLocked(const std::string& dataHome, Held& held);
    void watchAllLocked();
    // Accepts what waits in the socket's queue; false when accepting must pause (out of
    // descriptors, say).
    bool acceptLocked(const std::string& dataHome, Held& held);
    void listenForBytesLocked(const std::string& dataHome, Connection& connection);
    // The connection's client has spoken: its wait for bytes ends, and the core is asked for.
    void markSpokenLocked(const std::string& dataHome, Connection& connection);
    // A client of `dataHome` has spoken: the data home's core is asked for, once.
    void askLocked(const std::string& dataHome);
    void sweepLaterLocked();
    void sweep();
    bool hasSpokenLocked(const std::string& dataHome) const;
    void retryLaterLocked();
    void updateActivityLocked();

    boost::asio::any_io_executor m_executor;
    Options m_options;
    mutable std::mutex m_lock;
    std::map<std::string, std::vector<Held>> m_held;
    std::shared_ptr<void> m_activity;
    // What `remember` was last told; nothing before the first time.
    std::optional<HeldLocalServices> m_remembered;
    boost::asio::steady_timer m_retryTimer;
    // Closes connections silent past their time.
    boost::asio::steady_timer m_sweepTimer;
    boost::asio::steady_timer m_bindTimer;
    bool m_bindPending = false;
    std::optional<std::chrono::steady_clock::time_point> m_sweepAt;
    std::uint64_t m_lastConnection = 0;
    // The data homes whose core was asked for since they were last watched again.
    std::set<std::string> m_asked;
};

} // namespace quorvel::broker
