#pragma once

// The agent-wide cap on requests in flight, across every connection. Requests over the cap are
// refused at once, never queued.
//
// Threads: callable from any thread; a connection may call takeSlot() while holding its own lock
// (the coordinator never calls out).

#include <cstddef>
#include <mutex>

namespace quorvel::eventkit {

class RemindersAgentRequestCoordinator final
{
public:
    explicit RemindersAgentRequestCoordinator(std::size_t maximumActiveRequests);

    [[nodiscard]] bool takeSlot();
    // Never drops the count below zero.
    void returnSlot();
    std::size_t activeRequestCount() const;

private:
    const std::size_t m_maximumActiveRequests;
    mutable std::mutex m_mutex;
    std::size_t m_activeRequestCount = 0; // guarded by m_mutex
};

} // namespace quorvel::eventkit
