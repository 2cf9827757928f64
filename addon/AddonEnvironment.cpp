#include "addon/AddonEnvironment.h"

#include "addon/NodeApiSupport.h"
#include "platform/launchagents/LaunchAgents.h"

#include <chrono>
#include <memory>

namespace quorvel::addon {
namespace {

// A test build of the module sets a short agent time limit; the shipped module keeps the
// default.
#ifdef QUORVEL_ADDON_AGENT_REQUEST_TIMEOUT_MS
constexpr std::chrono::milliseconds requestTimeout{QUORVEL_ADDON_AGENT_REQUEST_TIMEOUT_MS};
#else
constexpr std::chrono::milliseconds requestTimeout = agentRequestTimeout;
#endif

// The user's launch-agent registrations, through which a connection launches the agent when it
// is not running. Shared by every environment and never destroyed: connections may still use it
// on other threads while the process exits.
const ipc::LaunchServiceRegistry& agentLaunchServices()
{
    static const auto* registry = new launchagents::LaunchAgentRegistry();
    return *registry;
}

EventKitAgentClientOptions eventKitOptions()
{
    EventKitAgentClientOptions options;
    options.requestTimeout = requestTimeout;
    options.connection.launchServices = &agentLaunchServices();
    return options;
}

} // namespace

AddonEnvironment::AddonEnvironment() : m_eventKit(eventKitOptions()) {}

AddonEnvironment* AddonEnvironment::install(napi_env env)
{
    void* existing = nullptr;
    if (napi_get_instance_data(env, &existing) == napi_ok && existing) {
        return static_cast<AddonEnvironment*>(existing); // loaded again into the same environment
    }
    std::unique_ptr<AddonEnvironment> environment(new AddonEnvironment());
    // Installed before any thread-safe function of this environment exists, the hook runs
    // after theirs (hooks run in reverse order) but before the environment frees them.
    if (napi_add_env_cleanup_hook(env, &AddonEnvironment::cleanup, environment.get()) != napi_ok) {
        throwError(env, "Could not install Apple Reminders background service cleanup.");
        return nullptr;
    }
    if (napi_set_instance_data(env, environment.get(), &AddonEnvironment::finalize, nullptr) !=
        napi_ok) {
        napi_remove_env_cleanup_hook(env, &AddonEnvironment::cleanup, environment.get());
        throwError(env, "Could not install Apple Reminders background service cleanup.");
        return nullptr;
    }
    return environment.release();
}

AddonEnvironment& AddonEnvironment::of(napi_env env)
{
    void* data = nullptr;
    napi_get_instance_data(env, &data);
    return *static_cast<AddonEnvironment*>(data);
}

void AddonEnvironment::cleanup(void* environment)
{
    auto* self = static_cast<AddonEnvironment*>(environment);
    self->m_eventKit.cancelRequests();
    self->m_transport.close();
}

void AddonEnvironment::finalize(napi_env /*env*/, void* data, void* /*hint*/)
{
    delete static_cast<AddonEnvironment*>(data);
}

} // namespace quorvel::addon
