/*
 * Turns a saved connector into values the owner can edit, and a connection draft back into the
 * parameters of a configure request. `argumentList()` feeds both those parameters and the reset
 * notice, so the notice compares the very arguments a save would send. Both editors keep a draft
 * beside the copy last adopted: `observe()` replaces the two together while they match, and raises
 * a conflict once they differ. A raised conflict outlasts later calls of `observe()`, so whoever
 * holds the editor has to end it.
 */
#include "app/editors/MCPConnectionDraft.h"
#include "app/ui/OutsideText.h"

#include <string>
#include <vector>

#include "core_client/records/AccessRecords.h"
#include "core_client/records/ConnectorRecords.h"
#include "core_client/records/CoreState.h"
#include "foundation/Text.h"

namespace quorvel::app::editors {

namespace {

using core_client::JSONValue;

const QString mcpAutomatic = QStringLiteral("automatic");
const QString mcpHTTP = QStringLiteral("http");
const QString mcpBearerToken = QStringLiteral("bearerToken");
const QChar mcpLineFeed = QLatin1Char('\n');

// An absent value and an empty one both become empty text, so the draft cannot tell them apart.
QString mcpText(const std::optional<std::string>& text)
{
    return text ? QString::fromStdString(*text) : QString();
}

std::string mcpTrimmed(const QString& text)
{
    return foundation::trimWhitespace(text.toStdString());
}

JSONValue mcpUntrimmed(const QString& text)
{
    return JSONValue(text.toStdString());
}

} // namespace

MCPConnectionDraft::MCPConnectionDraft(const core_client::Connector* connector,
                                       const QString& initialCategory)
{
    if (!connector || !connector->mcp) {
        displayCategory = initialCategory;
        // A category the picker cannot show ("folders") stays as it came.
        if (initialCategory == QLatin1String("online") ||
            initialCategory == QLatin1String("localApps")) {
            // Set for these two only: with any other category the seed stays empty and
            // `followTransport()` leaves the category alone.
            seededCategory = initialCategory;
        }
        transport =
            initialCategory == QLatin1String("localApps") ? QStringLiteral("stdio") : mcpHTTP;
        authType = QStringLiteral("none");
        return;
    }
    const core_client::MCPConnection& connection = connector->mcp->connection;
    // Undone by `parameters()`, which sends "automatic" as null, so an unset category survives a
    // load and a save.
    displayCategory = connector->displayCategory
                          ? QString::fromStdString(*connector->displayCategory)
                          : mcpAutomatic;
    name = QString::fromStdString(connector->name);
    transport = QString::fromStdString(connection.transport);
    url = mcpText(connection.url);
    allowPrivateHTTP = connection.allowPrivateHttp.value_or(false);
    command = mcpText(connection.command);
    if (connection.args) {
        for (const std::string& argument : *connection.args) {
            committedArguments.append(QString::fromStdString(argument));
        }
    }
    // Built with the same join that `argumentList()` compares against, so a fresh draft counts as
    // untouched.
    arguments = committedArguments.join(mcpLineFeed);
    directory = mcpText(connection.cwd);
    authType = QString::fromStdString(connector->auth.type);
    tokenEnvironment = mcpText(connection.tokenEnv);
    clientID = mcpText(connection.oauthClientId);
    redirectURI = mcpText(connection.oauthRedirectUri);
}

QStringList MCPConnectionDraft::argumentList() const
{
    // Untouched text sends the saved list back as it was, empty arguments and arguments with
    // line breaks included; once edited, every non-empty line is one argument, spaces kept.
    if (committedArguments.join(mcpLineFeed) == arguments) {
        return committedArguments;
    }
    // Shift+Return in the editor types a line separator, and pasted text may hold either
    // Unicode separator: both show as a new line, so both start a new argument.
    QString lines = arguments;
    lines.replace(QChar::LineSeparator, mcpLineFeed);
    lines.replace(QChar::ParagraphSeparator, mcpLineFeed);
    // With ["-v", "", "a b"] saved, the text is "-v", a blank line and "a b", and untouched it
    // sends all three. Change the last line to "a c" and two are sent, "-v" and "a c"; type the
    // old text back and all three return.
    return lines.split(mcpLineFeed, Qt::SkipEmptyParts);
}

void MCPConnectionDraft::followTransport()
{
    if (seededCategory.isEmpty()) {
        return;
    }
    // Seeded "online", a switch to stdio gives "localApps" and a switch back gives "online".
    // Seeded "localApps", the result is "localApps" either way.
    displayCategory = transport == mcpHTTP ? seededCategory : QStringLiteral("localApps");
}

// The transport decides which connection keys are sent. Text typed for the other transport stays
// in the draft, so switching back shows it again, but it never reaches the request.
JSONValue::Object MCPConnectionDraft::parameters(const QString& connectorID,
                                                 const QString& credential) const
{
    JSONValue::Object connection;
    if (transport == mcpHTTP) {
        connection["transport"] = JSONValue("http");
        connection["url"] = JSONValue(mcpTrimmed(url));
        connection["allow_private_http"] = JSONValue(allowPrivateHTTP);
        // Tested before trimming: a client ID of blanks is sent, as "".
        if (!clientID.isEmpty()) {
            connection["oauth_client_id"] = JSONValue(mcpTrimmed(clientID));
        }
        if (!redirectURI.isEmpty()) {
            connection["oauth_redirect_uri"] = mcpUntrimmed(redirectURI);
        }
    } else {
        connection["transport"] = mcpUntrimmed(transport);
        connection["command"] = mcpUntrimmed(command);
        JSONValue::Array args;
        for (const QString& argument : argumentList()) {
            args.push_back(mcpUntrimmed(argument));
        }
        connection["args"] = JSONValue(std::move(args));
        if (!directory.isEmpty()) {
            connection["cwd"] = mcpUntrimmed(directory);
        }
        if (authType == mcpBearerToken) {
            connection["token_env"] = mcpUntrimmed(tokenEnvironment);
        }
    }

    JSONValue::Object params;
    params["connectorId"] = mcpUntrimmed(connectorID);
    params["name"] = JSONValue(mcpTrimmed(name));
    params["connection"] = JSONValue(std::move(connection));
    params["authType"] = mcpUntrimmed(authType);
    params["displayCategory"] =
        displayCategory == mcpAutomatic ? JSONValue(nullptr) : mcpUntrimmed(displayCategory);
    if (authType == mcpBearerToken && !credential.isEmpty()) {
        params["credential"] = mcpUntrimmed(credential);
    }
    return params;
}

void MCPConnectionEditor::observe(const MCPConnectionDraft& saved)
{
    // Compared with the last adopted copy, not with the draft: news that changes nothing raises no
    // conflict, however much the owner has typed. A conflict raised earlier stays, even if the
    // connector returns to the loaded state.
    if (loaded && *loaded == saved) {
        return;
    }
    // A typed token is an edit too: it must not vanish under a refresh.
    const bool inStep = loaded && draft == *loaded && credential.isEmpty() && !hasConflict;
    if (loaded && !inStep) {
        hasConflict = true;
        return;
    }
    // Reached on the first call, whatever the draft held until then, or while the owner has no
    // edits. Setting both copies to the same value is what makes the next call find them in step.
    draft = saved;
    loaded = saved;
    credential.clear();
    hasConflict = false;
}

// Comparing with `saved` again catches a connector that changed after the last `observe()`, when
// no conflict has been raised yet. Before the first `observe()` there is no loaded copy and the
// answer is no.
bool MCPConnectionEditor::canSave(const MCPConnectionDraft& saved) const
{
    return !hasConflict && loaded && *loaded == saved;
}

std::optional<QString> mcpSaveResetNotice(const core_client::Connector& saved,
                                          const MCPConnectionDraft& draft)
{
    if (!saved.mcp) {
        return std::nullopt;
    }
    const core_client::MCPConnectorConfig& configuration = *saved.mcp;
    const core_client::MCPConnection& connection = configuration.connection;
    const bool httpDraft = draft.transport == mcpHTTP;
    bool sameServer = false;
    if (httpDraft) {
        // The URL is trimmed as `parameters()` trims it, so blanks typed around the saved address
        // are no change of server. The private-network and OAuth settings are not compared.
        sameServer = connection.transport == "http" && connection.url &&
                     *connection.url == mcpTrimmed(draft.url);
    } else {
        std::vector<std::string> arguments;
        for (const QString& argument : draft.argumentList()) {
            arguments.push_back(argument.toStdString());
        }
        // Absent saved arguments equal an empty list and an absent directory equals empty text. An
        // absent saved command matches no draft, not even one with an empty command.
        sameServer = connection.transport == draft.transport.toStdString() &&
                     connection.command == std::optional(draft.command.toStdString()) &&
                     connection.args.value_or(std::vector<std::string>()) == arguments &&
                     connection.cwd.value_or(std::string()) == draft.directory.toStdString();
    }
    if (!sameServer) {
        QString text = httpDraft ? QStringLiteral("Saving this change points the connection at "
                                                  "another server: discover its tools again "
                                                  "before agents can use them.")
                                 : QStringLiteral("Saving this change runs the program "
                                                  "differently: review the local program and "
                                                  "discover its tools again before agents can "
                                                  "use them.");
        // An absent mode counts as "selected". Without a selection fingerprint either, the first
        // sentence stands alone.
        if (configuration.toolAccessMode.value_or("selected") == "all") {
            text += QStringLiteral(" All current and future tools stay allowed.");
        } else if (configuration.selectionFingerprint) {
            text += QStringLiteral(" Tools you enabled stay enabled where their definitions are "
                                   "unchanged; new or changed tools start not enabled.");
        }
        return text;
    }
    // Any sign-in other than a token counts as an empty variable: going from a token in APP_TOKEN
    // to none compares "APP_TOKEN" with "" and gives the notice.
    const std::string tokenEnvironment =
        draft.authType == mcpBearerToken ? draft.tokenEnvironment.toStdString() : std::string();
    if (!httpDraft && connection.tokenEnv.value_or(std::string()) != tokenEnvironment) {
        return QStringLiteral(
            "Saving this change asks you to review the local program again before it runs.");
    }
    return std::nullopt;
}

std::optional<QString> mcpGrantNotice(const core_client::CoreState* state, const QString& profileID)
{
    if (profileID.isEmpty()) {
        return std::nullopt;
    }
    QString name = ui::visibleName(profileID);
    if (state) {
        for (const core_client::AccessProfile& profile : state->accessProfiles) {
            if (QString::fromStdString(profile.id) == profileID) {
                name = ui::visibleName(ui::fromOutsideUtf8(profile.name));
                break;
            }
        }
    }
    return QStringLiteral("Saving also lets the agent profile \u201C") + name +
           QStringLiteral("\u201D use this connection.");
}

MCPToolSelectionDraft::MCPToolSelectionDraft(const core_client::Connector* connector)
{
    if (!connector || !connector->mcp) {
        // No catalogue: nothing to select, and no saved mode to follow.
        return;
    }
    const core_client::MCPConnectorConfig& configuration = *connector->mcp;
    if (configuration.toolAccessMode) {
        accessMode = QString::fromStdString(*configuration.toolAccessMode);
    }
    // The whole catalogue is scanned before anything is selected, because a single reviewed tool
    // turns the preselection off for all others. With three unreviewed tools, one unsupported, and
    // no fingerprint, two names are selected; with one supported tool reviewed, only that one.
    bool anyReviewed = false;
    for (const core_client::MCPCatalogTool& tool : configuration.tools) {
        anyReviewed = anyReviewed || tool.reviewed();
    }
    // A catalogue nobody has chosen from yet starts with every tool an agent could use.
    const bool selectAll = !configuration.selectionFingerprint && !anyReviewed;
    for (const core_client::MCPCatalogTool& tool : configuration.tools) {
        if (tool.definition.isSupported() && (selectAll || tool.reviewed())) {
            names.insert(QString::fromStdString(tool.definition.name));
        }
    }
}

void MCPToolSelectionEditor::observe(const core_client::Connector* connector)
{
    std::optional<QString> incoming;
    if (connector && connector->mcpReviewFingerprint) {
        incoming = QString::fromStdString(*connector->mcpReviewFingerprint);
    }
    // Two empty values count as equal, so without a fingerprint from the start nothing is loaded
    // and the draft stays as constructed.
    if (incoming == fingerprint) {
        return;
    }
    if (loaded && (draft != *loaded || hasConflict)) {
        hasConflict = true;
        return;
    }
    draft = MCPToolSelectionDraft(connector);
    loaded = draft;
    fingerprint = std::move(incoming);
    hasConflict = false;
}

} // namespace quorvel::app::editors
