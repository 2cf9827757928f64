/*
 * Converts bytes to Base64 text and back, in the standard alphabet with '=' padding and in the URL
 * alphabet without it. Both encoders run through one routine that takes the alphabet and the
 * padding as parameters. Each decoder first checks the length, and the standard one strips the
 * padding, before a shared routine turns digits into bytes; that routine relies on the length
 * check. Refused text gives nullopt, and the lookup tables are built at compile time.
 */
#include "foundation/Base64.h"

#include <array>

// Decoding is strict so that every byte string has exactly one accepted text: a signature or
// token compared in encoded form cannot be varied by padding, unused bits or white space.

namespace quorvel::foundation {
namespace {

constexpr char kStandardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Digit values end at 63, so this marker cannot be mistaken for one.
constexpr std::uint8_t kInvalid = 0xFF;

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable makeDecodeTable(const char* alphabet)
{
    DecodeTable table{};
    table.fill(kInvalid);
    for (std::uint8_t value = 0; value < 64; ++value) {
        // The cast keeps the index within 0 to 255 where char is signed; decodeDigits does the
        // same for bytes above 127.
        table[static_cast<unsigned char>(alphabet[value])] = value;
    }
    return table;
}

constexpr DecodeTable kStandardTable = makeDecodeTable(kStandardAlphabet);
constexpr DecodeTable kUrlTable = makeDecodeTable(kUrlAlphabet);

enum class Padding
{
    Padded,
    Unpadded,
};

std::string encode(std::span<const std::uint8_t> bytes, const char* alphabet, Padding padding)
{
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Three bytes become four digits of six bits: "Man" is 0x4D616E, which splits into 19, 22, 5
    // and 46, giving "TWFu".
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        text.push_back(alphabet[(group >> 18) & 0x3F]);
        text.push_back(alphabet[(group >> 12) & 0x3F]);
        text.push_back(alphabet[(group >> 6) & 0x3F]);
        text.push_back(alphabet[group & 0x3F]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 0) {
        return text;
    }
    // Absent bytes stay zero, so the unused low bits of the last digit are zero, as decodeDigits
    // demands.
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) {
        group |= std::uint32_t{bytes[i + 1]} << 8;
    }
    text.push_back(alphabet[(group >> 18) & 0x3F]);
    text.push_back(alphabet[(group >> 12) & 0x3F]);
    if (rest == 2) {
        text.push_back(alphabet[(group >> 6) & 0x3F]);
    }
    if (padding == Padding::Padded) {
        // One leftover byte gets two '=' and two leftover bytes get one.
        text.append(3 - rest, '=');
    }
    return text;
}

// `text` holds only alphabet characters, its length not 1 modulo 4.
std::optional<std::vector<std::uint8_t>> decodeDigits(std::string_view text,
                                                      const DecodeTable& table)
{
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t group = 0;
    std::size_t digits = 0;
    for (const char c : text) {
        const std::uint8_t value = table[static_cast<unsigned char>(c)];
        if (value == kInvalid) {
            return std::nullopt;
        }
        group = (group << 6) | value;
        if (++digits == 4) {
            bytes.push_back(static_cast<std::uint8_t>(group >> 16));
            bytes.push_back(static_cast<std::uint8_t>(group >> 8));
            bytes.push_back(static_cast<std::uint8_t>(group));
            group = 0;
            digits = 0;
        }
    }
    // Two digits hold 12 bits, of which four are unused: "QQ" gives 0x410 and decodes to 0x41,
    // while "QR" gives 0x411 and is refused. Three digits leave two bits unused. Empty text
    // reaches the end and yields an empty vector, not nullopt.
    if (digits == 2) {
        if ((group & 0x0F) != 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>(group >> 4));
    } else if (digits == 3) {
        if ((group & 0x03) != 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>(group >> 10));
        bytes.push_back(static_cast<std::uint8_t>(group >> 2));
    }
    return bytes;
}

} // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes)
{
    return encode(bytes, kStandardAlphabet, Padding::Padded);
}

std::string base64Encode(std::string_view bytes)
{
    return base64Encode(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text)
{
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    // At most two '=' are removed from a multiple of four, so the remaining length modulo 4 is 0,
    // 3 or 2, never 1.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    // Any '=' left (a third one, or one inside the text) fails the alphabet check.
    return decodeDigits(text.substr(0, text.size() - padding), kStandardTable);
}

std::string base64UrlEncodeUnpadded(std::span<const std::uint8_t> bytes)
{
    return encode(bytes, kUrlAlphabet, Padding::Unpadded);
}

std::optional<std::vector<std::uint8_t>> base64UrlDecodeUnpadded(std::string_view text)
{
    // A single leftover digit carries six bits, too few for a byte.
    if (text.size() % 4 == 1) {
        return std::nullopt;
    }
    return decodeDigits(text, kUrlTable);
}

} // namespace quorvel::foundation
