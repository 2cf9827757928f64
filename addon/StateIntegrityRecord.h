#pragma once

// The state-integrity record of a data home: one keychain generic password per data home
// (service "app.quorvel.state-integrity", account = the data-home text exactly as given) whose
// data is the JSON record {"key": 32 random bytes in padded base64, "initialized": bool,
// "acl_version": 2}. It is created on first load with an access list that trusts exactly the
// three signed executables of the app that contains the running program (Contents/MacOS/
// Quorvel, Contents/MacOS/quorvel-cli, Contents/Helpers/quorvel-core), and its key never
// changes. A record of another shape or "acl_version" is refused and left as it is.
//
// Errors carry, as their message, the sentence JavaScript receives.
//
// Threads: a StateIntegrityRecord holds no mutable state; its calls may run on any thread and
// in several processes at once (two processes creating the same record both end up with the
// key of whichever created it first). The calls block on file I/O and signature checks.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Result.h"
#include "platform/keychain/Keychain.h"

namespace quorvel::addon {

inline constexpr std::string_view stateIntegrityKeychainService = "app.quorvel.state-integrity";
inline constexpr std::string_view stateIntegrityAccessDescription = "Quorvel state integrity";
inline constexpr int stateIntegrityAclVersion = 2;
inline constexpr std::size_t maximumDataHomeBytes = 4096;

inline constexpr std::string_view dataHomeRequiredText = "A Quorvel data-home path is required.";
inline constexpr std::string_view applicationNotFoundText =
    "Could not locate the containing Quorvel application.";
inline constexpr std::string_view unboundExecutablesText =
    "Could not bind the Quorvel state-integrity key to every required signed executable.";
inline constexpr std::string_view accessListFailedText =
    "Could not create the Quorvel state-integrity Keychain ACL.";
inline constexpr std::string_view unsupportedRecordText =
    "The Quorvel state-integrity Keychain record is unsupported. This build does not migrate "
    "pre-standalone-core records.";
inline constexpr std::string_view loadFailedText = "Could not load the state-integrity key.";
inline constexpr std::string_view encodeFailedText = "Could not encode the state-integrity record.";
inline constexpr std::string_view markFailedText =
    "Could not mark Quorvel state-integrity initialization complete.";

struct StateIntegrityMaterial
{
    std::string key;
    bool initialized = false;
};

struct StateIntegrityOptions
{
    // Where the items live and who is asking; see Keychain.h.
    keychain::KeychainOptions keychain;
    // The running program's executable; empty: /proc/self/exe.
    std::filesystem::path executable;
};

class StateIntegrityRecord final
{
public:
    explicit StateIntegrityRecord(StateIntegrityOptions options = {});

    // The record, created when the data home has none.
    foundation::Result<StateIntegrityMaterial> load(std::string_view dataHome) const;
    // Sets "initialized" in an existing record; never creates one.
    foundation::Result<void> markInitialized(std::string_view dataHome) const;

    // The nearest ancestor directory named "Contents" of the directory holding the executable.
    static std::optional<std::filesystem::path>
    contentsDirectory(const std::filesystem::path& executable);

private:
    foundation::Result<keychain::KeychainAccess> access() const;
    foundation::Result<StateIntegrityMaterial> read(std::string_view dataHome, bool create) const;

    keychain::Keychain m_keychain;
    std::filesystem::path m_executable;
};

} // namespace quorvel::addon
