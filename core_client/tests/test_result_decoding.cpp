// The generic result decoder: key conversion, the kinds of field, integers, key overrides,
// failure paths and the three entry points.
#include "core_client/CoreResults.h"
#include "core_client/decoding/Decoder.h"
#include "core_client/decoding/KeyConversion.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace quorvel::core_client;

namespace probe {

// A nested record that Probe holds both singly and in a list, so decoding a Probe also has to
// descend into another described struct and into list elements.
struct Inner
{
    std::string name;
};
// Boost.Describe sees just the members listed here, so a member added to the struct must be added
// to this list too. The macro has to stand in the same namespace as the struct.
BOOST_DESCRIBE_STRUCT(Inner, (), (name))

// One field of every kind the records use.
struct Probe
{
    std::string text;
    bool flag = false;
    std::int64_t count = 0;
    // Required, but null counts as a value for it, unlike the other required fields.
    JSONValue any;
    std::vector<std::string> list;
    Inner inner;
    std::vector<Inner> inners;
    std::optional<std::string> maybeText;
    std::optional<std::int64_t> maybeCount;
    std::optional<JSONValue> maybeAny;
    // The keys inside this map are data, not field names, so they must come through in their
    // original spelling.
    std::optional<JSONValue::Object> metadata;
    std::optional<std::vector<std::string>> maybeList;
};
// A new kind of field needs an entry here, a key in completeProbe and a row in the table of
// missing, null and wrong values.
BOOST_DESCRIBE_STRUCT(Probe, (),
                      (text, flag, count, any, list, inner, inners, maybeText, maybeCount, maybeAny,
                       metadata, maybeList))

struct Counted
{
    std::int64_t value = 0;
};
BOOST_DESCRIBE_STRUCT(Counted, (), (value))

} // namespace probe

namespace {

// Builds a new object on each call, so a test can erase or overwrite one key without affecting the
// next case. Multi-word keys are in snake case, so they reach their fields through key conversion:
// maybe_text has to become maybeText.
boost::json::object completeProbe()
{
    return boost::json::parse(R"({
        "text": "t", "flag": true, "count": 3, "any": {"k": 1}, "list": ["a"],
        "inner": {"name": "n"}, "inners": [{"name": "m"}], "maybe_text": "u", "maybe_count": 4,
        "maybe_any": [1], "metadata": {"snake_key": "v"}, "maybe_list": ["b"]})")
        .as_object();
}

} // namespace

// Pins the rule as a table: outer underscores stay, the text between them is split at underscores,
// empty pieces drop out, the first piece is lowered and later ones get a capital on their first
// cased letter. So denied_requests_24h gives denied + Requests + 24H.
TEST(KeyConversion, ConvertsSnakeCaseToCamelCase)
{
    struct Row
    {
        const char* name;
        std::string_view key;
        std::string_view expected;
    };
    // An inner underscore is what triggers conversion: ConnectionSetup has none and stays as it
    // is, while already_camelCase has one and loses its inner capital. The dotless i literal is
    // split in two because a hex escape takes in every hex digit that follows, and the d after it
    // would be read as part of the escape.
    const Row rows[] = {
        {"plain snake case", "rate_limit_defaults", "rateLimitDefaults"},
        {"digits inside a piece", "host_key_sha256", "hostKeySha256"},
        {"first cased letter after digits", "denied_requests_24h", "deniedRequests24H"},
        {"camel case unchanged", "connectionSetup", "connectionSetup"},
        {"no inner underscore keeps capitals", "ConnectionSetup", "ConnectionSetup"},
        {"leading and trailing underscores kept", "_private_key_", "_privateKey_"},
        {"several leading underscores", "__double__lead", "__doubleLead"},
        {"empty pieces dropped", "a__b", "aB"},
        {"trailing underscore only", "a_", "a_"},
        {"leading underscore only", "_a", "_a"},
        {"underscores only", "___", "___"},
        {"empty key", "", ""},
        {"upper-case pieces lowered", "RATE_LIMIT", "rateLimit"},
        {"mixed-case pieces", "rate_LIMIT_Defaults", "rateLimitDefaults"},
        {"digit-only piece", "x_1_a", "x1A"},
        {"camel case inside a piece is lowered", "already_camelCase", "alreadyCamelcase"},
        {"piece starting with digits", "id_24h_total", "id24HTotal"},
        {"dotless i upper-cases to I",
         "root_\xc4\xb1"
         "d",
         "rootId"},
        {"accented letters", "caf\xc3\xa9_\xc3\xa9t\xc3\xa9", "caf\xc3\xa9\xc3\x89t\xc3\xa9"},
        {"uncased piece", "a_\xe4\xb8\xad", "a\xe4\xb8\xad"},
    };
    for (const auto& row : rows) {
        // Adds the row's name to a failure message. EXPECT does not stop the loop, so one run
        // reports every row that fails.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(decoding::convertKey(row.key), row.expected);
    }
}

// Starts from a complete object and changes one key at a time, so a failure can come from that key
// alone. Being optional excuses a missing or null key but not a value of the wrong type.
TEST(ResultDecoding, EachKindOfFieldMissingNullRightAndWrong)
{
    enum class Outcome
    {
        Decodes,
        Fails,
    };
    struct Row
    {
        const char* name;
        const char* key;
        // Null for the free-form fields, which accept every JSON type and so have no wrong one.
        const char* wrong; // a value of another JSON type
        Outcome whenMissing;
        Outcome whenNull;
    };
    // The keys are the JSON spellings used in completeProbe. A misspelt key in an optional row
    // would erase nothing and still decode, so the row would pass without testing its field. The
    // list field has two rows, one for a wrong container and one for a wrong element.
    const Row rows[] = {
        {"text", "text", "17", Outcome::Fails, Outcome::Fails},
        {"Boolean", "flag", "1", Outcome::Fails, Outcome::Fails},
        {"integer", "count", "\"3\"", Outcome::Fails, Outcome::Fails},
        {"required free-form value", "any", nullptr, Outcome::Fails, Outcome::Decodes},
        {"list", "list", "\"a\"", Outcome::Fails, Outcome::Fails},
        {"list element", "list", "[1]", Outcome::Fails, Outcome::Fails},
        {"record", "inner", "[]", Outcome::Fails, Outcome::Fails},
        {"list of records", "inners", "[[]]", Outcome::Fails, Outcome::Fails},
        {"optional text", "maybe_text", "true", Outcome::Decodes, Outcome::Decodes},
        {"optional integer", "maybe_count", "2.5", Outcome::Decodes, Outcome::Decodes},
        {"optional free-form value", "maybe_any", nullptr, Outcome::Decodes, Outcome::Decodes},
        {"optional map", "metadata", "[]", Outcome::Decodes, Outcome::Decodes},
        {"optional list", "maybe_list", "{}", Outcome::Decodes, Outcome::Decodes},
    };
    // The unchanged object must decode first; otherwise the rows that expect failure would pass
    // for an unrelated reason.
    ASSERT_TRUE(decodeResult<probe::Probe>(boost::json::value(completeProbe())));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto missing = completeProbe();
        missing.erase(row.key);
        auto decoded = decodeResult<probe::Probe>(boost::json::value(missing));
        EXPECT_EQ(decoded.hasValue(), row.whenMissing == Outcome::Decodes);
        // The error is read just when there is no value.
        if (!decoded) {
            EXPECT_EQ(decoded.error().code, "core_invalid_result");
        }

        auto null = completeProbe();
        null[row.key] = nullptr;
        decoded = decodeResult<probe::Probe>(boost::json::value(null));
        EXPECT_EQ(decoded.hasValue(), row.whenNull == Outcome::Decodes);

        if (row.wrong) {
            auto wrong = completeProbe();
            // The column holds JSON text, so it is parsed before it is stored: "17" becomes a
            // number and "\"3\"" a string.
            wrong[row.key] = boost::json::parse(row.wrong);
            decoded = decodeResult<probe::Probe>(boost::json::value(wrong));
            // ASSERT ends the test here, because the next line reads an error that exists just on
            // failure.
            ASSERT_FALSE(decoded);
            EXPECT_EQ(decoded.error().code, "core_invalid_result");
        }
    }
}

TEST(ResultDecoding, OptionalFieldsAreAbsentWhenMissingOrNullAndFreeFormNullIsAValue)
{
    auto object = completeProbe();
    object["maybe_text"] = nullptr;
    object.erase("maybe_count");
    // The same null goes to both free-form fields. The optional one takes it as absence, the
    // required one stores it.
    object["maybe_any"] = nullptr;
    object["any"] = nullptr;
    auto decoded = decodeResult<probe::Probe>(boost::json::value(object));
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->maybeText);
    EXPECT_FALSE(decoded->maybeCount);
    EXPECT_FALSE(decoded->maybeAny) << "an optional free-form null is absent";
    EXPECT_TRUE(decoded->any.isNull()) << "a required free-form null is the null value";
}

TEST(ResultDecoding, FreeFormKeysAreKeptAndUnknownKeysIgnored)
{
    auto object = completeProbe();
    // Were conversion applied inside free-form values, snake_key would turn into snakeKey and the
    // lookups below would find nothing.
    object["any"] = boost::json::parse(R"({"snake_key": {"inner_key": [1]}})");
    object["not_a_field"] = boost::json::parse(R"({"deep": [1, 2]})");
    auto decoded = decodeResult<probe::Probe>(boost::json::value(object));
    ASSERT_TRUE(decoded);
    // Stops the test on a null pointer, which the next line would dereference.
    ASSERT_NE(decoded->any.member("snake_key"), nullptr);
    EXPECT_NE(decoded->any.member("snake_key")->member("inner_key"), nullptr);
    ASSERT_TRUE(decoded->metadata);
    // This entry comes from completeProbe and shows that map keys are kept as well.
    EXPECT_EQ(decoded->metadata->count("snake_key"), 1u);
}

// Decodes each literal twice, from text and through a JSONValue, because the two routes differ in
// precision. What counts is the number, not its spelling: 2.0 and 1e2 are integers, while 2.5 and
// 1e-300 must fail instead of being rounded.
TEST(ResultDecoding, Integers)
{
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t smallest = std::numeric_limits<std::int64_t>::min();
    struct Row
    {
        const char* name;
        const char* literal;
        std::optional<std::int64_t> fromText; // decoding the result's bytes
        // decoding a JSONValue, whose numbers are doubles: beyond 2^53 they arrive rounded
        std::optional<std::int64_t> fromValue;
    };
    // Above 2^53 neighbouring doubles are 2 apart, so 9007199254740993 lies midway and rounds to
    // the even neighbour, 9007199254740992. The largest integer, 2^63 - 1, rounds up to 2^63,
    // which no longer fits, so it decodes from text alone. The smallest, -2^63, is a power of two
    // and is exact as a double.
    const Row rows[] = {
        {"whole", "2", 2, 2},
        {"whole with a fraction part", "2.0", 2, 2},
        {"fractional", "2.5", std::nullopt, std::nullopt},
        {"text", "\"2\"", std::nullopt, std::nullopt},
        {"Boolean", "true", std::nullopt, std::nullopt},
        {"exponent", "1e2", 100, 100},
        {"negative zero", "-0.0", 0, 0},
        {"negative", "-7", -7, -7},
        {"2^53 + 1", "9007199254740993", 9007199254740993, 9007199254740992},
        {"largest", "9223372036854775807", largest, std::nullopt},
        {"smallest", "-9223372036854775808", smallest, smallest},
        {"one below the smallest", "-9223372036854775809", std::nullopt, std::nullopt},
        {"2^63", "9223372036854775808", std::nullopt, std::nullopt},
        {"2^64", "18446744073709551616", std::nullopt, std::nullopt},
        {"huge", "1.5e300", std::nullopt, std::nullopt},
        {"tiny fraction", "1e-300", std::nullopt, std::nullopt},
        {"object", "{}", std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The literal is spliced in as raw text so that the parser sees its exact spelling;
        // writing it from a C++ number could change it.
        const std::string text = std::string(R"({"value":)") + row.literal + "}";
        auto fromText = decodeResult<probe::Counted>(std::string_view(text));
        // Once both sides agree on having a value, the branch below can dereference both.
        ASSERT_EQ(fromText.hasValue(), row.fromText.has_value());
        if (fromText) {
            EXPECT_EQ(fromText->value, *row.fromText);
        } else {
            EXPECT_EQ(fromText.error().code, "core_invalid_result");
            // Matches the field name and the start of the reason, leaving the rest of the wording
            // open.
            EXPECT_NE(fromText.error().message.find("value is not"), std::string::npos)
                << fromText.error().message;
        }
        // Parsing must succeed for every row, since each literal is valid JSON and finite as a
        // double. A rejection on this route therefore has to come from decodeResult.
        auto value = JSONValue::decode(text);
        ASSERT_TRUE(value);
        auto fromValue = decodeResult<probe::Counted>(*value);
        ASSERT_EQ(fromValue.hasValue(), row.fromValue.has_value());
        if (fromValue) {
            EXPECT_EQ(fromValue->value, *row.fromValue);
        }
    }
}

TEST(ResultDecoding, NonFiniteNumbersFailEvenInIgnoredKeys)
{
    // A double ends near 1.8e308, so 1e400 has no finite value. In the last two texts the field
    // itself is valid and the bad number sits under a key that Counted lacks, so the check has to
    // cover the whole document, nested values included.
    for (const char* text : {R"({"value": 1e400})", R"({"value": 1, "extra": [1, -1e400]})",
                             R"({"value": 1, "extra": {"x": {"y": 1e999}}})"}) {
        SCOPED_TRACE(text);
        auto decoded = decodeResult<probe::Counted>(std::string_view(text));
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().code, "core_invalid_result");
    }
}

TEST(ResultDecoding, TextThatIsNotJsonIsAnInvalidResult)
{
    // In order: empty text, an unclosed object, a trailing comma, text after the end, and a string
    // holding a byte that is not valid UTF-8. Each is reported with the same code as a value of
    // the wrong type.
    for (const char* text : {"", "{", R"({"value": 1,})", "{\"value\": 1} x", "\"\xff\""}) {
        SCOPED_TRACE(text);
        auto decoded = decodeResult<probe::Counted>(std::string_view(text));
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().code, "core_invalid_result");
    }
}

TEST(ResultDecoding, FailuresNameThePathAndNeverAValue)
{
    struct Row
    {
        const char* name;
        const char* text;
        const char* message; // what follows the fixed opening of invalidResult
    };
    const Row rows[] = {
        {"top level", "null", "the result is not an object."},
        {"missing", R"({})", "value is missing."},
        {"null", R"({"value": null})", "value is null."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto decoded = decodeResult<probe::Counted>(std::string_view(row.text));
        ASSERT_FALSE(decoded);
        // Compares whole errors built by the same factory, so the fixed opening is not repeated in
        // the table.
        EXPECT_EQ(decoded.error(), CoreError::invalidResult(row.message));
    }

    // The first element is valid, so the path must carry the zero-based index of the second, [1].
    // Comparing the whole error also shows that the rejected text is not quoted in it.
    auto list = decodeResult<std::vector<probe::Counted>>(
        std::string_view(R"([{"value": 1}, {"value": "secret-value"}])"));
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), CoreError::invalidResult("[1].value is not a number."));

    // The token is a valid text and the fault is in a nested field. The message must name that
    // field by its dotted path and leave out the token beside it.
    auto credential = decodeResult<CredentialCreationResult>(
        std::string_view(R"({"token": "qv_whole_secret_token", "credential": {"id": 7}})"));
    ASSERT_FALSE(credential);
    EXPECT_EQ(credential.error().message.find("qv_whole_secret_token"), std::string::npos);
    EXPECT_NE(credential.error().message.find("credential.id is not a text."), std::string::npos);
}

TEST(ResultDecoding, KeyOverridesReadOneExactKey)
{
    struct Row
    {
        const char* name;
        const char* text;
        // Empty where decoding must fail.
        std::optional<std::string> mailboxId;
    };
    // An override replaces the ordinary key instead of adding a second one: mailboxId and
    // mailbox_id are not accepted in place of id, and when both are present the value X is passed
    // over for M7.
    const Row rows[] = {
        {"id", R"({"accountId": "A1", "id": "M7", "name": "Inbox", "path": "/Inbox"})", "M7"},
        {"snake-case keys around it",
         R"({"account_id": "A1", "account_name": "Me", "id": "M7", "name": "n", "path": "p"})",
         "M7"},
        {"field name instead of id",
         R"({"accountId": "A1", "mailboxId": "M7", "name": "n", "path": "p"})", std::nullopt},
        {"snake-case field name instead of id",
         R"({"accountId": "A1", "mailbox_id": "M7", "name": "n", "path": "p"})", std::nullopt},
        {"field name beside id",
         R"({"accountId": "A1", "mailboxId": "X", "id": "M7", "name": "n", "path": "p"})", "M7"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto decoded = decodeResult<std::vector<FastmailMailbox>>(
            std::string_view(std::string("[") + row.text + "]"));
        ASSERT_EQ(decoded.hasValue(), row.mailboxId.has_value());
        if (decoded) {
            EXPECT_EQ((*decoded)[0].mailboxId, *row.mailboxId);
            // id() joins the account and the mailbox with a colon, here A1:M7.
            EXPECT_EQ((*decoded)[0].id(), "A1:" + *row.mailboxId);
        } else {
            // The path names the C++ member, mailboxId, although the key that was looked for is
            // id.
            EXPECT_EQ(decoded.error(), CoreError::invalidResult("[0].mailboxId is missing."));
        }
    }

    auto capabilities = decodeResult<CoreCapabilities>(
        std::string_view(R"({"protocol_version": 2, "methods": []})"));
    EXPECT_FALSE(capabilities) << "the capabilities' version is read from \"protocol\" only";
}

TEST(ResultDecoding, TheThreeEntryPointsAgree)
{
    // Mixes a snake-case key, a camel-case key and an unknown one. Both numbers are small enough
    // to be exact as doubles, so the JSONValue route can be held to the same results.
    const std::string text =
        R"({"pending_approvals": -3, "unreadStatusUpdates": 5, "ignored_key": [true]})";
    auto fromText = decodeResult<InboxAttentionCounts>(std::string_view(text));
    auto fromJson = decodeResult<InboxAttentionCounts>(boost::json::parse(text));
    auto fromValue = decodeResult<InboxAttentionCounts>(*JSONValue::decode(text));
    // The three results share one type, so pointers to them can go through the same checks.
    for (const auto* decoded : {&fromText, &fromJson, &fromValue}) {
        ASSERT_TRUE(*decoded);
        EXPECT_EQ((*decoded)->pendingApprovals, -3);
        EXPECT_EQ((*decoded)->unreadStatusUpdates, 5);
    }
}

TEST(ResultDecoding, NullResultsAndFreeFormResults)
{
    // A default JSONValue is null, which a record rejects but a free-form result accepts as its
    // value.
    EXPECT_FALSE(decodeResult<InboxAttentionCounts>(JSONValue()));
    auto value = decodeResult<JSONValue>(JSONValue());
    ASSERT_TRUE(value);
    EXPECT_TRUE(value->isNull());
    auto optional = decodeResult<std::optional<probe::Counted>>(std::string_view("null"));
    // Two layers are tested: this one says that decoding succeeded, the next that the optional
    // inside is empty.
    ASSERT_TRUE(optional);
    EXPECT_FALSE(*optional);
}

TEST(ResultDecoding, TwoKeysForOneFieldDecodeEitherWay)
{
    // Which of the two forms wins is not fixed; both must be read as the field and a wrong
    // type in either fails.
    auto decoded = decodeResult<probe::Counted>(std::string_view(R"({"value": 1, "_value": 2})"));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->value, 1) << "a leading underscore is kept, so _value is another key";

    // denied_requests_24h converts to deniedRequests24H, so both keys lead to one field. They
    // carry the same number, 6, so the check holds whichever is read last.
    auto snakeAndCamel = decodeResult<OperationalCounts>(std::string_view(
        R"({"pendingApprovals": 1, "unreadStatusUpdates": 2, "activeTasks": 3,
            "dueScheduledTaskRuns": 4, "upcomingScheduledTasksToday": 5,
            "denied_requests_24h": 6, "deniedRequests24H": 6})"));
    ASSERT_TRUE(snakeAndCamel);
    EXPECT_EQ(snakeAndCamel->deniedRequests24h(), 6);
}
