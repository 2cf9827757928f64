#pragma once

// The app's user defaults: a small store of JSON values under exact keys. Keys are compared as
// bytes and never split into groups (a key may hold "/" or "."), which is why this is not
// QSettings. A store opened on a file reads it once and rewrites it atomically after every change;
// an in-memory store serves tests.
//
// The rewrite (which waits for the disk) runs on a writer thread of the store, so a change costs
// the caller no more than encoding the values: a read sees the change at once, the file follows
// in the order of the changes, a change made while an earlier one still waits for the writer
// replaces it (each write holds every value), and flush() or the destructor wait for the last one.
//
// Threads: one thread at a time (the app's main thread); the writer thread only writes the file
// and never touches the values. Never store secrets here.

#include <filesystem>
#include <functional>
#include <memory>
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
    // Replaces the file with the bytes; by default atomically, with the file and its directory
    // synced. Tests pass one that records or holds the writes. Called on the writer thread.
    using FileWriter = std::function<foundation::Result<void>(const std::filesystem::path& file,
                                                              std::string_view bytes)>;

    // Empty, kept in memory only.
    UserDefaults();
    // A copy holds the same values and file and writes with a writer of its own; as with any two
    // stores on one file, the last write wins.
    UserDefaults(const UserDefaults& other);
    UserDefaults& operator=(const UserDefaults& other);
    UserDefaults(UserDefaults&&) noexcept;
    UserDefaults& operator=(UserDefaults&&) noexcept;
    // Waits for the last write.
    ~UserDefaults();

    // Backed by the file, whose directory is created private (0700) on the first write. A missing
    // file reads as empty; a file that is not a JSON object also reads as empty and is replaced
    // by the first write.
    static UserDefaults open(std::filesystem::path file, FileWriter writer = {});

    const boost::json::value* value(std::string_view key) const;
    // The text under the key; nothing when absent or not a text.
    std::optional<std::string> string(std::string_view key) const;
    // The Boolean under the key; nothing when absent or not a Boolean.
    std::optional<bool> boolean(std::string_view key) const;

    // Stores the value, which reads back at once, and queues the file's rewrite. On a file-backed
    // store fails with the directory's "io_error" or "insecure_directory", when nothing is queued
    // (the value is kept in memory all the same); the write's own outcome is flush()'s.
    foundation::Result<void> setValue(std::string_view key, boost::json::value value);
    foundation::Result<void> remove(std::string_view key);

    // Waits until every queued write has reached the file and gives the outcome of the last one
    // ("io_error" when it failed); success when nothing was ever written.
    foundation::Result<void> flush();

    const boost::json::object& values() const { return m_values; }

private:
    class Writer;

    foundation::Result<void> save();

    std::optional<std::filesystem::path> m_file;
    FileWriter m_fileWriter;
    boost::json::object m_values;
    // Made on the first write.
    std::unique_ptr<Writer> m_writer;
};

} // namespace quorvel::app::platform
