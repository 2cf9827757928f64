/*
 * Pins how connector categories turn to and from their raw strings, which label and symbol each
 * one carries, the order they are listed in, and which manifest ids count as built in. Two of the
 * tests are data-driven: Qt Test runs the matching _data slot first, then the test body once per
 * row. The tests share no state, so they can run in any order.
 */
#include "app/connectors/ConnectorCategory.h"

#include <QTest>

#include "app/tests/support/QtTestSuites.h"

using namespace quorvel::app::connectors;

class TestConnectorCategory final : public QObject
{
    Q_OBJECT

private slots:
    void rawValuesRoundTrip_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<int>("category"); // -1: none
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("symbol");
        QTest::newRow("online") << "online" << int(ConnectorCategory::online) << "Online services"
                                << "globe";
        QTest::newRow("folders") << "folders" << int(ConnectorCategory::folders) << "Folders"
                                 << "folder";
        QTest::newRow("local apps")
            << "localApps" << int(ConnectorCategory::localApps) << "Local apps"
            << "macwindow";
        // Parsing is exact: neither a different case nor a leading space is forgiven.
        QTest::newRow("other case") << "LocalApps" << -1 << ""
                                    << "";
        QTest::newRow("padded") << " online" << -1 << ""
                                << "";
        QTest::newRow("empty") << "" << -1 << ""
                               << "";
    }

    void rawValuesRoundTrip()
    {
        QFETCH(QString, raw);
        QFETCH(int, category);
        QFETCH(QString, label);
        QFETCH(QString, symbol);
        const auto parsed = connectorCategory(raw);
        // Rejected rows must return here, because the checks below dereference the parsed value.
        if (category < 0) {
            QVERIFY(!parsed);
            return;
        }
        QVERIFY(parsed);
        QCOMPARE(int(*parsed), category);
        QCOMPARE(rawValue(*parsed), raw);
        // The leading :: is needed since QFETCH declared locals named label and symbol, which hide
        // the functions.
        QCOMPARE(::label(*parsed), label);
        QCOMPARE(::symbol(*parsed), symbol);
    }

    void segmentsKeepTheirOrder()
    {
        QStringList raws;
        for (ConnectorCategory category : allConnectorCategories) {
            raws << rawValue(category);
        }
        // The outer parentheses keep the commas in the braces from splitting the macro's
        // arguments.
        QCOMPARE(raws, (QStringList{"online", "folders", "localApps"}));
    }

    void builtInManifests_data()
    {
        QTest::addColumn<QString>("manifestID");
        QTest::addColumn<bool>("builtIn");
        for (const char* id : {"fastmail-jmap", "linear-graphql", "gmail-rest", "slack-web-api",
                               "apple-reminders-eventkit", "apple-calendar-eventkit", "mcp-server",
                               "postgresql", "ssh"}) {
            QTest::newRow(id) << QString::fromLatin1(id) << true;
        }
        QTest::newRow("custom") << "acme-crm" << false;
        // The whole id has to match, so starting with "ssh" is not enough.
        QTest::newRow("prefix of a built-in") << "ssh-tunnel" << false;
        QTest::newRow("upper case") << "SSH" << false;
        QTest::newRow("empty") << "" << false;
    }

    void builtInManifests()
    {
        QFETCH(QString, manifestID);
        QFETCH(bool, builtIn);
        QCOMPARE(isBuiltInManifest(manifestID), builtIn);
    }
};

QUORVEL_QTEST_GUILESS_SUITE(TestConnectorCategory)
#include "test_connector_category.moc"
