/*
 * Makes, loads and uses Ed25519 keys through OpenSSL's EVP calls, and converts raw keys and
 * signatures to and from base64. A private key is generated or loaded from a 32-byte seed; both
 * routes end in one constructor, which derives the public half and drops the key if that fails, so
 * each factory looks at the key again before handing it out. Signing and seed export work on that
 * held key, while verification builds its own key object from raw bytes on each call.
 */
#include "platform/codesign/Ed25519.h"

#include "foundation/Base64.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <utility>

namespace quorvel::codesign {
namespace {

using foundation::Error;
using foundation::Result;

struct KeyDeleter
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextDeleter
{
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using KeyPointer = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using ContextPointer = std::unique_ptr<EVP_MD_CTX, ContextDeleter>;

// An OpenSSL failure leaves reasons on a thread-local queue; left there, they would surface in
// some unrelated later caller's error.
Error openSslError(std::string code, std::string message)
{
    ERR_clear_error();
    return Error{std::move(code), std::move(message)};
}

// Refuses text that is not base64 or whose decoded length is not N, so a value is never padded or
// cut to fit. With N = 32, the 44 characters of an encoded key pass; the 88 of a 64-byte signature
// do not.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decodeFixed(std::string_view text)
{
    std::optional<std::vector<std::uint8_t>> bytes = foundation::base64Decode(text);
    if (!bytes || bytes->size() != N) {
        return std::nullopt;
    }
    std::array<std::uint8_t, N> fixed{};
    std::copy(bytes->begin(), bytes->end(), fixed.begin());
    return fixed;
}

} // namespace

SecretBytes::SecretBytes(std::size_t size) : m_bytes(size) {}

SecretBytes::~SecretBytes()
{
    wipe();
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : m_bytes(std::move(other.m_bytes))
{
    other.m_bytes.clear();
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept
{
    if (this != &other) {
        // The move below releases the old buffer without clearing it, so its bytes are overwritten
        // first.
        wipe();
        m_bytes = std::move(other.m_bytes);
        other.m_bytes.clear();
    }
    return *this;
}

void SecretBytes::wipe()
{
    if (!m_bytes.empty()) {
        // A plain memset just before the memory is freed may be optimised away; this call is not.
        OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
    }
}

struct Ed25519PrivateKey::State
{
    KeyPointer key;
};

// A constructor cannot return an error, so failure shows as a null key, which both factories test.
// The length goes in as the buffer size and comes back as the bytes written.
Ed25519PrivateKey::Ed25519PrivateKey(std::unique_ptr<State> state) : m_state(std::move(state))
{
    std::size_t length = m_publicKey.size();
    if (EVP_PKEY_get_raw_public_key(m_state->key.get(), m_publicKey.data(), &length) != 1 ||
        length != m_publicKey.size()) {
        // Only reachable with a broken OpenSSL; the key is unusable and signing will say so.
        ERR_clear_error();
        m_state->key.reset();
    }
}

// Defaulted here, where State is complete, because unique_ptr needs the full type to delete it. A
// moved-from key has a null m_state.
Ed25519PrivateKey::~Ed25519PrivateKey() = default;
Ed25519PrivateKey::Ed25519PrivateKey(Ed25519PrivateKey&&) noexcept = default;
Ed25519PrivateKey& Ed25519PrivateKey::operator=(Ed25519PrivateKey&&) noexcept = default;

Result<Ed25519PrivateKey> Ed25519PrivateKey::generate()
{
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (raw == nullptr) {
        return openSslError("key_unavailable", "An Ed25519 key could not be generated.");
    }
    auto state = std::make_unique<State>();
    state->key.reset(raw);
    Ed25519PrivateKey key(std::move(state));
    if (!key.m_state->key) {
        return Error{"key_unavailable", "An Ed25519 key could not be generated."};
    }
    return key;
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::fromSeed(std::span<const std::uint8_t> seed)
{
    if (seed.size() != ed25519SeedSize) {
        return Error{"key_invalid", "An Ed25519 private key has 32 bytes."};
    }
    EVP_PKEY* raw =
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    if (raw == nullptr) {
        return openSslError("key_invalid", "The Ed25519 private key could not be loaded.");
    }
    auto state = std::make_unique<State>();
    state->key.reset(raw);
    Ed25519PrivateKey key(std::move(state));
    if (!key.m_state->key) {
        return Error{"key_invalid", "The Ed25519 private key could not be loaded."};
    }
    return key;
}

Result<Ed25519Signature> Ed25519PrivateKey::sign(std::span<const std::uint8_t> message) const
{
    ContextPointer context(EVP_MD_CTX_new());
    Ed25519Signature signature{};
    std::size_t length = signature.size();
    // m_state is tested first, as it is null in a moved-from key. No digest is named because
    // Ed25519 hashes the message itself, and OpenSSL takes the whole message in one call.
    if (!m_state || !m_state->key || !context ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, m_state->key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) !=
            1 ||
        length != signature.size()) {
        return openSslError("signing_failed", "OpenSSL could not make an Ed25519 signature.");
    }
    return signature;
}

// Returns an empty buffer, not an error, when there is no key or OpenSSL cannot export it.
SecretBytes Ed25519PrivateKey::seed() const
{
    SecretBytes seed(ed25519SeedSize);
    std::size_t length = seed.size();
    if (!m_state || !m_state->key ||
        EVP_PKEY_get_raw_private_key(m_state->key.get(), seed.data(), &length) != 1 ||
        length != ed25519SeedSize) {
        ERR_clear_error();
        return SecretBytes();
    }
    return seed;
}

bool verifyEd25519(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                   const Ed25519Signature& signature)
{
    KeyPointer publicKey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    ContextPointer context(EVP_MD_CTX_new());
    // Both calls must return exactly 1: OpenSSL may report failure with a negative value, which a
    // plain truth test would take as success.
    const bool valid =
        publicKey && context &&
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, publicKey.get()) == 1 &&
        EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                         message.size()) == 1;
    // A refused signature also queues a reason.
    ERR_clear_error();
    return valid;
}

std::string encodeKey(std::span<const std::uint8_t> bytes)
{
    return foundation::base64Encode(bytes);
}

std::optional<Ed25519PublicKey> decodePublicKey(std::string_view base64)
{
    return decodeFixed<32>(base64);
}

std::optional<Ed25519Signature> decodeSignature(std::string_view base64)
{
    return decodeFixed<64>(base64);
}

} // namespace quorvel::codesign
