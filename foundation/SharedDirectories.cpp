/*
 * Works out the per-user paths and the socket folder's name from the environment, the password
 * database and the effective user id. Nothing is cached, so a changed variable shows in the next
 * call. The shared lookups ask testRoot() first, and the outcome of sharedDataDirectory() also
 * decides socketFolderName(), so a change to how paths are spelled can move the sockets too.
 */
#include "foundation/SharedDirectories.h"

#include "foundation/Crypto.h"

#include <cstdlib>
#include <string>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::foundation {

namespace {

// Without the build macro this is always empty, so the callers need no conditional code of their
// own. An empty or relative value counts as unset.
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

// The variable's value when it is an absolute path, standardized and without a trailing
// separator, so that one folder gets one name however it is written.
std::optional<std::filesystem::path> absoluteVariable(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') {
        return std::nullopt;
    }
    auto path = std::filesystem::path(value).lexically_normal();
    // "/srv/./data/" normalizes to "/srv/data/", whose filename is empty, and its parent is
    // "/srv/data". The root "/" has no relative part and is left as it is.
    if (path.has_relative_path() && !path.has_filename()) {
        path = path.parent_path();
    }
    return path;
}

std::optional<std::filesystem::path> passwordDatabaseHome()
{
    // getpwuid_r: another thread may be reading the password database too.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no limit, hence the fallback size.
    std::string buffer(size > 0 ? std::size_t(size) : std::size_t(16384), '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return std::nullopt;
    }
    // pw_dir points into the local buffer, so the path must be built before returning.
    auto path = std::filesystem::path(found->pw_dir).lexically_normal();
    if (path.has_relative_path() && !path.has_filename()) {
        path = path.parent_path();
    }
    return path;
}

} // namespace

std::optional<std::filesystem::path> homeDirectory()
{
    if (auto home = absoluteVariable("HOME")) {
        return home;
    }
    return passwordDatabaseHome();
}

std::optional<std::filesystem::path> sharedHomeDirectory()
{
    if (auto root = testRoot()) {
        return root;
    }
    return homeDirectory();
}

std::optional<std::filesystem::path> sharedDataDirectory()
{
    if (auto root = testRoot()) {
        return *root / ".local" / "share" / "quorvel";
    }
    if (auto data = absoluteVariable("XDG_DATA_HOME")) {
        return *data / "quorvel";
    }
    auto home = homeDirectory();
    if (!home) {
        return std::nullopt;
    }
    return *home / ".local" / "share" / "quorvel";
}

std::string socketFolderName()
{
    const std::string shared = "quorvel-xpc";
    if (testRoot()) {
        return shared;
    }
    const auto data = sharedDataDirectory();
    const auto account = passwordDatabaseHome();
    // Compares spellings only; symbolic links are not resolved. If the account's home is unknown,
    // the hashed name is used.
    if (!data || (account && *data == *account / ".local" / "share" / "quorvel")) {
        return shared;
    }
    // Every process must compute the same name to meet the others, so the hashed text and the
    // digit count must not differ between them.
    return shared + "-" + hexEncode(sha256(data->string())).substr(0, 16);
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
    // lstat does not follow a symbolic link, so a link at this path is refused. The mask rejects
    // any group or other permission: 0700 passes, 0750 does not.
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
