/*
 * Pins down the Base64 functions in both alphabets, padded standard and unpadded URL. One table of
 * known pairs drives encoding and decoding alike, and a round trip covers many more lengths. The
 * two rejection tests then require strict decoding: each text differs from an accepted form in a
 * small way and must yield no value. The traces name the failing row, since the checks sit in
 * loops.
 */
#include "foundation/Base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace std::string_view_literals;
using namespace quorvel::foundation;

namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text)
{
    return {text.begin(), text.end()};
}

// RFC 4648 section 10, plus bytes whose digits differ between the two alphabets.
struct Vector
{
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string_view standard;
    std::string_view url;
};

std::vector<Vector> vectors()
{
    // The row for digits 62 and 63 splits FB FF BF into the six-bit groups 62, 63, 62, 63, so
    // every digit differs between the alphabets.
    return {
        {"empty", {}, ""sv, ""sv},
        {"f", bytesOf("f"), "Zg=="sv, "Zg"sv},
        {"fo", bytesOf("fo"), "Zm8="sv, "Zm8"sv},
        {"foo", bytesOf("foo"), "Zm9v"sv, "Zm9v"sv},
        {"foob", bytesOf("foob"), "Zm9vYg=="sv, "Zm9vYg"sv},
        {"fooba", bytesOf("fooba"), "Zm9vYmE="sv, "Zm9vYmE"sv},
        {"foobar", bytesOf("foobar"), "Zm9vYmFy"sv, "Zm9vYmFy"sv},
        {"digits 62 and 63", {0xFB, 0xFF, 0xBF}, "+/+/"sv, "-_-_"sv},
        {"zero bytes", {0x00, 0x00}, "AAA="sv, "AAA"sv},
        {"high bytes, one left over", {0xFF, 0xFF, 0xFF, 0xFF}, "/////w=="sv, "_____w"sv},
    };
}

TEST(Base64, EncodesKnownVectors)
{
    for (const Vector& row : vectors()) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(base64Encode(row.bytes), row.standard);
        EXPECT_EQ(base64UrlEncodeUnpadded(row.bytes), row.url);
        // The same bytes go through the text overload too, which must agree with the byte one,
        // zero bytes included.
        const std::string asText(row.bytes.begin(), row.bytes.end());
        EXPECT_EQ(base64Encode(std::string_view(asText)), row.standard);
    }
}

TEST(Base64, DecodesKnownVectors)
{
    for (const Vector& row : vectors()) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(base64Decode(row.standard), row.bytes);
        EXPECT_EQ(base64UrlDecodeUnpadded(row.url), row.bytes);
    }
}

TEST(Base64, RoundTripsEveryByteAndLength)
{
    std::vector<std::uint8_t> all;
    for (int value = 0; value < 256; ++value) {
        all.push_back(static_cast<std::uint8_t>(value));
    }
    // The step grows with the length: every length up to 16, then 18, 20 and so on to 32, then 35.
    // All three remainders modulo three are met early, and the longer inputs stay few.
    for (std::size_t length = 0; length <= all.size(); length += 1 + length / 16) {
        SCOPED_TRACE(length);
        const std::vector<std::uint8_t> bytes(all.begin(), all.begin() + length);
        EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes);
        EXPECT_EQ(base64UrlDecodeUnpadded(base64UrlEncodeUnpadded(bytes)), bytes);
    }
}

TEST(Base64, RejectsLooseStandardText)
{
    struct Row
    {
        const char* name;
        std::string_view text;
    };
    // The unused-bits rows would decode to the right bytes if leftover bits were ignored: "Zg=="
    // is "f", and "Zh==" differs only in a bit that belongs to no byte. The sv suffix keeps the
    // NUL row at four characters, where a plain C string would end early.
    const Row rows[] = {
        {"missing padding", "Zg"sv},
        {"short padding", "Zg="sv},
        {"three padding characters", "Z==="sv},
        {"only padding", "===="sv},
        {"padding quad after data", "Zm9v===="sv},
        {"padding inside", "Zg==Zm9v"sv},
        {"padding before a digit", "Zg=a"sv},
        {"unused bits, one byte", "Zh=="sv},
        {"unused bits, two bytes", "Zm9="sv},
        {"url digit minus", "Zm9-"sv},
        {"url digit underscore", "Zm9_"sv},
        {"punctuation", "Zm9!"sv},
        {"trailing newline", "Zm9v\n"sv},
        {"leading space", " Zm9v"sv},
        {"inner space", "Zm 9v"sv},
        {"line break between quads", "Zm9v\r\nYmFy"sv},
        {"nul", "Zm9\0"sv},
        {"non-ascii byte", "Zm9\xC3"sv},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(base64Decode(row.text).has_value());
    }
}

TEST(Base64, RejectsLooseUrlText)
{
    struct Row
    {
        const char* name;
        std::string_view text;
    };
    // A length of one modulo four can't be valid, because the last digit brings six bits and a
    // byte needs eight.
    const Row rows[] = {
        {"padded", "Zg=="sv},
        {"one padding character", "Zm8="sv},
        {"length one modulo four", "Zm9vY"sv},
        {"single digit", "Z"sv},
        {"unused bits, one byte", "Zh"sv},
        {"unused bits, two bytes", "Zm9"sv},
        {"standard digit plus", "Zm9+"sv},
        {"standard digit slash", "Zm9/"sv},
        {"white space", "Zm9v "sv},
        {"nul", "Zm\0"sv},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(base64UrlDecodeUnpadded(row.text).has_value());
    }
}

} // namespace
