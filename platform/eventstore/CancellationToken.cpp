/*
 * Keeps a mutex-guarded flag and callback list that copies of a token share. Registering adds a
 * callback under a fresh id, cancelling takes the whole list and runs it, and a registration
 * removes its own entry by id. Registrations hold the state weakly, so they don't keep it alive.
 */
#include "platform/eventstore/CancellationToken.h"

#include <mutex>
#include <utility>
#include <vector>

namespace quorvel::eventstore {

struct CancellationToken::State
{
    std::mutex mutex;
    bool cancelled = false;
    // Ids start at 1 because 0 marks a registration that holds nothing.
    std::uint64_t nextId = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
};

CancellationToken::CancellationToken() : m_state(std::make_shared<State>()) {}

void CancellationToken::cancel()
{
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->cancelled) {
            return;
        }
        m_state->cancelled = true;
        // Taking the list under the lock and running it after release lets a callback use this
        // token without deadlock.
        callbacks.swap(m_state->callbacks);
    }
    for (auto& entry : callbacks) {
        entry.second();
    }
}

bool CancellationToken::isCancelled() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->cancelled;
}

CancellationToken::Registration CancellationToken::onCancel(std::function<void()> callback) const
{
    {
        // The check and the insertion share one lock, so a cancel() cannot slip between them and
        // miss the callback.
        std::lock_guard lock(m_state->mutex);
        if (!m_state->cancelled) {
            const std::uint64_t id = m_state->nextId++;
            m_state->callbacks.emplace_back(id, std::move(callback));
            return Registration(m_state, id);
        }
    }
    callback();
    return Registration();
}

CancellationToken::Registration::Registration(std::weak_ptr<State> state, std::uint64_t id)
    : m_state(std::move(state)), m_id(id)
{}

CancellationToken::Registration::~Registration()
{
    reset();
}

// The source's id becomes 0, so its destructor withdraws nothing.
CancellationToken::Registration::Registration(Registration&& other) noexcept
    : m_state(std::move(other.m_state)), m_id(std::exchange(other.m_id, 0))
{}

CancellationToken::Registration&
CancellationToken::Registration::operator=(Registration&& other) noexcept
{
    if (this != &other) {
        // Withdraws the callback held so far; overwriting the id would leave it registered.
        reset();
        m_state = std::move(other.m_state);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

void CancellationToken::Registration::reset()
{
    const auto state = m_state.lock();
    m_state.reset();
    if (!state || m_id == 0) {
        return;
    }
    // The callback is moved out and destroyed after the lock is released: destroying it may
    // release the last reference to something that itself holds a token.
    std::function<void()> withdrawn;
    {
        std::lock_guard lock(state->mutex);
        // Finds nothing once cancel() has taken the list.
        for (auto it = state->callbacks.begin(); it != state->callbacks.end(); ++it) {
            if (it->first == m_id) {
                withdrawn = std::move(it->second);
                state->callbacks.erase(it);
                break;
            }
        }
    }
    m_id = 0;
}

} // namespace quorvel::eventstore
