/*
 * Makes a UUID by drawing 16 random bytes, fixing the version and variant bits and writing them as
 * hyphenated hex; a separate check tests only the shape of a text, not those bits.
 */
#include "foundation/Uuid.h"

#include "foundation/Crypto.h"

#include <cstddef>
#include <cstdint>

namespace quorvel::foundation {
namespace {

constexpr std::size_t kUuidTextLength = 36;

bool isHyphenPosition(std::size_t index)
{
    return index == 8 || index == 13 || index == 18 || index == 23;
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

Result<std::string> randomUuid()
{
    auto random = secureRandomBytes(16);
    if (!random) {
        return random.error();
    }
    std::vector<std::uint8_t>& bytes = random.value();
    // Only the upper bits are forced, so 0xFF becomes 0x4F here and 0xBF below.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant

    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(kUuidTextLength);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The length of the text so far is the next index. Hyphens fall between whole bytes: one
        // goes in at 8, and four digits later at 13.
        if (isHyphenPosition(text.size())) {
            text.push_back('-');
        }
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

bool isUuidText(std::string_view text)
{
    if (text.size() != kUuidTextLength) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isHyphenPosition(i) ? text[i] != '-' : !isHexDigit(text[i])) {
            return false;
        }
    }
    return true;
}

} // namespace quorvel::foundation
