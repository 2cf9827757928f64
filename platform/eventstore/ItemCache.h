#pragma once

// Parsed items keyed by what their files looked like: (device, inode, size, modification time).
// A file whose stat still matches is not read again; a changed one is re-read and re-parsed. A
// file that cannot be used (too large, malformed, a link) is logged once per version and
// remembered as such, so a listing neither re-parses nor re-logs it. Entries of files that
// disappeared are dropped whenever their collection is listed.
//
// Thread safety: not thread-safe; the store uses it from its one serial executor.

#include <map>
#include <memory>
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

    const StoreStatistics& statistics() const { return m_statistics; }

private:
    struct Entry
    {
        ItemVersion version;
        EntityType type = EntityType::Event;
        Item item;               // null when the file is unusable
        foundation::Error error; // why it is unusable
        std::uint64_t seen = 0;  // the listing that last found the file
    };
    using Collection = std::unordered_map<std::string, Entry>;

    Entry& refresh(Collection& collection, int collectionFd, const std::string& calendarId,
                   const std::string& fileName, EntityType type);

    const IcalReader& m_reader;
    std::size_t m_maximumFileBytes;
    LogSink m_log;
    std::map<std::string, Collection> m_collections;
    std::uint64_t m_listing = 0;
    StoreStatistics m_statistics;
};

} // namespace quorvel::eventstore
