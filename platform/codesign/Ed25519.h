#pragma once

// Ed25519 keys and signatures (OpenSSL): anchors sign leaf certificates, leaves sign code
// signatures. Private keys are handled only by the signing tool and by tests; the programs that
// check signatures only ever hold public keys.
//
// Thread safety: values; a const key may be used from several threads at once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Result.h"

namespace quorvel::codesign {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

inline constexpr std::size_t ed25519SeedSize = 32;

// Bytes that are wiped when they go away, for private-key material on its way to or from a file.
class SecretBytes final
{
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size);
    ~SecretBytes();
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    std::uint8_t* data() { return m_bytes.data(); }
    const std::uint8_t* data() const { return m_bytes.data(); }
    std::size_t size() const { return m_bytes.size(); }
    std::span<const std::uint8_t> bytes() const { return m_bytes; }

private:
    void wipe();
    std::vector<std::uint8_t> m_bytes;
};

class Ed25519PrivateKey final
{
public:
    // Fails with "key_unavailable" when the random source or OpenSSL fails.
    static foundation::Result<Ed25519PrivateKey> generate();
    // The 32-byte seed form of RFC 8032; fails with "key_invalid" for any other size.
    static foundation::Result<Ed25519PrivateKey> fromSeed(std::span<const std::uint8_t> seed);

    const Ed25519PublicKey& publicKey() const { return m_publicKey; }
    // Fails with "signing_failed" only when OpenSSL itself fails.
    foundation::Result<Ed25519Signature> sign(std::span<const std::uint8_t> message) const;
    SecretBytes seed() const;

    ~Ed25519PrivateKey();
    Ed25519PrivateKey(Ed25519PrivateKey&&) noexcept;
    Ed25519PrivateKey& operator=(Ed25519PrivateKey&&) noexcept;
    Ed25519PrivateKey(const Ed25519PrivateKey&) = delete;
    Ed25519PrivateKey& operator=(const Ed25519PrivateKey&) = delete;

private:
    struct State;
    explicit Ed25519PrivateKey(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
    Ed25519PublicKey m_publicKey{};
};

bool verifyEd25519(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                   const Ed25519Signature& signature);

// Standard padded base64 of the raw key or signature bytes, the form every file uses.
std::string encodeKey(std::span<const std::uint8_t> bytes);
std::optional<Ed25519PublicKey> decodePublicKey(std::string_view base64);
std::optional<Ed25519Signature> decodeSignature(std::string_view base64);

} // namespace quorvel::codesign
