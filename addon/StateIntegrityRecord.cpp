#include "addon/StateIntegrityRecord.h"

#include "foundation/Base64.h"
#include "foundation/Crypto.h"
#include "foundation/Json.h"

#include <boost/json/object.hpp>

#include <system_error>
#include <vector>

namespace quorvel::addon {
namespace {

foundation::Error error(std::string_view code, std::string_view message)
{
    return foundation::Error{std::string(code), std::string(message)};
}

foundation::Error statusError(keychain::KeychainStatus status)
{
    return foundation::Error{"keychain_status_" + std::to_string(-status.code()),
                             status.description()};
}

std::filesystem::path runningExecutable()
{
    std::error_code ignored;
    return std::filesystem::read_symlink("/proc/self/exe", ignored);
}

foundation::Result<std::string> encodeRecord(std::string_view key, bool initialized)
{
    return foundation::writeJson(boost::json::object{
        {"key", key}, {"initialized", initialized}, {"acl_version", stateIntegrityAclVersion}});
}

// A stored record is accepted when it is an object with a string "key", an "initialized" that
// is a boolean or a number, and "acl_version" equal to 2.
foundation::Result<StateIntegrityMaterial> decodeRecord(std::string_view bytes)
{
    auto parsed = foundation::parseJson(bytes);
    if (!parsed) {
        return parsed.error();
    }
    const auto* object = parsed->if_object();
    const auto* key = object ? object->if_contains("key") : nullptr;
    const auto* initialized = object ? object->if_contains("initialized") : nullptr;
    const auto* version = object ? object->if_contains("acl_version") : nullptr;
    const auto versionNumber = version ? foundation::jsonNumber(*version) : std::nullopt;
    if (!key || !key->is_string() || !initialized ||
        !(initialized->is_bool() || foundation::jsonNumber(*initialized)) ||
        versionNumber != double(stateIntegrityAclVersion)) {
        return error("state_integrity_record_unsupported", unsupportedRecordText);
    }
    return StateIntegrityMaterial{
        .key = std::string(key->get_string()),
        .initialized = initialized->is_bool() ? initialized->get_bool()
                                              : *foundation::jsonNumber(*initialized) != 0.0};
}

} // namespace

StateIntegrityRecord::StateIntegrityRecord(StateIntegrityOptions options)
    : m_keychain(std::move(options.keychain)),
      m_executable(options.executable.empty() ? runningExecutable() : std::move(options.executable))
{}

std::optional<std::filesystem::path>
StateIntegrityRecord::contentsDirectory(const std::filesystem::path& executable)
{
    std::filesystem::path path = executable.parent_path();
    while (path.native().size() >= 2) {
        if (path.filename() == "Contents") {
            return path;
        }
        path = path.parent_path();
    }
    return std::nullopt;
}

foundation::Result<keychain::KeychainAccess> StateIntegrityRecord::access() const
{
    const auto contents = contentsDirectory(m_executable);
    if (!contents) {
        return error("state_integrity_application_not_found", applicationNotFoundText);
    }
    std::vector<keychain::TrustedApplication> trusted;
    for (const char* relative : {"MacOS/Quorvel", "MacOS/quorvel-cli", "Helpers/quorvel-core"}) {
        auto application = keychain::TrustedApplication::fromPath(*contents / relative);
        if (!application) {
            return error("state_integrity_executables_unbound", unboundExecutablesText);
        }
        trusted.push_back(std::move(*application));
    }
    auto access =
        keychain::KeychainAccess::create(std::string(stateIntegrityAccessDescription), trusted);
    if (!access) {
        return error("state_integrity_access_failed", accessListFailedText);
    }
    return std::move(*access);
}

foundation::Result<StateIntegrityMaterial> StateIntegrityRecord::read(std::string_view dataHome,
                                                                      bool create) const
{
    // Built before the lookup even when nothing will be created: a program outside the app
    // bundle, or a bundle missing one of its programs, gets no key at all.
    auto access = this->access();
    if (!access) {
        return access.error();
    }
    auto stored = m_keychain.copyGenericPassword(stateIntegrityKeychainService, dataHome);
    if (stored) {
        return decodeRecord(*stored);
    }
    if (stored.error().code() != keychain::KeychainStatus::itemNotFound || !create) {
        return statusError(stored.error());
    }
    auto random = foundation::secureRandomBytes(32);
    if (!random) {
        return random.error();
    }
    const std::string key = foundation::base64Encode(*random);
    auto encoded = encodeRecord(key, false);
    if (!encoded) {
        return encoded.error();
    }
    auto added = m_keychain.addGenericPassword(keychain::GenericPassword{
        .service = std::string(stateIntegrityKeychainService),
        .account = std::string(dataHome),
        .data = std::move(*encoded),
        .accessibility = keychain::Accessibility::afterFirstUnlockThisDeviceOnly,
        .access = std::move(*access)});
    if (added) {
        return StateIntegrityMaterial{.key = key, .initialized = false};
    }
    if (added.error().code() == keychain::KeychainStatus::duplicateItem) {
        // Another process created it meanwhile: its key is the one everybody uses.
        return read(dataHome, false);
    }
    return statusError(added.error());
}

foundation::Result<StateIntegrityMaterial>
StateIntegrityRecord::load(std::string_view dataHome) const
{
    return read(dataHome, true);
}

foundation::Result<void> StateIntegrityRecord::markInitialized(std::string_view dataHome) const
{
    auto material = read(dataHome, false);
    if (!material) {
        return material.error();
    }
    auto encoded = encodeRecord(material->key, true);
    if (!encoded) {
        return error("state_integrity_encode_failed",
                     encoded.error().message.empty() ? encodeFailedText : encoded.error().message);
    }
    if (!m_keychain.updateGenericPassword(stateIntegrityKeychainService, dataHome, *encoded)) {
        return error("state_integrity_mark_failed", markFailedText);
    }
    return {};
}

} // namespace quorvel::addon
