// Saves and removals when a step of the file change fails: a failure up to the rename (or the
// removal) leaves the collection exactly as it was, and a failure after it (the directory sync)
// does not turn a change that was made into a reported failure, which a caller would repeat.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/eventstore/tests/support/StoreHarness.h"

namespace quorvel::eventstore {
namespace {

using testing::at;
using testing::StoreHarness;

// Every file of a directory with its bytes, temporary files included.
std::map<std::string, std::string> snapshot(const std::filesystem::path& directory)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        files[entry.path().filename().string()] = testing::readText(entry.path());
    }
    return files;
}

// The item files of a snapshot (the collection's metadata left out) and any temporary file.
std::map<std::string, std::string> items(std::map<std::string, std::string> files)
{
    std::erase_if(files, [](const auto& file) {
        return !file.first.ends_with(".ics") && file.first.front() != '.';
    });
    return files;
}

enum class Change
{
    CreateReminder,
    UpdateReminder,
    CreateEvent,
    UpdateEvent,
    RemoveEvent,
};

// A store over a fresh home whose file changes fail at the step a test names.
class FaultyStore final
{
public:
    FaultyStore()
        : m_failing(std::make_shared<std::optional<FileStep>>()),
          m_harness([failing = m_failing](StoreOptions& options) {
              options.fileFaults = [failing](FileStep step, std::string_view) {
                  return *failing == step ? EIO : 0;
              };
          })
    {}

    StoreHarness& harness() { return m_harness; }
    EventStore& store() { return m_harness.store(); }

    std::filesystem::path collection(Change change) const
    {
        const bool reminders = change == Change::CreateReminder || change == Change::UpdateReminder;
        return m_harness.home() / (reminders ? "reminders" : "calendar");
    }

    void prepare(Change change)
    {
        if (change == Change::UpdateReminder) {
            m_harness.putFixture("reminders", "reminder_full.ics");
        }
        if (change == Change::UpdateEvent || change == Change::RemoveEvent) {
            m_harness.putFixture("calendar", "event_floating.ics");
        }
    }

    // Makes the change with the step failing; the saved item's title, or "" for a removal.
    foundation::Result<std::string> make(Change change, std::optional<FileStep> failingStep)
    {
        *m_failing = failingStep;
        auto made = attempt(change);
        *m_failing = std::nullopt;
        return made;
    }

private:
    foundation::Result<std::string> attempt(Change change)
    {
        EventStore& store = m_harness.store();
        switch (change) {
        case Change::CreateReminder: {
            Reminder reminder;
            reminder.calendarId = "local/reminders";
            reminder.title = "Water the plants";
            auto saved = store.saveReminder(reminder);
            return saved ? foundation::Result<std::string>(*saved->title) : saved.error();
        }
        case Change::UpdateReminder: {
            auto reminder = store.reminder("local/reminders/reminder_full.ics").value();
            reminder.title = "Buy bread";
            auto saved = store.saveReminder(reminder);
            return saved ? foundation::Result<std::string>(*saved->title) : saved.error();
        }
        case Change::CreateEvent: {
            Event event;
            event.calendarId = "local/calendar";
            event.title = "Dentist";
            event.start = store.utcTime(at("2026-06-01T07:30:00Z"));
            event.end = store.utcTime(at("2026-06-01T08:15:00Z"));
            auto saved = store.saveEvent(event);
            return saved ? foundation::Result<std::string>(*saved->title) : saved.error();
        }
        case Change::UpdateEvent: {
            auto event = store.event("local/calendar/event_floating.ics").value();
            event.title = "Long lunch";
            auto saved = store.saveEvent(event);
            return saved ? foundation::Result<std::string>(*saved->title) : saved.error();
        }
        case Change::RemoveEvent: {
            auto event = store.event("local/calendar/event_floating.ics").value();
            auto removed = store.removeEvent(event);
            return removed ? foundation::Result<std::string>(std::string()) : removed.error();
        }
        }
        return foundation::Error{"unreachable", ""};
    }

    std::shared_ptr<std::optional<FileStep>> m_failing;
    StoreHarness m_harness;
};

TEST(Writes, AStepThatFailsBeforeTheRenameChangesNothing)
{
    const struct
    {
        const char* name;
        Change change;
        FileStep step;
    } rows[] = {
        {"new reminder, temporary file not created", Change::CreateReminder,
         FileStep::CreateTemporary},
        {"new reminder, temporary file not written", Change::CreateReminder,
         FileStep::WriteTemporary},
        {"new reminder, temporary file not synced", Change::CreateReminder,
         FileStep::SyncTemporary},
        {"new reminder, not linked into place", Change::CreateReminder, FileStep::Replace},
        {"changed reminder, temporary file not written", Change::UpdateReminder,
         FileStep::WriteTemporary},
        {"changed reminder, temporary file not synced", Change::UpdateReminder,
         FileStep::SyncTemporary},
        {"changed reminder, not renamed", Change::UpdateReminder, FileStep::Replace},
        {"new event, temporary file not synced", Change::CreateEvent, FileStep::SyncTemporary},
        {"new event, not linked into place", Change::CreateEvent, FileStep::Replace},
        {"changed event, temporary file not created", Change::UpdateEvent,
         FileStep::CreateTemporary},
        {"changed event, not renamed", Change::UpdateEvent, FileStep::Replace},
        {"removed event, not removed", Change::RemoveEvent, FileStep::Remove},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FaultyStore faulty;
        faulty.prepare(row.change);
        const auto before = snapshot(faulty.collection(row.change));
        const auto made = faulty.make(row.change, row.step);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().code, "io_failed");
        EXPECT_EQ(snapshot(faulty.collection(row.change)), before);

        // Nothing was made, so making it again is right, and works.
        EXPECT_TRUE(faulty.make(row.change, std::nullopt));
    }
}

TEST(Writes, AChangeThatHasLandedIsReportedAsMadeWhenTheDirectoryCannotBeSynced)
{
    const struct
    {
        const char* name;
        Change change;
        const char* title;
        std::size_t itemsAfter;
    } rows[] = {
        {"new reminder", Change::CreateReminder, "Water the plants", 1},
        {"changed reminder", Change::UpdateReminder, "Buy bread", 1},
        {"new event", Change::CreateEvent, "Dentist", 1},
        {"changed event", Change::UpdateEvent, "Long lunch", 1},
        {"removed event", Change::RemoveEvent, "", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FaultyStore faulty;
        faulty.prepare(row.change);
        const std::size_t logged = faulty.harness().logLines().size();
        const auto made = faulty.make(row.change, FileStep::SyncDirectory);
        ASSERT_TRUE(made) << made.error().message;
        EXPECT_EQ(*made, row.title);

        // Made exactly once, with no temporary file left behind, and said so in the log.
        const auto files = items(snapshot(faulty.collection(row.change)));
        ASSERT_EQ(files.size(), row.itemsAfter);
        if (row.itemsAfter == 1) {
            EXPECT_NE(files.begin()->first.front(), '.');
            EXPECT_THAT(files.begin()->second, ::testing::HasSubstr(row.title));
        }
        const auto lines = faulty.harness().logLines();
        ASSERT_EQ(lines.size(), logged + 1);
        EXPECT_THAT(lines.back(), ::testing::HasSubstr("crash"));
    }
}

TEST(Writes, TheAnswerToASaveIsTheFileAsItLanded)
{
    StoreHarness harness;
    harness.putFixture("reminders", "reminder_full.ics");
    CancellationToken never;
    auto reminder = harness.store().reminder("local/reminders/reminder_full.ics").value();
    reminder.completed = true;
    const auto saved = harness.store().saveReminder(reminder);
    ASSERT_TRUE(saved) << saved.error().message;

    // The saved version is what the cache holds: listing it needs no parse.
    const auto parses = harness.store().statistics().parses;
    const auto listed = harness.store().reminders({"local/reminders"}, never);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(harness.store().statistics().parses, parses);
    EXPECT_EQ(listed->front()->version, saved->version);

    // A fresh store, parsing the file from disk, reads what the save answered.
    harness.reopen();
    const auto reread = harness.store().reminder(saved->id);
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->version, saved->version);
    EXPECT_EQ(reread->title, saved->title);
    EXPECT_TRUE(reread->completed);
    EXPECT_EQ(reread->completionDate, saved->completionDate);
    EXPECT_EQ(reread->lastModifiedDate, saved->lastModifiedDate);
}

// Another program's version of a file: the fixture's with a counter that program raises on
// every write (read, raised, written to a new file and renamed in, as vdir tools write).
constexpr std::string_view counterName = "X-OTHER-PROGRAM-WRITES:";

int counterOf(const std::string& text)
{
    const auto found = text.find(counterName);
    return found == std::string::npos ? 0 : std::stoi(text.substr(found + counterName.size()));
}

std::string withCounter(std::string text, int count)
{
    const auto found = text.find(counterName);
    if (found == std::string::npos) {
        const auto end = text.find("END:VTODO") != std::string::npos ? text.find("END:VTODO")
                                                                     : text.find("END:VEVENT");
        text.insert(end, std::string(counterName) + std::to_string(count) + "\r\n");
    } else {
        const auto end = text.find("\r\n", found);
        text.replace(found, end - found, std::string(counterName) + std::to_string(count));
    }
    return text;
}

void writeAsOtherProgram(const std::filesystem::path& path)
{
    const std::string current = testing::readText(path);
    const auto next = path.parent_path() / "other-program.tmp";
    testing::writeText(next, withCounter(current, counterOf(current) + 1));
    std::filesystem::rename(next, path);
}

TEST(Writes, AWriteByAnotherProgramJustBeforeTheReplacementIsKept)
{
    const struct
    {
        const char* name;
        Change change;
        FileStep step;
    } rows[] = {
        {"changed reminder", Change::UpdateReminder, FileStep::Replace},
        {"changed event", Change::UpdateEvent, FileStep::Replace},
        {"removed event", Change::RemoveEvent, FileStep::Remove},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The other program writes at the last moment before the store's file takes the name.
        auto target = std::make_shared<std::filesystem::path>();
        StoreHarness harness([target, step = row.step](StoreOptions& options) {
            options.fileFaults = [target, step](FileStep at, std::string_view) {
                if (at == step && !target->empty()) {
                    writeAsOtherProgram(*target);
                }
                return 0;
            };
        });
        const bool reminders = row.change == Change::UpdateReminder;
        const std::string collection = reminders ? "reminders" : "calendar";
        const auto path =
            harness.putFixture(collection, reminders ? "reminder_full.ics" : "event_floating.ics");
        const std::string id = "local/" + collection + "/" + path.filename().string();
        *target = path;
        foundation::Result<void> made;
        if (reminders) {
            auto reminder = harness.store().reminder(id).value();
            reminder.completed = true;
            auto saved = harness.store().saveReminder(reminder);
            made = saved ? foundation::Result<void>() : saved.error();
        } else {
            auto event = harness.store().event(id).value();
            event.title = "Long lunch";
            if (row.change == Change::RemoveEvent) {
                made = harness.store().removeEvent(event);
            } else {
                auto saved = harness.store().saveEvent(event);
                made = saved ? foundation::Result<void>() : saved.error();
            }
        }
        target->clear();
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().code, "item_changed");
        ASSERT_TRUE(std::filesystem::exists(path));
        const std::string kept = testing::readText(path);
        EXPECT_EQ(counterOf(kept), 1);
        EXPECT_THAT(kept, ::testing::Not(::testing::HasSubstr("Long lunch")));
        EXPECT_THAT(kept, ::testing::Not(::testing::HasSubstr("COMPLETED:")));
        const auto files = items(snapshot(harness.home() / collection));
        EXPECT_EQ(files.size(), 1u) << "no temporary file is left";
    }
}

TEST(Writes, AProgramWritingWhileTheStoreSavesNeverLosesAWrite)
{
    // The other program renames its version in right after the store announces a replacement,
    // after a varying pause, so that its writes land before, inside and after the store's
    // replacement (on a store that compares and then renames, 1 or 2 of 300 are overwritten).
    // After each write it waits until every save that could have started from an older version
    // has ended, then checks that the file still holds its write.
    auto replacements = std::make_shared<std::atomic<std::uint64_t>>(0);
    StoreHarness harness([replacements](StoreOptions& options) {
        options.fileFaults = [replacements](FileStep step, std::string_view) {
            if (step == FileStep::Replace) {
                replacements->fetch_add(1);
            }
            return 0;
        };
    });
    const auto path = harness.putFixture("reminders", "reminder_full.ics");
    testing::writeText(path, withCounter(testing::readText(path), 0));

    constexpr int otherWrites = 300;
    std::atomic<std::uint64_t> started = 0; // saves begun (counted before their read)
    std::atomic<std::uint64_t> ended = 0;   // saves answered
    std::atomic<bool> finished = false;
    std::atomic<unsigned> spinning = 0;
    std::vector<int> overwritten;
    std::thread other([&] {
        std::mt19937 random(63);
        const auto next = path.parent_path() / "other-program.tmp";
        for (int write = 1; write <= otherWrites; ++write) {
            testing::writeText(next, withCounter(testing::readText(path), write));
            const std::uint64_t seen = replacements->load();
            while (replacements->load() == seen) {
                std::this_thread::yield();
            }
            for (unsigned spin = random() % 4000; spin > 0; --spin) {
                spinning.store(spin, std::memory_order_relaxed);
            }
            std::filesystem::rename(next, path);
            const std::uint64_t inFlight = started.load();
            while (ended.load() < inFlight) {
                std::this_thread::yield();
            }
            if (counterOf(testing::readText(path)) != write) {
                overwritten.push_back(write);
            }
        }
        finished.store(true);
    });
    int saves = 0;
    while (!finished.load()) {
        started.fetch_add(1);
        auto reminder = harness.store().reminder("local/reminders/reminder_full.ics");
        if (reminder) {
            reminder->title = "Agent " + std::to_string(++saves);
            const auto saved = harness.store().saveReminder(*reminder);
            if (!saved) {
                EXPECT_EQ(saved.error().code, "item_changed");
            }
        } else {
            ADD_FAILURE() << reminder.error().message;
            replacements->fetch_add(1); // the other program must not wait for it
        }
        ended.fetch_add(1);
    }
    other.join();

    EXPECT_THAT(overwritten, ::testing::IsEmpty());
    EXPECT_EQ(counterOf(testing::readText(path)), otherWrites);
    EXPECT_EQ(items(snapshot(harness.home() / "reminders")).size(), 1u);
}

// The file under a name is rewritten in place, through the same inode, as a program that opens
// and truncates its file does.
void writeInPlace(const std::filesystem::path& path, const std::string& text)
{
    std::FILE* file = std::fopen(path.c_str(), "r+");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(::ftruncate(::fileno(file), 0), 0);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
    std::fclose(file);
}

TEST(Writes, AnotherProgramsInPlaceWriteBetweenTheSwapAndThePutBackIsKept)
{
    // The other program first replaces the file just before the store's swap, so the swap
    // displaces its version and the store puts that back; in between, the program writes the
    // name again, in place (into the file the store had swapped in). That write is its last
    // word: an inode alone would take the file for the store's own and delete it.
    auto target = std::make_shared<std::filesystem::path>();
    auto restores = std::make_shared<int>(0);
    const std::string inPlace = testing::fixture("event_floating.ics") + "X-LAST-WORD:in place\r\n";
    StoreHarness harness([target, restores, inPlace](StoreOptions& options) {
        options.fileFaults = [target, restores, inPlace](FileStep step, std::string_view) {
            if (target->empty()) {
                return 0;
            }
            if (step == FileStep::Replace) {
                writeAsOtherProgram(*target);
            } else if (step == FileStep::Restore && (*restores)++ == 0) {
                writeInPlace(*target, inPlace);
            }
            return 0;
        };
    });
    const auto path = harness.putFixture("calendar", "event_floating.ics");
    auto event = harness.store().event("local/calendar/event_floating.ics").value();
    event.title = "Long lunch";
    *target = path;
    auto saved = harness.store().saveEvent(event);
    target->clear();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, "item_changed");
    EXPECT_GE(*restores, 2);
    EXPECT_EQ(testing::readText(path), inPlace);
    EXPECT_EQ(items(snapshot(harness.home() / "calendar")).size(), 1u) << "nothing is left aside";
}

TEST(Writes, APutBackThatCannotSwapNeverReplacesANewerFile)
{
    // The swap that would put the other program's version back fails, and meanwhile that program
    // has written the name once more: its newest version stays, the older one is kept aside and
    // the answer says the save's outcome needs a look, not that nothing changed.
    auto target = std::make_shared<std::filesystem::path>();
    StoreHarness harness([target](StoreOptions& options) {
        options.fileFaults = [target](FileStep step, std::string_view) {
            if (target->empty()) {
                return 0;
            }
            if (step == FileStep::Replace) {
                writeAsOtherProgram(*target);
            } else if (step == FileStep::Restore) {
                // Its newest version, written from its own copy, not from what the name holds.
                const auto next = target->parent_path() / "other-program.tmp";
                testing::writeText(next, withCounter(testing::fixture("event_floating.ics"), 2));
                std::filesystem::rename(next, *target);
                return EIO;
            }
            return 0;
        };
    });
    const auto path = harness.putFixture("calendar", "event_floating.ics");
    auto event = harness.store().event("local/calendar/event_floating.ics").value();
    event.title = "Long lunch";
    *target = path;
    auto saved = harness.store().saveEvent(event);
    target->clear();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, "version_kept_aside");
    const std::string current = testing::readText(path);
    EXPECT_THAT(current, ::testing::Not(::testing::HasSubstr("Long lunch")));
    EXPECT_EQ(counterOf(current), 2) << "the newest version keeps the name";
    const auto files = items(snapshot(harness.home() / "calendar"));
    ASSERT_EQ(files.size(), 2u);
    for (const auto& [name, text] : files) {
        if (name != path.filename().string()) {
            EXPECT_THAT(saved.error().message, ::testing::HasSubstr(name));
            EXPECT_EQ(counterOf(text), 1) << "the older version is kept aside";
        }
    }
}

struct Umask
{
    explicit Umask(mode_t mask) : previous(::umask(mask)) {}
    ~Umask() { ::umask(previous); }
    mode_t previous;
};

mode_t modeOf(const std::filesystem::path& path)
{
    struct stat status
    {
    };
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
}

TEST(Writes, AChangedFileKeepsItsModeAndANewOneFollowsTheUmask)
{
    StoreHarness harness;
    EventStore& store = harness.store();
    const struct
    {
        const char* name;
        mode_t mode;
    } kept[] = {{"shared with the group", 0640}, {"readable by all", 0644}, {"private", 0600}};
    for (const auto& row : kept) {
        SCOPED_TRACE(row.name);
        const auto path = harness.putFixture("calendar", "event_floating.ics");
        ASSERT_EQ(::chmod(path.c_str(), row.mode), 0);
        auto event = store.event("local/calendar/event_floating.ics").value();
        event.title = std::string("Lunch, ") + row.name;
        ASSERT_TRUE(store.saveEvent(event));
        EXPECT_EQ(modeOf(path), row.mode);
    }
    const struct
    {
        const char* name;
        mode_t umask;
        mode_t mode;
    } created[] = {{"usual umask", 022, 0644}, {"group umask", 002, 0664}, {"strict", 077, 0600}};
    for (const auto& row : created) {
        SCOPED_TRACE(row.name);
        const Umask mask(row.umask);
        Reminder reminder;
        reminder.calendarId = "local/reminders";
        reminder.title = row.name;
        auto saved = store.saveReminder(reminder);
        ASSERT_TRUE(saved) << saved.error().message;
        const auto file = saved->id.substr(saved->id.rfind('/') + 1);
        EXPECT_EQ(modeOf(harness.home() / "reminders" / file), row.mode);
    }
}

TEST(Writes, StaleTemporaryFilesOfTheStoreGoWhenACollectionIsFirstUsed)
{
    StoreHarness harness;
    const auto directory = harness.home() / "reminders";
    harness.putFixture("reminders", "reminder_full.ics");
    const auto old = std::chrono::system_clock::now() - std::chrono::hours(2);
    const auto place = [&](const std::string& name, bool stale) {
        const auto path = directory / name;
        testing::writeText(path, "left behind");
        if (stale) {
            const auto seconds =
                std::chrono::duration_cast<std::chrono::seconds>(old.time_since_epoch()).count();
            const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
    };
    const struct
    {
        const char* name;
        bool stale;
        bool removed;
    } rows[] = {
        {".reminder_full.ics.0123456789abcdef.tmp", true, true},
        {".new.ics.fedcba9876543210.tmp", true, true},
        {".reminder_full.ics.00112233aabbccdd.tmp", false, false}, // a save may be using it
        {".reminder_full.ics.0123456789ABCDEF.tmp", true, false},  // not a name the store gives
        {".reminder_full.ics.0123456789abcde.tmp", true, false},
        {"reminder_full.ics.0123456789abcdef.tmp", true, false},
        {".hidden-notes", true, false},
        {".other-program.tmp", true, false},
    };
    for (const auto& row : rows) {
        place(row.name, row.stale);
    }
    std::filesystem::create_symlink(directory / "reminder_full.ics",
                                    directory / ".link.ics.0123456789abcdef.tmp");
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(old.time_since_epoch()).count();
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (directory / ".link.ics.0123456789abcdef.tmp").c_str(), times,
                          AT_SYMLINK_NOFOLLOW),
              0);

    auto listed = harness.store().reminders({"local/reminders"}, CancellationToken());
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 1u);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(std::filesystem::exists(directory / row.name), !row.removed);
    }
    EXPECT_TRUE(std::filesystem::is_symlink(directory / ".link.ics.0123456789abcdef.tmp"));
    EXPECT_THAT(harness.logLines(),
                ::testing::Contains(::testing::HasSubstr("2 stale temporary files")));
}

} // namespace
} // namespace quorvel::eventstore
