#pragma once

// The seam between the agent's connections and the store: the seven reminder operations, and
// access to the calendar half of the same executor (AppleCalendarExecuting.h).
//
// Implementations: EventKitOperationSlot serialises their store work (one operation at a time,
// however many connections ask); UnavailableEventKitExecutor answers every operation with a
// refusal; the tests script one (tests/support/ScriptedEventKitExecutor.h).
//
// Contract: every member may be called from any thread, concurrently. Each operation calls its
// completion exactly once (OperationResult.h), on any thread, possibly before it returns; once
// the token is cancelled it should end soon with OperationError::cancelled() and must not
// change anything afterwards. Requests arrive already validated.

#include <vector>

#include "eventkit_agent/operations/AppleEventKitBridgeProtocol.h"
#include "eventkit_agent/operations/OperationResult.h"
#include "eventkit_agent/operations/ReminderRecords.h"

namespace quorvel::eventkit {

class AppleCalendarExecuting;

class AppleEventKitExecuting
{
public:
    virtual ~AppleEventKitExecuting() = default;

    virtual void authorizationStatus(const CancellationToken& cancellation,
                                     OperationCompletion<AuthorizationStatus> completion) = 0;
    virtual void requestAccess(const CancellationToken& cancellation,
                               OperationCompletion<AuthorizationStatus> completion) = 0;
    virtual void
    discoverReminderLists(const CancellationToken& cancellation,
                          OperationCompletion<std::vector<ReminderList>> completion) = 0;
    virtual void listReminderLists(const CancellationToken& cancellation,
                                   OperationCompletion<std::vector<ReminderList>> completion) = 0;
    virtual void searchReminders(ReminderSearchRequest request,
                                 const CancellationToken& cancellation,
                                 OperationCompletion<ReminderSearchResult> completion) = 0;
    virtual void createReminder(ReminderCreateRequest request,
                                const CancellationToken& cancellation,
                                OperationCompletion<ReminderRecord> completion) = 0;
    virtual void setReminderCompleted(ReminderCompleteRequest request,
                                      const CancellationToken& cancellation,
                                      OperationCompletion<ReminderCompleteResult> completion) = 0;

    // The calendar operations of the same executor, or null when it offers none. Non-owning:
    // valid as long as this object.
    virtual AppleCalendarExecuting* calendarExecuting() { return nullptr; }
};

} // namespace quorvel::eventkit
