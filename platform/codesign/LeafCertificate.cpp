/*
 * Issues and checks leaf certificates by signing and verifying one text that binds a team
 * identifier to a leaf public key. issue and isIssuedBy both build that text through signedBytes,
 * so a change to its layout makes certificates issued before it fail verification. Both also check
 * the identifier before they build the text, and signedBytes relies on that because it checks
 * nothing itself.
 */
#include "platform/codesign/LeafCertificate.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace quorvel::codesign {
namespace {

std::span<const std::uint8_t> asBytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace

bool isValidTeamIdentifier(std::string_view text)
{
    // The ranges are spelled out so that the locale has no say: "ABCDE12345" passes, "abcde12345"
    // does not.
    return text.size() == 10 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

foundation::Result<LeafCertificate> LeafCertificate::issue(const Ed25519PrivateKey& anchor,
                                                           std::string subjectOU,
                                                           const Ed25519PublicKey& leafKey)
{
    if (!isValidTeamIdentifier(subjectOU)) {
        return foundation::Error{"team_identifier_invalid",
                                 "A team identifier is 10 characters, each A-Z or 0-9."};
    }
    const std::string message = signedBytes(subjectOU, leafKey);
    foundation::Result<Ed25519Signature> signature = anchor.sign(asBytes(message));
    if (!signature) {
        return signature.error();
    }
    return LeafCertificate{std::move(subjectOU), leafKey, *signature};
}

std::string LeafCertificate::signedBytes(std::string_view subjectOU,
                                         const Ed25519PublicKey& leafKey)
{
    // Newline-separated fields cannot run into each other: the OU is checked to hold no
    // newline, and base64 has none.
    std::string bytes = "quorvel-codesign leaf certificate v1\nsubject_ou=";
    bytes += subjectOU;
    bytes += "\npublic_key=";
    bytes += encodeKey(leafKey);
    bytes += '\n';
    return bytes;
}

bool LeafCertificate::isIssuedBy(const Ed25519PublicKey& anchor) const
{
    // The members are public, so a certificate can be filled in without issue; the identifier is
    // therefore checked again here.
    return isValidTeamIdentifier(subjectOU) &&
           verifyEd25519(anchor, asBytes(signedBytes(subjectOU, publicKey)), anchorSignature);
}

bool LeafCertificate::isIssuedByAnyOf(std::span<const Ed25519PublicKey> anchors) const
{
    // With no anchors the answer is false.
    return std::any_of(anchors.begin(), anchors.end(),
                       [this](const Ed25519PublicKey& anchor) { return isIssuedBy(anchor); });
}

} // namespace quorvel::codesign
