/*
 * Checks both ends of the agent's wire format: how replies are written and how request bytes are
 * read. The encoder tests compare complete JSON texts, so key order and escaping count as much as
 * the values, and they pin the one reply that stands in for anything that cannot be sent. The
 * decoder tests give each kind of bad input and compare the error it produces. The last test
 * covers the size checks on event strings. The tests share no state and may run in any order.
 */
#include "eventkit_agent/operations/BridgeRequestDecoder.h"
#include "eventkit_agent/operations/BridgeResponseEncoder.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <cmath>

using namespace quorvel::eventkit;
namespace Encoder = quorvel::eventkit::BridgeResponseEncoder;
namespace Decoder = quorvel::eventkit::BridgeRequestDecoder;

namespace {

std::string repeat(std::string_view piece, std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += piece;
    }
    return text;
}

} // namespace

TEST(BridgeResponseEncoder, Envelopes)
{
    EXPECT_EQ(Encoder::failure("x", "y"), R"({"error":{"code":"x","message":"y"},"ok":false})");
    // The keys go in as status, granted and come out sorted, so granted is first.
    EXPECT_EQ(Encoder::success(boost::json::object{{"status", "authorized"}, {"granted", true}}),
              R"({"data":{"granted":true,"status":"authorized"},"ok":true})");
    // Sorting reaches the nested object as well: b, a becomes a, b. Slashes in the text are
    // escaped.
    EXPECT_EQ(
        Encoder::success(boost::json::object{{"url", "https://a/b"}, {"z", {{"b", 1}, {"a", 2}}}}),
        R"({"data":{"url":"https:\/\/a\/b","z":{"a":2,"b":1}},"ok":true})");
    EXPECT_EQ(Encoder::failure(BridgeRuntimeError{"invalid_option", "bad"}),
              R"({"error":{"code":"invalid_option","message":"bad"},"ok":false})");
    EXPECT_EQ(
        Encoder::unexpectedFailure(),
        R"({"error":{"code":"reminders_agent_failed","message":"The Apple Reminders background service request failed."},"ok":false})");
}

TEST(BridgeResponseEncoder, FallbackIsExact)
{
    // Pins the length of the constant; the next check then ties its text to what the encoder
    // itself would write for that code and message.
    EXPECT_EQ(Encoder::fallbackReply.size(), 153u);
    EXPECT_EQ(Encoder::failure(
                  "reminders_agent_response_too_large",
                  "The Apple Reminders background service response exceeded the allowed size."),
              Encoder::fallbackReply);
    // NaN has no form in JSON and the byte FF cannot occur in UTF-8. Neither can be sent as it
    // stands, so both give the fallback instead of a broken reply.
    EXPECT_EQ(Encoder::success(boost::json::value(std::nan(""))), Encoder::fallbackReply);
    EXPECT_EQ(Encoder::failure("\xFF", "m"), Encoder::fallbackReply);
}

TEST(BridgeResponseEncoder, CutsCodeAndMessageByCharacters)
{
    // A thumb with a skin tone: two code points of four bytes each, seen by a user as one
    // character.
    const std::string skinToneThumb = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";
    auto reply = Encoder::failure(std::string(200, 'c'), repeat(skinToneThumb, 3000));
    auto parsed = boost::json::parse(reply).as_object();
    const auto& error = parsed["error"].as_object();
    EXPECT_EQ(error.at("code").as_string().size(), 128u);
    // 3,000 characters are cut to 2,048, which is 16,384 bytes here. A cut after 2,048 code points
    // would keep 1,024 thumbs, and a cut by bytes fewer still, so this length shows that whole
    // characters are counted.
    EXPECT_EQ(std::string(error.at("message").as_string()), repeat(skinToneThumb, 2048));
}

TEST(BridgeResponseEncoder, ResponseLimit)
{
    // 5 × 1,024 × 1,024 bytes. The limit itself is allowed; one byte more replaces the whole reply
    // with the fallback.
    const std::string atLimit(5'242'880, 'x');
    EXPECT_EQ(Encoder::enforceResponseLimit(atLimit).size(), atLimit.size());
    EXPECT_EQ(Encoder::enforceResponseLimit(atLimit + "x"), Encoder::fallbackReply);
    // A success whose envelope would pass the cap is replaced too.
    EXPECT_EQ(Encoder::success(boost::json::value(std::string(5'242'880, 'x'))),
              Encoder::fallbackReply);
}

TEST(BridgeRequestDecoder, Dictionary)
{
    struct Row
    {
        const char* name;
        std::string data;
        std::int64_t bound;
        const char* message;
    };
    // The row over the bound is well-formed JSON: 8 bytes of braces, quotes, key and colon around
    // 131,065 letters make 131,073, one more than allowed. An array is read and then refused for
    // its kind, while a bare string or number counts as invalid JSON. 1e999 is beyond a double.
    const Row rows[] = {
        {"empty", "", 100, "The Apple EventKit request is empty or too large."},
        {"over the bound", "{\"a\":\"" + std::string(131'073 - 8, 'x') + "\"}", 131'072,
         "The Apple EventKit request is empty or too large."},
        {"array", "[1,2]", 100, "The Apple EventKit request must be a JSON object."},
        {"bare string", "\"x\"", 100, "The Apple EventKit request is not valid JSON."},
        {"bare number", "5", 100, "The Apple EventKit request is not valid JSON."},
        {"garbage", "{x", 100, "The Apple EventKit request is not valid JSON."},
        {"non-finite number", "{\"a\":1e999}", 100,
         "The Apple EventKit request is not valid JSON."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = Decoder::dictionary(row.data, row.bound);
        // ASSERT, because the next line reads the error, which exists only on failure.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), invalidOption(row.message));
    }
    // The bound is inclusive: two bytes pass a bound of two.
    EXPECT_TRUE(Decoder::dictionary("{}", 2));
}

TEST(BridgeRequestDecoder, PrimitiveReaders)
{
    auto value = [](const char* json) { return boost::json::parse(json); };
    struct IntegerRow
    {
        const char* json;
        std::optional<std::int64_t> result;
    };
    // A whole number written as 5.0 is accepted. 1e300 is whole too but does not fit 64 bits, so
    // it gives no value rather than a wrapped or clamped one. Strings and booleans are not
    // converted.
    for (const auto& row : std::initializer_list<IntegerRow>{{"5", 5},
                                                             {"5.0", 5},
                                                             {"5.5", std::nullopt},
                                                             {"\"5\"", std::nullopt},
                                                             {"true", std::nullopt},
                                                             {"null", std::nullopt},
                                                             {"1e300", std::nullopt}}) {
        SCOPED_TRACE(row.json);
        auto parsed = value(row.json);
        EXPECT_EQ(Decoder::integer(&parsed), row.result);
    }
    // A null pointer gives no value, like a value of the wrong type.
    EXPECT_EQ(Decoder::integer(nullptr), std::nullopt);
    // Neither numbers nor the text "true" count as a boolean.
    for (const char* json : {"0", "1", "\"true\"", "null"}) {
        auto parsed = value(json);
        EXPECT_EQ(Decoder::boolean(&parsed), std::nullopt) << json;
    }
    auto yes = value("true");
    EXPECT_EQ(Decoder::boolean(&yes), true);

    // White space is trimmed before the length is checked: 131 bytes go in and the 128 that remain
    // are just allowed, while 129 without any white space are refused below.
    EXPECT_EQ(Decoder::requestIdentifier("  " + std::string(128, 'r') + "\n").value(),
              std::string(128, 'r'));
    // What is blank after trimming counts as empty.
    EXPECT_EQ(Decoder::requestIdentifier(" \t ").error().message,
              "request identifier is empty or too large.");
    EXPECT_FALSE(Decoder::requestIdentifier(std::string(129, 'r')));
}

TEST(BridgeTextBounds, EventKitStrings)
{
    // The last argument says whether an empty string is accepted. It does not loosen the size:
    // eleven characters against a bound of ten fail below even when empty is allowed.
    EXPECT_EQ(boundedEventKitString("", "title", 10, true).value(), "");
    EXPECT_EQ(
        boundedEventKitString("", "title", 10, false).error(),
        (BridgeRuntimeError{"reminders_agent_response_too_large",
                            "An Apple EventKit title was empty or exceeded the allowed size."}));
    EXPECT_EQ(boundedEventKitString(" a ", "title", 10, false).value(), " a ") << "not trimmed";
    EXPECT_FALSE(boundedEventKitString("12345678901", "title", 10, true));
    // Absent stays absent and empty stays an empty string, so the two remain distinct. Only the
    // size can fail here, and the message leaves out the word "empty" accordingly.
    EXPECT_EQ(boundedOptionalEventKitString(std::nullopt, "notes", 1).value(), std::nullopt);
    EXPECT_EQ(boundedOptionalEventKitString(std::string(""), "notes", 1).value(), std::string(""));
    EXPECT_EQ(boundedOptionalEventKitString(std::string("ab"), "notes", 1).error().message,
              "An Apple EventKit notes exceeded the allowed size.");
}
