// The one-at-a-time slot of store work: arrival order, the waiter cap, cancellation that keeps
// a waiter's place, release on every path, and the worker thread the work runs on.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "eventkit_agent/operations/EventKitOperationSlot.h"

using namespace quorvel::eventkit;

namespace {

using Lease = EventKitOperationSlot::Lease;
// Upper bound for every wait in these tests. Waits end as soon as their condition holds, so the
// bound is only reached when an expected callback does not come, and the test then fails instead
// of hanging.
constexpr auto limit = std::chrono::seconds(20);

// Records what each caller got, and keeps granted leases until the test releases them.
class Callers
{
public:
    // Builds the callback passed to acquire for one caller. It captures this, so the Callers
    // object has to be alive whenever the slot calls back.
    EventKitOperationSlot::Grant grant(int caller)
    {
        return [this, caller](quorvel::foundation::Result<Lease, OperationError> lease) {
            std::lock_guard lock(m_mutex);
            if (lease) {
                m_events.push_back("granted " + std::to_string(caller));
                // Storing the lease lets it outlive this callback, so the slot stays taken until
                // release(caller) gives it up.
                m_leases[caller] = std::move(*lease);
                // Threads are recorded for grants only. The tests read refusals straight after
                // acquire, without waiting, so those are not held to the worker thread.
                m_threads.push_back(std::this_thread::get_id());
            } else if (lease.error().isCancelled()) {
                m_events.push_back("cancelled " + std::to_string(caller));
            } else {
                m_events.push_back("refused " + std::to_string(caller) + " " +
                                   lease.error().error.code);
            }
            m_changed.notify_all();
        };
    }

    // The count is a running total since construction, not the number of new events. Returns false
    // when the total is not reached within the limit.
    bool waitForEvents(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_events.size() >= count; });
    }

    std::vector<std::string> events()
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

    // Takes the lease out under the mutex but releases it after unlocking. A release lets the slot
    // move on to the next caller, whose callback locks m_mutex too, and a std::mutex cannot be
    // locked twice by one thread.
    void release(int caller)
    {
        Lease lease;
        {
            std::lock_guard lock(m_mutex);
            lease = std::move(m_leases[caller]);
        }
        lease.release();
    }

    std::vector<std::thread::id> threads()
    {
        std::lock_guard lock(m_mutex);
        return m_threads;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_events;
    std::map<int, Lease> m_leases;
    std::vector<std::thread::id> m_threads;
};

} // namespace

TEST(OperationSlot, CallersRunOneAtATimeInArrivalOrder)
{
    EventKitOperationSlot slot;
    Callers callers;
    CancellationToken token;
    for (int caller = 1; caller <= 4; ++caller) {
        slot.acquire(token, callers.grant(caller));
    }
    ASSERT_TRUE(callers.waitForEvents(1));
    // Caller 1 holds the slot and does not count as waiting, so four calls leave three waiters.
    EXPECT_EQ(slot.waiterCount(), 3u);
    for (int caller = 1; caller <= 3; ++caller) {
        callers.release(caller);
        // Each release must bring exactly the next grant: after caller 1 is released there are two
        // events, after caller 3 there are four.
        ASSERT_TRUE(callers.waitForEvents(static_cast<std::size_t>(caller) + 1));
    }
    EXPECT_EQ(callers.events(),
              (std::vector<std::string>{"granted 1", "granted 2", "granted 3", "granted 4"}));
    callers.release(4);
    // Read without waiting, so release has to free the slot before it returns.
    EXPECT_FALSE(slot.isBusy());
    // All of them ran on the slot's worker thread, never on the caller's.
    for (const auto& thread : callers.threads()) {
        EXPECT_NE(thread, std::this_thread::get_id());
        EXPECT_EQ(thread, callers.threads().front());
    }
}

TEST(OperationSlot, With127WaitingTheNextCallerIsRefusedAtOnce)
{
    EventKitOperationSlot slot;
    Callers callers;
    CancellationToken token;
    slot.acquire(token, callers.grant(0));
    ASSERT_TRUE(callers.waitForEvents(1));
    for (int caller = 1; caller <= 127; ++caller) {
        slot.acquire(token, callers.grant(caller));
    }
    // Caller 0 runs and callers 1 to 127 wait, which fills the queue exactly.
    EXPECT_EQ(slot.waiterCount(), 127u);
    slot.acquire(token, callers.grant(128));
    // Read right after acquire: the refusal must be delivered before acquire returns.
    EXPECT_EQ(callers.events().back(), "refused 128 reminders_agent_busy");
    EXPECT_EQ(slot.waiterCount(), 127u);
    // The running and the queued callers go on as before.
    callers.release(0);
    // Three events so far: granted 0, refused 128, granted 1.
    ASSERT_TRUE(callers.waitForEvents(3));
    EXPECT_EQ(callers.events().back(), "granted 1");
    // Cancelling every waiter lets the queue drain without running any of them.
    token.cancel();
    callers.release(1);
    // Callers 2 to 127 are the 126 that still waited. They share the cancelled token, so each adds
    // one cancelled event to the three before.
    ASSERT_TRUE(callers.waitForEvents(3 + 126));
    EXPECT_FALSE(slot.isBusy());
}

TEST(OperationSlot, ACancelledWaiterKeepsItsPlaceAndGivesUpTheSlotAtOnce)
{
    EventKitOperationSlot slot;
    Callers callers;
    CancellationToken running;
    CancellationToken withdrawn;
    CancellationToken waiting;
    slot.acquire(running, callers.grant(1));
    ASSERT_TRUE(callers.waitForEvents(1));
    slot.acquire(withdrawn, callers.grant(2));
    slot.acquire(waiting, callers.grant(3));
    withdrawn.cancel();
    // Cancellation does not wake the waiter: nothing happens until the slot reaches it.
    EXPECT_EQ(callers.events().size(), 1u);
    // The cancelled caller 2 still counts as a waiter next to caller 3.
    EXPECT_EQ(slot.waiterCount(), 2u);
    callers.release(1);
    // One release yields two events, because the cancelled waiter passes the slot straight on to
    // caller 3.
    ASSERT_TRUE(callers.waitForEvents(3));
    EXPECT_EQ(callers.events(),
              (std::vector<std::string>{"granted 1", "cancelled 2", "granted 3"}));
    // A caller cancelled before it asks is refused without waiting.
    CancellationToken early;
    early.cancel();
    // Caller 3 still holds the slot here, so an immediate answer shows that a cancelled caller is
    // not queued.
    slot.acquire(early, callers.grant(4));
    EXPECT_EQ(callers.events().back(), "cancelled 4");
    callers.release(3);
}

TEST(OperationSlot, TheSlotIsReleasedWhetherTheBodySucceedsOrFails)
{
    EventKitOperationSlot slot;
    CancellationToken token;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> results;
    auto record = [&](std::string text) {
        std::lock_guard lock(mutex);
        results.push_back(std::move(text));
        changed.notify_all();
    };
    // The first body fails and the second succeeds. The second can only run if the failure gave
    // the slot back.
    slot.run<int>(
        token,
        [](OperationCompletion<int> done) {
            done(OperationError::refused({"apple_reminders_list_not_found", "Not found."}));
        },
        OperationCompletion<int>([&](OperationResult<int> result) {
            record(result ? "value" : result.error().error.code);
        }));
    slot.run<int>(
        token, [](OperationCompletion<int> done) { done(7); },
        OperationCompletion<int>([&](OperationResult<int> result) {
            record(result ? std::to_string(*result) : "failed");
        }));
    std::unique_lock lock(mutex);
    // Both completions capture locals of this test by reference, so the test must see both results
    // before it leaves the scope.
    ASSERT_TRUE(changed.wait_for(lock, limit, [&] { return results.size() == 2; }));
    EXPECT_EQ(results, (std::vector<std::string>{"apple_reminders_list_not_found", "7"}));
    EXPECT_FALSE(slot.isBusy());
}
