#pragma once

// The leaf certificate of a code signature: a team identifier (the subject OU) and the leaf's
// public key, signed by an anchor key. A signature whose leaf verifies against an anchor compiled
// into the checking program satisfies "anchor apple generic".

#include <span>
#include <string>
#include <string_view>

#include "foundation/Result.h"
#include "platform/codesign/Ed25519.h"

namespace quorvel::codesign {

// Exactly 10 characters, each A–Z or 0–9: the form of a code-signing team identifier.
bool isValidTeamIdentifier(std::string_view text);

struct LeafCertificate
{
    std::string subjectOU;
    Ed25519PublicKey publicKey{};
    Ed25519Signature anchorSignature{};

    // Fails with "team_identifier_invalid" or "signing_failed".
    static foundation::Result<LeafCertificate>
    issue(const Ed25519PrivateKey& anchor, std::string subjectOU, const Ed25519PublicKey& leafKey);

    // The bytes the anchor signs. They name their purpose so that a signature made for a leaf
    // can never pass as the signature of a code signature file, or the other way round.
    static std::string signedBytes(std::string_view subjectOU, const Ed25519PublicKey& leafKey);

    bool isIssuedBy(const Ed25519PublicKey& anchor) const;
    bool isIssuedByAnyOf(std::span<const Ed25519PublicKey> anchors) const;
};

} // namespace quorvel::codesign
