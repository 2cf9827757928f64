/*
 * Checks the conversion between XML property lists and JSON values, in both directions. One test
 * reads a document with every supported kind of element, another runs a table of documents that
 * must be refused with a single error code, and the last writes a value and reads it back. A small
 * helper supplies the XML header and the plist element, so a case usually states just the content
 * that matters.
 */
#include "foundation/PropertyList.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

using namespace quorvel::foundation;

namespace {

// Wraps the body without checking it, so broken content reaches the parser as given. An
// unterminated string therefore runs into the closing plist tag, not the end of the input.
std::string document(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//X//DTD PLIST 1.0//EN\" \"plist.dtd\">\n"
           "<plist version=\"1.0\">\n" +
           body + "\n</plist>\n";
}

} // namespace

TEST(PropertyList, ReadsALaunchAgentDefinition)
{
    auto parsed = parsePropertyList(document(R"(<dict>
    <!-- the service -->
    <key>Label</key>
    <string>app.quorvel.reminders-agent</string>
    <key>ProgramArguments</key>
    <array>
        <string>/opt/Q &amp; A/agent</string>
        <string/>
    </array>
    <key>MachServices</key>
    <dict><key>app.quorvel.reminders-agent</key><true/></dict>
    <key>Count</key><integer>-42</integer>
    <key>Ratio</key><real>2.5</real>
    <key>Off</key><false/>
    <key>Empty</key><dict/>
    <key>Text</key><string>&lt;&#233;&#x1F600;&gt;&quot;&apos;</string>
</dict>)"));
    ASSERT_TRUE(parsed) << parsed.error().message;
    // A braced list of name and value pairs becomes an object, which is how MachServices gets its
    // nested one. The self-closing string yields an empty string, and the decimal and hexadecimal
    // references yield UTF-8: 233 is C3 A9.
    boost::json::object expected{
        {"Label", "app.quorvel.reminders-agent"},
        {"ProgramArguments", boost::json::array{"/opt/Q & A/agent", ""}},
        {"MachServices", {{"app.quorvel.reminders-agent", true}}},
        {"Count", -42},
        {"Ratio", 2.5},
        {"Off", false},
        {"Empty", boost::json::object()},
        {"Text", "<\xC3\xA9\xF0\x9F\x98\x80>\"'"},
    };
    EXPECT_EQ(*parsed, expected);
}

TEST(PropertyList, RefusesWhatQuorvelNeverWrites)
{
    std::string deeplyNested;
    for (int i = 0; i < 100; ++i) {
        // Wraps from the inside out, giving 100 nested arrays, which must exceed the parser's
        // limit.
        deeplyNested = "<array>" + deeplyNested + "</array>";
    }
    struct Row
    {
        const char* name;
        std::string xml;
    };
    // Rows that test the prologue or the outer element bypass the helper. The DOCTYPE it adds is
    // accepted, so the refusal there concerns the bracketed internal subset. The out-of-range
    // integer has 20 digits and exceeds even an unsigned 64-bit value.
    const Row rows[] = {
        {"empty", ""},
        {"no plist element", "<dict/>"},
        {"two values", document("<true/><false/>")},
        {"no value", document("")},
        {"date", document("<date>2026-01-01T00:00:00Z</date>")},
        {"data", document("<data>AAAA</data>")},
        {"entry without key", document("<dict><string>x</string></dict>")},
        {"duplicate key", document("<dict><key>a</key><true/><key>a</key><false/></dict>")},
        {"unknown entity", document("<string>&nbsp;</string>")},
        {"NUL character reference", document("<string>&#0;</string>")},
        {"surrogate reference", document("<string>&#xD800;</string>")},
        {"unterminated string", document("<string>abc")},
        {"mismatched close", document("<array><true/></dict>")},
        {"integer with text", document("<integer>12a</integer>")},
        {"integer out of range", document("<integer>99999999999999999999</integer>")},
        {"internal DTD subset", "<!DOCTYPE plist [<!ENTITY x \"y\">]><plist><true/></plist>"},
        {"CDATA", document("<string><![CDATA[x]]></string>")},
        {"trailing element", document("<true/>") + "<plist/>"},
        {"invalid UTF-8", document("<string>\xFF</string>")},
        {"too deep", document(deeplyNested)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto parsed = parsePropertyList(row.xml);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().code, "invalid_property_list");
    }
}

TEST(PropertyList, WritesWhatItReads)
{
    boost::json::object value{
        {"Label", "a<b>&c"},
        {"ProgramArguments", boost::json::array{"/x", "--flag"}},
        {"Approved", true},
        {"Count", 3},
        {"Nested", {{"k", boost::json::array{}}}},
    };
    // The label contains markup characters, so without escaping the text would not read back as
    // the same value.
    auto written = writePropertyList(value);
    ASSERT_TRUE(written);
    auto reread = parsePropertyList(*written);
    ASSERT_TRUE(reread) << *written;
    EXPECT_EQ(*reread, value);

    // A property list has no element for null, so writing must fail, not drop the entry.
    EXPECT_FALSE(writePropertyList(boost::json::object{{"x", nullptr}}));
    EXPECT_FALSE(writePropertyList(boost::json::value("\xFF")));
}
