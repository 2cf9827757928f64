// app.quorvel.core-xpc-transport: the Node-API module that quorvel-core, quorvel-cli and
// quorvel-mcp-stdio load into their own process. See docs/ARCHITECTURE.md.
//
// The module exports its 24 functions in a fixed order; only the two Node-API entry points are
// visible outside the module file (AddonExports.map).

#include "addon/AddonEnvironment.h"
#include "addon/NodeApiSupport.h"
#include "addon/StateIntegrityRecord.h"
#include "platform/ipc/Runtime.h"

#include <QuorvelTrustProfile.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::addon {
namespace {

napi_value start(napi_env env, napi_callback_info info)
{
    return AddonEnvironment::of(env).transport().start(env, info);
}

napi_value send(napi_env env, napi_callback_info info)
{
    return AddonEnvironment::of(env).transport().send(env, info);
}

napi_value close(napi_env env, napi_callback_info info)
{
    return AddonEnvironment::of(env).transport().close(env, info);
}

napi_value verifyBrokerParent(napi_env env, napi_callback_info /*info*/)
{
    if (!requireTrustedBrokerParent(env)) {
        return nullptr;
    }
    napi_value result = nullptr;
    napi_get_boolean(env, true, &result);
    return result;
}

napi_value brokerTrustMode(napi_env env, napi_callback_info /*info*/)
{
    return stringValue(env, trust_profile::trustMode);
}

napi_value brokerExpectedTeamID(napi_env env, napi_callback_info /*info*/)
{
    return stringValue(env, trust_profile::teamIdentifier);
}

// After the parent check: exactly one argument, a string of 1 to 4,096 UTF-8 bytes. A call with
// another number of arguments throws the same TypeError rather than returning undefined as if
// it had done something.
std::optional<std::string> readDataHome(napi_env env, napi_callback_info info)
{
    const auto arguments = readArguments(env, info);
    const auto length = arguments.count == 1 ? utf8Length(env, arguments.at(0)) : std::nullopt;
    auto dataHome = length && *length >= 1 && *length <= maximumDataHomeBytes
                        ? copyUtf8(env, arguments.at(0), *length)
                        : std::nullopt;
    if (!dataHome) {
        throwTypeError(env, dataHomeRequiredText);
    }
    return dataHome;
}

void throwRecordError(napi_env env, const foundation::Error& error)
{
    throwError(env, error.message.empty() ? loadFailedText : std::string_view(error.message));
}

napi_value loadStateIntegrityMaterial(napi_env env, napi_callback_info info)
{
    if (!requireTrustedBrokerParent(env)) {
        return nullptr;
    }
    const auto dataHome = readDataHome(env, info);
    if (!dataHome) {
        return nullptr;
    }
    auto material = StateIntegrityRecord().load(*dataHome);
    if (!material) {
        throwRecordError(env, material.error());
        return nullptr;
    }
    napi_value result = nullptr;
    napi_value initialized = nullptr;
    if (napi_create_object(env, &result) != napi_ok ||
        napi_get_boolean(env, material->initialized, &initialized) != napi_ok ||
        napi_set_named_property(env, result, "key", stringValue(env, material->key)) != napi_ok ||
        napi_set_named_property(env, result, "initialized", initialized) != napi_ok) {
        throwError(env, loadFailedText);
        return nullptr;
    }
    return result;
}

napi_value markStateIntegrityInitialized(napi_env env, napi_callback_info info)
{
    if (!requireTrustedBrokerParent(env)) {
        return nullptr;
    }
    const auto dataHome = readDataHome(env, info);
    if (!dataHome) {
        return nullptr;
    }
    auto marked = StateIntegrityRecord().markInitialized(*dataHome);
    if (!marked) {
        throwRecordError(env, marked.error());
        return nullptr;
    }
    return undefinedValue(env);
}

template <RemindersAgentOperation operation>
napi_value agentOperation(napi_env env, napi_callback_info info)
{
    return AddonEnvironment::of(env).eventKit().startRequest(env, info, operation);
}

struct Export
{
    const char* name;
    napi_callback function;
};

using Operation = RemindersAgentOperation;

constexpr std::array<Export, 24> exportTable{{
    {"start", start},
    {"send", send},
    {"close", close},
    {"verifyBrokerParent", verifyBrokerParent},
    {"brokerTrustMode", brokerTrustMode},
    {"brokerExpectedTeamID", brokerExpectedTeamID},
    {"loadStateIntegrityMaterial", loadStateIntegrityMaterial},
    {"markStateIntegrityInitialized", markStateIntegrityInitialized},
    {"eventKitCalendarAuthorizationStatus", agentOperation<Operation::calendarAuthorizationStatus>},
    {"eventKitCalendarRequestAccess", agentOperation<Operation::calendarRequestAccess>},
    {"eventKitCalendarDiscover", agentOperation<Operation::calendarDiscover>},
    {"eventKitCalendarList", agentOperation<Operation::calendarList>},
    {"eventKitCalendarSearch", agentOperation<Operation::calendarSearch>},
    {"eventKitCalendarRead", agentOperation<Operation::calendarRead>},
    {"eventKitCalendarCreate", agentOperation<Operation::calendarCreate>},
    {"eventKitCalendarUpdate", agentOperation<Operation::calendarUpdate>},
    {"eventKitCalendarDelete", agentOperation<Operation::calendarDelete>},
    {"remindersAgentAuthorizationStatus", agentOperation<Operation::authorizationStatus>},
    {"remindersAgentRequestAccess", agentOperation<Operation::requestAccess>},
    {"remindersAgentDiscoverLists", agentOperation<Operation::discoverLists>},
    {"remindersAgentListLists", agentOperation<Operation::listLists>},
    {"remindersAgentSearch", agentOperation<Operation::search>},
    {"remindersAgentCreate", agentOperation<Operation::create>},
    {"remindersAgentComplete", agentOperation<Operation::complete>},
}};

// Node tears its crypto library down at exit, while connections of ours may still be checking a
// peer's code signature on the IPC threads; this handler, registered after node's own, runs
// first and stops those checks.
void stopCodeChecksAtExit()
{
    ipc::Runtime::stopCodeChecksForExit(std::chrono::seconds(2));
}

napi_value initialize(napi_env env, napi_value exports)
{
    static std::once_flag exitHandler;
    std::call_once(exitHandler, [] { std::atexit(stopCodeChecksAtExit); });
    if (!AddonEnvironment::install(env)) {
        return nullptr;
    }
    std::array<napi_property_descriptor, exportTable.size()> properties{};
    for (std::size_t index = 0; index < exportTable.size(); ++index) {
        properties[index] = napi_property_descriptor{exportTable[index].name,
                                                     nullptr,
                                                     exportTable[index].function,
                                                     nullptr,
                                                     nullptr,
                                                     nullptr,
                                                     napi_default,
                                                     nullptr};
    }
    (void)napi_define_properties(env, exports, properties.size(), properties.data());
    return exports;
}

} // namespace
} // namespace quorvel::addon

extern "C" {

__attribute__((visibility("default"))) std::int32_t node_api_module_get_api_version_v1()
{
    return NAPI_VERSION;
}

__attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env,
                                                                          napi_value exports)
{
    return quorvel::addon::initialize(env, exports);
}

} // extern "C"
