#pragma once

// The agent requests in flight in this process, across every Node environment that loaded the
// addon: at most a fixed number at once (128 in the addon), which bounds the connections and
// memory the whole process spends on the agent. It holds each member strongly; a request
// removes itself when it finishes or is cancelled.
//
// Each request is tagged with the environment that started it, so that an environment's
// cleanup cancels its own requests and never another environment's.
//
// Threads: every member function may be called from any thread; one mutex guards the set only,
// and no request is called while it is held.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvel::addon {

class RemindersAgentRequest;

class RemindersAgentRequestRegistry final
{
public:
    explicit RemindersAgentRequestRegistry(std::size_t capacity);
    RemindersAgentRequestRegistry(const RemindersAgentRequestRegistry&) = delete;
    RemindersAgentRequestRegistry& operator=(const RemindersAgentRequestRegistry&) = delete;

    // The process's registry, made on first use and never destroyed (requests may still end on
    // other threads while the process exits).
    static RemindersAgentRequestRegistry& shared();

    // False when the registry is full.
    bool add(std::shared_ptr<RemindersAgentRequest> request);
    void remove(const RemindersAgentRequest* request);
    // The members started by `owner`.
    std::vector<std::shared_ptr<RemindersAgentRequest>> requestsOf(const void* owner) const;

private:
    const std::size_t m_capacity;
    mutable std::mutex m_mutex;
    // guarded by m_mutex
    std::map<const RemindersAgentRequest*, std::shared_ptr<RemindersAgentRequest>> m_requests;
};

} // namespace quorvel::addon
