/*
 * Tests UTF-8 validation, counting and cutting of grapheme clusters, trimming, blankness, NFC and
 * canonical comparison. Most tests walk a table and put the row's name in the trace, so a failure
 * shows which input broke. The inputs mix well-formed text with nul bytes and ill-formed
 * sequences, because the functions must give a defined answer for both. One table of cluster
 * samples feeds both the counting test and a test that ties cutting to counting.
 */
#include "foundation/Text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace std::string_view_literals;
using namespace quorvel::foundation;

namespace {

// Adjacent literals keep a \x escape from swallowing the hex digits that follow it.
constexpr auto kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467"sv; // man ZWJ woman ZWJ girl
constexpr auto kGermanFlag = "\U0001F1E9\U0001F1EA"sv;
constexpr auto kFrenchFlag = "\U0001F1EB\U0001F1F7"sv;
constexpr auto kHangulJamo = "\u1100\u1161\u11A8"sv; // choseong, jungseong, jongseong: one block
constexpr auto kDecomposedE = "e\u0301"sv;
constexpr auto kPrecomposedE = "\u00E9"sv;

TEST(Text, ValidatesUtf8)
{
    struct Row
    {
        const char* name;
        std::string_view bytes;
        bool isValid;
    };
    // The sv suffix gives each literal its full length; converted from a plain char pointer, a
    // view would end at the first nul. Several rows sit on both sides of a limit: ED 9F BF passes
    // and ED A0 80 fails, F4 8F BF BF passes and F4 90 80 80 fails.
    const Row rows[] = {
        {"empty", ""sv, true},
        {"ascii", "plain text"sv, true},
        {"nul bytes", "a\0b\0"sv, true},
        {"two, three and four byte forms", "\u00E9\u20AC\U0001F600"sv, true},
        {"last before surrogates", "\xED\x9F\xBF"sv, true},
        {"first after surrogates", "\xEE\x80\x80"sv, true},
        {"highest code point", "\xF4\x8F\xBF\xBF"sv, true},
        {"lone continuation", "a\x80"sv, false},
        {"overlong slash, two bytes", "\xC0\xAF"sv, false},
        {"overlong, lead C1", "\xC1\xBF"sv, false},
        {"overlong, three bytes", "\xE0\x80\xAF"sv, false},
        {"overlong, four bytes", "\xF0\x80\x80\xAF"sv, false},
        {"high surrogate", "\xED\xA0\x80"sv, false},
        {"low surrogate", "\xED\xBF\xBF"sv, false},
        {"above U+10FFFF, lead F4", "\xF4\x90\x80\x80"sv, false},
        {"above U+10FFFF, lead F5", "\xF5\x80\x80\x80"sv, false},
        {"truncated at end", "abc\xF0\x9F\x98"sv, false},
        {"truncated before ascii",
         "\xE2\x82"
         "A"sv,
         false},
        {"byte FF", "\xFF"sv, false},
        {"bad byte after nul", "\0\xFE"sv, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(isValidUtf8(row.bytes), row.isValid);
    }
}

// ASCII is checked a word at a time: whatever sits at any offset of a longer text, and
// across the last partial word, must still be seen.
TEST(Text, ValidatesUtf8AtEveryOffsetOfALongText)
{
    const std::string_view inserts[] = {"\xFF"sv, "\x80"sv, "\xE2\x82"sv, "\xED\xA0\x80"sv,
                                        "\u00E9"sv, "\U0001F600"sv, "\x7F"sv};
    for (const auto insert : inserts) {
        // Single bytes are settled here: 7F is ASCII and valid, FF and 80 are not. Longer inserts
        // take their expectation from being validated alone, so the test asks that the letters
        // around them do not change the answer: E2 82 stays truncated whether an 'a' or the end
        // follows.
        const bool valid = insert.size() >= 2 ? isValidUtf8(insert) : insert == "\x7F"sv;
        // Offset 19 is the end of the string, so the insert is also tried as the tail. With
        // eight-byte words, 19 letters make two words and three bytes over.
        for (std::size_t offset = 0; offset <= 19; ++offset) {
            std::string text(19, 'a');
            text.insert(offset, insert);
            SCOPED_TRACE(testing::Message() << "offset " << offset << ", bytes " << insert.size());
            EXPECT_EQ(isValidUtf8(text), valid);
        }
    }
}

// The text owns its bytes because several rows are joined from temporary strings; a view into one
// would dangle once the row was built.
struct ClusterSample
{
    const char* name;
    std::string text;
    std::size_t clusters;
};

// Shared by the counting test and CutsAgreeWithCountsAtEveryLength, so a new row is checked by
// both. Ill-formed bytes are expected to count one each: the surrogate ED A0 80 gives 3. Such a
// byte also takes no mark after it, so e, FF, U+0301 gives 3, the mark standing alone.
std::vector<ClusterSample> clusterSamples()
{
    return {
        {"empty", "", 0},
        {"ascii", "abc", 3},
        {"combining acute", std::string(kDecomposedE), 1},
        {"two combining sequences", std::string(kDecomposedE) + std::string(kDecomposedE), 2},
        {"several marks on one base", "a\u0323\u0302\u0301", 1},
        {"ZWJ family", std::string(kFamily), 1},
        {"family between letters", "a" + std::string(kFamily) + "b", 3},
        {"skin tone modifier", "\U0001F44D\U0001F3FD", 1},
        {"two flags", std::string(kGermanFlag) + std::string(kFrenchFlag), 2},
        {"odd regional indicator left over", "\U0001F1E9\U0001F1EA\U0001F1EB", 2},
        {"CRLF", "\r\n", 1},
        {"LFCR", "\n\r", 2},
        {"CRLF between letters", "a\r\nb", 3},
        {"Hangul jamo syllable", std::string(kHangulJamo), 1},
        {"Hangul precomposed", "\uD55C\uAD6D\uC5B4", 3},
        {"nul bytes", std::string("a\0b\0"sv), 4},
        {"lone continuation",
         "a\x80"
         "b",
         3},
        {"overlong", "\xC0\xAF", 2},
        {"surrogate", "\xED\xA0\x80", 3},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 4},
        {"truncated sequence counts per byte", "\xE2\x82", 2},
        {"bad byte does not take a following mark", "\x80\u0301", 2},
        {"bad byte splits a sequence", "e\xFF\u0301", 3},
    };
}

TEST(Text, CountsGraphemeClusters)
{
    for (const ClusterSample& row : clusterSamples()) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(graphemeCount(row.text), row.clusters);
    }
}

TEST(Text, CutsWholeClusters)
{
    struct Row
    {
        const char* name;
        std::string text;
        std::size_t maximum;
        std::string expected;
    };
    // The maximum counts clusters, not bytes or code points: a limit of 1 on the family plus x
    // keeps all 18 bytes of the family. A truncated sequence is no cluster to keep whole, so E2 82
    // at 1 is cut to E2.
    const Row rows[] = {
        {"zero", "abc", 0, ""},
        {"shorter", "abc", 2, "ab"},
        {"exact", "abc", 3, "abc"},
        {"more than available", "abc", 10, "abc"},
        {"keeps the combining mark", std::string(kDecomposedE) + "x", 1, std::string(kDecomposedE)},
        {"keeps the whole family", std::string(kFamily) + "x", 1, std::string(kFamily)},
        {"one flag of two", std::string(kGermanFlag) + std::string(kFrenchFlag), 1,
         std::string(kGermanFlag)},
        {"CRLF stays together", "\r\nx", 1, "\r\n"},
        {"Hangul jamo stay together", std::string(kHangulJamo) + "x", 1, std::string(kHangulJamo)},
        {"through nul", std::string("a\0b"sv), 2, std::string("a\0"sv)},
        {"bad byte is one cluster",
         "a\x80"
         "b",
         2, "a\x80"},
        {"truncated sequence cut between its bytes", "\xE2\x82", 1, "\xE2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(cutToGraphemes(row.text, row.maximum), row.expected);
    }
}

TEST(Text, CutsAgreeWithCountsAtEveryLength)
{
    for (const ClusterSample& row : clusterSamples()) {
        SCOPED_TRACE(row.name);
        std::size_t previousSize = 0;
        // Goes one past the cluster count to check that a larger limit changes nothing. For a,
        // CRLF, b the limits 0 to 4 give cuts of 0, 1, 3, 4 and 4 bytes.
        for (std::size_t maximum = 0; maximum <= row.clusters + 1; ++maximum) {
            const std::string cut = cutToGraphemes(row.text, maximum);
            EXPECT_EQ(graphemeCount(cut), std::min(maximum, row.clusters)) << maximum;
            EXPECT_EQ(row.text.compare(0, cut.size(), cut), 0) << maximum;
            // Each limit from 1 to the cluster count must add at least one byte. Zero has no
            // earlier cut to compare with, and past the count the size rightly stands still.
            EXPECT_TRUE(maximum == 0 || maximum > row.clusters || cut.size() > previousSize)
                << maximum;
            previousSize = cut.size();
        }
    }
}

TEST(Text, TrimsUnicodeWhiteSpace)
{
    struct Row
    {
        const char* name;
        std::string_view text;
        std::string_view expected;
    };
    // Trimming has to work on whole characters, not bytes: the no-break space is C2 A0, so a lone
    // C2 or A0 at an edge is ill-formed and stays. A bad byte or a nul ends the trimming on its
    // side.
    const Row rows[] = {
        {"empty", ""sv, ""sv},
        {"spaces", "  a b  "sv, "a b"sv},
        {"tab and line breaks", "\t\r\nx\r\n\v\f"sv, "x"sv},
        {"ideographic space", "\u3000x\u3000"sv, "x"sv},
        {"line and paragraph separators", "\u2028x\u2029"sv, "x"sv},
        {"no-break space", "\u00A0x\u00A0"sv, "x"sv},
        {"next line", "\u0085x\u0085"sv, "x"sv},
        {"only white space", " \t\u3000\u2028\u00A0\n"sv, ""sv},
        {"inner white space kept", "\u3000a\u3000\nb\u3000"sv, "a\u3000\nb"sv},
        {"zero width space is not white space", "\u200Bx\u200B"sv, "\u200Bx\u200B"sv},
        {"byte order mark is not white space", "\uFEFFx"sv, "\uFEFFx"sv},
        {"nul is not white space", " \0x\0 "sv, "\0x\0"sv},
        {"bad byte is kept", "  \x80  "sv, "\x80"sv},
        {"truncated no-break space is kept", " \xC2"sv, "\xC2"sv},
        {"half of a no-break space is kept", "\xA0 "sv, "\xA0"sv},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(trimWhitespace(row.text), row.expected);
    }
}

TEST(Text, DetectsBlankText)
{
    struct Row
    {
        const char* name;
        std::string_view text;
        bool isBlank;
    };
    const Row rows[] = {
        {"empty", ""sv, true},
        {"space", " "sv, true},
        {"every kind of break and space", "\t\r\n\u3000\u2028\u2029\u00A0\u0085"sv, true},
        {"letter after spaces", "   a"sv, false},
        {"nul", "\0"sv, false},
        {"zero width space", "\u200B"sv, false},
        {"bad byte between spaces", " \x80 "sv, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(isBlank(row.text), row.isBlank);
        // Blank must mean exactly that trimming leaves nothing, so both functions have to agree on
        // what white space is.
        EXPECT_EQ(isBlank(row.text), trimWhitespace(row.text).empty());
    }
}

TEST(Text, NormalisesToNfc)
{
    struct Row
    {
        const char* name;
        std::string_view text;
        std::string_view expected;
    };
    // In the reordering row the dot below sorts before the circumflex, after which a, U+0323,
    // U+0302 compose to U+1EAD. One bad byte leaves the whole text alone: the last row keeps e and
    // U+0301 apart although that part could compose.
    const Row rows[] = {
        {"empty", ""sv, ""sv},
        {"decomposed e acute", kDecomposedE, kPrecomposedE},
        {"already composed", kPrecomposedE, kPrecomposedE},
        {"marks reordered then composed", "a\u0302\u0323"sv, "\u1EAD"sv},
        {"singleton angstrom sign", "\u212B"sv, "\u00C5"sv},
        {"Hangul jamo compose", kHangulJamo, "\uAC01"sv},
        {"compatibility ligature untouched", "\uFB01"sv, "\uFB01"sv},
        {"nul kept", "a\0e\u0301"sv, "a\0\u00E9"sv},
        {"invalid returned as is", "e\u0301\x80"sv, "e\u0301\x80"sv},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(toNfc(row.text), row.expected);
    }
}

TEST(Text, ComparesUnderCanonicalEquivalence)
{
    struct Row
    {
        const char* name;
        std::string_view a;
        std::string_view b;
        bool isEqual;
    };
    // Ill-formed text has no canonical form, so those rows are expected equal just when their
    // bytes are the same. The ligature U+FB01 relates to fi by compatibility only, which this
    // comparison must not bridge.
    const Row rows[] = {
        {"precomposed and decomposed", kPrecomposedE, kDecomposedE, true},
        {"mark order", "a\u0302\u0323"sv, "a\u0323\u0302"sv, true},
        {"marks and precomposed", "a\u0323\u0302"sv, "\u1EAD"sv, true},
        {"angstrom sign and ring A", "\u212B"sv, "\u00C5"sv, true},
        {"base letter alone", "e"sv, kPrecomposedE, false},
        {"compatibility only", "\uFB01"sv, "fi"sv, false},
        {"identical invalid bytes", "x\x80"sv, "x\x80"sv, true},
        {"different invalid bytes", "\x80"sv, "\x81"sv, false},
        {"invalid tail", kPrecomposedE, "\u00E9\x80"sv, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(canonicallyEqual(row.a, row.b), row.isEqual);
        // The relation must be symmetric, which matters most where only one side is ill-formed, as
        // in the invalid tail row.
        EXPECT_EQ(canonicallyEqual(row.b, row.a), row.isEqual);
    }
}

} // namespace
