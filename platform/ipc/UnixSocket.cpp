/*
 * Wraps the Linux calls for Unix stream sockets: making, connecting, listening and accepting,
 * moving bytes, and finding out which process is at the other end. A client takes a socket from
 * makeStreamSocket to connectSocket; a service gets its listener from listenOn, takes connections
 * with acceptConnection and identifies the peer with acceptedPeer. Credentials that come with
 * received bytes leave receiveSome, possibly without a pidfd, and completePeerPidfd then opens one
 * from the pid while the connection is still up. Nothing is kept between calls but the descriptors
 * and their socket options.
 */
#include "platform/ipc/UnixSocket.h"

#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

// Older C library headers lack the pidfd socket options of Linux 6.5; the kernel answers
// ENOPROTOOPT where it lacks them, and the code falls back to pidfd_open.
#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif
#ifndef SCM_PIDFD
#define SCM_PIDFD 0x04
#endif

namespace quorvel::ipc {

namespace {

bool fillAddress(const std::filesystem::path& path, sockaddr_un& address)
{
    const std::string& text = path.native();
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    // The path must leave room for a final zero: with Linux's 108-byte sun_path, 107 characters
    // fit and 108 are refused. An empty path would name an abstract socket instead of a file.
    if (text.empty() || text.size() >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, text.data(), text.size());
    return true;
}

Error systemError(const char* code, const char* what, int error)
{
    return Error{code, std::string(what) + ": " + std::strerror(error)};
}

// An ended peer has closed its end; see the header on why this bounds pid reuse.
bool peerHungUp(int socketFd)
{
    pollfd entry{};
    entry.fd = socketFd;
    entry.events = POLLRDHUP;
    // A zero timeout only looks at the present state. If even that fails, the peer counts as gone,
    // so an unchecked pid is not accepted.
    if (::poll(&entry, 1, 0) < 0) {
        return true;
    }
    return (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

} // namespace

// A Unix stream socket queues at most its sender's buffer: with the default (about 200 KiB) a
// message of 16 MiB takes some eighty wake-ups of each side. The system caps the size asked
// for (net.core.wmem_max); failure only costs speed.
void enlargeSendBuffer(int fd)
{
    const int bytes = 4 * 1024 * 1024;
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
}

Result<UniqueFd> makeStreamSocket()
{
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        return systemError("socket_failed", "Could not create a socket", errno);
    }
    enlargeSendBuffer(fd.get());
    return fd;
}

// Returns 0 or the errno value, not an Error, because the launcher decides by it: ENOENT and
// ECONNREFUSED lead to a launch, EAGAIN (a full backlog on a non-blocking socket) to waiting in
// turn.
int connectSocket(int fd, const std::filesystem::path& path)
{
    sockaddr_un address{};
    if (!fillAddress(path, address)) {
        return ENAMETOOLONG;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        return 0;
    }
    return errno;
}

Result<UniqueFd> listenOn(const std::filesystem::path& path, int backlog)
{
    sockaddr_un address{};
    if (!fillAddress(path, address)) {
        return Error{"listen_failed", "The socket path is too long: " + path.string()};
    }
    auto fd = makeStreamSocket();
    if (!fd) {
        return fd.error();
    }
    // A failed bind leaves the path alone, since what is there was not made by this call; once
    // bind succeeds the socket file is ours, so a failed listen removes it.
    if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return systemError("listen_failed", "Could not bind the service socket", errno);
    }
    if (::listen(fd->get(), backlog) != 0) {
        // Saved first, as unlink may overwrite errno.
        const int error = errno;
        ::unlink(path.c_str());
        return systemError("listen_failed", "Could not listen on the service socket", error);
    }
    return std::move(*fd);
}

// Returns the new descriptor or a negative errno, such as -EAGAIN when no client waits. Linux does
// not pass the listener's non-blocking and close-on-exec flags on to accepted sockets, so they are
// asked for again.
int acceptConnection(int listeningFd)
{
    const int fd = ::accept4(listeningFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    return fd < 0 ? -errno : fd;
}

Result<PeerCredentials> acceptedPeer(int fd)
{
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof(credentials)) {
        return systemError("peer_unidentified", "Could not read the peer's credentials", errno);
    }
    // A peer in a pid namespace we cannot see has no pid here, and nothing to check it by.
    if (credentials.pid <= 0) {
        return Error{"peer_unidentified", "The peer's process is not visible."};
    }
    PeerCredentials peer;
    peer.pid = credentials.pid;
    peer.uid = credentials.uid;
    peer.gid = credentials.gid;

    int pidfd = -1;
    socklen_t pidfdLength = sizeof(pidfd);
    // This pidfd comes from the connection itself, so a reused pid cannot mislead it; the fallback
    // below has to look the process up by number.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &pidfdLength) == 0 && pidfd >= 0) {
        peer.pidfd.reset(pidfd);
        return peer;
    }
    if (auto completed = completePeerPidfd(peer, fd); !completed) {
        return completed.error();
    }
    return peer;
}

void setReceiveCredentials(int fd, bool enabled)
{
    const int value = enabled ? 1 : 0;
    (void)::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &value, sizeof(value));
    // Unknown to kernels before 6.5; SCM_CREDENTIALS alone is the fallback.
    (void)::setsockopt(fd, SOL_SOCKET, SO_PASSPIDFD, &value, sizeof(value));
}

void passSenderCredentials(int fd)
{
    const int value = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &value, sizeof(value));
}

// May send fewer bytes than given, and the caller must then send the rest. A closed peer gives
// EPIPE rather than a SIGPIPE that would end the process.
IoResult sendSome(int fd, std::span<const iovec> buffers)
{
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(buffers.data());
    message.msg_iovlen = buffers.size();
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
        return {0, errno == EWOULDBLOCK ? EAGAIN : errno};
    }
    return {static_cast<std::size_t>(sent), 0};
}

// Names this process and its effective ids explicitly; the kernel checks them. `bytes` must not be
// empty, as a stream socket carries control data only along with at least one byte.
IoResult sendWithCredentials(int fd, std::string_view bytes)
{
    iovec buffer{const_cast<char*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred))> control{};
    msghdr message{};
    message.msg_iov = &buffer;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_CREDENTIALS;
    // The length leaves out the padding that CMSG_SPACE adds: on 64-bit Linux 16 + 12 = 28 bytes,
    // in a buffer of 32.
    header->cmsg_len = CMSG_LEN(sizeof(ucred));
    const ucred credentials{::getpid(), ::geteuid(), ::getegid()};
    std::memcpy(CMSG_DATA(header), &credentials, sizeof(credentials));
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
        return {0, errno == EWOULDBLOCK ? EAGAIN : errno};
    }
    return {static_cast<std::size_t>(sent), 0};
}

// A result of 0 bytes with error 0 is the end of the stream, given a non-empty buffer.
// `*credentials` is written only when some arrive with data, so an older value otherwise stays.
IoResult receiveSome(int fd, std::span<char> buffer, std::optional<PeerCredentials>* credentials)
{
    if (credentials == nullptr) {
        // Without a control buffer the kernel drops any descriptors a peer tries to pass.
        const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (received < 0) {
            return {0, errno == EWOULDBLOCK ? EAGAIN : errno};
        }
        return {static_cast<std::size_t>(received), 0};
    }

    iovec target{buffer.data(), buffer.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * 16)>
        control{};
    msghdr message{};
    message.msg_iov = &target;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    const ssize_t received = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (received < 0) {
        return {0, errno == EWOULDBLOCK ? EAGAIN : errno};
    }

    std::optional<ucred> sender;
    UniqueFd senderPidfd;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET) {
            continue;
        }
        const std::size_t payload = header->cmsg_len - CMSG_LEN(0);
        if (header->cmsg_type == SCM_CREDENTIALS && payload >= sizeof(ucred)) {
            ucred value{};
            std::memcpy(&value, CMSG_DATA(header), sizeof(value));
            sender = value;
        } else if (header->cmsg_type == SCM_PIDFD && payload >= sizeof(int)) {
            int value = -1;
            std::memcpy(&value, CMSG_DATA(header), sizeof(value));
            senderPidfd.reset(value);
        } else if (header->cmsg_type == SCM_RIGHTS) {
            // Passed descriptors are already open in this process and would leak if merely
            // ignored. Two of them make a payload of 8, closed at offsets 0 and 4.
            for (std::size_t offset = 0; offset + sizeof(int) <= payload; offset += sizeof(int)) {
                int passed = -1;
                std::memcpy(&passed, CMSG_DATA(header) + offset, sizeof(passed));
                ::close(passed);
            }
        }
    }
    if (sender && received > 0) {
        PeerCredentials peer;
        peer.pid = sender->pid;
        peer.uid = sender->uid;
        peer.gid = sender->gid;
        peer.pidfd = std::move(senderPidfd);
        *credentials = std::move(peer);
    }
    return {static_cast<std::size_t>(received), 0};
}

// Called directly: the C library's <sys/pidfd.h> of Debian 12 declares pidfd_open without C
// linkage, so C++ code cannot link against it.
int openPidfd(pid_t pid)
{
    // Gives -1 with errno set on failure; the kernel makes the pidfd close-on-exec.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

Result<void> completePeerPidfd(PeerCredentials& credentials, int socketFd)
{
    if (credentials.pidfd) {
        return {};
    }
    if (credentials.pid <= 0) {
        return Error{"peer_unidentified", "The peer's process is not visible."};
    }
    UniqueFd pidfd(openPidfd(credentials.pid));
    if (!pidfd) {
        return systemError("peer_unidentified", "Could not open the peer's process", errno);
    }
    // Must come after the open: a peer still connected now had not ended before, so its pid was
    // not yet free for another process. Checked earlier, the peer could end and its pid be reused
    // in between. A peer that merely shut down its sending side is refused too.
    if (peerHungUp(socketFd)) {
        return Error{"peer_unidentified", "The peer ended before it could be identified."};
    }
    // Stored only after both checks, so a failure leaves the credentials without a pidfd.
    credentials.pidfd = std::move(pidfd);
    return {};
}

} // namespace quorvel::ipc
