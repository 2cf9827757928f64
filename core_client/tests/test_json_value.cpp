#include "core_client/JSONValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace quorvel::core_client;

namespace {

JSONValue decoded(std::string_view text)
{
    auto value = JSONValue::decode(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : JSONValue();
}

} // namespace

TEST(JSONValue, DecodesEachKind)
{
    auto value = decoded(R"([1, "1", true, null, {"a": []}])");
    ASSERT_EQ(value.kind(), JSONValue::Kind::Array);
    const auto& array = *value.arrayValue();
    ASSERT_EQ(array.size(), 5u);
    EXPECT_EQ(array[0], JSONValue(1.0));
    EXPECT_EQ(array[1], JSONValue("1"));
    EXPECT_EQ(array[2], JSONValue(true));
    EXPECT_NE(array[2], JSONValue(1.0)) << "true never becomes 1";
    EXPECT_TRUE(array[3].isNull());
    ASSERT_NE(array[4].member("a"), nullptr);
    EXPECT_EQ(*array[4].member("a"), JSONValue(JSONValue::Array{}));
    EXPECT_EQ(array[4].member("b"), nullptr);
}

TEST(JSONValue, KeysAreKeptAsReceived)
{
    auto value = decoded(R"({"snake_case_key": {"inner_key": 1}})");
    ASSERT_NE(value.member("snake_case_key"), nullptr);
    EXPECT_NE(value.member("snake_case_key")->member("inner_key"), nullptr);
}

TEST(JSONValue, NumbersAreDoubles)
{
    EXPECT_EQ(*decoded("9007199254740993").numberValue(), 9007199254740992.0);
    EXPECT_EQ(*decoded("9007199254740993").encode(), "9007199254740992");
    EXPECT_EQ(*JSONValue(3.0).encode(), "3");
    EXPECT_EQ(*JSONValue(2.5).encode(), "2.5");
    EXPECT_EQ(decoded("1"), decoded("1.0"));
    EXPECT_EQ(*decoded("18446744073709551615").numberValue(), 18446744073709551615.0);
}

TEST(JSONValue, Equality)
{
    EXPECT_EQ(decoded(R"({"b": 1, "a": 2})"), decoded(R"({"a": 2, "b": 1})"));
    EXPECT_NE(decoded("[1, 2]"), decoded("[2, 1]"));
    EXPECT_NE(decoded("[1]"), decoded("[1, 1]"));
    EXPECT_NE(decoded(R"({"a": 1})"), decoded(R"({"a": 1, "b": null})"));
    EXPECT_NE(decoded("null"), decoded("false"));
    EXPECT_NE(decoded(R"("")"), decoded("null"));
    const JSONValue nan(std::numeric_limits<double>::quiet_NaN());
    EXPECT_NE(nan, nan);
}

TEST(JSONValue, StringObject)
{
    auto value = JSONValue::stringObject({{"x", std::nullopt}, {"y", "v"}});
    EXPECT_TRUE(value.member("x")->isNull());
    EXPECT_EQ(*value.member("y"), JSONValue("v"));
    EXPECT_EQ(*value.encode({.sortedKeys = true}), R"({"x":null,"y":"v"})");
}

TEST(JSONValue, NonFiniteNumbersCannotBeWritten)
{
    for (double bad :
         {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        JSONValue value(JSONValue::Object{{"deep", JSONValue(JSONValue::Array{JSONValue(bad)})}});
        auto encoded = value.encode();
        ASSERT_FALSE(encoded);
        EXPECT_EQ(encoded.error().code, "json_number_not_finite");
    }
    EXPECT_FALSE(JSONValue::decode("[1e400]"));
}

TEST(JSONValue, RoundTripPreservesEverything)
{
    const char* text = R"({"a":[1,2.5,"x/y",true,false,null,{}],"b":{"c":"\u00e9\n"}})";
    auto value = decoded(text);
    auto encoded = value.encode();
    ASSERT_TRUE(encoded);
    EXPECT_EQ(decoded(*encoded), value);
}
