/*
 * Checks how a JSON value is laid out for display: which children it lists and in what order, how
 * labels and values read, which nodes start open and what the paging line says. Most slots take
 * their rows from the `_data` slot of the same name, and rows that hold JSON text are decoded by
 * one helper first. The tests share no state; each builds the values it needs.
 */
#include "app/operations/ApprovalJSONField.h"

#include "app/tests/support/QtTestSuites.h"
#include "core_client/JSONValue.h"

#include <QTest>

#include <limits>

using quorvel::app::operations::ApprovalJSONField;
using quorvel::app::operations::jsonEntryCount;
using quorvel::app::operations::jsonNodeStartsExpanded;
using quorvel::app::operations::jsonPagingText;
using quorvel::app::operations::jsonTypeName;
using quorvel::core_client::JSONValue;

namespace {

// Text that does not decode gives a default-constructed value, so rows need valid JSON to test
// what their names say.
JSONValue parsed(const QString& text)
{
    auto value = JSONValue::decode(text.toStdString());
    return value ? std::move(*value) : JSONValue();
}

// Keeps the order of the fields, so one list comparison checks count, order and wording together.
QStringList labelTexts(const std::vector<ApprovalJSONField>& fields)
{
    QStringList texts;
    for (const ApprovalJSONField& field : fields) {
        texts.append(field.id.text());
    }
    return texts;
}

// Ten or eleven members, each holding `inner` (a value written as JSON).
JSONValue objectOf(int members, const JSONValue& inner)
{
    // The numbered keys are all different, so the object ends up with exactly `members` entries,
    // each with its own copy of `inner`.
    JSONValue::Object object;
    for (int index = 0; index < members; ++index) {
        object.emplace("k" + std::to_string(index), inner);
    }
    return JSONValue(std::move(object));
}

} // namespace

// Qt Test finds columns by name while running, so a column added in a `_data` slot and the QFETCH
// that reads it must agree in both name and type.
class ApprovalJSONFieldTest final : public QObject
{
    Q_OBJECT

private slots:
    // `labels` and `values` run in parallel: the first value belongs to the first label.
    void children_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QStringList>("labels");
        QTest::addColumn<QStringList>("values");

        // A negative limit has to act like zero; turned into an unsigned count, -3 would be huge
        // and let both members through.
        QTest::newRow("negative limit is none")
            << R"({"a":1,"b":2})" << -3 << QStringList{} << QStringList{};
        QTest::newRow("zero limit") << "[1,2]" << 0 << QStringList{} << QStringList{};
        // Case is not folded: "B" (0x42) comes before "a" (0x61).
        QTest::newRow("upper case before lower case")
            << R"({"a":1,"B":2})" << 50 << QStringList{"B", "a"} << QStringList{"2", "1"};
        // Digits compare as characters, not as numbers: "item10" and "item2" first differ at "1"
        // against "2". "item1" leads because it is the beginning of "item10".
        QTest::newRow("item10 before item2")
            << R"({"item2":2,"item10":10,"item1":1})" << 50
            << QStringList{"item1", "item10", "item2"} << QStringList{"1", "10", "2"};
        // Sorting comes before cutting: "c" is written first in the text, yet it is the one
        // dropped.
        QTest::newRow("limit keeps the first in order")
            << R"({"c":3,"a":1,"b":2})" << 2 << QStringList{"a", "b"} << QStringList{"1", "2"};
        QTest::newRow("array in order")
            << R"([true,"x",null])" << 50 << QStringList{"Item 1", "Item 2", "Item 3"}
            << QStringList{"true", "x", "null"};
        QTest::newRow("array limit")
            << "[1,2,3]" << 2 << QStringList{"Item 1", "Item 2"} << QStringList{"1", "2"};
        // Keys compare by their composed forms ("éa" before "éx" although the decomposed "e"
        // is the smaller byte); canonically equal keys keep byte order between them.
        QTest::newRow("canonical order")
            << QString::fromUtf8("{\"e\xcc\x81x\":1,\"\xc3\xa9\x61\":2}") << 50
            << QStringList{QString::fromUtf8("\xc3\xa9\x61"), QString::fromUtf8("e\xcc\x81x")}
            << QStringList{"2", "1"};
        // The composed letter (U+00E9) is above "f" (0x66), so both spellings follow "f", although
        // the decomposed one starts with a plain "e" (0x65). Between the two, the bytes decide:
        // 0x65 before 0xC3. Both stay as separate entries.
        QTest::newRow("canonically equal keys by bytes")
            << QString::fromUtf8("{\"f\":1,\"\xc3\xa9\":3,\"e\xcc\x81\":2}") << 50
            << QStringList{"f", QString::fromUtf8("e\xcc\x81"), QString::fromUtf8("\xc3\xa9")}
            << QStringList{"1", "2", "3"};
        // An empty key is shown as a pair of quotes, so that its row does not look unlabelled.
        QTest::newRow("empty key first")
            << R"({"a":1,"":0})" << 50 << QStringList{"\"\"", "a"} << QStringList{"0", "1"};
        QTest::newRow("scalar has none") << "42" << 50 << QStringList{} << QStringList{};
        QTest::newRow("string has none") << R"("abc")" << 50 << QStringList{} << QStringList{};
    }

    void children()
    {
        QFETCH(QString, json);
        QFETCH(int, limit);
        QFETCH(QStringList, labels);
        QFETCH(QStringList, values);

        // Kept in a named variable because the fields point into it and are read again further
        // down; a temporary would be gone by then.
        const JSONValue value = parsed(json);
        const auto fields = ApprovalJSONField::children(value, limit);
        QCOMPARE(labelTexts(fields), labels);
        QStringList texts;
        for (const ApprovalJSONField& field : fields) {
            texts.append(ApprovalJSONField::scalarText(*field.value));
        }
        QCOMPARE(texts, values);
    }

    void childrenPointIntoTheValue()
    {
        const JSONValue value = parsed(R"({"a":{"b":[1,2]}})");
        const auto fields = ApprovalJSONField::children(value, 50);
        QCOMPARE(fields.size(), std::size_t{1});
        // Compares addresses, not contents: a field holding an equal copy of the member would fail
        // here.
        QCOMPARE(fields[0].value, value.member("a"));
    }

    // Each row uses either `index` or `key`, as `isItem` says; the other column is only filler.
    void labels_data()
    {
        QTest::addColumn<bool>("isItem");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("text");

        // Indexes count from 0 and labels from 1, so index 9 reads "Item 10".
        QTest::newRow("first item") << true << 0 << QString() << "Item 1";
        QTest::newRow("tenth item") << true << 9 << QString() << "Item 10";
        QTest::newRow("key") << false << 0 << "name"
                             << "name";
        QTest::newRow("empty key") << false << 0 << ""
                                   << "\"\"";
        QTest::newRow("markup key stays text") << false << 0 << "<b>x</b>"
                                               << "<b>x</b>";
    }

    void labels()
    {
        QFETCH(bool, isItem);
        QFETCH(int, index);
        QFETCH(QString, key);
        QFETCH(QString, text);

        const auto label = isItem ? ApprovalJSONField::Label::item(index)
                                  : ApprovalJSONField::Label::key(key.toStdString());
        QCOMPARE(label.text(), text);
    }

    // Equality needs the same kind and the same payload, so a member named "1" is not the array
    // item with index 1.
    void labelsCompareByCaseAndPayload()
    {
        using Label = ApprovalJSONField::Label;
        QVERIFY(Label::item(1) == Label::item(1));
        QVERIFY(!(Label::item(1) == Label::item(2)));
        QVERIFY(!(Label::key("1") == Label::item(1)));
        QVERIFY(Label::key("a") == Label::key("a"));
    }

    void scalarText_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("type");

        // The string and the real null read the same as text; only the type name tells them apart.
        QTest::newRow("the string null") << R"("null")"
                                         << "null"
                                         << "string";
        QTest::newRow("empty string") << R"("")"
                                      << "\"\""
                                      << "string";
        // A string of nothing but white space would look empty, so it is put in quotes that show
        // its extent.
        QTest::newRow("three blanks") << R"("   ")"
                                      << "\"   \""
                                      << "string";
        // The raw literal holds JSON escapes, which decode to a real line feed and tab; the
        // expected text shows them as escapes again, inside quotes.
        QTest::newRow("line breaks only") << R"("\n\t")"
                                          << "\"\\n\\t\""
                                          << "string";
        // One visible character is enough for a string to be shown without quotes, with its outer
        // blanks kept.
        QTest::newRow("padded string unchanged") << R"(" a ")"
                                                 << " a "
                                                 << "string";
        QTest::newRow("true") << "true"
                              << "true"
                              << "boolean";
        QTest::newRow("null") << "null"
                              << "null"
                              << "null";
        QTest::newRow("integral number") << "42"
                                         << "42"
                                         << "number";
        QTest::newRow("fraction") << "1.5"
                                  << "1.5"
                                  << "number";
        QTest::newRow("empty object") << "{}"
                                      << "{}"
                                      << "object";
        QTest::newRow("empty array") << "[]"
                                     << "[]"
                                     << "array";
        // Members come out sorted by key, indented by two spaces, with a space on both sides of
        // the colon and the slash left unescaped.
        QTest::newRow("container written pretty and sorted")
            << R"({"b":"/","a":1})"
            << "{\n  \"a\" : 1,\n  \"b\" : \"/\"\n}"
            << "object";
    }

    void scalarText()
    {
        QFETCH(QString, json);
        QFETCH(QString, text);
        QFETCH(QString, type);

        const JSONValue value = parsed(json);
        QCOMPARE(ApprovalJSONField::scalarText(value), text);
        QCOMPARE(jsonTypeName(value), type);
    }

    // JSON has no way to write infinity, so the value is built directly instead of being decoded,
    // and the display falls back to a dash.
    void unwritableValueReadsAsDash()
    {
        const JSONValue number(std::numeric_limits<double>::infinity());
        QCOMPARE(ApprovalJSONField::scalarText(number), QStringLiteral("\u2014"));
    }

    void expansion_data()
    {
        QTest::addColumn<int>("depth");
        QTest::addColumn<int>("entries");
        QTest::addColumn<bool>("expanded");

        for (int depth = 0; depth <= 3; ++depth) {
            for (int entries : {10, 11}) {
                // The root starts open whatever its size, depths 1 and 2 only with at most ten
                // entries, and depth 3 not at all. Ten and eleven sit on either side of that
                // limit: at depth 2, ten entries start open and eleven closed.
                const bool expanded = depth == 0 || (depth <= 2 && entries == 10);
                QTest::addRow("depth %d, %d entries", depth, entries)
                    << depth << entries << expanded;
            }
        }
    }

    void expansion()
    {
        QFETCH(int, depth);
        QFETCH(int, entries);
        QFETCH(bool, expanded);

        QCOMPARE(jsonNodeStartsExpanded(objectOf(entries, JSONValue(1)), depth), expanded);
        // Parentheses ask for `entries` copies of true; braces could be read as a list of
        // elements. The array must follow the same rule as the object above.
        JSONValue::Array array(static_cast<std::size_t>(entries), JSONValue(true));
        QCOMPARE(jsonNodeStartsExpanded(JSONValue(std::move(array)), depth), expanded);
        QCOMPARE(jsonEntryCount(objectOf(entries, JSONValue(1))),
                 static_cast<std::size_t>(entries));
    }

    // The rows assume the total of 120 that `paging` passes. With 50 visible, 70 remain and a full
    // page of 50 is offered; with 100 visible, only the last 20 are.
    void paging_data()
    {
        QTest::addColumn<int>("visible");
        QTest::addColumn<QString>("text");

        QTest::newRow("first page") << 50 << QString::fromUtf8("Show next 50 \u00b7 70 remaining");
        QTest::newRow("second page")
            << 100 << QString::fromUtf8("Show next 20 \u00b7 20 remaining");
        // More visible than there are must also give no text, not a negative remainder.
        QTest::newRow("all shown") << 150 << QString();
        QTest::newRow("exactly all") << 120 << QString();
    }

    void paging()
    {
        QFETCH(int, visible);
        QFETCH(QString, text);
        QCOMPARE(jsonPagingText(120, visible), text);
    }
};

QUORVEL_QTEST_GUILESS_SUITE(ApprovalJSONFieldTest)

#include "test_approval_json_field.moc"
