/*
 * Sets the numeric limits and the plain value types that a decoded reminder request travels in.
 * The functions in BridgeRequestDecoder check incoming JSON against these limits and fill the
 * structs, so a struct made by them already satisfies the ranges, while one built by hand starts
 * with only the defaults. rawValue and isMutation classify the operations of the enum.
 */
#pragma once

// The calendar agent's request vocabulary for reminders: the limits the whole agent enforces
// (the calling addon applies the same ones) and the three reminder request types.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::eventkit {

// 128 KiB for the whole request. The text fields of a create request at their largest, 512 + 4096
// + 65,536 + 128 + 4096 = 74,368 bytes, fit below it unless JSON escapes inflate them.
inline constexpr std::int64_t appleEventKitMaximumRequestBytes = 131'072;
inline constexpr std::int64_t appleEventKitMaximumResponseBytes = 5'242'880;
inline constexpr std::int64_t appleEventKitMaximumRequestIdentifierBytes = 128;
// Counts the array entries as received, before duplicates are dropped.
inline constexpr std::int64_t appleEventKitMaximumListIdentifiers = 64;
inline constexpr std::int64_t appleEventKitMaximumIdentifierBytes = 512;
inline constexpr std::int64_t appleEventKitMaximumQueryBytes = 4096;
inline constexpr std::int64_t appleEventKitMaximumTitleBytes = 4096;
inline constexpr std::int64_t appleEventKitMaximumNotesBytes = 65'536;
inline constexpr std::int64_t appleEventKitMaximumURLBytes = 4096;
inline constexpr std::int64_t appleEventKitMaximumDateBytes = 128;
inline constexpr std::int64_t appleEventKitMaximumSearchResults = 200;
inline constexpr std::int64_t appleEventKitMaximumDiscoveredLists = 2048;
inline constexpr double appleEventKitRequestTimeoutSeconds = 170.0;

struct ReminderSearchRequest
{
    std::vector<std::string> listIds;
    std::optional<std::string> query;
    std::string completed; // "any", "completed" or "incomplete"
    // Zero is only the value before decoding; a decoded request holds 1 to 200.
    std::int64_t limit = 0;

    friend bool operator==(const ReminderSearchRequest&, const ReminderSearchRequest&) = default;
};

struct ReminderCreateRequest
{
    std::string listId;
    std::string title;
    std::optional<std::string> notes;
    std::optional<std::string> dueAt;
    std::optional<std::string> url;
    // 0 to 9 when decoded from a number; empty when the key is absent or null.
    std::optional<std::int64_t> priority;

    friend bool operator==(const ReminderCreateRequest&, const ReminderCreateRequest&) = default;
};

struct ReminderCompleteRequest
{
    std::string reminderId;
    bool completed = false;
    std::vector<std::string> listIds;

    friend bool operator==(const ReminderCompleteRequest&,
                           const ReminderCompleteRequest&) = default;
};

enum class AppleEventKitClientOperation
{
    authorizationStatus,
    requestAccess,
    listsDiscover,
    listsList,
    remindersSearch,
    remindersCreate,
    remindersComplete,
};

std::string_view rawValue(AppleEventKitClientOperation operation);
bool isMutation(AppleEventKitClientOperation operation);

} // namespace quorvel::eventkit
