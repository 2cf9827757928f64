/*
 * Checks what the logo tile shows for a connector and when it asks the core for a picture. The
 * first test runs a table of cases without a logo id, where the tile must settle on a symbol or an
 * installed app's icon and send nothing. The second scripts one PNG reply and follows a single
 * tile through fetch, reuse and loss of the logo. Requests are read back from the harness, and the
 * reply is delivered while settle() runs, so checks before and after it see different content.
 */
#include "app/connectors/ConnectorLogoView.h"

#include <QBuffer>
#include <QIcon>
#include <QImage>
#include <QTest>

#include "app/tests/support/QtTestSuites.h"
#include "app/ui/tests/support/PageHarness.h"
#include "core_client/records/ConnectorRecords.h"
#include "core_client/records/CoreState.h"

using namespace quorvel::app;
using namespace quorvel::app::connectors;
using quorvel::core_client::CoreMethod;
using testing::ActionHarness;
using testing::StateFixture;
using ui::testing::PageHarness;

namespace {

QByteArray tinyPNG()
{
    QImage image(4, 4, QImage::Format_ARGB32);
    image.fill(Qt::blue);
    QByteArray bytes;
    // The buffer writes straight into bytes, so bytes must outlive it and holds the encoded PNG
    // once save() returns.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "png");
    return bytes;
}

QIcon someIcon()
{
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::green);
    return QIcon(pixmap);
}

// Leaves logoId unset, so a tile given this connector has no saved logo to request.
quorvel::core_client::Connector connectorOf(const char* runtime, const char* manifestID)
{
    quorvel::core_client::Connector connector;
    connector.id = "c1";
    connector.name = "C1";
    connector.runtime = runtime;
    connector.manifestId = manifestID;
    return connector;
}

} // namespace

class TestConnectorLogoView final : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before each table row too, so icon state from a row with Calendar
    // installed cannot reach a row where it is missing.
    void init() { BuiltInConnectorIcon::resetForTesting(); }
    void cleanup() { BuiltInConnectorIcon::resetForTesting(); }

    void fallbacks_data()
    {
        QTest::addColumn<QString>("runtime"); // empty: no connector
        QTest::addColumn<QString>("manifestID");
        QTest::addColumn<bool>("calendarInstalled");
        QTest::addColumn<int>("content");
        QTest::addColumn<QString>("symbol");
        // The table carries the enum as int, which needs no meta-type registration; fallbacks()
        // casts the tile's value the same way.
        const int symbol = int(ConnectorLogoView::Content::symbol);
        const int appIcon = int(ConnectorLogoView::Content::appIcon);
        QTest::newRow("native without symbol")
            << "native"
            << "linear-graphql" << false << symbol << "macwindow";
        QTest::newRow("other runtime") << "ssh"
                                       << "ssh" << false << symbol << "network";
        QTest::newRow("no connector, no kind") << ""
                                               << "" << false << symbol << "network";
        QTest::newRow("pending calendar, app missing")
            << ""
            << "apple-calendar-eventkit" << false << symbol << "calendar";
        // The symbol name is expected to be "calendar" even while the app's icon is what the tile
        // shows.
        QTest::newRow("pending calendar, app installed")
            << ""
            << "apple-calendar-eventkit" << true << appIcon << "calendar";
        // Calendar is installed here but Reminders is not, so the row fails if one app's icon is
        // used for the other's kind.
        QTest::newRow("saved reminders, app missing")
            << "native"
            << "apple-reminders-eventkit" << true << symbol << "checklist";
        QTest::newRow("saved calendar, app installed")
            << "native"
            << "apple-calendar-eventkit" << true << appIcon << "calendar";
    }

    void fallbacks()
    {
        QFETCH(QString, runtime);
        QFETCH(QString, manifestID);
        QFETCH(bool, calendarInstalled);
        QFETCH(int, content);
        QFETCH(QString, symbol);
        PageHarness harness;
        if (calendarInstalled) {
            harness.actions.platform->appIcons["com.apple.iCal"] = someIcon();
        }
        ConnectorLogoView tile(&harness.model(), harness.actions.platform);
        if (runtime.isEmpty()) {
            // An empty manifest id becomes nullopt, which gives the case with neither a connector
            // nor a kind.
            tile.setConnector(nullptr,
                              manifestID.isEmpty() ? std::nullopt : std::optional(manifestID));
        } else {
            const auto connector =
                connectorOf(runtime.toUtf8().constData(), manifestID.toUtf8().constData());
            // A saved connector uses its own kind, not the one passed for pending cards.
            tile.setConnector(&connector, QStringLiteral("apple-calendar-eventkit"));
        }
        QCOMPARE(int(tile.content()), content);
        QCOMPARE(tile.symbolName(), symbol);
        QCOMPARE(tile.size(), QSize(36, 36));
        tile.show();
        QVERIFY(!tile.grab().isNull());
        QVERIFY(harness.actions.exchange().isEmpty());
    }

    void fetchesOnEachLogoChangeAndRedrawsFromTheCache()
    {
        PageHarness harness;
        StateFixture fixture;
        fixture.connectors = {{"c1", "logo-1", "native", "linear-graphql", {}}};
        harness.installState(fixture);
        const QByteArray png = tinyPNG();
        // One reply is scripted for the whole test, because the later steps must not ask again.
        harness.actions.script(
            CoreMethod::connectorLogoGet,
            {ActionHarness::json(
                ("{\"id\":\"logo-1\",\"pngBase64\":\"" + png.toBase64() + "\"}").constData())});
        // A copy, so clearing logoId further down leaves the connector in the model's state as it
        // was.
        quorvel::core_client::Connector connector = harness.model().state()->connectors.front();

        ConnectorLogoView tile(&harness.model(), harness.actions.platform);
        tile.setConnector(&connector);
        // The reply has not been delivered yet, so the symbol stands in until settle().
        QCOMPARE(tile.content(), ConnectorLogoView::Content::symbol);
        harness.settle();
        QCOMPARE(harness.actions.exchange(),
                 QStringList{ActionHarness::expected(CoreMethod::connectorLogoGet,
                                                     R"({"connectorId":"c1"})")});
        QCOMPARE(tile.content(), ConnectorLogoView::Content::savedLogo);

        // A new install with the same logo asks nothing.
        tile.setConnector(&connector);
        harness.settle();
        // The count covers the whole test, so a total still at 1 means the second setConnector
        // sent nothing.
        QCOMPARE(harness.actions.exchange().size(), 1);

        // Without a logo id the tile falls back and asks nothing.
        connector.logoId.reset();
        tile.setConnector(&connector);
        harness.settle();
        QCOMPARE(tile.content(), ConnectorLogoView::Content::symbol);
        QCOMPARE(harness.actions.exchange().size(), 1);
    }
};

// The moc include below must follow the class, since Q_OBJECT is used in a .cpp file.
QUORVEL_QTEST_SUITE(TestConnectorLogoView)
#include "test_connector_logo_view.moc"
