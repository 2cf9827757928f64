#pragma once

// What the reminder operations answer with: access statuses, reminder lists (calendars use the
// same record), reminders, search results and completion results. Each record becomes the "data"
// of a success reply through toJson; an absent optional field is left out, never written as null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace quorvel::eventkit {

// The answer of every access operation, for reminders and for calendars.
struct AuthorizationStatus
{
    std::string status; // "not_determined", "restricted", "denied", "authorized", "full_access",
                        // "write_only" or "unknown"
    bool granted = false;

    friend bool operator==(const AuthorizationStatus&, const AuthorizationStatus&) = default;
};

// One reminder list, or one calendar.
struct ReminderList
{
    std::string id;
    std::string title;
    std::optional<std::string> sourceTitle;
    bool allowsContentModifications = false;
    bool isDefault = false;

    friend bool operator==(const ReminderList&, const ReminderList&) = default;
};

struct ReminderRecord
{
    std::string id;
    std::string listId;
    std::optional<std::string> listTitle;
    std::string title;
    std::optional<std::string> notes;
    std::optional<std::string> url;
    std::optional<std::string> dueAt;
    bool completed = false;
    std::optional<std::string> completedAt;
    std::int64_t priority = 0;
    std::optional<std::string> createdAt;
    std::optional<std::string> updatedAt;

    friend bool operator==(const ReminderRecord&, const ReminderRecord&) = default;
};

struct ReminderSearchResult
{
    std::vector<std::string> listIds;
    std::optional<std::string> query;
    std::string completed;
    std::int64_t limit = 0;
    std::vector<ReminderRecord> reminders;
    // Files of the lists that could not be read, so their reminders are missing from the search
    // (`unreadable_reminders`, written only when there are any).
    std::optional<std::int64_t> unreadableReminders = std::nullopt;
    // The limit left matching reminders out (`truncated`, as a calendar search says it; written
    // only when true).
    bool truncated = false;

    friend bool operator==(const ReminderSearchResult&, const ReminderSearchResult&) = default;
};

struct ReminderCompleteResult
{
    std::string id;
    std::string listId;
    bool completed = false;
    std::optional<std::string> completedAt;

    friend bool operator==(const ReminderCompleteResult&, const ReminderCompleteResult&) = default;
};

boost::json::value toJson(const AuthorizationStatus& status);
boost::json::value toJson(const ReminderList& list);
boost::json::value toJson(const std::vector<ReminderList>& lists);
boost::json::value toJson(const ReminderRecord& record);
boost::json::value toJson(const ReminderSearchResult& result);
boost::json::value toJson(const ReminderCompleteResult& result);

} // namespace quorvel::eventkit
