// The reminder operations over a real store in a temporary home: listing and its caps, search
// filters, order and limit, creation and completion with their refusals, what reaches the files
// (checked by a second, independent libical parse) and edits made by other programs meanwhile.

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <libical/ical.h>

#include "eventkit_agent/operations/ReminderOperations.h"
#include "platform/eventstore/tests/support/StoreHarness.h"

namespace quorvel::eventkit {
namespace {

using eventstore::EntityType;
using eventstore::testing::readText;
using eventstore::testing::StoreHarness;
using eventstore::testing::writeText;
namespace Ops = ReminderOperations;

// The directory of the sample .ics files. The path comes from a compile-time macro, so the build
// has to define it.
const std::filesystem::path dataDirectory = REMINDER_OPERATIONS_DATA_DIR;

std::string fixture(const std::string& name)
{
    return readText(dataDirectory / name);
}

// The reminder files of a collection (its metadata files aside).
std::size_t itemCount(const std::filesystem::path& collection)
{
    std::size_t count = 0;
    // This form of the iterator throws when the directory does not exist, so a wrong collection
    // path fails the test instead of counting as zero reminders.
    for (const auto& entry : std::filesystem::directory_iterator(collection)) {
        // Compares the last extension exactly: "a.ics" counts, while "a.ics.new" or a .json
        // metadata file does not.
        count += entry.path().extension() == ".ics" ? 1 : 0;
    }
    return count;
}

// A VTODO written by hand for the order tables; `due` is an iCalendar UTC date-time or empty.
std::string todo(const std::string& uid, const std::string& title, bool completed,
                 const std::string& due)
{
    // The values go into the text unescaped and unfolded. A title with a comma, semicolon,
    // backslash or line break would need iCalendar escaping first, so callers pass plain words.
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quorvel tests//EN\r\n"
                       "BEGIN:VTODO\r\nUID:" +
                       uid + "\r\nDTSTAMP:20260101T120000Z\r\n";
    // An empty title leaves the SUMMARY line out altogether, which differs from writing an empty
    // one.
    if (!title.empty()) {
        text += "SUMMARY:" + title + "\r\n";
    }
    if (!due.empty()) {
        text += "DUE:" + due + "\r\n";
    }
    // Both branches write a STATUS line after the other properties. Some tests search for
    // "STATUS:" to insert or replace text there, so it has to stay in both.
    text += completed ? "STATUS:COMPLETED\r\nCOMPLETED:20260210T170000Z\r\n"
                      : "STATUS:NEEDS-ACTION\r\n";
    return text + "END:VTODO\r\nEND:VCALENDAR\r\n";
}

// Unwraps a refusal for comparison. The kind is checked with EXPECT because a function that
// returns a value cannot use ASSERT; a cancelled error is therefore reported here with its
// message, and the comparison that follows still runs.
BridgeRuntimeError refusal(const OperationError& error)
{
    EXPECT_EQ(error.kind, OperationErrorKind::Refused) << error.error.message;
    return error.error;
}

// The refusals that several tests expect. They are compared whole, so a changed wording fails a
// test just as a changed code does.
const BridgeRuntimeError listNotFound{"apple_reminders_list_not_found",
                                      "Apple Reminders list was not found."};
const BridgeRuntimeError listReadOnly{"apple_reminders_list_read_only",
                                      "The selected Reminders list does not allow modifications."};
const BridgeRuntimeError reminderNotFound{"apple_reminder_not_found",
                                          "Apple Reminder was not found."};
const BridgeRuntimeError notApproved{"apple_reminders_list_not_allowed",
                                     "Apple Reminder is not in an approved list."};
const BridgeRuntimeError badURL{"invalid_option", "url must be an absolute URL."};
const BridgeRuntimeError badDue{"invalid_option", "due_at must be an ISO-8601 date string."};

// A second, independent parse of a file the store wrote.
class ParsedTodo final
{
public:
    // A text libical cannot parse may leave m_root null. m_todo then stays null as well, and
    // isValid() reports it.
    explicit ParsedTodo(const std::string& text) : m_root(icalparser_parse_string(text.c_str()))
    {
        if (m_root != nullptr) {
            // Takes the first VTODO directly under the root; further ones would be ignored. The
            // pointer is borrowed from m_root and is not freed on its own.
            m_todo = icalcomponent_get_first_component(m_root, ICAL_VTODO_COMPONENT);
        }
    }
    // Freeing the root frees the whole tree, m_todo and its properties included.
    ~ParsedTodo()
    {
        if (m_root != nullptr) {
            icalcomponent_free(m_root);
        }
    }
    // A copy would hold the same root, and both destructors would free it.
    ParsedTodo(const ParsedTodo&) = delete;
    ParsedTodo& operator=(const ParsedTodo&) = delete;

    bool isValid() const { return m_todo != nullptr; }
    // Returns the first property of the kind, or null when the to-do has none. It belongs to the
    // parsed tree, so it must not be freed or used after this object is gone.
    icalproperty* property(icalproperty_kind kind) const
    {
        return m_todo != nullptr ? icalcomponent_get_first_property(m_todo, kind) : nullptr;
    }
    // Gives the value in its iCalendar form, such as 20260301T083000Z for a date-time, and an
    // empty string when the property is absent. Copying into std::string matters because libical
    // hands out a temporary buffer here.
    std::string text(icalproperty_kind kind) const
    {
        icalproperty* found = property(kind);
        return found != nullptr ? icalproperty_get_value_as_string(found) : std::string();
    }

private:
    icalcomponent* m_root = nullptr;
    icalcomponent* m_todo = nullptr;
};

class ReminderOperationsTest : public ::testing::Test
{
protected:
    StoreHarness harness;
    // Bound to the store the harness has when the fixture is built. Tests that call
    // harness.reopen() ask harness.store() again afterwards and leave this reference alone. It
    // must be declared after harness, which initialises it.
    eventstore::EventStore& store = harness.store();
    // The token for calls that should run to their end; no test cancels it.
    CancellationToken never;

    void putFixture(const std::string& collection, const std::string& name)
    {
        harness.put(collection, name, fixture(name));
    }

    // Fills the request by position: lists, query, completion word, limit. A reordering of the
    // struct's fields would have to be followed here.
    ReminderSearchRequest search(std::vector<std::string> lists, std::optional<std::string> query,
                                 std::string completed, std::int64_t limit)
    {
        return {std::move(lists), std::move(query), std::move(completed), limit};
    }

    // Runs a search and keeps the titles in answer order. A failed search returns no titles but
    // also records a test failure, so a row that expects an empty result cannot pass because of an
    // error.
    std::vector<std::string> titles(const ReminderSearchRequest& request)
    {
        auto result = Ops::searchReminders(store, request, never);
        EXPECT_TRUE(result) << result.error().error.message;
        std::vector<std::string> found;
        if (result) {
            for (const auto& record : result->reminders) {
                found.push_back(record.title);
            }
        }
        return found;
    }

    // A request with just the list and the title set. Tests change the one field they are about.
    // The list id is "local/" followed by the collection's directory name.
    ReminderCreateRequest create(std::string title)
    {
        ReminderCreateRequest request;
        request.listId = "local/reminders";
        request.title = std::move(title);
        return request;
    }
};

// Listing --------------------------------------------------------------------------------------

TEST_F(ReminderOperationsTest, ListsComeDefaultFirstThenByTitleKeepingEqualTitlesInStoreOrder)
{
    // The default list is titled "beta"; "Alpha" (dir a1) and "alpha" (dir a2) compare equal.
    harness.makeCollection("zz", EntityType::Reminder, false, false);
    writeText(harness.home() / "zz" / "displayname", "beta");
    // Removes the list the home starts with, so that the four made here are all there is and the
    // order can be compared completely.
    std::filesystem::remove_all(harness.home() / "reminders");
    for (const auto& [dir, title] : std::vector<std::pair<std::string, std::string>>{
             {"a1", "Alpha"}, {"a2", "alpha"}, {"ro", "Read only"}}) {
        // Only the "ro" collection is made read-only, which is what the last list's
        // allowsContentModifications is checked against.
        harness.makeCollection(dir, EntityType::Reminder, dir == "ro", false);
        writeText(harness.home() / dir / "displayname", title);
    }
    // Marks "zz" as the default. Both its directory name and its title would place it elsewhere,
    // so it can come first only through this flag.
    writeText(harness.home() / "zz" / "quorvel-collection.json",
              R"({"entity_type":"reminders","read_only":false,"default":true})");

    auto lists = Ops::listReminderLists(store, never);
    ASSERT_TRUE(lists) << lists.error().error.message;
    std::vector<std::string> order;
    for (const auto& list : *lists) {
        order.push_back(list.title);
    }
    EXPECT_THAT(order, ::testing::ElementsAre("beta", "Alpha", "alpha", "Read only"));
    EXPECT_TRUE((*lists)[0].isDefault);
    EXPECT_FALSE((*lists)[1].isDefault);
    // The id follows the directory name, a1, not the displayed title "Alpha".
    EXPECT_EQ((*lists)[1].id, "local/a1");
    EXPECT_TRUE((*lists)[1].allowsContentModifications);
    EXPECT_FALSE((*lists)[3].allowsContentModifications);
    EXPECT_TRUE((*lists)[0].sourceTitle.has_value());

    auto discovered = Ops::discoverReminderLists(store, never);
    ASSERT_TRUE(discovered);
    // Discovery must give the same lists in the same order, flags included.
    EXPECT_EQ(*discovered, *lists);
}

TEST_F(ReminderOperationsTest, ListingsAreCappedAt2048Lists)
{
    struct Row
    {
        const char* name;
        int lists; // in total, with the home's own list
        bool succeeds;
    };
    // The rows have to stay in ascending order: directories are only ever added, and the second
    // row builds on those of the first.
    const Row rows[] = {{"at the cap", 2048, true}, {"one over", 2049, false}};
    // Starts at 1 because the home already has one list. The first row makes l1 to l2047, 2047
    // directories and 2048 lists in total; the second row adds only l2048.
    int made = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (; made < row.lists; ++made) {
            std::filesystem::create_directories(harness.home() / ("l" + std::to_string(made)));
            writeText(harness.home() / ("l" + std::to_string(made)) / "quorvel-collection.json",
                      R"({"entity_type":"reminders"})");
        }
        // Both operations share the cap and the refusal. Taking their addresses in one list
        // requires them to have the same signature.
        for (auto* operation : {&Ops::listReminderLists, &Ops::discoverReminderLists}) {
            auto lists = operation(store, never);
            if (row.succeeds) {
                ASSERT_TRUE(lists) << lists.error().error.message;
                EXPECT_EQ(lists->size(), 2048u);
            } else {
                // One list over the cap refuses the whole answer instead of cutting it to 2048, so
                // a caller cannot mistake a part for the whole.
                ASSERT_FALSE(lists);
                EXPECT_EQ(refusal(lists.error()),
                          (BridgeRuntimeError{"reminders_agent_response_too_large",
                                              "Apple Reminders returned too many lists."}));
            }
        }
    }
}

// Search ---------------------------------------------------------------------------------------

TEST_F(ReminderOperationsTest, SearchFiltersByCompletionAndQuery)
{
    for (const char* name : {"buy_milk.ics", "groceries_notes.ics", "call_bank.ics",
                             "paid_milkman.ics", "untitled.ics"}) {
        putFixture("reminders", name);
    }
    struct Row
    {
        const char* name;
        std::optional<std::string> query;
        const char* completed;
        std::vector<std::string> titles;
    };
    // The expected titles are in answer order, so each row checks filter and order together. A
    // query is looked for in both title and notes: "milk" finds "Groceries" through its notes, and
    // "card" finds "Call the bank" although the title does not contain it.
    const Row rows[] = {
        // Open first; by due date (Paris 09:30 is 08:30 UTC on the 1st, before the 2nd), the
        // undated ones after, ordered by title (the untitled one counts as empty).
        {"everything",
         std::nullopt,
         "any",
         {"Call the bank", "Groceries", "", "Buy MILK", "Pay the milkman"}},
        {"open only", std::nullopt, "incomplete", {"Call the bank", "Groceries", "", "Buy MILK"}},
        {"completed only", std::nullopt, "completed", {"Pay the milkman"}},
        {"title or notes, any case", "milk", "any", {"Groceries", "Buy MILK", "Pay the milkman"}},
        {"query with completion", "MILK", "incomplete", {"Groceries", "Buy MILK"}},
        {"blank query is no query", "   ", "completed", {"Pay the milkman"}},
        {"query nobody mentions", "cheese", "any", {}},
        {"notes only", "card", "any", {"Call the bank"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The limit of 200 is far above the five reminders, so nothing is cut and each row shows
        // just the filters.
        EXPECT_EQ(titles(search({"local/reminders"}, row.query, row.completed, 200)), row.titles);
    }

    // With limit 1 the answer is the first of the three matches for "milk". That is "Groceries",
    // the one with a due date among the open ones.
    auto result =
        Ops::searchReminders(store, search({"local/reminders"}, "  milk ", "any", 1), never);
    ASSERT_TRUE(result);
    // The answer repeats the query as it was applied, with the outer spaces trimmed, not as it was
    // sent.
    EXPECT_EQ(result->query, "milk");
    EXPECT_EQ(result->limit, 1);
    EXPECT_EQ(result->completed, "any");
    EXPECT_EQ(result->listIds, std::vector<std::string>{"local/reminders"});
    ASSERT_EQ(result->reminders.size(), 1u);
    const ReminderRecord& groceries = result->reminders[0];
    // A reminder id is the list id, a slash and the file name; other tests build and take apart
    // ids on this rule.
    EXPECT_EQ(groceries.id, "local/reminders/groceries_notes.ics");
    EXPECT_EQ(groceries.listId, "local/reminders");
    EXPECT_EQ(groceries.listTitle, "Reminders");
    // The match is in the notes and differs in case. The line break comes back as a real newline,
    // not as the escape used in the file.
    EXPECT_EQ(groceries.notes, "Oat Milk\nand bread");
    EXPECT_EQ(groceries.dueAt, "2026-03-02T09:00:00Z");
    EXPECT_FALSE(groceries.url);
    EXPECT_FALSE(groceries.completedAt);
}

// Full case folding can change the length of a text: sharp s becomes "ss" and the Kelvin sign
// U+212A becomes a plain "k". Lowering letters one by one would leave the sharp s as it is and
// miss these matches.
TEST_F(ReminderOperationsTest, TheQueryMatchesUnderFullCaseFolding)
{
    harness.makeCollection("fold", EntityType::Reminder);
    harness.put("fold", "a.ics", todo("a", "Stra\u00dfe fegen", false, ""));
    harness.put("fold", "b.ics", todo("b", "Heat to 300 \u212a", false, ""));
    harness.put("fold", "c.ics", todo("c", "Plain ASCII title", false, ""));
    // "STRASSE" folds to "strasse", which is how "Straße fegen" begins once folded. The query "ße"
    // folds to "sse" and is found inside the same word. The last query shares its first four
    // letters with "ascii", so a match on a mere prefix would show.
    const struct
    {
        const char* name;
        const char* query;
        std::vector<std::string> titles;
    } rows[] = {
        {"ASCII query, sharp s in the title", "STRASSE", {"Stra\u00dfe fegen"}},
        {"sharp s in the query, ASCII in the title", "\u00dfe", {"Stra\u00dfe fegen"}},
        {"ASCII query, Kelvin sign in the title", "300 k", {"Heat to 300 \u212a"}},
        {"ASCII query and title", "ascii TITLE", {"Plain ASCII title"}},
        {"ASCII query nobody mentions", "asciz", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(titles(search({"local/fold"}, row.query, "any", 200)), row.titles);
    }
}

// The keys apply in this order: open before completed, earlier due before later with undated ones
// last, title without regard to case, and finally the order of fetching. The limit must give the
// same start of the list as sorting everything and then cutting.
TEST_F(ReminderOperationsTest, SearchOrdersOpenByDueThenTitleAndCutsAtTheLimit)
{
    struct Reminder
    {
        const char* title;
        bool completed;
        const char* due;
    };
    struct Row
    {
        const char* name;
        std::vector<Reminder> reminders; // in file-name order
        std::int64_t limit;
        std::vector<std::string> titles;
    };
    // In the row with six reminders and limit 3, "first" is due on the 1st, and a, b and c share
    // an instant on the 2nd. The answer is first, a, b: the cut falls inside the group, so titles
    // have to be compared before it. "done" is due early but is completed, so it ranks behind all
    // open ones.
    const Row rows[] = {
        {"open before done, dated before undated",
         {{"done", true, ""},
          {"tomorrow", false, "20260302T090000Z"},
          {"undated", false, ""},
          {"today", false, "20260301T090000Z"}},
         3,
         {"today", "tomorrow", "undated"}},
        {"same instant: title, case-insensitive",
         {{"b", false, "20260301T090000Z"}, {"A", false, "20260301T090000Z"}},
         10,
         {"A", "b"}},
        {"equal on every key keeps fetch order",
         {{"same", false, ""}, {"Same", false, ""}, {"SAME", false, ""}},
         10,
         {"same", "Same", "SAME"}},
        {"completed ones are ordered too",
         {{"late", true, "20260310T090000Z"},
          {"early", true, "20260301T090000Z"},
          {"none", true, ""}},
         10,
         {"early", "late", "none"}},
        {"limit 1", {{"z", false, ""}, {"y", false, ""}}, 1, {"y"}},
        {"the limit falls among reminders due at the same instant",
         {{"c", false, "20260302T090000Z"},
          {"done", true, "20260301T090000Z"},
          {"b", false, "20260302T090000Z"},
          {"first", false, "20260301T090000Z"},
          {"a", false, "20260302T090000Z"},
          {"later", false, "20260303T090000Z"}},
         3,
         {"first", "a", "b"}},
        {"the limit falls among reminders equal on every key",
         {{"same", false, ""},
          {"x", false, "20260301T090000Z"},
          {"Same", false, ""},
          {"SAME", false, ""}},
         3,
         {"x", "same", "Same"}},
    };
    int collection = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a collection of its own, so reminders of earlier rows cannot appear in its
        // answer.
        const std::string dir = "order" + std::to_string(collection++);
        harness.makeCollection(dir, EntityType::Reminder);
        int file = 0;
        for (const Reminder& reminder : row.reminders) {
            // The names r0, r1 and so on carry the row's order, which decides between reminders
            // equal on every key. Rows must stay below eleven entries, since r10 sorts before r2
            // by name.
            harness.put(
                dir, "r" + std::to_string(file) + ".ics",
                todo("u" + std::to_string(file), reminder.title, reminder.completed, reminder.due));
            ++file;
        }
        EXPECT_EQ(titles(search({"local/" + dir}, std::nullopt, "any", row.limit)), row.titles);
    }
}

TEST_F(ReminderOperationsTest, SearchResolvesEveryRequestedList)
{
    harness.makeCollection("other", EntityType::Reminder);
    harness.put("other", "a.ics", todo("a", "From other", false, ""));
    putFixture("reminders", "buy_milk.ics");

    struct Row
    {
        const char* name;
        std::vector<std::string> lists;
        // Empty when the search should succeed.
        std::optional<BridgeRuntimeError> error;
    };
    // A single list that cannot be resolved refuses the whole search, even next to a good one. A
    // missing list, a calendar, a malformed id and an id in the wrong case all get the same
    // answer.
    const Row rows[] = {
        {"two lists", {"local/other", "local/reminders"}, std::nullopt},
        {"one missing", {"local/reminders", "local/missing"}, listNotFound},
        {"a calendar is not a list", {"local/calendar"}, listNotFound},
        {"not an identifier", {"../../etc"}, listNotFound},
        {"ids compare exactly", {"local/Reminders"}, listNotFound},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto result =
            Ops::searchReminders(store, search(row.lists, std::nullopt, "any", 10), never);
        if (row.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(refusal(result.error()), *row.error);
        } else {
            ASSERT_TRUE(result) << result.error().error.message;
            // The two lists hold one reminder each, so two results mean that both were searched.
            EXPECT_EQ(result->reminders.size(), 2u);
        }
    }
}

TEST_F(ReminderOperationsTest, ACancelledSearchAnswersNothing)
{
    putFixture("reminders", "buy_milk.ics");
    // The token is cancelled before the call, and the answer must be the cancelled error, not an
    // empty result that would look like a list without reminders.
    CancellationToken cancelled;
    cancelled.cancel();
    auto result = Ops::searchReminders(store, search({"local/reminders"}, std::nullopt, "any", 10),
                                       cancelled);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().isCancelled());
}

// Records --------------------------------------------------------------------------------------

TEST_F(ReminderOperationsTest, RecordTextsOverTheirBoundsAreRefused)
{
    eventstore::Reminder base;
    base.id = "local/reminders/a.ics";
    base.calendarId = "local/reminders";
    struct Row
    {
        const char* name;
        // Receives the list title next to the reminder, because the title is passed to
        // reminderRecord separately and is not part of the reminder.
        std::function<void(eventstore::Reminder&, std::optional<std::string>&)> change;
        std::optional<std::string> message;
    };
    // The first row fills title, notes and list title to their exact limits of 4096, 65536 and
    // 4096 characters and must pass. The rows after it go one over, for example 4097 for a title.
    // The URL comes to 10 + 4090 = 4100 characters. An empty list id is refused with the same
    // wording as one that is too long.
    const Row rows[] = {
        {"all within bounds",
         [](auto& r, auto& list) {
             r.title = std::string(4096, 't');
             r.notes = std::string(65536, 'n');
             list = std::string(4096, 'l');
         },
         std::nullopt},
        {"no list", [](auto& r, auto&) { r.calendarId.clear(); },
         "An Apple EventKit list identifier was empty or exceeded the allowed size."},
        {"identifier too long", [](auto& r, auto&) { r.id = std::string(513, 'i'); },
         "An Apple EventKit reminder identifier was empty or exceeded the allowed size."},
        {"list title too long", [](auto&, auto& list) { list = std::string(4097, 'l'); },
         "An Apple EventKit list title exceeded the allowed size."},
        {"title too long", [](auto& r, auto&) { r.title = std::string(4097, 't'); },
         "An Apple EventKit reminder title was empty or exceeded the allowed size."},
        {"notes too long", [](auto& r, auto&) { r.notes = std::string(65537, 'n'); },
         "An Apple EventKit reminder notes exceeded the allowed size."},
        {"URL too long", [](auto& r, auto&) { r.url = "https://x/" + std::string(4090, 'u'); },
         "An Apple EventKit reminder URL exceeded the allowed size."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh copy for each row, so that a change made by one row does not reach the next.
        eventstore::Reminder reminder = base;
        std::optional<std::string> listTitle = "Reminders";
        row.change(reminder, listTitle);
        auto record = Ops::reminderRecord(reminder, listTitle);
        if (row.message) {
            ASSERT_FALSE(record);
            // reminderRecord returns the plain error without an operation kind, so it is compared
            // directly and not through refusal().
            EXPECT_EQ(record.error(),
                      (BridgeRuntimeError{"reminders_agent_response_too_large", *row.message}));
        } else {
            ASSERT_TRUE(record) << record.error().message;
            // Only the first row has no message, and it is the one that sets this title.
            EXPECT_EQ(record->title, std::string(4096, 't'));
        }
    }
}

// Creation -------------------------------------------------------------------------------------

TEST_F(ReminderOperationsTest, ACreatedReminderIsWhatASecondParserReads)
{
    // The semicolon and the comma must be escaped in an iCalendar text value, so this title shows
    // whether writer and parser agree on escaping.
    auto request = create("Call the plumber; today, please");
    // Outer blanks are expected to go, while the inner line break and the tab have to survive the
    // file.
    request.notes = "  Line one\nLine two\twith a tab  ";
    request.url = " https://example.org/ticket?id=1,2;3 ";
    request.priority = 1;
    // 09:30 at +01:00 is 08:30 UTC. The quarter second is dropped, since iCalendar times have
    // whole seconds.
    request.dueAt = "2026-03-01T09:30:00.250+01:00";
    auto record = Ops::createReminder(store, request, never);
    ASSERT_TRUE(record) << record.error().error.message;

    EXPECT_THAT(record->id, ::testing::StartsWith("local/reminders/"));
    EXPECT_EQ(record->listId, "local/reminders");
    EXPECT_EQ(record->listTitle, "Reminders");
    EXPECT_EQ(record->title, "Call the plumber; today, please");
    EXPECT_EQ(record->notes, "Line one\nLine two\twith a tab");
    EXPECT_EQ(record->url, "https://example.org/ticket?id=1,2;3");
    EXPECT_EQ(record->dueAt, "2026-03-01T08:30:00Z");
    EXPECT_EQ(record->priority, 1);
    EXPECT_FALSE(record->completed);
    // The harness clock stands at this instant, so the creation time can be compared exactly.
    EXPECT_EQ(record->createdAt, "2026-03-01T10:00:00Z");
    EXPECT_EQ(record->updatedAt, "2026-03-01T10:00:00Z");

    // The part of the id after the list is the file's name in the collection directory.
    const std::string fileName = record->id.substr(std::string("local/reminders/").size());
    const std::string text = readText(harness.home() / "reminders" / fileName);
    ParsedTodo parsed(text);
    ASSERT_TRUE(parsed.isValid()) << text;
    // These getters return the unescaped value, so the comparison is with what the user typed, not
    // with the bytes in the file.
    EXPECT_STREQ(icalproperty_get_summary(parsed.property(ICAL_SUMMARY_PROPERTY)),
                 "Call the plumber; today, please");
    EXPECT_STREQ(icalproperty_get_description(parsed.property(ICAL_DESCRIPTION_PROPERTY)),
                 "Line one\nLine two\twith a tab");
    // A URL property holds a URI, not iCalendar text, so its comma and semicolon must appear
    // without backslashes.
    EXPECT_EQ(parsed.text(ICAL_URL_PROPERTY), "https://example.org/ticket?id=1,2;3");
    EXPECT_EQ(icalproperty_get_priority(parsed.property(ICAL_PRIORITY_PROPERTY)), 1);
    const icaltimetype due = icalproperty_get_due(parsed.property(ICAL_DUE_PROPERTY));
    // Compares instants instead of texts, so the check holds whichever zone the due time was
    // written in.
    EXPECT_EQ(icaltime_as_timet_with_zone(due, icaltime_get_timezone(due)),
              icaltime_as_timet(icaltime_from_string("20260301T083000Z")));

    // And it is found again as it was answered.
    auto found =
        Ops::searchReminders(store, search({"local/reminders"}, "plumber", "any", 5), never);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->reminders.size(), 1u);
    // The whole record must match, timestamps included: what creation answered is what a later
    // search reads from the file.
    EXPECT_EQ(found->reminders[0], *record);
}

TEST_F(ReminderOperationsTest, DueDatesAreWrittenInTheUsersZone)
{
    harness.reopen(
        [](eventstore::StoreOptions& options) { options.defaultTimeZone = "America/New_York"; });
    eventstore::EventStore& zoned = harness.store();
    auto request = create("Zoned");
    // New York is still on standard time, UTC-5, on 2 March, so 17:00Z is noon there.
    request.dueAt = "2026-03-02T17:00:00Z";
    auto record = Ops::createReminder(zoned, request, never);
    ASSERT_TRUE(record) << record.error().error.message;
    // The answer stays in UTC although the file holds local time.
    EXPECT_EQ(record->dueAt, "2026-03-02T17:00:00Z");
    const std::string fileName = record->id.substr(std::string("local/reminders/").size());
    ParsedTodo parsed(readText(harness.home() / "reminders" / fileName));
    icalproperty* due = parsed.property(ICAL_DUE_PROPERTY);
    // Stops the test before a null property is handed to libical below.
    ASSERT_NE(due, nullptr);
    EXPECT_STREQ(icalparameter_get_tzid(icalproperty_get_first_parameter(due, ICAL_TZID_PARAMETER)),
                 "America/New_York");
    // Local time without a trailing Z; together with the TZID parameter it names the same instant.
    EXPECT_EQ(parsed.text(ICAL_DUE_PROPERTY), "20260302T120000");
}

// New York's clock goes back at 06:00Z on 2027-11-07 (02:00 EDT to 01:00 EST), so 01:30 is
// 05:30Z and then 06:30Z; a zoned DUE names the first (RFC 5545), so the second is kept in UTC.
TEST_F(ReminderOperationsTest, ADueTimeInTheRepeatedAutumnHourKeepsTheInstantAsked)
{
    harness.reopen(
        [](eventstore::StoreOptions& options) { options.defaultTimeZone = "America/New_York"; });
    eventstore::EventStore& zoned = harness.store();
    // The first row is the earlier 01:30 and can be written in the zone. The other two name the
    // same later instant, once by offset and once in UTC, and both must be written with a Z and no
    // TZID.
    const struct
    {
        const char* dueAt;
        const char* answered;
        const char* written;
        bool inZone;
    } rows[] = {
        {"2027-11-07T01:30:00-04:00", "2027-11-07T05:30:00Z", "20271107T013000", true},
        {"2027-11-07T01:30:00-05:00", "2027-11-07T06:30:00Z", "20271107T063000Z", false},
        {"2027-11-07T06:30:00Z", "2027-11-07T06:30:00Z", "20271107T063000Z", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.dueAt);
        auto request = create("Night");
        request.dueAt = row.dueAt;
        auto record = Ops::createReminder(zoned, request, never);
        ASSERT_TRUE(record) << record.error().error.message;
        EXPECT_EQ(record->dueAt, row.answered);
        const std::string fileName = record->id.substr(std::string("local/reminders/").size());
        ParsedTodo parsed(readText(harness.home() / "reminders" / fileName));
        icalproperty* due = parsed.property(ICAL_DUE_PROPERTY);
        ASSERT_NE(due, nullptr);
        EXPECT_EQ(icalproperty_get_first_parameter(due, ICAL_TZID_PARAMETER) != nullptr,
                  row.inZone);
        EXPECT_EQ(parsed.text(ICAL_DUE_PROPERTY), row.written);
        // Reads the file back through the store as well: a right-looking file that was read as the
        // other 01:30 would be an hour off.
        auto found =
            Ops::searchReminders(zoned, search({"local/reminders"}, "Night", "any", 5), never);
        ASSERT_TRUE(found);
        ASSERT_EQ(found->reminders.size(), 1u);
        EXPECT_EQ(found->reminders[0].dueAt, row.answered);
        // All rows use the title "Night", so the file has to go before the next row expects
        // exactly one match.
        std::filesystem::remove(harness.home() / "reminders" / fileName);
    }
}

TEST_F(ReminderOperationsTest, CreationRefusalsLeaveTheListUntouched)
{
    // The third argument makes this list read-only, for the row that tries to create in it.
    harness.makeCollection("fixed", EntityType::Reminder, true);
    struct Row
    {
        const char* name;
        std::function<void(ReminderCreateRequest&)> change;
        BridgeRuntimeError error;
    };
    // An accepted due time needs a date, a time and either Z or an offset with a colon. The
    // carriage return in the title could otherwise start a line of its own in the file. The NUL
    // row gives the length 3 explicitly, because a string built from the bare literal would end
    // after "a".
    const Row rows[] = {
        {"missing list", [](auto& r) { r.listId = "local/missing"; }, listNotFound},
        {"a calendar", [](auto& r) { r.listId = "local/calendar"; }, listNotFound},
        {"read-only list", [](auto& r) { r.listId = "local/fixed"; }, listReadOnly},
        {"url without scheme", [](auto& r) { r.url = "example.org/x"; }, badURL},
        {"url with a space", [](auto& r) { r.url = "https://exa mple.org"; }, badURL},
        {"date only", [](auto& r) { r.dueAt = "2026-03-01"; }, badDue},
        {"words", [](auto& r) { r.dueAt = "tomorrow"; }, badDue},
        {"no zone", [](auto& r) { r.dueAt = "2026-03-01T09:30:00"; }, badDue},
        {"offset without colon", [](auto& r) { r.dueAt = "2026-03-01T09:30:00+0100"; }, badDue},
        {"control character in title",
         [](auto& r) { r.title = "a\rSUMMARY:b"; },
         {"invalid_option", "title contains characters that cannot be stored."}},
        {"NUL in notes",
         [](auto& r) { r.notes = std::string("a\0b", 3); },
         {"invalid_option", "notes contains characters that cannot be stored."}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from a request that is valid on its own, so the refusal can only come
        // from the one field it changes.
        auto request = create("Refused");
        row.change(request);
        auto record = Ops::createReminder(store, request, never);
        ASSERT_FALSE(record);
        EXPECT_EQ(refusal(record.error()), row.error);
    }
    // Both lists start empty, so one count after the loop covers every row.
    EXPECT_EQ(itemCount(harness.home() / "reminders"), 0u);
    EXPECT_EQ(itemCount(harness.home() / "fixed"), 0u);
}

TEST_F(ReminderOperationsTest, CreationDefaultsAndAcceptedShapes)
{
    struct Row
    {
        const char* name;
        std::function<void(ReminderCreateRequest&)> change;
        // Looks at the returned record only. The reminders of all rows pile up in one list, which
        // no row counts or searches.
        std::function<void(const ReminderRecord&)> check;
    };
    // Blank optional texts count as absent, not as an empty value or an error. A URL needs a
    // scheme but not "//", as the message: row shows. In the row with fraction and offset the
    // outer spaces are ignored and 09:30 at +01:00 is answered as 08:30Z.
    const Row rows[] = {
        {"no priority saves 0", [](auto&) {}, [](const auto& r) { EXPECT_EQ(r.priority, 0); }},
        {"blank url is none", [](auto& r) { r.url = "   "; },
         [](const auto& r) { EXPECT_FALSE(r.url); }},
        {"blank notes are none", [](auto& r) { r.notes = " \n "; },
         [](const auto& r) { EXPECT_FALSE(r.notes); }},
        {"any scheme", [](auto& r) { r.url = "message:abc@example.org"; },
         [](const auto& r) { EXPECT_EQ(r.url, "message:abc@example.org"); }},
        {"UTC due", [](auto& r) { r.dueAt = "2026-03-01T09:30:00Z"; },
         [](const auto& r) { EXPECT_EQ(r.dueAt, "2026-03-01T09:30:00Z"); }},
        {"fraction and offset", [](auto& r) { r.dueAt = " 2026-03-01T09:30:00.250+01:00 "; },
         [](const auto& r) { EXPECT_EQ(r.dueAt, "2026-03-01T08:30:00Z"); }},
        {"blank due is none", [](auto& r) { r.dueAt = "  "; },
         [](const auto& r) { EXPECT_FALSE(r.dueAt); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto request = create(row.name);
        row.change(request);
        auto record = Ops::createReminder(store, request, never);
        ASSERT_TRUE(record) << record.error().error.message;
        row.check(*record);
    }
}

TEST_F(ReminderOperationsTest, ACancelledCreationSavesNothing)
{
    CancellationToken cancelled;
    cancelled.cancel();
    auto record = Ops::createReminder(store, create("Never"), cancelled);
    ASSERT_FALSE(record);
    EXPECT_TRUE(record.error().isCancelled());
    // The error alone would not show whether a file had been written before the cancellation was
    // noticed.
    EXPECT_EQ(itemCount(harness.home() / "reminders"), 0u);
}

// Completion -----------------------------------------------------------------------------------

TEST_F(ReminderOperationsTest, CompletingAndReopeningRoundTrip)
{
    putFixture("reminders", "buy_milk.ics");
    const std::string id = "local/reminders/buy_milk.ics";
    // The request holds the reminder id, the wanted state and the list ids the caller may touch.
    auto done = Ops::setReminderCompleted(store, {id, true, {"local/reminders"}}, never);
    ASSERT_TRUE(done) << done.error().error.message;
    // The completion time comes from the harness clock and is answered together with the new
    // state.
    EXPECT_EQ(*done, (ReminderCompleteResult{id, "local/reminders", true, "2026-03-01T10:00:00Z"}));
    {
        ParsedTodo parsed(readText(harness.home() / "reminders" / "buy_milk.ics"));
        EXPECT_EQ(icalproperty_get_status(parsed.property(ICAL_STATUS_PROPERTY)),
                  ICAL_STATUS_COMPLETED);
        EXPECT_EQ(parsed.text(ICAL_COMPLETED_PROPERTY), "20260301T100000Z");
        // The URL was in the fixture and has nothing to do with completing, so it must come
        // through the rewrite of the file unchanged.
        EXPECT_EQ(parsed.text(ICAL_URL_PROPERTY), "https://shop.example/list?id=7");
    }

    // Moves the clock on, so the reopening is saved at a different time from the completion.
    harness.setNow(eventstore::testing::at("2026-03-05T10:00:00Z"));
    auto open = Ops::setReminderCompleted(store, {id, false, {"local/reminders"}}, never);
    ASSERT_TRUE(open) << open.error().error.message;
    EXPECT_EQ(*open, (ReminderCompleteResult{id, "local/reminders", false, std::nullopt}));
    ParsedTodo parsed(readText(harness.home() / "reminders" / "buy_milk.ics"));
    EXPECT_EQ(icalproperty_get_status(parsed.property(ICAL_STATUS_PROPERTY)),
              ICAL_STATUS_NEEDSACTION);
    // Setting STATUS back is not enough: a COMPLETED time left behind would still say the to-do
    // was done.
    EXPECT_EQ(parsed.property(ICAL_COMPLETED_PROPERTY), nullptr);
}

TEST_F(ReminderOperationsTest, CompletionRefusalsChangeNothing)
{
    putFixture("reminders", "buy_milk.ics");
    harness.makeCollection("fixed", EntityType::Reminder, true);
    harness.put("fixed", "f.ics", todo("f", "Fixed", false, ""));
    // An event file for the row that passes an event's id where a reminder's is expected.
    harness.put("calendar", "meeting_event.ics", fixture("meeting_event.ics"));
    const std::string before = readText(harness.home() / "reminders" / "buy_milk.ics");

    struct Row
    {
        const char* name;
        ReminderCompleteRequest request;
        BridgeRuntimeError error;
    };
    // Inside an approved list, a missing file, an event and a malformed id all answer that the
    // reminder was not found. The approved ids are only compared with the reminder's list, so "x"
    // and "y" need not name real lists.
    const Row rows[] = {
        {"list not approved", {"local/reminders/buy_milk.ics", true, {"local/other"}}, notApproved},
        {"approved ids need not exist",
         {"local/reminders/buy_milk.ics", true, {"x", "y"}},
         notApproved},
        {"no such file", {"local/reminders/gone.ics", true, {"local/reminders"}}, reminderNotFound},
        // Outside the approved lists the answer is the same whether the reminder exists or not.
        {"no such file, list not approved",
         {"local/reminders/gone.ics", true, {"local/other"}},
         notApproved},
        {"no such list, not approved", {"local/nolist/x.ics", true, {"local/other"}}, notApproved},
        {"an event",
         {"local/calendar/meeting_event.ics", true, {"local/calendar"}},
         reminderNotFound},
        {"not an identifier",
         {"local/../../etc/passwd", true, {"local/reminders"}},
         reminderNotFound},
        {"read-only list", {"local/fixed/f.ics", true, {"local/fixed"}}, listReadOnly},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = Ops::setReminderCompleted(store, row.request, never);
        ASSERT_FALSE(result);
        EXPECT_EQ(refusal(result.error()), row.error);
    }
    // Compares the whole text, so even a rewrite that kept the meaning would be noticed.
    EXPECT_EQ(readText(harness.home() / "reminders" / "buy_milk.ics"), before);
}

TEST_F(ReminderOperationsTest, AnEditByAnotherProgramInBetweenIsNotOverwritten)
{
    // The store stamps the save with its clock after it read the file and before it writes: an
    // editor that replaces the file at that moment is the race this must survive.
    const auto path = harness.home() / "reminders" / "buy_milk.ics";
    // The store may read its clock more than once; this makes the edit happen on the first reading
    // only.
    bool edited = false;
    std::string editedText;
    harness.reopen([&](eventstore::StoreOptions& options) {
        // The clock is used as a hook into the middle of the save. It captures this test's locals
        // by reference, so the store may call it only while they exist.
        options.clock = [&] {
            if (!edited) {
                edited = true;
                editedText = readText(path);
                // The 8 is the length of "Buy MILK". The title has to be in the fixture in this
                // exact spelling for find to succeed.
                editedText.replace(editedText.find("Buy MILK"), 8, "Buy OAT MILK");
                writeText(path.string() + ".new", editedText);
                // Writing a new file and renaming it over the old one replaces the file in one
                // step, as many editors do, so the path then leads to a different file.
                std::filesystem::rename(path.string() + ".new", path);
            }
            return eventstore::testing::at("2026-03-01T10:00:00Z");
        };
    });
    putFixture("reminders", "buy_milk.ics");
    auto result = Ops::setReminderCompleted(
        harness.store(), {"local/reminders/buy_milk.ics", true, {"local/reminders"}}, never);
    // Without this check the test could pass although the simulated edit never took place.
    ASSERT_TRUE(edited);
    ASSERT_FALSE(result);
    // Nothing was written: the answer says so, and that reading again and retrying is safe.
    EXPECT_EQ(refusal(result.error()),
              (BridgeRuntimeError{"apple_reminder_changed",
                                  "Apple Reminder was changed by another program before the "
                                  "change could be saved; nothing was saved. Read it again and "
                                  "retry."}));
    // The other program's version must remain in place, byte for byte.
    EXPECT_EQ(readText(path), editedText);
}

TEST_F(ReminderOperationsTest, RecordsShowWhatOtherProgramsWroteAsTheyWroteIt)
{
    // A due day without a time, as to-do programs write it, against a due at midnight UTC; a
    // to-do marked done only by its percentage.
    std::string dated = todo("dated", "Dated", false, "");
    // Inserted before STATUS, so it lies inside the VTODO. VALUE=DATE marks a due day that has no
    // time.
    dated.insert(dated.find("STATUS:"), "DUE;VALUE=DATE:20270201\r\nLOCATION:Markt\r\n"
                                        "CATEGORIES:Einkauf,Wochenmarkt\r\n");
    harness.put("reminders", "dated.ics", dated);
    harness.put("reminders", "midnight.ics",
                todo("midnight", "Midnight", false, "20270201T000000Z"));
    std::string percent = todo("percent", "Percent", false, "");
    // The 19 is the length of "STATUS:NEEDS-ACTION". The to-do is left with no STATUS line, so
    // only the percentage says it is done.
    percent.replace(percent.find("STATUS:NEEDS-ACTION"), 19, "PERCENT-COMPLETE:100");
    harness.put("reminders", "percent.ics", percent);

    auto result = Ops::searchReminders(store, search({"local/reminders"}, {}, "any", 10), never);
    ASSERT_TRUE(result) << result.error().error.message;
    std::map<std::string, ReminderRecord> records;
    for (const auto& record : result->reminders) {
        records.emplace(record.title, record);
    }
    // Has to come before the lookups below: operator[] on the map would quietly add an empty
    // record for a title that is missing.
    ASSERT_EQ(records.size(), 3u);
    // A due day stays a bare date, while midnight UTC keeps its time. Turning the day into
    // midnight would make the two look the same.
    EXPECT_EQ(records["Dated"].dueAt, "2027-02-01");
    EXPECT_EQ(records["Midnight"].dueAt, "2027-02-01T00:00:00Z");
    EXPECT_TRUE(records["Percent"].completed);
    EXPECT_FALSE(records["Dated"].completed);
}

TEST_F(ReminderOperationsTest, ASaveIsReportedAsMadeExactlyWhenItsFileLanded)
{
    // A failure up to the rename leaves the list as it was and is answered as such, which is
    // safe to retry; once the file is in place (only the directory sync failing) the
    // save is answered as made, so a retry cannot create a second reminder.
    auto failing = std::make_shared<std::optional<eventstore::FileStep>>();
    // The hook shares ownership of the fault setting, so the setting lives as long as the store
    // that asks for it. Assigning through the pointer later switches the fault without another
    // reopen.
    harness.reopen([failing](eventstore::StoreOptions& options) {
        options.fileFaults = [failing](eventstore::FileStep step, std::string_view) {
            // An empty optional equals no step, so nothing fails until a row chooses one. The
            // value returned is the errno the step should report, with 0 for none.
            return *failing == step ? EIO : 0;
        };
    });
    eventstore::EventStore& faulty = harness.store();
    putFixture("reminders", "buy_milk.ics");
    const auto path = harness.home() / "reminders" / "buy_milk.ics";
    const std::string before = readText(path);
    // The row that does save must stay last. It changes buy_milk.ics, and the rows before it
    // compare that file with the text read at the start.
    const struct
    {
        const char* name;
        eventstore::FileStep step;
        bool made;
    } rows[] = {
        {"temporary file not written", eventstore::FileStep::WriteTemporary, false},
        {"temporary file not synced", eventstore::FileStep::SyncTemporary, false},
        {"not renamed or linked into place", eventstore::FileStep::Replace, false},
        {"directory not synced", eventstore::FileStep::SyncDirectory, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Counted anew for each row, so the check is on what that row added.
        const std::size_t count = itemCount(harness.home() / "reminders");
        *failing = row.step;
        // Both ways of saving run under the same fault: creation puts a new file into the list,
        // completion replaces an existing one.
        auto created = Ops::createReminder(faulty, create(row.name), never);
        auto completed = Ops::setReminderCompleted(
            faulty, {"local/reminders/buy_milk.ics", true, {"local/reminders"}}, never);
        *failing = std::nullopt;
        if (row.made) {
            ASSERT_TRUE(created) << created.error().error.message;
            EXPECT_EQ(created->title, row.name);
            ASSERT_TRUE(completed) << completed.error().error.message;
            EXPECT_TRUE(completed->completed);
            EXPECT_EQ(itemCount(harness.home() / "reminders"), count + 1);
            EXPECT_NE(readText(path), before);
        } else {
            // Every failure before the file is in place gets this one answer, whichever step
            // failed.
            const BridgeRuntimeError nothingChanged{
                "apple_reminders_change_failed",
                "Apple Reminders could not save the change, and nothing was changed. Retry "
                "later."};
            ASSERT_FALSE(created);
            EXPECT_EQ(created.error().kind, OperationErrorKind::Refused);
            EXPECT_EQ(created.error().error, nothingChanged);
            ASSERT_FALSE(completed);
            EXPECT_EQ(completed.error().kind, OperationErrorKind::Refused);
            EXPECT_EQ(completed.error().error, nothingChanged);
            // No reminder file may remain from the failed creation. A leftover with another
            // extension is not counted here.
            EXPECT_EQ(itemCount(harness.home() / "reminders"), count);
            EXPECT_EQ(readText(path), before);
        }
    }
}

TEST_F(ReminderOperationsTest, CompletingARecurringToDoIsRefusedAsClearlyAsARecurringEvent)
{
    // A to-do that repeats (RRULE), as other to-do programs write it: completing it here would
    // end the series for every program, so it is refused, and nothing is written.
    std::string text = todo("water-1", "Water the plants", false, "20260301T080000Z");
    // The rule goes just before END:VTODO, so it becomes part of the to-do and makes it a weekly
    // one.
    text.insert(text.find("END:VTODO"), "RRULE:FREQ=WEEKLY;BYDAY=SU\r\n");
    harness.put("reminders", "water.ics", text);
    const auto path = harness.home() / "reminders" / "water.ics";
    // Reopening is refused too, although this to-do is open already: the refusal depends on the
    // rule, not on the state asked for.
    for (const bool completed : {true, false}) {
        SCOPED_TRACE(completed ? "complete" : "reopen");
        auto result = Ops::setReminderCompleted(
            store, {"local/reminders/water.ics", completed, {"local/reminders"}}, never);
        ASSERT_FALSE(result);
        EXPECT_EQ(refusal(result.error()),
                  (BridgeRuntimeError{"apple_reminder_unsupported_mutation",
                                      "Changing recurring reminders is not supported."}));
        EXPECT_EQ(readText(path), text);
    }
}

TEST_F(ReminderOperationsTest, ASearchSaysHowManyFilesOfItsListsCouldNotBeRead)
{
    putFixture("reminders", "buy_milk.ics");
    // Shown by the other programs although libical flags a line of it: found like any other.
    std::string linked = todo("link-1", "Read the linked agenda", false, "");
    linked.insert(linked.find("END:VTODO"), "LINK;LINKREL=related:https://example.org/a\r\n");
    harness.put("reminders", "linked.ics", linked);

    // Repeats the same search before and after the broken files are added. The EXPECT prints the
    // reason of a failure, and the callers stop on the returned result.
    const auto searched = [&] {
        auto result =
            Ops::searchReminders(store, search({"local/reminders"}, {}, "any", 50), never);
        EXPECT_TRUE(result) << result.error().error.message;
        return result;
    };
    auto whole = searched();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->reminders.size(), 2u);
    // With nothing unreadable the count is absent rather than zero, and the JSON leaves the key
    // out.
    EXPECT_EQ(whole->unreadableReminders, std::nullopt);
    EXPECT_FALSE(toJson(*whole).as_object().contains("unreadable_reminders"));

    // A due date that is no date would misplace the reminder: it is left out, and the answer
    // says a reminder is missing rather than pass for the whole list.
    std::string broken = todo("broken-1", "Pay rent", false, "");
    broken.insert(broken.find("END:VTODO"), "DUE:next week\r\n");
    harness.put("reminders", "broken.ics", broken);
    // The second unreadable file: the first is a to-do with an impossible due, this one is not
    // iCalendar at all. Both have to be counted.
    harness.put("reminders", "letter.ics", "Dear owner, this is not a calendar.");
    auto partial = searched();
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->reminders.size(), 2u);
    EXPECT_EQ(partial->unreadableReminders, 2);
    EXPECT_EQ(toJson(*partial).as_object().at("unreadable_reminders"), 2);
    // A file that exists but cannot be read has its own refusal, so the caller is not told that
    // the reminder does not exist.
    auto completing = Ops::setReminderCompleted(
        store, {"local/reminders/broken.ics", true, {"local/reminders"}}, never);
    ASSERT_FALSE(completing);
    EXPECT_EQ(refusal(completing.error()),
              (BridgeRuntimeError{"apple_reminder_unreadable",
                                  "Apple Reminder could not be read from its list's file."}));
}

TEST_F(ReminderOperationsTest, ASearchCutByItsLimitSaysSo)
{
    for (int index = 0; index < 5; ++index) {
        const std::string uid = "chore-" + std::to_string(index);
        harness.put("reminders", uid + ".ics",
                    todo(uid, "Chore " + std::to_string(index), false, ""));
    }
    // Limit 5 is the edge: five reminders fit exactly, so the answer is complete. Filling the
    // limit must not by itself count as being cut.
    const struct
    {
        std::int64_t limit;
        bool truncated;
    } rows[] = {{2, true}, {4, true}, {5, false}, {200, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.limit);
        auto result =
            Ops::searchReminders(store, search({"local/reminders"}, {}, "any", row.limit), never);
        ASSERT_TRUE(result) << result.error().error.message;
        EXPECT_EQ(result->reminders.size(), std::min<std::size_t>(5, std::size_t(row.limit)));
        EXPECT_EQ(result->truncated, row.truncated);
        const auto json = toJson(*result).as_object();
        // The key is present only when the answer was cut; a complete answer leaves it out instead
        // of saying false.
        EXPECT_EQ(json.contains("truncated"), row.truncated);
        if (row.truncated) {
            EXPECT_EQ(json.at("truncated"), true);
        }
    }
}

TEST_F(ReminderOperationsTest, AFileOverTheSizeLimitIsTooLargeNotUnreadable)
{
    const std::string text = todo("big-1", "Pack the van", false, "");
    // Allows the plain to-do plus 100 bytes. The line added below has 7 + 200 + 2 = 209 bytes, so
    // the file ends up 109 bytes over the limit while remaining well-formed.
    harness.reopen(
        [&](eventstore::StoreOptions& options) { options.maximumFileBytes = text.size() + 100; });
    std::string grown = text;
    grown.insert(grown.find("END:VTODO"), "X-NOTE:" + std::string(200, 'n') + "\r\n");
    harness.put("reminders", "big.ics", grown);
    auto completing = Ops::setReminderCompleted(
        harness.store(), {"local/reminders/big.ics", true, {"local/reminders"}}, never);
    ASSERT_FALSE(completing);
    EXPECT_EQ(refusal(completing.error()),
              (BridgeRuntimeError{"apple_reminder_too_large",
                                  "Apple Reminder's file is larger than the supported size."}));
    // The refused file has to stay as it was, not cut down to the limit.
    EXPECT_EQ(readText(harness.home() / "reminders" / "big.ics"), grown);
}

// A to-do file that is a link to a file elsewhere is found and read as the other to-do programs
// read it; completing it is refused plainly, and neither the link nor its file changes.
TEST_F(ReminderOperationsTest, AReminderWhoseFileIsALinkIsReadButNotChanged)
{
    // A directory outside the store's home, so that the link really leads out of the list.
    const eventstore::testing::TemporaryDirectory elsewhere;
    const auto target = elsewhere.path() / "milk.ics";
    writeText(target, fixture("buy_milk.ics"));
    const auto link = harness.home() / "reminders" / "milk.ics";
    std::filesystem::create_symlink(target, link);
    // This link's target is never created. It must show up in the count of unreadable reminders
    // and must not fail the search.
    std::filesystem::create_symlink(elsewhere.path() / "gone.ics",
                                    harness.home() / "reminders" / "gone.ics");
    auto result = Ops::searchReminders(store, search({"local/reminders"}, {}, "any", 50), never);
    ASSERT_TRUE(result) << result.error().error.message;
    ASSERT_EQ(result->reminders.size(), 1u);
    EXPECT_EQ(result->unreadableReminders, 1);
    // Uses the id the search gave, so the reminder is known to be found and only the change is
    // refused.
    auto completing = Ops::setReminderCompleted(
        store, {result->reminders[0].id, true, {"local/reminders"}}, never);
    ASSERT_FALSE(completing);
    EXPECT_EQ(refusal(completing.error()),
              (BridgeRuntimeError{"apple_reminders_list_read_only",
                                  "This reminder's file is a link to a file elsewhere; it is not "
                                  "changed through the link."}));
    EXPECT_EQ(readText(target), fixture("buy_milk.ics"));
    // A save that renames a new file over the path would replace the link and leave its target
    // alone, so the link itself has to be checked as well as the target's text.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
}

// Access ---------------------------------------------------------------------------------------

TEST_F(ReminderOperationsTest, EveryOperationNeedsFullAccess)
{
    putFixture("reminders", "buy_milk.ics");
    const BridgeRuntimeError denied{"apple_reminders_permission_denied",
                                    "Apple Reminders access is not granted. Open Quorvel and "
                                    "connect Apple Reminders first."};
    // Every status here falls short of full access. Write-only is among them: even creating a
    // reminder is denied with it.
    for (auto status :
         {eventstore::AuthorizationStatus::NotDetermined,
          eventstore::AuthorizationStatus::Restricted, eventstore::AuthorizationStatus::Denied,
          eventstore::AuthorizationStatus::WriteOnly}) {
        SCOPED_TRACE(std::string(eventstore::authorizationStatusName(status)));
        // The status changes on the open store, so each operation has to look at the current one
        // when it is called.
        ASSERT_TRUE(store.setAuthorizationStatus(EntityType::Reminder, status));
        EXPECT_EQ(refusal(Ops::listReminderLists(store, never).error()), denied);
        EXPECT_EQ(refusal(Ops::discoverReminderLists(store, never).error()), denied);
        EXPECT_EQ(refusal(Ops::searchReminders(
                              store, search({"local/reminders"}, std::nullopt, "any", 5), never)
                              .error()),
                  denied);
        EXPECT_EQ(refusal(Ops::createReminder(store, create("x"), never).error()), denied);
        EXPECT_EQ(
            refusal(Ops::setReminderCompleted(
                        store, {"local/reminders/buy_milk.ics", true, {"local/reminders"}}, never)
                        .error()),
            denied);
    }
    // The fixture is still the only reminder, so none of the denied creations left a file.
    EXPECT_EQ(itemCount(harness.home() / "reminders"), 1u);
}

TEST(ReminderAuthorization, StatusesMapToTheirWords)
{
    using eventstore::AuthorizationStatus;
    struct Row
    {
        AuthorizationStatus status;
        // Needs its full name, because the using declaration above makes the short one mean the
        // store's type.
        quorvel::eventkit::AuthorizationStatus expected;
    };
    // Only full access maps to true. Write-only has a word of its own, so a caller can tell it
    // from a plain denial.
    const Row rows[] = {
        {AuthorizationStatus::NotDetermined, {"not_determined", false}},
        {AuthorizationStatus::Restricted, {"restricted", false}},
        {AuthorizationStatus::Denied, {"denied", false}},
        {AuthorizationStatus::FullAccess, {"authorized", true}},
        {AuthorizationStatus::WriteOnly, {"write_only", false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected.status);
        EXPECT_EQ(Ops::authorizationStatus(row.status), row.expected);
    }
}

// To-dos in shapes other programs give their files are completed as asked, and the file then
// says so: a byte order mark first, a fold inside a character, a due in a zone only the file's
// own VTIMEZONE defines.
TEST_F(ReminderOperationsTest, ToDosShapedByOtherProgramsAreCompleted)
{
    const std::string plain = todo("shaped", "Wäsche abholen", false, "");
    std::string ownZone = plain;
    // The zone goes before the VTODO, as a component beside it. Its name is in no public zone
    // database, so the fixed +03:00 offset can only come from this definition.
    ownZone.insert(ownZone.find("BEGIN:VTODO"),
                   "BEGIN:VTIMEZONE\r\nTZID:Eigene Zone\r\nBEGIN:STANDARD\r\n"
                   "DTSTART:19700101T000000\r\nTZOFFSETFROM:+0300\r\nTZOFFSETTO:+0300\r\n"
                   "END:STANDARD\r\nEND:VTIMEZONE\r\n");
    ownZone.insert(ownZone.find("STATUS:"), "DUE;TZID=Eigene Zone:20270201T090000\r\n");
    std::string splitFold = plain;
    const std::string summary = "SUMMARY:Wäsche abholen";
    // The letter ä is the two UTF-8 bytes C3 and A4, and the fold puts CRLF and a space between
    // them. The reader must join lines as bytes before it decodes or checks characters. In the
    // literal, \xA4 ends properly because the s after it is no hex digit.
    splitFold.replace(splitFold.find(summary), summary.size(),
                      "SUMMARY:W\xC3\r\n \xA4sche abholen");
    const struct
    {
        const char* name;
        std::string text;
    } rows[] = {
        {"a byte order mark first", "\xEF\xBB\xBF" + plain},
        {"a fold inside a character", splitFold},
        {"due in a zone of the file's own", ownZone},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row writes to the same file name and so replaces the one before, which keeps the
        // list at a single reminder.
        const auto path = harness.put("reminders", "shaped.ics", row.text);
        auto result = Ops::setReminderCompleted(
            store, {"local/reminders/shaped.ics", true, {"local/reminders"}}, never);
        ASSERT_TRUE(result) << result.error().error.code << ": " << result.error().error.message;
        EXPECT_TRUE(result->completed);

        const std::string text = readText(path);
        ParsedTodo parsed(text);
        ASSERT_TRUE(parsed.isValid()) << text;
        EXPECT_EQ(icalproperty_get_status(parsed.property(ICAL_STATUS_PROPERTY)),
                  ICAL_STATUS_COMPLETED);
        // The title must be whole after the rewrite; in the row with the split fold this shows
        // that both halves of the letter were put together again.
        EXPECT_STREQ(icalproperty_get_summary(parsed.property(ICAL_SUMMARY_PROPERTY)),
                     "Wäsche abholen");

        // The store has to read its own output too, not just the second parser.
        auto found = Ops::searchReminders(store, search({"local/reminders"}, {}, "any", 10), never);
        ASSERT_TRUE(found);
        ASSERT_EQ(found->reminders.size(), 1u);
        EXPECT_EQ(found->reminders.front().title, "Wäsche abholen");
        EXPECT_TRUE(found->reminders.front().completed);
    }
}

} // namespace
} // namespace quorvel::eventkit
