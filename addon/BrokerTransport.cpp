#include "addon/BrokerTransport.h"

#include "addon/BrokerParentCheck.h"
#include "addon/CallbackChannel.h"
#include "addon/NodeApiSupport.h"
#include "addon/TransportEnvelopes.h"
#include "broker_protocol/BrokerProtocol.h"
#include "foundation/Json.h"

#include <QuorvelTrustProfile.h>

#include <string>
#include <utility>

namespace quorvel::addon {
namespace {

namespace bp = broker_protocol;
using Slot = CallbackChannel::Slot;

constexpr std::string_view startArgumentsText = "start(onMessage, onError) requires two functions.";
constexpr std::string_view alreadyStartedText = "The Quorvel XPC transport is already started.";
constexpr std::string_view callbacksFailedText = "Could not initialize the Quorvel XPC callbacks.";
constexpr std::string_view notStartedText = "The Quorvel XPC transport is not started.";
constexpr std::string_view messageInvalidText = "The Quorvel core message is invalid or too large.";

// Receives the events the broker pushes on this transport's connection.
class BrokerEventReceiver final : public ipc::ExportedObject
{
public:
    explicit BrokerEventReceiver(std::shared_ptr<CallbackChannel> channel)
        : m_channel(std::move(channel))
    {}

    void handleMessage(std::string_view selector, ipc::Arguments arguments, ipc::Reply) override
    {
        const auto* event = arguments.empty() ? nullptr : std::get_if<ipc::Data>(&arguments[0]);
        if (selector == bp::receiveEventSelector && event) {
            m_channel->deliverData(Slot::message, std::move(event->bytes));
        }
    }

private:
    std::shared_ptr<CallbackChannel> m_channel;
};

std::string describe(const foundation::Error& error)
{
    return error.message.empty() ? error.code : error.message;
}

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

BrokerTransport::~BrokerTransport()
{
    // The environment's cleanup hook has closed the callbacks already; by now their functions
    // may be gone, so only the connection is dropped here.
    if (m_connection) {
        m_connection->setInterruptionHandler({});
        m_connection->setInvalidationHandler({});
        m_connection->invalidate();
    }
}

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
    auto receiver = std::make_shared<BrokerEventReceiver>(channel);

    auto connection = ipc::Connection::toService(bp::quorvelCoreBrokerServiceName, m_options);
    connection->setRemoteInterface(bp::quorvelCoreBrokerXpcProtocol());
    connection->setExportedInterface(bp::quorvelCoreBrokerClientProtocol());
    connection->setExportedObject(receiver);
    connection->setInterruptionHandler(
        [channel] { channel->deliver(Slot::error, std::string(brokerInterruptedText)); });
    connection->setInvalidationHandler(
        [channel] { channel->deliver(Slot::error, std::string(brokerInvalidatedText)); });
    // Only the signed broker gets the host's token and requests.
    auto requirement =
        brokerRequirementText(trust_profile::trustMode, trust_profile::teamIdentifier);
    const bool requirementSet =
        requirement && connection->setCodeSigningRequirement(*requirement).hasValue();
    connection->resume();
    if (!requirementSet) {
        connection->invalidate();
    }

    m_channel = std::move(channel);
    m_eventReceiver = std::move(receiver);
    m_connection = std::move(connection);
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

    auto channel = m_channel;
    auto parsed = foundation::parseJson(*bytes);
    if (!parsed || !parsed->is_object()) {
        // Answered for the request it belongs to, found without reading the whole text, so
        // that its caller hears of the refusal at once instead of waiting out its limit.
        channel->deliver(Slot::message,
                         transportErrorResponse(bp::recoveredCoreMessageId(*bytes),
                                                "invalid_core_request", invalidJsonText));
        return undefinedValue(env);
    }

    if (isHandshake(*parsed)) {
        auto proxy = m_connection->remoteProxy([channel](const foundation::Error& error) {
            channel->deliver(
                Slot::message,
                transportErrorResponse("handshake", "core_broker_unavailable", describe(error)));
        });
        proxy.call(bp::authenticateSelector, {ipc::Value(ipc::Data{std::move(*bytes)})},
                   [channel](ipc::Arguments reply) {
                       const bool* accepted =
                           reply.empty() ? nullptr : std::get_if<bool>(&reply[0]);
                       if (accepted && *accepted) {
                           return;
                       }
                       const std::string* refusal =
                           reply.size() > 1 ? std::get_if<std::string>(&reply[1]) : nullptr;
                       channel->deliver(Slot::message,
                                        transportErrorResponse("handshake",
                                                               "core_broker_authentication_failed",
                                                               refusal && !refusal->empty()
                                                                   ? std::string_view(*refusal)
                                                                   : handshakeRefusedFallbackText));
                   });
        return undefinedValue(env);
    }

    auto proxy = m_connection->remoteProxy(
        [channel, id = messageIdentifier(*parsed)](const foundation::Error& error) {
            channel->deliver(Slot::message, transportErrorResponse(id, "core_broker_unavailable",
                                                                   describe(error)));
        });
    proxy.call(bp::sendRequestSelector, {ipc::Value(ipc::Data{std::move(*bytes)})},
               [channel](ipc::Arguments reply) {
                   if (auto* response =
                           reply.empty() ? nullptr : std::get_if<ipc::Data>(&reply[0])) {
                       channel->deliverData(Slot::message, std::move(response->bytes));
                   }
               });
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
    if (m_connection) {
        m_connection->setInterruptionHandler({});
        m_connection->setInvalidationHandler({});
        m_connection->invalidate();
    }
    m_connection.reset();
    m_eventReceiver.reset();
    m_channel.reset();
}

} // namespace quorvel::addon
