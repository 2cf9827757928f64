#pragma once

// Small helpers at the Node-API boundary, shared by every export of the addon.
//
// A bad call is reported at once by throwing a plain JavaScript Error (or TypeError) with a
// fixed sentence and no code; the export then returns nothing. Everything that happens after a
// call has returned reaches JavaScript through a thread-safe function as one string.
//
// Threads: functions taking a napi_env run on that environment's JavaScript thread only.
// queueString may be called from any thread.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <node_api.h>

namespace quorvel::addon {

// The arguments of a call: up to four values, and how many the caller actually passed (which
// may be more than four).
struct CallArguments
{
    std::size_t count = 0;
    std::array<napi_value, 4> values{};
    napi_value at(std::size_t index) const
    {
        return index < values.size() ? values[index] : nullptr;
    }
};

CallArguments readArguments(napi_env env, napi_callback_info info);

// True when the value's type can be read and is function.
bool readFunction(napi_env env, napi_value value);

// The UTF-8 length of a string value; nothing for any other value.
std::optional<std::size_t> utf8Length(napi_env env, napi_value value);
// The UTF-8 bytes of a string value whose length is known; nothing when they cannot be read.
std::optional<std::string> copyUtf8(napi_env env, napi_value value, std::size_t length);

void throwError(napi_env env, std::string_view text);
void throwTypeError(napi_env env, std::string_view text);

// Guarded exports start with this: false after it has thrown the reason the parent process is
// not the signed broker.
bool requireTrustedBrokerParent(napi_env env);

napi_value undefinedValue(napi_env env);
napi_value stringValue(napi_env env, std::string_view text);

// The call function of every thread-safe function the addon makes. `data` is a std::string
// owned by the queue: it becomes the one argument of the callback (receiver undefined), and is
// freed in every case, also when the environment is going away and the item is discarded.
void callJavaScriptString(napi_env env, napi_value callback, void* context, void* data);

// Queues a copy of the text without blocking; the copy is freed at once when the function
// refuses it. False when refused.
bool queueString(napi_threadsafe_function function, std::string text);

} // namespace quorvel::addon
