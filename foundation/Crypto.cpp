#include "foundation/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace quorvel::foundation {
namespace {

// SHA-256 has no failure to report: if OpenSSL cannot compute it, the installation is broken
// and carrying on with a made-up digest would be worse than stopping.
[[noreturn]] void digestUnavailable()
{
    std::fputs("quorvel: OpenSSL could not compute SHA-256\n", stderr);
    std::abort();
}

std::span<const std::uint8_t> asBytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Handler threads may still hash or verify a peer while the program (or the host of a loaded
// module) runs its exit handlers; OpenSSL's own exit-time cleanup would free its tables under
// them. Only the first initialisation decides, so this runs when the code is loaded.
[[maybe_unused]] const bool openSslKeptUntilExit =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

} // namespace

struct Sha256::State
{
    EVP_MD_CTX* context = nullptr;
};

Sha256Digest sha256(std::span<const std::uint8_t> bytes)
{
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
            1 ||
        length != digest.size()) {
        digestUnavailable();
    }
    return digest;
}

Sha256Digest sha256(std::string_view bytes)
{
    return sha256(asBytes(bytes));
}

Sha256::Sha256() : m_state(new State)
{
    m_state->context = EVP_MD_CTX_new();
    if (m_state->context == nullptr ||
        EVP_DigestInit_ex(m_state->context, EVP_sha256(), nullptr) != 1) {
        digestUnavailable();
    }
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(m_state->context);
    delete m_state;
}

void Sha256::update(std::span<const std::uint8_t> bytes)
{
    if (bytes.empty()) {
        return;
    }
    if (EVP_DigestUpdate(m_state->context, bytes.data(), bytes.size()) != 1) {
        digestUnavailable();
    }
}

void Sha256::update(std::string_view bytes)
{
    update(asBytes(bytes));
}

// Starting over afterwards lets one object hash a series of files.
Sha256Digest Sha256::finish()
{
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_state->context, digest.data(), &length) != 1 ||
        length != digest.size() ||
        EVP_DigestInit_ex(m_state->context, EVP_sha256(), nullptr) != 1) {
        digestUnavailable();
    }
    return digest;
}

std::string hexEncode(std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

Result<std::vector<std::uint8_t>> secureRandomBytes(std::size_t count)
{
    // RAND_bytes takes an int.
    constexpr std::size_t chunk = std::size_t{1} << 20;
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t offset = 0; offset < count; offset += chunk) {
        const std::size_t length = std::min(chunk, count - offset);
        if (RAND_bytes(bytes.data() + offset, static_cast<int>(length)) != 1) {
            // Left on the queue, the reason would surface in an unrelated caller's error.
            ERR_clear_error();
            return Error{"random_unavailable", "The system's secure random source failed."};
        }
    }
    return bytes;
}

} // namespace quorvel::foundation
