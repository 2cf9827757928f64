/*
 * Runs AppModel's connector actions against a scripted core and checks the exact requests, the
 * status and error texts, and the busy flag. One table pairs an action with its expected method,
 * parameters and status; the success, failed-call, failed-re-fetch and sign-in tests walk it by
 * row index. A second table does the same for the discovery actions and the caches they fill. Each
 * test builds its own harness and installs a state first, and a reply other than the default has
 * to be scripted or held before the action starts. Actions share one lock, so holding a reply
 * keeps the model busy and lets a test look at what happens meanwhile.
 */
#include "app/model/AppModel.h"

#include "app/model/tests/support/ActionHarness.h"
#include "app/model/tests/support/AppModelProbe.h"
#include "app/tests/support/QtTestSuites.h"

#include <QTest>

#include <chrono>
#include <functional>
#include <optional>

using namespace quorvel::app;
using quorvel::app::testing::ActionHarness;
using quorvel::app::testing::AppModelProbe;
using quorvel::app::testing::Invoke;
using quorvel::app::testing::returningBool;
using quorvel::app::testing::returningNothing;
using quorvel::core_client::CoreMethod;
using quorvel::core_client::FastmailMailboxGrant;
using quorvel::core_client::JSONValue;
using M = CoreMethod;

namespace {

// The default manifest serves the SSH rows. The connection-test rows pass their own, because there
// the manifest decides which core method is called.
quorvel::core_client::Connector connector(const char* id, const char* manifest = "ssh")
{
    quorvel::core_client::Connector made;
    made.id = id;
    made.manifestId = manifest;
    made.updatedAt = "ignored-revision"; // the caller's expected revision is sent, not this
    return made;
}

// Gives a present value, so that a row can tell blank text such as text(" ") from an absent one,
// std::nullopt.
std::optional<QString> text(const char* value)
{
    return QString::fromUtf8(value);
}

// One action and what it must produce. The same row is used for the success and failure tests, so
// an expectation added here is checked in both.
struct ConnectorRow
{
    const char* name;
    // The outcome is optional: rows built with returningBool yield a bool, those built with
    // returningNothing yield no value even on success.
    Invoke invoke;
    CoreMethod method;
    // JSON text of the complete parameters. The tests compare the whole request, so a key left out
    // here is a claim that the action does not send it.
    const char* params;
    const char* status;
    // Compared with whether the invocation produced a value; on success that value must also be
    // true.
    bool returnsBool;
    // True when a successful call is followed by a coreStateGet whose answer replaces the
    // installed state. The connection tests are the rows with false, since they send one request
    // and leave the state as it was.
    bool refetches;
};

// The table is built on the first call and kept until the program ends, so the row indexes and the
// name pointers handed to Qt Test stay valid across the data slots and tests.
const std::vector<ConnectorRow>& connectorRows()
{
    static const std::vector<ConnectorRow> table{
        // Service connectors.
        {"fastmail: trimmed texts and grants in order", returningBool([](AppModel& m) {
             // Trimming takes the outer whitespace and keeps the inner space: "  Work mail \n"
             // becomes "Work mail". Grants are treated as a list and not as a set, so a1/m2 is
             // sent twice and stays ahead of a1/m1.
             return m.configureFastmail(
                 text("fm-1"), text("  Work mail \n"), text(" fmu1-token "),
                 std::vector<FastmailMailboxGrant>{{"a1", "m2"}, {"a1", "m1"}, {"a1", "m2"}});
         }),
         M::connectorConfigureFastmail,
         R"({"connectorId":"fm-1","name":"Work mail","apiToken":"fmu1-token","mailboxGrants":[
             {"account_id":"a1","mailbox_id":"m2"},{"account_id":"a1","mailbox_id":"m1"},
             {"account_id":"a1","mailbox_id":"m2"}]})",
         "FastMail connector saved.", true, true},
        {"fastmail: blank and absent values are left out", returningBool([](AppModel& m) {
             // " \t " trims to nothing and its key is dropped, just as for an absent value. With
             // the grants absent too, the parameters shrink to an empty object.
             return m.configureFastmail(std::nullopt, text(" \t "), std::nullopt, std::nullopt);
         }),
         M::connectorConfigureFastmail, "{}", "FastMail connector saved.", true, true},
        {"fastmail: an empty grant list is sent", returningBool([](AppModel& m) {
             // An empty list differs from an absent one: here mailboxGrants goes out as [], while
             // std::nullopt in the row above leaves the key out. Merging the two cases would lose
             // that distinction.
             return m.configureFastmail(std::nullopt, std::nullopt, text("\n"),
                                        std::vector<FastmailMailboxGrant>{});
         }),
         M::connectorConfigureFastmail, R"({"mailboxGrants":[]})", "FastMail connector saved.",
         true, true},
        {"linear", returningBool([](AppModel& m) {
             return m.configureLinear(text("ln-1"), text(" Issues "), text(" lin_api "));
         }),
         M::connectorConfigureLinear,
         R"({"connectorId":"ln-1","name":"Issues","apiToken":"lin_api"})",
         "Linear connector saved.", true, true},
        {"linear: nothing given", returningBool([](AppModel& m) {
             return m.configureLinear(std::nullopt, std::nullopt, text(" "));
         }),
         M::connectorConfigureLinear, "{}", "Linear connector saved.", true, true},
        {"gmail: label grants always sent", returningBool([](AppModel& m) {
             // Labels are not optional as the FastMail grants are, so an empty list cannot mean
             // "not given" and is sent as [].
             return m.configureGmail(std::nullopt, text(" Mail "), std::nullopt, {});
         }),
         M::connectorConfigureGmail, R"({"name":"Mail","labelGrants":[]})",
         "Gmail connector saved.", true, true},
        {"gmail: labels in order with duplicates", returningBool([](AppModel& m) {
             // Each label text is wrapped in an object with a label_id. Order and the repeated
             // INBOX are kept.
             return m.configureGmail(text("gm-1"), std::nullopt, text(" ya29 "),
                                     {"INBOX", "Label_2", "INBOX"});
         }),
         M::connectorConfigureGmail,
         R"({"connectorId":"gm-1","accessToken":"ya29","labelGrants":[
             {"label_id":"INBOX"},{"label_id":"Label_2"},{"label_id":"INBOX"}]})",
         "Gmail connector saved.", true, true},
        {"slack: channel grants always sent", returningBool([](AppModel& m) {
             return m.configureSlack(text("sl-1"), std::nullopt, text("xoxb"), {"C1", "C2"});
         }),
         M::connectorConfigureSlack,
         R"({"connectorId":"sl-1","accessToken":"xoxb","channelGrants":[
             {"channel_id":"C1"},{"channel_id":"C2"}]})",
         "Slack connector saved.", true, true},
        {"slack: empty channels", returningBool([](AppModel& m) {
             return m.configureSlack(std::nullopt, std::nullopt, std::nullopt, {});
         }),
         M::connectorConfigureSlack, R"({"channelGrants":[]})", "Slack connector saved.", true,
         true},
        // Credentials and secrets.
        {"declarative credential sent unchanged", returningBool([](AppModel& m) {
             // Unlike the service tokens above, this credential is not trimmed: the spaces around
             // "Bearer x" must reach the core.
             return m.setDeclarativeConnectorCredential("dc-1", " Bearer x ");
         }),
         M::connectorSetDeclarativeCredential,
         R"({"connectorId":"dc-1","credential":" Bearer x "})", "Connector credential saved.", true,
         true},
        {"aws without a session token", returningBool([](AppModel& m) {
             // Uses the same core method as a plain credential, but with a nested aws object in
             // place of the credential text. The empty session token leaves session_token out, and
             // the last argument becomes expectedUpdatedAt.
             return m.setAWSCredentials("dc-1", "AKIA1", "secret", "", "2026-01-02T00:00:00Z");
         }),
         M::connectorSetDeclarativeCredential,
         R"({"connectorId":"dc-1","aws":{"access_key_id":"AKIA1","secret_access_key":"secret"},
             "expectedUpdatedAt":"2026-01-02T00:00:00Z"})",
         "AWS credentials saved.", true, true},
        {"aws with a session token", returningBool([](AppModel& m) {
             // A session token that is not empty is passed on with its spaces, so the check is for
             // emptiness and no trimming takes place.
             return m.setAWSCredentials("dc-1", "AKIA1", "secret", " st ", "r2");
         }),
         M::connectorSetDeclarativeCredential,
         R"({"connectorId":"dc-1","aws":{"access_key_id":"AKIA1","secret_access_key":"secret",
             "session_token":" st "},"expectedUpdatedAt":"r2"})",
         "AWS credentials saved.", true, true},
        {"clear declarative credential",
         returningBool([](AppModel& m) { return m.clearDeclarativeConnectorCredential("dc-1"); }),
         M::connectorClearDeclarativeCredential, R"({"connectorId":"dc-1"})",
         "Connector credential removed.", true, true},
        {"ssh key removed: no key", returningBool([](AppModel& m) {
             // The passphrase travels inside the key object. With no key given there is no such
             // object, and "pass" is not sent at all.
             return m.setSSHKey(connector("ssh-1"), std::nullopt, "pass", "r1", true);
         }),
         M::connectorSetSshKey,
         R"({"connectorId":"ssh-1","expectedUpdatedAt":"r1","clearKey":true})", "SSH key removed.",
         true, true},
        {"ssh key saved with an empty passphrase", returningBool([](AppModel& m) {
             // Once a key is present its passphrase is sent even when empty, and the line break
             // that ends the key text is preserved.
             return m.setSSHKey(connector("ssh-1"), text("-----BEGIN KEY-----\n"), "", "r1", false);
         }),
         M::connectorSetSshKey,
         R"({"connectorId":"ssh-1","expectedUpdatedAt":"r1","clearKey":false,
             "key":{"private_key":"-----BEGIN KEY-----\n","passphrase":""}})",
         "SSH key saved.", true, true},
        {"ssh key and clear together: status follows clear", returningBool([](AppModel& m) {
             // The model does not choose between the two wishes: both the key and clearKey are
             // sent. Just the status text has to pick one, and it goes by the clear flag.
             return m.setSSHKey(connector("ssh-1"), text("k"), "p", "r1", true);
         }),
         M::connectorSetSshKey,
         R"({"connectorId":"ssh-1","expectedUpdatedAt":"r1","clearKey":true,
             "key":{"private_key":"k","passphrase":"p"}})",
         "SSH key removed.", true, true},
        {"ssh password saved", returningBool([](AppModel& m) {
             // The password is a plain field with its spaces kept, not a nested object like the
             // SSH key. clearPassword is sent even when false.
             return m.setSSHPassword(connector("ssh-1"), text(" pw "), "r1", false);
         }),
         M::connectorSetSshPassword,
         R"({"connectorId":"ssh-1","expectedUpdatedAt":"r1","password":" pw ","clearPassword":false})",
         "SSH password saved.", true, true},
        {"ssh password removed", returningBool([](AppModel& m) {
             // An absent password leaves its key out instead of sending null, so the request rests
             // on clearPassword alone.
             return m.setSSHPassword(connector("ssh-1"), std::nullopt, "r1", true);
         }),
         M::connectorSetSshPassword,
         R"({"connectorId":"ssh-1","expectedUpdatedAt":"r1","clearPassword":true})",
         "SSH password removed.", true, true},
        {"database password saved", returningBool([](AppModel& m) {
             // Has the same request shape as the SSH password, with its own method and status
             // texts. Of the connector itself, only the id reaches the parameters.
             return m.setPostgresPassword(connector("pg-1", "postgresql"), text("pw"), "r3", false);
         }),
         M::connectorSetPostgresPassword,
         R"({"connectorId":"pg-1","expectedUpdatedAt":"r3","password":"pw","clearPassword":false})",
         "Database password saved.", true, true},
        {"database password removed", returningBool([](AppModel& m) {
             return m.setPostgresPassword(connector("pg-1", "postgresql"), std::nullopt, "r3",
                                          true);
         }),
         M::connectorSetPostgresPassword,
         R"({"connectorId":"pg-1","expectedUpdatedAt":"r3","clearPassword":true})",
         "Database password removed.", true, true},
        // OAuth applications and sign-in.
        {"gmail oauth app: blank secret left out", returningBool([](AppModel& m) {
             // The blank secret is dropped and clearClientSecret stays false, so leaving the
             // secret field blank does not turn into a request to clear it. The other texts are
             // trimmed.
             return m.setGmailOAuthApp(std::nullopt, " App ", " id.apps ", "  ",
                                       " http://127.0.0.1:5000/cb ");
         }),
         M::connectorSetGmailOAuthApp,
         R"({"name":"App","clientId":"id.apps","redirectUri":"http:\/\/127.0.0.1:5000\/cb",
             "clearClientSecret":false})",
         "Gmail OAuth application settings saved.", true, true},
        {"gmail oauth app with a secret", returningBool([](AppModel& m) {
             // An empty name and redirect URI are left out like blank ones. Clearing them is a
             // separate action, which sends explicit nulls.
             return m.setGmailOAuthApp(text("gm-1"), "", "id", " s3 ", "");
         }),
         M::connectorSetGmailOAuthApp,
         R"({"connectorId":"gm-1","clientId":"id","clientSecret":"s3","clearClientSecret":false})",
         "Gmail OAuth application settings saved.", true, true},
        {"gmail oauth secret cleared",
         returningBool([](AppModel& m) { return m.clearGmailOAuthSecret("gm-1"); }),
         M::connectorSetGmailOAuthApp, R"({"connectorId":"gm-1","clearClientSecret":true})",
         "Gmail OAuth client secret cleared.", true, true},
        {"gmail oauth app cleared with nulls",
         returningBool([](AppModel& m) { return m.clearGmailOAuthApp("gm-1"); }),
         M::connectorSetGmailOAuthApp,
         R"({"connectorId":"gm-1","clientId":null,"redirectUri":null,"clearClientSecret":true})",
         "Gmail OAuth application settings cleared.", true, true},
        {"slack oauth app", returningBool([](AppModel& m) {
             // The Slack request carries no clearClientSecret, unlike the Gmail one. The blank
             // fourth argument therefore leaves no trace in the parameters.
             return m.setSlackOAuthApp(text("sl-1"), text(" W "), text(" 123.456 "), text(" "));
         }),
         M::connectorSetSlackOAuthApp, R"({"connectorId":"sl-1","name":"W","clientId":"123.456"})",
         "Slack OAuth application settings saved.", true, true},
        {"slack oauth app: nothing given", returningBool([](AppModel& m) {
             return m.setSlackOAuthApp(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
         }),
         M::connectorSetSlackOAuthApp, "{}", "Slack OAuth application settings saved.", true, true},
        {"slack oauth app cleared: no secret key",
         returningBool([](AppModel& m) { return m.clearSlackOAuthApp("sl-1"); }),
         M::connectorSetSlackOAuthApp,
         R"({"connectorId":"sl-1","clientId":null,"redirectUri":null})",
         "Slack OAuth application settings cleared.", true, true},
        {"sign in to gmail", returningBool([](AppModel& m) {
             // The exact text "gmail" selects the Gmail method. The name is trimmed, and the
             // absent connector id is left out.
             return m.connectOAuth("gmail", std::nullopt, text(" Me "));
         }),
         M::connectorConnectGmailOAuth, R"({"name":"Me"})", "Gmail connected.", true, true},
        {"provider in capitals goes to slack", returningBool([](AppModel& m) {
             // The provider is matched with letter case: "Gmail" is not "gmail", so the Slack
             // method is called. The status is built from the provider text by itself and still
             // reads "Gmail connected."
             return m.connectOAuth("Gmail", text("gm-1"), std::nullopt);
         }),
         M::connectorConnectSlackOAuth, R"({"connectorId":"gm-1"})", "Gmail connected.", true,
         true},
        {"sign in to slack", returningBool([](AppModel& m) {
             return m.connectOAuth("slack", text("sl-1"), text(" "));
         }),
         M::connectorConnectSlackOAuth, R"({"connectorId":"sl-1"})", "Slack connected.", true,
         true},
        {"provider words capitalized", returningBool([](AppModel& m) {
             // For the status, each word gets a capital first letter and small letters after it:
             // "sLACK team" becomes "Slack Team". The core receives none of this text.
             return m.connectOAuth("sLACK team", std::nullopt, std::nullopt);
         }),
         M::connectorConnectSlackOAuth, "{}", "Slack Team connected.", true, true},
        {"custom sign-in", returningBool([](AppModel& m) { return m.connectCustomOAuth("dc-1"); }),
         M::connectorConnectDeclarativeOAuth, R"({"connectorId":"dc-1"})", "Connection signed in.",
         true, true},
        // Removal and tests.
        {"remove", returningNothing([](AppModel& m) { return m.removeConnector("c1"); }),
         M::connectorRemove, R"({"connectorId":"c1"})", "Connector removed.", false, true},
        {"test fastmail", returningNothing([](AppModel& m) {
             // The manifest id picks the test method and is not sent itself; the parameters hold
             // just the connector id.
             return m.testConnector(connector("fm-1", "fastmail-jmap"));
         }),
         M::connectorTestFastmail, R"({"connectorId":"fm-1"})", "Connection test succeeded.", false,
         false},
        {"test linear", returningNothing([](AppModel& m) {
             return m.testConnector(connector("ln-1", "linear-graphql"));
         }),
         M::connectorTestLinear, R"({"connectorId":"ln-1"})", "Connection test succeeded.", false,
         false},
        {"test gmail", returningNothing([](AppModel& m) {
             return m.testConnector(connector("gm-1", "gmail-rest"));
         }),
         M::connectorTestGmail, R"({"connectorId":"gm-1"})", "Connection test succeeded.", false,
         false},
        {"test slack", returningNothing([](AppModel& m) {
             return m.testConnector(connector("sl-1", "slack-web-api"));
         }),
         M::connectorTestSlack, R"({"connectorId":"sl-1"})", "Connection test succeeded.", false,
         false},
    };
    return table;
}

// One discovery per row: how to start it, and how many items its cache holds under a key
// (nothing when the key is absent).
struct Discovery
{
    const char* name;
    // Takes the connector id, or nothing to discover without a connector; in that case the
    // parameters are {} and the result is cached under fixedKey.
    std::function<QCoro::Task<void>(AppModel&, std::optional<QString>)> start;
    // Tells three situations apart: no value for a missing entry, 0 for an entry with an empty
    // list, and otherwise the number of items.
    std::function<std::optional<int>(const AppModel&, const QString&)> entrySize;
    CoreMethod method;
    const char* fixedKey;
    // A JSON array of exactly two items. The discovery test stores it first and then replaces it
    // with its first item alone, so that old and new lists differ in size.
    const char* twoItems;
};

// A template because each service's cache has its own item type. found-> reaches the stored list
// directly, as Qt's map iterators do; a std::map would need ->second.
template <typename Cache> std::optional<int> sizeIn(const Cache& cache, const QString& key)
{
    auto found = cache.find(key);
    // A missing key must not be reported as 0, because the tests check removal and emptying as
    // different results.
    if (found == cache.end()) {
        return std::nullopt;
    }
    return int(found->size());
}

const std::vector<Discovery>& discoveries()
{
    // The two items of a service do not carry the same fields: one FastMail item has an
    // account_name and the other has none, and the second Slack item is just an id. A cached size
    // of 2 thus also shows that items without those fields are accepted.
    static const std::vector<Discovery> table{
        {"fastmail",
         [](AppModel& m, std::optional<QString> id) { return m.discoverFastmail(std::move(id)); },
         [](const AppModel& m, const QString& key) {
             return sizeIn(m.fastmailMailboxesByConnector(), key);
         },
         M::connectorDiscoverFastmailMailboxes, "fastmail",
         R"([{"account_id":"a1","id":"m1","name":"Inbox","path":"Inbox"},
             {"account_id":"a1","account_name":"Work","id":"m2","name":"Sent","path":"Sent"}])"},
        {"gmail",
         [](AppModel& m, std::optional<QString> id) { return m.discoverGmail(std::move(id)); },
         [](const AppModel& m, const QString& key) {
             return sizeIn(m.gmailLabelsByConnector(), key);
         },
         M::connectorDiscoverGmailLabels, "gmail",
         R"([{"id":"INBOX","name":"Inbox","type":"system"},{"id":"L2","name":"Later"}])"},
        {"slack",
         [](AppModel& m, std::optional<QString> id) { return m.discoverSlack(std::move(id)); },
         [](const AppModel& m, const QString& key) {
             return sizeIn(m.slackConversationsByConnector(), key);
         },
         M::connectorDiscoverSlackConversations, "slack",
         R"([{"id":"C1","name":"general","is_private":false,"num_members":4},{"id":"C2"}])"},
    };
    return table;
}

} // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data supplies the rows for
// the slot it is named after, which then runs once per row and reads its columns with QFETCH.
class ConnectorActionsTest final : public QObject
{
    Q_OBJECT

private slots:
    void sendsAndReports_data()
    {
        // Just the index is stored. The row itself holds a callable and would need registering
        // with Qt's meta-type system to be a column.
        QTest::addColumn<int>("row");
        for (std::size_t i = 0; i < connectorRows().size(); ++i) {
            QTest::newRow(connectorRows()[i].name) << int(i);
        }
    }

    void sendsAndReports()
    {
        QFETCH(int, row);
        const ConnectorRow& r = connectorRows()[std::size_t(row)];
        ActionHarness h;
        h.installState();
        // Read after the installation, so that the comparison below counts only what the action
        // adds.
        const auto revision = AppModelProbe::stateRevision(*h.model);
        // The installed state carries the marker "state" and the next fetched one "after". The
        // marker then shows which of them the model ended up with.
        h.stateJSON = ActionHarness::stateNamed("after");
        const auto result = r.invoke(h);
        // The order matters: the action's own request comes first and the re-fetch second, so that
        // the fetched state already includes the change.
        QStringList expected{ActionHarness::expected(r.method, r.params)};
        if (r.refetches) {
            expected.append(ActionHarness::expected(M::coreStateGet, "{}"));
        }
        // Compares the entire exchange, so an extra request fails the test just as a missing one
        // does.
        QCOMPARE(h.exchange(), expected);
        QCOMPARE(h.model->statusMessage(), QString::fromUtf8(r.status));
        QVERIFY(h.model->errorMessage().isNull());
        QCOMPARE(h.marker(), r.refetches ? QStringLiteral("after") : QStringLiteral("state"));
        // A re-fetch must install exactly one new state; without one, the revision may not move.
        QCOMPARE(AppModelProbe::stateRevision(*h.model), revision + (r.refetches ? 1 : 0));
        // An empty result is right for the rows that return nothing, which is why the value is
        // looked at only if there is one.
        QCOMPARE(result.has_value(), r.returnsBool);
        if (result) {
            QVERIFY(*result);
        }
        QVERIFY(!h.model->isBusy());
    }

    // Qt Test finds data by slot name, so reusing the rows takes a slot of its own that calls the
    // first one.
    void failedCallShowsErrorAndNoStatus_data() { sendsAndReports_data(); }

    void failedCallShowsErrorAndNoStatus()
    {
        QFETCH(int, row);
        const ConnectorRow& r = connectorRows()[std::size_t(row)];
        ActionHarness h;
        h.installState();
        // Scripted before the action starts, because the request is sent during the invocation.
        h.script(r.method, {ActionHarness::failure("connector_conflict", "Changed meanwhile.")});
        const auto result = r.invoke(h);
        // One request even for rows that re-fetch: after a refused call the model must stop and
        // not ask for the state.
        QCOMPARE(h.exchange(), QStringList{ActionHarness::expected(r.method, r.params)});
        // A core failure is shown as its code, a colon and its message.
        QCOMPARE(h.model->errorMessage(), QStringLiteral("connector_conflict: Changed meanwhile."));
        QVERIFY(h.model->statusMessage().isNull());
        if (result) {
            QVERIFY(!*result);
        }
    }

    void failedRefetchFailsTheAction_data()
    {
        QTest::addColumn<int>("row");
        for (std::size_t i = 0; i < connectorRows().size(); ++i) {
            // Rows without a re-fetch are left out: they would not reach the scripted coreStateGet
            // failure and would simply succeed.
            if (connectorRows()[i].refetches) {
                QTest::newRow(connectorRows()[i].name) << int(i);
            }
        }
    }

    void failedRefetchFailsTheAction()
    {
        QFETCH(int, row);
        const ConnectorRow& r = connectorRows()[std::size_t(row)];
        ActionHarness h;
        h.installState();
        // Nothing is scripted for the action's own method, so that call succeeds and the failure
        // hits the second request alone.
        h.script(M::coreStateGet, {ActionHarness::failure("core_broker_unavailable", "down")});
        const auto result = r.invoke(h);
        // Both requests went out, so the core had already accepted the change. The action still
        // counts as failed and shows the error in place of its success status.
        QCOMPARE(h.exchange().size(), 2);
        QCOMPARE(h.model->errorMessage(), QStringLiteral("core_broker_unavailable: down"));
        QVERIFY(h.model->statusMessage().isNull());
        if (result) {
            QVERIFY(!*result);
        }
    }

    void signInsWaitForTheOwner_data()
    {
        QTest::addColumn<int>("row");
        for (std::size_t i = 0; i < connectorRows().size(); ++i) {
            const auto method = connectorRows()[i].method;
            // Chosen by method and not by row name, so a sign-in row added for one of these
            // methods is covered without a change here.
            if (method == M::connectorConnectGmailOAuth ||
                method == M::connectorConnectSlackOAuth ||
                method == M::connectorConnectDeclarativeOAuth) {
                QTest::newRow(connectorRows()[i].name) << int(i);
            }
        }
    }

    // The owner signs in in the browser while the request waits: its limit is the sign-in one,
    // and the lock is held all the while.
    void signInsWaitForTheOwner()
    {
        QFETCH(int, row);
        const ConnectorRow& r = connectorRows()[std::size_t(row)];
        QCOMPARE(quorvel::core_client::timeLimit(r.method), std::chrono::seconds(330));
        ActionHarness h;
        h.installState();
        // With the reply held back, the invocation returns while the action is still suspended.
        h.hold(r.method);
        const auto result = r.invoke(h);
        // An unfinished action has no result to give. value_or(false) accepts that and fails only
        // if success was reported too early.
        QVERIFY(!result.value_or(false));
        QVERIFY(h.model->isBusy());
        QCOMPARE(h.client().heldCount(), std::size_t(1));
        // Index 0 is the one held request, and a null result counts as success for it.
        h.client().answerHeld(0, JSONValue(nullptr));
        // Lets the suspended action go on, including its re-fetch. The checks below would
        // otherwise still see the busy model.
        quorvel::app::platform::testing::settle();
        QVERIFY(!h.model->isBusy());
        QCOMPARE(h.model->statusMessage(), QString::fromUtf8(r.status));
    }

    void connectorWithoutTestOnlyShowsStatus_data()
    {
        // None of these matches a manifest with a test of its own. "Fastmail-JMAP" differs from
        // "fastmail-jmap" only in letter case, so it shows that the match is exact.
        QTest::addColumn<QString>("manifest");
        QTest::newRow("postgresql") << "postgresql";
        QTest::newRow("mcp server") << "mcp-server";
        QTest::newRow("letter case differs") << "Fastmail-JMAP";
        QTest::newRow("empty") << "";
    }

    void connectorWithoutTestOnlyShowsStatus()
    {
        QFETCH(QString, manifest);
        ActionHarness h;
        h.installState();
        // Put there to show that this path does not clear an error, as an action that takes the
        // lock could.
        h.model->setErrorMessage(QStringLiteral("earlier"));
        bool becameBusy = false;
        // Connected before the action runs. Reading isBusy() afterwards would miss a lock taken
        // and released in between, while the signal records it.
        connect(h.model.get(), &AppModel::isBusyChanged, this, [&] { becameBusy = true; });
        const std::string kind = manifest.toStdString();
        QVERIFY(h.run(h.model->testConnector(connector("x-1", kind.c_str()))));
        QVERIFY(h.exchange().isEmpty());
        QVERIFY(!becameBusy);
        QCOMPARE(h.model->statusMessage(),
                 QStringLiteral("This connector has no built-in connection test."));
        QCOMPARE(h.model->errorMessage(), QStringLiteral("earlier"));
        // The status text expires. Advancing the harness clock by five seconds replaces a real
        // wait.
        h.clock->advance(std::chrono::seconds(5));
        QVERIFY(h.model->statusMessage().isNull());
    }

    void cancelCustomSignInBypassesTheLock_data()
    {
        QTest::addColumn<bool>("fails");
        QTest::newRow("accepted") << false;
        QTest::newRow("refused: the message alone") << true;
    }

    void cancelCustomSignInBypassesTheLock()
    {
        QFETCH(bool, fails);
        ActionHarness h;
        h.installState();
        // The sign-in stays unanswered, so it owns the lock until answerHeld is called further
        // down.
        h.hold(M::connectorConnectDeclarativeOAuth);
        if (fails) {
            h.script(M::connectorCancelDeclarativeOAuth,
                     {ActionHarness::failure("oauth_not_pending", "No sign-in is running.")});
        }
        h.run(h.model->connectCustomOAuth("dc-1"));
        QVERIFY(h.model->isBusy());
        // That run() reports completion is the point here: only the sign-in's reply frees the
        // lock, so a cancel that waited for it could not finish.
        QVERIFY(h.run(h.model->cancelCustomOAuth("dc-1")));
        // The cancel goes around the lock and must not release it either; the sign-in is still its
        // owner.
        QVERIFY(h.model->isBusy());
        QCOMPARE(h.exchange(),
                 (QStringList{ActionHarness::expected(M::connectorConnectDeclarativeOAuth,
                                                      R"({"connectorId":"dc-1"})"),
                              ActionHarness::expected(M::connectorCancelDeclarativeOAuth,
                                                      R"({"connectorId":"dc-1"})")}));
        // A refused cancel shows the bare message, without the "oauth_not_pending: " prefix that
        // other actions put before theirs.
        QCOMPARE(h.model->errorMessage(),
                 fails ? QStringLiteral("No sign-in is running.") : QString());
        QVERIFY(h.model->statusMessage().isNull());

        // The sign-in then ends with the core's refusal.
        h.client().answerHeld(0, ActionHarness::failure("oauth_cancelled", "Sign-in cancelled."));
        quorvel::app::platform::testing::settle();
        QVERIFY(!h.model->isBusy());
        // The sign-in reports its end in the usual form with the code. In the refused case this
        // replaces the text left by the cancel.
        QCOMPARE(h.model->errorMessage(), QStringLiteral("oauth_cancelled: Sign-in cancelled."));
        // Still just the sign-in and the cancel: neither of them leads to a re-fetch here.
        QCOMPARE(h.exchange().size(), 2);
    }

    void cancelKeepsAnEarlierErrorWhenAccepted()
    {
        ActionHarness h;
        h.installState();
        h.model->setErrorMessage(QStringLiteral("earlier"));
        QVERIFY(h.run(h.model->cancelCustomOAuth("dc-1")));
        // An accepted cancel does not reset the error text, whatever action it came from.
        QCOMPARE(h.model->errorMessage(), QStringLiteral("earlier"));
        QCOMPARE(h.exchange().size(), 1);
    }

    void discovery_data()
    {
        QTest::addColumn<int>("service");
        QTest::addColumn<QString>("connectorID");
        QTest::addColumn<QString>("answer"); // "list", "null" or "failure"
        for (std::size_t i = 0; i < discoveries().size(); ++i) {
            const QByteArray name(discoveries()[i].name);
            QTest::newRow(name + ": a list is stored") << int(i) << "c-1"
                                                       << "list";
            QTest::newRow(name + ": null removes the entry") << int(i) << "c-1"
                                                             << "null";
            QTest::newRow(name + ": a failure leaves an empty list") << int(i) << "c-1"
                                                                     << "failure";
            // A null QString, not an empty one: the test takes isNull() to mean that no connector
            // was given.
            QTest::newRow(name + ": no connector uses the fixed key")
                << int(i) << QString() << "list";
            QTest::newRow(name + ": fixed key, null") << int(i) << QString() << "null";
        }
    }

    void discovery()
    {
        QFETCH(int, service);
        QFETCH(QString, connectorID);
        QFETCH(QString, answer);
        const Discovery& d = discoveries()[std::size_t(service)];
        ActionHarness h;
        h.installState();
        const std::optional<QString> id =
            connectorID.isNull() ? std::nullopt : std::optional<QString>(connectorID);
        const QString key = id ? *id : QString::fromUtf8(d.fixedKey);

        // An earlier list, under this key and under another one.
        h.script(d.method, {ActionHarness::json(d.twoItems)});
        QVERIFY(h.run(d.start(*h.model, id)));
        QVERIFY(h.run(d.start(*h.model, QStringLiteral("other"))));
        QCOMPARE(d.entrySize(*h.model, key), std::optional<int>(2));

        if (answer == QLatin1String("list")) {
            // One item instead of two, so that a list added to the old one (3) or not stored at
            // all (2 or 0) could not pass for a replacement (1).
            const JSONValue first = (*ActionHarness::json(d.twoItems).arrayValue())[0];
            h.script(d.method, {JSONValue(JSONValue::Array{first})});
        } else if (answer == QLatin1String("null")) {
            h.script(d.method, {JSONValue(nullptr)});
        } else {
            h.script(d.method, {ActionHarness::failure("connector_auth_failed", "Token expired.")});
        }
        h.model->copyToClipboard(QStringLiteral("x")); // a status text that must stay
        QVERIFY(h.run(d.start(*h.model, id)));

        const char* params = id ? R"({"connectorId":"c-1"})" : "{}";
        QCOMPARE(h.exchange().last(), ActionHarness::expected(d.method, params));
        QCOMPARE(h.exchange().size(), 3); // no re-fetch
        // From two items, a list gives 1, null gives no entry and a failure gives 0. The last
        // follows from the entry being emptied before the request goes out: a failure has nothing
        // to put back, while a null answer removes the entry.
        if (answer == QLatin1String("list")) {
            QCOMPARE(d.entrySize(*h.model, key), std::optional<int>(1));
        } else if (answer == QLatin1String("null")) {
            QCOMPARE(d.entrySize(*h.model, key), std::optional<int>());
        } else {
            QCOMPARE(d.entrySize(*h.model, key), std::optional<int>(0));
        }
        // The work is confined to its own key; the list of the other connector keeps its two
        // items.
        QCOMPARE(d.entrySize(*h.model, QStringLiteral("other")), std::optional<int>(2));
        QCOMPARE(h.model->errorMessage(),
                 answer == QLatin1String("failure")
                     ? QStringLiteral("connector_auth_failed: Token expired.")
                     : QString());
        QCOMPARE(h.model->statusMessage(), QStringLiteral("Copied to clipboard."));
    }

    void discoveryEmptiesItsEntryBeforeWaitingForTheLock_data()
    {
        QTest::addColumn<int>("service");
        for (std::size_t i = 0; i < discoveries().size(); ++i) {
            QTest::newRow(discoveries()[i].name) << int(i);
        }
    }

    void discoveryEmptiesItsEntryBeforeWaitingForTheLock()
    {
        QFETCH(int, service);
        const Discovery& d = discoveries()[std::size_t(service)];
        ActionHarness h;
        h.installState();
        h.script(d.method, {ActionHarness::json(d.twoItems)});
        QVERIFY(h.run(d.start(*h.model, QStringLiteral("c-1"))));
        QCOMPARE(d.entrySize(*h.model, QStringLiteral("c-1")), std::optional<int>(2));

        // Any action that takes the lock would do. A removal serves because it does not touch the
        // caches.
        h.hold(M::connectorRemove);
        h.run(h.model->removeConnector(QStringLiteral("c-9"))); // holds the lock
        // The discovery is now queued behind the removal, so run() comes back without it having
        // finished.
        const bool finished = h.run(d.start(*h.model, QStringLiteral("c-1")));
        QVERIFY(!finished);
        // The entry is already empty although the discovery has sent nothing yet. An old list is
        // therefore not shown as current during the wait.
        QCOMPARE(d.entrySize(*h.model, QStringLiteral("c-1")), std::optional<int>(0));
        QCOMPARE(h.exchange().size(), 2); // the first discovery and the held removal

        // Neither the removal nor its install touches the caches; the discovery then runs.
        h.client().answerHeld(0, JSONValue(nullptr));
        quorvel::app::platform::testing::settle();
        // In order: the first discovery, the removal, the removal's re-fetch and the second
        // discovery. The re-fetch belongs to the removal and runs under the same lock.
        QCOMPARE(h.exchange().size(), 4);
        QCOMPARE(d.entrySize(*h.model, QStringLiteral("c-1")), std::optional<int>(2));
        // The discovery finished last, yet the removal's text remains, because a discovery sets no
        // status of its own.
        QCOMPARE(h.model->statusMessage(), QStringLiteral("Connector removed."));
    }

    void configurationJSON_data()
    {
        QTest::addColumn<bool>("fails");
        QTest::newRow("text returned") << false;
        QTest::newRow("failure returned, nothing shown") << true;
    }

    // This call hands its outcome to the caller instead of showing it. The error and status set
    // beforehand must therefore survive both success and failure.
    void configurationJSON()
    {
        QFETCH(bool, fails);
        ActionHarness h;
        h.installState();
        h.model->setErrorMessage(QStringLiteral("earlier"));
        h.model->copyToClipboard(QStringLiteral("x"));
        h.script(M::connectorConfigurationJson,
                 {fails ? ActionHarness::failure("connector_not_found", "Gone.")
                        : ActionHarness::Reply(JSONValue("{\n  \"id\" : \"c1\"\n}"))});
        const auto result = h.run(h.model->connectorConfigurationJSON("c1"));
        // There are two layers: the outer optional says whether the call finished, the
        // ActionResult inside it whether it succeeded.
        QVERIFY(result.has_value());
        QCOMPARE(h.exchange(), QStringList{ActionHarness::expected(M::connectorConfigurationJson,
                                                                   R"({"connectorId":"c1"})")});
        if (fails) {
            QVERIFY(!*result);
            QCOMPARE(result->error().displayText(), QStringLiteral("connector_not_found: Gone."));
        } else {
            QVERIFY(*result);
            // The indentation and the space before the colon come back as sent, so the text is
            // passed through and not parsed and written again.
            QCOMPARE(**result, QStringLiteral("{\n  \"id\" : \"c1\"\n}"));
        }
        QCOMPARE(h.model->errorMessage(), QStringLiteral("earlier"));
        QCOMPARE(h.model->statusMessage(), QStringLiteral("Copied to clipboard."));
        QVERIFY(!h.model->isBusy());
    }

    void configurationJSONCancelledWhileWaitingSendsNothing()
    {
        ActionHarness h;
        h.installState();
        h.hold(M::connectorRemove);
        // Takes the lock and keeps it, so the configuration call below has to wait before it can
        // send anything.
        h.run(h.model->removeConnector(QStringLiteral("c-9")));
        quorvel::app::platform::CancellationSource cancellation;
        auto pending = h.model->connectorConfigurationJSON("c1", cancellation.token());
        // Shared with the coroutine below, so the slot exists for whichever of the two lasts
        // longer.
        auto outcome = std::make_shared<std::optional<ActionResult<QString>>>();
        // The task and the slot are parameters and not captures: parameters are moved into the
        // coroutine's frame, while captures would live in the lambda object, which is gone after
        // this statement although the coroutine is still suspended.
        [](QCoro::Task<ActionResult<QString>> running,
           std::shared_ptr<std::optional<ActionResult<QString>>> into) -> QCoro::Task<void> {
            into->emplace(co_await running);
        }(std::move(pending), outcome);
        // Cancelled while still queued. The removal is answered afterwards, so when the lock
        // becomes free the waiting call is already cancelled.
        cancellation.cancel();
        h.client().answerHeld(0, JSONValue(nullptr));
        quorvel::app::platform::testing::settle();
        QVERIFY(outcome->has_value());
        // The cancellation arrives as an error in the result, so the caller still gets an answer
        // and can tell it from a core failure with isCancellation().
        QVERIFY(!**outcome);
        QVERIFY((*outcome)->error().isCancellation());
        QCOMPARE(h.exchange().size(), 2); // the removal and its re-fetch only
        QVERIFY(!h.model->isBusy());
    }

    void resultOfAnotherTypeIsAFailure()
    {
        ActionHarness h;
        h.installState();
        // The reply is a success by itself, but it holds an object where this call expects text.
        h.script(M::connectorConfigurationJson, {ActionHarness::json(R"({"id":"c1"})")});
        const auto result = h.run(h.model->connectorConfigurationJSON("c1"));
        // The check for a finished call comes first, since *result may not be read from an empty
        // optional.
        QVERIFY(result.has_value() && !*result);
        QVERIFY(result->error().coreError().has_value());
        // The mismatch is reported as a core error with its own code, so callers handle it like
        // any other failure from the core.
        QCOMPARE(result->error().coreError()->code, std::string("core_invalid_result"));
    }
};

// The class uses Q_OBJECT in a source file, so the output of moc has to be included here, after
// the class is complete.
QUORVEL_QTEST_GUILESS_SUITE(ConnectorActionsTest)
#include "test_connector_actions.moc"
