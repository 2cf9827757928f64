#pragma once

// Per-user launch agents: a program in the app bundle that the system starts on demand when a
// client connects to one of its mach services.
//
// A definition ships in the bundle as an XML property list (Label, BundleProgram or Program,
// ProgramArguments, MachServices). Registering copies it into the user's registry directory
// with the program made absolute; the IPC layer consults the registry to launch the agent.
// A registration may wait for the owner's approval: a registry whose settings ask for approval
// records new registrations as not approved ("OwnerApproved" false in the record) until the
// owner sets the key to true.
//
// Thread safety: the free functions and the const members may be called from any thread; a
// LaunchAgentService's register/unregister calls for one label must not run concurrently.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Result.h"
#include "platform/ipc/LaunchServiceRegistry.h"

namespace quorvel::launchagents {

// The error domain of registration failures and the codes the callers distinguish.
inline constexpr std::string_view serviceManagementErrorDomain = "SMAppServiceErrorDomain";
inline constexpr int internalFailureError = 2;
inline constexpr int jobNotFoundError = 6;
inline constexpr int jobPlistNotFoundError = 8;
inline constexpr int invalidPlistError = 10;
inline constexpr int launchDeniedByUserError = 11;

struct ServiceError
{
    std::string domain = std::string(serviceManagementErrorDomain);
    int code = internalFailureError;
    std::string message;

    friend bool operator==(const ServiceError&, const ServiceError&) = default;
};

enum class ServiceStatus : int
{
    notRegistered = 0,
    enabled = 1,
    requiresApproval = 2,
    notFound = 3,
};

struct Registration
{
    std::string label;
    std::filesystem::path program;      // absolute
    std::vector<std::string> arguments; // after the program name
    std::vector<std::string> machServices;
    bool ownerApproved = false;
    std::filesystem::path bundle; // the bundle it was registered from
};

// The registry directory: $QUORVEL_LAUNCH_AGENTS_DIR when set (tests), else "launch-agents" in
// the shared data directory (foundation/SharedDirectories.h), which the app, the core and the
// agent of one home find alike.
std::filesystem::path defaultRegistryDirectory();

// Labels double as file names: 1 to 127 bytes of letters, digits, ".", "-" and "_", not
// starting with ".".
bool isValidLabel(std::string_view label);

class LaunchAgentRegistry final : public ipc::LaunchServiceRegistry
{
public:
    explicit LaunchAgentRegistry(std::filesystem::path directory = defaultRegistryDirectory());

    const std::filesystem::path& directory() const { return m_directory; }

    // Nothing when no registration carries the label; an error when the record is unreadable.
    foundation::Result<std::optional<Registration>> registration(std::string_view label) const;

    // 1 when an approved registration names the mach service, 0 when none does, -1 for a name
    // that is null or 128 bytes or longer, or when the registry cannot be read.
    int presence(const char* machServiceName) const;

    // Whether new registrations wait for the owner's approval (the registry's settings).
    bool requiresOwnerApproval() const;
    foundation::Result<void> setRequiresOwnerApproval(bool required) const;
    // The owner's switch on one registration.
    foundation::Result<void> setOwnerApproved(std::string_view label, bool approved) const;

    std::optional<ipc::LaunchSpecification>
    launchSpecification(std::string_view machServiceName) const override;

private:
    std::filesystem::path recordPath(std::string_view label) const;
    friend class LaunchAgentService;

    std::filesystem::path m_directory;
};

// One launch agent of an app bundle, as the app registers it.
class LaunchAgentService final
{
public:
    // plistName: the file name in <bundle>/Contents/Library/LaunchAgents.
    LaunchAgentService(std::filesystem::path bundle, std::string plistName,
                       const LaunchAgentRegistry& registry);

    ServiceStatus status() const;
    foundation::Result<void, ServiceError> registerService() const;
    foundation::Result<void, ServiceError> unregisterService() const;

    // The definition in the bundle, with the program made absolute.
    foundation::Result<Registration, ServiceError> bundledDefinition() const;

private:
    std::filesystem::path m_bundle;
    std::string m_plistName;
    const LaunchAgentRegistry& m_registry;
};

} // namespace quorvel::launchagents
