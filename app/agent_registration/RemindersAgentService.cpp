/*
 * Checks how the calendar and reminders agent is registered, repairs the registration where it
 * can, and tells every waiting caller the result. The first ensureRegistered() call creates a
 * PendingRegistration and starts runRegistration(), which awaits reconcile(); later calls find
 * that same object and wait on it. The outcome travels back through PendingRegistration::finish(),
 * and each caller turns it into an AppError or a success of its own. The state lives in a Shared
 * block that the running coroutine also holds, so it can outlast the service object.
 */
#include "app/agent_registration/RemindersAgentService.h"

#include <coroutine>
#include <optional>
#include <utility>
#include <vector>

#include <QCoreApplication>

namespace quorvel::app {
namespace {

using launchagents::ServiceStatus;
using Outcome = RegistrationResult<void>;

// Statuses are compared as raw numbers because the registry may return one that ServiceStatus does
// not name; such a number simply matches no case.
constexpr std::int64_t statusNumber(ServiceStatus status)
{
    return static_cast<std::int64_t>(status);
}

Outcome failed(RegistrationError error)
{
    return RegistrationFailure(error);
}

// One registration in flight and the callers waiting for its outcome.
struct PendingRegistration
{
    // Empty while the registration runs; a value here means that waiting is no longer needed.
    std::optional<Outcome> outcome;
    std::vector<std::coroutine_handle<>> waiters;

    // The outcome is stored before any waiter is woken, since each one reads it on resuming. The
    // list is emptied as it is taken, so no handle can be resumed twice.
    void finish(Outcome result)
    {
        outcome = std::move(result);
        for (auto waiter : std::exchange(waiters, {})) {
            // Posted, so that no caller runs inside the registration that woke it.
            if (auto* application = QCoreApplication::instance()) {
                QMetaObject::invokeMethod(
                    application, [waiter] { waiter.resume(); }, Qt::QueuedConnection);
            } else {
                // With no application object there is no event loop to post to, so the waiter runs
                // right here, inside finish().
                waiter.resume();
            }
        }
    }
};

// Suspends a caller until finish() runs, or not at all if the outcome is already there. It holds
// only a reference, so the awaiting coroutine must keep the PendingRegistration alive, and it
// returns nothing: the caller reads the outcome from that object.
class OutcomeAwaiter final
{
public:
    explicit OutcomeAwaiter(PendingRegistration& pending) : m_pending(pending) {}

    bool await_ready() const noexcept { return m_pending.outcome.has_value(); }
    void await_suspend(std::coroutine_handle<> waiter) { m_pending.waiters.push_back(waiter); }
    void await_resume() const noexcept {}

private:
    PendingRegistration& m_pending;
};

// An error code means something only within its domain, so both must match. A failure holding a
// RegistrationError is never a match.
bool isServiceManagementError(const RegistrationFailure& failure, int code)
{
    const auto* error = std::get_if<launchagents::ServiceError>(&failure);
    return error && error->domain == launchagents::serviceManagementErrorDomain &&
           error->code == code;
}

// A denial counts as waiting for approval only if the status confirms it; with any other status
// the registry's own error is returned unchanged.
Outcome registerCurrentBuild(EventKitAgentRegistering& registration)
{
    auto registered = registration.registerService();
    if (registered) {
        return {};
    }
    // The registry keeps a registration that waits for the owner; the build is recorded so that
    // the owner's approval alone makes it current.
    if (isServiceManagementError(registered.error(), launchagents::launchDeniedByUserError) &&
        registration.status() == statusNumber(ServiceStatus::requiresApproval)) {
        registration.recordCurrentBuild();
        return failed(RegistrationError::requiresApproval);
    }
    return registered;
}

// A successful register call is not taken as proof: the build is recorded as current only once the
// status is enabled and the service is present. If the status is still 0, for instance, the result
// is `unavailable` and nothing is recorded.
Outcome settle(EventKitAgentRegistering& registration)
{
    const auto status = registration.status();
    if (status == statusNumber(ServiceStatus::requiresApproval)) {
        registration.recordCurrentBuild();
        return failed(RegistrationError::requiresApproval);
    }
    if (status != statusNumber(ServiceStatus::enabled)) {
        return failed(RegistrationError::unavailable);
    }
    auto present = registration.serviceIsPresent();
    if (!present) {
        return present.error();
    }
    if (!*present) {
        return failed(RegistrationError::unavailable);
    }
    registration.recordCurrentBuild();
    return {};
}

// Used after the old registration is gone. The status is read afresh because it may now require
// approval, in which case nothing is registered or recorded.
Outcome registerAgain(EventKitAgentRegistering& registration)
{
    if (registration.status() == statusNumber(ServiceStatus::requiresApproval)) {
        return failed(RegistrationError::requiresApproval);
    }
    auto registered = registerCurrentBuild(registration);
    if (!registered) {
        return registered;
    }
    return settle(registration);
}

// Holds only a reference across its suspension, so the caller must keep the backend alive until it
// ends. Example: status 1 with the service present but another build recorded leads to
// unregisterService(), then registerAgain(), and settle() records the running build.
QCoro::Task<Outcome> reconcile(EventKitAgentRegistering& registration)
{
    const auto status = registration.status();
    if (status == statusNumber(ServiceStatus::notRegistered) ||
        status == statusNumber(ServiceStatus::notFound)) {
        auto registered = registerCurrentBuild(registration);
        if (!registered) {
            co_return registered;
        }
        co_return settle(registration);
    }
    if (status == statusNumber(ServiceStatus::requiresApproval)) {
        co_return failed(RegistrationError::requiresApproval);
    }
    if (status != statusNumber(ServiceStatus::enabled)) {
        co_return failed(RegistrationError::unknown);
    }

    auto present = registration.serviceIsPresent();
    if (!present) {
        co_return present.error();
    }
    // Both are needed: a recorded build whose service has vanished, or a present service from
    // another build, is registered anew.
    if (*present && registration.isCurrentBuildRegistered()) {
        co_return Outcome{};
    }
    auto unregistered = co_await registration.unregisterService();
    if (unregistered) {
        co_return registerAgain(registration);
    }
    if (!isServiceManagementError(unregistered.error(), launchagents::jobNotFoundError)) {
        co_return unregistered;
    }
    // The registry has no job to remove: register again unless the service still answers
    // under another registration, which registering would not replace.
    auto stillPresent = registration.serviceIsPresent();
    if (!stillPresent) {
        co_return stillPresent.error();
    }
    // The job-not-found error itself is returned here, so the caller sees why the registration was
    // left alone.
    if (*stillPresent) {
        co_return unregistered;
    }
    co_return registerAgain(registration);
}

// What the owner is shown for a failed registration.
AppError appError(const RegistrationFailure& failure)
{
    if (const auto* error = std::get_if<RegistrationError>(&failure)) {
        return AppError::other(description(*error));
    }
    const auto& error = std::get<launchagents::ServiceError>(failure);
    if (!error.message.empty()) {
        return AppError::other(QString::fromStdString(error.message));
    }
    // Used only when the registry gave no message, so that the owner still sees the domain and
    // code.
    return AppError::other(QStringLiteral("The launch-agent registry failed (%1 error %2).")
                               .arg(QString::fromStdString(error.domain))
                               .arg(error.code));
}

} // namespace

struct RemindersAgentService::Shared
{
    std::unique_ptr<EventKitAgentRegistering> registration;
    // Null when no registration is running; otherwise the one that new callers join.
    std::shared_ptr<PendingRegistration> pending;
};

RemindersAgentService::RemindersAgentService(std::unique_ptr<EventKitAgentRegistering> registration)
    : m_shared(std::make_shared<Shared>())
{
    Q_ASSERT(registration);
    m_shared->registration = std::move(registration);
}

RemindersAgentService::~RemindersAgentService() = default;

std::int64_t RemindersAgentService::status() const
{
    return m_shared->registration->status();
}

QCoro::Task<ActionResult<void>>
RemindersAgentService::ensureRegistered(platform::CancellationToken cancellation)
{
    if (cancellation.isCancelled()) {
        co_return ActionResult<void>(AppError::cancelled());
    }
    // This local copy keeps the outcome readable after runRegistration() has cleared the shared
    // pointer.
    std::shared_ptr<PendingRegistration> pending = m_shared->pending;
    if (!pending) {
        pending = std::make_shared<PendingRegistration>();
        // Must be set before runRegistration() is called, which reads it at once. The task starts
        // running immediately and may even finish within the call; the outcome is then already set
        // and the wait below does not suspend.
        m_shared->pending = pending;
        auto running = runRegistration(m_shared);
    }
    // `this` may be gone once this has waited: only locals are used afterwards.
    OutcomeAwaiter outcome(*pending);
    co_await outcome;
    const Outcome& result = *pending->outcome;
    // Failure is tested before cancellation, so a cancelled caller still learns of a failed
    // registration.
    if (!result) {
        co_return ActionResult<void>(appError(result.error()));
    }
    if (cancellation.isCancelled()) {
        co_return ActionResult<void>(AppError::cancelled());
    }
    co_return ActionResult<void>();
}

QCoro::Task<void> RemindersAgentService::runRegistration(std::shared_ptr<Shared> shared)
{
    const std::shared_ptr<PendingRegistration> pending = shared->pending;
    // This value stands if reconcile() throws, so the waiters are always given an outcome.
    Outcome outcome = failed(RegistrationError::unavailable);
    try {
        auto reconciled = co_await reconcile(*shared->registration);
        outcome = std::move(reconciled);
    } catch (...) {
        // Nothing below throws on purpose; whatever did leaves the registration unavailable.
    }
    // Cleared before the waiters are woken, so that a caller who tries again starts a new
    // registration instead of joining the finished one.
    if (shared->pending == pending) {
        shared->pending.reset();
    }
    pending->finish(std::move(outcome));
}

} // namespace quorvel::app
