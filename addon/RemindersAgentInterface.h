#pragma once

// What the addon knows of the calendar and reminders agent without a JavaScript engine: the
// sixteen operations and their selectors, the interface the addon declares for the agent's
// service (the same eighteen selectors and argument types the agent exports; only selectors and
// types cross the wire), the service name and code-signing requirement of each trust mode, the
// handshake check, and the texts a request hands to its caller.
//
// Threads: constants and pure functions; call them from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Result.h"
#include "platform/ipc/Interface.h"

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
// Mutations are the operations whose outcome is uncertain once they have been sent.
bool remindersAgentOperationIsMutation(RemindersAgentOperation operation);
std::string_view remindersAgentSelector(RemindersAgentOperation operation);

inline constexpr std::string_view remindersAgentHandshakeSelector =
    "handshake:buildEpoch:withReply:";
inline constexpr std::string_view remindersAgentCancelSelector = "cancelRequest:";

// The agent's interface as the addon declares it.
const ipc::Interface& quorvelRemindersAgentXpcProtocol();

inline constexpr std::int64_t remindersAgentProtocolVersion = 2;
// The version tag compiled into both the addon and the agent (a build setting).
std::string_view remindersAgentBuildEpoch();

inline constexpr std::size_t maximumAgentPayloadBytes = 131'072;
inline constexpr std::size_t maximumHandshakeReplyBytes = 65'536;
inline constexpr std::size_t maximumAgentReplyBytes = 5'242'880;
inline constexpr std::size_t maximumAgentRequestsInFlight = 128;
// From connecting to the final reply; the agent answers its own time-out 10 s earlier.
inline constexpr std::chrono::milliseconds agentRequestTimeout{180'000};

inline constexpr std::string_view remindersAgentOfficialServiceName = "app.quorvel.reminders-agent";
inline constexpr std::string_view remindersAgentDevelopmentServiceName =
    "app.quorvel.reminders-agent.development";

// The agent's service name under a trust mode: the official name in official mode, the
// development name otherwise (a mode that is neither has no requirement, so is never used).
std::string_view remindersAttributionServiceName(std::string_view trustMode);

// The requirement the agent's signature must satisfy. Fails with code
// "reminders_attribution_trust_invalid" and the sentence the caller is given: the profile is
// invalid (official without a team, development with one, another mode), or the text does not
// compile.
foundation::Result<std::string> remindersAttributionAgentRequirement(std::string_view trustMode,
                                                                     std::string_view team);

enum class HandshakeOutcome
{
    matched,    // the agent of this build, under the service name in use
    refused,    // the agent's own failure reply ("ok" false): handed on unchanged
    mismatched, // unreadable, too long, or other metadata
};

HandshakeOutcome examineHandshakeReply(std::string_view reply, std::string_view serviceName,
                                       std::string_view buildEpoch);

// {"ok":false,"error":{"code":…,"message":…}}; the code is cut to 128 characters and the message
// to 4,096 UTF-16 units; empty ones become "reminders_attribution_unavailable" and "The
// Reminders attribution agent is unavailable.".
std::string remindersAttributionError(std::string_view code, std::string_view message);

// The text a request hands its caller for the agent's reply (nothing when the reply carried no
// data): the reply itself when it is 1 to 5,242,880 bytes of UTF-8, else a failure reply, which
// after a dispatched mutation says the outcome is unknown.
std::string agentReplyText(const std::optional<std::string>& reply, bool mutationDispatched);

// The text for a transport failure (interruption, invalidation, proxy error, time-out): its own
// failure reply, or after a dispatched mutation the one that says the outcome is unknown.
std::string transportFailureText(std::string_view code, std::string_view message,
                                 bool mutationDispatched);

} // namespace quorvel::addon
