// What a terminal would act on or not show apart: marked in text, escaped in JSON, every other
// character left as it is.

#include "foundation/TerminalText.h"
#include "foundation/Text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace quorvel::foundation;

// The reason column is printed on failure, since the characters themselves may be invisible.
TEST(TerminalText, TellsUnsafeCharactersFromVisibleOnes)
{
    struct Row
    {
        char32_t codePoint;
        bool unsafe;
        const char* why;
    };
    // Several rows pair near neighbours on either side of the rule: the blank braille pattern
    // U+2800 is unsafe, while U+2801, which has a dot, is not. The ordinary space is the one space
    // in the table that passes.
    const Row rows[] = {
        {U'\x1B', true, "escape (C0)"},
        {U'\n', true, "line feed"},
        {U'\x7F', true, "DEL"},
        {U'\x9B', true, "CSI (C1)"},
        {U'\u200B', true, "zero-width space (format)"},
        {U'\u202E', true, "right-to-left override"},
        {U'\u2066', true, "isolate"},
        {U'\U000E0041', true, "tag"},
        {U'\u2028', true, "line separator"},
        {U'\u2029', true, "paragraph separator"},
        {U'\uE000', true, "private use"},
        {U'\U000F0000', true, "supplementary private use"},
        {U'\u0378', true, "unassigned"},
        {U'\uFFFE', true, "noncharacter"},
        {U'\u034F', true, "combining grapheme joiner (ignorable)"},
        {U'\u115F', true, "Hangul choseong filler (ignorable)"},
        {U'\uFE0F', true, "variation selector"},
        {U'\U000E0100', true, "variation selector supplement"},
        {U'\u00A0', true, "no-break space"},
        {U'\u1680', true, "ogham space mark"},
        {U'\u2000', true, "en quad"},
        {U'\u200A', true, "hair space"},
        {U'\u202F', true, "narrow no-break space"},
        {U'\u205F', true, "medium mathematical space"},
        {U'\u3000', true, "ideographic space"},
        {U'\u2800', true, "blank braille pattern"},
        {U'\U0001D159', true, "musical null notehead"},
        {U' ', false, "space"},
        {U'a', false, "letter"},
        {U'~', false, "tilde"},
        {U'\u00E9', false, "accented letter"},
        {U'\u27E6', false, "the mark's bracket, a symbol"},
        {U'\u2801', false, "braille pattern with a dot"},
        {U'\uFFFD', false, "replacement character"},
        {U'\U0001F600', false, "emoji"},
        {U'\u4E2D', false, "ideograph"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(isTerminalUnsafe(row.codePoint), row.unsafe) << row.why;
    }
}

TEST(TerminalText, MarksUnsafeCharactersAndTheMarksBracket)
{
    struct Row
    {
        std::string text;
        bool keepLineBreaks;
        std::string expected;
    };
    // A mark is the code point in hex, at least four digits, between U+27E6 and U+27E7. The
    // opening bracket is itself marked when it occurs in the text, so input cannot imitate a mark;
    // the closing one stays. Keeping line breaks spares the line feed but not the tab. An invalid
    // byte becomes U+FFFD and gets no mark.
    const Row rows[] = {
        {"plain text", false, "plain text"},
        {"a\x1B[2Jb", false, "a\u27E6U+001B\u27E7[2Jb"},
        {"two\nlines", false, "two\u27E6U+000A\u27E7lines"},
        {"two\nlines\t", true, "two\nlines\u27E6U+0009\u27E7"},
        {"\u27E6U+001B\u27E7", false, "\u27E6U+27E6\u27E7U+001B\u27E7"},
        {"tag\U000E0041", false, "tag\u27E6U+E0041\u27E7"},
        {"bad\xFFutf8", false, "bad\uFFFDutf8"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(terminalText(row.text, row.keepLineBreaks), row.expected) << row.text;
    }
}

TEST(TerminalText, EscapesUnsafeCharactersInJsonBeyondControlCodes)
{
    struct Row
    {
        std::string json;
        std::string expected;
    };
    // The first row holds a backslash and an n, not a line feed, so it is already plain text and
    // stays. The csi literal is split because the 2 would otherwise be read as part of the hex
    // escape. JSON escapes hold 16 bits, so U+E0041 needs a surrogate pair: subtracting 0x10000
    // leaves 0xD0041, whose upper bits 0x340 give DB40 and lower ten bits 0x41 give DC41.
    const Row rows[] = {
        {R"({"a":"b\n"})", R"({"a":"b\n"})"},
        {"{\"csi\":\"\xC2\x9B"
         "2J\x7F\"}",
         R"({"csi":"\u009b2J\u007f"})"},
        {"[\"\u200B\u2028\"]", R"(["\u200b\u2028"])"},
        {"\"\U000E0041\"", R"("\udb40\udc41")"},
        {"\"\u00E9\u27E6\U0001F600\"", "\"\u00E9\u27E6\U0001F600\""},
    };
    for (const auto& row : rows) {
        // The bracket that terminalText marks stays as it is here, because JSON escapes start with
        // a backslash.
        EXPECT_EQ(terminalJson(row.json), row.expected) << row.json;
    }
}

TEST(TerminalText, ReplacesEachIllFormedSequenceOnce)
{
    struct Row
    {
        std::string bytes;
        std::string expected;
    };
    // In the fourth row, E2 82 is cut short by another E2. That byte must not be swallowed,
    // because it begins a complete euro sign, U+20AC. ED A0 80 would encode a surrogate: A0 may
    // not follow ED, so ED fails alone, and the two continuation bytes left over fail one by one,
    // giving three replacements. A sequence cut off by the end of the text gives one.
    const Row rows[] = {
        {"valid \u00E9", "valid \u00E9"},
        {"a\xFF"
         "b",
         "a\uFFFD"
         "b"},
        // A truncated sequence is one replacement; the byte that cannot continue it is read
        // again on its own.
        {"\xE2\x82"
         "A",
         "\uFFFD"
         "A"},
        {"\xE2\x82\xE2\x82\xAC", "\uFFFD\u20AC"},
        // Surrogates and overlongs are ill-formed byte by byte.
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
        {"\xC0\xAF", "\uFFFD\uFFFD"},
        {"end\xF0\x9F", "end\uFFFD"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(withReplacementCharacters(row.bytes), row.expected);
    }
}

} // namespace
