#pragma once

// Base64 (RFC 4648 section 4, padded) and base64url (section 5, without padding).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::foundation {

std::string base64Encode(std::span<const std::uint8_t> bytes);
std::string base64Encode(std::string_view bytes);

// Strict: padded to a multiple of four, only the standard alphabet, no white space, zero
// unused bits. Anything else gives nothing.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

std::string base64UrlEncodeUnpadded(std::span<const std::uint8_t> bytes);

// Strict: URL alphabet, no padding, a length that is not 1 modulo 4, zero unused bits.
std::optional<std::vector<std::uint8_t>> base64UrlDecodeUnpadded(std::string_view text);

} // namespace quorvel::foundation
