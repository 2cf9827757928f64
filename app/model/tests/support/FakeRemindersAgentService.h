#pragma once

// A RemindersAgentManaging for tests: the status number and the outcome of a registration are the
// test's to set, and every call is recorded.

#include <functional>
#include <optional>
#include <string>

#include "app/model/RemindersAgentManaging.h"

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
        co_return outcome;
    }

    std::int64_t statusNumber = 0;
    std::optional<std::int64_t> statusAfterEnsure;
    ActionResult<void> outcome;
    int ensureCount = 0;
    std::function<void(const std::string& what)> journal;
};

} // namespace quorvel::app::testing
