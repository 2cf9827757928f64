#pragma once

// Lets one store operation run at a time, however many connections and requests arrive, and runs
// that operation on the slot's own worker thread (store work blocks on files; it must never hold
// up the IPC or timer threads).
//
// An operation asks for the slot with a cancellation token. The slot is granted at once when it
// is free; otherwise the caller waits in arrival order, at most maximumWaiters of them, and the
// next caller is refused with "reminders_agent_busy". The holder keeps the slot across its own
// suspensions (an access prompt waiting for the user) until it releases its Lease; the slot then
// passes straight to the oldest waiter. Cancellation does not wake a waiter: a cancelled waiter
// keeps its place until the slot reaches it and then gives it up at once, without running.
//
// Threads: acquire() may be called from any thread. A granted lease is delivered on the worker
// thread; a refusal (busy, or cancelled before acquiring) is delivered before acquire() returns;
// a cancelled waiter hears of it on the thread that released the slot before it. The grant
// callback is never called with the slot's lock held. Destroying the slot stops the worker
// thread after the work already handed to it; leases still out stay valid (they share the
// state), but a grant due afterwards is dropped without being called.

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include "eventkit_agent/operations/OperationResult.h"

namespace quorvel::eventkit {

class EventKitOperationSlot final
{
    struct State;

public:
    static constexpr std::size_t maximumWaiters = 127;

    EventKitOperationSlot();
    ~EventKitOperationSlot();
    EventKitOperationSlot(const EventKitOperationSlot&) = delete;
    EventKitOperationSlot& operator=(const EventKitOperationSlot&) = delete;

    // Holding the slot. Move-only; destroying a lease that has not been released releases it.
    class [[nodiscard]] Lease final
    {
    public:
        Lease() = default;
        ~Lease();
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        bool isHeld() const { return m_state != nullptr; }
        void release();

    private:
        friend class EventKitOperationSlot;
        explicit Lease(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        std::shared_ptr<State> m_state;
    };

    using Grant = std::function<void(foundation::Result<Lease, OperationError>)>;
    void acquire(const CancellationToken& cancellation, Grant grant);

    // Runs body(completion) inside the slot, on the worker thread. The body must call the
    // completion it is given exactly once; the slot is released just before the result reaches
    // `completion`, whether the body succeeded or failed.
    template <typename T, typename Body>
    void run(const CancellationToken& cancellation, Body body, OperationCompletion<T> completion)
    {
        acquire(cancellation, [body = std::move(body), completion = std::move(completion)](
                                  foundation::Result<Lease, OperationError> lease) mutable {
            if (!lease) {
                completion(lease.error());
                return;
            }
            auto held = std::make_shared<Lease>(std::move(*lease));
            body(OperationCompletion<T>([held, completion](OperationResult<T> result) {
                held->release();
                completion(std::move(result));
            }));
        });
    }

    // Waits until the work handed to the worker thread so far has run (an orderly shutdown of
    // what the completions use). Never call it from the worker thread.
    void waitForWorker();

    // Busy while an operation holds the slot; the count of callers waiting for it.
    bool isBusy() const;
    std::size_t waiterCount() const;

private:
    static void releaseSlot(const std::shared_ptr<State>& state);
    std::shared_ptr<State> m_state;
};

} // namespace quorvel::eventkit
