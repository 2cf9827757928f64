/*
 * Checks that the endpoints a broker holds for local services survive from one broker run to the
 * next. The first tests drive the record alone in a temporary folder: what it writes and reads
 * back, what it refuses to read, what it replaces, and the autostart entry it keeps beside the
 * record. The later tests join a record to real listeners, whose remember callback writes each
 * change and whose restore takes what was read at the start. Their callbacks may run on an
 * io_context thread, so state shared with the test is atomic or locked, and results are polled
 * for.
 */
#include "broker/LocalServiceRecord.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quorvel::broker;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A socket listening on a port the system chose, on 127.0.0.1; its port through `port`.
int listeningSocket(std::uint16_t& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    // The port stays zero from the value initialization, which makes bind pick a free one;
    // getsockname then reads back which it was.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 4);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // The address holds the port in network byte order, while callers pass it on as a plain
    // number.
    port = ntohs(address.sin_port);
    return fd;
}

// Opens a listener to have the system choose a port, then closes it and returns the number.
// Nothing reserves the port afterwards, so it tells only that the port was free at that moment.
std::uint16_t unusedPort()
{
    std::uint16_t port = 0;
    ::close(listeningSocket(port));
    return port;
}

bool connects(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Connects to 127.0.0.1:port and sends a client's first byte, as a request would begin.
bool asks(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // The && keeps send from running on a socket that did not connect. MSG_NOSIGNAL turns a peer
    // that has already closed into an error return, where a SIGPIPE would end the whole test
    // program.
    const bool asked = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::send(fd, "G", 1, MSG_NOSIGNAL) == 1;
    ::close(fd);
    return asked;
}

// The bytes of the file, through a link if there is one. A file that cannot be opened gives an
// empty string, so check existence apart where the difference matters.
std::string contents(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// Replaces the file's contents; the folder must exist already. The temporary stream is flushed and
// closed at the end of the statement, so the bytes are there for the next reader. Unlike the
// record's own writing, this follows a link to its target.
void put(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The permission bits of the path itself: lstat does not follow a link, and the mask drops the
// file type, so a regular file of mode 0100600 gives 0600.
mode_t modeOf(const fs::path& path)
{
    // The word struct is needed, as `stat` also names a function.
    struct stat status
    {
    };
    ::lstat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// Wraps a JSON list, inserted as it stands, in a valid version 1 envelope: "[]" gives
// {"version":1,"dataHomes":[]}. A row can so break one thing in the list and leave the rest well
// formed.
std::string recordWith(const std::string& dataHomes)
{
    return R"({"version":1,"dataHomes":)" + dataHomes + "}";
}

// Gives each test a folder of its own with the options pointing into it. The subfolders for the
// record and the autostart entry do not exist at first, so a test either creates them or relies on
// write to do so.
class LocalServiceRecordTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X characters in place, so it needs a modifiable string, and
        // the path is taken from it only afterwards.
        std::string pattern = (fs::temp_directory_path() / "quorvel-record-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        options = LocalServiceRecord::Options{
            .file = root / "state" / "quorvel" / "local-services.json",
            .autostartEntry = root / "config" / "autostart" / "app.quorvel.core-broker.desktop",
            .broker = "/Applications/Quorvel.app/Contents/XPCServices/app.quorvel.core-broker.xpc/"
                      "Contents/MacOS/app.quorvel.core-broker",
            .log = [this](std::string_view text) {
                // Listeners given this callback may log from the io_context thread while the test
                // thread reads. The text is copied, as a string_view does not own its bytes.
                std::lock_guard lock(m_logLock);
                logged.emplace_back(text);
            }};
    }
    void TearDown() override { fs::remove_all(root); }

    // Hands over the messages since the last call and leaves the list empty, so a test can drop
    // what came before the step it checks.
    std::vector<std::string> takeLog()
    {
        std::lock_guard lock(m_logLock);
        return std::exchange(logged, {});
    }

    fs::path root;
    LocalServiceRecord::Options options;
    std::vector<std::string> logged;
    // Guards `logged`; go through `takeLog` while listeners are alive.
    std::mutex m_logLock;
};

} // namespace

TEST_F(LocalServiceRecordTest, WhatIsWrittenIsReadBackAndStartsTheBrokerAtLogin)
{
    LocalServiceRecord record(options);
    const HeldLocalServices held = {
        {"/home/owner/.quorvel",
         {{"mcpHttp", "127.0.0.1", 37373}, {"mobileApi", "127.0.0.1", 37374}}},
        {"/srv/other home", {{"mcpHttp", "::1", 8080}}},
    };
    record.write(held);
    // A new object reads here, so the result has to come from the file and not from anything the
    // writing object kept.
    EXPECT_EQ(LocalServiceRecord(options).read(), held);
    // The file is for its owner alone, and so is the folder that write had to create for it.
    EXPECT_EQ(modeOf(options.file), 0600U);
    EXPECT_EQ(modeOf(options.file.parent_path()), 0700U);
    EXPECT_EQ(contents(options.autostartEntry), *autostartEntryText(options.broker));
    EXPECT_TRUE(takeLog().empty());

    // Written again as it changes; nothing held: both gone.
    const HeldLocalServices fewer = {{"/home/owner/.quorvel", {{"mcpHttp", "127.0.0.1", 37373}}}};
    record.write(fewer);
    EXPECT_EQ(record.read(), fewer);
    EXPECT_TRUE(fs::exists(options.autostartEntry));
    // Writing an empty map removes the files; it does not leave a record with an empty list.
    record.write({});
    EXPECT_FALSE(fs::exists(options.file));
    EXPECT_FALSE(fs::exists(options.autostartEntry));
    EXPECT_TRUE(record.read().empty());
    EXPECT_TRUE(takeLog().empty()) << "an absent record is no news";
}

// With nothing held, write removes the autostart entry only if its text is exactly what this
// broker would write. An entry naming another path stays, and so does one with a single line
// added.
TEST_F(LocalServiceRecordTest, OnlyItsOwnAutostartEntryIsRemoved)
{
    struct Row
    {
        const char* name;
        std::string entry;
        bool removed;
    };
    const std::vector<Row> rows = {
        {"this broker's", *autostartEntryText(options.broker), true},
        {"another copy's", *autostartEntryText("/opt/Other.app/Contents/broker"), false},
        {"changed by the owner", *autostartEntryText(options.broker) + "Hidden=true\n", false},
    };
    LocalServiceRecord record(options);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::create_directories(options.autostartEntry.parent_path());
        // Overwrites whatever the row before left in place, so the rows do not depend on each
        // other.
        put(options.autostartEntry, row.entry);
        record.write({});
        EXPECT_EQ(!fs::exists(options.autostartEntry), row.removed);
    }
}

TEST_F(LocalServiceRecordTest, ARecordThatDoesNotReadIsIgnoredAndSaidSo)
{
    const std::string endpoint = R"({"service":"mcpHttp","host":"127.0.0.1","port":37373})";
    const std::string good =
        recordWith(R"([{"dataHome":"/home/a","endpoints":[)" + endpoint + "]}]");
    std::string tooMany = "[";
    // The <= makes one data home more than the maximum, each with a different path, so that the
    // count alone is at fault.
    for (std::size_t index = 0; index <= LocalServiceRecord::maximumDataHomes; ++index) {
        tooMany += std::string(index == 0 ? "" : ",") + R"({"dataHome":"/home/)" +
                   std::to_string(index) + R"(","endpoints":[)" + endpoint + "]}";
    }
    tooMany += "]";
    struct Row
    {
        const char* name;
        std::function<void(const fs::path& file)> make;
    };
    // Each row puts one unacceptable thing at the record's path. The FIFO row has no writer, so a
    // reader that opened it in the ordinary blocking way would hang the test instead of failing
    // it.
    const std::vector<Row> rows = {
        {"not JSON", [&](const fs::path& file) { put(file, good.substr(0, good.size() / 2)); }},
        {"another version",
         [&](const fs::path& file) { put(file, R"({"version":2,"dataHomes":[]})"); }},
        {"a host name",
         [&](const fs::path& file) {
             put(file, recordWith(R"([{"dataHome":"/home/a","endpoints":[{"service":"mcpHttp",)"
                                  R"("host":"localhost","port":80}]}])"));
         }},
        {"port zero",
         [&](const fs::path& file) {
             put(file, recordWith(R"([{"dataHome":"/home/a","endpoints":[{"service":"mcpHttp",)"
                                  R"("host":"127.0.0.1","port":0}]}])"));
         }},
        {"a relative data home",
         [&](const fs::path& file) {
             put(file, recordWith(R"([{"dataHome":"home/a","endpoints":[)" + endpoint + "]}]"));
         }},
        {"a data home with a NUL",
         [&](const fs::path& file) {
             put(file,
                 recordWith(R"([{"dataHome":"/home/\u0000a","endpoints":[)" + endpoint + "]}]"));
         }},
        {"too many data homes", [&](const fs::path& file) { put(file, recordWith(tooMany)); }},
        {"too large",
         [&](const fs::path& file) {
             // Trailing spaces are allowed in JSON, so this is still the good record, only longer
             // than maximumBytes.
             put(file, good + std::string(LocalServiceRecord::maximumBytes, ' '));
         }},
        {"a FIFO", [&](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"a link to a good record",
         [&](const fs::path& file) {
             // The target would read well on its own, so it is the link that is refused.
             put(root / "elsewhere.json", good);
             fs::create_symlink(root / "elsewhere.json", file);
         }},
        {"a folder", [&](const fs::path& file) { fs::create_directory(file); }},
    };
    // The good record itself reads, so each row fails for its own reason only.
    fs::create_directories(options.file.parent_path());
    put(options.file, good);
    EXPECT_EQ(LocalServiceRecord(options).read().size(), 1U);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears a file, FIFO, link or folder alike; for a link only the link goes, not its
        // target.
        fs::remove_all(options.file);
        row.make(options.file);
        takeLog();
        EXPECT_TRUE(LocalServiceRecord(options).read().empty());
        const auto log = takeLog();
        // One message exactly, unlike an absent record, which is read as empty without any.
        ASSERT_EQ(log.size(), 1U);
        EXPECT_NE(log[0].find("ignored"), std::string::npos) << log[0];
    }
}

// Whatever stands where the record or the autostart entry goes is replaced by the file the
// broker writes, never written through: so the endpoints come back at the next login. A folder,
// which no rename replaces, is moved aside with what it holds, and the log says where.
TEST_F(LocalServiceRecordTest, WhatStandsWhereItsFilesGoIsReplacedNotWrittenThrough)
{
    struct Kind
    {
        const char* name;
        std::function<void(const fs::path& file)> make;
        // Rows that leave this out also check the reverse: nothing was moved aside and nothing was
        // logged.
        bool movedAside = false;
    };
    const fs::path elsewhere = root / "elsewhere";
    const std::vector<Kind> kinds = {
        {"a folder",
         [&](const fs::path& file) {
             fs::create_directory(file);
             put(file / "kept", "the owner's");
         },
         true},
        {"an empty folder", [&](const fs::path& file) { fs::create_directory(file); }, true},
        {"a FIFO", [&](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"a link to a file elsewhere",
         [&](const fs::path& file) {
             put(elsewhere, "not ours");
             fs::create_symlink(elsewhere, file);
         }},
        {"a link to a folder elsewhere",
         [&](const fs::path& file) {
             fs::create_directory(elsewhere);
             fs::create_symlink(elsewhere, file);
         }},
        {"a dangling link", [&](const fs::path& file) { fs::create_symlink(elsewhere, file); }},
        {"an unreadable file",
         [&](const fs::path& file) {
             // Mode 000 keeps the file from being opened by an ordinary user, but replacing it by
             // a rename needs permission on the folder, not on the file.
             put(file, "{");
             fs::permissions(file, fs::perms::none);
         }},
    };
    struct File
    {
        const char* name;
        fs::path path;
    };
    const std::vector<File> files = {{"the record", options.file},
                                     {"the autostart entry", options.autostartEntry}};
    const HeldLocalServices held = {{"/home/owner/.quorvel", {{"mcpHttp", "127.0.0.1", 37373}}}};
    for (const auto& file : files) {
        for (const auto& kind : kinds) {
            SCOPED_TRACE(std::string(file.name) + " as " + kind.name);
            // Every combination starts from nothing: 2 files times 7 kinds, and links of one round
            // would otherwise meet the target left by another.
            fs::remove_all(root / "state");
            fs::remove_all(root / "config");
            fs::remove_all(elsewhere);
            fs::create_directories(options.file.parent_path());
            // The same 0700 that write gives a folder it creates, whatever the umask made of this
            // one.
            fs::permissions(options.file.parent_path(), fs::perms::owner_all);
            fs::create_directories(options.autostartEntry.parent_path());
            // Only the file under test is obstructed; the other path is empty, and both must come
            // out right.
            kind.make(file.path);
            takeLog();
            LocalServiceRecord record(options);
            record.write(held);
            EXPECT_EQ(record.read(), held);
            EXPECT_EQ(contents(options.autostartEntry), *autostartEntryText(options.broker));
            // symlink_status looks at the path itself, so a link left in place fails here even
            // when it leads to a regular file.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file.path)));
            // Nothing landed where a link pointed.
            if (fs::is_regular_file(fs::symlink_status(elsewhere))) {
                EXPECT_EQ(contents(elsewhere), "not ours");
            } else if (fs::is_directory(fs::symlink_status(elsewhere))) {
                EXPECT_TRUE(fs::is_empty(elsewhere));
            } else {
                // The remaining rows, the dangling link among them: creating the target through
                // the link would show up here.
                EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere)));
            }
            const auto log = takeLog();
            // Folders moved aside stay beside the file they made way for, recognised by this part
            // of their name.
            std::vector<fs::path> aside;
            for (const auto& entry : fs::directory_iterator(file.path.parent_path())) {
                if (entry.path().filename().string().find(".moved-aside-") != std::string::npos) {
                    aside.push_back(entry.path());
                }
            }
            if (kind.movedAside) {
                ASSERT_EQ(aside.size(), 1U);
                ASSERT_EQ(log.size(), 1U);
                EXPECT_NE(log[0].find(aside[0].string()), std::string::npos) << log[0];
                // Only the row with a filled folder has this file; the empty folder has nothing to
                // compare.
                if (fs::exists(aside[0] / "kept")) {
                    EXPECT_EQ(contents(aside[0] / "kept"), "the owner's");
                }
            } else {
                EXPECT_TRUE(aside.empty());
                // The message after << is evaluated only when the check fails, and then the log
                // has a first entry.
                EXPECT_TRUE(log.empty()) << log.front();
            }
        }
    }
}

TEST(AutostartEntry, ExecQuotesTheBrokersPath)
{
    struct Row
    {
        const char* name;
        std::string path;
        std::optional<std::string> exec;
    };
    const std::vector<Row> rows = {
        {"plain", "/opt/Q.app/broker", R"(Exec="/opt/Q.app/broker" --login)"},
        {"a space", "/home/o/My Apps/Q.app/broker",
         R"(Exec="/home/o/My Apps/Q.app/broker" --login)"},
        // Quoting escapes " ` $ \ with a backslash; the value's own escaping doubles backslashes.
        {"reserved characters", R"(/a"b`c$d\e/broker)",
         R"(Exec="/a\\"b\\`c\\$d\\\\e/broker" --login)"},
        {"a percent sign", "/a%b/broker", R"(Exec="/a%%b/broker" --login)"},
        {"relative", "Q.app/broker", std::nullopt},
        {"a newline", "/a\nb/broker", std::nullopt},
        {"not UTF-8", "/a\xff/broker", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto text = autostartEntryText(row.path);
        // Past this check both optionals are filled or both are empty, so `row.exec` can be
        // dereferenced below.
        ASSERT_EQ(text.has_value(), row.exec.has_value());
        if (!text) {
            continue;
        }
        EXPECT_TRUE(text->starts_with("[Desktop Entry]\n"));
        // The newlines on both sides make it match a whole line, not a part of one.
        EXPECT_NE(text->find("\n" + *row.exec + "\n"), std::string::npos) << *text;
        EXPECT_NE(text->find("\nType=Application\n"), std::string::npos);
        EXPECT_NE(text->find("\nNoDisplay=true\n"), std::string::npos);
        EXPECT_NE(text->find("\nX-GNOME-Autostart-enabled=true\n"), std::string::npos);
    }
}

namespace {

// The listeners with a record, as the broker has them.
class RememberedListenersTest : public LocalServiceRecordTest
{
protected:
    void SetUp() override
    {
        // Must come first: it creates `root` and fills `options`, which the rest builds on.
        LocalServiceRecordTest::SetUp();
        // Data homes that exist: a broker holds nothing for one that does not.
        homeA = (root / "home-a").string();
        homeB = (root / "home-b").string();
        fs::create_directories(homeA);
        fs::create_directories(homeB);
        m_thread = std::thread([this] { m_context.run(); });
    }
    // The order matters. The listeners go while the fixture members their callbacks use still
    // exist; then the context is stopped and its thread joined, as destroying a joinable
    // std::thread ends the program. The folder is deleted last, when no handler can write there
    // any more.
    void TearDown() override
    {
        listeners.reset();
        m_work.reset();
        m_context.stop();
        m_thread.join();
        LocalServiceRecordTest::TearDown();
    }

    // A broker's listeners that remember in `record`, as a broker that has just started.
    void startBroker()
    {
        // The old listeners have to go before the new ones are made, as both would want the same
        // ports. The counter is cleared after that, so it counts this broker's clients only.
        listeners.reset();
        waiting = 0;
        record = std::make_shared<LocalServiceRecord>(options);
        listeners = LocalServiceListeners::create(
            m_context.get_executor(),
            {.onWaiting = [this](const std::string&) { ++waiting; },
             .holdActivity = [this]() -> std::shared_ptr<void> {
                 // A shared_ptr made from null with a deleter still runs the deleter when its last
                 // copy goes, so `activities` is the number of holds alive at the moment.
                 ++activities;
                 return std::shared_ptr<void>(nullptr, [this](void*) { --activities; });
             },
             .log = options.log,
             .remember = [record = record](const HeldLocalServices& held) { record->write(held); },
             .retryDelay = 50ms,
             .heldElsewhereRetryDelay = 50ms});
        // Only the file links this broker to the one before, as the record object is new as well.
        listeners->restore(record->read());
    }

    // Polls every 5 ms, for about 5 seconds at least, and looks once more at the end. The
    // condition runs on the test thread, so it should read only atomics or calls meant for use
    // across threads. It returns false on a timeout and leaves it to the caller to fail.
    bool eventually(const std::function<bool()>& condition)
    {
        for (int tries = 0; tries < 1000; ++tries) {
            if (condition()) {
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return condition();
    }

    boost::asio::io_context m_context;
    // Keeps run() from returning while there is nothing to do. It is declared after `m_context`,
    // which its initializer uses.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work =
        boost::asio::make_work_guard(m_context);
    std::thread m_thread;
    std::string homeA;
    std::string homeB;
    std::shared_ptr<LocalServiceRecord> record;
    std::shared_ptr<LocalServiceListeners> listeners;
    std::atomic<int> waiting{0};
    std::atomic<int> activities{0};
};

} // namespace

TEST_F(RememberedListenersTest, ABrokerStartedLaterHoldsWhatTheCoresReported)
{
    startBroker();
    EXPECT_FALSE(fs::exists(options.file));
    const LocalServiceEndpoint mcp{"mcpHttp", "127.0.0.1", unusedPort()};
    const LocalServiceEndpoint mobile{"mobileApi", "127.0.0.1", unusedPort()};
    // Remembered as soon as the core reports, before it has ended.
    listeners->report(homeA, {mcp, mobile});
    EXPECT_EQ(LocalServiceRecord(options).read(), (HeldLocalServices{{homeA, {mcp, mobile}}}));
    EXPECT_TRUE(fs::exists(options.autostartEntry));
    listeners->coreEnded(homeA, LocalServiceListeners::Watch::now);
    ASSERT_TRUE(asks(mcp.port));
    ASSERT_TRUE(eventually([&] { return waiting == 1; }));

    // The broker ends (a logout); the next one holds both again without any core.
    startBroker();
    EXPECT_EQ(listeners->held(), (HeldLocalServices{{homeA, {mcp, mobile}}}));
    // One hold for two endpoints; the hold of the broker before was given back, or this would be
    // 2.
    EXPECT_EQ(activities, 1);
    EXPECT_TRUE(connects(mobile.port));
    EXPECT_TRUE(asks(mcp.port));
    EXPECT_TRUE(eventually([&] { return waiting >= 1; })) << "a client asks for the core";

    // Switched off one by one: each leaves the record at once.
    listeners->report(homeA, {mcp});
    EXPECT_EQ(LocalServiceRecord(options).read(), (HeldLocalServices{{homeA, {mcp}}}));
    // Checked without polling: the socket has to be closed by the time report returns.
    EXPECT_FALSE(connects(mobile.port));
    EXPECT_TRUE(fs::exists(options.autostartEntry));
    listeners->report(homeA, {});
    EXPECT_FALSE(fs::exists(options.file));
    EXPECT_FALSE(fs::exists(options.autostartEntry));
    EXPECT_EQ(activities, 0);

    startBroker();
    EXPECT_TRUE(listeners->held().empty());
    EXPECT_EQ(activities, 0) << "nothing held: the broker may leave when idle";
}

// A port another program holds is still the owner's: kept (in the record too, so that the next
// login holds it as well), said once, tried again, and held once it is free.
TEST_F(RememberedListenersTest, APortAnotherProgramHoldsIsKeptAndHeldOnceFree)
{
    std::uint16_t takenPort = 0;
    // Plays the other program: it listens for as long as the descriptor is open, so binding the
    // same port fails.
    const int taken = listeningSocket(takenPort);
    const LocalServiceEndpoint free{"mcpHttp", "127.0.0.1", unusedPort()};
    const LocalServiceEndpoint busy{"mobileApi", "127.0.0.1", takenPort};
    const HeldLocalServices remembered{{homeA, {free, busy}}};
    LocalServiceRecord(options).write(remembered);

    startBroker();
    // `held` names what is to be held, including the port that could not be bound yet.
    EXPECT_EQ(listeners->held(), remembered);
    EXPECT_EQ(LocalServiceRecord(options).read(), remembered);
    EXPECT_TRUE(fs::exists(options.autostartEntry));
    EXPECT_TRUE(connects(free.port));
    EXPECT_EQ(activities, 1);
    // With a retry delay of 50 ms this leaves room for up to about four tries, enough to show a
    // message repeated at each.
    std::this_thread::sleep_for(200ms); // a few tries
    const auto log = takeLog();
    ASSERT_EQ(log.size(), 1U) << "said once, however often it is tried";
    EXPECT_NE(log[0].find("could not be held"), std::string::npos) << log[0];
    EXPECT_NE(log[0].find("tried again until it is free"), std::string::npos) << log[0];

    ::close(taken);
    // Asked only now, because before the close the other program's socket would have accepted the
    // connection too.
    EXPECT_TRUE(eventually([&] { return connects(busy.port); }));
    EXPECT_EQ(LocalServiceRecord(options).read(), remembered);
}

TEST_F(RememberedListenersTest, ARecordThatIsNoLongerTrueIsCorrectedAsTheBrokerStarts)
{
    // Written by hand, or left by a broker that could not write its last change.
    fs::create_directories(options.file.parent_path());
    put(options.file, "not a record");
    fs::create_directories(options.autostartEntry.parent_path());
    // Has to be this broker's exact text, as any other entry would be left alone.
    put(options.autostartEntry, *autostartEntryText(options.broker));
    startBroker();
    // Nothing was reported and nothing is waited for: starting with an unreadable record is enough
    // to clear both files.
    EXPECT_FALSE(fs::exists(options.file));
    EXPECT_FALSE(fs::exists(options.autostartEntry));
}
