/*
 * Turns asynchronous results into return values. callAndWait and EventLog share one pattern: a
 * handler changes state under a mutex and notifies, while the waiting thread tests a predicate on
 * that state, so an event that arrives before the wait begins isn't missed. runProgram instead
 * follows a child through a pipe on its standard output, then reaps it for the exit status.
 */
#include "SyncClient.h"

#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/UniqueFd.h"

extern char** environ;

namespace quorvel::ipc::test {

namespace {

using Clock = std::chrono::steady_clock;

// Guarded by mutex. The outcome means something only once completions is above zero, which either
// the reply or the error handler brings about.
struct CallState
{
    std::mutex mutex;
    std::condition_variable done;
    CallOutcome outcome;
    int completions = 0;
};

} // namespace

CallOutcome callAndWait(Connection& connection, std::string_view selector, Arguments arguments,
                        milliseconds limit)
{
    // Shared with both handlers because one may still run after a timeout has returned; state on
    // this stack frame would be gone by then.
    auto state = std::make_shared<CallState>();
    auto proxy = connection.remoteProxy([state](const foundation::Error& error) {
        std::lock_guard lock(state->mutex);
        ++state->completions;
        state->outcome.error = error;
        state->done.notify_all();
    });
    proxy.call(selector, std::move(arguments), [state](Arguments reply) {
        std::lock_guard lock(state->mutex);
        ++state->completions;
        state->outcome.reply = std::move(reply);
        state->done.notify_all();
    });
    std::unique_lock lock(state->mutex);
    if (!state->done.wait_for(lock, limit, [&] { return state->completions > 0; })) {
        CallOutcome timedOut;
        timedOut.timedOut = true;
        return timedOut;
    }
    // Copied while the lock is held, since a late handler could still write to it.
    return state->outcome;
}

void EventLog::add(std::string event)
{
    std::lock_guard lock(m_mutex);
    m_events.push_back(std::move(event));
    m_changed.notify_all();
}

std::vector<std::string> EventLog::events() const
{
    std::lock_guard lock(m_mutex);
    return m_events;
}

bool EventLog::waitForCount(std::size_t count, milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_events.size() >= count; });
}

// If the pipe or the spawn fails, the defaults come back: finished false and exitStatus -1.
ProgramRun runProgram(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments, milliseconds limit)
{
    ProgramRun run;
    int pipeFds[2];
    // Close-on-exec keeps the original pipe ends out of the child. The dup2 action clears that
    // flag on descriptor 1, so standard output alone carries the pipe across.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return run;
    }
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    // Filled completely before any pointer is taken, because growing the vector could move the
    // strings that argv points into.
    std::vector<std::string> texts{program.string()};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    // The parent's copy has to go, or the read below would never see the end of the stream after
    // the child exits.
    writeEnd.reset();
    if (error != 0) {
        return run;
    }

    const auto deadline = Clock::now() + limit;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd entry{readEnd.get(), POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
        const ssize_t got = ::read(readEnd.get(), buffer, sizeof(buffer));
        if (got > 0) {
            run.output.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            run.finished = true;
            break;
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Only a normal exit keeps finished true: a program that exits with 3 gives exitStatus 3,
    // while one ended by a signal gives finished false and leaves -1.
    if (run.finished && WIFEXITED(status)) {
        run.exitStatus = WEXITSTATUS(status);
    } else {
        run.finished = false;
    }
    return run;
}

} // namespace quorvel::ipc::test
