/*
 * Checks the functions that turn raw core values (timestamps, durations, JSON, identifiers, record
 * ids) into the text shown to a user. Qt Test calls the private slots; where a slot has a partner
 * ending in _data, that partner fills a table first and the slot then runs once per row, fetching
 * columns by name. The label tests that look up names build a fresh CoreState from one sample
 * function, so no test depends on another's changes or on run order. A recurring theme is the
 * fallback: what is shown when a value is absent, unknown or cannot be formatted.
 */
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/DisplayHelpers.h"

#include <QTest>

using namespace quorvel::app::ui;
using quorvel::core_client::AuditEvent;
using quorvel::core_client::CoreState;
using quorvel::core_client::JSONValue;

// Lets Qt Test carry an optional string in a table column, which stores its values by meta type.
// It must stand at global scope and before the first addColumn or QFETCH that uses the type.
Q_DECLARE_METATYPE(std::optional<std::string>)

namespace {

// The expected text for a value that is absent or cannot be shown. It is written as an escape so
// the comparison does not depend on telling similar dashes apart in an editor.
const QString dash = QStringLiteral("\u2014");

// Tables hold QString while some helpers take std::string. The conversion encodes as UTF-8, so
// non-ASCII rows reach the helper as multi-byte sequences.
std::string utf8(const QString& text)
{
    return text.toStdString();
}

// The two profiles share the id "p1" on purpose: a lookup has to settle on the first, which the
// profile test relies on. Ids such as "p9", "w9", "c9" and "r9" must stay out of this state,
// because tests use them as unknown ids.
CoreState sampleState()
{
    CoreState state;
    state.accessProfiles.resize(2);
    state.accessProfiles[0].id = "p1";
    state.accessProfiles[0].name = "Research";
    state.accessProfiles[1].id = "p1";
    state.accessProfiles[1].name = "Second with the same id";
    state.workspaces.resize(1);
    state.workspaces[0].id = "w1";
    state.workspaces[0].title = "Launch";
    state.connectors.resize(1);
    state.connectors[0].id = "c1";
    state.connectors[0].name = "Linear";
    state.roots.resize(1);
    state.roots[0].id = "r1";
    state.roots[0].name = "Notes";
    return state;
}

} // namespace

class DisplayHelpersTest final : public QObject
{
    Q_OBJECT

private slots:
    // Two fallbacks are kept apart here: an absent value becomes the dash, while text that is
    // present but not accepted as a timestamp comes back unchanged, so the user still sees what
    // was stored.
    void timestamps_data()
    {
        QTest::addColumn<std::optional<std::string>>("input");
        QTest::addColumn<QString>("localeName");
        QTest::addColumn<QString>("zone");
        QTest::addColumn<QString>("expected");
        // The en_US time format puts a narrow no-break space before AM, not an ordinary one. The
        // two look alike in a failure message but do not compare equal.
        const QString nnbsp = QStringLiteral("\u202f");
        QTest::newRow("absent") << std::optional<std::string>() << "en_US"
                                << "UTC" << dash;
        // An empty string is present, so it follows the unchanged-text rule and yields an empty
        // result, not the dash.
        QTest::newRow("empty text comes back") << std::optional<std::string>("") << "en_US"
                                               << "UTC" << QString();
        QTest::newRow("no zone designator comes back")
            << std::optional<std::string>("2025-03-04T05:06:07") << "en_US"
            << "UTC"
            << "2025-03-04T05:06:07";
        QTest::newRow("not a date comes back") << std::optional<std::string>("yesterday") << "en_US"
                                               << "UTC"
                                               << "yesterday";
        QTest::newRow("lower-case t is not RFC 3339")
            << std::optional<std::string>("2025-03-04t05:06:07Z") << "en_US"
            << "UTC"
            << "2025-03-04t05:06:07Z";
        QTest::newRow("without fraction")
            << std::optional<std::string>("2025-03-04T05:06:07Z") << "en_US"
            << "UTC" << QStringLiteral("Mar 4, 2025, 5:06:07") + nnbsp + "AM";
        // Fractions of a second are accepted in varying lengths but dropped from the display, so
        // .890 and .5 both show plain 5:06:07.
        QTest::newRow("with fraction")
            << std::optional<std::string>("2025-03-04T05:06:07.890Z") << "en_US"
            << "UTC" << QStringLiteral("Mar 4, 2025, 5:06:07") + nnbsp + "AM";
        QTest::newRow("one fraction digit")
            << std::optional<std::string>("2025-03-04T05:06:07.5Z") << "en_US"
            << "UTC" << QStringLiteral("Mar 4, 2025, 5:06:07") + nnbsp + "AM";
        // 05:06:07 at one hour ahead of UTC is 04:06:07 in UTC, so the offset must be applied
        // rather than ignored.
        QTest::newRow("offset moves the instant")
            << std::optional<std::string>("2025-03-04T05:06:07+01:00") << "en_US"
            << "UTC" << QStringLiteral("Mar 4, 2025, 4:06:07") + nnbsp + "AM";
        // Berlin is one hour ahead of UTC in early March, so 23:06:07 on the 4th becomes 00:06:07
        // on the 5th, shown as 12:06:07 AM. The date has to move with the time.
        QTest::newRow("user's zone")
            << std::optional<std::string>("2025-03-04T23:06:07Z") << "en_US"
            << "Europe/Berlin" << QStringLiteral("Mar 5, 2025, 12:06:07") + nnbsp + "AM";
        QTest::newRow("user's locale")
            << std::optional<std::string>("2025-03-04T15:06:07Z") << "de_DE"
            << "UTC"
            << "04.03.2025, 15:06:07";
    }

    void timestamps()
    {
        QFETCH(std::optional<std::string>, input);
        QFETCH(QString, localeName);
        QFETCH(QString, zone);
        QFETCH(QString, expected);
        // Locale and zone are passed explicitly, which keeps the expected text independent of the
        // settings of the machine running the test.
        QCOMPARE(formattedTimestamp(input, QLocale(localeName), QTimeZone(zone.toUtf8())),
                 expected);
    }

    // The rule is the largest of hour, minute and second that divides the value exactly, so
    // nothing is rounded away. 3600 gives 1 hour, but 3660 leaves 60 over and becomes 61 minutes,
    // and 61 stays in seconds. The unit is singular only for a count of one.
    void durations_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("expected");
        QTest::newRow("1") << qint64(1) << "1 second";
        QTest::newRow("45") << qint64(45) << "45 seconds";
        QTest::newRow("60") << qint64(60) << "1 minute";
        QTest::newRow("61") << qint64(61) << "61 seconds";
        QTest::newRow("90") << qint64(90) << "90 seconds";
        QTest::newRow("120") << qint64(120) << "2 minutes";
        QTest::newRow("3600") << qint64(3600) << "1 hour";
        QTest::newRow("3660") << qint64(3660) << "61 minutes";
        QTest::newRow("5400") << qint64(5400) << "90 minutes";
        QTest::newRow("7200") << qint64(7200) << "2 hours";
        // Hours are the largest unit, so a full day reads as 24 hours.
        QTest::newRow("86400 without grouping") << qint64(86400) << "24 hours";
        // Four digits are needed to show the absence of a thousands separator; smaller counts
        // would pass either way.
        QTest::newRow("large count without grouping") << qint64(3600 * 1234) << "1234 hours";
    }

    void durations()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, expected);
        QCOMPARE(humanizedDuration(seconds), expected);
    }

    void json()
    {
        QCOMPARE(formattedJSON(std::nullopt), dash);
        // A JSON null is a value and prints as null, unlike the missing optional above, which
        // gives the dash.
        QCOMPARE(formattedJSON(JSONValue(nullptr)), QStringLiteral("null"));
        QCOMPARE(formattedJSON(JSONValue(true)), QStringLiteral("true"));
        // The slash must stay as it is; JSON also permits an escaped form, which would be harder
        // to read.
        QCOMPARE(formattedJSON(JSONValue("a/b")), QStringLiteral("\"a/b\""));
        QCOMPARE(formattedJSON(JSONValue(42.0)), QStringLiteral("42"));

        // The keys are listed as z before a, and b before a below, while the expected text has
        // them sorted. The nested object and array also fix the two-space indent, the blank on
        // both sides of the colon, and non-ASCII text left unescaped.
        JSONValue::Object inner{{"z", JSONValue("é/ü")}, {"a", JSONValue(1.5)}};
        JSONValue::Object outer{{"b", JSONValue(JSONValue::Array{JSONValue(1), JSONValue()})},
                                {"a", JSONValue(std::move(inner))}};
        QCOMPARE(formattedJSON(JSONValue(std::move(outer))), QStringLiteral("{\n"
                                                                            "  \"a\" : {\n"
                                                                            "    \"a\" : 1.5,\n"
                                                                            "    \"z\" : \"é/ü\"\n"
                                                                            "  },\n"
                                                                            "  \"b\" : [\n"
                                                                            "    1,\n"
                                                                            "    null\n"
                                                                            "  ]\n"
                                                                            "}"));

        // JSON has no notation for infinity, and the bytes in the next check are not valid UTF-8.
        // Neither can be written as JSON text, so both fall back to the dash.
        QCOMPARE(formattedJSON(JSONValue(std::numeric_limits<double>::infinity())), dash);
        QCOMPARE(formattedJSON(JSONValue(std::string("\xff\xfe"))), dash);
    }

    // Words break at dots, underscores, hyphens and at a lower-case letter followed by a capital.
    // Each word then gets a capital first letter, unless it is a known acronym, which is
    // upper-cased whole whatever its input case: "configureMcp" splits into "configure" and "Mcp"
    // and ends as "Configure MCP".
    void identifiers_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("snake") << "approval_required"
                               << "Approval Required";
        QTest::newRow("acronyms") << "oauth-app_id"
                                  << "OAUTH App ID";
        // Repeated separators count as one and a trailing one adds nothing, so no double or
        // trailing blank appears.
        QTest::newRow("runs and ends") << "mcp__server."
                                       << "MCP Server";
        QTest::newRow("lower camel case") << "setup.issueCredential"
                                          << "Setup Issue Credential";
        QTest::newRow("camel case acronym") << "connector.configureMcp"
                                            << "Connector Configure MCP";
        // The break falls only before the I; splitting at each capital would give "I D".
        QTest::newRow("camel case before a capital run") << "approvalID"
                                                         << "Approval ID";
        QTest::newRow("acronym in mixed case") << "Url"
                                               << "URL";
        QTest::newRow("upper-case acronym") << "ID"
                                            << "ID";
        QTest::newRow("xpc") << "xpc.service"
                             << "XPC Service";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("only separators") << "._-"
                                         << "";
        // The first letter takes two bytes in UTF-8, so capitalising by byte would leave it
        // unchanged or damage it.
        QTest::newRow("non-ASCII first letter") << "élan_vital"
                                                << "Élan Vital";
    }

    void identifiers()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(humanizedIdentifier(utf8(input)), expected);
    }

    // Names and ids are parallel lists: the id at a position belongs to the name at the same
    // position.
    void namesToldApart_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("distinct names stay")
            << QStringList{"Writer", "Reviewer"} << QStringList{"w", "r"}
            << QStringList{"Writer", "Reviewer"};
        // Each name in a clash gets its id, the first one included; names outside the clash stay
        // bare.
        QTest::newRow("repeated names gain their ids")
            << QStringList{"Writer", "Reviewer", "Writer"} << QStringList{"w1", "r", "w2"}
            << QStringList{"Writer (w1)", "Reviewer", "Writer (w2)"};
        QTest::newRow("case makes names differ")
            << QStringList{"List", "list"} << QStringList{"a", "b"} << QStringList{"List", "list"};
        // U+0456 is a Cyrillic letter drawn like a Latin i. The strings differ in code points, so
        // plain equality would miss this clash.
        QTest::newRow("look-alike names gain their ids")
            << QStringList{"Github", QStringLiteral("G\u0456thub")} << QStringList{"gh", "gh-2"}
            << QStringList{"Github (gh)", QStringLiteral("G\u0456thub (gh-2)")};
        QTest::newRow("empty") << QStringList{} << QStringList{} << QStringList{};
    }

    void namesToldApart()
    {
        QFETCH(QStringList, names);
        QFETCH(QStringList, ids);
        // The call is qualified because this slot has the same name and would otherwise hide the
        // function under test. QTEST reads the expected column itself, so it is not fetched above.
        QTEST(quorvel::app::ui::namesToldApart(names, ids), "expected");
    }

    // The names of the owner's records as screens show them: escaped, told apart by their ids
    // where two read alike, and each with what the owner should check of it.
    void shownNames_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QList<bool>>("warned");
        QTest::newRow("distinct names stay")
            << QStringList{"Writer", "Reviewer"} << QStringList{"Writer", "Reviewer"}
            << QList<bool>{false, false};
        QTest::newRow("look-alike letters")
            << QStringList{"Github", QStringLiteral("G\u0456thub")}
            << QStringList{"Github (r0)", QStringLiteral("G\u0456thub (r1)")}
            << QList<bool>{true, true};
        // The trailing blank is escaped to its visible code point, yet the two names still count
        // as alike, so both get an id and a warning.
        QTest::newRow("a trailing blank")
            << QStringList{"laptop", "laptop "}
            << QStringList{"laptop (r0)", QStringLiteral("laptop\u27E6U+0020\u27E7 (r1)")}
            << QList<bool>{true, true};
        // Here the escape alone separates the names: no ids are added, and only the name with the
        // escaped character is warned about.
        QTest::newRow("a blank braille pattern")
            << QStringList{"laptop", QStringLiteral("laptop\u2800")}
            << QStringList{"laptop", QStringLiteral("laptop\u27E6U+2800\u27E7")}
            << QList<bool>{false, true};
        // The two escapes show different code points, so no ids are needed, but each name carries
        // a warning for its own character.
        QTest::newRow("private use beside unassigned")
            << QStringList{QStringLiteral("notes\uE000"), QStringLiteral("notes\u0378")}
            << QStringList{QStringLiteral("notes\u27E6U+E000\u27E7"),
                           QStringLiteral("notes\u27E6U+0378\u27E7")}
            << QList<bool>{true, true};
    }

    void shownNames()
    {
        QFETCH(QStringList, names);
        QFETCH(QStringList, expected);
        QFETCH(QList<bool>, warned);
        QStringList ids;
        // Ids are made from the row position, which is where the r0 and r1 in the expected texts
        // come from.
        for (qsizetype index = 0; index < names.size(); ++index) {
            ids.append(QStringLiteral("r%1").arg(index));
        }
        const std::vector<quorvel::app::ui::ShownName> shown =
            quorvel::app::ui::shownNames(names, ids);
        // A failed QCOMPARE returns from the slot, so a result of the wrong length stops here
        // before the loop indexes the expected lists.
        QCOMPARE(static_cast<qsizetype>(shown.size()), names.size());
        for (std::size_t index = 0; index < shown.size(); ++index) {
            QCOMPARE(shown[index].text, expected.at(static_cast<qsizetype>(index)));
            // Only the presence of a warning is compared; its wording is not covered.
            QCOMPARE(shown[index].warning.has_value(), warned.at(static_cast<qsizetype>(index)));
        }
    }

    void interfaces_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("desktop") << "desktop"
                                 << "Desktop";
        QTest::newRow("mcp") << "mcp"
                             << "MCP";
        QTest::newRow("mobile") << "mobile"
                                << "Mobile";
        QTest::newRow("cli") << "cli"
                             << "CLI";
        // A value outside the four interfaces above gets the same treatment as a general
        // identifier.
        QTest::newRow("other") << "mcp_url"
                               << "MCP URL";
        QTest::newRow("capitalised desktop") << "Desktop"
                                             << "Desktop";
        QTest::newRow("upper-case mobile") << "MOBILE"
                                           << "Mobile";
    }

    void interfaces()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(interfaceLabel(utf8(input)), expected);
    }

    // The interface is considered before the actor: on desktop the label is fixed, even with an
    // empty actor. Elsewhere an empty actor gives the dash.
    void actors_data()
    {
        QTest::addColumn<QString>("actor");
        QTest::addColumn<QString>("interface");
        QTest::addColumn<QString>("expected");
        QTest::newRow("desktop wins") << "agent"
                                      << "desktop"
                                      << "Desktop app";
        QTest::newRow("mcp client") << "mcp-client"
                                    << "mcp"
                                    << "MCP client";
        // Only the pairing with the mcp interface gives the special label with a small c. With cli
        // the actor is humanized like any identifier, hence the capital C.
        QTest::newRow("mcp client over cli") << "mcp-client"
                                             << "cli"
                                             << "MCP Client";
        QTest::newRow("other actor") << "scheduled_task"
                                     << "mcp"
                                     << "Scheduled Task";
        QTest::newRow("empty actor") << ""
                                     << "mcp" << dash;
        QTest::newRow("empty actor on desktop") << ""
                                                << "desktop"
                                                << "Desktop app";
    }

    void actors()
    {
        QFETCH(QString, actor);
        QFETCH(QString, interface);
        QFETCH(QString, expected);
        QCOMPARE(actorLabel(utf8(actor), utf8(interface)), expected);
    }

    void profiles()
    {
        const CoreState state = sampleState();
        QCOMPARE(profileLabel(std::nullopt, &state), dash);
        // Two profiles carry this id; the first in the list supplies the name.
        QCOMPARE(profileLabel("p1", &state), QStringLiteral("Research"));
        // An id that cannot be resolved is shown as it is, and a null state in the next check
        // behaves the same way.
        QCOMPARE(profileLabel("p9", &state), QStringLiteral("p9"));
        QCOMPARE(profileLabel("p1", nullptr), QStringLiteral("p1"));
    }

    void workspaces()
    {
        const CoreState state = sampleState();
        // No workspace id is a meaningful case of its own, so it has a label instead of the dash
        // and needs no state.
        QCOMPARE(workspaceLabel(std::nullopt, &state), QStringLiteral("Unscoped"));
        QCOMPARE(workspaceLabel(std::nullopt, nullptr), QStringLiteral("Unscoped"));
        QCOMPARE(workspaceLabel("w1", &state), QStringLiteral("Launch"));
        // Unlike a profile, an unresolved workspace is named as missing, with the id kept in
        // brackets so it can still be traced.
        QCOMPARE(workspaceLabel("w9", &state), QStringLiteral("Missing workspace (w9)"));
        QCOMPARE(workspaceLabel("w1", nullptr), QStringLiteral("Missing workspace (w1)"));
    }

    // The rows fix an order of preference: connector name, root name, connector id, root id,
    // resource id, and last a fixed name when the event has none of them.
    void resources_data()
    {
        QTest::addColumn<std::optional<std::string>>("connector");
        QTest::addColumn<std::optional<std::string>>("root");
        QTest::addColumn<std::optional<std::string>>("resource");
        QTest::addColumn<bool>("withState");
        QTest::addColumn<QString>("expected");
        using Id = std::optional<std::string>;
        QTest::newRow("known connector") << Id("c1") << Id("r1") << Id("x") << true << "Linear";
        // A root that resolves to a name beats a connector that does not, so "Notes" is shown
        // rather than "c9".
        QTest::newRow("unknown connector, known root")
            << Id("c9") << Id("r1") << Id() << true << "Notes";
        QTest::newRow("unknown connector, no root") << Id("c9") << Id() << Id("x") << true << "c9";
        QTest::newRow("unknown root") << Id() << Id("r9") << Id("x") << true << "r9";
        QTest::newRow("only a resource") << Id() << Id() << Id("x") << true << "x";
        QTest::newRow("nothing") << Id() << Id() << Id() << true << "Quorvel";
        // Without a state no name can be found, so the order falls back to ids and the connector
        // comes before the root.
        QTest::newRow("no state: connector id") << Id("c1") << Id("r1") << Id() << false << "c1";
        QTest::newRow("no state: root id") << Id() << Id("r1") << Id("x") << false << "r1";
        QTest::newRow("no state: resource id") << Id() << Id() << Id("x") << false << "x";
    }

    void resources()
    {
        QFETCH(std::optional<std::string>, connector);
        QFETCH(std::optional<std::string>, root);
        QFETCH(std::optional<std::string>, resource);
        QFETCH(bool, withState);
        QFETCH(QString, expected);
        AuditEvent event;
        event.connectorId = connector;
        event.rootId = root;
        event.resourceId = resource;
        const CoreState state = sampleState();
        QCOMPARE(resourceLabel(event, withState ? &state : nullptr), expected);
    }

    // Input is split at commas, each piece is trimmed and empty pieces are dropped: "a, b,, c, "
    // leaves a, b and c. Order and duplicates are preserved.
    void commaSeparated_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("runs and blanks") << "a, b,, c, " << QStringList{"a", "b", "c"};
        QTest::newRow("duplicates kept") << "x,x" << QStringList{"x", "x"};
        // Trimming has to cover line breaks, the no-break space and the em space as well as
        // ordinary blanks.
        QTest::newRow("line breaks and unicode spaces")
            << QStringLiteral("\n one \u00a0,\u2003two\r\n") << QStringList{"one", "two"};
        QTest::newRow("empty") << "" << QStringList{};
        QTest::newRow("only separators") << " , ,," << QStringList{};
        QTest::newRow("inner blanks kept") << "in progress" << QStringList{"in progress"};
    }

    void commaSeparated()
    {
        QFETCH(QString, input);
        QFETCH(QStringList, expected);
        QCOMPARE(commaSeparatedValues(input), expected);
    }
};

// The Q_OBJECT class is defined in a .cpp file, so its moc file is included at the end, after the
// full class definition. Without it the meta-object, through which Qt Test finds the slots, would
// be undefined at link time.
QUORVEL_QTEST_GUILESS_SUITE(DisplayHelpersTest)
#include "test_display_helpers.moc"
