// The credential entries of the SSH and PostgreSQL cards as the app runs them: the real model over
// the broker and the development core of a test bundle, on a data home of its own, with real
// widgets offscreen. A person's path: save and remove an SSH key, an SSH password and a database
// password, and meet a refusal for a password typed against a revision the core no longer holds.
// Runs from inside the bundle, signed as the desktop app.

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <functional>
#include <memory>
#include <optional>

#include "app/connectors/ConnectorBox.h"
#include "app/editors/PostgresConnectorView.h"
#include "app/editors/SSHConnectionDraft.h"
#include "app/editors/SSHConnectorView.h"
#include "app/editors/SSHPasswordEntryView.h"
#include "app/model/AppModel.h"
#include "app/platform/tests/support/RecordingPlatformServices.h"
#include "app/tests/support/BundledCoreModel.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/PageContext.h"
#include "app/ui/tests/support/Questions.h"
#include "core_client/records/CoreState.h"

using namespace quorvel::app;
using namespace quorvel::app::editors;
using quorvel::core_client::CoreMethod;
using quorvel::core_client::JSONValue;

namespace {

const QString sshFingerprint = QStringLiteral("SHA256:uDDPnjVnywRB6P2vUe56IuorcvkYcLRdKops4Fo348Q");
const QString privateKey =
    QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAA-TEST-KEY\n"
                   "-----END OPENSSH PRIVATE KEY-----\n");

// The broker and the core answer in real time.
bool waitUntil(const std::function<bool()>& condition)
{
    return QTest::qWaitFor(condition, 60000);
}

template <typename T> std::optional<T> finishTask(QCoro::Task<T> task)
{
    auto outcome = std::make_shared<std::optional<T>>();
    [](QCoro::Task<T> running, std::shared_ptr<std::optional<T>> into) -> QCoro::Task<void> {
        into->emplace(co_await running);
    }(std::move(task), outcome);
    (void)waitUntil([&] { return outcome->has_value(); });
    return *outcome;
}

bool finishTask(QCoro::Task<void> task)
{
    auto done = std::make_shared<bool>(false);
    [](QCoro::Task<void> running, std::shared_ptr<bool> into) -> QCoro::Task<void> {
        co_await running;
        *into = true;
    }(std::move(task), done);
    return waitUntil([&] { return *done; });
}

// The edit a paste makes: textEdited fires, line breaks and all.
void enter(QWidget* within, const char* field, const QString& text)
{
    auto* edit = within->findChild<QLineEdit*>(QLatin1String(field));
    edit->setFocus();
    edit->selectAll();
    edit->insert(text);
}

void press(QWidget* within, const char* button)
{
    within->findChild<QPushButton*>(QLatin1String(button))->click();
}

bool confirmOpenRemoval()
{
    return quorvel::app::ui::testing::answer(quorvel::app::ui::testing::openQuestion(), true);
}

} // namespace

class TestCredentialEndToEnd final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        m_session = std::make_unique<testing::BundledCoreModel>("credentials");
        QVERIFY2(m_session->problem().isEmpty(), qPrintable(m_session->problem()));
        m_model = &m_session->model();
        QVERIFY(finishTask(m_model->refresh()));
        QVERIFY2(m_model->errorMessage().isNull(), qPrintable(m_model->errorMessage()));
        m_context.model = m_model;
        m_context.navigate = [](ui::AppDestination) {};
        m_context.platform = m_session->platform();
    }

    void cleanupTestCase()
    {
        m_model = nullptr;
        m_session.reset();
    }

    void sshKeyAndPasswordSaveAndRemove()
    {
        for (const QString& authentication :
             {QStringLiteral("privateKey"), QStringLiteral("password")}) {
            const bool password = authentication == QStringLiteral("password");
            const QString id =
                password ? QStringLiteral("ssh-password-e2e") : QStringLiteral("ssh-key-e2e");
            SSHConnectionDraft draft(nullptr, QStringLiteral("online"));
            draft.name = QStringLiteral("Web server");
            draft.host = QStringLiteral("web.example.com");
            draft.user = QStringLiteral("deploy");
            draft.fingerprint = sshFingerprint;
            draft.authentication = authentication;
            auto created = finishTask(m_model->perform<quorvel::core_client::Connector>(
                CoreMethod::connectorConfigureSsh, draft.parameters(id)));
            QVERIFY(created && *created);
            QVERIFY(finishTask(m_model->refresh()));

            SSHConnectorView card(m_context, *connector(id));
            card.box()->setExpanded(true);
            card.show();
            QWidget* entry = password ? static_cast<QWidget*>(card.passwordEntry()) : &card;
            QVERIFY(entry);
            const QString secret = password ? QStringLiteral("  login password  ") : privateKey;
            enter(entry, password ? "sshLoginPassword" : "sshPrivateKey", secret);
            press(entry, password ? "sshSavePassword" : "sshSaveKey");
            QVERIFY(waitUntil([&] { return connector(id)->hasSecret; }));
            QVERIFY2(m_model->errorMessage().isNull(), qPrintable(m_model->errorMessage()));
            QCOMPARE(m_model->statusMessage(),
                     password ? QString("SSH password saved.") : QString("SSH key saved."));
            card.setConnector(*connector(id));
            QVERIFY(waitUntil([&] {
                return password ? card.passwordDraft().password.isEmpty()
                                : card.draft().privateKey.isEmpty();
            }));

            press(entry, password ? "sshRemovePassword" : "sshRemoveKey");
            QVERIFY(confirmOpenRemoval());
            QVERIFY(waitUntil([&] { return !connector(id)->hasSecret; }));
            QVERIFY2(m_model->errorMessage().isNull(), qPrintable(m_model->errorMessage()));
            QCOMPARE(m_model->statusMessage(),
                     password ? QString("SSH password removed.") : QString("SSH key removed."));
        }
    }

    void databasePasswordSaveRemoveAndAStaleRevision()
    {
        const QString id = QStringLiteral("postgresql-e2e");
        JSONValue::Object postgresql{
            {"connection",
             JSONValue(JSONValue::Object{{"host", JSONValue(std::string("127.0.0.1"))},
                                         {"port", JSONValue(5432.0)},
                                         {"database", JSONValue(std::string("orders"))},
                                         {"user", JSONValue(std::string("agent"))},
                                         {"tls", JSONValue(std::string("disable"))}})},
            {"mode", JSONValue(std::string("raw"))},
            {"resources", JSONValue(JSONValue::Array())},
            {"limits", JSONValue(JSONValue::Object{{"rows", JSONValue(100.0)},
                                                   {"result_bytes", JSONValue(65536.0)},
                                                   {"timeout_ms", JSONValue(5000.0)}})}};
        JSONValue::Object params{{"connectorId", JSONValue(id.toStdString())},
                                 {"name", JSONValue(std::string("Orders"))},
                                 {"postgresql", JSONValue(postgresql)}};
        auto created = finishTask(m_model->perform<quorvel::core_client::Connector>(
            CoreMethod::connectorConfigurePostgres, params));
        QVERIFY(created && *created);
        QVERIFY(finishTask(m_model->refresh()));

        PostgresConnectorView card(m_context, *connector(id));
        card.box()->setExpanded(true);
        card.show();
        enter(&card, "postgresPassword", QStringLiteral(" db password "));
        press(&card, "postgresSave");
        QVERIFY(waitUntil([&] { return connector(id)->hasSecret; }));
        QVERIFY2(m_model->errorMessage().isNull(), qPrintable(m_model->errorMessage()));
        QVERIFY(waitUntil([&] { return !card.isSaving(); }));
        QVERIFY(card.draft().password.isEmpty());
        card.setConnector(*connector(id));

        press(&card, "postgresRemove");
        QVERIFY(confirmOpenRemoval());
        QVERIFY(waitUntil([&] { return !connector(id)->hasSecret; }));
        QVERIFY(waitUntil([&] { return !card.isSaving(); }));
        QCOMPARE(m_model->statusMessage(), QString("Database password removed."));
        card.setConnector(*connector(id));

        // Typed against the revision on screen, while the connector changes elsewhere and the
        // card still shows the old one: the core refuses, the owner reads why, the draft stays.
        const std::string shown = connector(id)->updatedAt;
        enter(&card, "postgresPassword", QStringLiteral("typed too late"));
        params["name"] = JSONValue(std::string("Orders (renamed)"));
        params["expectedUpdatedAt"] = JSONValue(shown);
        auto renamed = finishTask(m_model->perform<quorvel::core_client::Connector>(
            CoreMethod::connectorConfigurePostgres, params));
        QVERIFY(renamed && *renamed);
        // The core announces the change and the app reads it; the card is handed it only later.
        QVERIFY(waitUntil([&] { return connector(id)->updatedAt != shown && !m_model->isBusy(); }));
        press(&card, "postgresSave");
        QVERIFY(waitUntil([&] { return !m_model->errorMessage().isNull(); }));
        QVERIFY(waitUntil([&] { return !card.isSaving(); }));
        QVERIFY2(m_model->errorMessage().startsWith(QStringLiteral("core_revision_conflict: ")),
                 qPrintable(m_model->errorMessage()));
        QVERIFY(m_model->errorMessage().endsWith(QStringLiteral(
            "This connection changed since you opened it. Reload it and try again.")));
        QVERIFY(!m_model->errorMessage().contains(QStringLiteral("expectedUpdatedAt")));
        QVERIFY(!m_model->errorMessage().contains(QStringLiteral("typed too late")));
        QCOMPARE(card.draft().password, QString("typed too late"));
        QCOMPARE(card.draft().revision, std::optional(QString::fromStdString(shown)));
        QVERIFY(!connector(id)->hasSecret);
    }

private:
    const quorvel::core_client::Connector* connector(const QString& id) const
    {
        for (const auto& candidate : m_model->state()->connectors) {
            if (candidate.id == id.toStdString()) {
                return &candidate;
            }
        }
        return nullptr;
    }

    std::unique_ptr<testing::BundledCoreModel> m_session;
    AppModel* m_model = nullptr;
    ui::PageContext m_context;
};

QUORVEL_QTEST_SUITE(TestCredentialEndToEnd)
#include "test_credential_end_to_end.moc"
