/*
 * Counts requests in flight under one mutex: each successful takeSlot is paired with one
 * returnSlot when that request ends.
 */
#include "eventkit_agent/service/RemindersAgentRequestCoordinator.h"

namespace quorvel::eventkit {

RemindersAgentRequestCoordinator::RemindersAgentRequestCoordinator(
    std::size_t maximumActiveRequests)
    : m_maximumActiveRequests(maximumActiveRequests)
{}

bool RemindersAgentRequestCoordinator::takeSlot()
{
    std::lock_guard lock(m_mutex);
    // Test and increment share one lock hold, so two threads cannot both take the last slot.
    if (m_activeRequestCount >= m_maximumActiveRequests) {
        return false;
    }
    ++m_activeRequestCount;
    return true;
}

void RemindersAgentRequestCoordinator::returnSlot()
{
    std::lock_guard lock(m_mutex);
    if (m_activeRequestCount > 0) {
        --m_activeRequestCount;
    }
}

std::size_t RemindersAgentRequestCoordinator::activeRequestCount() const
{
    std::lock_guard lock(m_mutex);
    return m_activeRequestCount;
}

} // namespace quorvel::eventkit
