#pragma once

// Test helpers: running programs as real child processes, and scratch directories.
//
// Thread safety: one thread per object.

#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace quorvel::codesign::testing {

// A child with a pipe to its standard input and one from its standard output, started with an
// empty environment. The destructor kills and reaps a child that is still there.
class ChildProcess final
{
public:
    // Fails the calling test (and returns a child with pid 0) when the program cannot start.
    static ChildProcess start(const std::filesystem::path& program,
                              const std::vector<std::string>& arguments = {});

    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    // Blocks until the child has written a whole line; empty at end of file.
    std::string readLine();
    // The child sees end of file on its standard input.
    void closeInput();
    // Waits until the child has exited but leaves it a zombie (not reaped).
    void waitForExitWithoutReaping();
    // Reaps the child; its exit status, or -1 when it did not exit normally.
    int wait();

private:
    ChildProcess() = default;
    pid_t m_pid = 0;
    int m_input = -1;
    int m_output = -1;
    bool m_reaped = false;
};

struct ProgramResult
{
    int exitStatus = -1; // -1 when the program did not exit normally
    std::string standardOutput;
    std::string standardError;
};

// Runs a program to completion with an empty environment and no input.
ProgramResult runProgram(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments);

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class TemporaryDirectory final
{
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& bytes);

} // namespace quorvel::codesign::testing
