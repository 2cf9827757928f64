/*
 * Registers a global test environment that builds a temporary root directory, exports its socket
 * folder through QUORVEL_IPC_DIR and deletes the tree at the end. The path helpers build on that
 * root, which stays empty until SetUp has run, so they must not be called during static
 * initialisation.
 */
#include "TestEnvironment.h"

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

namespace quorvel::ipc::test {

namespace {

std::filesystem::path& root()
{
    static std::filesystem::path path;
    return path;
}

class IpcTestEnvironment final : public ::testing::Environment
{
public:
    // Runs before any test, so before any thread of the IPC layer reads the environment.
    void SetUp() override
    {
        std::string pattern = "/tmp/quorvel-ipc-test-XXXXXX";
        // mkdtemp writes the generated name over the X's in place, so pattern then holds the real
        // path.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root() = pattern;
        std::filesystem::create_directory(root() / "sockets");
        std::filesystem::permissions(root() / "sockets", std::filesystem::perms::owner_all);
        ASSERT_EQ(::setenv("QUORVEL_IPC_DIR", (root() / "sockets").c_str(), 1), 0);
    }

    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(root(), ignored);
    }
};

// googletest takes ownership of the pointer, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new IpcTestEnvironment);

} // namespace

const std::filesystem::path& socketDirectoryForTests()
{
    // Fixed at the first call for the whole run.
    static const std::filesystem::path path = root() / "sockets";
    return path;
}

std::filesystem::path scratchDirectory()
{
    static std::atomic<int> counter{0};
    auto path = root() / ("scratch-" + std::to_string(++counter));
    std::filesystem::create_directory(path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

std::string uniqueServiceName(std::string_view stem)
{
    static std::atomic<int> counter{0};
    // All stems share one counter: "echo" then "idle" give "app.quorvel.test.echo.1" and
    // "app.quorvel.test.idle.2".
    return "app.quorvel.test." + std::string(stem) + "." + std::to_string(++counter);
}

} // namespace quorvel::ipc::test
