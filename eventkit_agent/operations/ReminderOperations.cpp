/*
 * Carries out the reminder operations against an EventStore: listing lists, searching, creating,
 * and setting the completed state. The public operations check access first or right after a
 * cancellation check, then resolve the lists, and only then touch reminders. Store errors are
 * matched by code, first against the cases an operation knows and then in reminderStoreFailure(),
 * which leaves the rest as unexpected. Cancellation is polled up to the save but not after it;
 * from there on a result that cannot be returned is reported as an unknown outcome. Nothing is
 * kept between calls.
 */
#include "eventkit_agent/operations/ReminderOperations.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "eventkit_agent/operations/BridgeRequestDecoder.h"
#include "eventkit_agent/operations/CaseFoldedQuery.h"
#include "foundation/Text.h"
#include "platform/eventstore/Identifiers.h"
#include "platform/eventstore/TextChecks.h"

namespace quorvel::eventkit::ReminderOperations {

using eventstore::Calendar;
using eventstore::EntityType;
using eventstore::EventStore;
using eventstore::Reminder;
using foundation::Timestamp;

namespace {

BridgeRuntimeError listNotFound()
{
    return {"apple_reminders_list_not_found", "Apple Reminders list was not found."};
}

BridgeRuntimeError listReadOnly()
{
    return {"apple_reminders_list_read_only",
            "The selected Reminders list does not allow modifications."};
}

BridgeRuntimeError reminderNotFound()
{
    return {"apple_reminder_not_found", "Apple Reminder was not found."};
}

// Shares its code with reminderNotFound(); only the message tells the two apart.
BridgeRuntimeError reminderWithoutList()
{
    return {"apple_reminder_not_found", "Apple Reminder does not belong to a readable list."};
}

BridgeRuntimeError listNotAllowed()
{
    return {"apple_reminders_list_not_allowed", "Apple Reminder is not in an approved list."};
}

BridgeRuntimeError reminderChanged()
{
    return {"apple_reminder_changed",
            "Apple Reminder was changed by another program before the change could be saved; "
            "nothing was saved. Read it again and retry."};
}

BridgeRuntimeError recurringUnsupported()
{
    return {"apple_reminder_unsupported_mutation",
            "Changing recurring reminders is not supported."};
}

BridgeRuntimeError reminderUnreadable()
{
    return {"apple_reminder_unreadable", "Apple Reminder could not be read from its list's file."};
}

BridgeRuntimeError reminderTooLarge()
{
    return {"apple_reminder_too_large", "Apple Reminder's file is larger than the supported size."};
}

// A reminder whose file is a symbolic link to a file elsewhere is read, never changed: a change
// would either put a copy where the link was or write a file other programs may share.
BridgeRuntimeError reminderIsLink()
{
    return {"apple_reminders_list_read_only",
            "This reminder's file is a link to a file elsewhere; it is not changed through the "
            "link."};
}

BridgeRuntimeError changeFailed()
{
    return {"apple_reminders_change_failed",
            "Apple Reminders could not save the change, and nothing was changed. Retry later."};
}

// Used both by parseURL() and for the store's own "invalid_url", so the caller reads the same
// refusal whichever check caught it.
BridgeRuntimeError invalidURL()
{
    return invalidOption("url must be an absolute URL.");
}

OperationError refusedReminder(BridgeRuntimeError error)
{
    return OperationError::refused(std::move(error));
}

// A store failure no refusal of ours describes: its code and message stay in the process.
OperationError unexpected(const foundation::Error& error)
{
    return OperationError::unexpected(error.code + ": " + error.message);
}

// The failures every store call shares; anything else is the caller's to map or unexpected.
// A save or removal that failed with "io_failed" changed nothing (EventStore.h), and says so.
OperationError reminderStoreFailure(const foundation::Error& error)
{
    if (error.code == "access_denied") {
        return refusedReminder(permissionDenied());
    }
    if (error.code == "cancelled") {
        return OperationError::cancelled();
    }
    if (error.code == "recurring_item") {
        return refusedReminder(recurringUnsupported());
    }
    // Three store codes share one answer: for the caller they all mean that the item's file gave
    // no usable reminder.
    if (error.code == "malformed_item" || error.code == "item_not_utf8" ||
        error.code == "item_unreadable") {
        return refusedReminder(reminderUnreadable());
    }
    if (error.code == "item_too_large") {
        return refusedReminder(reminderTooLarge());
    }
    if (error.code == "item_is_link") {
        return refusedReminder(reminderIsLink());
    }
    if (error.code == "io_failed" || error.code == "random_unavailable") {
        return refusedReminder(changeFailed());
    }
    // Not reported as changeFailed(), whose message promises that nothing was changed; the caller
    // is told to check before retrying.
    if (error.code == "version_kept_aside") {
        return refusedReminder(outcomeUnknown());
    }
    return unexpected(error);
}

// Gives the refusal, or nothing when the operation may go on. Anything short of FullAccess is
// refused, including WriteOnly and a status not yet determined.
std::optional<OperationError> accessRule(EventStore& store)
{
    if (store.authorizationStatus(EntityType::Reminder) !=
        eventstore::AuthorizationStatus::FullAccess) {
        return refusedReminder(permissionDenied());
    }
    return std::nullopt;
}

// Treats blank text as absent: "  milk " becomes "milk", while "   " and a missing value both give
// nothing. Callers can therefore test the result alone and never meet an empty string.
std::optional<std::string> cleanOptional(const std::optional<std::string>& text)
{
    if (!text) {
        return std::nullopt;
    }
    std::string trimmed = foundation::trimWhitespace(*text);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return trimmed;
}

std::optional<std::string> formatDate(const std::optional<Timestamp>& instant)
{
    if (!instant) {
        return std::nullopt;
    }
    return foundation::formatUtc(*instant);
}

// The localized, case-insensitive ordering of titles: case is ignored, accents are not. The
// locale is the process's (from the environment), as the user's session sets it.
class TitleCollator final
{
public:
    TitleCollator()
    {
        // A C or POSIX environment maps to ICU's en_US_POSIX, whose ordering is the code-point
        // order with case as a primary difference; the root ordering is what such a user means.
        icu::Locale locale = icu::Locale::getDefault();
        if (std::string_view(locale.getVariant()) == "POSIX" || *locale.getLanguage() == '\0') {
            locale = icu::Locale::getRoot();
        }
        UErrorCode status = U_ZERO_ERROR;
        m_collator.reset(icu::Collator::createInstance(locale, status));
        // A failed creation is not an error for the caller: the collator stays empty and sortKey()
        // falls back to the bytes of the text.
        if (U_FAILURE(status)) {
            m_collator.reset();
            return;
        }
        // Secondary strength gives "Milk" and "milk" the same key, so such titles count as ties
        // and are settled by the callers' next rule, the original order.
        m_collator->setStrength(icu::Collator::SECONDARY);
    }

    // A byte string whose plain ordering is the collation order; the UTF-8 bytes without a
    // collator (they still sort deterministically).
    std::string sortKey(std::string_view text) const
    {
        if (!m_collator) {
            return std::string(text);
        }
        const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
            icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
        // getSortKey() returns the length it needs even when the buffer is too small, so a second
        // pass is enough. For a key of 90 bytes the first pass returns 90, more than 64; the
        // buffer grows to 90 and the next pass fills it.
        std::string key(64, '\0');
        for (;;) {
            const std::int32_t length =
                m_collator->getSortKey(unicode, reinterpret_cast<std::uint8_t*>(key.data()),
                                       static_cast<std::int32_t>(key.size()));
            if (length <= 0) {
                return std::string(text);
            }
            // The length counts the key's closing zero byte, which stays in the string. Keys
            // compare correctly with `<` because std::string orders its characters as unsigned
            // bytes.
            if (static_cast<std::size_t>(length) <= key.size()) {
                key.resize(static_cast<std::size_t>(length));
                return key;
            }
            key.resize(static_cast<std::size_t>(length));
        }
    }

private:
    std::unique_ptr<icu::Collator> m_collator;
};

// The store's reminder lists by identifier, with the order they were discovered in.
struct ListDirectory
{
    std::vector<Calendar> lists;
    // Holds positions rather than pointers, so the directory can be copied or moved without its
    // index pointing into another object.
    std::unordered_map<std::string, std::size_t> byId; // first list of each identifier

    // The pointer leads into `lists` and is valid only while this directory lives and its vector
    // is not changed. Null means that no list has this identifier.
    const Calendar* find(const std::string& id) const
    {
        const auto found = byId.find(id);
        return found == byId.end() ? nullptr : &lists[found->second];
    }
};

OperationResult<ListDirectory> readLists(EventStore& store)
{
    auto lists = store.calendars(EntityType::Reminder);
    if (!lists) {
        return reminderStoreFailure(lists.error());
    }
    ListDirectory directory{std::move(*lists), {}};
    for (std::size_t index = 0; index < directory.lists.size(); ++index) {
        // try_emplace leaves an existing entry alone, so with identifiers a, b, a the map holds a
        // at 0 and b at 1, and the later duplicate is never found by identifier.
        directory.byId.try_emplace(directory.lists[index].id, index);
    }
    return directory;
}

// Checks one text of a request, passing an absent one through as absent. The store's own error is
// replaced by an "invalid option" refusal that names the field by `label`. On success the text
// that checkedText() returned is used, not the one passed in.
BridgeResult<std::optional<std::string>> checkedClientText(const std::optional<std::string>& text,
                                                           std::string_view label,
                                                           eventstore::TextLines lines)
{
    if (!text) {
        return std::optional<std::string>();
    }
    auto checked = eventstore::checkedText(*text, label, lines);
    if (!checked) {
        return invalidOption(std::string(label) + " contains characters that cannot be stored.");
    }
    return std::optional<std::string>(std::move(*checked));
}

// The kept reminders of a search with what the order needs, computed once each.
struct SortEntry
{
    // Not owned: it points at a reminder held by the fetch result, which must outlive the entries.
    const Reminder* reminder = nullptr;
    std::optional<Timestamp> due;
    std::size_t fetchIndex = 0; // equal reminders keep the order they were fetched in
    std::string titleKey;       // filled only for the reminders that may make the cut
};

// The order without titles: open before completed, then by due instant, none last. Reminders
// that compare equal here are ordered by title.
bool beforeByDue(const SortEntry& a, const SortEntry& b)
{
    if (a.reminder->completed != b.reminder->completed) {
        return !a.reminder->completed;
    }
    // Covers two equal instants and also two missing ones, so past this point at most one of the
    // two is missing.
    if (a.due == b.due) {
        return false;
    }
    // Exactly one side has a due time here, and that one goes first.
    if (!a.due || !b.due) {
        return a.due.has_value();
    }
    return *a.due < *b.due;
}

// Leaves the first `limit` entries of the search order, in that order. A title's collation key
// costs far more than everything else a warm search does, so keys are made only for the
// entries that can make the cut: those ordered before the limit-th entry without titles, and
// every entry tied with it.
void firstInOrder(std::vector<SortEntry>& entries, std::size_t limit)
{
    if (entries.size() > limit) {
        // Settled first because `limit - 1` below would wrap around for zero.
        if (limit == 0) {
            entries.clear();
            return;
        }
        // The fetch index breaks ties, so no two entries compare equal and the entry chosen as the
        // boundary does not depend on how nth_element moves things around.
        const auto byDueThenFetch = [](const SortEntry& a, const SortEntry& b) {
            if (beforeByDue(a, b)) {
                return true;
            }
            return !beforeByDue(b, a) && a.fetchIndex < b.fetchIndex;
        };
        // Puts at position limit - 1 the entry a full sort would put there, with the earlier ones
        // before it, without paying for a full sort.
        std::nth_element(entries.begin(), entries.begin() + std::ptrdiff_t(limit - 1),
                         entries.end(), byDueThenFetch);
        // Entries behind the boundary stay only if they tie with it. With a limit of 2 and open
        // reminders due at 1, 3, 3 and 5, the boundary is the first 3: the second 3 is kept
        // because its title may win the place, and 5 is erased.
        const SortEntry boundary = entries[limit - 1];
        const auto cut =
            std::partition(entries.begin() + std::ptrdiff_t(limit), entries.end(),
                           [&](const SortEntry& entry) { return !beforeByDue(boundary, entry); });
        entries.erase(cut, entries.end());
    }
    const TitleCollator collator;
    for (SortEntry& entry : entries) {
        // A reminder without a title sorts as one with an empty title.
        entry.titleKey =
            collator.sortKey(entry.reminder->title ? *entry.reminder->title : std::string_view());
    }
    // std::sort does not keep the order of equal elements, so the fetch index has to be the last
    // criterion. Both directions of beforeByDue() are asked because only two false answers mean a
    // tie that the title may decide.
    std::sort(entries.begin(), entries.end(), [](const SortEntry& a, const SortEntry& b) {
        if (beforeByDue(a, b)) {
            return true;
        }
        if (beforeByDue(b, a)) {
            return false;
        }
        if (a.titleKey != b.titleKey) {
            return a.titleKey < b.titleKey;
        }
        return a.fetchIndex < b.fetchIndex;
    });
    // The entries tied with the boundary may have left more than `limit`; now that titles have
    // ordered them, the surplus can go.
    if (entries.size() > limit) {
        entries.resize(limit);
    }
}

} // namespace

// Maps the store's status to its name in the reply and a flag that is true for FullAccess alone,
// the same condition accessRule() applies.
AuthorizationStatus authorizationStatus(eventstore::AuthorizationStatus status)
{
    switch (status) {
    case eventstore::AuthorizationStatus::NotDetermined:
        return {"not_determined", false};
    case eventstore::AuthorizationStatus::Restricted:
        return {"restricted", false};
    case eventstore::AuthorizationStatus::Denied:
        return {"denied", false};
    case eventstore::AuthorizationStatus::FullAccess:
        return {"authorized", true};
    case eventstore::AuthorizationStatus::WriteOnly:
        return {"write_only", false};
    }
    // Reached for a value without a case above, which is reported as no access.
    return {"unknown", false};
}

BridgeRuntimeError permissionDenied()
{
    return {"apple_reminders_permission_denied",
            "Apple Reminders access is not granted. Open Quorvel and connect Apple Reminders "
            "first."};
}

// For cases where the save took place or may have. Reporting a plain failure there would invite a
// retry, and retrying a create could make the same reminder twice.
BridgeRuntimeError outcomeUnknown()
{
    return {"connector_outcome_unknown",
            "Apple Reminders accepted the mutation, but the bridge could not return its result. "
            "Check Reminders before retrying."};
}

// Builds the reply's lists without checking access or cancellation; the two callers below do that
// first. One list with a text out of bounds fails the whole answer instead of being left out.
OperationResult<std::vector<ReminderList>> reminderLists(EventStore& store)
{
    auto lists = store.calendars(EntityType::Reminder);
    if (!lists) {
        return reminderStoreFailure(lists.error());
    }
    // Too many lists are refused, not cut short, so a caller never takes a partial answer for the
    // full set.
    if (lists->size() > static_cast<std::size_t>(appleEventKitMaximumDiscoveredLists)) {
        return refusedReminder(
            {"reminders_agent_response_too_large", "Apple Reminders returned too many lists."});
    }
    // Having no default list is a normal state: "calendar_not_found" leaves this empty and no list
    // is marked. Other errors end the operation.
    std::optional<std::string> defaultId;
    if (auto found = store.defaultCalendar(EntityType::Reminder)) {
        defaultId = found->id;
    } else if (found.error().code != "calendar_not_found") {
        return reminderStoreFailure(found.error());
    }

    const TitleCollator collator;
    struct Entry
    {
        ReminderList list;
        std::string titleKey;
    };
    std::vector<Entry> entries;
    entries.reserve(lists->size());
    for (const Calendar& calendar : *lists) {
        auto id = boundedEventKitString(calendar.id, "list identifier",
                                        appleEventKitMaximumIdentifierBytes, false);
        if (!id) {
            return refusedReminder(id.error());
        }
        auto title = boundedEventKitString(calendar.title, "list title",
                                           appleEventKitMaximumTitleBytes, false);
        if (!title) {
            return refusedReminder(title.error());
        }
        auto source = boundedOptionalEventKitString(calendar.sourceTitle, "source title",
                                                    appleEventKitMaximumTitleBytes);
        if (!source) {
            return refusedReminder(source.error());
        }
        const bool isDefault = defaultId && *defaultId == calendar.id;
        // Made before the next statement moves the title away.
        std::string key = collator.sortKey(*title);
        entries.push_back({ReminderList{std::move(*id), std::move(*title), std::move(*source),
                                        calendar.allowsContentModifications, isDefault},
                           std::move(key)});
    }
    // The default list comes first and the others follow by title: with "Work" as the default,
    // "home" and "Errands" come out as Work, Errands, home. The sort is stable, so lists with
    // equal titles keep the store's order.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.list.isDefault != b.list.isDefault) {
            return a.list.isDefault;
        }
        return a.titleKey < b.titleKey;
    });
    std::vector<ReminderList> result;
    result.reserve(entries.size());
    for (auto& entry : entries) {
        result.push_back(std::move(entry.list));
    }
    return result;
}

OperationResult<std::vector<ReminderList>>
discoverReminderLists(EventStore& store, const CancellationToken& cancellation)
{
    if (cancellation.isCancelled()) {
        return OperationError::cancelled();
    }
    if (auto denied = accessRule(store)) {
        return *denied;
    }
    // Asked again because the request may have been withdrawn while access was checked, and
    // reading the lists is the costly part.
    if (cancellation.isCancelled()) {
        return OperationError::cancelled();
    }
    return reminderLists(store);
}

// Checks access before cancellation, unlike discoverReminderLists(): a withdrawn request without
// access ends here as a permission refusal.
OperationResult<std::vector<ReminderList>> listReminderLists(EventStore& store,
                                                             const CancellationToken& cancellation)
{
    if (auto denied = accessRule(store)) {
        return *denied;
    }
    if (cancellation.isCancelled()) {
        return OperationError::cancelled();
    }
    return reminderLists(store);
}

// Resolves the lists, fetches their reminders, filters by state and text, orders and cuts the
// matches, and only then builds records, so that reminders that fall outside the limit cost no
// record.
OperationResult<ReminderSearchResult> searchReminders(EventStore& store,
                                                      const ReminderSearchRequest& request,
                                                      const CancellationToken& cancellation)
{
    if (auto denied = accessRule(store)) {
        return *denied;
    }
    // The lists are read once for all requested identifiers: within the slot nothing of ours
    // changes them, and a list removed by another program meanwhile fails the fetch the same way.
    auto directory = readLists(store);
    if (!directory) {
        return directory.error();
    }
    // One unknown identifier refuses the whole search; the caller is not given results from the
    // remaining lists as if they were complete.
    for (const auto& id : request.listIds) {
        if (directory->find(id) == nullptr) {
            return refusedReminder(listNotFound());
        }
    }
    auto fetched = store.reminderListing(request.listIds, cancellation);
    if (!fetched) {
        // The lists were found a moment ago, so these codes mean that one has gone or no longer
        // fits; the answer is the same as for an unknown identifier.
        const auto& code = fetched.error().code;
        if (code == "calendar_not_found" || code == "calendar_mismatch" ||
            code == "invalid_identifier") {
            return refusedReminder(listNotFound());
        }
        return reminderStoreFailure(fetched.error());
    }
    if (cancellation.isCancelled()) {
        return OperationError::cancelled();
    }

    // A blank query is the same as none and filters nothing. The result carries this trimmed form,
    // not the text that was sent.
    const std::optional<std::string> query = cleanOptional(request.query);
    const std::optional<CaseFoldedQuery> foldedQuery =
        query ? std::optional<CaseFoldedQuery>(std::in_place, *query) : std::nullopt;
    std::vector<SortEntry> kept;
    for (const auto& reminder : fetched->reminders) {
        // Only these two words filter; any other value lets both open and completed reminders
        // through.
        if ((request.completed == "completed" && !reminder->completed) ||
            (request.completed == "incomplete" && reminder->completed)) {
            continue;
        }
        const std::string_view title = reminder->title ? *reminder->title : std::string_view();
        // A match in either the title or the notes is enough. The notes are searched only when the
        // title does not match.
        if (foldedQuery && !foldedQuery->isFoundIn(title) &&
            !(reminder->notes && foldedQuery->isFoundIn(*reminder->notes))) {
            continue;
        }
        SortEntry entry;
        entry.reminder = reminder.get();
        // Without a due time the entry's `due` stays empty, which the order places behind dated
        // reminders of the same state.
        if (reminder->due) {
            entry.due = reminder->due->instant;
        }
        // Counts kept reminders, not fetched ones; the numbers still rise in fetch order, which is
        // all the tie-break needs.
        entry.fetchIndex = kept.size();
        kept.push_back(std::move(entry));
    }
    // Taken before the cut, since firstInOrder() shrinks the vector. With a limit of 50, 51
    // matches mark the result as truncated and exactly 50 do not.
    const std::size_t matches = kept.size();
    // A negative limit becomes 0; cast directly to an unsigned size it would turn into a huge
    // number and lift the limit.
    firstInOrder(kept, static_cast<std::size_t>(std::max<std::int64_t>(request.limit, 0)));

    ReminderSearchResult result{request.listIds, query, request.completed, request.limit, {}};
    // A caller that sees `limit` records cannot tell whether there were more.
    if (kept.size() < matches) {
        result.truncated = true;
    }
    // Set only when something was unreadable, so the caller learns that matches may be missing
    // from the result.
    if (fetched->unreadableItems > 0) {
        result.unreadableReminders = static_cast<std::int64_t>(fetched->unreadableItems);
    }
    result.reminders.reserve(kept.size());
    for (const SortEntry& entry : kept) {
        // A reminder whose list is not in the directory still gets a record, without a list title.
        const Calendar* list = directory->find(entry.reminder->calendarId);
        auto record = reminderRecord(*entry.reminder, list != nullptr
                                                          ? std::optional<std::string>(list->title)
                                                          : std::nullopt);
        // One record that cannot be built fails the whole search; it is not skipped silently.
        if (!record) {
            return refusedReminder(record.error());
        }
        result.reminders.push_back(std::move(*record));
    }
    return result;
}

OperationResult<ReminderRecord> createReminder(EventStore& store,
                                               const ReminderCreateRequest& request,
                                               const CancellationToken& cancellation)
{
    if (auto denied = accessRule(store)) {
        return *denied;
    }
    if (cancellation.isCancelled()) {
        return OperationError::cancelled();
    }
    auto directory = readLists(store);
    if (!directory) {
        return directory.error();
    }
    // Points into `directory` and is used again after the save for the record's list title, so the
    // directory has to stay alive and unchanged until the end.
    const Calendar* list = directory->find(request.listId);
    if (list == nullptr) {
        return refusedReminder(listNotFound());
    }
    // Refused before any text is checked, so a request with both problems hears about the list
    // first.
    if (!list->allowsContentModifications) {
        return refusedReminder(listReadOnly());
    }

    Reminder reminder;
    reminder.calendarId = list->id;
    // The request texts are checked here, where the field is still known, before the store
    // would refuse them with its own words.
    auto title = checkedClientText(request.title, "title", eventstore::TextLines::Single);
    if (!title) {
        return refusedReminder(title.error());
    }
    reminder.title = std::move(*title);
    // Notes are trimmed and blank notes dropped, and they may span lines; the title above is not
    // trimmed here and must be a single line.
    auto notes =
        checkedClientText(cleanOptional(request.notes), "notes", eventstore::TextLines::Multi);
    if (!notes) {
        return refusedReminder(notes.error());
    }
    reminder.notes = std::move(*notes);
    auto url = parseURL(request.url);
    if (!url) {
        return refusedReminder(url.error());
    }
    reminder.url = std::move(*url);
    // A request without a priority is saved with 0.
    reminder.priority = static_cast<int>(request.priority.value_or(0));
    // A blank due time means none and is not refused as malformed.
    if (const auto dueText = cleanOptional(request.dueAt)) {
        auto instant = parseDueDate(*dueText);
        if (!instant) {
            return refusedReminder(instant.error());
        }
        // The wall-clock time in the user's zone, as a person setting the reminder would see it.
        auto due = store.zonedTime(*instant, store.timeZones().defaultZone());
        if (!due) {
            return unexpected(due.error());
        }
        reminder.due = std::move(*due);
    }
    // The last point at which the request can be withdrawn; once the save has begun, its real
    // outcome is returned even if the token is cancelled meanwhile.
    if (cancellation.isCancelled()) {
        return OperationError::cancelled();
    }

    auto saved = store.saveReminder(reminder);
    if (!saved) {
        const auto& code = saved.error().code;
        if (code == "saved_without_result") {
            return refusedReminder(outcomeUnknown());
        }
        // The list passed these checks above, but from an earlier reading; the store's answer at
        // the time of the save counts.
        if (code == "calendar_read_only") {
            return refusedReminder(listReadOnly());
        }
        if (code == "calendar_not_found" || code == "calendar_mismatch") {
            return refusedReminder(listNotFound());
        }
        if (code == "invalid_url") {
            return refusedReminder(invalidURL());
        }
        if (code == "invalid_text") {
            // The store's code does not say which field it refused, so this message speaks of the
            // reminder as a whole.
            return refusedReminder(
                invalidOption("The reminder contains characters that cannot be stored."));
        }
        return reminderStoreFailure(saved.error());
    }
    auto record = reminderRecord(*saved, list->title);
    // The reminder is already saved here. Passing on the record's own error would read as if the
    // create had been refused, so the caller gets the unknown outcome instead.
    if (!record) {
        return refusedReminder(outcomeUnknown());
    }
    return std::move(*record);
}

// Sets the state that was asked for, without toggling, so repeating a request leaves the same
// state. The identifier's list is checked first, then the reminder and its list are read, and the
// change is saved last.
OperationResult<ReminderCompleteResult> setReminderCompleted(EventStore& store,
                                                             const ReminderCompleteRequest& request,
                                                             const CancellationToken& cancellation)
{
    if (auto denied = accessRule(store)) {
        return *denied;
    }
    if (cancellation.isCancelled()) {
        return OperationError::cancelled();
    }
    // The list is part of the reminder's identifier, and is checked before the reminder is
    // looked up: outside the approved lists, a forged identifier tells nothing about whether
    // its reminder exists.
    const auto itemId = eventstore::ItemId::parse(request.reminderId);
    // An identifier that does not parse gets the same answer as one that names no reminder.
    if (!itemId) {
        return refusedReminder(reminderNotFound());
    }
    if (std::find(request.listIds.begin(), request.listIds.end(), itemId->calendar.text()) ==
        request.listIds.end()) {
        return refusedReminder(listNotAllowed());
    }
    auto reminder = store.reminder(request.reminderId);
    if (!reminder) {
        const auto& code = reminder.error().code;
        // Failures of the list count as a missing reminder too, since the caller named only a
        // reminder.
        if (code == "item_not_found" || code == "invalid_identifier" ||
            code == "calendar_mismatch" || code == "calendar_not_found") {
            return refusedReminder(reminderNotFound());
        }
        return reminderStoreFailure(reminder.error());
    }
    if (reminder->calendarId.empty()) {
        return refusedReminder(reminderWithoutList());
    }
    auto list = store.calendar(reminder->calendarId);
    if (!list) {
        if (list.error().code == "calendar_not_found" ||
            list.error().code == "invalid_identifier") {
            return refusedReminder(reminderWithoutList());
        }
        return reminderStoreFailure(list.error());
    }
    // Repeats the approval check with the list the store actually returned for the reminder, so
    // the change does not rest on the identifier's text alone.
    if (std::find(request.listIds.begin(), request.listIds.end(), list->id) ==
        request.listIds.end()) {
        return refusedReminder(listNotAllowed());
    }
    if (!list->allowsContentModifications) {
        return refusedReminder(listReadOnly());
    }
    // The store never writes a recurring to-do: completing one would end the whole series for
    // every program that reads the file.
    if (reminder->isRecurring) {
        return refusedReminder(recurringUnsupported());
    }
    // When the state already matches, the completion date is left alone: completing a completed
    // reminder does not replace its original date with a later one. The save below runs in both
    // cases.
    if (reminder->completed != request.completed) {
        reminder->completed = request.completed;
        // Completing stamps the time of the save; reopening clears the date.
        reminder->completionDate.reset();
    }
    if (cancellation.isCancelled()) {
        return OperationError::cancelled();
    }

    auto saved = store.saveReminder(*reminder);
    if (!saved) {
        const auto& code = saved.error().code;
        if (code == "saved_without_result") {
            return refusedReminder(outcomeUnknown());
        }
        if (code == "calendar_read_only") {
            return refusedReminder(listReadOnly());
        }
        // The reminder was read above, so it disappeared between that read and the save.
        if (code == "item_not_found") {
            return refusedReminder(reminderNotFound());
        }
        if (code == "item_changed") {
            // Another program edited the file in between, and nothing was written: reading
            // the reminder again and retrying is safe.
            return refusedReminder(reminderChanged());
        }
        return reminderStoreFailure(saved.error());
    }
    // The change is already saved, so an identifier out of bounds here and below is an unknown
    // outcome, not a refusal.
    auto id = boundedEventKitString(saved->id, "reminder identifier",
                                    appleEventKitMaximumIdentifierBytes, false);
    if (!id) {
        return refusedReminder(outcomeUnknown());
    }
    auto listId = boundedEventKitString(saved->calendarId, "list identifier",
                                        appleEventKitMaximumIdentifierBytes, false);
    if (!listId) {
        return refusedReminder(outcomeUnknown());
    }
    // Taken from what the store returned, not from the request, so the completion date is the one
    // set by the save.
    return ReminderCompleteResult{std::move(*id), std::move(*listId), saved->completed,
                                  formatDate(saved->completionDate)};
}

// Copies a reminder into the reply's form and stops at the first text out of bounds.
// searchReminders() passes that error on, while createReminder() replaces it, because there the
// reminder already exists. The list title is a parameter because the reminder itself names its
// list only by identifier.
BridgeResult<ReminderRecord> reminderRecord(const Reminder& reminder,
                                            const std::optional<std::string>& listTitle)
{
    ReminderRecord record;
    auto id = boundedEventKitString(reminder.id, "reminder identifier",
                                    appleEventKitMaximumIdentifierBytes, false);
    if (!id) {
        return id.error();
    }
    record.id = std::move(*id);
    auto listId = boundedEventKitString(reminder.calendarId, "list identifier",
                                        appleEventKitMaximumIdentifierBytes, false);
    if (!listId) {
        return listId.error();
    }
    record.listId = std::move(*listId);
    auto boundedListTitle =
        boundedOptionalEventKitString(listTitle, "list title", appleEventKitMaximumTitleBytes);
    if (!boundedListTitle) {
        return boundedListTitle.error();
    }
    record.listTitle = std::move(*boundedListTitle);
    // A missing title is reported as an empty one, unlike notes and URL, which stay absent.
    auto title = boundedEventKitString(reminder.title.value_or(std::string()), "reminder title",
                                       appleEventKitMaximumTitleBytes, true);
    if (!title) {
        return title.error();
    }
    record.title = std::move(*title);
    auto notes = boundedOptionalEventKitString(reminder.notes, "reminder notes",
                                               appleEventKitMaximumNotesBytes);
    if (!notes) {
        return notes.error();
    }
    record.notes = std::move(*notes);
    auto url =
        boundedOptionalEventKitString(reminder.url, "reminder URL", appleEventKitMaximumURLBytes);
    if (!url) {
        return url.error();
    }
    record.url = std::move(*url);
    // Without a due date `dueAt` is left unset. A timed one is written in UTC from its instant,
    // whatever zone the reminder was set in.
    if (reminder.due) {
        // A due date without a time of day is a day, as all-day events are: "yyyy-MM-dd".
        record.dueAt = reminder.due->isDate() ? foundation::formatCalendarDate(reminder.due->date)
                                              : foundation::formatUtc(reminder.due->instant);
    }
    record.completed = reminder.completed;
    record.completedAt = formatDate(reminder.completionDate);
    record.priority = reminder.priority;
    record.createdAt = formatDate(reminder.creationDate);
    record.updatedAt = formatDate(reminder.lastModifiedDate);
    return record;
}

// Blank text means no URL and is no error. A valid URL is returned as it was sent, apart from the
// trimmed ends.
BridgeResult<std::optional<std::string>> parseURL(const std::optional<std::string>& text)
{
    const auto cleaned = cleanOptional(text);
    if (!cleaned) {
        return std::optional<std::string>();
    }
    if (!eventstore::checkUrl(*cleaned)) {
        return invalidURL();
    }
    return cleaned;
}

// Yields an instant only; createReminder() trims the text beforehand and afterwards turns the
// instant into a time in the default zone.
BridgeResult<Timestamp> parseDueDate(std::string_view text)
{
    // One parser covers both accepted shapes: the fraction is optional in it.
    if (const auto instant = foundation::parseRfc3339(text)) {
        return *instant;
    }
    return invalidOption("due_at must be an ISO-8601 date string.");
}

} // namespace quorvel::eventkit::ReminderOperations
