#pragma once

// Identifiers of collections and items, and the names they are made of. An identifier is only
// ever turned into a path after it has passed these checks: each name is a single directory
// entry that cannot climb out of its directory (no "/", no leading ".", so neither "." nor
// "..") and carries no control character; a collection name or file name found on disk that
// fails them is skipped, so every identifier the store hands out parses back.
//
//   calendar id  "<root name>/<collection directory>"          e.g. "local/reminders"
//   item id      "<calendar id>/<file name>"                    e.g. "local/reminders/A1B2.ics"

#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/Result.h"

namespace quorvel::eventstore {

// Every identifier the store issues fits the bounds its callers apply to identifiers.
inline constexpr std::size_t maximumRootNameBytes = 32;
inline constexpr std::size_t maximumCollectionNameBytes = 128;
inline constexpr std::size_t maximumFileNameBytes = 255;
inline constexpr std::size_t maximumIdentifierBytes = 512;

// [a-z0-9][a-z0-9_-]*, at most 32 bytes.
bool isValidRootName(std::string_view name);

// UTF-8 without control characters, "/" or "\", not starting with "." and without white space
// at either end; 1 to 128 bytes.
bool isValidCollectionName(std::string_view name);

// As a collection name, 1 to 255 bytes, ending in ".ics".
bool isValidItemFileName(std::string_view name);

struct CalendarId
{
    std::string root;
    std::string collection;

    std::string text() const { return root + "/" + collection; }

    // "invalid_identifier" for anything that is not exactly two valid names.
    static foundation::Result<CalendarId> parse(std::string_view text);
};

struct ItemId
{
    CalendarId calendar;
    std::string fileName;

    std::string text() const { return calendar.text() + "/" + fileName; }

    // "invalid_identifier" for anything that is not exactly three valid names.
    static foundation::Result<ItemId> parse(std::string_view text);
};

} // namespace quorvel::eventstore
