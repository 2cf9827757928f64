#pragma once

// The executor of a build without a store behind it: every reminder operation is refused with
// "apple_reminders_unavailable", and it offers no calendar half, so every calendar operation is
// answered "apple_calendar_unavailable" by the dispatch. Nothing is read or written.
//
// Threads: stateless; completions run before the call returns.

#include "eventkit_agent/operations/AppleEventKitExecuting.h"

namespace quorvel::eventkit {

class UnavailableEventKitExecutor final : public AppleEventKitExecuting
{
public:
    static BridgeRuntimeError unavailable();

    void authorizationStatus(const CancellationToken& cancellation,
                             OperationCompletion<AuthorizationStatus> completion) override;
    void requestAccess(const CancellationToken& cancellation,
                       OperationCompletion<AuthorizationStatus> completion) override;
    void discoverReminderLists(const CancellationToken& cancellation,
                               OperationCompletion<std::vector<ReminderList>> completion) override;
    void listReminderLists(const CancellationToken& cancellation,
                           OperationCompletion<std::vector<ReminderList>> completion) override;
    void searchReminders(ReminderSearchRequest request, const CancellationToken& cancellation,
                         OperationCompletion<ReminderSearchResult> completion) override;
    void createReminder(ReminderCreateRequest request, const CancellationToken& cancellation,
                        OperationCompletion<ReminderRecord> completion) override;
    void setReminderCompleted(ReminderCompleteRequest request,
                              const CancellationToken& cancellation,
                              OperationCompletion<ReminderCompleteResult> completion) override;
};

} // namespace quorvel::eventkit
