/*
 * Passes one busy flag between coroutines through state shared by the lock, its leases and its
 * acquisitions. A free lock is taken without suspending; otherwise the coroutine handle joins the
 * queue, and release() posts the oldest one to the event loop.
 */
#include "app/model/OperationLock.h"

#include <utility>

namespace quorvel::app {

OperationLock::OperationLock(QObject& context, std::function<void()> busyChanged)
    : m_state(std::make_shared<State>())
{
    m_state->context = &context;
    m_state->busyChanged = std::move(busyChanged);
}

bool OperationLock::isBusy() const
{
    return m_state->busy;
}

std::size_t OperationLock::waiterCount() const
{
    return m_state->waiters.size();
}

std::optional<OperationLock::Lease> OperationLock::tryAcquire()
{
    if (m_state->busy) {
        return std::nullopt;
    }
    m_state->busy = true;
    m_state->busyChanged();
    return Lease(m_state);
}

bool OperationLock::Acquisition::await_ready()
{
    if (m_state->busy) {
        return false;
    }
    m_state->busy = true;
    m_state->busyChanged();
    return true;
}

void OperationLock::Acquisition::await_suspend(std::coroutine_handle<> waiter)
{
    m_state->waiters.push_back(waiter);
}

OperationLock::Lease& OperationLock::Lease::operator=(Lease&& other) noexcept
{
    if (this != &other) {
        release();
        m_state = std::move(other.m_state);
    }
    return *this;
}

void OperationLock::Lease::release()
{
    // Emptying m_state first makes a second release() a no-op.
    auto state = std::exchange(m_state, {}).lock();
    if (!state) {
        return;
    }
    // On a handover `busy` stays true and busyChanged is not called: the resumed waiter already
    // owns the lock, and await_resume() merely wraps the state in a lease.
    if (!state->waiters.empty()) {
        auto next = state->waiters.front();
        state->waiters.pop_front();
        if (state->context) {
            QMetaObject::invokeMethod(
                state->context, [next] { next.resume(); }, Qt::QueuedConnection);
        }
        return;
    }
    state->busy = false;
    state->busyChanged();
}

} // namespace quorvel::app
