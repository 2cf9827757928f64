#include "addon/BrokerTransport.h"

#include "addon/CallbackChannel.h"
#include "addon/NodeApiSupport.h"
#include "addon/TransportEnvelopes.h"

#include <string>
#include <utility>

namespace quorvel::addon {
namespace {

using Slot = CallbackChannel::Slot;

constexpr std::string_view startArgumentsText = "start(onMessage, onError) requires two functions.";
constexpr std::string_view alreadyStartedText = "The Quorvel XPC transport is already started.";
constexpr std::string_view callbacksFailedText = "Could not initialize the Quorvel XPC callbacks.";
constexpr std::string_view notStartedText = "The Quorvel XPC transport is not started.";
constexpr std::string_view messageInvalidText = "The Quorvel core message is invalid or too large.";

napi_threadsafe_function makeFunction(napi_env env, napi_value callback, std::string_view name)
{
    napi_value resourceName = stringValue(env, name);
    napi_threadsafe_function function = nullptr;
    if (!resourceName || napi_create_threadsafe_function(
                             env, callback, nullptr, resourceName, 0, 1, nullptr, nullptr, nullptr,
                             callJavaScriptString, &function) != napi_ok) {
        return nullptr;
    }
    return function;
}

} // namespace

BrokerTransport::BrokerTransport(ipc::ConnectionOptions options) : m_options(std::move(options)) {}

// The environment's cleanup hook has closed the callbacks already; by now their functions may
// be gone, so only the connection is dropped here (by its own destructor).
BrokerTransport::~BrokerTransport() = default;

napi_value BrokerTransport::start(napi_env env, napi_callback_info info)
{
    const auto arguments = readArguments(env, info);
    if (arguments.count != 2 || !readFunction(env, arguments.at(0)) ||
        !readFunction(env, arguments.at(1))) {
        throwError(env, startArgumentsText);
        return nullptr;
    }
    if (m_connection) {
        throwError(env, alreadyStartedText);
        return nullptr;
    }
    napi_threadsafe_function message = makeFunction(env, arguments.at(0), "quorvelCoreMessage");
    napi_threadsafe_function error =
        message ? makeFunction(env, arguments.at(1), "quorvelCoreError") : nullptr;
    if (!message || !error) {
        // Released at once: a function left held would keep the host alive for good.
        if (message) {
            (void)napi_release_threadsafe_function(message, napi_tsfn_abort);
        }
        throwError(env, callbacksFailedText);
        return nullptr;
    }
    auto channel = std::make_shared<CallbackChannel>(message, error);
    m_connection = std::make_unique<BrokerConnection>(
        BrokerConnection::Handlers{
            .onMessage =
                [channel](std::string text) { channel->deliver(Slot::message, std::move(text)); },
            .onError =
                [channel](std::string text) { channel->deliver(Slot::error, std::move(text)); },
        },
        m_options);
    m_channel = std::move(channel);
    return undefinedValue(env);
}

napi_value BrokerTransport::send(napi_env env, napi_callback_info info)
{
    const auto arguments = readArguments(env, info);
    if (arguments.count != 1 || !m_connection) {
        throwError(env, notStartedText);
        return nullptr;
    }
    const auto length = utf8Length(env, arguments.at(0));
    if (!length || *length > maximumCoreMessageBytes) {
        throwError(env, messageInvalidText);
        return nullptr;
    }
    auto bytes = copyUtf8(env, arguments.at(0), *length);
    if (!bytes) {
        throwError(env, messageInvalidText);
        return nullptr;
    }
    m_connection->send(std::move(*bytes));
    return undefinedValue(env);
}

napi_value BrokerTransport::close(napi_env env, napi_callback_info /*info*/)
{
    close();
    return undefinedValue(env);
}

void BrokerTransport::close()
{
    // Callbacks first: whatever the connection still reports from here on finds them closed.
    if (m_channel) {
        m_channel->close();
    }
    m_connection.reset();
    m_channel.reset();
}

} // namespace quorvel::addon
