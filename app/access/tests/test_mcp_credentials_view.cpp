// The MCP credentials page over the real model and a scripted core, built as the app builds it.

#include "app/access/tests/support/AccessState.h"

#include "app/model/tests/support/ActionHarness.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/DisplayHelpers.h"
#include "app/ui/StatusPill.h"
#include "app/ui/tests/support/PageHarness.h"
#include "app/ui/tests/support/Questions.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

using namespace quorvel::app;
using quorvel::app::access::testing::installJSON;
using quorvel::app::access::testing::patchedState;
using quorvel::app::testing::ActionHarness;
using quorvel::app::testing::StateFixture;
using quorvel::app::ui::AppDestination;
using quorvel::app::ui::testing::PageHarness;
using quorvel::core_client::CoreMethod;

namespace {

// One timestamp fills created_at, updated_at and, where present, revoked_at, so the card test can
// pass this same constant to the formatter instead of spelling out a date.
const char* const created = "2026-03-04T05:06:07Z";

// Builds a credential in the JSON shape that serves both the installed state and the create
// replies. The token prefix is derived from the id, so "a1" gives "qv_a1", and
// cardsShowPrefixDateAndStatus rebuilds the same text; change the two together.
boost::json::object credential(const char* id, const char* name, const char* profile, bool revoked)
{
    boost::json::object object{{"id", id},
                               {"name", name},
                               {"access_profile_id", profile},
                               {"allowed_interfaces", boost::json::array{"mcp"}},
                               {"token_prefix", std::string("qv_") + id},
                               {"created_at", created},
                               {"updated_at", created}};
    // An active credential has no revoked_at key at all, rather than a null one, so the presence
    // of the key is the only difference between an active and a revoked fixture.
    if (revoked) {
        object["revoked_at"] = created;
    }
    return object;
}

// "writer" holds an active and a revoked credential, "other" one active, "empty" none.
StateFixture profiles()
{
    StateFixture fixture;
    // Only the profiles are set here. Credentials are patched in by each state, so "empty" has
    // none in credentialsSampleState but owns a revoked one in hidingRevokedSaysWhatIsHidden.
    fixture.profiles = {{"default", {}, {}, {}, {}},
                        {"writer", {}, {}, {}, {}},
                        {"other", {}, {}, {}, {}},
                        {"empty", {}, {}, {}, {}}};
    return fixture;
}

// The state most tests start from. The credential of "other" sits between the two of "writer", so
// a list for "writer" has to skip an entry in the middle and still keep the state's order.
quorvel::core_client::JSONValue credentialsSampleState()
{
    return patchedState(profiles(), [](boost::json::object& state) {
        state["access_credentials"] =
            boost::json::array{credential("a1", "Laptop", "writer", false),
                               credential("o1", "Elsewhere", "other", false),
                               credential("a2", "Old laptop", "writer", true)};
    });
}

// Collects the names a user would see, in the order findChildren walks the widget tree. Callers
// compare against an ordered list, so the order of the cards is checked as well as their content.
QStringList shownCredentials(PageHarness& h)
{
    QStringList names;
    for (QWidget* credentialsCard : h.page()->findChildren<QWidget*>()) {
        // The trailing dot keeps widgets such as credentialName and credentialDetails out of the
        // match. Cards that exist but are hidden are skipped too, which is what lets the filter
        // tests use this helper.
        if (credentialsCard->objectName().startsWith(QStringLiteral("credential.")) &&
            credentialsCard->isVisible()) {
            names.append(
                credentialsCard->findChild<QLabel*>(QStringLiteral("credentialName"))->text());
        }
    }
    return names;
}

QWidget* credentialsCard(PageHarness& h, const QString& id)
{
    // Cards are named after the credential id, not its name: "a1" is found as "credential.a1".
    return h.find<QWidget>(QStringLiteral("credential.") + id);
}

} // namespace

// Each test builds its own PageHarness, installs a state, usually selects a profile, shows the
// page, then acts and reads back widgets, model and the calls sent to the core. Qt Test runs the
// private slots and feeds each slot the rows of the slot with the same name plus "_data". A failed
// QVERIFY or QCOMPARE returns from the slot, so later lines may rely on the earlier checks.
class MCPCredentialsViewTest final : public QObject
{
    Q_OBJECT

private slots:
    // No profile is selected here, unlike in the other tests, so the state holds credentials but
    // the page must show none of them.
    void withoutAProfileOnlyTheSelectCardShowsAndConfigureStillWorks()
    {
        PageHarness h;
        installJSON(h, credentialsSampleState());
        h.show(AppDestination::mcpCredentials);
        QCOMPARE(h.page()->windowTitle(), QStringLiteral("MCP Credentials"));
        QVERIFY(h.findByText(QStringLiteral("Select an agent profile before issuing credentials")));
        // The cards are present but hidden without a profile, so the checks look up the widget and
        // ask for its visibility instead of expecting no widget.
        QVERIFY(!h.find<QWidget>(QStringLiteral("createCard"))->isVisible());
        QVERIFY(!h.find<QWidget>(QStringLiteral("noCredentialsCard"))->isVisible());
        QVERIFY(shownCredentials(h).isEmpty());
        auto* configure = h.find<QPushButton>(QStringLiteral("configureMcpAccess"));
        QVERIFY(configure->isEnabled());
        h.click(configure);
        // Configuring access only navigates; the empty exchange below shows that it sends nothing
        // to the core.
        QCOMPARE(h.navigations, std::vector<AppDestination>{AppDestination::networkMCP});
        QVERIFY(h.actions.exchange().isEmpty());
    }

    void listsFollowTheSelectedProfile_data()
    {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QStringList>("names");
        // Expects a1 then a2: o1 stands between them in the state but belongs to "other".
        QTest::newRow("active and revoked, in state order")
            << "writer" << QStringList{"Laptop", "Old laptop"};
        QTest::newRow("another profile's only") << "other" << QStringList{"Elsewhere"};
        QTest::newRow("none") << "empty" << QStringList{};
    }

    void listsFollowTheSelectedProfile()
    {
        QFETCH(QString, profile);
        QFETCH(QStringList, names);
        PageHarness h;
        installJSON(h, credentialsSampleState());
        // The page is first shown for "writer" and the row's profile is selected afterwards, so
        // the list has to follow a change made while the page is open. In the "writer" row the
        // second selection repeats the first.
        h.selectProfile(QStringLiteral("writer"));
        h.show(AppDestination::mcpCredentials);
        h.selectProfile(profile);
        QCOMPARE(shownCredentials(h), names);
        QVERIFY(h.find<QWidget>(QStringLiteral("createCard"))->isVisible());
        // The card for an empty list must show exactly when no names are expected, and the lookup
        // of its text must agree with it in both directions.
        QCOMPARE(h.find<QWidget>(QStringLiteral("noCredentialsCard"))->isVisible(),
                 names.isEmpty());
        QCOMPARE(h.findByText(QStringLiteral("No MCP credentials for this profile")) != nullptr,
                 names.isEmpty());
    }

    // Hiding revoked credentials never makes a profile read as having none.
    void hidingRevokedSaysWhatIsHidden_data()
    {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<bool>("hide");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("card");
        // The last column names the one empty-list card that must be visible; an empty string
        // means neither may be.
        QTest::newRow("all revoked, hidden")
            << "empty" << true << QStringList{} << "allRevokedCard";
        QTest::newRow("all revoked, shown") << "empty" << false << QStringList{"Gone"} << QString();
        QTest::newRow("some revoked, hidden")
            << "writer" << true << QStringList{"Laptop"} << QString();
        // Here "other" owns no credential, because this test installs its own list without o1.
        // Hiding revoked entries must then still give the plain "none" card.
        QTest::newRow("none at all, hidden")
            << "other" << true << QStringList{} << "noCredentialsCard";
    }

    void hidingRevokedSaysWhatIsHidden()
    {
        QFETCH(QString, profile);
        QFETCH(bool, hide);
        QFETCH(QStringList, names);
        QFETCH(QString, card);
        PageHarness h;
        installJSON(h, patchedState(profiles(), [](boost::json::object& state) {
                        state["access_credentials"] =
                            boost::json::array{credential("a1", "Laptop", "writer", false),
                                               credential("a2", "Old laptop", "writer", true),
                                               credential("e1", "Gone", "empty", true)};
                    }));
        // "writer" has one active and one revoked credential, "empty" has a single revoked one,
        // and "other" has nothing, which covers the partly hidden, wholly hidden and truly empty
        // cases.
        h.selectProfile(QStringLiteral("writer"));
        h.show(AppDestination::mcpCredentials);
        h.selectProfile(profile);
        h.find<QCheckBox>(QStringLiteral("hideRevoked"))->setChecked(hide);
        h.settle();
        QCOMPARE(shownCredentials(h), names);
        for (const QString& empty :
             {QStringLiteral("noCredentialsCard"), QStringLiteral("allRevokedCard")}) {
            // Both cards are checked in each row, so showing the wrong one fails as surely as
            // showing none. With an empty expected name neither comparison is true and both must
            // be hidden.
            QCOMPARE(h.find<QWidget>(empty)->isVisible(), empty == card);
        }
        if (card == QStringLiteral("allRevokedCard")) {
            const QWidget* none =
                h.findByText(QStringLiteral("No MCP credentials for this profile"));
            // The lookup may give no widget or a hidden one; either is fine as long as the user
            // does not read that the profile has no credentials.
            QVERIFY(!none || !none->isVisible());
            // The button is searched for inside the card, so one of the same name elsewhere on the
            // page cannot be picked. Pressing it must clear the checkbox and bring the revoked
            // credential back.
            h.click(
                h.find<QWidget>(card)->findChild<QPushButton*>(QStringLiteral("emptyStateAction")));
            QVERIFY(!h.find<QCheckBox>(QStringLiteral("hideRevoked"))->isChecked());
            QCOMPARE(shownCredentials(h), QStringList{"Gone"});
        }
    }

    void cardsShowPrefixDateAndStatus_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("active");
        // Both ids belong to "writer", so one profile selection shows the card for either row.
        QTest::newRow("active") << "a1" << true;
        QTest::newRow("revoked") << "a2" << false;
    }

    void cardsShowPrefixDateAndStatus()
    {
        QFETCH(QString, id);
        QFETCH(bool, active);
        PageHarness h;
        installJSON(h, credentialsSampleState());
        h.selectProfile(QStringLiteral("writer"));
        h.show(AppDestination::mcpCredentials);
        QWidget* found = credentialsCard(h, id);
        QVERIFY(found);
        // For a1 the text is "qv_a1", an ellipsis, a middle dot and the creation time. The
        // expected time goes through the same formatter, so the test does not pin down the date
        // format.
        QCOMPARE(found->findChild<QLabel*>(QStringLiteral("credentialDetails"))->text(),
                 QStringLiteral("qv_") + id + QStringLiteral("\u2026 \u00b7 created ") +
                     ui::formattedTimestamp(std::string(created)));
        // Each card holds both pills and the revoke button; the status decides by visibility which
        // are seen. The button goes with the active pill, so a revoked credential offers no second
        // revocation.
        QCOMPARE(found->findChild<QWidget*>(QStringLiteral("activePill"))->isVisible(), active);
        QCOMPARE(found->findChild<QWidget*>(QStringLiteral("revokedPill"))->isVisible(), !active);
        QCOMPARE(found->findChild<QPushButton*>(QStringLiteral("revoke"))->isVisible(), active);
    }

    void createIsEnabledOnlyForANameWithText_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("empty") << "" << false;
        // Blanks alone do not count as a name, although blanks around a word are sent unchanged,
        // as the create test shows.
        QTest::newRow("only blanks") << "   " << false;
        QTest::newRow("a word") << "CI" << true;
    }

    void createIsEnabledOnlyForANameWithText()
    {
        QFETCH(QString, typed);
        QFETCH(bool, enabled);
        PageHarness h;
        installJSON(h, credentialsSampleState());
        h.selectProfile(QStringLiteral("writer"));
        h.show(AppDestination::mcpCredentials);
        h.type(h.find<QLineEdit>(QStringLiteral("credentialNameField")), typed);
        QCOMPARE(h.find<QPushButton>(QStringLiteral("createCredential"))->isEnabled(), enabled);
    }

    // The name goes as typed; the field empties when the call returns, also after a failure, and
    // only a created credential reaches the token sheet.
    void createSendsTheNameAsTypedAndAlwaysEmptiesTheField_data()
    {
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("created") << true;
        QTest::newRow("refused") << false;
    }

    void createSendsTheNameAsTypedAndAlwaysEmptiesTheField()
    {
        QFETCH(bool, succeeds);
        PageHarness h;
        installJSON(h, credentialsSampleState());
        h.selectProfile(QStringLiteral("writer"));
        h.show(AppDestination::mcpCredentials);
        // The success reply carries the credential and its token; the refusal carries a code and a
        // message, which the model later joins as "invalid_name: No.".
        const auto reply =
            succeeds ? ActionHarness::Reply(
                           *quorvel::core_client::JSONValue::fromJson(boost::json::object{
                               {"credential", credential("n1", "  CI  ", "writer", false)},
                               {"token", "qv_n1secret"}}))
                     : ActionHarness::failure("invalid_name", "No.");
        // The reply must be scripted before the click, since the click is what sends the call.
        h.actions.script(CoreMethod::credentialCreate, {reply});
        auto* field = h.find<QLineEdit>(QStringLiteral("credentialNameField"));
        h.type(field, QStringLiteral("  CI  "));
        h.click(h.find<QPushButton>(QStringLiteral("createCredential")));
        // The two blanks on each side must survive into the request. A created credential is
        // followed by a reload of the state; a refused one is not, so its exchange has one entry.
        QStringList expected{ActionHarness::expected(
            CoreMethod::credentialCreate, "{\"name\":\"  CI  \",\"accessProfileId\":\"writer\"}")};
        if (succeeds) {
            expected.append(ActionHarness::expected(CoreMethod::coreStateGet, "{}"));
        }
        QCOMPARE(h.actions.exchange(), expected);
        QCOMPARE(field->text(), QString());
        // Emptying the field must also disable the button again, by the same rule as for a name
        // never typed.
        QVERIFY(!h.find<QPushButton>(QStringLiteral("createCredential"))->isEnabled());
        QCOMPARE(h.model().revealedToken().has_value(), succeeds);
        if (succeeds) {
            QCOMPARE(h.model().revealedToken()->title, QStringLiteral("MCP credential"));
        } else {
            QCOMPARE(h.model().errorMessage(), QStringLiteral("invalid_name: No."));
        }
    }

    // Two presses while a credential is issued make one credential and one token sheet; what is
    // typed meanwhile waits, said so, instead of being wiped when the create returns.
    void pressingAndTypingWhileACredentialIsIssuedIsHeld()
    {
        PageHarness h;
        installJSON(h, credentialsSampleState());
        h.selectProfile(QStringLiteral("writer"));
        h.show(AppDestination::mcpCredentials);
        // Holding the call leaves the create unanswered until answerHeld, which gives the test
        // time to press and type while it is pending.
        h.actions.hold(CoreMethod::credentialCreate);
        auto* field = h.find<QLineEdit>(QStringLiteral("credentialNameField"));
        auto* create = h.find<QPushButton>(QStringLiteral("createCredential"));
        auto* note = h.find<QWidget>(QStringLiteral("createCard"))
                         ->findChild<QLabel*>(QStringLiteral("savingNote"));
        QVERIFY(note && !note->isVisible());
        h.type(field, QStringLiteral("CI"));
        h.click(create);
        QVERIFY(note->isVisible());
        // Second press while the first create is still pending, followed by typing and Return, the
        // keyboard way to submit. The field must stay at "CI".
        h.click(create);
        QTest::keyClicks(field, QStringLiteral(" two"));
        QTest::keyClick(field, Qt::Key_Return);
        h.settle();
        QCOMPARE(field->text(), QStringLiteral("CI"));
        // One held call shows that neither the second click nor Return sent another create.
        QCOMPARE(h.actions.client().heldCount(), std::size_t{1});
        h.actions.client().answerHeld(
            0, ActionHarness::Reply(*quorvel::core_client::JSONValue::fromJson(
                   boost::json::object{{"credential", credential("n1", "CI", "writer", false)},
                                       {"token", "qv_n1secret"}})));
        h.settle();
        // The exchange is filtered by method name, so other calls, such as a state reload, do not
        // affect the count.
        QCOMPARE(h.actions.exchange().filter(QStringLiteral("credential.create")).size(), 1);
        QVERIFY(h.model().revealedToken().has_value());
        QVERIFY(!note->isVisible());
        QCOMPARE(field->text(), QString());
        // Once the create has returned the field must accept typing again, starting from empty.
        QTest::keyClicks(field, QStringLiteral("Next"));
        QCOMPARE(field->text(), QStringLiteral("Next"));
    }

    // Revoking cannot be undone, so it asks first, as deleting a task does: Cancel is the
    // default answer and changes nothing.
    void revokeAsksFirstAndTheCardStaysAsRevoked()
    {
        PageHarness h;
        installJSON(h, credentialsSampleState());
        h.selectProfile(QStringLiteral("writer"));
        h.show(AppDestination::mcpCredentials);
        // A QPointer turns null if the card is destroyed, so the comparison after the reload can
        // tell an updated card from a rebuilt one.
        QPointer<QWidget> laptop = credentialsCard(h, QStringLiteral("a1"));
        // Prepared before the revocation because the reload that follows it reads the state, where
        // a1 is now revoked as well.
        h.actions.stateJSON = patchedState(profiles(), [](boost::json::object& state) {
            state["access_credentials"] =
                boost::json::array{credential("a1", "Laptop", "writer", true),
                                   credential("a2", "Old laptop", "writer", true)};
        });
        h.click(laptop->findChild<QPushButton*>(QStringLiteral("revoke")));
        QMessageBox* question = ui::testing::openQuestion(h.window());
        QVERIFY(question);
        // The name stands between U+2068 and U+2069, the Unicode isolate marks, which keep a
        // right-to-left name from reordering the rest of the sentence.
        QCOMPARE(question->text(),
                 QStringLiteral("Revoke the credential \u201C\u2068Laptop\u2069\u201D?"));
        QCOMPARE(question->defaultButton(), question->button(QMessageBox::Cancel));
        // Opening the question sends nothing yet, and after Cancel the exchange is still empty and
        // the revoke button still shown.
        QVERIFY(h.actions.exchange().isEmpty());
        QVERIFY(ui::testing::answer(question, false));
        h.settle();
        QVERIFY(h.actions.exchange().isEmpty());
        QVERIFY(laptop->findChild<QPushButton*>(QStringLiteral("revoke"))->isVisible());

        h.click(laptop->findChild<QPushButton*>(QStringLiteral("revoke")));
        QVERIFY(ui::testing::answer(ui::testing::openQuestion(h.window()), true));
        h.settle();
        // Order matters: the revocation goes first, then the state is fetched again.
        QCOMPARE(h.actions.exchange(),
                 (QStringList{ActionHarness::expected(CoreMethod::credentialRevoke,
                                                      "{\"credentialId\":\"a1\"}"),
                              ActionHarness::expected(CoreMethod::coreStateGet, "{}")}));
        // The card must be the same widget as before, now with its revoked pill shown and its
        // button hidden.
        QCOMPARE(credentialsCard(h, QStringLiteral("a1")), laptop.data());
        QVERIFY(laptop->findChild<QWidget*>(QStringLiteral("revokedPill"))->isVisible());
        QVERIFY(!laptop->findChild<QPushButton*>(QStringLiteral("revoke"))->isVisible());
        QCOMPARE(h.model().statusMessage(), QStringLiteral("MCP credential revoked."));
    }
};

// The class uses Q_OBJECT inside a .cpp file, so the moc include after this line has to stay for
// its meta-object code to be built.
QUORVEL_QTEST_SUITE(MCPCredentialsViewTest)
#include "test_mcp_credentials_view.moc"
