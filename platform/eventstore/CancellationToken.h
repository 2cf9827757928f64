#pragma once

// A request to stop, passed from whoever owns an operation to the code doing it. Copies share
// one state: cancelling any copy cancels them all.
//
// Thread safety: every member may be called from any thread. cancel() runs each registered
// callback exactly once, on the cancelling thread, outside any lock; a callback registered
// after cancellation runs at once on the registering thread. Destroying a Registration
// withdraws its callback unless cancel() has already taken it, so whatever a callback touches
// must be kept alive by the callback itself (shared ownership), not by the registration.

#include <cstdint>
#include <functional>
#include <memory>

namespace quorvel::eventstore {

class CancellationToken final
{
    struct State;

public:
    CancellationToken();

    void cancel();
    bool isCancelled() const;

    class [[nodiscard]] Registration final
    {
    public:
        Registration() = default;
        ~Registration();
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;

    private:
        friend class CancellationToken;
        Registration(std::weak_ptr<State> state, std::uint64_t id);
        void reset();

        std::weak_ptr<State> m_state;
        std::uint64_t m_id = 0;
    };

    Registration onCancel(std::function<void()> callback) const;

private:
    std::shared_ptr<State> m_state;
};

} // namespace quorvel::eventstore
