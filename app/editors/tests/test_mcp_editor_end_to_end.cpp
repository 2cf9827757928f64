// The MCP connector card as the app runs it: the real model over the broker and the development
// core of a test bundle, on a data home of its own, with real widgets offscreen, and a real local
// MCP server (the development core's stdio test server, run by node). A person's path: save a
// local program connection from a draft, rename it on its card, approve the program in the review
// sheet, discover its tools, select one and save the selection; the state then shows the tool
// reviewed. Runs from inside the bundle, signed as the desktop app.

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

#include "app/connectors/ConnectorBox.h"
#include "app/editors/LocalMCPLaunchReviewView.h"
#include "app/editors/MCPConnectionDraft.h"
#include "app/editors/MCPConnectorView.h"
#include "app/model/AppModel.h"
#include "app/platform/tests/support/RecordingPlatformServices.h"
#include "app/tests/support/BundledCoreModel.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/PageContext.h"
#include "core_client/records/CoreState.h"

using namespace quorvel::app;
using namespace quorvel::app::editors;

namespace {

// The broker, the core and the MCP server answer in real time.
bool mcpWaitFor(const std::function<bool()>& condition)
{
    return QTest::qWaitFor(condition, 60000);
}

template <typename T> std::optional<T> mcpFinish(QCoro::Task<T> task)
{
    auto outcome = std::make_shared<std::optional<T>>();
    [](QCoro::Task<T> running, std::shared_ptr<std::optional<T>> into) -> QCoro::Task<void> {
        into->emplace(co_await running);
    }(std::move(task), outcome);
    (void)mcpWaitFor([&] { return outcome->has_value(); });
    return *outcome;
}

bool mcpFinish(QCoro::Task<void> task)
{
    auto done = std::make_shared<bool>(false);
    [](QCoro::Task<void> running, std::shared_ptr<bool> into) -> QCoro::Task<void> {
        co_await running;
        *into = true;
    }(std::move(task), done);
    return mcpWaitFor([&] { return *done; });
}

} // namespace

class TestMCPEditorEndToEnd final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        m_session = std::make_unique<testing::BundledCoreModel>("mcp-editor");
        QVERIFY2(m_session->problem().isEmpty(), qPrintable(m_session->problem()));
        m_model = &m_session->model();
        QVERIFY(mcpFinish(m_model->refresh()));
        QVERIFY2(m_model->errorMessage().isNull(), qPrintable(m_model->errorMessage()));
    }

    void cleanupTestCase()
    {
        m_model = nullptr;
        m_session.reset();
    }

    void saveApproveDiscoverAndReview()
    {
        const QString node = QFileInfo(QStandardPaths::findExecutable("node")).canonicalFilePath();
        QVERIFY2(!node.isEmpty(), "node is not on the PATH");
        const QString server = QStringLiteral(QUORVEL_MCP_TEST_SERVER);
        QVERIFY2(QFileInfo::exists(server), qPrintable(server));
        QVERIFY(m_model->state() && !m_model->state()->accessProfiles.empty());
        const std::string profileID = m_model->state()->accessProfiles.front().id;
        m_model->setSelectedAccessProfileID(QString::fromStdString(profileID));

        const QString id = QStringLiteral("mcp-3c9d2a61-5e0f-4b7a-8c11-6f2e9d40a7b3");
        auto saved = [this, id]() -> std::optional<quorvel::core_client::Connector> {
            for (const auto& connector : m_model->state()->connectors) {
                if (QString::fromStdString(connector.id) == id) {
                    return connector;
                }
            }
            return std::nullopt;
        };

        // Saved from a draft, as the new connection sheet does.
        MCPConnectionDraft draft(nullptr, QStringLiteral("localApps"));
        draft.name = QStringLiteral("Environment");
        draft.command = node;
        draft.arguments = server + QStringLiteral("\n--flag with blanks ");
        QCOMPARE(mcpFinish(m_model->configureMCP(draft.parameters(id, QString()))),
                 std::optional(true));
        QVERIFY(saved().has_value());
        QVERIFY(saved()->mcp && saved()->mcp->needsLocalProgramReview());

        QWidget window;
        auto* card = testing::showAlone(
            window, new MCPConnectorView(m_session->pageContext(), saved(), true),
            QSize(900, 1400));
        // What the connectors page does on every install.
        connect(m_model, &AppModel::stateChanged, card,
                [card, &saved] { card->setConnector(saved(), true); });
        QCOMPARE(card->box()->values().status, std::optional<QString>("Needs program review"));
        QCOMPARE(card->editor().draft.committedArguments,
                 QStringList({server, QStringLiteral("--flag with blanks ")}));

        // Renamed on the card.
        auto* name = card->findChild<QLineEdit*>(QStringLiteral("mcpName"));
        name->setFocus();
        name->selectAll();
        QTest::keyClicks(name, QStringLiteral("Environment server "));
        QTest::mouseClick(card->findChild<QPushButton*>(QStringLiteral("saveConnection")),
                          Qt::LeftButton);
        QVERIFY(mcpWaitFor([&] { return !card->isBusy(); }));
        QCOMPARE(saved()->name, std::string("Environment server"));
        QVERIFY(!card->editor().hasConflict);
        QCOMPARE(card->editor().draft.name, QStringLiteral("Environment server"));
        QVERIFY(card->connectionReadyForToolSelection());

        // Approved in the review sheet.
        // The review and its decision take no click while the model runs an operation, and the
        // core's note that the configuration changed makes the model read the state under its
        // lock at a moment of the core's choosing: each is clicked once a person could.
        auto* review = card->findChild<QPushButton*>(QStringLiteral("reviewLocalProgram"));
        QVERIFY(review && review->isVisible());
        QVERIFY(mcpWaitFor([&] { return review->isEnabled(); }));
        QTest::mouseClick(review, Qt::LeftButton);
        QPointer<LocalMCPLaunchReviewView> sheet = card->launchReview();
        QVERIFY(sheet);
        auto* approve = sheet->findChild<QPushButton*>(QStringLiteral("launchReviewDecision"));
        QCOMPARE(approve->text(), QStringLiteral("Approve local program"));
        QVERIFY(mcpWaitFor([&] { return approve->isEnabled(); }));
        QTest::mouseClick(approve, Qt::LeftButton);
        QVERIFY(mcpWaitFor([&] { return !sheet || !sheet->isVisible(); }));
        QVERIFY2(m_model->errorMessage().isNull(), qPrintable(m_model->errorMessage()));
        QVERIFY(!saved()->mcp->needsLocalProgramReview());
        QVERIFY(!card->findChild<QWidget*>(QStringLiteral("reviewHint"))->isVisible());

        // Discovered.
        auto* discover = card->findChild<QPushButton*>(QStringLiteral("discoverTools"));
        QVERIFY(discover->isEnabled());
        QTest::mouseClick(discover, Qt::LeftButton);
        QVERIFY(mcpWaitFor([&] { return !card->isBusy(); }));
        QVERIFY2(m_model->errorMessage().isNull(), qPrintable(m_model->errorMessage()));
        QVERIFY(saved()->mcp->discoveredAt.has_value());
        QWidget* row = card->findChild<QWidget*>(QStringLiteral("tool.environment"));
        QVERIFY(row);

        // One tool selected and saved.
        QTest::mouseClick(card->findChild<QPushButton*>(QStringLiteral("selectNoTools")),
                          Qt::LeftButton);
        auto* toggle = row->findChild<QCheckBox*>(QStringLiteral("toolToggle"));
        QVERIFY(!toggle->isChecked());
        QTest::mouseClick(toggle, Qt::LeftButton);
        QVERIFY(toggle->isChecked());
        auto* saveTools = card->findChild<QPushButton*>(QStringLiteral("saveToolSelection"));
        QVERIFY(saveTools->isEnabled());
        QTest::mouseClick(saveTools, Qt::LeftButton);
        QVERIFY(mcpWaitFor([&] { return !card->isBusy(); }));
        QVERIFY2(m_model->errorMessage().isNull(), qPrintable(m_model->errorMessage()));

        const std::optional<quorvel::core_client::Connector> reviewed = saved();
        QCOMPARE(reviewed->mcp->tools.size(), std::size_t(1));
        QVERIFY(reviewed->mcp->tools.front().reviewed());
        QCOMPARE(reviewed->mcp->toolAccessMode, std::optional<std::string>("selected"));
        QCOMPARE(card->toolEditor().fingerprint,
                 std::optional(QString::fromStdString(*reviewed->mcpReviewFingerprint)));
        QVERIFY(!card->toolEditor().hasConflict);
        QVERIFY(toggle->isChecked());
        QCOMPARE(m_model->statusMessage(),
                 QStringLiteral("Tool selection saved. Profile restrictions still apply."));
    }

private:
    std::unique_ptr<testing::BundledCoreModel> m_session;
    AppModel* m_model = nullptr;
};

QUORVEL_QTEST_SUITE(TestMCPEditorEndToEnd)
#include "test_mcp_editor_end_to_end.moc"
