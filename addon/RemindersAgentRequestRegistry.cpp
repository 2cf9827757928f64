#include "addon/RemindersAgentRequestRegistry.h"

#include "addon/RemindersAgentInterface.h"
#include "addon/RemindersAgentRequest.h"

namespace quorvel::addon {

RemindersAgentRequestRegistry::RemindersAgentRequestRegistry(std::size_t capacity)
    : m_capacity(capacity)
{}

RemindersAgentRequestRegistry& RemindersAgentRequestRegistry::shared()
{
    static auto* registry = new RemindersAgentRequestRegistry(maximumAgentRequestsInFlight);
    return *registry;
}

bool RemindersAgentRequestRegistry::add(std::shared_ptr<RemindersAgentRequest> request)
{
    std::lock_guard lock(m_mutex);
    if (m_requests.size() >= m_capacity) {
        return false;
    }
    const auto* key = request.get();
    m_requests.emplace(key, std::move(request));
    return true;
}

void RemindersAgentRequestRegistry::remove(const RemindersAgentRequest* request)
{
    std::shared_ptr<RemindersAgentRequest> removed;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_requests.find(request);
        if (found == m_requests.end()) {
            return;
        }
        removed = std::move(found->second);
        m_requests.erase(found);
    }
    // `removed` may be the last owner: the request is released here, outside the lock.
}

std::vector<std::shared_ptr<RemindersAgentRequest>>
RemindersAgentRequestRegistry::requestsOf(const void* owner) const
{
    std::vector<std::shared_ptr<RemindersAgentRequest>> members;
    std::lock_guard lock(m_mutex);
    for (const auto& [key, request] : m_requests) {
        if (request->owner() == owner) {
            members.push_back(request);
        }
    }
    return members;
}

} // namespace quorvel::addon
