#pragma once

// The agent's interface as its client sees it: eighteen selectors in a fixed order with fixed
// argument types (a peer matches them by name and types only), and the data of a successful
// handshake.
//
//   handshake:buildEpoch:withReply:      int64 protocol version, string epoch     -> data
//   <operation>:withReply:               string request identifier                -> data
//   <operation>:request:withReply:       string request identifier, data request  -> data
//   cancelRequest:                       string request identifier (one-way)

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "platform/ipc/Interface.h"

namespace quorvel::eventkit {

namespace RemindersAgentSelector {
inline constexpr std::string_view handshake = "handshake:buildEpoch:withReply:";
inline constexpr std::string_view authorizationStatus = "authorizationStatus:withReply:";
inline constexpr std::string_view requestAccess = "requestAccess:withReply:";
inline constexpr std::string_view discoverReminderLists = "discoverReminderLists:withReply:";
inline constexpr std::string_view listReminderLists = "listReminderLists:withReply:";
inline constexpr std::string_view searchReminders = "searchReminders:request:withReply:";
inline constexpr std::string_view createReminder = "createReminder:request:withReply:";
inline constexpr std::string_view setReminderCompleted = "setReminderCompleted:request:withReply:";
inline constexpr std::string_view calendarAuthorizationStatus =
    "calendarAuthorizationStatus:withReply:";
inline constexpr std::string_view requestCalendarAccess = "requestCalendarAccess:withReply:";
inline constexpr std::string_view discoverCalendars = "discoverCalendars:withReply:";
inline constexpr std::string_view listCalendars = "listCalendars:request:withReply:";
inline constexpr std::string_view searchEvents = "searchEvents:request:withReply:";
inline constexpr std::string_view readEvent = "readEvent:request:withReply:";
inline constexpr std::string_view createEvent = "createEvent:request:withReply:";
inline constexpr std::string_view updateEvent = "updateEvent:request:withReply:";
inline constexpr std::string_view deleteEvent = "deleteEvent:request:withReply:";
inline constexpr std::string_view cancelRequest = "cancelRequest:";
} // namespace RemindersAgentSelector

// The interface the agent exports on every accepted connection.
const ipc::Interface& remindersAgentXpcProtocol();

// The data of a successful handshake reply.
struct RemindersAgentMetadata
{
    std::int64_t protocolVersion = 0;
    std::string buildEpoch;
    std::string serviceName;

    friend bool operator==(const RemindersAgentMetadata&, const RemindersAgentMetadata&) = default;
};

boost::json::value toJson(const RemindersAgentMetadata& metadata);

} // namespace quorvel::eventkit
