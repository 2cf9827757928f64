/*
 * Carries out a restart as a one-way run through three flags: scheduled, draining, exiting.
 * Callers on any thread change flags and counters under m_mutex and post the follow-up to
 * m_strand, where the timers and both callbacks run. Draining ends when no mutation is registered
 * or when the drain limit passes, whichever comes first, and both ways meet in exitSoon.
 */
#include "eventkit_agent/service/RemindersAgentRestartController.h"

#include <boost/asio/post.hpp>

namespace quorvel::eventkit {

RemindersAgentRestartController::RemindersAgentRestartController(
    boost::asio::any_io_executor executor, RemindersAgentRestartOptions options,
    Callback closeAdmission, Callback exit)
    : m_options(options), m_strand(boost::asio::make_strand(std::move(executor))),
      m_closeAdmission(std::move(closeAdmission)), m_exit(std::move(exit))
{}

std::shared_ptr<RemindersAgentRestartController>
RemindersAgentRestartController::create(boost::asio::any_io_executor executor,
                                        RemindersAgentRestartOptions options,
                                        Callback closeAdmission, Callback exit)
{
    // The constructor is private, so make_shared cannot reach it. The object must be owned by a
    // shared_ptr because the handlers call shared_from_this.
    return std::shared_ptr<RemindersAgentRestartController>(new RemindersAgentRestartController(
        std::move(executor), options, std::move(closeAdmission), std::move(exit)));
}

void RemindersAgentRestartController::scheduleRestart()
{
    {
        std::lock_guard lock(m_mutex);
        ++m_restartRequests;
        if (m_scheduled) {
            return;
        }
        m_scheduled = true;
    }
    // The timer is made on the strand because m_timer has no lock of its own. The captured self
    // keeps the controller alive until the handler has run.
    boost::asio::post(m_strand, [self = shared_from_this()] {
        self->m_timer = std::make_shared<boost::asio::steady_timer>(self->m_strand,
                                                                    self->m_options.restartDelay);
        self->m_timer->async_wait([self](const boost::system::error_code& error) {
            if (!error) {
                self->beginDrain();
            }
        });
    });
}

bool RemindersAgentRestartController::isRestartScheduled() const
{
    std::lock_guard lock(m_mutex);
    return m_scheduled;
}

std::int64_t RemindersAgentRestartController::restartRequests() const
{
    std::lock_guard lock(m_mutex);
    return m_restartRequests;
}

bool RemindersAgentRestartController::isAdmittingRequests() const
{
    std::lock_guard lock(m_mutex);
    return !m_draining;
}

void RemindersAgentRestartController::mutationRegistered()
{
    std::lock_guard lock(m_mutex);
    ++m_registeredMutations;
}

void RemindersAgentRestartController::mutationFinished()
{
    bool drained = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_registeredMutations > 0) {
            --m_registeredMutations;
        }
        // Decided under the lock, acted on after it. With two mutations registered while draining,
        // the first finish leaves 1 and posts nothing; the second leaves 0 and posts the check,
        // which reads the count again on the strand.
        drained = m_draining && m_registeredMutations == 0;
    }
    if (drained) {
        boost::asio::post(m_strand, [self = shared_from_this()] { self->finishIfDrained(); });
    }
}

std::int64_t RemindersAgentRestartController::registeredMutations() const
{
    std::lock_guard lock(m_mutex);
    return m_registeredMutations;
}

// On the strand.
void RemindersAgentRestartController::beginDrain()
{
    {
        std::lock_guard lock(m_mutex);
        // Set before the closer runs, so open connections are already refused new requests while
        // new connections are being shut out.
        m_draining = true;
    }
    if (m_closeAdmission) {
        m_closeAdmission();
    }
    // The limit: a mutation still registered then is cut after all.
    m_timer = std::make_shared<boost::asio::steady_timer>(m_strand, m_options.drainLimit);
    m_timer->async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        if (!error) {
            self->exitSoon();
        }
    });
    // With nothing registered now, no later mutationFinished would trigger the exit, and the agent
    // would sit out the whole drain limit.
    finishIfDrained();
}

// On the strand.
void RemindersAgentRestartController::finishIfDrained()
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_draining || m_registeredMutations != 0) {
            return;
        }
    }
    exitSoon();
}

// On the strand.
void RemindersAgentRestartController::exitSoon()
{
    {
        std::lock_guard lock(m_mutex);
        // The drain limit and the last mutation can both lead here; the first one wins, so the
        // exit callback runs at most once.
        if (m_exiting) {
            return;
        }
        m_exiting = true;
    }
    // Cancelling gives a waiting drain handler an error, which it ignores. If it was already
    // queued with success, m_exiting stops it instead.
    if (m_timer) {
        m_timer->cancel();
    }
    // A reply handed to the IPC layer just now may still be on its way out of the process.
    m_timer = std::make_shared<boost::asio::steady_timer>(m_strand, m_options.restartDelay);
    m_timer->async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        if (!error && self->m_exit) {
            self->m_exit();
        }
    });
}

} // namespace quorvel::eventkit
