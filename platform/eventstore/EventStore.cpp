/*
 * Carries out reads and saves of calendar items kept as iCalendar files in directories, with
 * failures returned as coded errors. Access is checked before items are read or written, and
 * identifiers are resolved to opened directories. Reads go through the cache; a change instead
 * reads the file afresh, compares its version, validates the input against it, lets the writer
 * produce new text and hands the write the version and bytes it expects to replace. The answer to
 * a save is parsed from the bytes written and remembered in the cache. All of this shares one
 * Private object, built by open().
 */
#include "platform/eventstore/EventStore.h"

#include <algorithm>
#include <cstdio>

#include "foundation/Uuid.h"
#include "platform/eventstore/IcalReader.h"
#include "platform/eventstore/IcalWriter.h"
#include "platform/eventstore/Identifiers.h"
#include "platform/eventstore/ItemCache.h"
#include "platform/eventstore/RecurrenceExpander.h"
#include "platform/eventstore/StoreConfiguration.h"
#include "platform/eventstore/TextChecks.h"
#include "platform/eventstore/VdirCollections.h"
#include "platform/eventstore/VdirFiles.h"

namespace quorvel::eventstore {

using foundation::Error;
using foundation::Result;

namespace {

// What a call needs of the access status. Changing or removing an item asks for Read, since both
// begin by reading the file. Adding one, and finding the default calendar to add it to, get by
// with Create.
enum class Need
{
    Read,   // full access
    Create, // full or write-only access
};

Error accessDenied(EntityType type)
{
    return Error{"access_denied", type == EntityType::Reminder
                                      ? "Access to reminders has not been granted."
                                      : "Access to calendars has not been granted."};
}

// One code for two cases: a calendar of the other type, in collection(), and an item sent with a
// calendar that is not its own, in current().
Error mismatch(std::string message)
{
    return Error{"calendar_mismatch", std::move(message)};
}

// Also the answer for a file that has detached occurrences but no series: saveEvent() and
// removeEvent() count it as recurring.
Error recurring()
{
    return Error{"recurring_item", "Recurring items are read-only."};
}

Error holdsOtherItems()
{
    return Error{"item_holds_others",
                 "The item's file holds other items too; it is read, never changed."};
}

// The cast drops what is finer than a microsecond: 1.2345678 s becomes 1.234567 s. A clock with
// finer ticks does not convert to a coarser time point without it.
Timestamp systemNow()
{
    return std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now());
}

// An absent text stays absent and is not checked, while a present but empty one does go to
// checkedText(). Callers must keep the text returned, which is the one checkedText() hands back,
// and not their input.
Result<std::optional<std::string>> checkedOptional(const std::optional<std::string>& text,
                                                   std::string_view field, TextLines lines)
{
    if (!text) {
        return std::optional<std::string>();
    }
    auto checked = checkedText(*text, field, lines);
    if (!checked) {
        return checked.error();
    }
    return std::optional<std::string>(std::move(*checked));
}

// Unlike checkedOptional(), this returns the input as it came: checkUrl() only accepts or refuses.
Result<std::optional<std::string>> checkedUrl(const std::optional<std::string>& url)
{
    if (!url) {
        return std::optional<std::string>();
    }
    if (auto valid = checkUrl(*url); !valid) {
        return valid.error();
    }
    return url;
}

} // namespace

// Members are constructed in the order declared here, whatever the constructor's list says, and
// later ones are built from earlier ones: reader and expander from zones, cache from reader and
// log, collections and authorization from configuration and log. A member moved above one it is
// built from would be given an object that does not exist yet.
struct EventStore::Private
{
    StoreConfiguration configuration;
    LogSink log;
    // One limit for both directions: reader, cache and vdir::readFile() are given it, and write()
    // refuses longer text, so that a save does not leave a file the store would then turn away for
    // its size.
    std::size_t maximumFileBytes;
    TimeZones zones;
    IcalReader reader;
    IcalWriter writer;
    RecurrenceExpander expander;
    // Each EventQuery holds a reference to this counter and adds to it, so it runs over all the
    // store's queries; statistics() copies it out.
    std::uint64_t expandedOccurrences = 0;
    VdirCollections collections;
    ItemCache cache;
    Authorization authorization;
    FileFaults faults;

    // The parameters are named differently from the members so that `configuration` and `log` in
    // the list below mean the members already filled, not the arguments they were moved from. An
    // empty time zone selects the system's, and a missing prompter the consent program.
    Private(StoreConfiguration configurationValue, const StoreOptions& options, LogSink logSink,
            std::function<Timestamp()> clock)
        : configuration(std::move(configurationValue)), log(std::move(logSink)),
          maximumFileBytes(options.maximumFileBytes),
          zones(options.defaultTimeZone.empty() ? TimeZones::systemZone()
                                                : options.defaultTimeZone),
          reader(zones, options.maximumFileBytes), writer(std::move(clock)),
          expander(zones, options.maximumRecurrenceIterations),
          collections(configuration.roots(), log),
          cache(reader, options.maximumFileBytes, options.changeDetection, options.fileFaults, log),
          authorization(configuration.authorizationFile(),
                        options.prompter ? options.prompter
                                         : std::make_shared<ConsentProgramPrompter>(),
                        log),
          faults(options.fileFaults)
    {}

    // Full access satisfies both needs and write-only access satisfies Create alone; with any
    // other status the call is refused. The status is asked of `authorization` at each call and
    // not kept here.
    Result<void> require(EntityType type, Need need) const
    {
        const AuthorizationStatus status = authorization.status(type);
        if (status == AuthorizationStatus::FullAccess ||
            (need == Need::Create && status == AuthorizationStatus::WriteOnly)) {
            return {};
        }
        return accessDenied(type);
    }

    // The collection named by an identifier, which must hold `type`.
    Result<VdirCollections::Opened> collection(const CalendarId& id, EntityType type)
    {
        auto opened = collections.open(id);
        if (!opened) {
            return opened.error();
        }
        if (opened->calendar.entityType != type) {
            return mismatch(type == EntityType::Reminder ? "The calendar does not hold reminders."
                                                         : "The calendar does not hold events.");
        }
        return opened;
    }

    // Looks an item up for reading, through the cache. Where collection() tells its caller why a
    // calendar cannot be used, this answers "item_not_found" both for a calendar that cannot be
    // opened and for one of the other type: an item identifier that leads nowhere is one case to
    // the caller. A malformed identifier keeps its own error.
    Result<ItemCache::Item> item(std::string_view text, EntityType type)
    {
        auto id = ItemId::parse(text);
        if (!id) {
            return id.error();
        }
        auto opened = collections.open(id->calendar);
        if (!opened) {
            return Error{"item_not_found", "The item was not found."};
        }
        if (opened->calendar.entityType != type) {
            return Error{"item_not_found", "The item was not found."};
        }
        return cache.load(opened->directory.get(), opened->calendar.id, id->fileName, type);
    }

    // The file as it is now, which must still be the version the caller read.
    struct Current
    {
        // Keeps the directory open until the change is made, so that the write or removal goes to
        // the same directory the file was read from.
        VdirCollections::Opened collection;
        ItemId id;
        std::string bytes;
        ical::ComponentPtr root;
        std::shared_ptr<const ParsedItem> parsed;
    };

    // The first step of every change and removal. On success the calendar allows changes, the name
    // leads to a file without passing through a link, its version is the one the caller holds, and
    // its bytes have been parsed. The checks that need no file come first, so a request that
    // cannot succeed reads nothing.
    Result<Current> current(std::string_view text, const std::string& calendarId,
                            const ItemVersion& version, EntityType type)
    {
        auto id = ItemId::parse(text);
        if (!id) {
            return id.error();
        }
        // The identifier names the calendar as well as the file. An item read from calendar A and
        // sent back with the calendarId of B is refused here, before a directory is opened.
        if (id->calendar.text() != calendarId) {
            return mismatch("Items cannot be moved to another calendar.");
        }
        auto opened = collection(id->calendar, type);
        if (!opened) {
            return opened.error();
        }
        if (!opened->calendar.allowsContentModifications) {
            return Error{"calendar_read_only", "The calendar does not allow changes."};
        }
        // Links are followed so that a linked item can be recognized by throughLink and refused
        // with its own reason further down.
        auto contents = vdir::readFile(opened->directory.get(), id->fileName, maximumFileBytes,
                                       vdir::Links::Follow);
        if (!contents) {
            // The file layer's codes are translated into codes about items; those not listed here
            // pass through unchanged. A name that belongs to something other than a regular file
            // counts as no item at all.
            if (contents.error().code == "not_found" ||
                contents.error().code == "not_regular_file") {
                return Error{"item_not_found", "The item was not found."};
            }
            if (contents.error().code == "file_too_large") {
                return Error{"item_too_large", contents.error().message};
            }
            if (contents.error().code == "broken_link") {
                return Error{"item_unreadable", contents.error().message};
            }
            return contents.error();
        }
        // A save replaces the file under its name: through a link it would put a copy where the
        // link was, and the file the link names, which other programs may share, would keep
        // the old text. Such an item is read, never changed.
        if (contents->throughLink) {
            return Error{"item_is_link", "The item's file is a symbolic link to a file elsewhere; "
                                         "it is read, never changed through the link."};
        }
        // A change based on an older reading would undo what another program has written since, so
        // the caller has to read the item again. This covers the time up to the reading above; for
        // the time from there to the write, callers pass an ExpectedFile along.
        if (contents->version != version) {
            return Error{"item_changed", "The item was changed since it was read."};
        }
        // The same bytes are parsed twice, for two uses: `root` is the component tree the writer
        // works from, `parsed` the item in the form the store's callers know, which validation
        // compares with. Taking both from one reading makes sure they describe the same version.
        auto root = reader.parseCalendar(contents->bytes);
        if (!root) {
            return root.error();
        }
        auto parsed = reader.read(contents->bytes, type,
                                  ItemContext{std::string(text), calendarId, contents->version});
        if (!parsed) {
            return parsed.error();
        }
        return Current{std::move(*opened), std::move(*id), std::move(contents->bytes),
                       std::move(*root), std::move(*parsed)};
    }

    // Without `expected` the file has to be a new one: create() passes none and relies on
    // "item_exists" when the name is taken. The size is checked before the disk is touched, so
    // text that is too long leaves the old file as it was.
    Result<vdir::FileChange> write(int directoryFd, const std::string& fileName,
                                   const std::string& bytes,
                                   const std::optional<vdir::ExpectedFile>& expected)
    {
        if (bytes.size() > maximumFileBytes) {
            return Error{"item_too_large", "The item would be larger than " +
                                               std::to_string(maximumFileBytes) + " bytes."};
        }
        return vdir::writeFile(directoryFd, fileName, bytes, expected, faults);
    }

    // The name and text of the attempt that succeeded. settle() needs both, and neither is known
    // beforehand, since each attempt has a UID of its own.
    struct Written
    {
        std::string fileName;
        std::string bytes;
        vdir::FileChange change;
    };

    // Writes a new item under a fresh UID.
    Result<Written> create(int directoryFd,
                           const std::function<std::string(const std::string&)>& text)
    {
        // The UID gives the file its name and also goes into the text, so each attempt draws a new
        // one and builds the text again. Only a name already taken is worth another try; a
        // different failure, such as a full disk, is returned at once. The third taken name ends
        // the search.
        for (int attempt = 0; attempt < 3; ++attempt) {
            auto uid = foundation::randomUuid();
            if (!uid) {
                return uid.error();
            }
            std::string fileName = *uid + ".ics";
            std::string bytes = text(*uid);
            auto written = write(directoryFd, fileName, bytes, std::nullopt);
            if (written) {
                return Written{std::move(fileName), std::move(bytes), std::move(*written)};
            }
            if (written.error().code != "item_exists") {
                return written.error();
            }
        }
        return Error{"io_failed", "No free file name was found for the new item."};
    }

    // The item as just written. The file is in place, so the save has happened whatever follows:
    // the answer comes from the bytes that were written, not from reading the file again (which
    // could fail and make a caller repeat a save that was made). A directory that could not be
    // synced is only logged. "saved_without_result" if the written bytes cannot be read back.
    Result<ItemCache::Item> settle(const std::string& calendarId, const std::string& fileName,
                                   const std::string& bytes, const vdir::FileChange& change,
                                   EntityType type)
    {
        // This must be the form ItemId::parse() reads, because the caller passes the identifier
        // back for its next change or removal.
        const std::string id = calendarId + "/" + fileName;
        if (change.unsynced) {
            log("eventstore: " + id +
                " was saved, but may not survive a crash: " + change.unsynced->message);
        }
        // The item gets the version of the file just written, so the caller can change it again
        // without reading it first; with the old version its next save would end in
        // "item_changed".
        auto parsed = reader.read(bytes, type, ItemContext{id, calendarId, change.version});
        if (!parsed) {
            return Error{"saved_without_result",
                         "The item was saved, but it could not be read back: " +
                             parsed.error().message};
        }
        // The cache has to be given the item before the return moves it out of `parsed`. Later
        // reads can then be answered with what was saved.
        cache.remember(calendarId, fileName, change.version, *parsed);
        return std::move(*parsed);
    }

    // What a change leaves as the file has it is not the caller's: another program wrote it,
    // and the save does not rewrite it. It is kept as read, unchecked: a title with a tab, or a
    // time in a zone only the file's own VTIMEZONE defines (which the zone database would
    // refuse), must not stop a change of something else. Only the caller's values are checked.
    static Result<std::optional<std::string>>
    checkedField(const std::optional<std::string>& text, const std::optional<std::string>* original,
                 std::string_view field, TextLines lines)
    {
        // A null `original` means there is no item to compare with; a pointer to an empty optional
        // means the file lacks the field. Two absent texts are equal, so a field that was unset
        // and stays unset passes too. A title read as "a<tab>b" and sent back the same is kept,
        // but changed to "a<tab>c" it is checked.
        if (original != nullptr && text == *original) {
            return text;
        }
        return checkedOptional(text, field, lines);
    }

    Result<DateTime> resolvedTime(const DateTime& value, const DateTime* original) const
    {
        // The file's own value is returned, with the instant the reader worked out for it, and not
        // the caller's copy of it.
        if (original != nullptr && value.sameWallTime(*original)) {
            return *original;
        }
        // validated() compares instants afterwards, so a time the caller has set must be resolved
        // through the zones first.
        return zones.resolved(value);
    }

    // `original`: the item as the file holds it, for a change (null for a new item).
    Result<Reminder> validated(const Reminder& input, const Reminder* original) const
    {
        // Works on a copy, so fields that are not checked here, such as id, calendarId and
        // version, pass through as given. Checked fields are replaced by what their check
        // returned. The first failure ends the validation, so a caller learns of one error at a
        // time.
        Reminder reminder = input;
        auto title = checkedField(input.title, original != nullptr ? &original->title : nullptr,
                                  "The title", TextLines::Single);
        if (!title) {
            return title.error();
        }
        reminder.title = std::move(*title);
        auto notes = checkedField(input.notes, original != nullptr ? &original->notes : nullptr,
                                  "The notes", TextLines::Multi);
        if (!notes) {
            return notes.error();
        }
        reminder.notes = std::move(*notes);
        auto url = checkedUrl(input.url);
        if (!url) {
            return url.error();
        }
        // The range of iCalendar's PRIORITY, in which 0 means that none is set: 0 and 9 pass, -1
        // and 10 do not.
        if (input.priority < 0 || input.priority > 9) {
            return Error{"invalid_priority", "The priority must be 0 to 9."};
        }
        if (input.due) {
            // The pointer is null for a new reminder and also for one whose file has no due time.
            // A due time added to an existing reminder is therefore resolved like a new one.
            auto due = resolvedTime(
                *input.due, original != nullptr && original->due ? &*original->due : nullptr);
            if (!due) {
                return due.error();
            }
            reminder.due = std::move(*due);
        }
        return reminder;
    }

    // Takes the same steps as for a reminder, then judges the two times together. That comes last
    // because it needs both as instants, which makes times in different zones comparable: in
    // winter, a start at 10:00 in Paris and an end at 09:30 in London are 09:00 and 09:30 UTC, a
    // valid half hour.
    Result<Event> validated(const Event& input, const Event* original) const
    {
        Event event = input;
        auto title = checkedField(input.title, original != nullptr ? &original->title : nullptr,
                                  "The title", TextLines::Single);
        if (!title) {
            return title.error();
        }
        event.title = std::move(*title);
        auto notes = checkedField(input.notes, original != nullptr ? &original->notes : nullptr,
                                  "The notes", TextLines::Multi);
        if (!notes) {
            return notes.error();
        }
        event.notes = std::move(*notes);
        auto location =
            checkedField(input.location, original != nullptr ? &original->location : nullptr,
                         "The location", TextLines::Multi);
        if (!location) {
            return location.error();
        }
        event.location = std::move(*location);
        auto url = checkedUrl(input.url);
        if (!url) {
            return url.error();
        }
        auto start = resolvedTime(input.start, original != nullptr ? &original->start : nullptr);
        if (!start) {
            return start.error();
        }
        auto end = resolvedTime(input.end, original != nullptr ? &original->end : nullptr);
        if (!end) {
            return end.error();
        }
        // Times left as the file has them are the file's (an all-day event whose DTEND repeats
        // its DTSTART, say); only times the caller sets must make a range.
        const bool keepsTimes = original != nullptr && input.start.sameWallTime(original->start) &&
                                input.end.sameWallTime(original->end);
        // Changing one of the two times brings both under the checks, even the one left as the
        // file has it, because a range is only right as a pair.
        if (!keepsTimes && start->isDate() != end->isDate()) {
            return Error{"invalid_date", "Start and end must both be dates or both be times."};
        }
        // A timed event may end at the instant it starts; an all-day event may not, as its end
        // date is not part of it: 5 May alone runs from 5 May to 6 May. Asking `start` for the
        // kind is enough, since the check above has already refused a mixed pair.
        if (!keepsTimes && (end->instant < start->instant ||
                            (start->isDate() && end->instant == start->instant))) {
            return Error{"invalid_range", "The end must not lie before the start; an all-day "
                                          "event ends on the day after its last day."};
        }
        event.start = std::move(*start);
        event.end = std::move(*end);
        return event;
    }
};

EventStore::EventStore(std::unique_ptr<Private> state) : m_private(std::move(state)) {}

// Defined here because deleting the state needs the complete type, and Private is only complete in
// this file.
EventStore::~EventStore() = default;

// Fills in what the options leave out: a log to standard error, the default home, the system's
// clock. No store is made when the home cannot be determined or its configuration cannot be
// loaded.
Result<std::unique_ptr<EventStore>> EventStore::open(StoreOptions options)
{
    // A string_view need not end in a null character, so its length is passed as the precision of
    // %.*s, which takes an int.
    LogSink log = options.log ? options.log : LogSink([](std::string_view line) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    });
    std::filesystem::path home = options.home;
    if (home.empty()) {
        auto found = StoreConfiguration::defaultHome();
        if (!found) {
            return found.error();
        }
        home = *found;
    }
    // Has to happen before the state is made, which moves `log` and the configuration away.
    auto configuration = StoreConfiguration::load(home, log);
    if (!configuration) {
        return configuration.error();
    }
    std::function<Timestamp()> clock = options.clock ? options.clock : systemNow;
    auto state = std::make_unique<Private>(std::move(*configuration), options, std::move(log),
                                           std::move(clock));
    return std::unique_ptr<EventStore>(new EventStore(std::move(state)));
}

AuthorizationStatus EventStore::authorizationStatus(EntityType type) const
{
    return m_private->authorization.status(type);
}

void EventStore::requestAccess(EntityType type, const CancellationToken& cancellation,
                               Authorization::Completion completion)
{
    m_private->authorization.requestAccess(type, cancellation, std::move(completion));
}

Result<void> EventStore::setAuthorizationStatus(EntityType type, AuthorizationStatus status)
{
    return m_private->authorization.setStatus(type, status);
}

Result<std::vector<Calendar>> EventStore::calendars(EntityType type)
{
    if (auto allowed = m_private->require(type, Need::Read); !allowed) {
        return allowed.error();
    }
    std::vector<Calendar> result;
    // Collections of the other type are left out here. When none remains the result is an empty
    // list, not an error.
    for (auto& calendar : m_private->collections.discover()) {
        if (calendar.entityType == type) {
            result.push_back(std::move(calendar));
        }
    }
    return result;
}

Result<Calendar> EventStore::calendar(std::string_view text)
{
    // Parsed only to tell a malformed identifier from an unknown one; the search below compares
    // the text itself.
    auto id = CalendarId::parse(text);
    if (!id) {
        return id.error();
    }
    for (auto& calendar : m_private->collections.discover()) {
        if (calendar.id == text) {
            // Which access is needed depends on the calendar's type, known only once it is found,
            // so the check cannot stand at the top as it does in the other calls.
            if (auto allowed = m_private->require(calendar.entityType, Need::Read); !allowed) {
                return allowed.error();
            }
            return std::move(calendar);
        }
    }
    return Error{"calendar_not_found", "The calendar or list was not found."};
}

// Create is enough here, so a program with write-only access can find out where to put a new item
// although calendars() is refused to it.
Result<Calendar> EventStore::defaultCalendar(EntityType type)
{
    if (auto allowed = m_private->require(type, Need::Create); !allowed) {
        return allowed.error();
    }
    // The first calendar of the type that is marked as default is taken. Without a mark the call
    // fails; it does not fall back on some other calendar.
    for (auto& calendar : m_private->collections.discover()) {
        if (calendar.entityType == type && calendar.isDefault) {
            return std::move(calendar);
        }
    }
    return Error{"calendar_not_found", "No default calendar or list is marked."};
}

// Leaves out reminderListing()'s count of unreadable files. A caller that has to know whether
// reminders may be missing must use reminderListing().
Result<std::vector<std::shared_ptr<const Reminder>>>
EventStore::reminders(const std::vector<std::string>& calendarIds,
                      const CancellationToken& cancellation)
{
    auto listing = reminderListing(calendarIds, cancellation);
    if (!listing) {
        return listing.error();
    }
    return std::move(listing->reminders);
}

Result<ReminderListing> EventStore::reminderListing(const std::vector<std::string>& calendarIds,
                                                    const CancellationToken& cancellation)
{
    if (auto allowed = m_private->require(EntityType::Reminder, Need::Read); !allowed) {
        return allowed.error();
    }
    // Every list is opened before the first is scanned, so one bad identifier fails the call
    // before any item is read. The reminders come in the order of the identifiers, and an empty
    // set of identifiers gives an empty listing.
    std::vector<VdirCollections::Opened> lists;
    for (const auto& text : calendarIds) {
        auto id = CalendarId::parse(text);
        if (!id) {
            return id.error();
        }
        auto opened = m_private->collection(*id, EntityType::Reminder);
        if (!opened) {
            return opened.error();
        }
        lists.push_back(std::move(*opened));
    }
    ReminderListing result;
    for (const auto& list : lists) {
        auto scanned = m_private->cache.scan(list.directory.get(), list.calendar.id,
                                             EntityType::Reminder, cancellation);
        // A scan that fails ends the call, and what earlier lists gave is dropped with it. Single
        // files that cannot be read do not fail a scan; they are added to the count below.
        if (!scanned) {
            return scanned.error();
        }
        for (const auto& item : scanned->items) {
            result.reminders.push_back(item->reminder);
        }
        result.unreadableItems += scanned->unreadable.size();
    }
    return result;
}

Result<Reminder> EventStore::reminder(std::string_view id)
{
    if (auto allowed = m_private->require(EntityType::Reminder, Need::Read); !allowed) {
        return allowed.error();
    }
    auto item = m_private->item(id, EntityType::Reminder);
    if (!item) {
        return item.error();
    }
    // A copy the caller may edit and pass to saveReminder(); it carries the id, calendarId and
    // version that a change needs.
    return *(*item)->reminder;
}

// An empty id means a new reminder: it is validated, created under a fresh UID and settled. With
// an id it is a change: current() reads the file, the input is validated against it, the writer
// turns the difference into new text, and that is written and settled. A caller should go on with
// the reminder returned, whose version is that of the file as it now stands.
Result<Reminder> EventStore::saveReminder(const Reminder& input)
{
    const bool isNew = input.id.empty();
    if (auto allowed = m_private->require(EntityType::Reminder, isNew ? Need::Create : Need::Read);
        !allowed) {
        return allowed.error();
    }
    if (input.isRecurring) {
        return recurring();
    }
    if (isNew) {
        auto reminder = m_private->validated(input, nullptr);
        if (!reminder) {
            return reminder.error();
        }
        auto calendarId = CalendarId::parse(reminder->calendarId);
        if (!calendarId) {
            return calendarId.error();
        }
        auto opened = m_private->collection(*calendarId, EntityType::Reminder);
        if (!opened) {
            return opened.error();
        }
        // New items do not pass through current(), which makes this check for changes, so it has
        // to be made here.
        if (!opened->calendar.allowsContentModifications) {
            return Error{"calendar_read_only", "The list does not allow changes."};
        }
        // create() may call this several times, each with another UID, so it must build the whole
        // text from the UID it is given. It is not kept after create() returns, which makes
        // capturing by reference sound.
        auto written = m_private->create(opened->directory.get(), [&](const std::string& uid) {
            return m_private->writer.newReminder(*reminder, uid);
        });
        if (!written) {
            return written.error();
        }
        auto saved = m_private->settle(opened->calendar.id, written->fileName, written->bytes,
                                       written->change, EntityType::Reminder);
        if (!saved) {
            return saved.error();
        }
        return *(*saved)->reminder;
    }
    auto current =
        m_private->current(input.id, input.calendarId, input.version, EntityType::Reminder);
    if (!current) {
        return current.error();
    }
    const Reminder& original = *current->parsed->reminder;
    // Asked again of the file, because the flag tested above is only what the caller says: a copy
    // with isRecurring cleared must not get a recurring reminder changed.
    if (original.isRecurring) {
        return recurring();
    }
    auto reminder = m_private->validated(input, &original);
    if (!reminder) {
        return reminder.error();
    }
    const auto updated =
        m_private->writer.updatedReminder(current->bytes, current->root.get(), original, *reminder);
    if (!updated) {
        return updated.error();
    }
    const auto& text = *updated;
    // No text from the writer means that there is nothing to write. The file is left alone and
    // keeps its version, so the caller's copy stays usable for a later change.
    if (!text) {
        return original;
    }
    // The version and bytes are those current() read. They let the write notice a file that
    // another program has changed in the meantime.
    auto written = m_private->write(current->collection.directory.get(), current->id.fileName,
                                    *text, vdir::ExpectedFile{original.version, current->bytes});
    if (!written) {
        return written.error();
    }
    auto saved = m_private->settle(current->collection.calendar.id, current->id.fileName, *text,
                                   *written, EntityType::Reminder);
    if (!saved) {
        return saved.error();
    }
    return *(*saved)->reminder;
}

Result<Event> EventStore::event(std::string_view id)
{
    if (auto allowed = m_private->require(EntityType::Event, Need::Read); !allowed) {
        return allowed.error();
    }
    auto item = m_private->item(id, EntityType::Event);
    if (!item) {
        return item.error();
    }
    // A file may hold detached occurrences without their series; the first of them then stands for
    // the item. front() relies on an item without a series having at least one.
    if ((*item)->series) {
        return *(*item)->series;
    }
    return *(*item)->detached.front();
}

Result<std::unique_ptr<EventQuery>>
EventStore::eventQuery(const std::vector<std::string>& calendarIds,
                       const CancellationToken& cancellation)
{
    if (auto allowed = m_private->require(EntityType::Event, Need::Read); !allowed) {
        return allowed.error();
    }
    std::vector<VdirCollections::Opened> calendars;
    for (const auto& text : calendarIds) {
        auto id = CalendarId::parse(text);
        if (!id) {
            return id.error();
        }
        auto opened = m_private->collection(*id, EntityType::Event);
        if (!opened) {
            return opened.error();
        }
        calendars.push_back(std::move(*opened));
    }
    std::vector<std::shared_ptr<const ParsedItem>> items;
    std::vector<UnreadableItem> unreadable;
    // The calendars are scanned in the order given. That fixes each item's position in the list,
    // by which EventQuery orders occurrences that start at the same instant.
    for (const auto& calendar : calendars) {
        auto scanned = m_private->cache.scan(calendar.directory.get(), calendar.calendar.id,
                                             EntityType::Event, cancellation);
        if (!scanned) {
            return scanned.error();
        }
        items.reserve(items.size() + scanned->items.size());
        for (auto& item : scanned->items) {
            // The events of a file's other UIDs follow it, as items of their own.
            const auto& others = item->otherItems;
            // `others` stays valid after this move: it refers into the parsed item, which the
            // pointer now held by `items` keeps alive. When `items` grows, pointers are moved and
            // the parsed items stay where they are.
            items.push_back(std::move(item));
            items.insert(items.end(), others.begin(), others.end());
        }
        unreadable.insert(unreadable.end(), std::make_move_iterator(scanned->unreadable.begin()),
                          std::make_move_iterator(scanned->unreadable.end()));
    }
    // The query gets the expander and the counter by reference, and both live in this store's
    // state.
    auto query = std::make_unique<EventQuery>(std::move(items), m_private->expander,
                                              m_private->expandedOccurrences, m_private->log);
    query->setUnreadableItems(std::move(unreadable));
    return query;
}

Result<OccurrenceList> EventStore::occurrences(const std::vector<std::string>& calendarIds,
                                               Timestamp start, Timestamp end,
                                               const CancellationToken& cancellation)
{
    // eventQuery() asks this again. Asking it here first makes "access_denied" come before
    // "invalid_range" when both apply.
    if (auto allowed = m_private->require(EntityType::Event, Need::Read); !allowed) {
        return allowed.error();
    }
    // visit() would refuse the range as well, but only after every calendar had been scanned.
    if (!(start < end)) {
        return Error{"invalid_range", "The range must end after it starts."};
    }
    auto query = eventQuery(calendarIds, cancellation);
    if (!query) {
        return query.error();
    }
    OccurrenceList result;
    // The visitor never stops the walk, so the one window covers the whole range and the list
    // holds all that the query can expand.
    auto complete = (*query)->visit(start, end, [&](const Occurrence& occurrence) {
        result.occurrences.push_back(occurrence);
        return true;
    });
    // This tests for an error only. Whether the list is complete is the bool inside, read below.
    if (!complete) {
        return complete.error();
    }
    result.complete = *complete;
    result.unreadableItems = (*query)->unreadableItems();
    // The walk orders equal starts by the calendars' order in the request; here they are ordered
    // by event id, whatever that order was. Of two events at 09:00, "a/2.ics" comes before
    // "b/1.ics" even if calendar b was named first. Occurrences equal in both keep the order of
    // the walk.
    std::stable_sort(result.occurrences.begin(), result.occurrences.end(),
                     [](const Occurrence& a, const Occurrence& b) {
                         if (a.start.instant != b.start.instant) {
                             return a.start.instant < b.start.instant;
                         }
                         return a.event->id < b.event->id;
                     });
    return result;
}

// Takes the same path as saveReminder(). What differs is that an event's file can hold events of
// several UIDs, or detached occurrences without a series, so `series` is tested before each use.
Result<Event> EventStore::saveEvent(const Event& input)
{
    const bool isNew = input.id.empty();
    if (auto allowed = m_private->require(EntityType::Event, isNew ? Need::Create : Need::Read);
        !allowed) {
        return allowed.error();
    }
    if (input.isRecurring()) {
        return recurring();
    }
    if (isNew) {
        auto event = m_private->validated(input, nullptr);
        if (!event) {
            return event.error();
        }
        auto calendarId = CalendarId::parse(event->calendarId);
        if (!calendarId) {
            return calendarId.error();
        }
        auto opened = m_private->collection(*calendarId, EntityType::Event);
        if (!opened) {
            return opened.error();
        }
        if (!opened->calendar.allowsContentModifications) {
            return Error{"calendar_read_only", "The calendar does not allow changes."};
        }
        auto written = m_private->create(opened->directory.get(), [&](const std::string& uid) {
            return m_private->writer.newEvent(*event, uid);
        });
        if (!written) {
            return written.error();
        }
        auto saved = m_private->settle(opened->calendar.id, written->fileName, written->bytes,
                                       written->change, EntityType::Event);
        if (!saved) {
            return saved.error();
        }
        // The file exists by now, so the code must not suggest that nothing was saved: a caller
        // that tried again would add a second event under another UID.
        if (!(*saved)->series) {
            return Error{"saved_without_result", "The event was saved, but it reads back empty."};
        }
        return *(*saved)->series;
    }
    auto current = m_private->current(input.id, input.calendarId, input.version, EntityType::Event);
    if (!current) {
        return current.error();
    }
    // Asked before the series is looked at, so a file with several UIDs gives "item_holds_others"
    // even when its first event recurs.
    if (!current->parsed->otherItems.empty()) {
        return holdsOtherItems();
    }
    // Tests the file and not the input, as saveReminder() does, and also makes sure that there is
    // a series to dereference below.
    if (!current->parsed->series || current->parsed->series->isRecurring()) {
        return recurring();
    }
    const Event& original = *current->parsed->series;
    auto event = m_private->validated(input, &original);
    if (!event) {
        return event.error();
    }
    const auto updated =
        m_private->writer.updatedEvent(current->bytes, current->root.get(), original, *event);
    if (!updated) {
        return updated.error();
    }
    const auto& text = *updated;
    // As for reminders, nothing to write means that the event is returned as the file has it, with
    // its version unchanged.
    if (!text) {
        return original;
    }
    auto written = m_private->write(current->collection.directory.get(), current->id.fileName,
                                    *text, vdir::ExpectedFile{original.version, current->bytes});
    if (!written) {
        return written.error();
    }
    auto saved = m_private->settle(current->collection.calendar.id, current->id.fileName, *text,
                                   *written, EntityType::Event);
    if (!saved) {
        return saved.error();
    }
    if (!(*saved)->series) {
        return Error{"saved_without_result", "The event was saved, but it reads back empty."};
    }
    return *(*saved)->series;
}

// Of the event passed in, only id, calendarId and version are used; its other fields may differ
// from the file without effect. Going through current() means that a read-only calendar, a link or
// an outdated version stops a removal just as it stops a save.
Result<void> EventStore::removeEvent(const Event& event)
{
    if (auto allowed = m_private->require(EntityType::Event, Need::Read); !allowed) {
        return allowed.error();
    }
    auto current = m_private->current(event.id, event.calendarId, event.version, EntityType::Event);
    if (!current) {
        return current.error();
    }
    // Removal deletes the whole file, and the events of its other UIDs would go with it.
    if (!current->parsed->otherItems.empty()) {
        return holdsOtherItems();
    }
    if (!current->parsed->series || current->parsed->series->isRecurring()) {
        return recurring();
    }
    // current() has just found event.version to be the file's version, so together with the bytes
    // it describes the very file that was read.
    auto removed =
        vdir::removeFile(current->collection.directory.get(), current->id.fileName,
                         vdir::ExpectedFile{event.version, current->bytes}, m_private->faults);
    if (!removed) {
        return removed.error();
    }
    // The file is gone, so the removal has happened; a directory that could not be synced
    // afterwards is only logged.
    if (removed->unsynced) {
        m_private->log("eventstore: " + event.id +
                       " was removed, but may come back after a "
                       "crash: " +
                       removed->unsynced->message);
    }
    return {};
}

// The reference is to the store's own zones and is valid only as long as the store.
const TimeZones& EventStore::timeZones() const
{
    return m_private->zones;
}

// Uses the same zones as the reader and the validation, so a time made here is understood alike
// when it is saved.
Result<DateTime> EventStore::zonedTime(Timestamp instant, std::string_view zone) const
{
    return m_private->zones.zonedTime(instant, zone);
}

DateTime EventStore::utcTime(Timestamp instant) const
{
    return m_private->zones.utcTime(instant);
}

Result<DateTime> EventStore::date(std::chrono::year_month_day day) const
{
    return m_private->zones.date(day);
}

const std::filesystem::path& EventStore::home() const
{
    return m_private->configuration.home();
}

StoreStatistics EventStore::statistics() const
{
    // The cache supplies its own figures. Occurrences are counted by the queries and not by the
    // cache, so that number is filled in from the store's counter.
    StoreStatistics statistics = m_private->cache.statistics();
    statistics.expandedOccurrences = m_private->expandedOccurrences;
    return statistics;
}

} // namespace quorvel::eventstore
