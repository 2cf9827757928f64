// The Apple connection card as the app runs it: the real model over the broker and the
// development core of a test bundle, with the transport addon the core loads and the calendar
// agent it reaches, on a data home of its own, with real widgets offscreen and the real clock.
// The account is a private test root holding the agent's store (two calendars and a reminder
// list, access to events granted and to reminders refused) and the launch-agent registry.
// A person's path: "Connect" registers the agent and lists the calendars; the refused kind
// explains what to change; add a Calendar connection with a calendar, rename the saved one and
// let it save itself, then open it afresh and find the saved name. Runs from inside the bundle,
// signed as the desktop app.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "QuorvelTrustProfile.h"

#include "app/editors/AppleConnectionCard.h"
#include "app/editors/AppleConnectionEditor.h"
#include "app/editors/AppleConnectorViews.h"
#include "app/editors/tests/support/AppleAgentAccount.h"
#include "app/model/AppModel.h"
#include "app/platform/SystemClock.h"
#include "app/platform/tests/support/RecordingPlatformServices.h"
#include "app/tests/support/BundledCoreModel.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/ToggleSwitch.h"
#include "core_client/records/CoreState.h"

using namespace quorvel::app;
using namespace quorvel::app::editors;

namespace {

namespace fs = std::filesystem;

// The broker and the core answer in real time.
bool editorsWaitFor(const std::function<bool()>& condition)
{
    return QTest::qWaitFor(condition, 60000);
}

QStringList appleSourceTitles(const AppleConnectionCard* card)
{
    QStringList titles;
    for (const auto* toggle : card->findChildren<QCheckBox*>(QStringLiteral("appleSource"))) {
        titles << toggle->text();
    }
    return titles;
}

} // namespace

class TestAppleEditorEndToEnd final : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<testing::AppleAgentAccount> m_account;
    std::shared_ptr<platform::testing::RecordingPlatformServices> m_platform;
    std::shared_ptr<platform::SystemClock> m_clock;
    std::unique_ptr<testing::BundledCoreModel> m_session;
    AppModel* m_model = nullptr;

    ui::PageContext context() const
    {
        ui::PageContext context = m_session->pageContext();
        context.clock = m_clock;
        return context;
    }

    // Presses the status row's button and waits for the discovery it starts.
    static bool pressStatusButton(AppleConnectionCard* card)
    {
        auto* button = card->findChild<QPushButton*>(QStringLiteral("appleStatusButton"));
        if (button == nullptr || !button->isEnabled()) {
            return false;
        }
        QTest::mouseClick(button, Qt::LeftButton);
        const auto editor = card->editor();
        return editorsWaitFor([&] { return !editor->busy(); });
    }

private slots:
    void initTestCase()
    {
        if (std::string_view(quorvel::trust_profile::trustMode) != "development") {
            QSKIP("the test root and the development agent exist only in development builds");
        }
        m_account = std::make_unique<testing::AppleAgentAccount>("/tmp/quorvel-apple-XXXXXX");
        QVERIFY(!m_account->root().empty());
        // The account: its store with two calendars and one reminder list, access to events
        // granted and to reminders refused, as the owner's answers are recorded.
        m_account->writeCollection("zeta", "events", "Zeta team");
        m_account->writeCollection("alpha", "events", "alpha");
        m_account->writeCollection("errands", "reminders", "Errands");
        m_account->writeAuthorization(R"({"events":"full_access","reminders":"denied"})");

        m_session = testing::makeAppleAgentModel("apple-editor");
        QVERIFY2(m_session->problem().isEmpty(), qPrintable(m_session->problem()));
        m_model = &m_session->model();
        m_platform = m_session->platform();
        m_clock = m_session->clock();
        QVERIFY(testing::finishesInRealTime(m_model->refresh()));
        QVERIFY2(m_model->errorMessage().isNull(), qPrintable(m_model->errorMessage()));
        QVERIFY(m_model->state() && !m_model->state()->accessProfiles.empty());
        m_model->setSelectedAccessProfileID(
            QString::fromStdString(m_model->state()->accessProfiles.front().id));
    }

    void cleanupTestCase()
    {
        m_model = nullptr;
        if (m_session) {
            const fs::path bundle = m_session->bundle();
            m_session.reset();
            m_account->endAgents(bundle);
        }
        m_account.reset();
    }

    // "Connect" registers the bundle's agent in the account's registry; the core's addon then
    // launches it, it grants access to events as recorded, and lists the two calendars (not the
    // reminder list) in the collator's order, not in code-point order.
    void connectRegistersTheAgentAndListsTheCalendarsSorted()
    {
        QWidget window;
        auto* card = testing::showNewAppleCard<AppleCalendarConnectorView>(
            window, context(), QStringLiteral("apple-calendar-5e6f7a8b"));
        const auto editor = card->editor();
        QVERIFY(editorsWaitFor([&] { return editor->loaded() && !editor->busy(); }));
        QCOMPARE(m_model->remindersAgentRegistrationStatus(),
                 RemindersAgentRegistrationStatus::notRegistered);
        QCOMPARE(editor->statusText(),
                 QStringLiteral("Connect to enable the calendar background service."));
        QCOMPARE(card->findChild<QPushButton*>(QStringLiteral("appleStatusButton"))->text(),
                 QStringLiteral("Connect"));

        QVERIFY(pressStatusButton(card));
        QVERIFY2(!editor->discoveryError(), qPrintable(editor->discoveryError().value_or("")));
        QCOMPARE(m_model->remindersAgentRegistrationStatus(),
                 RemindersAgentRegistrationStatus::enabled);
        QVERIFY(
            fs::exists(m_account->registry() / "app.quorvel.reminders-agent.development.plist"));
        QVERIFY(editor->discovered());
        QCOMPARE(editor->statusText(), QStringLiteral("Calendar store access enabled"));
        QCOMPARE(appleSourceTitles(card), (QStringList{"alpha", "Zeta team"}));
        QStringList ids;
        for (const auto* toggle : card->findChildren<QCheckBox*>(QStringLiteral("appleSource"))) {
            ids << toggle->property("sourceID").toString();
        }
        QCOMPARE(ids, (QStringList{"local/alpha", "local/zeta"}));
        QCOMPARE(card->findChild<QPushButton*>(QStringLiteral("appleStatusButton"))->text(),
                 QStringLiteral("Refresh"));
    }

    // Reminders were refused: nothing is listed, the card says how to ask again and where the
    // answer is kept, and once the answer has changed "Check again" lists the reminder list.
    void aRefusedKindExplainsWhatToChange()
    {
        QWidget window;
        auto* card = testing::showNewAppleCard<AppleRemindersConnectorView>(
            window, context(), QStringLiteral("apple-reminders-9c8d7e6f"));
        const auto editor = card->editor();
        QVERIFY(editorsWaitFor([&] { return editor->loaded() && !editor->busy(); }));
        QVERIFY2(!editor->discoveryError(), qPrintable(editor->discoveryError().value_or("")));
        QVERIFY(editor->authorization().has_value());
        QCOMPARE(QString::fromStdString(editor->authorization()->status), QStringLiteral("denied"));
        QCOMPARE(editor->statusText(),
                 QStringLiteral("Enable full access: choose Ask Again, then Allow."));
        QVERIFY(appleSourceTitles(card).isEmpty());
        auto* help = card->findChild<QLabel*>(QStringLiteral("appleDeniedHelp"));
        QVERIFY(help && help->isVisibleTo(&window));
        QCOMPARE(help->text(),
                 QStringLiteral("Access was refused when Quorvel asked, and Quorvel does not ask "
                                "again by itself. To allow it, choose Ask Again, then Allow in the "
                                "question that opens; \u201cDon\u2019t Allow\u201d or closing the "
                                "question keeps the refusal. The answer is kept in ") +
                     QString::fromStdString(m_account->storeHome().string()) +
                     QStringLiteral("/authorization.json."));
        QCOMPARE(card->findChild<QPushButton*>(QStringLiteral("appleStatusButton"))->text(),
                 QStringLiteral("Check again"));

        m_account->writeAuthorization(R"({"events":"full_access","reminders":"full_access"})");
        QVERIFY(pressStatusButton(card));
        QVERIFY2(!editor->discoveryError(), qPrintable(editor->discoveryError().value_or("")));
        QCOMPARE(editor->statusText(), QStringLiteral("Calendar store access enabled"));
        QCOMPARE(appleSourceTitles(card), QStringList{QStringLiteral("Errands")});
        QVERIFY(!help->isVisibleTo(&window));
    }

    // With the agent registered, a new card lists the calendars by itself; the connection is
    // added with the chosen one, renamed, and read back.
    void addRenameAndReload()
    {
        const QString id = QStringLiteral("apple-calendar-1a2b3c4d");
        auto savedConnector = [this, id]() -> std::optional<quorvel::core_client::Connector> {
            for (const auto& connector : m_model->state()->connectors) {
                if (QString::fromStdString(connector.id) == id) {
                    return connector;
                }
            }
            return std::nullopt;
        };

        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        window.resize(900, 800);
        window.show();

        auto* pending = new AppleCalendarConnectorView(context(), std::nullopt, id, [] {});
        layout->addWidget(pending);
        pending->card()->setExpanded(true);
        const auto draft = pending->card()->editor();
        QVERIFY(editorsWaitFor([&] { return draft->loaded() && !draft->busy(); }));
        QCOMPARE(appleSourceTitles(pending->card()), (QStringList{"alpha", "Zeta team"}));
        QCheckBox* zeta = nullptr;
        for (auto* toggle :
             pending->card()->findChildren<QCheckBox*>(QStringLiteral("appleSource"))) {
            if (toggle->property("sourceID").toString() == QStringLiteral("local/zeta")) {
                zeta = toggle;
            }
        }
        QVERIFY(zeta);
        QTest::mouseClick(zeta, Qt::LeftButton);
        auto* add = pending->card()->findChild<QPushButton*>(QStringLiteral("appleAdd"));
        QVERIFY(add && add->isEnabled());
        QTest::mouseClick(add, Qt::LeftButton);
        QVERIFY(editorsWaitFor([&] { return savedConnector().has_value(); }));
        QVERIFY(editorsWaitFor([&] { return !draft->busy(); }));
        QVERIFY(draft->access().has_value());
        QVERIFY(draft->settings().has_value());
        QVERIFY(draft->settings()->resourceIds == std::vector<std::string>{"local/zeta"});
        QCOMPARE(QString::fromStdString(savedConnector()->name), QStringLiteral("Calendar"));
        delete pending;

        // The page swaps the pending card for the saved one; the rename saves itself.
        auto* saved = new AppleCalendarConnectorView(context(), savedConnector());
        layout->addWidget(saved);
        saved->card()->setExpanded(true);
        auto editor = saved->card()->editor();
        QVERIFY(editorsWaitFor([&] { return editor->loaded() && !editor->busy(); }));
        QVERIFY2(!editor->saveError(), qPrintable(editor->saveError().value_or(QString())));
        auto* name = saved->card()->findChild<QLineEdit*>(QStringLiteral("appleName"));
        name->setFocus();
        name->selectAll();
        QTest::keyClicks(name, QStringLiteral("Team days"));
        QVERIFY(editorsWaitFor([&] {
            return savedConnector() && savedConnector()->name == "Team days" && !editor->busy();
        }));
        QCOMPARE(editor->saveMessage(), QStringLiteral("All changes saved"));
        saved->card()->setExpanded(false);
        delete saved;
        editor.reset();

        // Opened afresh, the card reads the saved records and shows the chosen calendar on.
        auto* reopened = new AppleCalendarConnectorView(context(), savedConnector());
        layout->addWidget(reopened);
        reopened->card()->setExpanded(true);
        auto fresh = reopened->card()->editor();
        QVERIFY(editorsWaitFor([&] { return fresh->loaded() && !fresh->busy(); }));
        QVERIFY(fresh->settings().has_value());
        QCOMPARE(QString::fromStdString(fresh->settings()->name), QStringLiteral("Team days"));
        QVERIFY(fresh->settings()->resourceIds == std::vector<std::string>{"local/zeta"});
        QCOMPARE(reopened->card()->findChild<QLineEdit*>(QStringLiteral("appleName"))->text(),
                 QStringLiteral("Team days"));
        // The saved choice comes first.
        QCOMPARE(appleSourceTitles(reopened->card()), (QStringList{"Zeta team", "alpha"}));
        QStringList checked;
        for (const auto* toggle :
             reopened->card()->findChildren<QCheckBox*>(QStringLiteral("appleSource"))) {
            if (toggle->isChecked()) {
                checked << toggle->property("sourceID").toString();
            }
        }
        QCOMPARE(checked, QStringList{QStringLiteral("local/zeta")});
    }

    // A new owner adds a Calendar connection and switches agent access on without touching the
    // permissions: the writes read as the catalogue has them, "Ask me", and that is what is saved.
    void switchingAccessOnKeepsTheCataloguesApprovals()
    {
        const QString id = QStringLiteral("apple-calendar-2b3c4d5e");
        auto savedConnector = [this, id]() -> std::optional<quorvel::core_client::Connector> {
            for (const auto& connector : m_model->state()->connectors) {
                if (QString::fromStdString(connector.id) == id) {
                    return connector;
                }
            }
            return std::nullopt;
        };
        auto storedPolicy = [this, id]() -> std::optional<quorvel::core_client::ConnectorPolicy> {
            for (const auto& profile : m_model->state()->accessProfiles) {
                if (QString::fromStdString(profile.id) != m_model->selectedAccessProfileID()) {
                    continue;
                }
                for (const auto& policy : profile.connectorOperationPolicies) {
                    if (QString::fromStdString(policy.connectorId) == id) {
                        return policy;
                    }
                }
            }
            return std::nullopt;
        };

        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        window.resize(900, 800);
        window.show();

        auto* pending = new AppleCalendarConnectorView(context(), std::nullopt, id, [] {});
        layout->addWidget(pending);
        pending->card()->setExpanded(true);
        const auto draft = pending->card()->editor();
        QVERIFY(editorsWaitFor([&] { return draft->loaded() && !draft->busy(); }));
        auto toggles = pending->card()->findChildren<QCheckBox*>(QStringLiteral("appleSource"));
        QVERIFY(!toggles.isEmpty());
        QTest::mouseClick(toggles.front(), Qt::LeftButton);
        auto* add = pending->card()->findChild<QPushButton*>(QStringLiteral("appleAdd"));
        QVERIFY(add && add->isEnabled());
        QTest::mouseClick(add, Qt::LeftButton);
        QVERIFY(editorsWaitFor([&] { return savedConnector().has_value(); }));
        QVERIFY(editorsWaitFor([&] { return !draft->busy(); }));
        delete pending;

        auto* saved = new AppleCalendarConnectorView(context(), savedConnector());
        layout->addWidget(saved);
        saved->card()->setExpanded(true);
        const auto editor = saved->card()->editor();
        QVERIFY(editorsWaitFor(
            [&] { return editor->loaded() && !editor->busy() && editor->access().has_value(); }));
        QVERIFY(!editor->enabled());
        const QMap<QString, QString> expected{
            {QStringLiteral("calendar.events.list"), QStringLiteral("allow")},
            {QStringLiteral("calendar.events.search"), QStringLiteral("allow")},
            {QStringLiteral("calendar.events.read"), QStringLiteral("allow")},
            {QStringLiteral("calendar.events.create"), QStringLiteral("ask")},
            {QStringLiteral("calendar.events.update"), QStringLiteral("ask")},
            {QStringLiteral("calendar.events.delete"), QStringLiteral("ask")},
        };
        auto shownModes = [&] {
            QMap<QString, QString> shown;
            for (const auto* picker :
                 saved->card()->findChildren<QComboBox*>(QStringLiteral("appleMode"))) {
                shown.insert(picker->property("operationID").toString(),
                             picker->currentData().toString());
            }
            return shown;
        };
        QCOMPARE(shownModes(), expected);

        auto* access = saved->card()->accessSwitch();
        QVERIFY(access && access->isVisibleTo(&window) && access->isEnabled());
        QTest::mouseClick(access, Qt::LeftButton);
        QVERIFY(editorsWaitFor(
            [&] { return editor->enabled() && !editor->busy() && storedPolicy().has_value(); }));
        QVERIFY2(!editor->saveError(), qPrintable(editor->saveError().value_or(QString())));
        const auto policy = *storedPolicy();
        QVERIFY(policy.deniedOperations.empty());
        // Saved in the editor's order, by id.
        QCOMPARE(policy.approvalRequiredOperations,
                 (std::vector<std::string>{"calendar.events.create", "calendar.events.delete",
                                           "calendar.events.update"}));
        QCOMPARE(shownModes(), expected);
    }
};

QUORVEL_QTEST_SUITE(TestAppleEditorEndToEnd)
#include "test_apple_editor_end_to_end.moc"
