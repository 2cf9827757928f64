/*
 * Connects a source, its tokens and their registrations through one shared state. The source and
 * tokens own that state, while a registration refers to it weakly and so does not keep it alive.
 * onCancel() stores callbacks under rising ids, and cancel() takes them all out and runs them.
 */
#include "app/platform/CancellationToken.h"

#include <map>
#include <utility>
#include <vector>

namespace quorvel::app::platform {

struct CancellationState
{
    bool cancelled = false;
    // Incremented before use, so the first id is 1 and 0 is left to mean an empty registration.
    std::uint64_t lastID = 0;
    std::map<std::uint64_t, std::function<void()>> callbacks;
};

CancellationToken::Registration::Registration(std::weak_ptr<CancellationState> state,
                                              std::uint64_t id)
    : m_state(std::move(state)), m_id(id)
{}

CancellationToken::Registration::Registration(Registration&& other) noexcept
    : m_state(std::move(other.m_state)), m_id(std::exchange(other.m_id, 0))
{}

CancellationToken::Registration&
CancellationToken::Registration::operator=(Registration&& other) noexcept
{
    if (this != &other) {
        // Ends the callback held so far; otherwise it would stay registered with nothing left to
        // remove it.
        reset();
        m_state = std::move(other.m_state);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

CancellationToken::Registration::~Registration()
{
    reset();
}

void CancellationToken::Registration::reset()
{
    if (auto state = m_state.lock(); state && m_id != 0) {
        state->callbacks.erase(m_id);
    }
    m_state.reset();
    m_id = 0;
}

CancellationToken::CancellationToken(std::shared_ptr<CancellationState> state)
    : m_state(std::move(state))
{}

bool CancellationToken::isCancelled() const
{
    return m_state && m_state->cancelled;
}

CancellationToken::Registration CancellationToken::onCancel(std::function<void()> callback) const
{
    if (!m_state) {
        return {};
    }
    if (m_state->cancelled) {
        callback();
        return {};
    }
    const std::uint64_t id = ++m_state->lastID;
    m_state->callbacks.emplace(id, std::move(callback));
    return Registration(m_state, id);
}

CancellationSource::CancellationSource() : m_state(std::make_shared<CancellationState>()) {}

CancellationToken CancellationSource::token() const
{
    return CancellationToken(m_state);
}

bool CancellationSource::isCancelled() const
{
    return m_state->cancelled;
}

void CancellationSource::cancel()
{
    if (m_state->cancelled) {
        return;
    }
    // Set before the callbacks run, so a nested cancel() returns at once and a callback registered
    // meanwhile runs immediately.
    m_state->cancelled = true;
    // A callback may end other registrations, so run from a copy taken before any of them.
    auto callbacks = std::exchange(m_state->callbacks, {});
    for (auto& [id, callback] : callbacks) {
        callback();
    }
}

} // namespace quorvel::app::platform
