#pragma once

// Blocking helpers over the asynchronous API, for tests only: a call that waits for its end,
// a log that handlers write to and tests wait on, and a program run that captures what the
// program prints. Every wait has a limit, so a fault fails a test instead of hanging it.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ipc/Connection.h"

namespace quorvel::ipc::test {

using std::chrono::milliseconds;

inline constexpr milliseconds waitLimit{20'000};

struct CallOutcome
{
    std::optional<Arguments> reply;
    std::optional<foundation::Error> error;
    bool timedOut = false;
};

// One call through a fresh proxy of the connection.
CallOutcome callAndWait(Connection& connection, std::string_view selector, Arguments arguments,
                        milliseconds limit = waitLimit);

class EventLog final
{
public:
    void add(std::string event);
    std::vector<std::string> events() const;
    // True once at least `count` events are recorded; false when the limit passes first.
    bool waitForCount(std::size_t count, milliseconds limit = waitLimit) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_events;
};

struct ProgramRun
{
    bool finished = false;
    int exitStatus = -1;
    std::string output; // standard output
};

// Runs a program with this process's environment and waits for it (killing it at the limit).
ProgramRun runProgram(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments, milliseconds limit = waitLimit);

} // namespace quorvel::ipc::test
