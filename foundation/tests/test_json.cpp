/*
 * Pins down how JSON text is parsed and written: what is refused and with which error code, how
 * numbers and strings are spelt, how keys are ordered, and how deep nesting may go. Many tests
 * send text through the parser and then the writer and compare the result as text. Others build
 * values in memory, to reach states that the parser would refuse, such as infinity or broken
 * UTF-8. The last tests cover the typed accessors, which yield an empty optional when a value does
 * not fit.
 */
#include "foundation/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

using namespace quorvel::foundation;

namespace {

// Returns the rewritten text, or a sentence with the error code. Such a sentence matches no
// expected JSON, so a failed comparison also shows which step failed and why.
std::string roundTrip(std::string_view text, const JsonWriteOptions& options = {})
{
    auto parsed = parseJson(text);
    if (!parsed) {
        return "parse failed: " + parsed.error().code;
    }
    auto written = writeJson(*parsed, options);
    if (!written) {
        return "write failed: " + written.error().code;
    }
    return *written;
}

// Builds arrays inside each other: a depth of 2 gives [[]].
std::string nested(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

} // namespace

TEST(Json, ParseRejectsWhatIsNotStrictJson)
{
    struct Row
    {
        const char* name;
        std::string input;
        const char* code;
    };
    // The NUL row passes a length of 4, because a string built from the bare literal would end
    // before that byte. In the invalid UTF-8 row, C3 opens a two-byte character but 28 cannot
    // continue it. 1e400 is valid JSON grammar yet exceeds the range of a double, hence its own
    // code. It must be refused even when a later entry with the same key replaces it, so checking
    // only the finished object is not enough.
    const Row rows[] = {
        {"empty", "", "invalid_json"},
        {"trailing bytes", "{} x", "invalid_json"},
        {"trailing comma", "[1,]", "invalid_json"},
        {"comment", "[1 /* c */]", "invalid_json"},
        {"single quotes", "{'a':1}", "invalid_json"},
        {"raw control character in string", "\"a\tb\"", "invalid_json"},
        {"raw NUL byte", std::string("[1]\0", 4), "invalid_json"},
        {"invalid UTF-8", "\"\xC3\x28\"", "invalid_json"},
        {"lone surrogate escape is fine but overlong UTF-8 is not", "\"\xC0\xAF\"", "invalid_json"},
        {"NaN literal", "[NaN]", "invalid_json"},
        {"overflowing exponent", "[1e400]", "json_number_not_finite"},
        {"overflowing negative", "{\"a\":[-1e999]}", "json_number_not_finite"},
        {"overflowing value of a key written again", R"({"a":1e400,"a":1})",
         "json_number_not_finite"},
        {"too deep", nested(jsonMaximumDepth + 1), "invalid_json"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = parseJson(row.input);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, row.code);
        EXPECT_FALSE(result.error().message.empty());
    }
}

TEST(Json, ParseAcceptsTheDepthLimitAndEscapedNul)
{
    // The limit itself is still accepted; the table above refuses one level more.
    EXPECT_TRUE(parseJson(nested(jsonMaximumDepth)));
    // The raw literal hands the parser a written escape, not a NUL byte. The decoded string holds
    // a, NUL and b, so its size is 3.
    auto parsed = parseJson(R"(["a\u0000b"])");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->as_array()[0].as_string().size(), 3u);
}

TEST(Json, NumbersAreWrittenAsPeersExpect)
{
    struct Row
    {
        const char* name;
        const char* input;
        const char* output;
    };
    // Integers keep every digit, while a number written with a point or exponent goes through a
    // double. So 9007199254740993 survives, but 9007199254740993.0 falls between two doubles and
    // becomes 9007199254740992. Doubles use the shortest digits that read back to the same value,
    // and a whole one such as 2.0 loses its point.
    const Row rows[] = {
        {"integer", "[2]", "[2]"},
        {"integral double", "[2.0]", "[2]"},
        {"exponent that is integral", "[1e2]", "[100]"},
        {"fraction", "[2.5]", "[2.5]"},
        {"shortest round trip", "[0.1]", "[0.1]"},
        {"negative", "[-7.25]", "[-7.25]"},
        {"2^53 + 1 as an integer keeps its digits", "[9007199254740993]", "[9007199254740993]"},
        {"2^53 + 1 as a double rounds to 2^53", "[9007199254740993.0]", "[9007199254740992]"},
        {"int64 maximum", "[9223372036854775807]", "[9223372036854775807]"},
        {"int64 minimum", "[-9223372036854775808]", "[-9223372036854775808]"},
        {"uint64 above int64", "[18446744073709551615]", "[18446744073709551615]"},
        {"2^63 as a double is written in its shortest exact form", "[9223372036854775808.0]",
         "[9223372036854775808]"},
        {"above 2^63 the shortest form may be scientific", "[12345678901234567890123.0]",
         "[1.2345678901234568e+22]"},
        {"large double", "[1e300]", "[1e+300]"},
        {"tiny double", "[5e-324]", "[5e-324]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(roundTrip(row.input), row.output);
    }
}

TEST(Json, WritingANonFiniteNumberFails)
{
    for (double number :
         {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
          std::numeric_limits<double>::quiet_NaN()}) {
        // The number sits in an array inside an object, so the writer must check at every level,
        // not just the top.
        boost::json::object object;
        object["x"] = boost::json::array{1, number};
        auto written = writeJson(object);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().code, "json_number_not_finite");
    }
}

TEST(Json, StringsAreEscapedMinimally)
{
    // The escaped slash comes back plain, control characters without a short form use lower-case
    // hex, and é and the emoji stay as raw UTF-8.
    EXPECT_EQ(roundTrip(R"(["a\"b\\c\/d\n\t\u0001\u001f é 😀"])"),
              "[\"a\\\"b\\\\c/d\\n\\t\\u0001\\u001f é 😀\"]");
    EXPECT_EQ(roundTrip(R"(["a/b"])", {.escapeSlash = true}), R"(["a\/b"])");
    EXPECT_EQ(roundTrip(R"(["a\u0000b"])"), R"(["a\u0000b"])");
}

// Plain runs are skipped a word at a time: a character that needs an escape must be found at
// any offset, and one that needs none must be left alone.
TEST(Json, StringsAreEscapedAtEveryOffsetOfALongString)
{
    struct Row
    {
        char character;
        bool escapeSlash;
        std::string_view written;
    };
    // The space is the first code after the control range, so it shows that escaping stops at
    // 0x1F. DEL also passes unchanged.
    const Row rows[] = {
        {'"', false, "\\\""},       {'\\', false, "\\\\"}, {'\0', false, "\\u0000"},
        {'\x01', false, "\\u0001"}, {'\n', false, "\\n"},  {'\x1F', false, "\\u001f"},
        {'/', true, "\\/"},         {'/', false, "/"},     {' ', false, " "},
        {'\x7F', false, "\x7F"},
    };
    for (const Row& row : rows) {
        // Seventeen ASCII bytes, then a two-byte character, so offsets reach past two words.
        for (std::size_t offset = 0; offset <= 17; ++offset) {
            // Offset 17 is the last usable one: inserting at 18 would split the two bytes of é.
            std::string text = "abcdefghijklmnopq\u00E9";
            text.insert(offset, 1, row.character);
            std::string expected = "\"" + text + "\"";
            // The extra 1 steps over the opening quote. At offset 0 a line feed sits at index 1
            // and becomes a backslash and an n.
            expected.replace(offset + 1, 1, row.written);
            SCOPED_TRACE(testing::Message()
                         << "character " << int(row.character) << ", offset " << offset);
            auto written = writeJson(boost::json::value(boost::json::string(text)),
                                     {.escapeSlash = row.escapeSlash});
            ASSERT_TRUE(written);
            EXPECT_EQ(*written, expected);
        }
    }
}

TEST(Json, WritingInvalidUtf8Fails)
{
    auto value = boost::json::value(boost::json::string("\xFF"));
    auto written = writeJson(value);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, "invalid_utf8");

    boost::json::object object;
    // A lone lead byte in a key: keys need the same UTF-8 check as values.
    object["\xC3"] = 1;
    EXPECT_FALSE(writeJson(object));
}

TEST(Json, KeysAreSortedByBytesWhenAsked)
{
    const char* input = R"({"b":1,"a":{"z":[],"é":2,"Z":3},"A":null})";
    // Byte order puts A (0x41) before a (0x61), and é last because its first byte is 0xC3. Nested
    // objects are sorted too.
    EXPECT_EQ(roundTrip(input, {.sortedKeys = true}),
              R"({"A":null,"a":{"Z":3,"z":[],"é":2},"b":1})");
}

TEST(Json, PrettyLayout)
{
    const char* input = R"({"b":[1,{"c":"x/y"}],"a":{},"e":[]})";
    // Besides indenting, this layout sorts the keys, puts a space on both sides of the colon,
    // keeps empty containers on one line and adds no final newline.
    EXPECT_EQ(roundTrip(input, prettyJson), "{\n"
                                            "  \"a\" : {},\n"
                                            "  \"b\" : [\n"
                                            "    1,\n"
                                            "    {\n"
                                            "      \"c\" : \"x/y\"\n"
                                            "    }\n"
                                            "  ],\n"
                                            "  \"e\" : []\n"
                                            "}");
    EXPECT_EQ(roundTrip("true", prettyJson), "true");
    EXPECT_EQ(roundTrip("\"a/b\"", prettyJson), "\"a/b\"");
}

TEST(Json, WriterBoundsItsDepth)
{
    // The empty array is already level 1, so the loop adds one level fewer than the limit. With a
    // limit of 3 it would run twice and end at exactly 3. Building in memory keeps the parser's
    // own depth limit out of the test.
    boost::json::value value = boost::json::array{};
    for (std::size_t i = 1; i < jsonWriteMaximumDepth; ++i) {
        value = boost::json::array{std::move(value)};
    }
    EXPECT_TRUE(writeJson(value));
    value = boost::json::array{std::move(value)};
    auto written = writeJson(value);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, "json_too_deep");
}

TEST(Json, NumberAndStringAccessors)
{
    auto parsed = parseJson(R"([2, 2.5, 18446744073709551615, "2", true, null])");
    ASSERT_TRUE(parsed);
    const auto& array = parsed->as_array();
    EXPECT_EQ(jsonNumber(array[0]), 2.0);
    EXPECT_EQ(jsonNumber(array[1]), 2.5);
    // Both sides are the double 2^64, since 2^64 - 1 has no exact double.
    EXPECT_EQ(jsonNumber(array[2]), 18446744073709551615.0);
    EXPECT_EQ(jsonNumber(array[3]), std::nullopt);
    EXPECT_EQ(jsonNumber(array[4]), std::nullopt);
    EXPECT_EQ(jsonString(array[3]), "2");
    EXPECT_EQ(jsonString(array[5]), std::nullopt);
}

TEST(Json, IntegersMustBeWholeFiniteAndInRange)
{
    struct Row
    {
        const char* name;
        const char* input;
        std::optional<std::int64_t> integer;
    };
    // INT64_MAX rounds up to 2^63 as a double, so comparing a double with it by "not greater"
    // would let 2^63 through. Near the lower end, doubles beyond -2^63 are 2048 apart, so going
    // 1024 below is a tie that rounds back to -2^63.
    const Row rows[] = {
        {"integer", "2", 2},
        {"integral double", "2.0", 2},
        {"exponent", "1e2", 100},
        {"fraction", "2.5", std::nullopt},
        {"text", "\"2\"", std::nullopt},
        {"boolean", "true", std::nullopt},
        {"null", "null", std::nullopt},
        {"2^53 + 1", "9007199254740993", 9007199254740993},
        {"int64 maximum", "9223372036854775807", INT64_MAX},
        {"int64 minimum", "-9223372036854775808", INT64_MIN},
        {"2^63 as an unsigned integer", "9223372036854775808", std::nullopt},
        {"2^63 as a double", "9223372036854775808.0", std::nullopt},
        {"-2^63 as a double", "-9223372036854775808.0", INT64_MIN},
        {"-2^63 with an exponent", "-9.223372036854775808e18", INT64_MIN},
        // Each of these rounds to the double -2^63, yet lies below the range.
        {"int64 minimum - 1", "-9223372036854775809", std::nullopt},
        {"int64 minimum - 1 as a double", "-9223372036854775809.0", std::nullopt},
        {"just below -2^63 as a fraction", "-9223372036854775808.5", std::nullopt},
        {"int64 minimum - 1 with an exponent", "-92233720368547758.09e2", std::nullopt},
        {"int64 minimum - 1024", "-9223372036854776832", std::nullopt},
        {"huge double", "1e300", std::nullopt},
        {"negative zero", "-0.0", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto parsed = parseJson(row.input);
        ASSERT_TRUE(parsed);
        // The accessor receives only the parsed value, yet -9223372036854775808.0 must succeed and
        // -9223372036854775809.0 must fail. Parsing must therefore leave a difference between the
        // two, even though both round to the same double.
        EXPECT_EQ(jsonInteger(*parsed), row.integer);
    }
}
