#pragma once

// A Clock whose time moves only when the test says so. advance() wakes the sleepers that fall
// due, in order of their due time (ties in the order they began), and after each wake lets the
// main thread's queued work run, so that everything a wake sets off happens before the next one.
// Cancelled sleepers are resumed from the event loop, like the real clock's.

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include <QObject>

#include "app/platform/Clock.h"

namespace quorvel::app::platform::testing {

class VirtualClock final : public Clock
{
public:
    struct Sleep
    {
        std::chrono::milliseconds startedAt;
        std::chrono::milliseconds duration;
    };

    QCoro::Task<bool> sleep(std::chrono::milliseconds duration,
                            CancellationToken cancellation) override;

    std::chrono::milliseconds now() const { return m_now; }
    void advance(std::chrono::milliseconds step);
    std::size_t sleeperCount() const { return m_sleepers.size(); }
    // Every sleep begun, in order.
    const std::vector<Sleep>& sleeps() const { return m_sleeps; }

private:
    // Shared by the awaiter and its entry, since the coroutine machinery may copy the awaiter.
    struct SleepState
    {
        bool elapsed = false;
        CancellationToken::Registration registration;
    };
    struct Sleeper
    {
        std::uint64_t id = 0;
        std::chrono::milliseconds due;
        std::coroutine_handle<> handle;
        std::shared_ptr<SleepState> state;
    };
    class Awaiter;

    void cancelSleeper(std::uint64_t id);

    QObject m_context;
    std::chrono::milliseconds m_now{0};
    std::uint64_t m_lastID = 0;
    std::list<Sleeper> m_sleepers;
    std::vector<Sleep> m_sleeps;
};

// Lets queued main-thread work run until nothing more is queued (bounded).
void settle();

} // namespace quorvel::app::platform::testing
