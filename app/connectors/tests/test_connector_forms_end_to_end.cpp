// The service forms and the custom API card as the app runs them: the connectors page built by
// the app's page maker over the real model, the broker and the development core of a test
// bundle, on a data home of its own, with real widgets offscreen. A person saves a Fastmail
// connector and sees discovery and the test fail as the development core answers for outside
// services, saves and clears Gmail OAuth settings, and gives a custom API connector seeded in the
// data home a credential and takes it away. Runs from inside the bundle, signed as the desktop
// app.

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "app/connectors/ConnectorBox.h"
#include "app/connectors/ConnectorsView.h"
#include "app/connectors/CustomConnectorView.h"
#include "app/connectors/ResourceSelection.h"
#include "app/connectors/ServiceConnectorViews.h"
#include "app/model/AppModel.h"
#include "app/platform/tests/support/RecordingPlatformServices.h"
#include "app/shell/Pages.h"
#include "app/tests/support/BundledCoreModel.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/StatusPill.h"
#include "app/ui/tests/support/Questions.h"
#include "core_client/records/AccessRecords.h"
#include "core_client/records/CoreState.h"

using namespace quorvel::app;
using namespace quorvel::app::connectors;

namespace {

// Runs the event loop between checks, so replies and queued signals are delivered while the test
// waits. It returns as soon as the condition holds, and gives false if it still does not after 60
// seconds.
bool eventually(const std::function<bool()>& condition)
{
    return QTest::qWaitFor(condition, 60000);
}

// Lets an ordinary test function wait for a coroutine. The task and the shared result are passed
// to the inner lambda as parameters, not captures: parameters live in the coroutine frame, while
// captures would go with the temporary lambda at the end of the statement. Shared ownership also
// keeps the result slot alive if the wait times out and the task finishes later. An empty optional
// means that it did not finish in time.
template <typename T> std::optional<T> awaited(QCoro::Task<T> task)
{
    auto outcome = std::make_shared<std::optional<T>>();
    [](QCoro::Task<T> running, std::shared_ptr<std::optional<T>> into) -> QCoro::Task<void> {
        into->emplace(co_await running);
    }(std::move(task), outcome);
    (void)eventually([&] { return outcome->has_value(); });
    return *outcome;
}

// The same wait for a task without a value, where a flag marks the end. True says only that the
// task ended; whether the request went well is read from the model's errorMessage().
bool awaited(QCoro::Task<void> task)
{
    auto done = std::make_shared<bool>(false);
    [](QCoro::Task<void> running, std::shared_ptr<bool> into) -> QCoro::Task<void> {
        co_await running;
        *into = true;
    }(std::move(task), done);
    return eventually([&] { return *done; });
}

// Typing, so that the fields report the owner's edits.
void typeInto(QLineEdit* field, const QString& text)
{
    field->setFocus();
    // Selecting everything before the Backspace leaves just the new text in the field, whatever it
    // held before.
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClicks(field, text);
}

// Searches all descendants, and gives null for a null parent or an unknown name. The names are the
// object names of the views' widgets, so renaming a widget there needs the same change in these
// tests.
template <typename T> T* named(QWidget* within, const char* name)
{
    return within ? within->findChild<T*>(QString::fromLatin1(name)) : nullptr;
}

} // namespace

// The tests share one session and one model, and Qt Test runs them in the order they are declared,
// so connectors made by an earlier test are still there in a later one. Each test therefore finds
// its own connector by kind or fixed id, and leaves the shared error message null.
class TestConnectorFormsEndToEnd final : public QObject
{
    Q_OBJECT

private slots:
    // Puts config.json into the session's data home before the refresh, so that the state read
    // from the core already holds the seeded connector. A failed check here makes Qt Test skip the
    // test functions, which could not work without the model.
    void initTestCase()
    {
        m_session = std::make_unique<quorvel::app::testing::BundledCoreModel>("connector-forms");
        QVERIFY2(m_session->problem().isEmpty(), qPrintable(m_session->problem()));
        // A custom API connector as an agent would leave it: only its service described.
        QJsonObject operation{{"operationId", "list"}, {"method", "GET"}, {"path", "/notes"}};
        // No credential is seeded, which is why the card of this connector starts out as
        // "credential required".
        QJsonObject seeded{
            {"id", "notes"},
            {"name", "Notes API"},
            {"declarativeHttp",
             QJsonObject{{"baseUrl", "https://notes.example"},
                         {"auth", QJsonObject{{"mode", "header"}, {"headerName", "X-Key"}}},
                         {"operations", QJsonArray{operation}}}}};
        // QSaveFile writes to a temporary file and puts it in place on commit(), so config.json
        // appears whole or not at all.
        QSaveFile config(QString::fromStdString((m_session->home() / "config.json").string()));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(
            QJsonDocument(QJsonObject{{"format", 1}, {"connectors", QJsonArray{seeded}}}).toJson());
        QVERIFY(config.commit());

        m_model = &m_session->model();
        QVERIFY(awaited(m_model->refresh()));
        QVERIFY2(m_model->errorMessage().isNull(), qPrintable(m_model->errorMessage()));
        // Needs at least one access profile in the state. The Fastmail test later looks for its
        // connector among the grants of the profile selected here.
        m_profileID = QString::fromStdString(m_model->state()->accessProfiles.front().id);
        m_model->setSelectedAccessProfileID(m_profileID);
    }

    // The window goes first, because its widgets work on the model, and the model belongs to the
    // session that goes last.
    void cleanupTestCase()
    {
        m_window.reset();
        m_model = nullptr;
        m_session.reset();
    }

    void fastmailSaveDiscoveryAndTest()
    {
        // The connector is created through the model before the page is built, so that the page
        // has a card for it. Its id is not known beforehand and is looked up by manifest id.
        QVERIFY(awaited(m_model->configureFastmail(std::nullopt, QStringLiteral("Mail"),
                                                   std::nullopt, std::nullopt)));
        const QString id = connectorOfKind("fastmail-jmap");
        QVERIFY(!id.isEmpty());
        auto* card = dynamic_cast<FastmailConnectorView*>(showPage()->card(id));
        QVERIFY(card);
        card->box()->setExpanded(true);
        auto* token = named<QLineEdit>(card, "apiToken");
        QCOMPARE(token->placeholderText(), QString("API token"));

        typeInto(named<QLineEdit>(card, "connectionName"), "Work mail");
        typeInto(token, "fm-token-1");
        named<QPushButton>(card, "saveConnector")->click();
        // The emptied token field is the sign that the save went through; the state is read only
        // after it.
        QVERIFY(eventually([&] { return token->text().isEmpty(); }));
        const auto* saved = connector(id);
        QVERIFY(saved);
        QCOMPARE(saved->name, std::string("Work mail"));
        QVERIFY(saved->hasSecret);
        const auto profile = m_model->selectedAccessProfile();
        QVERIFY(profile);
        const auto& grants = profile->connectorIds;
        // Having the connector is not enough: the selected access profile must also list it among
        // its grants.
        QVERIFY(std::find(grants.begin(), grants.end(), id.toStdString()) != grants.end());
        // The stored token is not shown again. The field stays empty, and only its placeholder
        // tells that typing now would replace a saved one.
        QCOMPARE(token->placeholderText(), QString("Replace API token (optional)"));
        QVERIFY2(m_model->errorMessage().isNull(), qPrintable(m_model->errorMessage()));

        // The development core cannot reach the service: the error shows, no list does.
        named<QPushButton>(card, "discoverResources")->click();
        QVERIFY(eventually([&] { return !m_model->errorMessage().isEmpty(); }));
        QVERIFY(m_model->errorMessage().startsWith("core_outside_service_unreachable: "));
        // isHidden() asks about the widget itself, so this cannot pass merely because a parent is
        // off screen.
        QVERIFY(named<ResourceSelection>(card, "resourceSelection")->isHidden());
        // Without this the wait after the next click would end at once on the error left by
        // discovery, and the connector test would go unchecked.
        m_model->setErrorMessage(QString());
        named<QPushButton>(card->box(), "testConnector")->click();
        QVERIFY(eventually([&] { return !m_model->errorMessage().isEmpty(); }));
        QVERIFY(m_model->errorMessage().startsWith("core_outside_service_unreachable: "));
        // A null string, not just an empty one: the later tests share this model and check
        // errorMessage().isNull().
        m_model->setErrorMessage(QString());
    }

    // Follows the OAuth settings through one full round: nothing saved, all three fields saved,
    // everything cleared. The fields, the placeholder and the clear button are compared with the
    // state after each step.
    void gmailOAuthSettingsSavedAndCleared()
    {
        QVERIFY(awaited(
            m_model->configureGmail(std::nullopt, QStringLiteral("Gmail"), std::nullopt, {})));
        const QString id = connectorOfKind("gmail-rest");
        auto* card = dynamic_cast<GmailConnectorView*>(showPage()->card(id));
        QVERIFY(card);
        card->box()->setExpanded(true);
        auto* clientID = named<QLineEdit>(card, "oauthClientID");
        auto* secret = named<QLineEdit>(card, "oauthClientSecret");
        auto* redirect = named<QLineEdit>(card, "redirectURI");
        auto* clearSecret = named<QPushButton>(card, "clearOAuthSecret");
        QVERIFY(!clearSecret->isEnabled());

        typeInto(clientID, "client.apps.example");
        typeInto(secret, "oauth-client-secret");
        typeInto(redirect, "http://127.0.0.1:8765/callback");
        named<QPushButton>(card, "saveOAuthSettings")->click();
        // Only the secret is wiped from its field after the save; the client ID is no secret and
        // stays readable, as checked below.
        QVERIFY(eventually([&] { return secret->text().isEmpty(); }));
        const auto* saved = connector(id);
        QVERIFY(saved && saved->oauthApp && saved->oauthAppStatus);
        QCOMPARE(saved->oauthApp->clientId, std::optional<std::string>("client.apps.example"));
        QVERIFY(saved->oauthAppStatus->clientSecretConfigured);
        QVERIFY(clearSecret->isEnabled());
        QCOMPARE(secret->placeholderText(), QString("Replace saved secret (optional)"));
        QCOMPARE(clientID->text(), QString("client.apps.example"));

        named<QPushButton>(card, "clearOAuthApp")->click();
        QVERIFY(eventually([&] { return clientID->text().isEmpty(); }));
        // Looked up again, because the pointer from before the clearing may refer to a state that
        // has since been replaced.
        saved = connector(id);
        // Both shapes count as cleared: no OAuth record at all, or a record without a client ID.
        QVERIFY(saved && (!saved->oauthApp || !saved->oauthApp->clientId));
        QVERIFY(redirect->text().isEmpty());
        QVERIFY(!clearSecret->isEnabled());
        QCOMPARE(secret->placeholderText(), QString("Client secret"));
        QVERIFY2(m_model->errorMessage().isNull(), qPrintable(m_model->errorMessage()));
    }

    // Uses the connector seeded in initTestCase(), so its id is known and nothing has to be
    // created first.
    void customConnectorGetsAndLosesACredential()
    {
        auto* card = dynamic_cast<CustomConnectorView*>(showPage()->card("notes"));
        QVERIFY(card);
        card->box()->setExpanded(true);
        QCOMPARE(card->box()->values().status, std::optional<QString>("credential required"));
        auto* credential = named<QLineEdit>(card, "credential");
        auto* save = named<QPushButton>(card, "saveCredential");
        QVERIFY(!save->isEnabled());
        typeInto(credential, "notes-api-key");
        QVERIFY(save->isEnabled());
        save->click();
        QVERIFY(eventually([&] { return connector("notes") && connector("notes")->hasSecret; }));
        // A wait of its own, since the state may show the secret before the view has emptied its
        // field.
        QVERIFY(eventually([&] { return credential->text().isEmpty(); }));
        QCOMPARE(save->text(), QString("Replace credential"));
        QCOMPARE(card->box()->values().status, std::optional<QString>("credential saved"));

        named<QPushButton>(card, "removeCredential")->click();
        // The question is looked for right after the click, so the view has to open it without
        // blocking. The button text is checked first, then the answer given, and only then may the
        // secret disappear.
        auto* confirmation = m_window->findChild<QMessageBox*>();
        QCOMPARE(ui::testing::goAheadButton(confirmation)->text(), QStringLiteral("Remove"));
        QVERIFY(ui::testing::answer(confirmation, true));
        QVERIFY(eventually([&] { return connector("notes") && !connector("notes")->hasSecret; }));
        QVERIFY(named<QPushButton>(card, "removeCredential")->isHidden());
        QVERIFY2(m_model->errorMessage().isNull(), qPrintable(m_model->errorMessage()));
    }

private:
    // Gives null when no connector has this id. The pointer leads into the model's current state,
    // so use it briefly and ask again after anything that may change that state.
    const quorvel::core_client::Connector* connector(const QString& id) const
    {
        for (const auto& connector : m_model->state()->connectors) {
            if (connector.id == id.toStdString()) {
                return &connector;
            }
        }
        return nullptr;
    }

    // Takes the first connector with this manifest id, so it is only clear-cut while there is one
    // of that kind. An empty string means none was found.
    QString connectorOfKind(const char* manifestID) const
    {
        for (const auto& connector : m_model->state()->connectors) {
            if (connector.manifestId == manifestID) {
                return QString::fromStdString(connector.id);
            }
        }
        return {};
    }

    // The connectors page, built afresh (its cards come on screen) in a window of its own.
    ConnectorsView* showPage()
    {
        // Replacing the window destroys the previous one with its page and cards, so card pointers
        // from an earlier call must not be used afterwards.
        m_window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(m_window.get());
        ui::PageContext context;
        context.model = m_model;
        context.navigate = [](ui::AppDestination) {};
        context.platform = m_session->platform();
        QWidget* page = shell::makePage(ui::AppDestination::connectors, context);
        // The layout makes the page a child of the window, which from here on owns and deletes it.
        layout->addWidget(page);
        m_window->resize(1000, 900);
        m_window->show();
        return dynamic_cast<ConnectorsView*>(page);
    }

    // Owns the model that m_model points to. Being declared before m_window, it is also destroyed
    // after it, so the widgets go before the model they use.
    std::unique_ptr<quorvel::app::testing::BundledCoreModel> m_session;
    std::unique_ptr<QWidget> m_window;
    AppModel* m_model = nullptr;
    QString m_profileID;
};

QUORVEL_QTEST_SUITE(TestConnectorFormsEndToEnd)
#include "test_connector_forms_end_to_end.moc"
