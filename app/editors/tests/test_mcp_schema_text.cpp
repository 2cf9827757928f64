/*
 * Checks the text that prettyJSON gives for a JSON value: its layout, its key order and its
 * fallback for values it can't write. A table of values and expected texts drives one comparison,
 * with values decoded from JSON or built directly where JSON text could not carry them. A separate
 * test feeds the same object in two key orders and expects identical text.
 */
#include "app/editors/MCPSchemaText.h"

#include <cmath>
#include <limits>

#include <QTest>

#include "app/tests/support/QtTestSuites.h"
#include "core_client/JSONValue.h"

using quorvel::app::editors::prettyJSON;
using quorvel::core_client::JSONValue;

// Lets the test table's column and QFETCH carry a JSONValue; the macro has to stand outside any
// namespace.
Q_DECLARE_METATYPE(JSONValue)

// JSON texts write "//" as "\/\/": moc takes "//" inside a raw string for a comment and
// then loses the test class.

namespace {

// Text that fails to decode becomes a marker string instead of an empty optional being
// dereferenced, so a typo in a row shows up as a failed comparison.
JSONValue schemaParsed(const char* text)
{
    auto value = JSONValue::decode(text);
    return value ? *value : JSONValue("<unparsable expectation>");
}

// Wraps an empty array depth times, so there are depth + 1 arrays in all: nested(2) is [[[]]].
JSONValue nested(int depth)
{
    JSONValue value = JSONValue::Array{};
    for (int level = 0; level < depth; ++level) {
        value = JSONValue(JSONValue::Array{value});
    }
    return value;
}

} // namespace

class TestMCPSchemaText final : public QObject
{
    Q_OBJECT

private slots:
    void schemaText_data()
    {
        QTest::addColumn<JSONValue>("value");
        QTest::addColumn<QString>("text");

        QTest::newRow("keys sorted at every level, slashes unescaped, one member per line")
            << schemaParsed(R"({"type":"object","properties":{"url":{"format":"uri",)"
                            R"("default":"https:\/\/example.com/a/b"},)"
                            R"("count":{"type":"integer","minimum":1}},)"
                            R"("required":["url"]})")
            << QString("{\n"
                       "  \"properties\" : {\n"
                       "    \"count\" : {\n"
                       "      \"minimum\" : 1,\n"
                       "      \"type\" : \"integer\"\n"
                       "    },\n"
                       "    \"url\" : {\n"
                       "      \"default\" : \"https://example.com/a/b\",\n"
                       "      \"format\" : \"uri\"\n"
                       "    }\n"
                       "  },\n"
                       "  \"required\" : [\n"
                       "    \"url\"\n"
                       "  ],\n"
                       "  \"type\" : \"object\"\n"
                       "}");
        // JSON has no spelling for infinity, so this value must be built directly.
        QTest::newRow("a non-finite number")
            << JSONValue(JSONValue::Object{
                   {"maximum", JSONValue(std::numeric_limits<double>::infinity())}})
            << QString("{}");
        // The byte E9 opens a three-byte UTF-8 sequence, but the string ends there.
        QTest::newRow("text that is not UTF-8")
            << JSONValue(JSONValue::Object{{"title", JSONValue(std::string("caf\xe9"))}})
            << QString("{}");
        QTest::newRow("a key that is not UTF-8")
            << JSONValue(JSONValue::Object{{std::string("\xff"), JSONValue(1)}}) << QString("{}");
        // The input is an array, so "{}" here is a replacement for the whole value, not an object
        // that lost its members.
        QTest::newRow("nesting beyond the writer's bound") << nested(1100) << QString("{}");
        // A bare null is writable and must not turn into the "{}" fallback.
        QTest::newRow("null") << JSONValue() << QString("null");
    }

    void schemaText()
    {
        QFETCH(JSONValue, value);
        QFETCH(QString, text);
        QCOMPARE(prettyJSON(value), text);
    }

    void twoKeyOrdersGiveOneText()
    {
        const QString descending =
            prettyJSON(schemaParsed(R"({"z":{"y":1,"b":[{"d":1,"c":2}]},"a":0})"));
        const QString ascending =
            prettyJSON(schemaParsed(R"({"a":0,"z":{"b":[{"c":2,"d":1}],"y":1}})"));
        QCOMPARE(descending, ascending);
        // Equality alone would also hold if both inputs gave the same fallback text; then both
        // searches return -1 and this check fails.
        QVERIFY(descending.indexOf(QLatin1String("\"a\"")) <
                descending.indexOf(QLatin1String("\"z\"")));
        // These keys sit in an object inside an array, so sorting must reach through arrays too.
        QVERIFY(descending.indexOf(QLatin1String("\"c\"")) <
                descending.indexOf(QLatin1String("\"d\"")));
    }
};

QUORVEL_QTEST_GUILESS_SUITE(TestMCPSchemaText)
#include "test_mcp_schema_text.moc"
