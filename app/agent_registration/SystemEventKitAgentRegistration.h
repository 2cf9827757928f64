#pragma once

// The registration backend over the user's launch-agent registry: the agent's definition
// app.quorvel.reminders-agent.plist in <bundle>/Contents/Library/LaunchAgents, registered into
// the default registry (QUORVEL_LAUNCH_AGENTS_DIR overrides it), its presence looked up by
// quorvel_eventkit_service_presence, and the build identity kept in the user defaults under
// "eventKitAgentRegisteredBuild".
//
// The build identity is "<service name>|<bundle version>|<bundle path>": registering again after
// an update (another version) or a move of the app (another path) is what it is for.
//
// Threads: main thread only. The user defaults must outlive the backend.

#include <filesystem>
#include <optional>
#include <string>

#include "app/agent_registration/EventKitAgentRegistering.h"
#include "app/platform/UserDefaults.h"

namespace quorvel::app {

class SystemEventKitAgentRegistration final : public EventKitAgentRegistering
{
public:
    static constexpr std::string_view plistName = "app.quorvel.reminders-agent.plist";
    static constexpr std::string_view registrationKey = "eventKitAgentRegisteredBuild";

    struct Options
    {
        // The app bundle (the directory named *.app); empty when the app runs outside one.
        std::filesystem::path bundle;
        // The bundle's build version; none leaves the build without an identity.
        std::optional<std::string> bundleVersion = compiledBundleVersion();
    };

    SystemEventKitAgentRegistration(Options options, platform::UserDefaults& defaults);

    // The version this build was made with.
    static std::string compiledBundleVersion();

    // The "Label" of the bundle's definition when it is one of the agent's two service names.
    std::optional<std::string> serviceName() const;
    std::optional<std::string> currentBuild() const;

    std::int64_t status() const override;
    bool isCurrentBuildRegistered() const override;
    RegistrationResult<bool> serviceIsPresent() const override;
    RegistrationResult<void> registerService() override;
    // The registry removes the record at once; the task is finished when it is returned.
    QCoro::Task<RegistrationResult<void>> unregisterService() override;
    void recordCurrentBuild() override;

private:
    launchagents::LaunchAgentService service() const;

    std::filesystem::path m_bundle;
    std::optional<std::string> m_bundleVersion;
    platform::UserDefaults& m_defaults;
    launchagents::LaunchAgentRegistry m_registry;
};

} // namespace quorvel::app
