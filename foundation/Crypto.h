#pragma once

// SHA-256 and the secure random source, over OpenSSL.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Result.h"

namespace quorvel::foundation {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);

// Incremental hashing for files and streams.
class Sha256 final
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    Sha256Digest finish();

private:
    struct State;
    State* m_state;
};

// Lower-case hexadecimal text of any bytes.
std::string hexEncode(std::span<const std::uint8_t> bytes);

// `count` bytes from the system's secure random source; fails with "random_unavailable".
Result<std::vector<std::uint8_t>> secureRandomBytes(std::size_t count);

} // namespace quorvel::foundation
