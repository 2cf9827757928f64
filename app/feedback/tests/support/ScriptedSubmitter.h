#pragma once

// A FeedbackSubmitting for the model's and the sheet's tests: it records each submission and
// answers with the scripted result, at once or when the test releases it; it can also throw.

#include <chrono>
#include <coroutine>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "app/feedback/FeedbackSubmitting.h"

namespace quorvel::feedback::testing {

class ScriptedSubmitter final : public FeedbackSubmitting
{
public:
    FeedbackSubmitResult result = FeedbackSubmitResult::accepted();
    // Submissions wait for release() while set.
    bool holds = false;
    bool throws = false;
    std::vector<FeedbackSubmission> submissions;

    // Lets the waiting submission answer.
    void release()
    {
        m_gate.open = true;
        if (auto waiter = std::exchange(m_gate.waiter, {})) {
            waiter.resume();
        }
    }
    bool isHolding() const { return static_cast<bool>(m_gate.waiter); }

    QCoro::Task<FeedbackSubmitResult> submit(FeedbackSubmission submission) override
    {
        submissions.push_back(submission);
        if (holds) {
            m_gate.open = false;
            co_await Awaiter{m_gate};
        }
        if (throws) {
            throw std::runtime_error("the transport failed in a way of its own");
        }
        co_return result;
    }

private:
    struct Gate
    {
        std::coroutine_handle<> waiter;
        bool open = false;
    };
    struct Awaiter
    {
        Gate& gate;
        bool await_ready() const { return gate.open; }
        void await_suspend(std::coroutine_handle<> waiter) { gate.waiter = waiter; }
        void await_resume() const {}
    };

    Gate m_gate;
};

// A clock that moves only when the test moves it.
struct FixedClock
{
    std::chrono::system_clock::time_point now{std::chrono::seconds(1'800'000'000)};

    std::function<std::chrono::system_clock::time_point()> function()
    {
        return [this] { return now; };
    }
};

} // namespace quorvel::feedback::testing
