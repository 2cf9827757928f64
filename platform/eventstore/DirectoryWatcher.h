#pragma once

// Change notification for collection directories, over Linux's inotify: which names in a
// watched directory were created, removed, renamed, written or had their attributes changed,
// and when the directory itself went away. Notifications are read on demand and never block;
// the kernel queues them the moment a change is made, so a change another program has finished
// is among the notifications read after it.
//
// Limits: a file system that changes without going through this kernel (a network or FUSE
// file system changed elsewhere) is not watched (isWatchable); a file with several names is
// only reported when it is changed through the watched directory.
//
// Thread safety: not thread-safe; the store uses it from its one serial executor.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Result.h"
#include "foundation/UniqueFd.h"

namespace quorvel::eventstore {

class DirectoryWatcher final
{
public:
    // "io_failed" when the system gives no notification queue (its limit of queues reached).
    static foundation::Result<DirectoryWatcher> create();

    // Whether changes to the open directory are notified: false for file systems that other
    // machines or user-space servers may change behind the kernel's back.
    static bool isWatchable(int directoryFd);

    // Starts watching the open directory; returns the watch's number. Watching the same
    // directory twice gives the same number. "io_failed" when the watch cannot be added (the
    // limit of watches reached, /proc not mounted).
    foundation::Result<int> add(int directoryFd);
    void remove(int watch);

    enum class Change
    {
        Content,  // `name` was written or its attributes changed
        Name,     // `name` appeared or disappeared (created, removed, renamed in or out)
        Gone,     // the directory itself was removed, moved or unmounted
        Ended,    // the watch ended (after Gone, or after remove())
        Overflow, // the queue overflowed: changes were lost (`watch` is -1)
    };
    struct Notification
    {
        int watch = -1;
        Change change = Change::Content;
        std::string name; // empty for the directory itself
    };

    // Every notification queued since the last call, in order; empty when there is none.
    std::vector<Notification> pending();

private:
    explicit DirectoryWatcher(UniqueFd fd) : m_fd(std::move(fd)) {}

    UniqueFd m_fd;
};

} // namespace quorvel::eventstore
