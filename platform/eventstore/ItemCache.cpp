/*
 * Keeps the parsed items of each collection in memory and reads a file again only when its entry
 * can no longer be relied on. Both scan and load first apply pending change notifications, then
 * sweep and watch the collection, and then refresh the entries they need. In a watched collection
 * a confirmed entry is served without touching the file; otherwise its version is compared with
 * the file's. m_collections holds the state by calendar id and m_watched maps each watch number
 * back to the ids that use it, so the two must change together. No lock is taken here, so calls
 * that change the cache must not overlap.
 */
#include "platform/eventstore/ItemCache.h"

#include <cstring>

#include "platform/eventstore/Identifiers.h"
#include "platform/eventstore/VdirFiles.h"

namespace quorvel::eventstore {

using foundation::Error;
using foundation::Result;

namespace {

Error cachedItemNotFound()
{
    return Error{"item_not_found", "The item was not found."};
}

// A file that may hold an item but could not be read; a missing file, a link, or a file of the
// other kind holds none.
bool isUnreadable(const Error& error)
{
    return error.code != "not_found" && error.code != "not_regular_file" &&
           error.code != "item_not_found";
}

} // namespace

ItemCache::ItemCache(const IcalReader& reader, std::size_t maximumFileBytes,
                     ChangeDetection detection, FileFaults faults, LogSink log)
    : m_reader(reader), m_maximumFileBytes(maximumFileBytes), m_log(std::move(log)),
      m_faults(std::move(faults))
{
    // Without a watcher, watch() and catchUp() return at once and every refresh falls back to
    // comparing file versions.
    if (detection != ChangeDetection::Notifications) {
        return;
    }
    auto watcher = DirectoryWatcher::create();
    if (!watcher) {
        m_reportedUnwatched = true;
        m_log("eventstore: changes to collections cannot be watched (" + watcher.error().message +
              "); each file is checked on every read.");
        return;
    }
    m_watcher = std::move(*watcher);
}

StoreStatistics ItemCache::statistics() const
{
    StoreStatistics statistics = m_statistics;
    // Counted by watch number, so two ids that share one watch count as one.
    statistics.watches = m_watched.size();
    return statistics;
}

void ItemCache::reportUnwatched(const std::string& calendarId, const std::string& why)
{
    // One message stands for all collections: the flag is not cleared again, so a collection that
    // fails on every scan does not fill the log.
    if (m_reportedUnwatched) {
        return;
    }
    m_reportedUnwatched = true;
    m_log("eventstore: changes to " + calendarId + " are not watched (" + why +
          "); each of its files is checked on every read. Other such collections are not "
          "reported.");
}

void ItemCache::unwatch(Collection& collection, const std::string& calendarId)
{
    if (!collection.watch) {
        return;
    }
    // The number is copied first because reset() destroys the watch that holds it.
    const int number = collection.watch->number;
    collection.watch.reset();
    auto owners = m_watched.find(number);
    if (owners == m_watched.end()) {
        return;
    }
    std::erase(owners->second, calendarId);
    // Ids can share a watch number. If 3 serves two ids, giving up one only shortens the list; the
    // watcher drops 3 when the last id leaves.
    if (owners->second.empty()) {
        m_watched.erase(owners);
        m_watcher->remove(number);
    }
}

void ItemCache::watch(Collection& collection, const std::string& calendarId, int collectionFd)
{
    if (!m_watcher) {
        return;
    }
    // Runs on every scan and load, so the id is compared each time with the directory it now
    // opens. Device and inode together identify that directory; a path could name a new one after
    // a rename.
    const auto directory = vdir::statDirectory(collectionFd);
    if (!directory) {
        return;
    }
    if (collection.watch) {
        if (collection.watch->directory.device == directory->device &&
            collection.watch->directory.inode == directory->inode) {
            return;
        }
        // Another directory has taken the id: nothing known of the old one applies.
        unwatch(collection, calendarId);
        collection.entries.clear();
        collection.listing.reset();
    }
    if (!DirectoryWatcher::isWatchable(collectionFd)) {
        reportUnwatched(calendarId, "its file system may change without notice");
        return;
    }
    Result<int> number = Error{};
    // The fault hook can stand in for the system call: a nonzero return is taken as an errno value
    // and treated as a failed add, while 0 lets the real call go ahead.
    if (const int fault = m_faults ? m_faults(FileStep::Watch, calendarId) : 0) {
        number = Error{"io_failed",
                       std::string("Watching for changes failed: ") + std::strerror(fault) + "."};
    } else {
        number = m_watcher->add(collectionFd);
    }
    // The collection is left without a watch, so the next scan or load tries again. Until then its
    // files are checked by version.
    if (!number) {
        reportUnwatched(calendarId, number.error().message);
        return;
    }
    collection.watch = Watch{*number, *directory};
    m_watched[*number].push_back(calendarId);
    // A listing taken before the watch began may already be out of date.
    collection.listing.reset();
}

// May erase whole collections, so it has to run before a caller takes a reference into
// m_collections; scan, load and remember all call it first.
void ItemCache::catchUp()
{
    if (!m_watcher) {
        return;
    }
    for (auto& notification : m_watcher->pending()) {
        using Change = DirectoryWatcher::Change;
        if (notification.change == Change::Overflow) {
            m_log("eventstore: change notifications were lost; every collection is checked "
                  "file by file once.");
            for (auto& [id, collection] : m_collections) {
                // Entries are kept and only lose their confirmation. The next refresh compares
                // each version with the file and parses again only those that differ.
                collection.listing.reset();
                for (auto& [name, entry] : collection.entries) {
                    entry.confirmed = false;
                }
            }
            continue;
        }
        const auto owners = m_watched.find(notification.watch);
        if (owners == m_watched.end()) {
            continue; // a watch already given up
        }
        if (notification.change == Change::Gone || notification.change == Change::Ended) {
            // The directory is no longer where its id points: its items go with it, and the
            // next use watches whatever directory the id names then.
            if (notification.change == Change::Gone) {
                m_watcher->remove(notification.watch);
            }
            // The ids are moved out before the erase, which destroys the list that held them.
            // Erasing the collections also drops their watch and swept state, so the next use
            // starts afresh.
            const std::vector<std::string> ids = std::move(owners->second);
            m_watched.erase(owners);
            for (const auto& id : ids) {
                m_collections.erase(id);
            }
            continue;
        }
        if (!isValidItemFileName(notification.name)) {
            continue; // not an item (a temporary file, metadata): neither listed nor cached
        }
        for (const auto& id : owners->second) {
            auto found = m_collections.find(id);
            if (found == m_collections.end()) {
                continue;
            }
            // Any change to a file drops its entry, but the listing goes only when a name came or
            // went. An edit to one file thus costs one parse and no new directory listing.
            found->second.entries.erase(notification.name);
            if (notification.change == Change::Name) {
                found->second.listing.reset();
            }
        }
    }
}

// Tries the cheapest answer first: a confirmed entry, then an entry whose version equals the
// file's, then a full read and parse. The type must match in both cached cases, because the file
// was read for one type and the result says nothing about the other.
ItemCache::Entry& ItemCache::refresh(Entries& entries, int collectionFd,
                                     const std::string& calendarId, const std::string& fileName,
                                     EntityType type, bool watched)
{
    auto found = entries.find(fileName);
    if (watched && found != entries.end() && found->second.confirmed &&
        found->second.type == type) {
        ++m_statistics.cacheHits;
        return found->second;
    }
    const auto current = vdir::statFile(collectionFd, fileName, vdir::Links::Follow);
    if (current && found != entries.end() && found->second.version == *current &&
        found->second.type == type) {
        ++m_statistics.cacheHits;
        // A version match confirms the entry again, for instance after lost notifications. Shared
        // files stay unconfirmed, so they are compared on every use.
        found->second.confirmed = watched && !found->second.shared;
        return found->second;
    }
    Entry entry;
    entry.type = type;
    const std::string id = calendarId + "/" + fileName;
    auto contents = vdir::readFile(collectionFd, fileName, m_maximumFileBytes, vdir::Links::Follow);
    if (!contents) {
        // Failures are cached as well. With the version kept, an unchanged file that could not be
        // read returns the same error without another read or log line.
        entry.version = current.value_or(ItemVersion{});
        entry.error = contents.error();
        if (entry.error.code == "file_too_large") {
            entry.error.code = "item_too_large";
        } else if (entry.error.code == "broken_link") {
            entry.error.code = "item_unreadable";
        }
    } else {
        ++m_statistics.parses;
        // The version comes from the read itself, not from the earlier stat, so it belongs to the
        // bytes parsed even if the file was replaced in between.
        entry.version = contents->version;
        // A change to a file elsewhere is not notified to this directory.
        entry.shared = contents->links > 1 || contents->throughLink;
        auto parsed =
            m_reader.read(contents->bytes, type, ItemContext{id, calendarId, contents->version});
        if (parsed) {
            entry.item = std::move(*parsed);
        } else {
            entry.error = parsed.error();
        }
    }
    entry.confirmed = watched && !entry.shared;
    // A file that vanished between listing and reading is ordinary and is neither counted nor
    // logged.
    if (!entry.item && entry.error.code != "not_found") {
        ++m_statistics.skippedFiles;
        m_log("eventstore: " + id + " is skipped: " + entry.error.message);
    }
    auto& slot = entries[fileName];
    slot = std::move(entry);
    return slot;
}

// The result points into the collection's listing or to m_scratch, so it holds only until either
// is replaced. A watched listing is reused as it stands; an unwatched one only while the
// directory's stat is unchanged.
Result<const std::vector<std::string>*> ItemCache::names(Collection& collection, int collectionFd)
{
    if (collection.watch && collection.listing && collection.listing->watched) {
        return &collection.listing->names;
    }
    // Both taken before the directory is read: a change made while it is read then shows as a
    // newer mtime on the next scan.
    const auto directory = vdir::statDirectory(collectionFd);
    const auto listedAt = std::chrono::system_clock::now();
    if (!collection.watch && directory && collection.listing && !collection.listing->watched &&
        collection.listing->directory == *directory) {
        return &collection.listing->names;
    }
    collection.listing.reset();
    auto entries = vdir::listDirectory(collectionFd);
    if (!entries) {
        return entries.error();
    }
    ++m_statistics.directoryListings;
    Listing listing;
    listing.names.reserve(entries->size());
    for (auto& entry : *entries) {
        // A link is read as the file it names, as the other calendar programs read it; one that
        // names nothing readable is counted as unreadable, never left out silently.
        if ((entry.isRegularFile || entry.isLink) && isValidItemFileName(entry.name)) {
            listing.names.push_back(std::move(entry.name));
        }
    }
    if (collection.watch) {
        // Taken after the watch began: any name that comes or goes from now on is notified and
        // drops it, however quickly the changes follow each other.
        listing.watched = true;
        collection.listing = std::move(listing);
        return &collection.listing->names;
    }
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(directory ? directory->modifiedNanoseconds : 0)));
    // An unwatched listing is kept only if the directory had been unchanged for at least
    // settledListingAge when it was read. A younger one serves this call alone.
    if (!directory || listedAt - modified < settledListingAge) {
        // Not kept: a change within the same tick of the file system's clock would not show.
        m_scratch = std::move(listing.names);
        return &m_scratch;
    }
    listing.directory = *directory;
    collection.listing = std::move(listing);
    return &collection.listing->names;
}

void ItemCache::sweep(Collection& collection, const std::string& calendarId, int collectionFd)
{
    if (collection.swept) {
        return;
    }
    // Set before the attempt, so the directory is swept once per collection state whatever the
    // outcome.
    collection.swept = true;
    const auto removed =
        vdir::removeStaleTemporaries(collectionFd, std::chrono::system_clock::now());
    if (removed > 0) {
        m_log("eventstore: " + std::to_string(removed) + " stale temporary file" +
              (removed == 1 ? "" : "s") + " of an earlier save removed from " + calendarId + ".");
    }
}

Result<ItemCache::Scan> ItemCache::scan(int collectionFd, const std::string& calendarId,
                                        EntityType type, const CancellationToken& cancellation)
{
    catchUp();
    // Taken after catchUp(), which could have erased this collection; the subscript creates an
    // empty one on first use.
    Collection& collection = m_collections[calendarId];
    sweep(collection, calendarId, collectionFd);
    watch(collection, calendarId, collectionFd);
    const bool watched = collection.watch.has_value();
    auto listed = names(collection, collectionFd);
    if (!listed) {
        return listed.error();
    }
    const std::vector<std::string>& fileNames = **listed;
    // Each scan takes a new number and stamps it on the entries it visits. If scan 7 lists a.ics
    // and b.ics, an entry for c.ics still marked 6 is removed at the end.
    const std::uint64_t listing = ++m_listing;
    Scan result;
    result.items.reserve(fileNames.size());
    for (const auto& name : fileNames) {
        if (cancellation.isCancelled()) {
            // Leaves before the cleanup below, so entries not yet visited survive, and files
            // already parsed need not be parsed again by the next scan.
            return Error{"cancelled", "The fetch was cancelled."};
        }
        Entry& refreshed =
            refresh(collection.entries, collectionFd, calendarId, name, type, watched);
        refreshed.seen = listing;
        // A name can end up in neither list: a file that has vanished or holds the other type is
        // left out without being reported as unreadable.
        if (refreshed.item) {
            result.items.push_back(refreshed.item);
        } else if (isUnreadable(refreshed.error)) {
            result.unreadable.push_back(
                {calendarId + "/" + name, calendarId, refreshed.error.code});
        }
    }
    std::erase_if(collection.entries,
                  [listing](const auto& each) { return each.second.seen != listing; });
    return result;
}

void ItemCache::remember(const std::string& calendarId, const std::string& fileName,
                         const ItemVersion& version, Item item)
{
    // The save's own notifications come first, so that they do not drop what is remembered.
    catchUp();
    Entry entry;
    entry.version = version;
    // The type must be read before the item is moved into the entry on the next line.
    entry.type = item->type;
    entry.item = std::move(item);
    // Replaces whatever was cached under the name but leaves the listing alone; a new file's name
    // gets there through a notification or a changed directory stat.
    m_collections[calendarId].entries[fileName] = std::move(entry);
}

// Follows the same order as scan but needs no listing, so a single item costs at most one file
// read.
Result<ItemCache::Item> ItemCache::load(int collectionFd, const std::string& calendarId,
                                        const std::string& fileName, EntityType type)
{
    catchUp();
    Collection& collection = m_collections[calendarId];
    sweep(collection, calendarId, collectionFd);
    watch(collection, calendarId, collectionFd);
    Entries& entries = collection.entries;
    const Entry& entry =
        refresh(entries, collectionFd, calendarId, fileName, type, collection.watch.has_value());
    if (entry.item) {
        return entry.item;
    }
    if (entry.error.code == "not_found" || entry.error.code == "not_regular_file") {
        // Asking for names that do not exist must not leave entries behind. The erase also ends
        // the life of what `entry` refers to, so the error returned is built anew.
        entries.erase(fileName);
        return cachedItemNotFound();
    }
    return entry.error;
}

} // namespace quorvel::eventstore
