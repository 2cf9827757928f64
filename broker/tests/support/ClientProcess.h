#pragma once

// Runs a test client program with pipes to its standard input and output, and lets a test send it
// command lines and wait for the lines it prints. Every wait has a limit so that a fault fails a
// test instead of hanging it; the program is killed when the object goes away.

#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace quorvel::broker::testing {

class ClientProcess final
{
public:
    explicit ClientProcess(const std::filesystem::path& program);
    ~ClientProcess();
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    void send(std::string_view line);
    // The next printed line that starts with the prefix (earlier other lines are kept for later
    // waits); nothing when the limit passes or the program ended first.
    std::optional<std::string> waitFor(std::string_view prefix,
                                       std::chrono::milliseconds limit = std::chrono::seconds(20));
    // True when no line with the prefix arrives within the limit.
    bool staysQuiet(std::string_view prefix, std::chrono::milliseconds limit);

private:
    bool readMore(std::chrono::milliseconds limit);

    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    std::string m_buffer;
    std::deque<std::string> m_lines;
};

// The processes running the given executable that use this program's socket directory
// (QUORVEL_IPC_DIR).
std::vector<pid_t> processesRunning(const std::filesystem::path& executable);

// Kills every process running the given executable that uses this program's socket directory
// (QUORVEL_IPC_DIR) — a broker launched on demand runs until it is killed — and waits until
// they have ended.
void killProcessesRunning(const std::filesystem::path& executable);

} // namespace quorvel::broker::testing
