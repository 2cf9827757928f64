/*
 * Checks two sides of a custom connector's card: the pure functions in `custom` that turn a
 * connector's fields into texts and input choices, and the model that holds a typed credential
 * until it is saved, removed or discarded. The functions run over tables of connectors built by
 * the helpers below, one table row per run of the test slot. The draft tests instead drive a real
 * CustomConnectorModel through DraftRig and compare the requests it sends with the expected JSON.
 * Replies that must be held or scripted are set up before the action that asks for them, and
 * `settle()` runs before results are read.
 */
#include "app/connectors/CustomConnectorModel.h"

#include <QTest>

#include "app/connectors/tests/support/ConnectorFormFixtures.h"
#include "app/model/AppModel.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/DisplayHelpers.h"
#include "app/ui/tests/support/PageHarness.h"
#include "core_client/records/CoreState.h"

using namespace quorvel::app;
using namespace quorvel::app::connectors;
using quorvel::app::testing::ActionHarness;
using quorvel::app::testing::StateFixture;
using quorvel::core_client::AccessProfile;
using quorvel::core_client::Connector;
using quorvel::core_client::CoreMethod;
using quorvel::core_client::CoreState;
using quorvel::core_client::CustomOAuthSettings;
using quorvel::core_client::DeclarativeHTTPAuth;
using quorvel::core_client::DeclarativeHTTPConfig;
using ui::testing::PageHarness;

namespace {

using Optional = std::optional<std::string>;

// Two kinds of absence can be built: `withConfig = false` leaves out the whole declarative block
// and ignores `auth`, while an empty `auth` keeps the block but declares no authentication. The
// auth type starts as "bearer" whatever mode is declared, so OAuth cases overwrite it afterwards.
Connector declarativeConnector(std::optional<DeclarativeHTTPAuth> auth, bool withConfig = true)
{
    Connector connector;
    connector.id = "api";
    connector.name = "Issue API";
    connector.runtime = "declarative_http";
    connector.manifestId = "acme-issues";
    connector.auth.type = "bearer";
    connector.updatedAt = "2026-01-01T00:00:00Z";
    if (withConfig) {
        connector.declarativeHttp = DeclarativeHTTPConfig{"https://api.example.com", auth, {}};
    }
    return connector;
}

// Arguments left out stay unset, which is not the same as an empty string: the "unspecified" and
// dash texts expected below depend on that. The order is positional, so AWS rows pass two empty
// values for header name and prefix before service and region.
DeclarativeHTTPAuth authMode(std::string mode, Optional headerName = {}, Optional prefix = {},
                             Optional service = {}, Optional region = {})
{
    DeclarativeHTTPAuth auth;
    auth.mode = std::move(mode);
    auth.headerName = std::move(headerName);
    auth.prefix = std::move(prefix);
    auth.service = std::move(service);
    auth.region = std::move(region);
    return auth;
}

// Just the client authentication varies between callers: "none" gives a public client,
// "client_secret_post" a confidential one.
CustomOAuthSettings oauthClient(std::string clientAuth)
{
    CustomOAuthSettings oauth;
    oauth.clientId = "client-1";
    oauth.authorizationEndpoint = "https://auth.example.com/authorize";
    oauth.tokenEndpoint = "https://auth.example.com/token";
    oauth.scopes = {"read"};
    oauth.clientAuth = std::move(clientAuth);
    return oauth;
}

// A fixed clock, 2026-06-01 12:00 UTC. The timed rows further down expire at 13:00 and 11:00, one
// hour on either side of it, so their outcome does not depend on the day the tests run.
std::chrono::system_clock::time_point testNow()
{
    return std::chrono::sys_days(std::chrono::year(2026) / 6 / 1) + std::chrono::hours(12);
}

// A saved custom connector "api" in the harness (the fixture's declarative block, merged with
// `fields`), the profile "main" selected, and a model for its card.
struct DraftRig
{
    // Declared before the card because members are destroyed in reverse order: the card is given a
    // pointer to the harness's model and has to go first.
    PageHarness harness;
    std::unique_ptr<CustomConnectorModel> card;

    // `fields` is a JSON object merged into connector "api". The default asks for a secret and
    // leaves the fixture's authentication alone; AWS cases pass `awsFields`.
    explicit DraftRig(const std::string& fields = R"({"requires_secret":true})")
    {
        StateFixture fixture;
        fixture.profiles = {{"main", {}, {}, {}, {}}};
        fixture.connectors = {
            {"api", std::nullopt, "declarative_http", "acme-issues", {}, "Issue API"}};
        // The order matters: the JSON is set, then installed, then the profile is selected, and
        // the card comes last because `connector()` reads the installed state.
        harness.actions.stateJSON =
            connectors::testing::stateWithConnectorFields(fixture, {{"api", fields}});
        harness.actions.installState();
        harness.selectProfile(QStringLiteral("main"));
        // The clock is passed as a function, so the card takes its time from `testNow` rather than
        // from the system.
        card = std::make_unique<CustomConnectorModel>(&harness.model(), connector(), testNow);
    }

    // Returns a copy of the state's first connector, so callers can change it freely. It needs an
    // installed state with at least one connector.
    Connector connector() const { return harness.actions.model->state()->connectors.front(); }

    // Imitates a newer version arriving from the core: the copy gets another revision, but the
    // harness's state keeps the old one until a test hands the copy to the card.
    Connector updated(const std::string& revision) const
    {
        Connector next = connector();
        next.updatedAt = revision;
        return next;
    }

    QStringList sent() const { return connectors::testing::sentRequests(harness.actions); }
};

// In a raw string the backslashes reach the JSON parser, which reads `\/` as a plain slash. The
// declared mode "aws_sigv4" is what makes the card treat the connector as AWS.
const char* const awsFields =
    R"({"requires_secret":true,
        "declarative_http":{"base_url":"https:\/\/s3.example.com",
                            "auth":{"mode":"aws_sigv4","service":"s3","region":"eu-west-1"}}})";

} // namespace

// The macro specialises a Qt template, so it has to stand at global scope, after the unnamed
// namespace has closed. Both types are used as table columns below.
Q_DECLARE_METATYPE(quorvel::core_client::Connector)
Q_DECLARE_METATYPE(quorvel::app::connectors::custom::CredentialInputs)

class TestCustomConnectorModel final : public QObject
{
    Q_OBJECT

private slots:
    // Covers the fallback when nothing is declared, the text of each known mode, and an unknown
    // mode, which is described like a bearer token.
    void authenticationDescription_data()
    {
        QTest::addColumn<Connector>("connector");
        QTest::addColumn<QString>("text");

        QTest::newRow("no declarative configuration")
            << declarativeConnector(std::nullopt, false) << "Bearer token";
        QTest::newRow("no auth") << declarativeConnector(std::nullopt) << "Bearer token";
        // A missing header name is spelled out as "unspecified", while a missing prefix shows as
        // empty quotes. For a bearer mode the missing prefix gets a default instead, as a later
        // row shows.
        QTest::newRow("header without name or prefix")
            << declarativeConnector(authMode("header"))
            << "Custom header: unspecified, prefix: \"\"";
        QTest::newRow("header with name and prefix")
            << declarativeConnector(authMode("header", "X-Api-Key", "Key "))
            << "Custom header: X-Api-Key, prefix: \"Key \"";
        QTest::newRow("none") << declarativeConnector(authMode("none")) << "None";
        QTest::newRow("oauth2") << declarativeConnector(authMode("oauth2"))
                                << "OAuth \u00b7 authorization code with PKCE and refresh";
        // An em dash stands in for each missing part, so the text keeps its shape when service or
        // region is unset.
        QTest::newRow("aws without service or region")
            << declarativeConnector(authMode("aws_sigv4"))
            << "AWS Signature V4 \u00b7 service \u2014 \u00b7 region \u2014";
        QTest::newRow("aws") << declarativeConnector(
                                    authMode("aws_sigv4", {}, {}, "s3", "eu-west-1"))
                             << "AWS Signature V4 \u00b7 service s3 \u00b7 region eu-west-1";
        // A declared bearer mode shows its default prefix "Bearer". The first two rows, with no
        // declared authentication, have no prefix part at all.
        QTest::newRow("bearer without prefix")
            << declarativeConnector(authMode("bearer")) << "Bearer token, prefix: \"Bearer\"";
        // The trailing blank must survive into the text: "Token " and "Token" would produce
        // different headers, and the quotes make the difference visible.
        QTest::newRow("other mode, prefix with trailing blank")
            << declarativeConnector(authMode("token", {}, "Token "))
            << "Bearer token, prefix: \"Token \"";
        // The prefix goes through the same escaping as `debugQuoted`: the quote, apostrophe,
        // backslash and line feed in it each come out as a two-character escape.
        QTest::newRow("prefix needing escapes")
            << declarativeConnector(authMode("bearer", {}, "a\"b'c\\d\n"))
            << "Bearer token, prefix: \"a\\\"b\\'c\\\\d\\n\"";
    }

    void authenticationDescription()
    {
        // QFETCH finds a column by the variable's name, so name and type have to match the
        // `addColumn` call in the `_data` slot; a mismatch fails at run time, not when compiling.
        QFETCH(Connector, connector);
        QFETCH(QString, text);
        QCOMPARE(custom::authenticationDescription(connector), text);
    }

    void debugQuoted_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("quoted");
        QTest::newRow("empty") << ""
                               << "\"\"";
        QTest::newRow("blanks stay visible") << " Bearer "
                                             << "\" Bearer \"";
        QTest::newRow("quote") << "a\"b"
                               << "\"a\\\"b\"";
        QTest::newRow("apostrophe") << "it's"
                                    << "\"it\\'s\"";
        QTest::newRow("backslash") << "a\\b"
                                   << "\"a\\\\b\"";
        QTest::newRow("line feed, tab, carriage return") << "a\nb\tc\rd"
                                                         << "\"a\\nb\\tc\\rd\"";
        // Built from a QChar because a plain literal would end at the null character and give an
        // empty string, which the first row already covers.
        QTest::newRow("null") << QString(QChar(0)) << "\"\\0\"";
        QTest::newRow("escape") << QString(QChar(0x1b)) + "[0m"
                                << "\"\\u{1B}[0m\"";
        QTest::newRow("bell and delete")
            << QString(QChar(0x07)) + QChar(0x7f) << "\"\\u{07}\\u{7F}\"";
        // The last character lies outside the basic plane and takes two UTF-16 units in a QString.
        // Both must pass through unescaped, or the character would be torn apart.
        QTest::newRow("other characters unchanged") << "caf\u00e9 \u2014 \U0001F511"
                                                    << "\"caf\u00e9 \u2014 \U0001F511\"";
    }

    void debugQuoted()
    {
        QFETCH(QString, text);
        QFETCH(QString, quoted);
        QCOMPARE(custom::debugQuoted(text), quoted);
    }

    // The rows follow the order of precedence: a setup status first, then whether a required
    // secret is present, then a secret stored without being required, and "configured" when none
    // of these applies.
    void statusWord_data()
    {
        QTest::addColumn<Optional>("setupStatus");
        QTest::addColumn<bool>("requiresSecret");
        QTest::addColumn<bool>("hasSecret");
        QTest::addColumn<QString>("word");
        // Both flags are true here and would give "credential saved" on their own, which proves
        // that the status takes precedence. Its underscores become blanks.
        QTest::newRow("setup status wins")
            << Optional("needs_oauth_sign_in") << true << true << "needs oauth sign in";
        QTest::newRow("required and saved") << Optional() << true << true << "credential saved";
        QTest::newRow("required, missing") << Optional() << true << false << "credential required";
        QTest::newRow("stored, not required") << Optional() << false << true << "credential stored";
        QTest::newRow("nothing") << Optional() << false << false << "configured";
    }

    void statusWord()
    {
        QFETCH(Optional, setupStatus);
        QFETCH(bool, requiresSecret);
        QFETCH(bool, hasSecret);
        QFETCH(QString, word);
        Connector connector = declarativeConnector(std::nullopt);
        connector.setupStatus = setupStatus;
        connector.requiresSecret = requiresSecret;
        connector.hasSecret = hasSecret;
        QCOMPARE(custom::statusWord(connector), word);
    }

    // Allowed ids are looked up in the catalogue built in the test slot and joined with a comma
    // and a blank.
    void operationNames_data()
    {
        QTest::addColumn<QStringList>("allowed");
        QTest::addColumn<QString>("names");
        // "gone" is not in the catalogue, so its id appears in place of a description and the
        // entry is not dropped.
        QTest::newRow("descriptions, else the id, in allowed order")
            << QStringList{"issues.write", "gone", "issues.read"}
            << "Write issues, gone, Read issues";
        QTest::newRow("repeated catalogue id takes the first") << QStringList{"twice"} << "First";
        QTest::newRow("empty") << QStringList() << "";
    }

    void operationNames()
    {
        QFETCH(QStringList, allowed);
        QFETCH(QString, names);
        Connector connector = declarativeConnector(std::nullopt);
        for (const QString& id : allowed) {
            connector.allowedOperations.push_back(id.toStdString());
        }
        const auto operation = [](const char* id, const char* description) {
            quorvel::core_client::ConnectorOperation entry;
            entry.id = id;
            entry.description = description;
            return entry;
        };
        // Reading is listed before writing here, the reverse of the first row's allowed order, so
        // a result that followed the catalogue would fail. The two entries for "twice" settle
        // which description a repeated id gets.
        connector.operationCatalog = {operation("issues.read", "Read issues"),
                                      operation("issues.write", "Write issues"),
                                      operation("twice", "First"), operation("twice", "Second")};
        QCOMPARE(custom::operationNames(connector), names);
    }

    // `profile` and `expiry` check two stages apart: whether a profile able to replace the
    // credential is found, and whether a text is then shown for it. A profile is found if it owns
    // the connector, has the mode turned on and unexpired, and may update connectors.
    void configurationModeWarning_data()
    {
        QTest::addColumn<Optional>("owner");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<Optional>("expirationMode");
        QTest::addColumn<Optional>("expiresAt");
        QTest::addColumn<bool>("allowsUpdate");
        QTest::addColumn<bool>("aws");
        QTest::addColumn<bool>("profile");
        QTest::addColumn<QString>("expiry"); // empty: no warning

        QTest::newRow("manual") << Optional("agent") << true << Optional("manual") << Optional()
                                << true << false << true << "until you turn it off";
        // The expiry is one hour after `testNow`. The expected text goes through the same
        // timestamp formatter, so the row does not depend on a particular date format.
        QTest::newRow("timed") << Optional("agent") << true << Optional("timed")
                               << Optional("2026-06-01T13:00:00Z") << true << false << true
                               << "until " +
                                      ui::formattedTimestamp(std::string("2026-06-01T13:00:00Z"));
        // One hour before `testNow`: the mode still says enabled, yet the lookup must not find the
        // profile.
        QTest::newRow("expired") << Optional("agent") << true << Optional("timed")
                                 << Optional("2026-06-01T11:00:00Z") << true << false << false
                                 << "";
        QTest::newRow("turned off") << Optional("agent") << false << Optional("manual")
                                    << Optional() << true << false << false << "";
        QTest::newRow("no permission to update connectors")
            << Optional("agent") << true << Optional("manual") << Optional() << false << false
            << false << "";
        // The one row where a profile is found and still no warning appears. The lookup ignores
        // the authentication mode; leaving AWS out is the job of `configurationModeWarning`.
        QTest::newRow("AWS never warns") << Optional("agent") << true << Optional("manual")
                                         << Optional() << true << true << true << "";
        QTest::newRow("no owner") << Optional() << true << Optional("manual") << Optional() << true
                                  << false << false << "";
        QTest::newRow("owner not among the profiles")
            << Optional("someone-else") << true << Optional("manual") << Optional() << true << false
            << false << "";
    }

    void configurationModeWarning()
    {
        QFETCH(Optional, owner);
        QFETCH(bool, enabled);
        QFETCH(Optional, expirationMode);
        QFETCH(Optional, expiresAt);
        QFETCH(bool, allowsUpdate);
        QFETCH(bool, aws);
        QFETCH(bool, profile);
        QFETCH(QString, expiry);

        Connector connector = declarativeConnector(aws ? std::optional(authMode("aws_sigv4"))
                                                       : std::optional(authMode("bearer")));
        connector.ownerAccessProfileId = owner;
        CoreState state;
        AccessProfile other;
        // This profile comes first in the list below, so a lookup that took the first profile
        // instead of matching the owner would fail.
        other.id = "other";
        AccessProfile agent;
        agent.id = "agent";
        agent.name = "Research agent";
        agent.configurationMode.enabled = enabled;
        agent.configurationMode.expirationMode = expirationMode;
        agent.configurationMode.expiresAt = expiresAt;
        // Permission to create connectors is present in each row. The row without update
        // permission therefore shows that creating alone does not count.
        agent.configurationMode.allowedOperations = {"configuration.connectors.create"};
        if (allowsUpdate) {
            agent.configurationMode.allowedOperations.push_back("configuration.connectors.update");
        }
        state.accessProfiles = {other, agent};

        const auto found = custom::activeCredentialUpdateProfile(connector, &state, testNow());
        QCOMPARE(found.has_value(), profile);
        if (found) {
            QCOMPARE(found->id, std::string("agent"));
        }
        // Without a state there are no profiles to search, so the answer is empty whatever the row
        // says.
        QVERIFY(!custom::activeCredentialUpdateProfile(connector, nullptr, testNow()));
        // `found` may be empty here; the text function accepts that and returns an empty string.
        const QString warning = custom::configurationModeWarning(connector, found);
        if (expiry.isEmpty()) {
            QCOMPARE(warning, QString());
        } else {
            QCOMPARE(warning,
                     "Configuration Mode is active for Research agent " + expiry +
                         ". That agent can replace this credential while connector updates "
                         "remain allowed. Changing the API origin or authentication settings "
                         "removes the saved credential.");
        }
    }

    // Three functions look at the same connector but not at the same fields. The inputs depend
    // mainly on the declared mode, the label on the auth type and on whether a secret is saved,
    // and Save is offered just for the secret and AWS inputs. Label and inputs can therefore
    // disagree, as some rows show.
    void credentialInputs_data()
    {
        QTest::addColumn<Connector>("connector");
        QTest::addColumn<custom::CredentialInputs>("inputs");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("save");

        Connector bearer = declarativeConnector(authMode("bearer"));
        bearer.requiresSecret = true;
        QTest::newRow("required secret")
            << bearer << custom::CredentialInputs::secret << "API credential" << true;
        // A saved secret changes the label to "Replace", but the field and the Save button stay,
        // since a new value may overwrite the old one.
        Connector replace = bearer;
        replace.hasSecret = true;
        QTest::newRow("saved secret")
            << replace << custom::CredentialInputs::secret << "Replace API credential" << true;

        Connector aws = declarativeConnector(authMode("aws_sigv4"));
        aws.requiresSecret = true;
        QTest::newRow("aws") << aws << custom::CredentialInputs::aws << "API credential" << true;
        // The auth type never makes a connector AWS; the declared mode does.
        Connector awsTyped = aws;
        awsTyped.auth.type = "oauth2";
        QTest::newRow("aws mode under an oauth2 auth type")
            << awsTyped << custom::CredentialInputs::aws << "OAuth client secret (if required)"
            << true;

        // A client that authenticates with "client_secret_post" has a secret to enter, so it gets
        // the ordinary secret field and only the label differs.
        DeclarativeHTTPAuth confidential = authMode("oauth2");
        confidential.oauth = oauthClient("client_secret_post");
        Connector oauth = declarativeConnector(confidential);
        oauth.auth.type = "oauth2";
        oauth.requiresSecret = true;
        QTest::newRow("confidential OAuth client") << oauth << custom::CredentialInputs::secret
                                                   << "OAuth client secret (if required)" << true;
        // A client with authentication "none" has no secret. No field and no Save are offered even
        // though the connector says a secret is required; the label function still returns its
        // text because it does not check this.
        DeclarativeHTTPAuth publicAuth = authMode("oauth2");
        publicAuth.oauth = oauthClient("none");
        Connector publicClient = declarativeConnector(publicAuth);
        publicClient.auth.type = "oauth2";
        publicClient.requiresSecret = true;
        QTest::newRow("public OAuth client") << publicClient << custom::CredentialInputs::none
                                             << "OAuth client secret (if required)" << false;
        // A public client in the declared settings is not public while the auth type is not
        // OAuth: the secret is asked for.
        Connector publicButBearer = publicClient;
        publicButBearer.auth.type = "bearer";
        QTest::newRow("public client settings under a bearer auth type")
            << publicButBearer << custom::CredentialInputs::secret << "API credential" << true;

        // Mode "none" sends no credential, so there is nothing to enter or save. The stored one
        // still gets a kind of its own, so the card can tell this case from having no inputs at
        // all.
        Connector unused = declarativeConnector(authMode("none"));
        unused.hasSecret = true;
        QTest::newRow("stored but unused") << unused << custom::CredentialInputs::unusedCredential
                                           << "Replace API credential" << false;
    }

    void credentialInputs()
    {
        QFETCH(Connector, connector);
        QFETCH(custom::CredentialInputs, inputs);
        QFETCH(QString, label);
        QFETCH(bool, save);
        QCOMPARE(custom::credentialInputs(connector), inputs);
        QCOMPARE(custom::credentialFieldLabel(connector), label);
        QCOMPARE(custom::offersSave(connector), save);
    }

    // Follows one draft through its life. The revision is the connector's `updatedAt` at the
    // moment typing began; comparing it with the current one shows whether the connector changed
    // under the draft.
    void draftRevision()
    {
        DraftRig rig;
        QVERIFY(!rig.card->credentialDraftRevision());
        QVERIFY(!rig.card->isSaveEnabled());

        // The first non-empty edit pins the revision, untrimmed.
        rig.card->editCredential(" ");
        // A single blank counts as an edit for pinning, though it is not enough to enable Save on
        // the next line.
        QCOMPARE(rig.card->credentialDraftRevision(), Optional("2026-01-01T00:00:00Z"));
        QVERIFY(!rig.card->isSaveEnabled()); // blank only
        rig.card->editCredential("t");
        QVERIFY(rig.card->isSaveEnabled());

        // A newer version of the connector makes the draft stale, even emptied by hand.
        rig.card->setConnector(rig.updated("2026-02-01T00:00:00Z"));
        // The draft was begun at the January revision and the card now shows the February one. The
        // text is still there, but Save is blocked.
        QVERIFY(rig.card->credentialDraftChanged());
        QVERIFY(!rig.card->isSaveEnabled());
        rig.card->editCredential(QString());
        // Emptying the field keeps the old pin. If it were dropped, the next keystroke would pin
        // February and the change would go unnoticed.
        QCOMPARE(rig.card->credentialDraftRevision(), Optional("2026-01-01T00:00:00Z"));
        QVERIFY(rig.card->credentialDraftChanged());
        rig.card->editCredential("t");
        QCOMPARE(rig.card->credentialDraftRevision(), Optional("2026-01-01T00:00:00Z"));

        // Discarding drops the whole draft; the next edit pins the current revision.
        rig.card->clearAWSDraft();
        // Despite its name, `clearAWSDraft()` also drops the plain credential and the pinned
        // revision, so nothing is left to be stale.
        QVERIFY(!rig.card->credentialDraftRevision());
        QCOMPARE(rig.card->credential(), QString());
        QVERIFY(!rig.card->credentialDraftChanged());
        rig.card->editCredential("t");
        QCOMPARE(rig.card->credentialDraftRevision(), Optional("2026-02-01T00:00:00Z"));
        QVERIFY(rig.card->isSaveEnabled());

        // Another connector in the same card starts without a draft.
        Connector other = rig.connector();
        // The id decides whether the card shows another connector. The new revision given earlier
        // under the same id kept the draft; a different id drops it, so a secret typed for one
        // connector cannot end up on another.
        other.id = "other-api";
        rig.card->setConnector(other);
        QVERIFY(!rig.card->credentialDraftRevision());
        QCOMPARE(rig.card->credential(), QString());
    }

    // Blanks are judged differently per field: the secret is trimmed before the check, the AWS key
    // id just has to be non-empty.
    void saveEnabled_data()
    {
        QTest::addColumn<QString>("fields");
        QTest::addColumn<QString>("keyID");
        QTest::addColumn<QString>("secret");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("secret") << R"({"requires_secret":true})"
                                << ""
                                << "tok" << true;
        QTest::newRow("blank secret") << R"({"requires_secret":true})"
                                      << ""
                                      << " \n\t" << false;
        // An AWS save needs both parts, so a good secret alone is not enough.
        QTest::newRow("aws without key id") << awsFields << ""
                                            << "secret" << false;
        QTest::newRow("aws with a blank key id (not trimmed)") << awsFields << " "
                                                               << "secret" << true;
        QTest::newRow("aws blank secret") << awsFields << "AKIA"
                                          << "  " << false;
        QTest::newRow("aws") << awsFields << "AKIA"
                             << "secret" << true;
    }

    void saveEnabled()
    {
        QFETCH(QString, fields);
        QFETCH(QString, keyID);
        QFETCH(QString, secret);
        QFETCH(bool, enabled);
        // Each row starts from a new rig, so no draft is carried over. Rows without AWS still edit
        // the key id, with an empty string.
        DraftRig rig(fields.toStdString());
        rig.card->editAWSAccessKeyID(keyID);
        rig.card->editCredential(secret);
        QCOMPARE(rig.card->isSaveEnabled(), enabled);
    }

    // Uses a sign-in that never gets its answer to keep the model busy, then checks which actions
    // are blocked by that.
    void saveIsDisabledWhileBusy()
    {
        DraftRig rig;
        rig.card->editCredential("tok");
        // The hold has to come before `signIn()`, otherwise the reply would arrive during
        // `settle()` and the model would no longer be busy.
        rig.harness.actions.hold(CoreMethod::connectorConnectDeclarativeOAuth);
        rig.card->signIn();
        rig.harness.settle();
        QVERIFY(rig.harness.model().isBusy());
        // "tok" was typed and would enable Save by itself, so being busy is the reason it is off.
        QVERIFY(!rig.card->isSaveEnabled());
        // Cancelling does not wait for the lock.
        rig.card->cancelSignIn();
        rig.harness.settle();
        // The cancel request is out although the sign-in before it is still unanswered. If it
        // waited for its turn, it could not stop the request that blocks it.
        QCOMPARE(rig.sent(),
                 (QStringList{ActionHarness::expected(CoreMethod::connectorConnectDeclarativeOAuth,
                                                      R"({"connectorId":"api"})"),
                              ActionHarness::expected(CoreMethod::connectorCancelDeclarativeOAuth,
                                                      R"({"connectorId":"api"})")}));
    }

    // Each row gives the draft and the one request it must produce. Plain credentials are sent
    // without a revision, AWS credentials with the pinned one as `expectedUpdatedAt`.
    void save_data()
    {
        QTest::addColumn<QString>("fields");
        QTest::addColumn<QString>("keyID");
        QTest::addColumn<QString>("secret");
        QTest::addColumn<QString>("sessionToken");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QString>("expected");

        // Trimming serves just to decide whether Save is enabled; the value itself goes out with
        // its blanks, " tok " as typed.
        QTest::newRow("credential as typed, no revision")
            << R"({"requires_secret":true})"
            << ""
            << " tok "
            << "" << false
            << ActionHarness::expected(CoreMethod::connectorSetDeclarativeCredential,
                                       R"({"connectorId":"api","credential":" tok "})");
        QTest::newRow("failed save keeps the draft")
            << R"({"requires_secret":true})"
            << ""
            << "tok"
            << "" << true
            << ActionHarness::expected(CoreMethod::connectorSetDeclarativeCredential,
                                       R"({"connectorId":"api","credential":"tok"})");
        // An empty session token leaves its key out of the request instead of sending an empty
        // string.
        QTest::newRow("aws without session token")
            << awsFields << "AKIA"
            << "s3cret"
            << "" << false
            << ActionHarness::expected(CoreMethod::connectorSetDeclarativeCredential,
                                       R"({"connectorId":"api",
                                           "aws":{"access_key_id":"AKIA",
                                                  "secret_access_key":"s3cret"},
                                           "expectedUpdatedAt":"2026-01-01T00:00:00Z"})");
        QTest::newRow("aws with session token")
            << awsFields << "AKIA"
            << "s3cret"
            << "sess" << false
            << ActionHarness::expected(CoreMethod::connectorSetDeclarativeCredential,
                                       R"({"connectorId":"api",
                                           "aws":{"access_key_id":"AKIA",
                                                  "secret_access_key":"s3cret",
                                                  "session_token":"sess"},
                                           "expectedUpdatedAt":"2026-01-01T00:00:00Z"})");
    }

    void save()
    {
        QFETCH(QString, fields);
        QFETCH(QString, keyID);
        QFETCH(QString, secret);
        QFETCH(QString, sessionToken);
        QFETCH(bool, fails);
        QFETCH(QString, expected);
        DraftRig rig(fields.toStdString());
        // The failure is scripted before `save()`, so it is ready when the request goes out. The
        // other rows use the harness's default reply.
        if (fails) {
            rig.harness.actions.script(CoreMethod::connectorSetDeclarativeCredential,
                                       {ActionHarness::failure("core_invalid_params", "No.")});
        }
        rig.card->editAWSAccessKeyID(keyID);
        rig.card->editCredential(secret);
        rig.card->editAWSSessionToken(sessionToken);
        rig.card->save();
        rig.harness.settle();
        QCOMPARE(rig.sent(), QStringList{expected});
        // The three checks belong together: success clears the text and the revision and reports
        // no error, failure keeps both and sets the error message, so the user can try again
        // without retyping.
        QCOMPARE(rig.card->credential().isEmpty(), !fails);
        QCOMPARE(rig.card->credentialDraftRevision().has_value(), fails);
        QCOMPARE(rig.harness.model().errorMessage().isEmpty(), !fails);
    }

    // A successful save normally empties the field. Here the text changed after the request was
    // sent, and clearing it would lose what was just typed.
    void typingDuringASaveKeepsTheNewerDraft()
    {
        DraftRig rig;
        rig.harness.actions.hold(CoreMethod::connectorSetDeclarativeCredential);
        rig.card->editCredential("tok");
        rig.card->save();
        rig.harness.settle();
        // "tok" is already on its way; from here on the draft differs from what was sent.
        rig.card->editCredential("tok2");
        // Index 0 is the first held request, the save. A JSON null counts as a successful answer.
        rig.harness.actions.client().answerHeld(0, quorvel::core_client::JSONValue(nullptr));
        rig.harness.settle();
        QCOMPARE(rig.harness.model().errorMessage(), QString());
        QCOMPARE(rig.card->credential(), QString("tok2"));
        QVERIFY(rig.card->credentialDraftRevision());
    }

    // Removing the saved credential also empties the field, but only on success and only if the
    // text is still what it was when the removal began.
    void remove_data()
    {
        QTest::addColumn<bool>("typeDuring");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QString>("credentialAfter");
        QTest::newRow("removed, field emptied") << false << false << "";
        QTest::newRow("typed meanwhile: kept") << true << false << "newer";
        QTest::newRow("failed: kept") << false << true << "draft";
    }

    void remove()
    {
        QFETCH(bool, typeDuring);
        QFETCH(bool, fails);
        QFETCH(QString, credentialAfter);
        DraftRig rig(R"({"requires_secret":true,"has_secret":true})");
        if (fails) {
            rig.harness.actions.script(CoreMethod::connectorClearDeclarativeCredential,
                                       {ActionHarness::failure("core_invalid_params", "No.")});
        }
        // Holding the reply opens a gap between request and answer, in which `typeDuring` can
        // change the field.
        rig.harness.actions.hold(CoreMethod::connectorClearDeclarativeCredential);
        rig.card->editAWSAccessKeyID("kept");
        rig.card->editCredential("draft");
        rig.card->removeCredential();
        rig.harness.settle();
        if (typeDuring) {
            rig.card->editCredential("newer");
        }
        rig.harness.actions.client().answerHeld(
            0, fails ? ActionHarness::failure("core_invalid_params", "No.")
                     : ActionHarness::Reply(quorvel::core_client::JSONValue(nullptr)));
        rig.harness.settle();
        // A revision is pinned by now, yet the request carries just the connector's id: a removal
        // is not tied to a revision.
        QCOMPARE(rig.sent(),
                 QStringList{ActionHarness::expected(
                     CoreMethod::connectorClearDeclarativeCredential, R"({"connectorId":"api"})")});
        // "draft" was in the field when the removal started. It gives way to an empty field on
        // success, to "newer" if that was typed in the gap, and stays after a failure.
        QCOMPARE(rig.card->credential(), credentialAfter);
        // The AWS field and the revision are left alone.
        QCOMPARE(rig.card->awsAccessKeyID(), QString("kept"));
        QVERIFY(rig.card->credentialDraftRevision());
    }
};

// The `.moc` include that follows is needed because the Q_OBJECT class is defined in a .cpp file;
// without it the class's meta-object code would be missing when linking.
QUORVEL_QTEST_SUITE(TestCustomConnectorModel)
#include "test_custom_connector_model.moc"
