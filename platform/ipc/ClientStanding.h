#pragma once

// How an accepted client stands, as far as its listener must know when the service is full and
// one client has to make room for a newcomer (Listener.h): whether it has been answered, whether
// it carries work, since when it has been idle and how far it has come in the service's own
// handshake. The connection writes it and the listener reads it, neither under the other's lock;
// a client chosen from a stale reading is looked at again under its connection's lock before it
// is ended (Connection::evictIdle), so a stale reading costs a second look, never work.
//
// Threads: any; every member is atomic.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quorvel::ipc {

// How far a client has come in the handshake of the service's own protocol (the broker's core
// handshake, say), which the IPC layer knows nothing of: the service tells its connection
// (Connection::setIntroduction).
enum class Introduction : std::uint8_t
{
    Awaited,   // nothing of it has arrived yet
    Received,  // it arrived and is being answered, or was refused
    Completed, // the service accepted it
};

struct ClientStanding
{
    // ACCEPT has gone out (the client is no longer one of the listener's waiting places) and the
    // connection has not ended.
    std::atomic<bool> connected{false};
    // Messages received and not yet handled, replies owed to the client and calls waiting for
    // its reply.
    std::atomic<std::int64_t> work{0};
    // When it last sent something or its last work ended (steady clock ticks).
    std::atomic<std::chrono::steady_clock::rep> idleSince{0};
    std::atomic<Introduction> introduction{Introduction::Awaited};

    void markActive()
    {
        idleSince.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                        std::memory_order_relaxed);
    }
    void addWork(std::int64_t count)
    {
        if (work.fetch_add(count) + count == 0) {
            markActive();
        }
    }
};

} // namespace quorvel::ipc
