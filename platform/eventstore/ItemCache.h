#pragma once

// Parsed items keyed by what their files looked like: (device, inode, size, modification time).
// A file whose stat still matches is not read again; a changed one is re-read and re-parsed. A
// file that cannot be used (too large, malformed, a link) is logged once per version and
// remembered as such, so a listing neither re-parses nor re-logs it. Entries of files that
// disappeared are dropped whenever their collection is listed.
//
// A collection's listing (its usable file names) is kept as well, keyed by the directory's
// (device, inode, size, mtime), since names only come and go through the directory. Every file
// is still stat'ed on each scan: a file rewritten in place leaves the directory as it was. A
// listing is only kept once its directory has been unchanged for a while (settledListingAge):
// a file system stamps times with a coarse clock, so two changes in quick succession can leave
// the same mtime, and a listing taken between them must not be trusted.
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
#include "platform/eventstore/IcalReader.h"
#include "platform/eventstore/StoreTypes.h"

namespace quorvel::eventstore {

class ItemCache final
{
public:
    ItemCache(const IcalReader& reader, std::size_t maximumFileBytes, LogSink log);

    using Item = std::shared_ptr<const ParsedItem>;

    // Every usable item of a collection, by file name. "cancelled" when the token is cancelled
    // (checked before each file); "io_failed" when the directory cannot be listed.
    foundation::Result<std::vector<Item>> scan(int collectionFd, const std::string& calendarId,
                                               EntityType type,
                                               const CancellationToken& cancellation);

    // One item: "item_not_found" (missing, not a regular file, or of the other kind),
    // "malformed_item", "item_too_large", "io_failed".
    foundation::Result<Item> load(int collectionFd, const std::string& calendarId,
                                  const std::string& fileName, EntityType type);

    // Puts an item the store has just written into the cache under its new version, so that the
    // next read need not parse it again.
    void remember(const std::string& calendarId, const std::string& fileName,
                  const ItemVersion& version, Item item);

    const StoreStatistics& statistics() const { return m_statistics; }

    static constexpr std::chrono::seconds settledListingAge{2};

private:
    struct Entry
    {
        ItemVersion version;
        EntityType type = EntityType::Event;
        Item item;               // null when the file is unusable
        foundation::Error error; // why it is unusable
        std::uint64_t seen = 0;  // the listing that last found the file
    };
    using Entries = std::unordered_map<std::string, Entry>;
    struct Listing
    {
        ItemVersion directory;
        std::vector<std::string> names; // regular files with usable item names, by name
    };
    struct Collection
    {
        Entries entries;
        std::optional<Listing> listing;
    };

    Entry& refresh(Entries& entries, int collectionFd, const std::string& calendarId,
                   const std::string& fileName, EntityType type);
    foundation::Result<const std::vector<std::string>*> names(Collection& collection,
                                                              int collectionFd);

    const IcalReader& m_reader;
    std::size_t m_maximumFileBytes;
    LogSink m_log;
    std::map<std::string, Collection> m_collections;
    std::uint64_t m_listing = 0;
    std::vector<std::string> m_scratch; // a listing too fresh to keep, for the scan at hand
    StoreStatistics m_statistics;
};

} // namespace quorvel::eventstore
