#include "addon/CallbackChannel.h"

#include "addon/NodeApiSupport.h"

#include <utility>

namespace quorvel::addon {

CallbackChannel::CallbackChannel(napi_threadsafe_function message, napi_threadsafe_function error)
    : m_message(message), m_error(error)
{}

void CallbackChannel::deliver(Slot slot, std::string text)
{
    // Queuing never blocks (both queues are unlimited), so it is done under the lock: close()
    // cannot release a function between our test and our call.
    std::lock_guard lock(m_mutex);
    const auto function = slot == Slot::message ? m_message : m_error;
    if (m_closed || !function) {
        return;
    }
    (void)queueString(function, std::move(text));
}

void CallbackChannel::close()
{
    napi_threadsafe_function message = nullptr;
    napi_threadsafe_function error = nullptr;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        message = std::exchange(m_message, nullptr);
        error = std::exchange(m_error, nullptr);
    }
    if (message) {
        (void)napi_release_threadsafe_function(message, napi_tsfn_abort);
    }
    if (error) {
        (void)napi_release_threadsafe_function(error, napi_tsfn_abort);
    }
}

} // namespace quorvel::addon
