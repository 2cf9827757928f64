/*
 * Runs a scripted test core as a child process through CoreProcess and checks what its callers are
 * told from a refused start, through the handshake and paired replies, to the core's end. The
 * fixture gives a test its own bundle, home and io thread; callbacks run on that thread and put
 * text into inboxes, where the test's thread waits for it. A typical test calls script() to
 * configure the core, then start(), authenticate(), call() or send(), and finally stop() and
 * ended(). script() comes before start(), and ended() must take one core's termination message
 * before the next core is started, or the two cores' messages would mix.
 */
#include "broker/CoreProcess.h"

#include "broker/tests/support/Inbox.h"

#include "foundation/Json.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace quorvel::broker;
using quorvel::broker::testing::Inbox;
using quorvel::broker::testing::WaitLimit;
using namespace std::chrono_literals;

namespace {

// Both start() and the default handshake() use this value, so they agree unless a test passes
// another token. Its long run of one letter also makes it easy to search for in the core's
// environment.
const std::string token(43, 'T');

// Bytes that are not a JSON object record a failure and give an empty object, so the caller's
// lookups find nulls and its comparisons fail instead of ending the whole run. The printed text is
// cut to 200 characters because some replies here are 16 MiB long.
boost::json::object object(const std::string& bytes)
{
    auto parsed = quorvel::foundation::parseJson(bytes);
    EXPECT_TRUE(parsed && parsed->is_object()) << bytes.substr(0, 200);
    return parsed && parsed->is_object() ? parsed->as_object() : boost::json::object();
}

// The token is pasted in without escaping, so it must hold no quote, backslash or control
// character.
std::string handshake(const std::string& withToken = token)
{
    return R"({"protocol":2,"type":"handshake","token":")" + withToken +
           R"(","client_kind":"desktop"})";
}

// The id and method are pasted in unescaped, while params must already be JSON text, as in
// {"a":1}. A quote inside an id would break the line.
std::string request(const std::string& id, const std::string& method,
                    const std::string& params = "{}")
{
    return R"({"protocol":2,"type":"request","id":")" + id + R"(","method":")" + method +
           R"(","params":)" + params + R"(,"client_kind":"cli","client_id":"C"})";
}

// Returns an empty string for a reply without an error, so comparing with "" is how tests say that
// a request succeeded. Text that is no object gives "" too, but object() has then already recorded
// a failure.
std::string errorCode(const std::string& response)
{
    auto envelope = object(response);
    if (!envelope.contains("error")) {
        return "";
    }
    return std::string(envelope["error"].as_object()["code"].as_string());
}

// Use it only on a reply that is known to carry an error: the lookup inserts a null where there is
// none, and as_object() does not accept a null.
std::string errorMessage(const std::string& response)
{
    auto envelope = object(response);
    return std::string(envelope["error"].as_object()["message"].as_string());
}

// Owns everything a core needs for one test. Handlers run on the threads of m_io and capture the
// fixture, so those threads must be joined before its members or a test's own locals are
// destroyed. The test's thread only waits on inboxes and calls into m_process.
class CoreProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp() writes the chosen name over the X's, so this has to be a writable array and
        // not a string literal.
        char pattern[] = "/tmp/quorvel-core-process-XXXXXX";
        m_root = ::mkdtemp(pattern);
        m_bundle = m_root / "Test.app";
        std::filesystem::create_directories(m_bundle / "Contents" / "Helpers");
        // A link gives the bundle its expected layout without copying the test core. Tests that
        // put something else here remove the link first, because opening it for writing would
        // follow it and overwrite the test core itself.
        std::filesystem::create_symlink(QUORVEL_TEST_CORE,
                                        m_bundle / "Contents/Helpers/quorvel-core");
        m_home = m_root / "home";
        std::filesystem::create_directories(m_home);
        // run() does not return while it has nothing to do, because m_work was made with the
        // fixture and holds the context open.
        m_thread = std::thread([this] { m_io.run(); });
    }

    void TearDown() override
    {
        // The core and the handlers go first, since the running core has its home inside the
        // directory that is removed next.
        joinThreads();
        std::filesystem::remove_all(m_root);
    }

    // Ends the core and joins every io thread: after it no handler runs. A test whose handlers
    // touch objects of its own body calls it before they go, however the body is left; TearDown
    // calls it again, which then does nothing.
    void joinThreads()
    {
        // A process still held here has not had its end taken by ended(), so one termination
        // message is due. Waiting for it makes sure the termination handler has run. A test that
        // takes that message itself without clearing m_process would make this wait for a second
        // one.
        if (m_process) {
            m_process->stop();
            terminations.take();
        }
        m_process.reset();
        // Dropping the guard lets run() return once the remaining handlers are done. Joining
        // before this would block for good.
        m_work.reset();
        if (m_thread.joinable()) {
            m_thread.join();
        }
        for (auto& thread : m_moreThreads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
        // Cleared only after the joins, because the io threads read it without a lock. Clearing it
        // also drops what the function captured from a test's body.
        onEvent = nullptr;
    }

    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // core can be started.
    void script(const std::string& json) { std::ofstream(m_home / "test-core.json") << json; }

    // Replaces whatever appBundle the caller set with the fixture's bundle. A failed start is
    // recorded as a test failure and gives null, so a test that expects a refusal calls
    // CoreProcess::start() or refusedStart() instead.
    std::shared_ptr<CoreProcess> start(CoreProcess::Options options = {})
    {
        options.appBundle = m_bundle;
        auto started = CoreProcess::start(
            m_io.get_executor(), options, token, m_home.string(),
            [this](std::string line) {
                // Called before the line is queued, so a hook that blocks here holds back both
                // this line and the reading of later ones.
                if (onEvent) {
                    onEvent(line);
                }
                events.put(std::move(line));
            },
            [this](CoreProcessError error) { terminations.put(error.description()); });
        EXPECT_TRUE(started) << (started ? "" : started.error().description());
        // The previous core's ended() must have run by now. Otherwise its message would still lie
        // in terminations and be taken for the new core's.
        m_process = started ? *started : nullptr;
        return m_process;
    }

    // The inboxes are shared with the handlers: a wait that gave up (on a machine too busy to
    // answer in time) must not leave a handler writing into a box that has gone.
    std::string authenticate(const std::string& bytes = handshake())
    {
        auto outcome = std::make_shared<Inbox<std::string>>();
        m_process->authenticate(bytes, [outcome](std::optional<CoreProcessError> error) {
            // Turns success and failure into one text, so that a test can compare the outcome with
            // a single expected string.
            outcome->put(error ? error->description() : "accepted");
        });
        return outcome->take();
    }

    // Blocks until the reply comes, so it belongs on the test's thread: called from a handler, it
    // would hold up the very io thread that has to deliver the reply.
    std::string call(const std::string& bytes, WaitLimit limit = {})
    {
        auto reply = std::make_shared<Inbox<std::string>>();
        m_process->send(bytes, [reply](std::string response) { reply->put(std::move(response)); });
        return reply->take(limit);
    }

    // The process ended: its termination message.
    std::string ended()
    {
        auto message = terminations.take();
        // An empty m_process tells joinThreads() that this core's end has been taken, so TearDown
        // does not wait for another message.
        m_process.reset();
        return message;
    }

    // A core started with `options` is accepted, and stopped again.
    void expectStartsAndIsAccepted(const CoreProcess::Options& options)
    {
        // ASSERT_TRUE returns from this helper only. The calling test goes on, with the failure
        // recorded.
        ASSERT_TRUE(start(options));
        EXPECT_EQ(authenticate(), "accepted");
        m_process->stop();
        ended();
    }

    // Why a start with `options` is refused before the core runs (it is never started, so it
    // can be told nothing); empty when it is not refused.
    std::string refusedStart(const CoreProcess::Options& options)
    {
        // The result stays out of m_process, so TearDown finds nothing to stop. The handlers are
        // empty because a refused start has no events and no end to report.
        auto started =
            CoreProcess::start(m_io.get_executor(), options, token, m_home.string(), {}, {});
        return started ? std::string() : started.error().description();
    }

    // Declared first and so destroyed last: the work guard, the descriptors and the process below
    // it all depend on this context.
    boost::asio::io_context m_io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work{
        m_io.get_executor()};
    std::thread m_thread;
    // Further threads running m_io, for tests that need two handlers to run at once. joinThreads()
    // joins them together with m_thread.
    std::vector<std::thread> m_moreThreads;
    std::function<void(const std::string&)> onEvent; // runs on the strand, before the line is kept
    std::filesystem::path m_root;
    std::filesystem::path m_bundle;
    std::filesystem::path m_home;
    // Set from a successful start() until ended() or joinThreads(). While it is set, a termination
    // message is still to be taken.
    std::shared_ptr<CoreProcess> m_process;
    // Event lines in the order the core wrote them. After an accepted handshake the first is
    // core.ready, which tests that count later events take out beforehand.
    Inbox<std::string> events;
    Inbox<std::string> terminations;
};

} // namespace

TEST(CoreProcessErrors, Descriptions)
{
    using Kind = CoreProcessError::Kind;
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((CoreProcessError{Kind::executableNotFound, "/a/b"}).description(),
              "The Quorvel executable is missing at /a/b.");
    EXPECT_EQ(CoreProcessError::launchFailed("x").description(),
              "quorvel-core could not be launched: x");
    EXPECT_EQ((CoreProcessError{Kind::duplicateRequest, "r1"}).description(),
              "Duplicate quorvel-core request id: r1.");
    EXPECT_EQ((CoreProcessError{Kind::appBundleNotFound, ""}).description(),
              "The containing Quorvel application bundle could not be located.");
    EXPECT_EQ(CoreProcessError::notRunning().description(), "quorvel-core is not running.");
}

TEST(CoreProcessErrors, ContainingAppBundle)
{
    // The broker sits in an .xpc bundle nested in the application, with a Contents/MacOS of its
    // own. The answer must be the outer .app and not the nearest bundle.
    EXPECT_EQ(
        containingAppBundle(
            "/x/Quorvel.app/Contents/XPCServices/app.quorvel.core-broker.xpc/Contents/MacOS/b"),
        std::filesystem::path("/x/Quorvel.app"));
    EXPECT_EQ(containingAppBundle("/x/A.app/Contents/../Contents/MacOS/b"),
              std::filesystem::path("/x/A.app"));
    EXPECT_EQ(containingAppBundle("/usr/bin/broker"), std::nullopt);
    // The root is its own parent path, so a search that climbs from parent to parent has to notice
    // that it has arrived there.
    EXPECT_EQ(containingAppBundle("/"), std::nullopt);
}

TEST_F(CoreProcessTest, MissingExecutable)
{
    std::filesystem::remove(m_bundle / "Contents/Helpers/quorvel-core");
    CoreProcess::Options options;
    options.appBundle = m_bundle;
    // Called directly, because the fixture's start() would count the expected refusal as a
    // failure.
    auto started = CoreProcess::start(m_io.get_executor(), options, token, std::nullopt, {}, {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().description(),
              "The Quorvel executable is missing at " +
                  (m_bundle / "Contents/Helpers/quorvel-core").string() + ".");
}

TEST_F(CoreProcessTest, OnlyTheSignedCoreIsStartedAndToldTheHandshake)
{
    // A copied bundle whose core is whatever sits at Helpers/quorvel-core: the signed test core,
    // the same copied without its signature, a script that records what it is told, or a
    // script that runs the signed core (kept elsewhere) in its place.
    const std::filesystem::path signedCore =
        std::filesystem::path(QUORVEL_BROKER_TEST_BUNDLE) / "Contents/Helpers/quorvel-core";
    const auto elsewhere = m_root / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::copy_file(signedCore, elsewhere / "quorvel-core");
    // The signature lies in a file beside the program, named after it with .qsig added. Copying
    // both keeps the core in this directory properly signed, so the last row is refused for the
    // script in the bundle and not for the program that script runs.
    std::filesystem::copy_file(signedCore.string() + ".qsig",
                               (elsewhere / "quorvel-core").string() + ".qsig");
    // The scripts below create this file as their first act, so its absence after a refusal shows
    // that they were not run.
    const auto ran = m_home / "ran";
    // Hides the fixture's script() within this test: this one writes a shell program in the core's
    // place, not the test core's settings.
    const auto script = [&](const std::filesystem::path& core, const std::string& body) {
        std::ofstream(core) << "#!/bin/sh\necho ran > \"$MARVETH_HOME/ran\"\n" << body << "\n";
        // The script is made executable so that a refusal can only be about its signature and not
        // its file mode.
        std::filesystem::permissions(core, std::filesystem::perms::owner_all);
    };
    struct Row
    {
        const char* name;
        std::function<void(const std::filesystem::path&)> place;
        bool accepted;
    };
    const Row rows[] = {
        {"the signed core",
         [&](const std::filesystem::path& core) {
             std::filesystem::copy_file(signedCore, core);
             std::filesystem::copy_file(signedCore.string() + ".qsig", core.string() + ".qsig");
         },
         true},
        {"the core without its signature",
         [&](const std::filesystem::path& core) { std::filesystem::copy_file(signedCore, core); },
         false},
        {"an unsigned script",
         [&](const std::filesystem::path& core) { script(core, "exec cat > /dev/null"); }, false},
        {"an unsigned script that runs the signed core",
         [&](const std::filesystem::path& core) {
             script(core, "exec \"" + (elsewhere / "quorvel-core").string() + "\"");
         },
         false},
    };
    // The identifier the core's signature has to carry. Other tests leave coreRequirement unset
    // and so can start the plain test core or a script.
    auto requirement = quorvel::codesign::Requirement::compile(R"(identifier "app.quorvel.core")");
    ASSERT_TRUE(requirement);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto core = m_bundle / "Contents/Helpers/quorvel-core";
        // The first pass removes the link made by SetUp, not its target. Later passes clear the
        // previous row's files: copy_file() fails on an existing target, and a .qsig left from the
        // first row would give the second row the signature it is meant to lack.
        std::filesystem::remove(core);
        std::filesystem::remove(core.string() + ".qsig");
        std::filesystem::remove(ran);
        row.place(core);
        CoreProcess::Options options;
        options.appBundle = m_bundle;
        options.coreRequirement = *requirement;
        if (row.accepted) {
            expectStartsAndIsAccepted(options);
            continue;
        }
        const std::string refusal = refusedStart(options);
        // rfind() with position 0 matches at the start of the text only, so a result of 0 means
        // that the refusal begins with these words. What follows the bracket is the detailed
        // reason, which the test leaves open.
        EXPECT_EQ(refusal.rfind("quorvel-core could not be launched: the program at " +
                                    core.string() + " is not Quorvel's signed core (",
                                0),
                  0u)
            << refusal;
        EXPECT_FALSE(std::filesystem::exists(ran));
    }
}

TEST_F(CoreProcessTest, ACoreThatCannotRunIsReportedForWhatItIs)
{
    const std::filesystem::path signedCore =
        std::filesystem::path(QUORVEL_BROKER_TEST_BUNDLE) / "Contents/Helpers/quorvel-core";
    const auto core = m_bundle / "Contents/Helpers/quorvel-core";
    std::filesystem::remove(core);
    std::filesystem::copy_file(signedCore, core);
    std::filesystem::copy_file(signedCore.string() + ".qsig", core.string() + ".qsig");
    auto requirement = quorvel::codesign::Requirement::compile(R"(identifier "app.quorvel.core")");
    ASSERT_TRUE(requirement);
    CoreProcess::Options options;
    // appBundle is not needed yet, as the fixture's start() fills it in. The direct call further
    // down has to set it.
    options.coreRequirement = *requirement;

    // A signed core that ends at once is reported by its own end, however fast it ends.
    script(R"({"exitAtStart":4})");
    // The core's exit races with the handshake: it may be gone before the handshake is written or
    // only afterwards. Several rounds give both orders a chance, and the text must be the same in
    // either case.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(start(options));
        EXPECT_EQ(authenticate(),
                  "quorvel-core could not be launched: quorvel-core exited with status 4.");
        // Takes this round's termination message, so the next round starts with an empty inbox.
        ended();
    }

    // One that may not be executed is there, and said to be not executable.
    std::filesystem::permissions(core, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
    options.appBundle = m_bundle;
    // The file still carries its valid signature here and lacks only the permission to run, so the
    // message has to name the mode and not the signature.
    auto started = CoreProcess::start(m_io.get_executor(), options, token, m_home.string(), {}, {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().description(), "quorvel-core could not be launched: the program at " +
                                                 core.string() + " is not executable.");
}

// What happens to the core's file between its check and its start: a link made or removed (a
// copy of the bundle made with hard links, say) changes its status only, and it starts; bytes
// written change what would run, and it is refused before it is told anything.
TEST_F(CoreProcessTest, ACoreWhoseFileChangedAsItStartedIsCheckedAgain)
{
    const std::filesystem::path signedCore =
        std::filesystem::path(QUORVEL_BROKER_TEST_BUNDLE) / "Contents/Helpers/quorvel-core";
    const auto core = m_bundle / "Contents/Helpers/quorvel-core";
    auto requirement = quorvel::codesign::Requirement::compile(R"(identifier "app.quorvel.core")");
    ASSERT_TRUE(requirement);
    struct Row
    {
        const char* name;
        // Done to the core's file by way of options.checked, at the moment between the check and
        // the start.
        std::function<void()> change;
        bool accepted;
    };
    const Row rows[] = {
        {"a hard link made",
         [&] { std::filesystem::create_hard_link(core, m_bundle / "linked-core"); }, true},
        {"a hard link removed", [&] { std::filesystem::remove(m_bundle / "linked-core"); }, true},
        {"a byte appended", [&] { std::ofstream(core, std::ios::app) << '!'; }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The first row leaves this link behind, and making it again for the second row would fail
        // while it exists. Removing a path that is not there is no error.
        std::filesystem::remove(m_bundle / "linked-core");
        std::filesystem::remove(core);
        std::filesystem::copy_file(signedCore, core);
        // Only the core was removed above, so from the second row on its signature file is still
        // there and has to be overwritten.
        std::filesystem::copy_file(signedCore.string() + ".qsig", core.string() + ".qsig",
                                   std::filesystem::copy_options::overwrite_existing);
        // This row's change removes a link, so the link must exist before the start begins. The
        // core's file then goes from two names to one, which alters its link count and status time
        // but not its bytes.
        if (std::string_view(row.name) == "a hard link removed") {
            std::filesystem::create_hard_link(core, m_bundle / "linked-core");
        }
        CoreProcess::Options options;
        options.appBundle = m_bundle;
        options.coreRequirement = *requirement;
        options.checked = row.change;
        if (row.accepted) {
            expectStartsAndIsAccepted(options);
            continue;
        }
        EXPECT_EQ(refusedStart(options), "quorvel-core could not be launched: the program at " +
                                             core.string() +
                                             " changed while it was being started.");
    }
}

TEST_F(CoreProcessTest, WhatTheCoreStartedEndsWithIt)
{
    // A core that starts a long-running program of its own (as local MCP servers are) and then
    // ends with its input, leaving that program behind.
    const auto core = m_bundle / "Contents/Helpers/quorvel-core";
    // Removes the link itself. Opening it for writing without this would put the script into the
    // test core it points to.
    std::filesystem::remove(core);
    // The shell records the pid of its background sleep in a partial file and then renames it, so
    // whoever sees the file named child finds the whole number in it. exec then lets cat take over
    // the shell's pid, so the core stays the same process and ends when its input closes.
    std::ofstream(core) << "#!/bin/sh\nsleep 1000 &\necho $! > \"$MARVETH_HOME/child.partial\"\n"
                           "mv \"$MARVETH_HOME/child.partial\" \"$MARVETH_HOME/child\"\n"
                           "exec cat > /dev/null\n";
    std::filesystem::permissions(core, std::filesystem::perms::owner_all);
    ASSERT_TRUE(start());
    const auto written = m_home / "child";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // If the file does not appear within ten seconds, the read below leaves no valid pid and the
    // assertion on child stops the test.
    while (!std::filesystem::exists(written) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    pid_t child = 0;
    std::ifstream(written) >> child;
    ASSERT_GT(child, 0);
    // Opened while the child still runs. A pidfd keeps naming this one process even if its number
    // is used again, and it can be waited on although the process is not a child of the test.
    const int childPidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    ASSERT_GE(childPidfd, 0);
    // The sleep stays in the group of the shell that started it, so an end sent to the whole group
    // reaches it as well.
    EXPECT_EQ(::getpgid(child), m_process->pid()) << "the core leads a group of its own";

    m_process->stop();
    ended();
    pollfd gone{childPidfd, POLLIN, 0};
    // A pidfd becomes readable when its process ends. A result of 1 therefore means that the sleep
    // is gone, and 0 that ten seconds passed with it still running.
    EXPECT_EQ(::poll(&gone, 1, 10'000), 1) << "the core's child outlived it";
    ::close(childPidfd);
}

TEST_F(CoreProcessTest, NulInTheTokenIsRefused)
{
    CoreProcess::Options options;
    options.appBundle = m_bundle;
    // The explicit length of 7 counts three letters, the zero byte and three more letters. Built
    // from the literal alone, the string would stop after abc and be an ordinary token.
    auto started = CoreProcess::start(m_io.get_executor(), options, std::string("abc\0def", 7),
                                      std::nullopt, {}, {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, CoreProcessError::Kind::launchFailed);
}

TEST_F(CoreProcessTest, HandshakeReadyAndEnvironment)
{
    ::setenv("MARVETH_HOME", "/not/this/one", 1);
    ::setenv("QUORVEL_SECRET_OF_THE_BROKER", "x", 1);
    // The two variables set above stand for the broker's own environment: the first must give way
    // to the home passed to start(), and the second must not reach the core at all.
    start();
    EXPECT_EQ(authenticate(), "accepted");
    auto ready = object(events.take());
    EXPECT_EQ(ready["event"], "core.ready");

    auto response = object(call(request("r1", "test.echo", R"({"a":1})")));
    EXPECT_EQ(response["id"], "r1");
    EXPECT_EQ(response["result"].as_object()["params"], (boost::json::object{{"a", 1}}));

    // The test core writes the environment it was given into its home. Reading waits until the
    // core has answered, so that it has had its chance to write the file.
    auto environment = object([&] {
        std::ifstream file(m_home / "test-core-environment.json");
        return std::string((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    }());
    // An upper limit and not a list of what must be there: HOME or TZ may be missing on some
    // machine, but one name outside the set fails the test.
    const std::set<std::string> allowed = {"HOME",
                                           "USER",
                                           "LOGNAME",
                                           "TMPDIR",
                                           "LANG",
                                           "LC_ALL",
                                           "LC_CTYPE",
                                           "SHELL",
                                           "__CF_USER_TEXT_ENCODING",
                                           "TZ",
                                           "XDG_DATA_HOME",
                                           "QUORVEL_CORE_BOOTSTRAP_TOKEN_FD",
                                           "QUORVEL_APP_RESOURCES_PATH",
                                           "MARVETH_HOME"};
    for (const auto& member : environment) {
        EXPECT_TRUE(allowed.contains(std::string(member.key()))) << member.key();
    }
    EXPECT_FALSE(environment.contains("PATH"));
    EXPECT_EQ(environment["MARVETH_HOME"], m_home.c_str());
    // The token comes on a descriptor once the core runs, never in its environment.
    EXPECT_EQ(environment["QUORVEL_CORE_BOOTSTRAP_TOKEN_FD"], "3");
    for (const auto& member : environment) {
        EXPECT_EQ(std::string(member.value().as_string()).find(token), std::string::npos)
            << member.key();
    }
    EXPECT_EQ(environment["QUORVEL_APP_RESOURCES_PATH"], (m_bundle / "Contents/Resources").c_str());
    ::unsetenv("MARVETH_HOME");
    ::unsetenv("QUORVEL_SECRET_OF_THE_BROKER");
}

// A broker that held many connections hands them all on: each socket reaches the core at the
// descriptor its environment names, and nothing the launch itself still needs (the program, the
// pipe a failed start is told on) is overwritten by them. The sockets sit far up, as a broker's
// do once many connections came and went, so its own descriptors lie below where they go.
TEST_F(CoreProcessTest, ManySocketsHandedOnReachTheCoreWhereItIsTold)
{
    constexpr int listenerCount = 2;
    constexpr int connectionCount = 40;
    std::vector<int> ours;
    // The ends handed to the core. The test keeps its own copies open until the end, because it
    // compares them with what the core holds.
    std::vector<int> theirs;
    for (int index = 0; index < listenerCount + connectionCount; ++index) {
        std::array<int, 2> pair{};
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()), 0);
        for (auto& end : pair) {
            // Takes the lowest free descriptor from 200 up; the low original is then closed. This
            // leaves the low numbers free for the broker's own launch, while the core expects its
            // sockets at 4 to 45.
            const int high = ::fcntl(end, F_DUPFD_CLOEXEC, 200);
            ASSERT_GE(high, 200);
            ::close(end);
            end = high;
        }
        ours.push_back(pair[0]);
        theirs.push_back(pair[1]);
    }
    std::vector<InheritedListener> listeners;
    std::vector<InheritedConnection> connections;
    // Indexes 0 and 1 become listeners and 2 to 41 connections, with even ones named mcpHttp and
    // odd ones mobileApi. The mix of names would show up a socket paired with the wrong service.
    for (int index = 0; index < listenerCount + connectionCount; ++index) {
        if (index < listenerCount) {
            listeners.push_back({"mcpHttp", theirs[index]});
        } else {
            connections.push_back({index % 2 == 0 ? "mcpHttp" : "mobileApi", theirs[index]});
        }
    }
    CoreProcess::Options options;
    options.appBundle = m_bundle;
    // The fixture's start() takes no sockets, so this repeats its handlers and sets m_process by
    // hand. ended() and TearDown then work as usual.
    auto started = CoreProcess::start(
        m_io.get_executor(), options, token, m_home.string(),
        [this](std::string line) { events.put(std::move(line)); },
        [this](CoreProcessError error) { terminations.put(error.description()); }, listeners,
        connections);
    ASSERT_TRUE(started) << started.error().description();
    m_process = *started;
    EXPECT_EQ(authenticate(), "accepted");

    auto environment = object([&] {
        std::ifstream file(m_home / "test-core-environment.json");
        return std::string((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    }());
    std::string listenNames;
    std::string connectionNames;
    for (int index = 0; index < listenerCount + connectionCount; ++index) {
        auto& names = index < listenerCount ? listenNames : connectionNames;
        const auto& service =
            index < listenerCount ? listeners[index].service
                                  : connections[index - listenerCount].service;
        // Numbering runs on from the listeners into the connections. The first list is
        // mcpHttp:4,mcpHttp:5, and the second begins mcpHttp:6,mobileApi:7 and ends with
        // mobileApi:45.
        names += (names.empty() ? "" : ",") + service + ":" + std::to_string(4 + index);
    }
    EXPECT_EQ(environment["QUORVEL_CORE_LISTEN_FDS"], listenNames.c_str());
    EXPECT_EQ(environment["QUORVEL_CORE_CONNECTION_FDS"], connectionNames.c_str());
    // Each descriptor named is the very socket handed on.
    for (int index = 0; index < listenerCount + connectionCount; ++index) {
        // The kernel shows a socket in /proc as socket:[inode], and fstat() on the test's copy
        // gives the same inode number. Equal numbers mean the same socket, where a matching name
        // in the environment would prove only what the core was told.
        struct stat given
        {
        };
        ASSERT_EQ(::fstat(theirs[index], &given), 0);
        const auto link = std::filesystem::read_symlink(
            "/proc/" + std::to_string(m_process->pid()) + "/fd/" + std::to_string(4 + index));
        EXPECT_EQ(link.string(), "socket:[" + std::to_string(given.st_ino) + "]") << index;
    }
    m_process->stop();
    ended();
    for (const int fd : ours) {
        ::close(fd);
    }
    for (const int fd : theirs) {
        ::close(fd);
    }
}

TEST_F(CoreProcessTest, TheSessionsZoneHomeAndDataFolderReachTheCore)
{
    // On a machine whose zone comes only from the session, the core's day is that zone's; a run
    // given a home or data folder of its own finds the registry and store the app uses there.
    struct Row
    {
        const char* name;
        const char* value;
    };
    const Row rows[] = {
        {"TZ", "Pacific/Auckland"},
        {"HOME", "/tmp/quorvel-own-home"},
        {"XDG_DATA_HOME", "/tmp/quorvel-own-home/data"},
    };
    // An empty optional marks a variable that was not set, so that it can be unset again instead
    // of being left as an empty string.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const auto& row : rows) {
        const char* before = std::getenv(row.name);
        saved.emplace_back(row.name, before ? std::optional<std::string>(before) : std::nullopt);
        ::setenv(row.name, row.value, 1);
    }
    start();
    EXPECT_EQ(authenticate(), "accepted");
    auto environment = object([&] {
        std::ifstream file(m_home / "test-core-environment.json");
        return std::string((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    }());
    // Restored before the values are checked, because the environment belongs to the whole test
    // program and would carry over into later tests. The steps before this use no ASSERT, so a
    // failed expectation does not skip it.
    for (const auto& [name, value] : saved) {
        value ? (void)::setenv(name.c_str(), value->c_str(), 1) : (void)::unsetenv(name.c_str());
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(environment[row.name], row.value);
    }
}

TEST_F(CoreProcessTest, TheTestRootReachesTheCoreOnlyInDevelopmentBuilds)
{
    // The core's module and the agent it launches must find the test's registry, store and
    // sockets.
    ::setenv("QUORVEL_TEST_ROOT", "/tmp/quorvel-test-root", 1);
    start();
    EXPECT_EQ(authenticate(), "accepted");
    auto environment = object([&] {
        std::ifstream file(m_home / "test-core-environment.json");
        return std::string((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    }());
    ::unsetenv("QUORVEL_TEST_ROOT");
#ifdef QUORVEL_TEST_DIRECTORIES
    // The build decides which half is checked: the variable is passed on where the macro is
    // defined, and must be missing from the core's environment elsewhere.
    EXPECT_EQ(environment["QUORVEL_TEST_ROOT"], "/tmp/quorvel-test-root");
#else
    EXPECT_FALSE(environment.contains("QUORVEL_TEST_ROOT"));
#endif
}

TEST_F(CoreProcessTest, HandshakeFailures)
{
    struct Row
    {
        const char* name;
        std::string script;
        std::string handshake;
        std::string outcome;
    };
    // What the core says when it refuses is wrapped as a launch failure, with a stock text where
    // it gives no message. The last row's line is no handshake at all, so its error names the
    // request and carries no launch wording.
    const Row rows[] = {
        {"token mismatch", "{}", handshake(std::string(43, 'X')),
         "quorvel-core could not be launched: bootstrap token mismatch"},
        {"refusal without a message", R"({"handshake":"refuse"})", handshake(),
         "quorvel-core could not be launched: quorvel-core rejected its broker handshake."},
        {"refusal with a message", R"({"handshake":"refuse","refuseMessage":"No home."})",
         handshake(), "quorvel-core could not be launched: No home."},
        {"exit before ready", R"({"handshake":"exit","exitStatus":1})", handshake(),
         "quorvel-core could not be launched: quorvel-core exited with status 1."},
        {"not a handshake", "{}", R"({"protocol":2,"type":"request"})",
         "The Quorvel core request is invalid."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        script(row.script);
        start();
        EXPECT_EQ(authenticate(row.handshake), row.outcome);
        // In some rows the core has already ended by itself, so stop() must also accept a process
        // that is gone. ended() then finds a single message either way.
        m_process->stop();
        ended();
    }
}

TEST_F(CoreProcessTest, ErrorTailIsTheLast64KiBTrimmed)
{
    script(R"({"handshake":"exit","exitStatus":1,"stderrBytes":100000})");
    start();
    // Of the 100000 bytes of error output, the last 65536 are kept: 65527 times e, the eight
    // characters of TAIL-END and one trailing byte. Trimming removes that last byte, which leaves
    // 65535 characters in the message.
    const std::string tail = std::string(65536 - 9, 'e') + "TAIL-END";
    EXPECT_EQ(authenticate(),
              "quorvel-core could not be launched: quorvel-core exited with status 1: " + tail);
    // The core ended before it was accepted, so its termination message has the launch wording
    // too. A core that ends after it was accepted is reported without it.
    EXPECT_EQ(ended(),
              "quorvel-core could not be launched: quorvel-core exited with status 1: " + tail);
}

// A call whose wait gave up is answered later: its reply goes into its own box, not into
// whatever the next call keeps where the first kept its box.
TEST_F(CoreProcessTest, AReplyAfterItsWaitGaveUpReachesNoOtherCall)
{
    start();
    ASSERT_EQ(authenticate(), "accepted");
    // The wait is meant to fail: after 1 ms the inbox records a failure containing these words,
    // and the macro turns it into a pass. The core still holds the request, so its reply is due
    // after this call has returned.
    EXPECT_NONFATAL_FAILURE(
        call(request("late", "test.hold"), WaitLimit{.wall = std::chrono::milliseconds(1)}),
        "nothing arrived");
    // The release answers the held call first, then itself.
    EXPECT_EQ(object(call(request("go", "test.release")))["id"], "go");
    EXPECT_EQ(object(call(request("next", "test.echo")))["id"], "next");
}

TEST_F(CoreProcessTest, RequestsArePairedById)
{
    start();
    ASSERT_EQ(authenticate(), "accepted");
    Inbox<std::string> replies;
    auto put = [&](std::string response) { replies.put(std::move(response)); };
    m_process->send(request("h1", "test.hold"), put);
    m_process->send(request("h2", "test.hold"), put);
    // h1 is still waiting, so this second use of its id is refused at once, and the refusal goes
    // to the second caller. The first request keeps its place and is answered further down.
    m_process->send(request("h1", "test.echo"), put);
    EXPECT_EQ(errorMessage(replies.take()), "Duplicate quorvel-core request id: h1.");
    // Without an id there is nothing to pair a reply with, yet the caller still gets an error
    // through its own callback.
    m_process->send(R"({"type":"request","method":"x"})", put);
    EXPECT_EQ(errorCode(replies.take()), "invalid_core_request");
    m_process->send(request("go", "test.release"), put);
    // Released in reverse order and in one write: each still reaches its own caller.
    EXPECT_EQ(object(replies.take())["id"], "h2");
    EXPECT_EQ(object(replies.take())["id"], "h1");
    EXPECT_EQ(object(replies.take())["id"], "go");
    EXPECT_EQ(errorCode(call(request("h1", "test.echo"))), "") << "an answered id is free again";
    // Held under its id cut to 200 characters, answered by the core with the whole id.
    const std::string longId(300, 'L');
    EXPECT_EQ(object(call(request(longId, "test.echo")))["id"], boost::json::value(longId));
}

TEST_F(CoreProcessTest, AnUnreadableLineFailsOnlyTheRequestItNames)
{
    Inbox<std::string> logged;
    CoreProcess::Options options;
    options.log = [&](std::string_view text) { logged.put(std::string(text)); };
    start(options);
    ASSERT_EQ(authenticate(), "accepted");
    struct Row
    {
        const char* name;
        std::string text; // as a JSON text inside the request's params
        std::string message;
        // Tells whether the bad line can be traced to the waiting request "raw". If so, that
        // request fails with the message; if not, the line is dropped and the message is logged.
        bool namesTheRequest;
    };
    // The id has to be found even in text that does not parse as a whole: the cut off row ends in
    // the middle of a string, and the nested row goes 600 arrays deep.
    const Row rows[] = {
        {"lone surrogate in a response",
         R"({\"protocol\":2,\"type\":\"response\",\"id\":\"raw\",\"ok\":true,\"result\":\"x\\ud800y\"})",
         "quorvel-core returned invalid JSON.", true},
        {"nesting beyond the limit",
         R"({\"type\":\"response\",\"id\":\"raw\",\"result\":)" + std::string(600, '[') +
             std::string(600, ']') + "}",
         "quorvel-core returned invalid JSON.", true},
        {"cut off", R"({\"type\":\"response\",\"id\":\"raw\",\"result\":\"abc)",
         "quorvel-core returned invalid JSON.", true},
        {"another type naming the request", R"({\"type\":\"request\",\"id\":\"raw\"})",
         "quorvel-core returned an invalid message.", true},
        {"not JSON", "not json", "quorvel-core returned invalid JSON.", false},
        {"not an object", "[1,2]", "quorvel-core returned invalid JSON.", false},
        {"an event with a lone surrogate",
         R"({\"protocol\":2,\"type\":\"event\",\"event\":\"x\",\"payload\":{\"t\":\"\\udc00\"}})",
         "quorvel-core returned invalid JSON.", false},
        {"another type", R"({\"type\":\"request\"})", "quorvel-core returned an invalid message.",
         false},
        {"response without a text id", R"({\"type\":\"response\",\"id\":5})",
         "quorvel-core returned an invalid message.", false},
        {"response for nobody with a lone surrogate",
         R"({\"type\":\"response\",\"id\":\"nobody\",\"result\":\"\\ud800\"})",
         "quorvel-core returned invalid JSON.", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Inbox<std::string> held;
        // A bystander that waits through the bad line, to show that only the request named in it
        // is failed.
        m_process->send(request("held", "test.hold"),
                        [&](std::string r) { held.put(std::move(r)); });
        call(request("sync", "core.ping")); // the hold is registered in the core
        // Without the line naming it, the request is answered by the line after it.
        const auto raw = call(request("raw", "test.raw",
                                      R"({"text":")" + row.text + R"(","answer":)" +
                                          (row.namesTheRequest ? "false" : "true") + "}"));
        EXPECT_EQ(object(raw)["id"], "raw");
        if (row.namesTheRequest) {
            EXPECT_EQ(errorCode(raw), "core_protocol_error");
            EXPECT_EQ(errorMessage(raw), row.message);
        } else {
            EXPECT_EQ(errorCode(raw), "") << raw;
            EXPECT_EQ(logged.take(), "Quorvel core line dropped: " + row.message);
        }
        EXPECT_EQ(held.size(), 0u) << "the other request still waits";
        EXPECT_EQ(errorCode(call(request("after", "test.echo"))), "") << "the core keeps running";
        call(request("clear", "test.release"));
        auto released = object(held.take());
        EXPECT_EQ(released["id"], "held");
        EXPECT_EQ(released["result"], "released");
    }
    // The loop took one entry for each dropped line. An empty box therefore also shows that a line
    // which failed its request was not logged as well.
    EXPECT_EQ(logged.size(), 0u);
}

TEST_F(CoreProcessTest, AnUnreadableAnswerToTheHandshakeFailsIt)
{
    script(R"({"handshake":"ignore"})");
    start();
    Inbox<std::string> outcome;
    // The fixture's authenticate() would block here until the outcome came, and the request that
    // brings it about could not be sent.
    m_process->authenticate(handshake(), [&](std::optional<CoreProcessError> error) {
        outcome.put(error ? error->description() : "accepted");
    });
    // The core ignores the handshake and reads requests: one of them writes its answer.
    m_process->send(request("raw", "test.raw",
                            R"({"text":"{\"type\":\"response\",\"id\":\"handshake\",\"ok\":false,)"
                            R"(\"error\":{\"message\":\"\\ud800\"}}"})"),
                    [](std::string) {});
    EXPECT_EQ(outcome.take(), "quorvel-core could not be launched: quorvel-core returned invalid "
                              "JSON.");
}

TEST_F(CoreProcessTest, LineLimitIsInclusive)
{
    CoreProcess::Options options;
    options.maximumLineBytes = 4096;
    start(options);
    ASSERT_EQ(authenticate(), "accepted");
    // The whole reply is exactly as long as the limit and must pass unchanged. The request after
    // it asks for one byte more.
    auto exact = call(request("exact", "test.sized", R"({"bytes":4096})"));
    EXPECT_EQ(exact.size(), 4096u);
    EXPECT_EQ(errorCode(exact), "");

    Inbox<std::string> held;
    // Unlike an unreadable line, an oversized one ends the core, so this request must fail with
    // the same message although it has nothing to do with the long reply.
    m_process->send(request("held", "test.hold"), [&](std::string r) { held.put(std::move(r)); });
    auto over = call(request("over", "test.sized", R"({"bytes":4097})"));
    EXPECT_EQ(errorCode(over), "core_protocol_error");
    EXPECT_EQ(errorMessage(over), "quorvel-core returned an oversized message.");
    EXPECT_EQ(errorMessage(held.take()), "quorvel-core returned an oversized message.");
    EXPECT_EQ(ended(), "quorvel-core was ended by signal 15 (SIGTERM).");
}

TEST_F(CoreProcessTest, RealSixteenMebibyteBoundary)
{
    start();
    ASSERT_EQ(authenticate(), "accepted");
    // 16 * 1024 * 1024 = 16777216 bytes, with maximumLineBytes left at its default. The reply
    // below is a single byte longer.
    auto exact = call(request("exact", "test.sized", R"({"bytes":16777216})"));
    EXPECT_EQ(exact.size(), 16777216u);
    auto over = call(request("over", "test.raw", R"({"text":"x","repeat":16777217})"));
    EXPECT_EQ(errorMessage(over), "quorvel-core returned an oversized message.");
    // No stop() is needed: the oversized line has already made CoreProcess end the core.
    ended();
}

TEST_F(CoreProcessTest, UnterminatedOutputBeyondTheLimitTerminatesTheCore)
{
    CoreProcess::Options options;
    options.maximumLineBytes = 4096;
    start(options);
    ASSERT_EQ(authenticate(), "accepted");
    // No newline follows these 5000 bytes, so there is no finished line to measure. The limit of
    // 4096 has to apply to what has piled up so far, or the buffer would grow for as long as the
    // core kept writing.
    auto reply = call(request("raw", "test.raw", R"({"text":"x","repeat":5000,"newline":false})"));
    EXPECT_EQ(errorMessage(reply), "quorvel-core returned an oversized message.");
    EXPECT_EQ(ended(), "quorvel-core was ended by signal 15 (SIGTERM).");
}

TEST_F(CoreProcessTest, ExitFailsPendingRequestsWithTheExitMessage)
{
    struct Row
    {
        const char* name;
        std::string params;
        std::string message;
    };
    // Error text is trimmed before it is added, so "  disk full\n" appears as disk full. With no
    // error text the sentence ends in a full stop after the status.
    const Row rows[] = {
        {"status with error text", R"({"status":3,"stderr":"  disk full\n"})",
         "quorvel-core exited with status 3: disk full"},
        {"signal", R"({"signal":9})", "quorvel-core was ended by signal 9 (SIGKILL)."},
        {"clean exit", R"({"status":0})", "quorvel-core exited with status 0."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        start();
        ASSERT_EQ(authenticate(), "accepted");
        // Takes core.ready, so that no event from this row is left over for the next one.
        events.take();
        Inbox<std::string> held;
        m_process->send(request("held", "test.hold"),
                        [&](std::string r) { held.put(std::move(r)); });
        m_process->send(request("bye", "test.exit", row.params),
                        [&](std::string r) { held.put(std::move(r)); });
        // The request that made the core exit gets no reply of its own, so both waiting requests
        // are answered by the end. Their order does not matter, since both get the same code and
        // text.
        for (int i = 0; i < 2; ++i) {
            auto reply = held.take();
            EXPECT_EQ(errorCode(reply), "core_process_exited");
            EXPECT_EQ(errorMessage(reply), row.message);
        }
        // ended() drops the fixture's pointer, and the calls below need the object after its
        // process has gone.
        auto process = m_process;
        // It ran, so it ended: it did not fail to launch.
        EXPECT_EQ(ended(), row.message);
        EXPECT_EQ(terminations.size(), 0u) << "the end is reported once";

        Inbox<std::string> late;
        // A request made after the end is still answered, with a code of its own: core_unavailable
        // means it was not sent, while core_process_exited means the core ended with the request
        // open.
        process->send(request("late", "core.ping"), [&](std::string r) { late.put(std::move(r)); });
        auto reply = late.take();
        EXPECT_EQ(errorCode(reply), "core_unavailable");
        EXPECT_EQ(errorMessage(reply), "quorvel-core is not running.");
        process->authenticate(handshake(),
                              [&](auto error) { late.put(error ? error->description() : ""); });
        EXPECT_EQ(late.take(), "quorvel-core is not running.");
    }
}

TEST_F(CoreProcessTest, OutputWrittenJustBeforeExitIsRoutedFirst)
{
    start();
    ASSERT_EQ(authenticate(), "accepted");
    // Removes core.ready, so the count below covers only what the core wrote as it left.
    events.take();
    // The event and the exit leave the core together; the event is routed before the end.
    const std::string event =
        R"({\"protocol\":2,\"type\":\"event\",\"event\":\"last.words\",\"payload\":{}}\n)";
    // The core decodes this text once, so the \n at its end becomes the newline that completes the
    // event's line.
    m_process->send(request("bye", "test.exit", R"({"status":0,"stdout":")" + event + "\"}"),
                    [](std::string) {});
    ended();
    // Checked without waiting, right after the end was reported. An event routed later than the
    // end would not be in the box yet.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(object(events.take())["event"], "last.words");
}

TEST_F(CoreProcessTest, StopAnswersPendingRequestsAtTheEnd)
{
    start();
    ASSERT_EQ(authenticate(), "accepted");
    Inbox<std::string> held;
    m_process->send(request("held", "test.hold"), [&](std::string r) { held.put(std::move(r)); });
    // The answer to this later request shows that the core has already read the held one, so
    // stop() meets a request that is truly open in the core.
    call(request("sync", "core.ping"));
    m_process->stop();
    EXPECT_EQ(errorCode(held.take()), "core_process_exited");
    // The core may see the end of its input or the terminate request first.
    auto message = ended();
    EXPECT_TRUE(message == "quorvel-core exited with status 0." ||
                message == "quorvel-core was ended by signal 15 (SIGTERM).")
        << message;
}

TEST_F(CoreProcessTest, ACoreThatIgnoresTerminateIsKilledAfterTheGracePeriod)
{
    script(R"({"ignoreSigterm":true,"lingerAfterInput":true})");
    CoreProcess::Options options;
    // With the terminate signal ignored and the end of input outlasted, only the kill signal is
    // left. A short grace period keeps the wait for it brief.
    options.terminationGracePeriod = 100ms;
    start(options);
    ASSERT_EQ(authenticate(), "accepted");
    m_process->stop();
    EXPECT_EQ(ended(), "quorvel-core was ended by signal 9 (SIGKILL).");
}

TEST_F(CoreProcessTest, ReadyTwiceReachesTheHandlerTwice)
{
    script(R"({"readyCount":2})");
    start();
    ASSERT_EQ(authenticate(), "accepted");
    // The sequence numbers 0 and 1 show two separate events in order, and not the first one
    // delivered twice.
    EXPECT_EQ(object(events.take())["payload"].as_object()["sequence"], 0);
    EXPECT_EQ(object(events.take())["payload"].as_object()["sequence"], 1);
}

TEST_F(CoreProcessTest, StoppingRightAfterARequestIsSafe)
{
    start();
    ASSERT_EQ(authenticate(), "accepted");
    // A write that completes just as stop() drops the queue must not touch the dropped queue.
    for (int i = 0; i < 20; ++i) {
        // The callbacks capture nothing, so they may run at any time after the loop has gone on.
        m_process->send(request("r" + std::to_string(i), "test.hold"), [](std::string) {});
    }
    m_process->stop();
    ended();
}

TEST_F(CoreProcessTest, ALineThatArrivesWhileTheLastReadIsHandledIsNotLeftInThePipe)
{
    // A second thread waits on the same context, so that it may take the pipe's readiness while
    // the output is being handled and no read is waiting. Each event makes the core write the
    // next one and then create a marker file; the marker's watcher runs on that second thread
    // only once the readiness of the event's bytes has been taken there too. The output's
    // handler is held until then, so every line is written between two reads of the pipe; a
    // reader that re-armed with a bare wait for readiness would wait for bytes already there.
    m_moreThreads.emplace_back([this] { m_io.run(); });
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Set up before the core is started, so that no marker can be created before the watch exists.
    ASSERT_GE(::inotify_add_watch(watch, m_home.c_str(), IN_CREATE), 0);
    // The watcher's handlers run on a strand of their own, so that it can be closed between two
    // of them from outside.
    auto watcherStrand = boost::asio::make_strand(m_io);
    boost::asio::posix::stream_descriptor watcher(watcherStrand, watch);
    Inbox<int> marks;
    std::array<char, 4096> watchBuffer;
    // Starts one read, and the handler starts the next, so the watch goes on by itself. Closing
    // the descriptor makes the pending read end with an error, which breaks the chain. What was
    // read is not looked at; only its arrival counts.
    std::function<void()> armWatcher = [&] {
        watcher.async_read_some(boost::asio::buffer(watchBuffer),
                                [&](boost::system::error_code error, std::size_t) {
                                    if (!error) {
                                        marks.put(1);
                                        armWatcher();
                                    }
                                });
    };
    armWatcher();

    constexpr int steps = 24;
    auto step = [this](int sequence) {
        const std::string mark = (m_home / ("mark-" + std::to_string(sequence))).string();
        return request("step-" + std::to_string(sequence), "test.emitThenMark",
                       R"({"event":"step","payload":{"sequence":)" + std::to_string(sequence) +
                           R"(},"mark":")" + mark + R"("})");
    };
    // The watcher and the output's handler use the objects above from the io threads: both end,
    // and the threads are joined, before those objects go, whichever way the body is left.
    struct Ending
    {
        // A destructor is used because a failed ASSERT leaves the body early. It is declared after
        // the objects its handlers use, so it runs before they are destroyed.
        std::function<void()> run;
        ~Ending() { run(); }
    } ending{[&] {
        // Posted to the strand so that the close cannot overlap a watcher handler. Without the
        // close, the waiting read would keep run() from returning, and joinThreads() would not
        // finish.
        boost::asio::post(watcherStrand, [&] {
            boost::system::error_code ignored;
            watcher.close(ignored);
        });
        joinThreads();
    }};
    start();
    ASSERT_EQ(authenticate(), "accepted");
    ASSERT_EQ(object(events.take())["event"], "core.ready");
    // Assigned between two events: core.ready has been taken and step 1 is not yet sent, so no io
    // thread is reading the hook while it changes.
    onEvent = [&](const std::string& line) {
        auto envelope = object(line);
        if (envelope["event"] != "step") {
            return;
        }
        const auto sequence = int(envelope["payload"].as_object()["sequence"].as_int64());
        // The last step sends nothing further, so it must not wait for a marker either. Each
        // earlier step n asks for step n + 1 and then holds the output's handler until a marker is
        // seen.
        if (sequence < steps) {
            m_process->send(step(sequence + 1), [](std::string) {});
            marks.take();
        }
    };
    m_process->send(step(1), [](std::string) {});
    marks.take();
    // Steps 1 to 24 must arrive complete and in order. A line left lying in the pipe would show up
    // as a step that does not come, and the chain would stop there.
    for (int sequence = 1; sequence <= steps; ++sequence) {
        auto envelope = object(events.take());
        ASSERT_EQ(envelope["event"], "step") << "step " << sequence << " never arrived";
        EXPECT_EQ(envelope["payload"].as_object()["sequence"], sequence);
    }
}
