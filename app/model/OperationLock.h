#pragma once

// The app-wide operation lock: at most one model operation talks to the core at a time, and the
// screens disable their controls while it is held. It orders main-thread tasks, not threads.
//
// Acquiring a free lock takes it at once; otherwise the task waits in a first-in, first-out line.
// Releasing hands the lock straight to the oldest waiter, so the lock never reads as free between
// two queued operations. A handed-over waiter resumes from the event loop (posted to the context
// object), never inside the code that released. Waiters are not woken by cancellation.
//
// A held lock is a Lease: releasing is its one path, and its destructor releases whatever way the
// holder leaves (return, failure, exception). A lease outliving its lock does nothing.
//
// Threads: main thread only. The lock must not be taken again by its holder (not re-entrant).

#include <coroutine>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>

namespace quorvel::app {

class OperationLock final
{
    struct State;

public:
    class Lease final
    {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept = default;
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { release(); }

        bool isHeld() const { return !m_state.expired(); }
        // Hands the lock to the next waiter or frees it; later calls do nothing.
        void release();

    private:
        friend class OperationLock;
        explicit Lease(std::weak_ptr<State> state) : m_state(std::move(state)) {}

        std::weak_ptr<State> m_state;
    };

    class Acquisition final
    {
    public:
        bool await_ready();
        void await_suspend(std::coroutine_handle<> waiter);
        Lease await_resume() { return Lease(m_state); }

    private:
        friend class OperationLock;
        explicit Acquisition(std::shared_ptr<State> state) : m_state(std::move(state)) {}

        std::shared_ptr<State> m_state;
    };

    // `busyChanged` is called whenever the lock turns held or free.
    OperationLock(QObject& context, std::function<void()> busyChanged);
    OperationLock(const OperationLock&) = delete;
    OperationLock& operator=(const OperationLock&) = delete;

    bool isBusy() const;
    std::size_t waiterCount() const;

    // co_await lock.acquire() gives the lease once the lock is the caller's.
    [[nodiscard]] Acquisition acquire() { return Acquisition(m_state); }

    // The lease when the lock is free; nothing, and no waiting, when it is held.
    std::optional<Lease> tryAcquire();

private:
    struct State
    {
        bool busy = false;
        std::deque<std::coroutine_handle<>> waiters;
        QPointer<QObject> context;
        std::function<void()> busyChanged;
    };

    std::shared_ptr<State> m_state;
};

} // namespace quorvel::app
