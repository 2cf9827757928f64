#pragma once

// Collects values that callbacks deliver on other threads and lets a test wait for them, with a
// bound so that a missing value fails the test instead of hanging it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::broker::testing {

// How long a wait lasts before it fails. A wait fails once this test process and the processes
// it started have used `processor` of processor time without delivering (something spins, or is
// busy with something else), or after `wall` however little they ran (something waits for what
// never comes). The wall clock alone would fail a test on a machine whose cores are all busy,
// where a process that waits for its turn has not failed to answer; `wall` only ends a test that
// is truly stuck, well within ctest's limit.
struct WaitLimit
{
    std::chrono::milliseconds processor = std::chrono::seconds(15);
    std::chrono::milliseconds wall = std::chrono::seconds(120);
};

namespace detail {

// The processor time, user and system, of the process `pid` as /proc reports it; 0 once it has
// gone. The kernel counts it in clock ticks.
// A file of /proc, empty when it cannot be read: the process or thread it speaks of may end
// between the opening and the reading, where the library's streams throw.
inline std::string procFile(const std::string& path)
{
    std::string text;
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return text;
    }
    char buffer[4096];
    ssize_t count = 0;
    while ((count = ::read(descriptor, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(descriptor);
    return count < 0 ? std::string() : text;
}

inline std::chrono::milliseconds processorTimeOf(const std::string& pid)
{
    const std::string stat = procFile("/proc/" + pid + "/stat");
    const auto nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) {
        return {};
    }
    // After the parenthesised name: state is the 3rd field of the record, utime the 14th.
    std::istringstream fields(stat.substr(nameEnd + 2));
    std::string field;
    long long ticks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index >= 14) {
            ticks += std::stoll(field);
        }
    }
    return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

// This process's processor time, its children's still running and those it has waited for.
inline std::chrono::milliseconds processorTime()
{
    timespec own{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own);
    auto total =
        std::chrono::seconds(own.tv_sec) + std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::nanoseconds(own.tv_nsec));
    rusage ended{};
    getrusage(RUSAGE_CHILDREN, &ended);
    total += std::chrono::seconds(ended.ru_utime.tv_sec + ended.ru_stime.tv_sec) +
             std::chrono::milliseconds((ended.ru_utime.tv_usec + ended.ru_stime.tv_usec) / 1000);
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::istringstream children(procFile(task.path() / "children"));
        std::string child;
        while (children >> child) {
            total += processorTimeOf(child);
        }
    }
    return total;
}

} // namespace detail

// Waits until `arrived(step)`, which itself waits at most `step` for what the test expects, says
// it came; false, with a test failure naming `what`, once `limit` has passed without it.
template <typename Arrived>
bool waitWithin(WaitLimit limit, Arrived arrived, const char* what = "nothing arrived")
{
    constexpr std::chrono::milliseconds look{250};
    const auto started = std::chrono::steady_clock::now();
    const auto startedUsing = detail::processorTime();
    while (!arrived(std::min(limit.wall, look))) {
        const auto waited = std::chrono::steady_clock::now() - started;
        if (waited >= limit.wall || detail::processorTime() - startedUsing >= limit.processor) {
            ADD_FAILURE() << what;
            return false;
        }
    }
    return true;
}

template <typename T> class Inbox
{
public:
    void put(T value)
    {
        std::lock_guard lock(m_mutex);
        m_values.push_back(std::move(value));
        m_changed.notify_all();
    }

    T take(WaitLimit limit = {})
    {
        std::unique_lock lock(m_mutex);
        const auto arrived = [&](std::chrono::milliseconds step) {
            return m_changed.wait_for(lock, step, [&] { return !m_values.empty(); });
        };
        if (!waitWithin(limit, arrived)) {
            return T{};
        }
        T value = std::move(m_values.front());
        m_values.erase(m_values.begin());
        return value;
    }

    std::size_t size()
    {
        std::lock_guard lock(m_mutex);
        return m_values.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<T> m_values;
};

} // namespace quorvel::broker::testing
