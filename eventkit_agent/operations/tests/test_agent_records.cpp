// The records the operations answer with, as they appear in a success reply: the keys the
// client reads, absent optional fields left out (never null), keys sorted at every depth.

#include <string>

#include <gtest/gtest.h>

#include "eventkit_agent/operations/BridgeResponseEncoder.h"
#include "eventkit_agent/operations/CalendarRecords.h"
#include "eventkit_agent/operations/ReminderRecords.h"

using namespace quorvel::eventkit;

namespace {

// Gives the whole reply, envelope included, as text. The overload of toJson is chosen by the type
// of the value, so a row below tests the conversion its record type really uses.
template <typename T> std::string reply(const T& value)
{
    return BridgeResponseEncoder::success(toJson(value));
}

// Sets all the optional fields, so that the expected text of its row shows every key a reminder
// can have.
ReminderRecord fullReminder()
{
    ReminderRecord record;
    record.id = "r1";
    record.listId = "list-1";
    record.listTitle = "Inbox";
    record.title = "Buy milk";
    record.notes = "2 litres";
    record.url = "https://example.invalid/a";
    record.dueAt = "2026-03-01T09:30:00Z";
    record.completed = true;
    record.completedAt = "2026-03-01T10:00:00Z";
    record.priority = 5;
    record.createdAt = "2026-02-01T08:00:00Z";
    record.updatedAt = "2026-02-02T08:00:00Z";
    return record;
}

} // namespace

// Compares whole reply texts rather than parsed values, because the order of the keys and the
// escaping of slashes are part of what is checked.
TEST(AgentRecords, RecordsEncodeWithTheirWireKeys)
{
    struct Row
    {
        const char* name;
        std::string reply;
        std::string expected;
    };
    // Keeps the defaults except for the two identifiers. Title, priority and completed are not
    // optional, so they are written as an empty string, 0 and false, while the optional keys are
    // missing.
    ReminderRecord bare;
    bare.id = "r2";
    bare.listId = "list-1";
    // Notes, url and time zone stay unset and are missing from the reply. The flags left at their
    // defaults are still written, as false.
    CalendarEventRecord event;
    event.id = "e1";
    event.calendar_id = "c1";
    event.title = "Review";
    event.location = "Room 4";
    event.start_at = "2026-03-01";
    event.end_at = "2026-03-02";
    event.all_day = true;
    event.status = "none";
    // The reminder search row has no unreadable count and was not truncated, so neither key
    // appears; a calendar search writes `truncated` in both cases. The last search row names one
    // file but counts three, which shows that the count is written from its own field and not
    // taken from the length of the list. Slashes appear as \/ in the replies.
    const Row rows[] = {
        {"authorization status", reply(AuthorizationStatus{"authorized", true}),
         R"({"data":{"granted":true,"status":"authorized"},"ok":true})"},
        {"list without source",
         reply(std::vector<ReminderList>{{"l1", "Inbox", std::nullopt, true, true}}),
         R"({"data":[{"allows_content_modifications":true,"id":"l1","is_default":true,"title":"Inbox"}],"ok":true})"},
        {"list with source", reply(ReminderList{"l2", "Work", "iCloud", false, false}),
         R"({"data":{"allows_content_modifications":false,"id":"l2","is_default":false,"source_title":"iCloud","title":"Work"},"ok":true})"},
        {"full reminder", reply(fullReminder()),
         R"({"data":{"completed":true,"completed_at":"2026-03-01T10:00:00Z","created_at":"2026-02-01T08:00:00Z","due_at":"2026-03-01T09:30:00Z","id":"r1","list_id":"list-1","list_title":"Inbox","notes":"2 litres","priority":5,"title":"Buy milk","updated_at":"2026-02-02T08:00:00Z","url":"https:\/\/example.invalid\/a"},"ok":true})"},
        {"bare reminder", reply(bare),
         R"({"data":{"completed":false,"id":"r2","list_id":"list-1","priority":0,"title":""},"ok":true})"},
        {"search without query",
         reply(ReminderSearchResult{{"list-1"}, std::nullopt, "any", 10, {bare}}),
         R"({"data":{"completed":"any","limit":10,"list_ids":["list-1"],"reminders":[{"completed":false,"id":"r2","list_id":"list-1","priority":0,"title":""}]},"ok":true})"},
        {"completion", reply(ReminderCompleteResult{"r1", "list-1", false, std::nullopt}),
         R"({"data":{"completed":false,"id":"r1","list_id":"list-1"},"ok":true})"},
        {"all-day event", reply(event),
         R"({"data":{"all_day":true,"calendar_id":"c1","end_at":"2026-03-02","has_attendees":false,"id":"e1","is_detached":false,"location":"Room 4","recurring":false,"start_at":"2026-03-01","status":"none","title":"Review"},"ok":true})"},
        {"event search", reply(CalendarSearchResult{{}, true, {}, 0}),
         R"({"data":{"events":[],"truncated":true},"ok":true})"},
        {"event search naming a file it could not read",
         reply(CalendarSearchResult{
             {event}, false, {{"c1/old.ics", "c1", "not_utf8", "The file is not UTF-8 text."}}, 3}),
         R"({"data":{"events":[{"all_day":true,"calendar_id":"c1","end_at":"2026-03-02","has_attendees":false,"id":"e1","is_detached":false,"location":"Room 4","recurring":false,"start_at":"2026-03-01","status":"none","title":"Review"}],"truncated":false,"unreadable_item_count":3,"unreadable_items":[{"calendar_id":"c1","item":"c1\/old.ics","message":"The file is not UTF-8 text.","reason":"not_utf8"}]},"ok":true})"},
        {"deletion", reply(CalendarDeleteResult{"e1", "c1", true}),
         R"({"data":{"calendar_id":"c1","deleted":true,"id":"e1"},"ok":true})"},
    };
    for (const auto& row : rows) {
        // Names the row in a failure message; without it a mismatch would point at the shared line
        // below for all of them.
        SCOPED_TRACE(row.name);
        // EXPECT rather than ASSERT, so that one wrong record does not hide the rows after it.
        EXPECT_EQ(row.reply, row.expected);
    }
}
