/*
 * Answers reminder and calendar operations with canned results, steered by a script. Each
 * operation packs the parts of its request worth recording into JSON and passes it to perform
 * together with a function that builds the success value. Perform goes through m_slot, records the
 * call, asks the script for an action and completes accordingly. A held call stays in m_held until
 * releaseHeld or its cancellation ends it. The recorded calls, held entries and hold counter are
 * guarded by m_mutex, and m_changed wakes the waiting tests. requestDrivenAction is a ready script
 * that reads the action from the request itself.
 */
#include "ScriptedEventKitExecutor.h"

#include <atomic>
#include <charconv>
#include <cstdint>
#include <map>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "eventkit_agent/operations/BridgeResponseEncoder.h"

namespace quorvel::eventkit::test {

namespace {

boost::json::array strings(const std::vector<std::string>& values)
{
    return boost::json::array(values.begin(), values.end());
}

// An absent value is recorded as JSON null, which keeps it distinct from an empty string.
boost::json::value optionalText(const std::optional<std::string>& value)
{
    return value ? boost::json::value(*value) : boost::json::value(nullptr);
}

ReminderList list(std::string id, std::string title)
{
    return {std::move(id), std::move(title), std::string("Local"), true, false};
}

// Times, zone and status are fixed, so a test can predict the whole record from the three
// arguments.
CalendarEventRecord eventRecord(std::string id, std::string calendar, std::string title)
{
    CalendarEventRecord record;
    record.id = std::move(id);
    record.calendar_id = std::move(calendar);
    record.title = std::move(title);
    record.start_at = "2026-03-01T09:30:00Z";
    record.end_at = "2026-03-01T10:30:00Z";
    record.time_zone = "Europe/Berlin";
    record.status = "confirmed";
    return record;
}

// A result whose whole success reply is exactly `bytes` long (or as short as it can be).
ReminderSearchResult searchResultOfReplySize(const ReminderSearchRequest& request,
                                             std::size_t bytes)
{
    ReminderSearchResult result{
        request.listIds, request.query, request.completed, request.limit, {ReminderRecord{}}};
    // The ids must be set before the measurement below, since they count towards the reply's
    // length.
    result.reminders[0].id = "padding";
    result.reminders[0].listId = request.listIds.empty() ? "" : request.listIds.front();
    // Measures the encoded reply with an empty title, then fills the gap. Each 'x' needs no
    // escaping and adds one byte: with a base of 300 and 1000 wanted, the title gets 700. When the
    // base already reaches the wanted size, the title stays empty.
    const std::size_t base = BridgeResponseEncoder::success(toJson(result)).size();
    if (bytes > base) {
        result.reminders[0].title.assign(bytes - base, 'x');
    }
    return result;
}

} // namespace

// An empty script is allowed and makes every call succeed.
ScriptedEventKitExecutor::ScriptedEventKitExecutor(Script script, bool offerCalendar)
    : m_script(std::move(script)), m_offerCalendar(offerCalendar)
{}

ScriptedEventKitExecutor::~ScriptedEventKitExecutor() = default;

std::vector<ScriptedCall> ScriptedEventKitExecutor::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

std::size_t ScriptedEventKitExecutor::heldCount() const
{
    std::lock_guard lock(m_mutex);
    return m_held.size();
}

// Ends the calls held at this moment with success; calls held after the copy was taken stay held.
void ScriptedEventKitExecutor::releaseHeld()
{
    std::map<std::uint64_t, std::function<void()>> held;
    {
        std::lock_guard lock(m_mutex);
        // The releases run on a copy and without the lock, because each one locks m_mutex to take
        // its own entry out of m_held. Calling them under the lock would deadlock, and walking
        // m_held itself would break as entries vanish.
        held = m_held;
    }
    // Ids grow with each hold, so the map releases calls in the order they got their ids. A call
    // cancelled since the copy was taken ignores its release.
    for (auto& [id, release] : held) {
        release();
    }
}

// Counts calls since construction, including finished ones, because m_calls only grows. Returns
// false at the limit.
bool ScriptedEventKitExecutor::waitForCalls(std::size_t count,
                                            std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_calls.size() >= count; });
}

// Counts calls held right now; released and cancelled ones have left m_held and no longer add to
// it.
bool ScriptedEventKitExecutor::waitForHeld(std::size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_held.size() >= count; });
}

// Common path of all operations. value builds the ordinary success result, and valueOfReplySize,
// which may be empty, builds one for a wanted reply length. The request JSON serves only the
// record and the script; the result functions capture the typed request themselves.
template <typename T>
void ScriptedEventKitExecutor::perform(std::string operation, boost::json::value request,
                                       const CancellationToken& cancellation,
                                       std::function<T()> value,
                                       std::function<T(std::size_t)> valueOfReplySize,
                                       OperationCompletion<T> completion)
{
    m_slot.run<T>(
        cancellation,
        [this, operation = std::move(operation), request = std::move(request), cancellation,
         value = std::move(value),
         valueOfReplySize = std::move(valueOfReplySize)](OperationCompletion<T> done) {
            // A request cancelled before its turn ends here and leaves no trace in m_calls, so
            // tests can tell that it never ran.
            if (cancellation.isCancelled()) {
                done(OperationError::cancelled());
                return;
            }
            ScriptedCall call{operation, request};
            {
                std::lock_guard lock(m_mutex);
                // Recorded before the script decides, so failed and held calls show up in calls()
                // too.
                m_calls.push_back(call);
            }
            m_changed.notify_all();
            // The script runs without the lock, so it may itself ask calls() or heldCount().
            const ScriptedAction action = m_script ? m_script(call) : ScriptedAction::succeed();
            switch (action.kind) {
            case ScriptedAction::Kind::Succeed:
                done(value());
                return;
            case ScriptedAction::Kind::SucceedWithReplySize:
                // Operations without a sized result fall back to their ordinary one; only
                // searchReminders supplies it.
                done(valueOfReplySize ? valueOfReplySize(action.replyBytes) : value());
                return;
            case ScriptedAction::Kind::Fail:
                // Carries the error chosen by the script as a refusal, while the next case reports
                // a failure of the unexpected kind.
                done(OperationError::refused(action.error));
                return;
            case ScriptedAction::Kind::FailUnexpectedly:
                done(OperationError::unexpected("scripted failure"));
                return;
            case ScriptedAction::Kind::Hold:
                break;
            }
            // Held: ends with success on release(), or cancelled with its request, whichever
            // comes first. The registration lives as long as the release entry.
            auto once = std::make_shared<std::atomic<bool>>(false);
            std::uint64_t id = 0;
            {
                std::lock_guard lock(m_mutex);
                id = ++m_nextHold;
            }
            // Shared by release and cancellation. The exchange lets only the first of them
            // through, so done is called once even if both arrive together on different threads.
            auto finish = [this, id, once, done](OperationResult<T> result) {
                if (once->exchange(true)) {
                    return;
                }
                std::function<void()> entry;
                {
                    std::lock_guard lock(m_mutex);
                    if (auto found = m_held.find(id); found != m_held.end()) {
                        // The entry holds the cancellation registration. Moving it out before the
                        // erase means it isn't destroyed while m_mutex is locked, but when finish
                        // returns.
                        entry = std::move(found->second);
                        m_held.erase(found);
                    }
                }
                // The entry is gone before done runs, so a test that sees the completion no longer
                // finds this call in heldCount().
                m_changed.notify_all();
                done(std::move(result));
            };
            // Shared because the release entry must own the registration before the registration
            // itself exists; it is filled in after the entry is stored.
            auto registration = std::make_shared<CancellationToken::Registration>();
            {
                std::lock_guard lock(m_mutex);
                // Stored before the cancellation callback is set up, so that a cancellation finds
                // the entry and can remove it. The success value is built at release, not when the
                // call is held.
                m_held.emplace(id, [finish, value, registration] { finish(value()); });
            }
            m_changed.notify_all();
            *registration =
                cancellation.onCancel([finish] { finish(OperationError::cancelled()); });
        },
        std::move(completion));
}

// Operations without parameters pass null as their request, which a script sees as a JSON value
// that is not an object.
void ScriptedEventKitExecutor::authorizationStatus(
    const CancellationToken& cancellation, OperationCompletion<AuthorizationStatus> completion)
{
    perform<AuthorizationStatus>(
        "authorizationStatus", nullptr, cancellation,
        [] {
            return AuthorizationStatus{"authorized", true};
        },
        {}, std::move(completion));
}

void ScriptedEventKitExecutor::requestAccess(const CancellationToken& cancellation,
                                             OperationCompletion<AuthorizationStatus> completion)
{
    perform<AuthorizationStatus>(
        "requestAccess", nullptr, cancellation,
        [] {
            return AuthorizationStatus{"authorized", true};
        },
        {}, std::move(completion));
}

void ScriptedEventKitExecutor::discoverReminderLists(
    const CancellationToken& cancellation,
    OperationCompletion<std::vector<ReminderList>> completion)
{
    perform<std::vector<ReminderList>>(
        "discoverReminderLists", nullptr, cancellation,
        [] { return std::vector<ReminderList>{list("list-1", "Inbox")}; }, {},
        std::move(completion));
}

// Gives the same single list as discoverReminderLists; only the recorded operation name tells the
// two apart.
void ScriptedEventKitExecutor::listReminderLists(
    const CancellationToken& cancellation,
    OperationCompletion<std::vector<ReminderList>> completion)
{
    perform<std::vector<ReminderList>>(
        "listReminderLists", nullptr, cancellation,
        [] { return std::vector<ReminderList>{list("list-1", "Inbox")}; }, {},
        std::move(completion));
}

void ScriptedEventKitExecutor::searchReminders(ReminderSearchRequest request,
                                               const CancellationToken& cancellation,
                                               OperationCompletion<ReminderSearchResult> completion)
{
    // This is what calls() shows for the search, with all four fields present even when the query
    // is absent.
    boost::json::object json{{"list_ids", strings(request.listIds)},
                             {"query", optionalText(request.query)},
                             {"completed", request.completed},
                             {"limit", request.limit}};
    perform<ReminderSearchResult>(
        "searchReminders", std::move(json), cancellation,
        [request] {
            // Echoes the filters with no reminders, so a test can check that they arrived
            // unchanged. Sized replies carry one padded reminder instead.
            return ReminderSearchResult{
                request.listIds, request.query, request.completed, request.limit, {}};
        },
        [request](std::size_t bytes) { return searchResultOfReplySize(request, bytes); },
        std::move(completion));
}

void ScriptedEventKitExecutor::createReminder(ReminderCreateRequest request,
                                              const CancellationToken& cancellation,
                                              OperationCompletion<ReminderRecord> completion)
{
    // Only list and title are recorded. Notes and priority can be checked through the returned
    // record, where an absent priority becomes 0.
    boost::json::object json{{"list_id", request.listId}, {"title", request.title}};
    perform<ReminderRecord>(
        "createReminder", std::move(json), cancellation,
        [request] {
            ReminderRecord record;
            record.id = "reminder-1";
            record.listId = request.listId;
            record.title = request.title;
            record.notes = request.notes;
            record.priority = request.priority.value_or(0);
            return record;
        },
        {}, std::move(completion));
}

void ScriptedEventKitExecutor::setReminderCompleted(
    ReminderCompleteRequest request, const CancellationToken& cancellation,
    OperationCompletion<ReminderCompleteResult> completion)
{
    boost::json::object json{{"reminder_id", request.reminderId},
                             {"completed", request.completed},
                             {"list_ids", strings(request.listIds)}};
    perform<ReminderCompleteResult>(
        "setReminderCompleted", std::move(json), cancellation,
        [request] {
            // Takes the first list as the reminder's home, so the request must name at least one
            // list.
            return ReminderCompleteResult{request.reminderId, request.listIds.front(),
                                          request.completed, std::nullopt};
        },
        {}, std::move(completion));
}

// The executor implements the calendar operations itself; null tells the caller that there are
// none, whatever the script says.
AppleCalendarExecuting* ScriptedEventKitExecutor::calendarExecuting()
{
    return m_offerCalendar ? this : nullptr;
}

// Reports "full_access" where the reminder counterpart reports "authorized", so a mix-up of the
// two shows in the reply.
void ScriptedEventKitExecutor::calendarAuthorizationStatus(
    const CancellationToken& cancellation, OperationCompletion<AuthorizationStatus> completion)
{
    perform<AuthorizationStatus>(
        "calendarAuthorizationStatus", nullptr, cancellation,
        [] {
            return AuthorizationStatus{"full_access", true};
        },
        {}, std::move(completion));
}

void ScriptedEventKitExecutor::requestCalendarAccess(
    const CancellationToken& cancellation, OperationCompletion<AuthorizationStatus> completion)
{
    perform<AuthorizationStatus>(
        "requestCalendarAccess", nullptr, cancellation,
        [] {
            return AuthorizationStatus{"full_access", true};
        },
        {}, std::move(completion));
}

void ScriptedEventKitExecutor::discoverCalendars(
    const CancellationToken& cancellation,
    OperationCompletion<std::vector<ReminderList>> completion)
{
    perform<std::vector<ReminderList>>(
        "discoverCalendars", nullptr, cancellation,
        [] { return std::vector<ReminderList>{list("calendar-1", "Work")}; }, {},
        std::move(completion));
}

// Returns one entry for each requested id, in request order and with duplicates kept: "a" and "b"
// give "Calendar a" and "Calendar b". An empty scope gives an empty list.
void ScriptedEventKitExecutor::listCalendars(
    CalendarScopeRequest request, const CancellationToken& cancellation,
    OperationCompletion<std::vector<ReminderList>> completion)
{
    boost::json::object json{{"calendar_ids", strings(request.calendar_ids)}};
    perform<std::vector<ReminderList>>(
        "listCalendars", std::move(json), cancellation,
        [request] {
            std::vector<ReminderList> lists;
            for (const auto& id : request.calendar_ids) {
                lists.push_back(list(id, "Calendar " + id));
            }
            return lists;
        },
        {}, std::move(completion));
}

void ScriptedEventKitExecutor::searchEvents(CalendarSearchRequest request,
                                            const CancellationToken& cancellation,
                                            OperationCompletion<CalendarSearchResult> completion)
{
    boost::json::object json{{"calendar_ids", strings(request.calendar_ids)},
                             {"start_at", request.start_at},
                             {"end_at", request.end_at},
                             {"query", optionalText(request.query)},
                             {"limit", request.limit}};
    // Gives an empty default result whatever the filters are; the request can be checked only
    // through the recorded JSON.
    perform<CalendarSearchResult>(
        "searchEvents", std::move(json), cancellation, [] { return CalendarSearchResult{}; }, {},
        std::move(completion));
}

void ScriptedEventKitExecutor::readEvent(CalendarEventRequest request,
                                         const CancellationToken& cancellation,
                                         OperationCompletion<CalendarEventRecord> completion)
{
    boost::json::object json{{"calendar_ids", strings(request.calendar_ids)},
                             {"event_id", request.event_id}};
    perform<CalendarEventRecord>(
        "readEvent", std::move(json), cancellation,
        [request] {
            // Echoes the requested id and places the event in the first calendar of the scope,
            // which therefore must not be empty.
            return eventRecord(request.event_id, request.calendar_ids.front(), "Meeting");
        },
        {}, std::move(completion));
}

void ScriptedEventKitExecutor::createEvent(CalendarCreateRequest request,
                                           const CancellationToken& cancellation,
                                           OperationCompletion<CalendarEventRecord> completion)
{
    // A missing title is recorded as null but comes back as an empty string in the created event.
    boost::json::object json{{"calendar_ids", strings(request.calendar_ids)},
                             {"calendar_id", request.calendar_id},
                             {"title", optionalText(request.fields.title)}};
    perform<CalendarEventRecord>(
        "createEvent", std::move(json), cancellation,
        [request] {
            // The id is the same for every created event, and the calendar is the chosen
            // calendar_id rather than the first of the scope.
            return eventRecord("event-1", request.calendar_id, request.fields.title.value_or(""));
        },
        {}, std::move(completion));
}

void ScriptedEventKitExecutor::updateEvent(CalendarUpdateRequest request,
                                           const CancellationToken& cancellation,
                                           OperationCompletion<CalendarEventRecord> completion)
{
    // The changes are not recorded here. Only a new title shows in the result; without one it is
    // "Meeting", the same title that readEvent gives.
    boost::json::object json{{"calendar_ids", strings(request.calendar_ids)},
                             {"event_id", request.event_id}};
    perform<CalendarEventRecord>(
        "updateEvent", std::move(json), cancellation,
        [request] {
            return eventRecord(request.event_id, request.calendar_ids.front(),
                               request.changes.title.value_or("Meeting"));
        },
        {}, std::move(completion));
}

void ScriptedEventKitExecutor::deleteEvent(CalendarEventRequest request,
                                           const CancellationToken& cancellation,
                                           OperationCompletion<CalendarDeleteResult> completion)
{
    boost::json::object json{{"calendar_ids", strings(request.calendar_ids)},
                             {"event_id", request.event_id}};
    perform<CalendarDeleteResult>(
        "deleteEvent", std::move(json), cancellation,
        [request] {
            // Reports success for any id, as no events are stored; the scope must again name at
            // least one calendar.
            return CalendarDeleteResult{request.event_id, request.calendar_ids.front(), true};
        },
        {}, std::move(completion));
}

// Lets the request choose the outcome through a marker in one of its text fields, so a test that
// can only send requests still controls the executor. It keeps no state: the same call always gets
// the same action.
ScriptedAction requestDrivenAction(const ScriptedCall& call)
{
    // Access requests have no fields to carry a marker, so they are always held until released or
    // cancelled.
    if (call.operation == "requestAccess" || call.operation == "requestCalendarAccess") {
        return ScriptedAction::hold();
    }
    const auto* object = call.request.if_object();
    // Status and list calls without parameters record null and simply succeed.
    if (object == nullptr) {
        return ScriptedAction::succeed();
    }
    // A missing key, null or a value of another type reads as empty text, which matches no marker.
    // The view points into call.request and is used only during this call.
    auto text = [object](std::string_view key) -> std::string_view {
        const auto* value = object->if_contains(key);
        return value && value->is_string() ? std::string_view(value->get_string())
                                           : std::string_view();
    };
    // Operations other than these two look at event_id. Those that record none, such as
    // searchEvents, createEvent and setReminderCompleted, get an empty marker and succeed.
    const std::string_view marker = call.operation == "searchReminders"  ? text("query")
                                    : call.operation == "createReminder" ? text("title")
                                                                         : text("event_id");
    if (marker == "hold") {
        return ScriptedAction::hold();
    }
    if (marker == "fail") {
        return ScriptedAction::fail(
            {"apple_reminders_list_not_found", "Apple Reminders list was not found."});
    }
    constexpr std::string_view replyPrefix = "reply:";
    if (marker.starts_with(replyPrefix)) {
        std::size_t bytes = 0;
        const auto digits = marker.substr(replyPrefix.size());
        // Reads the leading digits: "reply:4096" asks for 4096 bytes and "reply:12x" for 12. With
        // no digits, or a number too large for size_t, the call falls through to plain success.
        if (std::from_chars(digits.data(), digits.data() + digits.size(), bytes).ec ==
            std::errc()) {
            // Affects the length only for searchReminders; a createReminder titled "reply:100"
            // gets its usual record.
            return ScriptedAction::replyOfSize(bytes);
        }
    }
    return ScriptedAction::succeed();
}

} // namespace quorvel::eventkit::test
