#pragma once

// Collects values that callbacks deliver on other threads and lets a test wait for them, with a
// generous bound so that a missing value fails the test instead of hanging it.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace quorvel::broker::testing {

template <typename T> class Inbox
{
public:
    void put(T value)
    {
        std::lock_guard lock(m_mutex);
        m_values.push_back(std::move(value));
        m_changed.notify_all();
    }

    T take(std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, limit, [&] { return !m_values.empty(); })) {
            ADD_FAILURE() << "nothing arrived";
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
