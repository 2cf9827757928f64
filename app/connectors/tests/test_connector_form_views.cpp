// The service forms and the custom API card as the connectors page shows them (built through the
// app's page maker), offscreen over the scripted core: what reaches the fields and when,
// placeholders and enabled states following installs, the resource list after a discovery, the
// default buttons, and the custom card's stale draft, busy state and removal.

#include <QAbstractButton>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "app/connectors/ConnectorBox.h"
#include "app/connectors/ConnectorsView.h"
#include "app/connectors/CustomConnectorView.h"
#include "app/connectors/ResourceSelection.h"
#include "app/connectors/ServiceConnectorViews.h"
#include "app/connectors/tests/support/ConnectorFormFixtures.h"
#include "app/model/AppModel.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/CloseGuard.h"
#include "app/ui/tests/support/PageHarness.h"
#include "app/ui/tests/support/Questions.h"
#include "core_client/records/CoreState.h"

using namespace quorvel::app;
using namespace quorvel::app::connectors;
using quorvel::app::testing::ActionHarness;
using quorvel::app::testing::StateFixture;
using quorvel::core_client::CoreMethod;
using ui::testing::PageHarness;

namespace {

// The connectors page over a state the test can edit. The state is kept in two parts, the
// fixture's records and extra JSON per connector; changes to either reach the app at the next
// install(), which lets a test play the part of another client changing a connector behind an open
// card.
struct PageRig
{
    PageHarness harness;
    StateFixture fixture;
    // JSON object text by connector id, merged into that connector's record when the state is
    // built. Assigning a new text replaces the whole object, so members left out of it are gone
    // after the next install.
    std::map<std::string, std::string> fields;

    // Starts with one profile and three connectors: a Gmail one, a Fastmail one and a declarative
    // HTTP one. Tests address the Gmail connector as connectors[0], so it has to stay first;
    // further connectors are appended before show().
    PageRig()
    {
        fixture.profiles = {{"main", {}, {}, {}, {}}};
        fixture.connectors = {
            {"mail", std::nullopt, "native", "gmail-rest", {}, "Work mail"},
            {"box", std::nullopt, "native", "fastmail-jmap", {}, "Mailbox"},
            {"api", std::nullopt, "declarative_http", "acme-issues", {}, "Issue API"},
        };
        fields = {
            {"mail", R"({"constraints":{"gmail_labels":[{"label_id":"INBOX"}]}})"},
            {"box", R"({"constraints":{"fastmail_mailboxes":[
                          {"account_id":"a1","mailbox_id":"inbox"}]}})"},
            {"api", R"({"requires_secret":true,
                       "declarative_http":{"base_url":"https:\/\/api.example.com",
                           "auth":{"mode":"oauth2","oauth":{"client_id":"c1",
                               "authorization_endpoint":"https:\/\/auth.example.com\/a",
                               "token_endpoint":"https:\/\/auth.example.com\/t",
                               "scopes":["read"],"client_auth":"client_secret_post"}}}})"},
        };
    }

    // Builds the state anew from both parts and settles, so the page has caught up by the time
    // this returns.
    void install()
    {
        harness.actions.stateJSON = connectors::testing::stateWithConnectorFields(fixture, fields);
        harness.actions.installState();
        harness.settle();
    }

    // The state goes in before the profile is selected, because "main" comes from that state. The
    // result is null if the page shown is not a ConnectorsView.
    ConnectorsView* show()
    {
        install();
        harness.selectProfile(QStringLiteral("main"));
        return dynamic_cast<ConnectorsView*>(harness.show(ui::AppDestination::connectors));
    }

    ConnectorsView* page() const { return dynamic_cast<ConnectorsView*>(harness.page()); }

    // Finds a card by connector id and opens it, since the fields are filled on opening. The cast
    // makes the result null for a card of another type, so a plain check of the pointer also
    // checks the kind. Needs show() to have run. Calling it on a card that is already open must
    // not disturb typed text, which the tests rely on.
    template <typename T> T* card(const char* id) const
    {
        auto* found = dynamic_cast<T*>(page()->card(QString::fromLatin1(id)));
        if (found) {
            found->box()->setExpanded(true);
        }
        return found;
    }

    QStringList sent() const { return connectors::testing::sentRequests(harness.actions); }
};

// Passes a null parent through as null, so a failed card lookup does not crash here; the caller
// still has to check the result before using it.
template <typename T> T* child(QWidget* within, const char* name)
{
    return within ? within->findChild<T*>(QString::fromLatin1(name)) : nullptr;
}

} // namespace

class TestConnectorFormViews final : public QObject
{
    Q_OBJECT

private slots:
    void eachKindGetsItsCard()
    {
        PageRig rig;
        // Added before show(), so the page's first listing already includes them. Neither has
        // extra JSON, which also covers cards with nothing but a basic record.
        rig.fixture.connectors.push_back(
            {"issues", std::nullopt, "native", "linear-graphql", {}, "Issues"});
        rig.fixture.connectors.push_back(
            {"chat", std::nullopt, "native", "slack-web-api", {}, "Chat"});
        rig.show();
        QVERIFY(rig.card<GmailConnectorView>("mail"));
        QVERIFY(rig.card<FastmailConnectorView>("box"));
        QVERIFY(rig.card<LinearConnectorView>("issues"));
        QVERIFY(rig.card<SlackConnectorView>("chat"));
        QVERIFY(rig.card<CustomConnectorView>("api"));
        auto* slack = rig.card<SlackConnectorView>("chat");
        QCOMPARE(slack->box()->values().subtitle,
                 QString("Web API access with OAuth and conversation constraints"));
        // Slack's form has no client secret, so neither the field nor its clear button may exist,
        // not even hidden: findChild would find a hidden one.
        QVERIFY(!child<QLineEdit>(slack, "oauthClientSecret"));
        QVERIFY(!child<QPushButton>(slack, "clearOAuthSecret"));
    }

    void savedSettingsReachTheFieldsWhenTheCardComesOnScreen()
    {
        PageRig rig;
        rig.show();
        auto* gmail = rig.card<GmailConnectorView>("mail");
        QVERIFY(gmail);
        auto* name = child<QLineEdit>(gmail, "connectionName");
        auto* labels = child<QLineEdit>(gmail, "labelIDs");
        QCOMPARE(name->text(), QString("Work mail"));
        QCOMPARE(labels->text(), QString("INBOX"));

        rig.harness.type(name, "Typed name");
        rig.harness.type(labels, "INBOX, SENT");
        // Installs never overwrite typed text, however the saved connector changed.
        rig.fixture.connectors[0].name = "Renamed";
        rig.install();
        // The same pointer means the install updated the card in place. A rebuilt card would lose
        // the typed text and leave name and labels pointing into the old one.
        QCOMPARE(rig.card<GmailConnectorView>("mail"), gmail);
        QCOMPARE(name->text(), QString("Typed name"));
        QCOMPARE(labels->text(), QString("INBOX, SENT"));
        // The title follows the saved name while the field keeps the typed one: the two are
        // updated separately.
        QCOMPARE(gmail->box()->values().title, QString("Renamed"));
        // Nor does a spontaneous show (the window restored).
        rig.harness.window()->hide();
        rig.harness.window()->show();
        rig.harness.settle();
        QCOMPARE(name->text(), QString("Typed name"));

        // Listed again after a category switch: a new card with the saved settings.
        rig.page()->setCategory(ConnectorCategory::folders);
        // Leaving the category drops the card, and coming back builds another. The earlier
        // pointers belong to the old card, so the card and its fields are looked up again below.
        rig.page()->setCategory(ConnectorCategory::online);
        rig.harness.settle();
        auto* again = rig.card<GmailConnectorView>("mail");
        QVERIFY(again);
        QCOMPARE(child<QLineEdit>(again, "connectionName")->text(), QString("Renamed"));
        QCOMPARE(child<QLineEdit>(again, "labelIDs")->text(), QString("INBOX"));
    }

    // Each opening of the card copies what is saved now: a Save after it never sends back an old
    // name or selection another client has changed meanwhile.
    void openingTheCardAgainTakesTheSavedSettings()
    {
        PageRig rig;
        rig.show();
        auto* gmail = rig.card<GmailConnectorView>("mail");
        auto* name = child<QLineEdit>(gmail, "connectionName");
        auto* labels = child<QLineEdit>(gmail, "labelIDs");
        // Collapsed before the change, so the install arrives while the card is closed.
        gmail->box()->setExpanded(false);
        rig.fixture.connectors[0].name = "Renamed";
        rig.fields["mail"] = R"({"constraints":{"gmail_labels":[{"label_id":"SENT"}]}})";
        rig.install();
        // The install alone does not refill a closed card; the old name stays until the card is
        // opened.
        QCOMPARE(name->text(), QString("Work mail"));
        gmail->box()->setExpanded(true);
        rig.harness.settle();
        QCOMPARE(name->text(), QString("Renamed"));
        QCOMPARE(labels->text(), QString("SENT"));
        // The form behind the fields must match what they show, since a Save is built from the
        // form.
        QCOMPARE(gmail->form().displayName(), QString("Renamed"));
    }

    void placeholdersAndEnabledStatesFollowInstalls()
    {
        PageRig rig;
        rig.show();
        auto* gmail = rig.card<GmailConnectorView>("mail");
        auto* secret = child<QLineEdit>(gmail, "oauthClientSecret");
        auto* clearSecret = child<QPushButton>(gmail, "clearOAuthSecret");
        auto* clearApp = child<QPushButton>(gmail, "clearOAuthApp");
        QCOMPARE(secret->placeholderText(), QString("Client secret"));
        QCOMPARE(secret->echoMode(), QLineEdit::Password);
        QCOMPARE(child<QLineEdit>(gmail, "accessToken")->echoMode(), QLineEdit::Password);
        // Nothing is saved yet, so there is nothing to clear.
        QVERIFY(!clearSecret->isEnabled());
        QVERIFY(!clearApp->isEnabled());
        auto* box = rig.card<FastmailConnectorView>("box");
        QCOMPARE(child<QLineEdit>(box, "apiToken")->placeholderText(), QString("API token"));

        // A client id and secret are saved but the redirect URI is missing, so the app is not
        // fully configured. Both clear buttons must be enabled all the same: they depend on
        // something being saved, not on the setup being complete.
        rig.fields["mail"] = R"({"oauth_app":{"client_id":"cid"},
            "oauth_app_status":{"provider":"gmail","connector_id":"mail",
                "client_secret_configured":true,"client_secret_missing":false,
                "configured":false,"missing_fields":["redirectUri"]}})";
        rig.fields["box"] = R"({"has_secret":true})";
        rig.install();
        QCOMPARE(secret->placeholderText(), QString("Replace saved secret (optional)"));
        QVERIFY(clearSecret->isEnabled());
        QVERIFY(clearApp->isEnabled());
        QCOMPARE(child<QLineEdit>(box, "apiToken")->placeholderText(),
                 QString("Replace API token (optional)"));
        // The client id is not copied in by the install.
        QCOMPARE(child<QLineEdit>(gmail, "oauthClientID")->text(), QString());
        // The two clear buttons were checked above; the others must not be switched off by the
        // install. The button's text is the failure message, so a failing run names the culprit.
        for (auto* button : gmail->findChildren<QPushButton*>()) {
            if (button != clearSecret && button != clearApp) {
                QVERIFY2(button->isEnabled(), qPrintable(button->text()));
            }
        }
    }

    void resourceListAfterDiscovery()
    {
        PageRig rig;
        rig.show();
        auto* fastmail = rig.card<FastmailConnectorView>("box");
        auto* selection = child<ResourceSelection>(fastmail, "resourceSelection");
        QVERIFY(selection);
        // isHidden() asks about the widget's own flag, so the answer does not depend on whether
        // the card around it is on screen.
        QVERIFY(selection->isHidden());
        // Two mailboxes come back, one of which, a1 with inbox, is already granted in the saved
        // settings.
        rig.harness.actions.script(
            CoreMethod::connectorDiscoverFastmailMailboxes,
            {ActionHarness::json(R"([{"account_id":"a1","id":"inbox","name":"Inbox","path":"Inbox"},
                                     {"account_id":"a1","id":"sent","name":"Sent","path":"Sent"}])")});
        rig.harness.click(child<QPushButton>(fastmail, "discoverResources"));
        QVERIFY(!selection->isHidden());
        QCOMPARE(selection->model().rowCount(), 2);
        // Entries are keyed as account id, colon, mailbox id. The saved grant of a1 and inbox
        // becomes "a1:inbox" and starts out selected, while "a1:sent" does not.
        QCOMPARE(selection->model().selected(), QSet<QString>{"a1:inbox"});
        // Switching one on in the list reaches the save.
        selection->model().setData(selection->model().index(1), Qt::Checked, Qt::CheckStateRole);
        rig.harness.click(child<QPushButton>(fastmail, "saveConnector"));
        // Request 0 was the discovery, so mid(1, 1) picks the save alone and leaves out whatever
        // follows it. Both mailboxes must be in it: the one granted before and the one just
        // switched on.
        QCOMPARE(rig.sent().mid(1, 1),
                 QStringList{ActionHarness::expected(CoreMethod::connectorConfigureFastmail,
                                                     R"({"connectorId":"box","name":"Mailbox",
                         "mailboxGrants":[{"account_id":"a1","mailbox_id":"inbox"},
                                          {"account_id":"a1","mailbox_id":"sent"}]})")});

        // A failed discovery hides the list again.
        rig.harness.actions.script(
            CoreMethod::connectorDiscoverFastmailMailboxes,
            {ActionHarness::failure("core_outside_service_unreachable", "Not here.")});
        rig.harness.click(child<QPushButton>(fastmail, "discoverResources"));
        // The list from the earlier discovery must not stay up after the failure, even though its
        // entries were valid.
        QVERIFY(selection->isHidden());
    }

    void returnPressesTheDefaultButtonAndTheTokenEmpties()
    {
        PageRig rig;
        rig.show();
        auto* gmail = rig.card<GmailConnectorView>("mail");
        auto* token = child<QLineEdit>(gmail, "accessToken");
        rig.harness.type(token, "tok");
        // Return is pressed in the redirect field, not in the token field, to show that it
        // triggers the card's default button from elsewhere in the form.
        QTest::keyClick(child<QLineEdit>(gmail, "redirectURI"), Qt::Key_Return);
        rig.harness.settle();
        // The default button is the connector save: it sends the settings and then grants the
        // connector to the selected profile "main". The order matters in the comparison, and no
        // OAuth request may appear although an OAuth field had the focus.
        QCOMPARE(rig.sent(),
                 (QStringList{ActionHarness::expected(CoreMethod::connectorConfigureGmail,
                                                      R"({"connectorId":"mail","name":"Work mail",
                                                          "accessToken":"tok",
                                                          "labelGrants":[{"label_id":"INBOX"}]})"),
                              ActionHarness::expected(CoreMethod::profileGrantConnector,
                                                      R"({"profileId":"main",
                                                          "connectorId":"mail"})")}));
        // A token is emptied once it has been sent, so it does not linger on screen or go out
        // again with the next save.
        QCOMPARE(token->text(), QString());
    }

    // Each row types some fields, presses one save button and states whether typed text is left
    // over afterwards. Field names and texts alternate in one list, so a row with two fields has
    // four entries.
    void eachSaveTakesWhatItSendsAndNothingElse_data()
    {
        QTest::addColumn<QByteArray>("card");
        QTest::addColumn<QStringList>("typed"); // field name, then text, in turn
        QTest::addColumn<QByteArray>("button");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<bool>("stillTyped");
        // The connection name is part of this set on purpose: saving the OAuth settings sends it
        // too, so after a successful save nothing here counts as typed.
        const QStringList oauth{"connectionName", "Team chat",
                                "oauthClientID",  "cid",
                                "redirectURI",    "http://127.0.0.1:8/cb"};
        QTest::newRow("slack: Save OAuth settings")
            << QByteArray("chat") << oauth << QByteArray("saveOAuthSettings") << false << false;
        // Same input as the row above, but the core says no, so the text has to count as unsaved
        // still.
        QTest::newRow("slack: Save OAuth settings refused")
            << QByteArray("chat") << oauth << QByteArray("saveOAuthSettings") << true << true;
        // The OAuth save does not send the access token, so that one field keeps the card's
        // changes alive.
        QTest::newRow("slack: Save OAuth settings leaves the token typed")
            << QByteArray("chat") << (oauth + QStringList{"accessToken", "tok"})
            << QByteArray("saveOAuthSettings") << false << true;
        QTest::newRow("gmail: Save OAuth settings leaves the token typed")
            << QByteArray("mail") << QStringList{"oauthClientID", "cid", "accessToken", "tok"}
            << QByteArray("saveOAuthSettings") << false << true;
        QTest::newRow("gmail: Save OAuth settings with its secret")
            << QByteArray("mail") << QStringList{"oauthClientID", "cid", "oauthClientSecret", "s"}
            << QByteArray("saveOAuthSettings") << false << false;
        QTest::newRow("slack: Save connector")
            << QByteArray("chat")
            << QStringList{"connectionName", "Team chat", "channelIDs", "C1", "accessToken", "tok"}
            << QByteArray("saveConnector") << false << false;
        // The reverse case: the connector save does not send the client id, so it remains typed.
        QTest::newRow("slack: Save connector leaves the OAuth settings typed")
            << QByteArray("chat") << QStringList{"oauthClientID", "cid"}
            << QByteArray("saveConnector") << false << true;
    }

    // Leaving the page or quitting asks over typed text until a save has sent it: a save counts
    // only what it sends, and only once the core took it.
    void eachSaveTakesWhatItSendsAndNothingElse()
    {
        QFETCH(QByteArray, card);
        QFETCH(QStringList, typed);
        QFETCH(QByteArray, button);
        QFETCH(bool, refused);
        QFETCH(bool, stillTyped);
        PageRig rig;
        rig.fixture.connectors.push_back(
            {"chat", std::nullopt, "native", "slack-web-api", {}, "Chat"});
        rig.show();
        // One branch needs the cast because pointers to two different card classes have no common
        // type for the conditional operator to pick.
        QWidget* view = card == "chat" ? static_cast<QWidget*>(rig.card<SlackConnectorView>("chat"))
                                       : rig.card<GmailConnectorView>("mail");
        QVERIFY(view);
        // Opening the card fills its fields from the saved settings, and that must not count as
        // typing. Without this check, a card that reported changes from the start would pass the
        // rows that expect typed text to remain.
        QCOMPARE(ui::CloseGuard::lossOnQuit(rig.harness.window()), ui::CloseGuard::Loss::nothing);
        // Steps through name and text in pairs: six entries give index 0, 2 and 4. The bound of
        // index + 1 keeps the read of the text inside the list.
        for (qsizetype index = 0; index + 1 < typed.size(); index += 2) {
            auto* field = child<QLineEdit>(view, qPrintable(typed[index]));
            // A wrong field name in a row fails here with that name, before the null pointer is
            // used.
            QVERIFY2(field, qPrintable(typed[index]));
            rig.harness.type(field, typed[index + 1]);
        }
        QCOMPARE(ui::CloseGuard::lossOnQuit(rig.harness.window()),
                 ui::CloseGuard::Loss::typedChanges);
        if (refused) {
            // Both OAuth methods are set to fail, so the refusal holds for whichever card the row
            // uses; the other script simply goes unused.
            for (const CoreMethod method :
                 {CoreMethod::connectorSetSlackOAuthApp, CoreMethod::connectorSetGmailOAuthApp}) {
                rig.harness.actions.script(method,
                                           {ActionHarness::failure("core_invalid_params", "No.")});
            }
        }
        rig.harness.click(child<QPushButton>(view, button.constData()));
        rig.harness.settle();
        // Checks that the refusal really reached the model, so a row that expects text to remain
        // cannot pass because the button did nothing.
        QCOMPARE(rig.harness.model().errorMessage().isNull(), !refused);
        QCOMPARE(ui::CloseGuard::lossOnQuit(rig.harness.window()),
                 stillTyped ? ui::CloseGuard::Loss::typedChanges : ui::CloseGuard::Loss::nothing);
    }

    void customCardStaleDraft()
    {
        PageRig rig;
        rig.show();
        auto* card = rig.card<CustomConnectorView>("api");
        QVERIFY(card);
        auto* credential = child<QLineEdit>(card, "credential");
        auto* save = child<QPushButton>(card, "saveCredential");
        auto* stale = child<QWidget>(card, "staleDraft");
        QCOMPARE(credential->echoMode(), QLineEdit::Password);
        QCOMPARE(save->text(), QString("Save credential"));
        // An empty credential cannot be saved, so the button waits for text.
        QVERIFY(!save->isEnabled());
        QVERIFY(stale->isHidden());
        rig.harness.type(credential, "secret");
        QVERIFY(save->isEnabled());

        // The connector moves on: the draft is stale.
        rig.fields["api"].insert(1, R"("updated_at":"2026-03-01T00:00:00Z",)");
        // The new member went in at position 1, just after the opening brace, and its trailing
        // comma joins it to the members already there. The newer time marks the connector as
        // changed since the draft was begun.
        rig.install();
        QVERIFY(!stale->isHidden());
        QVERIFY(!save->isEnabled());
        // The stale draft blocks Save but is not thrown away; the text stays until the user
        // discards it.
        QCOMPARE(credential->text(), QString("secret"));
        rig.harness.click(child<QPushButton>(card, "discardCredentialDraft"));
        QVERIFY(stale->isHidden());
        QCOMPARE(credential->text(), QString());
        rig.harness.type(credential, "fresh");
        // After the discard, a new draft starts from the connector as it is now, so it is not
        // stale and can be saved.
        QVERIFY(save->isEnabled());

        // Sign-in holds the lock: "Sign in…" and Save wait, "Cancel sign-in" does not.
        rig.harness.actions.hold(CoreMethod::connectorConnectDeclarativeOAuth);
        // The sign-in call is held unanswered, which keeps the card busy for as long as the checks
        // below need.
        auto* signIn = child<QPushButton>(card, "signIn");
        rig.harness.click(signIn);
        QVERIFY(!signIn->isEnabled());
        QVERIFY(!save->isEnabled());
        QVERIFY(child<QPushButton>(card, "cancelSignIn")->isEnabled());
        // A null answer completes the sign-in successfully and releases the lock. The credential
        // "fresh" is still typed, so Save can be pressed next.
        rig.harness.actions.client().answerHeld(0, quorvel::core_client::JSONValue(nullptr));
        rig.harness.settle();
        QVERIFY(signIn->isEnabled());

        rig.harness.click(save);
        // The sign-in request came earlier, so only the last entry is compared.
        QCOMPARE(rig.sent().back(),
                 ActionHarness::expected(CoreMethod::connectorSetDeclarativeCredential,
                                         R"({"connectorId":"api","credential":"fresh"})"));
        QCOMPARE(credential->text(), QString());
    }

    void customCardRemovalAsksFirst()
    {
        PageRig rig;
        // Replaces the whole object, so requires_secret is gone while has_secret is set: the
        // connector holds a credential it does not need. The card then offers removal in place of
        // the save button.
        rig.fields["api"] = R"({"has_secret":true})";
        rig.show();
        auto* card = rig.card<CustomConnectorView>("api");
        QVERIFY(!child<QPushButton>(card, "saveCredential")->isVisible());
        QVERIFY(child<QWidget>(card, "unusedCredential")->isVisible());
        rig.harness.click(child<QPushButton>(card, "removeCredential"));
        // The question is open as soon as the click returns, without blocking the test, so it can
        // be looked up under the window and answered from here.
        auto* box = rig.harness.window()->findChild<QMessageBox*>();
        QVERIFY(box);
        QCOMPARE(box->text(), QString("Remove saved credential?"));
        QCOMPARE(box->informativeText(),
                 QString("API calls through Issue API will stop working until another credential "
                         "is saved."));
        QAbstractButton* remove = ui::testing::goAheadButton(box);
        QVERIFY(remove);
        QCOMPARE(remove->text(), QStringLiteral("Remove"));
        rig.harness.click(remove);
        // The whole list is compared: one confirmed removal sends exactly one request, and putting
        // the question sends none of its own.
        QCOMPARE(rig.sent(),
                 QStringList{ActionHarness::expected(
                     CoreMethod::connectorClearDeclarativeCredential, R"({"connectorId":"api"})")});
    }
};

QUORVEL_QTEST_SUITE(TestConnectorFormViews)
#include "test_connector_form_views.moc"
