// The loop the product exists for, as the owner lives it: a real agent reads through
// quorvel-mcp-stdio a file the owner's folder policy sends for approval; its call waits while the
// Inbox, on the real model over the broker and the development core, shows the request with the
// path and fingerprint the core recorded; "Approve" delivers the file to the agent, a second
// request, declined, gets the agent nothing, and a third, over the folder's rate limit, is refused
// without asking the owner. Runs from inside its test bundle, signed as the desktop app, with the
// bridge placed beside it.

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QVBoxLayout>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/model/AppModel.h"
#include "app/model/DataHome.h"
#include "app/model/tests/support/CoreSentences.h"
#include "app/operations/AuditView.h"
#include "app/operations/CardElements.h"
#include "app/operations/InboxCards.h"
#include "app/operations/InboxView.h"
#include "app/platform/tests/support/RecordingPlatformServices.h"
#include "app/shell/TokenConfigurations.h"
#include "app/tests/support/BundledCoreModel.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/DisclosureCard.h"
#include "app/ui/DisplayHelpers.h"
#include "app/ui/KeyedCardList.h"
#include "app/ui/OutsideText.h"
#include "core_client/records/CoreState.h"

using namespace quorvel::app;
using namespace quorvel::app::operations;
using quorvel::core_client::CoreMethod;
using quorvel::core_client::JSONValue;

namespace {

bool waitForTheLoop(const std::function<bool()>& condition)
{
    // A real agent, broker and core answer in real time.
    return QTest::qWaitFor(condition, 60000);
}

// The outcome of one of the model's operations, waited for in real time.
template <typename T> std::optional<ActionResult<T>> loopOutcome(QCoro::Task<ActionResult<T>> task)
{
    auto outcome = std::make_shared<std::optional<ActionResult<T>>>();
    [](QCoro::Task<ActionResult<T>> running,
       std::shared_ptr<std::optional<ActionResult<T>>> into) -> QCoro::Task<void> {
        into->emplace(co_await running);
    }(std::move(task), outcome);
    waitForTheLoop([&] { return outcome->has_value(); });
    return *outcome;
}

// The agent: the bridge as an MCP client starts it from the configuration the token sheet
// copies (its command and exactly its environment, over the client's own without any data home),
// spoken to in JSON-RPC lines.
class StdioAgent
{
public:
    explicit StdioAgent(const QString& configuration)
    {
        const QJsonObject server = QJsonDocument::fromJson(configuration.toUtf8())
                                       .object()
                                       .value(QStringLiteral("mcpServers"))
                                       .toObject()
                                       .value(QStringLiteral("quorvel"))
                                       .toObject();
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("MARVETH_HOME"));
        const QJsonObject given = server.value(QStringLiteral("env")).toObject();
        for (auto entry = given.begin(); entry != given.end(); ++entry) {
            environment.insert(entry.key(), entry.value().toString());
        }
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.start(server.value(QStringLiteral("command")).toString(), {});
    }

    ~StdioAgent()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    bool started() { return m_process.waitForStarted(10000); }

    void send(const QJsonObject& message)
    {
        m_process.write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
    }

    // The answer to the request `id`, once it came (an empty object when none came in time).
    QJsonObject answerTo(int id)
    {
        QJsonObject found;
        waitForTheLoop([&] {
            m_buffer += m_process.readAllStandardOutput();
            for (qsizetype end = m_buffer.indexOf('\n'); end >= 0; end = m_buffer.indexOf('\n')) {
                const auto line = QJsonDocument::fromJson(m_buffer.left(end)).object();
                m_buffer.remove(0, end + 1);
                m_answers.append(line);
            }
            for (const auto& answer : m_answers) {
                if (answer.value(QStringLiteral("id")).toInt(-1) == id) {
                    found = answer;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // True while the request `id` has no answer yet.
    bool waiting(int id)
    {
        m_buffer += m_process.readAllStandardOutput();
        return !m_buffer.contains(QByteArrayLiteral("\"id\":") + QByteArray::number(id));
    }

    QString errors() { return QString::fromUtf8(m_process.readAllStandardError()); }

private:
    QProcess m_process;
    QByteArray m_buffer;
    QList<QJsonObject> m_answers;
};

QJsonObject readFileCall(int id, const QString& path)
{
    return QJsonObject{
        {QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
        {QStringLiteral("id"), id},
        {QStringLiteral("method"), QStringLiteral("tools/call")},
        {QStringLiteral("params"),
         QJsonObject{{QStringLiteral("name"), QStringLiteral("read_file")},
                     {QStringLiteral("arguments"),
                      QJsonObject{{QStringLiteral("rootId"), QStringLiteral("sample")},
                                  {QStringLiteral("path"), path}}}}},
    };
}

// scripts/screenshots runs this suite with QUORVEL_SCREENSHOT_DIR set, for pictures of the loop
// that only a real agent's request can make; nothing is checked of them.
void saveLoopPicture(QWidget& window, const char* name)
{
    const QString folder = qEnvironmentVariable("QUORVEL_SCREENSHOT_DIR");
    if (folder.isEmpty()) {
        return;
    }
    QTest::qWait(200);
    window.grab().save(folder + QLatin1Char('/') + QString::fromLatin1(name) +
                       QStringLiteral(".png"));
}

QString loopAnswerText(const QJsonObject& answer)
{
    return answer.value(QStringLiteral("result"))
        .toObject()
        .value(QStringLiteral("content"))
        .toArray()
        .at(0)
        .toObject()
        .value(QStringLiteral("text"))
        .toString();
}

// Every text the card's widgets show, without the marks that keep each name of a path in its
// place (they show nothing).
QStringList loopCardTexts(QWidget* card)
{
    QStringList texts;
    for (auto* label : card->findChildren<QLabel*>()) {
        texts.append(ui::withoutIsolates(label->text()));
    }
    // Values that wrap anywhere (paths, fingerprints) are read-only text views, not labels.
    for (auto* value : card->findChildren<QTextEdit*>()) {
        texts.append(ui::withoutIsolates(value->toPlainText()));
    }
    return texts;
}

} // namespace

class AgentLoopEndToEnd final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        m_session = std::make_unique<testing::BundledCoreModel>("agentloop");
        QVERIFY2(m_session->problem().isEmpty(), qPrintable(m_session->problem()));
        m_model = &m_session->model();
        QCoro::waitFor(m_model->refresh());
        QVERIFY2(m_model->errorMessage().isNull(), qPrintable(m_model->errorMessage()));
        QVERIFY(m_model->state());
    }

    void cleanupTestCase()
    {
        m_model = nullptr;
        m_session.reset();
    }

    void theOwnerAnswersAnAgentFromTheInbox()
    {
        // An agent of a read-only profile on the sample folder, whose reads need approval and
        // may be asked for twice an hour.
        const auto perform = [&](CoreMethod method, JSONValue::Object params) {
            auto done = loopOutcome(m_model->perform<JSONValue>(method, std::move(params)));
            if (!done) {
                return QStringLiteral("no answer");
            }
            return *done ? QString() : done->error().localizedDescription();
        };
        QCOMPARE(
            perform(CoreMethod::setupReadOnly, {{"profileId", "reader"},
                                                {"name", "Notes reader"},
                                                {"source", JSONValue::Object{{"kind", "sample"}}}}),
            QString());
        QCOMPARE(perform(CoreMethod::setupEnableLocalStdio, {}), QString());
        auto issued = loopOutcome(m_model->perform<quorvel::core_client::CredentialCreationResult>(
            CoreMethod::setupIssueCredential,
            {{"id", "reader-credential"}, {"name", "Reader"}, {"accessProfileId", "reader"}}));
        QVERIFY(issued && *issued);
        const std::string token = (*issued)->token;
        QCOMPARE(perform(CoreMethod::profileSetRootOperationPolicy,
                         {{"profileId", "reader"},
                          {"rootId", "sample"},
                          {"deniedOperations", JSONValue::Array{}},
                          {"approvalRequiredOperations", JSONValue::Array{"filesystem.read"}},
                          {"rateLimit", JSONValue::Object{{"enabled", true},
                                                          {"units", 2},
                                                          {"windowSeconds", 3600}}}}),
                 QString());
        QCoro::waitFor(m_model->refresh());
        std::filesystem::path sample;
        std::string folderName;
        for (const auto& root : m_model->state()->roots) {
            if (root.id == "sample") {
                sample = root.path;
                folderName = root.name;
            }
        }
        QVERIFY(!sample.empty());
        // A name that holds quotes, letters written right to left and a direction override.
        const QString hostile = QStringLiteral("private \u05D0\u05D1\" in \"x\u202E.md");
        std::ofstream(sample / hostile.toStdString()) << "for the owner only\n";

        QWidget window;
        auto* page =
            testing::showAlone(window, new InboxView(m_session->pageContext()), QSize(1100, 800));
        QCOMPARE(page->approvalCards()->count(), 0);

        // The app runs on a data home of its own choosing, as MARVETH_HOME tells it.
        const auto bridgeDataHome = dataHomeForStartedPrograms(
            {{"MARVETH_HOME", m_session->home().string()}},
            packagedBrokerTrustMode(m_session->bundle() / "Contents" / "Resources"),
            QDir::homePath().toStdString());
        QVERIFY(bridgeDataHome);
        StdioAgent agent(shell::stdioConfiguration(shell::packagedMcpStdioPath(m_session->bundle()),
                                                   QString::fromStdString(token),
                                                   QString::fromStdString(*bridgeDataHome)));
        QVERIFY(agent.started());
        agent.send(QJsonObject{
            {QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
            {QStringLiteral("id"), 1},
            {QStringLiteral("method"), QStringLiteral("initialize")},
            {QStringLiteral("params"),
             QJsonObject{{QStringLiteral("protocolVersion"), QStringLiteral("2025-03-26")},
                         {QStringLiteral("capabilities"), QJsonObject{}},
                         {QStringLiteral("clientInfo"),
                          QJsonObject{{QStringLiteral("name"), QStringLiteral("e2e-agent")},
                                      {QStringLiteral("version"), QStringLiteral("1.0")}}}}},
        });
        const QJsonObject initialized = agent.answerTo(1);
        QVERIFY2(initialized.contains(QStringLiteral("result")), qPrintable(agent.errors()));
        agent.send(
            QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                        {QStringLiteral("method"), QStringLiteral("notifications/initialized")}});

        // The read waits; the Inbox shows it without being asked to refresh.
        agent.send(readFileCall(2, QStringLiteral("Welcome.md")));
        QVERIFY(waitForTheLoop([&] { return page->approvalCards()->count() == 1; }));
        QVERIFY(agent.waiting(2));
        const auto first = m_model->state()->approvals.front();
        QCOMPARE(first.status, std::string("pending"));
        QCOMPARE(first.requestedPath, std::optional<std::string>("Welcome.md"));
        QVERIFY(first.resolvedPath &&
                *first.resolvedPath == std::filesystem::canonical(sample / "Welcome.md").string());
        QCOMPARE(ui::actorLabel(first.actor, first.originalInterface),
                 QStringLiteral("MCP client"));
        QPointer<ApprovalCard> card = dynamic_cast<ApprovalCard*>(
            page->approvalCards()->card(QString::fromStdString(first.id)));
        QVERIFY(card);
        card->card()->button()->click();
        QVERIFY(waitForTheLoop([&] { return card->card()->isShowingDetails(); }));
        const QStringList shown = loopCardTexts(card);
        QVERIFY2(shown.contains(QStringLiteral("Welcome.md")), qPrintable(shown.join(", ")));
        QVERIFY2(shown.contains(QString::fromStdString(*first.resolvedPath)),
                 qPrintable(shown.join(", ")));
        QVERIFY2(shown.contains(QString::fromStdString(first.inputFingerprint)),
                 qPrintable(shown.join(", ")));
        QVERIFY(first.inputFingerprint.starts_with("sha256:"));
        QVERIFY2(shown.contains(QStringLiteral("MCP client")), qPrintable(shown.join(", ")));
        saveLoopPicture(window, "inbox-live-approval");

        // Approve: the agent gets the file.
        card->approveButton()->click();
        const QJsonObject delivered = agent.answerTo(2);
        QVERIFY2(loopAnswerText(delivered).startsWith(QStringLiteral("# Welcome to Quorvel")),
                 qPrintable(QJsonDocument(delivered).toJson()));
        QVERIFY(!delivered.value(QStringLiteral("result"))
                     .toObject()
                     .contains(QStringLiteral("isError")));

        // A second request, declined: a coded refusal and nothing of the file.
        agent.send(readFileCall(3, hostile));
        const auto isPendingSecond = [&] {
            for (const auto& request : m_model->state()->approvals) {
                if (request.id != first.id && request.status == "pending") {
                    return true;
                }
            }
            return false;
        };
        QVERIFY(waitForTheLoop(isPendingSecond));
        std::string secondID;
        for (const auto& request : m_model->state()->approvals) {
            if (request.id != first.id) {
                secondID = request.id;
            }
        }
        QVERIFY(waitForTheLoop([&] {
            return page->approvalCards()->card(QString::fromStdString(secondID)) != nullptr;
        }));
        auto* second = dynamic_cast<ApprovalCard*>(
            page->approvalCards()->card(QString::fromStdString(secondID)));
        // The core quotes the name in its summary and escapes what would not show apart, as the
        // inbox's fixtures write it; the headline keeps the name apart from the core's words, so
        // that its letters written right to left cannot reorder them.
        for (const auto& request : m_model->state()->approvals) {
            if (request.id == secondID) {
                QCOMPARE(request.summary, testing::coreFolderSummary(
                                              "Read a file", hostile.toStdString(), folderName));
            }
        }
        QCOMPARE(second->findChild<TwoLineHeadline*>(QStringLiteral("summary"))->fullText(),
                 QStringLiteral("Read a file: \"") +
                     ui::isolated(QStringLiteral("private \u05D0\u05D1\\\" in \\\"x\\u202e.md")) +
                     QStringLiteral("\" in ") +
                     QString::fromStdString(testing::coreQuotedName(folderName)));
        QVERIFY(waitForTheLoop([&] { return second->declineButton()->isEnabled(); }));
        second->declineButton()->click();
        const QJsonObject refused = agent.answerTo(3);
        QVERIFY2(loopAnswerText(refused).startsWith(QStringLiteral("core_approval_declined: ")),
                 qPrintable(QJsonDocument(refused).toJson()));
        QVERIFY(!QJsonDocument(refused).toJson().contains("for the owner only"));

        // A third request: the two asked for used the folder's limit up, so it is refused at
        // once and the owner is not asked.
        std::ofstream(sample / "later.md") << "for another hour\n";
        agent.send(readFileCall(4, QStringLiteral("later.md")));
        const QJsonObject limited = agent.answerTo(4);
        QVERIFY2(loopAnswerText(limited).startsWith(QStringLiteral("core_rate_limited: ")),
                 qPrintable(QJsonDocument(limited).toJson()));
        QVERIFY(!QJsonDocument(limited).toJson().contains("for another hour"));

        // The audit log names the MCP client and the profile of each step.
        QCoro::waitFor(m_model->refresh());
        // The request a step belongs to is named in its metadata; the resource is the path.
        const auto approvalOf = [](const auto& event) -> std::string {
            if (!event.metadata) {
                return {};
            }
            const auto found = event.metadata->find("approvalId");
            const std::string* text =
                found == event.metadata->end() ? nullptr : found->second.stringValue();
            return text ? *text : std::string();
        };
        bool ran = false;
        bool declined = false;
        bool limitedEvent = false;
        for (const auto& event : m_model->state()->audit) {
            if (event.action == "tools/call" && approvalOf(event) == first.id) {
                ran = event.allowedOrDenied == "allowed" && event.actor == "mcp-client" &&
                      event.accessProfileId == std::optional<std::string>("reader") &&
                      event.requestedPath == std::optional<std::string>("Welcome.md");
            }
            if (event.action == "tools/call" && approvalOf(event) == secondID) {
                declined =
                    event.allowedOrDenied == "denied" &&
                    event.denialReason == std::optional<std::string>("Declined by the owner.");
            }
            if (event.action == "tools/call" &&
                event.requestedPath == std::optional<std::string>("later.md")) {
                limitedEvent =
                    event.allowedOrDenied == "denied" && approvalOf(event).empty() &&
                    event.denialReason && event.denialReason->starts_with("The folder ") &&
                    event.denialReason->find("'s rate limit of 2 per hour is used up until ") !=
                        std::string::npos;
            }
        }
        QVERIFY(ran);
        QVERIFY(declined);
        QVERIFY(limitedEvent);
        QCOMPARE(m_model->state()->operationalCounts.pendingApprovals, 0);

        // The audit log after the approved, the declined and the rate-limited read, at the
        // default size and at 600 px.
        if (!qEnvironmentVariable("QUORVEL_SCREENSHOT_DIR").isEmpty()) {
            QCoro::waitFor(m_model->refreshAuditEvents());
            QWidget auditWindow;
            testing::showAlone(auditWindow, new AuditView(m_session->pageContext()),
                               QSize(1280, 800));
            saveLoopPicture(auditWindow, "audit-after-agent");
            auditWindow.resize(QSize(600, 800));
            saveLoopPicture(auditWindow, "audit-after-agent-600");
        }
    }

private:
    std::unique_ptr<testing::BundledCoreModel> m_session;
    AppModel* m_model = nullptr;
};

QUORVEL_QTEST_SUITE(AgentLoopEndToEnd)
#include "test_agent_loop_end_to_end.moc"
