#pragma once

// The broker's one shared state: at most one core at a time, started for one data home by the
// first client that authenticates and stopped when the last client leaves; the attached clients;
// the sockets of the cores' local HTTP services, held between cores (LocalServiceListeners.h),
// whose activity (a client waiting on one, or the core's "localServices.busy" until its
// "localServices.idle") counts as a client of its own, so that the core runs while it serves;
// which client owns which request id; the handshakes waiting for the core to become ready; and
// the cached "core.ready" line that later clients receive in place of a handshake of their own.
//
// Threads: every public function may be called from any thread. One mutex guards all state; no
// callback, reply or core operation runs while it is held, except starting the core. Event
// callbacks, completions and replies run on the caller's thread, on the core's strand or on the
// executor given at creation. A handshake that arrives while the previous core is stopping, or
// while another data home's core runs, waits on a timer for its end, never by blocking a thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "broker/CoreProcess.h"
#include "broker/LocalServiceListeners.h"

namespace quorvel::broker {

// The data home a core serves, as the broker compares it: trimmed, a leading "~" expanded,
// made absolute against the working directory and standardized lexically (symbolic links are
// not resolved); "<home>/.quorvel" when absent or blank.
std::string canonicalDataHome(const std::optional<std::string>& dataHome,
                              const std::filesystem::path& homeDirectory,
                              const std::filesystem::path& workingDirectory);

// $HOME when it is an absolute path, else the current user's home directory as the system's
// user database records it (foundation::homeDirectory).
std::filesystem::path userHomeDirectory();

// True when the line is a JSON object of type "event" whose "event" is "core.ready".
bool isCoreReadyEvent(std::string_view line);

struct BrokerManagerError
{
    static std::string dataHomeMismatch(const std::optional<std::string>& expected,
                                        const std::optional<std::string>& actual);
    static std::string coreStopTimeout();
};

class BrokerManager final : public std::enable_shared_from_this<BrokerManager>
{
public:
    // Unique to one client connection for as long as it exists.
    using ClientKey = std::uint64_t;
    using EventCallback = std::function<void(std::string line)>;

    // Why a handshake did not succeed.
    struct AuthenticationFailure
    {
        enum class Stage
        {
            // The call itself was refused (another data home is served, the previous core did
            // not stop in time, the core could not be started). Nothing was registered, so
            // whatever the client had before (an accepted handshake, its events) still stands.
            Call,
            // The core refused the handshake or ended before it was ready. The client had been
            // registered and is to be detached.
            Core,
        };
        Stage stage;
        std::string description;
    };
    // Called once with nothing on success or with the failure.
    using Completion = std::function<void(std::optional<AuthenticationFailure> failure)>;
    using Reply = std::function<void(std::string response)>;
    using Logger = std::function<void(std::string_view text)>;

    struct Options
    {
        CoreProcess::Options core;
        // How long a handshake waits for a stopping core to end.
        std::chrono::milliseconds stopWaitLimit{5000};
        // How long a handshake for another data home waits for the running core to end: a core
        // that nothing keeps ends within a few seconds (its local services tell the broker they
        // are idle after one), and a command gives the broker 15 to become ready.
        std::chrono::milliseconds otherDataHomeWaitLimit{10000};
        // How long a handshake tries the core's start again while the core's file keeps
        // changing as it is read (another program writing to it): within the 15 s a client
        // gives its handshake, so that it is told why rather than timed out.
        std::chrono::milliseconds changingCoreWaitLimit{12000};
        std::chrono::milliseconds changingCoreRetryDelay{250};
        std::filesystem::path homeDirectory;    // empty: userHomeDirectory()
        std::filesystem::path workingDirectory; // empty: the process's current directory
        // Receives the log texts (a failed authentication, a core's end, and, unless the core
        // options name a log of their own, a core's line dropped); the default writes them to
        // the system log.
        Logger log;
        // Called as a core starts; what it returns is released once that core has ended, so
        // that a broker launched on demand never leaves while its core still runs.
        std::function<std::shared_ptr<void>()> holdActivity;
        // Told what local services are held after every change (LocalServiceListeners.h).
        std::function<void(const HeldLocalServices& held)> rememberLocalServices;
    };

    static std::shared_ptr<BrokerManager> create(boost::asio::any_io_executor executor,
                                                 Options options);

    void authenticate(ClientKey client, std::string clientId, std::string token,
                      std::optional<std::string> dataHome, std::string handshake,
                      EventCallback eventCallback, Completion completion);
    void send(ClientKey client, std::string request, Reply reply);
    // The same for a request already stamped, whose id is known.
    void send(ClientKey client, broker_protocol::StampedCoreRequest request, Reply reply);
    void detach(ClientKey client, std::string_view clientKind, std::string_view clientId);
    // Holds what an earlier broker held (LocalServiceListeners::restore); before any client.
    void restoreLocalServices(HeldLocalServices remembered);
    // The endpoints held between cores, by data home (for tests).
    HeldLocalServices heldLocalServices() const;

    BrokerManager(const BrokerManager&) = delete;
    BrokerManager& operator=(const BrokerManager&) = delete;

private:
    struct Handshake
    {
        std::string clientId;
        std::string token;
        std::string canonicalHome;
        std::string bytes;
        EventCallback eventCallback;
        Completion completion;
        std::chrono::steady_clock::time_point deadline;
        std::chrono::steady_clock::time_point otherDataHomeDeadline;
        std::chrono::steady_clock::time_point changingCoreDeadline;
    };
    struct StopWaiter
    {
        Handshake handshake;
        std::shared_ptr<boost::asio::steady_timer> timer;
    };
    using Generation = std::uint64_t;

    BrokerManager(boost::asio::any_io_executor executor, Options options);

    enum class Turn
    {
        Now,
        Resumed, // taken up from m_stopWaiters; goes on only while the client is in m_resuming
    };
    void authenticateNow(ClientKey client, Handshake handshake, Turn turn = Turn::Now);
    void resumeStopWaiters(std::map<ClientKey, StopWaiter> waiters);
    // Runs the handshake again after the retry delay, unless its client leaves meanwhile.
    void startAgainLater(ClientKey client, Handshake handshake);
    // Keeps the handshake in m_stopWaiters until the running core has ended, or refuses it with
    // `refusal` at the deadline (at once when it has passed); unlocks `lock` before any reply.
    void waitForCoreEndLocked(std::unique_lock<std::mutex>& lock, ClientKey client,
                              Handshake handshake, std::chrono::steady_clock::time_point deadline,
                              std::string refusal);
    std::map<ClientKey, StopWaiter> takeStopWaitersLocked();
    void handleCoreEvent(std::string line, Generation generation);
    void handleCoreTermination(Generation generation, const CoreProcessError& error);
    void handleCoreAuthentication(Generation generation, std::optional<CoreProcessError> error);
    void finishDetach(std::optional<Generation> generation);
    // The core's local services became busy (or a client waits on a socket held for the data
    // home): their own client keeps the core running. Idle again: that client leaves.
    void attachLocalServices(const std::string& dataHome);
    // A client waits on a socket held for the data home: its core is started for it, unless the
    // data home is gone, whose sockets are then let go.
    void serveWaitingClient(const std::string& dataHome);
    void detachLocalServices();
    // A client of another data home waits: the running core is asked, once, to let its local
    // services step aside, so that they keep it only for what is in flight. Returns the core to
    // ask, which is asked once the lock is let go (askToYield()); null when there is none.
    std::shared_ptr<CoreProcess> coreToYieldLocked();
    static void askToYield(const std::shared_ptr<CoreProcess>& core);
    // Handles a core event meant for the broker itself; false for any other.
    bool handleLocalServicesEvent(const std::string& line, std::string_view event,
                                  Generation generation);
    void log(std::string_view prefix, std::string_view description);

    boost::asio::any_io_executor m_executor;
    Options m_options;

    std::shared_ptr<LocalServiceListeners> m_listeners;
    mutable std::mutex m_lock;
    std::shared_ptr<CoreProcess> m_core;
    std::optional<Generation> m_coreGeneration;
    std::optional<std::string> m_coreDataHome;
    std::map<ClientKey, EventCallback> m_clients;
    std::map<std::string, ClientKey, std::less<>> m_clientIdentifiersById;
    std::map<ClientKey, Completion> m_pendingAuthentications;
    std::map<std::string, ClientKey, std::less<>> m_requestOwners;
    std::optional<std::string> m_readyEvent;
    bool m_coreStopping = false;
    std::map<ClientKey, StopWaiter> m_stopWaiters;
    // Waiting handshakes taken up when a core's end was handled and not yet run again: a client
    // that leaves in between is taken out here, so that its turn starts nothing.
    std::set<ClientKey> m_resuming;
    Generation m_lastGeneration = 0;
    // The core generation last asked to step aside.
    std::optional<Generation> m_yieldAsked;
};

} // namespace quorvel::broker
