// The Apple connection card as the app runs it: the real model over the broker and the
// development core of a test bundle, on a data home of its own, with real widgets offscreen and
// the real clock. A person's path: add a Calendar connection on a pending card, rename the saved
// one and let it save itself, then open it afresh and find the saved name. Runs from inside the
// bundle, signed as the desktop app.

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <unistd.h>

#include "app/editors/AppleConnectionCard.h"
#include "app/editors/AppleConnectionEditor.h"
#include "app/editors/AppleConnectorViews.h"
#include "app/model/AppModel.h"
#include "app/model/QuorvelCoreClientAdapter.h"
#include "app/model/tests/support/FakeRemindersAgentService.h"
#include "app/platform/SystemClock.h"
#include "app/platform/tests/support/RecordingPlatformServices.h"
#include "app/tests/support/BundledCoreModel.h"
#include "app/tests/support/QtTestSuites.h"
#include "broker/CoreProcess.h"
#include "broker/tests/support/ClientProcess.h"
#include "core_client/XPCBrokerTransport.h"
#include "core_client/records/CoreState.h"

using namespace quorvel::app;
using namespace quorvel::app::editors;

namespace {

// The broker and the core answer in real time.
bool editorsWaitFor(const std::function<bool()>& condition)
{
    return QTest::qWaitFor(condition, 60000);
}

bool editorsFinish(QCoro::Task<void> task)
{
    auto done = std::make_shared<bool>(false);
    [](QCoro::Task<void> running, std::shared_ptr<bool> into) -> QCoro::Task<void> {
        co_await running;
        *into = true;
    }(std::move(task), done);
    return editorsWaitFor([&] { return *done; });
}

} // namespace

class TestAppleEditorEndToEnd final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        m_session = std::make_unique<testing::BundledCoreModel>("apple-editor");
        QVERIFY2(m_session->problem().isEmpty(), qPrintable(m_session->problem()));
        m_model = &m_session->model();
        m_platform = m_session->platform();
        m_clock = m_session->clock();
        QVERIFY(editorsFinish(m_model->refresh()));
        QVERIFY2(m_model->errorMessage().isNull(), qPrintable(m_model->errorMessage()));
    }

    void cleanupTestCase()
    {
        m_model = nullptr;
        m_session.reset();
    }

    void addRenameAndReload()
    {
        QVERIFY(m_model->state() && !m_model->state()->accessProfiles.empty());
        m_model->setSelectedAccessProfileID(
            QString::fromStdString(m_model->state()->accessProfiles.front().id));
        ui::PageContext context;
        context.model = m_model;
        context.navigate = [](ui::AppDestination) {};
        context.platform = m_platform;
        context.clock = m_clock;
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

        auto* pending = new AppleCalendarConnectorView(context, std::nullopt, id, [] {});
        layout->addWidget(pending);
        auto* add = pending->card()->findChild<QPushButton*>(QStringLiteral("appleAdd"));
        QVERIFY(add && add->isEnabled());
        QTest::mouseClick(add, Qt::LeftButton);
        QVERIFY(editorsWaitFor([&] { return savedConnector().has_value(); }));
        QVERIFY(editorsWaitFor([&] { return !pending->card()->editor()->busy(); }));
        QVERIFY(pending->card()->editor()->access().has_value());
        QCOMPARE(QString::fromStdString(savedConnector()->name), QStringLiteral("Apple Calendar"));
        delete pending;

        // The page swaps the pending card for the saved one; the rename saves itself.
        auto* saved = new AppleCalendarConnectorView(context, savedConnector());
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

        // Opened afresh, the card reads the saved records.
        auto* reopened = new AppleCalendarConnectorView(context, savedConnector());
        layout->addWidget(reopened);
        reopened->card()->setExpanded(true);
        auto fresh = reopened->card()->editor();
        QVERIFY(editorsWaitFor([&] { return fresh->loaded() && !fresh->busy(); }));
        QVERIFY(fresh->settings().has_value());
        QCOMPARE(QString::fromStdString(fresh->settings()->name), QStringLiteral("Team days"));
        QCOMPARE(reopened->card()->findChild<QLineEdit*>(QStringLiteral("appleName"))->text(),
                 QStringLiteral("Team days"));
    }

private:
    std::shared_ptr<platform::testing::RecordingPlatformServices> m_platform;
    std::shared_ptr<platform::SystemClock> m_clock;
    std::unique_ptr<testing::BundledCoreModel> m_session;
    AppModel* m_model = nullptr;
};

QUORVEL_QTEST_SUITE(TestAppleEditorEndToEnd)
#include "test_apple_editor_end_to_end.moc"
