/*
 * Answers the reminder operations from one event store by queueing each of them on the executor's
 * slot. Most calls go through runInSlot, which wraps a synchronous function of ReminderOperations
 * into the slot's callback form and passes its result to the caller's completion. An access
 * request enters the slot directly instead, because its answer arrives later, through the store's
 * own callback. The queued steps hold the shared store and the cancellation token by value, so
 * they depend neither on the caller's arguments nor on the executor object.
 */
#include "eventkit_agent/operations/StoreEventKitExecutor.h"

#include <utility>

#include "eventkit_agent/operations/ReminderOperations.h"

namespace quorvel::eventkit {

using eventstore::EntityType;
using eventstore::EventStore;

namespace {

// Reads the reminder permission from the store at the moment of the call and turns it into the
// reply record, so a call before and a call after a prompt may answer differently.
AuthorizationStatus currentStatus(const EventStore& store)
{
    return ReminderOperations::authorizationStatus(store.authorizationStatus(EntityType::Reminder));
}

// Runs a synchronous store operation inside the slot: `operation(store, cancellation)` gives the
// result.
template <typename T, typename Operation>
void runInSlot(EventKitOperationSlot& slot, const std::shared_ptr<EventStore>& store,
               const CancellationToken& cancellation, Operation operation,
               OperationCompletion<T> completion)
{
    // The step holds its own store pointer, token and operation, since it may run after this
    // function has returned. The lambda is not mutable, so the operation is called as a const
    // object: a callable passed in here needs a const call operator.
    slot.run<T>(
        cancellation,
        [store, cancellation, operation = std::move(operation)](OperationCompletion<T> done) {
            // The operation has finished when `done` runs, so the slot is held for exactly one
            // synchronous call. A cancellation the operation noticed arrives here as its result.
            done(operation(*store, cancellation));
        },
        std::move(completion));
}

} // namespace

StoreEventKitExecutor::StoreEventKitExecutor(std::shared_ptr<EventStore> store)
    : m_store(std::move(store))
{}

StoreEventKitExecutor::~StoreEventKitExecutor()
{
    // Members are destroyed in reverse order of declaration, so the calendar half would go before
    // the slot and its worker. Waiting in the destructor's body comes before both.
    m_slot.waitForWorker();
}

foundation::Result<std::shared_ptr<StoreEventKitExecutor>>
StoreEventKitExecutor::open(eventstore::StoreOptions options)
{
    auto store = EventStore::open(std::move(options));
    if (!store) {
        return store.error();
    }
    // Ownership becomes shared here because the queued steps and a pending access request hold the
    // store too.
    return std::make_shared<StoreEventKitExecutor>(std::shared_ptr<EventStore>(std::move(*store)));
}

void StoreEventKitExecutor::authorizationStatus(const CancellationToken& cancellation,
                                                OperationCompletion<AuthorizationStatus> completion)
{
    runInSlot<AuthorizationStatus>(
        m_slot, m_store, cancellation,
        [](EventStore& store,
           const CancellationToken& token) -> OperationResult<AuthorizationStatus> {
            // A token cancelled while the step was still queued ends it before the store is asked.
            if (token.isCancelled()) {
                return OperationError::cancelled();
            }
            return currentStatus(store);
        },
        std::move(completion));
}

void StoreEventKitExecutor::requestAccess(const CancellationToken& cancellation,
                                          OperationCompletion<AuthorizationStatus> completion)
{
    // Uses the slot without runInSlot: the result is not known when this step returns, so `done`
    // is handed on to the store's callback.
    m_slot.run<AuthorizationStatus>(
        cancellation,
        [store = m_store, cancellation](OperationCompletion<AuthorizationStatus> done) {
            if (cancellation.isCancelled()) {
                done(OperationError::cancelled());
                return;
            }
            // With full access there is nothing to ask for, and no request is made. Any other
            // status goes on to the store, write-only and denied included.
            if (store->authorizationStatus(EntityType::Reminder) ==
                eventstore::AuthorizationStatus::FullAccess) {
                done(currentStatus(*store));
                return;
            }
            // The slot stays held until the user answers or the request is withdrawn; the
            // store's completion runs exactly once either way.
            store->requestAccess(EntityType::Reminder, cancellation,
                                 [store, cancellation, done](
                                     foundation::Result<eventstore::AuthorizationStatus> answer) {
                                     // The failure is looked at before the token, so a request
                                     // that ended in an error answers with what
                                     // accessRequestFailure makes of it, even if the token is
                                     // cancelled as well.
                                     if (!answer) {
                                         done(accessRequestFailure(answer.error()));
                                         return;
                                     }
                                     if (cancellation.isCancelled()) {
                                         done(OperationError::cancelled());
                                         return;
                                     }
                                     // The status after the request, read afresh, whatever the
                                     // answer was.
                                     done(currentStatus(*store));
                                 });
        },
        std::move(completion));
}

void StoreEventKitExecutor::discoverReminderLists(
    const CancellationToken& cancellation,
    OperationCompletion<std::vector<ReminderList>> completion)
{
    // The function already takes the store and the token in the order runInSlot passes them, so
    // its address serves as the operation.
    runInSlot<std::vector<ReminderList>>(m_slot, m_store, cancellation,
                                         &ReminderOperations::discoverReminderLists,
                                         std::move(completion));
}

void StoreEventKitExecutor::listReminderLists(
    const CancellationToken& cancellation,
    OperationCompletion<std::vector<ReminderList>> completion)
{
    runInSlot<std::vector<ReminderList>>(m_slot, m_store, cancellation,
                                         &ReminderOperations::listReminderLists,
                                         std::move(completion));
}

void StoreEventKitExecutor::searchReminders(ReminderSearchRequest request,
                                            const CancellationToken& cancellation,
                                            OperationCompletion<ReminderSearchResult> completion)
{
    // The request moves into the step, which may run after this call has returned, and is handed
    // to the operation as a const object.
    runInSlot<ReminderSearchResult>(
        m_slot, m_store, cancellation,
        [request = std::move(request)](EventStore& store, const CancellationToken& token) {
            return ReminderOperations::searchReminders(store, request, token);
        },
        std::move(completion));
}

void StoreEventKitExecutor::createReminder(ReminderCreateRequest request,
                                           const CancellationToken& cancellation,
                                           OperationCompletion<ReminderRecord> completion)
{
    runInSlot<ReminderRecord>(
        m_slot, m_store, cancellation,
        [request = std::move(request)](EventStore& store, const CancellationToken& token) {
            return ReminderOperations::createReminder(store, request, token);
        },
        std::move(completion));
}

void StoreEventKitExecutor::setReminderCompleted(
    ReminderCompleteRequest request, const CancellationToken& cancellation,
    OperationCompletion<ReminderCompleteResult> completion)
{
    runInSlot<ReminderCompleteResult>(
        m_slot, m_store, cancellation,
        [request = std::move(request)](EventStore& store, const CancellationToken& token) {
            return ReminderOperations::setReminderCompleted(store, request, token);
        },
        std::move(completion));
}

} // namespace quorvel::eventkit
