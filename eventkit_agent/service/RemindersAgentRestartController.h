#pragma once

// Restarts the agent (exit status 1; the system starts a fresh one for the next client) after a
// connection asked for it: a handshake from another build, or a request that may have left the
// store stuck was cancelled, timed out or abandoned.
//
// A restart must not cut another connection's mutation mid-flight: its outcome would become
// unknown to a client that did nothing wrong. So, restartDelay after the first request, the
// agent stops admitting (the admission closer stops new connections; connections already open
// are refused new requests) and waits until no mutation is registered on any connection (each
// is answered within the request time-out, or withdrawn by its client), at most drainLimit;
// then, restartDelay later (so the last replies leave the process), it calls `exit`. Requests
// that change nothing are not waited for.
//
// Threads: every member may be called from any thread, also with a connection's lock held (the
// controller never calls into a connection). The admission closer and `exit` run on the
// controller's strand, never with its lock held. The executor must outlive the timers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "eventkit_agent/service/RemindersAgentConstants.h"

namespace quorvel::eventkit {

struct RemindersAgentRestartOptions
{
    std::chrono::milliseconds restartDelay = remindersAgentRestartDelay;
    // Every registered mutation is answered within the request time-out.
    std::chrono::milliseconds drainLimit = remindersAgentRequestTimeout;
};

class RemindersAgentRestartController final
    : public std::enable_shared_from_this<RemindersAgentRestartController>
{
public:
    using Callback = std::function<void()>;

    static std::shared_ptr<RemindersAgentRestartController>
    create(boost::asio::any_io_executor executor, RemindersAgentRestartOptions options,
           Callback closeAdmission, Callback exit);

    // The first call starts the restart; later calls add nothing.
    void scheduleRestart();
    bool isRestartScheduled() const;
    // How many times a restart was asked for (the first one counts as well).
    std::int64_t restartRequests() const;
    // False once the restart is draining the agent.
    bool isAdmittingRequests() const;

    // A mutation request was admitted / left its connection's table (answered, withdrawn or
    // abandoned).
    void mutationRegistered();
    void mutationFinished();
    std::int64_t registeredMutations() const;

private:
    RemindersAgentRestartController(boost::asio::any_io_executor executor,
                                    RemindersAgentRestartOptions options, Callback closeAdmission,
                                    Callback exit);
    void beginDrain();
    void finishIfDrained();
    void exitSoon();

    const RemindersAgentRestartOptions m_options;
    boost::asio::strand<boost::asio::any_io_executor> m_strand;
    const Callback m_closeAdmission;
    const Callback m_exit;

    mutable std::mutex m_mutex;
    bool m_scheduled = false;                           // guarded by m_mutex
    std::int64_t m_restartRequests = 0;                 // guarded by m_mutex
    bool m_draining = false;                            // guarded by m_mutex
    bool m_exiting = false;                             // guarded by m_mutex
    std::int64_t m_registeredMutations = 0;             // guarded by m_mutex
    std::shared_ptr<boost::asio::steady_timer> m_timer; // used on m_strand only
};

} // namespace quorvel::eventkit
