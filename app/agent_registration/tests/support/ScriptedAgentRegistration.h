#pragma once

// A registration backend for tests that behaves like a small registry: registering and
// unregistering change its status and presence the way the row says, failures carry the
// registry's error codes, and every change it is asked for is journalled ("register",
// "unregister", "record"). Unregistering always finishes from the event loop, so that other
// callers can arrive while a registration waits for it.

#include <coroutine>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "app/agent_registration/EventKitAgentRegistering.h"

namespace quorvel::app::testing {

class ScriptedAgentRegistration final : public EventKitAgentRegistering
{
public:
    static constexpr const char* thisBuild = "app.quorvel.reminders-agent.development|2|/A.app";

    std::int64_t status() const override { return statusNumber; }

    bool isCurrentBuildRegistered() const override { return recordedBuild == thisBuild; }

    RegistrationResult<bool> serviceIsPresent() const override
    {
        if (presenceFails) {
            return RegistrationFailure(RegistrationError::unavailable);
        }
        return present;
    }

    RegistrationResult<void> registerService() override
    {
        journal.emplace_back("register");
        if (registerErrorCode) {
            statusNumber = statusAfterFailedRegister;
            return RegistrationFailure(serviceError(*registerErrorCode));
        }
        statusNumber = statusAfterRegister;
        present = presentAfterRegister;
        return {};
    }

    QCoro::Task<RegistrationResult<void>> unregisterService() override
    {
        journal.emplace_back("unregister");
        Later later;
        co_await later;
        if (unregisterErrorCode) {
            present = presentAfterFailedUnregister;
            co_return RegistrationResult<void>(
                RegistrationFailure(serviceError(*unregisterErrorCode)));
        }
        statusNumber = 0;
        present = false;
        co_return RegistrationResult<void>();
    }

    void recordCurrentBuild() override
    {
        journal.emplace_back("record");
        recordedBuild = thisBuild;
    }

    static launchagents::ServiceError serviceError(int code)
    {
        return launchagents::ServiceError{std::string(launchagents::serviceManagementErrorDomain),
                                          code, "registry error " + std::to_string(code)};
    }

    std::int64_t statusNumber = 0;
    bool present = false;
    bool presenceFails = false;
    std::optional<std::string> recordedBuild;

    std::optional<int> registerErrorCode;
    std::int64_t statusAfterRegister = 1;
    bool presentAfterRegister = true;
    std::int64_t statusAfterFailedRegister = 0;

    std::optional<int> unregisterErrorCode;
    bool presentAfterFailedUnregister = false;

    std::vector<std::string> journal;

private:
    // Resumes its coroutine from the event loop.
    struct Later
    {
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) const
        {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
        }
        void await_resume() const noexcept {}
    };
};

} // namespace quorvel::app::testing
