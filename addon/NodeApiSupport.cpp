/*
 * Converts between Node-API values and C++ strings, and carries texts from other threads to
 * JavaScript. The readers report failure through an empty result and throw nothing, so each export
 * chooses its own error text. queueString and callJavaScriptString form a pair: the first puts a
 * heap string into the queue, the second takes it out on the JavaScript thread and frees it.
 */
#include "addon/NodeApiSupport.h"

#include "addon/BrokerParentCheck.h"

#include <memory>

namespace quorvel::addon {

CallArguments readArguments(napi_env env, napi_callback_info info)
{
    CallArguments arguments;
    // Goes in as the capacity, 4, and comes back as the number of arguments passed. A call with 6
    // yields count 6 and four values, so an exact count check still refuses it.
    std::size_t count = arguments.values.size();
    if (napi_get_cb_info(env, info, &count, arguments.values.data(), nullptr, nullptr) != napi_ok) {
        return {};
    }
    arguments.count = count;
    return arguments;
}

bool readFunction(napi_env env, napi_value value)
{
    napi_valuetype type = napi_undefined;
    return value && napi_typeof(env, value, &type) == napi_ok && type == napi_function;
}

std::optional<std::size_t> utf8Length(napi_env env, napi_value value)
{
    std::size_t length = 0;
    // With a null buffer Node-API only reports the byte length, without the terminating NUL.
    if (!value || napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) {
        return std::nullopt;
    }
    return length;
}

std::optional<std::string> copyUtf8(napi_env env, napi_value value, std::size_t length)
{
    // Node-API always writes a terminating NUL, so the buffer holds one byte more.
    std::string bytes(length + 1, '\0');
    std::size_t copied = 0;
    if (napi_get_value_string_utf8(env, value, bytes.data(), bytes.size(), &copied) != napi_ok ||
        copied != length) {
        return std::nullopt;
    }
    // Drops the NUL again: for length 3 the buffer had 4 bytes and ends with 3.
    bytes.resize(length);
    return bytes;
}

void throwError(napi_env env, std::string_view text)
{
    // A string_view need not end in NUL, so the text is copied to obtain a C string.
    napi_throw_error(env, nullptr, std::string(text).c_str());
}

void throwTypeError(napi_env env, std::string_view text)
{
    napi_throw_type_error(env, nullptr, std::string(text).c_str());
}

bool requireTrustedBrokerParent(napi_env env)
{
    auto trusted = brokerParentIsTrusted();
    if (!trusted) {
        const auto& reason = trusted.error().message;
        throwError(env, reason.empty() ? verificationFailedText : std::string_view(reason));
        return false;
    }
    return true;
}

napi_value undefinedValue(napi_env env)
{
    napi_value value = nullptr;
    napi_get_undefined(env, &value);
    return value;
}

napi_value stringValue(napi_env env, std::string_view text)
{
    napi_value value = nullptr;
    napi_create_string_utf8(env, text.data(), text.size(), &value);
    return value;
}

void callJavaScriptString(napi_env env, napi_value callback, void* /*context*/, void* data)
{
    // Ownership is taken before the checks: for discarded items Node-API passes a null env and
    // callback, and the string must be freed then too.
    std::unique_ptr<std::string> text(static_cast<std::string*>(data));
    if (!env || !callback || !text) {
        return;
    }
    napi_value argument = stringValue(env, *text);
    napi_value receiver = undefinedValue(env);
    if (!argument || !receiver) {
        return;
    }
    // What the callback returns or throws is the host's business: an exception takes Node's
    // usual path for uncaught exceptions.
    (void)napi_call_function(env, receiver, callback, 1, &argument, nullptr);
}

bool queueString(napi_threadsafe_function function, std::string text)
{
    auto owned = std::make_unique<std::string>(std::move(text));
    // A full or closing queue refuses the item; `owned` then still holds the text and frees it on
    // return.
    if (napi_call_threadsafe_function(function, owned.get(), napi_tsfn_nonblocking) != napi_ok) {
        return false;
    }
    (void)owned.release(); // the queue owns it now; callJavaScriptString frees it
    return true;
}

} // namespace quorvel::addon
