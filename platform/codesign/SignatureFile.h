#pragma once

// The sidecar code signature "<executable>.qsig".
//
// The file is a JSON object {"payload": TEXT, "signature": BASE64}. TEXT is itself a JSON
// document, and the signature covers its exact bytes, so nothing depends on how a JSON writer
// lays out a document:
//     {"format_version":1, "identifier":…, "executable_sha256": 64 lower-case hex digits,
//      "info": {KEY: VALUE, …}                                  (optional)
//      "certificate": {"subject_ou":…, "public_key":…, "anchor_signature":…}}   (optional)
// With a certificate, "signature" is the leaf key's Ed25519 signature; without one the file is an
// ad-hoc signature and has no "signature" member: it names the code and pins its bytes, and
// anyone who can write the directory could have written it.
//
// Readers refuse members they do not know, at both levels: a signature that says something we
// cannot read is not half-trusted.

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/Crypto.h"
#include "foundation/Result.h"
#include "platform/codesign/CodeSigning.h"
#include "platform/codesign/Ed25519.h"
#include "platform/codesign/KeyFiles.h"

namespace quorvel::codesign {

inline constexpr std::string_view signatureFileSuffix = ".qsig";
// Real signatures are well under 2 KiB; anything larger is refused before it is read.
inline constexpr std::size_t signatureFileMaximumSize = 64 * 1024;
inline constexpr std::size_t signatureInfoMaximumCount = 32;

// 1 to 255 characters, each a letter, digit, ".", "-" or "_" (reverse-DNS names).
bool isValidSigningIdentifier(std::string_view identifier);
// Info keys have the form of signing identifiers, at most 128 characters.
bool isValidInfoKey(std::string_view key);
// 1 to 1024 bytes of UTF-8 without control characters.
bool isValidInfoValue(std::string_view value);
// A digest written as exactly 64 lower-case hexadecimal digits (as foundation::hexEncode writes
// it, and as "executable_sha256" holds it).
std::optional<foundation::Sha256Digest> decodeDigest(std::string_view hex);

// The signature file's text for an executable with the given digest; ad hoc when leaf is null
// (a non-owning, nullable pointer). Fails with "identifier_invalid", "info_invalid" or
// "signing_failed".
foundation::Result<std::string> createSignatureFile(std::string_view identifier,
                                                    const foundation::Sha256Digest& executableHash,
                                                    const std::map<std::string, std::string>& info,
                                                    const SigningLeaf* leaf);

// Reads and verifies a signature file's text against the given anchors. The result's
// executableHash is the digest the signature states (the caller compares it with the real
// executable) and its executablePath is empty. Fails with "signature_invalid".
foundation::Result<SigningInformation> readSignatureFile(std::string_view bytes,
                                                         std::span<const Ed25519PublicKey> anchors);

} // namespace quorvel::codesign
