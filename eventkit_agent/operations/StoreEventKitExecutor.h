#pragma once

// The executor of the agent over the event store (platform/eventstore): the seven reminder
// operations of ReminderOperations.h, each run inside one EventKitOperationSlot, so the store
// sees one operation at a time however many connections ask, on the slot's worker thread.
// An access request holds the slot while the store's prompter waits for the user; the prompt
// itself is not withdrawn by a cancellation, but the request then ends as cancelled at once.
//
// Its calendar half is CalendarOperations over the same store and slot.
//
// Threads: every operation may be called from any thread, concurrently. Completions run on the
// slot's worker thread, on the prompter's thread (an access answer) or on the cancelling thread,
// never with a lock held. Destroying the executor waits for the operation the worker is running;
// an access request still waiting for its prompter keeps the store alive until it ends.

#include <memory>

#include "eventkit_agent/operations/AppleEventKitExecuting.h"
#include "eventkit_agent/operations/CalendarOperations.h"
#include "eventkit_agent/operations/EventKitOperationSlot.h"
#include "platform/eventstore/EventStore.h"

namespace quorvel::eventkit {

class StoreEventKitExecutor final : public AppleEventKitExecuting
{
public:
    explicit StoreEventKitExecutor(std::shared_ptr<eventstore::EventStore> store);
    // Waits for the work already handed to the slot, which may still use the calendar half.
    ~StoreEventKitExecutor() override;

    // The executor over a store opened with the options; the store's error when it cannot be
    // opened ("store_unavailable").
    static foundation::Result<std::shared_ptr<StoreEventKitExecutor>>
    open(eventstore::StoreOptions options);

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

    AppleCalendarExecuting* calendarExecuting() override { return &m_calendar; }

    // The slot every store call of this executor runs in (tests observe the queue through it).
    EventKitOperationSlot& slot() { return m_slot; }

private:
    // Declared before the slot: the slot's worker is joined first on destruction.
    std::shared_ptr<eventstore::EventStore> m_store;
    EventKitOperationSlot m_slot;
    CalendarOperations m_calendar{*m_store, m_slot};
};

} // namespace quorvel::eventkit
