/*
 * Turns launch-agent property lists into registrations and keeps one record per label in the
 * registry directory. LaunchAgentService reads the definition in an app bundle, settles whether it
 * counts as approved, and writes the record; LaunchAgentRegistry reads records back and answers
 * launch lookups. Both kinds of file pass through readDefinition, and recordOf writes the form it
 * reads. The label ties this together: it gives the file name, stands inside the record, and is
 * the mach service name that lookups start from. The registry keeps no records in memory, so a
 * change on disk shows at the next call.
 */
#include "platform/launchagents/LaunchAgents.h"

#include "foundation/Files.h"
#include "foundation/PropertyList.h"
#include "foundation/SharedDirectories.h"
#include "platform/launchagents/ActivationEnvironment.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::launchagents {
namespace {

constexpr std::size_t maximumPlistBytes = 256 * 1024;
constexpr std::size_t maximumServiceNameBytes = 127;
constexpr std::string_view recordExtension = ".plist";

ServiceError serviceError(int code, std::string message)
{
    return ServiceError{std::string(serviceManagementErrorDomain), code, std::move(message)};
}

std::optional<std::string> stringMember(const boost::json::object& object, std::string_view key)
{
    const auto* value = object.if_contains(key);
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    return std::string(value->get_string());
}

bool isExecutableFile(const std::filesystem::path& path)
{
    struct stat status
    {
    };
    // stat follows symbolic links, so a link to a program passes. The regular-file test is needed
    // because access with X_OK also succeeds on directories that may be searched.
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// A path inside the bundle: relative, without ".." components.
bool isContainedRelativePath(const std::filesystem::path& path)
{
    if (path.empty() || path.is_absolute()) {
        return false;
    }
    for (const auto& part : path) {
        if (part == "..") {
            return false;
        }
    }
    return true;
}

// Parses both a bundled definition and a stored record. `bundle` is empty for a record, so there
// only an absolute Program works and BundleProgram is refused. Keys it does not know are ignored.
foundation::Result<Registration> readDefinition(const boost::json::value& plist,
                                                const std::filesystem::path& bundle)
{
    const foundation::Error invalid{"invalid_property_list",
                                    "The launch-agent definition is not valid."};
    const auto* object = plist.if_object();
    if (!object) {
        return invalid;
    }
    Registration registration;
    auto label = stringMember(*object, "Label");
    if (!label || !isValidLabel(*label)) {
        return foundation::Error{"invalid_property_list", "The launch-agent label is not valid."};
    }
    registration.label = *label;

    // Program wins when both keys hold strings. A BundleProgram of "Contents/MacOS/agent" in
    // "/apps/Q.app" becomes "/apps/Q.app/Contents/MacOS/agent".
    if (auto program = stringMember(*object, "Program")) {
        registration.program = *program;
    } else if (auto bundleProgram = stringMember(*object, "BundleProgram")) {
        if (bundle.empty() || !isContainedRelativePath(*bundleProgram)) {
            return invalid;
        }
        registration.program = bundle / *bundleProgram;
    }
    // Also catches a BundleProgram joined to a relative bundle path, and a definition with neither
    // key.
    if (registration.program.empty() || !registration.program.is_absolute()) {
        return foundation::Error{"invalid_property_list",
                                 "The launch-agent program must be an absolute path."};
    }
    if (const auto* arguments = object->if_contains("ProgramArguments")) {
        if (!arguments->is_array()) {
            return invalid;
        }
        bool first = true;
        for (const auto& argument : arguments->get_array()) {
            if (!argument.is_string()) {
                return invalid;
            }
            // The first element is the program's own name and is left out; recordOf puts the
            // program path back in that place. ["agent", "--x"] is kept as ["--x"].
            if (!first) {
                registration.arguments.emplace_back(argument.get_string());
            }
            first = false;
        }
    }
    if (const auto* services = object->if_contains("MachServices")) {
        if (!services->is_object()) {
            return invalid;
        }
        for (const auto& service : services->get_object()) {
            // Only a plain true counts; a service set to false or to a dictionary is skipped
            // without failing the definition.
            if (service.value().is_bool() && service.value().get_bool()) {
                registration.machServices.emplace_back(service.key());
            }
        }
    }
    // An absent key or a value that is not a boolean leaves the default of false, so approval has
    // to be stated.
    if (const auto* approved = object->if_contains("OwnerApproved");
        approved && approved->is_bool()) {
        registration.ownerApproved = approved->get_bool();
    }
    if (auto registeredFrom = stringMember(*object, "BundlePath")) {
        registration.bundle = *registeredFrom;
    } else {
        registration.bundle = bundle;
    }
    return registration;
}

// The inverse of readDefinition: a field added to Registration must be written here and read
// there, or setOwnerApproved loses it when it rewrites the record.
boost::json::object recordOf(const Registration& registration)
{
    boost::json::array arguments{registration.program.string()};
    for (const auto& argument : registration.arguments) {
        arguments.emplace_back(argument);
    }
    boost::json::object services;
    for (const auto& service : registration.machServices) {
        services[service] = true;
    }
    return {{"Label", registration.label},
            {"Program", registration.program.string()},
            {"ProgramArguments", std::move(arguments)},
            {"MachServices", std::move(services)},
            {"OwnerApproved", registration.ownerApproved},
            {"BundlePath", registration.bundle.string()}};
}

} // namespace

std::filesystem::path defaultRegistryDirectory()
{
    // Only an absolute override is taken; a relative one would mean a different directory for each
    // working directory.
    if (const char* overridden = std::getenv("QUORVEL_LAUNCH_AGENTS_DIR");
        overridden && overridden[0] == '/') {
        return overridden;
    }
    // The app registers with its own environment and the core's module looks with the broker's
    // reduced one: both must arrive here.
    return foundation::sharedDataDirectory().value_or("/.local/share/quorvel") / "launch-agents";
}

bool isValidLabel(std::string_view label)
{
    // Refusing a leading dot rules out "." and "..", and with no slash among the allowed
    // characters a label cannot lead recordPath out of the directory.
    if (label.empty() || label.size() > maximumServiceNameBytes || label.front() == '.') {
        return false;
    }
    for (char c : label) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

LaunchAgentRegistry::LaunchAgentRegistry(std::filesystem::path directory)
    : m_directory(std::move(directory))
{}

std::filesystem::path LaunchAgentRegistry::recordPath(std::string_view label) const
{
    return m_directory / (std::string(label) + std::string(recordExtension));
}

foundation::Result<std::optional<Registration>>
LaunchAgentRegistry::registration(std::string_view label) const
{
    // An invalid label can have no record, so it is reported as not found rather than as an error.
    if (!isValidLabel(label)) {
        return std::optional<Registration>();
    }
    if (auto directory = foundation::ensurePrivateDirectory(m_directory); !directory) {
        return directory.error();
    }
    auto bytes = foundation::readFileLimited(recordPath(label), maximumPlistBytes);
    if (!bytes) {
        if (bytes.error().code == "not_found") {
            return std::optional<Registration>();
        }
        return bytes.error();
    }
    auto plist = foundation::parsePropertyList(*bytes);
    if (!plist) {
        return plist.error();
    }
    auto parsed = readDefinition(*plist, {});
    if (!parsed) {
        return parsed.error();
    }
    // A record copied or renamed to another label's file name is refused here, so it cannot answer
    // for that label.
    if (parsed->label != label) {
        return foundation::Error{"invalid_property_list",
                                 "The registration record does not carry its own label."};
    }
    return std::optional<Registration>(std::move(*parsed));
}

int LaunchAgentRegistry::presence(const char* machServiceName) const
{
    // A name of 127 bytes goes on, one of 128 gives -1. The length is tested before isValidLabel,
    // which would otherwise turn the overlong name into 0.
    if (!machServiceName || std::strlen(machServiceName) > maximumServiceNameBytes) {
        return -1;
    }
    std::string_view name(machServiceName);
    if (!isValidLabel(name)) {
        return 0;
    }
    // The agent registers its mach service under its label.
    auto found = registration(name);
    if (!found) {
        return -1;
    }
    if (!*found || !(*found)->ownerApproved) {
        return 0;
    }
    for (const auto& service : (*found)->machServices) {
        if (service == name) {
            return 1;
        }
    }
    return 0;
}

std::optional<ipc::LaunchSpecification>
LaunchAgentRegistry::launchSpecification(std::string_view machServiceName) const
{
    // The service name is used as the label, so a service that an agent lists under a name other
    // than its label is not found. Errors and missing records both end as no launch.
    auto found = registration(machServiceName);
    if (!found || !*found || !(*found)->ownerApproved) {
        return std::nullopt;
    }
    const Registration& entry = **found;
    if (std::find(entry.machServices.begin(), entry.machServices.end(), machServiceName) ==
        entry.machServices.end()) {
        return std::nullopt;
    }
    // The environment is read for each specification, so a session recorded after registration
    // still reaches the agent.
    return ipc::LaunchSpecification{entry.program, entry.arguments,
                                    readActivationEnvironment(m_directory)};
}

bool LaunchAgentRegistry::requiresOwnerApproval() const
{
    auto bytes = foundation::readFileLimited(m_directory / "settings.plist", maximumPlistBytes);
    if (!bytes) {
        return false;
    }
    auto plist = foundation::parsePropertyList(*bytes);
    if (!plist || !plist->is_object()) {
        return false;
    }
    const auto* required = plist->get_object().if_contains("RequireOwnerApproval");
    return required && required->is_bool() && required->get_bool();
}

foundation::Result<void> LaunchAgentRegistry::setRequiresOwnerApproval(bool required) const
{
    if (auto directory = foundation::ensurePrivateDirectory(m_directory); !directory) {
        return directory;
    }
    auto written =
        foundation::writePropertyList(boost::json::object{{"RequireOwnerApproval", required}});
    if (!written) {
        return written.error();
    }
    return foundation::writeFileAtomically(m_directory / "settings.plist", *written);
}

foundation::Result<void> LaunchAgentRegistry::setOwnerApproved(std::string_view label,
                                                               bool approved) const
{
    // Reads, changes and rewrites the whole record; the atomic write keeps a reader from seeing
    // half of it.
    auto found = registration(label);
    if (!found) {
        return found.error();
    }
    if (!*found) {
        return foundation::Error{"not_found",
                                 "No launch agent is registered as " + std::string(label) + "."};
    }
    (*found)->ownerApproved = approved;
    auto written = foundation::writePropertyList(recordOf(**found));
    if (!written) {
        return written.error();
    }
    return foundation::writeFileAtomically(recordPath(label), *written);
}

// Keeps a reference: the registry must outlive this object.
LaunchAgentService::LaunchAgentService(std::filesystem::path bundle, std::string plistName,
                                       const LaunchAgentRegistry& registry)
    : m_bundle(std::move(bundle)), m_plistName(std::move(plistName)), m_registry(registry)
{}

foundation::Result<Registration, ServiceError> LaunchAgentService::bundledDefinition() const
{
    const auto path = m_bundle / "Contents" / "Library" / "LaunchAgents" / m_plistName;
    auto bytes = foundation::readFileLimited(path, maximumPlistBytes);
    if (!bytes) {
        return serviceError(jobPlistNotFoundError, bytes.error().message);
    }
    auto plist = foundation::parsePropertyList(*bytes);
    if (!plist) {
        return serviceError(invalidPlistError, plist.error().message);
    }
    auto definition = readDefinition(*plist, m_bundle);
    if (!definition) {
        return serviceError(invalidPlistError, definition.error().message);
    }
    // Overrides whatever BundlePath and OwnerApproved the bundled file carries, so a bundle cannot
    // grant itself approval.
    definition->bundle = m_bundle;
    definition->ownerApproved = false;
    return std::move(*definition);
}

ServiceStatus LaunchAgentService::status() const
{
    // The bundle is looked at first: without a readable definition the answer is notFound even if
    // a record exists, because the label comes from the definition.
    auto definition = bundledDefinition();
    if (!definition) {
        return ServiceStatus::notFound;
    }
    auto found = m_registry.registration(definition->label);
    if (!found || !*found) {
        return ServiceStatus::notRegistered;
    }
    return (*found)->ownerApproved ? ServiceStatus::enabled : ServiceStatus::requiresApproval;
}

foundation::Result<void, ServiceError> LaunchAgentService::registerService() const
{
    auto definition = bundledDefinition();
    if (!definition) {
        return definition.error();
    }
    if (!isExecutableFile(definition->program)) {
        return serviceError(invalidPlistError, "The launch-agent program " +
                                                   definition->program.string() +
                                                   " is not an executable file.");
    }
    // Checked here because an error from registration() below is not passed on.
    if (auto directory = foundation::ensurePrivateDirectory(m_registry.directory()); !directory) {
        return serviceError(internalFailureError, directory.error().message);
    }
    auto existing = m_registry.registration(definition->label);
    // An earlier decision outlasts a new registration. An approved record stays approved even if
    // the settings now ask for approval; a waiting one stays waiting even if they no longer do.
    // With no earlier record the settings decide: approval asked gives false, otherwise true.
    const bool wasApproved = existing && *existing && (*existing)->ownerApproved;
    const bool approved =
        wasApproved || (!(existing && *existing) && !m_registry.requiresOwnerApproval());
    definition->ownerApproved = approved;
    auto written = foundation::writePropertyList(recordOf(*definition));
    if (!written) {
        return serviceError(internalFailureError, written.error().message);
    }
    if (auto saved =
            foundation::writeFileAtomically(m_registry.recordPath(definition->label), *written);
        !saved) {
        return serviceError(internalFailureError, saved.error().message);
    }
    // The record is already saved at this point: the error tells the caller to wait for the owner,
    // and status() then gives requiresApproval.
    if (!approved) {
        return serviceError(launchDeniedByUserError, "The launch agent " + definition->label +
                                                         " waits for the owner's approval.");
    }
    return {};
}

foundation::Result<void, ServiceError> LaunchAgentService::unregisterService() const
{
    // The bundle must still hold a readable definition, since that is where the label to remove
    // comes from.
    auto definition = bundledDefinition();
    if (!definition) {
        return definition.error();
    }
    const auto path = m_registry.recordPath(definition->label);
    // Unlinking without a prior lookup lets even an unparsable record be removed. Removing twice
    // gives jobNotFoundError the second time.
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) {
            return serviceError(jobNotFoundError,
                                "No launch agent is registered as " + definition->label + ".");
        }
        return serviceError(internalFailureError, path.string() + ": " + std::strerror(errno));
    }
    return {};
}

} // namespace quorvel::launchagents
