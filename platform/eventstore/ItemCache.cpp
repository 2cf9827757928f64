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

ItemCache::Entry& ItemCache::refresh(Entries& entries, int collectionFd,
                                     const std::string& calendarId, const std::string& fileName,
                                     EntityType type)
{
    const auto current = vdir::statFile(collectionFd, fileName);
    auto found = entries.find(fileName);
    if (current && found != entries.end() && found->second.version == *current &&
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
    auto& slot = entries[fileName];
    slot = std::move(entry);
    return slot;
}

Result<const std::vector<std::string>*> ItemCache::names(Collection& collection, int collectionFd)
{
    // Both taken before the directory is read: a change made while it is read then shows as a
    // newer mtime on the next scan.
    const auto directory = vdir::statDirectory(collectionFd);
    const auto listedAt = std::chrono::system_clock::now();
    if (directory && collection.listing && collection.listing->directory == *directory) {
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
        if (entry.isRegularFile && isValidItemFileName(entry.name)) {
            listing.names.push_back(std::move(entry.name));
        }
    }
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(directory ? directory->modifiedNanoseconds : 0)));
    if (!directory || listedAt - modified < settledListingAge) {
        // Not kept: a change within the same tick of the file system's clock would not show.
        m_scratch = std::move(listing.names);
        return &m_scratch;
    }
    listing.directory = *directory;
    collection.listing = std::move(listing);
    return &collection.listing->names;
}

Result<std::vector<ItemCache::Item>> ItemCache::scan(int collectionFd,
                                                     const std::string& calendarId, EntityType type,
                                                     const CancellationToken& cancellation)
{
    Collection& collection = m_collections[calendarId];
    auto listed = names(collection, collectionFd);
    if (!listed) {
        return listed.error();
    }
    const std::vector<std::string>& fileNames = **listed;
    const std::uint64_t listing = ++m_listing;
    std::vector<Item> items;
    items.reserve(fileNames.size());
    for (const auto& name : fileNames) {
        if (cancellation.isCancelled()) {
            return Error{"cancelled", "The fetch was cancelled."};
        }
        Entry& refreshed = refresh(collection.entries, collectionFd, calendarId, name, type);
        refreshed.seen = listing;
        if (refreshed.item) {
            items.push_back(refreshed.item);
        }
    }
    std::erase_if(collection.entries,
                  [listing](const auto& each) { return each.second.seen != listing; });
    return items;
}

void ItemCache::remember(const std::string& calendarId, const std::string& fileName,
                         const ItemVersion& version, Item item)
{
    Entry entry;
    entry.version = version;
    entry.type = item->type;
    entry.item = std::move(item);
    m_collections[calendarId].entries[fileName] = std::move(entry);
}

Result<ItemCache::Item> ItemCache::load(int collectionFd, const std::string& calendarId,
                                        const std::string& fileName, EntityType type)
{
    Entries& entries = m_collections[calendarId].entries;
    const Entry& entry = refresh(entries, collectionFd, calendarId, fileName, type);
    if (entry.item) {
        return entry.item;
    }
    if (entry.error.code == "not_found" || entry.error.code == "not_regular_file") {
        entries.erase(fileName);
        return notFound();
    }
    return entry.error;
}

} // namespace quorvel::eventstore
