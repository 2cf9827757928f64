#pragma once

// The values the event store hands out and takes back: collections (reminder lists and
// calendars), reminders, events and their occurrences, and the wall-clock times they carry.
// Plain values: copy them freely between threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Iso8601.h"

namespace quorvel::eventstore {

using foundation::Timestamp;

// What a collection holds: reminders are VTODO components, events VEVENT components.
enum class EntityType
{
    Reminder,
    Event,
};

// "reminders" or "events", the words of the collection metadata file and the state file.
std::string_view entityTypeName(EntityType type);

// One line for people (never a secret): a file skipped, a configuration entry ignored.
using LogSink = std::function<void(std::string_view line)>;

// The steps by which the store changes a file in a collection (VdirFiles.h). A new or changed
// file is complete once Replace has happened; Remove ends a removal.
enum class FileStep
{
    CreateTemporary,
    WriteTemporary,
    SyncTemporary,
    Replace, // the rename over the old file, or the link of a new one into place
    Restore, // each swap that puts back a version another program wrote meanwhile
    Remove,
    SyncDirectory,
    Watch, // watching a collection for changes; the name is the collection's id
};

// Lets a test make one step of a file change (or the watch of a collection) fail as if the
// system had refused it: returns the errno the step fails with, or 0 to let it run.
using FileFaults = std::function<int(FileStep step, std::string_view fileName)>;

// How the store learns of changes other programs make to its collections.
enum class ChangeDetection
{
    // The kernel notifies the store of each change to a watched collection directory; a
    // collection that cannot be watched is checked file by file, as with FileChecks.
    Notifications,
    // Every file is stat'ed on every read, and a listing is reused only while its directory
    // stays as it was.
    FileChecks,
};

// What the store saw of a file when it read it. A save names the version it started from and
// is refused when the file no longer has it (someone else changed it in between).
struct ItemVersion
{
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNanoseconds = 0;

    friend bool operator==(const ItemVersion&, const ItemVersion&) = default;
};

enum class TimeKind
{
    Date,     // a calendar day (all-day events, date-only due dates)
    Floating, // a wall-clock time in no particular zone
    Utc,
    Zoned, // a wall-clock time in a named zone
};

// A DATE or DATE-TIME as the file states it, plus where it lies on the timeline. Dates and
// floating times are placed in the store's default time zone. The store fills `instant` when it
// reads and recomputes it from the wall-clock fields when it saves; build new values with
// EventStore::zonedTime, utcTime and date so that both halves agree.
struct DateTime
{
    TimeKind kind = TimeKind::Utc;
    std::chrono::year_month_day date{};
    std::chrono::seconds timeOfDay{0}; // always 0 for TimeKind::Date
    std::string timeZone;              // TimeKind::Zoned only: the zone's name
    Timestamp instant{};

    bool isDate() const { return kind == TimeKind::Date; }
    // Equal as written in a file (the instant is not compared).
    bool sameWallTime(const DateTime& other) const;
};

// A collection of a vdir root. Its id is "<root name>/<directory name>".
struct Calendar
{
    std::string id;
    std::string title;                // the `displayname` file, else the directory name
    std::optional<std::string> color; // the `color` file
    std::string sourceTitle;          // the root's title
    EntityType entityType = EntityType::Event;
    bool allowsContentModifications = false;
    bool isDefault = false; // the default list (reminders) or calendar (events) for new items
};

// A VTODO. `id` is "<calendar id>/<file name>"; leave it empty (with `calendarId` set) to
// create a reminder.
struct Reminder
{
    std::string id;
    std::string calendarId;
    std::string uid;
    std::optional<std::string> title;
    std::optional<std::string> notes;
    std::optional<std::string> url; // read: only when the file's URL is an absolute URI
    std::optional<DateTime> due;
    int priority = 0; // 0 (none) to 9
    bool completed = false;
    std::optional<Timestamp> completionDate; // set to the save's time when left empty
    std::optional<Timestamp> creationDate;
    std::optional<Timestamp> lastModifiedDate;
    bool isRecurring = false; // read-only: the store refuses to save recurring reminders
    ItemVersion version;
};

enum class EventStatus
{
    None,
    Tentative,
    Confirmed,
    Cancelled,
};

// A VEVENT: the series (or the only instance) of a file, or one of its detached occurrences.
// Leave `id` empty (with `calendarId` set) to create an event. Only title, notes, location,
// url, start and end are written back; the rest describes the event as read.
struct Event
{
    std::string id;
    std::string calendarId;
    std::string uid;
    std::optional<std::string> title;
    std::optional<std::string> notes;
    std::optional<std::string> location;
    std::optional<std::string> url;
    DateTime start;
    DateTime end; // exclusive; DTEND, else DTSTART + DURATION, else one day for dates, else start
    // DTSTART's TZID when no zone was found for it (not the system's, not the file's own, not a
    // Windows zone name): the times are then read as floating, in the default zone.
    std::optional<std::string> unknownTimeZone;
    EventStatus status = EventStatus::None;
    bool hasRecurrenceRules = false; // RRULE or RDATE on the series
    bool isDetached = false;         // an overridden occurrence (RECURRENCE-ID)
    std::optional<DateTime> recurrenceId;
    // RECURRENCE-ID;RANGE=THISANDFUTURE: the change applies to every later occurrence as well
    // (its shift of the start, its length and its properties), up to the next such override.
    bool changesFuture = false;
    bool fileHasDetachedOccurrences = false; // the file also holds RECURRENCE-ID overrides
    // The file also holds events of other UIDs: read as items of their own, never written
    // (a change or removal would have to rewrite the others' file as well).
    bool fileHoldsOtherItems = false;
    bool hasOrganizer = false;
    bool hasAttendees = false;
    std::optional<Timestamp> creationDate;
    std::optional<Timestamp> lastModifiedDate;
    ItemVersion version;

    bool isAllDay() const { return start.isDate(); }
    // True for anything the store will not write: a series with rules, a detached occurrence,
    // and any event of a file that holds detached occurrences.
    bool isRecurring() const
    {
        return hasRecurrenceRules || isDetached || fileHasDetachedOccurrences;
    }
};

// One occurrence of an event within a queried range. For a detached occurrence `event` is the
// override itself; otherwise it is the series, and start/end are this occurrence's times
// (wall-clock in the series' zone).
struct Occurrence
{
    std::shared_ptr<const Event> event;
    DateTime start;
    DateTime end;

    bool isDetached() const { return event->isDetached; }
};

struct OccurrenceList
{
    std::vector<Occurrence> occurrences; // by start, then by item id
    // False when an item's expansion stopped at the iteration cap: some occurrences of that
    // item in the range may be missing.
    bool complete = true;
    // Files of the calendars that could not be read: their occurrences are missing.
    std::size_t unreadableItems = 0;
};

// A file of a collection that may hold an item but could not be read, and why: the code of the
// store's error ("malformed_item", "item_not_utf8", "item_too_large", "item_unreadable",
// "io_failed").
struct UnreadableItem
{
    std::string id; // "<calendar id>/<file name>"
    std::string calendarId;
    std::string code;

    friend bool operator==(const UnreadableItem&, const UnreadableItem&) = default;
};

// The reminders of some lists, and how many files of those lists could not be read (their
// reminders are missing).
struct ReminderListing
{
    std::vector<std::shared_ptr<const Reminder>> reminders;
    std::size_t unreadableItems = 0;
};

// Counters for tests and benchmarks.
struct StoreStatistics
{
    std::uint64_t parses = 0;    // files read and parsed
    std::uint64_t cacheHits = 0; // files whose parse was reused unchanged
    std::uint64_t skippedFiles = 0;
    std::uint64_t directoryListings = 0;   // collections read from the file system, not the cache
    std::uint64_t expandedOccurrences = 0; // occurrences built by expanding events
    std::uint64_t watches = 0;             // collection directories watched for changes now
};

} // namespace quorvel::eventstore
