#include "foundation/SharedDirectories.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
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
    void set(const std::string& name, const std::optional<std::string>& value)
    {
        if (!m_saved.contains(name)) {
            const char* previous = std::getenv(name.c_str());
            m_saved[name] = previous ? std::optional<std::string>(previous) : std::nullopt;
        }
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
    std::map<std::string, std::optional<std::string>> m_saved;
};

std::filesystem::path accountHome()
{
    const passwd* entry = ::getpwuid(::geteuid());
    return entry && entry->pw_dir ? std::filesystem::path(entry->pw_dir).lexically_normal()
                                  : std::filesystem::path();
}

} // namespace

TEST(SharedDirectories, TheEnvironmentsIdeaOfTheUserIsNotConsulted)
{
    // What a desktop session, a shell and the core (which gets neither) may carry: every
    // process must still arrive at the same directories.
    struct Row
    {
        const char* name;
        std::optional<std::string> home;
        std::optional<std::string> dataHome;
        std::optional<std::string> runtime;
    };
    const Row rows[] = {
        {"none of them", std::nullopt, std::nullopt, std::nullopt},
        {"another data home", "/tmp/somewhere", "/tmp/somewhere/data", "/tmp/somewhere/run"},
        {"relative values", "home", "data", "run"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Environment environment;
        environment.set(std::string(testRootVariable), std::nullopt);
        environment.set("HOME", row.home);
        environment.set("XDG_DATA_HOME", row.dataHome);
        environment.set("XDG_RUNTIME_DIR", row.runtime);
        ASSERT_TRUE(accountHomeDirectory());
        EXPECT_EQ(*accountHomeDirectory(), accountHome());
        EXPECT_EQ(sharedDataDirectory(), accountHome() / ".local/share/quorvel");
        const std::filesystem::path runUser = "/run/user/" + std::to_string(::geteuid());
        const auto runtime = sharedRuntimeDirectory();
        EXPECT_TRUE(!runtime || *runtime == runUser);
        EXPECT_EQ(testRootEnvironmentEntry(), std::nullopt);
    }
}

TEST(SharedDirectories, TheTestRootStandsInForHomeAndRuntimeDirectory)
{
    Environment environment;
    environment.set("XDG_DATA_HOME", "/tmp/elsewhere");
    environment.set(std::string(testRootVariable), "/tmp/quorvel-test-root/");
#ifdef QUORVEL_TEST_DIRECTORIES
    EXPECT_EQ(accountHomeDirectory(), std::filesystem::path("/tmp/quorvel-test-root/"));
    EXPECT_EQ(sharedDataDirectory(),
              std::filesystem::path("/tmp/quorvel-test-root/.local/share/quorvel"));
    EXPECT_EQ(sharedRuntimeDirectory(), std::filesystem::path("/tmp/quorvel-test-root/"));
    EXPECT_EQ(testRootEnvironmentEntry(), "QUORVEL_TEST_ROOT=/tmp/quorvel-test-root/");

    environment.set(std::string(testRootVariable), "relative/root");
    EXPECT_EQ(accountHomeDirectory(), accountHome()) << "only an absolute path counts";
    EXPECT_EQ(testRootEnvironmentEntry(), std::nullopt);
#else
    EXPECT_EQ(accountHomeDirectory(), accountHome()) << "official builds ignore it";
    EXPECT_EQ(testRootEnvironmentEntry(), std::nullopt);
#endif
}
