/*
 * Answers each reminder operation at once with an error, for an agent that has no store to ask.
 * All seven methods pass their token and completion to refuse, which chooses between the cancelled
 * error and the fixed one of unavailable() and runs the completion before it returns.
 */
#include "eventkit_agent/operations/UnavailableEventKitExecutor.h"

namespace quorvel::eventkit {

namespace {

// Both branches give an OperationError, which converts to the result type of whichever operation
// is refused, so one template serves them all. A token that is already cancelled takes precedence
// over the refusal.
template <typename T>
void refuse(const CancellationToken& cancellation, const OperationCompletion<T>& completion)
{
    completion(cancellation.isCancelled()
                   ? OperationError::cancelled()
                   : OperationError::refused(UnavailableEventKitExecutor::unavailable()));
}

} // namespace

// Static, so that refuse can build the error without an executor at hand.
BridgeRuntimeError UnavailableEventKitExecutor::unavailable()
{
    return {"apple_reminders_unavailable",
            "Apple Reminders is not available to this build of the background service."};
}

void UnavailableEventKitExecutor::authorizationStatus(
    const CancellationToken& cancellation, OperationCompletion<AuthorizationStatus> completion)
{
    refuse(cancellation, completion);
}

void UnavailableEventKitExecutor::requestAccess(const CancellationToken& cancellation,
                                                OperationCompletion<AuthorizationStatus> completion)
{
    refuse(cancellation, completion);
}

void UnavailableEventKitExecutor::discoverReminderLists(
    const CancellationToken& cancellation,
    OperationCompletion<std::vector<ReminderList>> completion)
{
    refuse(cancellation, completion);
}

void UnavailableEventKitExecutor::listReminderLists(
    const CancellationToken& cancellation,
    OperationCompletion<std::vector<ReminderList>> completion)
{
    refuse(cancellation, completion);
}

// The request has no name because it is not looked at: a malformed one gets the same answer as a
// valid one.
void UnavailableEventKitExecutor::searchReminders(
    ReminderSearchRequest, const CancellationToken& cancellation,
    OperationCompletion<ReminderSearchResult> completion)
{
    refuse(cancellation, completion);
}

void UnavailableEventKitExecutor::createReminder(ReminderCreateRequest,
                                                 const CancellationToken& cancellation,
                                                 OperationCompletion<ReminderRecord> completion)
{
    refuse(cancellation, completion);
}

void UnavailableEventKitExecutor::setReminderCompleted(
    ReminderCompleteRequest, const CancellationToken& cancellation,
    OperationCompletion<ReminderCompleteResult> completion)
{
    refuse(cancellation, completion);
}

} // namespace quorvel::eventkit
