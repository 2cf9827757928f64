// The PostgreSQL and SSH connector cards with their credential entries, offscreen on the real
// connectors page over the real AppModel and a scripted core whose replies a test may hold.

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <boost/json.hpp>

#include "app/connectors/ConnectorBox.h"
#include "app/editors/PostgresConnectorView.h"
#include "app/editors/SSHConnectionEditorView.h"
#include "app/editors/SSHConnectorView.h"
#include "app/editors/SSHPasswordEntryView.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/FileDialogs.h"
#include "app/ui/Tasks.h"
#include "app/ui/WrappingText.h"
#include "app/ui/tests/support/PageHarness.h"
#include "app/ui/tests/support/Questions.h"
#include "core_client/records/ConnectorRecords.h"
#include "core_client/records/CoreState.h"

using namespace quorvel::app;
using namespace quorvel::app::editors;
using quorvel::core_client::CoreMethod;
using quorvel::core_client::JSONValue;
using testing::ActionHarness;
using testing::StateFixture;
using ui::testing::PageHarness;

namespace {

const char* const cardsFingerprint = "SHA256:uDDPnjVnywRB6P2vUe56IuorcvkYcLRdKops4Fo348Q";
const char* const cardsFirstRevision = "2026-03-01T10:00:00.000Z";
const char* const cardsSecondRevision = "2026-03-01T10:05:00.000Z";

struct PostgresSpec
{
    std::string id = "pg-1";
    std::string updatedAt = cardsFirstRevision;
    bool hasSecret = false;
    std::optional<std::string> setupStatus;
    std::string tls = "verify-full";
    std::string mode = "scoped";
    boost::json::array resources;
    std::int64_t rows = 500;
    std::int64_t timeoutMs = 30000;
    bool configured = true;
};

struct SSHSpec
{
    std::string id = "ssh-1";
    std::string updatedAt = cardsFirstRevision;
    bool hasSecret = false;
    std::optional<std::string> setupStatus;
    std::optional<std::string> authentication = std::string("privateKey");
    std::int64_t port = 22;
    std::int64_t timeoutMs = 30000;
    std::int64_t outputBytes = 65536;
    bool configured = true;
};

boost::json::object connectorBase(const std::string& id, const std::string& manifest,
                                  const std::string& name, bool hasSecret,
                                  const std::optional<std::string>& setupStatus,
                                  const std::string& updatedAt)
{
    boost::json::object object{
        {"id", id},
        {"name", name},
        {"runtime", manifest},
        {"manifest_id", manifest},
        {"display_category", "online"},
        {"auth", boost::json::object{{"type", "none"}}},
        {"operation_preset_id", "default"},
        {"allowed_operations", boost::json::array()},
        {"constraints", boost::json::object()},
        {"requires_secret", true},
        {"has_secret", hasSecret},
        {"operations", boost::json::array()},
        {"operation_catalog", boost::json::array()},
        {"created_at", "2026-01-01T00:00:00Z"},
        {"updated_at", updatedAt},
    };
    if (setupStatus) {
        object["setup_status"] = *setupStatus;
    }
    return object;
}

boost::json::object postgresJSON(const PostgresSpec& spec)
{
    boost::json::object object = connectorBase(spec.id, "postgresql", "Sales database",
                                               spec.hasSecret, spec.setupStatus, spec.updatedAt);
    if (spec.configured) {
        object["postgresql"] =
            boost::json::object{{"connection", boost::json::object{{"host", "db.example.com"},
                                                                   {"port", 5432},
                                                                   {"database", "sales"},
                                                                   {"user", "agent_reader"},
                                                                   {"tls", spec.tls}}},
                                {"mode", spec.mode},
                                {"resources", spec.resources},
                                {"limits", boost::json::object{{"rows", spec.rows},
                                                               {"result_bytes", 1048576},
                                                               {"timeout_ms", spec.timeoutMs}}}};
    }
    return object;
}

boost::json::object sshJSON(const SSHSpec& spec)
{
    boost::json::object object = connectorBase(spec.id, "ssh", "Web server", spec.hasSecret,
                                               spec.setupStatus, spec.updatedAt);
    if (spec.configured) {
        boost::json::object ssh{
            {"connection", boost::json::object{{"host", "web.example.com"},
                                               {"port", spec.port},
                                               {"user", "deploy"},
                                               {"host_key_sha256", cardsFingerprint}}},
            {"limits", boost::json::object{{"timeout_ms", spec.timeoutMs},
                                           {"output_bytes", spec.outputBytes}}}};
        if (spec.authentication) {
            ssh["authentication"] = *spec.authentication;
        }
        object["ssh"] = std::move(ssh);
    }
    return object;
}

JSONValue cardsStateWith(const std::vector<boost::json::object>& connectors)
{
    JSONValue::Object state = *StateFixture{}.json().objectValue();
    JSONValue::Array list;
    for (const boost::json::object& connector : connectors) {
        auto value = JSONValue::fromJson(connector);
        list.push_back(value ? *value : JSONValue());
    }
    state["connectors"] = JSONValue(std::move(list));
    return JSONValue(std::move(state));
}

JSONValue cardsParsed(const QString& text)
{
    auto value = JSONValue::decode(text.toStdString());
    return value ? *value : JSONValue("<unparsable expectation>");
}

boost::json::object scope(const char* table, boost::json::array columns,
                          boost::json::array writable, boost::json::array operations)
{
    return {{"schema", "public"},
            {"table", table},
            {"columns", std::move(columns)},
            {"writable_columns", std::move(writable)},
            {"operations", std::move(operations)}};
}

// The file dialog stays open until the test answers it, as a person takes their time.
class HeldFileDialogs final : public ui::FileDialogs
{
public:
    void openFile(QWidget*, const ui::OpenFileRequest&, QObject* context,
                  std::function<void(std::optional<QString> path)> done) override
    {
        ++opened;
        m_pending = [guard = QPointer<QObject>(context),
                     done = std::move(done)](std::optional<QString> path) {
            if (guard) {
                done(std::move(path));
            }
        };
    }
    void saveFile(QWidget*, const ui::SaveFileRequest&, QByteArray, QObject*,
                  std::function<void(ui::SaveOutcome)>) override
    {}

    bool isOpen() const { return static_cast<bool>(m_pending); }
    void answer(std::optional<QString> path)
    {
        auto pending = std::move(m_pending);
        m_pending = {};
        if (pending) {
            pending(std::move(path));
        }
    }

    int opened = 0;

private:
    std::function<void(std::optional<QString>)> m_pending;
};

// The connectors page over a scripted core, with the cards of its state.
struct Rig
{
    PageHarness harness;

    explicit Rig(const std::vector<boost::json::object>& connectors)
    {
        harness.actions.stateJSON = cardsStateWith(connectors);
        harness.actions.installState();
        harness.selectProfile(QStringLiteral("default"));
        harness.show(ui::AppDestination::connectors);
    }

    // A new state, installed the way every action and refresh installs one.
    void install(const std::vector<boost::json::object>& connectors)
    {
        harness.actions.stateJSON = cardsStateWith(connectors);
        harness.actions.installState();
        harness.settle();
    }

    template <typename Card> Card* card(const std::string& id)
    {
        auto* card = dynamic_cast<Card*>(harness.page()->findChild<QWidget*>(
            QStringLiteral("connectorCard.") + QString::fromStdString(id)));
        if (card && !card->box()->isExpanded()) {
            card->box()->setExpanded(true);
            harness.settle();
        }
        return card;
    }
    PostgresConnectorView* postgres(const std::string& id = "pg-1")
    {
        return card<PostgresConnectorView>(id);
    }
    SSHConnectorView* ssh(const std::string& id = "ssh-1") { return card<SSHConnectorView>(id); }

    QLineEdit* field(QWidget* within, const char* name)
    {
        return within->findChild<QLineEdit*>(QLatin1String(name));
    }
    QPushButton* button(QWidget* within, const char* name)
    {
        return within->findChild<QPushButton*>(QLatin1String(name));
    }
    bool shown(QWidget* within, const char* name)
    {
        auto* widget = within->findChild<QWidget*>(QLatin1String(name));
        return widget && widget->isVisible();
    }
    void type(QWidget* within, const char* name, const QString& text)
    {
        harness.type(field(within, name), text);
    }
    void click(QWidget* within, const char* name) { harness.click(button(within, name)); }
    // Answers the open confirmation with its destructive button, or cancels it.
    bool answerConfirmation(bool confirm)
    {
        const bool answered = ui::testing::answer(ui::testing::openQuestion(), confirm);
        harness.settle();
        return answered;
    }
    QStringList calls() const { return harness.actions.exchange(); }
};

const QString stateCall = ActionHarness::line(CoreMethod::coreStateGet, cardsParsed("{}"));

enum class Credential
{
    postgres,
    sshKey,
    sshPassword,
};

struct CredentialCase
{
    Credential kind;
    // The connector of the card, and its card and entry.
    boost::json::object connector(const std::string& updatedAt, bool hasSecret) const
    {
        if (kind == Credential::postgres) {
            PostgresSpec spec;
            spec.updatedAt = updatedAt;
            spec.hasSecret = hasSecret;
            return postgresJSON(spec);
        }
        SSHSpec spec;
        spec.updatedAt = updatedAt;
        spec.hasSecret = hasSecret;
        spec.authentication = kind == Credential::sshPassword ? "password" : "privateKey";
        return sshJSON(spec);
    }
    QWidget* card(Rig& rig) const
    {
        if (kind == Credential::postgres) {
            return rig.postgres();
        }
        return rig.ssh();
    }
    const char* field() const
    {
        return kind == Credential::postgres ? "postgresPassword"
               : kind == Credential::sshKey ? "sshPrivateKey"
                                            : "sshLoginPassword";
    }
    const char* save() const
    {
        return kind == Credential::postgres ? "postgresSave"
               : kind == Credential::sshKey ? "sshSaveKey"
                                            : "sshSavePassword";
    }
    const char* remove() const
    {
        return kind == Credential::postgres ? "postgresRemove"
               : kind == Credential::sshKey ? "sshRemoveKey"
                                            : "sshRemovePassword";
    }
    const char* retarget() const
    {
        return kind == Credential::postgres ? "postgresRetarget"
               : kind == Credential::sshKey ? "sshKeyRetarget"
                                            : "sshPasswordRetarget";
    }
    const char* warning() const
    {
        return kind == Credential::postgres ? "postgresWarning"
               : kind == Credential::sshKey ? "sshKeyWarning"
                                            : "sshPasswordWarning";
    }
    const char* progress() const
    {
        return kind == Credential::postgres ? "postgresProgress"
               : kind == Credential::sshKey ? "sshKeyProgress"
                                            : "sshPasswordProgress";
    }
    CoreMethod method() const
    {
        return kind == Credential::postgres ? CoreMethod::connectorSetPostgresPassword
               : kind == Credential::sshKey ? CoreMethod::connectorSetSshKey
                                            : CoreMethod::connectorSetSshPassword;
    }
    // The saving request for the secret at the revision.
    QString saveCall(const QString& secret, const char* revision) const
    {
        JSONValue::Object params{
            {"connectorId",
             JSONValue(kind == Credential::postgres ? std::string("pg-1") : std::string("ssh-1"))},
            {"expectedUpdatedAt", JSONValue(std::string(revision))}};
        if (kind == Credential::sshKey) {
            params["key"] =
                JSONValue(JSONValue::Object{{"private_key", JSONValue(secret.toStdString())},
                                            {"passphrase", JSONValue(std::string())}});
            params["clearKey"] = JSONValue(false);
        } else {
            params["password"] = JSONValue(secret.toStdString());
            params["clearPassword"] = JSONValue(false);
        }
        return ActionHarness::line(method(), JSONValue(std::move(params)));
    }
    QString removeCall(const char* revision) const
    {
        JSONValue::Object params{
            {"connectorId",
             JSONValue(kind == Credential::postgres ? std::string("pg-1") : std::string("ssh-1"))},
            {"expectedUpdatedAt", JSONValue(std::string(revision))}};
        params[kind == Credential::sshKey ? "clearKey" : "clearPassword"] = JSONValue(true);
        return ActionHarness::line(method(), JSONValue(std::move(params)));
    }
    // What the draft holds: secret and revision.
    std::pair<QString, std::optional<QString>> draft(Rig& rig) const
    {
        if (kind == Credential::postgres) {
            return {rig.postgres()->draft().password, rig.postgres()->draft().revision};
        }
        if (kind == Credential::sshKey) {
            return {rig.ssh()->draft().privateKey, rig.ssh()->draft().revision};
        }
        return {rig.ssh()->passwordDraft().password, rig.ssh()->passwordDraft().revision};
    }
};

void addCredentialRows()
{
    QTest::addColumn<int>("credential");
    QTest::newRow("database password") << int(Credential::postgres);
    QTest::newRow("SSH key") << int(Credential::sshKey);
    QTest::newRow("SSH password") << int(Credential::sshPassword);
}

} // namespace

class TestCredentialCards final : public QObject
{
    Q_OBJECT

private slots:
    void statusTexts_data()
    {
        QTest::addColumn<bool>("postgres");
        QTest::addColumn<bool>("hasSecret");
        QTest::addColumn<QString>("setupStatus");
        QTest::addColumn<QString>("authentication");
        QTest::addColumn<QString>("status");
        QTest::newRow("PostgreSQL, failed update over a secret") << true << true << "failed"
                                                                 << ""
                                                                 << "Credential update incomplete";
        QTest::newRow("PostgreSQL, saved") << true << true << ""
                                           << ""
                                           << "Password saved";
        QTest::newRow("PostgreSQL, other setup status") << true << false << "pending"
                                                        << ""
                                                        << "Password required";
        QTest::newRow("SSH, failed update over a secret") << false << true << "failed"
                                                          << "password"
                                                          << "Credential update incomplete";
        QTest::newRow("SSH, saved") << false << true << ""
                                    << "password"
                                    << "Credential saved";
        QTest::newRow("SSH, password login") << false << false << ""
                                             << "password"
                                             << "Password required";
        QTest::newRow("SSH, key login") << false << false << ""
                                        << "privateKey"
                                        << "Private key required";
        QTest::newRow("SSH, no login method") << false << false << ""
                                              << "-"
                                              << "Private key required";
        QTest::newRow("SSH, a login method not exactly password") << false << false << ""
                                                                  << "Password"
                                                                  << "Private key required";
    }

    void statusTexts()
    {
        QFETCH(bool, postgres);
        QFETCH(bool, hasSecret);
        QFETCH(QString, setupStatus);
        QFETCH(QString, authentication);
        QFETCH(QString, status);
        const std::optional<std::string> setup =
            setupStatus.isEmpty() ? std::nullopt : std::optional(setupStatus.toStdString());
        if (postgres) {
            PostgresSpec spec;
            spec.hasSecret = hasSecret;
            spec.setupStatus = setup;
            Rig rig({postgresJSON(spec)});
            PostgresConnectorView* card = rig.postgres();
            QVERIFY(card);
            QCOMPARE(card->box()->values().status, std::optional(status));
            QCOMPARE(card->box()->values().subtitle, QString("PostgreSQL"));
            QCOMPARE(card->box()->values().policyRevision, QString(cardsFirstRevision));
            QCOMPARE(rig.shown(card, "postgresRemove"), hasSecret);
            return;
        }
        SSHSpec spec;
        spec.hasSecret = hasSecret;
        spec.setupStatus = setup;
        spec.authentication = authentication == QStringLiteral("-")
                                  ? std::nullopt
                                  : std::optional(authentication.toStdString());
        Rig rig({sshJSON(spec)});
        SSHConnectorView* card = rig.ssh();
        QVERIFY(card);
        QCOMPARE(card->box()->values().status, std::optional(status));
        QCOMPARE(card->box()->values().subtitle, QString("SSH"));
        const bool password = authentication == QStringLiteral("password");
        QCOMPARE(rig.harness.findByText(QStringLiteral("Authentication: ") +
                                        (password ? "Password" : "Private key")) != nullptr,
                 true);
        QCOMPARE(card->passwordEntry() != nullptr, password);
        QCOMPARE(rig.shown(card, "sshKeyEntry"), !password);
        QCOMPARE(rig.shown(card, password ? "sshRemovePassword" : "sshRemoveKey"), hasSecret);
    }

    void postgresLines_data()
    {
        QTest::addColumn<QString>("tls");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("withScopes");
        QTest::addColumn<qint64>("rows");
        QTest::addColumn<qint64>("timeoutMs");
        QTest::addColumn<QStringList>("lines");
        const QString address = QStringLiteral("db.example.com:5432 · sales");
        const QString role = QStringLiteral("Database role: agent_reader");
        const QString footer = QStringLiteral(
            "Use Configuration Mode with your agent to change the server, access mode or "
            "resource selection. Your database role provides the underlying permissions.");
        QTest::newRow("raw over verified TLS, 30 s")
            << "verify-full"
            << "raw" << true << qint64(500) << qint64(30000)
            << QStringList{address,
                           role,
                           "Verified TLS",
                           "Raw SQL — database role permissions",
                           "Agents can send SQL directly, including writes and database structure "
                           "changes allowed by this role. Connection grants and any approvals you "
                           "configure still apply.",
                           "Up to 500 result rows · 30s timeout",
                           footer};
        QTest::newRow("scoped tables, unencrypted, 45.5 s, rows ungrouped")
            << "disable"
            << "scoped" << true << qint64(10000) << qint64(45500)
            << QStringList{address,
                           role,
                           "Unencrypted loopback connection",
                           "Scoped reads and writes",
                           "public.orders · select, update",
                           "id, status, total",
                           "Writable: status",
                           "public.customers · select",
                           "id, name",
                           "Up to 10000 result rows · 45.5s timeout",
                           footer};
        QTest::newRow("any mode but raw is scoped; any TLS but verify-full is unencrypted")
            << "verify-ca"
            << "Raw" << false << qint64(1) << qint64(1234)
            << QStringList{address,
                           role,
                           "Unencrypted loopback connection",
                           "Scoped reads and writes",
                           "Up to 1 result rows · 1.2s timeout",
                           footer};
    }

    void postgresLines()
    {
        QFETCH(QString, tls);
        QFETCH(QString, mode);
        QFETCH(bool, withScopes);
        QFETCH(qint64, rows);
        QFETCH(qint64, timeoutMs);
        QFETCH(QStringList, lines);
        PostgresSpec spec;
        spec.tls = tls.toStdString();
        spec.mode = mode.toStdString();
        spec.rows = rows;
        spec.timeoutMs = timeoutMs;
        if (withScopes) {
            spec.resources = {
                scope("orders", {"id", "status", "total"}, {"status"}, {"select", "update"}),
                scope("customers", {"id", "name"}, {}, {"select"})};
        }
        Rig rig({postgresJSON(spec)});
        PostgresConnectorView* card = rig.postgres();
        QVERIFY(card);
        QCOMPARE(rig.harness.visibleLabelTexts(card->findChild<QWidget*>("postgresContent")),
                 lines);
    }

    void postgresWithoutConfigurationShowsNoContent()
    {
        PostgresSpec spec;
        spec.configured = false;
        SSHSpec ssh;
        ssh.configured = false;
        Rig rig({postgresJSON(spec), sshJSON(ssh)});
        QVERIFY(!rig.shown(rig.postgres(), "postgresContent"));
        QVERIFY(!rig.shown(rig.ssh(), "sshContent"));
        QCOMPARE(rig.ssh()->box()->values().status, std::optional<QString>("Private key required"));
    }

    void sshLines_data()
    {
        QTest::addColumn<qint64>("port");
        QTest::addColumn<qint64>("timeoutMs");
        QTest::addColumn<qint64>("outputBytes");
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("timeout");
        QTest::addColumn<QString>("output");
        QTest::newRow("whole numbers")
            << qint64(22) << qint64(30000) << qint64(262144) << "deploy@web.example.com:22"
            << "Timeout: 30 s"
            << "Output limit: 256 KiB";
        QTest::newRow("fractions, port ungrouped")
            << qint64(22222) << qint64(100) << qint64(1000) << "deploy@web.example.com:22222"
            << "Timeout: 0.1 s"
            << "Output limit: 0.977 KiB";
    }

    void sshLines()
    {
        QFETCH(qint64, port);
        QFETCH(qint64, timeoutMs);
        QFETCH(qint64, outputBytes);
        QFETCH(QString, account);
        QFETCH(QString, timeout);
        QFETCH(QString, output);
        SSHSpec spec;
        spec.port = port;
        spec.timeoutMs = timeoutMs;
        spec.outputBytes = outputBytes;
        Rig rig({sshJSON(spec)});
        SSHConnectorView* card = rig.ssh();
        QVERIFY(card);
        QCOMPARE(card->findChild<QLabel*>("sshAccount")->text(), account);
        QCOMPARE(card->findChild<ui::WrappingText*>("sshFingerprint")->text(),
                 QStringLiteral("Server fingerprint: ") + cardsFingerprint);
        QCOMPARE(card->findChild<QLabel*>("sshTimeoutBadgeText")->text(), timeout);
        QCOMPARE(card->findChild<QLabel*>("sshOutputBadgeText")->text(), output);
        QVERIFY(card->findChild<QWidget*>("sshOutputBadge")
                    ->toolTip()
                    .contains("closes the SSH connection"));
    }

    void savingSendsTheSecretAsTypedAndEmptiesTheDraft_data() { addCredentialRows(); }

    void savingSendsTheSecretAsTypedAndEmptiesTheDraft()
    {
        QFETCH(int, credential);
        const CredentialCase c{Credential(credential)};
        Rig rig({c.connector(cardsFirstRevision, false)});
        QWidget* card = c.card(rig);
        QVERIFY(card);
        QVERIFY(!rig.button(card, c.save())->isEnabled());
        const QString secret = QStringLiteral("  s3cret with spaces  ");
        rig.type(card, c.field(), secret);
        QCOMPARE(c.draft(rig), std::pair(secret, std::optional<QString>(cardsFirstRevision)));
        QVERIFY(rig.button(card, c.save())->isEnabled());

        rig.click(card, c.save());
        QCOMPARE(rig.calls(), (QStringList{c.saveCall(secret, cardsFirstRevision), stateCall}));
        QCOMPARE(c.draft(rig), std::pair(QString(), std::optional<QString>()));
        QCOMPARE(rig.field(card, c.field())->text(), QString());
        QVERIFY(!rig.button(card, c.save())->isEnabled());
        QVERIFY(!rig.shown(card, c.progress()));
    }

    void aRefusedSaveKeepsTheDraftAndShowsTheCodedError_data() { addCredentialRows(); }

    void aRefusedSaveKeepsTheDraftAndShowsTheCodedError()
    {
        QFETCH(int, credential);
        const CredentialCase c{Credential(credential)};
        Rig rig({c.connector(cardsFirstRevision, false)});
        QWidget* card = c.card(rig);
        rig.type(card, c.field(), QStringLiteral("pw"));
        rig.harness.actions.script(
            c.method(), {ActionHarness::failure("conflict", "The connector changed meanwhile.")});
        rig.click(card, c.save());
        QCOMPARE(rig.calls(), QStringList{c.saveCall(QStringLiteral("pw"), cardsFirstRevision)});
        QCOMPARE(rig.harness.model().errorMessage(),
                 QString("conflict: The connector changed meanwhile."));
        QCOMPARE(c.draft(rig),
                 std::pair(QString("pw"), std::optional<QString>(cardsFirstRevision)));
        QCOMPARE(rig.field(card, c.field())->text(), QString("pw"));
        QVERIFY(rig.button(card, c.save())->isEnabled());
        // The secret reaches neither the error nor anything the app keeps.
        QVERIFY(!rig.harness.model().errorMessage().contains("pw"));
    }

    void aStaleDraftIsRefusedUntilRetargeted_data() { addCredentialRows(); }

    void aStaleDraftIsRefusedUntilRetargeted()
    {
        QFETCH(int, credential);
        const CredentialCase c{Credential(credential)};
        Rig rig({c.connector(cardsFirstRevision, false)});
        QPointer<QWidget> card = c.card(rig);
        rig.type(card, c.field(), QStringLiteral("pw"));
        QVERIFY(!rig.shown(card, c.warning()));

        rig.install({c.connector(cardsSecondRevision, false)});
        QCOMPARE(c.card(rig), card.data());
        QCOMPARE(c.draft(rig),
                 std::pair(QString("pw"), std::optional<QString>(cardsFirstRevision)));
        QVERIFY(rig.shown(card, c.warning()));
        QVERIFY(!rig.button(card, c.save())->isEnabled());
        // Neither a click on the disabled button nor Return in the field sends anything.
        rig.click(card, c.save());
        QTest::keyClick(rig.field(card, c.field()), Qt::Key_Return);
        rig.harness.settle();
        QVERIFY(rig.calls().isEmpty());

        rig.click(card, c.retarget());
        QVERIFY(!rig.shown(card, c.warning()));
        QCOMPARE(c.draft(rig).second, std::optional<QString>(cardsSecondRevision));
        // Return presses the enabled Save.
        QTest::keyClick(rig.field(card, c.field()), Qt::Key_Return);
        rig.harness.settle();
        QCOMPARE(rig.calls(),
                 (QStringList{c.saveCall(QStringLiteral("pw"), cardsSecondRevision), stateCall}));
    }

    void removalSendsTheRevisionCapturedAtThePress_data() { addCredentialRows(); }

    void removalSendsTheRevisionCapturedAtThePress()
    {
        QFETCH(int, credential);
        const CredentialCase c{Credential(credential)};
        Rig rig({c.connector(cardsFirstRevision, true)});
        QWidget* card = c.card(rig);
        rig.type(card, c.field(), QStringLiteral("typed, not saved"));

        // Cancel keeps the captured revision; a change of the connector before the owner
        // confirms does not move it.
        rig.click(card, c.remove());
        QVERIFY(rig.answerConfirmation(false));
        QVERIFY(rig.calls().isEmpty());
        rig.click(card, c.remove());
        rig.install({c.connector(cardsSecondRevision, true)});
        QVERIFY(rig.answerConfirmation(true));
        QCOMPARE(rig.calls(), (QStringList{c.removeCall(cardsFirstRevision), stateCall}));
        // A successful removal empties even a draft that was never sent.
        QCOMPARE(c.draft(rig), std::pair(QString(), std::optional<QString>()));
    }

    void aFailedRemovalKeepsTheDraft_data() { addCredentialRows(); }

    void aFailedRemovalKeepsTheDraft()
    {
        QFETCH(int, credential);
        const CredentialCase c{Credential(credential)};
        Rig rig({c.connector(cardsFirstRevision, true)});
        QWidget* card = c.card(rig);
        rig.type(card, c.field(), QStringLiteral("typed"));
        rig.harness.actions.script(c.method(),
                                   {ActionHarness::failure("not_found", "No such secret.")});
        rig.click(card, c.remove());
        QVERIFY(rig.answerConfirmation(true));
        QCOMPARE(rig.calls(), QStringList{c.removeCall(cardsFirstRevision)});
        QCOMPARE(rig.harness.model().errorMessage(), QString("not_found: No such secret."));
        QCOMPARE(c.draft(rig),
                 std::pair(QString("typed"), std::optional<QString>(cardsFirstRevision)));
    }

    void aHeldSaveHoldsTheButtonsAndKeepsAnEditMadeMeanwhile_data() { addCredentialRows(); }

    void aHeldSaveHoldsTheButtonsAndKeepsAnEditMadeMeanwhile()
    {
        QFETCH(int, credential);
        const CredentialCase c{Credential(credential)};
        Rig rig({c.connector(cardsFirstRevision, false)});
        QWidget* card = c.card(rig);
        rig.type(card, c.field(), QStringLiteral("sent"));
        rig.harness.actions.hold(c.method());
        rig.click(card, c.save());
        QCOMPARE(rig.harness.actions.client().heldCount(), std::size_t(1));
        QLineEdit* field = rig.field(card, c.field());
        QVERIFY(field->isEnabled());
        QVERIFY(!rig.button(card, c.save())->isEnabled());
        QVERIFY(!rig.button(card, c.remove())->isEnabled());
        QVERIFY(rig.shown(card, c.progress()));

        // What the owner types while the save runs is a new draft the save's end keeps.
        field->end(false);
        QTest::keyClicks(field, QStringLiteral(" and more"));
        rig.harness.actions.client().answerHeld(0, JSONValue(nullptr));
        rig.harness.settle();
        QCOMPARE(rig.calls(),
                 (QStringList{c.saveCall(QStringLiteral("sent"), cardsFirstRevision), stateCall}));
        QCOMPARE(c.draft(rig),
                 std::pair(QString("sent and more"), std::optional<QString>(cardsFirstRevision)));
        QVERIFY(rig.button(card, c.save())->isEnabled());
        QVERIFY(!rig.shown(card, c.progress()));
    }

    // The background refresh takes the app's lock every 30 s: it holds back the buttons, never
    // the field being typed into, so neither the focus nor a keystroke is lost across it.
    void aBusyModelHoldsTheButtonsAndKeepsTheFocusedField_data() { addCredentialRows(); }

    void aBusyModelHoldsTheButtonsAndKeepsTheFocusedField()
    {
        QFETCH(int, credential);
        const CredentialCase c{Credential(credential)};
        Rig rig({c.connector(cardsFirstRevision, true)});
        QWidget* card = c.card(rig);
        QLineEdit* field = rig.field(card, c.field());
        rig.harness.window()->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(rig.harness.window()));
        field->setFocus();
        QTest::keyClicks(field, QStringLiteral("secret"));
        rig.harness.actions.hold(CoreMethod::coreStateGet);
        ui::startTask(rig.harness.model().refresh());
        rig.harness.settle();
        QVERIFY(rig.harness.model().isBusy());
        QVERIFY(!rig.button(card, c.save())->isEnabled());
        QVERIFY(!rig.button(card, c.remove())->isEnabled());
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(field));
        QTest::keyClicks(field, QStringLiteral("-typed"));
        rig.harness.actions.client().answerHeld(0, rig.harness.actions.stateJSON);
        rig.harness.settle();
        QVERIFY(!rig.harness.model().isBusy());
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(field));
        QTest::keyClicks(field, QStringLiteral("-through"));
        QCOMPARE(field->text(), QStringLiteral("secret-typed-through"));
        QCOMPARE(c.draft(rig).first, QStringLiteral("secret-typed-through"));
        QVERIFY(rig.button(card, c.save())->isEnabled());
    }

    void keySaveSendsThePassphraseAsTypedAndAPassphraseAloneCannotSave()
    {
        Rig rig({sshJSON({})});
        SSHConnectorView* card = rig.ssh();
        rig.type(card, "sshPassphrase", QStringLiteral(" phrase "));
        QCOMPARE(card->draft().revision, std::optional<QString>(cardsFirstRevision));
        QVERIFY(!rig.button(card, "sshSaveKey")->isEnabled());
        rig.type(card, "sshPassphrase", QString());
        QCOMPARE(card->draft().revision, std::optional<QString>());

        rig.type(card, "sshPrivateKey", QStringLiteral("key text"));
        rig.type(card, "sshPassphrase", QStringLiteral(" phrase "));
        rig.click(card, "sshSaveKey");
        QCOMPARE(rig.calls().value(0),
                 ActionHarness::line(
                     CoreMethod::connectorSetSshKey,
                     cardsParsed(
                         QStringLiteral("{\"connectorId\":\"ssh-1\",\"expectedUpdatedAt\":\"%1\","
                                        "\"key\":{\"private_key\":\"key text\",\"passphrase\":"
                                        "\" phrase \"},\"clearKey\":false}")
                             .arg(cardsFirstRevision))));
    }

    void aPastedLongKeyRoundTripsByteForByte()
    {
        // 65,536 characters with LF and CRLF line breaks and a final line break.
        QString key = QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\r\n");
        const QString end = QStringLiteral("\n-----END OPENSSH PRIVATE KEY-----\n");
        while (key.size() + end.size() < 65536) {
            key.append(key.size() % 71 == 70 ? QChar(u'\n')
                                             : QChar(char16_t(u'A' + key.size() % 26)));
        }
        key += end;
        QCOMPARE(key.size(), qsizetype(65536));

        Rig rig({sshJSON({})});
        SSHConnectorView* card = rig.ssh();
        QLineEdit* field = rig.field(card, "sshPrivateKey");
        QApplication::clipboard()->setText(key);
        field->setFocus();
        field->paste();
        rig.harness.settle();
        QCOMPARE(card->draft().privateKey.size(), key.size());
        QCOMPARE(card->draft().privateKey, key);
        QCOMPARE(field->text(), key);
        QApplication::clipboard()->clear();

        rig.click(card, "sshSaveKey");
        const auto& calls = rig.harness.actions.client().calls();
        QVERIFY(!calls.empty());
        const JSONValue* sent = calls.back().method == CoreMethod::connectorSetSshKey
                                    ? &calls.back().params
                                    : &calls[calls.size() - 2].params;
        QCOMPARE(ActionHarness::line(CoreMethod::connectorSetSshKey, *sent),
                 ActionHarness::line(
                     CoreMethod::connectorSetSshKey,
                     JSONValue(JSONValue::Object{
                         {"connectorId", JSONValue(std::string("ssh-1"))},
                         {"expectedUpdatedAt", JSONValue(std::string(cardsFirstRevision))},
                         {"key",
                          JSONValue(JSONValue::Object{{"private_key", JSONValue(key.toStdString())},
                                                      {"passphrase", JSONValue(std::string())}})},
                         {"clearKey", JSONValue(false)}})));
    }

    void anImportDuringAConnectionChangeBindsToTheImportsStart()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("id_ed25519"));
        const QByteArray bytes("-----BEGIN OPENSSH PRIVATE KEY-----\r\nb3Bl\n"
                               "-----END OPENSSH PRIVATE KEY-----\n");
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
        }
        PageHarness harness;
        harness.actions.stateJSON = cardsStateWith({sshJSON({})});
        harness.actions.installState();
        auto dialogs = std::make_shared<HeldFileDialogs>();
        ui::PageContext context = harness.context();
        context.fileDialogs = dialogs;
        auto* card = new SSHConnectorView(context, harness.model().state()->connectors.front(),
                                          harness.window());
        harness.window()->layout()->addWidget(card);
        card->box()->setExpanded(true);
        harness.window()->show();
        harness.settle();

        harness.click(card->findChild<QPushButton*>("sshImportKey"));
        QVERIFY(dialogs->isOpen());
        QVERIFY(card->isImporting());
        QCOMPARE(card->importRevision(), std::optional<QString>(cardsFirstRevision));

        // The connection changes while the dialog is open.
        SSHSpec changed;
        changed.updatedAt = cardsSecondRevision;
        harness.actions.stateJSON = cardsStateWith({sshJSON(changed)});
        harness.actions.installState();
        card->setConnector(harness.model().state()->connectors.front());

        dialogs->answer(path);
        // The file is read on a worker thread: wait for its result, not for a number of turns.
        QVERIFY(QTest::qWaitFor([&] { return !card->isImporting(); }, 10000));
        harness.settle();
        QVERIFY(!card->isImporting());
        QCOMPARE(card->draft().privateKey, QString::fromUtf8(bytes));
        QCOMPARE(card->draft().revision, std::optional<QString>(cardsFirstRevision));
        QCOMPARE(card->findChild<QLineEdit*>("sshPrivateKey")->text().toUtf8(), bytes);
        QVERIFY(card->findChild<QWidget*>("sshKeyWarning")->isVisible());
        QVERIFY(!card->findChild<QPushButton*>("sshSaveKey")->isEnabled());
        QVERIFY(!card->importError());

        // A failing import shows the one fixed line and keeps the draft; a cancelled one changes
        // nothing; typing does not clear the line, only a good import does.
        QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("folder")));
        harness.click(card->findChild<QPushButton*>("sshImportKey"));
        dialogs->answer(folder.filePath(QStringLiteral("folder")));
        // The file is read on a worker thread: wait for its result, not for a number of turns.
        QVERIFY(QTest::qWaitFor([&] { return !card->isImporting(); }, 10000));
        harness.settle();
        const QString failure = QStringLiteral(
            "Could not import the key. Choose a UTF-8 private key file no larger than 64 KiB.");
        QCOMPARE(card->importError(), std::optional(failure));
        QVERIFY(card->findChild<QLabel*>("sshImportError")->isVisible());
        QCOMPARE(card->findChild<QLabel*>("sshImportError")->text(), failure);
        QCOMPARE(card->draft().privateKey, QString::fromUtf8(bytes));
        harness.click(card->findChild<QPushButton*>("sshImportKey"));
        dialogs->answer(std::nullopt);
        harness.settle();
        QCOMPARE(card->importError(), std::optional(failure));
        harness.type(card->findChild<QLineEdit*>("sshPassphrase"), QStringLiteral("x"));
        QCOMPARE(card->importError(), std::optional(failure));

        // An import into a draft that holds something keeps the draft's revision.
        harness.click(card->findChild<QPushButton*>("sshImportKey"));
        dialogs->answer(path);
        // The file is read on a worker thread: wait for its result, not for a number of turns.
        QVERIFY(QTest::qWaitFor([&] { return !card->isImporting(); }, 10000));
        harness.settle();
        QCOMPARE(card->importError(), std::optional<QString>());
        QCOMPARE(card->draft().revision, std::optional<QString>(cardsFirstRevision));
        QCOMPARE(card->draft().passphrase, QString("x"));
        QCOMPARE(dialogs->opened, 4);
    }

    void thePasswordDraftSurvivesInstallsAndLoginSwitches()
    {
        SSHSpec spec;
        spec.authentication = "password";
        spec.hasSecret = true;
        Rig rig({sshJSON(spec)});
        QPointer<SSHConnectorView> card = rig.ssh();
        QPointer<SSHPasswordEntryView> entry = card->passwordEntry();
        QVERIFY(entry);
        rig.type(entry, "sshLoginPassword", QStringLiteral("  pw  "));
        rig.click(entry, "sshRemovePassword");
        QVERIFY(rig.answerConfirmation(false));
        QCOMPARE(entry->removalRevision(), std::optional<QString>(cardsFirstRevision));

        // A refresh with the same connector keeps card, entry and draft.
        rig.install({sshJSON(spec)});
        QCOMPARE(rig.ssh(), card.data());
        QCOMPARE(card->passwordEntry(), entry.data());
        QCOMPARE(card->passwordDraft().password, QString("  pw  "));

        // Key login: the entry goes, the draft stays with the card.
        SSHSpec key = spec;
        key.authentication = "privateKey";
        key.updatedAt = cardsSecondRevision;
        rig.install({sshJSON(key)});
        QCOMPARE(rig.ssh(), card.data());
        QVERIFY(!entry);
        QVERIFY(rig.shown(card, "sshKeyEntry"));
        QCOMPARE(card->passwordDraft().password, QString("  pw  "));

        // Back to password login: a fresh entry (its own state anew) over the kept draft, stale
        // now.
        rig.install({sshJSON(spec)});
        SSHPasswordEntryView* fresh = card->passwordEntry();
        QVERIFY(fresh);
        QCOMPARE(fresh->removalRevision(), std::optional<QString>());
        QCOMPARE(rig.field(fresh, "sshLoginPassword")->text(), QString("  pw  "));
        QCOMPARE(card->passwordDraft().revision, std::optional<QString>(cardsFirstRevision));
        QVERIFY(!rig.shown(fresh, "sshPasswordWarning"));
        spec.updatedAt = cardsSecondRevision;
        rig.install({sshJSON(spec)});
        QVERIFY(rig.shown(fresh, "sshPasswordWarning"));
        QVERIFY(!rig.button(fresh, "sshSavePassword")->isEnabled());
    }

    void thePasswordSizeNotice()
    {
        SSHSpec spec;
        spec.authentication = "password";
        Rig rig({sshJSON(spec)});
        SSHPasswordEntryView* entry = rig.ssh()->passwordEntry();
        QLineEdit* field = rig.field(entry, "sshLoginPassword");
        QVERIFY(!rig.shown(entry, "sshPasswordSizeNotice"));
        field->setFocus();
        field->insert(QString(4096, QLatin1Char('a')));
        rig.harness.settle();
        QVERIFY(!rig.shown(entry, "sshPasswordSizeNotice"));
        QVERIFY(rig.button(entry, "sshSavePassword")->isEnabled());
        field->insert(QStringLiteral("a"));
        rig.harness.settle();
        QCOMPARE(rig.ssh()->passwordDraft().password.size(), qsizetype(4097));
        QVERIFY(rig.shown(entry, "sshPasswordSizeNotice"));
        QVERIFY(!rig.button(entry, "sshSavePassword")->isEnabled());
        QCOMPARE(entry->findChild<QLabel*>("sshPasswordSizeNotice")->text(),
                 QString("The password must fit 4096 UTF-8 bytes."));
    }

    void editConnectionOpensTheEditorOnTheCardsConnector()
    {
        SSHSpec spec;
        spec.hasSecret = true;
        Rig rig({sshJSON(spec)});
        SSHConnectorView* card = rig.ssh();
        rig.click(card, "sshEditConnection");
        auto* sheet = dynamic_cast<SSHConnectionEditorView*>(card->connectionEditor());
        QVERIFY(sheet);
        QVERIFY(sheet->isVisible());
        QVERIFY(sheet->editor().saved());
        QCOMPARE(sheet->editor().saved()->id, std::string("ssh-1"));
        QCOMPARE(sheet->editor().connectorID(), QString("ssh-1"));
        QCOMPARE(sheet->editor().draft().revision, std::optional<QString>(cardsFirstRevision));
        sheet->reject();
        rig.harness.settle();
        QVERIFY(!card->connectionEditor());
    }
};

QUORVEL_QTEST_SUITE(TestCredentialCards)
#include "test_credential_cards.moc"
