/*
 * Runs programs as child processes on pipes and drives a client program through them with one JSON
 * object per line. Two reader threads per child drain its output and error pipes into state
 * guarded by m_mutex; readLine takes queued lines from there and standardError copies the
 * collected text. The end of a process is seen through its pidfd, which turns readable at exit.
 * AgentClient tags its requests and files whatever the client prints in m_answers until someone
 * asks for it. That map and the tag counter have no lock, so one thread has to drive a client.
 */
#include "AgentProcesses.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/pidfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/Json.h"

namespace quorvel::eventkit::test {

namespace {

using Clock = std::chrono::steady_clock;

// A pidfd stays bound to the process it was opened for, even if the number is later reused.
// Returns -1 when no such process exists; one that has ended but is not yet reaped can still be
// opened.
int openPidfd(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool waitReadable(int fd, milliseconds limit)
{
    pollfd entry{fd, POLLIN, 0};
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // The remaining time is worked out anew on each pass, so interrupted polls don't stretch
        // the limit. The cast truncates toward zero: with a limit of 0, being 0.01 ms past the
        // deadline still gives 0 and polls once.
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() < 0) {
            return false;
        }
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready > 0) {
            return true;
        }
        if (ready == 0) {
            return false;
        }
        // A signal that interrupts poll is no result, so the loop goes round again; other errors
        // count as not readable.
        if (errno != EINTR) {
            return false;
        }
    }
}

} // namespace

// If the program can't be started, m_pid stays -1, isStarted() is false and no reader thread
// exists, so the destructor has nothing to kill or join.
ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment)
{
    int input[2];
    int output[2];
    int errors[2];
    // Close-on-exec keeps these descriptors out of the child; the dup2 actions below give it
    // copies on 0, 1 and 2 without that flag. A stray copy of a write end would keep its reader
    // from seeing the end of the stream.
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0 ||
        ::pipe2(errors, O_CLOEXEC) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
    std::vector<std::string> texts{program.string()};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into the strings of texts, so texts must be complete before this loop and
    // outlive the spawn call. The same holds for environmentTexts and envp.
    for (auto& text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environmentTexts = environment;
    std::vector<char*> envp;
    for (auto& text : environmentTexts) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int error =
        ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    ::close(errors[1]);
    // The child's ends were closed just above: while the parent held a write end of output or
    // errors, the readers would never reach end of file. The ends kept here are stored even after
    // a failed spawn so that the destructor closes them.
    m_input = input[1];
    m_output = output[0];
    m_errors = errors[0];
    if (error != 0) {
        return;
    }
    m_pid = pid;
    m_pidfd = openPidfd(pid);
    m_outputReader = std::thread([this] { readOutput(); });
    m_errorReader = std::thread([this] { readErrors(); });
}

// The order matters: killing the child closes its pipe ends, which lets the readers see the end
// and be joined, and only then are the descriptors they read from closed.
ChildProcess::~ChildProcess()
{
    kill();
    closeInput();
    if (m_outputReader.joinable()) {
        m_outputReader.join();
    }
    if (m_errorReader.joinable()) {
        m_errorReader.join();
    }
    for (int fd : {m_output, m_errors, m_pidfd}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// Cuts the byte stream into lines regardless of how reads split it: "ab\ncd" followed by "e\n"
// queues "ab" and then "cde". Text after the last newline is not queued.
void ChildProcess::readOutput()
{
    std::string pending;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(m_output, buffer, sizeof(buffer));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(count));
        std::size_t newline = 0;
        while ((newline = pending.find('\n')) != std::string::npos) {
            {
                std::lock_guard lock(m_mutex);
                m_lines.push_back(pending.substr(0, newline));
            }
            m_changed.notify_all();
            pending.erase(0, newline + 1);
        }
    }
    {
        std::lock_guard lock(m_mutex);
        // Wakes a readLine that would otherwise wait out its limit for a line that can't come.
        m_outputEnded = true;
    }
    m_changed.notify_all();
}

// Runs on its own thread so that a child that writes much to standard error doesn't block on a
// full pipe while the test waits for its output.
void ChildProcess::readErrors()
{
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(m_errors, buffer, sizeof(buffer));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        std::lock_guard lock(m_mutex);
        m_errorText.append(buffer, static_cast<std::size_t>(count));
    }
}

void ChildProcess::writeLine(const std::string& line)
{
    const std::string text = line + "\n";
    std::size_t written = 0;
    // A pipe may accept only part of the text, so the rest is sent in further writes. After
    // closeInput the descriptor is -1 and the line is dropped.
    while (m_input >= 0 && written < text.size()) {
        const ssize_t count = ::write(m_input, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return;
        }
        written += static_cast<std::size_t>(count);
    }
}

void ChildProcess::closeInput()
{
    if (m_input >= 0) {
        ::close(m_input);
        m_input = -1;
    }
}

std::optional<std::string> ChildProcess::readLine(milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    // The wait also ends when output ends, hence the second check for an empty queue. Lines queued
    // before the end are still handed out one by one.
    if (!m_changed.wait_for(lock, limit, [this] { return !m_lines.empty() || m_outputEnded; }) ||
        m_lines.empty()) {
        return std::nullopt;
    }
    std::string line = std::move(m_lines.front());
    m_lines.pop_front();
    return line;
}

std::optional<int> ChildProcess::waitForExit(milliseconds limit)
{
    // A process can be reaped only once, so later calls answer from the stored status.
    if (m_reaped) {
        return m_status;
    }
    // Waiting on the pidfd gives the limit that waitpid lacks; once it is readable, waitpid
    // returns at once.
    if (m_pidfd < 0 || !waitReadable(m_pidfd, limit)) {
        return std::nullopt;
    }
    int status = 0;
    if (::waitpid(m_pid, &status, 0) != m_pid) {
        return std::nullopt;
    }
    m_reaped = true;
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Joining the reader here is what makes standardError complete after a successful wait.
    if (m_errorReader.joinable()) {
        m_errorReader.join();
    }
    return m_status;
}

std::string ChildProcess::standardError()
{
    std::lock_guard lock(m_mutex);
    return m_errorText;
}

void ChildProcess::kill()
{
    // After reaping, the pid may belong to another process, so it must not be waited for again.
    if (m_pid <= 0 || m_reaped) {
        return;
    }
    if (m_pidfd >= 0) {
        ::syscall(SYS_pidfd_send_signal, m_pidfd, SIGKILL, nullptr, 0);
    }
    int status = 0;
    if (::waitpid(m_pid, &status, 0) == m_pid) {
        m_reaped = true;
        m_status = WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
    }
}

void killProcess(pid_t pid)
{
    // Accepts the 0 that peerProcess returns when it learned no pid.
    if (pid <= 0) {
        return;
    }
    const int pidfd = openPidfd(pid);
    if (pidfd < 0) {
        return;
    }
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    // The pidfd turns readable when the process has ended (its parent reaps it).
    (void)waitReadable(pidfd, processWaitLimit);
    ::close(pidfd);
}

bool isProcessAlive(pid_t pid)
{
    const int pidfd = openPidfd(pid);
    if (pidfd < 0) {
        return false;
    }
    // A readable pidfd means the process has ended, so one that is dead but not yet reaped counts
    // as not alive.
    const bool alive = !waitReadable(pidfd, milliseconds(0));
    ::close(pidfd);
    return alive;
}

AgentClient::AgentClient(const std::filesystem::path& program, const std::string& serviceName,
                         const std::vector<std::string>& environment,
                         std::optional<std::string> agentRequirement)
    : m_process(program,
                agentRequirement ? std::vector<std::string>{"--service", serviceName, "--require",
                                                            *agentRequirement}
                                 : std::vector<std::string>{"--service", serviceName},
                environment)
{}

void AgentClient::command(const boost::json::object& command)
{
    // Serialized JSON escapes newlines inside strings, so a command always takes exactly one line.
    m_process.writeLine(boost::json::serialize(command));
}

void AgentClient::connect(const std::string& connection)
{
    command({{"op", "connect"}, {"conn", connection}});
}

void AgentClient::call(const std::string& connection, const std::string& tag,
                       const std::string& selector, boost::json::array arguments)
{
    command({{"op", "call"},
             {"conn", connection},
             {"tag", tag},
             {"selector", selector},
             {"args", std::move(arguments)}});
}

void AgentClient::send(const std::string& connection, const std::string& selector,
                       boost::json::array arguments)
{
    command({{"op", "send"},
             {"conn", connection},
             {"selector", selector},
             {"args", std::move(arguments)}});
}

void AgentClient::invalidate(const std::string& connection)
{
    command({{"op", "invalidate"}, {"conn", connection}});
}

// Reads at most one line and files it by its tag, or as "event:" plus the connection name when it
// has no tag. Lines that aren't JSON objects are skipped, and a second entry under the same key
// replaces the first.
void AgentClient::pump(milliseconds limit)
{
    auto line = m_process.readLine(limit);
    if (!line) {
        return;
    }
    auto parsed = foundation::parseJson(*line);
    if (!parsed || !parsed->is_object()) {
        return;
    }
    auto& object = parsed->get_object();
    std::string key;
    if (const auto* tag = object.if_contains("tag"); tag && tag->is_string()) {
        key = std::string(tag->get_string());
    } else if (const auto* connection = object.if_contains("conn");
               connection && connection->is_string()) {
        key = "event:" + std::string(connection->get_string());
    }
    m_answers[key] = std::move(object);
}

// Pumps until the wanted tag turns up, leaving answers to other tags in the map for later calls.
// The answer is removed when returned, so asking again for the same tag waits for a new one.
std::optional<boost::json::object> AgentClient::answer(const std::string& tag, milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (!m_answers.contains(tag)) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pump(left);
    }
    auto found = m_answers.find(tag);
    boost::json::object result = std::move(found->second);
    m_answers.erase(found);
    return result;
}

bool AgentClient::hasAnswer(const std::string& tag)
{
    sync();
    return m_answers.contains(tag);
}

// Output is read in order, so by the time this answer is found, everything the client printed
// before it has been filed.
void AgentClient::sync()
{
    const std::string tag = "sync-" + std::to_string(++m_counter);
    command({{"op", "sync"}, {"tag", tag}});
    (void)answer(tag);
}

pid_t AgentClient::peerProcess(const std::string& connection)
{
    // One counter serves all generated tags, so they don't repeat: "sync-1" may be followed by
    // "pid-2" and "handshake-3".
    const std::string tag = "pid-" + std::to_string(++m_counter);
    command({{"op", "pid"}, {"conn", connection}, {"tag", tag}});
    auto result = answer(tag);
    if (!result) {
        return 0;
    }
    return static_cast<pid_t>(foundation::jsonInteger(result->at("pid")).value_or(0));
}

std::optional<boost::json::object> AgentClient::handshake(const std::string& connection,
                                                          std::int64_t version,
                                                          const std::string& epoch)
{
    const std::string tag = "handshake-" + std::to_string(++m_counter);
    call(connection, tag, "handshake:buildEpoch:withReply:", {version, epoch});
    return answer(tag);
}

boost::json::value data(const std::string& text)
{
    return boost::json::object{{"data", text}};
}

// Describes the data by one character and a count, so a payload of a million bytes still travels
// as a short command line.
boost::json::value repeatedData(char c, std::size_t count)
{
    return boost::json::object{{"data_repeat", std::string(1, c)}, {"count", count}};
}

} // namespace quorvel::eventkit::test
