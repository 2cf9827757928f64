#pragma once

// The client of the calendar and reminders agent: the 16 exports that each start one agent
// operation and answer exactly once through their callback with one JSON text — the agent's
// reply as it sent it, or a failure reply the addon makes (RemindersAgentRequest.h).
//
// Every call is checked first (argument count and callback, the broker-parent check, then the
// payload), then becomes a RemindersAgentRequest with its own connection to the agent, whose
// callback (a thread-safe function of queue size 1) does not keep the event loop alive. At
// most 128 requests are in flight in the whole process; more are answered "busy".
//
// One client exists per Node environment; cancelRequests() is that environment's cleanup: it
// cancels the requests this environment started (their callbacks are never called) and leaves
// those of other environments alone.
//
// Threads: every member function runs on the JavaScript thread of its environment.

#include <chrono>

#include <node_api.h>

#include "addon/RemindersAgentInterface.h"
#include "platform/ipc/Connection.h"

namespace quorvel::addon {

class RemindersAgentRequestRegistry;

struct EventKitAgentClientOptions
{
    // From connecting to the agent to its final reply.
    std::chrono::milliseconds requestTimeout = agentRequestTimeout;
    // Where the agent is found and launched; the launch registry must outlive every request.
    ipc::ConnectionOptions connection;
};

class EventKitAgentClient final
{
public:
    explicit EventKitAgentClient(EventKitAgentClientOptions options = {});
    EventKitAgentClient(const EventKitAgentClient&) = delete;
    EventKitAgentClient& operator=(const EventKitAgentClient&) = delete;

    // The body of the 16 exports: undefined, or nothing after throwing.
    napi_value startRequest(napi_env env, napi_callback_info info,
                            RemindersAgentOperation operation);

    // Environment cleanup: this environment's requests still in flight are cancelled and their
    // callbacks are never called.
    void cancelRequests();

private:
    EventKitAgentClientOptions m_options;
    RemindersAgentRequestRegistry& m_registry;
};

} // namespace quorvel::addon
