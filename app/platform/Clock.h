#pragma once

// The app's seam for waiting: every timed wait of the model (status texts, the inbox-count loop,
// the reconnection back-off) sleeps through a Clock, so tests run them in virtual time.
//
// Threads: main thread only. A sleep resumes its caller on the main thread, from the event loop.
// The clock must outlive every sleep it started.

#include <chrono>

#include <QCoro/QCoroTask>

#include "app/platform/CancellationToken.h"

namespace quorvel::app::platform {

class Clock
{
public:
    virtual ~Clock() = default;

    // Waits for the duration on a monotonic clock, without coalescing. True when the time ran
    // out; false when the token was cancelled first (or already was).
    virtual QCoro::Task<bool> sleep(std::chrono::milliseconds duration,
                                    CancellationToken cancellation) = 0;
};

} // namespace quorvel::app::platform
