/*
 * Tests how a service name or a program path becomes a socket path, and when that is refused. The
 * early tests cover the building blocks, service names and private directories; the later ones
 * cover socketDirectory and the endpoint functions. Refusals are mostly checked by their error
 * code, so changing a code breaks tests here. The process environment is shared state: tests that
 * change it put the old values back. Tests that need a second user run only as root and are
 * skipped otherwise.
 */
#include "platform/ipc/ServiceDirectory.h"

#include "foundation/SharedDirectories.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <vector>

#include <optional>
#include <set>
#include <string>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quorvel::ipc;
namespace fs = std::filesystem;

namespace {

// Knows exactly one service, so a test can ask for a name with a launch specification and for one
// without.
class FixedRegistry final : public LaunchServiceRegistry
{
public:
    std::optional<LaunchSpecification> launchSpecification(std::string_view name) const override
    {
        if (name == "app.quorvel.known") {
            return LaunchSpecification{"/opt/agent", {"--serve"}, {}};
        }
        return std::nullopt;
    }
};

// Points QUORVEL_IPC_DIR elsewhere for one test. This test program starts no IPC threads, so
// changing the environment here is safe.
class SocketDirectoryOverride final
{
public:
    // m_previous is initialised before the body runs, so it holds the old value. The destructor
    // puts it back even when a failed ASSERT leaves the test early.
    explicit SocketDirectoryOverride(const fs::path& directory)
        : m_previous(std::getenv("QUORVEL_IPC_DIR"))
    {
        ::setenv("QUORVEL_IPC_DIR", directory.c_str(), 1);
    }
    ~SocketDirectoryOverride() { ::setenv("QUORVEL_IPC_DIR", m_previous.c_str(), 1); }

private:
    // A copy, because the pointer from getenv may stop being valid once setenv changes the
    // variable.
    std::string m_previous;
};

// Uses lstat, so a symbolic link is reported as itself and not as its target. The mask drops the
// file type but keeps the setuid, setgid and sticky bits, so a comparison with 0700 also fails on
// a stray special bit.
mode_t modeOf(const fs::path& path)
{
    struct stat status
    {
    };
    // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a value. If
    // lstat fails, the zeroed status gives mode 0, which matches none of the expected modes.
    EXPECT_EQ(::lstat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
}

} // namespace

TEST(IpcServiceDirectory, ServiceNames)
{
    struct Row
    {
        const char* name;
        bool valid;
    };
    // The valid rows cover both letter cases, digits, dots, hyphens and underscores. Each refused
    // row breaks one rule: empty, no dot, a leading dot, an empty part between dots, a slash, a
    // space, the ending .lock, or bytes outside ASCII.
    const Row rows[] = {
        {"app.quorvel.core-broker", true},
        {"app.quorvel.reminders-agent.development", true},
        {"A.b_c-9", true},
        {"", false},
        {"nodot", false},
        {".hidden.name", false},
        {"app..quorvel", false},
        {"app.quorvel/../x", false},
        {"app/quorvel", false},
        {"app.quorvel agent", false},
        {"app.quorvel.service.lock", false},
        {"app.quorv\xC3\xA9l", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(isValidServiceName(row.name), row.valid);
    }
    // The limit is 200 characters: "a." plus 198 makes exactly 200 and passes, one more makes 201
    // and is refused.
    EXPECT_TRUE(isValidServiceName("a." + std::string(198, 'x')));
    EXPECT_FALSE(isValidServiceName("a." + std::string(199, 'x')));
}

TEST(IpcServiceDirectory, PrivateDirectoryIsCreatedWithOwnerOnlyAccess)
{
    const auto directory = test::scratchDirectory() / "fresh";
    ASSERT_TRUE(ensurePrivateDirectory(directory));
    EXPECT_EQ(modeOf(directory), 0700u);
    // A second look at the same directory is fine.
    EXPECT_TRUE(ensurePrivateDirectory(directory));
}

TEST(IpcServiceDirectory, UnsafeDirectoriesAreRefused)
{
    const auto scratch = test::scratchDirectory();
    const auto open = scratch / "open";
    fs::create_directory(open);
    // Sets mode 0750 explicitly, because the mode create_directory gives depends on the umask.
    fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    const auto target = scratch / "target";
    fs::create_directory(target);
    // The target has mode 0700, so the link row can't be refused for open permissions; being a
    // link has to be the reason.
    fs::permissions(target, fs::perms::owner_all);
    const auto link = scratch / "link";
    fs::create_directory_symlink(target, link);
    const auto file = scratch / "file";
    std::ofstream(file) << "x";

    struct Row
    {
        const char* name;
        fs::path path;
    };
    const Row rows[] = {
        {"open to the group", open},
        {"a symbolic link to a private directory", link},
        {"a regular file", file},
        {"a relative path", "relative/sockets"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = ensurePrivateDirectory(row.path);
        // Must stop here on success, since the next line reads error(), which only a refused
        // result has.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, "socket_directory_unsafe");
    }
}

TEST(IpcServiceDirectory, DirectoryOfAnotherUserIsRefused)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a directory to another user";
    }
    const auto directory = test::scratchDirectory() / "foreign";
    fs::create_directory(directory);
    fs::permissions(directory, fs::perms::owner_all);
    // The mode is already 0700, so the foreign owner is the only thing left to refuse.
    ASSERT_EQ(::chown(directory.c_str(), 65534, 65534), 0);
    auto result = ensurePrivateDirectory(directory);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "socket_directory_unsafe");
}

TEST(IpcServiceDirectory, ASharedFallbackFolderTakenByAnotherUserIsRefusedSayingWhy)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as two users";
    }
    // Without a runtime folder, a user's programs meet in /tmp/quorvel-xpc-<uid>; here another
    // user (root) made that folder first for the user the test then acts as.
    constexpr uid_t user = 65534;
    const fs::path taken = "/tmp/quorvel-xpc-" + std::to_string(user);
    // symlink_status does not follow links, so a dangling link under this name also counts as
    // taken.
    if (fs::exists(fs::symlink_status(taken))) {
        GTEST_SKIP() << taken << " exists already";
    }
    ASSERT_TRUE(fs::create_directory(taken));
    fs::permissions(taken, fs::perms::owner_all);
    struct Saved
    {
        std::optional<std::string> value;
        const char* name;
    };
    std::vector<Saved> saved;
    // HOME and XDG_DATA_HOME are root's: the user's own come from the password database.
    for (const char* name : {"QUORVEL_IPC_DIR", "QUORVEL_TEST_ROOT", "HOME", "XDG_DATA_HOME"}) {
        const char* value = std::getenv(name);
        // The value is copied into a string before unsetenv, which may invalidate the pointer from
        // getenv.
        saved.push_back({value ? std::optional<std::string>(value) : std::nullopt, name});
        ::unsetenv(name);
    }
    // Only the effective user changes; the real user stays root, which is what lets the second
    // seteuid switch back.
    ASSERT_EQ(::seteuid(user), 0);
    auto directory = socketDirectory();
    ASSERT_EQ(::seteuid(0), 0);
    for (const auto& entry : saved) {
        // Variables that had no value need no work, as the loop above left them unset.
        if (entry.value) {
            ::setenv(entry.name, entry.value->c_str(), 1);
        }
    }
    fs::remove(taken);
    // Checked only after the environment is back and the folder is gone, because a failing ASSERT
    // returns at once and would skip that cleanup.
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().code, "socket_directory_unsafe");
    // The exact text relies on the password database giving user 65534 the home /nonexistent,
    // where no private folder can be made.
    EXPECT_EQ(directory.error().message,
              "The socket directory " + taken.string() +
                  " belongs to another user. This user has no private runtime folder (/run/user/" +
                  std::to_string(user) +
                  "), so Quorvel's programs meet in the shared temporary folder, where another "
                  "user can take this name first, and no private folder could be made in its "
                  "place (/nonexistent/.local/share/quorvel: No such file or directory). Start a "
                  "session that provides the runtime folder, or have that folder removed.");
}

TEST(IpcServiceDirectory, ASquattedSharedFallbackGivesWayToAPrivateFolderEveryProgramFinds)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as two users";
    }
    constexpr uid_t user = 65534;
    // With a runtime folder the user's programs would not meet in the shared temporary folder, so
    // there would be nothing to test.
    if (fs::exists("/run/user/" + std::to_string(user))) {
        GTEST_SKIP() << "the user has a runtime folder";
    }
    char pattern[] = "/tmp/quorvel-owner-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern has to be a writable array. The new
    // folder belongs to root with mode 0700; without the chown below, the user's programs could
    // not write their record in it.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path home = pattern;
    ASSERT_EQ(::chown(home.c_str(), user, user), 0);
    struct Saved
    {
        std::optional<std::string> value;
        const char* name;
    };
    std::vector<Saved> saved;
    for (const char* name : {"QUORVEL_IPC_DIR", "QUORVEL_TEST_ROOT", "HOME", "XDG_DATA_HOME"}) {
        const char* value = std::getenv(name);
        saved.push_back({value ? std::optional<std::string>(value) : std::nullopt, name});
        ::unsetenv(name);
    }
    ::setenv("HOME", home.c_str(), 1);
    // The name every program of that home tries first; the other user takes it before them.
    const fs::path taken =
        "/tmp/" + quorvel::foundation::socketFolderName() + "-" + std::to_string(user);
    std::vector<fs::path> made{home, taken};
    // Captures by reference, so folders that checkAgreed adds to made later are removed too.
    const auto restore = [&] {
        for (const auto& entry : saved) {
            // Unlike in the test above, variables without an earlier value are unset again,
            // because HOME has been given one here.
            entry.value ? (void)::setenv(entry.name, entry.value->c_str(), 1)
                        : (void)::unsetenv(entry.name);
        }
        for (const auto& path : made) {
            // A folder can be listed twice, as the last round finds the second one again.
            // remove_all on a path that is already gone removes nothing and reports no error.
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    };
    if (fs::exists(fs::symlink_status(taken))) {
        restore();
        GTEST_SKIP() << taken << " exists already";
    }
    ASSERT_TRUE(fs::create_directory(taken));
    fs::permissions(taken, fs::perms::all);

    // Programs of the user started at once, as the app, the broker and a CLI are, with the
    // environments they may carry: each resolves the folder in a process of its own.
    const std::string dataHome = (home / ".local/share").string();
    // Starts four children before reading from any, so that they compete to choose the folder.
    // Each sends its answer through a pipe of its own, and the answers come back in starting
    // order. A failed pipe gives an empty list, which checkAgreed counts as a failure.
    const auto resolveInUsersPrograms = [&]() -> std::vector<std::string> {
        struct Child
        {
            pid_t pid;
            int output;
        };
        std::vector<Child> children;
        // XDG_DATA_HOME is set to the place HOME leads to by default, so programs with and without
        // it must find the same record.
        for (const bool namesDataHome : {false, true, false, true}) {
            int pipeEnds[2];
            if (::pipe(pipeEnds) != 0) {
                return {};
            }
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(pipeEnds[0]);
                if (namesDataHome) {
                    ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
                }
                std::string answer = "refused";
                // The group changes first, because after setuid the child is no longer root and
                // may not change it. If either call fails the answer stays "refused"; four of
                // those would agree with each other but fail the prefix check in checkAgreed.
                if (::setgid(user) == 0 && ::setuid(user) == 0) {
                    auto directory = socketDirectory();
                    answer = directory ? directory->string() : directory.error().message;
                }
                // The child leaves through _exit, so it neither returns into the test nor runs the
                // exit handlers it inherited from the parent.
                [[maybe_unused]] auto written = ::write(pipeEnds[1], answer.data(), answer.size());
                ::_exit(0);
            }
            ::close(pipeEnds[1]);
            children.push_back({pid, pipeEnds[0]});
        }
        std::vector<std::string> answers;
        for (const auto& child : children) {
            std::string answer;
            char buffer[512];
            // Reads until end of file, which comes only when no process holds the write end. The
            // parent closes its copy before the next fork, so later children don't inherit it and
            // can't keep this loop waiting.
            for (ssize_t count = 0; (count = ::read(child.output, buffer, sizeof buffer)) > 0;) {
                answer.append(buffer, std::size_t(count));
            }
            ::close(child.output);
            int status = 0;
            ::waitpid(child.pid, &status, 0);
            answers.push_back(answer);
        }
        return answers;
    };
    // Checks one round of answers and returns the agreed folder. It uses EXPECT throughout, so a
    // failure still lets the test reach restore().
    const auto checkAgreed = [&](const std::vector<std::string>& answers) -> fs::path {
        EXPECT_EQ(answers.size(), 4u);
        // A set drops duplicates, so size 1 means that all answers are the same. On failure the
        // answers are printed, including error messages the children sent instead of a path.
        EXPECT_EQ(std::set<std::string>(answers.begin(), answers.end()).size(), 1u)
            << testing::PrintToString(answers);
        if (answers.empty()) {
            return {};
        }
        const fs::path folder = answers.front();
        made.push_back(folder);
        // The replacement lies beside the taken folder, with the same name followed by a hyphen
        // and a further part.
        EXPECT_TRUE(folder.string().starts_with(taken.string() + "-")) << folder;
        struct stat status
        {
        };
        EXPECT_EQ(::lstat(folder.c_str(), &status), 0) << folder;
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        EXPECT_EQ(status.st_uid, user);
        EXPECT_EQ(status.st_mode & 07777, 0700u);
        // The record lies in the user's home, where the other user can't get ahead of it. It must
        // belong to the user and have mode 0600.
        const fs::path record = home / ".local/share/quorvel/socket-folder";
        EXPECT_EQ(::lstat(record.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, user);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        return folder;
    };

    const fs::path first = checkAgreed(resolveInUsersPrograms());
    // The folder is cleaned away and the other user takes its name: the programs agree on
    // another one of their own.
    std::error_code ignored;
    // The error_code forms don't throw, so a failure here can't skip restore(). The folder is made
    // again by root with mode 0777, so the recorded name now leads to a folder of another user.
    fs::remove_all(first, ignored);
    fs::create_directory(first, ignored);
    fs::permissions(first, fs::perms::all, ignored);
    const fs::path second = checkAgreed(resolveInUsersPrograms());
    EXPECT_NE(second, first);
    // And the programs started later find the one the others use.
    EXPECT_EQ(checkAgreed(resolveInUsersPrograms()), second);
    restore();
}

TEST(IpcServiceDirectory, OverrideDirectoryIsUsedAndChecked)
{
    const auto scratch = test::scratchDirectory();
    {
        // The trailing slash is deliberate. Paths compare element by element and a trailing slash
        // adds an empty last element, so the check below passes only if socketDirectory removes
        // it.
        SocketDirectoryOverride override(scratch / "sockets/");
        auto directory = socketDirectory();
        ASSERT_TRUE(directory) << directory.error().message;
        EXPECT_EQ(*directory, scratch / "sockets");
        EXPECT_EQ(modeOf(*directory), 0700u);
    }
    // One extra bit, 0704 in place of 0700, is enough for refusal, even though the same directory
    // was accepted a moment ago.
    fs::permissions(scratch / "sockets", fs::perms::others_read, fs::perm_options::add);
    SocketDirectoryOverride override(scratch / "sockets");
    EXPECT_FALSE(socketDirectory());
}

TEST(IpcServiceDirectory, NearestAppBundleContainsTheProgram)
{
    struct Row
    {
        const char* name;
        fs::path program;
        std::optional<fs::path> bundle;
    };
    // When bundles are nested the innermost one wins. The bundle has to be a parent of the
    // program, so the bundle path itself has none, and a bare ".app" does not count as a bundle
    // name.
    const Row rows[] = {
        {"app executable", "/opt/Quorvel.app/Contents/MacOS/Quorvel", fs::path("/opt/Quorvel.app")},
        {"embedded service", "/opt/Quorvel.app/Contents/XPCServices/b.xpc/Contents/MacOS/b",
         fs::path("/opt/Quorvel.app")},
        {"nested bundle", "/opt/Outer.app/Contents/Inner.app/Contents/MacOS/x",
         fs::path("/opt/Outer.app/Contents/Inner.app")},
        {"no bundle", "/usr/bin/node", std::nullopt},
        {"a directory named only .app", "/opt/.app/x", std::nullopt},
        {"the bundle path itself", "/opt/Quorvel.app", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(containingAppBundle(row.program), row.bundle);
    }
}

TEST(IpcServiceDirectory, EmbeddedServicesLiveInADirectoryPerBundle)
{
    const auto program = [](const char* bundle) {
        return fs::path(bundle) /
               "Contents/XPCServices/app.quorvel.core-broker.xpc/Contents/MacOS" /
               "app.quorvel.core-broker";
    };
    auto first = embeddedServiceEndpoint(program("/opt/One.app"));
    auto again = embeddedServiceEndpoint(program("/opt/One.app"));
    auto second = embeddedServiceEndpoint(program("/opt/Two.app"));
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(again);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->serviceName, "app.quorvel.core-broker");
    // The same bundle must give the same path each time, or its programs would not meet. Another
    // bundle gets another directory, so two copies of the app with the same service name stay
    // apart.
    EXPECT_EQ(first->socketPath, again->socketPath);
    EXPECT_NE(first->socketPath.parent_path(), second->socketPath.parent_path());
    EXPECT_EQ(first->socketPath.parent_path().parent_path(), test::socketDirectoryForTests());
    EXPECT_EQ(first->socketPath.filename(), "app.quorvel.core-broker");
    EXPECT_EQ(modeOf(first->socketPath.parent_path()), 0700u);
    ASSERT_TRUE(first->launch);
    EXPECT_EQ(first->launch->executable, program("/opt/One.app"));

    struct Row
    {
        const char* name;
        fs::path program;
    };
    // Each row breaks one part of the expected layout: the XPCServices folder, the match between
    // the .xpc name and the executable, or the enclosing .app.
    const Row outside[] = {
        {"not in XPCServices", "/opt/One.app/Contents/MacOS/app.quorvel.core-broker"},
        {"name differs from the bundle",
         "/opt/One.app/Contents/XPCServices/app.quorvel.other.xpc/Contents/MacOS/app.quorvel.x"},
        {"no app bundle", "/opt/Contents/XPCServices/a.b.xpc/Contents/MacOS/a.b"},
    };
    for (const auto& row : outside) {
        SCOPED_TRACE(row.name);
        auto endpoint = embeddedServiceEndpoint(row.program);
        ASSERT_FALSE(endpoint);
        EXPECT_EQ(endpoint.error().code, "not_in_app_bundle");
    }
}

TEST(IpcServiceDirectory, MachServicesAreFoundThroughTheRegistry)
{
    FixedRegistry registry;
    auto known = machServiceEndpoint("app.quorvel.known", registry);
    ASSERT_TRUE(known);
    EXPECT_EQ(known->socketPath, test::socketDirectoryForTests() / "app.quorvel.known");
    // The extra parentheses keep the macro from splitting its argument at the commas inside the
    // braces.
    EXPECT_EQ(known->launch, (LaunchSpecification{"/opt/agent", {"--serve"}, {}}));

    // A valid name the registry doesn't know is no error: the endpoint is still returned, only
    // without a launch specification.
    auto unknown = machServiceEndpoint("app.quorvel.unknown", registry);
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(unknown->launch);

    // Joined to the socket directory, this name would lead out of it, so it has to be refused
    // before a path is built.
    auto invalid = machServiceEndpoint("../escape", registry);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().code, "service_name_invalid");
}

TEST(IpcServiceDirectory, SocketPathsMustFitASocketAddress)
{
    // The name is valid at 12 + 40 = 52 characters, but with the 60 character folder and a slash
    // it makes 113 before the scratch path is counted. A Unix socket address on Linux holds 108
    // bytes, including the final zero.
    auto deep = test::scratchDirectory() / std::string(60, 'd');
    SocketDirectoryOverride override(deep);
    auto endpoint = machServiceEndpoint("app.quorvel." + std::string(40, 'n'), noLaunchServices());
    ASSERT_FALSE(endpoint);
    EXPECT_EQ(endpoint.error().code, "socket_path_too_long");
}
