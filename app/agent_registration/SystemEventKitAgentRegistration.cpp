/*
 * Reads the agent's label from the bundle's definition, joins it with the version and path into a
 * build identity, and compares or stores that identity in the user defaults. The label is the
 * gate: without an accepted one there is no identity and presence is unavailable. Status,
 * registering and unregistering go to a LaunchAgentService built anew for each call. Registering
 * does not record the build, so the caller has to do that as a separate step.
 */
#include "app/agent_registration/SystemEventKitAgentRegistration.h"

#include "app/agent_registration/EventKitServicePresence.h"
#include "foundation/Files.h"
#include "foundation/PropertyList.h"

namespace quorvel::app {
namespace {

constexpr std::size_t maximumPlistBytes = 256 * 1024;
constexpr std::string_view officialServiceName = "app.quorvel.reminders-agent";
constexpr std::string_view developmentServiceName = "app.quorvel.reminders-agent.development";

} // namespace

SystemEventKitAgentRegistration::SystemEventKitAgentRegistration(Options options,
                                                                 platform::UserDefaults& defaults)
    : m_bundle(std::move(options.bundle)), m_bundleVersion(std::move(options.bundleVersion)),
      m_defaults(defaults)
{}

std::string SystemEventKitAgentRegistration::compiledBundleVersion()
{
    return QUORVEL_BUNDLE_VERSION;
}

std::optional<std::string> SystemEventKitAgentRegistration::serviceName() const
{
    if (m_bundle.empty()) {
        return std::nullopt;
    }
    auto bytes = foundation::readFileLimited(
        m_bundle / "Contents" / "Library" / "LaunchAgents" / plistName, maximumPlistBytes);
    if (!bytes) {
        return std::nullopt;
    }
    auto plist = foundation::parsePropertyList(*bytes);
    if (!plist || !plist->is_object()) {
        return std::nullopt;
    }
    const auto* label = plist->get_object().if_contains("Label");
    if (!label || !label->is_string()) {
        return std::nullopt;
    }
    const std::string_view text = label->get_string();
    // The match is exact: a trailing blank or a different name gives no service name, and then no
    // presence lookup or record is made under it.
    if (text != officialServiceName && text != developmentServiceName) {
        return std::nullopt;
    }
    return std::string(text);
}

std::optional<std::string> SystemEventKitAgentRegistration::currentBuild() const
{
    auto name = serviceName();
    if (!name || !m_bundleVersion) {
        return std::nullopt;
    }
    std::string path = m_bundle.lexically_normal().string();
    // Normalizing keeps a trailing slash, so "/A.app/" and "/A.app" would otherwise be two
    // identities for one place. The root "/" is left whole by the size check.
    if (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return *name + "|" + *m_bundleVersion + "|" + path;
}

launchagents::LaunchAgentService SystemEventKitAgentRegistration::service() const
{
    return launchagents::LaunchAgentService(m_bundle, std::string(plistName), m_registry);
}

std::int64_t SystemEventKitAgentRegistration::status() const
{
    return static_cast<std::int64_t>(service().status());
}

bool SystemEventKitAgentRegistration::isCurrentBuildRegistered() const
{
    auto recorded = m_defaults.string(registrationKey);
    auto current = currentBuild();
    // Both values have to exist. Two missing ones are not a match, so a bundle without an identity
    // is never reported as registered.
    return recorded && current && *recorded == *current;
}

RegistrationResult<bool> SystemEventKitAgentRegistration::serviceIsPresent() const
{
    auto name = serviceName();
    if (!name) {
        return RegistrationFailure(RegistrationError::unavailable);
    }
    switch (quorvel_eventkit_service_presence(name->c_str())) {
    case 1:
        return true;
    case 0:
        return false;
    // No answer is kept apart from "not present", so the caller does not take a failed lookup for
    // a missing service.
    default:
        return RegistrationFailure(RegistrationError::unavailable);
    }
}

RegistrationResult<void> SystemEventKitAgentRegistration::registerService()
{
    auto registered = service().registerService();
    if (!registered) {
        return RegistrationFailure(registered.error());
    }
    return {};
}

QCoro::Task<RegistrationResult<void>> SystemEventKitAgentRegistration::unregisterService()
{
    auto unregistered = service().unregisterService();
    if (!unregistered) {
        co_return RegistrationResult<void>(RegistrationFailure(unregistered.error()));
    }
    co_return RegistrationResult<void>();
}

void SystemEventKitAgentRegistration::recordCurrentBuild()
{
    // Without an identity nothing is written, and a record from an earlier build stays as it was.
    if (auto current = currentBuild()) {
        // A failed write keeps the value for this run; the next run registers once more.
        (void)m_defaults.setValue(registrationKey, boost::json::string(*current));
    }
}

} // namespace quorvel::app
