#pragma once

// Access lists of keychain items.
//
// A trusted application is recorded by the identity of its verified signature (signing
// identifier, team identifier, whether its leaf chains to the anchor compiled into this
// program), never by its path alone: a rebuilt program with the same identity keeps access,
// while another program put at the same path does not get it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Result.h"
#include "platform/codesign/CodeSigning.h"

namespace quorvel::keychain {

struct TrustedApplication
{
    // Where the executable was when the list was made; recorded for people, not checked.
    std::filesystem::path path;
    std::string identifier;
    std::optional<std::string> teamIdentifier;
    bool hasTrustedAnchor = false;

    // From the verified signature beside the executable on disk, as it states it
    // (codesign::statedSigningInformation): the executable's bytes are not read, since what is
    // recorded is an identity only a signature of ours can carry, and every caller that claims
    // it is checked in full, the code it runs included. (Hashing each program of an app bundle
    // whenever a list naming them is made cost the core hundreds of megabytes read at every
    // start.) Fails with the codes of codesign::staticSigningInformation ("code_unavailable" for
    // a missing or unreadable file, "signature_missing", "signature_invalid").
    static foundation::Result<TrustedApplication> fromPath(const std::filesystem::path& executable);

    // True when the caller's verified signature has exactly this identity.
    bool isSatisfiedBy(const codesign::SigningInformation& caller) const;

    friend bool operator==(const TrustedApplication&, const TrustedApplication&) = default;
};

struct KeychainAccess
{
    std::string description;
    std::vector<TrustedApplication> trustedApplications;

    // Fails with "access_invalid" when the description is empty or no application is trusted
    // (nothing could ever read such an item: there is no one to ask for permission).
    static foundation::Result<KeychainAccess>
    create(std::string description, std::vector<TrustedApplication> trustedApplications);

    bool isSatisfiedBy(const codesign::SigningInformation& caller) const;

    friend bool operator==(const KeychainAccess&, const KeychainAccess&) = default;
};

} // namespace quorvel::keychain
