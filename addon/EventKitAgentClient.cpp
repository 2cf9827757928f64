#include "addon/EventKitAgentClient.h"

#include "addon/NodeApiSupport.h"
#include "foundation/Json.h"

#include <boost/json/object.hpp>

#include <algorithm>
#include <optional>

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

constexpr std::size_t maximumCodeUnits = 128;
constexpr std::size_t maximumMessageUnits = 4096;

// The longest prefix of valid UTF-8 text that has at most `maximum` UTF-16 units; a character
// outside the basic plane counts two and is never split.
std::string_view cutToUtf16Units(std::string_view text, std::size_t maximum)
{
    std::size_t units = 0;
    std::size_t position = 0;
    while (position < text.size()) {
        const auto lead = static_cast<unsigned char>(text[position]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const std::size_t needed = length == 4 ? 2 : 1;
        if (units + needed > maximum) {
            break;
        }
        units += needed;
        position += length;
    }
    return text.substr(0, std::min(position, text.size()));
}

} // namespace

bool remindersAgentOperationTakesPayload(RemindersAgentOperation operation)
{
    switch (operation) {
    case RemindersAgentOperation::search:
    case RemindersAgentOperation::create:
    case RemindersAgentOperation::complete:
    case RemindersAgentOperation::calendarList:
    case RemindersAgentOperation::calendarSearch:
    case RemindersAgentOperation::calendarRead:
    case RemindersAgentOperation::calendarCreate:
    case RemindersAgentOperation::calendarUpdate:
    case RemindersAgentOperation::calendarDelete:
        return true;
    default:
        return false;
    }
}

bool remindersAgentOperationIsMutation(RemindersAgentOperation operation)
{
    switch (operation) {
    case RemindersAgentOperation::create:
    case RemindersAgentOperation::complete:
    case RemindersAgentOperation::calendarCreate:
    case RemindersAgentOperation::calendarUpdate:
    case RemindersAgentOperation::calendarDelete:
        return true;
    default:
        return false;
    }
}

std::string remindersAttributionError(std::string_view code, std::string_view message)
{
    const boost::json::object reply{
        {"ok", false},
        {"error",
         boost::json::object{
             {"code", code.empty() ? std::string_view("reminders_attribution_unavailable")
                                   : cutToUtf16Units(code, maximumCodeUnits)},
             {"message", message.empty()
                             ? std::string_view("The Reminders attribution agent is unavailable.")
                             : cutToUtf16Units(message, maximumMessageUnits)}}}};
    auto written = foundation::writeJson(reply);
    return written
               ? std::move(*written)
               : std::string(R"({"ok":false,"error":{"code":"reminders_attribution_unavailable",)"
                             R"("message":"The Reminders attribution agent is unavailable."}})");
}

napi_value EventKitAgentClient::startRequest(napi_env env, napi_callback_info info,
                                             RemindersAgentOperation operation)
{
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
    if (!resourceName || napi_create_threadsafe_function(
                             env, arguments.at(expected - 1), nullptr, resourceName, 1, 1, nullptr,
                             nullptr, nullptr, callJavaScriptString, &callback) != napi_ok) {
        throwError(env, callbackFailedText);
        return nullptr;
    }
    // A pending request must not keep the host alive.
    if (napi_unref_threadsafe_function(env, callback) != napi_ok) {
        (void)napi_release_threadsafe_function(callback, napi_tsfn_abort);
        throwError(env, callbackNotDetachedText);
        return nullptr;
    }

    // The agent connection is not built yet: the request ends at once, answered through its
    // callback like every other outcome. A normal release lets the queued answer still run.
    (void)queueString(callback, remindersAttributionError({}, {}));
    (void)napi_release_threadsafe_function(callback, napi_tsfn_release);
    return undefinedValue(env);
}

void EventKitAgentClient::cancelRequests()
{
    // No request outlives its call yet, so there is nothing to cancel.
}

} // namespace quorvel::addon
