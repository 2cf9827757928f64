#include "eventkit_agent/service/RemindersAgentIdleController.h"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace quorvel::eventkit {

RemindersAgentIdleController::RemindersAgentIdleController(Scheduler scheduler,
                                                           std::chrono::milliseconds idleTimeout,
                                                           Callback terminate)
    : m_idleTimeout(idleTimeout), m_scheduler(std::move(scheduler)),
      m_terminate(std::move(terminate))
{}

std::shared_ptr<RemindersAgentIdleController>
RemindersAgentIdleController::create(boost::asio::any_io_executor executor,
                                     std::chrono::milliseconds idleTimeout, Callback terminate)
{
    auto strand = boost::asio::make_strand(std::move(executor));
    Scheduler scheduler = [strand](std::chrono::milliseconds delay, Callback check) {
        auto timer = std::make_shared<boost::asio::steady_timer>(strand, delay);
        timer->async_wait(
            [timer, check = std::move(check)](const boost::system::error_code& error) {
                if (!error) {
                    check();
                }
            });
    };
    return create(std::move(scheduler), idleTimeout, std::move(terminate));
}

std::shared_ptr<RemindersAgentIdleController>
RemindersAgentIdleController::create(Scheduler scheduler, std::chrono::milliseconds idleTimeout,
                                     Callback terminate)
{
    std::shared_ptr<RemindersAgentIdleController> controller(
        new RemindersAgentIdleController(std::move(scheduler), idleTimeout, std::move(terminate)));
    controller->update(0, 0);
    return controller;
}

void RemindersAgentIdleController::setAdmissionCloser(Callback closer)
{
    std::lock_guard lock(m_mutex);
    m_admissionCloser = std::move(closer);
    if (m_admissionClosed && m_admissionCloser) {
        m_admissionCloser();
    }
}

bool RemindersAgentIdleController::connectionOpened()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_admissionClosed) {
            return false;
        }
    }
    update(1, 0);
    return true;
}

void RemindersAgentIdleController::connectionClosed()
{
    update(-1, 0);
}

void RemindersAgentIdleController::requestStarted()
{
    update(0, 1);
}

void RemindersAgentIdleController::requestFinished()
{
    update(0, -1);
}

void RemindersAgentIdleController::closeAdmission()
{
    std::lock_guard lock(m_mutex);
    closeAdmissionLocked();
}

void RemindersAgentIdleController::closeAdmissionLocked()
{
    if (m_admissionClosed) {
        return;
    }
    m_admissionClosed = true;
    if (m_admissionCloser) {
        m_admissionCloser();
    }
}

bool RemindersAgentIdleController::isAdmissionClosed() const
{
    std::lock_guard lock(m_mutex);
    return m_admissionClosed;
}

std::int64_t RemindersAgentIdleController::connectionCount() const
{
    std::lock_guard lock(m_mutex);
    return m_connectionCount;
}

std::int64_t RemindersAgentIdleController::requestCount() const
{
    std::lock_guard lock(m_mutex);
    return m_requestCount;
}

void RemindersAgentIdleController::update(std::int64_t connectionDelta, std::int64_t requestDelta)
{
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(m_mutex);
        m_connectionCount = std::max<std::int64_t>(0, m_connectionCount + connectionDelta);
        m_requestCount = std::max<std::int64_t>(0, m_requestCount + requestDelta);
        generation = ++m_generation;
        if (m_connectionCount > 0 || m_requestCount > 0) {
            return;
        }
    }
    m_scheduler(m_idleTimeout, [weak = weak_from_this(), generation] {
        if (auto self = weak.lock()) {
            self->check(generation);
        }
    });
}

void RemindersAgentIdleController::check(std::uint64_t generation)
{
    {
        std::lock_guard lock(m_mutex);
        if (generation != m_generation || m_connectionCount != 0 || m_requestCount != 0 ||
            m_terminating) {
            return;
        }
        m_terminating = true;
        closeAdmissionLocked();
    }
    if (m_terminate) {
        m_terminate();
    }
}

} // namespace quorvel::eventkit
