/*
 * Builds connector cards from hand-made records, brings each into a chosen state by discovery,
 * typing or clicks, and hands a wide and a narrow picture of it to the caller's save function. The
 * record builders feed the cards, Column gives a card its own scrolling window for the length of
 * one block, and saveBothSizes does the grabbing. Each card is put in its window and shown before
 * it is driven, because the pictures and key events need a live widget. A failed save does not
 * stop the run: the result is carried through the blocks and returned at the end.
 */
#include "app/connectors/tests/support/ConnectorFormScreenshots.h"

#include <QImage>
#include <QLineEdit>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/connectors/ConnectorBox.h"
#include "app/connectors/CustomConnectorView.h"
#include "app/connectors/ResourceSelection.h"
#include "app/connectors/ServiceConnectorViews.h"
#include "app/model/AppModel.h"
#include "app/ui/PageContext.h"
#include "core_client/records/ConnectorRecords.h"

namespace quorvel::app::connectors::testing {

namespace {

// Fills what the samples have in common; a builder then overwrites what differs, as
// customConnector does with the runtime and the auth type. The fixed updatedAt is the base that
// the custom card's later version is set against.
core_client::Connector formConnector(const char* id, const char* name, const char* manifest)
{
    core_client::Connector connector;
    connector.id = id;
    connector.name = name;
    connector.runtime = "native";
    connector.manifestId = manifest;
    connector.auth.type = "none";
    connector.updatedAt = "2026-01-01T00:00:00Z";
    return connector;
}

core_client::JSONValue parsed(const char* text)
{
    // Text that does not decode gives a default value and no error, so a mistyped literal goes
    // unreported here.
    auto value = core_client::JSONValue::decode(text);
    return value ? *value : core_client::JSONValue();
}

core_client::Connector gmailConnector()
{
    core_client::Connector connector = formConnector("gmail-work", "Work Gmail", "gmail-rest");
    connector.hasSecret = true;
    connector.oauthApp = core_client::OAuthApp{
        "1234.apps.example.com", "secret-ref", "http://127.0.0.1:8765/oauth/callback", {}};
    core_client::OAuthAppStatus status;
    status.provider = "gmail";
    status.connectorId = connector.id;
    status.clientSecretConfigured = true;
    status.configured = true;
    connector.oauthAppStatus = status;
    // Grants that are already saved, so the form has resources to copy into its fields before
    // anything is discovered.
    connector.constraints.gmailLabels =
        std::vector<core_client::GmailLabelGrant>{{"INBOX"}, {"Label_7"}};
    return connector;
}

core_client::Connector slackConnector()
{
    core_client::Connector connector = formConnector("slack-team", "Team Slack", "slack-web-api");
    // Only the first member is filled and no status is set, so this card shows a barer OAuth app
    // than Gmail's.
    connector.oauthApp = core_client::OAuthApp{"998877.112233", {}, {}, {}};
    connector.constraints.slackChannels =
        std::vector<core_client::SlackChannelGrant>{{"T01", "C0123"}};
    return connector;
}

core_client::Connector customConnector()
{
    core_client::Connector connector = formConnector("tracker-api", "Tracker API", "acme-tracker");
    connector.runtime = "declarative_http";
    connector.auth.type = "oauth2";
    connector.requiresSecret = true;
    connector.hasSecret = true;
    // These ids match the operationId of the operations built below, in the order GraphQL, JMAP,
    // REST. Only "issues.search" also gets a catalog entry, so the card has one operation with a
    // description and two without.
    connector.allowedOperations = {"issues.search", "mail.send", "issues.create"};
    core_client::ConnectorOperation search;
    search.id = "issues.search";
    search.description = "Search issues";
    connector.operationCatalog = {search};

    core_client::DeclarativeHTTPConfig config;
    config.baseUrl = "https://api.tracker.example";
    core_client::DeclarativeHTTPAuth auth;
    auth.mode = "oauth2";
    core_client::CustomOAuthSettings oauth;
    oauth.clientId = "tracker-desktop";
    oauth.authorizationEndpoint = "https://auth.tracker.example/authorize";
    oauth.tokenEndpoint = "https://auth.tracker.example/token";
    oauth.scopes = {"issues:read", "issues:write"};
    oauth.clientAuth = "client_secret_basic";
    auth.oauth = oauth;
    config.auth = auth;

    // The operations differ in shape on purpose: one carries a GraphQL scope, one a JMAP scope,
    // and the last has neither, only an input schema.
    core_client::DeclarativeHTTPOperation graphql;
    graphql.operationId = "issues.search";
    graphql.method = "POST";
    graphql.path = "/graphql";
    graphql.graphql = core_client::GraphQLOperationScope{
        "query Search($text: String!) { issues(filter: $text) { id title } }",
        {"issues"},
        parsed(R"({"text": {"type": "string", "maxLength": 200}})")};
    core_client::DeclarativeHTTPOperation jmap;
    jmap.operationId = "mail.send";
    jmap.method = "POST";
    jmap.path = "/jmap/api";
    jmap.jmap = core_client::JMAPOperationScope{"EmailSubmission/set",
                                                "u1234",
                                                {"drafts", "sent"},
                                                "send",
                                                "account",
                                                parsed(R"({"to": {"type": "array"}})")};
    core_client::DeclarativeHTTPOperation rest;
    rest.operationId = "issues.create";
    rest.method = "POST";
    rest.path = "/v1/issues";
    rest.inputSchema = parsed(R"({"type": "object", "required": ["title"]})");
    config.operations = std::vector<core_client::DeclarativeHTTPOperation>{graphql, jmap, rest};
    connector.declarativeHttp = config;
    return connector;
}

// The window is a member and owns the scroll area, the column and any card added to the layout, so
// leaving the block destroys them all. The cards are therefore created with plain new and never
// deleted by hand.
struct Column
{
    QWidget window;
    QVBoxLayout* layout = nullptr;

    Column()
    {
        auto* scroll = new QScrollArea;
        // Lets the column follow the window's width; without it the narrow picture would show a
        // cut-off card instead of a reflowed one.
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        auto* column = new QWidget;
        layout = new QVBoxLayout(column);
        layout->setContentsMargins(24, 24, 24, 24);
        layout->setSpacing(16);
        scroll->setWidget(column);
        auto* outer = new QVBoxLayout(&window);
        outer->setContentsMargins(0, 0, 0, 0);
        outer->addWidget(scroll);
    }
};

// Saves name.png at the wide size and name-narrow.png at the narrow one, and leaves the window
// narrow. The wait after each resize runs the event loop, so that layout and painting catch up
// before the grab.
bool saveBothSizes(QWidget& window, const QString& name, const SaveFormPicture& save, QSize wide,
                   QSize narrow)
{
    window.resize(wide);
    QTest::qWait(300);
    bool saved = save(window.grab().toImage(), name + QStringLiteral(".png"));
    window.resize(narrow);
    QTest::qWait(300);
    // The save stands before the && so that it runs even when the wide picture failed: false then
    // true still gives false, but both pictures were tried.
    saved = save(window.grab().toImage(), name + QStringLiteral("-narrow.png")) && saved;
    return saved;
}

} // namespace

bool saveConnectorFormScreenshots(const ui::PageContext& context, const SaveFormPicture& save)
{
    bool saved = true;

    // Gmail, its labels discovered and filtered.
    {
        Column column;
        auto* gmail = new GmailConnectorView(context, gmailConnector());
        gmail->box()->setExpanded(true);
        column.layout->addWidget(gmail);
        column.layout->addStretch(1);
        column.window.show();
        gmail->form().discover();
        // Discovery answers later, through the event loop. The wait ends as soon as one resource
        // is there, or after two seconds, and the picture is then taken of whatever the form
        // shows.
        QTest::qWaitFor([&] { return !gmail->form().resources().empty(); }, 2000);
        if (auto* filter = gmail->findChild<QLineEdit*>(QStringLiteral("resourceFilter"))) {
            QTest::keyClicks(filter, QStringLiteral("in"));
        }
        saved = saveBothSizes(column.window, QStringLiteral("connector-form-gmail"), save,
                              QSize(980, 900), QSize(560, 1100)) &&
                saved;
    }

    // Slack, its conversations discovered; one without a name is listed under its id.
    {
        Column column;
        auto* slack = new SlackConnectorView(context, slackConnector());
        slack->box()->setExpanded(true);
        column.layout->addWidget(slack);
        column.layout->addStretch(1);
        column.window.show();
        slack->form().discover();
        QTest::qWaitFor([&] { return !slack->form().resources().empty(); }, 2000);
        saved = saveBothSizes(column.window, QStringLiteral("connector-form-slack"), save,
                              QSize(980, 820), QSize(560, 1000)) &&
                saved;
    }

    // A custom API card: operations open, the OAuth client, and a draft gone stale.
    {
        Column column;
        // Kept in a variable because the same record, with a newer time, is handed to the card
        // again below.
        core_client::Connector connector = customConnector();
        auto* custom = new CustomConnectorView(context, connector);
        custom->box()->setExpanded(true);
        column.layout->addWidget(custom);
        column.layout->addStretch(1);
        column.window.show();
        if (auto* operations =
                custom->findChild<QToolButton*>(QStringLiteral("configuredOperations"))) {
            operations->click();
        }
        if (auto* credential = custom->findChild<QLineEdit*>(QStringLiteral("credential"))) {
            // Sent as key events because QLineEdit emits textEdited for typing but not for
            // setText.
            QTest::keyClicks(credential, QStringLiteral("typed-secret"));
        }
        // Nothing but the time changes, from January to February, so the typed credential now
        // belongs to an older version of the connector. The typing has to come first, or there
        // would be no draft to go stale.
        connector.updatedAt = "2026-02-01T00:00:00Z";
        custom->setConnector(connector);
        // Looked up again after the new version is installed, and clicked only when unchecked,
        // since a click on an open section would close it.
        if (auto* operations =
                custom->findChild<QToolButton*>(QStringLiteral("configuredOperations"));
            operations && !operations->isChecked()) {
            operations->click();
        }
        saved = saveBothSizes(column.window, QStringLiteral("connector-custom-card"), save,
                              QSize(980, 1500), QSize(560, 1900)) &&
                saved;
    }
    return saved;
}

} // namespace quorvel::app::connectors::testing
