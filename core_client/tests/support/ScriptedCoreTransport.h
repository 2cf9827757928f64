/*
 * Stands in for a real connection by queueing the completions of handshakes and requests until a
 * test takes them, a rule answers them or the connection is dropped. The client's calls and the
 * test's calls may come from different threads, so one mutex guards the queues and handlers, and a
 * condition variable wakes a waiting test. Completions and handlers run after the mutex is
 * released, which lets them call back into the transport. Set autoReply and autoAuthenticate
 * before the client starts, because autoReply is read without the lock.
 */
#pragma once

// A CoreTransport that records what the client does and lets a test decide every answer:
// handshakes and requests wait until the test answers them (or answers by rule), and events and
// losses of the connection are pushed when the test says so.

#include "core_client/CoreTransport.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::core_client::testing {

class ScriptedCoreTransport final : public CoreTransport
{
public:
    struct Sent
    {
        std::string bytes;
        std::chrono::duration<double> timeLimit;
        SendCompletion completion;
    };
    // When set, answers each request at once instead of keeping it waiting.
    std::function<std::optional<CoreResult<std::string>>(const std::string& request)> autoReply;
    // When set, answers each handshake at once.
    std::optional<CoreResult<void>> autoAuthenticate;

    void setOnEvent(EventHandler handler) override
    {
        std::lock_guard lock(m_mutex);
        m_onEvent = std::move(handler);
    }
    void setOnInvalidation(InvalidationHandler handler) override
    {
        std::lock_guard lock(m_mutex);
        m_onInvalidation = std::move(handler);
    }

    void connect() override
    {
        // Must come before the lock: invalidate() takes the same mutex, which is not recursive.
        // Each connect therefore also adds one to invalidations and fails whatever was still
        // waiting.
        invalidate();
        std::lock_guard lock(m_mutex);
        ++connects;
    }

    void authenticate(std::string handshake, AuthenticateCompletion completion) override
    {
        std::unique_lock lock(m_mutex);
        handshakes.push_back(handshake);
        if (autoAuthenticate) {
            // Copied under the lock, then delivered after unlocking, so the completion can send at
            // once without deadlock. A handshake answered here never reaches nextAuthentication().
            auto result = *autoAuthenticate;
            lock.unlock();
            completion(result);
            return;
        }
        m_authentications.push_back(std::move(completion));
        // Both queues share this condition variable, so all waiters are woken and each checks its
        // own queue.
        m_changed.notify_all();
    }

    void send(std::string request, std::chrono::duration<double> timeLimit,
              SendCompletion completion) override
    {
        if (autoReply) {
            // An empty optional means the rule declines this request, which then waits in the
            // queue like any other.
            if (auto reply = autoReply(request)) {
                {
                    std::lock_guard lock(m_mutex);
                    // Recorded before the completion runs, so code reacting to the answer already
                    // finds the request in the list.
                    requests.push_back(request);
                }
                completion(*reply);
                return;
            }
        }
        std::lock_guard lock(m_mutex);
        // Copied here first, because the next line moves the text away.
        requests.push_back(request);
        m_waiting.push_back(Sent{std::move(request), timeLimit, std::move(completion)});
        m_changed.notify_all();
    }

    void invalidate() override
    {
        std::vector<SendCompletion> sends;
        std::vector<AuthenticateCompletion> handshakesWaiting;
        {
            std::lock_guard lock(m_mutex);
            ++invalidations;
            // Taking the completions out and clearing the queue under the lock means no later call
            // can answer them a second time.
            for (auto& sent : m_waiting) {
                sends.push_back(std::move(sent.completion));
            }
            m_waiting.clear();
            for (auto& waiting : m_authentications) {
                handshakesWaiting.push_back(std::move(waiting));
            }
            m_authentications.clear();
        }
        for (auto& completion : sends) {
            completion(CoreError::brokerClosed());
        }
        for (auto& completion : handshakesWaiting) {
            completion(CoreError::brokerClosed());
        }
    }

    // Waits for the next request sent and hands it to the test.
    Sent nextRequest()
    {
        std::unique_lock lock(m_mutex);
        // The predicate covers a request that arrived before the wait as well as spurious
        // wake-ups. After 20 seconds without one, the test gets a default Sent with empty bytes
        // instead of hanging.
        m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return !m_waiting.empty(); });
        if (m_waiting.empty()) {
            return Sent{};
        }
        Sent sent = std::move(m_waiting.front());
        m_waiting.pop_front();
        return sent;
    }

    AuthenticateCompletion nextAuthentication()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(20),
                           [&] { return !m_authentications.empty(); });
        if (m_authentications.empty()) {
            return {};
        }
        auto completion = std::move(m_authentications.front());
        m_authentications.pop_front();
        return completion;
    }

    void pushEvent(const std::string& bytes)
    {
        EventHandler handler;
        {
            std::lock_guard lock(m_mutex);
            // Copied so that the call below runs unlocked; setOnEvent must have been called
            // before.
            handler = m_onEvent;
        }
        handler(bytes);
    }

    void loseConnection(const CoreError& error)
    {
        std::vector<SendCompletion> sends;
        InvalidationHandler handler;
        {
            std::lock_guard lock(m_mutex);
            // Only requests are failed here: waiting handshakes stay queued and invalidations is
            // unchanged, unlike in invalidate(). The requests get their error before the
            // invalidation handler hears of the loss.
            for (auto& sent : m_waiting) {
                sends.push_back(std::move(sent.completion));
            }
            m_waiting.clear();
            handler = m_onInvalidation;
        }
        for (auto& completion : sends) {
            completion(error);
        }
        handler(error);
    }

    std::size_t waitingCount()
    {
        std::lock_guard lock(m_mutex);
        // Counts unanswered requests only, not waiting handshakes.
        return m_waiting.size();
    }

    // Read only when the client is idle.
    int connects = 0;
    int invalidations = 0;
    std::vector<std::string> handshakes;
    std::vector<std::string> requests;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    EventHandler m_onEvent;
    InvalidationHandler m_onInvalidation;
    std::deque<Sent> m_waiting;
    std::deque<AuthenticateCompletion> m_authentications;
};

} // namespace quorvel::core_client::testing
