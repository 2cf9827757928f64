/*
 * Drives the model's MCP connector actions through ActionHarness and checks both what was
 * requested and what the screens would show. A test installs a state, then changes the state JSON
 * or scripts a failure, runs one action, and compares the ordered list of requests, the result,
 * the status and error texts and the state's marker. The marker tells whether the re-fetched state
 * replaced the installed one: "state" is the old one, "after" the new. The simple actions share
 * one table, which three tests run through success, refusal and a failed re-fetch. configureMCP
 * has tests of its own, since it chains a save, a grant and a re-fetch and treats a late failure
 * differently.
 */
#include "app/model/AppModel.h"

#include "app/model/tests/support/ActionHarness.h"
#include "app/tests/support/QtTestSuites.h"

#include <QTest>

#include <functional>
#include <optional>

using namespace quorvel::app;
using quorvel::app::testing::ActionHarness;
using quorvel::app::testing::StateFixture;
using quorvel::core_client::CoreMethod;
using quorvel::core_client::JSONValue;
using M = CoreMethod;

namespace {

// Expected after a full success and also when just the final re-fetch fails, because the
// connection is saved and granted by then.
const QString savedStatus = QStringLiteral(
    "MCP connection saved. Review any pending local program, then discover and select its tools.");
// One text serves two refusals: no profile selected, and a draft whose connectorId is missing or
// not a string.
const QString noProfileText =
    QStringLiteral("Select an agent profile before saving an MCP connection.");

// Builds a state in which profile "p1" exists, so that the configure tests can select it and look
// for it in the grant request.
JSONValue stateWithProfile(std::string marker)
{
    StateFixture fixture;
    fixture.marker = std::move(marker);
    fixture.profiles.push_back({"p1", {}, {}, {}, {}});
    return fixture.json();
}

// Makes a catalog entry for reviewMCP. The name and fingerprint are expected to reach the request
// as given.
quorvel::core_client::MCPCatalogTool tool(const char* name, const char* fingerprint)
{
    quorvel::core_client::MCPCatalogTool made;
    made.definition.name = name;
    made.fingerprint = fingerprint;
    // Differs from the fingerprints in the expected parameters, so a request that used this value
    // instead would fail the comparison.
    made.approvedFingerprint = "stale"; // never sent
    return made;
}

// The text must be a JSON object, because the result of objectValue() is dereferenced unchecked.
// Returning by value copies the object out before the temporary it belongs to is gone.
JSONValue::Object mcpDraft(const char* json)
{
    return *ActionHarness::json(json).objectValue();
}

using Invoke = std::function<QCoro::Task<bool>(AppModel&)>;

// One simple action with the request and status text expected of it. The action takes the model as
// an argument, so a row can be kept for the whole run and applied to the fresh model of each test.
struct McpRow
{
    const char* name;
    Invoke invoke;
    CoreMethod method;
    // JSON text of the expected parameters, compared through ActionHarness::expected.
    const char* params;
    const char* status;
};

// Built on first use and kept, so an index put into QtTest's data table by a _data slot still
// names the same row when the test slot reads it back.
const std::vector<McpRow>& mcpRows()
{
    static const std::vector<McpRow> table{
        {"approve a local program",
         [](AppModel& m) { return m.reviewLocalMCPLaunch("c1", "launch-fp", true); },
         M::connectorReviewLocalMcpLaunch,
         R"({"connectorId":"c1","fingerprint":"launch-fp","approved":true})",
         "Local program approved. Discover its tools next."},
        {"revoke a local program",
         [](AppModel& m) { return m.reviewLocalMCPLaunch("c1", "launch-fp", false); },
         M::connectorReviewLocalMcpLaunch,
         R"({"connectorId":"c1","fingerprint":"launch-fp","approved":false})",
         "Local program permission revoked."},
        {"discover tools", [](AppModel& m) { return m.discoverMCP("c1"); }, M::connectorDiscoverMcp,
         R"({"connectorId":"c1"})", "MCP tools refreshed. Check the saved tool selection below."},
        {"save a tool selection in the given order",
         [](AppModel& m) {
             // "write" comes before "read" on purpose: sorting the tools by name would give
             // another array and fail the comparison.
             return m.reviewMCP("c1", {tool("write", "fw"), tool("read", "fr")}, "review-fp",
                                "selected");
         },
         M::connectorReviewMcp,
         R"({"connectorId":"c1","reviewFingerprint":"review-fp","accessMode":"selected",
             "tools":[{"name":"write","fingerprint":"fw"},{"name":"read","fingerprint":"fr"}]})",
         "Tool selection saved. Profile restrictions still apply."},
        {"save an empty selection",
         [](AppModel& m) { return m.reviewMCP("c1", {}, "review-fp", "all"); },
         M::connectorReviewMcp,
         R"({"connectorId":"c1","reviewFingerprint":"review-fp","accessMode":"all","tools":[]})",
         "Tool selection saved. Profile restrictions still apply."},
        {"sign in", [](AppModel& m) { return m.connectMCPOAuth("c1"); },
         M::connectorConnectMcpOAuth, R"({"connectorId":"c1"})",
         "MCP sign-in completed. Discover its tools next."},
    };
    return table;
}

} // namespace

// Q_OBJECT stands in a .cpp file here, so the generated .moc has to be included at the end of it.
class McpActionsTest final : public QObject
{
    Q_OBJECT

private slots:
    void sendsAndReports_data()
    {
        // Only the row's index goes through QtTest; the test looks the row itself up in mcpRows().
        QTest::addColumn<int>("row");
        for (std::size_t i = 0; i < mcpRows().size(); ++i) {
            QTest::newRow(mcpRows()[i].name) << int(i);
        }
    }

    // The success path: the action's request goes first and the state fetch second, since a fetch
    // before the change would show the old state.
    void sendsAndReports()
    {
        QFETCH(int, row);
        const McpRow& r = mcpRows()[std::size_t(row)];
        ActionHarness h;
        h.installState();
        // Changed after installState, so "after" can reach the model only through the action's own
        // re-fetch.
        h.stateJSON = ActionHarness::stateNamed("after");
        const auto result = h.run(r.invoke(*h.model));
        QCOMPARE(h.exchange(), (QStringList{ActionHarness::expected(r.method, r.params),
                                            ActionHarness::expected(M::coreStateGet, "{}")}));
        // The outer optional is empty when the task has not finished, so this tells a stuck action
        // from one that returned false.
        QCOMPARE(result, std::optional<bool>(true));
        QCOMPARE(h.model->statusMessage(), QString::fromUtf8(r.status));
        // isNull() is stricter than isEmpty(): an error set to an empty text would fail here.
        QVERIFY(h.model->errorMessage().isNull());
        QCOMPARE(h.marker(), QStringLiteral("after"));
        QVERIFY(!h.model->isBusy());
    }

    void failedCallShowsErrorAndNoStatus_data() { sendsAndReports_data(); }

    // A refused action stops there: the exchange holds its own request and no state fetch, and the
    // error reads as code, colon, message.
    void failedCallShowsErrorAndNoStatus()
    {
        QFETCH(int, row);
        const McpRow& r = mcpRows()[std::size_t(row)];
        ActionHarness h;
        h.installState();
        h.script(r.method, {ActionHarness::failure("connector_not_found", "No such connector.")});
        const auto result = h.run(r.invoke(*h.model));
        QCOMPARE(h.exchange(), QStringList{ActionHarness::expected(r.method, r.params)});
        QCOMPARE(result, std::optional<bool>(false));
        QCOMPARE(h.model->errorMessage(),
                 QStringLiteral("connector_not_found: No such connector."));
        QVERIFY(h.model->statusMessage().isNull());
    }

    void failedRefetchFailsThePlainActions_data() { sendsAndReports_data(); }

    // Here the action itself succeeds and the fetch after it fails. These actions then return
    // false and show the fetch's error, and the old state stays. configureMCP differs: it still
    // returns true in that case.
    void failedRefetchFailsThePlainActions()
    {
        QFETCH(int, row);
        const McpRow& r = mcpRows()[std::size_t(row)];
        ActionHarness h;
        h.installState();
        h.script(M::coreStateGet, {ActionHarness::failure("core_broker_unavailable", "down")});
        const auto result = h.run(r.invoke(*h.model));
        // Two requests prove that the action was sent before the fetch failed.
        QCOMPARE(h.exchange().size(), 2);
        QCOMPARE(result, std::optional<bool>(false));
        QCOMPARE(h.model->errorMessage(), QStringLiteral("core_broker_unavailable: down"));
        QVERIFY(h.model->statusMessage().isNull());
        QCOMPARE(h.marker(), QStringLiteral("state"));
    }

    void configureWithoutProfileOrIdSendsNothing_data()
    {
        QTest::addColumn<bool>("selected");
        QTest::addColumn<QString>("parameters");
        QTest::newRow("no profile selected") << false << R"({"connectorId":"c1","name":"N"})";
        // The first row has a good id and no profile; the other three have a profile and an id
        // that is a number, null or absent. QtTest stores the streamed literals as QString, which
        // matches the column type.
        QTest::newRow("connector id is a number") << true << R"({"connectorId":7,"name":"N"})";
        QTest::newRow("connector id is null") << true << R"({"connectorId":null})";
        QTest::newRow("connector id absent") << true << R"({"name":"N"})";
    }

    // The refusal comes before the lock is taken as well as before a request is sent.
    void configureWithoutProfileOrIdSendsNothing()
    {
        QFETCH(bool, selected);
        QFETCH(QString, parameters);
        ActionHarness h;
        h.stateJSON = stateWithProfile("state");
        h.installState();
        if (selected) {
            h.model->setSelectedAccessProfileID(QStringLiteral("p1"));
        }
        // Watches for the change signal, because isBusy() read after the run would be false even
        // if the lock had been taken for a moment. Connected after the setup, so changes made
        // there don't count.
        bool becameBusy = false;
        connect(h.model.get(), &AppModel::isBusyChanged, this, [&] { becameBusy = true; });
        const auto result = h.run(h.model->configureMCP(mcpDraft(parameters.toUtf8().constData())));
        QCOMPARE(result, std::optional<bool>(false));
        QVERIFY(h.exchange().isEmpty());
        QCOMPARE(h.model->errorMessage(), noProfileText);
        QVERIFY(!becameBusy);
    }

    // "failing" is the wire name of the call to refuse, empty for none. "calls" is how many of the
    // three requests are expected, counted from the first.
    void configureSavesGrantsAndRefetches_data()
    {
        QTest::addColumn<QString>("failing");
        QTest::addColumn<int>("calls");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("status");
        QTest::addColumn<QString>("marker");
        QTest::newRow("all succeed") << "" << 3 << true << QString() << true << "after";
        QTest::newRow("save fails: no grant") << "connector.configureMcp" << 1 << false
                                              << "invalid_connection: Bad URL." << false << "state";
        QTest::newRow("grant fails: no re-fetch")
            << "profile.grantConnector" << 2 << false << "invalid_connection: Bad URL." << false
            << "state";
        QTest::newRow("only the re-fetch fails: still saved")
            << "core.state.get" << 3 << true
            << "The MCP connection was saved and granted, but its latest state could not be "
               "refreshed: Bad URL."
            << true << "state";
    }

    // Save, grant and re-fetch run in that order, and a refusal ends the chain. A failed save or
    // grant makes the action false; a failed re-fetch leaves it true, with both a status and an
    // error shown.
    void configureSavesGrantsAndRefetches()
    {
        QFETCH(QString, failing);
        QFETCH(int, calls);
        QFETCH(bool, succeeds);
        QFETCH(QString, error);
        QFETCH(bool, status);
        QFETCH(QString, marker);
        ActionHarness h;
        h.stateJSON = stateWithProfile("state");
        h.installState();
        h.model->setSelectedAccessProfileID(QStringLiteral("p1"));
        // Keeps "p1" in the new state too, so the selected profile still exists after the
        // re-fetch.
        h.stateJSON = stateWithProfile("after");
        if (!failing.isEmpty()) {
            const auto method = quorvel::core_client::coreMethodFromWireName(failing.toStdString());
            // Stops on a wire name the client does not know, which would otherwise leave no
            // failure scripted.
            QVERIFY(method.has_value());
            h.script(*method, {ActionHarness::failure("invalid_connection", "Bad URL.")});
        }
        // "\/" keeps "//" out of the raw string, which moc would take for a comment.
        const char* parameters =
            R"({"connectorId":"mcp-1","name":"Docs","authType":"bearer","credential":"tok",
                "connection":{"transport":"http","url":"https:\/\/mcp.example.test\/"},
                "displayCategory":"online"})";
        const auto result = h.run(h.model->configureMCP(mcpDraft(parameters)));
        const QStringList expected{
            ActionHarness::expected(M::connectorConfigureMcp, parameters),
            ActionHarness::expected(M::profileGrantConnector,
                                    R"({"profileId":"p1","connectorId":"mcp-1"})"),
            ActionHarness::expected(M::coreStateGet, "{}")};
        // With the grant failing, calls is 2, so mid(0, 2) leaves the save and the grant and a
        // state fetch would show up as a mismatch.
        QCOMPARE(h.exchange(), expected.mid(0, calls));
        QCOMPARE(result, std::optional<bool>(succeeds));
        QCOMPARE(h.model->errorMessage(), error);
        // QString treats null and empty as equal, so a failing row accepts either as "no status".
        QCOMPARE(h.model->statusMessage(), status ? savedStatus : QString());
        QCOMPARE(h.marker(), marker);
        QVERIFY(!h.model->isBusy());
    }

    // A configureMCP that has to wait for the lock must grant to the profile selected when it was
    // called, not to the one selected when its turn comes.
    void configureGrantsTheProfileSelectedWhenCalled()
    {
        ActionHarness h;
        h.stateJSON = stateWithProfile("state");
        h.installState();
        h.model->setSelectedAccessProfileID(QStringLiteral("p1"));
        // Keeps the network request unanswered, so the action below stays in progress and
        // configureMCP has to queue behind it.
        h.hold(M::networkSet);
        h.run(h.model->setCLIEnabled(true)); // holds the lock
        QVERIFY(h.model->isBusy());
        // A QCoro task starts running when called, so it begins while "p1" is selected and then
        // waits.
        auto saving = h.model->configureMCP(mcpDraft(R"({"connectorId":"mcp-1"})"));
        auto outcome = std::make_shared<std::optional<bool>>();
        // The lambda captures nothing and takes its values as parameters, which live in the
        // coroutine's frame. Captures would be gone with the temporary lambda while the coroutine
        // is still suspended.
        [](QCoro::Task<bool> running,
           std::shared_ptr<std::optional<bool>> into) -> QCoro::Task<void> {
            into->emplace(co_await running);
        }(std::move(saving), outcome);
        quorvel::app::platform::testing::settle();
        // Switches the selection while configureMCP is still waiting.
        h.model->setSelectedAccessProfileID(QStringLiteral("default"));
        h.client().answerHeld(0, JSONValue(nullptr));
        quorvel::app::platform::testing::settle();
        QCOMPARE(*outcome, std::optional<bool>(true));
        const auto exchange = h.exchange();
        // Two requests from the CLI action (change, fetch) and three from configureMCP (save,
        // grant, fetch), which puts the grant at index 3.
        QCOMPARE(exchange.size(), 5);
        QCOMPARE(exchange[3],
                 ActionHarness::expected(M::profileGrantConnector,
                                         R"({"profileId":"p1","connectorId":"mcp-1"})"));
    }

    // The owner signs in in the browser while the request waits: the client allows it the
    // sign-in limit, and the lock stays held all the while.
    void signInHoldsTheLockUntilTheCoreAnswers()
    {
        QCOMPARE(quorvel::core_client::timeLimit(M::connectorConnectMcpOAuth),
                 std::chrono::seconds(330));
        ActionHarness h;
        h.installState();
        h.hold(M::connectorConnectMcpOAuth);
        // An empty result means the task is still running, as it should be while the answer is
        // held back.
        QVERIFY(!h.run(h.model->connectMCPOAuth("c1")).has_value());
        QVERIFY(h.model->isBusy());
        h.client().answerHeld(0, JSONValue(nullptr));
        quorvel::app::platform::testing::settle();
        QVERIFY(!h.model->isBusy());
        QCOMPARE(h.model->statusMessage(),
                 QStringLiteral("MCP sign-in completed. Discover its tools next."));
    }
};

QUORVEL_QTEST_GUILESS_SUITE(McpActionsTest)
#include "test_mcp_actions.moc"
