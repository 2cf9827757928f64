#include "platform/eventstore/DirectoryWatcher.h"

#include <array>
#include <cerrno>
#include <cstring>

#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace quorvel::eventstore {

using foundation::Error;
using foundation::Result;

namespace {

// Writes in place (IN_MODIFY) as well as closed writes: a program that keeps a file open while
// it writes is noticed at its first write, as a check of the file's mtime would notice it.
constexpr std::uint32_t watchedChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                         IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF |
                                         IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// Network, cluster and user-space file systems: the kernel here does not see every change.
constexpr std::array<std::uint64_t, 14> unwatchedFileSystems = {
    0x6969,     // NFS
    0x517b,     // SMB
    0xff534d42, // CIFS
    0xfe534d42, // SMB2
    0x65735546, // FUSE (sshfs, gvfs, rclone …)
    0x01021997, // 9P
    0x00c36400, // Ceph
    0x5346414f, // AFS
    0x6b414653, // kAFS
    0x73757245, // Coda
    0x0000564c, // NCP
    0x7461636f, // OCFS2
    0x01161970, // GFS2
    0x0bd00bd0, // Lustre
};

Error watchError(int error)
{
    return Error{"io_failed",
                 std::string("Watching for changes failed: ") + std::strerror(error) + "."};
}

} // namespace

Result<DirectoryWatcher> DirectoryWatcher::create()
{
    UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd.isValid()) {
        return watchError(errno);
    }
    return DirectoryWatcher(std::move(fd));
}

bool DirectoryWatcher::isWatchable(int directoryFd)
{
    struct statfs status
    {
    };
    if (::fstatfs(directoryFd, &status) != 0) {
        return false;
    }
    const auto type = static_cast<std::uint64_t>(static_cast<std::uint32_t>(status.f_type));
    for (const auto unwatched : unwatchedFileSystems) {
        if (type == unwatched) {
            return false;
        }
    }
    return true;
}

Result<int> DirectoryWatcher::add(int directoryFd)
{
    // Through the descriptor, not the path: the watch is on the very directory that was opened
    // and checked, whatever happened to its path since.
    const std::string path = "/proc/self/fd/" + std::to_string(directoryFd);
    const int watch = ::inotify_add_watch(m_fd.get(), path.c_str(), watchedChanges);
    if (watch < 0) {
        return watchError(errno);
    }
    return watch;
}

void DirectoryWatcher::remove(int watch)
{
    // EINVAL when the kernel has already ended it (the directory was removed): nothing to do.
    (void)::inotify_rm_watch(m_fd.get(), watch);
}

std::vector<DirectoryWatcher::Notification> DirectoryWatcher::pending()
{
    std::vector<Notification> notifications;
    alignas(struct inotify_event) std::array<char, 64 * 1024> buffer;
    while (true) {
        const ssize_t count = ::read(m_fd.get(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            // EAGAIN: the queue is empty. Any other failure cannot lose a change silently
            // either: it is reported as an overflow, which makes every collection checked again.
            if (count < 0 && errno != EAGAIN) {
                notifications.push_back(Notification{-1, Change::Overflow, {}});
            }
            return notifications;
        }
        std::size_t offset = 0;
        while (offset + sizeof(struct inotify_event) <= static_cast<std::size_t>(count)) {
            struct inotify_event event;
            std::memcpy(&event, buffer.data() + offset, sizeof(event));
            const char* nameStart = buffer.data() + offset + sizeof(event);
            if (event.len > static_cast<std::size_t>(count) - offset - sizeof(event)) {
                // The kernel hands out whole events; were one cut, its change must not be lost.
                notifications.push_back(Notification{-1, Change::Overflow, {}});
                break;
            }
            offset += sizeof(event) + event.len;
            Notification notification;
            notification.watch = event.wd;
            if (event.len > 0) {
                notification.name.assign(nameStart, ::strnlen(nameStart, event.len));
            }
            if ((event.mask & IN_Q_OVERFLOW) != 0) {
                notification.change = Change::Overflow;
            } else if ((event.mask & IN_IGNORED) != 0) {
                notification.change = Change::Ended;
            } else if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
                notification.change = Change::Gone;
            } else if ((event.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) != 0) {
                notification.change = Change::Name;
            } else {
                notification.change = Change::Content;
            }
            notifications.push_back(std::move(notification));
        }
    }
}

} // namespace quorvel::eventstore
