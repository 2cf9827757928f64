/*
 * Replaces or creates whole files in one visible step, and reads files under a size limit and a
 * permission check. A write fills a temporary file beside the target, syncs and closes it, then
 * renames or links it into place and syncs the directory; a failure before that point removes the
 * temporary file and names the step. A read opens the file first and checks the open descriptor,
 * so the file that was checked is the file that is read.
 */
#include "AtomicFile.h"

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::tools {
namespace {

using foundation::Error;
using foundation::Result;

// Reads errno, so it must run before any cleanup call that could change it.
Error writeFailed(const std::filesystem::path& path, std::string_view step)
{
    return Error{"file_write_failed", "Could not write " + path.string() + " (" +
                                          std::string(step) + ": " + std::strerror(errno) + ")."};
}

bool writeAll(int fd, std::string_view bytes)
{
    // write may accept only part of the data: if 4 of 10 bytes are taken, the next round offers
    // the other 6. A count of zero is treated as failure, so the loop cannot spin.
    while (!bytes.empty()) {
        const ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

// The new name lives in the directory, not in the file, so it needs its own sync to survive a
// crash. The write does not fail if this step does.
void syncDirectory(const std::filesystem::path& directory)
{
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

Result<void> writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                 mode_t mode, Replace replace)
{
    // The temporary file shares the target's directory because rename and link cannot cross file
    // systems. A bare file name has no parent path, hence ".".
    const std::filesystem::path directory =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // For "out/leaf.json" this gives "out/.leaf.json.XXXXXX"; mkostemp fills in the X characters
    // in the buffer below.
    std::string pattern = (directory / ("." + path.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        return writeFailed(path, "create");
    }
    const std::string temporary(name.data());
    // Builds the error before close and unlink can overwrite errno. Valid only while fd is open,
    // so the steps after close do their own cleanup.
    auto abandon = [&](std::string_view step) {
        Error error = writeFailed(path, step);
        ::close(fd);
        ::unlink(temporary.c_str());
        return error;
    };
    // Sets the exact mode, which the process umask cannot reduce, before any content is written.
    if (::fchmod(fd, mode) != 0) {
        return abandon("chmod");
    }
    if (!writeAll(fd, bytes)) {
        return abandon("write");
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(fd) != 0) {
        return abandon("fsync");
    }
    if (::close(fd) != 0) {
        const Error error = writeFailed(path, "close");
        ::unlink(temporary.c_str());
        return error;
    }
    if (replace == Replace::allowed) {
        if (::rename(temporary.c_str(), path.c_str()) != 0) {
            const Error error = writeFailed(path, "rename");
            ::unlink(temporary.c_str());
            return error;
        }
    } else {
        // link fails with EEXIST if the target exists, so checking and creating are one step. The
        // error number is saved because unlink may change it.
        const int linked = ::link(temporary.c_str(), path.c_str());
        const int linkError = errno;
        ::unlink(temporary.c_str());
        if (linked != 0) {
            if (linkError == EEXIST) {
                return Error{"file_exists",
                             path.string() + " already exists; it is not overwritten."};
            }
            errno = linkError;
            return writeFailed(path, "link");
        }
    }
    syncDirectory(directory);
    return {};
}

Result<std::string> readSmallFile(const std::filesystem::path& path, std::size_t maximumSize,
                                  Privacy privacy)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the regular-file check
    // below then rejects it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return Error{"file_read_failed",
                     "Could not open " + path.string() + ": " + std::strerror(errno) + "."};
    }
    auto fail = [&](Error error) {
        ::close(fd);
        return error;
    };
    struct stat status
    {
    };
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return fail(Error{"file_read_failed", path.string() + " is not a regular file."});
    }
    // The mask covers all group and other bits: 0640 leaves 040 and is refused, 0600 leaves 0 and
    // passes.
    if (privacy == Privacy::ownerOnly && (status.st_mode & 077) != 0) {
        return fail(
            Error{"file_not_private",
                  path.string() + " holds a private key but others may access it; chmod 600 it."});
    }
    if (static_cast<std::size_t>(status.st_size) > maximumSize) {
        return fail(Error{"file_read_failed", path.string() + " is too large."});
    }
    // The spare byte detects a file that grew after fstat: with a limit of 10, an eleventh byte
    // read means it is too large.
    std::string bytes(maximumSize + 1, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t count = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return fail(Error{"file_read_failed", "Could not read " + path.string() + "."});
        }
        if (count == 0) {
            break;
        }
        filled += static_cast<std::size_t>(count);
    }
    ::close(fd);
    if (filled > maximumSize) {
        return Error{"file_read_failed", path.string() + " is too large."};
    }
    bytes.resize(filled);
    return bytes;
}

} // namespace quorvel::tools
