/*
 * Exercises the small widgets and helpers that operations cards are built from, reading back
 * either their texts or their laid-out geometry. The audit row tests install fixture state in a
 * model through the harness, hand the row one prepared event and compare what it says. The
 * geometry tests put a widget in a parent of fixed size, show it and wait for exposure before
 * measuring, since sizes are not final until the window is laid out. Each test builds its own
 * harness or window, so no state passes from one to another.
 */
#include "app/operations/AuditEventRow.h"
#include "app/operations/CardElements.h"
#include "app/ui/LongTextView.h"

#include "app/model/AppModel.h"
#include "app/model/tests/support/ActionHarness.h"
#include "app/model/tests/support/StateFixture.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/DisplayHelpers.h"
#include "app/ui/ElidedLabel.h"

#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

using namespace quorvel::app;
using quorvel::app::operations::AuditEventRow;
using quorvel::app::operations::DetailPanel;
using quorvel::app::operations::FlowLayout;
using quorvel::app::operations::MetadataPill;
using quorvel::app::operations::setBinding;
using quorvel::app::testing::ActionHarness;
using quorvel::app::testing::StateFixture;
using quorvel::core_client::AuditEvent;

namespace {

// Builds an event with a fixed id, timestamp and outcome, so rows differ only in what the caller
// passes. An id left out stays absent, which is not the same as an empty string.
AuditEvent auditEvent(std::optional<std::string> operationID, std::string action,
                      std::string interface, std::string actor,
                      std::optional<std::string> connectorID = std::nullopt,
                      std::optional<std::string> rootID = std::nullopt)
{
    AuditEvent event;
    event.eventId = "event-1";
    event.timestamp = "2026-03-04T05:06:07Z";
    event.actor = std::move(actor);
    event.interface = std::move(interface);
    event.action = std::move(action);
    event.allowedOrDenied = "allowed";
    event.operationId = std::move(operationID);
    event.connectorId = std::move(connectorID);
    event.rootId = std::move(rootID);
    // Called by hand after the last field is set, because the event is filled in here instead of
    // being decoded.
    event.afterDecode();
    return event;
}

// Installs a state with one connector, conn-1, and one root, root-1, called Notes. The ids stay
// fixed, so a second call with another name acts as a rename of the same connector.
void installConnectorNamed(ActionHarness& harness, const std::string& name)
{
    StateFixture fixture;
    // Initialised by position with the display name last, so a change in the fixture's field order
    // would put the name elsewhere.
    fixture.connectors = {{"conn-1", {}, "native", "linear-graphql", {}, name}};
    fixture.roots = {{"root-1", "read", "Notes"}};
    harness.stateJSON = fixture.json();
    harness.installState();
}

} // namespace

class CardElementsTest final : public QObject
{
    Q_OBJECT

private slots:
    // Every row writes the membership of "a". Two rows ask for what already holds, and the set
    // must then come out unchanged.
    void setBindingWritesMembership_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<bool>("write");
        QTest::addColumn<QStringList>("after");

        QTest::newRow("insert") << QStringList{"b"} << true << QStringList{"a", "b"};
        QTest::newRow("insert present") << QStringList{"a"} << true << QStringList{"a"};
        QTest::newRow("remove present") << QStringList{"a", "b"} << false << QStringList{"b"};
        QTest::newRow("remove absent") << QStringList{"b", "c"} << false << QStringList{"b", "c"};
    }

    void setBindingWritesMembership()
    {
        QFETCH(QStringList, before);
        QFETCH(bool, write);
        QFETCH(QStringList, after);

        // The binding works on this set through its address, so the set must outlive it. The write
        // is checked in the set itself as well as through the binding.
        QSet<QString> set(before.begin(), before.end());
        const auto binding = setBinding(QStringLiteral("a"), &set);
        QCOMPARE(binding.value(), before.contains(QStringLiteral("a")));
        binding.setValue(write);
        QCOMPARE(set, QSet<QString>(after.begin(), after.end()));
        QCOMPARE(binding.value(), write);
    }

    // An empty id cell means the event has no such id. The detail column is written without the
    // invisible isolates, which the test adds.
    void auditRowTexts_data()
    {
        QTest::addColumn<QString>("operationID");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("interface");
        QTest::addColumn<QString>("actor");
        QTest::addColumn<QString>("connectorID");
        QTest::addColumn<QString>("rootID");
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("detail");

        // The operation id wins over the action. Dots, underscores and hyphens all split words,
        // and known abbreviations become capitals: "mcp.read_url-id" gives "MCP Read URL ID".
        QTest::newRow("operation id humanised")
            << "mcp.read_url-id"
            << "connector_call"
            << "desktop"
            << "someone"
            << "conn-1"
            << ""
            << "MCP Read URL ID" << QString::fromUtf8("Desktop app \u00b7 Linear");
        QTest::newRow("action without operation id")
            << ""
            << "approval_request_create"
            << "mcp"
            << "mcp-client"
            << ""
            << "root-1"
            << "Approval Request Create" << QString::fromUtf8("MCP client \u00b7 Notes");
        QTest::newRow("no resource names the product")
            << ""
            << "token.rotate"
            << "cli"
            << "owner_cli"
            << ""
            << ""
            << "Token Rotate" << QString::fromUtf8("Owner CLI \u00b7 Quorvel");
        // The fixture has no connector "gone", so the row falls back to the raw id. The empty
        // actor still reads as "Desktop app", taken from the interface.
        QTest::newRow("unknown connector shows its id")
            << ""
            << "read"
            << "desktop"
            << ""
            << "gone"
            << ""
            << "Read" << QString::fromUtf8("Desktop app \u00b7 gone");
    }

    void auditRowTexts()
    {
        QFETCH(QString, operationID);
        QFETCH(QString, action);
        QFETCH(QString, interface);
        QFETCH(QString, actor);
        QFETCH(QString, connectorID);
        QFETCH(QString, rootID);
        QFETCH(QString, operation);
        QFETCH(QString, detail);

        ActionHarness harness;
        installConnectorNamed(harness, "Linear");
        auto optional = [](const QString& text) {
            return text.isEmpty() ? std::nullopt : std::optional(text.toStdString());
        };
        AuditEventRow row(harness.model.get(),
                          auditEvent(optional(operationID), action.toStdString(),
                                     interface.toStdString(), actor.toStdString(),
                                     optional(connectorID), optional(rootID)));
        QCOMPARE(row.operationText(), operation);
        // The actor and the resource are each isolated from the separator between them.
        const QStringList parts = detail.split(QString::fromUtf8(" \u00b7 "));
        // U+2068 opens a directional isolate and U+2069 closes it, so a right-to-left name cannot
        // reorder the text around it.
        QCOMPARE(row.detailText(), QChar(0x2068) + parts[0] + QChar(0x2069) +
                                       QString::fromUtf8(" \u00b7 ") + QChar(0x2068) + parts[1] +
                                       QChar(0x2069));
        // Compared with the shared formatter instead of a literal, so this checks which time is
        // shown and not how it is written.
        QCOMPARE(row.timeText(), ui::formattedTimestamp(std::string("2026-03-04T05:06:07Z")));
    }

    // The same row object is read before and after the new state, with no event loop turn between,
    // so the new name must be there at once.
    void auditRowFollowsARename()
    {
        ActionHarness harness;
        installConnectorNamed(harness, "Linear");
        AuditEventRow row(harness.model.get(),
                          auditEvent(std::nullopt, "read", "desktop", "", "conn-1"));
        QCOMPARE(row.detailText(),
                 QString::fromUtf8("\u2068Desktop app\u2069 \u00b7 \u2068Linear\u2069"));

        installConnectorNamed(harness, "Linear Work");
        QCOMPARE(row.detailText(),
                 QString::fromUtf8("\u2068Desktop app\u2069 \u00b7 \u2068Linear Work\u2069"));
    }

    void auditRowStaysOneLineWithoutWideningItsParent()
    {
        // Declared before the parent, so the parent and the row it owns are destroyed while the
        // model still exists.
        ActionHarness harness;
        installConnectorNamed(harness, std::string(400, 'n'));
        QWidget parent;
        auto* column = new QVBoxLayout(&parent);
        auto* row = new AuditEventRow(harness.model.get(), auditEvent(std::string(300, 'o'), "read",
                                                                      "desktop", "", "conn-1"));
        column->addWidget(row);
        parent.resize(320, 200);
        parent.show();
        QVERIFY(QTest::qWaitForWindowExposed(&parent));

        QVERIFY(parent.minimumSizeHint().width() <= 320);
        QVERIFY(row->width() <= 320);
        // Found by object name, so renaming the label in the row would make this null.
        auto* detail = row->findChild<ui::ElidedLabel*>(QStringLiteral("auditDetail"));
        QVERIFY(detail->text() != detail->fullText());
        // Less than two line spacings means a single line, whatever the font size.
        QVERIFY(detail->height() < 2 * detail->fontMetrics().lineSpacing());
    }

    void longPillIsCutAtItsEnd()
    {
        QWidget parent;
        auto* column = new QVBoxLayout(&parent);
        const QString text = QStringLiteral("connector-") + QString(200, QLatin1Char('x'));
        auto* pill = new MetadataPill(text);
        column->addWidget(pill);
        parent.resize(160, 60);
        parent.show();
        QVERIFY(QTest::qWaitForWindowExposed(&parent));

        QVERIFY(parent.minimumSizeHint().width() <= 160);
        // The pill keeps its full text; only the inner label holds the shortened one, ending in
        // the ellipsis U+2026.
        QCOMPARE(pill->text(), text);
        const QString shown = pill->label()->text();
        QVERIFY(shown.endsWith(QChar(0x2026)));
        QVERIFY(shown.startsWith(QStringLiteral("connector-")));
        QVERIFY(pill->label()->height() < 2 * pill->label()->fontMetrics().lineSpacing());
    }

    void detailPanelHeights_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("height");

        QTest::newRow("one short line") << "failed" << 70;
        QTest::newRow("long text scrolls inside")
            << QString(QStringLiteral("line\n")).repeated(200) << 230;
    }

    void detailPanelHeights()
    {
        QFETCH(QString, text);
        QFETCH(int, height);

        QWidget window;
        auto* column = new QVBoxLayout(&window);
        auto* panel = new DetailPanel(QStringLiteral("Error"), text);
        column->addWidget(panel);
        // The stretch takes the spare height of the window, so the panel keeps the height it asks
        // for.
        column->addStretch(1);
        window.resize(400, 600);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Long text is filled in over several event loop turns. The limit of 100 makes a view that
        // never completes fail the checks below instead of hanging the test.
        for (int turn = 0; turn < 100 && !panel->textView()->isComplete(); ++turn) {
            QCoreApplication::processEvents();
        }
        // One more turn lets layout requests posted by the last piece of text take effect before
        // the height is read.
        QCoreApplication::processEvents();

        QCOMPARE(panel->textView()->parentWidget()->height(), height);
        QCOMPARE(panel->title(), QStringLiteral("Error"));
        QCOMPARE(panel->textView()->longText(), text);
        QVERIFY(panel->textView()->isReadOnly());
    }

    void flowLayoutKeepsOneLineAndClips()
    {
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        auto* flow = new FlowLayout(6);
        for (int index = 0; index < 12; ++index) {
            flow->addItem(new MetadataPill(QStringLiteral("Relation %1").arg(index)));
        }
        column->addWidget(flow);
        window.resize(200, 100);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QVERIFY(window.minimumSizeHint().width() <= 200);
        QCOMPARE(flow->count(), 12);
        QList<MetadataPill*> pills;
        // Direct children only, so widgets inside a pill are not visited. They come in the order
        // they were added, which makes the first two pills neighbours.
        for (QWidget* child : flow->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (auto* pill = dynamic_cast<MetadataPill*>(child)) {
                pills.append(pill);
            }
        }
        QCOMPARE(pills.size(), 12);
        int right = 0;
        for (MetadataPill* pill : pills) {
            QCOMPARE(pill->y(), pills.first()->y());
            right = std::max(right, pill->geometry().right());
        }
        // The last pill ends beyond the visible width: the line is clipped, neither wrapped nor
        // squeezed.
        QVERIFY(right > flow->width());
        // QRect::right() is left + width - 1, hence the extra 1. A pill at 0 that is 50 wide has
        // right 49, and with a gap of 6 the next starts at 56: 56 - 49 - 1 = 6.
        QCOMPARE(pills.at(1)->x() - pills.at(0)->geometry().right() - 1, 6);
    }
};

QUORVEL_QTEST_SUITE(CardElementsTest)

#include "test_card_elements.moc"
