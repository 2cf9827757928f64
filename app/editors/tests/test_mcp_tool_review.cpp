/*
 * Pins down the strings and the ownership rule that the MCP tool review functions produce for a
 * connector. The tests are tables: a slot ending in _data adds the rows, and Qt runs the slot of
 * the same name once per row. That slot builds connectors from fixtures through decoded(), calls
 * one function and compares the result with the row's expected text. Rows share nothing at run
 * time, because the fixtures and connectors are locals.
 */
#include "app/editors/MCPToolReview.h"

#include <QTest>

#include "app/editors/tests/support/MCPConnectorFixture.h"
#include "app/tests/support/QtTestSuites.h"

using namespace quorvel::app::editors;
using quorvel::app::testing::MCPConnectorFixture;
using quorvel::app::testing::MCPToolFixture;

namespace {

// Leaving approved out gives a tool that was never approved. Passing the same text as fingerprint
// approves it as it stands, and a different text approves an earlier definition. The braces pass
// the three strings by position, so their order must follow MCPToolFixture.
MCPToolFixture reviewedTool(std::string name, std::string fingerprint,
                            std::optional<std::string> approved = std::nullopt,
                            bool requiresTasks = false)
{
    MCPToolFixture made{std::move(name), std::move(fingerprint), std::move(approved)};
    made.requiresTasks = requiresTasks;
    return made;
}

} // namespace

// Test columns travel through QVariant, so both fixture types need a metatype before addColumn and
// QFETCH use them. The macro specialises a Qt template and has to stay outside the unnamed
// namespace.
Q_DECLARE_METATYPE(MCPConnectorFixture)
Q_DECLARE_METATYPE(MCPToolFixture)

class TestMCPToolReview final : public QObject
{
    Q_OBJECT

private slots:
    void aToolNameGoesToTheLongestIdThatBeginsIt_data()
    {
        // The rows agree with a full tool name made of the id, two underscores and the tool. An
        // empty owner means that no other connector takes the name.
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<QString>("connector");
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("owner");
        QTest::newRow("alone") << QStringList{"a"} << "a"
                               << "_x"
                               << "";
        // Connector "a" with tool "_x" and connector "a_" with tool "x" both spell "a___x", so the
        // longer id wins.
        QTest::newRow("longer id begins the name") << QStringList{"a", "a_"} << "a"
                                                   << "_x"
                                                   << "a_";
        QTest::newRow("the longer id's own tool") << QStringList{"a", "a_"} << "a_"
                                                  << "x"
                                                  << "";
        // The full name "a__x" has two underscores, and "a_" with its separator needs three, so
        // "a_" does not begin it.
        QTest::newRow("longer id, other tool") << QStringList{"a", "a_"} << "a"
                                               << "x"
                                               << "";
        // "a__b__y" begins with both "a__" and "a__b__"; the longer match decides.
        QTest::newRow("longest of several") << QStringList{"a", "a_", "a__b"} << "a"
                                            << "b__y"
                                            << "a__b";
        // "a____x" also begins with "a__", but the connector's own id is the longer one, so
        // nothing shadows it.
        QTest::newRow("shorter id") << QStringList{"a", "a_"} << "a_"
                                    << "_x"
                                    << "";
        // "a__x" equals a whole id, yet no separator follows that id, so it claims nothing.
        QTest::newRow("id ending the name") << QStringList{"a", "a__x"} << "a"
                                            << "x"
                                            << "";
    }

    void aToolNameGoesToTheLongestIdThatBeginsIt()
    {
        QFETCH(QStringList, ids);
        QFETCH(QString, connector);
        QFETCH(QString, tool);
        QFETCH(QString, owner);
        std::vector<quorvel::core_client::Connector> connectors;
        for (const QString& id : ids) {
            MCPConnectorFixture fixture;
            fixture.id = id.toStdString();
            connectors.push_back(fixture.decoded());
        }
        // Returns pointers into connectors, so call it after the vector has stopped growing. A
        // row's connector must be among its ids, because the result is dereferenced below.
        const auto ofId = [&](const QString& id) {
            for (const auto& candidate : connectors) {
                if (candidate.id == id.toStdString()) {
                    return &candidate;
                }
            }
            return static_cast<const quorvel::core_client::Connector*>(nullptr);
        };
        const auto* found = mcpToolShadowedBy(connectors, *ofId(connector), tool.toStdString());
        QCOMPARE(found ? QString::fromStdString(found->id) : QString(), owner);
    }

    void statusWordOfATool_data()
    {
        QTest::addColumn<MCPToolFixture>("tool");
        QTest::addColumn<QString>("status");
        QTest::newRow("never approved") << reviewedTool("a", "f1") << QString("Not enabled");
        QTest::newRow("approved at its fingerprint")
            << reviewedTool("a", "f1", "f1") << QString("Enabled");
        // The tool is now at f2 while the approval still names f1.
        QTest::newRow("approved at an earlier fingerprint")
            << reviewedTool("a", "f2", "f1") << QString("Changed since review");
        // Needing tasks outranks approval: this row and the next differ in approval and give the
        // same word.
        QTest::newRow("requires tasks, never approved")
            << reviewedTool("a", "f1", std::nullopt, true) << QString("Unsupported");
        QTest::newRow("requires tasks, approved")
            << reviewedTool("a", "f1", "f1", true) << QString("Unsupported");
        // A reason text is enough for "Unsupported", even though requiresTasks is false here.
        MCPToolFixture standIn = reviewedTool("a", "f1");
        standIn.unsupportedReason = "Quorvel cannot offer this tool: its definition nests deeper "
                                    "than 480 levels.";
        QTest::newRow("a stand-in the core keeps") << standIn << QString("Unsupported");
    }

    void statusWordOfATool()
    {
        QFETCH(MCPToolFixture, tool);
        QFETCH(QString, status);
        MCPConnectorFixture fixture;
        fixture.tools = {tool};
        const quorvel::core_client::Connector connector = fixture.decoded();
        // Stops the test before front() could be called on an empty list.
        QCOMPARE(connector.mcp->tools.size(), std::size_t(1));
        QCOMPARE(mcpToolStatus(connector.mcp->tools.front()), status);
    }

    void catalogIdentity_data()
    {
        QTest::addColumn<MCPConnectorFixture>("connector");
        QTest::addColumn<QString>("identity");

        // A tool contributes name:fingerprint:approved, with nothing after the last colon when it
        // is unapproved. Tools are joined by "|", but no separator stands between the mode and the
        // first tool.
        MCPConnectorFixture example;
        example.toolAccessMode = "selected";
        example.tools = {reviewedTool("search", "f1", "f1"), reviewedTool("fetch", "f2")};
        QTest::newRow("mode runs into the first tool")
            << example << QString("selectedsearch:f1:f1|fetch:f2:");

        MCPConnectorFixture allWithoutTools;
        allWithoutTools.toolAccessMode = "all";
        QTest::newRow("mode all, no tools") << allWithoutTools << QString("all");

        // Without a saved mode the identity starts with "selected", as it does without any MCP
        // configuration.
        MCPConnectorFixture noMode;
        noMode.tools = {reviewedTool("search", "f1")};
        QTest::newRow("no saved mode") << noMode << QString("selectedsearch:f1:");

        MCPConnectorFixture withoutMCP;
        withoutMCP.withoutMCP = true;
        QTest::newRow("no MCP configuration") << withoutMCP << QString("selected");

        // Swapping the same two tools gives another string, so a reordered catalog counts as a
        // changed one.
        MCPConnectorFixture reordered = example;
        std::swap(reordered.tools[0], reordered.tools[1]);
        QTest::newRow("order counts") << reordered << QString("selectedfetch:f2:|search:f1:f1");

        MCPConnectorFixture approvedElsewhere = example;
        approvedElsewhere.tools[1].approvedFingerprint = "f2";
        QTest::newRow("an approval counts")
            << approvedElsewhere << QString("selectedsearch:f1:f1|fetch:f2:f2");
    }

    void catalogIdentity()
    {
        QFETCH(MCPConnectorFixture, connector);
        QFETCH(QString, identity);
        QCOMPARE(mcpCatalogIdentity(connector.decoded()), identity);
    }

    void cardStatus_data()
    {
        QTest::addColumn<MCPConnectorFixture>("connector");
        QTest::addColumn<QString>("status");

        // Launch fingerprints l2 and l1 differ, and that hides the count the one allowed operation
        // would otherwise give.
        MCPConnectorFixture pending;
        pending.launchFingerprint = "l2";
        pending.approvedLaunchFingerprint = "l1";
        pending.allowedOperations = {"search"};
        QTest::newRow("launch awaiting review") << pending << QString("Needs program review");

        MCPConnectorFixture approved = pending;
        approved.approvedLaunchFingerprint = "l2";
        QTest::newRow("approved, one operation") << approved << QString("1 enabled tool");

        MCPConnectorFixture none;
        QTest::newRow("no review, no operation") << none << QString("0 enabled tools");

        MCPConnectorFixture several;
        several.allowedOperations = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"};
        QTest::newRow("twelve") << several << QString("12 enabled tools");

        // The count comes from the allowed operations, so it works without an MCP configuration.
        MCPConnectorFixture withoutMCP;
        withoutMCP.withoutMCP = true;
        withoutMCP.allowedOperations = {"x"};
        QTest::newRow("no MCP configuration") << withoutMCP << QString("1 enabled tool");
    }

    void cardStatus()
    {
        QFETCH(MCPConnectorFixture, connector);
        QFETCH(QString, status);
        QCOMPARE(mcpConnectorStatus(connector.decoded()), status);
    }
};

QUORVEL_QTEST_SUITE(TestMCPToolReview)
#include "test_mcp_tool_review.moc"
