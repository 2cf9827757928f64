#pragma once

// The calendar-and-reminders store: Quorvel's stand-in for the system calendar framework that
// its agent was designed around, over vdir collections of iCalendar files (the format local
// calendar tools and sync tools on Linux already share), read and written with libical.
//
// - Collections come from the roots of StoreConfiguration: reminder lists hold VTODOs, calendars
//   hold VEVENTs (VdirCollections). Identifiers are explained in Identifiers.h.
// - Reads go through a parse cache keyed by each file's (device, inode, size, mtime); files
//   larger than maximumFileBytes, malformed files and files that are not UTF-8 are skipped with
//   a log line, and counted in the listings and named in queries (ReminderListing,
//   EventQuery::unreadable) so that an answer can say what it lacks. Reading is liberal
//   (IcalReader.h); a calendar file of several UIDs is read as that many items, never
//   written ("item_holds_others"). Changes made
//   by other programs are seen by the next read: each collection directory is watched for
//   changes, and one that cannot be watched has its files checked on every read (ItemCache.h).
// - Events are expanded with their recurrence (RecurrenceExpander) as far as a query's windows
//   reach and no further (EventQuery); each item once per query, with at most
//   maximumRecurrenceIterations rule steps.
// - Saves write a temporary file, fsync it, swap it into place (only when the file is still
//   the version the caller read, compared again on what the swap displaced: another program's
//   newer version goes back, VdirFiles.h), and fsync the directory. A change rewrites only the
//   properties it changes, in the file's own lines (IcalWriter.h, ContentLines.h). A save or
//   removal that fails has changed nothing; once the rename (or removal) has happened it
//   succeeds, even when the directory cannot be synced afterwards (that is logged), so that a
//   caller never repeats a change that was made. Recurring items are never written. Client text
//   is checked first (TextChecks.h); zone names must be in the zone database (TimeZones.h).
//   What a change leaves as the file has it (text, times and their zone, which may be one only
//   the file's VTIMEZONE defines) is another program's and is kept as read, unchecked.
// - Access per entity type is decided by Authorization; every data operation checks it: reading
//   and changing need full access, creating needs full or write-only access.
//
// Error codes callers must handle: "access_denied", "invalid_identifier", "calendar_not_found",
// "calendar_mismatch" (an item of the other kind, or a save that would move an item),
// "item_not_found", "calendar_read_only", "item_changed" (the file changed since it was read;
// nothing was written), "recurring_item", "invalid_text", "invalid_url", "invalid_time_zone",
// "invalid_date", "invalid_priority", "invalid_range", "item_too_large", "malformed_item",
// "item_not_utf8" (a file that is not UTF-8 text), "item_unreadable" (a symbolic link to
// nothing readable), "item_is_link" (a change of an item whose file is a symbolic link: it is
// read as the file it names, never written through), "item_holds_others" (a change or removal
// of an event whose file holds events of other UIDs), "cancelled". Anything else ("io_failed",
// "random_unavailable") is a failure of the system, and of a save or removal it means nothing was
// changed, with two exceptions: "saved_without_result" says a save was made but the saved item
// could not be read back, and "version_kept_aside" says a save took the file's name while another
// program wrote it, and that program's version could not be put back (it is kept beside the item,
// as the message says).
//
// Thread safety: the store is not thread-safe. The agent serializes all store work on one
// executor, and every member must be called from there, one call at a time, except the three
// authorization members, which may be called from any thread (requestAccess's completion runs
// as Authorization.h describes). The prompter, log sink and clock must outlive the store.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Result.h"
#include "platform/eventstore/AccessPrompter.h"
#include "platform/eventstore/Authorization.h"
#include "platform/eventstore/AuthorizationStatus.h"
#include "platform/eventstore/CancellationToken.h"
#include "platform/eventstore/EventQuery.h"
#include "platform/eventstore/StoreTypes.h"
#include "platform/eventstore/TimeZones.h"

namespace quorvel::eventstore {

struct StoreOptions
{
    // Empty: StoreConfiguration::defaultHome() (which honours $QUORVEL_EVENTSTORE_HOME).
    std::filesystem::path home;
    // Large enough for an event with an inline attachment (mail programs export them so),
    // bounded so that one file cannot take the agent's memory.
    std::size_t maximumFileBytes = 64 * 1024 * 1024;
    std::size_t maximumRecurrenceIterations = 50'000;
    // Where dates and floating times are placed; empty: TimeZones::systemZone().
    std::string defaultTimeZone;
    // Null: ConsentProgramPrompter (the bundle's consent program).
    std::shared_ptr<AccessPrompter> prompter;
    // Null: one line per message on standard error.
    LogSink log;
    // Null: the system clock. Stamps DTSTAMP, LAST-MODIFIED, CREATED and completion dates.
    std::function<Timestamp()> clock;
    // Null: none. Tests make steps of a save or removal, or a watch, fail with it (StoreTypes.h).
    FileFaults fileFaults;
    ChangeDetection changeDetection = ChangeDetection::Notifications;
};

class EventStore final
{
public:
    // "store_unavailable" when the home directory cannot be created or is not ours.
    static foundation::Result<std::unique_ptr<EventStore>> open(StoreOptions options);
    ~EventStore();
    EventStore(const EventStore&) = delete;
    EventStore& operator=(const EventStore&) = delete;

    // Authorization: callable from any thread.
    AuthorizationStatus authorizationStatus(EntityType type) const;
    void requestAccess(EntityType type, const CancellationToken& cancellation,
                       Authorization::Completion completion);
    foundation::Result<void> setAuthorizationStatus(EntityType type, AuthorizationStatus status);

    // Collections of one kind in discovery order.
    foundation::Result<std::vector<Calendar>> calendars(EntityType type);
    foundation::Result<Calendar> calendar(std::string_view id);
    // The default list or calendar for new items; "calendar_not_found" when none is marked.
    // Also answers under write-only access.
    foundation::Result<Calendar> defaultCalendar(EntityType type);

    // Every reminder of the lists, list by list in the given order, each list's by file name.
    // The token is checked before each file.
    // The reminders are shared with the parse cache (a search over thousands of them copies
    // none); copy one to change it.
    foundation::Result<std::vector<std::shared_ptr<const Reminder>>>
    reminders(const std::vector<std::string>& calendarIds, const CancellationToken& cancellation);
    // The same, with the number of files of the lists that could not be read.
    foundation::Result<ReminderListing> reminderListing(const std::vector<std::string>& calendarIds,
                                                        const CancellationToken& cancellation);
    foundation::Result<Reminder> reminder(std::string_view id);
    // Creates the reminder when its id is empty, else writes the fields that differ from the
    // file (saving an unchanged reminder writes nothing). Returns the reminder as saved.
    foundation::Result<Reminder> saveReminder(const Reminder& reminder);

    // The series (or only event) of an item; for a file of detached occurrences only, the
    // first of them.
    foundation::Result<Event> event(std::string_view id);
    // The events of the calendars as they are now, for occurrences asked window by window
    // (EventQuery.h). The token is checked before each file. The query must not outlive the
    // store, and is used where the store is.
    foundation::Result<std::unique_ptr<EventQuery>>
    eventQuery(const std::vector<std::string>& calendarIds, const CancellationToken& cancellation);
    // The occurrences overlapping [start, end) in the calendars, by start, then by item id; one
    // window of a fresh query. "invalid_range" unless start < end. The token is checked before
    // each file.
    foundation::Result<OccurrenceList> occurrences(const std::vector<std::string>& calendarIds,
                                                   Timestamp start, Timestamp end,
                                                   const CancellationToken& cancellation);
    foundation::Result<Event> saveEvent(const Event& event);
    foundation::Result<void> removeEvent(const Event& event);

    // Building times that the store will accept; see TimeZones.h.
    const TimeZones& timeZones() const;
    foundation::Result<DateTime> zonedTime(Timestamp instant, std::string_view zone) const;
    DateTime utcTime(Timestamp instant) const;
    foundation::Result<DateTime> date(std::chrono::year_month_day day) const;

    const std::filesystem::path& home() const;
    StoreStatistics statistics() const;

private:
    struct Private;
    explicit EventStore(std::unique_ptr<Private> state);
    std::unique_ptr<Private> m_private;
};

} // namespace quorvel::eventstore
