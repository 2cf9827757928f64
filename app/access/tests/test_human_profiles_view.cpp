// The human profiles page over the real model and a scripted core, built as the app builds it.

#include "app/access/HumanProfilesView.h"

#include <boost/json.hpp>

#include "app/model/tests/support/ActionHarness.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/DisplayHelpers.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/StatusPill.h"
#include "app/ui/ToggleSwitch.h"
#include "app/ui/tests/support/PageHarness.h"
#include "app/ui/tests/support/Questions.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace quorvel::app;
namespace core_client = quorvel::core_client;
using quorvel::app::access::HumanProfilesView;
using quorvel::app::testing::ActionHarness;
using quorvel::app::testing::StateFixture;
using quorvel::app::ui::AppDestination;
using quorvel::app::ui::ToggleSwitch;
using quorvel::app::ui::testing::PageHarness;
using quorvel::core_client::CoreMethod;
using quorvel::core_client::JSONValue;

namespace {

// Input for humanJSON(). The workspaces default to none, so a three-value initialiser such as
// {"h2", "Ana", "admin"} describes a profile without any.
struct Human
{
    std::string id;
    std::string name;
    std::string role;
    std::vector<std::string> workspaces = {};
};

// Input for humanState(). The profileID ties the credential to a Human's id, and that is what
// decides whose page section lists it.
struct Credential
{
    std::string id;
    std::string name;
    std::string profileID;
    bool revoked = false;
};

// Builds one profile in the core's stored shape. The same object serves inside a state and as the
// scripted reply to a create, so both have the same form. Note the key is "workspace_ids" here,
// while the requests the tests expect spell it "workspaceIds".
boost::json::object humanJSON(const Human& human)
{
    boost::json::array workspaces;
    for (const auto& id : human.workspaces) {
        workspaces.emplace_back(id.c_str());
    }
    return {{"id", human.id.c_str()},
            {"name", human.name.c_str()},
            {"role", human.role.c_str()},
            {"workspace_ids", std::move(workspaces)},
            {"created_at", "2026-01-01T00:00:00Z"},
            {"updated_at", "2026-01-01T00:00:00Z"}};
}

// Takes the state that StateFixture produces, converts it to a Boost.JSON value, puts the human
// profiles and credentials in, and converts it back. Three workspaces, w1 to w3, are present in
// each state, so a test can name them in a profile without further setup.
JSONValue humanState(const std::vector<Human>& humans,
                     const std::vector<Credential>& credentials = {})
{
    StateFixture fixture;
    fixture.workspaces = {{"w1", "Site"}, {"w2", "App"}, {"w3", "Docs"}};
    boost::json::value value = *fixture.json().toJson();
    // A reference into value, so what is written through it below is part of the value converted
    // at the end.
    boost::json::object& state = value.as_object();
    boost::json::array profiles;
    for (const Human& human : humans) {
        profiles.emplace_back(humanJSON(human));
    }
    state["human_profiles"] = std::move(profiles);
    boost::json::array list;
    for (const Credential& credential : credentials) {
        boost::json::object object{{"id", credential.id.c_str()},
                                   {"name", credential.name.c_str()},
                                   {"human_profile_id", credential.profileID.c_str()},
                                   {"allowed_interfaces", boost::json::array{"mobile"}},
                                   {"token_prefix", "qh_12"},
                                   {"created_at", "2026-01-01T00:00:00Z"},
                                   {"updated_at", "2026-01-01T00:00:00Z"}};
        // Revocation is shown by the presence of this key. An active credential has no
        // "revoked_at" at all, rather than a null one.
        if (credential.revoked) {
            object["revoked_at"] = "2026-01-02T00:00:00Z";
        }
        list.emplace_back(std::move(object));
    }
    state["human_credentials"] = std::move(list);
    return *JSONValue::fromJson(value);
}

// The order matters: the page opens on the first profile, Sam, an operator who sees w1. Ana is an
// admin with an empty list, so switching to her also tests what the page hides for admins.
const std::vector<Human> twoHumans{{"h1", "Sam", "operator", {"w1"}}, {"h2", "Ana", "admin"}};

// Installs the state before the page is shown, so the page finds its profiles when it opens and
// starts by editing the first. The cast is unchecked and relies on the destination shown being
// this page.
HumanProfilesView* showWith(PageHarness& h, const JSONValue& state)
{
    h.actions.stateJSON = state;
    h.actions.installState();
    h.settle();
    h.show(AppDestination::humanProfiles);
    return static_cast<HumanProfilesView*>(h.page());
}

// Replaces the state under a page that is already open, as when the core reports a change. Unlike
// showWith() it does not show the page again, so what the page keeps or refreshes is its own
// doing.
void installHumanProfiles(PageHarness& h, const JSONValue& state)
{
    h.actions.stateJSON = state;
    h.actions.installState();
    h.settle();
}

// The expected text of one profile update. The tests pass JSON with line breaks and indentation in
// it, so the comparison depends on expected() bringing it to the form of a recorded call.
QString update(const char* params)
{
    return ActionHarness::expected(CoreMethod::humanProfileUpdate, params);
}

// The state read that follows a successful write. A refused write is not followed by one, and the
// positions the tests use in exchange() count on that difference.
QString stateGet()
{
    return ActionHarness::expected(CoreMethod::coreStateGet, "{}");
}

// Each row's switch has the same object name, so the row is found by workspace id first and the
// switch inside it. Gives null when there is no such row.
ToggleSwitch* workspaceSwitch(PageHarness& h, const QString& id)
{
    QWidget* row = h.find<QWidget>(QStringLiteral("workspace.") + id);
    return row ? row->findChild<ToggleSwitch*>(QStringLiteral("workspaceSwitch")) : nullptr;
}

// False both for a widget that does not exist and for one that is hidden, so the tests leave the
// page free to do either. Qt reports a widget as visible only when its parents are visible too, so
// the page must have been shown first.
bool shown(PageHarness& h, const char* objectName)
{
    QWidget* widget = h.find<QWidget>(QString::fromUtf8(objectName));
    return widget && widget->isVisible();
}

} // namespace

// Qt Test runs each private slot as a test, and a slot with a matching _data slot once per row.
// The tests that open the page build their own PageHarness, so no state or recorded call passes
// from one to the next.
class HumanProfilesViewTest final : public QObject
{
    Q_OBJECT

private slots:
    // The rows cover the rule for the workspace list that goes with a Save: a stored admin given
    // any other role loses the list, and with no stored profile there is none to send. In the
    // remaining cases the stored list goes out as it is.
    void saveSendsTheStoredListUnlessAnAdminIsDemoted_data()
    {
        QTest::addColumn<QString>("storedRole"); // null: no stored profile
        QTest::addColumn<QString>("formRole");
        QTest::addColumn<QStringList>("sent");
        // Deliberately not in sorted order, so the comparison would also notice a list that was
        // sorted on the way.
        const QStringList stored{"w2", "w1"};
        QTest::newRow("admin kept") << "admin"
                                    << "admin" << stored;
        QTest::newRow("admin demoted to operator") << "admin"
                                                   << "operator" << QStringList{};
        QTest::newRow("admin demoted to viewer") << "admin"
                                                 << "viewer" << QStringList{};
        // A role the app does not know still counts as leaving admin. The rule compares with
        // "admin" and does not depend on a list of lesser roles.
        QTest::newRow("admin to an unknown role") << "admin"
                                                  << "auditor" << QStringList{};
        QTest::newRow("operator promoted") << "operator"
                                           << "admin" << stored;
        QTest::newRow("viewer to operator") << "viewer"
                                            << "operator" << stored;
        QTest::newRow("unknown role kept") << "auditor"
                                           << "auditor" << stored;
        // A default-built QString is null, which is different from an empty one. The test turns
        // this null into a null profile pointer.
        QTest::newRow("no stored profile") << QString() << "viewer" << QStringList{};
    }

    // The stored profile has w2 and w1 in each row, whatever its role. An empty result can
    // therefore come only from the function under test, as in admin to viewer, while operator to
    // admin gives w2, w1 back.
    void saveSendsTheStoredListUnlessAnAdminIsDemoted()
    {
        QFETCH(QString, storedRole);
        QFETCH(QString, formRole);
        QFETCH(QStringList, sent);
        core_client::HumanProfile stored;
        stored.id = "h";
        stored.role = storedRole.toStdString();
        stored.workspaceIds = {"w2", "w1"};
        QCOMPARE(
            access::humanProfileSaveWorkspaces(storedRole.isNull() ? nullptr : &stored, formRole),
            sent);
    }

    // Shows the page before any state is installed, the reverse of showWith(). With no profile to
    // edit it opens as an empty create form, without a Cancel button because there is nothing to
    // go back to.
    void withoutAStateThePageCreates()
    {
        PageHarness h;
        h.show(AppDestination::humanProfiles);
        auto* page = static_cast<HumanProfilesView*>(h.page());
        QVERIFY(page->isCreating());
        QCOMPARE(h.find<QLabel>(QStringLiteral("formHeading"))->text(),
                 QStringLiteral("New Human Profile"));
        QVERIFY(!page->cancelButton()->isVisible());
        QVERIFY(!shown(h, "workspacesCard"));
        QVERIFY(!shown(h, "credentialsCard"));
        QVERIFY(!page->newProfileButton()->isEnabled());
        QCOMPARE(page->submitButton()->text(), QStringLiteral("Create"));
        QVERIFY(!page->submitButton()->isEnabled());
        // Two spaces are enough to enable Create: the page checks for an empty field and does not
        // trim. The same text must still be there after the state arrives below.
        h.type(page->nameField(), QStringLiteral("  "));
        QVERIFY(page->submitButton()->isEnabled());
        QCOMPARE(page->rolePicker()->currentText(), QStringLiteral("Viewer"));
        QCOMPARE(h.page()->windowTitle(), QStringLiteral("Human Profiles"));

        // Profiles arriving later do not leave creating mode; Cancel appears.
        installHumanProfiles(h, humanState(twoHumans));
        QVERIFY(page->isCreating());
        QVERIFY(page->cancelButton()->isVisible());
        QCOMPARE(page->nameField()->text(), QStringLiteral("  "));
    }

    // Opens on h1 and checks that each part of the form matches it, then picks h2. Picking another
    // profile loads that one and drops what was typed for the first.
    void editsTheFirstProfileAndPickingLoadsAnother()
    {
        PageHarness h;
        HumanProfilesView* page = showWith(h, humanState(twoHumans));
        QVERIFY(!page->isCreating());
        QCOMPARE(page->effectiveID(), QStringLiteral("h1"));
        QCOMPARE(page->nameField()->text(), QStringLiteral("Sam"));
        QCOMPARE(page->rolePicker()->currentText(), QStringLiteral("Operator"));
        QCOMPARE(page->profilePicker()->currentText(), QStringLiteral("Sam"));
        QVERIFY(shown(h, "workspacesCard"));
        QVERIFY(workspaceSwitch(h, QStringLiteral("w1"))->isOn());
        QVERIFY(!workspaceSwitch(h, QStringLiteral("w2"))->isOn());

        // Left unsaved on purpose. The name must read "Ana" after the pick, not "Edited".
        h.type(page->nameField(), QStringLiteral("Edited"));
        h.pick(page->profilePicker(), QStringLiteral("Ana"));
        QCOMPARE(page->effectiveID(), QStringLiteral("h2"));
        QCOMPARE(page->nameField()->text(), QStringLiteral("Ana"));
        QCOMPARE(page->role(), QStringLiteral("admin"));
        // Ana is an admin, so the card of workspace switches is hidden, while the credentials card
        // stays for her as for other stored profiles.
        QVERIFY(!shown(h, "workspacesCard"));
        QVERIFY(shown(h, "credentialsCard"));
    }

    // Separates what belongs to the user from what belongs to the core. Name and role are being
    // edited and stay as typed, while the picker's entries and the workspace switches follow the
    // new state.
    void aStateInstallKeepsTheFormButRefreshesTheRest()
    {
        PageHarness h;
        HumanProfilesView* page = showWith(h, humanState(twoHumans));
        h.type(page->nameField(), QStringLiteral("Typed"));
        h.pick(page->rolePicker(), QStringLiteral("Viewer"));
        // The new state disagrees with the form in each field: Sam is now "Samuel", an admin, with
        // w2 instead of w1. The card stays usable because the role in the form is viewer, whatever
        // the stored role says.
        installHumanProfiles(
            h, humanState({{"h1", "Samuel", "admin", {"w2"}}, {"h3", "Lee", "viewer"}}));
        QCOMPARE(page->nameField()->text(), QStringLiteral("Typed"));
        QCOMPARE(page->role(), QStringLiteral("viewer"));
        QCOMPARE(page->profilePicker()->count(), 2);
        QCOMPARE(page->profilePicker()->itemText(1), QStringLiteral("Lee"));
        QCOMPARE(page->profilePicker()->currentText(), QStringLiteral("Samuel"));
        QVERIFY(workspaceSwitch(h, QStringLiteral("w2"))->isOn());
        QVERIFY(!workspaceSwitch(h, QStringLiteral("w1"))->isOn());
        // Neither the edits nor the new state may send anything by themselves. Only an explicit
        // action writes.
        QCOMPARE(h.actions.exchange(), QStringList());
    }

    // The card's visibility follows the role chosen in the form, not the stored one. Sam stays an
    // operator in the core throughout, since nothing is saved here.
    void choosingAdminHidesTheWorkspacesAtOnce()
    {
        PageHarness h;
        HumanProfilesView* page = showWith(h, humanState(twoHumans));
        h.pick(page->rolePicker(), QStringLiteral("Admin"));
        QVERIFY(!shown(h, "workspacesCard"));
        h.pick(page->rolePicker(), QStringLiteral("Operator"));
        QVERIFY(shown(h, "workspacesCard"));
    }

    // Ana is picked before New Profile because she is not the first entry. Had Sam been selected,
    // returning to the previous selection would look the same as falling back to the first
    // profile.
    void cancelRestoresTheSelectedProfile()
    {
        PageHarness h;
        HumanProfilesView* page = showWith(h, humanState(twoHumans));
        h.pick(page->profilePicker(), QStringLiteral("Ana"));
        // Entering creating mode clears the form to an empty name and the role viewer, and hides
        // what needs a stored profile: the picker and the credentials card.
        h.click(page->newProfileButton());
        QVERIFY(page->isCreating());
        QCOMPARE(page->nameField()->text(), QString());
        QCOMPARE(page->role(), QStringLiteral("viewer"));
        QVERIFY(!page->profilePicker()->isVisible());
        QVERIFY(!shown(h, "credentialsCard"));
        h.type(page->nameField(), QStringLiteral("New one"));
        h.click(page->cancelButton());
        QVERIFY(!page->isCreating());
        QCOMPARE(page->nameField()->text(), QStringLiteral("Ana"));
        QCOMPARE(page->role(), QStringLiteral("admin"));
        QCOMPARE(h.actions.exchange(), QStringList());
    }

    // Follows a create from the form to the page's next state. The request goes out, the state is
    // read again, and the page then edits h9 rather than returning to h1, so it follows the new
    // profile and not the first in the list.
    void createSendsTheFormAndEditsTheNewProfile()
    {
        PageHarness h;
        HumanProfilesView* page = showWith(h, humanState(twoHumans));
        h.click(page->newProfileButton());
        h.type(page->nameField(), QStringLiteral("Kim"));
        h.pick(page->rolePicker(), QStringLiteral("Operator"));
        h.actions.script(CoreMethod::humanProfileCreate,
                         {JSONValue(*JSONValue::fromJson(
                             boost::json::value(humanJSON({"h9", "Kim", "operator"}))))});
        // Set before the click, because the state read after the create is answered from it.
        // Without Kim in it the page would have no h9 to select.
        h.actions.stateJSON =
            humanState({twoHumans[0], twoHumans[1], Human{"h9", "Kim", "operator"}});
        h.click(page->submitButton());
        // The form offers no workspaces to a profile that does not exist yet, so the list is sent
        // empty. The state read must come after the create.
        QCOMPARE(h.actions.exchange(),
                 (QStringList{ActionHarness::expected(
                                  CoreMethod::humanProfileCreate,
                                  R"({"name":"Kim","role":"operator","workspaceIds":[]})"),
                              stateGet()}));
        QVERIFY(!page->isCreating());
        QCOMPARE(page->effectiveID(), QStringLiteral("h9"));
        QCOMPARE(page->profilePicker()->currentText(), QStringLiteral("Kim"));
        QVERIFY(shown(h, "credentialsCard"));
    }

    // With no humans in the state the page is in creating mode from the start, so New Profile need
    // not be pressed. After the refusal it stays there with the typed name, ready for another
    // attempt, and the model shows the error as code and message.
    void aFailedCreateKeepsTheForm()
    {
        PageHarness h;
        HumanProfilesView* page = showWith(h, humanState({}));
        h.type(page->nameField(), QStringLiteral("Kim"));
        h.actions.script(CoreMethod::humanProfileCreate,
                         {ActionHarness::failure("invalid", "Name taken")});
        h.click(page->submitButton());
        QVERIFY(page->isCreating());
        QCOMPARE(page->nameField()->text(), QStringLiteral("Kim"));
        QCOMPARE(h.model().errorMessage(), QStringLiteral("invalid: Name taken"));
    }

    // A role the picker has no entry for leaves it with index -1, Qt's value for no choice. The
    // page must hold the role apart from the picker, or saving a changed name would also overwrite
    // "auditor".
    void saveSendsTheFormAndAnUnknownRoleUnchanged()
    {
        PageHarness h;
        HumanProfilesView* page = showWith(h, humanState({{"h1", "Sam", "auditor", {"w1", "w3"}}}));
        QCOMPARE(page->rolePicker()->currentIndex(), -1);
        QVERIFY(shown(h, "workspacesCard"));
        // The ampersand marks a shortcut in the text of Qt buttons and labels. In a name it is
        // plain text and must reach the core and the field unchanged.
        h.type(page->nameField(), QStringLiteral("Sam & co"));
        // Refusing the update means no state read follows, so the exchange holds exactly one line
        // and the form is seen as the user left it.
        h.actions.script(CoreMethod::humanProfileUpdate, {ActionHarness::failure("x", "y")});
        h.click(page->submitButton());
        QCOMPARE(h.actions.exchange(),
                 QStringList{update(R"({"profileId":"h1","name":"Sam & co","role":"auditor",
                                        "workspaceIds":["w1","w3"]})")});
        QCOMPARE(page->nameField()->text(), QStringLiteral("Sam & co"));
    }

    // The rule of humanProfileSaveWorkspaces() seen through the page: the stored list holds w1,
    // but leaving admin sends an empty one, so old entries do not become the new viewer's access
    // by accident.
    void aDemotedAdminIsSavedWithoutWorkspaces()
    {
        PageHarness h;
        HumanProfilesView* page = showWith(h, humanState({{"h1", "Ana", "admin", {"w1"}}}));
        h.pick(page->rolePicker(), QStringLiteral("Viewer"));
        h.click(page->submitButton());
        // value(0) gives an empty string when nothing was sent, so a missing call fails the
        // comparison instead of reading past the end of the list.
        QCOMPARE(h.actions.exchange().value(0),
                 update(R"({"profileId":"h1","name":"Ana","role":"viewer","workspaceIds":[]})"));
    }

    // A switch saves at once, and it takes the whole form along, including a name not yet saved.
    // Sam has w1, so turning w1 off sends an empty list.
    void aFlipSendsTheFormAndTheChangedList()
    {
        PageHarness h;
        HumanProfilesView* page = showWith(h, humanState(twoHumans));
        h.type(page->nameField(), QStringLiteral("Unsaved"));
        h.actions.script(CoreMethod::humanProfileUpdate, {ActionHarness::failure("x", "y")});
        h.flip(workspaceSwitch(h, QStringLiteral("w1")));
        QCOMPARE(h.actions.exchange(),
                 QStringList{update(R"({"profileId":"h1","name":"Unsaved","role":"operator",
                                        "workspaceIds":[]})")});
        // Refused: the switch shows the stored list, and the next flip starts from it again.
        QVERIFY(workspaceSwitch(h, QStringLiteral("w1"))->isOn());
        // Starting from the stored [w1], turning w2 on gives [w1, w2]. Had the refused change been
        // kept, the list would be [w2]. This is call 1, because the refused update was not
        // followed by a state read.
        h.flip(workspaceSwitch(h, QStringLiteral("w2")));
        QCOMPARE(h.actions.exchange().value(1),
                 update(R"({"profileId":"h1","name":"Unsaved","role":"operator",
                            "workspaceIds":["w1","w2"]})"));
    }

    // Updates replace the whole list, so two at once could undo each other. The second flip
    // therefore waits for the first: from [w1], w2 on sends [w1, w2], and after that lands w1 off
    // sends [w2].
    void twoQuickFlipsBothLand()
    {
        PageHarness h;
        HumanProfilesView* page = showWith(h, humanState(twoHumans));
        // Held calls stay unanswered until answerHeld(), which lets the test act between a request
        // and its reply.
        h.actions.hold(CoreMethod::humanProfileUpdate);
        h.flip(workspaceSwitch(h, QStringLiteral("w2")));
        h.flip(workspaceSwitch(h, QStringLiteral("w1")));
        QCOMPARE(h.actions.exchange(),
                 QStringList{update(R"({"profileId":"h1","name":"Sam","role":"operator",
                                        "workspaceIds":["w1","w2"]})")});
        // The first update lands; the state shows w2 but not yet the second flip.
        h.actions.stateJSON = humanState({{"h1", "Sam", "operator", {"w1", "w2"}}, twoHumans[1]});
        // The new state is set before this answer, because the answer sets off the state read.
        // Index 0 is the oldest call still held, so each later answer uses 0 again.
        h.actions.client().answerHeld(0, JSONValue(nullptr));
        h.settle();
        // Call 0 was the first update and call 1 the state read after it, so the waiting flip is
        // call 2.
        QCOMPARE(h.actions.exchange().value(2),
                 update(R"({"profileId":"h1","name":"Sam","role":"operator",
                            "workspaceIds":["w2"]})"));
        // A Save before the second lands carries it too.
        h.click(page->submitButton());
        h.actions.stateJSON = humanState({{"h1", "Sam", "operator", {"w2"}}, twoHumans[1]});
        h.actions.client().answerHeld(0, JSONValue(nullptr));
        h.settle();
        // Call 3 was the state read after the second update. The Save pressed in the meantime
        // follows as call 4, still with w1 off.
        QCOMPARE(h.actions.exchange().value(4),
                 update(R"({"profileId":"h1","name":"Sam","role":"operator",
                            "workspaceIds":["w2"]})"));
        h.actions.client().answerHeld(0, JSONValue(nullptr));
        h.settle();
        QVERIFY(workspaceSwitch(h, QStringLiteral("w2"))->isOn());
        QVERIFY(!workspaceSwitch(h, QStringLiteral("w1"))->isOn());
    }

    // The picker fires on every choice, also of the profile already shown: that is no change
    // of selection, and the unsaved form stays.
    void choosingTheShownProfileKeepsTheUnsavedForm()
    {
        PageHarness h;
        HumanProfilesView* page = showWith(h, humanState(twoHumans));
        h.type(page->nameField(), QStringLiteral("Edited"));
        // Both fields now differ from the stored Sam and operator, so a reload of the form would
        // show in either of them.
        h.pick(page->rolePicker(), QStringLiteral("Viewer"));
        h.pick(page->profilePicker(), QStringLiteral("Sam"));
        QCOMPARE(page->effectiveID(), QStringLiteral("h1"));
        QCOMPARE(page->nameField()->text(), QStringLiteral("Edited"));
        QCOMPARE(page->role(), QStringLiteral("viewer"));
        QCOMPARE(h.actions.exchange(), QStringList());
    }

    // A flip belongs to the profile it was made on: another profile's Save never carries it.
    void aFlipOnOneProfileStaysOutOfAnothersUpdate()
    {
        PageHarness h;
        // Ana is a viewer here and not an admin, so her empty list is her own stored one and not
        // the effect of the rule for admins.
        const std::vector<Human> humans{{"h1", "Sam", "operator", {"w1"}},
                                        {"h2", "Ana", "viewer", {}}};
        HumanProfilesView* page = showWith(h, humanState(humans));
        h.actions.hold(CoreMethod::humanProfileUpdate);
        h.flip(workspaceSwitch(h, QStringLiteral("w2")));
        h.pick(page->profilePicker(), QStringLiteral("Ana"));
        QCOMPARE(page->effectiveID(), QStringLiteral("h2"));
        // The update for h1 is still unanswered, so this Save waits its turn. It goes out after
        // the answer and the state read, with Ana's id and her own list, without w2.
        h.click(page->submitButton());
        h.actions.client().answerHeld(0, JSONValue(nullptr));
        h.settle();
        QCOMPARE(h.actions.exchange(),
                 (QStringList{update(R"({"profileId":"h1","name":"Sam","role":"operator",
                                         "workspaceIds":["w1","w2"]})"),
                              stateGet(), update(R"({"profileId":"h2","name":"Ana","role":"viewer",
                                         "workspaceIds":[]})")}));
    }

    // Goes through a credential's life on the page: which rows are listed and how, revoking with a
    // question first, and issuing a new one for the shown profile.
    void credentialsListRevokedRowsAndIssueAndRevoke()
    {
        PageHarness h;
        // c1 and c2 belong to the shown profile and c3 to Ana, so c3 must have no row. The revoked
        // c2 stays listed, marked by its pill.
        HumanProfilesView* page =
            showWith(h, humanState(twoHumans, {{"c1", "Phone", "h1"},
                                               {"c2", "Old tablet", "h1", true},
                                               {"c3", "Other", "h2"}}));
        QVERIFY(!shown(h, "noCredentials"));
        QVERIFY(h.find<QWidget>(QStringLiteral("credential.c1")));
        QVERIFY(!h.find<QWidget>(QStringLiteral("credential.c3")));
        auto pill = [&](const char* id) {
            return h.find<QWidget>(QString::fromUtf8(id))
                ->findChild<quorvel::app::ui::StatusPill*>(QStringLiteral("credentialStatus"))
                ->text();
        };
        QCOMPARE(pill("credential.c1"), QString("active"));
        QCOMPARE(pill("credential.c2"), QString("revoked"));
        auto* revokeOld = h.find<QWidget>(QStringLiteral("credential.c2"))
                              ->findChild<QPushButton*>(QStringLiteral("revoke"));
        // A revoked credential keeps its row but offers nothing more to revoke.
        QVERIFY(!revokeOld->isVisible());
        auto* detail =
            h.find<QWidget>(QStringLiteral("credential.c1"))
                ->findChild<quorvel::app::ui::ElidedLabel*>(QStringLiteral("credentialDetail"));
        // The label may shorten what it draws to its width, so the full text is compared. The
        // expected time comes from the same formatter as the page's, which keeps the test
        // independent of locale and time zone.
        QCOMPARE(detail->fullText(),
                 QStringLiteral("qh_12\u2026 \u00b7 created ") +
                     quorvel::app::ui::formattedTimestamp(std::string("2026-01-01T00:00:00Z")));

        // Asked first; Cancel changes nothing.
        h.click(h.find<QWidget>(QStringLiteral("credential.c1"))
                    ->findChild<QPushButton*>(QStringLiteral("revoke")));
        QVERIFY(h.actions.exchange().isEmpty());
        QVERIFY(quorvel::app::ui::testing::answer(
            quorvel::app::ui::testing::openQuestion(h.window()), false));
        h.settle();
        QVERIFY(h.actions.exchange().isEmpty());
        h.click(h.find<QWidget>(QStringLiteral("credential.c1"))
                    ->findChild<QPushButton*>(QStringLiteral("revoke")));
        QVERIFY(quorvel::app::ui::testing::answer(
            quorvel::app::ui::testing::openQuestion(h.window()), true));
        h.settle();
        QCOMPARE(
            h.actions.exchange().value(0),
            ActionHarness::expected(CoreMethod::humanCredentialRevoke, R"({"credentialId":"c1"})"));

        QVERIFY(!page->createCredentialButton()->isEnabled());
        // As with the profile name, a single space counts as a name, and it is sent untrimmed
        // below.
        h.type(page->credentialNameField(), QStringLiteral(" "));
        QVERIFY(page->createCredentialButton()->isEnabled());
        h.actions.script(CoreMethod::humanCredentialCreate, {ActionHarness::failure("x", "y")});
        h.click(page->createCredentialButton());
        // Call 0 was the revoke and call 1 the state read after it, so the create is call 2.
        QCOMPARE(h.actions.exchange().value(2),
                 ActionHarness::expected(CoreMethod::humanCredentialCreate,
                                         R"({"name":" ","humanProfileId":"h1"})"));
        // The name field is emptied although the create was refused, unlike the profile form,
        // which keeps its text. With no credential made there is no token to reveal.
        QCOMPARE(page->credentialNameField()->text(), QString());
        QVERIFY(!h.model().revealedToken());
    }

    // The profile form and the credential row take no input while their create runs: a second
    // press makes nothing twice, and typing waits, said so.
    void createsOnThePageHoldInputUntilTheyEnd_data()
    {
        QTest::addColumn<bool>("credential");
        QTest::newRow("profile") << false;
        QTest::newRow("credential") << true;
    }

    void createsOnThePageHoldInputUntilTheyEnd()
    {
        QFETCH(bool, credential);
        PageHarness h;
        HumanProfilesView* page = showWith(h, humanState(twoHumans));
        QLineEdit* field = credential ? page->credentialNameField() : page->nameField();
        QPushButton* create = credential ? page->createCredentialButton() : page->submitButton();
        const CoreMethod method =
            credential ? CoreMethod::humanCredentialCreate : CoreMethod::humanProfileCreate;
        // On a stored profile the submit button saves, so the profile case has to enter creating
        // mode first. The credential row needs the opposite: it is shown for a stored profile.
        if (!credential) {
            h.click(page->newProfileButton());
        }
        h.actions.hold(method);
        h.actions.exchange();
        h.type(field, QStringLiteral("Kim"));
        h.click(create);
        auto* note = field->parentWidget()->findChild<QLabel*>(QStringLiteral("savingNote"));
        QVERIFY(note && note->isVisible());
        h.click(create);
        // Real key presses rather than a text set by code, because a field closed to input must
        // ignore what the user types while still holding "Kim".
        QTest::keyClicks(field, QStringLiteral(" two"));
        QCOMPARE(field->text(), QStringLiteral("Kim"));
        // One held call and one recorded call show that the second click was neither sent nor
        // waiting to be sent.
        QCOMPARE(h.actions.client().heldCount(), std::size_t{1});
        QCOMPARE(h.actions.exchange().size(), 1);
        h.actions.client().answerHeld(0, ActionHarness::failure("x", "y"));
        h.settle();
        QVERIFY(!note->isVisible());
        QTest::keyClicks(field, QStringLiteral("!"));
        // Checks the last character only, since the two cases differ after a refusal: the profile
        // form still holds "Kim" and the credential field has been emptied.
        QVERIFY(field->text().endsWith(QLatin1Char('!')));
    }

    // An operator or viewer with no workspace sees nothing: the page says so, until one is on.
    void aProfileWithoutWorkspacesIsToldItSeesNothing()
    {
        PageHarness h;
        HumanProfilesView* page = showWith(h, humanState({{"h1", "Sam", "viewer"}}));
        auto* hint = h.find<QLabel>(QStringLiteral("noWorkspaceHint"));
        QVERIFY(hint && hint->isVisible());
        QCOMPARE(hint->text(), QStringLiteral("This profile sees no workspace, so it sees nothing. "
                                              "Select the workspaces it may see."));
        // A flip on shows at once, before the core has answered.
        h.actions.hold(CoreMethod::humanProfileUpdate);
        h.flip(workspaceSwitch(h, QStringLiteral("w2")));
        QVERIFY(!hint->isVisible());
        h.actions.client().answerHeld(0, ActionHarness::failure("x", "y"));
        h.settle();
        // After the refused flip a state without workspaces brings the hint back, and one with w3
        // hides it again. The hint thus follows both the switches and the stored list.
        installHumanProfiles(h, humanState({{"h1", "Sam", "viewer"}}));
        QVERIFY(hint->isVisible());
        installHumanProfiles(h, humanState({{"h1", "Sam", "viewer", {"w3"}}}));
        QVERIFY(!hint->isVisible());
        QCOMPARE(page->effectiveID(), QStringLiteral("h1"));
    }

    // The counterpart of the credentials test: with no credentials in the state, the caption
    // stands in place of the rows.
    void noCredentialsCaption()
    {
        PageHarness h;
        showWith(h, humanState(twoHumans));
        QVERIFY(shown(h, "noCredentials"));
    }

    // The harness records where the page asks to go, so the comparison also catches a second or a
    // wrong destination.
    void configureMobileAPINavigates()
    {
        PageHarness h;
        showWith(h, humanState(twoHumans));
        h.click(h.find<QPushButton>(QStringLiteral("configureMobileAPI")));
        QCOMPARE(h.navigations, std::vector<AppDestination>{AppDestination::networkMobile});
    }

    // Ana is selected when a state without her arrives. Once the form is loaded again, the
    // selection falls back to the first remaining profile, Sam.
    void aGoneSelectionMovesToTheFirstOrToCreating()
    {
        PageHarness h;
        HumanProfilesView* page = showWith(h, humanState(twoHumans));
        h.pick(page->profilePicker(), QStringLiteral("Ana"));
        installHumanProfiles(h, humanState({twoHumans[0]}));
        // Not reloaded by a state; Cancel from creating runs the load.
        h.click(page->newProfileButton());
        h.click(page->cancelButton());
        QCOMPARE(page->effectiveID(), QStringLiteral("h1"));
        QCOMPARE(page->nameField()->text(), QStringLiteral("Sam"));
    }
};

// The class uses Q_OBJECT inside a .cpp file, so the moc output has to be included here, after the
// class is complete, or its meta-object would be missing at link time.
QUORVEL_QTEST_SUITE(HumanProfilesViewTest)
#include "test_human_profiles_view.moc"
