#include "app/agent_registration/EventKitServicePresence.h"

#include "platform/launchagents/LaunchAgents.h"

extern "C" std::int32_t quorvel_eventkit_service_presence(const char* serviceName)
{
    // Nothing may be thrown across a C function; an allocation failure reads as an error.
    try {
        // Read afresh on every call: the registry is the only record of who is registered.
        const quorvel::launchagents::LaunchAgentRegistry registry;
        return registry.presence(serviceName);
    } catch (...) {
        return -1;
    }
}
