/*
 * Checks how JSON texts for reminder search, create and complete requests become request structs
 * or error values. Success cases compare the decoded struct or single fields, which shows
 * trimming, collapsed duplicates and absent optional values. Failure cases are tables of named
 * JSON texts with the exact message expected; a loop decodes each text and compares its error with
 * invalidOption(message). A few rows hold two bad fields at once and so fix the order of the
 * checks. The last test covers operation names and which operations count as mutations.
 */
#include "eventkit_agent/operations/BridgeRequestDecoder.h"

#include <gtest/gtest.h>

using namespace quorvel::eventkit;
namespace Decoder = quorvel::eventkit::BridgeRequestDecoder;

namespace {

// Expected both for a key the request does not know and for a required key left out, so the two
// cases cannot be told apart by message.
const char* unsupported = "The Apple EventKit request contains missing or unsupported fields.";

// Builds a JSON array of distinct strings: listOf(3) gives ["l0","l1","l2"] and listOf(0) gives
// []. The entries must differ, because the decoder collapses equal list ids and a repeated entry
// would blur what a count limit is measured on.
std::string listOf(std::size_t count)
{
    std::string json = "[";
    for (std::size_t i = 0; i < count; ++i) {
        // The comma goes before each entry but the first, so no trailing comma can make the JSON
        // invalid.
        json += (i ? ",\"l" : "\"l") + std::to_string(i) + "\"";
    }
    return json + "]";
}

} // namespace

TEST(ReminderRequests, SearchDecodes)
{
    auto plain = Decoder::searchRequest(R"({"list_ids":["a"],"completed":"any","limit":1})");
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, (ReminderSearchRequest{{"a"}, std::nullopt, "any", 1}));

    // An explicit null and a query of spaces alone both decode as no query, the same as leaving
    // the key out above.
    for (const char* query : {R"("query":null)", R"("query":"   ")"}) {
        auto decoded = Decoder::searchRequest(
            std::string(R"({"list_ids":["a"],"completed":"any","limit":1,)") + query + "}");
        ASSERT_TRUE(decoded) << query;
        EXPECT_EQ(decoded->query, std::nullopt);
    }
    // " a " is trimmed before duplicates are dropped, so it merges with "a" and the result is a, b
    // in order of first appearance. The limit 5.0 has no fractional part and is taken as 5.
    auto full = Decoder::searchRequest(
        R"({"list_ids":[" a ","a","b"],"completed":"incomplete","limit":5.0,"query":" milk "})");
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, (ReminderSearchRequest{{"a", "b"}, "milk", "incomplete", 5}));
    // The identifier is 512 bytes plus a trailing space, 513 in all, and still passes: its size
    // limit applies after trimming.
    EXPECT_TRUE(Decoder::searchRequest(R"({"list_ids":[")" + std::string(512, 'x') +
                                       R"( "],"completed":"any","limit":1})"));
}

TEST(ReminderRequests, SearchFailures)
{
    // Valid remainder of a search request without braces, so that rows using it fail only because
    // of list_ids or query.
    const std::string base = R"("completed":"any","limit":1)";
    struct Row
    {
        const char* name;
        std::string json;
        std::string message;
    };
    // The limit must be a whole JSON number: 2.5, "5" and true get the same message as the
    // out-of-range 0 and 201. For query the size counts before trimming: one space plus 4096
    // letters is 4097 bytes and is refused, although trimming would leave 4096. The last row has
    // three bad fields and reports list_ids, so that check comes first.
    const Row rows[] = {
        {"unknown key", R"({"list_ids":["a"],"completed":"any","limit":1,"x":1})", unsupported},
        {"no limit", R"({"list_ids":["a"],"completed":"any"})", unsupported},
        {"completed capitalised", R"({"list_ids":["a"],"completed":"Completed","limit":1})",
         "completed must be any, completed, or incomplete."},
        {"completed boolean", R"({"list_ids":["a"],"completed":true,"limit":1})",
         "completed must be any, completed, or incomplete."},
        {"limit 0", R"({"list_ids":["a"],"completed":"any","limit":0})",
         "limit is outside the allowed range."},
        {"limit 201", R"({"list_ids":["a"],"completed":"any","limit":201})",
         "limit is outside the allowed range."},
        {"limit 2.5", R"({"list_ids":["a"],"completed":"any","limit":2.5})",
         "limit is outside the allowed range."},
        {"limit text", R"({"list_ids":["a"],"completed":"any","limit":"5"})",
         "limit is outside the allowed range."},
        {"limit true", R"({"list_ids":["a"],"completed":"any","limit":true})",
         "limit is outside the allowed range."},
        {"empty list", R"({"list_ids":[],)" + base + "}",
         "list_ids must contain a bounded non-empty string array."},
        {"65 lists", R"({"list_ids":)" + listOf(65) + "," + base + "}",
         "list_ids must contain a bounded non-empty string array."},
        {"null entry", R"({"list_ids":["a",null],)" + base + "}", "list_ids must be a string."},
        {"513-byte identifier", R"({"list_ids":[")" + std::string(513, 'x') + R"("],)" + base + "}",
         "list_ids is empty or too large."},
        {"blank identifier", R"({"list_ids":["  "],)" + base + "}",
         "list_ids is empty or too large."},
        {"query bound before trimming",
         R"({"list_ids":["a"],)" + base + R"(,"query":" )" + std::string(4096, 'q') + "\"}",
         "query must be a bounded string or null."},
        {"query number", R"({"list_ids":["a"],)" + base + R"(,"query":3})",
         "query must be a bounded string or null."},
        {"list checked before completed", R"({"list_ids":[],"completed":"x","limit":0})",
         "list_ids must contain a bounded non-empty string array."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = Decoder::searchRequest(row.json);
        // Stops the test at the first row that decodes, so error() is read only from a failed
        // result.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), invalidOption(row.message));
    }
}

TEST(ReminderRequests, CreateDecodes)
{
    // Blank notes and a null priority both become absent, while list_id, title and url lose their
    // outer spaces. due_at stays text with its +01:00 offset, not converted to another zone.
    auto decoded = Decoder::createRequest(
        R"({"list_id":" L ","title":" Buy milk ","notes":"  ","due_at":"2026-03-01T09:30:00+01:00","url":" https://x.test/a ","priority":null})");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded,
              (ReminderCreateRequest{"L", "Buy milk", std::nullopt, "2026-03-01T09:30:00+01:00",
                                     "https://x.test/a", std::nullopt}));
    // notes, due_at and url may be missing altogether. Priority 9 is accepted here and 10 is
    // refused in the failure table, which fixes the upper end of the range.
    auto withPriority = Decoder::createRequest(R"({"list_id":"L","title":"T","priority":9})");
    ASSERT_TRUE(withPriority);
    EXPECT_EQ(withPriority->priority, 9);
}

TEST(ReminderRequests, CreateFailures)
{
    struct Row
    {
        const char* name;
        std::string json;
        std::string message;
    };
    // The first row has both a numeric list_id and priority 10 and must report the priority, so
    // that is checked before list_id. The same numeric list_id without a priority gets its own
    // message further down. In the blank title, \n is a JSON escape inside a raw string, so the
    // decoder sees a real newline and trims it like a space.
    const Row rows[] = {
        {"priority first", R"({"list_id":5,"title":"T","priority":10})",
         "priority is outside the allowed range."},
        {"priority negative", R"({"list_id":"L","title":"T","priority":-1})",
         "priority is outside the allowed range."},
        {"priority text", R"({"list_id":"L","title":"T","priority":"1"})",
         "priority is outside the allowed range."},
        {"no title", R"({"list_id":"L"})", unsupported},
        {"extra key", R"({"list_id":"L","title":"T","due":"x"})", unsupported},
        {"list id number", R"({"list_id":5,"title":"T"})", "list_id must be a string."},
        {"list id null", R"({"list_id":null,"title":"T"})", "list_id must be a string."},
        {"title blank", R"({"list_id":"L","title":" \n "})", "title is empty or too large."},
        {"title too large", R"({"list_id":"L","title":")" + std::string(4097, 't') + "\"}",
         "title is empty or too large."},
        {"notes too large",
         R"({"list_id":"L","title":"T","notes":")" + std::string(65537, 'n') + "\"}",
         "notes must be a bounded string or null."},
        {"due at too large",
         R"({"list_id":"L","title":"T","due_at":")" + std::string(129, '1') + "\"}",
         "due_at must be a bounded string or null."},
        {"url object", R"({"list_id":"L","title":"T","url":{}})",
         "url must be a bounded string or null."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = Decoder::createRequest(row.json);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), invalidOption(row.message));
    }
}

TEST(ReminderRequests, Complete)
{
    // completed false must survive as a value and not be mistaken for a missing key; the repeated
    // list id collapses to one.
    auto decoded = Decoder::completeRequest(
        R"({"reminder_id":" r1 ","completed":false,"list_ids":["a","a"]})");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, (ReminderCompleteRequest{"r1", false, {"a"}}));
    struct Row
    {
        const char* name;
        std::string json;
        std::string message;
    };
    // The number 1 is not converted to true. An extra key is refused even when its value is null,
    // so null does not count as absent for unknown keys.
    const Row rows[] = {
        {"completed number", R"({"reminder_id":"r","completed":1,"list_ids":["a"]})",
         "completed must be a Boolean."},
        {"missing key", R"({"reminder_id":"r","completed":true})", unsupported},
        {"fourth key", R"({"reminder_id":"r","completed":true,"list_ids":["a"],"x":null})",
         unsupported},
        {"reminder id blank", R"({"reminder_id":"","completed":true,"list_ids":["a"]})",
         "reminder_id is empty or too large."},
        {"lists not an array", R"({"reminder_id":"r","completed":true,"list_ids":"a"})",
         "list_ids must contain a bounded non-empty string array."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = Decoder::completeRequest(row.json);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), invalidOption(row.message));
    }
}

// The names are compared as exact strings, so renaming an enumerator is harmless but changing its
// text fails here. Create and complete count as mutations, search does not.
TEST(ReminderRequests, OperationNames)
{
    EXPECT_EQ(rawValue(AppleEventKitClientOperation::listsDiscover), "lists.discover");
    EXPECT_EQ(rawValue(AppleEventKitClientOperation::remindersComplete), "reminders.complete");
    EXPECT_TRUE(isMutation(AppleEventKitClientOperation::remindersCreate));
    EXPECT_TRUE(isMutation(AppleEventKitClientOperation::remindersComplete));
    EXPECT_FALSE(isMutation(AppleEventKitClientOperation::remindersSearch));
}
