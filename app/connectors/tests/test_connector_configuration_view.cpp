/*
 * Drives the sheet that shows one connector's saved configuration as JSON, against a scripted
 * core, a fake clipboard and scripted file dialogs. A test queues the core's answers, opens the
 * sheet, lets pending work settle and then reads the labels, buttons and requests; the queueing
 * has to come first because opening starts the load. The text is followed from the core's answer
 * to the view, the clipboard and an exported file, and must stay the same throughout. The last
 * tests read configuration files directly, without a sheet.
 */
#include "app/connectors/ConnectorConfigurationView.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "app/tests/support/QtTestSuites.h"
#include "app/ui/JsonTextView.h"
#include "app/ui/Tasks.h"
#include "app/ui/tests/support/PageHarness.h"

using namespace quorvel::app;
using namespace quorvel::app::connectors;
using quorvel::core_client::CoreMethod;
using quorvel::core_client::JSONValue;
using testing::ActionHarness;
using ui::testing::PageHarness;

namespace {

// Non-ASCII, escaped slashes and no final line break: the export must keep every byte.
const QString savedText = QStringLiteral(
    "{\n  \"name\" : \"Caf\u00e9 CRM\",\n  \"baseUrl\" : \"https:\\/\\/api.example.com\"\n}");

// One sheet and the harness it runs on. The harness is declared first so that it is destroyed
// last: the view holds on to the harness's context and window until its own destructor has run.
struct Sheet
{
    PageHarness harness;
    std::unique_ptr<ConnectorConfigurationView> view;

    // The view is built here and not in the constructor, so a test can script or hold core methods
    // before the load begins.
    void open()
    {
        view = std::make_unique<ConnectorConfigurationView>(harness.context(), "crm-1",
                                                            "Acme & Co CRM", harness.window());
        view->show();
    }
    QPushButton* button(const char* name) { return view->findChild<QPushButton*>(name); }
    // Gives the text only while the label is on screen, so one comparison checks both wording and
    // visibility. A missing or hidden label reads as an empty string, which is how the tests
    // assert that a message is gone.
    QString label(const char* name)
    {
        auto* found = view->findChild<QLabel*>(name);
        return found && found->isVisible() ? found->text() : QString();
    }
};

// An unreadable file yields a marker and not an empty array, so a comparison cannot mistake a file
// that was never written for an empty one.
QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

} // namespace

class TestConnectorConfigurationView final : public QObject
{
    Q_OBJECT

private slots:
    void loadsTheTextExactlyAsReturned()
    {
        Sheet sheet;
        sheet.harness.actions.script(CoreMethod::connectorConfigurationJson,
                                     {JSONValue(savedText.toStdString())});
        sheet.open();
        // Nothing has settled yet, so this is the state between the request and its answer: the
        // loading text shows, and copy and export are off because there is no text to hand out.
        QVERIFY(sheet.view->isLoading());
        QCOMPARE(sheet.label("configurationLoading"), QString("Loading configuration…"));
        QVERIFY(!sheet.button("copyConfiguration")->isEnabled());
        QVERIFY(!sheet.button("exportConfiguration")->isEnabled());
        QVERIFY(!sheet.button("retryConfiguration")->isVisible());

        sheet.harness.settle();
        // The whole exchange is compared, so a second request or an extra parameter would fail
        // here too.
        QCOMPARE(sheet.harness.actions.exchange(),
                 QStringList{ActionHarness::expected(CoreMethod::connectorConfigurationJson,
                                                     R"({"connectorId":"crm-1"})")});
        QCOMPARE(sheet.view->json(), std::optional<QString>(savedText));
        auto* text = sheet.view->findChild<ui::JsonTextView*>("configurationText");
        QVERIFY(text->isVisible());
        QCOMPARE(text->toPlainText(), savedText);
        QVERIFY(text->isReadOnly());
        QVERIFY(sheet.button("copyConfiguration")->isEnabled());
        QVERIFY(!sheet.button("retryConfiguration")->isVisible());
        // The ampersand must come through as it is, neither dropped as a shortcut marker nor
        // doubled.
        QCOMPARE(sheet.view->findChild<QLabel*>("configurationTitle")->text(),
                 QString("Acme & Co CRM"));
        QVERIFY(sheet.harness.model().errorMessage().isEmpty());
    }

    void failedLoadOffersRetry()
    {
        Sheet sheet;
        // Answers are used in the order given: the first load gets the failure and the retry gets
        // the text.
        sheet.harness.actions.script(
            CoreMethod::connectorConfigurationJson,
            {ActionHarness::failure("connector_not_found", "No connector has that id."),
             JSONValue(savedText.toStdString())});
        sheet.open();
        sheet.harness.settle();
        QCOMPARE(sheet.label("configurationError"), QString("No connector has that id."));
        QVERIFY(!sheet.view->json());
        QVERIFY(sheet.button("retryConfiguration")->isVisible());
        QVERIFY(!sheet.button("copyConfiguration")->isEnabled());
        // The sheet shows its own errors; the model's banner stays clear.
        QVERIFY(sheet.harness.model().errorMessage().isEmpty());

        sheet.harness.click(sheet.button("retryConfiguration"));
        sheet.harness.settle();
        // A successful retry has to clear the old error as well as fill in the text.
        QVERIFY(!sheet.view->error());
        QCOMPARE(sheet.label("configurationError"), QString());
        QCOMPARE(sheet.view->json(), std::optional<QString>(savedText));
        QVERIFY(!sheet.button("retryConfiguration")->isVisible());
    }

    void waitsForTheLockHeldElsewhere()
    {
        Sheet sheet;
        sheet.harness.actions.script(CoreMethod::connectorConfigurationJson,
                                     {JSONValue(savedText.toStdString())});
        // The removal stays unanswered, so the model's action lock stays taken while the sheet
        // opens.
        sheet.harness.actions.hold(CoreMethod::connectorRemove);
        ui::startTask(sheet.harness.model().removeConnector("other"));
        sheet.harness.settle();
        sheet.open();
        sheet.harness.settle();
        QVERIFY(sheet.view->isLoading());
        QCOMPARE(sheet.label("configurationLoading"), QString("Loading configuration…"));
        // One held call, with the removal as the last method sent, shows that the load is still
        // queued behind the lock and has not reached the core.
        QCOMPARE(sheet.harness.actions.client().heldCount(), std::size_t(1));
        QVERIFY(!sheet.harness.actions.client().methods().empty());
        QCOMPARE(sheet.harness.actions.client().methods().back(), CoreMethod::connectorRemove);

        // Answering the removal frees the lock; the waiting load then sends its request and
        // receives the scripted text.
        sheet.harness.actions.client().answerHeld(0, JSONValue(nullptr));
        sheet.harness.settle();
        QCOMPARE(sheet.view->json(), std::optional<QString>(savedText));
    }

    void closingWhileWaitingSendsNothingAndLeavesNoError()
    {
        Sheet sheet;
        sheet.harness.actions.hold(CoreMethod::connectorRemove);
        ui::startTask(sheet.harness.model().removeConnector("other"));
        sheet.harness.settle();
        sheet.open();
        sheet.harness.settle();
        // The sheet is closed while its load is still waiting. The lock is freed only afterwards,
        // so the load wakes up for a sheet nobody is looking at and has to give up quietly.
        sheet.view->reject();
        sheet.harness.actions.client().answerHeld(0, JSONValue(nullptr));
        sheet.harness.settle();
        // The full list of sent methods is searched, because a request sent at any point would be
        // wrong, not just one sent last.
        for (CoreMethod method : sheet.harness.actions.client().methods()) {
            QVERIFY(method != CoreMethod::connectorConfigurationJson);
        }
        QVERIFY(!sheet.view->isLoading());
        QVERIFY(!sheet.view->error());
    }

    void copyReportsWhetherTheClipboardTookIt()
    {
        Sheet sheet;
        sheet.harness.actions.script(CoreMethod::connectorConfigurationJson,
                                     {JSONValue(savedText.toStdString())});
        sheet.open();
        sheet.harness.settle();
        auto& platform = *sheet.harness.actions.platform;

        sheet.harness.click(sheet.button("copyConfiguration"));
        QCOMPARE(sheet.label("configurationFeedback"), QString("Copied."));
        sheet.harness.click(sheet.button("copyConfiguration"));
        QCOMPARE(sheet.label("configurationFeedback"), QString("Copied."));
        // The label reads the same after both clicks, so the count of writes is what shows that
        // the second click copied again.
        QCOMPARE(platform.clipboardWrites.size(), std::size_t(2));
        QCOMPARE(platform.clipboardWrites.back().text, savedText);

        platform.clipboardTakesText = false;
        sheet.harness.click(sheet.button("copyConfiguration"));
        QCOMPARE(sheet.label("configurationFeedback"),
                 QString("Copy failed. Select and copy the JSON above."));
        QVERIFY(!sheet.view->error());
        // Copying is the sheet's own feedback, not a model status.
        QVERIFY(sheet.harness.model().statusMessage().isEmpty());
    }

    void exportWritesTheTextByteForByte()
    {
        QTemporaryDir dir;
        Sheet sheet;
        sheet.harness.actions.script(CoreMethod::connectorConfigurationJson,
                                     {JSONValue(savedText.toStdString())});
        sheet.open();
        sheet.harness.settle();
        auto& dialogs = *sheet.harness.fileDialogs;

        // Cancelled: nothing changes.
        sheet.harness.click(sheet.button("exportConfiguration"));
        // No save answer is queued, so the dialog counts as cancelled, yet its request is still
        // recorded for the check of the suggested name.
        sheet.harness.settle();
        QVERIFY(!sheet.view->feedback());
        QVERIFY(!sheet.view->error());
        QCOMPARE(dialogs.saveRequests.back().suggestedName,
                 QString("connector-configuration.json"));

        const QString path = dir.filePath("connector-configuration.json");
        dialogs.saveAnswers.push_back(path);
        sheet.harness.click(sheet.button("exportConfiguration"));
        sheet.harness.settle();
        QCOMPARE(sheet.label("configurationFeedback"), QString("Exported."));
        // Comparing bytes catches a parse and rewrite of the JSON, which could lose the space
        // before each colon or the escaped slashes while meaning the same.
        QCOMPARE(fileBytes(path), savedText.toUtf8());
        const auto readBack = ConnectorConfigurationDocument::read(path);
        QVERIFY(readBack);
        QCOMPARE(readBack->text, savedText);

        // A copy after the export replaces its confirmation.
        sheet.harness.click(sheet.button("copyConfiguration"));
        QCOMPARE(sheet.label("configurationFeedback"), QString("Copied."));

        // The folder "missing" does not exist, so the write fails. The error appears beside the
        // earlier "Copied." message, and the sheet stays open.
        dialogs.saveAnswers.push_back(dir.filePath("missing/connector-configuration.json"));
        sheet.harness.click(sheet.button("exportConfiguration"));
        sheet.harness.settle();
        QVERIFY(!sheet.label("configurationError").isEmpty());
        QCOMPARE(sheet.label("configurationFeedback"), QString("Copied."));
        QVERIFY(sheet.view->isVisible());
    }

    void documentReadIsStrict_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("utf-8") << savedText.toUtf8() << true;
        // An empty file is accepted: reading checks the encoding, not whether the text is JSON.
        QTest::newRow("empty") << QByteArray() << true;
        // Each refused row breaks UTF-8 differently. 0xE9 announces two continuation bytes but a
        // quote follows; 0xC3 announces one but the file ends; ED A0 80 would decode to U+D800, a
        // surrogate, which UTF-8 does not allow.
        QTest::newRow("latin-1 byte") << QByteArray("{\"name\":\"Caf\xe9\"}") << false;
        QTest::newRow("truncated sequence") << QByteArray("{\"x\":\"\xc3") << false;
        QTest::newRow("surrogate encoded") << QByteArray("\"\xed\xa0\x80\"") << false;
    }

    void documentReadIsStrict()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, accepted);
        QTemporaryDir dir;
        const QString path = dir.filePath("c.json");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        // Closing flushes the buffered bytes, which the read below needs since it opens the path
        // separately.
        file.close();
        const auto read = ConnectorConfigurationDocument::read(path);
        QCOMPARE(bool(read), accepted);
        // The result holds either a document or an error, so each side is looked at only in its
        // own case.
        if (accepted) {
            QCOMPARE(read->bytes(), bytes);
        } else {
            QCOMPARE(read.error(), QString("The file is not a readable configuration."));
        }
    }

    // The path exists but is not a file, so a check for existence alone would not be enough.
    void documentReadRefusesADirectory()
    {
        QTemporaryDir dir;
        QVERIFY(!ConnectorConfigurationDocument::read(dir.path()));
    }
};

QUORVEL_QTEST_SUITE(TestConnectorConfigurationView)
#include "test_connector_configuration_view.moc"
