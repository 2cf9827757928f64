/*
 * Checks where the home, data and runtime directories and the socket folder end up under different
 * environment variables. Each case changes the real process environment through a guard object,
 * calls the functions under test, and lets the guard restore the earlier values. The expected
 * paths are derived from the password database, independently of HOME. A second test covers the
 * test root variable, whose effect depends on a build macro.
 */
#include "foundation/SharedDirectories.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <pwd.h>
#include <unistd.h>

using namespace quorvel::foundation;

namespace {

// Sets variables for one test and puts the previous values back. This test program starts no
// threads, so changing the environment is safe here.
class Environment final
{
public:
    // Sets the variable, or removes it when the value is empty as an optional; an empty string
    // still counts as set.
    void set(const std::string& name, const std::optional<std::string>& value)
    {
        // Saves just the first time a name is seen. A second call for the same name would
        // otherwise record the test's own value as the one to restore.
        if (!m_saved.contains(name)) {
            const char* previous = std::getenv(name.c_str());
            m_saved[name] = previous ? std::optional<std::string>(previous) : std::nullopt;
        }
        // Both branches are cast to void because the two calls are used just for their effect; the
        // final 1 allows an existing value to be overwritten.
        value ? (void)::setenv(name.c_str(), value->c_str(), 1) : (void)::unsetenv(name.c_str());
    }
    ~Environment()
    {
        for (const auto& [name, value] : m_saved) {
            value ? (void)::setenv(name.c_str(), value->c_str(), 1)
                  : (void)::unsetenv(name.c_str());
        }
    }

private:
    // An empty optional records that the variable did not exist, so the destructor removes it
    // again.
    std::map<std::string, std::optional<std::string>> m_saved;
};

std::filesystem::path accountHome()
{
    // The entry belongs to the C library and a later lookup may overwrite it, so the path is
    // copied out at once. Without an entry the result is an empty path.
    const passwd* entry = ::getpwuid(::geteuid());
    return entry && entry->pw_dir ? std::filesystem::path(entry->pw_dir).lexically_normal()
                                  : std::filesystem::path();
}

} // namespace

TEST(SharedDirectories, HomeAndDataHomeMoveTheSharedFoldersAndTheirSockets)
{
    // A run given a HOME or an XDG_DATA_HOME of its own keeps its registry, store and sockets
    // apart from the account's; relative values count for nothing, and XDG_RUNTIME_DIR (which
    // the core never gets) moves nothing.
    const std::filesystem::path account = accountHome();
    const std::string accountData = (account / ".local/share/quorvel").string();
    struct Row
    {
        const char* name;
        std::optional<std::string> home;
        std::optional<std::string> dataHome;
        std::optional<std::string> runtime;
        std::filesystem::path expectedHome;
        std::filesystem::path expectedData;
        bool ownSockets;
    };
    // The second row names the account's own directories with trailing slashes and must give the
    // same results as no variables at all. Socket folders depend on the data directory: moving it
    // gives a folder of its own even when the home stays the account's.
    const Row rows[] = {
        {"none of them", std::nullopt, std::nullopt, std::nullopt, account, accountData, false},
        {"the account's own, spelt otherwise", account.string() + "/",
         account.string() + "/.local/share/", "/tmp/somewhere/run", account, accountData, false},
        {"a home of its own", "/tmp/somewhere", std::nullopt, std::nullopt, "/tmp/somewhere",
         "/tmp/somewhere/.local/share/quorvel", true},
        {"a data home of its own", "/tmp/somewhere", "/tmp/somewhere/data", "/tmp/somewhere/run",
         "/tmp/somewhere", "/tmp/somewhere/data/quorvel", true},
        {"a data home with the account's home", std::nullopt, "/tmp/elsewhere/data",
         std::nullopt, account, "/tmp/elsewhere/data/quorvel", true},
        {"relative values", "home", "data", "run", account, accountData, false},
    };
    // Three of the six rows share the plain folder name and the other three must differ from it
    // and from each other, hence four entries at the end.
    std::set<std::string> folders;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Created inside the loop, so each row's changes are undone before the next row starts.
        Environment environment;
        // A test root inherited from the caller could override the variables under test.
        environment.set(std::string(testRootVariable), std::nullopt);
        environment.set("HOME", row.home);
        environment.set("XDG_DATA_HOME", row.dataHome);
        environment.set("XDG_RUNTIME_DIR", row.runtime);
        ASSERT_TRUE(homeDirectory());
        EXPECT_EQ(*homeDirectory(), row.expectedHome);
        EXPECT_EQ(sharedHomeDirectory(), homeDirectory());
        ASSERT_TRUE(sharedDataDirectory());
        // Compares strings because path equality ignores doubled separators.
        EXPECT_EQ(sharedDataDirectory()->string(), row.expectedData.string());
        const std::filesystem::path runUser = "/run/user/" + std::to_string(::geteuid());
        const auto runtime = sharedRuntimeDirectory();
        // An absent runtime directory is accepted, but the /tmp/somewhere/run value that two rows
        // set must not come back.
        EXPECT_TRUE(!runtime || *runtime == runUser);
        const std::string folder = socketFolderName();
        if (row.ownSockets) {
            // The prefix has 12 characters and 16 more follow, 28 in total.
            EXPECT_EQ(folder.size(), std::string("quorvel-xpc-").size() + 16) << folder;
            EXPECT_TRUE(folder.starts_with("quorvel-xpc-")) << folder;
        } else {
            EXPECT_EQ(folder, "quorvel-xpc");
        }
        folders.insert(folder);
        EXPECT_EQ(testRootEnvironmentEntry(), std::nullopt);
    }
    // One folder for the account's own data directory, one for each other.
    EXPECT_EQ(folders.size(), 4u);
}

TEST(SharedDirectories, TheTestRootStandsInForHomeAndRuntimeDirectory)
{
    Environment environment;
    // Points the data directory elsewhere, to show that the test root takes precedence.
    environment.set("XDG_DATA_HOME", "/tmp/elsewhere");
    environment.set(std::string(testRootVariable), "/tmp/quorvel-test-root/");
#ifdef QUORVEL_TEST_DIRECTORIES
    EXPECT_EQ(sharedHomeDirectory(), std::filesystem::path("/tmp/quorvel-test-root/"));
    EXPECT_EQ(sharedDataDirectory(),
              std::filesystem::path("/tmp/quorvel-test-root/.local/share/quorvel"));
    EXPECT_EQ(sharedRuntimeDirectory(), std::filesystem::path("/tmp/quorvel-test-root/"));
    EXPECT_EQ(socketFolderName(), "quorvel-xpc");
    // The entry repeats the value exactly as set, trailing slash included.
    EXPECT_EQ(testRootEnvironmentEntry(), "QUORVEL_TEST_ROOT=/tmp/quorvel-test-root/");

    // Replaces the root within the same test; the guard still holds the value from before the
    // first call.
    environment.set(std::string(testRootVariable), "relative/root");
    EXPECT_EQ(sharedHomeDirectory(), homeDirectory()) << "only an absolute path counts";
    EXPECT_EQ(testRootEnvironmentEntry(), std::nullopt);
#else
    EXPECT_EQ(sharedHomeDirectory(), homeDirectory()) << "official builds ignore it";
    EXPECT_EQ(testRootEnvironmentEntry(), std::nullopt);
#endif
}
