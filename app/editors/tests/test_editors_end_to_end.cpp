// The SSH connection sheet as the app runs it: the real model over the broker and the development
// core of a test bundle, on a data home of its own, with real widgets offscreen. A person's path:
// create a connection, edit it, and meet a change made elsewhere while editing, which the sheet
// learns of from the core's announcement and settles by re-reading the saved settings while
// keeping the typed edit. Runs from inside
// the bundle, signed as the desktop app.

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <unistd.h>

#include "app/editors/SSHConnectionEditorView.h"
#include "app/model/AppModel.h"
#include "app/model/QuorvelCoreClientAdapter.h"
#include "app/model/tests/support/FakeRemindersAgentService.h"
#include "app/platform/SystemClock.h"
#include "app/platform/tests/support/RecordingPlatformServices.h"
#include "app/tests/support/BundledCoreModel.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/PageContext.h"
#include "broker/CoreProcess.h"
#include "broker/tests/support/ClientProcess.h"
#include "core_client/XPCBrokerTransport.h"
#include "core_client/records/CoreState.h"

using namespace quorvel::app;
using namespace quorvel::app::editors;

namespace {

const QString hostFingerprint =
    QStringLiteral("SHA256:uDDPnjVnywRB6P2vUe56IuorcvkYcLRdKops4Fo348Q");

// The broker and the core answer in real time.
bool waitFor(const std::function<bool()>& condition)
{
    return QTest::qWaitFor(condition, 60000);
}

template <typename T> std::optional<T> finish(QCoro::Task<T> task)
{
    auto outcome = std::make_shared<std::optional<T>>();
    [](QCoro::Task<T> running, std::shared_ptr<std::optional<T>> into) -> QCoro::Task<void> {
        into->emplace(co_await running);
    }(std::move(task), outcome);
    (void)waitFor([&] { return outcome->has_value(); });
    return *outcome;
}

bool finish(QCoro::Task<void> task)
{
    auto done = std::make_shared<bool>(false);
    [](QCoro::Task<void> running, std::shared_ptr<bool> into) -> QCoro::Task<void> {
        co_await running;
        *into = true;
    }(std::move(task), done);
    return waitFor([&] { return *done; });
}

void typeInto(QDialog& sheet, const char* field, const QString& text)
{
    auto* edit = sheet.findChild<QLineEdit*>(QLatin1String(field));
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, text);
}

void clickIn(QDialog& sheet, const char* button)
{
    sheet.findChild<QPushButton*>(QLatin1String(button))->click();
}

} // namespace

class TestEditorsEndToEnd final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        m_session = std::make_unique<testing::BundledCoreModel>("editors");
        QVERIFY2(m_session->problem().isEmpty(), qPrintable(m_session->problem()));
        m_model = &m_session->model();
        m_platform = m_session->platform();
        QVERIFY(finish(m_model->refresh()));
        QVERIFY2(m_model->errorMessage().isNull(), qPrintable(m_model->errorMessage()));
    }

    void cleanupTestCase()
    {
        m_model = nullptr;
        m_session.reset();
    }

    void createEditAndSettleAConflict()
    {
        ui::PageContext context;
        context.model = m_model;
        context.navigate = [](ui::AppDestination) {};
        context.platform = m_platform;
        const QString id = QStringLiteral("ssh-0b6f2d52-8f0e-4a51-9d0e-3c1c1a2b7e10");
        const auto current = [&]() -> const quorvel::core_client::Connector* {
            for (const auto& connector : m_model->state()->connectors) {
                if (connector.id == id.toStdString()) {
                    return &connector;
                }
            }
            return nullptr;
        };

        // Create.
        {
            SSHConnectionEditorView sheet(context, id, QStringLiteral("online"), nullptr,
                                          SSHConnectionDraft(nullptr, QStringLiteral("online")));
            sheet.show();
            typeInto(sheet, "sshName", QStringLiteral(" Web server "));
            typeInto(sheet, "sshHost", QStringLiteral("web.example.com"));
            typeInto(sheet, "sshUser", QStringLiteral("deploy"));
            typeInto(sheet, "sshFingerprint", hostFingerprint);
            typeInto(sheet, "sshTimeout", QStringLiteral("0,5"));
            clickIn(sheet, "sshSave");
            QVERIFY(waitFor([&] { return sheet.result() == QDialog::Accepted; }));
            QVERIFY2(!sheet.editor().error(), qPrintable(sheet.editor().error().value_or("")));
        }
        const quorvel::core_client::Connector* created = current();
        QVERIFY(created);
        QCOMPARE(created->name, std::string("Web server"));
        QVERIFY(created->ssh);
        QCOMPARE(created->ssh->limits.timeoutMs, std::int64_t(500));
        QCOMPARE(created->ssh->connection.hostKeySha256, hostFingerprint.toStdString());

        // Edit.
        {
            const quorvel::core_client::Connector saved = *created;
            SSHConnectionEditorView sheet(context, id, QStringLiteral("online"), &saved,
                                          SSHConnectionDraft(&saved, QStringLiteral("online")));
            sheet.show();
            typeInto(sheet, "sshOutput", QStringLiteral("1.5"));
            clickIn(sheet, "sshSave");
            QVERIFY(waitFor([&] { return sheet.result() == QDialog::Accepted; }));
        }
        QCOMPARE(current()->ssh->limits.outputBytes, std::int64_t(1536));

        // An edit that meets a change made elsewhere: the core announces it, the app reads it,
        // and the sheet asks for a reload before anything is sent.
        const quorvel::core_client::Connector seen = *current();
        SSHConnectionEditorView sheet(context, id, QStringLiteral("online"), &seen,
                                      SSHConnectionDraft(&seen, QStringLiteral("online")));
        sheet.show();
        typeInto(sheet, "sshName", QStringLiteral("Web server (edited here)"));
        SSHConnectionDraft elsewhere(&seen, QStringLiteral("online"));
        elsewhere.timeoutSeconds = QStringLiteral("20");
        auto outside = finish(m_model->perform<quorvel::core_client::Connector>(
            quorvel::core_client::CoreMethod::connectorConfigureSsh, elsewhere.parameters(id)));
        QVERIFY(outside && *outside);
        QVERIFY(waitFor(
            [&] { return current()->updatedAt == (*outside)->updatedAt && !m_model->isBusy(); }));
        QVERIFY(waitFor([&] { return sheet.editor().needsReload() && !sheet.editor().busy(); }));
        QVERIFY(!sheet.editor().canSave());
        QVERIFY(sheet.isVisible());

        clickIn(sheet, "sshReload");
        QVERIFY(waitFor([&] { return !sheet.editor().needsReload() && !sheet.editor().busy(); }));
        QCOMPARE(sheet.editor().draft().name, QString("Web server (edited here)"));
        QCOMPARE(sheet.editor().draft().timeoutSeconds, QString("20"));
        QCOMPARE(sheet.editor().draft().revision,
                 std::optional<QString>(QString::fromStdString((*outside)->updatedAt)));

        clickIn(sheet, "sshSave");
        QVERIFY(waitFor([&] { return sheet.result() == QDialog::Accepted; }));
        QCOMPARE(current()->name, std::string("Web server (edited here)"));
        QCOMPARE(current()->ssh->limits.timeoutMs, std::int64_t(20000));
        QCOMPARE(current()->ssh->limits.outputBytes, std::int64_t(1536));
    }

private:
    std::shared_ptr<platform::testing::RecordingPlatformServices> m_platform;
    std::unique_ptr<testing::BundledCoreModel> m_session;
    AppModel* m_model = nullptr;
};

QUORVEL_QTEST_SUITE(TestEditorsEndToEnd)
#include "test_editors_end_to_end.moc"
