#include "foundation/SharedDirectories.h"

#include <cstdlib>
#include <string>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::foundation {

namespace {

std::optional<std::filesystem::path> testRoot()
{
#ifdef QUORVEL_TEST_DIRECTORIES
    const char* value = std::getenv(std::string(testRootVariable).c_str());
    if (value != nullptr && value[0] == '/') {
        return std::filesystem::path(value).lexically_normal();
    }
#endif
    return std::nullopt;
}

} // namespace

std::optional<std::filesystem::path> accountHomeDirectory()
{
    if (auto root = testRoot()) {
        return root;
    }
    // getpwuid_r: another thread may be reading the password database too.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? std::size_t(size) : std::size_t(16384), '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(found->pw_dir).lexically_normal();
}

std::optional<std::filesystem::path> sharedDataDirectory()
{
    auto home = accountHomeDirectory();
    if (!home) {
        return std::nullopt;
    }
    return *home / ".local" / "share" / "quorvel";
}

std::optional<std::filesystem::path> sharedRuntimeDirectory()
{
    if (auto root = testRoot()) {
        return root;
    }
    const std::filesystem::path directory = "/run/user/" + std::to_string(::geteuid());
    struct stat status
    {
    };
    if (::lstat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
        return std::nullopt;
    }
    return directory;
}

std::optional<std::string> testRootEnvironmentEntry()
{
    if (auto root = testRoot()) {
        return std::string(testRootVariable) + "=" + root->string();
    }
    return std::nullopt;
}

} // namespace quorvel::foundation
