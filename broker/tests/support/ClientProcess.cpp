/*
 * Drives a child program over two pipes, and finds or kills processes by the executable they run.
 * Bytes read from the child gather in m_buffer, are cut into complete lines and queue in m_lines,
 * from which waitFor takes the first match. staysQuiet takes the same path, so a line that makes
 * it false is consumed as well. The free functions scan /proc instead and need no ClientProcess.
 */
#include "broker/tests/support/ClientProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quorvel::broker::testing {

ClientProcess::ClientProcess(const std::filesystem::path& program)
{
    int input[2];
    int output[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 lose
    // that flag and survive as its standard input and output.
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    if (::posix_spawn(&m_pid, path.c_str(), &actions, nullptr, argv, environ) != 0) {
        // The destructor signals only a positive pid, so a failed spawn must leave none behind.
        m_pid = -1;
    }
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    // The child's ends are closed here by now, so this process holds no writer that would keep end
    // of file from reaching m_output.
    m_input = input[1];
    m_output = output[0];
}

ClientProcess::~ClientProcess()
{
    if (m_input >= 0) {
        ::close(m_input);
    }
    if (m_output >= 0) {
        ::close(m_output);
    }
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
}

void ClientProcess::send(std::string_view line)
{
    std::string text(line);
    text.push_back('\n');
    std::size_t done = 0;
    // A pipe may accept only part of the text, so each round goes on from the first unwritten
    // byte.
    while (done < text.size()) {
        const ssize_t written = ::write(m_input, text.data() + done, text.size() - done);
        if (written <= 0) {
            return;
        }
        done += std::size_t(written);
    }
}

bool ClientProcess::readMore(std::chrono::milliseconds limit)
{
    pollfd descriptor{m_output, POLLIN, 0};
    // A hangup also wakes poll; the read below then returns 0 and ends the wait early.
    if (::poll(&descriptor, 1, int(limit.count())) <= 0) {
        return false;
    }
    char chunk[65536];
    const ssize_t count = ::read(m_output, chunk, sizeof chunk);
    if (count <= 0) {
        return false;
    }
    m_buffer.append(chunk, std::size_t(count));
    std::size_t lineFeed;
    // A chunk can end in mid-line: "ab\ncd" queues "ab" and leaves "cd" until its line feed
    // arrives.
    while ((lineFeed = m_buffer.find('\n')) != std::string::npos) {
        m_lines.push_back(m_buffer.substr(0, lineFeed));
        m_buffer.erase(0, lineFeed + 1);
    }
    // True means that bytes came, not that a line is complete, so waitFor searches again.
    return true;
}

std::optional<std::string> ClientProcess::waitFor(std::string_view prefix,
                                                  std::chrono::milliseconds limit)
{
    // One fixed deadline, so that a stream of other lines cannot prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The queue is searched before the time is checked, so a line already queued is found even
        // with a limit of zero.
        for (auto it = m_lines.begin(); it != m_lines.end(); ++it) {
            if (it->starts_with(prefix)) {
                std::string line = std::move(*it);
                m_lines.erase(it);
                return line;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readMore(left)) {
            return std::nullopt;
        }
    }
}

bool ClientProcess::staysQuiet(std::string_view prefix, std::chrono::milliseconds limit)
{
    return !waitFor(prefix, limit).has_value();
}

namespace {

// Test programs running at the same time each have their own socket directory; a service they
// launched inherits it, which tells one program's services from another's.
bool sharesSocketDirectory(const std::filesystem::path& process)
{
    const char* ours = std::getenv("QUORVEL_IPC_DIR");
    // Without the setting there is nothing to tell programs apart by, and every process counts as
    // sharing.
    if (!ours) {
        return true;
    }
    std::ifstream file(process / "environ", std::ios::binary);
    const std::string wanted = std::string("QUORVEL_IPC_DIR=") + ours;
    // Entries in environ end with a null byte. Whole entries are compared, so a directory "/a"
    // does not match "/ab"; an unreadable file yields no entry and hence false.
    for (std::string entry; std::getline(file, entry, '\0');) {
        if (entry == wanted) {
            return true;
        }
    }
    return false;
}

} // namespace

std::vector<pid_t> processesRunning(const std::filesystem::path& program)
{
    std::vector<pid_t> found;
    std::error_code error;
    // The exe links name resolved paths, so symlinks in the given path must be resolved before
    // comparing.
    const auto executable = std::filesystem::weakly_canonical(program, error);
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // A process that has ended (a zombie) has no executable link any more.
        std::error_code ignored;
        const auto running = std::filesystem::read_symlink(entry.path() / "exe", ignored);
        if (!ignored && running == executable && sharesSocketDirectory(entry.path())) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

void killProcessesRunning(const std::filesystem::path& executable)
{
    for (pid_t pid : processesRunning(executable)) {
        // A pidfd becomes readable only once every thread of the process has exited, which is
        // when its sockets are closed; the executable link disappears earlier.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        ::kill(pid, SIGKILL);
        // Opened before the kill, the descriptor keeps naming this process even if its number is
        // reused. The wait is bounded at five seconds for each process.
        if (pidfd >= 0) {
            pollfd descriptor{pidfd, POLLIN, 0};
            ::poll(&descriptor, 1, 5000);
            ::close(pidfd);
        }
    }
}

} // namespace quorvel::broker::testing
