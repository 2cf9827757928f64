/*
 * Hands a single slot from one caller to the next and runs each holder's callback on a one-thread
 * pool. acquire() takes the free slot or queues the caller; releasing or destroying a Lease leads
 * to releaseSlot(), which passes the slot on. The mutex in State guards the flags and the queue,
 * and is let go before a callback is called or posted, since a callback may come back into the
 * slot. Leases share State and so can outlive the slot object.
 */
#include "eventkit_agent/operations/EventKitOperationSlot.h"

#include <deque>
#include <future>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace quorvel::eventkit {

namespace {

BridgeRuntimeError queueFull()
{
    return {"reminders_agent_busy",
            "The Apple Reminders background service has too many queued EventKit operations."};
}

} // namespace

struct EventKitOperationSlot::State
{
    struct Waiter
    {
        CancellationToken cancellation;
        Grant grant;
    };

    std::mutex mutex;
    bool active = false;        // guarded by mutex
    std::deque<Waiter> waiters; // guarded by mutex; oldest first
    bool stopped = false;       // guarded by mutex: the worker no longer takes work
    boost::asio::thread_pool worker{1};
};

EventKitOperationSlot::EventKitOperationSlot() : m_state(std::make_shared<State>()) {}

EventKitOperationSlot::~EventKitOperationSlot()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopped = true;
    }
    // The lock is gone before the join because work still running may release its lease, which
    // needs the mutex. Such a release sees `stopped` and posts nothing more.
    m_state->worker.join();
}

EventKitOperationSlot::Lease::~Lease()
{
    release();
}

EventKitOperationSlot::Lease::Lease(Lease&& other) noexcept : m_state(std::move(other.m_state)) {}

EventKitOperationSlot::Lease& EventKitOperationSlot::Lease::operator=(Lease&& other) noexcept
{
    if (this != &other) {
        release();
        m_state = std::move(other.m_state);
    }
    return *this;
}

void EventKitOperationSlot::Lease::release()
{
    // Moving the pointer out empties the lease before the slot is passed on, so a second release,
    // or the destructor after it, does nothing.
    if (auto state = std::move(m_state)) {
        releaseSlot(state);
    }
}

void EventKitOperationSlot::acquire(const CancellationToken& cancellation, Grant grant)
{
    if (cancellation.isCancelled()) {
        grant(OperationError::cancelled());
        return;
    }
    std::unique_lock lock(m_state->mutex);
    if (!m_state->active) {
        m_state->active = true;
        const bool stopped = m_state->stopped;
        lock.unlock();
        if (!stopped) {
            boost::asio::post(m_state->worker,
                              [grant = std::move(grant), lease = Lease(m_state)]() mutable {
                                  grant(std::move(lease));
                              });
        }
        return;
    }
    // The holder is not in the queue: with one holder and 127 waiters, the next call finds a size
    // of 127 and is refused.
    if (m_state->waiters.size() >= maximumWaiters) {
        lock.unlock();
        grant(OperationError::refused(queueFull()));
        return;
    }
    m_state->waiters.push_back({cancellation, std::move(grant)});
}

void EventKitOperationSlot::releaseSlot(const std::shared_ptr<State>& state)
{
    // Goes on past cancelled waiters: with A cancelled and B live behind it, A is told and B gets
    // the slot in the same call.
    for (;;) {
        std::unique_lock lock(state->mutex);
        if (state->waiters.empty()) {
            state->active = false;
            return;
        }
        // The slot passes straight to the oldest waiter; `active` stays set.
        State::Waiter next = std::move(state->waiters.front());
        state->waiters.pop_front();
        const bool stopped = state->stopped;
        lock.unlock();
        if (next.cancellation.isCancelled()) {
            // Its turn has come, but it was withdrawn: it gives the slot up without running.
            next.grant(OperationError::cancelled());
            continue;
        }
        if (!stopped) {
            boost::asio::post(state->worker,
                              [grant = std::move(next.grant), lease = Lease(state)]() mutable {
                                  grant(std::move(lease));
                              });
        }
        return;
    }
}

void EventKitOperationSlot::waitForWorker()
{
    std::promise<void> done;
    auto finished = done.get_future();
    // The pool's one thread takes work in order, so this marker runs after what was posted
    // earlier.
    boost::asio::post(m_state->worker, [&done] { done.set_value(); });
    finished.wait();
}

bool EventKitOperationSlot::isBusy() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->active;
}

// A cancelled waiter still counts until the slot reaches it.
std::size_t EventKitOperationSlot::waiterCount() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->waiters.size();
}

} // namespace quorvel::eventkit
