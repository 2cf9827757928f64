#pragma once

// The registration manager's seam to the system: the launch-agent registration of the calendar
// and reminders agent, whether its mach service can be reached, and the build identity recorded
// when it was last registered. SystemEventKitAgentRegistration is the one real implementation;
// tests script one.
//
// Threads: main thread only. unregisterService() may finish later, resuming its caller on the
// main thread.

#include <cstdint>
#include <variant>

#include <QCoro/QCoroTask>
#include <QString>

#include "foundation/Result.h"
#include "platform/launchagents/LaunchAgents.h"

namespace quorvel::app {

// The manager's own failures; their descriptions are what the owner reads.
enum class RegistrationError
{
    requiresApproval,
    unavailable,
    unknown,
};

QString description(RegistrationError error);

// A step of a registration fails with one of the manager's errors or with the registry's error,
// which is passed on unchanged.
using RegistrationFailure = std::variant<RegistrationError, launchagents::ServiceError>;

template <typename T> using RegistrationResult = foundation::Result<T, RegistrationFailure>;

class EventKitAgentRegistering
{
public:
    virtual ~EventKitAgentRegistering() = default;

    // The registry's status number: 0 not registered, 1 enabled, 2 requires approval, 3 not
    // found; other numbers may come.
    virtual std::int64_t status() const = 0;
    // Whether the identity recorded at the last registration is the running build's.
    virtual bool isCurrentBuildRegistered() const = 0;
    // Whether the agent's mach service is registered; `unavailable` when that cannot be told.
    virtual RegistrationResult<bool> serviceIsPresent() const = 0;
    virtual RegistrationResult<void> registerService() = 0;
    virtual QCoro::Task<RegistrationResult<void>> unregisterService() = 0;
    // Stores the running build's identity as the registered one.
    virtual void recordCurrentBuild() = 0;
};

} // namespace quorvel::app
