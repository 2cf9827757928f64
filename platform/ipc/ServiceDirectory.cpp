#include "platform/ipc/ServiceDirectory.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "foundation/Crypto.h"
#include "foundation/SharedDirectories.h"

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
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

Result<std::filesystem::path> socketPathIn(const std::filesystem::path& directory,
                                           std::string_view serviceName)
{
    auto path = directory / std::string(serviceName);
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

} // namespace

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
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        return unsafe(directory, std::string("cannot be created: ") + std::strerror(errno));
    }
    struct stat status
    {
    };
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
    if (override != nullptr && *override != '\0') {
        directory = override;
    } else if (auto runtime = foundation::sharedRuntimeDirectory()) {
        directory = *runtime / foundation::socketFolderName();
    } else {
        directory = "/tmp/" + foundation::socketFolderName() + "-" + std::to_string(::geteuid());
        shared = true;
    }
    directory = directory.lexically_normal();
    if (directory.has_relative_path() && directory.filename().empty()) {
        directory = directory.parent_path();
    }
    if (auto ensured = ensurePrivateDirectory(directory); !ensured) {
        if (shared) {
            // Anyone may make a folder of that name there first; say so, and what helps.
            return Error{ensured.error().code,
                         ensured.error().message +
                             " This user has no private runtime folder (/run/user/" +
                             std::to_string(::geteuid()) +
                             "), so Quorvel's programs meet in the shared temporary folder, "
                             "where another user can take this name first. Start a session "
                             "that provides the runtime folder, or have that folder removed."};
        }
        return ensured.error();
    }
    return directory;
}

std::optional<std::filesystem::path> containingAppBundle(const std::filesystem::path& program)
{
    for (auto directory = program.parent_path(); directory.has_relative_path();
         directory = directory.parent_path()) {
        const std::string name = directory.filename().string();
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
    if (!isValidServiceName(serviceName)) {
        return invalidName(serviceName);
    }
    auto base = socketDirectory();
    if (!base) {
        return base.error();
    }
    const auto digest = foundation::sha256(appBundle.native());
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
    auto socketPath = socketPathIn(*base, serviceName);
    if (!socketPath) {
        return socketPath.error();
    }
    return ServiceEndpoint{std::string(serviceName), std::move(*socketPath),
                           registry.launchSpecification(serviceName)};
}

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
    if (!bundle || *bundle != services.parent_path().parent_path()) {
        return outside;
    }
    return appServiceEndpoint(name, *bundle);
}

} // namespace quorvel::ipc
