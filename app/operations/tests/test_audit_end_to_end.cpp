// The audit log and the overview as the app runs them: the real model over the broker and the
// development core of a test bundle, on a data home of its own, with real widgets offscreen and
// the real clock. The core audits every change and answers "audit.recent"; an agent's events are
// written into its log directly, so only the live refresh can bring them. Runs from inside the
// bundle, signed as the desktop app.

#include <QComboBox>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <filesystem>
#include <fstream>
#include <memory>

#include "app/model/AppModel.h"
#include "app/operations/AuditEventRow.h"
#include "app/operations/AuditTableModel.h"
#include "app/operations/AuditView.h"
#include "app/operations/OverviewView.h"
#include "app/platform/SystemClock.h"
#include "app/platform/tests/support/RecordingPlatformServices.h"
#include "app/tests/support/BundledCoreModel.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/KeyedCardList.h"
#include "app/ui/MetricCard.h"

using namespace quorvel::app;
using namespace quorvel::app::operations;

namespace {

// The broker, the core and the live refresh run in real time.
bool waitForAudit(const std::function<bool()>& condition)
{
    return QTest::qWaitFor(condition, 60000);
}

bool finish(QCoro::Task<void> task)
{
    auto done = std::make_shared<bool>(false);
    [](QCoro::Task<void> running, std::shared_ptr<bool> into) -> QCoro::Task<void> {
        co_await running;
        *into = true;
    }(std::move(task), done);
    return waitForAudit([&] { return *done; });
}

bool finish(QCoro::Task<bool> task)
{
    auto done = std::make_shared<std::optional<bool>>();
    [](QCoro::Task<bool> running, std::shared_ptr<std::optional<bool>> into) -> QCoro::Task<void> {
        *into = co_await running;
    }(std::move(task), done);
    return waitForAudit([&] { return done->has_value(); }) && **done;
}

// One event as an agent's request leaves it in the core's log.
void appendEvent(const std::filesystem::path& home, const std::string& id,
                 const std::string& decision, const QDateTime& when)
{
    std::ofstream log(home / "audit.jsonl", std::ios::app);
    log << R"({"eventId":")" << id << R"(","timestamp":")"
        << when.toUTC().toString(Qt::ISODateWithMs).toStdString()
        << R"(","actor":"mcp-client","interface":"mcp","action":"tool_call",)"
        << R"("operationId":"filesystem.read_file","allowedOrDenied":")" << decision
        << R"(","accessProfileId":"default","requestedPath":"notes.md"})" << '\n';
}

// An agent's call of a local server's tool as the core logs it.
void appendToolCall(const std::filesystem::path& home, const std::string& id,
                    const std::string& decision, const std::string& tool)
{
    std::ofstream log(home / "audit.jsonl", std::ios::app);
    log << R"({"eventId":")" << id << R"(","timestamp":")"
        << QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString()
        << R"(","actor":"mcp-client","interface":"mcp","action":"tools/call",)"
        << R"("connectorId":"local","operationId":"mcp.tools.)" << tool
        << R"(","allowedOrDenied":")" << decision << R"(","accessProfileId":"default"})" << '\n';
}

QStringList rowIDs(const AuditView* view)
{
    QStringList ids;
    const AuditTableModel* model = view->table()->auditModel();
    for (int row = 0; row < model->rowCount(); ++row) {
        ids.append(QString::fromStdString(model->eventAt(row)->id()));
    }
    return ids;
}

QString firstRowID(const AuditView* view)
{
    const AuditTableModel* model = view->table()->auditModel();
    return model->rowCount() > 0 ? QString::fromStdString(model->eventAt(0)->id()) : QString();
}

QString firstRecentID(const OverviewView* view)
{
    const auto cards = view->recentRows()->cards();
    return cards.empty() ? QString()
                         : QString::fromStdString(
                               static_cast<AuditEventRow*>(cards.front())->auditEvent().id());
}

} // namespace

class AuditEndToEnd final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        m_session = std::make_unique<testing::BundledCoreModel>("audit");
        QVERIFY2(m_session->problem().isEmpty(), qPrintable(m_session->problem()));
        m_session->seedConfiguration();
        // Before the core starts: a request denied an hour ago.
        appendEvent(m_session->home(), "seeded-denied", "denied",
                    QDateTime::currentDateTimeUtc().addSecs(-3600));
        m_model = &m_session->model();
        QVERIFY(finish(m_model->refresh()));
        QVERIFY2(m_model->errorMessage().isNull(), qPrintable(m_model->errorMessage()));
    }

    void cleanupTestCase()
    {
        m_model = nullptr;
        m_session.reset();
    }

    void changesReachTheAuditLogLiveNewestFirst()
    {
        ui::PageContext context;
        context.model = m_model;
        context.navigate = [](ui::AppDestination) {};
        context.platform = m_session->platform();
        context.clock = m_session->clock();
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* overview = new OverviewView(context);
        auto* audit = new AuditView(context);
        layout->addWidget(overview);
        layout->addWidget(audit);
        window.resize(1200, 900);
        window.show();

        // The seeded denial counts, and both pages list it.
        const auto metrics = overview->metricCards();
        QCOMPARE(metrics.at(3)->accessibleName(), QStringLiteral("Denied requests"));
        QCOMPARE(metrics.at(3)->valueText(), QStringLiteral("1"));
        QVERIFY(metrics.at(3)->asksForAttention());
        QCOMPARE(firstRowID(audit), QStringLiteral("seeded-denied"));
        QCOMPARE(firstRecentID(overview), QStringLiteral("seeded-denied"));

        // A change through the model is audited by the core and comes back with the state.
        QVERIFY(
            finish(m_model->createTask(QStringLiteral("Audit me"), std::nullopt, std::nullopt)));
        QVERIFY(waitForAudit([&] {
            const auto* event = audit->table()->auditModel()->eventAt(0);
            return event && event->action == "task.create";
        }));
        QCOMPARE(audit->table()->auditModel()->eventAt(0)->interface, std::string("desktop"));
        QCOMPARE(QString::fromStdString(audit->table()->auditModel()->eventAt(1)->id()),
                 QStringLiteral("seeded-denied"));

        // What an agent does reaches both pages only through the live refresh.
        appendEvent(m_session->home(), "agent-read", "allowed", QDateTime::currentDateTimeUtc());
        QVERIFY(waitForAudit([&] { return firstRowID(audit) == QStringLiteral("agent-read"); }));
        QVERIFY(
            waitForAudit([&] { return firstRecentID(overview) == QStringLiteral("agent-read"); }));
        QCOMPARE(audit->subtitle(), QStringLiteral("3 events shown"));
        QCOMPARE(QString::fromStdString(audit->table()->auditModel()->eventAt(2)->id()),
                 QStringLiteral("seeded-denied"));
    }

    // A tool that ran once, before a burst of refused calls pushed it out of the newest
    // events: the search and the filters find it in the whole log, and scrolling down reads the
    // older events page by page.
    void searchesAndScrollingReachTheWholeLog()
    {
        for (int index = 0; index < 469; ++index) {
            appendToolCall(m_session->home(), "call-" + std::to_string(index),
                           index == 0 ? "allowed" : "denied",
                           index == 0 ? "rare_tool" : "delete_all");
        }
        QVERIFY(finish(m_model->refresh()));
        QVERIFY(m_model->auditEvents()->size() <= 250);
        ui::PageContext context;
        context.model = m_model;
        context.navigate = [](ui::AppDestination) {};
        context.platform = m_session->platform();
        context.clock = m_session->clock();
        AuditView audit(context);
        audit.resize(1200, 700);
        audit.show();
        QVERIFY(!rowIDs(&audit).contains(QStringLiteral("call-0")));

        audit.searchField()->setText(QStringLiteral("rare_tool"));
        QVERIFY(waitForAudit([&] { return rowIDs(&audit) == QStringList{"call-0"}; }));
        QCOMPARE(audit.subtitle(), QStringLiteral("1 event shown"));

        audit.searchField()->setText(QStringLiteral("Tools Rare"));
        QVERIFY(waitForAudit([&] { return rowIDs(&audit) == QStringList{"call-0"}; }));

        audit.searchField()->clear();
        audit.decisionPicker()->setCurrentIndex(audit.decisionPicker()->findData("allowed"));
        QVERIFY(waitForAudit([&] { return rowIDs(&audit).contains(QStringLiteral("call-0")); }));
        for (const QString& id : rowIDs(&audit)) {
            QVERIFY2(!id.startsWith(QStringLiteral("call-")) || id == QStringLiteral("call-0"),
                     qPrintable(id));
        }

        // Without a filter, the end of the rows reads on into the older events.
        audit.decisionPicker()->setCurrentIndex(0);
        QVERIFY(waitForAudit([&] {
            return audit.subtitle() ==
                   QStringLiteral("%1 events shown").arg(m_model->auditEvents()->size());
        }));
        QScrollBar* vertical = audit.table()->verticalScrollBar();
        QVERIFY(waitForAudit([&] {
            vertical->setValue(vertical->maximum());
            return rowIDs(&audit).contains(QStringLiteral("call-0"));
        }));
        QStringList all = rowIDs(&audit);
        QCOMPARE(all.first(), QStringLiteral("call-468"));
        QVERIFY(all.size() >= 469);
        QCOMPARE(all.indexOf(QStringLiteral("call-0")), all.indexOf(QStringLiteral("call-1")) + 1);
        QCOMPARE(all.removeDuplicates(), 0);
    }

private:
    std::unique_ptr<testing::BundledCoreModel> m_session;
    AppModel* m_model = nullptr;
};

QUORVEL_QTEST_SUITE(AuditEndToEnd)

#include "test_audit_end_to_end.moc"
