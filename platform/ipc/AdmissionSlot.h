#pragma once

// One of the places a listener keeps for the clients it has accepted and not yet answered. The
// place is given back exactly once: when the slot is released or destroyed, whoever holds it.
// A slot owns no object, so whether one is held is never a pointer test: code that may or may
// not hold one says so with std::optional.
//
// Threads: one holder at a time; the give-back runs on the thread that releases the slot, with
// whatever locks it holds, so it must only post its work elsewhere.

#include <functional>
#include <utility>

namespace quorvel::ipc {

class AdmissionSlot final
{
public:
    explicit AdmissionSlot(std::function<void()> giveBack) : m_giveBack(std::move(giveBack)) {}
    ~AdmissionSlot() { release(); }
    AdmissionSlot(AdmissionSlot&& other) noexcept : m_giveBack(std::exchange(other.m_giveBack, {}))
    {}
    AdmissionSlot& operator=(AdmissionSlot&& other) noexcept
    {
        if (this != &other) {
            release();
            m_giveBack = std::exchange(other.m_giveBack, {});
        }
        return *this;
    }
    AdmissionSlot(const AdmissionSlot&) = delete;
    AdmissionSlot& operator=(const AdmissionSlot&) = delete;

    void release()
    {
        if (auto giveBack = std::exchange(m_giveBack, {})) {
            giveBack();
        }
    }

private:
    std::function<void()> m_giveBack;
};

} // namespace quorvel::ipc
