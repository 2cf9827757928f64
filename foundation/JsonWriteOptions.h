#pragma once

// How our JSON writer (Json.h) lays out a document, apart from the writer, so that types that
// only pass the options on need not include Boost.JSON.

namespace quorvel::foundation {

struct JsonWriteOptions
{
    bool sortedKeys = false;  // object members in ascending UTF-8 byte order at every level
    bool escapeSlash = false; // write "/" as "\/"
    bool pretty = false;      // two-space indent, one member or element per line, "key" : value
};

// The layout the screens use to show JSON to people.
inline constexpr JsonWriteOptions prettyJson{
    .sortedKeys = true, .escapeSlash = false, .pretty = true};

} // namespace quorvel::foundation
