#pragma once

// In-process fixtures for the agent's connection layer: the shared objects of one agent (task
// threads, idle controller with a manual scheduler, coordinator, restart controller whose exit
// is recorded), connection objects made over them, a recorder for replies and operations a test
// finishes by hand. Waits have limits so that a fault fails a test instead of hanging it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "eventkit_agent/service/RemindersAgentConnection.h"

namespace quorvel::eventkit::test {

using std::chrono::milliseconds;
inline constexpr milliseconds harnessWaitLimit{20'000};

// Replies by tag, in arrival order.
class ReplyRecorder final
{
public:
    RemindersAgentConnection::ReplyCallback callback(const std::string& tag);
    std::optional<std::string> wait(const std::string& tag, milliseconds limit = harnessWaitLimit);
    bool has(const std::string& tag) const;
    std::size_t count() const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::multimap<std::string, std::string> m_replies;
};

// Operations that stay open until the test finishes them.
class ManualOperations final
{
public:
    RemindersAgentConnection::Operation make(const std::string& name);
    bool waitStarted(const std::string& name, milliseconds limit = harnessWaitLimit);
    void complete(const std::string& name, OperationResult<std::string> result);
    bool isCancelled(const std::string& name) const;

private:
    struct Entry
    {
        CancellationToken cancellation;
        OperationCompletion<std::string> completion;
    };
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::map<std::string, Entry> m_started;
};

struct AgentHarnessOptions
{
    milliseconds requestTimeout{60'000};
    milliseconds restartDelay{10};
    milliseconds drainLimit{60'000};
    std::shared_ptr<AppleEventKitExecuting> executor;
};

class AgentHarness final
{
public:
    explicit AgentHarness(AgentHarnessOptions options = {});
    ~AgentHarness();

    std::shared_ptr<RemindersAgentConnection> connect(bool authenticate = true);

    // The idle checks the controller asked for; none runs unless the test fires it.
    std::size_t scheduledIdleChecks() const;
    bool exitRequested() const { return m_exitCount > 0; }
    bool waitForExit(milliseconds limit = harnessWaitLimit) const;
    bool waitForRestartRequest(milliseconds limit = harnessWaitLimit) const;
    bool admissionClosed() const { return m_admissionClosed > 0; }

    const RemindersAgentConnectionContext& context() const { return m_context; }
    RemindersAgentIdleController& lifecycle() { return *m_context.lifecycle; }
    RemindersAgentRequestCoordinator& coordinator() { return *m_context.requestCoordinator; }
    RemindersAgentRestartController& restart() { return *m_context.restartController; }

private:
    boost::asio::io_context m_io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
    std::vector<std::thread> m_threads;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::function<void()>> m_idleChecks; // guarded by m_mutex
    std::atomic<int> m_exitCount{0};
    std::atomic<int> m_admissionClosed{0};
    RemindersAgentConnectionContext m_context;
};

std::string handshakeRequiredReply();
std::string busyReply();

} // namespace quorvel::eventkit::test
