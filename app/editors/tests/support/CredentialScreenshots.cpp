#include "app/editors/tests/support/CredentialScreenshots.h"

#include <QImage>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

#include "app/connectors/ConnectorBox.h"
#include "app/editors/PostgresConnectorView.h"
#include "app/editors/SSHConnectorView.h"
#include "app/editors/SSHPasswordEntryView.h"
#include "app/ui/PageContext.h"

namespace quorvel::app::editors::testing {

namespace {

core_client::Connector credentialSampleSSH(const char* authentication, const char* updatedAt)
{
    core_client::Connector connector;
    connector.id = authentication == std::string("password") ? "ssh-build" : "ssh-web";
    connector.name = authentication == std::string("password") ? "Build box" : "Production web";
    connector.runtime = "ssh";
    connector.manifestId = "ssh";
    connector.hasSecret = true;
    connector.updatedAt = updatedAt;
    core_client::SSHConnectorConfig ssh;
    ssh.authentication = authentication;
    ssh.connection = {"web.example.com", 22, "deploy",
                      "SHA256:uDDPnjVnywRB6P2vUe56IuorcvkYcLRdKops4Fo348Q"};
    ssh.limits = {30000, 1000};
    connector.ssh = ssh;
    return connector;
}

core_client::Connector credentialSamplePostgres(const char* mode)
{
    core_client::Connector connector;
    connector.id = std::string("postgresql-") + mode;
    connector.name = mode == std::string("raw") ? "Analytics warehouse" : "Orders database";
    connector.runtime = "postgresql";
    connector.manifestId = "postgresql";
    connector.hasSecret = mode == std::string("raw");
    connector.updatedAt = "2026-03-01T10:00:00.000Z";
    core_client::PostgresConnectorConfig postgres;
    postgres.connection = {mode == std::string("raw") ? "127.0.0.1" : "db.example.com", 5432,
                           mode == std::string("raw") ? "analytics" : "orders", "agent_reader",
                           mode == std::string("raw") ? "disable" : "verify-full"};
    postgres.mode = mode;
    if (mode != std::string("raw")) {
        postgres.resources = {{"public",
                               "orders",
                               {"id", "status", "total", "created_at"},
                               {"status"},
                               {"select", "update"}},
                              {"public", "customers", {"id", "name", "email"}, {}, {"select"}}};
    }
    postgres.limits = {500, 1048576, mode == std::string("raw") ? 45500 : 30000};
    connector.postgresql = postgres;
    return connector;
}

void credentialWait()
{
    QTest::qWait(300);
}

} // namespace

bool saveCredentialScreenshots(const ui::PageContext& context, const CredentialPicture& save)
{
    bool saved = true;
    {
        // A key typed against the connection as it was, then the connection edited elsewhere.
        QWidget host;
        auto* layout = new QVBoxLayout(&host);
        layout->setContentsMargins(20, 20, 20, 20);
        auto* card = new SSHConnectorView(
            context, credentialSampleSSH("privateKey", "2026-03-01T10:00:00.000Z"));
        layout->addWidget(card);
        layout->addStretch(1);
        host.resize(820, 1000);
        host.show();
        card->box()->setExpanded(true);
        credentialWait();
        if (auto* key = card->findChild<QLineEdit*>(QStringLiteral("sshPrivateKey"))) {
            key->setFocus();
            key->insert(QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXkt\n"
                                       "-----END OPENSSH PRIVATE KEY-----\n"));
        }
        card->setConnector(credentialSampleSSH("privateKey", "2026-03-01T10:05:00.000Z"));
        credentialWait();
        saved = save(host.grab().toImage(), QStringLiteral("ssh-key-entry-stale.png")) && saved;
        host.resize(440, 1300);
        credentialWait();
        saved =
            save(host.grab().toImage(), QStringLiteral("ssh-key-entry-stale-narrow.png")) && saved;
    }
    {
        QWidget host;
        auto* layout = new QVBoxLayout(&host);
        layout->setContentsMargins(20, 20, 20, 20);
        auto* card = new SSHConnectorView(
            context, credentialSampleSSH("password", "2026-03-01T10:00:00.000Z"));
        layout->addWidget(card);
        layout->addStretch(1);
        host.resize(820, 900);
        host.show();
        card->box()->setExpanded(true);
        credentialWait();
        if (auto* password = card->findChild<QLineEdit*>(QStringLiteral("sshLoginPassword"))) {
            password->setFocus();
            password->insert(QStringLiteral("correct horse battery"));
        }
        credentialWait();
        saved = save(host.grab().toImage(), QStringLiteral("ssh-password-entry.png")) && saved;
    }
    for (const char* mode : {"scoped", "raw"}) {
        QWidget host;
        auto* layout = new QVBoxLayout(&host);
        layout->setContentsMargins(20, 20, 20, 20);
        auto* card = new PostgresConnectorView(context, credentialSamplePostgres(mode));
        layout->addWidget(card);
        layout->addStretch(1);
        host.resize(820, 860);
        host.show();
        card->box()->setExpanded(true);
        credentialWait();
        saved = save(host.grab().toImage(),
                     QStringLiteral("postgres-card-%1.png").arg(QLatin1String(mode))) &&
                saved;
    }
    return saved;
}

} // namespace quorvel::app::editors::testing
