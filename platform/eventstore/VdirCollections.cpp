/*
 * Finds the collections inside the configured roots and describes each one from its directory and
 * metadata files. Listing and opening by id share the same description step, so both see the same
 * title, colour, kind and write permission. Nothing about a collection is cached: each call opens
 * the directories and reads the metadata again, and changes on disk show at once. The only state
 * that grows is the memory of logged lines, which keeps repeated listings from filling the log.
 */
#include "platform/eventstore/VdirCollections.h"

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "foundation/Json.h"
#include "foundation/Text.h"
#include "platform/eventstore/TextChecks.h"
#include "platform/eventstore/VdirFiles.h"

namespace quorvel::eventstore {

using foundation::Error;
using foundation::Result;

namespace {

// A metadata file above this size is treated like a missing one, because readSmallFile() then
// returns nothing.
constexpr std::size_t maximumMetadataBytes = 4096;
// Bounds both the memory and the linear search in report(). Once it is reached, new lines are
// still logged but no longer remembered, so they can repeat.
constexpr std::size_t maximumReportedLines = 1024;

bool isColor(std::string_view text)
{
    // The length test also keeps front() from being called on empty text. "#ff8800" passes, as
    // does the form with eight digits; the short "#f80" does not.
    if ((text.size() != 7 && text.size() != 9) || text.front() != '#') {
        return false;
    }
    return std::all_of(text.begin() + 1, text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

Error notFound()
{
    return Error{"calendar_not_found", "The calendar or list was not found."};
}

} // namespace

VdirCollections::VdirCollections(std::vector<RootConfiguration> roots, LogSink log)
    : m_roots(std::move(roots)), m_log(std::move(log))
{}

// Lines are compared as whole texts, so the same root failing with a different error message is
// logged again.
void VdirCollections::report(const std::string& line)
{
    if (std::find(m_reported.begin(), m_reported.end(), line) != m_reported.end()) {
        return;
    }
    if (m_reported.size() < maximumReportedLines) {
        m_reported.push_back(line);
    }
    m_log(line);
}

// The first root wins when two share a name. The pointer refers into m_roots, which is not changed
// after construction.
const RootConfiguration* VdirCollections::root(const std::string& name) const
{
    for (const auto& each : m_roots) {
        if (each.name == name) {
            return &each;
        }
    }
    return nullptr;
}

// Starts from the directory name and the root's settings, then lets each metadata file override
// its part, so a broken file costs only its own fields. The descriptor is borrowed and stays open
// for the caller.
std::optional<Calendar> VdirCollections::describe(const RootConfiguration& root,
                                                  const std::string& directory, int collectionFd)
{
    Calendar calendar;
    calendar.id = CalendarId{root.name, directory}.text();
    calendar.title = directory;
    calendar.sourceTitle = root.title;
    calendar.entityType = root.entityType;
    bool readOnly = root.readOnly;

    // A file that is missing or cannot be read is passed over without a log line; only one that
    // was read and is no JSON object is reported.
    if (const auto metadataText = vdir::readSmallFile(
            collectionFd, std::string(collectionMetadataFileName), maximumMetadataBytes)) {
        auto parsed = foundation::parseJson(*metadataText);
        if (!parsed || !parsed->is_object()) {
            report("eventstore: the metadata file of " + calendar.id +
                   " is not a JSON object; its defaults are used.");
        } else {
            const auto& metadata = parsed->as_object();
            // Any other string, or a value that is no string, leaves the root's entity type in
            // place.
            if (const auto* type = metadata.if_contains("entity_type"); type && type->is_string()) {
                if (type->as_string() == "reminders") {
                    calendar.entityType = EntityType::Reminder;
                } else if (type->as_string() == "events") {
                    calendar.entityType = EntityType::Event;
                }
            }
            if (const auto* flag = metadata.if_contains("read_only"); flag && flag->is_bool()) {
                // Can add the restriction but not lift it: "read_only": false inside a read-only
                // root stays read-only.
                readOnly = readOnly || flag->as_bool();
            }
            if (const auto* flag = metadata.if_contains("default"); flag && flag->is_bool()) {
                calendar.isDefault = flag->as_bool();
            }
        }
    }
    if (const auto name = vdir::readSmallFile(collectionFd, "displayname", maximumMetadataBytes)) {
        auto checked =
            checkedText(foundation::trimWhitespace(*name), "displayname", TextLines::Single);
        if (checked && !checked->empty()) {
            calendar.title = *checked;
        } else {
            report("eventstore: the displayname of " + calendar.id +
                   " is not a line of text; the directory name is used.");
        }
    }
    if (const auto color = vdir::readSmallFile(collectionFd, "color", maximumMetadataBytes)) {
        const std::string trimmed = foundation::trimWhitespace(*color);
        if (isColor(trimmed)) {
            calendar.color = trimmed;
        }
    }
    // Asks about the directory rather than its files, because saving creates a temporary file and
    // then swaps or links names. AT_EACCESS tests the effective user, the one those calls run as.
    calendar.allowsContentModifications =
        !readOnly && ::faccessat(collectionFd, ".", W_OK, AT_EACCESS) == 0;
    return calendar;
}

std::vector<Calendar> VdirCollections::discover()
{
    std::vector<Calendar> calendars;
    for (const auto& root : m_roots) {
        auto rootFd = vdir::openDirectory(root.path);
        if (!rootFd) {
            report("eventstore: root \"" + root.name + "\" is skipped: " + rootFd.error().message);
            continue;
        }
        auto entries = vdir::listDirectory(rootFd->get());
        if (!entries) {
            report("eventstore: root \"" + root.name + "\" is skipped: " + entries.error().message);
            continue;
        }
        for (const auto& entry : *entries) {
            // Links are not followed when the entries are listed, so a link to a directory does
            // not count as one here.
            if (!entry.isDirectory || entry.name.front() == '.') {
                continue;
            }
            if (!isValidCollectionName(entry.name)) {
                report("eventstore: directory \"" + entry.name + "\" of root \"" + root.name +
                       "\" is skipped: its name cannot be used as an identifier.");
                continue;
            }
            auto collection = vdir::openSubdirectory(rootFd->get(), entry.name);
            if (!collection) {
                // The directory may have been removed or replaced by a link since it was listed;
                // it is left out without a log line.
                continue;
            }
            if (auto calendar = describe(root, entry.name, collection->get())) {
                calendars.push_back(std::move(*calendar));
            }
        }
    }
    // Only the first collection marked as default counts for each kind.
    bool seenDefault[2] = {false, false};
    // Walks in listing order, so a mark in an earlier root beats one in a later root: two marked
    // event calendars end as true and false. The enum value indexes seenDefault, so a further
    // entity type would need a larger array.
    for (auto& calendar : calendars) {
        const auto kind = static_cast<std::size_t>(calendar.entityType);
        if (calendar.isDefault) {
            calendar.isDefault = !seenDefault[kind];
            seenDefault[kind] = true;
        }
    }
    return calendars;
}

// Every failure gives the same error, whether the root is not configured, cannot be opened or
// lacks the directory, so callers cannot tell these apart.
Result<VdirCollections::Opened> VdirCollections::open(const CalendarId& id)
{
    const RootConfiguration* configured = root(id.root);
    if (configured == nullptr) {
        return notFound();
    }
    auto rootFd = vdir::openDirectory(configured->path);
    if (!rootFd) {
        return notFound();
    }
    auto collection = vdir::openSubdirectory(rootFd->get(), id.collection);
    if (!collection) {
        return notFound();
    }
    auto calendar = describe(*configured, id.collection, collection->get());
    if (!calendar) {
        return notFound();
    }
    // Hands the open descriptor to the caller, whose file operations then stay on the directory
    // described here even if its name changes.
    return Opened{std::move(*calendar), std::move(*collection)};
}

} // namespace quorvel::eventstore
