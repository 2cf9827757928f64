#include "platform/ipc/ServiceDirectory.h"

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <vector>

#include <optional>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

using namespace quorvel::ipc;
namespace fs = std::filesystem;

namespace {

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
    explicit SocketDirectoryOverride(const fs::path& directory)
        : m_previous(std::getenv("QUORVEL_IPC_DIR"))
    {
        ::setenv("QUORVEL_IPC_DIR", directory.c_str(), 1);
    }
    ~SocketDirectoryOverride() { ::setenv("QUORVEL_IPC_DIR", m_previous.c_str(), 1); }

private:
    std::string m_previous;
};

mode_t modeOf(const fs::path& path)
{
    struct stat status
    {
    };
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
    fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    const auto target = scratch / "target";
    fs::create_directory(target);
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
        saved.push_back({value ? std::optional<std::string>(value) : std::nullopt, name});
        ::unsetenv(name);
    }
    ASSERT_EQ(::seteuid(user), 0);
    auto directory = socketDirectory();
    ASSERT_EQ(::seteuid(0), 0);
    for (const auto& entry : saved) {
        if (entry.value) {
            ::setenv(entry.name, entry.value->c_str(), 1);
        }
    }
    fs::remove(taken);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().code, "socket_directory_unsafe");
    EXPECT_EQ(directory.error().message,
              "The socket directory " + taken.string() +
                  " belongs to another user. This user has no private runtime folder (/run/user/" +
                  std::to_string(user) +
                  "), so Quorvel's programs meet in the shared temporary folder, where another "
                  "user can take this name first. Start a session that provides the runtime "
                  "folder, or have that folder removed.");
}

TEST(IpcServiceDirectory, OverrideDirectoryIsUsedAndChecked)
{
    const auto scratch = test::scratchDirectory();
    {
        SocketDirectoryOverride override(scratch / "sockets/");
        auto directory = socketDirectory();
        ASSERT_TRUE(directory) << directory.error().message;
        EXPECT_EQ(*directory, scratch / "sockets");
        EXPECT_EQ(modeOf(*directory), 0700u);
    }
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
    EXPECT_EQ(known->launch, (LaunchSpecification{"/opt/agent", {"--serve"}, {}}));

    auto unknown = machServiceEndpoint("app.quorvel.unknown", registry);
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(unknown->launch);

    auto invalid = machServiceEndpoint("../escape", registry);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().code, "service_name_invalid");
}

TEST(IpcServiceDirectory, SocketPathsMustFitASocketAddress)
{
    auto deep = test::scratchDirectory() / std::string(60, 'd');
    SocketDirectoryOverride override(deep);
    auto endpoint = machServiceEndpoint("app.quorvel." + std::string(40, 'n'), noLaunchServices());
    ASSERT_FALSE(endpoint);
    EXPECT_EQ(endpoint.error().code, "socket_path_too_long");
}
