#pragma once

// Parsed items keyed by what their files looked like: (device, inode, size, modification time).
// A file that cannot be used (too large, malformed, a link to nothing readable) is logged once
// per version and remembered as such, so a listing neither re-parses nor re-logs it; a scan
// counts those that may hold an item (a symbolic link is read as the file it names), so that an
// answer built from it can say it is not whole. The first time the cache takes up a collection, the
// store's own temporary files that a crash or an abandoned save left there are removed
// (vdir::removeStaleTemporaries). Entries of files that disappeared are dropped whenever their
// collection is listed. A collection's listing (its usable file names) is kept as well.
//
// How a cached item is known to be current depends on whether its collection is watched
// (DirectoryWatcher, ChangeDetection::Notifications):
// - Watched: the kernel names every file that changes, and pending notifications are applied
//   before each use, so an item read since the watch began is reused without asking its file,
//   and the listing is kept until a name comes or goes. A notification drops exactly the items
//   (and the listing) it names. Items of unknown standing (read before the watch began, put in
//   by remember(), everything after lost notifications) are checked by stat once. A directory
//   that is removed or moved takes its watch and its items with it; one that appears under the
//   same id is watched afresh. A file with several names is always checked by stat (a change
//   made through another name is not notified).
// - Not watched (notifications off, the watch limit reached, a network file system): every file
//   is stat'ed on each scan (a file rewritten in place leaves the directory as it was), and the
//   listing is reused while its directory keeps its (device, inode, size, mtime), but only once
//   it has been unchanged for a while (settledListingAge): a file system stamps times with a
//   coarse clock, so two changes in quick succession can leave the same mtime, and a listing
//   taken between them must not be trusted. A watch that cannot be added is logged once.
//
// Thread safety: not thread-safe; the store uses it from its one serial executor.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/Result.h"
#include "platform/eventstore/CancellationToken.h"
#include "platform/eventstore/DirectoryWatcher.h"
#include "platform/eventstore/IcalReader.h"
#include "platform/eventstore/StoreTypes.h"

namespace quorvel::eventstore {

class ItemCache final
{
public:
    ItemCache(const IcalReader& reader, std::size_t maximumFileBytes, ChangeDetection detection,
              FileFaults faults, LogSink log);

    using Item = std::shared_ptr<const ParsedItem>;

    struct Scan
    {
        std::vector<Item> items; // by file name
        // Files that may hold an item of the kind but cannot be read (malformed, not UTF-8, too
        // large, an I/O error), by file name: a listing without them is not the whole collection.
        std::vector<UnreadableItem> unreadable;
    };

    // Every usable item of a collection, by file name. "cancelled" when the token is cancelled
    // (checked before each file); "io_failed" when the directory cannot be listed.
    foundation::Result<Scan> scan(int collectionFd, const std::string& calendarId, EntityType type,
                                  const CancellationToken& cancellation);

    // One item: "item_not_found" (missing, not a regular file, or of the other kind),
    // "malformed_item", "item_not_utf8", "item_too_large", "item_unreadable" (a link to nothing
    // readable),
    // "io_failed". A symbolic link is read as the file it names.
    foundation::Result<Item> load(int collectionFd, const std::string& calendarId,
                                  const std::string& fileName, EntityType type);

    // Puts an item the store has just written into the cache under its new version, so that the
    // next read need not parse it again (it is checked by stat once).
    void remember(const std::string& calendarId, const std::string& fileName,
                  const ItemVersion& version, Item item);

    StoreStatistics statistics() const;

    static constexpr std::chrono::seconds settledListingAge{2};

private:
    struct Entry
    {
        ItemVersion version;
        EntityType type = EntityType::Event;
        Item item;               // null when the file is unusable
        foundation::Error error; // why it is unusable
        std::uint64_t seen = 0;  // the listing that last found the file
        // Read (or checked) while the collection was watched, with no notification since, and
        // the file's only name: current without asking the file.
        bool confirmed = false;
        bool shared = false; // the file has other names
    };
    using Entries = std::unordered_map<std::string, Entry>;
    struct Listing
    {
        ItemVersion directory;
        bool watched = false; // taken while the collection was watched: kept until notified
        std::vector<std::string> names; // regular files with usable item names, by name
    };
    struct Watch
    {
        int number = -1;
        ItemVersion directory; // which directory is watched (its device and inode)
    };
    struct Collection
    {
        Entries entries;
        std::optional<Listing> listing;
        std::optional<Watch> watch;
        bool swept = false; // the store's stale temporary files were cleared
    };

    Entry& refresh(Entries& entries, int collectionFd, const std::string& calendarId,
                   const std::string& fileName, EntityType type, bool watched);
    foundation::Result<const std::vector<std::string>*> names(Collection& collection,
                                                              int collectionFd);
    // Applies the pending notifications.
    void catchUp();
    // Makes sure the collection is watched, if it can be, and that the watch is on the
    // directory the id names now.
    void watch(Collection& collection, const std::string& calendarId, int collectionFd);
    void unwatch(Collection& collection, const std::string& calendarId);
    void reportUnwatched(const std::string& calendarId, const std::string& why);
    // Clears the temporary files a crashed or abandoned save of the store left in the
    // collection, once per collection the cache takes up.
    void sweep(Collection& collection, const std::string& calendarId, int collectionFd);

    const IcalReader& m_reader;
    std::size_t m_maximumFileBytes;
    LogSink m_log;
    std::map<std::string, Collection> m_collections;
    std::uint64_t m_listing = 0;
    std::vector<std::string> m_scratch; // a listing too fresh to keep, for the scan at hand
    StoreStatistics m_statistics;
    FileFaults m_faults;
    std::optional<DirectoryWatcher> m_watcher;
    // The collections each watch is for (two roots may name the same directory).
    std::unordered_map<int, std::vector<std::string>> m_watched;
    bool m_reportedUnwatched = false;
};

} // namespace quorvel::eventstore
