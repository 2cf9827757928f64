#pragma once

// Generic passwords with access lists: the stand-in for the system keychain.
//
// Items live in one private directory, $QUORVEL_KEYCHAIN_DIR when set (tests), else
// $XDG_DATA_HOME/quorvel/keychain/ (see foundation::userDataDirectory). It is created 0700 and
// must be a directory owned by us with no access for anyone else. Each item is one 0600 file
// named by the SHA-256 of (class, service, account), so an account text never becomes a path.
// A file holds the data, the accessibility, the access list and two timestamps.
//
// - Add is atomic: a complete temporary file is written and fsynced, then hard-linked to the
//   item's name; an existing item makes the link fail and the call return duplicateItem, so two
//   processes racing to create the same item cannot both succeed.
// - Update takes an exclusive flock on the directory's lock file (".update.lock", never
//   replaced), then writes a temporary file and renames it over the item. Readers never lock:
//   they see the old or the new file, never a mixture.
// - Copy and update are allowed only when the calling program's verified signature matches an
//   entry of the item's access list (authorizationFailed otherwise). Add needs no permission.
// - ".code-digests" keeps the digests of the programs' own executables (ownSigningInformation).
//
// Limits: the data is stored as it is (base64 in the file), so confidentiality against code of
// the same user rests on the file permissions; that code can also ptrace a trusted program.
//
// Threads: every member function may be called from any thread and from several processes at
// once; a Keychain holds no mutable state. The caller-identity function must be thread-safe.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/Result.h"
#include "platform/codesign/CodeSigning.h"
#include "platform/codesign/ExecutableHasher.h"
#include "platform/keychain/KeychainStatus.h"
#include "platform/keychain/TrustedApplication.h"

namespace quorvel::keychain {

// When an item may be read. Linux has no lock state to enforce it; it is recorded so that an
// item says what its creator asked for.
enum class Accessibility
{
    whenUnlocked,
    afterFirstUnlock,
    whenUnlockedThisDeviceOnly,
    afterFirstUnlockThisDeviceOnly,
};

struct GenericPassword
{
    std::string service;
    std::string account;
    std::string data;
    Accessibility accessibility = Accessibility::afterFirstUnlockThisDeviceOnly;
    KeychainAccess access;
};

struct KeychainOptions
{
    // Empty: Keychain::defaultDirectory().
    std::filesystem::path directory;
    // The verified identity of the program making the calls. Empty: the signature of this
    // process's running executable, checked through a pidfd on every call
    // (Keychain::ownSigningInformation).
    std::function<foundation::Result<codesign::SigningInformation>()> callerIdentity;
};

template <typename T> using KeychainResult = foundation::Result<T, KeychainStatus>;

class Keychain final
{
public:
    static constexpr std::string_view directoryVariable = "QUORVEL_KEYCHAIN_DIR";
    static constexpr std::size_t maximumDataBytes = 256 * 1024;

    static std::filesystem::path defaultDirectory();
    // The verified signature of this process's running executable, the check every copy and
    // update makes unless told otherwise. The executable is hashed in full the first time; its
    // digest is then kept, by file identity (device, inode, size, modification and change
    // times; a file changed in any way gets a new change time, which no process can set back),
    // in the file ".code-digests" of `directory`, so that a program checking itself at every
    // start does not read its hundred megabytes again each time. The file sits with the items,
    // under the same protection: whoever could write it could read the items themselves.
    static foundation::Result<codesign::SigningInformation>
    ownSigningInformation(const std::filesystem::path& directory);
    // That file of the keychain directory open at `directory` (which must stay open while the
    // store is used), as a store for codesign::ExecutableHasher: it keeps the newest eight
    // digests, and a file that is not a private regular file of ours holds none.
    static codesign::ExecutableHasher::DigestStore codeDigests(int directory);
    // Lower-case hexadecimal SHA-256 of the generic-password class, the service and the account.
    static std::string itemFileName(std::string_view service, std::string_view account);

    explicit Keychain(KeychainOptions options = {});

    const std::filesystem::path& directory() const { return m_directory; }

    // The item's data. itemNotFound, authorizationFailed, decodeError, notAvailable, ioError.
    KeychainResult<std::string> copyGenericPassword(std::string_view service,
                                                    std::string_view account) const;
    // Creates the item with its accessibility and access list. duplicateItem when it exists,
    // parameterError for data over maximumDataBytes or an empty access list.
    KeychainResult<void> addGenericPassword(const GenericPassword& item) const;
    // Replaces the data only; accessibility and access list stay as created. itemNotFound,
    // authorizationFailed, decodeError, parameterError, notAvailable, ioError.
    KeychainResult<void> updateGenericPassword(std::string_view service, std::string_view account,
                                               std::string_view data) const;

private:
    std::filesystem::path m_directory;
    std::function<foundation::Result<codesign::SigningInformation>()> m_callerIdentity;
};

} // namespace quorvel::keychain
