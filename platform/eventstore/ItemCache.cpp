#include "platform/eventstore/ItemCache.h"

#include "platform/eventstore/Identifiers.h"
#include "platform/eventstore/VdirFiles.h"

namespace quorvel::eventstore {

using foundation::Error;
using foundation::Result;

namespace {

Error notFound()
{
    return Error{"item_not_found", "The item was not found."};
}

} // namespace

ItemCache::ItemCache(const IcalReader& reader, std::size_t maximumFileBytes, LogSink log)
    : m_reader(reader), m_maximumFileBytes(maximumFileBytes), m_log(std::move(log))
{}

ItemCache::Entry& ItemCache::refresh(Collection& collection, int collectionFd,
                                     const std::string& calendarId, const std::string& fileName,
                                     EntityType type)
{
    const auto current = vdir::statFile(collectionFd, fileName);
    auto found = collection.find(fileName);
    if (current && found != collection.end() && found->second.version == *current &&
        found->second.type == type) {
        ++m_statistics.cacheHits;
        return found->second;
    }
    Entry entry;
    entry.type = type;
    const std::string id = calendarId + "/" + fileName;
    auto contents = vdir::readFile(collectionFd, fileName, m_maximumFileBytes);
    if (!contents) {
        entry.version = current.value_or(ItemVersion{});
        entry.error = contents.error();
        if (entry.error.code == "file_too_large") {
            entry.error.code = "item_too_large";
        }
    } else {
        ++m_statistics.parses;
        entry.version = contents->version;
        auto parsed =
            m_reader.read(contents->bytes, type, ItemContext{id, calendarId, contents->version});
        if (parsed) {
            entry.item = std::move(*parsed);
        } else {
            entry.error = parsed.error();
        }
    }
    if (!entry.item && entry.error.code != "not_found") {
        ++m_statistics.skippedFiles;
        m_log("eventstore: " + id + " is skipped: " + entry.error.message);
    }
    auto& slot = collection[fileName];
    slot = std::move(entry);
    return slot;
}

Result<std::vector<ItemCache::Item>> ItemCache::scan(int collectionFd,
                                                     const std::string& calendarId, EntityType type,
                                                     const CancellationToken& cancellation)
{
    auto entries = vdir::listDirectory(collectionFd);
    if (!entries) {
        return entries.error();
    }
    Collection& collection = m_collections[calendarId];
    const std::uint64_t listing = ++m_listing;
    std::vector<Item> items;
    items.reserve(entries->size());
    for (const auto& entry : *entries) {
        if (cancellation.isCancelled()) {
            return Error{"cancelled", "The fetch was cancelled."};
        }
        // A name already in the cache passed the check when it was first seen.
        if (!entry.isRegularFile ||
            (collection.count(entry.name) == 0 && !isValidItemFileName(entry.name))) {
            continue;
        }
        Entry& refreshed = refresh(collection, collectionFd, calendarId, entry.name, type);
        refreshed.seen = listing;
        if (refreshed.item) {
            items.push_back(refreshed.item);
        }
    }
    std::erase_if(collection, [listing](const auto& each) { return each.second.seen != listing; });
    return items;
}

Result<ItemCache::Item> ItemCache::load(int collectionFd, const std::string& calendarId,
                                        const std::string& fileName, EntityType type)
{
    Collection& collection = m_collections[calendarId];
    const Entry& entry = refresh(collection, collectionFd, calendarId, fileName, type);
    if (entry.item) {
        return entry.item;
    }
    if (entry.error.code == "not_found" || entry.error.code == "not_regular_file") {
        collection.erase(fileName);
        return notFound();
    }
    return entry.error;
}

} // namespace quorvel::eventstore
