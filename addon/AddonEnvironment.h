#pragma once

// What the addon keeps for one Node environment (the main thread, or one worker): its broker
// transport and its agent client. It is the environment's instance data, made when the module
// is first loaded into the environment and freed when the environment is gone; its cleanup
// hook, installed at the same time, cancels agent requests and closes the transport while the
// environment's thread-safe functions still exist.
//
// Threads: used only on the environment's JavaScript thread.

#include <node_api.h>

#include "addon/BrokerTransport.h"
#include "addon/EventKitAgentClient.h"

namespace quorvel::addon {

class AddonEnvironment final
{
public:
    // The environment's instance, made (with its cleanup hook) on first use. Null after it has
    // thrown "Could not install Apple Reminders background service cleanup.".
    static AddonEnvironment* install(napi_env env);
    // The instance of an environment where install() succeeded.
    static AddonEnvironment& of(napi_env env);

    BrokerTransport& transport() { return m_transport; }
    EventKitAgentClient& eventKit() { return m_eventKit; }

private:
    AddonEnvironment();
    static void cleanup(void* environment);
    static void finalize(napi_env env, void* data, void* hint);

    BrokerTransport m_transport;
    EventKitAgentClient m_eventKit;
};

} // namespace quorvel::addon
