#pragma once

// Cancellation of the app's main-thread tasks. Coroutines have no cancellation of their own, so a
// task that may be cancelled takes a token from its owner: it looks at the token after each
// suspension, and the sleeps of a Clock end early when it is cancelled.
//
// Threads: main thread only. cancel() runs the registered callbacks before it returns, each once,
// in registration order; a callback must not resume a coroutine directly (post the resumption).

#include <cstdint>
#include <functional>
#include <memory>

namespace quorvel::app::platform {

struct CancellationState;

class CancellationToken final
{
public:
    // Ends its callback's registration when destroyed, so a callback never outlives its user.
    class Registration final
    {
    public:
        Registration() = default;
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration();

    private:
        friend class CancellationToken;
        Registration(std::weak_ptr<CancellationState> state, std::uint64_t id);
        void reset();

        std::weak_ptr<CancellationState> m_state;
        std::uint64_t m_id = 0;
    };

    // A token that is never cancelled.
    CancellationToken() = default;

    bool isCancelled() const;

    // Runs the callback when the token is cancelled; at once when it already is (the returned
    // registration is then empty).
    [[nodiscard]] Registration onCancel(std::function<void()> callback) const;

private:
    friend class CancellationSource;
    explicit CancellationToken(std::shared_ptr<CancellationState> state);

    std::shared_ptr<CancellationState> m_state;
};

class CancellationSource final
{
public:
    CancellationSource();

    CancellationToken token() const;
    bool isCancelled() const;
    // Cancels every token of this source; later calls do nothing.
    void cancel();

private:
    std::shared_ptr<CancellationState> m_state;
};

} // namespace quorvel::app::platform
