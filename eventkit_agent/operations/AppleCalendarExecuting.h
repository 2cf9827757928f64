/*
 * Declares the abstract interface through which calendar work is asked of an executor; no work is
 * done here. A caller gets it from AppleEventKitExecuting::calendarExecuting, passes a token and a
 * completion, and receives the outcome through that completion rather than as a return value.
 * Requests are taken by value, so an implementation owns its copy and can go on using it after the
 * call has returned.
 */
#pragma once

// The calendar half of the executor seam: nine operations, under the same contract as
// AppleEventKitExecuting (asynchronous, callable from any thread, each completion exactly once,
// cancellation through the token, requests already validated).

#include <vector>

#include "eventkit_agent/operations/CalendarRecords.h"
#include "eventkit_agent/operations/CalendarRequests.h"
#include "eventkit_agent/operations/OperationResult.h"
#include "eventkit_agent/operations/ReminderRecords.h"

namespace quorvel::eventkit {

// The pointer a caller holds belongs to the executor that gave it out: check it for null, do not
// delete it, and do not use it after that executor is gone.
class AppleCalendarExecuting
{
public:
    virtual ~AppleCalendarExecuting() = default;

    virtual void
    calendarAuthorizationStatus(const CancellationToken& cancellation,
                                OperationCompletion<AuthorizationStatus> completion) = 0;
    virtual void requestCalendarAccess(const CancellationToken& cancellation,
                                       OperationCompletion<AuthorizationStatus> completion) = 0;
    // Calendars are reported with the same ReminderList record as reminder lists, so a change to
    // that type reaches both halves.
    virtual void discoverCalendars(const CancellationToken& cancellation,
                                   OperationCompletion<std::vector<ReminderList>> completion) = 0;
    virtual void listCalendars(CalendarScopeRequest request, const CancellationToken& cancellation,
                               OperationCompletion<std::vector<ReminderList>> completion) = 0;
    virtual void searchEvents(CalendarSearchRequest request, const CancellationToken& cancellation,
                              OperationCompletion<CalendarSearchResult> completion) = 0;
    virtual void readEvent(CalendarEventRequest request, const CancellationToken& cancellation,
                           OperationCompletion<CalendarEventRecord> completion) = 0;
    virtual void createEvent(CalendarCreateRequest request, const CancellationToken& cancellation,
                             OperationCompletion<CalendarEventRecord> completion) = 0;
    virtual void updateEvent(CalendarUpdateRequest request, const CancellationToken& cancellation,
                             OperationCompletion<CalendarEventRecord> completion) = 0;
    virtual void deleteEvent(CalendarEventRequest request, const CancellationToken& cancellation,
                             OperationCompletion<CalendarDeleteResult> completion) = 0;
};

} // namespace quorvel::eventkit
