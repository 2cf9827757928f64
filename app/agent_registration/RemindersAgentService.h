#pragma once

// The registration manager: keeps the calendar and reminders agent registered as a launch agent
// in step with the installed build. After an update, a move of the app or a lost registration it
// registers the agent again; while the registry waits for the owner's approval it says so.
//
// What ensureRegistered() does, by the status read at its start:
//   0 or 3  register, then settle.
//   1       nothing when the service is present and this build is recorded; otherwise
//           unregister and register again (an unregister that finds no job, while the service
//           is gone too, still goes on to register).
//   2       fails with `requiresApproval`; nothing is recorded.
//   other   fails with `unknown`.
// Settling reads the status again: 1 with the service present records the build; 2 records it
// and fails with `requiresApproval`; anything else fails with `unavailable`. Registry errors other
// than the two it handles (launch denied while approval is pending, job not found) pass through.
//
// Registration is single-flight: a call made while one runs waits for it and is told its
// outcome. A caller's cancellation does not stop a registration; it only turns that caller's
// success into a cancellation.
//
// Threads: main thread only. A registration still running when the service is destroyed
// finishes on the backend, which it keeps alive; the backend's own dependencies must outlive it.

#include <memory>

#include "app/agent_registration/EventKitAgentRegistering.h"
#include "app/model/RemindersAgentManaging.h"

namespace quorvel::app {

class RemindersAgentService final : public RemindersAgentManaging
{
public:
    explicit RemindersAgentService(std::unique_ptr<EventKitAgentRegistering> registration);
    ~RemindersAgentService() override;
    RemindersAgentService(const RemindersAgentService&) = delete;
    RemindersAgentService& operator=(const RemindersAgentService&) = delete;

    std::int64_t status() const override;
    QCoro::Task<ActionResult<void>>
    ensureRegistered(platform::CancellationToken cancellation) override;

private:
    struct Shared;

    // Runs the registration that `shared` holds as pending; detached, it keeps the backend alive
    // until it has finished.
    static QCoro::Task<void> runRegistration(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> m_shared;
};

} // namespace quorvel::app
