#pragma once

// Ends an agent nobody uses. Counts open connections and requests in flight; once both are zero
// and no update has come for the idle time-out, it closes admission and calls `terminate` (in
// the program: exit status 0). The system starts a new agent when the next client connects.
//
// Every update bumps a generation; an idle check carries the generation of the update that
// scheduled it and does nothing unless that is still the latest one, so any activity voids the
// checks scheduled before it. Checks are never cancelled; they find a newer generation.
//
// Ending must not race a connection that arrives meanwhile: the check decides and closes
// admission under the same lock that connectionOpened() takes, and runs the admission closer
// (the program closes its listener there) inside that critical section. A connection counted
// before the decision keeps the agent alive; one arriving after it is refused and never counted.
//
// Threads: every member may be called from any thread. The lock is never held while an idle
// check is scheduled or `terminate` runs; checks and `terminate` run one at a time on the
// controller's strand (or as the given scheduler runs them). The admission closer runs under the
// lock and must only close a door (it may not call back into this controller). The executor must
// outlive the controller's timers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

namespace quorvel::eventkit {

class RemindersAgentIdleController final
    : public std::enable_shared_from_this<RemindersAgentIdleController>
{
public:
    using Callback = std::function<void()>;
    // Runs `check` once, `delay` from now, one check at a time. Never cancelled.
    using Scheduler = std::function<void(std::chrono::milliseconds delay, Callback check)>;

    // Performs the first update at once, so an agent that never hears from a client still ends.
    // Checks run on a strand of the executor.
    static std::shared_ptr<RemindersAgentIdleController>
    create(boost::asio::any_io_executor executor, std::chrono::milliseconds idleTimeout,
           Callback terminate);
    // The same over another scheduler (tests fire the checks themselves).
    static std::shared_ptr<RemindersAgentIdleController>
    create(Scheduler scheduler, std::chrono::milliseconds idleTimeout, Callback terminate);

    // Set once at start-up, when the listener exists.
    void setAdmissionCloser(Callback closer);

    // False once admission is closed: the caller must refuse the connection (it is not counted).
    [[nodiscard]] bool connectionOpened();
    void connectionClosed();
    void requestStarted();
    void requestFinished();

    // No connection is admitted from now on (a restart is draining the agent).
    void closeAdmission();
    bool isAdmissionClosed() const;

    std::int64_t connectionCount() const;
    std::int64_t requestCount() const;

private:
    RemindersAgentIdleController(Scheduler scheduler, std::chrono::milliseconds idleTimeout,
                                 Callback terminate);
    void update(std::int64_t connectionDelta, std::int64_t requestDelta);
    void check(std::uint64_t generation);
    void closeAdmissionLocked();

    const std::chrono::milliseconds m_idleTimeout;
    const Scheduler m_scheduler;
    const Callback m_terminate;

    mutable std::mutex m_mutex;
    Callback m_admissionCloser;         // guarded by m_mutex
    std::int64_t m_connectionCount = 0; // guarded by m_mutex; never below 0
    std::int64_t m_requestCount = 0;    // guarded by m_mutex; never below 0
    std::uint64_t m_generation = 0;     // guarded by m_mutex
    bool m_admissionClosed = false;     // guarded by m_mutex
    bool m_terminating = false;         // guarded by m_mutex
};

} // namespace quorvel::eventkit
