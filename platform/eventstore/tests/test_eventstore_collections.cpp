// Collections: the home created on first use, configured roots, defaults, read-only lists and
// directories that cannot be addressed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/eventstore/tests/support/StoreHarness.h"

namespace quorvel::eventstore {
namespace {

using testing::StoreHarness;
using testing::writeText;

// Checks which directories the store offers as calendars and reminder lists, and what it refuses.
// The tests arrange directories, marker files and config.json on disk, then query the store
// through StoreHarness. Changes to config.json are followed by reopen before the result is
// checked, whereas directories added under the home show up in the next query. The lists are
// compared as ordered identifiers, so the tests also fix the order: the home root first, then the
// configured roots, with collections sorted by name inside a root.
std::vector<std::string> ids(const std::vector<Calendar>& calendars)
{
    std::vector<std::string> result;
    for (const auto& calendar : calendars) {
        result.push_back(calendar.id);
    }
    return result;
}

TEST(Collections, FirstUseCreatesAPrivateHomeWithOneListAndOneCalendar)
{
    StoreHarness harness;
    struct stat status
    {
    };
    ASSERT_EQ(::stat(harness.home().c_str(), &status), 0);
    // The mask drops the file type bits from st_mode, leaving the permissions: read, write and
    // search for the owner and nothing for others. The parent directory has to be just as closed.
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(harness.home().parent_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    auto lists = harness.store().calendars(EntityType::Reminder);
    ASSERT_TRUE(lists);
    ASSERT_EQ(lists->size(), 1u);
    EXPECT_EQ(lists->front().id, "local/reminders");
    EXPECT_EQ(lists->front().title, "Reminders");
    EXPECT_EQ(lists->front().sourceTitle, "Local");
    EXPECT_TRUE(lists->front().isDefault);
    EXPECT_TRUE(lists->front().allowsContentModifications);

    auto calendars = harness.store().calendars(EntityType::Event);
    ASSERT_TRUE(calendars);
    EXPECT_THAT(ids(*calendars), ::testing::ElementsAre("local/calendar"));
    EXPECT_EQ(harness.store().defaultCalendar(EntityType::Event)->id, "local/calendar");
}

TEST(Collections, AnExistingHomeIsNotRefilled)
{
    StoreHarness harness;
    // The home itself still exists, so reopening must not bring back a calendar that the user
    // removed. Having no calendars is an empty list and not an error, but asking for the default
    // one then fails.
    std::filesystem::remove_all(harness.home() / "calendar");
    harness.reopen();
    EXPECT_TRUE(harness.store().calendars(EntityType::Event)->empty());
    EXPECT_EQ(harness.store().defaultCalendar(EntityType::Event).error().code,
              "calendar_not_found");
}

TEST(Collections, ConfiguredRootsAddTheUsersVdirs)
{
    StoreHarness harness;
    const auto work = harness.root() / "work";
    std::filesystem::create_directories(work / "team");
    std::filesystem::create_directories(work / "personal");
    // A directory whose name starts with a dot must not become a calendar; the list expected below
    // has no entry for it.
    std::filesystem::create_directories(work / ".hidden");
    // Both files end in a line break, which must not show up in the title or colour read from
    // them.
    writeText(work / "team" / "displayname", "Team calendar\n");
    writeText(work / "team" / "color", "#ff8800\n");
    const auto tasks = harness.root() / "tasks";
    std::filesystem::create_directories(tasks / "inbox");
    // The first two roots are usable; the other four are not: "local" is already the home's name,
    // "Bad Name" is not a valid root name, one path is relative and one does not exist. Each is
    // skipped and logged by itself, so a bad entry does not cost the user the good ones.
    writeText(harness.home() / "config.json",
              "{\"roots\":["
              "{\"name\":\"work\",\"path\":\"" +
                  work.string() +
                  "\",\"title\":\"Work\"},"
                  "{\"name\":\"tasks\",\"path\":\"" +
                  tasks.string() +
                  "\",\"entity_type\":\"reminders\",\"read_only\":true},"
                  "{\"name\":\"local\",\"path\":\"/tmp\"},"
                  "{\"name\":\"Bad Name\",\"path\":\"/tmp\"},"
                  "{\"name\":\"relative\",\"path\":\"calendars\"},"
                  "{\"name\":\"gone\",\"path\":\"/nonexistent/quorvel\"}"
                  "]}");
    harness.reopen();

    auto calendars = harness.store().calendars(EntityType::Event);
    ASSERT_TRUE(calendars);
    // "personal" comes before "team" although it was created later. The lookup at index 2 below
    // relies on this order.
    EXPECT_THAT(ids(*calendars),
                ::testing::ElementsAre("local/calendar", "work/personal", "work/team"));
    const auto& team = calendars->at(2);
    EXPECT_EQ(team.title, "Team calendar");
    EXPECT_EQ(team.color, "#ff8800");
    EXPECT_EQ(team.sourceTitle, "Work");
    EXPECT_FALSE(team.isDefault);

    auto lists = harness.store().calendars(EntityType::Reminder);
    ASSERT_TRUE(lists);
    EXPECT_THAT(ids(*lists), ::testing::ElementsAre("local/reminders", "tasks/inbox"));
    EXPECT_FALSE(lists->at(1).allowsContentModifications);

    const auto log = harness.logLines();
    // The quotes are part of the search for three of the names, because a bare word such as local
    // could also match a path or other wording in the log.
    for (const char* expected : {"\"local\"", "Bad Name", "\"relative\"", "\"gone\""}) {
        SCOPED_TRACE(expected);
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& line) {
            return line.find(expected) != std::string::npos;
        }));
    }
}

TEST(Collections, AnUnreadableConfigurationLeavesTheHomeRoot)
{
    StoreHarness harness;
    writeText(harness.home() / "config.json", "{\"roots\": [");
    harness.reopen();
    // A configuration cut off in the middle does not stop the store from opening. The home's own
    // calendar stays available, and the log has to say something about the problem.
    EXPECT_THAT(ids(*harness.store().calendars(EntityType::Event)),
                ::testing::ElementsAre("local/calendar"));
    EXPECT_FALSE(harness.logLines().empty());
}

TEST(Collections, OnlyTheFirstDefaultOfEachKindCounts)
{
    StoreHarness harness;
    // The last argument marks the new list as default, and so is "reminders" from first use.
    // "a-list" sorts ahead of it and wins, so exactly one of the two is reported as default.
    harness.makeCollection("a-list", EntityType::Reminder, false, true);
    auto lists = harness.store().calendars(EntityType::Reminder);
    ASSERT_TRUE(lists);
    ASSERT_EQ(lists->size(), 2u);
    EXPECT_EQ(lists->at(0).id, "local/a-list");
    EXPECT_TRUE(lists->at(0).isDefault);
    EXPECT_FALSE(lists->at(1).isDefault);
    EXPECT_EQ(harness.store().defaultCalendar(EntityType::Reminder)->id, "local/a-list");
}

TEST(Collections, LinksAndUnaddressableDirectoriesAreSkipped)
{
    StoreHarness harness;
    const auto outside = harness.root() / "outside";
    std::filesystem::create_directories(outside);
    // A link could lead out of the home, so it is not listed, and asking for it by name fails as
    // well although "local/linked" is well formed. " padded" is left out because an identifier
    // can't hold a name with a leading space.
    std::filesystem::create_directory_symlink(outside, harness.home() / "linked");
    std::filesystem::create_directories(harness.home() / " padded");
    auto calendars = harness.store().calendars(EntityType::Event);
    ASSERT_TRUE(calendars);
    EXPECT_THAT(ids(*calendars), ::testing::ElementsAre("local/calendar"));
    EXPECT_EQ(harness.store().calendar("local/linked").error().code, "calendar_not_found");
}

TEST(Collections, ReadOnlyListsRefuseNewItems)
{
    StoreHarness harness;
    harness.makeCollection("archive", EntityType::Reminder, true);
    auto archive = harness.store().calendar("local/archive");
    ASSERT_TRUE(archive);
    EXPECT_FALSE(archive->allowsContentModifications);
    Reminder reminder;
    reminder.calendarId = "local/archive";
    reminder.title = "Nope";
    EXPECT_EQ(harness.store().saveReminder(reminder).error().code, "calendar_read_only");
    // Besides the error, the refused save must leave no item file behind. Just the extension is
    // checked, since the collection may hold files that describe it.
    for (const auto& entry : std::filesystem::directory_iterator(harness.home() / "archive")) {
        EXPECT_NE(entry.path().extension(), ".ics");
    }
}

TEST(Collections, CalendarLookupsRefuseTraversal)
{
    StoreHarness harness;
    for (const char* id : {"local/..", "local/../calendar", "../etc", "local", "nope/calendar"}) {
        SCOPED_TRACE(id);
        // Either code will do: "local/.." is malformed, while "nope/calendar" is well formed and
        // names a root that does not exist.
        const auto found = harness.store().calendar(id);
        ASSERT_FALSE(found);
        EXPECT_TRUE(found.error().code == "invalid_identifier" ||
                    found.error().code == "calendar_not_found");
    }
}

TEST(Collections, AHomeThatIsALinkIsRefused)
{
    testing::TemporaryDirectory directory;
    std::filesystem::create_directories(directory.path() / "real");
    // The target is a real, usable directory, so the link itself is the reason for the refusal.
    // The store is opened directly, without the harness, because the test needs the error that
    // open returns.
    std::filesystem::create_directory_symlink(directory.path() / "real", directory.path() / "home");
    StoreOptions options;
    options.home = directory.path() / "home";
    options.log = [](std::string_view) {};
    const auto opened = EventStore::open(std::move(options));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, "store_unavailable");
}

} // namespace
} // namespace quorvel::eventstore
