#include "platform/eventstore/VdirFiles.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/Crypto.h"

namespace quorvel::eventstore::vdir {

using foundation::Error;
using foundation::Result;

namespace {

Error ioError(std::string_view what, const std::string& name, int error)
{
    return Error{"io_failed",
                 std::string(what) + " \"" + name + "\" failed: " + std::strerror(error) + "."};
}

ItemVersion versionOf(const struct stat& status)
{
    return ItemVersion{
        static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
        static_cast<std::int64_t>(status.st_size),
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}

Result<void> writeAll(int fd, std::string_view bytes, const std::string& name)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ioError("Writing", name, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Result<std::string> temporaryName(const std::string& name)
{
    auto random = foundation::secureRandomBytes(8);
    if (!random) {
        return random.error();
    }
    // A leading dot keeps the temporary file out of every listing (ours and other vdir tools').
    return "." + name + "." + foundation::hexEncode(*random) + ".tmp";
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Whether `name` has the form temporaryName() gives: "." + a name + "." + 16 hex digits +
// ".tmp". Nothing else in a collection is ever removed as a temporary file.
bool isTemporaryName(std::string_view name)
{
    constexpr std::string_view suffix = ".tmp";
    constexpr std::size_t randomDigits = 16;
    if (name.size() < 1 + 1 + 1 + randomDigits + suffix.size() || name.front() != '.' ||
        name.substr(name.size() - suffix.size()) != suffix) {
        return false;
    }
    const std::string_view random =
        name.substr(name.size() - suffix.size() - randomDigits, randomDigits);
    return name[name.size() - suffix.size() - randomDigits - 1] == '.' &&
           std::all_of(random.begin(), random.end(), isHexDigit);
}

Result<void> syncDirectory(int directoryFd)
{
    if (::fsync(directoryFd) != 0 && errno != EINVAL) {
        return ioError("Syncing the directory of", "collection", errno);
    }
    return {};
}

int injected(const FileFaults& faults, FileStep step, const std::string& name)
{
    return faults ? faults(step, name) : 0;
}

// The directory sync after a change that has already taken effect: its failure is reported
// beside the change, never instead of it.
std::optional<Error> syncAfterChange(int directoryFd, const std::string& name,
                                     const FileFaults& faults)
{
    if (const int fault = injected(faults, FileStep::SyncDirectory, name)) {
        return ioError("Syncing the directory of", name, fault);
    }
    if (::fsync(directoryFd) != 0 && errno != EINVAL) {
        return ioError("Syncing the directory of", name, errno);
    }
    return std::nullopt;
}

Error changedError(const std::string& name)
{
    return Error{"item_changed", "\"" + name + "\" was changed or removed since it was read."};
}

// Swaps two names of the directory in one step; an errno when it cannot.
int swapNames(int directoryFd, const std::string& a, const std::string& b)
{
    if (::renameat2(directoryFd, a.c_str(), directoryFd, b.c_str(), RENAME_EXCHANGE) != 0) {
        return errno;
    }
    return 0;
}

// File systems that cannot swap names say so with one of these.
bool cannotExchange(int error)
{
    return error == EINVAL || error == ENOSYS || error == ENOTSUP;
}

// Whether the file under `name` is the one the caller read. Its version alone can mislead: a
// file system stamps modification times with a coarse clock and reuses the inode numbers of
// replaced files, so another program's new file of the same size can carry the old version.
bool isExpected(int directoryFd, const std::string& name, const ItemVersion& version,
                const ExpectedFile& expected)
{
    if (version != expected.version) {
        return false;
    }
    const auto contents = readFile(directoryFd, name, expected.bytes.size());
    return contents && contents->bytes == expected.bytes;
}

// After a swap found another program's version under `temporary` (it wrote the file between
// the comparison and the swap): puts that version back under `name`. Every swap moves what is
// under `name` to `temporary`; what comes back is deleted only when it is what this process put
// there last (its own file, or a version that a newer write by the other program has since
// replaced), so that no version the other program wrote last is ever deleted. Each further
// round needs another write landing between two system calls; after a few of them the
// temporary file is left in place rather than risk a loss.
Result<void> restoreDisplaced(int directoryFd, const std::string& temporary,
                              const std::string& name, ItemVersion placed,
                              std::optional<std::string_view> placedBytes, ItemVersion holding,
                              const FileFaults& faults)
{
    for (int round = 0; round < 8; ++round) {
        int error = injected(faults, FileStep::Restore, name);
        if (error == 0) {
            error = swapNames(directoryFd, temporary, name);
        }
        if (error == ENOENT) {
            // The other program removed the file since: its removal is the last word.
            ::unlinkat(directoryFd, temporary.c_str(), 0);
            return {};
        }
        if (error != 0) {
            // Whatever holds the name now may be newer than the version kept aside, so the
            // fallback only takes a free name (link refuses a taken one) and never replaces.
            if (::linkat(directoryFd, temporary.c_str(), directoryFd, name.c_str(), 0) == 0) {
                ::unlinkat(directoryFd, temporary.c_str(), 0);
                return {};
            }
            return Error{"version_kept_aside", "Another program's version of \"" + name +
                                                   "\" could not be put back; it was kept as \"" +
                                                   temporary + "\"."};
        }
        // Only the very version this process put there may go: another program can write that
        // file in place (same inode) between the swaps, and then it holds that program's text.
        const auto returned = statFile(directoryFd, temporary);
        if (!returned) {
            return {};
        }
        // A write within one tick of the file system's clock keeps size and mtime, so this
        // process's own file is compared by its bytes as well.
        if (*returned == placed &&
            (!placedBytes ||
             isExpected(directoryFd, temporary, *returned, ExpectedFile{placed, *placedBytes}))) {
            ::unlinkat(directoryFd, temporary.c_str(), 0);
            return {};
        }
        // A newer write replaced what was put back: it goes back in its turn.
        placed = holding;
        placedBytes.reset();
        holding = *returned;
    }
    return Error{"version_kept_aside", "\"" + name +
                                           "\" kept changing; another program's version of it " +
                                           "was kept as \"" + temporary + "\"."};
}

} // namespace

Result<UniqueFd> openDirectory(const std::filesystem::path& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.isValid()) {
        if (errno == ENOENT) {
            return Error{"not_found", "Directory \"" + path.string() + "\" does not exist."};
        }
        return ioError("Opening", path.string(), errno);
    }
    return fd;
}

Result<UniqueFd> openSubdirectory(int directoryFd, const std::string& name)
{
    UniqueFd fd(
        ::openat(directoryFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.isValid()) {
        if (errno == ENOENT) {
            return Error{"not_found", "Directory \"" + name + "\" does not exist."};
        }
        if (errno == ELOOP || errno == ENOTDIR) {
            return Error{"not_regular_file", "\"" + name + "\" is not a directory."};
        }
        return ioError("Opening", name, errno);
    }
    return fd;
}

Result<std::vector<DirectoryEntry>> listDirectory(int directoryFd)
{
    // fdopendir takes ownership of its descriptor, so it gets a fresh one of the same
    // directory (a dup would share the read position between listings).
    const int fd = ::openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return ioError("Opening", ".", errno);
    }
    DIR* directory = ::fdopendir(fd);
    if (directory == nullptr) {
        const int error = errno;
        ::close(fd);
        return ioError("Listing", ".", error);
    }
    std::vector<DirectoryEntry> entries;
    errno = 0;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        DirectoryEntry result{name, entry->d_type == DT_DIR, entry->d_type == DT_REG,
                              entry->d_type == DT_LNK};
        if (entry->d_type == DT_UNKNOWN) {
            struct stat status
            {
            };
            if (::fstatat(directoryFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
                result.isDirectory = S_ISDIR(status.st_mode);
                result.isRegularFile = S_ISREG(status.st_mode);
                result.isLink = S_ISLNK(status.st_mode);
            }
        }
        entries.push_back(std::move(result));
        errno = 0;
    }
    const int error = errno;
    ::closedir(directory);
    if (error != 0) {
        return ioError("Listing", ".", error);
    }
    std::sort(entries.begin(), entries.end(),
              [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
    return entries;
}

std::optional<ItemVersion> statFile(int directoryFd, const std::string& name, Links links)
{
    struct stat status
    {
    };
    if (::fstatat(directoryFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    if (S_ISLNK(status.st_mode) && links == Links::Follow &&
        ::fstatat(directoryFd, name.c_str(), &status, 0) != 0) {
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    return versionOf(status);
}

std::optional<ItemVersion> statDirectory(int directoryFd)
{
    struct stat status
    {
    };
    if (::fstat(directoryFd, &status) != 0 || !S_ISDIR(status.st_mode)) {
        return std::nullopt;
    }
    return versionOf(status);
}

Result<FileContents> readFile(int directoryFd, const std::string& name, std::size_t maximumBytes,
                              Links links)
{
    // O_NONBLOCK: a FIFO planted in a collection must not hang the reader; it is refused below.
    constexpr int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    UniqueFd fd(::openat(directoryFd, name.c_str(), flags | O_NOFOLLOW));
    bool throughLink = false;
    if (!fd.isValid() && errno == ELOOP && links == Links::Follow) {
        throughLink = true;
        fd = UniqueFd(::openat(directoryFd, name.c_str(), flags));
        if (!fd.isValid()) {
            const int error = errno;
            struct stat status
            {
            };
            if (::fstatat(directoryFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
                return Error{"not_found", "File \"" + name + "\" does not exist."};
            }
            return Error{"broken_link", "\"" + name +
                                            "\" is a symbolic link to nothing readable (" +
                                            std::strerror(error) + ")."};
        }
    }
    if (!fd.isValid()) {
        if (errno == ENOENT) {
            return Error{"not_found", "File \"" + name + "\" does not exist."};
        }
        if (errno == ELOOP) {
            return Error{"not_regular_file", "\"" + name + "\" is a symbolic link."};
        }
        return ioError("Opening", name, errno);
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat before
        {
        };
        if (::fstat(fd.get(), &before) != 0) {
            return ioError("Reading", name, errno);
        }
        if (!S_ISREG(before.st_mode)) {
            if (throughLink) {
                return Error{"broken_link",
                             "\"" + name + "\" is a symbolic link to something other than a file."};
            }
            return Error{"not_regular_file", "\"" + name + "\" is not a regular file."};
        }
        if (before.st_size < 0 || static_cast<std::uint64_t>(before.st_size) > maximumBytes) {
            return Error{"file_too_large", "\"" + name + "\" is larger than " +
                                               std::to_string(maximumBytes) + " bytes."};
        }
        std::string bytes;
        bytes.resize(static_cast<std::size_t>(before.st_size) + 1);
        std::size_t total = 0;
        off_t offset = 0;
        bool tooLarge = false;
        while (true) {
            if (total == bytes.size()) {
                if (total > maximumBytes) {
                    tooLarge = true;
                    break;
                }
                bytes.resize(std::min(bytes.size() * 2, maximumBytes + 1));
            }
            const ssize_t count =
                ::pread(fd.get(), bytes.data() + total, bytes.size() - total, offset);
            if (count < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return ioError("Reading", name, errno);
            }
            if (count == 0) {
                break;
            }
            total += static_cast<std::size_t>(count);
            offset += count;
        }
        if (tooLarge || total > maximumBytes) {
            return Error{"file_too_large", "\"" + name + "\" is larger than " +
                                               std::to_string(maximumBytes) + " bytes."};
        }
        struct stat after
        {
        };
        if (::fstat(fd.get(), &after) != 0) {
            return ioError("Reading", name, errno);
        }
        const ItemVersion version = versionOf(after);
        if (version == versionOf(before) && static_cast<std::int64_t>(total) == after.st_size) {
            bytes.resize(total);
            return FileContents{std::move(bytes), version,
                                static_cast<std::uint64_t>(after.st_nlink), throughLink};
        }
    }
    return Error{"io_failed", "\"" + name + "\" kept changing while it was read."};
}

std::optional<std::string> readSmallFile(int directoryFd, const std::string& name,
                                         std::size_t maximumBytes)
{
    auto contents = readFile(directoryFd, name, maximumBytes);
    if (!contents) {
        return std::nullopt;
    }
    return std::move(contents->bytes);
}

Result<FileChange> writeFile(int directoryFd, const std::string& name, std::string_view bytes,
                             const std::optional<ExpectedFile>& expected, const FileFaults& faults)
{
    auto temporary = temporaryName(name);
    if (!temporary) {
        return temporary.error();
    }
    if (const int fault = injected(faults, FileStep::CreateTemporary, name)) {
        return ioError("Creating a temporary file for", name, fault);
    }
    // A replaced file keeps its permissions (a group reader or a sync service may rely on
    // them); a new one gets what the user's umask gives, as the other programs' files do.
    std::optional<mode_t> keptMode;
    if (expected) {
        struct stat existing
        {
        };
        if (::fstatat(directoryFd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(existing.st_mode)) {
            keptMode = existing.st_mode & 0777;
        }
    }
    UniqueFd fd(::openat(directoryFd, temporary->c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         keptMode ? 0600 : 0666));
    if (!fd.isValid()) {
        return ioError("Creating a temporary file for", name, errno);
    }
    const auto discard = [&] { ::unlinkat(directoryFd, temporary->c_str(), 0); };
    if (keptMode && ::fchmod(fd.get(), *keptMode) != 0) {
        const int error = errno;
        discard();
        return ioError("Writing", name, error);
    }
    if (const int fault = injected(faults, FileStep::WriteTemporary, name)) {
        discard();
        return ioError("Writing", name, fault);
    }
    if (auto written = writeAll(fd.get(), bytes, name); !written) {
        discard();
        return written.error();
    }
    const int syncFault = injected(faults, FileStep::SyncTemporary, name);
    if (syncFault != 0 || ::fsync(fd.get()) != 0) {
        const int error = syncFault != 0 ? syncFault : errno;
        discard();
        return ioError("Syncing", name, error);
    }
    struct stat status
    {
    };
    if (::fstat(fd.get(), &status) != 0) {
        const int error = errno;
        discard();
        return ioError("Writing", name, error);
    }
    fd.reset();

    if (expected) {
        const auto current = statFile(directoryFd, name);
        if (!current || *current != expected->version) {
            discard();
            return changedError(name);
        }
        if (const int fault = injected(faults, FileStep::Replace, name)) {
            discard();
            return ioError("Replacing", name, fault);
        }
        // The comparison above and the replacement are two steps, and another program may
        // write the file in between. Swapping the names (rather than renaming over the file)
        // keeps whatever the replacement displaced, so it is compared again and, when it is
        // not the version the caller read, put back.
        const int swapped = swapNames(directoryFd, *temporary, name);
        if (cannotExchange(swapped)) {
            // Without swaps the rename right after the comparison is as close as it gets.
            if (::renameat(directoryFd, temporary->c_str(), directoryFd, name.c_str()) != 0) {
                const int error = errno;
                discard();
                return ioError("Replacing", name, error);
            }
        } else if (swapped == ENOENT) {
            discard();
            return changedError(name);
        } else if (swapped != 0) {
            discard();
            return ioError("Replacing", name, swapped);
        } else {
            const auto displaced = statFile(directoryFd, *temporary);
            if (!displaced || !isExpected(directoryFd, *temporary, *displaced, *expected)) {
                if (auto restored =
                        restoreDisplaced(directoryFd, *temporary, name, versionOf(status), bytes,
                                         displaced.value_or(ItemVersion{}), faults);
                    !restored) {
                    return restored.error();
                }
                return changedError(name);
            }
            discard();
        }
    } else {
        // link() refuses an existing name, which makes creation a no-clobber operation on every
        // file system (renameat2's RENAME_NOREPLACE is not supported everywhere).
        const int replaceFault = injected(faults, FileStep::Replace, name);
        if (replaceFault != 0 ||
            ::linkat(directoryFd, temporary->c_str(), directoryFd, name.c_str(), 0) != 0) {
            const int error = replaceFault != 0 ? replaceFault : errno;
            discard();
            if (error == EEXIST) {
                return Error{"item_exists", "\"" + name + "\" already exists."};
            }
            return ioError("Creating", name, error);
        }
        discard();
    }
    // From here on the new file is what every reader sees: the write has happened.
    return FileChange{versionOf(status), syncAfterChange(directoryFd, name, faults)};
}

Result<void> replaceFile(const std::filesystem::path& path, std::string_view bytes)
{
    auto directory = openDirectory(path.parent_path());
    if (!directory) {
        return directory.error();
    }
    const std::string name = path.filename().string();
    auto temporary = temporaryName(name);
    if (!temporary) {
        return temporary.error();
    }
    UniqueFd fd(::openat(directory->get(), temporary->c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.isValid()) {
        return ioError("Creating a temporary file for", name, errno);
    }
    auto written = writeAll(fd.get(), bytes, name);
    if (written && ::fsync(fd.get()) != 0) {
        written = ioError("Syncing", name, errno);
    }
    fd.reset();
    if (written &&
        ::renameat(directory->get(), temporary->c_str(), directory->get(), name.c_str()) != 0) {
        written = ioError("Replacing", name, errno);
    }
    if (!written) {
        ::unlinkat(directory->get(), temporary->c_str(), 0);
        return written;
    }
    return syncDirectory(directory->get());
}

Result<FileChange> removeFile(int directoryFd, const std::string& name,
                              const ExpectedFile& expected, const FileFaults& faults)
{
    const auto current = statFile(directoryFd, name);
    if (!current || *current != expected.version) {
        return changedError(name);
    }
    if (const int fault = injected(faults, FileStep::Remove, name)) {
        return ioError("Removing", name, fault);
    }
    auto temporary = temporaryName(name);
    if (!temporary) {
        return temporary.error();
    }
    // Moved aside first, so that what is removed is compared again: a version another program
    // wrote since the comparison above goes back in place.
    if (::renameat(directoryFd, name.c_str(), directoryFd, temporary->c_str()) != 0) {
        if (errno == ENOENT) {
            return changedError(name);
        }
        return ioError("Removing", name, errno);
    }
    const auto removed = statFile(directoryFd, *temporary);
    if (!removed || !isExpected(directoryFd, *temporary, *removed, expected)) {
        // link() leaves a newer file that took the name meanwhile in place; the version moved
        // aside is then older than it, and goes.
        if (::linkat(directoryFd, temporary->c_str(), directoryFd, name.c_str(), 0) == 0 ||
            errno == EEXIST) {
            ::unlinkat(directoryFd, temporary->c_str(), 0);
        } else if (::renameat(directoryFd, temporary->c_str(), directoryFd, name.c_str()) != 0) {
            return Error{"version_kept_aside", "Another program's version of \"" + name +
                                                   "\" could not be put back; it was kept as \"" +
                                                   *temporary + "\"."};
        }
        return changedError(name);
    }
    if (::unlinkat(directoryFd, temporary->c_str(), 0) != 0) {
        const int error = errno;
        ::renameat(directoryFd, temporary->c_str(), directoryFd, name.c_str());
        return ioError("Removing", name, error);
    }
    return FileChange{*current, syncAfterChange(directoryFd, name, faults)};
}

std::size_t removeStaleTemporaries(int directoryFd, std::chrono::system_clock::time_point now)
{
    auto entries = listDirectory(directoryFd);
    if (!entries) {
        return 0;
    }
    std::size_t removed = 0;
    for (const auto& entry : *entries) {
        if (!isTemporaryName(entry.name)) {
            continue;
        }
        struct stat status
        {
        };
        if (::fstatat(directoryFd, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode)) {
            continue;
        }
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(status.st_mtim.tv_sec) +
                std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
        if (now - modified < staleTemporaryAge) {
            continue; // a save of another store over the same collection may be using it
        }
        if (::unlinkat(directoryFd, entry.name.c_str(), 0) == 0) {
            ++removed;
        }
    }
    return removed;
}

Result<void> ensurePrivateDirectory(const std::filesystem::path& path)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return ioError("Creating", path.string(), errno);
    }
    struct stat status
    {
    };
    if (::lstat(path.c_str(), &status) != 0) {
        return ioError("Checking", path.string(), errno);
    }
    if (!S_ISDIR(status.st_mode)) {
        return Error{"not_regular_file", "\"" + path.string() + "\" is not a directory."};
    }
    if (status.st_uid != ::geteuid()) {
        return Error{"io_failed", "\"" + path.string() + "\" belongs to another user."};
    }
    return {};
}

} // namespace quorvel::eventstore::vdir
