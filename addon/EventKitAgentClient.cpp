/*
 * Turns one JavaScript call into one agent request. startRequest checks the arguments, the parent
 * process and the payload while the caller waits, and throws for a bad call. Once the thread-safe
 * function exists and is detached from the event loop, every later outcome travels through it as a
 * string. The request takes that function over and carries this client's address as its owner;
 * cancelRequests uses the same address to find the requests to stop.
 */
#include "addon/EventKitAgentClient.h"

#include "addon/NodeApiSupport.h"
#include "addon/RemindersAgentRequest.h"
#include "addon/RemindersAgentRequestRegistry.h"
#include "foundation/Uuid.h"

#include <QuorvelTrustProfile.h>

#include <memory>
#include <optional>
#include <utility>

namespace quorvel::addon {
namespace {

constexpr std::string_view argumentsInvalidText =
    "The Apple EventKit background service arguments are invalid.";
constexpr std::string_view payloadInvalidText =
    "The Apple EventKit background service request is invalid or too large.";
constexpr std::string_view payloadUnreadableText =
    "The Apple EventKit background service request could not be read.";
constexpr std::string_view callbackFailedText =
    "Could not initialize the Apple Reminders background service callback.";
constexpr std::string_view callbackNotDetachedText =
    "Could not detach the Apple Reminders background service callback from the event loop.";

} // namespace

EventKitAgentClient::EventKitAgentClient(EventKitAgentClientOptions options)
    : m_options(std::move(options)), m_registry(RemindersAgentRequestRegistry::shared())
{}

napi_value EventKitAgentClient::startRequest(napi_env env, napi_callback_info info,
                                             RemindersAgentOperation operation)
{
    // The callback is the last argument: search is called with payload and callback, so 2 are
    // expected and the callback has index 1; listLists is called with the callback alone, at index
    // 0.
    const bool takesPayload = remindersAgentOperationTakesPayload(operation);
    const std::size_t expected = takesPayload ? 2 : 1;
    const auto arguments = readArguments(env, info);
    if (arguments.count != expected || !readFunction(env, arguments.at(expected - 1))) {
        throwError(env, argumentsInvalidText);
        return nullptr;
    }
    if (!requireTrustedBrokerParent(env)) {
        return nullptr;
    }
    std::optional<std::string> payload;
    if (takesPayload) {
        // Measured before copying, so an oversized string is never copied. The limit counts UTF-8
        // bytes, not characters: 131,072 bytes pass and one more is refused.
        const auto length = utf8Length(env, arguments.at(0));
        if (!length || *length == 0 || *length > maximumAgentPayloadBytes) {
            throwError(env, payloadInvalidText);
            return nullptr;
        }
        payload = copyUtf8(env, arguments.at(0), *length);
        if (!payload) {
            throwError(env, payloadUnreadableText);
            return nullptr;
        }
    }

    napi_value resourceName = stringValue(env, "quorvelRemindersAgentReply");
    napi_threadsafe_function callback = nullptr;
    // Queue size 1 is enough because a request queues at most one text. The initial thread count
    // of 1 is the single hold that the request later releases.
    if (!resourceName || napi_create_threadsafe_function(
                             env, arguments.at(expected - 1), nullptr, resourceName, 1, 1, nullptr,
                             nullptr, nullptr, callJavaScriptString, &callback) != napi_ok) {
        throwError(env, callbackFailedText);
        return nullptr;
    }
    // A pending request must not keep the host alive.
    if (napi_unref_threadsafe_function(env, callback) != napi_ok) {
        (void)napi_release_threadsafe_function(callback, napi_tsfn_abort);
        // No request has taken the function over yet, so it had to be released here before
        // throwing.
        throwError(env, callbackNotDetachedText);
        return nullptr;
    }

    // Within the agent's 128 bytes for request identifiers. Without one the request could not be
    // told apart from others, so it ends at once, answered like every other outcome.
    auto identifier = foundation::randomUuid();
    if (!identifier) {
        (void)queueString(callback, remindersAttributionError({}, {}));
        (void)napi_release_threadsafe_function(callback, napi_tsfn_release);
        return undefinedValue(env);
    }
    // From here the request owns the callback's release. It must live in a shared_ptr, because
    // start() calls shared_from_this().
    auto request = std::make_shared<RemindersAgentRequest>(
        callback, operation, std::move(payload), std::move(*identifier), this, m_registry);
    request->start(RemindersAgentRequestSettings{trust_profile::trustMode,
                                                 trust_profile::teamIdentifier,
                                                 m_options.requestTimeout, m_options.connection});
    return undefinedValue(env);
}

void EventKitAgentClient::cancelRequests()
{
    // The address matches the owner passed in startRequest, which keeps requests of other clients
    // out of this loop.
    for (const auto& request : m_registry.requestsOf(this)) {
        request->cancel();
    }
}

} // namespace quorvel::addon
