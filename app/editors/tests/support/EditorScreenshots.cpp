#include "app/editors/tests/support/EditorScreenshots.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "app/editors/NewMCPConnectionEditor.h"
#include "app/editors/NewMCPConnectionView.h"
#include "app/editors/SSHConnectionEditorView.h"
#include "app/model/tests/support/ActionHarness.h"
#include "app/ui/PageContext.h"
#include "core_client/records/ConnectorRecords.h"

namespace quorvel::app::editors::testing {

namespace {

void settleEditorFor(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

core_client::Connector sampleSSHConnector()
{
    core_client::Connector connector;
    connector.id = "ssh-sample";
    connector.name = "Production web server";
    connector.manifestId = "ssh";
    connector.hasSecret = true;
    connector.updatedAt = "2026-01-01T00:00:00Z";
    core_client::SSHConnectorConfig ssh;
    ssh.authentication = "privateKey";
    ssh.connection = {"web.example.com", 22, "deploy",
                      "SHA256:uDDPnjVnywRB6P2vUe56IuorcvkYcLRdKops4Fo348Q"};
    ssh.limits = {30000, 65536};
    connector.ssh = ssh;
    return connector;
}

// The core keeps a local program whose token was not stored.
core_client::JSONValue stateWithTokenlessProgram()
{
    core_client::JSONValue::Object state = *app::testing::StateFixture{}.json().objectValue();
    auto connector = core_client::JSONValue::decode(
        R"json({"id": "mcp-notes", "name": "Notes", "runtime": "mcp",
        "manifest_id": "mcp-server", "display_category": "localApps",
        "auth": {"type": "bearerToken"}, "mcp": {"connection": {"transport": "stdio",
        "command": "/usr/local/bin/notes-mcp", "args": ["--root", "/home/owner/Notes"],
        "token_env": "NOTES_TOKEN"}, "tools": []}, "operation_preset_id": "default",
        "allowed_operations": [], "constraints": {}, "requires_secret": true,
        "has_secret": false, "operations": [], "operation_catalog": [],
        "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z"})json");
    state["connectors"] = core_client::JSONValue(core_client::JSONValue::Array{connector.value()});
    return core_client::JSONValue(std::move(state));
}

// A new local program connection with a token, filled in as a person would.
void fillNotesProgram(NewMCPConnectionView& sheet)
{
    QTest::keyClicks(sheet.findChild<QLineEdit*>(QStringLiteral("mcpName")),
                     QStringLiteral("Notes"));
    QTest::keyClicks(sheet.findChild<QLineEdit*>(QStringLiteral("mcpCommand")),
                     QStringLiteral("/usr/local/bin/notes-mcp"));
    auto* arguments = sheet.findChild<QPlainTextEdit*>(QStringLiteral("mcpArguments"));
    arguments->setFocus();
    QTest::keyClicks(arguments, QStringLiteral("--root"));
    QTest::keyClick(arguments, Qt::Key_Return);
    QTest::keyClicks(arguments, QStringLiteral("/home/owner/Notes"));
    auto* authentication = sheet.findChild<QComboBox*>(QStringLiteral("mcpAuthentication"));
    authentication->setCurrentIndex(authentication->findData(QStringLiteral("bearerToken")));
    emit authentication->activated(authentication->currentIndex());
    QTest::keyClicks(sheet.findChild<QLineEdit*>(QStringLiteral("mcpTokenEnvironment")),
                     QStringLiteral("NOTES_TOKEN"));
    QTest::keyClicks(sheet.findChild<QLineEdit*>(QStringLiteral("mcpToken")),
                     QStringLiteral("notes-token"));
}

void scrollToEnd(QWidget& sheet)
{
    QScrollBar* scroll = sheet.findChild<QScrollArea*>()->verticalScrollBar();
    scroll->setValue(scroll->maximum());
}

// The new MCP connection sheet over a core of its own, which refuses the connector request.
bool saveNewMCPScreenshots(const ui::PageContext& context, const SavePicture& save)
{
    bool saved = true;
    app::testing::ActionHarness harness;
    harness.installState();
    ui::PageContext sheetContext = context;
    sheetContext.model = harness.model.get();
    {
        NewMCPConnectionView sheet(sheetContext, QStringLiteral("mcp-tracker"),
                                   QStringLiteral("online"), QStringLiteral("default"), {});
        sheet.show();
        QTest::keyClicks(sheet.findChild<QLineEdit*>(QStringLiteral("mcpName")),
                         QStringLiteral("Issue tracker"));
        QTest::keyClicks(sheet.findChild<QLineEdit*>(QStringLiteral("mcpURL")),
                         QStringLiteral("https://tracker.example.com/mcp"));
        auto* authentication = sheet.findChild<QComboBox*>(QStringLiteral("mcpAuthentication"));
        authentication->setCurrentIndex(authentication->findData(QStringLiteral("oauth2")));
        emit authentication->activated(authentication->currentIndex());
        settleEditorFor(200);
        saved = save(sheet.grab().toImage(), QStringLiteral("new-mcp-editing-http.png")) && saved;
    }
    harness.script(
        core_client::CoreMethod::connectorConfigureMcp,
        {app::testing::ActionHarness::failure("core_timeout", "The core did not answer in time.")});
    {
        NewMCPConnectionView sheet(sheetContext, QStringLiteral("mcp-notes"),
                                   QStringLiteral("localApps"), QStringLiteral("default"), {});
        sheet.show();
        fillNotesProgram(sheet);
        sheet.findChild<QPushButton*>(QStringLiteral("newMCPPrimary"))->click();
        settleEditorFor(400);
        scrollToEnd(sheet);
        settleEditorFor(200);
        saved =
            save(sheet.grab().toImage(), QStringLiteral("new-mcp-needs-reconcile.png")) && saved;
        sheet.resize(420, 620);
        settleEditorFor(200);
        scrollToEnd(sheet);
        settleEditorFor(200);
        saved =
            save(sheet.grab().toImage(), QStringLiteral("new-mcp-needs-reconcile-narrow.png")) &&
            saved;

        harness.stateJSON = stateWithTokenlessProgram();
        sheet.resize(540, 620);
        sheet.findChild<QPushButton*>(QStringLiteral("newMCPCheckSaved"))->click();
        settleEditorFor(400);
        scrollToEnd(sheet);
        settleEditorFor(200);
        saved =
            save(sheet.grab().toImage(), QStringLiteral("new-mcp-credential-pending.png")) && saved;
    }
    return saved;
}

} // namespace

bool saveEditorScreenshots(const ui::PageContext& context, const SavePicture& save)
{
    bool saved = true;
    {
        SSHConnectionDraft draft(nullptr, QStringLiteral("online"));
        SSHConnectionEditorView sheet(context, QStringLiteral("ssh-new"), QStringLiteral("online"),
                                      nullptr, draft);
        sheet.show();
        QTest::keyClicks(sheet.findChild<QLineEdit*>(QStringLiteral("sshName")),
                         QStringLiteral("Production web server"));
        QTest::keyClicks(sheet.findChild<QLineEdit*>(QStringLiteral("sshHost")),
                         QStringLiteral("ssh://web.example.com"));
        settleEditorFor(200);
        saved = save(sheet.grab().toImage(), QStringLiteral("ssh-editor-new.png")) && saved;
    }
    const core_client::Connector connector = sampleSSHConnector();
    {
        SSHConnectionEditorView sheet(context, QStringLiteral("ssh-sample"),
                                      QStringLiteral("online"), &connector,
                                      SSHConnectionDraft(&connector, QStringLiteral("online")));
        sheet.show();
        auto* host = sheet.findChild<QLineEdit*>(QStringLiteral("sshHost"));
        host->selectAll();
        QTest::keyClicks(host, QStringLiteral("web2.example.com"));
        settleEditorFor(200);
        saved =
            save(sheet.grab().toImage(), QStringLiteral("ssh-editor-edit-warning.png")) && saved;

        // The scripted core answers nothing a connector can be read from: the save fails.
        sheet.findChild<QPushButton*>(QStringLiteral("sshSave"))->click();
        settleEditorFor(500);
        // The refresh button sits below the fields.
        QScrollBar* scroll = sheet.findChild<QScrollArea*>()->verticalScrollBar();
        scroll->setValue(scroll->maximum());
        settleEditorFor(200);
        saved =
            save(sheet.grab().toImage(), QStringLiteral("ssh-editor-needs-reload.png")) && saved;
        sheet.resize(420, 700);
        settleEditorFor(200);
        scroll->setValue(scroll->maximum());
        settleEditorFor(200);
        saved =
            save(sheet.grab().toImage(), QStringLiteral("ssh-editor-needs-reload-narrow.png")) &&
            saved;
    }
    saved = saveNewMCPScreenshots(context, save) && saved;
    return saved;
}

} // namespace quorvel::app::editors::testing
