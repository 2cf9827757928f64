// The new MCP connection sheet as the app runs it: the real model over the broker and the
// development core of a test bundle, real widgets offscreen. A person adds a local program for
// the default profile; the core first refuses the connector request, then the grant (test
// knobs), and each time "Check saved connection" settles from what the core holds how to go on.
// The second check only matches when the core keeps the connection exactly as sent (untrimmed
// command, empty and spaced arguments, the "folders" category). Runs from inside the bundle,
// signed as the desktop app.

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "app/editors/NewMCPConnectionEditor.h"
#include "app/editors/NewMCPConnectionView.h"
#include "app/model/AppModel.h"
#include "app/tests/support/BundledCoreModel.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/PageContext.h"
#include "core_client/records/CoreState.h"

using namespace quorvel::app;
using namespace quorvel::app::editors;

namespace {

bool mcpWaitUntil(const std::function<bool()>& condition)
{
    return QTest::qWaitFor(condition, 60000);
}

bool mcpFinishTask(QCoro::Task<void> task)
{
    auto done = std::make_shared<bool>(false);
    [](QCoro::Task<void> running, std::shared_ptr<bool> into) -> QCoro::Task<void> {
        co_await running;
        *into = true;
    }(std::move(task), done);
    return mcpWaitUntil([&] { return *done; });
}

// Makes the development core refuse one method, or nothing.
void refuse(const std::filesystem::path& home, const char* method)
{
    std::ofstream settings(home / "core-test-settings.json", std::ios::trunc);
    if (method) {
        settings << R"({"enabled":true,"failures":{")" << method
                 << R"(":{"code":"core_test_refused","message":"Refused for the test."}}})";
    } else {
        settings << R"({"enabled":false})";
    }
}

} // namespace

class TestNewMCPEndToEnd final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        m_session = std::make_unique<testing::BundledCoreModel>("new-mcp");
        QVERIFY2(m_session->problem().isEmpty(), qPrintable(m_session->problem()));
        QVERIFY(mcpFinishTask(m_session->model().refresh()));
        QVERIFY2(m_session->model().errorMessage().isNull(),
                 qPrintable(m_session->model().errorMessage()));
    }

    void cleanupTestCase() { m_session.reset(); }

    void addALocalProgramThroughTwoRefusals()
    {
        AppModel& model = m_session->model();
        ui::PageContext context;
        context.model = &model;
        context.navigate = [](ui::AppDestination) {};
        const QString id = QStringLiteral("mcp-7c1e4a52-3b1d-4f7e-9a0c-2d5b8e6f1a34");
        int saved = 0;
        NewMCPConnectionView sheet(context, id, QStringLiteral("folders"),
                                   QStringLiteral("default"), [&saved] { ++saved; });
        sheet.show();
        const auto field = [&](const char* name) {
            return sheet.findChild<QLineEdit*>(QLatin1String(name));
        };
        const auto button = [&](const char* name) {
            return sheet.findChild<QPushButton*>(QLatin1String(name));
        };
        const auto idle = [&] { return !sheet.editor().busy(); };

        field("mcpName")->setFocus();
        QTest::keyClicks(field("mcpName"), QStringLiteral("Notes"));
        auto* transport = sheet.findChild<QComboBox*>(QStringLiteral("mcpTransport"));
        transport->setCurrentIndex(transport->findData(QStringLiteral("stdio")));
        emit transport->activated(transport->currentIndex());
        QTest::keyClicks(field("mcpCommand"), QStringLiteral("/usr/bin/notes-server "));
        auto* arguments = sheet.findChild<QPlainTextEdit*>(QStringLiteral("mcpArguments"));
        arguments->setFocus();
        QTest::keyClicks(arguments, QStringLiteral("--root"));
        QTest::keyClick(arguments, Qt::Key_Return);
        QTest::keyClick(arguments, Qt::Key_Return);
        QTest::keyClicks(arguments, QStringLiteral(" my\u00a0notes "));
        QVERIFY(button("newMCPPrimary")->isEnabled());

        // The connector request is refused: nothing was saved, and the check says so.
        refuse(m_session->home(), "connector.configureMcp");
        button("newMCPPrimary")->click();
        QVERIFY(mcpWaitUntil(idle));
        QVERIFY(sheet.editor().needsReconcile());
        QCOMPARE(sheet.editor().error(), std::optional<QString>("Refused for the test."));
        QVERIFY(!button("newMCPPrimary")->isEnabled());
        button("newMCPCheckSaved")->click();
        QVERIFY(mcpWaitUntil(idle));
        QVERIFY(!sheet.editor().needsReconcile());
        QVERIFY(!sheet.editor().connectionSaved());
        QCOMPARE(sheet.editor().error(), std::nullopt);

        // The connector is saved, the grant refused: the check finds the connection as sent.
        refuse(m_session->home(), "profile.grantConnector");
        button("newMCPPrimary")->click();
        QVERIFY(mcpWaitUntil(idle));
        QVERIFY(sheet.editor().needsReconcile());
        QVERIFY(sheet.editor().connectionSaved());
        button("newMCPCheckSaved")->click();
        QVERIFY(mcpWaitUntil(idle));
        QVERIFY2(!sheet.editor().error(), qPrintable(sheet.editor().error().value_or("")));
        QVERIFY(sheet.editor().connectionSaved());
        QCOMPARE(button("newMCPPrimary")->text(), QString("Finish setup"));
        QVERIFY(button("newMCPPrimary")->isEnabled());

        refuse(m_session->home(), nullptr);
        button("newMCPPrimary")->click();
        QVERIFY(mcpWaitUntil([&] { return saved == 1; }));
        QVERIFY(mcpWaitUntil(idle));

        // The installed state holds the connection as typed, granted to the profile.
        const auto& state = model.state();
        QVERIFY(state);
        const auto connector =
            std::find_if(state->connectors.begin(), state->connectors.end(),
                         [&](const auto& entry) { return entry.id == id.toStdString(); });
        QVERIFY(connector != state->connectors.end());
        QVERIFY(connector->mcp);
        QCOMPARE(connector->displayCategory, std::optional<std::string>("folders"));
        QCOMPARE(connector->mcp->connection.command,
                 std::optional<std::string>("/usr/bin/notes-server "));
        QCOMPARE(connector->mcp->connection.args,
                 std::optional(std::vector<std::string>{"--root", " my\u00a0notes "}));
        const auto profile =
            std::find_if(state->accessProfiles.begin(), state->accessProfiles.end(),
                         [](const auto& entry) { return entry.id == "default"; });
        QVERIFY(profile != state->accessProfiles.end());
        QVERIFY(std::count(profile->connectorIds.begin(), profile->connectorIds.end(),
                           id.toStdString()) == 1);
    }

private:
    std::unique_ptr<testing::BundledCoreModel> m_session;
};

QUORVEL_QTEST_SUITE(TestNewMCPEndToEnd)
#include "test_new_mcp_end_to_end.moc"
