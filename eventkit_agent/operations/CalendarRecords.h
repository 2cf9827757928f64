#pragma once

// What the calendar operations answer with: one occurrence of an event, a search result and the
// confirmation of a deletion (calendars themselves are ReminderList records). Each becomes the
// "data" of a success reply through toJson; an absent optional field is left out, never null.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace quorvel::eventkit {

// Enough to find each file when a few are broken, and bounded when a whole calendar is: the
// names stay far below the room the reply keeps beside its records.
inline constexpr std::size_t maximumNamedUnreadableItems = 100;

struct CalendarEventRecord
{
    std::string id; // the opaque occurrence identifier the agent issued
    std::string calendar_id;
    std::string title;
    std::optional<std::string> notes;
    std::optional<std::string> location;
    std::optional<std::string> url;
    std::string start_at; // "yyyy-MM-dd" for all-day events, else an ISO 8601 UTC timestamp
    std::string end_at;
    bool all_day = false;
    std::optional<std::string> time_zone;
    bool recurring = false;
    bool is_detached = false;
    bool has_attendees = false;
    std::string status; // "canceled", "tentative", "confirmed" or "none"
    // The TZID of the event's start when no zone is known by that name: its times are then read
    // as floating times of the owner's zone, and time_zone is absent.
    std::optional<std::string> unknown_time_zone;
    // The fields over their bound, in record order: "title", "notes" and "location" cut to it
    // and ending with "…", "url" left out. Written only when not empty.
    std::vector<std::string> truncated_fields;

    friend bool operator==(const CalendarEventRecord&, const CalendarEventRecord&) = default;
};

// A file of a searched calendar that could not be read: its events are missing from the
// answer, whatever its range. `reason` is one of "not_utf8" (RFC 5545 files are UTF-8; no other
// encoding can be told from the bytes), "malformed", "too_large" and "unreadable" (a link to
// nothing, an I/O error); `message` says it in a sentence of the agent's own.
struct UnreadableCalendarItem
{
    std::string item; // the item identifier the file would have: "<calendar id>/<file name>"
    std::string calendar_id;
    std::string reason;
    std::string message;

    friend bool operator==(const UnreadableCalendarItem&, const UnreadableCalendarItem&) = default;
};

struct CalendarSearchResult
{
    std::vector<CalendarEventRecord> events;
    // The search stopped before covering the whole range or all matches; a file that cannot be
    // read is named below instead.
    bool truncated = false;
    // The searched calendars' files that could not be read, calendar by calendar, each's by file
    // name: at most the first maximumNamedUnreadableItems of them, and how many there are in
    // all. Both are written only when there are any.
    std::vector<UnreadableCalendarItem> unreadable_items;
    std::size_t unreadable_item_count = 0;

    friend bool operator==(const CalendarSearchResult&, const CalendarSearchResult&) = default;
};

struct CalendarDeleteResult
{
    std::string id; // as the request sent it
    std::string calendar_id;
    bool deleted = true;

    friend bool operator==(const CalendarDeleteResult&, const CalendarDeleteResult&) = default;
};

boost::json::value toJson(const CalendarEventRecord& record);
boost::json::value toJson(const CalendarSearchResult& result);
boost::json::value toJson(const CalendarDeleteResult& result);

} // namespace quorvel::eventkit
