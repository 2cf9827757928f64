#pragma once

// Test-only helpers for running the agent and its client as real processes: a child process
// with its standard streams on pipes and its own environment, held by pidfd so that the test
// can wait for it, read its exit status and kill exactly what it started; and the client
// program's line protocol (support/TestClientMain.cpp) behind blocking calls. Every wait has a
// limit, so a fault fails a test instead of hanging it.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include <sys/types.h>

namespace quorvel::eventkit::test {

using std::chrono::milliseconds;

inline constexpr milliseconds processWaitLimit{30'000};

class ChildProcess final
{
public:
    // Starts the program with exactly `environment` ("NAME=value" entries).
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment);
    ~ChildProcess(); // kills the process if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool isStarted() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

    void writeLine(const std::string& line);
    void closeInput();
    // The next line of standard output; nothing at the limit or the end of output.
    std::optional<std::string> readLine(milliseconds limit = processWaitLimit);
    // Waits for the process to end: its exit status, or -1 at the limit (still running) or when
    // it ended by a signal.
    std::optional<int> waitForExit(milliseconds limit = processWaitLimit);
    // Everything the process wrote to standard error (complete once it has ended).
    std::string standardError();
    void kill();

private:
    void readOutput();
    void readErrors();

    pid_t m_pid = -1;
    int m_pidfd = -1;
    int m_input = -1;
    int m_output = -1;
    int m_errors = -1;
    std::optional<int> m_status;
    bool m_reaped = false;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::string> m_lines; // guarded by m_mutex
    bool m_outputEnded = false;      // guarded by m_mutex
    std::string m_errorText;         // guarded by m_mutex
    std::thread m_outputReader;
    std::thread m_errorReader;
};

// Kills a process this test did not start but caused to start (an agent launched on demand by
// the client), by pidfd so that a reused pid is never hit. Waits until it is gone.
void killProcess(pid_t pid);
bool isProcessAlive(pid_t pid);

// The client program, driven line by line.
class AgentClient final
{
public:
    AgentClient(const std::filesystem::path& program, const std::string& serviceName,
                const std::vector<std::string>& environment,
                std::optional<std::string> agentRequirement = std::nullopt);

    void connect(const std::string& connection);
    void call(const std::string& connection, const std::string& tag, const std::string& selector,
              boost::json::array arguments);
    void send(const std::string& connection, const std::string& selector,
              boost::json::array arguments);
    void invalidate(const std::string& connection);
    // The answer to the call with this tag (or the connection event for "event:<conn>").
    std::optional<boost::json::object> answer(const std::string& tag,
                                              milliseconds limit = processWaitLimit);
    // Whether an answer with this tag has arrived by now (after a round trip through the client).
    bool hasAnswer(const std::string& tag);
    // The agent's process, once a call on the connection has been answered.
    pid_t peerProcess(const std::string& connection);
    // Round trip through the client: everything it printed before is read.
    void sync();

    // Handshake with the given version and epoch; the reply object.
    std::optional<boost::json::object> handshake(const std::string& connection,
                                                 std::int64_t version, const std::string& epoch);

    ChildProcess& process() { return m_process; }

private:
    void command(const boost::json::object& command);
    void pump(milliseconds limit);

    ChildProcess m_process;
    std::map<std::string, boost::json::object> m_answers;
    int m_counter = 0;
};

// Data arguments for calls.
boost::json::value data(const std::string& text);
boost::json::value repeatedData(char c, std::size_t count);

} // namespace quorvel::eventkit::test
