/*
 * Turns a service name into the path of the Unix socket where the service is met, plus the program
 * to launch for it where one is known. The endpoint functions check the name, get the base folder
 * from socketDirectory() and refuse a path that is too long. A service inside an app bundle gets a
 * subfolder derived from the bundle's path; others sit directly in the base folder. Nothing is
 * cached in memory: separate processes agree because they compute the path from the same inputs,
 * or read the same record under the same lock.
 */
#include "platform/ipc/ServiceDirectory.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "foundation/Crypto.h"
#include "foundation/Files.h"
#include "foundation/SharedDirectories.h"
#include "foundation/UniqueFd.h"

namespace quorvel::ipc {

namespace {

constexpr std::size_t maximumServiceNameCharacters = 200;

Error unsafe(const std::filesystem::path& directory, std::string why)
{
    return Error{"socket_directory_unsafe",
                 "The socket directory " + directory.string() + " " + std::move(why)};
}

bool endsWith(std::string_view text, std::string_view suffix)
{
    // The size is compared first because the subtraction is unsigned and would wrap for a text
    // shorter than the suffix.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

Result<std::filesystem::path> socketPathIn(const std::filesystem::path& directory,
                                           std::string_view serviceName)
{
    auto path = directory / std::string(serviceName);
    // size() leaves out the terminating zero, so equality is refused too: with the 108 bytes Linux
    // gives sun_path, the longest accepted path has 107.
    if (path.native().size() >= sizeof(sockaddr_un::sun_path)) {
        return Error{"socket_path_too_long",
                     "The socket path does not fit a socket address: " + path.string()};
    }
    return path;
}

Error invalidName(std::string_view name)
{
    return Error{"service_name_invalid", "The service name is invalid: " + std::string(name)};
}

// The record, in the shared data folder, of the private folder in /tmp that stands in for a
// squatted "<name>-<uid>"; and the lock that lets one process at a time make it.
constexpr std::string_view recordName = "socket-folder";
constexpr std::string_view recordLockName = "socket-folder.lock";
// mkdtemp replaces exactly six trailing X characters, so the template and the check of a recorded
// name both use this length.
constexpr std::size_t randomPartCharacters = 6;

// True when the text names a folder mkdtemp makes from "<prefix>XXXXXX", and nothing else.
bool isPrivateFolderName(std::string_view text, std::string_view prefix)
{
    if (text.size() != prefix.size() + randomPartCharacters || !text.starts_with(prefix)) {
        return false;
    }
    // A slash or a dot is refused here, so the recorded text cannot lead into a subfolder or out
    // of the prefix's folder.
    for (const char character : text.substr(prefix.size())) {
        const bool allowed = (character >= 'a' && character <= 'z') ||
                             (character >= 'A' && character <= 'Z') ||
                             (character >= '0' && character <= '9');
        if (!allowed) {
            return false;
        }
    }
    return true;
}

// A directory already there that is ours, not a link and closed to everyone else; never made.
bool isOwnPrivateDirectory(const std::filesystem::path& directory)
{
    struct stat status
    {
    };
    // lstat looks at a link itself, so a link to a suitable folder fails S_ISDIR. The mask picks
    // the group and other bits: 0700 leaves 0 and passes, 0750 leaves 050 and fails.
    return ::lstat(directory.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

// Anyone may make "/tmp/<name>-<uid>" before this user does, and nothing in /tmp can be kept
// for one user alone. So when that name is taken, the user's programs meet in a folder of an
// unforeseeable name that mkdtemp makes (nobody can take it first), whose name they all read
// from the shared data folder, where no other user can write. One process at a time makes it,
// under a lock there; a recorded folder that is gone or no longer ours is replaced.
Result<std::filesystem::path> recordedPrivateFolder(const std::string& prefix)
{
    const auto refused = [](std::string why) {
        return Error{"socket_directory_unsafe", std::move(why)};
    };
    const auto data = foundation::sharedDataDirectory();
    if (!data) {
        return refused("No home folder is known to record it in.");
    }
    if (auto ensured = foundation::ensurePrivateDirectory(*data); !ensured) {
        return refused(ensured.error().message);
    }
    const auto lockPath = *data / std::string(recordLockName);
    // The lock lasts until this descriptor is closed on return, which covers reading, making and
    // recording the folder. O_CLOEXEC keeps a program started meanwhile from inheriting the
    // descriptor and holding the lock longer.
    const UniqueFd lock(
        ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) {
        return refused(lockPath.string() + " cannot be opened: " + std::strerror(errno));
    }
    int locked = 0;
    // A signal can interrupt the wait for the lock; that is no failure, so the wait starts again.
    while ((locked = ::flock(lock.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
        return refused(lockPath.string() + " cannot be locked: " + std::strerror(errno));
    }
    const auto recordPath = *data / std::string(recordName);
    // Read after the lock is held, so a process that waited finds the folder its predecessor
    // recorded and makes no second one. The text is checked before the disk is asked about it.
    if (auto recorded = foundation::readFileLimited(recordPath, 4096);
        recorded && isPrivateFolderName(*recorded, prefix) && isOwnPrivateDirectory(*recorded)) {
        return std::filesystem::path(*recorded);
    }
    // mkdtemp writes the chosen name into this string, so from here on it holds the real path. The
    // folder is created with mode 0700.
    std::string made = prefix + std::string(randomPartCharacters, 'X');
    if (::mkdtemp(made.data()) == nullptr) {
        return refused("A private folder " + prefix + "… cannot be made: " + std::strerror(errno));
    }
    // Without the record no other process could find the folder, so it is removed again when
    // writing fails.
    if (auto written = foundation::writeFileAtomically(recordPath, made, 0600); !written) {
        ::rmdir(made.c_str());
        return refused(written.error().message);
    }
    return std::filesystem::path(made);
}

} // namespace

// The name becomes a single path component, so the allowed characters leave out the slash. At
// least one inner dot is required: "com.example.helper" passes, while "helper", ".com.helper" and
// "com..helper" fail.
bool isValidServiceName(std::string_view name)
{
    if (name.empty() || name.size() > maximumServiceNameCharacters || name.front() == '.' ||
        name.find('.') == std::string_view::npos || name.find("..") != std::string_view::npos ||
        endsWith(name, ".lock")) {
        return false;
    }
    for (char character : name) {
        const bool allowed = (character >= 'a' && character <= 'z') ||
                             (character >= 'A' && character <= 'Z') ||
                             (character >= '0' && character <= '9') || character == '.' ||
                             character == '_' || character == '-';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

Result<void> ensurePrivateDirectory(const std::filesystem::path& directory)
{
    if (!directory.is_absolute()) {
        return unsafe(directory, "is not an absolute path.");
    }
    // Makes the last component alone; a missing parent is an error. A path that already exists is
    // accepted for now, and the checks below decide whether it can be used.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        return unsafe(directory, std::string("cannot be created: ") + std::strerror(errno));
    }
    struct stat status
    {
    };
    // The link itself is examined, so a symbolic link at this path is refused as not being a
    // directory, wherever it points.
    if (::lstat(directory.c_str(), &status) != 0) {
        return unsafe(directory, std::string("cannot be examined: ") + std::strerror(errno));
    }
    if (!S_ISDIR(status.st_mode)) {
        return unsafe(directory, "is not a directory.");
    }
    if (status.st_uid != ::geteuid()) {
        return unsafe(directory, "belongs to another user.");
    }
    if ((status.st_mode & 077) != 0) {
        return unsafe(directory, "is open to other users.");
    }
    return {};
}

Result<std::filesystem::path> socketDirectory()
{
    std::filesystem::path directory;
    bool shared = false;
    const char* override = std::getenv(std::string(socketDirectoryVariable).c_str());
    // An empty variable counts as unset.
    if (override != nullptr && *override != '\0') {
        directory = override;
    } else if (auto runtime = foundation::sharedRuntimeDirectory()) {
        directory = *runtime / foundation::socketFolderName();
    } else {
        directory = "/tmp/" + foundation::socketFolderName() + "-" + std::to_string(::geteuid());
        // Marks the one choice that may be replaced by a recorded folder. When the variable or the
        // runtime folder gives an unusable path, that error is returned as it is.
        shared = true;
    }
    directory = directory.lexically_normal();
    // A path such as "/run/x/" has an empty file name after normalizing; its parent path is
    // "/run/x". The slash has to go because lstat would follow a link whose path ends in one. The
    // root has no relative part and is left alone.
    if (directory.has_relative_path() && directory.filename().empty()) {
        directory = directory.parent_path();
    }
    auto ensured = ensurePrivateDirectory(directory);
    if (ensured) {
        return directory;
    }
    if (!shared) {
        return ensured.error();
    }
    // For user 1000 the prefix ends in "-1000-", and mkdtemp's six characters follow it.
    auto fallback = recordedPrivateFolder(directory.string() + "-");
    if (fallback) {
        return fallback;
    }
    // Keeps the code of the first failure and carries both messages, since either obstacle, once
    // removed, lets the programs meet.
    return Error{ensured.error().code,
                 ensured.error().message + " This user has no private runtime folder (/run/user/" +
                     std::to_string(::geteuid()) +
                     "), so Quorvel's programs meet in the shared temporary folder, where another "
                     "user can take this name first, and no private folder could be made in its "
                     "place (" +
                     fallback.error().message +
                     "). Start a session that provides the runtime folder, or have that folder "
                     "removed."};
}

// Walks upwards from the program's folder and returns the nearest match, so for
// "/opt/A.app/Contents/B.app/run" the result is "/opt/A.app/Contents/B.app". The walk ends at the
// root, or at an empty path when the program's path is relative.
std::optional<std::filesystem::path> containingAppBundle(const std::filesystem::path& program)
{
    for (auto directory = program.parent_path(); directory.has_relative_path();
         directory = directory.parent_path()) {
        const std::string name = directory.filename().string();
        // A folder named just ".app" has no name before the suffix and does not count.
        if (name.size() > 4 && endsWith(name, ".app")) {
            return directory;
        }
    }
    return std::nullopt;
}

Result<std::filesystem::path> runningExecutable()
{
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return Error{"not_in_app_bundle",
                     "Could not read the program's own path: " + error.message()};
    }
    return path;
}

Result<ServiceEndpoint> appServiceEndpoint(std::string_view serviceName,
                                           const std::filesystem::path& appBundle)
{
    // Checked before any folder is made, because the name goes into the socket path and the launch
    // path.
    if (!isValidServiceName(serviceName)) {
        return invalidName(serviceName);
    }
    auto base = socketDirectory();
    if (!base) {
        return base.error();
    }
    // Two bundles may hold services of the same name; hashing the bundle's path keeps their
    // sockets apart. The path is hashed as spelled, so both sides must pass the same spelling:
    // "/opt/A.app" and "/opt/A.app/" give different folders.
    const auto digest = foundation::sha256(appBundle.native());
    // Half of the 32-byte digest gives 32 hexadecimal characters, which leaves more of the limited
    // socket path for the service name.
    const auto directory =
        *base / foundation::hexEncode(std::span<const std::uint8_t>(digest.data(), 16));
    if (auto ensured = ensurePrivateDirectory(directory); !ensured) {
        return ensured.error();
    }
    auto socketPath = socketPathIn(directory, serviceName);
    if (!socketPath) {
        return socketPath.error();
    }
    const std::string name(serviceName);
    ServiceEndpoint endpoint{name, std::move(*socketPath), std::nullopt};
    // For "com.example.helper" in "/opt/A.app" the program is
    // "/opt/A.app/Contents/XPCServices/com.example.helper.xpc/Contents/MacOS/com.example.helper",
    // the layout embeddedServiceEndpoint() takes apart. Whether it exists is not checked here.
    endpoint.launch = LaunchSpecification{appBundle / "Contents" / "XPCServices" / (name + ".xpc") /
                                              "Contents" / "MacOS" / name,
                                          {},
                                          {}};
    return endpoint;
}

Result<ServiceEndpoint> machServiceEndpoint(std::string_view serviceName,
                                            const LaunchServiceRegistry& registry)
{
    if (!isValidServiceName(serviceName)) {
        return invalidName(serviceName);
    }
    auto base = socketDirectory();
    if (!base) {
        return base.error();
    }
    // The socket lies directly in the base folder, beside the bundles' subfolders. They cannot
    // collide: a valid service name contains a dot and a hexadecimal folder name has none.
    auto socketPath = socketPathIn(*base, serviceName);
    if (!socketPath) {
        return socketPath.error();
    }
    return ServiceEndpoint{std::string(serviceName), std::move(*socketPath),
                           registry.launchSpecification(serviceName)};
}

// Works backwards from a service's own program to the endpoint its clients compute with
// appServiceEndpoint(), so both arrive at the same socket when they spell the bundle's path alike.
Result<ServiceEndpoint> embeddedServiceEndpoint(const std::filesystem::path& program)
{
    const Error outside{"not_in_app_bundle",
                        "The program is not an XPC service inside an app bundle: " +
                            program.string()};
    // <bundle>/Contents/XPCServices/<name>.xpc/Contents/MacOS/<name>
    const auto macos = program.parent_path();
    const auto contents = macos.parent_path();
    const auto service = contents.parent_path();
    const auto services = service.parent_path();
    const std::string serviceDirectoryName = service.filename().string();
    const std::string name = program.filename().string();
    if (macos.filename() != "MacOS" || contents.filename() != "Contents" ||
        serviceDirectoryName != name + ".xpc" || services.filename() != "XPCServices" ||
        services.parent_path().filename() != "Contents") {
        return outside;
    }
    auto bundle = containingAppBundle(program);
    // The nearest bundle must be the very folder that holds this Contents. In
    // "/opt/A.app/Tools/Contents/XPCServices/…" the layout fits, but the nearest bundle is
    // "/opt/A.app" and not "Tools", so the program is refused.
    if (!bundle || *bundle != services.parent_path().parent_path()) {
        return outside;
    }
    // The name came from the file system and is validated there like a caller's, so a program
    // whose name has no dot ends in "service_name_invalid".
    return appServiceEndpoint(name, *bundle);
}

} // namespace quorvel::ipc
