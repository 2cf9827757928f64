#pragma once

// A RemindersAgentManaging for tests: the status number and the outcome of a registration are the
// test's to set, and every call is recorded.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/model/RemindersAgentManaging.h"
#include "app/platform/Clock.h"

namespace quorvel::app::testing {

class FakeRemindersAgentService final : public RemindersAgentManaging
{
public:
    std::int64_t status() const override
    {
        if (journal) {
            journal("registration.status");
        }
        return statusNumber;
    }

    QCoro::Task<ActionResult<void>> ensureRegistered(platform::CancellationToken) override
    {
        ++ensureCount;
        if (journal) {
            journal("registration.ensure");
        }
        if (statusAfterEnsure) {
            statusNumber = *statusAfterEnsure;
        }
        if (ensureClock) {
            // Waits on copies only: the model owning this fake may go meanwhile.
            const std::shared_ptr<platform::Clock> clock = ensureClock;
            ActionResult<void> result = outcome;
            co_await clock->sleep(ensureDelay, {});
            co_return result;
        }
        co_return outcome;
    }

    std::int64_t statusNumber = 0;
    std::optional<std::int64_t> statusAfterEnsure;
    ActionResult<void> outcome;
    int ensureCount = 0;
    std::function<void(const std::string& what)> journal;
    // When set, a registration ends only after the delay on this clock.
    std::shared_ptr<platform::Clock> ensureClock;
    std::chrono::milliseconds ensureDelay{0};
};

} // namespace quorvel::app::testing
