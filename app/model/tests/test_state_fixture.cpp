// The state fixture the screens' tests are built on: its complete preset decodes as the core's
// state with no list empty, so a screen test can rely on every record kind being there.

#include "app/model/tests/support/StateFixture.h"

#include "app/tests/support/QtTestSuites.h"
#include "core_client/decoding/Decoder.h"
#include "core_client/records/CoreState.h"

#include <QTest>

#include <algorithm>
#include <set>
#include <string>
#include <utility>

using quorvel::app::testing::StateFixture;
using quorvel::core_client::CoreState;

// Decodes the fixture's JSON with the core client's own decoder, so a change to the records that
// the fixture does not follow shows up here as a decoding error.
class StateFixtureTest final : public QObject
{
    Q_OBJECT

private slots:
    void theCompletePresetHoldsEveryRecordKind()
    {
        auto decoded =
            quorvel::core_client::decodeResult<CoreState>(StateFixture::complete().json());
        // The error is read only when decoding failed, because a successful result holds none.
        QVERIFY2(decoded, decoded ? "" : decoded.error().message.c_str());
        const CoreState& state = *decoded;
        // Each name serves as the failure message for its list. A list added to the state has to
        // be added here by hand to be checked.
        const std::pair<const char*, std::size_t> lists[] = {
            {"roots", state.roots.size()},
            {"connectors", state.connectors.size()},
            {"filesystemOperations", state.filesystemOperations.size()},
            {"accessProfiles", state.accessProfiles.size()},
            {"accessCredentials", state.accessCredentials.size()},
            {"humanProfiles", state.humanProfiles.size()},
            {"humanCredentials", state.humanCredentials.size()},
            {"workspaces", state.workspaces.size()},
            {"statusUpdates", state.statusUpdates.size()},
            {"tasks", state.tasks.size()},
            {"approvals", state.approvals.size()},
            {"scheduledTasks", state.scheduledTasks.size()},
            {"scheduledTaskRuns", state.scheduledTaskRuns.size()},
            {"scheduledTaskOccurrences", state.scheduledTaskOccurrences.size()},
            {"audit", state.audit.size()},
        };
        for (const auto& [name, size] : lists) {
            QVERIFY2(size > 0, name);
        }
        QVERIFY(state.connectionSetup);

        // Connectors of every runtime, each with its own block.
        std::set<std::string> runtimes;
        // Each block must be present exactly when the runtime calls for it: an "ssh" connector has
        // ssh and none of the other three, while "native" and "eventkit" have none of the four.
        for (const auto& connector : state.connectors) {
            runtimes.insert(connector.runtime);
            QCOMPARE(connector.ssh.has_value(), connector.runtime == "ssh");
            QCOMPARE(connector.postgresql.has_value(), connector.runtime == "postgresql");
            QCOMPARE(connector.mcp.has_value(), connector.runtime == "mcp");
            QCOMPARE(connector.declarativeHttp.has_value(),
                     connector.runtime == "declarative_http");
            QVERIFY(!connector.operationCatalog.empty());
        }
        // A set ignores repeats, so several connectors may share a runtime, but a missing or an
        // unknown runtime fails.
        QCOMPARE(runtimes, (std::set<std::string>{"declarative_http", "eventkit", "mcp", "native",
                                                  "postgresql", "ssh"}));
        // Relies on the preset's order: the third connector has to stay an MCP one, as its block
        // is read without a check.
        const auto& local = state.connectors[2];
        QVERIFY(local.mcp->needsLocalProgramReview());

        // Policies, drafts, denials and grants on the profile.
        const auto& writer = state.accessProfiles.back();
        QVERIFY(!writer.connectorOperationPolicies.empty());
        QVERIFY(!writer.rootOperationPolicies.empty());
        // The drafts are optional as a whole, so presence is tested before the content.
        QVERIFY(writer.connectorPolicyDrafts && !writer.connectorPolicyDrafts->empty());
        QVERIFY(!writer.deniedRootIds.empty());
        QVERIFY(!writer.deniedConnectorIds.empty());
        QVERIFY(!writer.workspaceIds.empty());
        // One revoked credential among the live ones.
        QVERIFY(
            std::any_of(state.accessCredentials.begin(), state.accessCredentials.end(),
                        [](const auto& credential) { return credential.revokedAt.has_value(); }));
    }

    // The plain fixture must still decode with these lists empty and no connection setup, so a
    // test that needs records has to ask for them.
    void theDefaultFixtureStaysSmall()
    {
        auto decoded = quorvel::core_client::decodeResult<CoreState>(StateFixture{}.json());
        QVERIFY(decoded);
        QVERIFY(decoded->statusUpdates.empty());
        QVERIFY(decoded->workspaces.empty());
        QVERIFY(!decoded->connectionSetup);
    }
};

QUORVEL_QTEST_SUITE(StateFixtureTest)
#include "test_state_fixture.moc"
