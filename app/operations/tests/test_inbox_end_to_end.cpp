// The inbox as the app runs it: the real model over the broker and the development core of a test
// bundle, on a data home seeded with what only agents make (approval requests and status
// updates), with real widgets offscreen. A person's path: read a file write's payload as a tree
// and as JSON, approve an upload and cancel its transfer, approve a request the development core
// cannot run, decline one, and mark the updates read. Runs from inside the bundle, signed as the
// desktop app.

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "app/model/AppModel.h"
#include "app/operations/ApprovalPayloadView.h"
#include "app/operations/CardElements.h"
#include "app/operations/InboxCards.h"
#include "app/operations/InboxView.h"
#include "app/operations/PayloadTree.h"
#include "app/platform/tests/support/RecordingPlatformServices.h"
#include "app/tests/support/BundledCoreModel.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/DisclosureCard.h"
#include "app/ui/KeyedCardList.h"
#include "app/ui/LongTextView.h"
#include "app/ui/SegmentedPicker.h"
#include "core_client/records/CoreState.h"

using namespace quorvel::app;
using namespace quorvel::app::operations;

namespace {

bool waitUntilInbox(const std::function<bool()>& condition)
{
    // The broker and the core answer in real time.
    return QTest::qWaitFor(condition, 60000);
}

// One approval record as an agent's request leaves it in the data home.
std::string seededApproval(const std::string& id, const std::string& tool,
                           const std::string& summary, const std::string& input)
{
    return R"({"id": ")" + id + R"(", "status": "pending", "createdAt": "2026-05-01T09:00:00.000Z",
        "updatedAt": "2026-05-01T09:00:00.000Z", "expiresAt": "2099-01-01T00:00:00.000Z",
        "decidedAt": null, "accessProfileId": "default", "actor": "agent:default",
        "originalInterface": "mcp", "targetType": "connector", "toolName": ")" +
           tool + R"(", "operationId": ")" + tool + R"(", "connectorId": null, "rootId": null,
        "resourceId": null, "requestedPath": null, "resolvedPath": null, "summary": ")" +
           summary + R"(", "input": )" + input + R"(, "inputFingerprint": "fp-)" + id +
           R"(", "result": null, "error": null})";
}

std::string seededUpdate(const std::string& id, int sequence, const std::string& title)
{
    return R"({"id": ")" + id + R"(", "shortId": "S-)" + std::to_string(sequence) +
           R"(", "sequence": )" + std::to_string(sequence) +
           R"(, "accessProfileId": "default", "accessCredentialId": null, "actor": "agent:default",
        "interface": "mcp", "workspaceId": null, "title": ")" +
           title + R"(", "body": "Finished.", "agentLabel": null, "agentSessionId": null,
        "agentSessionUrl": null, "contextLabel": null, "related": [], "readAt": null,
        "readByActor": null, "createdAt": "2026-05-01T09:00:00.000Z",
        "updatedAt": "2026-05-01T09:00:00.000Z"})";
}

const char* const fileWriteInput =
    R"({"path": "~/Notes/todo.txt", "mode": "overwrite", "content": "Buy milk\nCall Ana"})";

} // namespace

class InboxEndToEnd final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        m_session = std::make_unique<testing::BundledCoreModel>("inbox");
        QVERIFY2(m_session->problem().isEmpty(), qPrintable(m_session->problem()));
        m_session->seedConfiguration();
        // Seeded before the core starts: only agents make these records.
        std::ofstream(m_session->home() / "operations.json")
            << R"({"format": 1, "approvals": [)"
            << seededApproval("write", "files_write", "Write todo.txt", fileWriteInput) << ","
            << seededApproval("upload", "connector_upload_transfer", "Upload report.pdf",
                              R"({"file_name": "report.pdf", "size": 1024})")
            << ","
            << seededApproval("erase", "files_delete", "Delete old.txt", R"({"path": "~/old.txt"})")
            << R"(], "statusUpdates": [)" << seededUpdate("s1", 1, "Build finished") << ","
            << seededUpdate("s2", 2, "Tests passed") << "]}";
        m_model = &m_session->model();
        QVERIFY(testing::finishesInRealTime(m_model->refresh()));
        QVERIFY2(m_model->errorMessage().isNull(), qPrintable(m_model->errorMessage()));
    }

    void cleanupTestCase()
    {
        m_model = nullptr;
        m_session.reset();
    }

    void aPersonDecidesRequestsAndReadsUpdates()
    {
        QWidget window;
        auto* page =
            testing::showAlone(window, new InboxView(m_session->pageContext()), QSize(1100, 800));

        auto* activity = page->activityPicker();
        activity->setCurrentIndex(activity->findText(QStringLiteral("All activity")));
        emit activity->activated(activity->currentIndex());
        auto approval = [&](const char* id) {
            return dynamic_cast<ApprovalCard*>(
                page->approvalCards()->card(QString::fromLatin1(id)));
        };
        auto statusOf = [&](const char* id) {
            for (const auto& request : m_model->state()->approvals) {
                if (request.id == id) {
                    return request.status;
                }
            }
            return std::string();
        };
        QVERIFY(waitUntilInbox([&] { return approval("write") && approval("upload"); }));

        // The file write's payload, read as a tree and as JSON, and still open after a refresh.
        QPointer<ApprovalCard> write = approval("write");
        write->card()->button()->click();
        QVERIFY(waitUntilInbox([&] { return write->card()->isShowingDetails(); }));
        ApprovalPayloadView* payload = write->requestView();
        QVERIFY(waitUntilInbox([&] { return payload->isContentComplete(); }));
        QStringList labels;
        for (int row = 0; row < payload->treeModel()->rowCount(); ++row) {
            const QVariant label =
                payload->treeModel()->index(row).data(PayloadTreeModel::labelRole);
            if (label.isValid()) {
                labels.append(label.toString());
            }
        }
        QVERIFY2(labels.contains(QStringLiteral("path")) &&
                     labels.contains(QStringLiteral("content")),
                 qPrintable(labels.join(QStringLiteral(", "))));
        payload->setShowsJSON(true);
        QVERIFY(waitUntilInbox(
            [&] { return payload->jsonView() != nullptr && payload->isContentComplete(); }));
        QCOMPARE(payload->jsonView()->toPlainText(),
                 QStringLiteral("{\n  \"content\" : \"Buy milk\\nCall Ana\",\n  \"mode\" : "
                                "\"overwrite\",\n  \"path\" : \"~/Notes/todo.txt\"\n}"));
        payload->copyButton()->click();
        QVERIFY(waitUntilInbox([&] { return !m_session->platform()->clipboardWrites.empty(); }));
        QCOMPARE(m_session->platform()->clipboardWrites.back().text,
                 payload->jsonView()->toPlainText());
        QVERIFY(testing::finishesInRealTime(m_model->refresh()));
        QCOMPARE(approval("write"), write.data());
        QVERIFY(write->card()->isShowingDetails());
        QVERIFY(write->requestView()->showsJSON());

        // An upload: approved, it waits for the agent's transfer, which the owner cancels.
        approval("upload")->approveButton()->click();
        QVERIFY(waitUntilInbox([&] { return statusOf("upload") == "awaiting_upload"; }));
        QVERIFY(
            waitUntilInbox([&] { return approval("upload")->cancelUploadButton()->isVisible(); }));
        approval("upload")->cancelUploadButton()->click();
        QVERIFY(waitUntilInbox([&] { return statusOf("upload") == "canceled"; }));

        // The file write, approved: the development core runs no operation and says so.
        write->approveButton()->click();
        QVERIFY(waitUntilInbox([&] { return statusOf("write") == "failed"; }));
        QVERIFY(waitUntilInbox([&] { return write->errorPanel() != nullptr; }));
        const QStringList panelTexts = [&] {
            QStringList texts;
            for (auto* label : write->errorPanel()->findChildren<QLabel*>()) {
                texts.append(label->text());
            }
            for (auto* view : write->errorPanel()->findChildren<ui::LongTextView*>()) {
                texts.append(view->toPlainText());
            }
            return texts;
        }();
        QVERIFY2(panelTexts.join(QLatin1Char('\n'))
                     .contains(QStringLiteral("core_not_available_in_development_core: The "
                                              "development core does not run approved "
                                              "operations.")),
                 qPrintable(panelTexts.join(QLatin1Char('\n'))));

        // Declined without a reason.
        approval("erase")->declineButton()->click();
        QVERIFY(waitUntilInbox([&] { return statusOf("erase") == "declined"; }));
        QVERIFY2(m_model->errorMessage().isNull(), qPrintable(m_model->errorMessage()));

        // Every update shown is marked read at once.
        QVERIFY(page->markVisibleReadButton()->isEnabled());
        page->markVisibleReadButton()->click();
        QVERIFY(waitUntilInbox([&] {
            const auto& updates = m_model->state()->statusUpdates;
            return updates.size() == 2 && updates[0].readAt && updates[1].readAt;
        }));
        QCOMPARE(m_model->state()->operationalCounts.unreadStatusUpdates, 0);
        QCOMPARE(m_model->state()->operationalCounts.pendingApprovals, 0);
    }

private:
    std::unique_ptr<testing::BundledCoreModel> m_session;
    AppModel* m_model = nullptr;
};

QUORVEL_QTEST_SUITE(InboxEndToEnd)
#include "test_inbox_end_to_end.moc"
