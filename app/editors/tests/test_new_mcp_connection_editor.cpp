/*
 * Drives NewMCPConnectionEditor through saves, checks of the saved state and draft changes against
 * a scripted core, then compares its flags, its message and the exact requests sent. The rows of
 * editorRows() hold the cases as data, and transitions() scripts the replies, plays the steps and
 * checks the outcome. A full save configures the connector, grants it to the profile and reads the
 * state, in that order, and a failed request stops the ones after it. When a failure leaves the
 * outcome open, reconcile() must read the state before another save may send anything.
 */
#include "app/editors/NewMCPConnectionEditor.h"

#include <functional>
#include <optional>
#include <vector>

#include <QTest>

#include <boost/json.hpp>

#include "app/model/tests/support/ActionHarness.h"
#include "app/tests/support/QtTestSuites.h"

using namespace quorvel::app;
using namespace quorvel::app::editors;
using quorvel::core_client::CoreMethod;
using quorvel::core_client::JSONValue;
using testing::ActionHarness;
using testing::StateFixture;

// JSON texts write "//" as "\/\/": moc takes "//" inside a raw string for a comment and
// then loses the test class.

namespace {

// The expected request texts below spell this id out again, so change them together.
const char* const connectorID = "mcp-new";

// What transitions() can do to the editor in one step. A save records a result; the other two
// steps show their effect through the flags and the later requests.
enum class EditorStep
{
    save,
    reconcile,
    chooseNoAuthentication,
};

// How the core's state looks when reconcile reads it. The defaults describe the HTTP draft saved
// exactly as submitted, without a secret and with its profile still there, so a row names just
// what differs.
struct Saved
{
    bool present = true;
    // Used for the HTTP connector alone. A value other than the draft's makes reconcile report
    // that the saved connection differs.
    std::string url = "https://tracker.example.com/mcp";
    // False means different things by what was typed: after a submitted token, setup is
    // unfinished, but with no token entered the connector counts as saved.
    bool hasSecret = false;
    // Left unset, the key is missing from the connector rather than null. "failed" keeps
    // credential setup pending even when hasSecret is true.
    std::optional<std::string> setupStatus = {};
    bool profile = true;
};

// The state a reconcile reads: the profile (unless removed) and the connector as the core
// would keep the submitted draft.
JSONValue reconcileState(bool bearerStdio, const Saved& saved)
{
    StateFixture fixture;
    // Another profile takes the place of "default", so the case is a missing profile and not an
    // empty list.
    if (!saved.profile) {
        fixture.profiles = {{"other", {}, {}, {}, {}}};
    }
    // Works on a copy of the fixture's state, in which the connectors entry alone is replaced.
    JSONValue::Object state = *fixture.json().objectValue();
    JSONValue::Array connectors;
    if (saved.present) {
        // These keys repeat what the draft submits, including the empty token_env, because
        // reconcile compares the saved connection with the draft. Adding a field to the submitted
        // connection means adding it here too.
        boost::json::object connection = bearerStdio
                                             ? boost::json::object{{"transport", "stdio"},
                                                                   {"command", "/usr/bin/files"},
                                                                   {"args", boost::json::array()},
                                                                   {"token_env", ""}}
                                             : boost::json::object{{"transport", "http"},
                                                                   {"url", saved.url},
                                                                   {"allow_private_http", false}};
        boost::json::object connector{
            {"id", connectorID},
            {"name", bearerStdio ? "Files" : "Tracker"},
            {"runtime", "mcp"},
            {"manifest_id", "mcp-server"},
            {"display_category", bearerStdio ? "localApps" : "online"},
            {"auth", boost::json::object{{"type", bearerStdio ? "bearerToken" : "none"}}},
            {"mcp",
             boost::json::object{{"connection", connection}, {"tools", boost::json::array()}}},
            {"operation_preset_id", "default"},
            {"allowed_operations", boost::json::array()},
            {"constraints", boost::json::object()},
            {"requires_secret", bearerStdio},
            {"has_secret", saved.hasSecret},
            {"operations", boost::json::array()},
            {"operation_catalog", boost::json::array()},
            {"created_at", "2026-01-01T00:00:00Z"},
            {"updated_at", "2026-01-01T00:00:00Z"},
        };
        if (saved.setupStatus) {
            connector["setup_status"] = *saved.setupStatus;
        }
        auto value = JSONValue::fromJson(connector);
        connectors.push_back(value ? *value : JSONValue());
    }
    // Written even when the array is empty: present = false stands for a state that lists no
    // connectors at all.
    state["connectors"] = JSONValue(std::move(connectors));
    return JSONValue(std::move(state));
}

// One case for transitions(). The fields up to steps are input and the rest are expectations.
// Designated initialisers must follow this declaration order, and a field that a row omits is
// still checked against its default, so leaving out needsReconcile expects false.
struct EditorRow
{
    const char* name = {};
    bool bearerStdio = false; // else an HTTP draft without authentication
    // Sent exactly as typed: the row with " tok " expects the blanks around it in the request.
    QString credential = {};
    // Replies to successive configure requests, in order, where JSONValue(nullptr) is a success.
    // Empty does not mean silence: no script is installed, and the happy path relies on the
    // harness answering with success by itself.
    std::vector<ActionHarness::Reply> configure = {};
    std::vector<ActionHarness::Reply> grant = {};
    std::optional<ActionHarness::Reply> stateRead = {}; // the state core.state.get answers
    std::vector<EditorStep> steps = {};
    // Can be shorter than steps, since reconcile and draft changes add no entry.
    std::vector<bool> results = {}; // of each save
    // True once the connector is known to be stored, even if the grant failed. The next save then
    // skips the configure request.
    bool connectionSaved = false;
    // While this is true, save() returns false and sends nothing. One row shows it with two saves
    // and a single request.
    bool needsReconcile = false;
    // The connector exists but its credential does not work yet, so the next save sends the
    // configure request again. connectionSaved stays false in this state.
    bool completingCredentialSetup = false;
    // The core's message without its code. Unset means no message, so rows that recover also
    // expect the earlier one to be gone.
    std::optional<QString> error = {};
    // The whole exchange in order, so an extra, missing or reordered request fails the case.
    std::vector<std::pair<CoreMethod, const char*>> requests = {};
};

// The complete parameters for the "Tracker" draft. Rows that retry expect this same text twice, so
// a retry must keep the connector id and may not create a second connector.
const char* const httpRequest =
    R"({"connectorId":"mcp-new","name":"Tracker","authType":"none","displayCategory":"online",)"
    R"("connection":{"transport":"http","url":"https:\/\/tracker.example.com\/mcp",)"
    R"("allow_private_http":false}})";
const char* const grantRequest = R"({"profileId":"default","connectorId":"mcp-new"})";
const char* const stateRequest = "{}";

// A timeout does not tell whether the core carried out the request, so rows using it expect
// needsReconcile. The core_invalid_params replies are the opposite case: nothing was stored, and
// the draft can be corrected and saved again without a check.
ActionHarness::Reply fails()
{
    return ActionHarness::failure("core_timeout", "The core did not answer in time.");
}

// Built once and kept for the whole run, because transitions_data() hands out indexes and
// transitions() looks the rows up again by them.
const std::vector<EditorRow>& editorRows()
{
    // Traced for "grant fails, reconcile matches": the first save configures the connector, its
    // grant fails and the result is false. Reconcile reads a state that holds the connector as
    // submitted, which clears needsReconcile and keeps connectionSaved. The second save therefore
    // starts at the grant, then reads the state, and returns true. That makes five requests with a
    // single configure among them. Had the state held no connector, as in the second row, the next
    // save would have begun with the configure request again.
    static const std::vector<EditorRow> rows{
        {.name = "happy path: connector, grant, refresh",
         .steps = {EditorStep::save},
         .results = {true},
         .connectionSaved = true,
         .requests = {{CoreMethod::connectorConfigureMcp, httpRequest},
                      {CoreMethod::profileGrantConnector, grantRequest},
                      {CoreMethod::coreStateGet, stateRequest}}},
        {.name = "connector fails, nothing saved: Editing, the same request again",
         .configure = {fails(), JSONValue(nullptr)},
         .stateRead = reconcileState(false, {.present = false}),
         .steps = {EditorStep::save, EditorStep::reconcile, EditorStep::save},
         .results = {false, true},
         .connectionSaved = true,
         .requests = {{CoreMethod::connectorConfigureMcp, httpRequest},
                      {CoreMethod::coreStateGet, stateRequest},
                      {CoreMethod::connectorConfigureMcp, httpRequest},
                      {CoreMethod::profileGrantConnector, grantRequest},
                      {CoreMethod::coreStateGet, stateRequest}}},
        {.name = "connector fails: needs reconcile, message without its code",
         .configure = {fails()},
         .steps = {EditorStep::save, EditorStep::save},
         .results = {false, false},
         .needsReconcile = true,
         .error = QStringLiteral("The core did not answer in time."),
         .requests = {{CoreMethod::connectorConfigureMcp, httpRequest}}},
        {.name = "connector refused as malformed: still editing, the message kept, saved again",
         .configure = {ActionHarness::failure(
                           "core_invalid_params",
                           "Enter the program's full path, starting with \"/\"."),
                       JSONValue(nullptr)},
         .steps = {EditorStep::save, EditorStep::save},
         .results = {false, true},
         .connectionSaved = true,
         .requests = {{CoreMethod::connectorConfigureMcp, httpRequest},
                      {CoreMethod::connectorConfigureMcp, httpRequest},
                      {CoreMethod::profileGrantConnector, grantRequest},
                      {CoreMethod::coreStateGet, stateRequest}}},
        {.name = "connector refused as malformed: no check needed",
         .configure = {ActionHarness::failure(
             "core_invalid_params", "Enter the program's full path, starting with \"/\".")},
         .steps = {EditorStep::save},
         .results = {false},
         .error = QStringLiteral("Enter the program's full path, starting with \"/\"."),
         .requests = {{CoreMethod::connectorConfigureMcp, httpRequest}}},
        {.name = "grant fails: saved and needs reconcile",
         .grant = {fails()},
         .steps = {EditorStep::save},
         .results = {false},
         .connectionSaved = true,
         .needsReconcile = true,
         .error = QStringLiteral("The core did not answer in time."),
         .requests = {{CoreMethod::connectorConfigureMcp, httpRequest},
                      {CoreMethod::profileGrantConnector, grantRequest}}},
        {.name = "grant fails, reconcile matches: the next save sends only the grant",
         .grant = {fails(), JSONValue(nullptr)},
         .stateRead = reconcileState(false, {}),
         .steps = {EditorStep::save, EditorStep::reconcile, EditorStep::save},
         .results = {false, true},
         .connectionSaved = true,
         .requests = {{CoreMethod::connectorConfigureMcp, httpRequest},
                      {CoreMethod::profileGrantConnector, grantRequest},
                      {CoreMethod::coreStateGet, stateRequest},
                      {CoreMethod::profileGrantConnector, grantRequest},
                      {CoreMethod::coreStateGet, stateRequest}}},
        {.name = "token not stored: credential pending",
         .bearerStdio = true,
         .credential = QStringLiteral(" tok "),
         .configure = {fails()},
         .stateRead = reconcileState(true, {.hasSecret = false}),
         .steps = {EditorStep::save, EditorStep::reconcile},
         .results = {false},
         .completingCredentialSetup = true,
         .error = QStringLiteral(
             "The connection was saved but credential setup did not finish. Your draft is kept. "
             "Choose Finish credential setup to try again."),
         .requests = {{CoreMethod::connectorConfigureMcp,
                       R"({"connectorId":"mcp-new","name":"Files","authType":"bearerToken",)"
                       R"("displayCategory":"localApps","credential":" tok ","connection":{)"
                       R"("transport":"stdio","command":"\/usr\/bin\/files","args":[],)"
                       R"("token_env":""}})"},
                      {CoreMethod::coreStateGet, stateRequest}}},
        {.name = "setup failed: credential pending, then none clears the credential",
         .bearerStdio = true,
         .credential = QStringLiteral("tok"),
         .configure = {fails(), JSONValue(nullptr)},
         .stateRead = reconcileState(true, {.hasSecret = true, .setupStatus = "failed"}),
         .steps = {EditorStep::save, EditorStep::reconcile, EditorStep::chooseNoAuthentication,
                   EditorStep::save},
         .results = {false, true},
         .connectionSaved = true,
         .requests = {{CoreMethod::connectorConfigureMcp,
                       R"({"connectorId":"mcp-new","name":"Files","authType":"bearerToken",)"
                       R"("displayCategory":"localApps","credential":"tok","connection":{)"
                       R"("transport":"stdio","command":"\/usr\/bin\/files","args":[],)"
                       R"("token_env":""}})"},
                      {CoreMethod::coreStateGet, stateRequest},
                      {CoreMethod::connectorConfigureMcp,
                       R"({"connectorId":"mcp-new","name":"Files","authType":"none",)"
                       R"("displayCategory":"localApps","clearCredential":true,"connection":{)"
                       R"("transport":"stdio","command":"\/usr\/bin\/files","args":[]}})"},
                      {CoreMethod::profileGrantConnector, grantRequest},
                      {CoreMethod::coreStateGet, stateRequest}}},
        {.name = "bearer token without a credential: a connector without a secret is saved",
         .bearerStdio = true,
         .configure = {fails()},
         .stateRead = reconcileState(true, {.hasSecret = false}),
         .steps = {EditorStep::save, EditorStep::reconcile},
         .results = {false},
         .connectionSaved = true,
         .requests = {{CoreMethod::connectorConfigureMcp,
                       R"({"connectorId":"mcp-new","name":"Files","authType":"bearerToken",)"
                       R"("displayCategory":"localApps","connection":{"transport":"stdio",)"
                       R"("command":"\/usr\/bin\/files","args":[],"token_env":""}})"},
                      {CoreMethod::coreStateGet, stateRequest}}},
        {.name = "profile removed",
         .configure = {fails()},
         .stateRead = reconcileState(false, {.profile = false}),
         .steps = {EditorStep::save, EditorStep::reconcile, EditorStep::save},
         .results = {false, false},
         .needsReconcile = true,
         .error = QStringLiteral(
             "The original profile was removed. Close this dialog and select a profile."),
         .requests = {{CoreMethod::connectorConfigureMcp, httpRequest},
                      {CoreMethod::coreStateGet, stateRequest}}},
        {.name = "saved connection differs",
         .configure = {fails()},
         .stateRead = reconcileState(false, {.url = "https://elsewhere.example.com/mcp"}),
         .steps = {EditorStep::save, EditorStep::reconcile},
         .results = {false},
         .needsReconcile = true,
         .error = QStringLiteral("The saved connection differs from this draft. Close this "
                                 "dialog and review its connection card."),
         .requests = {{CoreMethod::connectorConfigureMcp, httpRequest},
                      {CoreMethod::coreStateGet, stateRequest}}},
        {.name = "state read fails: flags kept",
         .grant = {fails()},
         .stateRead = ActionHarness::failure("core_unavailable", "The core is not running."),
         .steps = {EditorStep::save, EditorStep::reconcile},
         .results = {false},
         .connectionSaved = true,
         .needsReconcile = true,
         .error = QStringLiteral("The core is not running."),
         .requests = {{CoreMethod::connectorConfigureMcp, httpRequest},
                      {CoreMethod::profileGrantConnector, grantRequest},
                      {CoreMethod::coreStateGet, stateRequest}}},
    };
    return rows;
}

// Sets no transport: it follows from the category, stdio for "localApps" and HTTP for "online", as
// the expected requests show. Called again after the steps to check that the draft's name
// survived.
MCPConnectionDraft rowDraft(const EditorRow& row)
{
    MCPConnectionDraft draft(nullptr, row.bearerStdio ? QStringLiteral("localApps")
                                                      : QStringLiteral("online"));
    if (row.bearerStdio) {
        draft.name = QStringLiteral("Files");
        draft.command = QStringLiteral("/usr/bin/files");
        draft.authType = QStringLiteral("bearerToken");
    } else {
        draft.name = QStringLiteral("Tracker");
        draft.url = QStringLiteral("https://tracker.example.com/mcp");
    }
    return draft;
}

// Keeps the optional, so a caller can compare with std::optional(false) and have an empty result
// fail. The task is handed over by move.
template <typename T> std::optional<T> runTask(ActionHarness& harness, QCoro::Task<T> task)
{
    return harness.run(std::move(task));
}

} // namespace

class TestNewMCPConnectionEditor final : public QObject
{
    Q_OBJECT

private slots:
    void transitions_data()
    {
        // Only the index goes through the table, so EditorRow needs no metatype.
        QTest::addColumn<int>("index");
        for (std::size_t i = 0; i < editorRows().size(); ++i) {
            QTest::newRow(editorRows()[i].name) << static_cast<int>(i);
        }
    }

    void transitions()
    {
        QFETCH(int, index);
        const EditorRow& row = editorRows()[static_cast<std::size_t>(index)];
        ActionHarness harness;
        harness.installState();
        // Scripts must be in place before the first step. An empty list leaves the harness's own
        // replies in force.
        if (!row.configure.empty()) {
            harness.script(CoreMethod::connectorConfigureMcp, row.configure);
        }
        if (!row.grant.empty()) {
            harness.script(CoreMethod::profileGrantConnector, row.grant);
        }
        if (row.stateRead) {
            harness.script(CoreMethod::coreStateGet, {*row.stateRead});
        }

        NewMCPConnectionEditor editor(harness.model.get(), QString::fromLatin1(connectorID),
                                      row.bearerStdio ? QStringLiteral("localApps")
                                                      : QStringLiteral("online"),
                                      QStringLiteral("default"));
        editor.setDraft(rowDraft(row));
        editor.setCredential(row.credential);
        // An invalid draft sends nothing, so without this check a wrong draft would look like a
        // failure in the steps.
        QVERIFY(editor.valid());

        std::vector<bool> results;
        for (EditorStep step : row.steps) {
            switch (step) {
            case EditorStep::save:
                // An empty optional counts as a failed save here.
                results.push_back(runTask(harness, editor.save()).value_or(false));
                break;
            case EditorStep::reconcile:
                // run() tells whether the task ended, not whether the check found a match; that
                // shows in the flags and the message below.
                QVERIFY(harness.run(editor.reconcile()));
                break;
            // Changes a copy of the editor's current draft, so the other fields stay as they were.
            // The save after it must send clearCredential and leave out the credential and
            // token_env.
            case EditorStep::chooseNoAuthentication: {
                MCPConnectionDraft draft = editor.draft();
                draft.authType = QStringLiteral("none");
                editor.setDraft(draft);
                break;
            }
            }
            // Holds after failed steps too: an editor left busy would refuse the next step.
            QVERIFY(!editor.busy());
        }

        // The flags are compared once, after the last step. What happened in between shows only in
        // results and in the exchange.
        QCOMPARE(results, row.results);
        QCOMPARE(editor.connectionSaved(), row.connectionSaved);
        QCOMPARE(editor.needsReconcile(), row.needsReconcile);
        QCOMPARE(editor.completingCredentialSetup(), row.completingCredentialSetup);
        QCOMPARE(editor.error(), row.error);
        QStringList expected;
        for (const auto& [method, params] : row.requests) {
            expected.append(ActionHarness::expected(method, params));
        }
        QCOMPARE(harness.exchange(), expected);
        // The draft is never replaced by the editor; the token only once the connector is in.
        QCOMPARE(editor.draft().name, rowDraft(row).name);
        // With credential setup pending, connectionSaved is false and the token must still be
        // there, because finishing the setup sends it again.
        if (row.connectionSaved) {
            QCOMPARE(editor.credential(), QString());
        } else {
            QCOMPARE(editor.credential(), row.credential);
        }
    }

    void invalidDraftsSendNothing_data()
    {
        QTest::addColumn<QString>("transport");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("command");
        // A space, a line break and a no-break space: the name is not empty, but nothing is left
        // once blanks are trimmed.
        QTest::newRow("name of blanks and line breaks") << "http"
                                                        << " \n\u00a0"
                                                        << "https://a.example.com"
                                                        << "";
        // A filled command does not make up for the blank URL, since validity looks at the fields
        // of the chosen transport.
        QTest::newRow("http without a URL, command filled") << "http"
                                                            << "Tracker"
                                                            << " "
                                                            << "/usr/bin/files";
        QTest::newRow("stdio without a command, URL filled") << "stdio"
                                                             << "Files"
                                                             << "https://a.example.com"
                                                             << "\t";
    }

    void invalidDraftsSendNothing()
    {
        QFETCH(QString, transport);
        QFETCH(QString, name);
        QFETCH(QString, url);
        QFETCH(QString, command);
        ActionHarness harness;
        harness.installState();
        NewMCPConnectionEditor editor(harness.model.get(), QString::fromLatin1(connectorID),
                                      QStringLiteral("online"), QStringLiteral("default"));
        MCPConnectionDraft draft = editor.draft();
        // The editor starts as "online" in each row, so the stdio row also changes the transport
        // here.
        draft.transport = transport;
        draft.name = name;
        draft.url = url;
        draft.command = command;
        editor.setDraft(draft);
        QVERIFY(!editor.valid());
        // Calls save() despite valid() being false, to show that save() checks the draft itself
        // and does not depend on a disabled button.
        QCOMPARE(runTask(harness, editor.save()), std::optional(false));
        QVERIFY(harness.exchange().isEmpty());
    }

    void aSecondOperationWhileOneRunsStartsNothing()
    {
        ActionHarness harness;
        harness.installState();
        // The failed save comes first so that needsReconcile is set, and the held check has
        // something to clear at the end.
        harness.script(CoreMethod::connectorConfigureMcp, {fails()});
        NewMCPConnectionEditor editor(harness.model.get(), QString::fromLatin1(connectorID),
                                      QStringLiteral("online"), QStringLiteral("default"));
        // A row with defaults has bearerStdio false, which gives the HTTP draft that httpRequest
        // describes.
        editor.setDraft(rowDraft(EditorRow{.name = "http"}));
        QCOMPARE(runTask(harness, editor.save()), std::optional(false));

        // The state read gets no answer until answerHeld(), so reconcile stays suspended, run()
        // returns false and the editor remains busy.
        harness.hold(CoreMethod::coreStateGet);
        const bool firstEnded = harness.run(editor.reconcile());
        QVERIFY(!firstEnded);
        QVERIFY(editor.busy());
        // Ends at once, sending nothing.
        QVERIFY(harness.run(editor.reconcile()));
        QCOMPARE(runTask(harness, editor.save()), std::optional(false));
        // Still the first check's request alone: the second check and the save added none.
        QCOMPARE(harness.client().heldCount(), std::size_t(1));

        // A state without the connector is the answer that returns the editor to plain editing.
        harness.client().answerHeld(0, reconcileState(false, {.present = false}));
        // Lets the suspended reconcile resume and finish before the flags are read.
        quorvel::app::platform::testing::settle();
        QVERIFY(!editor.busy());
        QVERIFY(!editor.needsReconcile());
        QCOMPARE(
            harness.exchange(),
            QStringList({ActionHarness::expected(CoreMethod::connectorConfigureMcp, httpRequest),
                         ActionHarness::expected(CoreMethod::coreStateGet, stateRequest)}));
    }

    void stdioDropsOAuthOnlyOnTheChange()
    {
        // No model is needed, because this test changes drafts and sends no request.
        NewMCPConnectionEditor editor(nullptr, QString::fromLatin1(connectorID),
                                      QStringLiteral("online"), QStringLiteral("default"));
        int replaced = 0;
        // valuesReplaced reports that the editor altered a draft it was given, which a form
        // showing the draft needs to know.
        connect(&editor, &NewMCPConnectionEditor::valuesReplaced, this,
                [&replaced] { ++replaced; });
        MCPConnectionDraft draft = editor.draft();
        draft.authType = QStringLiteral("oauth2");
        draft.clientID = QStringLiteral("client-1");
        editor.setDraft(draft);
        QCOMPARE(editor.draft().authType, QString("oauth2"));

        // This one call changes the transport to stdio while OAuth is chosen. The editor resets
        // authType to "none", keeps clientID and signals once.
        draft.transport = QStringLiteral("stdio");
        editor.setDraft(draft);
        QCOMPARE(editor.draft().authType, QString("none"));
        QCOMPARE(editor.draft().clientID, QString("client-1"));
        QCOMPARE(replaced, 1);

        // Back to HTTP restores nothing; OAuth chosen again over stdio is not a transport change.
        draft = editor.draft();
        draft.transport = QStringLiteral("http");
        editor.setDraft(draft);
        QCOMPARE(editor.draft().authType, QString("none"));
        // The second move to stdio carries authType "none" already, so nothing is replaced and the
        // count stays at 1.
        draft = editor.draft();
        draft.transport = QStringLiteral("stdio");
        editor.setDraft(draft);
        // Here the previous draft is stdio as well, so the reset does not apply and the choice is
        // kept as given.
        draft.authType = QStringLiteral("oauth2");
        editor.setDraft(draft);
        QCOMPARE(editor.draft().authType, QString("oauth2"));
        QCOMPARE(replaced, 1);
    }
};

QUORVEL_QTEST_SUITE(TestNewMCPConnectionEditor)
#include "test_new_mcp_connection_editor.moc"
