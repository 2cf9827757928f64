/*
 * Operates the new connection sheet as a user would, typing, picking, clicking and pressing keys
 * on widgets found by object name, while a harness plays the core. NewMcpSheet builds the sheet
 * and counts how often it reports a save. The tests follow the editor's state into the widgets: an
 * editable form, a form locked until the saved state is checked, a grant still to finish, and a
 * finished save. Others cover closing, which waits for a refresh and is refused during a save. The
 * last test opens the sheet from the connectors page, which closes it after success.
 */
#include "app/editors/NewMCPConnectionView.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "app/connectors/ConnectionSetupChooser.h"
#include "app/connectors/ConnectorsView.h"
#include "app/editors/MCPConnectionForm.h"
#include "app/editors/NewMCPConnectionEditor.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/tests/support/PageHarness.h"

using namespace quorvel::app;
using namespace quorvel::app::editors;
using quorvel::core_client::CoreMethod;
using quorvel::core_client::JSONValue;
using testing::ActionHarness;
using ui::testing::PageHarness;

namespace {

// The sheet is declared after the harness, so it is destroyed first, while the window it was given
// still exists. Keep that order.
struct NewMcpSheet
{
    PageHarness harness;
    std::unique_ptr<NewMCPConnectionView> sheet;
    int saved = 0;

    explicit NewMcpSheet(const char* category = "online")
    {
        harness.actions.installState();
        // The callback captures this, so a NewMcpSheet has to stay where it was built.
        sheet = std::make_unique<NewMCPConnectionView>(
            harness.context(), QStringLiteral("mcp-new"), QString::fromLatin1(category),
            QStringLiteral("default"), [this] { ++saved; }, harness.window());
        // isVisible() is true only for a widget whose ancestors are shown too, so shown() depends
        // on this.
        sheet->show();
    }

    template <typename T = QWidget> T* find(const char* name) const
    {
        // findChild gives null when no child has this name and type. The helpers below use the
        // result directly, so the names must match the view's object names.
        return sheet->findChild<T*>(QLatin1String(name));
    }
    QPushButton* button(const char* name) const { return find<QPushButton>(name); }
    QString label(const char* name) const { return button(name)->text(); }
    bool enabled(const char* name) const { return button(name)->isEnabled(); }
    bool shown(const char* name) const { return find(name)->isVisible(); }
    void type(const char* name, const QString& text) { harness.type(find<QLineEdit>(name), text); }
    void pick(const char* name, const QString& text) { harness.pick(find<QComboBox>(name), text); }
    // A click starts work that ends in later event loop turns, so the helper settles before a test
    // reads the outcome.
    void click(const char* name)
    {
        harness.click(button(name));
        harness.settle();
    }
    void fillHTTP()
    {
        type("mcpName", "Tracker");
        type("mcpURL", "https://tracker.example.com/mcp");
    }
    // Sends the key to the sheet itself and not to a field, which tests the dialog's own handling
    // of Return and Escape.
    void key(Qt::Key key)
    {
        QTest::keyClick(sheet.get(), key);
        harness.settle();
    }
    QStringList calls() const { return harness.actions.exchange(); }
};

ActionHarness::Reply failingReply()
{
    return ActionHarness::failure("core_timeout", "The core did not answer in time.");
}

} // namespace

class TestNewMCPConnectionView final : public QObject
{
    Q_OBJECT

private slots:
    void editingEnablesSavingForAValidDraft()
    {
        NewMcpSheet s;
        QCOMPARE(s.find<QLabel>("newMCPTitle")->text(), QString("New MCP connection"));
        QVERIFY(s.shown("mcpHTTPGroup"));
        QCOMPARE(s.label("newMCPDismiss"), QString("Cancel"));
        QCOMPARE(s.label("newMCPPrimary"), QString("Save connection"));
        // Both fields are still empty. After the name alone the URL is missing, so the Return
        // below must send nothing.
        QVERIFY(!s.enabled("newMCPPrimary"));
        QVERIFY(!s.shown("newMCPReconcile"));
        QVERIFY(!s.shown("newMCPError"));
        // Return presses only an enabled primary button.
        s.type("mcpName", "Tracker");
        s.key(Qt::Key_Return);
        QVERIFY(s.calls().isEmpty());
        s.type("mcpURL", "https://tracker.example.com/mcp");
        QVERIFY(s.enabled("newMCPPrimary"));
        s.key(Qt::Key_Return);
        QCOMPARE(s.saved, 1);
        // Configure, grant and state read.
        QCOMPARE(s.calls().size(), 3);
        // Success is reported; the opener closes the sheet.
        QVERIFY(s.sheet->isVisible());
        QCOMPARE(s.label("newMCPPrimary"), QString("Finish setup"));
        QCOMPARE(s.label("newMCPDismiss"), QString("Close"));
        QVERIFY(!s.find("newMCPForm")->isEnabled());
    }

    void localAppsStartWithAProgram()
    {
        NewMcpSheet s("localApps");
        QVERIFY(s.shown("mcpProgramGroup"));
        QVERIFY(!s.shown("mcpHTTPGroup"));
        QCOMPARE(s.find<QComboBox>("mcpAuthentication")->count(), 2);
    }

    void switchingToStdioDropsOAuth()
    {
        NewMcpSheet s;
        s.pick("mcpAuthentication", "OAuth sign-in");
        QVERIFY(s.shown("mcpOAuthGroup"));
        s.pick("mcpTransport", "stdio — local executable");
        // Checks the draft and the combo box, because the editor replaces the value itself and the
        // form has to pick that up.
        QCOMPARE(s.sheet->editor().draft().authType, QString("none"));
        QCOMPARE(s.find<QComboBox>("mcpAuthentication")->currentText(), QString("None"));
        QVERIFY(!s.shown("mcpOAuthGroup"));
        // Going back to HTTP does not restore the earlier OAuth choice.
        s.pick("mcpTransport", "HTTP — local or remote URL");
        QCOMPARE(s.find<QComboBox>("mcpAuthentication")->currentText(), QString("None"));
    }

    void aFailedConnectorRequestLocksTheForm()
    {
        NewMcpSheet s;
        s.fillHTTP();
        s.harness.actions.script(CoreMethod::connectorConfigureMcp, {failingReply()});
        s.click("newMCPPrimary");
        QCOMPARE(s.saved, 0);
        // The form is locked because the core may have stored the connector, and an edit now could
        // differ from what it holds.
        QVERIFY(!s.find("newMCPForm")->isEnabled());
        QVERIFY(!s.enabled("newMCPPrimary"));
        // The label stays, since it is not known that the connector was saved. After a failed
        // grant it becomes "Finish setup" instead.
        QCOMPARE(s.label("newMCPPrimary"), QString("Save connection"));
        QCOMPARE(s.label("newMCPDismiss"), QString("Close"));
        QVERIFY(s.shown("newMCPReconcile"));
        auto* error = s.find<QLabel>("newMCPError");
        QCOMPARE(error->text(), QString("The core did not answer in time."));
        // Plain text shows any markup in a core message literally instead of rendering it.
        QCOMPARE(error->textFormat(), Qt::PlainText);
        QVERIFY(error->textInteractionFlags() & Qt::TextSelectableByMouse);

        // Nothing was saved: back to editing.
        s.click("newMCPCheckSaved");
        QVERIFY(s.find("newMCPForm")->isEnabled());
        QVERIFY(s.enabled("newMCPPrimary"));
        QCOMPARE(s.label("newMCPDismiss"), QString("Cancel"));
        QVERIFY(!s.shown("newMCPReconcile"));
        QVERIFY(!s.shown("newMCPError"));
    }

    // A field the core refuses leaves the form to be corrected, the message beside it.
    void aRefusedFieldKeepsTheFormEditable()
    {
        NewMcpSheet s("localApps");
        s.type("mcpName", "Files");
        s.type("mcpCommand", "bin/files");
        // Said beside the field as it is typed.
        QVERIFY(s.shown("mcpCommandError"));
        // The form's own hint has curly quotes and the core's refusal straight ones, so the two
        // checks cannot mistake one message for the other.
        QCOMPARE(s.find<QLabel>("mcpCommandError")->text(),
                 QStringLiteral("Enter the program's full path, starting with \u201C/\u201D."));
        const QString refusal =
            QStringLiteral("Enter the program's full path, starting with \"/\".");
        // The first configure request is refused and the second succeeds.
        s.harness.actions.script(
            CoreMethod::connectorConfigureMcp,
            {ActionHarness::failure("core_invalid_params", refusal.toStdString().c_str()),
             JSONValue(nullptr)});
        // The field's hint does not block saving: the relative path is still sent, and the core is
        // the one to refuse it.
        s.click("newMCPPrimary");
        QCOMPARE(s.saved, 0);
        QVERIFY(s.find("newMCPForm")->isEnabled());
        QVERIFY(s.find<QLineEdit>("mcpCommand")->isEnabled());
        // A refusal leaves no doubt about what was stored, so no check is offered.
        QVERIFY(!s.shown("newMCPReconcile"));
        QCOMPARE(s.label("newMCPDismiss"), QString("Cancel"));
        QVERIFY(s.shown("newMCPError"));
        QCOMPARE(s.find<QLabel>("newMCPError")->text(), refusal);
        QCOMPARE(s.find<QLineEdit>("mcpCommand")->text(), QString("bin/files"));
        // Corrected and saved again.
        s.type("mcpCommand", "/usr/bin/files");
        QVERIFY(!s.shown("mcpCommandError"));
        s.click("newMCPPrimary");
        QCOMPARE(s.saved, 1);
    }

    void theSheetSaysWhoTheSaveGrantsTheConnectionTo()
    {
        NewMcpSheet s;
        QVERIFY(s.shown("newMCPGrantNotice"));
        // Names the profile the sheet was built with, which is the one that receives the grant.
        QCOMPARE(s.find<QLabel>("newMCPGrantNotice")->text(),
                 QStringLiteral("Saving also lets the agent profile \u201Cdefault\u201D use this "
                                "connection."));
    }

    void aFailedGrantWaitsForTheCheck()
    {
        NewMcpSheet s;
        s.fillHTTP();
        // The first grant fails and the second succeeds.
        s.harness.actions.script(CoreMethod::profileGrantConnector, {failingReply(), JSONValue()});
        s.click("newMCPPrimary");
        // The connector is in, so the label has changed already, but the button stays off until
        // the check has run.
        QCOMPARE(s.label("newMCPPrimary"), QString("Finish setup"));
        QVERIFY(!s.enabled("newMCPPrimary"));
        QVERIFY(s.shown("newMCPReconcile"));

        // The core holds the connector as submitted.
        JSONValue::Object state = *s.harness.actions.stateJSON.objectValue();
        auto connector = JSONValue::decode(
            R"({"id":"mcp-new","name":"Tracker","runtime":"mcp","manifest_id":"mcp-server",)"
            R"("display_category":"online","auth":{"type":"none"},"mcp":{"connection":{)"
            R"("transport":"http","url":"https:\/\/tracker.example.com\/mcp",)"
            R"("allow_private_http":false},"tools":[]},"operation_preset_id":"default",)"
            R"("allowed_operations":[],"constraints":{},"requires_secret":false,)"
            R"("has_secret":false,"operations":[],"operation_catalog":[],)"
            R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"})");
        QVERIFY(connector);
        state["connectors"] = JSONValue(JSONValue::Array{*connector});
        // The check reads this state, so it has to be replaced before the click. With the
        // installed state the check would find no connector.
        s.harness.actions.stateJSON = JSONValue(state);
        s.click("newMCPCheckSaved");
        // Still locked after the match, because only the grant is left to do.
        QVERIFY(!s.find("newMCPForm")->isEnabled());
        QVERIFY(s.enabled("newMCPPrimary"));
        QCOMPARE(s.label("newMCPPrimary"), QString("Finish setup"));
        s.click("newMCPPrimary");
        QCOMPARE(s.saved, 1);
        QCOMPARE(s.calls().back(), ActionHarness::expected(CoreMethod::coreStateGet, "{}"));
    }

    void cancelRefreshesThenCloses()
    {
        NewMcpSheet s;
        // Created before the click, since a spy records just the signals that come after it.
        QSignalSpy finished(s.sheet.get(), &QDialog::finished);
        s.click("newMCPDismiss");
        QCOMPARE(finished.count(), 1);
        QVERIFY(!s.sheet->isVisible());
        QCOMPARE(s.calls(), QStringList({ActionHarness::expected(CoreMethod::coreStateGet, "{}")}));

        // Escape takes the same path as the button, with one state read before closing.
        NewMcpSheet escaped;
        escaped.key(Qt::Key_Escape);
        QVERIFY(!escaped.sheet->isVisible());
        QCOMPARE(escaped.calls().size(), 1);

        // A second press while the refresh runs starts nothing more.
        NewMcpSheet twice;
        // Holding the refresh keeps the first dismissal pending while the further presses arrive.
        twice.harness.actions.hold(CoreMethod::coreStateGet);
        twice.click("newMCPDismiss");
        twice.click("newMCPDismiss");
        twice.key(Qt::Key_Escape);
        // The sheet waits for the answer, and the three presses have led to one request.
        QVERIFY(twice.sheet->isVisible());
        QCOMPARE(twice.harness.actions.client().heldCount(), std::size_t(1));
        twice.harness.actions.client().answerHeld(0, twice.harness.actions.stateJSON);
        twice.harness.settle();
        QVERIFY(!twice.sheet->isVisible());
        QCOMPARE(twice.calls().size(), 1);
    }

    void nothingClosesTheSheetDuringASave()
    {
        NewMcpSheet s;
        s.fillHTTP();
        // Keeps the save at its first request, so the sheet is tried while the editor is busy.
        s.harness.actions.hold(CoreMethod::connectorConfigureMcp);
        s.click("newMCPPrimary");
        QVERIFY(s.sheet->editor().busy());
        QVERIFY(s.find("newMCPProgress")->isVisible());
        QVERIFY(!s.enabled("newMCPDismiss"));
        // Three ways to close are tried: the key, close() and a direct reject(). Settling between
        // them would let a delayed close take effect before the check.
        s.key(Qt::Key_Escape);
        s.sheet->close();
        s.harness.settle();
        s.sheet->reject();
        QVERIFY(s.sheet->isVisible());
        QCOMPARE(s.calls().size(), 1);

        // The remaining requests are not held, so this answer lets the save run to its end. The
        // sheet stays open because closing it is the opener's part.
        s.harness.actions.client().answerHeld(0, JSONValue(nullptr));
        s.harness.settle();
        QVERIFY(!s.sheet->editor().busy());
        QCOMPARE(s.saved, 1);
        QVERIFY(s.sheet->isVisible());
    }

    void theConnectorsPageOpensTheSheetAndShowsTheSavedConnection()
    {
        PageHarness harness;
        testing::StateFixture fixture;
        harness.installState(fixture);
        harness.selectProfile(QStringLiteral("default"));
        auto* page =
            dynamic_cast<connectors::ConnectorsView*>(harness.show(ui::AppDestination::connectors));
        QVERIFY(page);
        page->addConnection();
        harness.settle();
        QVERIFY(page->chooser());
        page->chooser()->option(connectors::ConnectionSetupChoice::mcp)->click();
        harness.settle();
        auto* sheet = dynamic_cast<NewMCPConnectionView*>(page->newMCPSheet());
        QVERIFY(sheet);
        QVERIFY(sheet->isVisible());
        // The page generates the id, so the test reads it here and uses it for the connector that
        // the state will hold.
        const QString id = sheet->editor().connectorID();
        QVERIFY(id.startsWith(QLatin1String("mcp-")));
        QCOMPARE(sheet->editor().profileID(), QString("default"));

        harness.type(sheet->findChild<QLineEdit*>(QStringLiteral("mcpName")),
                     QStringLiteral("Tracker"));
        harness.type(sheet->findChild<QLineEdit*>(QStringLiteral("mcpURL")),
                     QStringLiteral("https://tracker.example.com/mcp"));
        // Put in place before the save, whose last request reads the state. That read brings a
        // connector with the sheet's own id, and the page can then show its card.
        fixture.connectors = {
            {id.toStdString(), std::nullopt, "mcp", "mcp-server", {}, "Tracker", "online"}};
        harness.actions.stateJSON = fixture.json();
        harness.click(sheet->findChild<QPushButton*>(QStringLiteral("newMCPPrimary")));
        harness.settle();

        // The page closes the sheet and shows the new connection's card.
        QVERIFY(!page->newMCPSheet());
        // The page's model must let go of the connection being set up as well, not just the
        // window.
        QVERIFY(!page->viewModel().newMCPConnection());
        QVERIFY(page->card(id));
    }
};

QUORVEL_QTEST_SUITE(TestNewMCPConnectionView)
#include "test_new_mcp_connection_view.moc"
