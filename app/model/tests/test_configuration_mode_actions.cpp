/*
 * Exercises how the model turns a profile's configuration mode on and off and edits its permitted
 * operations. Each action sends profileSetConfigurationMode and then reads the state again;
 * success is reported only once that read works. changeConfigurationMode retries a failed read
 * once and, if both fail, marks the profile unconfirmed until the next state is installed.
 * disableAllConfigurationModes works through enabled and unconfirmed profiles one by one and
 * leaves out the built-in one. The tests swap the harness's state after installing it, so the
 * marker shows which state the model holds.
 */
#include "app/model/AppModel.h"

#include "app/model/tests/support/ActionHarness.h"
#include "app/tests/support/QtTestSuites.h"

#include <QSignalSpy>
#include <QTest>

#include <boost/json.hpp>

#include <map>

using namespace quorvel::app;
using quorvel::app::testing::ActionHarness;
using quorvel::app::testing::StateFixture;
using quorvel::core_client::CoreMethod;
using quorvel::core_client::JSONValue;
using M = CoreMethod;

namespace {

// Configuration mode of one profile as a test wants it in the state. A default value means
// disabled with no operations allowed.
struct Mode
{
    bool enabled = false;
    std::vector<std::string> allowed;
};

// A state with the built-in profile and p1, p2, p3, in that order, in the given modes.
JSONValue stateWith(std::map<std::string, Mode> modes, std::string marker = "state")
{
    StateFixture fixture;
    fixture.marker = std::move(marker);
    for (const char* id : {"p1", "p2", "p3"}) {
        fixture.profiles.push_back({id, {}, {}, {}, {}});
    }
    // The fixture's own profiles are created without a chosen mode, so the finished JSON is edited
    // and converted back at the end. The reference below points into this value, which makes the
    // edits land in what is returned.
    auto value = fixture.json().toJson();
    auto& profiles = value->as_object()["access_profiles"].as_array();
    for (auto& profile : profiles) {
        const std::string id(profile.as_object()["id"].as_string());
        auto found = modes.find(id);
        // A profile absent from the map keeps what the fixture wrote. A key that matches no
        // profile has no effect and raises no error, so a mistyped id in a test goes unnoticed.
        if (found == modes.end()) {
            continue;
        }
        boost::json::array allowed;
        // The ids keep the order the test gave them, so sorted ids in a request must come from the
        // model.
        for (const auto& operation : found->second.allowed) {
            allowed.emplace_back(operation);
        }
        profile.as_object()["configuration_mode"] = boost::json::object{
            {"enabled", found->second.enabled}, {"allowed_operations", std::move(allowed)}};
    }
    return *JSONValue::fromJson(*value);
}

// Error text has the form "code: message". The same text is expected for the built-in profile, an
// unknown one and a missing state.
const char* const unavailable =
    "profile_unavailable: Select an agent profile before enabling setup.";

} // namespace

class ConfigurationModeActionsTest final : public QObject
{
    Q_OBJECT

private slots:
    void changeSendsTheProfilesOperations_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("setup");
        QTest::addColumn<QString>("params");
        QTest::addColumn<QString>("status");
        // The saved ids are connectors.create and rootPolicies.update. Setup adds discover,
        // connectors.update and localServers.setup; the two already present are not repeated,
        // which gives five.
        QTest::newRow("enable with setup: five ids, sorted, once each")
            << true << true
            << R"({"profileId":"p1","enabled":true,"allowedOperations":["configuration.connectors.create",
                 "configuration.connectors.discover","configuration.connectors.update",
                 "configuration.localServers.setup","configuration.rootPolicies.update"]})"
            << "Configuration mode enabled.";
        QTest::newRow("enable without setup: the current ids, sorted")
            << true << false
            << R"({"profileId":"p1","enabled":true,"allowedOperations":["configuration.connectors.create",
                 "configuration.rootPolicies.update"]})"
            << "Configuration mode enabled.";
        // The setup flag adds operations only while enabling. When disabling, it just causes the
        // two saved ids to be sent along.
        QTest::newRow("disable from the setup card: the saved ids unchanged, sorted")
            << false << true
            << R"({"profileId":"p1","enabled":false,"allowedOperations":["configuration.connectors.create",
                 "configuration.rootPolicies.update"]})"
            << "Configuration mode disabled.";
        // The allowedOperations key is left out altogether, which is not the same request as
        // sending an empty list.
        QTest::newRow("disable from the sidebar sends no operations")
            << false << false << R"({"profileId":"p1","enabled":false})"
            << "Configuration mode disabled.";
    }

    void changeSendsTheProfilesOperations()
    {
        QFETCH(bool, enabled);
        QFETCH(bool, setup);
        QFETCH(QString, params);
        QFETCH(QString, status);
        ActionHarness h;
        // Saved in reverse alphabetical order, so passing the ids through unsorted would fail the
        // comparison.
        h.stateJSON = stateWith(
            {{"p1",
              {false, {"configuration.rootPolicies.update", "configuration.connectors.create"}}}});
        h.installState();
        // Replaced after the first install, so the marker can read "after" only if the fetch that
        // follows the change was installed too.
        h.stateJSON = stateWith({}, "after");
        const auto result = h.run(h.model->changeConfigurationMode("p1", enabled, setup));
        QCOMPARE(result, std::optional<bool>(true));
        QCOMPARE(h.exchange(), (QStringList{ActionHarness::expected(M::profileSetConfigurationMode,
                                                                    params.toUtf8().constData()),
                                            ActionHarness::expected(M::coreStateGet, "{}")}));
        QCOMPARE(h.model->statusMessage(), status);
        QCOMPARE(h.marker(), QStringLiteral("after"));
    }

    void changeRefusesProfilesItCannotFind_data()
    {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<bool>("withState");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("built-in profile") << "default" << true << true;
        QTest::newRow("unknown profile") << "nobody" << true << true;
        QTest::newRow("no state yet") << "p1" << false << true;
        // Disabling is refused as well: the profile is looked up before the direction of the
        // change matters.
        QTest::newRow("disabling an unknown profile") << "nobody" << true << false;
    }

    void changeRefusesProfilesItCannotFind()
    {
        QFETCH(QString, profile);
        QFETCH(bool, withState);
        QFETCH(bool, enabled);
        ActionHarness h;
        h.stateJSON = stateWith({});
        if (withState) {
            h.installState();
        }
        const auto result = h.run(h.model->changeConfigurationMode(profile, enabled, true));
        QCOMPARE(result, std::optional<bool>(false));
        // Rows with an installed state must send nothing at all. The row without one checks just
        // the result and the messages, not the traffic.
        QVERIFY(h.exchange().isEmpty() || !withState);
        if (withState) {
            QVERIFY(h.exchange().isEmpty());
        }
        QCOMPARE(h.model->errorMessage(), QString::fromUtf8(unavailable));
        QVERIFY(h.model->statusMessage().isNull());
    }

    void changeConfirmsByReadingTheState_data()
    {
        QTest::addColumn<bool>("changeFails");
        // How many coreStateGet calls fail before one succeeds. The model makes at most two for
        // one change.
        QTest::addColumn<int>("failingFetches");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("unconfirmed");
        QTest::addColumn<bool>("installed");
        // A readable state settles the outcome even though the change was refused: the call
        // returns false, but the new state is installed and nothing is left unconfirmed.
        QTest::newRow("change fails, state readable")
            << true << 0 << false << "invalid_operation: Nope." << false << true;
        // The retry hides the first failure completely: the call succeeds and no error text
        // remains.
        QTest::newRow("first fetch fails, second succeeds")
            << false << 1 << true << QString() << false << true;
        QTest::newRow("both fetches fail: the second fetch's error")
            << false << 2 << false << "core_broker_unavailable: second" << true << false;
        // The change's own error takes precedence over the fetch errors, since it tells why the
        // action failed.
        QTest::newRow("change and both fetches fail: the change's error")
            << true << 2 << false << "invalid_operation: Nope." << true << false;
    }

    void changeConfirmsByReadingTheState()
    {
        QFETCH(bool, changeFails);
        QFETCH(int, failingFetches);
        QFETCH(bool, succeeds);
        QFETCH(QString, error);
        QFETCH(bool, unconfirmed);
        QFETCH(bool, installed);
        ActionHarness h;
        h.stateJSON = stateWith({{"p1", {true, {}}}});
        h.installState();
        if (changeFails) {
            h.script(M::profileSetConfigurationMode,
                     {ActionHarness::failure("invalid_operation", "Nope.")});
        }
        h.stateJSON = stateWith({}, "after");
        std::vector<ActionHarness::Reply> fetches;
        if (failingFetches >= 1) {
            fetches.push_back(ActionHarness::failure("core_broker_unavailable", "first"));
        }
        if (failingFetches >= 2) {
            fetches.push_back(ActionHarness::failure("core_broker_unavailable", "second"));
        }
        // The good reply goes last. With two failures the change uses up "first" and "second",
        // leaving this one for the refresh at the end of the test.
        fetches.push_back(h.stateJSON);
        h.script(M::coreStateGet, fetches);

        const auto result = h.run(h.model->changeConfigurationMode("p1", false, false));
        QCOMPARE(result, std::optional<bool>(succeeds));
        // With 0 failures there is 1 fetch, with 1 there are 2, and with 2 there are still 2,
        // because no third attempt is made. The exchange holds one more line for the change
        // itself.
        const int fetchCount = std::min(failingFetches + 1, 2);
        QCOMPARE(h.exchange().size(), 1 + fetchCount);
        QCOMPARE(h.model->errorMessage(), error);
        QCOMPARE(h.model->statusMessage().isNull(), !succeeds);
        QCOMPARE(h.model->unconfirmedConfigurationProfileIDs().contains("p1"), unconfirmed);
        QCOMPARE(h.marker(), installed ? QStringLiteral("after") : QStringLiteral("state"));

        // The next install forgets every unconfirmed profile.
        QSignalSpy cleared(h.model.get(), &AppModel::unconfirmedConfigurationProfileIDsChanged);
        h.run(h.model->refresh());
        QVERIFY(h.model->unconfirmedConfigurationProfileIDs().isEmpty());
        // The spy was created after the change, so it counts only the clearing. A set that was
        // already empty must not emit the signal.
        QCOMPARE(cleared.count(), unconfirmed ? 1 : 0);
    }

    void disableAllWithoutCandidatesDoesNothing()
    {
        ActionHarness h;
        // The built-in profile is enabled here and still is not a candidate, so there is no work
        // to do and the earlier error text stays.
        h.stateJSON = stateWith({{"default", {true, {"x"}}}});
        h.installState();
        h.model->setErrorMessage(QStringLiteral("earlier"));
        QCOMPARE(h.run(h.model->disableAllConfigurationModes()), std::optional<bool>(true));
        QVERIFY(h.exchange().isEmpty());
        QCOMPARE(h.model->errorMessage(), QStringLiteral("earlier"));
        QVERIFY(h.model->statusMessage().isNull());
    }

    void disableAllWithoutStateDoesNothing()
    {
        ActionHarness h;
        // With no state there are no candidates; the action reports success and does not fetch a
        // state to look for some.
        QCOMPARE(h.run(h.model->disableAllConfigurationModes()), std::optional<bool>(true));
        QVERIFY(h.exchange().isEmpty());
    }

    void disableAllDisablesEachCandidate()
    {
        ActionHarness h;
        h.stateJSON = stateWith({{"default", {true, {}}}, {"p1", {true, {}}}, {"p3", {true, {}}}});
        h.installState();
        QCOMPARE(h.run(h.model->disableAllConfigurationModes()), std::optional<bool>(true));
        const QString fetch = ActionHarness::expected(M::coreStateGet, "{}");
        // Calls run strictly in turn: p1, fetch, p3, fetch; p2 is not enabled and is skipped. The
        // state read back still shows p1 as enabled, yet p1 is sent once and the result is true,
        // so confirmation means the state could be read, not that its mode was compared.
        QCOMPARE(h.exchange(),
                 (QStringList{ActionHarness::expected(M::profileSetConfigurationMode,
                                                      R"({"profileId":"p1","enabled":false})"),
                              fetch,
                              ActionHarness::expected(M::profileSetConfigurationMode,
                                                      R"({"profileId":"p3","enabled":false})"),
                              fetch}));
        QCOMPARE(h.model->statusMessage(), QStringLiteral("Configuration mode disabled."));
        QVERIFY(h.model->errorMessage().isNull());
    }

    void disableAllIncludesUnconfirmedProfilesAndSummarisesFailures()
    {
        ActionHarness h;
        // The state shows p2 as disabled, so only its unconfirmed mark can bring it into the
        // disable-all run below.
        h.stateJSON = stateWith({{"p1", {true, {}}}, {"p2", {false, {}}}, {"p3", {true, {}}}});
        h.installState();
        // p2 becomes unconfirmed: its change is accepted but the state cannot be read.
        h.script(M::coreStateGet, {ActionHarness::failure("core_broker_unavailable", "down")});
        QCOMPARE(h.run(h.model->changeConfigurationMode("p2", true, false)),
                 std::optional<bool>(false));
        QVERIFY(h.model->unconfirmedConfigurationProfileIDs().contains("p2"));

        // p1 fails, p2 succeeds (its fetch installs the state), p3 fails.
        h.script(M::profileSetConfigurationMode,
                 {ActionHarness::failure("denied", "one"), JSONValue(nullptr),
                  ActionHarness::failure("denied", "three")});
        // The state must be readable again, or p2 would fail as well and the summary would count 3
        // profiles instead of 2.
        h.script(M::coreStateGet, {h.stateJSON});
        QCOMPARE(h.run(h.model->disableAllConfigurationModes()), std::optional<bool>(false));
        // The separate messages "one" and "three" are replaced by a single count, p1 and p3 making
        // 2. A failure on p1 does not stop the run.
        QCOMPARE(h.model->errorMessage(),
                 QStringLiteral("Could not confirm Configuration Mode was disabled for 2 "
                                "profile(s). Refresh status before trying again."));
        QVERIFY(h.model->statusMessage().isNull());
        // The busy flag has to be released after a partly failed run too.
        QVERIFY(!h.model->isBusy());
    }

    void pageActionsSendTheirKeys_data()
    {
        // Selects the model method in the switch of the test below, so the numbers here and the
        // case labels there have to change together.
        QTest::addColumn<int>("action");
        QTest::addColumn<QString>("params");
        QTest::addColumn<QString>("status");
        // The ids go out as given, "b" before "a"; unlike changeConfigurationMode, the page
        // actions do not sort.
        QTest::newRow("enable with operations and expiry")
            << 0
            << R"({"profileId":"p1","enabled":true,"allowedOperations":["b","a"],"expirationMode":"timed"})"
            << "Configuration mode enabled.";
        QTest::newRow("enable with only the expiry")
            << 1 << R"({"profileId":"p1","enabled":true,"expirationMode":"manual"})"
            << "Configuration mode enabled.";
        QTest::newRow("disable") << 2 << R"({"profileId":"p1","enabled":false})"
                                 << "Configuration mode disabled.";
        // Without the enabled key the request says nothing about switching the mode, so
        // permissions can be edited whether it is on or off.
        QTest::newRow("update permissions, no enabled key")
            << 3 << R"({"profileId":"p1","allowedOperations":["a","b"]})"
            << "Configuration permissions updated.";
        QTest::newRow("approved local launches, no enabled key")
            << 4
            << R"({"profileId":"p1","allowedOperations":["a"],"localServerConnectorIds":["c2","c1"]})"
            << "Configuration permissions updated.";
    }

    void pageActionsSendTheirKeys()
    {
        QFETCH(int, action);
        QFETCH(QString, params);
        QFETCH(QString, status);
        ActionHarness h;
        h.stateJSON = stateWith({});
        h.installState();
        std::optional<bool> result;
        switch (action) {
        case 0:
            result = h.run(h.model->enableConfigurationMode("p1", QStringList{"b", "a"}, "timed"));
            break;
        case 1:
            // std::nullopt drops the allowedOperations key from the request, whereas a list would
            // be sent as the new set of operations.
            result = h.run(h.model->enableConfigurationMode("p1", std::nullopt, "manual"));
            break;
        case 2:
            result = h.run(h.model->disableConfigurationMode("p1"));
            break;
        case 3:
            result = h.run(h.model->updateConfigurationPermissions("p1", {"a", "b"}));
            break;
        // Stands for action 4. The connector ids also keep their given order, "c2" before "c1".
        default:
            result = h.run(h.model->setApprovedLocalMCPLaunches("p1", {"a"}, {"c2", "c1"}));
            break;
        }
        QCOMPARE(result, std::optional<bool>(true));
        QCOMPARE(h.exchange(), (QStringList{ActionHarness::expected(M::profileSetConfigurationMode,
                                                                    params.toUtf8().constData()),
                                            ActionHarness::expected(M::coreStateGet, "{}")}));
        QCOMPARE(h.model->statusMessage(), status);

        // A failed re-fetch fails the page action without marking anything unconfirmed.
        h.script(M::coreStateGet, {ActionHarness::failure("core_broker_unavailable", "down")});
        // The change itself is accepted here. The same failure in changeConfigurationMode would
        // mark p1 as unconfirmed, so a later disable-all does not pick up profiles from failed
        // page actions by that route.
        QCOMPARE(h.run(h.model->disableConfigurationMode("p1")), std::optional<bool>(false));
        QCOMPARE(h.model->errorMessage(), QStringLiteral("core_broker_unavailable: down"));
        QVERIFY(h.model->unconfirmedConfigurationProfileIDs().isEmpty());
    }
};

QUORVEL_QTEST_GUILESS_SUITE(ConfigurationModeActionsTest)
#include "test_configuration_mode_actions.moc"
