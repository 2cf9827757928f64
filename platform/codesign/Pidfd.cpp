#include "platform/codesign/Pidfd.h"

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quorvel::codesign {
namespace {

using foundation::Error;
using foundation::Result;

Error unavailable(std::string message)
{
    return Error{"code_unavailable", std::move(message)};
}

} // namespace

Result<int> openPidfd(pid_t pid)
{
    if (pid <= 0) {
        return unavailable("No process has the identifier " + std::to_string(pid) + ".");
    }
    // pidfd_open always returns a close-on-exec descriptor.
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) {
        return unavailable("The process " + std::to_string(pid) + " is not running.");
    }
    return static_cast<int>(fd);
}

Result<pid_t> pidfdProcessIdentifier(int fd)
{
    if (fd < 0) {
        return unavailable("The process handle is not valid.");
    }
    const std::string path = "/proc/self/fdinfo/" + std::to_string(fd);
    const int info = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (info < 0) {
        return unavailable("The process handle is not valid.");
    }
    std::string text;
    char buffer[1024];
    for (;;) {
        const ssize_t count = ::read(info, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0 || text.size() > 16 * 1024) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(info);

    // Only pidfds carry a "Pid:" line; -1 means the process is gone and 0 that it lives in a
    // pid namespace we cannot see.
    const std::size_t line = text.find("\nPid:\t");
    if (line == std::string::npos) {
        return unavailable("The process handle is not a pidfd.");
    }
    const char* begin = text.data() + line + 6;
    const char* end = text.data() + text.size();
    int pid = 0;
    const auto [next, error] = std::from_chars(begin, end, pid);
    if (error != std::errc() || next == end || *next != '\n' || pid <= 0) {
        return unavailable("The process is not running.");
    }
    return static_cast<pid_t>(pid);
}

bool isPidfdProcessRunning(int fd)
{
    // A pidfd becomes readable when its process exits, before it is reaped; the signal-0 probe
    // catches handles that are not pidfds at all.
    struct pollfd entry
    {
        fd, POLLIN, 0
    };
    int ready = 0;
    do {
        ready = ::poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready != 0) {
        return false;
    }
    // EPERM still proves the process exists; only a process of another user gives it.
    return ::syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0) == 0 || errno == EPERM;
}

} // namespace quorvel::codesign
