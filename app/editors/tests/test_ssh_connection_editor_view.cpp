/*
 * Drives the SSH connection editor through its real widgets against a scripted core, then checks
 * labels, buttons, the draft and the calls that were sent. A test opens the sheet over an
 * installed state, sets up the core's replies, types or clicks, lets the event loop settle and
 * compares. Replies must be scripted or held before the action that triggers the call. The JSON
 * kept in the harness is what later state reads answer with, so changing it stands for a change in
 * the core, which the app model sees at its next refresh and the sheet at its next reload.
 */
#include "app/editors/SSHConnectionEditorView.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <boost/json.hpp>

#include "app/tests/support/QtTestSuites.h"
#include "app/ui/tests/support/PageHarness.h"
#include "core_client/records/ConnectorRecords.h"
#include "core_client/records/CoreState.h"

using namespace quorvel::app;
using namespace quorvel::app::editors;
using quorvel::core_client::CoreMethod;
using quorvel::core_client::JSONValue;
using testing::ActionHarness;
using testing::StateFixture;
using ui::testing::PageHarness;

namespace {

// Shared by the saved connector, the typed form and the expected request, so a draft filled in by
// a test matches the saved fingerprint.
const char* const sshViewFingerprint = "SHA256:uDDPnjVnywRB6P2vUe56IuorcvkYcLRdKops4Fo348Q";
// The two values that updated_at takes here. The draft carries one as its revision, and a state
// with the other counts as changed elsewhere.
const char* const firstRevision = "2026-03-01T10:00:00.000Z";
const char* const secondRevision = "2026-03-01T10:05:00.000Z";

// The parts of a connector that tests vary. The defaults describe a valid SSH connection with a
// stored secret, so a test sets just the field it is about.
struct SavedSSH
{
    std::string id = "ssh-1";
    std::string updatedAt = firstRevision;
    bool hasSecret = true;
    // 64 KiB, deliberately different from the 262144 bytes (256 KiB) a new draft starts with, so a
    // test can tell a saved limit from a default one.
    std::int64_t outputBytes = 65536;
    std::string host = "web.example.com";
    bool ssh = true;
};

// Builds the connector as the core would send it, used both as the reply to a save and as an entry
// in the state. With ssh set to false the manifest id changes and the "ssh" object is left out,
// while the id stays the same.
JSONValue connectorJSON(const SavedSSH& saved)
{
    boost::json::object object{
        {"id", saved.id},
        {"name", "Web server"},
        {"runtime", "ssh"},
        {"manifest_id", saved.ssh ? "ssh" : "linear-graphql"},
        {"display_category", "online"},
        {"auth", boost::json::object{{"type", "none"}}},
        {"operation_preset_id", "default"},
        {"allowed_operations", boost::json::array()},
        {"constraints", boost::json::object()},
        {"requires_secret", true},
        {"has_secret", saved.hasSecret},
        {"operations", boost::json::array()},
        {"operation_catalog", boost::json::array()},
        {"created_at", "2026-01-01T00:00:00Z"},
        {"updated_at", saved.updatedAt},
    };
    if (saved.ssh) {
        object["ssh"] = boost::json::object{
            {"authentication", "privateKey"},
            {"connection", boost::json::object{{"host", saved.host},
                                               {"port", 22},
                                               {"user", "deploy"},
                                               {"host_key_sha256", sshViewFingerprint}}},
            {"limits",
             boost::json::object{{"timeout_ms", 30000}, {"output_bytes", saved.outputBytes}}}};
    }
    // A failed conversion gives a default JSONValue, so the optional is not dereferenced while
    // empty.
    auto value = JSONValue::fromJson(object);
    return value ? *value : JSONValue();
}

// Copies the fixture's state and replaces its connector list, leaving every other member as the
// fixture has it. An empty vector gives a state without connectors.
JSONValue stateWith(const std::vector<SavedSSH>& connectors)
{
    JSONValue::Object state = *StateFixture{}.json().objectValue();
    JSONValue::Array list;
    for (const SavedSSH& saved : connectors) {
        list.push_back(connectorJSON(saved));
    }
    state["connectors"] = JSONValue(std::move(list));
    return JSONValue(std::move(state));
}

// Text that does not parse becomes a marker string, so a mistake in an expectation shows up as a
// failed comparison with a recognisable value.
JSONValue sshParsed(const QString& text)
{
    auto value = JSONValue::decode(text.toStdString());
    return value ? *value : JSONValue("<unparsable expectation>");
}

// One open editor together with the harness it runs on. Both constructors go through open(), so
// new and saved connections differ only in the state, the id, the category and the connector
// pointer.
struct Sheet
{
    // Declared before the sheet so that it is destroyed after it: the view is built on this
    // harness's context and window.
    PageHarness harness;
    std::unique_ptr<SSHConnectionEditorView> sheet;

    // A new connection over an empty state.
    Sheet() { open(std::nullopt); }
    explicit Sheet(const SavedSSH& saved) { open(saved); }

    void open(const std::optional<SavedSSH>& saved)
    {
        harness.actions.stateJSON =
            stateWith(saved ? std::vector{*saved} : std::vector<SavedSSH>{});
        // Must come before the connector is looked up, because the pointer below refers into the
        // state this installs.
        harness.actions.installState();
        const quorvel::core_client::Connector* connector =
            saved ? &harness.model().state()->connectors.front() : nullptr;
        // A test that saves a new connection has to give its SavedSSH the id "ssh-new", or the
        // reply and the refreshed state would describe a different connector from the one being
        // edited.
        const QString id = saved ? QString::fromStdString(saved->id) : QStringLiteral("ssh-new");
        // The new sheet's category differs from the "online" in connectorJSON, which lets the
        // reload test see which of the two the draft ends up with.
        const QString category = saved ? QStringLiteral("online") : QStringLiteral("folders");
        sheet = std::make_unique<SSHConnectionEditorView>(
            harness.context(), id, category, connector, SSHConnectionDraft(connector, category),
            harness.window());
        // Needed before any label is read: children of a hidden window are not visible, and
        // shown() would return nothing for them.
        sheet->show();
    }

    SSHConnectionEditorModel& editor() { return sheet->editor(); }
    // Returns null when no child has that object name, and may not be called once a test has reset
    // the sheet.
    QLineEdit* field(const char* name) { return sheet->findChild<QLineEdit*>(name); }
    QPushButton* button(const char* name) { return sheet->findChild<QPushButton*>(name); }
    // The label's text while it is shown, else nothing.
    QString shown(const char* name)
    {
        // A missing label and a hidden one both read as empty, and so does every label once the
        // sheet has closed. Check the object name when adding an isEmpty() test, and read labels
        // before the sheet is dismissed.
        auto* label = sheet->findChild<QLabel*>(name);
        return label && label->isVisible() ? label->text() : QString();
    }
    // Replaces the field's whole text: typing "Web" and then "  Web server " leaves the second
    // value alone in the draft.
    void type(const char* name, const QString& text) { harness.type(field(name), text); }
    // Fills the four fields that have no usable default; port, timeout and output limit keep
    // theirs. The blanks around the name are intended, since the draft must keep them and the
    // request must not.
    void fillValid()
    {
        type("sshName", "  Web server ");
        type("sshHost", "web.example.com");
        type("sshUser", "deploy");
        type("sshFingerprint", sshViewFingerprint);
    }
    void click(const char* name)
    {
        // Settling afterwards delivers scripted replies, so the next check sees the finished
        // exchange. A call put on hold stays pending through it.
        harness.click(button(name));
        harness.settle();
    }
    // The recorded calls in order, each a method name, a space and its parameters. Reading does
    // not clear them, so an index counts from the opening of the sheet.
    QStringList calls() const { return harness.actions.exchange(); }
};

// Expected both after a failed save and when a refresh brings a newer revision.
const QString reloadNotice = QStringLiteral(
    "Your draft has been kept. Refresh the saved settings, then review your edits before saving "
    "again.");
// Expected after a reload that succeeds, whether or not the core turned out to hold the
// connection.
const QString recoveryMessage = QStringLiteral(
    "Your edited fields are kept; untouched fields now show the saved settings. Review the "
    "server, account and fingerprint before saving.");

} // namespace

// Qt Test runs each private slot as a test and takes the rows for a test from the slot of the same
// name ending in _data.
class TestSSHConnectionEditorView final : public QObject
{
    Q_OBJECT

private slots:
    // An empty sheet breaks the name rule and the host rule at once, yet the label gives just the
    // first. The host message appears when the name becomes valid.
    void newConnectionShowsOneRuleAtATime()
    {
        Sheet s;
        QCOMPARE(s.shown("sshEditorTitle"), QString("New SSH connection"));
        QCOMPARE(s.shown("sshValidation"),
                 QString("Enter a connection name of up to 200 characters."));
        QVERIFY(!s.shown("sshNewNotice").isEmpty());
        QVERIFY(s.shown("sshSavedNotice").isEmpty());
        QVERIFY(!s.button("sshSave")->isEnabled());
        QCOMPARE(s.field("sshPort")->text(), QString("22"));
        QCOMPARE(s.field("sshTimeout")->text(), QString("30"));

        s.type("sshName", "Web");
        QCOMPARE(s.shown("sshValidation"),
                 QString("Enter a hostname or IP address, without ssh:// or a username."));
        s.fillValid();
        QVERIFY(s.shown("sshValidation").isEmpty());
        QVERIFY(s.button("sshSave")->isEnabled());
        // Held as typed.
        QCOMPARE(s.editor().draft().name, QString("  Web server "));

        // The port field accepts the letter, so the rule has to be enforced by validation: the
        // message appears and Save is disabled.
        s.type("sshPort", "22a");
        QCOMPARE(s.shown("sshValidation"), QString("Enter a port between 1 and 65535."));
        QVERIFY(!s.button("sshSave")->isEnabled());
        // Clicking the disabled button must leave the call list empty.
        s.click("sshSave");
        QVERIFY(s.calls().isEmpty());
    }

    void savesTheRequestAndClosesAfterTheRefresh()
    {
        Sheet s;
        s.fillValid();
        // A decimal comma is accepted: 0,5 seconds goes out as a timeout_ms of 500.
        s.type("sshTimeout", "0,5");
        SavedSSH saved;
        saved.id = "ssh-new";
        s.harness.actions.script(CoreMethod::connectorConfigureSsh, {connectorJSON(saved)});
        // Set before the click because the successful save is followed by a state read, which
        // answers with this.
        s.harness.actions.stateJSON = stateWith({saved});
        s.click("sshSave");

        const QStringList calls = s.calls();
        QCOMPARE(calls.size(), 2);
        // The name is sent without its outer blanks, the category is the one the sheet was opened
        // with, and the untouched output limit goes out as 256 × 1024 = 262144 bytes. There is no
        // expectedUpdatedAt, as a new connection has no earlier revision.
        QCOMPARE(calls[0], ActionHarness::line(
                               CoreMethod::connectorConfigureSsh,
                               sshParsed(QStringLiteral(
                                             "{\"connectorId\":\"ssh-new\",\"name\":\"Web server\","
                                             "\"displayCategory\":\"folders\",\"ssh\":{"
                                             "\"authentication\":\"privateKey\",\"connection\":{"
                                             "\"host\":\"web.example.com\",\"port\":22,\"user\":"
                                             "\"deploy\",\"host_key_sha256\":\"%1\"},\"limits\":{"
                                             "\"timeout_ms\":500,\"output_bytes\":262144}}}")
                                             .arg(sshViewFingerprint))));
        QVERIFY(calls[1].startsWith("core.state.get"));
        QCOMPARE(s.sheet->result(), int(QDialog::Accepted));
        QVERIFY(!s.sheet->isVisible());
        // The draft has taken over the saved connector's revision, so the refreshed state with the
        // same revision does not ask for a reload.
        QCOMPARE(s.editor().draft().revision, std::optional<QString>(firstRevision));
        QVERIFY(!s.editor().needsReload());
        QVERIFY(!s.editor().busy());
    }

    // Host, port, user and fingerprint decide which server and account the stored secret goes
    // with, so changing them warns. Name, timeout and output limit do not.
    void identityWarningFollowsTheDraft_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("warns");
        QTest::newRow("name") << "sshName"
                              << "Another" << false;
        QTest::newRow("timeout") << "sshTimeout"
                                 << "10" << false;
        QTest::newRow("output") << "sshOutput"
                                << "10" << false;
        // The comparison ignores outer blanks, so a stray space is no change of server.
        QTest::newRow("host trailing blank") << "sshHost"
                                             << "web.example.com " << false;
        QTest::newRow("host") << "sshHost"
                              << "db.example.com" << true;
        QTest::newRow("port") << "sshPort"
                              << "2222" << true;
        QTest::newRow("user") << "sshUser"
                              << "root" << true;
        QTest::newRow("fingerprint") << "sshFingerprint"
                                     << "SHA256:x" << true;
    }

    void identityWarningFollowsTheDraft()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(bool, warns);
        // Without a stored secret there is nothing to warn about, so each row is expected to stay
        // quiet in the second round.
        for (const bool hasSecret : {true, false}) {
            SavedSSH saved;
            saved.hasSecret = hasSecret;
            Sheet s(saved);
            QCOMPARE(s.shown("sshEditorTitle"), QString("Edit SSH connection"));
            QVERIFY(!s.shown("sshSavedNotice").isEmpty());
            QVERIFY(s.shown("sshIdentityWarning").isEmpty());
            // The temporary byte array lives until the end of this statement, which is long enough
            // for the lookup.
            QLineEdit* edited = s.field(field.toUtf8().constData());
            const QString original = edited->text();
            s.harness.type(edited, value);
            QCOMPARE(!s.shown("sshIdentityWarning").isEmpty(), warns && hasSecret);
            // Typing the original value back must remove the warning, so it has to follow from
            // comparing the draft with the saved values and not from a record that the field was
            // touched.
            s.harness.type(edited, original);
            QVERIFY(s.shown("sshIdentityWarning").isEmpty());
        }
    }

    // The authentication method counts as part of the identity too: leaving the saved "privateKey"
    // raises the warning and returning to it clears it.
    void methodChangeWarnsAndSwitchesTheHelp()
    {
        Sheet s{SavedSSH{}};
        QCOMPARE(s.shown("sshAuthenticationHelp"),
                 QString("Use an SSH private key, with its passphrase if encrypted."));
        auto* picker = s.sheet->findChild<QComboBox*>("sshAuthentication");
        // Picks by the visible label; the draft stores the core's own spelling, here "password".
        s.harness.pick(picker, "Password");
        QCOMPARE(s.editor().draft().authentication, QString("password"));
        QCOMPARE(s.shown("sshAuthenticationHelp"),
                 QString("Use the remote account’s SSH login password. Interactive prompts and "
                         "MFA are not supported."));
        QVERIFY(!s.shown("sshIdentityWarning").isEmpty());
        s.harness.pick(picker, "Private key");
        QVERIFY(s.shown("sshIdentityWarning").isEmpty());
    }

    // Guards against losing a method this picker does not offer. The draft is prepared by hand, so
    // the view is built directly instead of through Sheet.
    void unknownMethodShowsNoChoiceAndStays()
    {
        PageHarness harness;
        harness.actions.installState();
        SSHConnectionDraft draft(nullptr, QStringLiteral("online"));
        draft.authentication = QStringLiteral("keyboardInteractive");
        SSHConnectionEditorView sheet(harness.context(), "ssh-x", "online", nullptr, draft,
                                      harness.window());
        sheet.show();
        // An index of -1 is a combo box with nothing selected.
        QCOMPARE(sheet.findChild<QComboBox*>("sshAuthentication")->currentIndex(), -1);
        auto* name = sheet.findChild<QLineEdit*>("sshName");
        // Editing another field updates the draft, and that update must not write the picker's
        // empty choice over the stored method.
        harness.type(name, "Web");
        QCOMPARE(sheet.editor().draft().authentication, QString("keyboardInteractive"));
    }

    void savedLimitThatBreaksARuleCannotBeSaved()
    {
        SavedSSH saved;
        // 1000 / 1024 = 0.9765625 KiB. The field shows the exact value without rounding it to 1,
        // so the limit is seen to be below the minimum and Save stays disabled until it is
        // corrected.
        saved.outputBytes = 1000;
        Sheet s(saved);
        QCOMPARE(s.field("sshOutput")->text(), QString("0.9765625"));
        QCOMPARE(s.shown("sshValidation"),
                 QString("Enter an output limit from 1 to 256 KiB, in whole bytes."));
        QVERIFY(!s.button("sshSave")->isEnabled());
        s.type("sshOutput", "1");
        QVERIFY(s.button("sshSave")->isEnabled());
    }

    void busySaveIsInertAndCannotBeDismissed()
    {
        Sheet s;
        s.fillValid();
        // Leaves the save unanswered, which keeps the editor busy for as long as the checks need.
        s.harness.actions.hold(CoreMethod::connectorConfigureSsh);
        s.click("sshSave");
        QVERIFY(s.editor().busy());
        QVERIFY(s.sheet->findChild<QProgressBar*>("sshProgress")->isVisible());
        QVERIFY(!s.button("sshCancel")->isEnabled());
        QVERIFY(!s.button("sshSave")->isEnabled());
        QVERIFY(s.field("sshName")->isReadOnly());
        // Three ways out are tried: the Escape key, reject() and close(). Each must leave the
        // sheet open, and close() reports its refusal by returning false.
        QTest::keyClick(s.sheet.get(), Qt::Key_Escape);
        s.sheet->reject();
        QVERIFY(!s.sheet->close());
        QVERIFY(s.sheet->isVisible());

        // Answers the first held call with an error. The editor stops being busy, but the sheet
        // stays open with the draft.
        s.harness.actions.client().answerHeld(
            0,
            quorvel::core_client::CoreError{"core_unavailable", "The core stopped.", std::nullopt});
        s.harness.settle();
        QVERIFY(!s.editor().busy());
        QVERIFY(s.sheet->isVisible());
        QVERIFY(!s.sheet->findChild<QProgressBar*>("sshProgress")->isVisible());
    }

    void saveOutlivesTheSheet_data()
    {
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("success refreshes") << true;
        QTest::newRow("failure") << false;
    }

    // A save that has been sent must finish its work without the sheet: on success the model still
    // refreshes, on failure nothing more is sent. After the reset below, only the harness and
    // calls() may be used.
    void saveOutlivesTheSheet()
    {
        QFETCH(bool, succeeds);
        Sheet s;
        s.fillValid();
        s.harness.actions.hold(CoreMethod::connectorConfigureSsh);
        s.click("sshSave");
        QVERIFY(s.editor().busy());
        s.sheet.reset(); // the window goes away while the save runs
        SavedSSH saved;
        saved.id = "ssh-new";
        // In place before the held save is answered, since a success goes straight on to read the
        // state.
        s.harness.actions.stateJSON = stateWith({saved});
        s.harness.actions.client().answerHeld(
            0, succeeds ? ActionHarness::Reply(connectorJSON(saved))
                        : ActionHarness::failure("core_timeout", "No answer."));
        s.harness.settle();
        const QStringList calls = s.calls();
        // Success gives the save and the state read; failure gives the save alone.
        QCOMPARE(calls.size(), succeeds ? 2 : 1);
        // The model started without connectors, so one entry proves that the refreshed state was
        // installed.
        QCOMPARE(s.harness.model().state()->connectors.size(), std::size_t(succeeds ? 1 : 0));
    }

    // The app's lock, which the background refresh takes every 30 s, holds back Save and the
    // reload; the field being typed into keeps its focus and every keystroke.
    void appModelBusyHoldsTheActionsAndKeepsTheFocusedField()
    {
        Sheet s;
        s.fillValid();
        // Keyboard focus needs an active window; without the wait the focusWidget() checks could
        // run before the window system has activated the sheet.
        s.sheet->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(s.sheet.get()));
        QLineEdit* name = s.field("sshName");
        name->setFocus();
        // Moves the cursor to the end without selecting, so the letters are appended and do not
        // replace the name.
        name->end(false);
        QTest::keyClicks(name, QStringLiteral("A"));
        // Holding the state read keeps the model's refresh, and with it the app's lock, in
        // progress.
        s.harness.actions.hold(CoreMethod::coreStateGet);
        s.harness.actions.run(s.harness.model().refresh());
        QVERIFY(s.harness.model().isBusy());
        QVERIFY(!s.button("sshSave")->isEnabled());
        QVERIFY(name->isEnabled());
        QVERIFY(!name->isReadOnly());
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(name));
        QTest::keyClicks(name, QStringLiteral("B"));
        // Completes the refresh with the same state, so the editor has no reason to ask for a
        // reload and Save can come back.
        s.harness.actions.client().answerHeld(0, s.harness.actions.stateJSON);
        s.harness.settle();
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(name));
        QTest::keyClicks(name, QStringLiteral("C"));
        // One letter was typed before the refresh, one during it and one after it: "  Web server "
        // becomes "  Web server ABC" only if none was dropped and the cursor did not move.
        QCOMPARE(name->text(), QStringLiteral("  Web server ABC"));
        QCOMPARE(s.editor().draft().name, QStringLiteral("  Web server ABC"));
        QVERIFY(s.button("sshSave")->isEnabled());
    }

    // Escape asks before dismissing the sheet exactly when Cancel could.
    void escapeFollowsCancel_data()
    {
        QTest::addColumn<bool>("ownSave");
        QTest::addColumn<bool>("dismissable");
        QTest::newRow("the app is busy") << false << true;
        QTest::newRow("the sheet saves") << true << false;
    }

    void escapeFollowsCancel()
    {
        QFETCH(bool, ownSave);
        QFETCH(bool, dismissable);
        Sheet s;
        // There must be typed content for Escape to ask about; an untouched sheet closes at once.
        s.fillValid();
        if (ownSave) {
            s.harness.actions.hold(CoreMethod::connectorConfigureSsh);
            s.click("sshSave");
        } else {
            // The app is busy here through the model's own refresh, so the editor itself is not
            // saving.
            s.harness.actions.hold(CoreMethod::coreStateGet);
            s.harness.actions.run(s.harness.model().refresh());
            QVERIFY(s.harness.model().isBusy());
        }
        QCOMPARE(s.button("sshCancel")->isEnabled(), dismissable);
        QTest::keyClick(s.field("sshName"), Qt::Key_Escape);
        // What was typed goes only when the owner says so: Escape asks, exactly when Cancel could
        // dismiss the sheet.
        QVERIFY(s.sheet->isVisible());
        // The question box is a child of the sheet. While the sheet saves there may be no box at
        // all, so the null check makes that count as not asked.
        auto* question = s.sheet->findChild<QMessageBox*>();
        QCOMPARE(question && question->isVisible(), dismissable);
    }

    void failedSaveKeepsTheDraftAndAsksForAReload()
    {
        Sheet s;
        s.fillValid();
        s.harness.actions.script(
            CoreMethod::connectorConfigureSsh,
            {ActionHarness::failure("core_revision_conflict", "The connector changed.")});
        s.click("sshSave");
        QCOMPARE(s.shown("sshError"), QString("The connector changed."));
        QCOMPARE(s.shown("sshReloadNotice"), reloadNotice);
        QVERIFY(s.button("sshReload")->isVisible());
        QVERIFY(!s.button("sshSave")->isEnabled());
        QVERIFY(s.sheet->isVisible());
        QCOMPARE(s.field("sshName")->text(), QString("  Web server "));
        // The app-wide message is the app model's; the editor leaves it alone.
        QVERIFY(s.harness.model().errorMessage().isEmpty());

        // An empty name would normally bring up its rule. While a reload is due the validation
        // text stays hidden and Save remains disabled for that reason instead.
        s.type("sshName", "");
        QVERIFY(s.shown("sshValidation").isEmpty());
        QVERIFY(!s.button("sshSave")->isEnabled());
        // Return must not get around the disabled Save button. The one recorded call is the failed
        // save, which was not followed by a state read.
        QTest::keyClick(s.field("sshHost"), Qt::Key_Return);
        s.harness.settle();
        QCOMPARE(s.calls().size(), 1);
    }

    // The save times out although the core stored the connection, so the reload finds it under the
    // new id. The draft is then merged: fields changed from their defaults keep the typed value,
    // the others take the saved one, and the sheet turns into an edit of an existing connection.
    void reloadFindsANewConnectionThatWasSaved()
    {
        Sheet s;
        s.fillValid();
        s.type("sshTimeout", "12");
        s.harness.actions.script(CoreMethod::connectorConfigureSsh,
                                 {ActionHarness::failure("core_timeout", "No answer.")});
        s.click("sshSave");
        SavedSSH saved;
        saved.id = "ssh-new";
        // Differs from the typed host, so the merge has a real conflict to settle, and the typed
        // value must win.
        saved.host = "other.example.com";
        saved.updatedAt = secondRevision;
        s.harness.actions.stateJSON = stateWith({saved});
        s.click("sshReload");

        QCOMPARE(s.shown("sshEditorTitle"), QString("Edit SSH connection"));
        QCOMPARE(s.shown("sshRecovery"), recoveryMessage);
        QVERIFY(s.shown("sshError").isEmpty());
        QVERIFY(!s.editor().needsReload());
        // Typed fields stay; those still at their defaults take the saved values.
        QCOMPARE(s.field("sshHost")->text(), QString("web.example.com"));
        QCOMPARE(s.field("sshTimeout")->text(), QString("12"));
        // The untouched limit moves from the default 256 to the saved 65536 / 1024 = 64.
        QCOMPARE(s.field("sshOutput")->text(), QString("64"));
        QCOMPARE(s.editor().draft().displayCategory, std::optional<QString>("online"));
        // The reload read the state without installing it.
        QVERIFY(s.harness.model().state()->connectors.empty());

        s.harness.actions.script(CoreMethod::connectorConfigureSsh, {connectorJSON(saved)});
        s.click("sshSave");
        const QStringList calls = s.calls();
        // The calls so far are the failed save, the reload's state read and the second save at
        // index 2. The size check keeps that index within the list.
        QVERIFY(calls.size() >= 3);
        const JSONValue sent = sshParsed(calls[2].mid(calls[2].indexOf(' ') + 1));
        // The second save names the revision taken from the reload, not the missing one the draft
        // began with.
        QCOMPARE(*sent.member("expectedUpdatedAt"), JSONValue(secondRevision));
        QCOMPARE(s.sheet->result(), int(QDialog::Accepted));
    }

    // The state stays without connectors, so the save did not take effect. For a new connection
    // that is no error: the draft is left exactly as it was and can be sent again.
    void reloadForANewConnectionTheCoreDoesNotHold()
    {
        Sheet s;
        s.fillValid();
        s.harness.actions.script(CoreMethod::connectorConfigureSsh,
                                 {ActionHarness::failure("core_timeout", "No answer.")});
        s.click("sshSave");
        // Taken by value so that the reload cannot alter what the draft is compared with.
        const SSHConnectionDraft before = s.editor().draft();
        s.click("sshReload");
        QVERIFY(s.editor().draft() == before);
        QCOMPARE(s.shown("sshRecovery"), recoveryMessage);
        QCOMPARE(s.shown("sshEditorTitle"), QString("New SSH connection"));
        QVERIFY(s.button("sshSave")->isEnabled());
        QVERIFY(!s.button("sshReload")->isVisible());
    }

    // The outcome number selects the reload's answer: 0 a state without the connector, 1 the same
    // id without SSH settings, 2 a failed read.
    void reloadFailures_data()
    {
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("error");
        QTest::newRow("removed") << 0
                                 << "This connection was removed. Cancel and create a new "
                                    "connection.";
        QTest::newRow("no longer ssh") << 1 << "This connection is no longer an SSH connection.";
        QTest::newRow("read failed") << 2 << "The core stopped.";
    }

    void reloadFailures()
    {
        QFETCH(int, outcome);
        QFETCH(QString, error);
        // Opened from a saved connection, where a missing connector means it was removed. A new
        // connection the core does not hold is accepted instead.
        Sheet s{SavedSSH{}};
        s.type("sshName", "Renamed");
        s.harness.actions.script(CoreMethod::connectorConfigureSsh,
                                 {ActionHarness::failure("core_timeout", "No answer.")});
        s.click("sshSave");
        // The answers are prepared after the failed save, which reads no state itself, so the
        // reload is the first to meet them.
        if (outcome == 0) {
            s.harness.actions.stateJSON = stateWith({});
        } else if (outcome == 1) {
            SavedSSH changed;
            changed.ssh = false;
            s.harness.actions.stateJSON = stateWith({changed});
        } else {
            s.harness.actions.script(
                CoreMethod::coreStateGet,
                {ActionHarness::failure("core_unavailable", "The core stopped.")});
        }
        s.click("sshReload");
        // The reload's own error takes the place of the save's "No answer.", and the sheet keeps
        // asking for a reload with the typed name intact.
        QCOMPARE(s.shown("sshError"), error);
        QVERIFY(s.editor().needsReload());
        QVERIFY(s.button("sshReload")->isVisible());
        QVERIFY(!s.button("sshSave")->isEnabled());
        QCOMPARE(s.field("sshName")->text(), QString("Renamed"));
        QVERIFY(s.shown("sshRecovery").isEmpty());
    }

    // Refreshing the model is enough to notify the open editor, which compares the installed
    // connector's revision with the one its draft holds.
    void outsideChangeAsksForAReload()
    {
        Sheet s{SavedSSH{}};
        s.type("sshName", "Renamed");
        // The same revision again: nothing to do.
        s.harness.actions.run(s.harness.model().refresh());
        QVERIFY(!s.editor().needsReload());
        QVERIFY(s.button("sshSave")->isEnabled());

        SavedSSH newer;
        // The revision is the sole difference from the connector first opened, so the request to
        // reload comes from that and not from changed settings.
        newer.updatedAt = secondRevision;
        s.harness.actions.stateJSON = stateWith({newer});
        s.harness.actions.run(s.harness.model().refresh());
        QVERIFY(s.editor().needsReload());
        QCOMPARE(s.shown("sshReloadNotice"), reloadNotice);
        QVERIFY(!s.button("sshSave")->isEnabled());

        // The reload brings the draft to the second revision and keeps the typed name, which makes
        // later refreshes with that revision harmless.
        s.click("sshReload");
        QVERIFY(!s.editor().needsReload());
        QCOMPARE(s.editor().draft().revision, std::optional<QString>(secondRevision));
        QCOMPARE(s.field("sshName")->text(), QString("Renamed"));
        // Installing the revision the draft now holds changes nothing.
        s.harness.actions.run(s.harness.model().refresh());
        QVERIFY(!s.editor().needsReload());
    }

    void escapeCancelsAndReturnSaves()
    {
        {
            Sheet s;
            // Return on an incomplete form sends nothing and leaves the sheet open. Nothing has
            // been typed, so the Escape that follows closes it without a question.
            QTest::keyClick(s.field("sshName"), Qt::Key_Return);
            s.harness.settle();
            QVERIFY(s.calls().isEmpty());
            QVERIFY(s.sheet->isVisible());
            QTest::keyClick(s.field("sshName"), Qt::Key_Escape);
            QCOMPARE(s.sheet->result(), int(QDialog::Rejected));
            QVERIFY(!s.sheet->isVisible());
        }
        {
            Sheet s;
            s.fillValid();
            SavedSSH saved;
            saved.id = "ssh-new";
            // The state JSON still has no connectors, so the refresh after this save does not
            // return the new one. The sheet is accepted on the strength of the save's reply.
            s.harness.actions.script(CoreMethod::connectorConfigureSsh, {connectorJSON(saved)});
            QTest::keyClick(s.field("sshFingerprint"), Qt::Key_Return);
            s.harness.settle();
            QVERIFY(!s.calls().isEmpty());
            QVERIFY(s.calls().front().startsWith("connector.configureSsh"));
            QCOMPARE(s.sheet->result(), int(QDialog::Accepted));
        }
    }

    // With nothing typed, Cancel closes the sheet directly and the core is not called.
    void cancelCloses()
    {
        Sheet s;
        s.click("sshCancel");
        QCOMPARE(s.sheet->result(), int(QDialog::Rejected));
        QVERIFY(s.calls().isEmpty());
    }
};

// The generated moc code is included after this because the Q_OBJECT class is defined in a source
// file and must be complete at that point.
QUORVEL_QTEST_SUITE(TestSSHConnectionEditorView)
#include "test_ssh_connection_editor_view.moc"
