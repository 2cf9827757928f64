#pragma once

// The app's user defaults: a small store of JSON values under exact keys. Keys are compared as
// bytes and never split into groups (a key may hold "/" or "."), which is why this is not
// QSettings. A store opened on a file reads it once and rewrites it atomically after every change;
// an in-memory store serves tests.
//
// Threads: main thread only. Never store secrets here.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "foundation/Result.h"

namespace quorvel::app::platform {

class UserDefaults final
{
public:
    // Empty, kept in memory only.
    UserDefaults() = default;

    // Backed by the file, whose directory is created private (0700) on the first write. A missing
    // file reads as empty; a file that is not a JSON object also reads as empty and is replaced
    // by the first write.
    static UserDefaults open(std::filesystem::path file);

    const boost::json::value* value(std::string_view key) const;
    // The text under the key; nothing when absent or not a text.
    std::optional<std::string> string(std::string_view key) const;
    // The Boolean under the key; nothing when absent or not a Boolean.
    std::optional<bool> boolean(std::string_view key) const;

    // Stores the value; on a file-backed store fails with the file's "io_error" or
    // "insecure_directory" (the value is kept in memory all the same).
    foundation::Result<void> setValue(std::string_view key, boost::json::value value);
    foundation::Result<void> remove(std::string_view key);

    const boost::json::object& values() const { return m_values; }

private:
    foundation::Result<void> save() const;

    std::optional<std::filesystem::path> m_file;
    boost::json::object m_values;
};

} // namespace quorvel::app::platform
