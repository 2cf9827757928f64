#pragma once

// Where services listen.
//
// All sockets of a user's data folder live in one private directory: $QUORVEL_IPC_DIR when set
// (tests), else the folder socketFolderName() names (quorvel-xpc for the account's own data
// folder) in the shared runtime directory (/run/user/<euid>, or the test root of
// foundation/SharedDirectories.h), else /tmp/<that name>-<euid>. $XDG_RUNTIME_DIR is not
// consulted: the core does not get it, and every process must find the same directory. It is
// created with mode 0700 and then checked with lstat: a directory, not a link, owned by us, with
// no access for anyone else.
// A directory that fails the check is never used, since another user could then put a socket
// where a service is expected. In /tmp anyone may take /tmp/<name>-<euid> first, so when that
// one fails the check the programs meet in /tmp/<name>-<euid>-XXXXXX instead, made by mkdtemp
// (a name nobody can foresee) and recorded in "socket-folder" in the shared data folder, which
// only the user can write and every program of that data folder finds; a recorded folder that
// is gone or not ours any more is replaced, under a lock ("socket-folder.lock") so that
// programs starting together agree on one.
//
// An app-embedded service belongs to one app bundle: the nearest ancestor directory named
// "*.app" of the connecting program's own executable. Its socket lives in a sub-directory named
// by a hash of the bundle's path, so two copies of the app never reach each other's services,
// and its executable is Contents/XPCServices/<name>.xpc/Contents/MacOS/<name> in that bundle. A
// per-user (mach) service has its socket in the directory itself, and its executable comes from
// the launch-service registry.
//
// Service names are reverse-DNS words: 1 to 200 characters from [A-Za-z0-9._-], at least one
// dot, no leading dot, no "..", not ending in ".lock". Names therefore never collide with the
// hash directories or with the lock files "<socket>.lock".
//
// Error codes: "socket_directory_unsafe", "service_name_invalid", "not_in_app_bundle",
// "socket_path_too_long".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Result.h"
#include "platform/ipc/LaunchServiceRegistry.h"

namespace quorvel::ipc {

using foundation::Error;
using foundation::Result;

inline constexpr std::string_view socketDirectoryVariable = "QUORVEL_IPC_DIR";

struct ServiceEndpoint
{
    std::string serviceName;
    std::filesystem::path socketPath;
    std::optional<LaunchSpecification> launch; // absent: connect only, never launch
};

bool isValidServiceName(std::string_view name);

// The user's socket directory, created and checked.
Result<std::filesystem::path> socketDirectory();

// Creates the directory with mode 0700 unless it exists, then checks it as described above.
Result<void> ensurePrivateDirectory(const std::filesystem::path& directory);

// The nearest ancestor directory of the program whose name ends in ".app".
std::optional<std::filesystem::path> containingAppBundle(const std::filesystem::path& program);

// The resolved path of this process's executable.
Result<std::filesystem::path> runningExecutable();

Result<ServiceEndpoint> appServiceEndpoint(std::string_view serviceName,
                                           const std::filesystem::path& appBundle);
Result<ServiceEndpoint> machServiceEndpoint(std::string_view serviceName,
                                            const LaunchServiceRegistry& registry);

// For a program at <bundle>/Contents/XPCServices/<name>.xpc/Contents/MacOS/<name>: its service
// name and its endpoint. Fails with "not_in_app_bundle" for any other path.
Result<ServiceEndpoint> embeddedServiceEndpoint(const std::filesystem::path& program);

} // namespace quorvel::ipc
