#include "app/editors/tests/support/EditorScreenshots.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "app/editors/SSHConnectionEditorView.h"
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
    return saved;
}

} // namespace quorvel::app::editors::testing
