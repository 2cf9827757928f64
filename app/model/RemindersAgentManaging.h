#pragma once

// The model's seam to the registration of the calendar and reminders agent as a per-user launch
// agent: its status number and bringing the registration up to date. The real manager makes
// registration single-flight over the launch-agent registry; tests use a scripted one.
//
// Threads: main thread only.

#include <cstdint>

#include <QCoro/QCoroTask>
#include <QString>

#include "app/model/AppError.h"
#include "app/platform/CancellationToken.h"

namespace quorvel::app {

// The case index equals the registry's status number.
enum class RemindersAgentRegistrationStatus
{
    notRegistered,
    enabled,
    requiresApproval,
    notFound,
    unknown,
};

// Numbers 0 to 3 select their case; anything else is unknown.
RemindersAgentRegistrationStatus remindersAgentRegistrationStatus(std::int64_t statusNumber);

// "Not registered", "Enabled", "Requires approval", "Registration record not found", "Unknown".
QString displayText(RemindersAgentRegistrationStatus status);

class RemindersAgentManaging
{
public:
    virtual ~RemindersAgentManaging() = default;

    // The registry's status number of the agent's registration.
    virtual std::int64_t status() const = 0;

    // Registers the current build when needed. A caller's cancellation does not stop a
    // registration in progress; it only changes what that caller is told afterwards.
    virtual QCoro::Task<ActionResult<void>>
    ensureRegistered(platform::CancellationToken cancellation) = 0;
};

} // namespace quorvel::app
