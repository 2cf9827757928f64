#pragma once

// File operations on vdir collections, always relative to an open directory so that a name is
// resolved exactly once, and never through a symbolic link unless a reader asks to follow one
// (an item file may be a link to a file elsewhere, which the other calendar programs read too;
// nothing is ever written through one). Every descriptor is close-on-exec.
//
// Error codes: "not_found", "not_regular_file" (a link, directory, FIFO …), "broken_link" (a
// link followed to nothing readable: dangling, a loop, not a regular file), "file_too_large",
// "item_changed" (the file is not the version the caller read), "item_exists", "io_failed"
// (nothing was changed), "version_kept_aside" (a replacement took the name, and another
// program's newer version could not be put back: it was kept under the name the message gives).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Result.h"
#include "foundation/UniqueFd.h"
#include "platform/eventstore/StoreTypes.h"

namespace quorvel::eventstore::vdir {

// A directory the user named (a configured root): links are followed, it must be a directory.
foundation::Result<UniqueFd> openDirectory(const std::filesystem::path& path);

// A directory inside an open one, refused when it is a link.
foundation::Result<UniqueFd> openSubdirectory(int directoryFd, const std::string& name);

struct DirectoryEntry
{
    std::string name;
    bool isDirectory = false;
    bool isRegularFile = false; // links are neither
    bool isLink = false;
};

// The entries, sorted by name, without "." and "..".
foundation::Result<std::vector<DirectoryEntry>> listDirectory(int directoryFd);

// Whether a name of the directory leads through symbolic links.
enum class Links
{
    Refuse,
    Follow, // to the regular file the link names
};

// The version of a regular file; nothing when it is missing or not a regular file.
std::optional<ItemVersion> statFile(int directoryFd, const std::string& name,
                                    Links links = Links::Refuse);

// The version of an open directory: its modification time changes whenever a name in it is
// added, removed or renamed (not when a file in it is rewritten in place).
std::optional<ItemVersion> statDirectory(int directoryFd);

struct FileContents
{
    std::string bytes;
    ItemVersion version;
    std::uint64_t links = 1;  // names the file has (hard links)
    bool throughLink = false; // the name is a symbolic link to the file (Links::Follow)
};

// The whole file, at most maximumBytes. A file that changes while it is read is read again.
foundation::Result<FileContents> readFile(int directoryFd, const std::string& name,
                                          std::size_t maximumBytes, Links links = Links::Refuse);

// A small text file (displayname, color, metadata); nothing when missing, unreadable or longer
// than maximumBytes.
std::optional<std::string> readSmallFile(int directoryFd, const std::string& name,
                                         std::size_t maximumBytes);

// A change that has taken effect: the new version of a written file (or the version of a removed
// one), and, when the directory could not be synced afterwards, why. The change is then visible
// to every reader but might not survive a crash; it is not undone, and it is not a failure, so
// that nobody repeats a change that has already been made.
struct FileChange
{
    ItemVersion version;
    std::optional<foundation::Error> unsynced;
};

// What the caller read of a file it replaces or removes.
struct ExpectedFile
{
    ItemVersion version;
    std::string_view bytes;
};

// Writes the file atomically: a temporary file beside it, fsync, then into place, then fsync of
// the directory. A replaced file keeps its permission bits; a new one is created 0666 less the
// umask. When `expected` names what the file must still be, the temporary file swaps
// names with the old one (renameat2 RENAME_EXCHANGE) and what it displaced is compared again,
// version and bytes: a version another program wrote after the first comparison is put back and
// the answer is "item_changed". So no write by another program is overwritten, unless it
// rewrites the file in place through a descriptor it opened earlier; for the microseconds
// between the swap and the put-back, a reader sees the store's version instead of it. A file
// system that cannot swap names gets a plain rename right after the comparison. When `expected` is
// empty the file is linked into place (the name must be free). A failure up to that step leaves the
// old file (or the free name) as it was and no temporary file behind; "version_kept_aside" is
// the one exception. What a swap displaced is deleted only when it is exactly (full version) the
// file this process put in place, and putting a version back never replaces a file that took the
// name meanwhile.
foundation::Result<FileChange> writeFile(int directoryFd, const std::string& name,
                                         std::string_view bytes,
                                         const std::optional<ExpectedFile>& expected,
                                         const FileFaults& faults = {});

// Writes the file atomically as above, replacing whatever is there (state files the store alone
// writes).
foundation::Result<void> replaceFile(const std::filesystem::path& path, std::string_view bytes);

// Removes the file when it still is what the caller read, then fsyncs the directory. The file
// is moved aside under a temporary name and compared again (version and bytes) before it is
// deleted; a version another program wrote meanwhile goes back in place ("item_changed").
foundation::Result<FileChange> removeFile(int directoryFd, const std::string& name,
                                          const ExpectedFile& expected,
                                          const FileFaults& faults = {});

// How old a temporary file of the store's must be before removeStaleTemporaries takes it: a
// save lasts well under a second, so one this old was left by a crash or an abandoned save.
inline constexpr std::chrono::minutes staleTemporaryAge{10};

// Removes the store's own temporary files (the names writeFile and removeFile give them) that
// are older than staleTemporaryAge, and nothing else; the number removed.
std::size_t removeStaleTemporaries(int directoryFd, std::chrono::system_clock::time_point now);

// mkdir with mode 0700; succeeds when the directory already exists (not a link) and is ours.
foundation::Result<void> ensurePrivateDirectory(const std::filesystem::path& path);

} // namespace quorvel::eventstore::vdir
