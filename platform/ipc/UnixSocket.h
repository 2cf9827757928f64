#pragma once

// Thin, non-blocking helpers over AF_UNIX stream sockets: every descriptor they create is
// close-on-exec from the start, every send suppresses SIGPIPE, and descriptors that a peer
// passes uninvited are closed on receipt.
//
// Peer identity. A service learns its client from the socket (SO_PEERCRED, and SO_PEERPIDFD
// where the kernel has it). A client cannot use the socket for that: a service launched on
// demand inherits a listening socket that its launcher created, and the socket names the
// launcher. So the service states its credentials with ACCEPT (SCM_CREDENTIALS, checked by the
// kernel) and the client turns them into a pidfd (SCM_PIDFD where the kernel has it).
//
// Without a pidfd from the kernel, the pid is opened with pidfd_open right after it is learnt.
// The process may have ended and its pid been reused in between; but an ended peer has closed
// its end of the socket, so the socket is checked for a hang-up after the pidfd is open, and
// every later signature check goes through the pidfd and confirms the process is still alive.
// What is left is a peer that handed its socket to another process before exiting: code of the
// same user, which the signature does not defend against anyway.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include <sys/types.h>
#include <sys/uio.h>

#include "foundation/Result.h"
#include "foundation/UniqueFd.h"

namespace quorvel::ipc {

using foundation::Error;
using foundation::Result;

struct IoResult
{
    std::size_t bytes = 0;
    int error = 0; // 0, EAGAIN or another errno; no bytes and no error is the end of the stream
};

struct PeerCredentials
{
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    UniqueFd pidfd;
};

// A non-blocking, close-on-exec AF_UNIX stream socket. Fails with "socket_failed".
Result<UniqueFd> makeStreamSocket();

// Connects without blocking on anything but the kernel's backlog check; returns 0 or errno
// (ENAMETOOLONG when the path does not fit a socket address).
int connectSocket(int fd, const std::filesystem::path& path);

// Binds a new socket to the path and listens. Fails with "listen_failed".
Result<UniqueFd> listenOn(const std::filesystem::path& path, int backlog);

// Accepts one connection as a non-blocking, close-on-exec socket; returns the fd or -errno. Its
// send buffer is as the system makes it: a service enlarges it once it keeps the client.
int acceptConnection(int listeningFd);

// Asks for a send buffer large enough for a large message to leave in few writes (sockets
// made here have it from the start).
void enlargeSendBuffer(int fd);

// The credentials of the connected peer of an accepted socket, with a pidfd.
// Fails with "peer_unidentified".
Result<PeerCredentials> acceptedPeer(int fd);

// Asks the kernel to attach the sender's credentials (and a pidfd, where supported) to what
// this socket receives.
void setReceiveCredentials(int fd, bool enabled);

// Asks the kernel to record the sender's credentials with every byte this accepted socket
// receives from now on (SO_PASSCRED only: no pidfd per read), so that receiveSome can report
// them; it also never joins the bytes of two senders in one read.
void passSenderCredentials(int fd);

IoResult sendSome(int fd, std::span<const iovec> buffers);
// Sends with an SCM_CREDENTIALS message naming this process.
IoResult sendWithCredentials(int fd, std::string_view bytes);

// Receives without blocking. With `credentials`, reads the sender's SCM_CREDENTIALS (and
// SCM_PIDFD) attached to the bytes; any descriptor passed along is closed.
IoResult receiveSome(int fd, std::span<char> buffer,
                     std::optional<PeerCredentials>* credentials = nullptr);

// pidfd_open(2), close-on-exec like every pidfd; -1 with errno on failure.
int openPidfd(pid_t pid);

// Completes credentials received with a message into a pidfd (see above). Fails with
// "peer_unidentified".
Result<void> completePeerPidfd(PeerCredentials& credentials, int socketFd);

} // namespace quorvel::ipc
