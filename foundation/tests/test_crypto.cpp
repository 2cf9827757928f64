/*
 * Checks hashing, hex output and random bytes. Known SHA-256 digests are compared as hex, first
 * through the one-shot calls and then through the incremental hasher fed in pieces, so both paths
 * answer to the same table. The hex encoder therefore takes part in most digest checks and has a
 * test of its own. Random output has no expected value, so only its size and signs of real filling
 * are tested.
 */
#include "foundation/Crypto.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace std::string_view_literals;
using namespace quorvel::foundation;

namespace {

// FIPS 180-2 appendix B and the empty message.
struct DigestVector
{
    const char* name;
    std::string message;
    std::string_view hex;
};

std::vector<DigestVector> digestVectors()
{
    // The 56-byte message fits one 64-byte block, but its padding and length field do not, which
    // forces a second block.
    return {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"sv},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"sv},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"sv},
        {"a million a", std::string(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"sv},
    };
}

TEST(Crypto, HashesKnownVectors)
{
    for (const DigestVector& row : digestVectors()) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(hexEncode(sha256(row.message)), row.hex);
        const std::vector<std::uint8_t> bytes(row.message.begin(), row.message.end());
        EXPECT_EQ(hexEncode(sha256(bytes)), row.hex);
    }
}

TEST(Crypto, IncrementalHashEqualsOneShot)
{
    for (const DigestVector& row : digestVectors()) {
        SCOPED_TRACE(row.name);
        // SHA-256 works on 64-byte blocks, so 63, 64 and 65 end a piece just before, on and just
        // after a block edge.
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{63}, std::size_t{64},
                                        std::size_t{65}, std::size_t{4096}}) {
            // Feeding the million-byte message one byte at a time would only cost time; the short
            // rows cover that chunk size.
            if (chunk == 1 && row.message.size() > 10'000) {
                continue;
            }
            SCOPED_TRACE(chunk);
            Sha256 hash;
            const std::string_view message = row.message;
            for (std::size_t offset = 0; offset < message.size(); offset += chunk) {
                hash.update(message.substr(offset, chunk));
                // An empty update between pieces must leave the digest unchanged.
                hash.update(std::span<const std::uint8_t>());
            }
            EXPECT_EQ(hexEncode(hash.finish()), row.hex);
        }
    }
}

TEST(Crypto, FinishStartsOver)
{
    Sha256 hash;
    hash.update("ab"sv);
    EXPECT_EQ(hash.finish(), sha256("ab"sv));
    hash.update("abc"sv);
    EXPECT_EQ(hash.finish(), sha256("abc"sv));
    // Nothing was added since the last finish, so the digest must be that of the empty message,
    // with no trace of "abc".
    EXPECT_EQ(hash.finish(), sha256(""sv));
}

TEST(Crypto, EncodesHex)
{
    struct Row
    {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string_view hex;
    };
    const Row rows[] = {
        {"empty", {}, ""sv},
        {"every nibble position", {0x00, 0x0F, 0xA0, 0xFF, 0x5C}, "000fa0ff5c"sv},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(hexEncode(row.bytes), row.hex);
    }
}

TEST(Crypto, DrawsRandomBytes)
{
    struct Row
    {
        const char* name;
        std::size_t count;
    };
    const Row rows[] = {
        {"none", 0},
        {"key size", 32},
        {"more than one internal chunk", (std::size_t{1} << 20) + 7},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto first = secureRandomBytes(row.count);
        const auto second = secureRandomBytes(row.count);
        ASSERT_TRUE(first.hasValue());
        ASSERT_TRUE(second.hasValue());
        EXPECT_EQ(first->size(), row.count);
        // Two empty draws are equal, so difference is asked only where a chance match is out of
        // reach: 32 bytes agree once in 2^256 draws.
        if (row.count >= 32) {
            EXPECT_NE(first.value(), second.value());
            // A tail left unfilled would stay zero.
            const std::vector<std::uint8_t> tail(first->end() - 16, first->end());
            EXPECT_NE(tail, std::vector<std::uint8_t>(16, 0));
        }
    }
}

} // namespace
