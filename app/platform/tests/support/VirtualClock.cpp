/*
 * Runs coroutine sleeps on simulated time. sleep() logs the request and suspends in an Awaiter,
 * which lists the coroutine's handle in m_sleepers. Either advance() takes the entry out, marks it
 * elapsed and resumes it in place, or cancelSleeper() takes it out and posts the resume to the
 * event loop. Whichever removes the entry first owns the resume, so no handle is resumed twice.
 */
#include "app/platform/tests/support/VirtualClock.h"

#include <QCoreApplication>

#include <algorithm>

namespace quorvel::app::platform::testing {

class VirtualClock::Awaiter final
{
public:
    Awaiter(VirtualClock& clock, std::chrono::milliseconds due, CancellationToken cancellation)
        : m_clock(&clock), m_due(due), m_cancellation(std::move(cancellation)),
          m_state(std::make_shared<SleepState>())
    {}

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> handle)
    {
        const std::uint64_t id = ++m_clock->m_lastID;
        // Listed before the callback is registered: on a token already cancelled onCancel() calls
        // back at once, and cancelSleeper() must find the entry.
        m_clock->m_sleepers.push_back(Sleeper{id, m_due, handle, m_state});
        m_state->registration =
            m_cancellation.onCancel([clock = m_clock, id] { clock->cancelSleeper(id); });
    }

    bool await_resume()
    {
        m_state->registration = {};
        return m_state->elapsed;
    }

private:
    VirtualClock* m_clock;
    std::chrono::milliseconds m_due;
    CancellationToken m_cancellation;
    std::shared_ptr<SleepState> m_state;
};

QCoro::Task<bool> VirtualClock::sleep(std::chrono::milliseconds duration,
                                      CancellationToken cancellation)
{
    // Logged before the check, so a sleep refused as cancelled still shows in sleeps().
    m_sleeps.push_back({m_now, duration});
    if (cancellation.isCancelled()) {
        co_return false;
    }
    Awaiter awaiter(*this, m_now + duration, std::move(cancellation));
    const bool elapsed = co_await awaiter;
    co_return elapsed;
}

void VirtualClock::cancelSleeper(std::uint64_t id)
{
    auto found = std::find_if(m_sleepers.begin(), m_sleepers.end(),
                              [id](const Sleeper& sleeper) { return sleeper.id == id; });
    if (found == m_sleepers.end()) {
        return;
    }
    auto handle = found->handle;
    m_sleepers.erase(found);
    QMetaObject::invokeMethod(
        &m_context, [handle] { handle.resume(); }, Qt::QueuedConnection);
}

void VirtualClock::advance(std::chrono::milliseconds step)
{
    const auto target = m_now + step;
    // Work already queued may begin sleeps, which must count from the old time.
    settle();
    while (true) {
        auto next = std::min_element(m_sleepers.begin(), m_sleepers.end(),
                                     [](const Sleeper& a, const Sleeper& b) {
                                         return a.due != b.due ? a.due < b.due : a.id < b.id;
                                     });
        if (next == m_sleepers.end() || next->due > target) {
            break;
        }
        // Time stops at each due point: with a loop of 10 ms sleeps, advance(30ms) wakes it at 10,
        // 20 and 30.
        m_now = next->due;
        Sleeper woken = *next;
        // Erased before the resume, which may itself add or cancel sleepers.
        m_sleepers.erase(next);
        woken.state->elapsed = true;
        woken.handle.resume();
        settle();
    }
    m_now = target;
}

void settle()
{
    // Each round delivers what the previous one posted; chains in the model are a few hops long.
    for (int round = 0; round < 50; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

} // namespace quorvel::app::platform::testing
