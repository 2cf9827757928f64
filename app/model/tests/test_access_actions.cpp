/*
 * Drives the access actions of AppModel (folders, grants, agent and human profiles, credentials,
 * workspaces) against scripted core replies and compares the exact calls they send. A shared table
 * holds the actions that follow one plain pattern: one call, a re-fetch of the state, then a
 * status text or a cleared one. The table runs twice, once with the call accepted and once with it
 * refused. Actions that grant after creating, ask for a folder or reveal a token have tests of
 * their own. The usual order is to install a state, script the replies, run the action and then
 * read the recorded exchange.
 */
#include "app/model/AppModel.h"

#include "app/model/tests/support/ActionHarness.h"
#include "app/tests/support/QtTestSuites.h"

#include <QTest>

#include <boost/json.hpp>

#include <functional>
#include <optional>

using namespace quorvel::app;
using quorvel::app::testing::ActionHarness;
using quorvel::app::testing::Invoke;
using quorvel::app::testing::returningBool;
using quorvel::app::testing::returningNothing;
using quorvel::core_client::CoreMethod;
using quorvel::core_client::JSONValue;
using M = CoreMethod;

namespace {

// Answers at once with a fixed choice and remembers the titles it was shown with.
class FakeFolderChooser final : public FolderChooser
{
public:
    // Empty stands for a dismissed chooser. That is the default, so a test that wants a folder
    // must set it before the action runs.
    std::optional<QString> choice;
    // Collects one title per call, so comparing the whole list also proves that the chooser was
    // shown exactly once.
    QStringList titles;

    QCoro::Task<std::optional<QString>> chooseFolder(QString title) override
    {
        // The title is recorded before the answer is given, so a dismissed chooser leaves its
        // title here as well.
        titles.append(title);
        co_return choice;
    }
};

// The id "r9" occurs in no request that adds a folder. A grant for "r9" therefore shows that the
// model took the id from this reply.
const char* const rootReply =
    R"({"id":"r9","name":"n","type":"read","path":"/p","created_at":"2026-01-01T00:00:00Z"})";
// "w9" plays the same part for workspaces: createWorkspace() expects the grant to name this id,
// which the model can only have learned from the reply.
const char* const workspaceReply =
    R"({"id":"w9","title":"T","labels":[],"created_at":"x","updated_at":"x"})";
// The token stands beside the credential object, not inside it. The test expects exactly this
// token to be revealed.
const char* const credentialReply =
    R"({"credential":{"id":"c1","name":"n","access_profile_id":"p1","allowed_interfaces":[],
        "token_prefix":"qv_","created_at":"x","updated_at":"x"},"token":"qv_secret"})";
// Differs from the reply above in naming a human profile in place of an access profile, and in its
// token, so a mix-up of the two kinds shows in the revealed text.
const char* const humanCredentialReply =
    R"({"credential":{"id":"c1","name":"n","human_profile_id":"h1","allowed_interfaces":[],
        "token_prefix":"qm_","created_at":"x","updated_at":"x"},"token":"qm_secret"})";

// Builds a human profile as the core sends it. Just the id and the name vary, because the
// insertion test tells profiles apart by these two.
JSONValue humanProfile(const char* id, const char* name)
{
    boost::json::object profile{{"id", id},          {"name", name},
                                {"role", "owner"},   {"workspace_ids", boost::json::array()},
                                {"created_at", "x"}, {"updated_at", "x"}};
    return *JSONValue::fromJson(profile);
}

// The state's profile "p9", as "profile.create" and the grants answer.
JSONValue profileReply(const char* id)
{
    // Takes the profile out of a complete fixture state instead of spelling out its JSON, so the
    // reply keeps the same shape as the profiles inside a state.
    quorvel::app::testing::StateFixture fixture;
    // Replaces the fixture's built-in "default" profile. With a single entry left, index 0 below
    // is the requested one.
    fixture.profiles = {{id, {}, {}, {}, {}}};
    auto state = fixture.json().toJson();
    return *JSONValue::fromJson(state->as_object()["access_profiles"].as_array()[0]);
}

// A state with the profiles "default" and "p1" and the given human profiles.
JSONValue stateWithHumans(std::vector<JSONValue> humans, std::string marker)
{
    quorvel::app::testing::StateFixture fixture;
    fixture.marker = std::move(marker);
    // Added after the fixture's own "default". Tests that select "p1" use this state so that the
    // selection names a profile the state holds.
    fixture.profiles.push_back({"p1", {}, {}, {}, {}});
    auto state = fixture.json().toJson();
    boost::json::array list;
    for (const auto& human : humans) {
        // The values go back to plain JSON here because the list is spliced into the state's JSON
        // object before the whole is converted again.
        list.push_back(*human.toJson());
    }
    // Assigned after the fixture has produced its JSON, since the fixture has no field for human
    // profiles. An empty argument gives an empty list, not a missing key.
    state->as_object()["human_profiles"] = std::move(list);
    return *JSONValue::fromJson(*state);
}

// One action of the shared table: how to call it, the request it must send and what it must leave
// behind. Both table tests read the same rows, so a new row is checked for success and for
// failure.
struct Row
{
    // Shown by QTest as the tag of the data row, so it should be unique within the table.
    const char* name;
    Invoke invoke;
    CoreMethod method;
    // Raw JSON, turned into the expected exchange entry by ActionHarness::expected() together with
    // the method.
    const char* params;
    const char* status; // nullptr: cleared
    // Tells whether invoking the row gives a result at all. Rows wrapped in returningNothing()
    // have none, which is different from a result of false.
    bool returnsBool;
};

// Hands out one table for the whole run. Both tests keep a reference to a row, which stays valid
// because the table is static and const.
const std::vector<Row>& rows()
{
    // Texts with blanks at their ends are deliberate: they show per action which arguments are
    // trimmed. The agent profile's new name " Lab ", for example, is sent with its blanks.
    static const std::vector<Row> table{
        {"remove folder", returningNothing([](AppModel& m) { return m.removeRoot("r1"); }),
         M::rootRemove, R"({"rootId":"r1"})", "Folder removed.", false},
        {"grant folder",
         returningNothing([](AppModel& m) { return m.setRootGrant("p1", "r1", true); }),
         M::profileGrantRoot, R"({"profileId":"p1","rootId":"r1"})", nullptr, false},
        {"revoke folder",
         returningNothing([](AppModel& m) { return m.setRootGrant("p1", "r1", false); }),
         M::profileRevokeRoot, R"({"profileId":"p1","rootId":"r1"})", nullptr, false},
        {"grant connector",
         returningBool([](AppModel& m) { return m.setConnectorGrant("p1", "c1", true); }),
         M::profileGrantConnector, R"({"profileId":"p1","connectorId":"c1"})", nullptr, true},
        {"revoke connector",
         returningBool([](AppModel& m) { return m.setConnectorGrant("p1", "c1", false); }),
         M::profileRevokeConnector, R"({"profileId":"p1","connectorId":"c1"})", nullptr, true},
        {"grant workspace",
         returningNothing([](AppModel& m) { return m.setWorkspaceGrant("p1", "w1", true); }),
         M::profileGrantWorkspace, R"({"profileId":"p1","workspaceId":"w1"})", nullptr, false},
        {"revoke workspace",
         returningNothing([](AppModel& m) { return m.setWorkspaceGrant("p1", "w1", false); }),
         M::profileRevokeWorkspace, R"({"profileId":"p1","workspaceId":"w1"})", nullptr, false},
        {"rate limit", returningNothing([](AppModel& m) {
             // The three values become enabled, units and window_seconds. The inner key is in
             // snake case although the parameters around it are in camel case.
             return m.setProfileRateLimit("p1", quorvel::core_client::RateLimit{true, 100, 60});
         }),
         M::profileSetRateLimit,
         R"({"profileId":"p1","rateLimit":{"enabled":true,"units":100,"window_seconds":60}})",
         "Profile rate limit updated.", false},
        {"rename agent profile",
         returningNothing([](AppModel& m) { return m.renameAccessProfile("p1", " Lab "); }),
         M::profileUpdate, R"({"profileId":"p1","name":" Lab "})", "Agent profile renamed.", false},
        {"remove agent profile",
         returningNothing([](AppModel& m) { return m.removeAccessProfile("p1"); }),
         M::profileRemove, R"({"profileId":"p1"})", "Agent profile removed.", false},
        {"revoke MCP credential",
         returningNothing([](AppModel& m) { return m.revokeAccessCredential("c1"); }),
         M::credentialRevoke, R"({"credentialId":"c1"})", "MCP credential revoked.", false},
        {"update human profile", returningNothing([](AppModel& m) {
             // The ids are passed as "w2", "w1" and expected in that order, so sorting them on the
             // way would fail this row.
             return m.updateHumanProfile("h1", "N", "R", {"w2", "w1"});
         }),
         M::humanProfileUpdate,
         R"({"profileId":"h1","name":"N","role":"R","workspaceIds":["w2","w1"]})",
         "Human profile updated.", false},
        {"revoke mobile credential",
         returningNothing([](AppModel& m) { return m.revokeHumanCredential("c1"); }),
         M::humanCredentialRevoke, R"({"credentialId":"c1"})", "Mobile credential revoked.", false},
        {"update workspace clears blanks with null", returningBool([](AppModel& m) {
             // Each of the four optional texts is blank in another way: two spaces, a line break,
             // nothing, one space. All of them must arrive as null, as must the absent root. The
             // title " T " keeps its blanks.
             return m.updateWorkspace("w1", " T ", "  ", "\n", "", " ", std::nullopt, {});
         }),
         M::workspaceUpdate,
         R"({"workspaceId":"w1","title":" T ","description":null,"localPathHint":null,
             "githubRepoUrl":null,"githubRepoFullName":null,"rootId":null,"labels":[]})",
         "Workspace updated.", true},
        {"update workspace trims texts", returningBool([](AppModel& m) {
             // The four optional texts lose their outer blanks, while the root id " r1 " is sent
             // as given. An id is passed on as it is; trimming it would name a different root.
             return m.updateWorkspace("w1", "T", " d ", " /x ", " git@e.test:o/r ", " o/r ",
                                      QStringLiteral(" r1 "), {"a", "b"});
         }),
         M::workspaceUpdate,
         R"({"workspaceId":"w1","title":"T","description":"d","localPathHint":"/x",
             "githubRepoUrl":"git@e.test:o/r","githubRepoFullName":"o/r","rootId":" r1 ","labels":["a","b"]})",
         "Workspace updated.", true},
        {"remove workspace", returningNothing([](AppModel& m) { return m.removeWorkspace("w1"); }),
         M::workspaceRemove, R"({"workspaceId":"w1"})", "Workspace removed.", false},
    };
    return table;
}

} // namespace

// Every test builds its own ActionHarness, so no model, script or exchange carries over from one
// test to the next. QTest finds the tests through the private slots and pairs each with the slot
// of the same name ending in _data.
class AccessActionsTest final : public QObject
{
    Q_OBJECT

private slots:
    void sendsAndReports_data()
    {
        // Carries the index rather than the row itself, because an int needs no metatype
        // registration to travel through a QTest column.
        QTest::addColumn<int>("row");
        for (std::size_t i = 0; i < rows().size(); ++i) {
            QTest::newRow(rows()[i].name) << int(i);
        }
    }

    // Checks the accepted path of each table row: the call, then one state fetch, the status text,
    // no error, and the newly fetched state in place.
    void sendsAndReports()
    {
        QFETCH(int, row);
        const Row& r = rows()[std::size_t(row)];
        ActionHarness h;
        h.installState();
        h.model->copyToClipboard(QStringLiteral("x")); // a status text the toggles must remove
        // Set after the first install, so the marker "after" can only come from the re-fetch that
        // the action itself makes.
        h.stateJSON = ActionHarness::stateNamed("after");
        const auto result = r.invoke(h);
        // The whole exchange is compared, so a missing re-fetch, an extra call or a changed order
        // fails here.
        QCOMPARE(h.exchange(), (QStringList{ActionHarness::expected(r.method, r.params),
                                            ActionHarness::expected(M::coreStateGet, "{}")}));
        // A row without a status text expects the message to be empty, which means the clipboard
        // text set above has been removed.
        QCOMPARE(h.model->statusMessage(), r.status ? QString::fromUtf8(r.status) : QString());
        QVERIFY(h.model->errorMessage().isNull());
        QCOMPARE(h.marker(), QStringLiteral("after"));
        QCOMPARE(result.has_value(), r.returnsBool);
        if (result) {
            QVERIFY(*result);
        }
    }

    // Reuses the same rows, so the refused path covers exactly the actions that the accepted path
    // covers.
    void failureShowsErrorAndNoStatus_data() { sendsAndReports_data(); }

    // Refuses the one call of each row and expects the action to stop there, with the error shown
    // as code, colon and message.
    void failureShowsErrorAndNoStatus()
    {
        QFETCH(int, row);
        const Row& r = rows()[std::size_t(row)];
        ActionHarness h;
        h.installState();
        h.script(r.method, {ActionHarness::failure("not_found", "Gone.")});
        const auto result = r.invoke(h);
        // A single entry: after a refused call there is no re-fetch, since nothing changed in the
        // core.
        QCOMPARE(h.exchange(), QStringList{ActionHarness::expected(r.method, r.params)});
        QCOMPARE(h.model->errorMessage(), QStringLiteral("not_found: Gone."));
        QVERIFY(h.model->statusMessage().isNull());
        // Rows that report a bool must give false here. The others give no result and are judged
        // by the error text alone.
        if (result) {
            QVERIFY(!*result);
        }
    }

    void addFolder_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("selected");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("expected");
        // Every row ends with this fetch. Whether a grant stands before it depends on the
        // selection.
        const QString fetch = ActionHarness::expected(M::coreStateGet, "{}");
        // The name " Notes " is sent trimmed. "brain" selects both the writable title and the
        // rootAddBrain call.
        QTest::newRow("writable, named, granted to the selection")
            << "brain"
            << " Notes " << true << "Select a writable Quorvel folder"
            << QStringList{ActionHarness::expected(M::rootAddBrain,
                                                   R"({"path":"/home/o/My Notes","name":"Notes"})"),
                           ActionHarness::expected(M::profileGrantRoot,
                                                   R"({"profileId":"p1","rootId":"r9"})"),
                           fetch};
        // A name of blanks counts as no name, so the last part of "/home/o/My Notes" is used and
        // "My Notes" is sent.
        QTest::newRow("read-only, blank name: the folder's own name")
            << "read"
            << " \n"
            << true << "Select a read-only source folder"
            << QStringList{ActionHarness::expected(
                               M::rootAddRead, R"({"path":"/home/o/My Notes","name":"My Notes"})"),
                           ActionHarness::expected(M::profileGrantRoot,
                                                   R"({"profileId":"p1","rootId":"r9"})"),
                           fetch};
        // The type is compared with regard to case, so "Brain" is not "brain" and falls to the
        // read-only branch. The null QString here becomes an absent name in the test.
        QTest::newRow("type differing in case is read-only; no selection, no grant")
            << "Brain" << QString() << false << "Select a read-only source folder"
            << QStringList{ActionHarness::expected(
                               M::rootAddRead, R"({"path":"/home/o/My Notes","name":"My Notes"})"),
                           fetch};
    }

    void addFolder()
    {
        QFETCH(QString, type);
        QFETCH(QString, name);
        QFETCH(bool, selected);
        QFETCH(QString, title);
        QFETCH(QStringList, expected);
        // Shared with the harness, so the test can still read the titles after the model has used
        // the chooser.
        auto chooser = std::make_shared<FakeFolderChooser>();
        chooser->choice = QStringLiteral("/home/o/My Notes");
        ActionHarness h(chooser);
        // This state is used because it holds "p1", the profile that the rows with a selection
        // choose.
        h.stateJSON = stateWithHumans({}, "state");
        h.installState();
        if (selected) {
            h.model->setSelectedAccessProfileID(QStringLiteral("p1"));
        }
        // Both ways of adding a folder are scripted, since the row decides which one is called.
        // The exchange comparison shows which it was.
        h.script(M::rootAddBrain, {ActionHarness::json(rootReply)});
        h.script(M::rootAddRead, {ActionHarness::json(rootReply)});
        h.script(M::profileGrantRoot, {profileReply("p1")});
        // A null string stands for "no name given", while a blank one is passed on as a name. The
        // model thus meets both cases.
        const std::optional<QString> givenName =
            name.isNull() ? std::nullopt : std::optional<QString>(name);
        QVERIFY(h.run(h.model->chooseAndAddRoot(type, givenName)));
        QCOMPARE(chooser->titles, QStringList{title});
        QCOMPARE(h.exchange(), expected);
        QCOMPARE(h.model->statusMessage(), QStringLiteral("Folder added."));
    }

    // A dismissed chooser is not a failure: no call goes out, the model is not left busy, and an
    // error shown earlier stays as it was.
    void dismissedFolderChooserDoesNothing()
    {
        auto chooser = std::make_shared<FakeFolderChooser>();
        ActionHarness h(chooser);
        h.installState();
        // Set beforehand to show that a dismissed choice does not clear it.
        h.model->setErrorMessage(QStringLiteral("earlier"));
        QVERIFY(h.run(h.model->chooseAndAddRoot("brain", QStringLiteral("n"))));
        QCOMPARE(chooser->titles, QStringList{"Select a writable Quorvel folder"});
        QVERIFY(h.exchange().isEmpty());
        QCOMPARE(h.model->errorMessage(), QStringLiteral("earlier"));
        QVERIFY(h.model->statusMessage().isNull());
        QVERIFY(!h.model->isBusy());
    }

    // The folder is added but its grant is refused. The action then ends with the grant's error,
    // without a re-fetch and without a status text.
    void failedFolderGrantSkipsTheRefetch()
    {
        auto chooser = std::make_shared<FakeFolderChooser>();
        // The trailing slash is on purpose: the path is sent with it, yet the derived name must be
        // "a" and not empty.
        chooser->choice = QStringLiteral("/srv/a/");
        ActionHarness h(chooser);
        h.stateJSON = stateWithHumans({}, "state");
        h.installState();
        h.model->setSelectedAccessProfileID(QStringLiteral("p1"));
        h.script(M::rootAddRead, {ActionHarness::json(rootReply)});
        h.script(M::profileGrantRoot, {ActionHarness::failure("denied", "No.")});
        // The run counts as finished even though the grant was refused, so the outcome has to be
        // read from the exchange and the messages below.
        QVERIFY(h.run(h.model->chooseAndAddRoot("read", std::nullopt)));
        QCOMPARE(h.exchange(),
                 (QStringList{
                     ActionHarness::expected(M::rootAddRead, R"({"path":"/srv/a/","name":"a"})"),
                     ActionHarness::expected(M::profileGrantRoot,
                                             R"({"profileId":"p1","rootId":"r9"})")}));
        QCOMPARE(h.model->errorMessage(), QStringLiteral("denied: No."));
        QVERIFY(h.model->statusMessage().isNull());
    }

    // The new profile may be selected only once the state that contains it is installed. Otherwise
    // the selection would name a profile the model does not know yet.
    void createProfileSelectsItAfterTheInstall()
    {
        ActionHarness h;
        h.installState();
        h.script(M::profileCreate, {profileReply("p1")});
        h.stateJSON = stateWithHumans({}, "after");
        QString selectionSeenWithMarker;
        // Records which state was in place at the moment the selection changed. A selection made
        // too early would see the first state's marker instead of "after".
        connect(h.model.get(), &AppModel::selectedAccessProfileIDChanged, this,
                [&] { selectionSeenWithMarker = h.marker(); });
        QVERIFY(h.run(h.model->createAccessProfile("Agent", std::nullopt)));
        QCOMPARE(h.exchange(),
                 (QStringList{
                     ActionHarness::expected(
                         M::profileCreate,
                         R"({"name":"Agent","rootIds":[],"connectorIds":[],"workspaceIds":[]})"),
                     ActionHarness::expected(M::coreStateGet, "{}")}));
        QCOMPARE(h.model->selectedAccessProfileID(), QStringLiteral("p1"));
        QCOMPARE(selectionSeenWithMarker, QStringLiteral("after"));
        QCOMPARE(h.model->statusMessage(), QStringLiteral("Agent profile created."));

        // An empty id is sent as given.
        QVERIFY(h.run(h.model->createAccessProfile("A", QString(""))));
        // The exchange keeps growing over both runs: entries 0 and 1 belong to the first creation,
        // so entry 2 is the second create call. Without an id the key "id" was left out; an empty
        // id is present as "".
        QCOMPARE(h.exchange()[2],
                 ActionHarness::expected(
                     M::profileCreate,
                     R"({"id":"","name":"A","rootIds":[],"connectorIds":[],"workspaceIds":[]})"));
    }

    void credentialTokenIsRevealedBeforeTheRefetch_data()
    {
        // Two independent flags give four rows, so each kind of credential is tried with a working
        // and with a failing re-fetch.
        QTest::addColumn<bool>("mobile");
        QTest::addColumn<bool>("refetchFails");
        QTest::newRow("MCP credential") << false << false;
        QTest::newRow("MCP credential, re-fetch fails") << false << true;
        QTest::newRow("mobile credential") << true << false;
        QTest::newRow("mobile credential, re-fetch fails") << true << true;
    }

    // The token reaches the user even when the state fetch after it fails, because it arrives in
    // the create reply and not in the state.
    void credentialTokenIsRevealedBeforeTheRefetch()
    {
        QFETCH(bool, mobile);
        QFETCH(bool, refetchFails);
        ActionHarness h;
        h.installState();
        // Both create calls are scripted; the branch below uses the one that fits the row.
        h.script(M::credentialCreate, {ActionHarness::json(credentialReply)});
        h.script(M::humanCredentialCreate, {ActionHarness::json(humanCredentialReply)});
        if (refetchFails) {
            h.script(M::coreStateGet, {ActionHarness::failure("core_broker_unavailable", "down")});
        }
        if (mobile) {
            QVERIFY(h.run(h.model->createHumanCredential("h1", "Phone")));
            QCOMPARE(h.exchange()[0],
                     ActionHarness::expected(M::humanCredentialCreate,
                                             R"({"name":"Phone","humanProfileId":"h1"})"));
        } else {
            QVERIFY(h.run(h.model->createAccessCredential("p1", "Laptop")));
            QCOMPARE(h.exchange()[0],
                     ActionHarness::expected(M::credentialCreate,
                                             R"({"name":"Laptop","accessProfileId":"p1"})"));
        }
        // The create call and the re-fetch. The latter is sent in every row and differs only in
        // its answer.
        QCOMPARE(h.exchange().size(), 2);
        QVERIFY(h.model->revealedToken().has_value());
        QCOMPARE(h.model->revealedToken()->title,
                 mobile ? QStringLiteral("Mobile credential") : QStringLiteral("MCP credential"));
        QCOMPARE(h.model->revealedToken()->token,
                 mobile ? QStringLiteral("qm_secret") : QStringLiteral("qv_secret"));
        // No status text accompanies a credential, since the revealed token itself tells that it
        // was created. A failed re-fetch appears as an error beside the token.
        QVERIFY(h.model->statusMessage().isNull());
        QCOMPARE(h.model->errorMessage(),
                 refetchFails ? QStringLiteral("core_broker_unavailable: down") : QString());
    }

    void humanProfileIsInsertedBeforeTheRefetch_data()
    {
        QTest::addColumn<bool>("refetchFails");
        QTest::newRow("re-fetch succeeds") << false;
        QTest::newRow("re-fetch fails") << true;
    }

    // The created profile is put into the installed state from the reply, ahead of the re-fetch,
    // so it can be seen even if that fetch fails.
    void humanProfileIsInsertedBeforeTheRefetch()
    {
        QFETCH(bool, refetchFails);
        ActionHarness h;
        // "h1" is already there under the name "Old", and stands first. This shows that an entry
        // with the same id is replaced and not doubled.
        h.stateJSON =
            stateWithHumans({humanProfile("h1", "Old"), humanProfile("h0", "Other")}, "state");
        h.installState();
        const auto revision = h.model->state();
        h.script(M::humanProfileCreate, {humanProfile("h1", "New")});
        // The fetched state has no human profiles, so whatever is seen with "h1=New" must come
        // from the insertion and not from this answer.
        h.script(M::coreStateGet,
                 {refetchFails ? ActionHarness::failure("core_broker_unavailable", "down")
                               : ActionHarness::Reply(stateWithHumans({}, "after"))});
        std::vector<std::string> seenOnFirstChange;
        bool seen = false;
        // Only the first change is kept. A successful re-fetch raises a second one, which would
        // otherwise overwrite what the insertion showed.
        connect(h.model.get(), &AppModel::stateChanged, this, [&] {
            if (!seen) {
                seen = true;
                for (const auto& p : h.model->state()->humanProfiles) {
                    seenOnFirstChange.push_back(p.id + "=" + p.name);
                }
            }
        });
        auto created = h.run(h.model->createHumanProfile("New", "owner", {}));
        // Two levels: the outer value tells that the task ended, the inner one that a profile was
        // created.
        QVERIFY(created.has_value() && created->has_value());
        QCOMPARE((*created)->id, std::string("h1"));
        // The old "h1" is gone and the new one stands at the end, after "h0".
        QCOMPARE(seenOnFirstChange, (std::vector<std::string>{"h0=Other", "h1=New"}));
        QCOMPARE(h.exchange(),
                 (QStringList{
                     ActionHarness::expected(M::humanProfileCreate,
                                             R"({"name":"New","role":"owner","workspaceIds":[]})"),
                     ActionHarness::expected(M::coreStateGet, "{}")}));
        QCOMPARE(h.model->statusMessage(), QStringLiteral("Human profile created successfully."));
        if (refetchFails) {
            // The text must say that the creation itself succeeded, so the user does not create
            // the profile a second time. The status text appears as well.
            QCOMPARE(h.model->errorMessage(),
                     QStringLiteral("The human profile was created, but the latest state could "
                                    "not be refreshed: core_broker_unavailable: down"));
            // The failed fetch leaves the first state's marker in place, since the insertion
            // changed nothing but the profile list.
            QCOMPARE(h.marker(), QStringLiteral("state"));
        } else {
            QVERIFY(h.model->errorMessage().isNull());
            QCOMPARE(h.marker(), QStringLiteral("after"));
        }
        Q_UNUSED(revision);
    }

    // A refused creation must leave the state untouched: state() gives the same value as before,
    // and no re-fetch follows.
    void failedHumanProfileCreateInsertsNothing()
    {
        ActionHarness h;
        h.installState();
        const auto before = h.model->state();
        h.script(M::humanProfileCreate, {ActionHarness::failure("invalid_name", "Empty.")});
        auto created = h.run(h.model->createHumanProfile("", "owner", {}));
        // The task ended, hence the outer value, but there is no profile inside it.
        QVERIFY(created.has_value() && !created->has_value());
        QCOMPARE(h.model->state(), before);
        QCOMPARE(h.model->errorMessage(), QStringLiteral("invalid_name: Empty."));
        QVERIFY(h.model->statusMessage().isNull());
        QCOMPARE(h.exchange().size(), 1);
    }

    void createWorkspace_data()
    {
        QTest::addColumn<bool>("grant");
        QTest::addColumn<bool>("grantFails");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<int>("calls");
        // Two calls can mean different things: creation and fetch in this row, creation and
        // refused grant in the last one. A granted workspace takes all three.
        QTest::newRow("no grant") << false << false << true << 2;
        QTest::newRow("granted to the profile") << true << false << true << 3;
        QTest::newRow("failed grant: false, no re-fetch") << true << true << false << 2;
    }

    void createWorkspace()
    {
        QFETCH(bool, grant);
        QFETCH(bool, grantFails);
        QFETCH(bool, succeeds);
        QFETCH(int, calls);
        ActionHarness h;
        h.installState();
        h.script(M::workspaceCreate, {ActionHarness::json(workspaceReply)});
        h.script(M::profileGrantWorkspace, {grantFails ? ActionHarness::failure("denied", "No.")
                                                       : ActionHarness::Reply(profileReply("p1"))});
        // Blank and absent optional texts are left out of the create call altogether, whereas
        // updateWorkspace() sends null for them. Creation has no earlier value to clear. The title
        // again keeps its blanks.
        const auto result = h.run(h.model->createWorkspace(
            " T ", QStringLiteral("  "), std::nullopt, QStringLiteral(" git@e.test:o/r "),
            QStringLiteral("\n"), std::nullopt, {},
            grant ? std::optional<QString>(QStringLiteral("p1")) : std::nullopt));
        // A refused grant makes the result false although the workspace exists in the core by
        // then.
        QCOMPARE(result, std::optional<bool>(succeeds));
        const auto exchange = h.exchange();
        QCOMPARE(exchange.size(), calls);
        QCOMPARE(exchange[0],
                 ActionHarness::expected(
                     M::workspaceCreate,
                     R"({"title":" T ","githubRepoUrl":"git@e.test:o/r","labels":[]})"));
        // The grant comes directly after the creation, as it needs the id "w9" from that reply.
        if (grant) {
            QCOMPARE(exchange[1],
                     ActionHarness::expected(M::profileGrantWorkspace,
                                             R"({"profileId":"p1","workspaceId":"w9"})"));
        }
        QCOMPARE(h.model->statusMessage(),
                 succeeds ? QStringLiteral("Workspace created.") : QString());
        QCOMPARE(h.model->errorMessage(), grantFails ? QStringLiteral("denied: No.") : QString());
    }
};

// The .moc include below has to follow the class, because the class with Q_OBJECT is defined in
// this source file and not in a header.
QUORVEL_QTEST_GUILESS_SUITE(AccessActionsTest)
#include "test_access_actions.moc"
