#pragma once

// The executor seam's fake: both halves, every operation run inside a real
// EventKitOperationSlot (so queueing, the waiter cap and cancellation behave as in the agent),
// each call answered as a script decides: succeed with a fixed record built from the request,
// succeed with a reply of an exact size, fail, or hold the slot until the test releases the call
// or its request is cancelled.
//
// Threads: every member may be called from any thread. The script runs on the slot's worker
// thread, with no lock held.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "eventkit_agent/operations/AppleCalendarExecuting.h"
#include "eventkit_agent/operations/AppleEventKitExecuting.h"
#include "eventkit_agent/operations/EventKitOperationSlot.h"

namespace quorvel::eventkit::test {

struct ScriptedCall
{
    std::string operation;      // the executor operation, e.g. "searchReminders"
    boost::json::value request; // the decoded request, as JSON (null for none)
};

struct ScriptedAction
{
    enum class Kind
    {
        Succeed,
        // Succeed with a reply (the whole envelope) of exactly `replyBytes` bytes; searches only.
        SucceedWithReplySize,
        Fail,
        FailUnexpectedly,
        // Keep the slot until release() or the request's cancellation.
        Hold,
    };
    Kind kind = Kind::Succeed;
    BridgeRuntimeError error;
    std::size_t replyBytes = 0;

    static ScriptedAction succeed() { return {}; }
    static ScriptedAction replyOfSize(std::size_t bytes)
    {
        return {Kind::SucceedWithReplySize, {}, bytes};
    }
    static ScriptedAction fail(BridgeRuntimeError error)
    {
        return {Kind::Fail, std::move(error), 0};
    }
    static ScriptedAction failUnexpectedly() { return {Kind::FailUnexpectedly, {}, 0}; }
    static ScriptedAction hold() { return {Kind::Hold, {}, 0}; }
};

class ScriptedEventKitExecutor final : public AppleEventKitExecuting, public AppleCalendarExecuting
{
public:
    using Script = std::function<ScriptedAction(const ScriptedCall& call)>;

    // Without a script every call succeeds. With offerCalendar false the executor has no
    // calendar half.
    explicit ScriptedEventKitExecutor(Script script = {}, bool offerCalendar = true);
    ~ScriptedEventKitExecutor() override;

    // The calls that reached the store, in the order they got the slot.
    std::vector<ScriptedCall> calls() const;
    // Held calls not yet ended.
    std::size_t heldCount() const;
    // Completes every held call with success.
    void releaseHeld();
    // True once `count` calls have got the slot; false when the limit passes first.
    bool waitForCalls(std::size_t count, std::chrono::milliseconds limit) const;
    bool waitForHeld(std::size_t count, std::chrono::milliseconds limit) const;
    const EventKitOperationSlot& slot() const { return m_slot; }
    // Waits until every completion the worker thread was handed has run.
    void waitForWorker() { m_slot.waitForWorker(); }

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
    AppleCalendarExecuting* calendarExecuting() override;

    void calendarAuthorizationStatus(const CancellationToken& cancellation,
                                     OperationCompletion<AuthorizationStatus> completion) override;
    void requestCalendarAccess(const CancellationToken& cancellation,
                               OperationCompletion<AuthorizationStatus> completion) override;
    void discoverCalendars(const CancellationToken& cancellation,
                           OperationCompletion<std::vector<ReminderList>> completion) override;
    void listCalendars(CalendarScopeRequest request, const CancellationToken& cancellation,
                       OperationCompletion<std::vector<ReminderList>> completion) override;
    void searchEvents(CalendarSearchRequest request, const CancellationToken& cancellation,
                      OperationCompletion<CalendarSearchResult> completion) override;
    void readEvent(CalendarEventRequest request, const CancellationToken& cancellation,
                   OperationCompletion<CalendarEventRecord> completion) override;
    void createEvent(CalendarCreateRequest request, const CancellationToken& cancellation,
                     OperationCompletion<CalendarEventRecord> completion) override;
    void updateEvent(CalendarUpdateRequest request, const CancellationToken& cancellation,
                     OperationCompletion<CalendarEventRecord> completion) override;
    void deleteEvent(CalendarEventRequest request, const CancellationToken& cancellation,
                     OperationCompletion<CalendarDeleteResult> completion) override;

private:
    // Runs one call inside the slot: records it, asks the script, and completes with `value()`
    // (or a padded variant) unless the script says otherwise.
    template <typename T>
    void perform(std::string operation, boost::json::value request,
                 const CancellationToken& cancellation, std::function<T()> value,
                 std::function<T(std::size_t)> valueOfReplySize, OperationCompletion<T> completion);

    Script m_script;
    const bool m_offerCalendar;
    EventKitOperationSlot m_slot;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<ScriptedCall> m_calls;                     // guarded by m_mutex
    std::map<std::uint64_t, std::function<void()>> m_held; // guarded by m_mutex: held calls
    std::uint64_t m_nextHold = 0;                          // guarded by m_mutex
};

// The script the test build of the agent runs, chosen by what the request carries:
//   search query "hold" / reminder title "hold" / event_id "hold" / access requests -> Hold
//   search query "reply:<bytes>"  -> a reply of exactly that many bytes
//   search query "fail"           -> "apple_reminders_list_not_found"
//   anything else                 -> Succeed
ScriptedAction requestDrivenAction(const ScriptedCall& call);

} // namespace quorvel::eventkit::test
