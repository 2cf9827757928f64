#pragma once

// The two thread-safe functions through which one started broker transport hands texts to
// JavaScript: one wraps onMessage, the other onError.
//
// A channel belongs to one start(): replies, events and connection notices of that start find
// it through their handlers, so nothing of an earlier start can reach the callbacks of a later
// one. Delivering and closing take the same lock, so once close() has returned no delivery
// calls a function that close() released.
//
// Threads: deliver() from any thread (the connection's handler strand);
// close() on the JavaScript thread of the environment that made the functions, which must
// still exist (close() runs at the latest from that environment's cleanup hook).

#include <mutex>
#include <string>

#include <node_api.h>

namespace quorvel::addon {

class CallbackChannel final
{
public:
    enum class Slot
    {
        message,
        error,
    };

    // Takes over both functions (each held once by this channel).
    CallbackChannel(napi_threadsafe_function message, napi_threadsafe_function error);
    ~CallbackChannel() = default;
    CallbackChannel(const CallbackChannel&) = delete;
    CallbackChannel& operator=(const CallbackChannel&) = delete;

    // Queues the text for the slot's callback without blocking; dropped once closed.
    void deliver(Slot slot, std::string text);

    // Stops every later delivery, then releases both functions in abort mode: texts still
    // queued are discarded (and freed) without a call. Harmless when repeated.
    void close();

private:
    std::mutex m_mutex;
    bool m_closed = false;                        // guarded by m_mutex
    napi_threadsafe_function m_message = nullptr; // guarded by m_mutex
    napi_threadsafe_function m_error = nullptr;   // guarded by m_mutex
};

} // namespace quorvel::addon
