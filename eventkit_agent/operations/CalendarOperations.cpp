/*
 * Runs the calendar operations offered to an agent: access status, calendar listing, event search,
 * and reading, creating, changing and deleting single events. A public method takes its turn in
 * the shared operation slot, and those that touch calendars or events build a short-lived Work
 * object there, which checks access before anything else. An event's identifier encodes its item,
 * start, all-day flag and, where needed, the overridden start and a digest of its UID; search and
 * save hand identifiers out, and resolveEvent turns one back into a live occurrence. Store errors
 * are translated into refusals with fixed codes and texts, and writes have their own translation
 * because the caller must learn whether anything was saved.
 */
#include "eventkit_agent/operations/CalendarOperations.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include <boost/url/parse.hpp>
#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include "eventkit_agent/operations/CalendarDates.h"
#include "eventkit_agent/operations/CaseFoldedQuery.h"
#include "eventkit_agent/operations/OccurrenceIdentifiers.h"
#include "foundation/Crypto.h"
#include "foundation/Iso8601.h"
#include "foundation/Json.h"
#include "platform/eventstore/Identifiers.h"
#include "platform/eventstore/RecurrenceExpander.h"

namespace quorvel::eventkit {

using eventstore::EntityType;
using eventstore::Event;
using eventstore::Occurrence;

namespace {

// The length of one step of a search: the range is walked a day at a time, so that cancellation
// and the caps take effect between steps as well as within them.
constexpr auto searchWindow = std::chrono::seconds(86'400);
// These bounds count bytes of UTF-8, not characters. Over its bound an identifier is refused,
// because a shortened one would name something else, while an event's own text is cut. The item
// bound holds both when an identifier is made and when it is decoded.
constexpr std::size_t maximumItemBytes = 512;
constexpr std::size_t maximumCalendarIdBytes = 512;
constexpr std::size_t maximumTitleBytes = 4096;
constexpr std::size_t maximumNotesBytes = 65'536;
constexpr std::size_t maximumLocationBytes = 4096;
constexpr std::size_t maximumUrlBytes = 4096;

// Builds a refusal from a stable code and a sentence for the reader. Several helpers below share
// one code and differ only in the sentence, so code that branches on the code alone cannot tell
// those cases apart.
OperationError refused(std::string code, std::string message)
{
    return OperationError::refused({std::move(code), std::move(message)});
}

OperationError permissionDenied()
{
    return refused("apple_calendar_permission_denied",
                   "Full Calendar access is required to select and read calendars. Enable "
                   "Calendar in System Settings > Privacy & Security. Quorvel enforces the "
                   "narrower agent grants.");
}

OperationError calendarNotFound()
{
    return refused("apple_calendar_not_found",
                   "A selected calendar was removed or is unavailable. Review this connection in "
                   "Quorvel.");
}

OperationError readOnly()
{
    return refused("apple_calendar_read_only", "This calendar does not allow changes.");
}

OperationError fieldTooLarge()
{
    return refused("apple_calendar_response_too_large",
                   "A Calendar field exceeds the supported size.");
}

// Answers an identifier that cannot be decoded as well as an item that no longer exists; both get
// the code occurrenceGone uses, since the remedy is to look the event up again.
OperationError identifierInvalid()
{
    return refused("apple_calendar_event_not_found",
                   "Calendar event was removed or its identifier is no longer valid.");
}

OperationError notAllowed()
{
    return refused("apple_calendar_not_allowed", "Event is not in an approved calendar.");
}

OperationError occurrenceGone()
{
    return refused("apple_calendar_event_not_found",
                   "Event occurrence was removed or changed. Search again for its current "
                   "identifier.");
}

OperationError outcomeUnknown()
{
    return refused("connector_outcome_unknown",
                   "Calendar could not confirm whether the change was saved. Check Calendar "
                   "before retrying.");
}

OperationError eventChanged()
{
    return refused("apple_calendar_event_changed",
                   "Calendar event was changed by another program before the change could be "
                   "saved; nothing was saved. Read the event again and retry.");
}

// Shares its code with outcomeUnknown, but here the write is known to have landed: only the record
// describing it is lost, so a blind retry of a creation would add a second event.
OperationError resultUnavailable()
{
    return refused("connector_outcome_unknown",
                   "Calendar accepted the change but its result could not be returned. Check "
                   "Calendar before retrying.");
}

OperationError recurringUnsupported()
{
    return refused("apple_calendar_unsupported_mutation",
                   "Editing or deleting recurring events is not supported.");
}

OperationError eventUnreadable()
{
    return refused("apple_calendar_event_unreadable",
                   "Calendar event could not be read from its calendar file.");
}

OperationError eventTooLarge()
{
    return refused("apple_calendar_event_too_large",
                   "Calendar event's file is larger than the supported size.");
}

// An event of a file that holds events of other UIDs too (a calendar exported whole) is read,
// never changed: a change or removal would have to rewrite the others as well.
OperationError eventSharesFile()
{
    return refused("apple_calendar_read_only",
                   "This event's file holds other events too; it is read, never changed.");
}

// An event whose file is a symbolic link to a file elsewhere is read, never changed: a change
// would either put a copy where the link was or write a file other programs may share.
OperationError eventIsLink()
{
    return refused("apple_calendar_read_only",
                   "This event's file is a link to a file elsewhere; it is not changed through "
                   "the link.");
}

OperationError changeFailed()
{
    return refused("apple_calendar_change_failed",
                   "Calendar could not save the change, and nothing was changed. Retry later.");
}

// A save or removal the store refused. Every store failure but two leaves the calendar as it
// was (EventStore.h), and is answered as such; only a save that may have landed without its
// result, and a version of another program's kept aside, are outcomes the caller must check.
OperationError writeFailure(const foundation::Error& error)
{
    // The code alone decides the answer, and the store's own message is dropped. Each branch
    // groups codes that call for the same reaction from the caller.
    const std::string& code = error.code;
    if (code == "item_changed") {
        return eventChanged();
    }
    if (code == "item_not_found" || code == "invalid_identifier" || code == "calendar_mismatch") {
        return identifierInvalid();
    }
    if (code == "calendar_not_found") {
        return calendarNotFound();
    }
    if (code == "calendar_read_only") {
        return readOnly();
    }
    if (code == "access_denied") {
        return permissionDenied();
    }
    if (code == "recurring_item") {
        return recurringUnsupported();
    }
    if (code == "malformed_item" || code == "item_not_utf8" || code == "item_unreadable") {
        return eventUnreadable();
    }
    if (code == "item_is_link") {
        return eventIsLink();
    }
    if (code == "item_holds_others") {
        return eventSharesFile();
    }
    // Not eventTooLarge, which speaks of a file already too big to read: here the change would
    // have made the file too big, and the text adds that nothing was changed.
    if (code == "item_too_large") {
        return refused("apple_calendar_event_too_large",
                       "The event's calendar file would exceed the supported size; nothing was "
                       "changed.");
    }
    // From here to invalid_range the store has rejected a value of the event itself, so the answer
    // is an invalid option the caller can correct, not a trouble with the calendar.
    if (code == "invalid_text") {
        return OperationError::refused(
            invalidOption("The event contains characters that cannot be stored."));
    }
    if (code == "invalid_url") {
        return OperationError::refused(invalidOption("url must be absolute."));
    }
    if (code == "invalid_time_zone") {
        return OperationError::refused(invalidOption("Timed events require a valid time_zone."));
    }
    if (code == "invalid_date") {
        return OperationError::refused(invalidOption("Invalid date."));
    }
    if (code == "invalid_range") {
        return OperationError::refused(
            invalidOption("end_at must be after start_at; all-day end is exclusive."));
    }
    if (code == "io_failed" || code == "random_unavailable") {
        return changeFailed();
    }
    if (code == "saved_without_result") {
        return resultUnavailable();
    }
    // A code not listed above is answered with the cautious outcome: the caller is told to check
    // the calendar. A new store code that means nothing was written needs its own branch, or
    // callers will be told the result is in doubt.
    return outcomeUnknown();
}

// Store failures the operations do not map themselves: a cancelled scan stays a cancellation,
// anything else is a failure of the system whose text never leaves the process.
OperationError storeFailure(const foundation::Error& error)
{
    if (error.code == "cancelled") {
        return OperationError::cancelled();
    }
    if (error.code == "access_denied") {
        return permissionDenied();
    }
    return OperationError::unexpected(error.code + ": " + error.message);
}

// Refuses text over its bound instead of cutting it. A text of exactly the bound passes, so with a
// bound of 512 a text of 512 bytes is returned and one of 513 is refused.
OperationResult<std::string> calendarString(const std::string& text, std::size_t bound)
{
    if (text.size() > bound) {
        return fieldTooLarge();
    }
    return text;
}

OperationResult<std::optional<std::string>> calendarString(const std::optional<std::string>& text,
                                                           std::size_t bound)
{
    if (text && text->size() > bound) {
        return fieldTooLarge();
    }
    return text;
}

// An event's own text over its bound is cut rather than refused, so that one event with long
// notes does not sink every answer that holds it: the text keeps what fits, ends with the mark,
// never splits a character as a user sees it, and the record names the field.
constexpr std::string_view cutMark = "\u2026";

// Expects a text longer than the bound and a bound no smaller than the mark; otherwise the
// subtraction below would wrap, and the fallback could read past the text.
std::string cutWithMark(const std::string& text, std::size_t bound)
{
    // The mark takes three bytes in UTF-8, so a bound of 4096 leaves 4093 for the text and the
    // result still fits the bound.
    const std::size_t room = bound - cutMark.size();
    std::size_t end = 0;
    UErrorCode status = U_ZERO_ERROR;
    UText* utext =
        utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
    UBreakIterator* breaks = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    if (U_SUCCESS(status)) {
        ubrk_setUText(breaks, utext, &status);
    }
    if (U_SUCCESS(status)) {
        // The search finds the last boundary strictly before its offset, hence the one added to
        // room: a boundary exactly at room still counts. Offsets are bytes because the text was
        // opened as UTF-8. With room 4093 and a four-byte character at bytes 4091 to 4094, the
        // boundary is 4091, and the result is 4091 bytes plus the mark, 4094 in all.
        const std::int32_t boundary =
            ubrk_preceding(breaks, static_cast<std::int32_t>(std::min(room + 1, text.size())));
        // No boundary before the offset means that not even the first character fits; the text is
        // then the mark alone.
        end = boundary == UBRK_DONE ? 0 : static_cast<std::size_t>(boundary);
    } else {
        // Without the break rules, at least no UTF-8 sequence is split.
        end = room;
        // A byte of the form 10xxxxxx continues a sequence, so the cut moves back until the first
        // byte left out starts a character. The index stays inside the text because room is
        // smaller than its size.
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
            --end;
        }
    }
    ubrk_close(breaks);
    utext_close(utext);
    std::string cut = text.substr(0, std::min(end, room));
    cut += cutMark;
    return cut;
}

std::string cutToBound(const std::string& text, std::size_t bound, std::string_view field,
                       std::vector<std::string>& cutFields)
{
    // Text that fits is returned untouched and its field is not named, so a name in cutFields
    // means that this text was really shortened.
    if (text.size() <= bound) {
        return text;
    }
    cutFields.emplace_back(field);
    return cutWithMark(text, bound);
}

std::optional<std::string> cutToBound(const std::optional<std::string>& text, std::size_t bound,
                                      std::string_view field, std::vector<std::string>& cutFields)
{
    if (!text) {
        return std::nullopt;
    }
    return cutToBound(*text, bound, field, cutFields);
}

// An absent field never matches, whatever the query is.
bool containsFolded(const std::optional<std::string>& text, const CaseFoldedQuery& query)
{
    return text && query.isFoundIn(*text);
}

// The store's error for a file it could not read, as a reason code and a sentence of the
// agent's own: the store's message may quote the file, which is not the agent's to say.
UnreadableCalendarItem unreadableRecord(const eventstore::UnreadableItem& item)
{
    // Starts with the identifiers the store gave and empty reason and message; each branch below
    // fills both, the last one for codes without a branch of their own.
    UnreadableCalendarItem record{item.id, item.calendarId, {}, {}};
    if (item.code == "item_not_utf8") {
        record.reason = "not_utf8";
        record.message = "The file is not UTF-8 text, the one encoding of iCalendar files; its "
                         "events are not shown.";
    } else if (item.code == "malformed_item") {
        record.reason = "malformed";
        record.message = "The file is not an iCalendar event that can be read as it stands; its "
                         "events are not shown.";
    } else if (item.code == "item_too_large") {
        record.reason = "too_large";
        record.message = "The file is larger than the supported size; its events are not shown.";
    } else {
        record.reason = "unreadable";
        record.message = "The file could not be read; its events are not shown.";
    }
    return record;
}

std::string statusText(eventstore::EventStatus status)
{
    switch (status) {
    case eventstore::EventStatus::Cancelled:
        return "canceled";
    case eventstore::EventStatus::Tentative:
        return "tentative";
    case eventstore::EventStatus::Confirmed:
        return "confirmed";
    case eventstore::EventStatus::None:
        // An event without a status leaves the switch and shares the answer below with values
        // outside the enumeration.
        break;
    }
    return "none";
}

// Runs work that finishes before it returns: its result goes to the slot's completion at once.
// Work that answers later, as the access prompt does, must call slot.run itself and keep the
// completion until the answer comes.
template <typename T, typename Work>
void inSlot(EventKitOperationSlot& slot, const CancellationToken& cancellation, Work work,
            OperationCompletion<T> completion)
{
    slot.run<T>(
        cancellation,
        [work = std::move(work)](OperationCompletion<T> done) mutable { done(work()); },
        std::move(completion));
}

} // namespace

// The body of one operation, run inside the slot: the store, the options and the token of that
// operation, and the functions every operation shares.
class CalendarOperations::Work final
{
public:
    // The store and the options are held by reference, so they must outlive this object. The
    // operations create it inside the slot for a single run and do not keep it.
    Work(eventstore::EventStore& store, const CalendarOperationsOptions& options,
         CancellationToken cancellation)
        : m_store(store), m_options(options), m_cancellation(std::move(cancellation))
    {}

    bool isCancelled() const { return m_cancellation.isCancelled(); }

    // Asked anew in each operation rather than remembered, because the user can withdraw access
    // between two operations.
    bool hasFullAccess() const
    {
        return m_store.authorizationStatus(EntityType::Event) ==
               eventstore::AuthorizationStatus::FullAccess;
    }

    // The approved calendars in the order of their identifiers; every one must still exist.
    OperationResult<std::vector<eventstore::Calendar>>
    scopedCalendars(const std::vector<std::string>& ids)
    {
        auto all = m_store.calendars(EntityType::Event);
        if (!all) {
            return storeFailure(all.error());
        }
        std::vector<eventstore::Calendar> result;
        result.reserve(ids.size());
        // The result follows the order of the ids given, and an id given twice appears twice. The
        // first id without a calendar ends the whole call, so a caller never receives a shorter
        // list without being told.
        for (const auto& id : ids) {
            const auto found = std::find_if(
                all->begin(), all->end(), [&](const auto& calendar) { return calendar.id == id; });
            if (found == all->end()) {
                return calendarNotFound();
            }
            result.push_back(*found);
        }
        return result;
    }

    std::optional<std::string> defaultCalendarId()
    {
        auto calendar = m_store.defaultCalendar(EntityType::Event);
        // A store that has no default calendar, or fails to name it, gives no identifier; the
        // listing then goes on without marking a default instead of failing.
        return calendar ? std::optional<std::string>(calendar->id) : std::nullopt;
    }

    static OperationResult<ReminderList> calendarRecord(const eventstore::Calendar& calendar,
                                                        const std::optional<std::string>& defaultId)
    {
        auto id = calendarString(calendar.id, maximumCalendarIdBytes);
        auto title = calendarString(calendar.title, maximumTitleBytes);
        auto source = calendarString(calendar.sourceTitle, maximumTitleBytes);
        // An oversized text is the one error calendarString can give, so the three results can
        // share a single answer.
        if (!id || !title || !source) {
            return fieldTooLarge();
        }
        // An absent default identifier compares unequal to every calendar's, so without a default
        // the flag is false for all of them.
        return ReminderList{std::move(*id), std::move(*title), std::move(*source),
                            calendar.allowsContentModifications, defaultId == calendar.id};
    }

    OperationResult<std::vector<ReminderList>>
    calendarRecords(const std::vector<eventstore::Calendar>& calendars)
    {
        // Looked up once for the whole list, so that all records are compared with the same
        // default.
        const auto defaultId = defaultCalendarId();
        std::vector<ReminderList> result;
        result.reserve(calendars.size());
        for (const auto& calendar : calendars) {
            auto record = calendarRecord(calendar, defaultId);
            if (!record) {
                return record.error();
            }
            result.push_back(std::move(*record));
        }
        return result;
    }

    // Writes a time the way identifiers and records carry it: a day for all-day events, a UTC
    // instant otherwise. An all-day event on 5 March in a zone one hour ahead of UTC starts at
    // 23:00 UTC on 4 March; taking the day in the default zone gives the 5th, where the UTC day
    // would give the 4th.
    std::string formatted(const eventstore::DateTime& time, bool allDay) const
    {
        // The store places dates in the same default zone, so the written day is the day of the
        // instant there.
        return allDay ? foundation::formatCalendarDate(dayInZone(time.instant, zone()))
                      : foundation::formatUtc(time.instant);
    }

    // For an override moved off the start it overrides: that start, as an identifier names it.
    // Moved onto another occurrence's start, it is told apart from that one by this alone.
    std::optional<std::string> movedFrom(const Event& event,
                                         const eventstore::DateTime& start) const
    {
        // Plain occurrences and events outside a series carry no overridden start, and their
        // identifiers leave that part out.
        if (!event.isDetached || !event.recurrenceId) {
            return std::nullopt;
        }
        std::string original = formatted(*event.recurrenceId, event.recurrenceId->isDate());
        // An override that changed only its title, say, still starts where the series put it, and
        // gets the same identifier as the occurrence it replaces. One moved from 09:00 to 14:00
        // yields its old 09:00 start. Comparing the kinds first keeps an all-day start from being
        // taken for a timed one.
        if (event.recurrenceId->isDate() == start.isDate() &&
            original == formatted(start, start.isDate())) {
            return std::nullopt;
        }
        return original;
    }

    OperationResult<std::string> occurrenceID(const Event& event,
                                              const eventstore::DateTime& start) const
    {
        // An item identifier longer than resolveEvent would accept is refused here, so an
        // identifier that could not be used again is never handed out.
        auto item = calendarString(event.id, maximumItemBytes);
        if (!item) {
            return item.error();
        }
        const bool allDay = start.isDate();
        return encodeOccurrenceID({std::move(*item), formatted(start, allDay), allDay,
                                   movedFrom(event, start), uidDigest(event)});
    }

    // An event of a file that holds several UIDs shares the file's item identifier with the
    // others: its identifier also names its UID, by digest, so that the identifier stays short
    // however long the UID is.
    static std::optional<std::string> uidDigest(const Event& event)
    {
        // Without other UIDs in the file the item identifier is enough, and the absent digest
        // keeps the occurrence's identifier shorter.
        if (!event.fileHoldsOtherItems) {
            return std::nullopt;
        }
        return foundation::hexEncode(foundation::sha256(event.uid));
    }

    // What an occurrence's identifier is made of, without its encoding: two occurrences have
    // the same identifier exactly when they have the same key. A search tells occurrences
    // apart by it, and encodes identifiers only for the events it answers with.
    OperationResult<std::string> occurrenceKey(const Event& event,
                                               const eventstore::DateTime& start) const
    {
        // The same bound as in occurrenceID, checked here so that an oversized identifier stops
        // the search even if the event would not match the query. The two functions must use the
        // same parts: a part added to one and not the other would merge distinct occurrences or
        // repeat one.
        if (event.id.size() > maximumItemBytes) {
            return fieldTooLarge();
        }
        const bool allDay = start.isDate();
        std::string key = formatted(start, allDay);
        // The letter keeps all-day and timed starts apart, and the markers further down do the
        // same for the optional parts, so that an overridden start cannot be read as a UID.
        key += allDay ? "\nD\n" : "\nT\n";
        key += event.id;
        if (const auto original = movedFrom(event, start)) {
            key += "\nR\n";
            key += *original;
        }
        if (event.fileHoldsOtherItems) {
            // The UID itself serves here instead of its digest: the key stays in memory, so its
            // length does not matter and no hash has to be computed for each occurrence scanned.
            key += "\nU\n";
            key += event.uid;
        }
        return key;
    }

    OperationResult<CalendarEventRecord> eventRecord(const Event& event,
                                                     const eventstore::DateTime& start,
                                                     const eventstore::DateTime& end,
                                                     std::optional<std::string> id = {}) const
    {
        CalendarEventRecord record;
        // A caller that already has the identifier may pass it; otherwise it is made from the
        // event and this start. The start and end are those of the occurrence, since the event of
        // a series carries the times of the series and not of each repetition.
        if (id) {
            record.id = std::move(*id);
        } else {
            auto made = occurrenceID(event, start);
            if (!made) {
                return made.error();
            }
            record.id = std::move(*made);
        }
        auto calendarId = calendarString(event.calendarId, maximumCalendarIdBytes);
        if (!calendarId) {
            return fieldTooLarge();
        }
        record.calendar_id = std::move(*calendarId);
        // A missing title becomes an empty one, while missing notes and location stay absent. Each
        // cut adds its field's name to truncated_fields, in the order the fields are handled here.
        record.title = cutToBound(event.title.value_or(std::string()), maximumTitleBytes, "title",
                                  record.truncated_fields);
        record.notes = cutToBound(event.notes, maximumNotesBytes, "notes", record.truncated_fields);
        record.location =
            cutToBound(event.location, maximumLocationBytes, "location", record.truncated_fields);
        // A cut address is no address: a URL over its bound is left out, and named.
        if (event.url && event.url->size() > maximumUrlBytes) {
            record.truncated_fields.emplace_back("url");
        } else {
            record.url = event.url;
        }
        record.all_day = start.isDate();
        // The end is written in the form the start has, so both are days or both are instants. The
        // end day of an all-day event is exclusive: an event on 5 March alone ends on the 6th.
        record.start_at = formatted(start, record.all_day);
        record.end_at = formatted(end, record.all_day);
        // Starts of other kinds, all-day dates among them, belong to no named zone, and time_zone
        // stays unset for them.
        if (start.kind == eventstore::TimeKind::Zoned) {
            record.time_zone = start.timeZone;
        } else if (start.kind == eventstore::TimeKind::Utc) {
            record.time_zone = "UTC";
        }
        record.unknown_time_zone = cutToBound(event.unknownTimeZone, maximumTitleBytes,
                                              "unknown_time_zone", record.truncated_fields);
        // An override, and every event of a file that holds overrides, belongs to a series: it
        // reads as recurring, as the refusal to change it says.
        record.recurring = event.isRecurring();
        record.is_detached = event.isDetached;
        record.has_attendees = event.hasAttendees;
        record.status = statusText(event.status);
        return record;
    }

    OperationResult<void> ensureEventMutable(const Event& event)
    {
        // The calendar is fetched again rather than taken from an earlier listing, so that a
        // change of its permissions counts. The order of the checks decides which refusal an event
        // gets when several apply: one in a read-only calendar is reported as that, even if it
        // also recurs.
        auto calendar = m_store.calendar(event.calendarId);
        if (!calendar) {
            return calendar.error().code == "calendar_not_found" ? identifierInvalid()
                                                                 : storeFailure(calendar.error());
        }
        if (!calendar->allowsContentModifications) {
            return readOnly();
        }
        if (event.fileHoldsOtherItems) {
            return eventSharesFile();
        }
        if (event.isRecurring()) {
            return recurringUnsupported();
        }
        // Any one of these is enough: an organizer, attendees or a canceled status marks an event
        // whose changes concern other people or that is already called off.
        if (event.hasOrganizer || event.hasAttendees ||
            event.status == eventstore::EventStatus::Cancelled) {
            return refused("apple_calendar_unsupported_mutation",
                           "Meeting, invitation and canceled-event changes are not supported.");
        }
        return {};
    }

    OperationResult<Occurrence>
    resolveEvent(const std::string& text, const std::vector<std::string>& allowed, bool forMutation)
    {
        const auto id = decodeOccurrenceID(text);
        // Text that does not decode, an empty item and an oversized one get the same answer as a
        // removed event, so the caller has one case to handle: search again.
        if (!id || id->item.empty() || id->item.size() > maximumItemBytes) {
            return identifierInvalid();
        }
        // The calendar is part of the item's identifier, and is checked before the item is
        // looked up: outside the approved calendars, a forged identifier tells nothing about
        // whether its item exists.
        const auto item = eventstore::ItemId::parse(id->item);
        if (!item) {
            return identifierInvalid();
        }
        if (std::find(allowed.begin(), allowed.end(), item->calendar.text()) == allowed.end()) {
            return notAllowed();
        }
        // This first lookup finds the item itself and explains why it cannot be read; the
        // occurrence that the identifier names is found by the scan further down.
        auto stored = m_store.event(id->item);
        if (!stored) {
            const auto& code = stored.error().code;
            if (code == "invalid_identifier" || code == "item_not_found" ||
                code == "calendar_not_found" || code == "calendar_mismatch") {
                return identifierInvalid();
            }
            if (code == "malformed_item" || code == "item_not_utf8" || code == "item_unreadable") {
                return eventUnreadable();
            }
            if (code == "item_too_large") {
                return eventTooLarge();
            }
            return storeFailure(stored.error());
        }
        // The calendar read from the identifier was approved above; this checks the one the store
        // reports for the event, so that both must be approved.
        if (std::find(allowed.begin(), allowed.end(), stored->calendarId) == allowed.end()) {
            return notAllowed();
        }
        // Checked before the scan, so that an event that cannot be changed is refused with its
        // reason and without expanding recurrences.
        if (forMutation) {
            if (auto mutable_ = ensureEventMutable(*stored); !mutable_) {
                return mutable_.error();
            }
        }
        // Reads back the start that formatted wrote. An all-day start is taken in the same default
        // zone in both directions, so the day in the identifier leads back to the instant the
        // store gives that date.
        const auto start = calendarEventDate(id->start, id->allDay, zone());
        if (!start) {
            return OperationError::refused(start.error());
        }
        // Only the event's own calendar is queried; the other approved calendars would merely add
        // occurrences to the count against the cap.
        auto events = m_store.eventQuery({stored->calendarId}, m_cancellation);
        if (!events) {
            return storeFailure(events.error());
        }
        // Stays unset while nothing has matched, and otherwise holds either the occurrence or the
        // error that stopped the walk. Still unset after the walk, it means that no such
        // occurrence exists any longer.
        std::optional<OperationResult<Occurrence>> outcome;
        std::size_t count = 0;
        auto visited = (*events)->visit(
            *start, *start + std::chrono::seconds(1), [&](const Occurrence& occurrence) {
                if (isCancelled()) {
                    outcome = OperationError::cancelled();
                    return false;
                }
                // Counts each occurrence visited, matching or not, because the cap bounds work.
                // With a cap of 100, the 101st visit gives up and says so, since reporting the
                // event as gone would be a claim the scan has not proved.
                if (++count > m_options.resolutionScanCap) {
                    outcome = refused("apple_calendar_query_incomplete",
                                      "Too many overlapping events to resolve this occurrence "
                                      "safely.");
                    return false;
                }
                // Everything the identifier holds besides the start and the UID must agree
                // exactly. The overridden start matters when an override has been moved onto
                // another occurrence's start: item and start are then equal, and this part alone
                // separates the two.
                if (occurrence.start.isDate() != id->allDay || occurrence.event->id != id->item ||
                    occurrence.event->calendarId != stored->calendarId ||
                    movedFrom(*occurrence.event, occurrence.start) != id->recurrenceId) {
                    return true;
                }
                // Of a file's several UIDs, the one the identifier names; without a name (an
                // identifier issued while the file held one UID), the file's first.
                if (id->uidDigest ? uidDigest(*occurrence.event) != id->uidDigest
                                  : occurrence.event->uid != stored->uid) {
                    return true;
                }
                // The window also catches events that began earlier and are still running: for an
                // identifier naming 09:00, an occurrence from 08:00 to 10:00 is visited and lies
                // 3600 seconds away, so it is passed over. Subtracting the earlier from the later
                // instant keeps the distance from going negative.
                const auto distance = occurrence.start.instant > *start
                                          ? occurrence.start.instant - *start
                                          : *start - occurrence.start.instant;
                if (distance < std::chrono::seconds(1)) {
                    outcome = occurrence;
                    return false;
                }
                return true;
            });
        if (!visited) {
            return storeFailure(visited.error());
        }
        if (outcome) {
            return std::move(*outcome);
        }
        return occurrenceGone();
    }

    // Writes the supplied fields into the event; fields not supplied are left alone.
    OperationResult<void> applyFields(const CalendarEventFields& fields, Event& event)
    {
        // The set of supplied keys decides, not the values: a supplied key overwrites the old text
        // even when its new value is empty, and a key left out keeps it. An error further down
        // leaves the event partly written, so callers pass an event of their own and drop it on
        // failure.
        const auto supplied = [&](const char* key) { return fields.suppliedKeys.count(key) != 0; };
        if (supplied("title")) {
            event.title = fields.title;
        }
        if (supplied("notes")) {
            event.notes = fields.notes;
        }
        if (supplied("location")) {
            event.location = fields.location;
        }
        if (supplied("url")) {
            if (fields.url && !fields.url->empty() && boost::urls::parse_uri(*fields.url)) {
                event.url = fields.url;
            } else {
                event.url.reset();
            }
        }
        // The times change together or not at all: unless the all-day flag, the start and the end
        // are all present, the event keeps the times it has. Both new times are computed before
        // either is stored, so a bad end does not leave a new start behind.
        if (fields.all_day && fields.start_at && fields.end_at) {
            auto start = eventTime(*fields.start_at, *fields.all_day, fields.time_zone);
            if (!start) {
                return start.error();
            }
            auto end = eventTime(*fields.end_at, *fields.all_day, fields.time_zone);
            if (!end) {
                return end.error();
            }
            event.start = std::move(*start);
            event.end = std::move(*end);
        }
        return {};
    }

    OperationResult<eventstore::DateTime> eventTime(const std::string& text, bool allDay,
                                                    const std::optional<std::string>& timeZone)
    {
        const std::string zoneName =
            allDay ? zone() : eventTimeZone(timeZone.value_or(std::string()));
        // An all-day date is checked in the default zone, and a timed one in the zone chosen for
        // the event. For a timed event the resulting instant is what gets stored with that zone;
        // for an all-day event this call only checks the text, and the day is parsed from it
        // below.
        const auto instant = calendarEventDate(text, allDay, zoneName);
        if (!instant) {
            return OperationError::refused(instant.error());
        }
        if (allDay) {
            // calendarEventDate accepted the exact day form, so it parses.
            auto day = m_store.date(foundation::parseCalendarDate(text).value());
            if (!day) {
                return OperationError::refused(invalidOption("Invalid date."));
            }
            return std::move(*day);
        }
        // A zone ICU knows but the system zone database lacks cannot be written.
        auto zoned = m_store.zonedTime(*instant, zoneName);
        if (!zoned) {
            return OperationError::refused(
                invalidOption("Timed events require a valid time_zone."));
        }
        return std::move(*zoned);
    }

    // Saves the event and answers with its record, under the outcome-unknown rules.
    OperationResult<CalendarEventRecord> save(const Event& event)
    {
        // The last point at which cancelling still prevents the write. Afterwards the token is not
        // asked again, because answering with a cancellation would hide that the event was saved.
        if (isCancelled()) {
            return OperationError::cancelled();
        }
        auto saved = m_store.saveEvent(event);
        if (!saved) {
            return writeFailure(saved.error());
        }
        // Built from the event the store returned, not the one passed in, so that the answer
        // carries the identifier and values as saved.
        auto record = eventRecord(*saved, saved->start, saved->end);
        if (!record) {
            // The change has already landed, so the record's own error, such as an oversized
            // field, would read as if nothing had happened; the caller is told to check instead.
            return resultUnavailable();
        }
        return record;
    }

    OperationResult<CalendarSearchResult> search(const CalendarSearchRequest& request);

    const std::string& zone() const { return m_options.defaultTimeZone; }

private:
    eventstore::EventStore& m_store;
    const CalendarOperationsOptions& m_options;
    CancellationToken m_cancellation;
};

OperationResult<CalendarSearchResult>
CalendarOperations::Work::search(const CalendarSearchRequest& request)
{
    if (!hasFullAccess()) {
        return permissionDenied();
    }
    // The list itself is not used later: the call makes a search fail when one of the approved
    // calendars is missing, rather than answer from the remaining ones.
    auto calendars = scopedCalendars(request.calendar_ids);
    if (!calendars) {
        return calendars.error();
    }
    const std::set<std::string> allowed(request.calendar_ids.begin(), request.calendar_ids.end());
    const auto startAt = calendarRangeBound(request.start_at, zone());
    if (!startAt) {
        return OperationError::refused(startAt.error());
    }
    const auto endAt = calendarRangeBound(request.end_at, zone());
    if (!endAt) {
        return OperationError::refused(endAt.error());
    }
    const Timestamp start = *startAt;
    const Timestamp end = *endAt;
    CalendarSearchResult result;
    // An empty or reversed range holds nothing, so the answer is empty and not truncated. The
    // store is not queried, and unreadable files are therefore not named either.
    if (!(start < end)) {
        return result;
    }
    if (isCancelled()) {
        return OperationError::cancelled();
    }
    auto events = m_store.eventQuery(request.calendar_ids, m_cancellation);
    if (!events) {
        return storeFailure(events.error());
    }
    // Whatever else the answer holds, it names the files it could not read.
    const auto& unreadable = (*events)->unreadable();
    // The count covers all unreadable files, while the list below stops at its maximum, so a
    // caller can tell from the two that some are not named.
    result.unreadable_item_count = unreadable.size();
    for (std::size_t index = 0; index < unreadable.size() && index < maximumNamedUnreadableItems;
         ++index) {
        result.unreadable_items.push_back(unreadableRecord(unreadable[index]));
    }
    const bool hasQuery = request.query && !request.query->empty();
    const CaseFoldedQuery query(hasQuery ? *request.query : std::string());
    // A negative limit counts as zero. With a limit of zero the answer holds no events, and the
    // first match marks it truncated, which still tells the caller that something matched.
    const auto limit = std::size_t(std::max<std::int64_t>(request.limit, 0));

    // Shared by all windows, as are the counts below it: an event from 23:00 to 01:00 across a
    // window's edge is visited in both windows, and its key keeps it from being answered twice.
    std::unordered_set<std::string> seen;
    std::size_t scanned = 0;
    std::size_t bytes = 0;
    bool complete = true;
    for (Timestamp cursor = start; cursor < end;) {
        if (isCancelled()) {
            return OperationError::cancelled();
        }
        // The last window is cut at the end of the range: 36 hours give one window of 24 hours and
        // one of 12. Each step moves the cursor forward, so the loop ends.
        const Timestamp windowEnd = std::min<Timestamp>(cursor + searchWindow, end);
        // Set by the visit below when it stops the store's walk.
        std::optional<OperationError> failure;
        const auto examine = [&](const Occurrence& occurrence) -> bool {
            if (isCancelled()) {
                failure = OperationError::cancelled();
                return false;
            }
            // Counted before any filter, and again when a later window visits the same occurrence,
            // so that a query matching nothing cannot scan without bound. Reaching the cap keeps
            // the events found so far and marks the answer truncated.
            if (++scanned > m_options.searchScanCap) {
                result.truncated = true;
                return false;
            }
            const Event& event = *occurrence.event;
            if (allowed.count(event.calendarId) == 0) {
                return true;
            }
            // An event lasting no time counts where it lies, the range's start included
            // (RFC 5545's time-range rule), so back-to-back ranges each hold it once.
            if (!eventstore::RecurrenceExpander::overlaps(occurrence.start.instant,
                                                          occurrence.end.instant, start, end)) {
                return true;
            }
            auto key = occurrenceKey(event, occurrence.start);
            if (!key) {
                failure = key.error();
                return false;
            }
            // Recorded before the query is tried, so an occurrence that does not match is not
            // tested again in the next window.
            if (!seen.insert(std::move(*key)).second) {
                return true;
            }
            if (hasQuery && !containsFolded(event.title, query) &&
                !containsFolded(event.notes, query) && !containsFolded(event.location, query)) {
                return true;
            }
            // Tested only once a further match has turned up: with a limit of two and exactly two
            // matches the answer is whole, and a third match is what marks it truncated.
            if (result.events.size() >= limit) {
                result.truncated = true;
                return false;
            }
            auto record = eventRecord(event, occurrence.start, occurrence.end);
            if (!record) {
                failure = record.error();
                return false;
            }
            // Encoded only to measure it; the record itself goes into the answer. The sum covers
            // the events alone, and the list of unreadable files does not count towards it.
            const auto encoded = foundation::writeJson(toJson(*record));
            if (!encoded) {
                failure = OperationError::unexpected(encoded.error().message);
                return false;
            }
            bytes += encoded->size();
            // The record that would pass the cap is left out, so the events returned stay within
            // it, even if that means returning none.
            if (bytes > m_options.resultByteCap) {
                result.truncated = true;
                return false;
            }
            result.events.push_back(std::move(*record));
            return true;
        };
        // The store is asked for one window at a time, and stops expanding as soon as the
        // visit stops it.
        auto visited = (*events)->visit(cursor, windowEnd, examine);
        if (!visited) {
            return storeFailure(visited.error());
        }
        // An error outweighs what was gathered: the events found so far are dropped, whereas
        // truncation below returns them. Both are checked before the store's own verdict is used,
        // which means something only for a walk that was not stopped.
        if (failure) {
            return *failure;
        }
        if (result.truncated) {
            return result;
        }
        // One incomplete window marks the whole answer, and later complete windows do not undo
        // that; the search still goes on to collect what they hold.
        complete = complete && *visited;
        cursor = windowEnd;
    }
    // A recurrence the store could not expand to its end may hide occurrences in the range: the
    // result is not the whole answer, and says so. A file the store could not read is named
    // instead, so that the rest of the answer stands as whole.
    result.truncated = !complete;
    return result;
}

// Keeps references to the store and the slot, which must outlive this object. The operations
// capture this object in the work they hand to the slot, so it must in turn outlive any work still
// waiting there.
CalendarOperations::CalendarOperations(eventstore::EventStore& store, EventKitOperationSlot& slot,
                                       CalendarOperationsOptions options)
    : m_store(store), m_slot(slot), m_options(std::move(options))
{
    // Fixes the zone once, so that the later steps need not handle an empty name and all-day dates
    // are written and read in the same zone for as long as this object lives.
    if (m_options.defaultTimeZone.empty()) {
        m_options.defaultTimeZone = m_store.timeZones().defaultZone();
    }
}

// Pairs a status with a flag saying whether the operations can run. Write-only access gets false,
// because each of them must read calendars or events.
AuthorizationStatus CalendarOperations::authorizationStatus(eventstore::AuthorizationStatus status)
{
    switch (status) {
    case eventstore::AuthorizationStatus::NotDetermined:
        return {"not_determined", false};
    case eventstore::AuthorizationStatus::Restricted:
        return {"restricted", false};
    case eventstore::AuthorizationStatus::Denied:
        return {"denied", false};
    case eventstore::AuthorizationStatus::FullAccess:
        return {"full_access", true};
    case eventstore::AuthorizationStatus::WriteOnly:
        return {"write_only", false};
    }
    // Reached only by a value outside the enumeration, since each enumerator returns above.
    return {"unknown", false};
}

// Needs no access itself, as its purpose is to tell the caller whether there is any.
void CalendarOperations::calendarAuthorizationStatus(
    const CancellationToken& cancellation, OperationCompletion<AuthorizationStatus> completion)
{
    inSlot<AuthorizationStatus>(
        m_slot, cancellation,
        [this, cancellation]() -> OperationResult<AuthorizationStatus> {
            if (cancellation.isCancelled()) {
                return OperationError::cancelled();
            }
            return authorizationStatus(m_store.authorizationStatus(EntityType::Event));
        },
        std::move(completion));
}

void CalendarOperations::requestCalendarAccess(const CancellationToken& cancellation,
                                               OperationCompletion<AuthorizationStatus> completion)
{
    // The slot stays held while the prompt waits for its answer, so no other store work runs
    // in between; the answer may come on the prompter's thread.
    m_slot.run<AuthorizationStatus>(
        cancellation,
        [this, cancellation](OperationCompletion<AuthorizationStatus> done) {
            if (cancellation.isCancelled()) {
                done(OperationError::cancelled());
                return;
            }
            // With access already granted there is nothing to ask, and the answer comes at once
            // without a prompt.
            if (m_store.authorizationStatus(EntityType::Event) ==
                eventstore::AuthorizationStatus::FullAccess) {
                done(authorizationStatus(eventstore::AuthorizationStatus::FullAccess));
                return;
            }
            // The completion is copied into the callback because this function returns before the
            // user answers. Each path must call it exactly once; a path that did not would leave
            // the operation without an answer.
            m_store.requestAccess(
                EntityType::Event, cancellation,
                [this, cancellation,
                 done](foundation::Result<eventstore::AuthorizationStatus> answer) {
                    if (!answer) {
                        done(accessRequestFailure(answer.error()));
                        return;
                    }
                    // Cancelling while the prompt is open wins over the answer, even when access
                    // was granted; the next status request will show the grant.
                    if (cancellation.isCancelled()) {
                        done(OperationError::cancelled());
                        return;
                    }
                    // The status is read from the store again instead of taken from the answer, so
                    // that it agrees with what hasFullAccess will see in the next operation.
                    done(authorizationStatus(m_store.authorizationStatus(EntityType::Event)));
                });
        },
        std::move(completion));
}

// Lists every event calendar, approved or not, so that the user can choose among them;
// listCalendars is the one bound to a selection.
void CalendarOperations::discoverCalendars(
    const CancellationToken& cancellation,
    OperationCompletion<std::vector<ReminderList>> completion)
{
    inSlot<std::vector<ReminderList>>(
        m_slot, cancellation,
        [this, cancellation]() -> OperationResult<std::vector<ReminderList>> {
            Work work(m_store, m_options, cancellation);
            if (!work.hasFullAccess()) {
                return permissionDenied();
            }
            if (work.isCancelled()) {
                return OperationError::cancelled();
            }
            auto calendars = m_store.calendars(EntityType::Event);
            if (!calendars) {
                return storeFailure(calendars.error());
            }
            // Too many calendars are refused rather than cut, since a partial list would hide
            // calendars without a sign. The check comes before the records are built, so no work
            // is spent on a list that will be refused.
            if (calendars->size() > m_options.discoveryCap) {
                return refused("apple_calendar_response_too_large",
                               "Too many calendars were returned.");
            }
            return work.calendarRecords(*calendars);
        },
        std::move(completion));
}

// Returns records for the approved calendars alone, in the order they were given. A single missing
// calendar refuses the whole list, so the user learns that the connection needs attention.
void CalendarOperations::listCalendars(CalendarScopeRequest request,
                                       const CancellationToken& cancellation,
                                       OperationCompletion<std::vector<ReminderList>> completion)
{
    inSlot<std::vector<ReminderList>>(
        m_slot, cancellation,
        [this, cancellation,
         request = std::move(request)]() -> OperationResult<std::vector<ReminderList>> {
            Work work(m_store, m_options, cancellation);
            if (!work.hasFullAccess()) {
                return permissionDenied();
            }
            if (work.isCancelled()) {
                return OperationError::cancelled();
            }
            auto calendars = work.scopedCalendars(request.calendar_ids);
            if (!calendars) {
                return calendars.error();
            }
            return work.calendarRecords(*calendars);
        },
        std::move(completion));
}

void CalendarOperations::searchEvents(CalendarSearchRequest request,
                                      const CancellationToken& cancellation,
                                      OperationCompletion<CalendarSearchResult> completion)
{
    // Work's search makes the access check and the other checks itself, so this only moves the
    // request into the slot, where it lives until the search has returned.
    inSlot<CalendarSearchResult>(
        m_slot, cancellation,
        [this, cancellation, request = std::move(request)] {
            return Work(m_store, m_options, cancellation).search(request);
        },
        std::move(completion));
}

void CalendarOperations::readEvent(CalendarEventRequest request,
                                   const CancellationToken& cancellation,
                                   OperationCompletion<CalendarEventRecord> completion)
{
    inSlot<CalendarEventRecord>(
        m_slot, cancellation,
        [this, cancellation,
         request = std::move(request)]() -> OperationResult<CalendarEventRecord> {
            Work work(m_store, m_options, cancellation);
            if (!work.hasFullAccess()) {
                return permissionDenied();
            }
            if (work.isCancelled()) {
                return OperationError::cancelled();
            }
            // Resolved without the checks for changes, so recurring events, meetings and events in
            // read-only calendars can all be read.
            auto occurrence = work.resolveEvent(request.event_id, request.calendar_ids, false);
            if (!occurrence) {
                return occurrence.error();
            }
            // Takes the start and end from the occurrence, so that one repetition of a series is
            // shown at its own time.
            return work.eventRecord(*occurrence->event, occurrence->start, occurrence->end);
        },
        std::move(completion));
}

void CalendarOperations::createEvent(CalendarCreateRequest request,
                                     const CancellationToken& cancellation,
                                     OperationCompletion<CalendarEventRecord> completion)
{
    inSlot<CalendarEventRecord>(
        m_slot, cancellation,
        [this, cancellation,
         request = std::move(request)]() -> OperationResult<CalendarEventRecord> {
            Work work(m_store, m_options, cancellation);
            if (!work.hasFullAccess()) {
                return permissionDenied();
            }
            // Decided from the request alone, before the store is asked, so a calendar outside the
            // approved ones gives the same refusal whether it exists or not.
            if (std::find(request.calendar_ids.begin(), request.calendar_ids.end(),
                          request.calendar_id) == request.calendar_ids.end()) {
                return refused("apple_calendar_not_allowed", "Calendar is not approved.");
            }
            auto calendars = work.scopedCalendars({request.calendar_id});
            if (!calendars) {
                return calendars.error();
            }
            // On success scopedCalendars returns one calendar for each id given, so with a single
            // id there is a first element to look at.
            if (!calendars->front().allowsContentModifications) {
                return readOnly();
            }
            // A new event carries no item identifier yet; the one in the answer comes from the
            // event that the store returns after saving.
            Event event;
            event.calendarId = request.calendar_id;
            if (auto applied = work.applyFields(request.fields, event); !applied) {
                return applied.error();
            }
            return work.save(event);
        },
        std::move(completion));
}

void CalendarOperations::updateEvent(CalendarUpdateRequest request,
                                     const CancellationToken& cancellation,
                                     OperationCompletion<CalendarEventRecord> completion)
{
    inSlot<CalendarEventRecord>(
        m_slot, cancellation,
        [this, cancellation,
         request = std::move(request)]() -> OperationResult<CalendarEventRecord> {
            Work work(m_store, m_options, cancellation);
            if (!work.hasFullAccess()) {
                return permissionDenied();
            }
            auto occurrence = work.resolveEvent(request.event_id, request.calendar_ids, true);
            if (!occurrence) {
                return occurrence.error();
            }
            // The event resolveEvent checked came from the lookup by item, while this one comes
            // from the later scan. Checking it too ensures that the very event about to be written
            // may be changed.
            if (auto allowed = work.ensureEventMutable(*occurrence->event); !allowed) {
                return allowed.error();
            }
            // Changes go into a copy, so the occurrence stays as read and a failed change leaves
            // nothing behind. The copy also keeps all the values the request does not mention.
            Event event = *occurrence->event;
            if (auto applied = work.applyFields(request.changes, event); !applied) {
                return applied.error();
            }
            return work.save(event);
        },
        std::move(completion));
}

void CalendarOperations::deleteEvent(CalendarEventRequest request,
                                     const CancellationToken& cancellation,
                                     OperationCompletion<CalendarDeleteResult> completion)
{
    // Takes the same path as an update up to the write: resolve, check the resolved event again,
    // then act. Recurring events are refused on the way, so a removal never takes the other
    // repetitions of a series with it.
    inSlot<CalendarDeleteResult>(
        m_slot, cancellation,
        [this, cancellation,
         request = std::move(request)]() -> OperationResult<CalendarDeleteResult> {
            Work work(m_store, m_options, cancellation);
            if (!work.hasFullAccess()) {
                return permissionDenied();
            }
            auto occurrence = work.resolveEvent(request.event_id, request.calendar_ids, true);
            if (!occurrence) {
                return occurrence.error();
            }
            if (auto allowed = work.ensureEventMutable(*occurrence->event); !allowed) {
                return allowed.error();
            }
            const std::string calendarId = occurrence->event->calendarId;
            // Asked for the last time just before the removal, for the same reason as in save:
            // once the event is gone, a cancellation would be a false answer.
            if (work.isCancelled()) {
                return OperationError::cancelled();
            }
            if (auto removed = m_store.removeEvent(*occurrence->event); !removed) {
                return writeFailure(removed.error());
            }
            // Returns the identifier as the caller sent it, so that the answer can be matched to
            // the request; it no longer leads to an event.
            return CalendarDeleteResult{request.event_id, calendarId, true};
        },
        std::move(completion));
}

} // namespace quorvel::eventkit
