#include "app/model/AppModel.h"

#include "app/model/tests/support/ActionHarness.h"
#include "app/tests/support/QtTestSuites.h"

#include <QTest>

#include <functional>
#include <optional>

using namespace quorvel::app;
using quorvel::app::testing::ActionHarness;
using quorvel::app::testing::Invoke;
using quorvel::app::testing::returningNothing;
using quorvel::core_client::CoreMethod;
using quorvel::core_client::JSONValue;
using M = CoreMethod;

namespace {

struct NetworkRow
{
    const char* name;
    Invoke invoke;
    CoreMethod method;
    const char* params;
    const char* status;
    bool returnsBool;
};

const std::vector<NetworkRow>& networkRows()
{
    static const std::vector<NetworkRow> table{
        {"mcp off", returningNothing([](AppModel& m) { return m.setMCPEnabled(false); }),
         M::networkSet, R"({"update":{"mcp":{"enabled":false}}})", "Network access updated.",
         false},
        {"mcp stdio on uses the snake_case member",
         returningNothing([](AppModel& m) { return m.setMCPStdioEnabled(true); }), M::networkSet,
         R"({"update":{"mcp":{"stdio_enabled":true}}})", "Network access updated.", false},
        {"cli on has its own status",
         returningNothing([](AppModel& m) { return m.setCLIEnabled(true); }), M::networkSet,
         R"({"update":{"cli":{"enabled":true}}})", "CLI access updated.", false},
        {"network update forwarded unchanged",
         [](ActionHarness& h) -> std::optional<bool> {
             return h
                 .run(h.model->setNetworkAccess(ActionHarness::json(
                     R"({"mobileApi":{"enabled":true,"http":{"host":"0.0.0.0","port":8080,"path":"/m"}}})")))
                 .value_or(false);
         },
         M::networkSet,
         R"({"update":{"mobileApi":{"enabled":true,"http":{"host":"0.0.0.0","port":8080,"path":"/m"}}}})",
         "Network access updated.", true},
        {"empty network update forwarded",
         [](ActionHarness& h) -> std::optional<bool> {
             return h.run(h.model->setNetworkAccess(JSONValue(JSONValue::Object{})))
                 .value_or(false);
         },
         M::networkSet, R"({"update":{}})", "Network access updated.", true},
        {"mobile api on carries the service record",
         returningNothing([](AppModel& m) { return m.setMobileAPIEnabled(true); }),
         M::localServiceStart,
         R"({"service":"mobileApi","host":"127.0.0.1","port":37374,"path":"/"})",
         "Local service started.", false},
        {"mobile api off stops the service",
         returningNothing([](AppModel& m) { return m.setMobileAPIEnabled(false); }),
         M::localServiceStop, R"({"service":"mobileApi"})", "Local service stopped.", false},
        {"stop a named service",
         returningNothing([](AppModel& m) { return m.stopLocalService("mcpHttp"); }),
         M::localServiceStop, R"({"service":"mcpHttp"})", "Local service stopped.", false},
    };
    return table;
}

} // namespace

class NetworkActionsTest final : public QObject
{
    Q_OBJECT

private slots:
    void sendsAndReports_data()
    {
        QTest::addColumn<int>("row");
        for (std::size_t i = 0; i < networkRows().size(); ++i) {
            QTest::newRow(networkRows()[i].name) << int(i);
        }
    }

    void sendsAndReports()
    {
        QFETCH(int, row);
        const NetworkRow& r = networkRows()[std::size_t(row)];
        ActionHarness h;
        h.installState();
        h.stateJSON = ActionHarness::stateNamed("after");
        const auto result = r.invoke(h);
        QCOMPARE(h.exchange(), (QStringList{ActionHarness::expected(r.method, r.params),
                                            ActionHarness::expected(M::coreStateGet, "{}")}));
        QCOMPARE(h.model->statusMessage(), QString::fromUtf8(r.status));
        QVERIFY(h.model->errorMessage().isNull());
        QCOMPARE(h.marker(), QStringLiteral("after"));
        QCOMPARE(result.has_value(), r.returnsBool);
        if (result) {
            QVERIFY(*result);
        }
    }

    void failureShowsErrorAndNoStatus_data() { sendsAndReports_data(); }

    void failureShowsErrorAndNoStatus()
    {
        QFETCH(int, row);
        const NetworkRow& r = networkRows()[std::size_t(row)];
        ActionHarness h;
        h.installState();
        h.script(r.method, {ActionHarness::failure("invalid_port", "Port in use.")});
        const auto result = r.invoke(h);
        QCOMPARE(h.exchange(), QStringList{ActionHarness::expected(r.method, r.params)});
        QCOMPARE(h.model->errorMessage(), QStringLiteral("invalid_port: Port in use."));
        QVERIFY(h.model->statusMessage().isNull());
        QCOMPARE(h.marker(), QStringLiteral("state"));
        if (result) {
            QVERIFY(!*result);
        }
    }

    void mobileSwitchWithoutStateDoesNothing_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::newRow("on") << true;
        QTest::newRow("off") << false;
    }

    void mobileSwitchWithoutStateDoesNothing()
    {
        QFETCH(bool, enabled);
        ActionHarness h;
        h.model->setErrorMessage(QStringLiteral("earlier"));
        QVERIFY(h.run(h.model->setMobileAPIEnabled(enabled)));
        QVERIFY(h.exchange().isEmpty());
        QCOMPARE(h.model->errorMessage(), QStringLiteral("earlier"));
        QVERIFY(!h.model->isBusy());
    }
};

QUORVEL_QTEST_GUILESS_SUITE(NetworkActionsTest)
#include "test_network_actions.moc"
