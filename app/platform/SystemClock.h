#pragma once

// The real Clock: a precise single-shot QTimer per sleep (QTimer counts on the monotonic clock).

#include "app/platform/Clock.h"

namespace quorvel::app::platform {

class SystemClock final : public Clock
{
public:
    QCoro::Task<bool> sleep(std::chrono::milliseconds duration,
                            CancellationToken cancellation) override;
};

} // namespace quorvel::app::platform
