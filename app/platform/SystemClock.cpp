#include "app/platform/SystemClock.h"

#include <QCoro/QCoroTimer>
#include <QTimer>

namespace quorvel::app::platform {

QCoro::Task<bool> SystemClock::sleep(std::chrono::milliseconds duration,
                                     CancellationToken cancellation)
{
    if (cancellation.isCancelled()) {
        co_return false;
    }
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    bool cancelled = false;
    // Cancelling restarts the timer at zero rather than resuming here, so that the sleeper
    // continues from the event loop and never inside the code that cancelled it.
    auto registration = cancellation.onCancel([&timer, &cancelled] {
        cancelled = true;
        timer.start(0);
    });
    timer.start(duration);
    co_await timer;
    co_return !cancelled;
}

} // namespace quorvel::app::platform
