/*
 * Sets up an agent's shared objects for tests, with two threads running the io_context and no
 * process exit. ReplyRecorder stores replies by tag and lets a test block until one arrives.
 * ManualOperations parks each started operation until the test completes it by name. AgentHarness
 * ties the lifecycle, the request cap and the restart controller into one context for its
 * connections; idle checks are stored instead of timed, and the exit callback counts instead of
 * ending the process.
 */
#include "AgentHarness.h"

#include "ScriptedEventKitExecutor.h"
#include "eventkit_agent/operations/UnavailableEventKitExecutor.h"

namespace quorvel::eventkit::test {

// The callback holds a plain pointer to the recorder, so the recorder must outlive every request
// that was given one.
RemindersAgentConnection::ReplyCallback ReplyRecorder::callback(const std::string& tag)
{
    return [this, tag](std::string bytes) {
        {
            std::lock_guard lock(m_mutex);
            // emplace keeps the first reply for a tag and ignores later ones, so count() gives the
            // number of tags answered, not of callbacks run.
            m_replies.emplace(tag, std::move(bytes));
        }
        m_changed.notify_all();
    };
}

std::optional<std::string> ReplyRecorder::wait(const std::string& tag, milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    // The predicate is tested before sleeping, so a reply that came in before this call is found
    // at once.
    if (!m_changed.wait_for(lock, limit, [&] { return m_replies.contains(tag); })) {
        return std::nullopt;
    }
    return m_replies.find(tag)->second;
}

bool ReplyRecorder::has(const std::string& tag) const
{
    std::lock_guard lock(m_mutex);
    return m_replies.contains(tag);
}

std::size_t ReplyRecorder::count() const
{
    std::lock_guard lock(m_mutex);
    return m_replies.size();
}

RemindersAgentConnection::Operation ManualOperations::make(const std::string& name)
{
    return [this, name](const CancellationToken& cancellation,
                        OperationCompletion<std::string> completion) {
        {
            std::lock_guard lock(m_mutex);
            // Starting a second operation under the same name replaces the first entry, whose
            // completion can then no longer be reached through complete().
            m_started.insert_or_assign(name, Entry{cancellation, std::move(completion)});
        }
        m_changed.notify_all();
    };
}

bool ManualOperations::waitStarted(const std::string& name, milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_started.contains(name); });
}

// Does nothing for a name that has not started, so a test should see waitStarted succeed first.
// The entry stays in the table afterwards, and isCancelled still works on it.
void ManualOperations::complete(const std::string& name, OperationResult<std::string> result)
{
    OperationCompletion<std::string> completion;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_started.find(name);
        if (found == m_started.end()) {
            return;
        }
        // Copied out and called after the lock is released: a completion may start further work
        // that comes back to this object, and locking the same mutex again would deadlock.
        completion = found->second.completion;
    }
    completion(std::move(result));
}

bool ManualOperations::isCancelled(const std::string& name) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_started.find(name);
    return found != m_started.end() && found->second.cancellation.isCancelled();
}

// The profile is dereferenced unchecked because an empty team and the epoch "54" are valid in
// development mode. The two controllers start as null and are filled in below, before connect()
// can be called.
AgentHarness::AgentHarness(AgentHarnessOptions options)
    : m_context{.executor = options.executor ? options.executor
                                             : std::make_shared<UnavailableEventKitExecutor>(),
                .profile = *RemindersAgentTrustProfile::make(RemindersAgentTrustMode::Development,
                                                             "", "54"),
                .lifecycle = nullptr,
                .requestCoordinator = std::make_shared<RemindersAgentRequestCoordinator>(
                    remindersAgentMaximumActiveRequests),
                .restartController = nullptr,
                .tasks = m_io.get_executor(),
                .requestTimeout = options.requestTimeout}
{
    // Without this work guard, run() would return as soon as no handler was pending and the
    // threads would end early.
    m_work.emplace(m_io.get_executor());
    for (int i = 0; i < 2; ++i) {
        m_threads.emplace_back([this] { m_io.run(); });
    }
    // Must come before the restart controller, whose closer copies this pointer when the lambda is
    // made; in the other order it would copy null.
    m_context.lifecycle = RemindersAgentIdleController::create(
        [this](milliseconds, std::function<void()> check) {
            std::lock_guard lock(m_mutex);
            m_idleChecks.push_back(std::move(check));
        },
        remindersAgentIdleTimeout, [] {});
    m_context.lifecycle->setAdmissionCloser([this] { ++m_admissionClosed; });
    m_context.restartController = RemindersAgentRestartController::create(
        m_io.get_executor(),
        {.restartDelay = options.restartDelay, .drainLimit = options.drainLimit},
        [lifecycle = m_context.lifecycle] { lifecycle->closeAdmission(); },
        [this] {
            {
                std::lock_guard lock(m_mutex);
                ++m_exitCount;
            }
            m_changed.notify_all();
        });
}

AgentHarness::~AgentHarness()
{
    // A completion still running on the executor's worker may finish a request, whose timer
    // belongs to the task threads: let it end before they go.
    if (auto* scripted = dynamic_cast<ScriptedEventKitExecutor*>(m_context.executor.get())) {
        scripted->waitForWorker();
    }
    // stop() makes run() return even with timers still pending, so a long drain limit does not
    // hold up teardown. The threads must be joined before their vector goes, because destroying a
    // joinable thread terminates the program.
    m_work.reset();
    m_io.stop();
    for (auto& thread : m_threads) {
        thread.join();
    }
}

// Returns null when the lifecycle refuses the connection. The handshake uses the same epoch, "54",
// as the profile, and its reply is thrown away; pass false to test a connection that has not made
// one.
std::shared_ptr<RemindersAgentConnection> AgentHarness::connect(bool authenticate)
{
    if (!m_context.lifecycle->connectionOpened()) {
        return nullptr;
    }
    auto connection = RemindersAgentConnection::create(m_context);
    if (authenticate) {
        connection->handshake(2, "54", [](std::string) {});
    }
    return connection;
}

std::size_t AgentHarness::scheduledIdleChecks() const
{
    std::lock_guard lock(m_mutex);
    return m_idleChecks.size();
}

bool AgentHarness::waitForExit(milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [this] { return m_exitCount > 0; });
}

bool AgentHarness::waitForRestartRequest(milliseconds limit) const
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Polled, because scheduling a restart does not notify m_changed. The state is read before the
    // deadline, so a limit of zero still reports a restart that is already scheduled.
    while (!m_context.restartController->isRestartScheduled()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string handshakeRequiredReply()
{
    // Keys stand in the encoder's sorted order, error before ok and code before message, so the
    // text can be compared byte for byte.
    return R"({"error":{"code":"reminders_agent_handshake_required","message":"The Quorvel core must complete the Reminders agent build handshake first."},"ok":false})";
}

std::string busyReply()
{
    return R"({"error":{"code":"reminders_agent_busy","message":"The Apple Reminders background service has too many active or duplicate requests."},"ok":false})";
}

} // namespace quorvel::eventkit::test
