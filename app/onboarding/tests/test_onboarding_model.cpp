// The onboarding model over the real AppModel and a scripted core: every prepare() path, the
// credential choices, the configuration text, the history check and the model's lifetime.

#include "app/onboarding/OnboardingModel.h"

#include <boost/json.hpp>

#include "app/model/AppModel.h"
#include "app/model/tests/support/ActionHarness.h"
#include "app/platform/UserDefaults.h"
#include "app/tests/support/QtTestSuites.h"
#include "core_client/decoding/Decoder.h"
#include "foundation/Iso8601.h"
#include "foundation/Json.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTest>
#include <QUuid>

using namespace quorvel::app;
using quorvel::app::onboarding::OnboardingModel;
using quorvel::app::onboarding::OnboardingProgress;
using quorvel::app::onboarding::ReadOnlySetupSource;
using quorvel::app::onboarding::SetupSourceSelection;
using quorvel::app::testing::ActionHarness;
using quorvel::app::testing::StateFixture;
using quorvel::core_client::AuditEvent;
using quorvel::core_client::CoreMethod;
using quorvel::core_client::JSONValue;
using M = CoreMethod;

namespace {

// Ties the stored progress, the scripted states, the credentials and the events together. The
// model matches on this id, so a record meant to belong to the setup has to carry exactly this
// one.
const std::string profileID = "setup-0b7e1c2a-1111-4222-8333-444455556666";
const auto wallClock = *quorvel::foundation::parseRfc3339("2030-01-01T00:00:00Z");

// The wall clock handed to the model. It stands still at 2030-01-01T00:00:00Z, which is 915148800
// seconds after the start of 2001, the unit the progress stores; tests expect that number wherever
// the model records "now".
std::chrono::system_clock::time_point fixedNow()
{
    return std::chrono::system_clock::time_point(wallClock.time_since_epoch());
}

// The core's world before the setup (false) or after it (true). A test plays a successful creation
// by answering the first state fetch with one and the next with the other.
StateFixture baseFixture(bool withProfile)
{
    StateFixture fixture;
    fixture.connectors = {{"c1",
                           std::nullopt,
                           "native",
                           "linear-graphql",
                           {{"read.a"}, {"read.b", false}, {"read.c"}}}};
    fixture.roots = {{"r1"}};
    // "filesystem.roots.list" is here to be left out: the source rebuilt from a folder root lists
    // the other two operations.
    fixture.filesystemOperations = {
        {"filesystem.read"}, {"filesystem.roots.list"}, {"filesystem.list"}};
    if (withProfile) {
        // The profile may read both the connector and the root, so a rebuilt source shows which of
        // the two the model prefers: the connector.
        fixture.profiles.push_back({profileID, {"c1"}, {"r1"}, {}, {}});
    }
    return fixture;
}

// One credential as the state lists it. The defaults give a live one of the setup's own profile; a
// row changes a field only to break one of those two conditions.
struct CredentialRow
{
    std::string id;
    bool revoked = false;
    std::string profile = profileID;
};

// Replaces the fixture's credential list as a whole, also when no rows are given, so that a state
// without credentials really has none.
JSONValue stateWith(const StateFixture& fixture, const std::vector<CredentialRow>& credentials = {})
{
    auto json = *fixture.json().toJson();
    boost::json::array list;
    for (const auto& credential : credentials) {
        boost::json::object record{{"id", credential.id},
                                   {"name", "App setup"},
                                   {"access_profile_id", credential.profile},
                                   {"allowed_interfaces", boost::json::array{"mcp"}},
                                   {"token_prefix", "qv_"},
                                   {"created_at", "x"},
                                   {"updated_at", "x"}};
        // A credential counts as revoked by having this date. A live one has no such key.
        if (credential.revoked) {
            record["revoked_at"] = "2026-01-02T00:00:00Z";
        }
        list.push_back(std::move(record));
    }
    json.as_object()["access_credentials"] = std::move(list);
    return *JSONValue::fromJson(json);
}

// The answer of setup.readOnly as the core writes it, with snake_case keys that the client decodes
// into the camelCase fields of ReadOnlySetupResult. The granted name is a parameter so that a test
// can tell it from the name in the owner's selection.
JSONValue setupResult(const char* kind, const char* id, const char* name)
{
    auto profile = boost::json::parse(
        R"({"id":"x","name":"A","root_ids":[],"connector_ids":[],"workspace_ids":[],
            "denied_root_ids":[],"denied_connector_ids":[],"denied_operations":[],
            "rate_limit":{"enabled":false,"units":1,"window_seconds":60},
            "configuration_mode":{"enabled":false,"allowed_operations":[]},
            "connector_operation_policies":[],"root_operation_policies":[],
            "created_at":"x","updated_at":"x"})");
    // The id in the text above is filled in here; the profile the core returns has to be the one
    // the progress names.
    profile.as_object()["id"] = profileID;
    boost::json::object result{
        {"profile", profile},
        {"source", boost::json::object{{"kind", kind},
                                       {"id", id},
                                       {"name", name},
                                       {"operation_ids", boost::json::array{"read.a"}}}}};
    return *JSONValue::fromJson(result);
}

// The answer of setup.issueCredential. Its id is deliberately not the requested one: the model has
// to record the id it sent, which issueCredentialChoosesTheId() compares.
JSONValue credentialResult(const char* token)
{
    boost::json::object result{
        {"credential", boost::json::object{{"id", "whatever"},
                                           {"name", "n"},
                                           {"access_profile_id", profileID},
                                           {"allowed_interfaces", boost::json::array()},
                                           {"token_prefix", "qv_"},
                                           {"created_at", "x"},
                                           {"updated_at", "x"}}},
        {"token", token}};
    return *JSONValue::fromJson(result);
}

// The core's answer to setup.firstRequest: the qualifying event `eventID` of the setup's root.
JSONValue firstRequestReceipt(const char* eventID)
{
    boost::json::object receipt{{"event", boost::json::object{{"event_id", eventID},
                                                              {"timestamp", "2030-01-01T00:00:03Z"},
                                                              {"actor", "agent"},
                                                              {"interface", "mcp"},
                                                              {"action", "read"},
                                                              {"allowed_or_denied", "allowed"},
                                                              {"root_id", "r1"},
                                                              {"operation_id", "filesystem.read"},
                                                              {"access_credential_id", "c"},
                                                              {"access_profile_id", profileID}}}};
    return *JSONValue::fromJson(receipt);
}

// Stores a progress for the harness's key ("onboarding.v1.state"), as an earlier wizard would.
void storeProgress(ActionHarness& harness, const OnboardingProgress& progress)
{
    (void)harness.platform->defaults.setValue("onboarding.v1.state", progress.toJson());
}

// A setup under way at the given step, counted from 0: prepare() is called at 2 and moves on to 3.
// The start time of 100 is unlike anything the fixed clock yields, so a restored record cannot be
// confused with a fresh one.
OnboardingProgress progressAt(std::int64_t step)
{
    OnboardingProgress progress;
    progress.step = step;
    progress.app = "Agent";
    progress.profileID = profileID;
    progress.startedAt = 100;
    return progress;
}

// Builds a model from what the harness holds, so store the progress and install the state first.
// The caller owns the result: a unique_ptr will do when the model is idle at the end, while a
// model with an operation still running has to be given up through release(). Without a data home
// the configuration names none.
OnboardingModel* makeModel(ActionHarness& harness,
                           std::filesystem::path bundle = "/opt/Quorvel.app",
                           std::optional<std::string> bridgeDataHome = std::nullopt)
{
    return new OnboardingModel(
        OnboardingModel::Options{harness.model.get(), &harness.platform->defaults,
                                 std::move(bundle), fixedNow, std::move(bridgeDataHome)});
}

// Empty both when nothing is stored and when the stored value does not decode, so a test that
// needs to tell these apart reads the raw value.
std::optional<OnboardingProgress> storedProgress(ActionHarness& harness)
{
    const auto* value = harness.platform->defaults.value("onboarding.v1.state");
    return value ? OnboardingProgress::fromJson(*value) : std::nullopt;
}

// Goes through the client's own result decoding, so the events have the form the model receives
// from the core. Text that does not decode becomes a default event, which then fails any test
// expecting that event to complete the setup.
AuditEvent auditEvent(const char* json)
{
    auto decoded = quorvel::core_client::decodeResult<AuditEvent>(std::string_view(json));
    return decoded ? *decoded : AuditEvent{};
}

// The text exchange() records for a state fetch. In every row of the prepare() table the exchange
// begins and ends with it.
const char* onboardingStateGet = "core.state.get {}";

} // namespace

// Lets a data column hold the function that arranges its row; QFETCH needs the type to be known to
// Qt's meta-type system.
Q_DECLARE_METATYPE(std::function<void(ActionHarness&)>)

class OnboardingModelTest final : public QObject
{
    Q_OBJECT

private slots:
    // Three starting points: no state yet, a stored value that is no record, and a good record.
    // The first two must still give a usable model, and the last must come back unchanged.
    void startsFromTheStoredRecordOrAFreshOne()
    {
        ActionHarness harness;
        {
            // Without a state the model uses a key of its own, so progress made before the core
            // has answered does not end up in the record kept for a known state.
            std::unique_ptr<OnboardingModel> noState(makeModel(harness));
            QCOMPARE(noState->key(), std::string("onboarding.v1.unavailable"));
        }
        harness.installState();
        (void)harness.platform->defaults.setValue("onboarding.v1.state", "not a record");
        std::unique_ptr<OnboardingModel> model(makeModel(harness));
        QCOMPARE(model->key(), std::string("onboarding.v1.state"));
        // What a fresh record holds: the first step, a default app name and a newly made profile
        // id with the "setup-" prefix.
        QCOMPARE(model->progress().step, std::int64_t(0));
        QCOMPARE(model->progress().app, std::string("My agent"));
        QVERIFY(model->progress().profileID.starts_with("setup-"));
        // The undecodable value stays until the next save.
        QCOMPARE(*harness.platform->defaults.string("onboarding.v1.state"),
                 std::string("not a record"));
        model->persist();
        QCOMPARE(storedProgress(harness), std::optional(model->progress()));

        storeProgress(harness, progressAt(2));
        std::unique_ptr<OnboardingModel> again(makeModel(harness));
        // Compares the whole record, start time included, so loading must not refresh or fill in
        // anything.
        QCOMPARE(again->progress(), progressAt(2));
    }

    // Each row scripts the core in "arrange" and lists the complete exchange, because the order of
    // the requests is as much a part of prepare() as its outcome. "reviewed" tells whether the
    // progress holds a reviewed source, and "selected" whether the new profile ends up selected in
    // the app.
    void prepareFollowsTheFailureTable_data()
    {
        QTest::addColumn<std::function<void(ActionHarness&)>>("arrange");
        QTest::addColumn<bool>("reviewed");
        QTest::addColumn<QStringList>("exchange");
        QTest::addColumn<QString>("error");
        QTest::addColumn<std::int64_t>("step");
        QTest::addColumn<QString>("sourceName"); // empty: no source stored
        QTest::addColumn<bool>("selected");

        // The name is the app's name from the progress, and expectedUpdatedAt is the date from the
        // review. With it the core can refuse a source that has changed since the owner looked at
        // it.
        const QString readOnly = ActionHarness::expected(
            M::setupReadOnly, (R"({"profileId":")" + profileID +
                               R"(","name":"Agent","source":{"kind":"connector","id":"c1",
                  "expectedUpdatedAt":"2026-01-01T00:00:00Z"}})")
                                  .c_str());
        const QString enable = ActionHarness::expected(M::setupEnableLocalStdio, "{}");

        // The first fetch fails, so the model cannot know whether an earlier attempt already
        // created the profile. It stops before any setup request and stays on step 2, where the
        // owner can try again.
        QTest::newRow("core unreachable")
            << std::function<void(ActionHarness&)>([](ActionHarness& h) {
                   h.script(M::coreStateGet, {ActionHarness::failure("broker_closed", "Gone.")});
               })
            << true << QStringList{onboardingStateGet, onboardingStateGet}
            << "Reconnect to Quorvel before checking whether setup was saved." << std::int64_t(2)
            << QString() << false;
        // The state lists no such profile and there is no review to build a request from, so
        // nothing is created. The step stays at 2 and the message sends the owner back to Source.
        QTest::newRow("no reviewed source")
            << std::function<void(ActionHarness&)>([](ActionHarness&) {}) << false
            << QStringList{onboardingStateGet, onboardingStateGet}
            << "Go back to Source and review your selection before creating the profile."
            << std::int64_t(2) << QString() << false;
        // The core refuses the source. The message is shown without its code, local access is not
        // enabled, and the closing fetch still runs, so the app ends with the core's current
        // state.
        QTest::newRow("setup.readOnly fails")
            << std::function<void(ActionHarness&)>([](ActionHarness& h) {
                   h.script(M::setupReadOnly,
                            {ActionHarness::failure("source_changed", "The source changed.")});
               })
            << true << QStringList{onboardingStateGet, readOnly, onboardingStateGet}
            << "The source changed." << std::int64_t(2) << QString() << false;
        // The first fetch shows no profile, so it is created; the second one shows it, and local
        // access is enabled. The stored source is named "Granted C1", as the core answered, and
        // not "c1" as in the review.
        QTest::newRow("success") << std::function<void(ActionHarness&)>([](ActionHarness& h) {
            h.script(M::coreStateGet,
                     {stateWith(baseFixture(false)), stateWith(baseFixture(true))});
            h.script(M::setupReadOnly, {setupResult("connector", "c1", "Granted C1")});
            h.script(M::setupEnableLocalStdio, {stateWith(baseFixture(true))});
        }) << true
                                 << QStringList{onboardingStateGet, readOnly, onboardingStateGet,
                                                enable, onboardingStateGet}
                                 << QString() << std::int64_t(3) << "Granted C1" << true;
        // The profile is already there, as after an attempt whose answer was lost. Creating it is
        // skipped, which is why this row passes without a review, and the source is worked out
        // from the connector the profile may use.
        QTest::newRow("existing profile: source rebuilt from its connector")
            << std::function<void(ActionHarness&)>([](ActionHarness& h) {
                   h.stateJSON = stateWith(baseFixture(true));
                   h.script(M::setupEnableLocalStdio, {stateWith(baseFixture(true))});
               })
            << false
            << QStringList{onboardingStateGet, onboardingStateGet, enable, onboardingStateGet}
            << QString() << std::int64_t(3) << "c1" << true;
        // A partial success: the profile exists and its source is kept, but the step stays at 2
        // and the profile is not selected. A later prepare() would find the profile and go on as
        // in the row above.
        QTest::newRow("setup.enableLocalStdio fails")
            << std::function<void(ActionHarness&)>([](ActionHarness& h) {
                   h.script(M::coreStateGet,
                            {stateWith(baseFixture(false)), stateWith(baseFixture(true))});
                   h.script(M::setupReadOnly, {setupResult("connector", "c1", "Granted C1")});
                   h.script(M::setupEnableLocalStdio,
                            {ActionHarness::failure("stdio_failed", "Local access is off.")});
               })
            << true
            << QStringList{onboardingStateGet, readOnly, onboardingStateGet, enable,
                           onboardingStateGet}
            << "Local access is off." << std::int64_t(2) << "Granted C1" << false;
    }

    void prepareFollowsTheFailureTable()
    {
        QFETCH(std::function<void(ActionHarness&)>, arrange);
        QFETCH(bool, reviewed);
        QFETCH(QStringList, exchange);
        QFETCH(QString, error);
        QFETCH(std::int64_t, step);
        QFETCH(QString, sourceName);
        QFETCH(bool, selected);

        ActionHarness harness;
        harness.stateJSON = stateWith(baseFixture(false));
        harness.installState();
        auto progress = progressAt(2);
        progress.choice = "connector:c1";
        if (reviewed) {
            // The date given here has to equal the expectedUpdatedAt in the table's setup.readOnly
            // request, since the model copies it from the review.
            progress.review =
                SetupSourceSelection{"connector", "c1", "c1", "2026-01-01T00:00:00Z", std::nullopt};
        }
        storeProgress(harness, progress);
        // Runs after the state is installed. A row that replaces stateJSON therefore changes what
        // the next fetch answers and not what the app knows already, so the model has to ask to
        // find out.
        arrange(harness);
        std::unique_ptr<OnboardingModel> model(makeModel(harness));
        QVERIFY(harness.run(model->prepare()));

        QCOMPARE(harness.exchange(), exchange);
        QCOMPARE(model->busy(), false);
        // No error compares as an empty string, which is how the table writes it.
        QCOMPARE(model->error().value_or(QString()), error);
        QCOMPARE(model->progress().step, step);
        QCOMPARE(model->progress().source ? QString::fromStdString(model->progress().source->name)
                                          : QString(),
                 sourceName);
        QCOMPARE(harness.model->selectedAccessProfileID() == QString::fromStdString(profileID),
                 selected);
        // The rows that succeed must also have saved the result: the test does not call persist()
        // itself.
        if (selected) {
            QCOMPARE(storedProgress(harness), std::optional(model->progress()));
        }
    }

    // The profile names a connector that the state does not list, so the model turns to the first
    // root. The result takes "r1" as both id and name, and gets the filesystem operations except
    // "filesystem.roots.list".
    void rebuildsTheSourceFromTheFirstRootWithoutAConnector()
    {
        ActionHarness harness;
        auto fixture = baseFixture(false);
        fixture.profiles.push_back({profileID, {"missing"}, {"r1"}, {}, {}});
        harness.stateJSON = stateWith(fixture);
        harness.installState();
        harness.script(M::setupEnableLocalStdio, {stateWith(fixture)});
        storeProgress(harness, progressAt(2));
        std::unique_ptr<OnboardingModel> model(makeModel(harness));
        harness.run(model->prepare());
        QCOMPARE(model->progress().source,
                 std::optional(ReadOnlySetupSource{
                     "root", "r1", "r1", {"filesystem.read", "filesystem.list"}}));
        // The rebuilt source is saved with the progress, so a wizard opened later starts with it.
        QCOMPARE(storedProgress(harness)->source, model->progress().source);
    }

    // While one operation runs, a second prepare() and startNewSetup() both have to do nothing:
    // they neither send a request nor touch the progress the running operation will write.
    void prepareWhileBusySendsNothing()
    {
        ActionHarness harness;
        harness.installState();
        // The first thing prepare() sends is a state fetch, so holding that call stops it in the
        // middle while the model is busy.
        harness.hold(M::coreStateGet);
        // Released, not deleted: the held prepare() ends when the harness answers it.
        OnboardingModel* model = makeModel(harness);
        auto first = model->prepare();
        Q_UNUSED(first);
        quorvel::app::platform::testing::settle();
        QVERIFY(model->busy());
        // Counted once the held request is out, so any further call stands out.
        const auto before = harness.client().calls().size();
        // A copy, so that the comparison below notices a change made inside the model.
        const auto progress = model->progress();
        harness.run(model->prepare());
        model->startNewSetup();
        QCOMPARE(harness.client().calls().size(), before);
        QCOMPARE(model->progress(), progress);
        // The model is still busy, so deleting it here would pull it away from under its own
        // operation.
        model->release();
    }

    // The rule for the id: an unused plain id comes first, being the profile id followed by
    // "-credential"; once a credential of this profile has used it, a new id with a random part is
    // made. A live credential without "replace" sends nothing at all.
    void issueCredentialChoosesTheId_data()
    {
        QTest::addColumn<std::vector<CredentialRow>>("credentials");
        QTest::addColumn<bool>("replace");
        QTest::addColumn<QString>("pendingBefore");
        QTest::addColumn<QString>("expectedID"); // "new": a fresh id; "": nothing sent
        QTest::addColumn<QString>("replaceID");  // "": no replaceCredentialId

        const QString plain = QString::fromStdString(profileID + "-credential");
        QTest::newRow("live, no replace") << std::vector<CredentialRow>{{profileID + "-credential"}}
                                          << false << QString() << QString() << QString();
        // Replacing does not reuse the live credential's id: the request carries a new one and
        // names the old one in replaceCredentialId.
        QTest::newRow("live, replace") << std::vector<CredentialRow>{{profileID + "-credential"}}
                                       << true << QString() << "new" << plain;
        // The revoked credential has used up the plain id, but there is nothing live to replace,
        // so the request carries a new id alone.
        QTest::newRow("revoked only")
            << std::vector<CredentialRow>{{profileID + "-credential", true}} << false << QString()
            << "new" << QString();
        QTest::newRow("nothing") << std::vector<CredentialRow>{} << false << QString() << plain
                                 << QString();
        // Only credentials of the setup's own profile count. The same id under another profile
        // neither blocks the request nor changes the id.
        QTest::newRow("same id of another profile")
            << std::vector<CredentialRow>{{profileID + "-credential", false, "other"}} << false
            << QString() << plain << QString();
        // An earlier replacement did not finish and left "old-1" in the progress. Although the
        // state lists no live credential, the request still names it, so the replacement is
        // carried through.
        QTest::newRow("nothing live, replace keeps the pending id")
            << std::vector<CredentialRow>{} << true << "old-1"
            << "new"
            << "old-1";
    }

    void issueCredentialChoosesTheId()
    {
        QFETCH(std::vector<CredentialRow>, credentials);
        QFETCH(bool, replace);
        QFETCH(QString, pendingBefore);
        QFETCH(QString, expectedID);
        QFETCH(QString, replaceID);

        ActionHarness harness;
        harness.stateJSON = stateWith(baseFixture(true), credentials);
        harness.installState();
        auto progress = progressAt(3);
        // An empty column means that no replacement is pending, and the field is left unset.
        if (!pendingBefore.isEmpty()) {
            progress.pendingReplacementID = pendingBefore.toStdString();
        }
        storeProgress(harness, progress);
        harness.script(M::setupIssueCredential, {credentialResult("qv_secret")});
        std::unique_ptr<OnboardingModel> model(makeModel(harness));
        harness.run(model->issueCredential(replace));

        QVERIFY(!model->busy());
        const auto& calls = harness.client().calls();
        std::vector<JSONValue> issued;
        for (const auto& call : calls) {
            if (call.method == M::setupIssueCredential) {
                issued.push_back(call.params);
            }
        }
        // Where nothing may be sent there is no request to inspect, and the row ends here.
        if (expectedID.isEmpty()) {
            QVERIFY(issued.empty());
            return;
        }
        QCOMPARE(issued.size(), std::size_t(1));
        const auto& params = issued.front();
        const QString id = QString::fromStdString(*params.member("id")->stringValue());
        // A new id is the profile id, "-credential-" and a UUID in lower case. The random part is
        // checked for its form, as its value differs on each run.
        if (expectedID == QLatin1String("new")) {
            const QString prefix = QString::fromStdString(profileID + "-credential-");
            QVERIFY2(id.startsWith(prefix), qPrintable(id));
            const QString uuid = id.mid(prefix.size());
            QCOMPARE(uuid, uuid.toLower());
            QVERIFY(!QUuid::fromString(uuid).isNull());
        } else {
            QCOMPARE(id, expectedID);
        }
        QCOMPARE(*params.member("name")->stringValue(), std::string("Agent setup"));
        QCOMPARE(*params.member("accessProfileId")->stringValue(), profileID);
        // The size is checked too: three parameters, or four with a replacement. An absent
        // replacement is left out of the request and not sent as null.
        QCOMPARE(params.objectValue()->size(), std::size_t(replaceID.isEmpty() ? 3 : 4));
        if (!replaceID.isEmpty()) {
            QCOMPARE(QString::fromStdString(*params.member("replaceCredentialId")->stringValue()),
                     replaceID);
        }
        QCOMPARE(model->token(), std::optional(QStringLiteral("qv_secret")));
        // A successful answer ends the replacement. Left in place, the id would be named again by
        // the next request.
        QVERIFY(!model->progress().pendingReplacementID);
        // The progress keeps the id that was sent; the scripted answer carries a different one.
        QCOMPARE(QString::fromStdString(*model->progress().credentialID), id);
        QCOMPARE(harness.exchange().last(), QString::fromLatin1(onboardingStateGet));
    }

    // The token comes with the answer to the issuing request, and the model is the one place that
    // holds it, so a repeated request for a live credential has to leave it alone.
    void aLiveCredentialKeepsTheToken()
    {
        ActionHarness harness;
        const std::string id = profileID + "-credential";
        harness.stateJSON = stateWith(baseFixture(true), {});
        harness.installState();
        storeProgress(harness, progressAt(3));
        harness.script(M::setupIssueCredential, {credentialResult("qv_kept")});
        std::unique_ptr<OnboardingModel> model(makeModel(harness));
        harness.run(model->issueCredential(false));
        QCOMPARE(model->token(), std::optional(QStringLiteral("qv_kept")));
        // Counts the issuing requests alone, since each operation also fetches the state.
        const auto issued = [&harness] {
            int count = 0;
            for (const auto& call : harness.client().calls()) {
                count += call.method == M::setupIssueCredential ? 1 : 0;
            }
            return count;
        };
        QCOMPARE(issued(), 1);

        // The credential is live now: asking again without replacing sends nothing.
        harness.stateJSON = stateWith(baseFixture(true), {{id}});
        harness.installState();
        harness.run(model->issueCredential(false));
        QCOMPARE(issued(), 1);
        QCOMPARE(model->token(), std::optional(QStringLiteral("qv_kept")));
        QVERIFY(!model->error());
    }

    // When issuing fails, the owner may simply press again. The model must then send the very same
    // request, with the same new id and the same credential to replace, so that a retry does not
    // ask for yet another credential.
    void aFailedReplacementIsRetriedWithTheSameIds()
    {
        ActionHarness harness;
        const std::string live = profileID + "-credential";
        harness.stateJSON = stateWith(baseFixture(true), {{live}});
        harness.installState();
        storeProgress(harness, progressAt(3));
        harness.script(M::setupIssueCredential,
                       {ActionHarness::failure("credential_failed", "Could not issue."),
                        credentialResult("qv_second")});
        std::unique_ptr<OnboardingModel> model(makeModel(harness));
        harness.run(model->issueCredential(true));
        QCOMPARE(model->error(), std::optional(QStringLiteral("Could not issue.")));
        QVERIFY(!model->token());
        // The id was recorded although the request failed; that record is what makes the identical
        // retry possible.
        const auto attempted = *model->progress().credentialID;
        QVERIFY(attempted != live);
        QCOMPARE(model->progress().pendingReplacementID, std::optional(live));
        // The attempted id has reached the defaults as well, so it outlives this model.
        QCOMPARE(storedProgress(harness)->credentialID, std::optional(attempted));

        // Asks without "replace" on purpose: the pending replacement in the progress decides, and
        // the retry still names the credential to be replaced.
        harness.run(model->issueCredential(false));
        std::vector<JSONValue> issued;
        for (const auto& call : harness.client().calls()) {
            if (call.method == M::setupIssueCredential) {
                issued.push_back(call.params);
            }
        }
        QCOMPARE(issued.size(), std::size_t(2));
        // Compares all the parameters at once, so neither a new id nor a dropped replacement gets
        // through.
        QCOMPARE(issued[1], issued[0]);
        QCOMPARE(*issued[1].member("id")->stringValue(), attempted);
        QCOMPARE(*issued[1].member("replaceCredentialId")->stringValue(), live);
        QCOMPARE(model->token(), std::optional(QStringLiteral("qv_second")));
        QVERIFY(!model->error());
        QVERIFY(!model->progress().pendingReplacementID);
    }

    // The token may be shown and put into the configuration, but it must not reach the stored
    // defaults. A wizard opened again knows that there is a credential but can no longer show its
    // token.
    void theTokenLivesOnlyInTheModel()
    {
        ActionHarness harness;
        const std::string id = profileID + "-credential";
        harness.stateJSON = stateWith(baseFixture(true), {{id}});
        harness.installState();
        auto progress = progressAt(3);
        // The progress already names the live credential, so the request below is a replacement
        // and gives the credential a new id.
        progress.credentialID = id;
        storeProgress(harness, progress);
        harness.script(M::setupIssueCredential, {credentialResult("qv_TOPSECRET")});
        std::unique_ptr<OnboardingModel> model(makeModel(harness));
        harness.run(model->issueCredential(true));
        QVERIFY(model->token());
        // The new credential is what the state lists now.
        harness.stateJSON = stateWith(baseFixture(true), {{*model->progress().credentialID}});
        harness.installState();
        // Proves that the token is present and usable in the model just before the save, so its
        // absence from the defaults means something.
        QVERIFY(model->configJSON());
        model->persist();

        // Searches the text of all stored values and not just the progress record, so a token
        // saved under any other key would be found too.
        const auto stored =
            quorvel::foundation::writeJson(boost::json::value(harness.platform->defaults.values()));
        QVERIFY(stored.hasValue());
        QVERIFY(stored->find("TOPSECRET") == std::string::npos);
        std::unique_ptr<OnboardingModel> reopened(makeModel(harness));
        // The stored id is enough to find the credential in the state, while token and
        // configuration are gone. To get a configuration again the owner has to replace the
        // credential.
        QVERIFY(!reopened->token());
        QVERIFY(!reopened->configJSON());
        QVERIFY(reopened->existingCredential());
    }

    void configurationNamesTheBridgeAndCarriesTheToken_data()
    {
        // A null string stands for no data home and is told apart with isNull(), because an empty
        // string would be passed on as a value.
        QTest::addColumn<QString>("dataHome"); // null: the bridge finds the app's by itself
        QTest::addColumn<QString>("environment");
        // The token holds two quotation marks and a backslash. In the JSON text each of the three
        // gets a backslash in front, and C++ escaping doubles that again in this literal.
        QTest::newRow("the bridge's own data home")
            << QString() << "        \"QUORVEL_MCP_TOKEN\": \"qv_\\\"quoted\\\"\\\\back\"\n";
        // On a data home the bridge would not choose by itself, the configuration names it.
        QTest::newRow("another data home")
            << "/srv/quorvel-data"
            << "        \"MARVETH_HOME\": \"/srv/quorvel-data\",\n"
               "        \"QUORVEL_MCP_TOKEN\": \"qv_\\\"quoted\\\"\\\\back\"\n";
        // Keys are written as the token sheet writes them; a value is written as it is.
        QTest::newRow("a value that reads like a key")
            << "/srv/a\" : b"
            << "        \"MARVETH_HOME\": \"/srv/a\\\" : b\",\n"
               "        \"QUORVEL_MCP_TOKEN\": \"qv_\\\"quoted\\\"\\\\back\"\n";
    }

    // configJSON() needs two things at once: the token in the model and a live credential under
    // the progress's id in the state. The test goes through the stages where one of them is
    // lacking and expects no text at each.
    void configurationNamesTheBridgeAndCarriesTheToken()
    {
        QFETCH(QString, dataHome);
        QFETCH(QString, environment);
        ActionHarness harness;
        const std::string id = profileID + "-credential";
        harness.stateJSON = stateWith(baseFixture(true), {{id}});
        harness.installState();
        storeProgress(harness, progressAt(3));
        // A raw string, so the token is exactly what stands between the parentheses, with one
        // backslash.
        harness.script(M::setupIssueCredential, {credentialResult(R"(qv_"quoted"\back)")});
        // No live credential under the progress's id yet: the plain id is issued.
        harness.stateJSON = stateWith(baseFixture(true), {});
        harness.installState();
        // The bundle path given here is the start of the expected command; the model adds the
        // bridge's place inside the bundle.
        std::unique_ptr<OnboardingModel> model(
            makeModel(harness, "/Applications/Quorvel.app",
                      dataHome.isNull() ? std::nullopt : std::optional(dataHome.toStdString())));
        QVERIFY(!model->configJSON());
        harness.run(model->issueCredential(false));
        QVERIFY(!model->configJSON()); // the state does not know the credential yet
        harness.stateJSON = stateWith(baseFixture(true), {{id}});
        harness.installState();
        // The whole text is compared, because the owner pastes it into another app: two spaces for
        // each level, the data home before the token, and no line break at the end.
        QCOMPARE(model->configJSON().value_or(QString()),
                 QStringLiteral("{\n"
                                "  \"mcpServers\": {\n"
                                "    \"quorvel\": {\n"
                                "      \"command\": "
                                "\"/Applications/Quorvel.app/Contents/MacOS/quorvel-mcp-stdio\",\n"
                                "      \"env\": {\n") +
                     environment +
                     QStringLiteral("      }\n"
                                    "    }\n"
                                    "  }\n"
                                    "}"));
        // A revoked credential gives no configuration, token or not.
        harness.stateJSON = stateWith(baseFixture(true), {{id, true}});
        harness.installState();
        // The token is still held, so it is the revoked credential alone that takes the
        // configuration away.
        QVERIFY(model->token());
        QVERIFY(!model->configJSON());
    }

    // Each row starts from an event that qualifies and changes what its name says. To complete the
    // setup, an event must be an allowed MCP request of the setup's profile, made with a
    // credential, for a granted operation on the chosen source, and no approval request.
    void checkPicksTheFirstQualifyingEvent_data()
    {
        QTest::addColumn<QString>("sourceKind");
        QTest::addColumn<QString>("eventJSON"); // merged over a qualifying event
        QTest::addColumn<bool>("completes");

        // The unchanged event has to qualify; this is what lets the rows expecting false blame
        // their one change.
        QTest::newRow("qualifying connector event") << "connector"
                                                    << "{}" << true;
        QTest::newRow("other profile") << "connector"
                                       << R"({"access_profile_id":"other"})" << false;
        QTest::newRow("no profile") << "connector"
                                    << R"({"access_profile_id":null})" << false;
        QTest::newRow("not mcp") << "connector"
                                 << R"({"interface":"cli"})" << false;
        QTest::newRow("denied") << "connector"
                                << R"({"allowed_or_denied":"denied"})" << false;
        // Asking for approval is itself logged as allowed, yet nothing was read, so it does not
        // count as the first request.
        QTest::newRow("approval request") << "connector"
                                          << R"({"action":"approval_request_create"})" << false;
        QTest::newRow("no credential") << "connector"
                                       << R"({"access_credential_id":null})" << false;
        QTest::newRow("another connector") << "connector"
                                           << R"({"connector_id":"c2"})" << false;
        // The source in the test grants "read.a" and "read.b", so an allowed request for anything
        // else is not the one the wizard waits for.
        QTest::newRow("operation not granted") << "connector"
                                               << R"({"operation_id":"write.a"})" << false;
        QTest::newRow("no operation") << "connector"
                                      << R"({"operation_id":null})" << false;
        // The source id is "c1" in every row. For a root it is compared with root_id, and so the
        // event carries "c1" there and has no connector.
        QTest::newRow("root source matches on root id")
            << "root"
            << R"({"root_id":"c1","connector_id":null})" << true;
        // The same event that qualifies for a connector: its connector id equals the source id,
        // but it has no root id, and for a root only that one counts.
        QTest::newRow("root source ignores the connector id") << "root"
                                                              << "{}" << false;
        // Any kind other than "root" is matched by connector, so the root id that does not fit
        // makes no difference.
        QTest::newRow("other kinds match on connector id") << "calendar"
                                                           << R"({"root_id":"nope"})" << true;
    }

    void checkPicksTheFirstQualifyingEvent()
    {
        QFETCH(QString, sourceKind);
        QFETCH(QString, eventJSON);
        QFETCH(bool, completes);

        ActionHarness harness;
        harness.installState();
        auto progress = progressAt(3);
        progress.source =
            ReadOnlySetupSource{sourceKind.toStdString(), "c1", "C1", {"read.a", "read.b"}};
        storeProgress(harness, progress);
        std::unique_ptr<OnboardingModel> model(makeModel(harness));

        auto merged = boost::json::parse(
                          R"({"event_id":"ev-1","timestamp":"2030-01-01T00:00:05.250Z",
                              "actor":"agent","interface":"mcp","action":"operation_call",
                              "allowed_or_denied":"allowed","connector_id":"c1",
                              "operation_id":"read.b","access_credential_id":"cred"})")
                          .as_object();
        merged["access_profile_id"] = profileID;
        const auto overlay = boost::json::parse(eventJSON.toStdString());
        // An overlay with null overwrites the key with null and does not remove it; that is how
        // the rows take the profile, the credential or the operation away.
        for (const auto& [key, value] : overlay.as_object()) {
            merged[key] = value;
        }
        // Hands the event to the model directly. checkHistory() takes the other way and asks the
        // core.
        model->check({auditEvent(boost::json::serialize(merged).c_str())});
        QCOMPARE(model->progress().completedEventID.has_value(), completes);
        QCOMPARE(model->completedEvent().has_value(), completes);
        QCOMPARE(storedProgress(harness).has_value(), true);
        // The stored record has to agree with the model in either case: a completing event is
        // saved at once, and one that does not fit leaves no trace.
        QCOMPARE(storedProgress(harness)->completedEventID, model->progress().completedEventID);
        if (completes) {
            QCOMPARE(*model->progress().completedEventID, std::string("ev-1"));
            // 2030-01-01T00:00:05.25Z in seconds since 2001.
            QCOMPARE(*model->progress().completedAt, 915148805.25);
        }
    }

    // Of several events that qualify, the earliest timestamp wins, and for equal timestamps the
    // one that comes first in the list. Events that do not qualify take no part, however early
    // they are.
    void checkOrdersByTimestampTextStably()
    {
        ActionHarness harness;
        harness.installState();
        auto progress = progressAt(3);
        progress.source = ReadOnlySetupSource{"root", "r1", "R1", {"filesystem.read"}};
        storeProgress(harness, progress);
        std::unique_ptr<OnboardingModel> model(makeModel(harness));
        const auto make = [](const char* id, const char* timestamp, const char* outcome) {
            boost::json::object object{{"event_id", id},
                                       {"timestamp", timestamp},
                                       {"actor", "agent"},
                                       {"interface", "mcp"},
                                       {"action", "read"},
                                       {"allowed_or_denied", outcome},
                                       {"root_id", "r1"},
                                       {"operation_id", "filesystem.read"},
                                       {"access_credential_id", "c"},
                                       {"access_profile_id", profileID}};
            return auditEvent(boost::json::serialize(object).c_str());
        };
        // The list is out of order on purpose. The latest event stands first, the earliest is
        // denied, and the next two share noon of 2030-01-01, so "tie-first" has to win; its time
        // is 915148800 + 43200 = 915192000.
        model->check({make("late", "2030-01-02T00:00:00Z", "allowed"),
                      make("denied-early", "2030-01-01T00:00:00Z", "denied"),
                      make("tie-first", "2030-01-01T12:00:00Z", "allowed"),
                      make("tie-second", "2030-01-01T12:00:00Z", "allowed")});
        QCOMPARE(*model->progress().completedEventID, std::string("tie-first"));
        QCOMPARE(*model->progress().completedAt, 915192000.0);

        // A completed setup ignores further events.
        model->check({make("earlier", "2029-01-01T00:00:00Z", "allowed")});
        QCOMPARE(*model->progress().completedEventID, std::string("tie-first"));
    }

    // The completion time is the event's own timestamp in seconds since 2001, with its fraction.
    // It falls back to the wall clock only when the text is no timestamp.
    void completedAtFallsBackToTheWallClock_data()
    {
        QTest::addColumn<QString>("timestamp");
        QTest::addColumn<double>("expected");
        QTest::newRow("fraction") << "2030-01-01T00:00:01.5Z" << 915148801.5;
        QTest::newRow("whole seconds") << "2030-01-01T00:00:01Z" << 915148801.0;
        // One o'clock at an offset of one hour is midnight UTC, so the result equals that of the
        // row above.
        QTest::newRow("offset") << "2030-01-01T01:00:01+01:00" << 915148801.0;
        // The setup is still completed; the time is then the fixed clock's, 915148800.
        QTest::newRow("unreadable: now") << "yesterday" << 915148800.0;
        // A 64-bit count of nanoseconds since 1970 reaches from 1677 to 2262. The dates from here
        // on lie outside that range, so converting them through such a count would overflow; the
        // last digits show that each second is still exact.
        QTest::newRow("after 2262") << "2300-01-01T00:00:01Z" << 9435484801.0;
        QTest::newRow("before 1678") << "1600-01-01T00:00:01Z" << -12654403199.0;
        QTest::newRow("year 9999") << "9999-01-01T00:00:01Z" << 252392457601.0;
    }

    void completedAtFallsBackToTheWallClock()
    {
        QFETCH(QString, timestamp);
        QFETCH(double, expected);
        ActionHarness harness;
        harness.installState();
        auto progress = progressAt(3);
        progress.source = ReadOnlySetupSource{"root", "r1", "R1", {"filesystem.read"}};
        storeProgress(harness, progress);
        std::unique_ptr<OnboardingModel> model(makeModel(harness));
        // Everything but the timestamp qualifies, so the event completes the setup in every row
        // and completedAt has a value to compare.
        boost::json::object object{{"event_id", "e"},
                                   {"timestamp", timestamp.toStdString()},
                                   {"actor", "agent"},
                                   {"interface", "mcp"},
                                   {"action", "read"},
                                   {"allowed_or_denied", "allowed"},
                                   {"root_id", "r1"},
                                   {"operation_id", "filesystem.read"},
                                   {"access_credential_id", "c"},
                                   {"access_profile_id", profileID}};
        model->check({auditEvent(boost::json::serialize(object).c_str())});
        QCOMPARE(*model->progress().completedAt, expected);
    }

    // The check needs a source to ask about, keeps to one request at a time and stops for good
    // once the setup is completed.
    void checkHistoryAsksTheCoreOnceAtATime()
    {
        ActionHarness harness;
        harness.installState();
        {
            // Without a source nothing is asked.
            std::unique_ptr<OnboardingModel> model(makeModel(harness));
            harness.run(model->checkHistory());
            QVERIFY(harness.exchange().isEmpty());
        }
        auto progress = progressAt(3);
        progress.source = ReadOnlySetupSource{"root", "r1", "R1", {"filesystem.read"}};
        storeProgress(harness, progress);
        std::unique_ptr<OnboardingModel> model(makeModel(harness));
        // With the answer held back, the first check stays open while the second one is asked for.
        harness.hold(M::setupFirstRequest);
        auto first = model->checkHistory();
        Q_UNUSED(first);
        quorvel::app::platform::testing::settle();
        harness.run(model->checkHistory());
        // A history check has a flag of its own, checkingHistory(), and does not make the model
        // busy, so it does not block the operations that are refused while busy.
        QVERIFY(!model->busy());
        QCOMPARE(harness.exchange(),
                 QStringList{ActionHarness::expected(
                     M::setupFirstRequest, ("{\"profileId\":\"" + profileID +
                                            "\",\"sourceKind\":\"root\",\"sourceId\":\"r1\"}")
                                               .c_str())});
        // The receipt completes the setup. The second check asked for meanwhile has nothing left
        // to find out, so it is dropped and sends no request.
        harness.client().answerHeld(0, firstRequestReceipt("e1"));
        quorvel::app::platform::testing::settle();
        QCOMPARE(model->progress().completedEventID, std::optional<std::string>("e1"));
        QVERIFY(!model->checkingHistory());
        // Completed: no further request.
        harness.run(model->checkHistory());
        QCOMPARE(harness.exchange().size(), 1);
    }

    // A check asked for while one runs (the owner's click just after the app's request was
    // logged) is not lost: the running one may have read the log before the request reached it.
    void aCheckAskedForWhileOneRunsFollowsIt()
    {
        ActionHarness harness;
        harness.installState();
        auto progress = progressAt(3);
        progress.source = ReadOnlySetupSource{"root", "r1", "R1", {"filesystem.read"}};
        storeProgress(harness, progress);
        std::unique_ptr<OnboardingModel> model(makeModel(harness));
        harness.hold(M::setupFirstRequest);
        auto first = model->checkHistory();
        Q_UNUSED(first);
        quorvel::app::platform::testing::settle();
        QCOMPARE(harness.client().heldCount(), std::size_t(1));
        // Two more checks while the first is open. They do not queue up one by one: the model only
        // notes that it has to ask again.
        auto second = model->checkHistory();
        Q_UNUSED(second);
        auto third = model->checkHistory();
        Q_UNUSED(third);
        quorvel::app::platform::testing::settle();
        QCOMPARE(harness.client().heldCount(), std::size_t(1));

        // An empty receipt: the core has seen no qualifying request yet. This is the case in which
        // the noted check has to be sent.
        harness.client().answerHeld(0,
                                    *JSONValue::fromJson(boost::json::object{{"event", nullptr}}));
        quorvel::app::platform::testing::settle();
        QVERIFY(!model->progress().completedEventID);
        QVERIFY(model->checkingHistory());
        QCOMPARE(harness.client().heldCount(), std::size_t(1)); // the two asked for, as one
        harness.client().answerHeld(0, firstRequestReceipt("e2"));
        quorvel::app::platform::testing::settle();
        QCOMPARE(model->progress().completedEventID, std::optional<std::string>("e2"));
        QVERIFY(!model->checkingHistory());
        QCOMPARE(harness.client().heldCount(), std::size_t(0));
        // Three checks asked for, two requests sent.
        QCOMPARE(harness.exchange().size(), 2);
    }

    // The owner sees the core's message without the code "audit_unavailable", and a failed check
    // must not be taken for a completed setup.
    void aFailedHistoryCheckShowsTheMessageAlone()
    {
        ActionHarness harness;
        harness.installState();
        auto progress = progressAt(3);
        progress.source = ReadOnlySetupSource{"root", "r1", "R1", {"filesystem.read"}};
        storeProgress(harness, progress);
        harness.script(M::setupFirstRequest,
                       {ActionHarness::failure("audit_unavailable", "The audit log is busy.")});
        std::unique_ptr<OnboardingModel> model(makeModel(harness));
        harness.run(model->checkHistory());
        QCOMPARE(model->error(), std::optional(QStringLiteral("The audit log is busy.")));
        QVERIFY(!model->progress().completedEventID);
    }

    // After release() the model lives on until its operation has ended, and only then deletes
    // itself. Closing the wizard during prepare() therefore still saves the progress and selects
    // the profile.
    void aReleasedModelFinishesItsOperationFirst()
    {
        ActionHarness harness;
        harness.stateJSON = stateWith(baseFixture(false));
        harness.installState();
        auto progress = progressAt(2);
        // The sample folder has neither an id nor a date of change, so a review without them has
        // to be enough for prepare().
        progress.review = SetupSourceSelection{"sample", std::nullopt, "Sample folder",
                                               std::nullopt, std::nullopt};
        storeProgress(harness, progress);
        harness.script(M::coreStateGet,
                       {stateWith(baseFixture(false)), stateWith(baseFixture(true))});
        harness.script(M::setupReadOnly, {setupResult("sample", "sample", "Sample folder")});
        harness.script(M::setupEnableLocalStdio, {stateWith(baseFixture(true))});
        // Stops prepare() at the creation of the profile, the point at which the wizard is closed.
        harness.hold(M::setupReadOnly);
        // A QPointer turns null when the model is deleted, which lets the test see the moment;
        // after that the model must not be touched.
        QPointer<OnboardingModel> model(makeModel(harness));
        auto task = model->prepare();
        Q_UNUSED(task);
        quorvel::app::platform::testing::settle();
        model->release();
        quorvel::app::platform::testing::settle();
        // Released and still alive, because the creation has not been answered.
        QVERIFY(model);
        harness.client().answerHeld(0, setupResult("sample", "sample", "Sample folder"));
        quorvel::app::platform::testing::settle();
        QVERIFY(!model);
        // Read from the defaults, as the model is gone: the rest of prepare() ran after the wizard
        // had closed.
        QCOMPARE(storedProgress(harness)->step, std::int64_t(3));
        QCOMPARE(storedProgress(harness)->source->name, std::string("Sample folder"));
        QCOMPARE(harness.model->selectedAccessProfileID(), QString::fromStdString(profileID));

        // Idle: released at once.
        QPointer<OnboardingModel> idle(makeModel(harness));
        idle->release();
        // An idle model goes through a deferred deletion. Delivering the posted event here makes
        // it happen without returning to an event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!idle);
    }

    // A wizard closed while its prepare() runs keeps going; a wizard opened meanwhile is the one
    // whose progress is kept, and the older one's end does not write over it.
    void aStaleModelNeverWritesOverANewerOne()
    {
        // Brings the older model to the middle of prepare() and releases it, so that it is still
        // going to write its progress when the newer model appears.
        ActionHarness harness;
        harness.stateJSON = stateWith(baseFixture(false));
        harness.installState();
        auto progress = progressAt(2);
        progress.review = SetupSourceSelection{"sample", std::nullopt, "Sample folder",
                                               std::nullopt, std::nullopt};
        storeProgress(harness, progress);
        harness.script(M::coreStateGet,
                       {stateWith(baseFixture(false)), stateWith(baseFixture(true))});
        harness.script(M::setupEnableLocalStdio, {stateWith(baseFixture(true))});
        harness.hold(M::setupReadOnly);
        QPointer<OnboardingModel> stale(makeModel(harness));
        auto task = stale->prepare();
        Q_UNUSED(task);
        quorvel::app::platform::testing::settle();
        stale->release();

        // The second model uses the same key. It is not busy itself, so startNewSetup() takes
        // effect and stores a fresh record at step 0.
        OnboardingModel* reopened = makeModel(harness);
        reopened->startNewSetup();
        const std::optional<OnboardingProgress> newer = storedProgress(harness);
        QVERIFY(newer);
        QCOMPARE(newer->step, std::int64_t(0));
        // Lets the older model finish. Its own progress would now be at step 3 with a source, and
        // writing that would undo the new setup.
        harness.client().answerHeld(0, setupResult("sample", "sample", "Sample folder"));
        quorvel::app::platform::testing::settle();
        QVERIFY(!stale);
        QCOMPARE(storedProgress(harness), newer);
        // Only the older model has lost the right to write; the newer one still saves as usual.
        reopened->persist();
        QCOMPARE(storedProgress(harness), std::optional<OnboardingProgress>(reopened->progress()));
        reopened->release();
    }

    // A new setup gets a new profile id, so it cannot take up the profile or the credentials of
    // the old one, and everything learned about the old source is gone.
    void startNewSetupDropsEverything()
    {
        ActionHarness harness;
        harness.installState();
        auto progress = progressAt(3);
        progress.source = ReadOnlySetupSource{"root", "r1", "R1", {"filesystem.read"}};
        storeProgress(harness, progress);
        std::unique_ptr<OnboardingModel> model(makeModel(harness));
        model->startNewSetup();
        QVERIFY(model->progress().profileID != profileID);
        QCOMPARE(model->progress().step, std::int64_t(0));
        QVERIFY(!model->progress().source);
        // The start time is taken again from the clock: 915148800 in place of the stored 100.
        QCOMPARE(model->progress().startedAt, 915148800.0);
        // The fresh record is saved at once, so the old setup does not come back when the wizard
        // is closed without another change.
        QCOMPARE(storedProgress(harness), std::optional(model->progress()));
    }
};

// As with any Q_OBJECT class declared in a source file, the moc output is included after the
// class.
QUORVEL_QTEST_SUITE(OnboardingModelTest)

#include "test_onboarding_model.moc"
