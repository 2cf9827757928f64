/*
 * Checks the values behind the MCP connection and tool selection forms, with no widget or client
 * involved. A saved connector becomes a draft, a draft becomes request parameters, and an editor
 * reconciles its draft with newer saved states. Both editors keep the last adopted state in loaded
 * and the user's version in draft: observe() adopts a new state while the two agree and otherwise
 * raises a conflict, which lasts until loaded is cleared and a state is observed again. The
 * connection editor recognises a new state by comparing drafts, the tool editor by the review
 * fingerprint.
 */
#include "app/editors/MCPConnectionDraft.h"

#include <QTest>

#include "app/tests/support/QtTestSuites.h"
#include "core_client/records/ConnectorRecords.h"

using quorvel::app::editors::MCPConnectionDraft;
using quorvel::app::editors::MCPConnectionEditor;
using quorvel::app::editors::MCPToolSelectionDraft;
using quorvel::app::editors::MCPToolSelectionEditor;
using quorvel::core_client::Connector;
using quorvel::core_client::JSONValue;
using quorvel::core_client::MCPCatalogTool;
using quorvel::core_client::MCPConnectorConfig;
using quorvel::core_client::MCPToolExecution;

// Lets a draft travel through a QVariant, which addColumn() and QFETCH need in order to use it as
// a column of the parameters table.
Q_DECLARE_METATYPE(MCPConnectionDraft)

// JSON texts write "//" as "\/\/": moc takes "//" inside a raw string for a comment and
// then loses the test class.

namespace {

// The display category is left unset on purpose: the draft turns that into "automatic", and the
// request sends it as null.
Connector stdioConnector()
{
    Connector connector;
    connector.id = "mcp-1";
    connector.name = "Files";
    connector.manifestId = "mcp-server";
    connector.auth.type = "bearerToken";
    MCPConnectorConfig mcp;
    mcp.connection.transport = "stdio";
    mcp.connection.command = "/usr/local/bin/files-server";
    // A flag, an empty argument and an argument holding a line break.
    mcp.connection.args = std::vector<std::string>{"--verbose", "", "two\nlines"};
    mcp.connection.cwd = "/srv/files";
    mcp.connection.tokenEnv = "FILES_TOKEN";
    connector.mcp = mcp;
    connector.updatedAt = "2026-03-01T10:00:00.000Z";
    return connector;
}

// Fills the optional HTTP fields so that they can be seen in the request, and leaves out command
// and arguments, which must come out as empty text in the draft.
Connector httpConnector()
{
    Connector connector;
    connector.id = "mcp-2";
    connector.name = "Tracker";
    connector.manifestId = "mcp-server";
    connector.displayCategory = "localApps";
    connector.auth.type = "oauth2";
    MCPConnectorConfig mcp;
    mcp.connection.transport = "http";
    mcp.connection.url = "https://tracker.example.com/mcp";
    mcp.connection.allowPrivateHttp = true;
    mcp.connection.oauthClientId = "client-7";
    mcp.connection.oauthRedirectUri = "http://127.0.0.1:8123/callback";
    connector.mcp = mcp;
    return connector;
}

// Text that cannot be parsed becomes a plain string value. It is no object, so written() below
// falls back to the raw text, and the row fails with something readable.
JSONValue draftParsed(const char* text)
{
    auto value = JSONValue::decode(text);
    return value ? *value : JSONValue("<unparsable expectation>");
}

// Sorting the keys makes equal objects give equal text, whatever order their members were inserted
// in.
QString written(const JSONValue::Object& params)
{
    quorvel::foundation::JsonWriteOptions options;
    options.sortedKeys = true;
    auto text = JSONValue(params).encode(options);
    return text ? QString::fromStdString(*text) : QStringLiteral("<unencodable>");
}

// The expectation is parsed and written again by the same writer as the actual parameters. Key
// order and spelling therefore do not matter: an escaped slash in the literal turns into a plain
// one before the comparison.
QString written(const char* expectation)
{
    const JSONValue value = draftParsed(expectation);
    return value.objectValue() ? written(*value.objectValue()) : QString::fromUtf8(expectation);
}

MCPToolSelectionDraft selection(const char* mode, std::set<QString> names)
{
    MCPToolSelectionDraft draft;
    draft.accessMode = QString::fromLatin1(mode);
    draft.names = std::move(names);
    return draft;
}

// A tool counts as reviewed when its approved fingerprint equals its current one, here "fp-" and
// the name. For "read", an approval of "fp-read" counts, while "fp-old" does not. A null
// taskSupport leaves the execution settings unset.
MCPCatalogTool tool(const char* name, std::optional<std::string> approved,
                    const char* taskSupport = nullptr)
{
    MCPCatalogTool entry;
    entry.definition.name = name;
    entry.fingerprint = std::string("fp-") + name;
    entry.approvedFingerprint = std::move(approved);
    if (taskSupport) {
        entry.definition.execution = MCPToolExecution{std::string(taskSupport)};
    }
    return entry;
}

// Puts the tools into the HTTP connector, which already has an MCP configuration to write to. A
// selectionFingerprint stands for a selection that was saved before, and leaving it out means that
// none was.
Connector catalogue(std::vector<MCPCatalogTool> tools,
                    std::optional<std::string> selectionFingerprint = std::nullopt,
                    std::optional<std::string> accessMode = std::nullopt)
{
    Connector connector = httpConnector();
    connector.mcp->tools = std::move(tools);
    connector.mcp->selectionFingerprint = std::move(selectionFingerprint);
    connector.mcp->toolAccessMode = std::move(accessMode);
    connector.mcpReviewFingerprint = "review-1";
    return connector;
}

} // namespace

class TestMCPConnectionDraft final : public QObject
{
    Q_OBJECT

private slots:
    // Only the local apps category starts with a local program; the other two rows start with
    // HTTP.
    void newDraftsFollowTheCategory_data()
    {
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("transport");
        QTest::newRow("local apps") << "localApps"
                                    << "stdio";
        QTest::newRow("online") << "online"
                                << "http";
        QTest::newRow("folders") << "folders"
                                 << "http";
    }

    void newDraftsFollowTheCategory()
    {
        QFETCH(QString, category);
        QFETCH(QString, transport);
        // A connector without an MCP configuration counts as none at all.
        Connector notMCP = stdioConnector();
        notMCP.mcp.reset();
        // Both pointers must give the same new draft. The saved name "Files" and the bearer token
        // of the second connector must not leak into it, as the checks for an empty name and for
        // "none" show. The casts give the braced list a single element type.
        for (const Connector* connector :
             {static_cast<const Connector*>(nullptr), static_cast<const Connector*>(&notMCP)}) {
            const MCPConnectionDraft draft(connector, category);
            QCOMPARE(draft.transport, transport);
            QCOMPARE(draft.displayCategory, category);
            QCOMPARE(draft.authType, QString("none"));
            QCOMPARE(draft.name, QString());
            QVERIFY(!draft.allowPrivateHTTP);
            QVERIFY(draft.committedArguments.isEmpty());
            // The category is sent as chosen, not as null.
            QCOMPARE(*draft.parameters("mcp-new", {}).at("displayCategory").stringValue(),
                     category.toStdString());
        }
    }

    void draftFromASavedConnector()
    {
        const Connector stdio = stdioConnector();
        // The category passed in is only for new connections. This connector exists and has no
        // category of its own, so the draft says "automatic" and not "online".
        const MCPConnectionDraft local(&stdio, QStringLiteral("online"));
        QCOMPARE(local.displayCategory, QString("automatic"));
        QCOMPARE(local.name, QString("Files"));
        QCOMPARE(local.transport, QString("stdio"));
        QCOMPARE(local.url, QString());
        QCOMPARE(local.command, QString("/usr/local/bin/files-server"));
        // Joining with line breaks loses information: three arguments become four lines, because
        // the last one holds a break itself. Splitting this text could not restore them, which is
        // why committedArguments keeps the saved list alongside.
        QCOMPARE(local.arguments, QString("--verbose\n\ntwo\nlines"));
        QCOMPARE(local.committedArguments, QStringList({"--verbose", "", "two\nlines"}));
        QCOMPARE(local.directory, QString("/srv/files"));
        QCOMPARE(local.authType, QString("bearerToken"));
        QCOMPARE(local.tokenEnvironment, QString("FILES_TOKEN"));

        const Connector http = httpConnector();
        const MCPConnectionDraft remote(&http, QStringLiteral("localApps"));
        QCOMPARE(remote.displayCategory, QString("localApps"));
        QCOMPARE(remote.transport, QString("http"));
        QCOMPARE(remote.url, QString("https://tracker.example.com/mcp"));
        QVERIFY(remote.allowPrivateHTTP);
        QCOMPARE(remote.clientID, QString("client-7"));
        QCOMPARE(remote.redirectURI, QString("http://127.0.0.1:8123/callback"));
        QCOMPARE(remote.authType, QString("oauth2"));
        QCOMPARE(remote.command, QString());
        QCOMPARE(remote.arguments, QString());
    }

    // Each row starts from a draft of a saved connector and changes a few fields, so a difference
    // in the expected JSON can be traced to those fields.
    void parameters_data()
    {
        QTest::addColumn<MCPConnectionDraft>("draft");
        QTest::addColumn<QString>("credential");
        QTest::addColumn<QString>("expected");

        const Connector stdio = stdioConnector();
        const MCPConnectionDraft local(&stdio, QStringLiteral("online"));
        const Connector http = httpConnector();
        const MCPConnectionDraft remote(&http, QStringLiteral("online"));

        // Untouched arguments are sent from the saved list, so the empty argument and the one with
        // a line break survive. The blank at the end of the credential is kept as well.
        QTest::newRow("saved arguments go back as saved")
            << local << QString("s3cret ")
            << written(
                   R"({"connectorId":"mcp-1","name":"Files","authType":"bearerToken",)"
                   R"("displayCategory":null,"credential":"s3cret ",)"
                   R"("connection":{"transport":"stdio","command":"/usr/local/bin/files-server",)"
                   R"("args":["--verbose","","two\nlines"],)"
                   R"("cwd":"/srv/files","token_env":"FILES_TOKEN"}})");

        MCPConnectionDraft edited = local;
        // The added line makes the text differ from the saved arguments, so now the text is split.
        // Its five lines give four arguments: the empty line is dropped, "two" and "lines" come
        // apart, and the new line keeps its blanks.
        edited.arguments += QStringLiteral("\n  spaced\u00a0arg ");
        edited.command = QStringLiteral(" /opt/tool ");
        edited.directory = QStringLiteral(" /srv ");
        // With a bearer token an empty variable name is still sent, as "token_env":"". In the rows
        // below with other authentication over stdio, the key is left out.
        edited.tokenEnvironment = QString();
        // The name is trimmed, including the no-break space and the line break, and goes out as
        // "Files". Command and directory above keep their blanks.
        edited.name = QStringLiteral("\u00a0 Files\n");
        QTest::newRow("edited arguments split at every line, kept untrimmed")
            << edited << QString()
            << written(R"({"connectorId":"mcp-1","name":"Files","authType":"bearerToken",)"
                       R"("displayCategory":null,"connection":{"transport":"stdio",)"
                       R"("command":" /opt/tool ",)"
                       R"("args":["--verbose","two","lines","  spaced\u00a0arg "],"cwd":" /srv ",)"
                       R"("token_env":""}})");

        MCPConnectionDraft plain = local;
        // The draft still holds the saved variable name and a token is typed, but without bearer
        // authentication neither is sent.
        plain.authType = QStringLiteral("none");
        plain.directory.clear();
        // Clearing the text counts as an edit, so the request holds an empty list although
        // committedArguments still has three entries. An empty directory drops the "cwd" key,
        // whereas an empty command is sent as an empty string.
        plain.arguments.clear();
        plain.command.clear();
        QTest::newRow("stdio without a token: no token_env, no cwd, empty command and args")
            << plain << QString("typed")
            << written(R"({"connectorId":"mcp-1","name":"Files","authType":"none",)"
                       R"("displayCategory":null,"connection":{"transport":"stdio","command":"",)"
                       R"("args":[]}})");

        // Differs from the row above only in the authentication type, which shows that the typed
        // token is withheld for OAuth as well.
        MCPConnectionDraft oauthOverStdio = plain;
        oauthOverStdio.authType = QStringLiteral("oauth2");
        QTest::newRow("oauth2 never sends the token")
            << oauthOverStdio << QString("typed")
            << written(R"({"connectorId":"mcp-1","name":"Files","authType":"oauth2",)"
                       R"("displayCategory":null,"connection":{"transport":"stdio","command":"",)"
                       R"("args":[]}})");

        // The draft comes from connector "mcp-2", yet the expected id is "mcp-1": the id is the
        // argument given to parameters(), not something the draft remembers.
        QTest::newRow("http with registration settings")
            << remote << QString("typed")
            << written(R"({"connectorId":"mcp-1","name":"Tracker","authType":"oauth2",)"
                       R"("displayCategory":"localApps","connection":{"transport":"http",)"
                       R"("url":"https:\/\/tracker.example.com/mcp","allow_private_http":true,)"
                       R"("oauth_client_id":"client-7",)"
                       R"("oauth_redirect_uri":"http:\/\/127.0.0.1:8123/callback"}})");

        MCPConnectionDraft blanks = remote;
        blanks.authType = QStringLiteral("bearerToken");
        // A client ID of nothing but blanks is trimmed and sent as an empty string. One that is
        // empty from the start is left out, as the last row shows.
        blanks.clientID = QStringLiteral("  \n");
        blanks.redirectURI = QStringLiteral(" http://localhost/cb ");
        // The address loses the blanks around it, tab and no-break space included, while the
        // redirect address above is sent with its blanks.
        blanks.url = QStringLiteral("\t https://tracker.example.com/mcp \u00a0");
        blanks.allowPrivateHTTP = false;
        // A command left in the draft must not reach a request over HTTP, and the expected JSON
        // has no such key.
        blanks.command = QStringLiteral("/hidden/in/stdio/group");
        blanks.displayCategory = QStringLiteral("folders");
        QTest::newRow("client ID of blanks sent as empty, bearer over http, no token")
            << blanks << QString()
            << written(R"({"connectorId":"mcp-1","name":"Tracker","authType":"bearerToken",)"
                       R"("displayCategory":"folders","connection":{"transport":"http",)"
                       R"("url":"https:\/\/tracker.example.com/mcp","allow_private_http":false,)"
                       R"("oauth_client_id":"","oauth_redirect_uri":" http:\/\/localhost/cb "}})");

        MCPConnectionDraft bare = remote;
        // Empty registration fields leave out their keys entirely. The variable name set below is
        // dropped too, since HTTP has no use for it, while the typed token is sent untrimmed
        // because the type is bearer.
        bare.clientID.clear();
        bare.redirectURI.clear();
        bare.authType = QStringLiteral("bearerToken");
        bare.tokenEnvironment = QStringLiteral("NOT_FOR_HTTP");
        QTest::newRow("http bearer token with a typed token")
            << bare << QString(" tok ")
            << written(R"({"connectorId":"mcp-1","name":"Tracker","authType":"bearerToken",)"
                       R"("displayCategory":"localApps","credential":" tok ","connection":{)"
                       R"("transport":"http","url":"https:\/\/tracker.example.com/mcp",)"
                       R"("allow_private_http":true}})");
    }

    void parameters()
    {
        QFETCH(MCPConnectionDraft, draft);
        QFETCH(QString, credential);
        QFETCH(QString, expected);
        QCOMPARE(written(draft.parameters(QStringLiteral("mcp-1"), credential)), expected);
    }

    // Whether the arguments were edited is decided by comparing the text with the saved list, not
    // by a flag. Adding "x" gives the lines "--verbose", "two" and "linesx" with the empty one
    // dropped; removing it brings the three saved arguments back.
    void argumentsAreSentBackOnlyWhileUntouched()
    {
        const Connector stdio = stdioConnector();
        MCPConnectionDraft draft(&stdio, QStringLiteral("online"));
        QCOMPARE(draft.argumentList(), QStringList({"--verbose", "", "two\nlines"}));
        // An edit that ends where it started is no edit.
        draft.arguments += QLatin1Char('x');
        QCOMPARE(draft.argumentList(), QStringList({"--verbose", "two", "linesx"}));
        draft.arguments.chop(1);
        QCOMPARE(draft.argumentList(), QStringList({"--verbose", "", "two\nlines"}));
    }

    // The steps form one sequence, each building on the state the editor was left in by the one
    // before, so their order matters.
    void observeAndCanSave()
    {
        const Connector stdio = stdioConnector();
        const MCPConnectionDraft first(&stdio, QStringLiteral("online"));
        MCPConnectionDraft second = first;
        second.name = QStringLiteral("Files 2");
        MCPConnectionDraft third = first;
        third.url = QStringLiteral("changed elsewhere");

        // Never adopted: no save.
        MCPConnectionEditor editor(MCPConnectionDraft(nullptr, QStringLiteral("online")));
        QVERIFY(!editor.canSave(first));

        editor.observe(first);
        QCOMPARE(editor.draft, first);
        QCOMPARE(editor.loaded, std::optional(first));
        // Saving is allowed only against the state that was loaded. With another saved state, as
        // in the next check, the form is out of date and saving would overwrite a change it has
        // not taken in.
        QVERIFY(editor.canSave(first));
        QVERIFY(!editor.canSave(second));

        // In step: a newer saved state replaces the draft.
        editor.observe(second);
        QCOMPARE(editor.draft, second);
        QVERIFY(!editor.hasConflict);

        // The same saved state again changes nothing, edits included.
        editor.draft.name = QStringLiteral("Mine");
        // The saved state equals loaded, so the edited name raises no conflict and can still be
        // saved.
        editor.observe(second);
        QVERIFY(!editor.hasConflict);
        QVERIFY(editor.canSave(second));

        // A change elsewhere over an edit: conflict, edits kept, no save, never cleared by
        // observing.
        editor.observe(third);
        QVERIFY(editor.hasConflict);
        QCOMPARE(editor.draft.name, QString("Mine"));
        // The loaded state stays at the one the edits were based on. The next check passes exactly
        // that state and is still refused, so the conflict alone blocks saving.
        QCOMPARE(editor.loaded, std::optional(second));
        QVERIFY(!editor.canSave(second));
        // Draft and loaded agree again, which earlier was enough to adopt a newer state. With a
        // conflict pending it is not.
        editor.draft = second;
        editor.observe(first);
        QVERIFY(editor.hasConflict);

        // Discarding (clearing what was loaded) adopts the next saved state.
        editor.loaded.reset();
        // With nothing loaded, even a typed token does not hold up adoption, and the token is
        // cleared along with the old draft.
        editor.credential = QStringLiteral("typed");
        editor.observe(third);
        QVERIFY(!editor.hasConflict);
        QCOMPARE(editor.draft, third);
        QCOMPARE(editor.credential, QString());
    }

    // The token is kept outside the draft, so the draft still equals what was loaded. It has to
    // count as an edit all the same, because adopting the new state clears the credential and the
    // typed text would be lost.
    void aTypedTokenAloneTurnsARefreshIntoAConflict()
    {
        const Connector stdio = stdioConnector();
        const MCPConnectionDraft saved(&stdio, QStringLiteral("online"));
        MCPConnectionDraft changed = saved;
        changed.directory = QStringLiteral("/elsewhere");
        MCPConnectionEditor editor(saved);
        editor.observe(saved);
        editor.credential = QStringLiteral("typed");
        editor.observe(changed);
        QVERIFY(editor.hasConflict);
        QCOMPARE(editor.credential, QString("typed"));
        QCOMPARE(editor.draft, saved);
    }

    // In these rows "read" and "write" are supported tools, while "tasks" is not because it
    // requires task support. Names are listed alphabetically, the order in which the set yields
    // them.
    void selectionFromConnector_data()
    {
        QTest::addColumn<bool>("withConnector");
        QTest::addColumn<QList<QString>>("reviewed");
        QTest::addColumn<bool>("savedSelection");
        QTest::addColumn<QString>("savedMode");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QList<QString>>("names");

        QTest::newRow("no connector")
            << false << QList<QString>{} << false << QString() << "selected" << QList<QString>{};
        // With no saved selection and no current approval there is nothing to go by, so the
        // supported tools are all preselected. The outdated approval of "read" does not change
        // that.
        QTest::newRow("never reviewed, nothing saved: every supported tool")
            << true << QList<QString>{} << false << QString() << "selected"
            << QList<QString>{"read", "write"};
        // Once a selection has been saved, an empty one is an answer in its own right and must not
        // be filled up with every supported tool.
        QTest::newRow("saved selection, nothing reviewed: none")
            << true << QList<QString>{} << true << QString() << "selected" << QList<QString>{};
        QTest::newRow("saved selection, mode all kept") << true << QList<QString>{} << true << "all"
                                                        << "all" << QList<QString>{};
        // One valid review is enough to end the preselection: "read" is left out because its
        // approval is outdated, and "tasks" stays out although it was reviewed.
        QTest::newRow("reviewed tools only, unsupported left out")
            << true << QList<QString>{"write", "tasks"} << false << QString() << "selected"
            << QList<QString>{"write"};
    }

    void selectionFromConnector()
    {
        QFETCH(bool, withConnector);
        QFETCH(QList<QString>, reviewed);
        QFETCH(bool, savedSelection);
        QFETCH(QString, savedMode);
        QFETCH(QString, mode);
        QFETCH(QList<QString>, names);

        std::vector<MCPCatalogTool> tools;
        for (const char* name : {"read", "write", "tasks"}) {
            std::optional<std::string> approved;
            if (reviewed.contains(QString::fromLatin1(name))) {
                approved = std::string("fp-") + name;
            } else if (QLatin1String(name) == QLatin1String("read")) {
                // Approved once, changed since: not reviewed.
                approved = "fp-old";
            }
            tools.push_back(
                tool(name, approved,
                     QLatin1String(name) == QLatin1String("tasks") ? "required" : "optional"));
        }
        // An empty mode column stands for no saved mode, which the draft turns into "selected".
        const Connector connector =
            catalogue(tools, savedSelection ? std::optional<std::string>("sel-1") : std::nullopt,
                      savedMode.isEmpty() ? std::nullopt
                                          : std::optional<std::string>(savedMode.toStdString()));
        const MCPToolSelectionDraft draft(withConnector ? &connector : nullptr);
        QCOMPARE(draft.accessMode, mode);
        QCOMPARE(QList<QString>(draft.names.begin(), draft.names.end()), names);
    }

    // Runs as one sequence on a single editor and connector. The numbered review fingerprints tell
    // the editor when to look at the connector again, and each step depends on the one before.
    void toolEditorObserve()
    {
        Connector connector = catalogue({tool("read", std::nullopt), tool("write", std::nullopt)});
        MCPToolSelectionEditor editor{MCPToolSelectionDraft()};

        // A missing connector has no fingerprint, like a fresh editor: nothing happens.
        editor.observe(nullptr);
        QVERIFY(!editor.loaded);

        editor.observe(&connector);
        QCOMPARE(editor.draft, selection("selected", {"read", "write"}));
        QCOMPARE(editor.loaded, std::optional(editor.draft));
        QCOMPARE(editor.fingerprint, std::optional<QString>("review-1"));

        // Unchanged fingerprint: even a different catalogue is not looked at.
        connector.mcp->tools.pop_back();
        // The catalogue has lost "write", but the fingerprint is still "review-1", so the draft
        // keeps both names.
        editor.observe(&connector);
        QCOMPARE(editor.draft.names.size(), std::size_t(2));

        // New fingerprint over an untouched selection: adopted.
        connector.mcpReviewFingerprint = "review-2";
        // The missing tool is noticed only now, and the draft shrinks to "read".
        editor.observe(&connector);
        QCOMPARE(editor.draft, selection("selected", {"read"}));
        QCOMPARE(editor.fingerprint, std::optional<QString>("review-2"));

        // New fingerprint over unsaved choices: conflict, choices and fingerprint kept.
        editor.draft.accessMode = QStringLiteral("all");
        connector.mcpReviewFingerprint = "review-3";
        editor.observe(&connector);
        QVERIFY(editor.hasConflict);
        QCOMPARE(editor.draft.accessMode, QString("all"));
        // Keeping the old fingerprint matches keeping the old choices: both still describe the
        // review the user was working from.
        QCOMPARE(editor.fingerprint, std::optional<QString>("review-2"));

        // A conflict stays even once the choices match again.
        editor.draft = *editor.loaded;
        connector.mcpReviewFingerprint = "review-4";
        editor.observe(&connector);
        QVERIFY(editor.hasConflict);

        // Discarding adopts; the connector going away then empties the selection.
        editor.loaded.reset();
        // The fingerprint is cleared together with loaded, because observe() skips a connector
        // whose fingerprint it already holds. Without this, discarding would have no effect if the
        // connector had not changed in the meantime.
        editor.fingerprint.reset();
        editor.observe(&connector);
        QVERIFY(!editor.hasConflict);
        QCOMPARE(editor.fingerprint, std::optional<QString>("review-4"));
        // No connector means no fingerprint, which now differs from the held "review-4" and counts
        // as a change. The draft is untouched, so the empty selection is adopted without a
        // conflict.
        editor.observe(nullptr);
        QCOMPARE(editor.draft, MCPToolSelectionDraft());
        QCOMPARE(editor.fingerprint, std::nullopt);
    }
};

// Registered as a suite without a GUI, since drafts and editors are plain values and no case here
// creates a widget.
QUORVEL_QTEST_GUILESS_SUITE(TestMCPConnectionDraft)
#include "test_mcp_connection_draft.moc"
