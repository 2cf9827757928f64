/*
 * Drives a ServiceConnectorForm through saving, discovery, refresh and OAuth actions against a
 * scripted core, then checks the requests sent, the field contents and the reported errors.
 * FormRig installs a state with one connector and builds the form on the harness model. A test
 * scripts failures or replies first, fills the fields, calls one form action and settles the
 * harness before it compares anything, since replies arrive after the call returns. Slots with a
 * matching _data function run once per row, and the expected request lines in those rows fix both
 * the JSON and the order of calls.
 */
#include "app/connectors/ServiceConnectorForm.h"

#include <QTest>

#include "app/connectors/tests/support/ConnectorFormFixtures.h"
#include "app/model/AppModel.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/tests/support/PageHarness.h"
#include "core_client/records/CoreState.h"

using namespace quorvel::app;
using namespace quorvel::app::connectors;
using quorvel::app::testing::ActionHarness;
using quorvel::app::testing::StateFixture;
using quorvel::core_client::CoreMethod;
using ui::testing::PageHarness;

namespace {

// Gives the id stored in the fixture connector. The switch has no default, so a compiler can warn
// when a kind is added without a case; a value outside the cases ends in a null QString.
QString formManifest(ServiceFormKind kind)
{
    switch (kind) {
    case ServiceFormKind::fastmail:
        return QStringLiteral("fastmail-jmap");
    case ServiceFormKind::linear:
        return QStringLiteral("linear-graphql");
    case ServiceFormKind::gmail:
        return QStringLiteral("gmail-rest");
    case ServiceFormKind::slack:
        return QStringLiteral("slack-web-api");
    }
    return {};
}

// The default branch serves both Fastmail and Linear, but the Linear rows below don't run
// discovery. A new kind with its own discovery call needs a case here, or its reply is scripted
// for the Fastmail method and the form's request misses it.
CoreMethod discoveryMethod(ServiceFormKind kind)
{
    switch (kind) {
    case ServiceFormKind::gmail:
        return CoreMethod::connectorDiscoverGmailLabels;
    case ServiceFormKind::slack:
        return CoreMethod::connectorDiscoverSlackConversations;
    default:
        return CoreMethod::connectorDiscoverFastmailMailboxes;
    }
}

// One saved connector "svc" of the kind, with `fields` merged in, and the profile "main".
struct FormRig
{
    // Declared before the form because the form is given a pointer to the harness model. Members
    // are destroyed in reverse order, so the form goes first and the model outlives it.
    PageHarness harness;
    std::unique_ptr<ServiceConnectorForm> form;

    // The steps depend on each other: the state is built, then installed, then the profile is
    // selected, and only then can connector() read the record that the form is built on.
    FormRig(ServiceFormKind kind, const std::string& fields, bool selectProfile = true)
    {
        StateFixture fixture;
        fixture.profiles = {{"main", {}, {}, {}, {}}};
        fixture.connectors = {
            {"svc", std::nullopt, "native", formManifest(kind).toStdString(), {}, "Saved name"}};
        // The merge is handed a JSON object in every case, so an empty string from a test row is
        // turned into "{}", meaning no extra fields on "svc".
        harness.actions.stateJSON = connectors::testing::stateWithConnectorFields(
            fixture, {{"svc", fields.empty() ? std::string("{}") : fields}});
        harness.actions.installState();
        // An empty id stands for no selected profile, the case in which the form must send no
        // grant.
        harness.selectProfile(selectProfile ? QStringLiteral("main") : QString());
        form = std::make_unique<ServiceConnectorForm>(&harness.model(), kind, connector());
        // Fills the fields from the saved record, so a test that sets no name still saves under
        // "Saved name".
        form->refreshFromConnector();
    }

    // Reads the model's state anew on each call and returns the first connector by value. It needs
    // an installed state with at least one connector, since front() on an empty list is undefined.
    quorvel::core_client::Connector connector() const
    {
        return harness.actions.model->state()->connectors.front();
    }

    // Runs a whole discovery: the reply is scripted before the call and the harness settled after
    // it, so resources() is filled on return. The kind must be the one the form was built with.
    // The discovery request stays in sent(), and callers must allow for it.
    void discover(ServiceFormKind kind, const char* reply)
    {
        harness.actions.script(discoveryMethod(kind), {ActionHarness::json(reply)});
        form->discover();
        harness.settle();
    }

    // Tests compare this list as a whole or by position, so the order of requests counts as much
    // as their content.
    QStringList sent() const { return connectors::testing::sentRequests(harness.actions); }
};

// The second mailbox has no account_name, which makes the form fall back to the account id in its
// label. Both ids are joined with the account, giving "a1:inbox" and "a1:sent".
const char* const fastmailDiscovery =
    R"([{"account_id":"a1","account_name":"Work","id":"inbox","name":"Inbox","path":"Inbox"},
        {"account_id":"a1","id":"sent","name":"Sent","path":"Sent"}])";
// INBOX comes before IMPORTANT here although it sorts after it, so a save that sends the labels
// sorted can be told apart from one that follows discovery.
const char* const gmailDiscovery =
    R"([{"id":"INBOX","name":"Inbox"},{"id":"IMPORTANT","name":"Important"}])";
// C2 has no name, so its label has to come from its id.
const char* const slackDiscovery = R"([{"id":"C1","name":"general"},{"id":"C2"}])";

// Must stay in step with discoveryMethod: both map the same kinds to the same service, so that the
// scripted method and the reply's shape agree.
const char* discoveryFor(ServiceFormKind kind)
{
    switch (kind) {
    case ServiceFormKind::gmail:
        return gmailDiscovery;
    case ServiceFormKind::slack:
        return slackDiscovery;
    default:
        return fastmailDiscovery;
    }
}

// The request expected after a successful configure or sign-in when a profile is selected. Its ids
// are the "main" and "svc" that FormRig puts in the fixture.
QString grantLine()
{
    return ActionHarness::expected(CoreMethod::profileGrantConnector,
                                   R"({"profileId":"main","connectorId":"svc"})");
}

} // namespace

// Lets the enum be stored in a QVariant, which the test data columns rely on. The macro has to
// stand outside any namespace and before the first addColumn or QFETCH that uses the type.
Q_DECLARE_METATYPE(quorvel::app::connectors::ServiceFormKind)

class TestServiceConnectorForm final : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before saveSequence and runs that slot once per row. Values are streamed
    // by position, so a new column must be added at the same place in each row and fetched under
    // the same name.
    void saveSequence_data()
    {
        QTest::addColumn<ServiceFormKind>("kind");
        QTest::addColumn<QString>("fields");      // merged into the saved connector
        QTest::addColumn<bool>("discover");       // discover before typing
        QTest::addColumn<QStringList>("select");  // replaces the selection when not empty...
        QTest::addColumn<bool>("clearSelection"); // ...or empties it
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("typedIDs");
        QTest::addColumn<bool>("profile");
        QTest::addColumn<bool>("grantFails");
        QTest::addColumn<QStringList>("expected"); // without the discovery and state re-reads
        QTest::addColumn<QString>("tokenAfter");

        const auto configure = [](CoreMethod method, const char* params) {
            return ActionHarness::expected(method, params);
        };
        // The saved inbox grant is selected by the refresh, yet without a discovery the
        // mailboxGrants key is left out altogether, which is different from sending an empty list.
        // The name goes out trimmed as "Work mail", while the field keeps its blanks.
        QTest::newRow("fastmail without discovery sends no grants")
            << ServiceFormKind::fastmail
            << R"({"constraints":{"fastmail_mailboxes":[{"account_id":"a1","mailbox_id":"inbox"}]}})"
            << false << QStringList() << false << "  Work mail "
            << "tok"
            << "" << true << false
            << QStringList{configure(
                               CoreMethod::connectorConfigureFastmail,
                               R"({"connectorId":"svc","name":"Work mail","apiToken":"tok"})"),
                           grantLine()}
            << "";
        // Here a discovery has run, so the key is sent even with nothing selected. clearSelection
        // is needed because an empty select column by itself means that the selection stays as it
        // is. The blank token leaves apiToken out.
        QTest::newRow("fastmail with every mailbox off sends an empty list")
            << ServiceFormKind::fastmail << "" << true << QStringList() << true << "Mail"
            << ""
            << "" << true << false
            << QStringList{configure(CoreMethod::connectorConfigureFastmail,
                                     R"({"connectorId":"svc","name":"Mail","mailboxGrants":[]})"),
                           grantLine()}
            << "";
        // The refresh selects a1:gone and a1:sent, and discovery lists a1:inbox and a1:sent. Just
        // the overlap, a1:sent, is granted; Gmail and Slack treat such leftover ids differently in
        // rows below.
        QTest::newRow("fastmail drops a saved grant not rediscovered")
            << ServiceFormKind::fastmail
            << R"({"constraints":{"fastmail_mailboxes":[{"account_id":"a1","mailbox_id":"gone"},
                                                        {"account_id":"a1","mailbox_id":"sent"}]}})"
            << true << QStringList() << false << "Mail"
            << ""
            << "" << true << false
            << QStringList{configure(CoreMethod::connectorConfigureFastmail,
                                     R"({"connectorId":"svc","name":"Mail",
                                   "mailboxGrants":[{"account_id":"a1","mailbox_id":"sent"}]})"),
                           grantLine()}
            << "";
        // The selection is a set and has no order of its own, so the order of the select column
        // means nothing and the grants follow the discovered list.
        QTest::newRow("fastmail grants in discovered order")
            << ServiceFormKind::fastmail << "" << true << QStringList{"a1:sent", "a1:inbox"}
            << false << "Mail"
            << ""
            << "" << true << false
            << QStringList{configure(CoreMethod::connectorConfigureFastmail,
                                     R"({"connectorId":"svc","name":"Mail",
                                   "mailboxGrants":[{"account_id":"a1","mailbox_id":"inbox"},
                                                    {"account_id":"a1","mailbox_id":"sent"}]})"),
                           grantLine()}
            << "";
        // Text made of blanks and tabs counts as empty after trimming, so both keys disappear and
        // the request carries just the connector id. The successful save still empties the token
        // field, blanks included.
        QTest::newRow("linear blank name and token are left out")
            << ServiceFormKind::linear << R"({"has_secret":true})" << false << QStringList()
            << false << "   "
            << " \t "
            << "" << true << false
            << QStringList{configure(CoreMethod::connectorConfigureLinear,
                                     R"({"connectorId":"svc"})"),
                           grantLine()}
            << "";
        // With no profile the configure request ends the sequence, and its success is enough to
        // empty the token.
        QTest::newRow("no profile: no grant, token emptied")
            << ServiceFormKind::linear << "" << false << QStringList() << false << "Issues"
            << "tok"
            << "" << false << false
            << QStringList{configure(CoreMethod::connectorConfigureLinear,
                                     R"({"connectorId":"svc","name":"Issues","apiToken":"tok"})")}
            << "";
        // The configure request has already gone through when the grant is refused. The token is
        // kept all the same, because it is emptied once the whole sequence has succeeded, not
        // after its first step.
        QTest::newRow("failed grant keeps the token")
            << ServiceFormKind::linear << "" << false << QStringList() << false << "Issues"
            << "tok"
            << "" << true << true
            << QStringList{configure(CoreMethod::connectorConfigureLinear,
                                     R"({"connectorId":"svc","name":"Issues","apiToken":"tok"})"),
                           grantLine()}
            << "tok";
        // The text holds the pieces "INBOX", "" and " IMPORTANT  ". The empty one is dropped and
        // the last one trimmed, which leaves two grants. Gmail receives the token as accessToken,
        // where Fastmail and Linear use apiToken.
        QTest::newRow("gmail typed ids: empty piece and trailing blanks")
            << ServiceFormKind::gmail << "" << false << QStringList() << false << "Mail"
            << "tok"
            << "INBOX,, IMPORTANT  " << true << false
            << QStringList{configure(CoreMethod::connectorConfigureGmail,
                                     R"({"connectorId":"svc","name":"Mail","accessToken":"tok",
                                         "labelGrants":[{"label_id":"INBOX"},
                                                        {"label_id":"IMPORTANT"}]})"),
                           grantLine()}
            << "";
        // Unlike Fastmail without discovery, Gmail sends labelGrants as [] when no ids are typed,
        // so the key is present in each Gmail save tested here.
        QTest::newRow("gmail without ids sends an empty list")
            << ServiceFormKind::gmail << "" << false << QStringList() << false << "Mail"
            << ""
            << "" << true << false
            << QStringList{configure(CoreMethod::connectorConfigureGmail,
                                     R"({"connectorId":"svc","name":"Mail","labelGrants":[]})"),
                           grantLine()}
            << "";
        // Once labels are discovered, the typed text no longer counts. Label_9 is sent although
        // discovery doesn't list it, because it is selected and saved. The result is sorted by id,
        // IMPORTANT before INBOX, not in discovered order.
        QTest::newRow("gmail after discovery sends the selection with saved ids")
            << ServiceFormKind::gmail
            << R"({"constraints":{"gmail_labels":[{"label_id":"Label_9"},{"label_id":"INBOX"}]}})"
            << true << QStringList{"INBOX", "IMPORTANT", "Label_9"} << false << "Mail"
            << ""
            << "TYPED, IGNORED" << true << false
            << QStringList{configure(CoreMethod::connectorConfigureGmail,
                                     R"({"connectorId":"svc","name":"Mail",
                                         "labelGrants":[{"label_id":"IMPORTANT"},
                                                        {"label_id":"INBOX"},
                                                        {"label_id":"Label_9"}]})"),
                           grantLine()}
            << "";
        // With no discovery the ids come from the text field, in the order typed, and each is
        // wrapped as a channel_id.
        QTest::newRow("slack typed ids")
            << ServiceFormKind::slack << "" << false << QStringList() << false << "Chat"
            << ""
            << "C0123, C0456" << true << false
            << QStringList{configure(CoreMethod::connectorConfigureSlack,
                                     R"({"connectorId":"svc","name":"Chat",
                                         "channelGrants":[{"channel_id":"C0123"},
                                                          {"channel_id":"C0456"}]})"),
                           grantLine()}
            << "";
        // The refresh selects C9, and it survives a discovery that lists C1 and C2. The grant is
        // rebuilt from the channel id alone, so T1 is not part of the request.
        QTest::newRow("slack resends a saved channel, never its team")
            << ServiceFormKind::slack
            << R"({"constraints":{"slack_channels":[{"team_id":"T1","channel_id":"C9"}]}})" << true
            << QStringList() << false << "Chat"
            << "tok"
            << "" << true << false
            << QStringList{configure(CoreMethod::connectorConfigureSlack,
                                     R"({"connectorId":"svc","name":"Chat","accessToken":"tok",
                                         "channelGrants":[{"channel_id":"C9"}]})"),
                           grantLine()}
            << "";
    }

    void saveSequence()
    {
        QFETCH(ServiceFormKind, kind);
        QFETCH(QString, fields);
        QFETCH(bool, discover);
        QFETCH(QStringList, select);
        QFETCH(bool, clearSelection);
        QFETCH(QString, name);
        QFETCH(QString, token);
        QFETCH(QString, typedIDs);
        QFETCH(bool, profile);
        QFETCH(bool, grantFails);
        QFETCH(QStringList, expected);
        QFETCH(QString, tokenAfter);

        FormRig rig(kind, fields.toStdString(), profile);
        // Scripted before save() so that the refusal is waiting when the grant request goes out;
        // the configure step before it is left to succeed.
        if (grantFails) {
            rig.harness.actions.script(CoreMethod::profileGrantConnector,
                                       {ActionHarness::failure("core_denied", "No.")});
        }
        // Stays empty when no discovery runs, so mid(0) below returns the whole list. After a
        // discovery its size is the number of requests to skip.
        QStringList before;
        if (discover) {
            rig.discover(kind, discoveryFor(kind));
            before = rig.sent();
        }
        // Leaving setSelected out keeps the selection that the refresh took from the saved
        // connector, which the rows with saved grants depend on.
        if (!select.isEmpty() || clearSelection) {
            rig.form->setSelected(QSet<QString>(select.begin(), select.end()));
        }
        rig.form->setDisplayName(name);
        rig.form->setToken(token);
        rig.form->setResourceIDs(typedIDs);
        rig.form->save();
        // The grant follows the configure reply, so both round trips must finish before the list
        // of requests is complete.
        rig.harness.settle();

        // Compares just the requests made after the discovery, in order; an extra, absent or
        // swapped request fails the row.
        QCOMPARE(rig.sent().mid(before.size()), expected);
        QCOMPARE(rig.form->token(), tokenAfter);
        // Compared with the raw input: trimming applies to the request and must not rewrite what
        // the user typed.
        QCOMPARE(rig.form->displayName(), name);
        // The error must be set exactly in the rows where the grant fails, so a stray message
        // after a good save is caught as well.
        QCOMPARE(rig.harness.model().errorMessage().isEmpty(), !grantFails);
    }

    void failedSaveKeepsEveryField()
    {
        // A profile is selected by default here, so the absence of a grant below can be put down
        // to the failed configure request.
        FormRig rig(ServiceFormKind::gmail, "");
        rig.harness.actions.script(CoreMethod::connectorConfigureGmail,
                                   {ActionHarness::failure("core_invalid_params", "Bad token.")});
        rig.form->setDisplayName("Mail");
        rig.form->setToken("tok");
        rig.form->setResourceIDs("INBOX");
        rig.form->save();
        rig.harness.settle();
        QCOMPARE(rig.sent().size(), 1); // no grant
        // The message is the error code and the text joined by a colon and a blank.
        QCOMPARE(rig.harness.model().errorMessage(), QString("core_invalid_params: Bad token."));
        QCOMPARE(rig.form->token(), QString("tok"));
        QCOMPARE(rig.form->displayName(), QString("Mail"));
        QCOMPARE(rig.form->resourceIDs(), QString("INBOX"));
    }

    void discoveryJustBeforeSaveSendsNoGrants()
    {
        // A discovery still running empties the list at once; a save clicked right after it
        // finds nothing discovered and sends no grants, even though the discovery then lists
        // mailboxes.
        FormRig rig(ServiceFormKind::fastmail, "");
        // This first discovery completes, so there is a list and a selection to lose. Without it,
        // the save would send no grants anyway and the test would prove nothing.
        rig.discover(ServiceFormKind::fastmail, fastmailDiscovery);
        rig.form->setSelected({"a1:inbox"});
        // Has to come before discover(), so that the second reply is held back while the save
        // runs.
        rig.harness.actions.hold(CoreMethod::connectorDiscoverFastmailMailboxes);
        rig.form->discover();
        rig.form->setToken("tok");
        rig.form->save();
        rig.harness.settle();
        // Shows that the discovery was still waiting after the save had settled, which is the
        // overlap under test.
        QCOMPARE(rig.harness.actions.client().heldCount(), std::size_t(1));
        rig.harness.actions.client().answerHeld(0, ActionHarness::json(fastmailDiscovery));
        rig.harness.settle();
        const QStringList sent = rig.sent();
        // Searches the list instead of comparing it whole, because the two discovery requests are
        // in it too. The name is the one the refresh copied, as the test sets none.
        QVERIFY(sent.contains(ActionHarness::expected(CoreMethod::connectorConfigureFastmail,
                                                      R"({"connectorId":"svc","name":"Saved name",
                                                          "apiToken":"tok"})")));
        // The late reply still fills the list, so a save in between doesn't cancel the discovery.
        QCOMPARE(rig.form->resources().size(), std::size_t(2));
    }

    void refreshCopiesTheSavedConnector_data()
    {
        QTest::addColumn<ServiceFormKind>("kind");
        QTest::addColumn<QString>("fields");
        QTest::addColumn<QString>("resourceIDs");
        QTest::addColumn<QStringList>("selected");
        QTest::addColumn<QString>("clientID");
        QTest::addColumn<QString>("redirectURI");

        // A Fastmail grant shows up in the selection as account and mailbox joined by a colon,
        // while the typed ids stay empty.
        QTest::newRow("fastmail") << ServiceFormKind::fastmail
                                  << R"({"constraints":{"fastmail_mailboxes":[
                                         {"account_id":"a1","mailbox_id":"inbox"}]}})"
                                  << "" << QStringList{"a1:inbox"} << ""
                                  << "";
        QTest::newRow("gmail")
            << ServiceFormKind::gmail
            << R"({"oauth_app":{"client_id":"cid","redirect_uri":"http:\/\/127.0.0.1:9/cb"},
                                      "constraints":{"gmail_labels":[{"label_id":"INBOX"},
                                                                     {"label_id":"Label_1"}]}})"
            << "INBOX, Label_1" << QStringList{"INBOX", "Label_1"} << "cid"
            << "http://127.0.0.1:9/cb";
        // With no OAuth app and no constraints in the record, the fields must come out empty.
        QTest::newRow("gmail without OAuth app or labels") << ServiceFormKind::gmail << ""
                                                           << "" << QStringList() << ""
                                                           << "";
        // Channels are identified by channel id alone, whether or not a team is saved with them.
        // An app without a redirect URI gives an empty field.
        QTest::newRow("slack") << ServiceFormKind::slack << R"({"oauth_app":{"client_id":"sid"},
                                      "constraints":{"slack_channels":[
                                          {"team_id":"T1","channel_id":"C1"},{"channel_id":"C2"}]}})"
                               << "C1, C2" << QStringList{"C1", "C2"} << "sid"
                               << "";
    }

    void refreshCopiesTheSavedConnector()
    {
        QFETCH(ServiceFormKind, kind);
        QFETCH(QString, fields);
        QFETCH(QString, resourceIDs);
        QFETCH(QStringList, selected);
        QFETCH(QString, clientID);
        QFETCH(QString, redirectURI);

        // The rig has refreshed the form once already. The edits below are there to show which
        // fields a second refresh overwrites and which it leaves.
        FormRig rig(kind, fields.toStdString());
        rig.form->setToken("typed token");
        rig.form->setClientSecret("typed secret");
        rig.form->setDisplayName("edited");
        rig.form->refreshFromConnector();
        QCOMPARE(rig.form->displayName(), QString("Saved name"));
        QCOMPARE(rig.form->resourceIDs(), resourceIDs);
        // Compared as sets, since the order of the selection carries no meaning.
        QCOMPARE(rig.form->selected(), QSet<QString>(selected.begin(), selected.end()));
        QCOMPARE(rig.form->clientID(), clientID);
        QCOMPARE(rig.form->redirectURI(), redirectURI);
        // Secrets are never read from the connector.
        QCOMPARE(rig.form->token(), QString("typed token"));
        QCOMPARE(rig.form->clientSecret(), QString("typed secret"));

        // A newer version leaves typed text alone.
        rig.form->setDisplayName("edited again");
        // Handing over a record does not copy it into the fields; that takes a call to
        // refreshFromConnector().
        rig.form->setConnector(rig.connector());
        QCOMPARE(rig.form->displayName(), QString("edited again"));
    }

    void placeholdersAndEnabledStates_data()
    {
        QTest::addColumn<ServiceFormKind>("kind");
        QTest::addColumn<QString>("fields");
        QTest::addColumn<QString>("tokenPlaceholder");
        QTest::addColumn<QString>("secretPlaceholder");
        QTest::addColumn<bool>("clearSecret");
        QTest::addColumn<bool>("clearApp");

        // Fastmail and Linear have no OAuth app here, so the secret placeholder keeps its plain
        // text and neither clear action is enabled.
        QTest::newRow("fastmail without secret") << ServiceFormKind::fastmail << ""
                                                 << "API token"
                                                 << "Client secret" << false << false;
        // has_secret is about the token: it changes the token placeholder and leaves the client
        // secret's state alone.
        QTest::newRow("linear with secret") << ServiceFormKind::linear << R"({"has_secret":true})"
                                            << "Replace API token (optional)"
                                            << "Client secret" << false << false;
        // For Gmail the token placeholder stays the same even with has_secret set. The secret's
        // text and clear action follow client_secret_configured, and they apply although the app
        // as a whole is not configured, its redirect URI being absent.
        QTest::newRow("gmail with app and secret")
            << ServiceFormKind::gmail << R"({"has_secret":true,"oauth_app":{"client_id":"cid"},
                   "oauth_app_status":{"provider":"gmail","connector_id":"svc",
                       "client_secret_configured":true,"client_secret_missing":false,
                       "configured":false,"missing_fields":["redirectUri"]}})"
            << "Optional development token"
            << "Replace saved secret (optional)" << true << true;
        // An empty oauth_app object with its status is enough to allow clearing the app, while the
        // secret can't be cleared because none is configured.
        QTest::newRow("gmail with app, secret not configured")
            << ServiceFormKind::gmail << R"({"oauth_app":{},
                   "oauth_app_status":{"provider":"gmail","connector_id":"svc",
                       "client_secret_configured":false,"client_secret_missing":true,
                       "configured":false,"missing_fields":[]}})"
            << "Optional development token"
            << "Client secret" << false << true;
        QTest::newRow("slack without app") << ServiceFormKind::slack << ""
                                           << "Optional development token"
                                           << "Client secret" << false << false;
    }

    void placeholdersAndEnabledStates()
    {
        QFETCH(ServiceFormKind, kind);
        QFETCH(QString, fields);
        QFETCH(QString, tokenPlaceholder);
        QFETCH(QString, secretPlaceholder);
        QFETCH(bool, clearSecret);
        QFETCH(bool, clearApp);

        // No action is run: the refreshed connector alone decides these values.
        FormRig rig(kind, fields.toStdString());
        QCOMPARE(rig.form->tokenPlaceholder(), tokenPlaceholder);
        QCOMPARE(rig.form->clientSecretPlaceholder(), secretPlaceholder);
        QCOMPARE(rig.form->canClearSecret(), clearSecret);
        QCOMPARE(rig.form->canClearOAuthApp(), clearApp);
    }

    void discoveredResources_data()
    {
        QTest::addColumn<ServiceFormKind>("kind");
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<QStringList>("labels");
        // The label joins account and mailbox with a slash. The first entry has an account name
        // and gives "Work / Inbox"; the second has none and gives "a1 / Sent".
        QTest::newRow("fastmail: account name, else account id")
            << ServiceFormKind::fastmail << QStringList{"a1:inbox", "a1:sent"}
            << QStringList{"Work / Inbox", "a1 / Sent"};
        QTest::newRow("gmail") << ServiceFormKind::gmail << QStringList{"INBOX", "IMPORTANT"}
                               << QStringList{"Inbox", "Important"};
        QTest::newRow("slack: a conversation without name under its id")
            << ServiceFormKind::slack << QStringList{"C1", "C2"} << QStringList{"general", "C2"};
    }

    void discoveredResources()
    {
        QFETCH(ServiceFormKind, kind);
        QFETCH(QStringList, ids);
        QFETCH(QStringList, labels);
        FormRig rig(kind, "");
        // Before a discovery there is nothing to choose from, so whatever appears below comes from
        // the scripted reply.
        QVERIFY(rig.form->resources().empty());
        rig.discover(kind, discoveryFor(kind));
        QStringList shownIDs;
        QStringList shownLabels;
        for (const SelectableResource& resource : rig.form->resources()) {
            shownIDs.append(resource.id);
            shownLabels.append(resource.label);
        }
        // Lists are compared, not sets, so the form must keep the order of the reply.
        QCOMPARE(shownIDs, ids);
        QCOMPARE(shownLabels, labels);
        // Discovery is the first action on this rig, hence the first request, and it passes the
        // connector id and nothing else.
        QCOMPARE(rig.sent().front(),
                 ActionHarness::expected(discoveryMethod(kind), R"({"connectorId":"svc"})"));
    }

    void failedDiscoveryListsNothing()
    {
        FormRig rig(ServiceFormKind::gmail, "");
        // The list is filled first, so that finding it empty later shows that the failure did not
        // leave old entries behind.
        rig.discover(ServiceFormKind::gmail, gmailDiscovery);
        QVERIFY(!rig.form->resources().empty());
        rig.harness.actions.script(
            CoreMethod::connectorDiscoverGmailLabels,
            {ActionHarness::failure("core_outside_service_unreachable", "Not here.")});
        // Calls the form directly because the rig's discover() would script another successful
        // reply.
        rig.form->discover();
        rig.harness.settle();
        QVERIFY(rig.form->resources().empty());
        QCOMPARE(rig.harness.model().errorMessage(),
                 QString("core_outside_service_unreachable: Not here."));
    }

    void oauthSettings_data()
    {
        QTest::addColumn<ServiceFormKind>("kind");
        QTest::addColumn<QString>("secret");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("secretAfter");

        // The clientSecret key is left out instead of being sent empty, and clearClientSecret is
        // false, so the request neither replaces the stored secret nor asks to remove it.
        QTest::newRow("gmail: empty secret keeps the stored one")
            << ServiceFormKind::gmail << "" << false
            << ActionHarness::expected(CoreMethod::connectorSetGmailOAuthApp,
                                       R"({"connectorId":"svc","name":"Mail","clientId":"cid",
                                           "redirectUri":"http:\/\/127.0.0.1:8/cb",
                                           "clearClientSecret":false})")
            << "";
        // The secret is trimmed for the request, " s3cret " becoming "s3cret", and the field is
        // emptied once the core has accepted it.
        QTest::newRow("gmail: a saved secret empties its field")
            << ServiceFormKind::gmail << " s3cret " << false
            << ActionHarness::expected(CoreMethod::connectorSetGmailOAuthApp,
                                       R"({"connectorId":"svc","name":"Mail","clientId":"cid",
                                           "clientSecret":"s3cret",
                                           "redirectUri":"http:\/\/127.0.0.1:8/cb",
                                           "clearClientSecret":false})")
            << "";
        // The request is the same as for a successful save with this secret; the reply alone
        // decides whether the field is emptied.
        QTest::newRow("gmail: a failed save keeps the secret")
            << ServiceFormKind::gmail << "s3cret" << true
            << ActionHarness::expected(CoreMethod::connectorSetGmailOAuthApp,
                                       R"({"connectorId":"svc","name":"Mail","clientId":"cid",
                                           "clientSecret":"s3cret",
                                           "redirectUri":"http:\/\/127.0.0.1:8/cb",
                                           "clearClientSecret":false})")
            << "s3cret";
        // Slack's request has no clearClientSecret key at all, which the Gmail rows send even when
        // it is false.
        QTest::newRow("slack: changes nothing")
            << ServiceFormKind::slack << "" << false
            << ActionHarness::expected(CoreMethod::connectorSetSlackOAuthApp,
                                       R"({"connectorId":"svc","name":"Mail","clientId":"cid",
                                           "redirectUri":"http:\/\/127.0.0.1:8/cb"})")
            << "";
    }

    void oauthSettings()
    {
        QFETCH(ServiceFormKind, kind);
        QFETCH(QString, secret);
        QFETCH(bool, fails);
        QFETCH(QString, expected);
        QFETCH(QString, secretAfter);

        FormRig rig(kind, "");
        if (fails) {
            // The failure must be scripted for the method that this kind calls, otherwise the save
            // would not meet it.
            rig.harness.actions.script(kind == ServiceFormKind::gmail
                                           ? CoreMethod::connectorSetGmailOAuthApp
                                           : CoreMethod::connectorSetSlackOAuthApp,
                                       {ActionHarness::failure("core_invalid_params", "No.")});
        }
        rig.form->setDisplayName("Mail");
        rig.form->setClientID("cid");
        rig.form->setClientSecret(secret);
        rig.form->setRedirectURI("http://127.0.0.1:8/cb");
        // Typed so the checks can show that saving OAuth settings neither sends the access token
        // nor empties its field.
        rig.form->setToken("tok");
        rig.form->saveOAuthSettings();
        rig.harness.settle();
        // Exactly one request is allowed. A profile is selected, so this also shows that saving
        // the settings grants nothing.
        QCOMPARE(rig.sent(), QStringList{expected});
        QCOMPARE(rig.form->clientSecret(), secretAfter);
        QCOMPARE(rig.form->clientID(), QString("cid"));
        QCOMPARE(rig.form->redirectURI(), QString("http://127.0.0.1:8/cb"));
        QCOMPARE(rig.form->token(), QString("tok"));
    }

    void clearOAuthApp_data()
    {
        QTest::addColumn<ServiceFormKind>("kind");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QString>("expected");
        // The two nulls are sent as explicit values, which is not the same as leaving the keys
        // out. The name is left out although the form holds one.
        QTest::newRow("gmail") << ServiceFormKind::gmail << false
                               << ActionHarness::expected(CoreMethod::connectorSetGmailOAuthApp,
                                                          R"({"connectorId":"svc","clientId":null,
                                                              "redirectUri":null,
                                                              "clearClientSecret":true})");
        QTest::newRow("gmail failing")
            << ServiceFormKind::gmail << true
            << ActionHarness::expected(CoreMethod::connectorSetGmailOAuthApp,
                                       R"({"connectorId":"svc","clientId":null,
                                                  "redirectUri":null,"clearClientSecret":true})");
        // Slack's request has no flag for the secret, which is why the typed secret is expected to
        // stay in its field below.
        QTest::newRow("slack") << ServiceFormKind::slack << false
                               << ActionHarness::expected(CoreMethod::connectorSetSlackOAuthApp,
                                                          R"({"connectorId":"svc","clientId":null,
                                                              "redirectUri":null})");
    }

    void clearOAuthApp()
    {
        QFETCH(ServiceFormKind, kind);
        QFETCH(bool, fails);
        QFETCH(QString, expected);
        FormRig rig(kind, "");
        // The one failing row is a Gmail row, so its method is fixed here. A failing Slack row
        // would need the choice made in oauthSettings.
        if (fails) {
            rig.harness.actions.script(CoreMethod::connectorSetGmailOAuthApp,
                                       {ActionHarness::failure("core_invalid_params", "No.")});
        }
        rig.form->setClientID("cid");
        rig.form->setClientSecret("sec");
        rig.form->setRedirectURI("http://127.0.0.1:8/cb");
        rig.form->clearOAuthApp();
        rig.harness.settle();
        QCOMPARE(rig.sent(), QStringList{expected});
        // The fields are emptied after the core accepts the change, not when the action starts, so
        // a failure leaves them as typed.
        QCOMPARE(rig.form->clientID().isEmpty(), !fails);
        QCOMPARE(rig.form->redirectURI().isEmpty(), !fails);
        // True for a successful Gmail clear alone. For Slack, fails is false but the kind doesn't
        // match, so "sec" must still be there; for the failing Gmail row it must be there too.
        QCOMPARE(rig.form->clientSecret().isEmpty(), !fails && kind == ServiceFormKind::gmail);
    }

    void clearSecretChangesNoField()
    {
        FormRig rig(ServiceFormKind::gmail, "");
        rig.form->setClientSecret("sec");
        rig.form->clearSecret();
        rig.harness.settle();
        // clientId and redirectUri are absent, not null as in clearOAuthApp, so this request asks
        // for the removal of the secret and nothing more.
        QCOMPARE(rig.sent(), QStringList{ActionHarness::expected(
                                 CoreMethod::connectorSetGmailOAuthApp,
                                 R"({"connectorId":"svc","clearClientSecret":true})")});
        // The action concerns the stored secret; a new one typed in the field is kept and can
        // still be saved.
        QCOMPARE(rig.form->clientSecret(), QString("sec"));
    }

    void connectOAuth_data()
    {
        QTest::addColumn<ServiceFormKind>("kind");
        QTest::addColumn<bool>("profile");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QStringList>("expected");
        // Sign-in sends the connector id and the name. The token and client secret typed in the
        // test must not appear in it.
        const QString gmail = ActionHarness::expected(CoreMethod::connectorConnectGmailOAuth,
                                                      R"({"connectorId":"svc","name":"Mail"})");
        const QString slack = ActionHarness::expected(CoreMethod::connectorConnectSlackOAuth,
                                                      R"({"connectorId":"svc","name":"Mail"})");
        // The grant comes after the sign-in request, the same order as configure and grant in a
        // save.
        QTest::newRow("gmail grants to the selected profile")
            << ServiceFormKind::gmail << true << false << QStringList{gmail, grantLine()};
        QTest::newRow("gmail without profile grants nothing")
            << ServiceFormKind::gmail << false << false << QStringList{gmail};
        // A profile is selected here, so it is the failed sign-in that stops the grant.
        QTest::newRow("failed sign-in grants nothing")
            << ServiceFormKind::gmail << true << true << QStringList{gmail};
        QTest::newRow("slack") << ServiceFormKind::slack << true << false
                               << QStringList{slack, grantLine()};
    }

    void connectOAuth()
    {
        QFETCH(ServiceFormKind, kind);
        QFETCH(bool, profile);
        QFETCH(bool, fails);
        QFETCH(QStringList, expected);
        FormRig rig(kind, "", profile);
        if (fails) {
            // The failing row uses Gmail, so the scripted method need not depend on the kind.
            rig.harness.actions.script(CoreMethod::connectorConnectGmailOAuth,
                                       {ActionHarness::failure("core_oauth_cancelled", "No.")});
        }
        rig.form->setDisplayName("Mail");
        rig.form->setToken("tok");
        rig.form->setClientSecret("sec");
        rig.form->connectOAuth();
        rig.harness.settle();
        QCOMPARE(rig.sent(), expected);
        // Signing in leaves both typed secrets in place, unlike a successful save, which empties
        // the token.
        QCOMPARE(rig.form->token(), QString("tok"));
        QCOMPARE(rig.form->clientSecret(), QString("sec"));
    }
};

// The Q_OBJECT class is defined in a .cpp, so its moc output has to be included below it, where
// the full class definition is visible.
QUORVEL_QTEST_SUITE(TestServiceConnectorForm)
#include "test_service_connector_form.moc"
