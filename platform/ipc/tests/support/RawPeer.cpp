/*
 * Plays either end of the wire protocol over a bare socket. Reads and writes are tried at once
 * with MSG_DONTWAIT, and when the kernel has nothing to give or no room, waitFor polls for the
 * time left until a deadline fixed at the start of the operation. writeAll and readBody build on
 * this, and greetService and acceptClient combine them into the two sides of the greeting, HELLO
 * answered by ACCEPT. RawListener supplies the accepted sockets, and serveRawAsUser runs the
 * service side from binding to idle exit.
 */
#include "RawPeer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include "PrivilegeDrop.h"
#include "platform/ipc/ServiceDirectory.h"
#include "platform/ipc/ServiceLauncher.h"
#include "platform/ipc/UnixSocket.h"

namespace quorvel::ipc::test {

namespace {

using Clock = std::chrono::steady_clock;

// Takes a deadline rather than a duration, so an interrupted poll resumes with only the time left.
// True may also mean a hang-up or a socket error, since poll reports those unasked; the caller's
// next socket call tells which it was.
bool waitFor(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        // The cast rounds down, so less than one millisecond left counts as expired. It also keeps
        // a negative timeout, which poll takes as no limit, from being passed.
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

// Gathers short reads until count bytes are in. If it fails, the bytes taken so far are gone from
// the socket, so the stream can't be picked up again at a frame boundary.
bool readExactly(int fd, char* target, std::size_t count, Clock::time_point deadline)
{
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::recv(fd, target + done, count - done, MSG_DONTWAIT);
        if (got > 0) {
            done += static_cast<std::size_t>(got);
            continue;
        }
        // A return of 0 is the end of the stream and leaves errno unset, so it is tested before
        // errno is looked at.
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return false;
        }
        if (!waitFor(fd, POLLIN, deadline)) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string frameOf(const wire::Message& message)
{
    auto frame = wire::encodeFrame(message);
    return frame ? std::move(*frame) : std::string();
}

std::string lengthPrefix(std::uint32_t length)
{
    std::string prefix;
    // Most significant byte first: 258 gives 00 00 01 02, which readBody folds back as 1 * 256 +
    // 2.
    for (int shift = 24; shift >= 0; shift -= 8) {
        prefix.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
    return prefix;
}

foundation::Result<UniqueFd> rawConnect(const std::filesystem::path& socketPath)
{
    auto fd = makeStreamSocket();
    if (!fd) {
        return fd.error();
    }
    // Set before connecting, so that credentials are already attached to the first bytes the
    // service sends.
    setReceiveCredentials(fd->get(), true);
    if (const int error = connectSocket(fd->get(), socketPath); error != 0) {
        return foundation::Error{"connect_failed", std::strerror(error)};
    }
    return std::move(*fd);
}

bool writeAll(int fd, std::string_view bytes, milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        if (!waitFor(fd, POLLOUT, deadline)) {
            return false;
        }
    }
    return true;
}

// One deadline covers header and body together. The returned body excludes the four length bytes.
std::optional<std::string> readBody(int fd, milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    char header[4];
    if (!readExactly(fd, header, sizeof(header), deadline)) {
        return std::nullopt;
    }
    std::uint32_t length = 0;
    for (char byte : header) {
        // The cast to unsigned char matters where char is signed: a byte of 0xFF would otherwise
        // extend its sign over the bytes already gathered.
        length = (length << 8) | static_cast<unsigned char>(byte);
    }
    // Checked before the allocation, so a peer's length can't ask for more than the protocol's
    // maximum. An empty body is refused as well.
    if (length == 0 || length > wire::maximumBodyBytes) {
        return std::nullopt;
    }
    std::string body(length, '\0');
    if (!readExactly(fd, body.data(), body.size(), deadline)) {
        return std::nullopt;
    }
    return body;
}

bool waitForClose(int fd, milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    std::vector<char> sink(64 * 1024);
    for (;;) {
        const ssize_t got = ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
        // A peer that closes with unread data still in its receive queue can show up as a reset
        // instead of an end of stream.
        if (got == 0 || (got < 0 && errno == ECONNRESET)) {
            return true;
        }
        if (got > 0) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return true;
        }
        if (!waitFor(fd, POLLIN, deadline)) {
            return false;
        }
    }
}

// The limit applies to the write and to the read separately, so the whole greeting may take up to
// twice as long. Any answer other than ACCEPT is a failure.
bool greetService(int fd, std::string_view serviceName, milliseconds limit)
{
    if (!writeAll(fd, frameOf(wire::Hello{wire::protocolVersion, std::string(serviceName)}),
                  limit)) {
        return false;
    }
    auto body = readBody(fd, limit);
    if (!body) {
        return false;
    }
    auto message = wire::decodeBody(*body);
    return message && std::holds_alternative<wire::Accept>(*message);
}

bool acceptClient(int fd, milliseconds limit)
{
    auto body = readBody(fd, limit);
    if (!body) {
        return false;
    }
    auto message = wire::decodeBody(*body);
    if (!message || !std::holds_alternative<wire::Hello>(*message)) {
        return false;
    }
    // Sent in a single call with no retry, so a partial write counts as failure.
    const auto accept = frameOf(wire::Accept{});
    const IoResult sent = sendWithCredentials(fd, accept);
    return sent.error == 0 && sent.bytes == accept.size();
}

foundation::Result<RawListener> RawListener::bindMachService(std::string_view name)
{
    // Launched on demand: the launcher's socket is fd 3.
    if (const char* count = std::getenv("LISTEN_FDS");
        count != nullptr && count == std::string_view("1")) {
        // F_GETFL also proves that descriptor 3 is open; if it isn't, control falls through to
        // binding the socket here. The old flags are kept when O_NONBLOCK is added, which accept
        // relies on to reach its deadline.
        const int flags = ::fcntl(3, F_GETFL);
        if (flags >= 0 && ::fcntl(3, F_SETFD, FD_CLOEXEC) == 0 &&
            ::fcntl(3, F_SETFL, flags | O_NONBLOCK) == 0) {
            return RawListener(UniqueFd(3));
        }
    }
    auto endpoint = machServiceEndpoint(name, noLaunchServices());
    if (!endpoint) {
        return endpoint.error();
    }
    auto fd = bindServiceSocket(*endpoint, LaunchOptions{});
    if (!fd) {
        return fd.error();
    }
    return RawListener(std::move(*fd));
}

std::optional<UniqueFd> RawListener::accept(milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const int fd = acceptConnection(m_fd.get());
        if (fd >= 0) {
            enlargeSendBuffer(fd);
            return UniqueFd(fd);
        }
        // acceptConnection returns the negated errno, so its result is compared here and not errno
        // itself.
        if (-fd != EAGAIN && -fd != EWOULDBLOCK && -fd != EINTR) {
            return std::nullopt;
        }
        if (!waitFor(m_fd.get(), POLLIN, deadline)) {
            return std::nullopt;
        }
    }
}

// Returns 1 when the socket can't be bound, 77 when the user can't be changed, and 0 once accept
// yields no further client.
int serveRawAsUser(std::string_view name, uid_t uid, milliseconds idleExit)
{
    auto listener = RawListener::bindMachService(name);
    if (!listener) {
        return 1;
    }
    // Comes after binding, so the socket is set up with the original user's rights while the
    // greetings are sent under the new uid.
    if (!becomeUser(uid, Capabilities::Drop)) {
        return 77;
    }
    // Keeps greeted clients connected until the function returns, though nothing more is read from
    // them. A client that fails the greeting is closed at the end of its loop turn.
    std::vector<UniqueFd> clients;
    while (auto client = listener->accept(idleExit)) {
        if (acceptClient(client->get())) {
            clients.push_back(std::move(*client));
        }
    }
    return 0;
}

} // namespace quorvel::ipc::test
