#pragma once

// The calendar half of the store-backed executor: the nine AppleCalendarExecuting operations over
// the shared EventStore.
//
// Three rules hold for every operation that touches calendar data: it needs full calendar access
// (write-only access is not enough); it acts only inside the calendars the request approves; and
// every answer is bounded (each value by its byte bound, a search by its result limit, its scan
// cap and the byte cap of its encoded records, returning what it has with `truncated` set). An
// event's own text over its bound (title, notes, location) is cut to it with a mark, and a URL
// over it left out, the record naming them in `truncated_fields`: one event never sinks an
// answer. An event lasting no time belongs to a range it lies in, the range's start included.
// Changes touch exactly one non-recurring event: recurring series, detached occurrences,
// meetings, canceled events and read-only calendars are refused. A save or removal the store
// does not confirm is reported as "connector_outcome_unknown" and never retried, except where
// the store knows that nothing was written: the event changed since it was read (another
// program wrote it) answers "apple_calendar_event_changed", telling the caller to read it again
// and retry, and an event that is gone answers "apple_calendar_event_not_found". An identifier
// naming a calendar the request does not approve is refused before its item is looked up, so
// the answer is the same whether or not the item exists.
//
// A search asks the store for one day window at a time, in ascending order, and stops the
// store's walk at the first occurrence past its scan cap, result limit or byte cap: a calendar of
// minutely series costs what the examined occurrences cost, not what the whole range holds. An
// occurrence spanning several windows is counted against the scan cap in each, and reported
// once, from the first. One store query serves all the windows, so each series is stepped once
// over the search and the files are read once.
//
// Dates: timed events are written in UTC with "Z" and whole seconds; all-day events as
// "yyyy-MM-dd" days of the default zone (the store's own default zone unless the options name
// one; both must agree for identifiers of all-day events to resolve). Floating and all-day
// events carry no time zone.
//
// Threads: every member may be called from any thread. Every store call runs inside the
// operation slot, on its worker thread, one operation at a time; completions run on that thread
// (or, for an access request, on the thread that answered the prompt; a refusal by the slot
// before the call returns). The store and the slot must outlive this object and every operation
// still queued in the slot.

#include <cstddef>
#include <string>
#include <vector>

#include "eventkit_agent/operations/AppleCalendarExecuting.h"
#include "eventkit_agent/operations/EventKitOperationSlot.h"
#include "platform/eventstore/EventStore.h"

namespace quorvel::eventkit {

struct CalendarOperationsOptions
{
    // Most occurrences a search examines, counted once per day window they fall in.
    std::size_t searchScanCap = 10'000;
    // Most occurrences examined while resolving an identifier within its one-second window.
    std::size_t resolutionScanCap = 10'000;
    // Most bytes of encoded event records in one search result.
    std::size_t resultByteCap = 4'194'304;
    // Most calendars discoverCalendars() returns before it refuses.
    std::size_t discoveryCap = 2048;
    // Where all-day days are placed; empty: the store's default zone.
    std::string defaultTimeZone;
};

class CalendarOperations final : public AppleCalendarExecuting
{
public:
    CalendarOperations(eventstore::EventStore& store, EventKitOperationSlot& slot,
                       CalendarOperationsOptions options = {});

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

    // The status and its mapping for calendars ("full_access" and "write_only" by name).
    static AuthorizationStatus authorizationStatus(eventstore::AuthorizationStatus status);

private:
    class Work;

    eventstore::EventStore& m_store;
    EventKitOperationSlot& m_slot;
    CalendarOperationsOptions m_options;
};

} // namespace quorvel::eventkit
