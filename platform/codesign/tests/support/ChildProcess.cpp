/*
 * Starts programs with posix_spawn, connects their standard streams to pipes, and collects their
 * output and exit status. An interactive child is started, read line by line, given end of file by
 * closing its input, and then waited for; runProgram instead drains output and errors to the end
 * in one call. Both ways depend on the parent closing the child's pipe ends right after the spawn,
 * because a reader sees end of file only once no writer is left. System calls interrupted by a
 * signal are retried.
 */
#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvel::codesign::testing {
namespace {

struct Pipe
{
    int read = -1;
    int write = -1;
};

// Close-on-exec keeps both ends out of the started program, apart from the copies dup2 makes. A
// child that inherited the write end of its own input would never see end of file.
Pipe makePipe()
{
    int fds[2] = {-1, -1};
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno);
    return {fds[0], fds[1]};
}

// Resets the descriptor to -1, so a second close, as when the destructor runs after closeInput,
// does nothing.
void closeFd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Starts program with stdin, stdout and stderr on the given descriptors (dup2 clears their
// close-on-exec flag in the child only).
pid_t spawn(const std::filesystem::path& program, const std::vector<std::string>& arguments,
            int input, int output, int error)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input, 0);
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    posix_spawn_file_actions_adddup2(&actions, error, 2);
    std::vector<std::string> storage{program.string()};
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    // These pointers refer into storage, which must therefore be complete before the loop and
    // outlive the spawn call.
    std::vector<char*> argv;
    for (std::string& argument : storage) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    char* environment[] = {nullptr};
    pid_t pid = 0;
    const int result =
        ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno.
    EXPECT_EQ(result, 0) << "could not start " << program << ": " << std::strerror(result);
    return result == 0 ? pid : 0;
}

// A child that calls exit(3) gives 3; one ended by SIGKILL gives -1.
int exitStatus(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

ChildProcess ChildProcess::start(const std::filesystem::path& program,
                                 const std::vector<std::string>& arguments)
{
    Pipe input = makePipe();
    Pipe output = makePipe();
    ChildProcess child;
    child.m_pid = spawn(program, arguments, input.read, output.write, STDERR_FILENO);
    closeFd(input.read);
    closeFd(output.write);
    child.m_input = input.write;
    child.m_output = output.read;
    // Without a process there is nothing to collect, so the child counts as reaped from the start.
    child.m_reaped = child.m_pid == 0;
    return child;
}

ChildProcess::~ChildProcess()
{
    closeFd(m_input);
    closeFd(m_output);
    // The kill also ends a child that ignores its closed input; waitpid then removes the zombie.
    if (m_pid > 0 && !m_reaped) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, 0)), m_input(std::exchange(other.m_input, -1)),
      m_output(std::exchange(other.m_output, -1)), m_reaped(std::exchange(other.m_reaped, true))
{}

std::string ChildProcess::readLine()
{
    // Reading one byte at a time leaves everything after the newline in the pipe for the next
    // call.
    std::string line;
    char c = 0;
    for (;;) {
        const ssize_t count = ::read(m_output, &c, 1);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0 || c == '\n') {
            return line;
        }
        line.push_back(c);
    }
}

void ChildProcess::closeInput()
{
    closeFd(m_input);
}

void ChildProcess::waitForExitWithoutReaping()
{
    siginfo_t info{};
    int result = 0;
    do {
        // WNOWAIT leaves the exit status in place, so a later wait() can still collect it.
        result = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT);
    } while (result < 0 && errno == EINTR);
    ASSERT_EQ(result, 0) << std::strerror(errno);
}

int ChildProcess::wait()
{
    int status = 0;
    pid_t result = 0;
    do {
        result = ::waitpid(m_pid, &status, 0);
    } while (result < 0 && errno == EINTR);
    // Set even when waitpid fails, so the destructor never signals a pid that may by then belong
    // to another process.
    m_reaped = true;
    return result == m_pid ? exitStatus(status) : -1;
}

ProgramResult runProgram(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments)
{
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    Pipe output = makePipe();
    Pipe error = makePipe();
    const pid_t pid = spawn(program, arguments, input, output.write, error.write);
    ::close(input);
    closeFd(output.write);
    closeFd(error.write);

    ProgramResult result;
    // Both pipes are drained together so that a chatty child never blocks on a full one.
    struct pollfd entries[2] = {{output.read, POLLIN, 0}, {error.read, POLLIN, 0}};
    std::string* sinks[2] = {&result.standardOutput, &result.standardError};
    int open = 2;
    while (open > 0) {
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (entries[i].fd < 0 || entries[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t count = ::read(entries[i].fd, buffer, sizeof buffer);
            if (count > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                ::close(entries[i].fd);
                // poll ignores negative descriptors and reports no events for them.
                entries[i].fd = -1;
                --open;
            }
        }
    }
    if (pid > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.exitStatus = exitStatus(status);
    }
    return result;
}

TemporaryDirectory::TemporaryDirectory()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/quorvel-codesign-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern then holds the real name.
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    }
    m_path = pattern;
}

TemporaryDirectory::~TemporaryDirectory()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void writeFile(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // Closing first flushes the buffer, so a failed write shows in the stream state checked next.
    out.close();
    ASSERT_TRUE(out) << "could not write " << path;
}

} // namespace quorvel::codesign::testing
