/*
 * Wraps POSIX file calls so that the checks made on a file hold for the bytes then read or
 * written. Reads and writes each work on one open descriptor, which a small owner class closes on
 * every return path. The calls share no state, and a failed system call is turned into an Error
 * from the errno of that moment. Writing also depends on the secure random source in Crypto, which
 * supplies the temporary name.
 */
#include "foundation/Files.h"

#include "foundation/Crypto.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::foundation {
namespace {

Error ioError(const std::filesystem::path& path, int error)
{
    return {"io_error", path.string() + ": " + std::strerror(error)};
}

// Sole owner of an open descriptor. Copying is deleted because a second owner would close the same
// number again, by then possibly another open file.
class Descriptor final
{
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

Result<void> ensurePrivateDirectory(const std::filesystem::path& directory)
{
    std::error_code error;
    // exists() follows links, so a dangling link counts as missing; mkdir then answers EEXIST and
    // the lstat check below refuses it.
    if (!std::filesystem::exists(directory, error)) {
        const auto parent = directory.parent_path();
        if (!parent.empty() && parent != directory) {
            // Parents get default permissions, only the last component gets 0700. A failure here
            // is left for mkdir to report.
            std::filesystem::create_directories(parent, error);
        }
        if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
            return ioError(directory, errno);
        }
    }
    struct stat status
    {
    };
    if (::lstat(directory.c_str(), &status) != 0) {
        return ioError(directory, errno);
    }
    // 0022 selects the write bits of group and others: 0755 passes, 0775 is refused.
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 0022) != 0) {
        return Error{"insecure_directory",
                     directory.string() +
                         " is not a private directory of this user (a link, another owner, or "
                         "writable by others)."};
    }
    return {};
}

Result<std::string> readFileLimited(const std::filesystem::path& path, std::size_t maximumBytes)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) {
            return Error{"not_found", path.string() + " does not exist."};
        }
        return ioError(path, errno);
    }
    Descriptor file(fd);
    struct stat status
    {
    };
    // Asking the open descriptor instead of the path means the file cannot be swapped between
    // check and read.
    if (::fstat(fd, &status) != 0) {
        return ioError(path, errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return Error{"io_error", path.string() + " is not a regular file."};
    }
    if (static_cast<std::size_t>(status.st_size) > maximumBytes) {
        return Error{"too_large",
                     path.string() + " is larger than " + std::to_string(maximumBytes) + " bytes."};
    }
    std::string bytes;
    // The size is fixed here, so bytes appended by another process meanwhile are not read and the
    // limit still holds.
    bytes.resize(static_cast<std::size_t>(status.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return ioError(path, errno);
        }
        if (count == 0) {
            break; // the file shrank while it was read
        }
        done += std::size_t(count);
    }
    bytes.resize(done);
    return bytes;
}

Result<void> writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                 mode_t mode)
{
    auto random = secureRandomBytes(8);
    if (!random) {
        return random.error();
    }
    // The temporary file must share the target's directory, since rename cannot cross file
    // systems.
    const auto directory =
        path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    const auto temporary =
        directory / ("." + path.filename().string() + "." + hexEncode(*random) + ".tmp");
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        return ioError(temporary, errno);
    }
    {
        Descriptor file(fd);
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count < 0) {
                // Saved first because unlink may overwrite errno.
                const int reason = errno;
                ::unlink(temporary.c_str());
                return ioError(temporary, reason);
            }
            done += std::size_t(count);
        }
        // The umask may have removed bits from the mode given to open, so it is set again. The
        // fsync must precede the rename, or a crash could leave the final name on incomplete
        // content.
        if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
            const int reason = errno;
            ::unlink(temporary.c_str());
            return ioError(temporary, reason);
        }
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int reason = errno;
        ::unlink(temporary.c_str());
        return ioError(path, reason);
    }
    // Best effort: the new content is already in place, so a failure here is not reported.
    const int directoryFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd >= 0) {
        Descriptor handle(directoryFd);
        ::fsync(directoryFd);
    }
    return {};
}

std::filesystem::path userDataDirectory()
{
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') {
        return data;
    }
    const char* home = std::getenv("HOME");
    // Without an absolute HOME the password database decides, and "/" is the last resort.
    if (!home || home[0] != '/') {
        const passwd* entry = ::getpwuid(::geteuid());
        home = entry && entry->pw_dir ? entry->pw_dir : "/";
    }
    return std::filesystem::path(home) / ".local" / "share";
}

} // namespace quorvel::foundation
