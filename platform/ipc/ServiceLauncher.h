#pragma once

// Reaching a service, launching it when nothing listens (the launchd stand-in).
//
// When connecting fails because the socket is missing or refuses, the launcher takes an
// exclusive flock on "<socket>.lock" (so that of many clients only one launches), connects once
// more, removes a stale socket, binds and listens on the socket itself and spawns the service
// with that listening socket as fd 3 and LISTEN_FDS=1: detached in a new session, standard
// input and output on /dev/null, signals at their defaults and a minimal environment (PATH,
// HOME, USER, LOGNAME, LANG, LC_ALL, TZ, the XDG base directories, and of the QUORVEL_* settings
// only QUORVEL_IPC_DIR, QUORVEL_EVENTSTORE_HOME, QUORVEL_BROKER_IDLE_EXIT_MS,
// QUORVEL_BROKER_TEST_ADMISSION and, in development builds, QUORVEL_TEST_ROOT). The
// connection made afterwards waits in the backlog until the service accepts it. A connection
// that finds the backlog full waits in the kernel's queue of the socket for a place, in turn with
// every other program connecting (until the timeout), rather than looking again now and then,
// which the programs waiting there would win every time. A service run by hand binds its own
// socket under the same lock (Listener).
//
// These calls block (flock, spawn): run them on a handler thread, never on an I/O thread.
//
// Error codes: "service_unavailable" (nothing listens and nothing can be launched, or the lock
// was not obtained in time), "launch_failed", "socket_failed".

#include <chrono>
#include <functional>

#include "foundation/Result.h"
#include "foundation/UniqueFd.h"
#include "platform/ipc/ServiceDirectory.h"

namespace quorvel::ipc {

struct LaunchOptions
{
    // Bounds the wait for the launch lock and for a full backlog.
    std::chrono::milliseconds timeout{10'000};
    int backlog = 128;
};

// Takes the pidfd of a launched service, to reap it when it ends.
using ChildAdopter = std::function<void(UniqueFd pidfd)>;

// A connected, non-blocking, close-on-exec socket that asks for the service's credentials on
// what it receives (UnixSocket.h).
Result<UniqueFd> connectToService(const ServiceEndpoint& endpoint, const LaunchOptions& options,
                                  const ChildAdopter& adoptChild);

// Connects again to a launched-on-demand service whose previous instance ended a connection
// before accepting it (it was exiting): under the launch lock, so that a relaunch by another
// client is waited for, launching the service when nothing listens any more.
Result<UniqueFd> reconnectToService(const ServiceEndpoint& endpoint, const LaunchOptions& options,
                                    const ChildAdopter& adoptChild);

// Binds the service's own socket when it was started by hand; fails with "service_running"
// when a live service already listens there.
Result<UniqueFd> bindServiceSocket(const ServiceEndpoint& endpoint, const LaunchOptions& options);

// The launch lock itself, held until the descriptor closes: a launched service leaving on its
// own takes it, so that no client launches or connects while its listener closes.
Result<UniqueFd> takeLaunchLock(const ServiceEndpoint& endpoint, std::chrono::milliseconds timeout);

} // namespace quorvel::ipc
