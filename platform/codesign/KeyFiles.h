#pragma once

// The two private-key files of code signing, both JSON, both written by the signing tool with
// mode 0600:
//   anchor key   {"format_version":1,"kind":"quorvel-anchor-key","private_key":…,"public_key":…}
//   signing leaf {"format_version":1,"kind":"quorvel-signing-leaf","subject_ou":…,
//                 "public_key":…,"anchor_signature":…,"private_key":…}
// Keys and signatures are standard base64 of their raw bytes. The texts returned hold private
// keys: callers keep them out of logs and wipe them when done (SecretText).
//
// Error codes: "key_file_invalid" (not such a file, or a key that does not match its public
// half), "signing_failed".

#include <string>
#include <string_view>

#include "foundation/Result.h"
#include "platform/codesign/Ed25519.h"
#include "platform/codesign/LeafCertificate.h"

namespace quorvel::codesign {

// A string holding private-key material; wiped when it goes away.
class SecretText final
{
public:
    SecretText() = default;
    explicit SecretText(std::string text) : m_text(std::move(text)) {}
    ~SecretText();
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(SecretText&& other) noexcept;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;

    std::string_view view() const { return m_text; }
    std::string& text() { return m_text; }

private:
    void wipe();
    std::string m_text;
};

struct SigningLeaf
{
    LeafCertificate certificate;
    Ed25519PrivateKey key;
};

SecretText writeAnchorKeyFile(const Ed25519PrivateKey& anchor);
foundation::Result<Ed25519PrivateKey> readAnchorKeyFile(std::string_view text);

SecretText writeSigningLeafFile(const SigningLeaf& leaf);
// The leaf's private key must belong to its certificate. Whether the certificate was issued by
// a trusted anchor is not this reader's business; verifiers decide that.
foundation::Result<SigningLeaf> readSigningLeafFile(std::string_view text);

// Issues a leaf certificate for a fresh leaf key; fails with "team_identifier_invalid",
// "key_unavailable" or "signing_failed".
foundation::Result<SigningLeaf> issueSigningLeaf(const Ed25519PrivateKey& anchor,
                                                 std::string subjectOU);

} // namespace quorvel::codesign
