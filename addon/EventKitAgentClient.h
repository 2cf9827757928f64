#pragma once

// The client of the calendar and reminders agent: the 16 exports that each start one agent
// operation and answer exactly once through their callback with one JSON text.
//
// What stands here is the front of every call: the exact argument checks and their fixed
// sentences, the broker-parent check (after the argument count and the callback, before the
// payload), the payload limits, and the callback's thread-safe function (queue size 1, not
// keeping the event loop alive). The agent connection itself is not built yet: every accepted
// call is answered through its callback with the failure reply
//   {"ok":false,"error":{"code":"reminders_attribution_unavailable",
//                        "message":"The Reminders attribution agent is unavailable."}}
//
// One client exists per Node environment; cancelRequests() is that environment's cleanup, so
// a worker's teardown never cancels the requests of another environment.
//
// Threads: every member function runs on the JavaScript thread of its environment.

#include <cstddef>
#include <string>
#include <string_view>

#include <node_api.h>

namespace quorvel::addon {

// In the order of the agent interface's operations after the handshake.
enum class RemindersAgentOperation : int
{
    authorizationStatus = 0,
    requestAccess = 1,
    discoverLists = 2,
    listLists = 3,
    search = 4,
    create = 5,
    complete = 6,
    calendarAuthorizationStatus = 7,
    calendarRequestAccess = 8,
    calendarDiscover = 9,
    calendarList = 10,
    calendarSearch = 11,
    calendarRead = 12,
    calendarCreate = 13,
    calendarUpdate = 14,
    calendarDelete = 15,
};

bool remindersAgentOperationTakesPayload(RemindersAgentOperation operation);
bool remindersAgentOperationIsMutation(RemindersAgentOperation operation);

inline constexpr std::size_t maximumAgentPayloadBytes = 131'072;

// {"ok":false,"error":{"code":…,"message":…}}; the code is cut to 128 characters and the message
// to 4,096 UTF-16 units; empty ones become "reminders_attribution_unavailable" and "The
// Reminders attribution agent is unavailable.".
std::string remindersAttributionError(std::string_view code, std::string_view message);

class EventKitAgentClient final
{
public:
    EventKitAgentClient() = default;
    EventKitAgentClient(const EventKitAgentClient&) = delete;
    EventKitAgentClient& operator=(const EventKitAgentClient&) = delete;

    // The body of the 16 exports: undefined, or nothing after throwing.
    napi_value startRequest(napi_env env, napi_callback_info info,
                            RemindersAgentOperation operation);

    // Environment cleanup: requests still in flight are cancelled and their callbacks are
    // never called.
    void cancelRequests();
};

} // namespace quorvel::addon
