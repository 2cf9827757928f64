#pragma once

// What the owner edits on an MCP connection, as plain values: the connection settings
// (`MCPConnectionDraft`) and the tool selection (`MCPToolSelectionDraft`), each beside an editor
// value that remembers what was last loaded from the core and decides whether a refreshed
// connector may replace the owner's draft or must raise a conflict instead.
//
// No I/O, no widgets, no references: the card and the new-connection sheet copy them by value
// and change them in place. Texts are held exactly as typed; trimming happens only when the
// request is built, and only for the keys that are sent trimmed. Nothing here checks that a name,
// URL or command was entered: the editors that submit a draft decide which drafts they send.
//
// Threads: main thread only (they are values; whoever owns one uses it there).

#include <optional>
#include <set>

#include <QString>
#include <QStringList>

#include "core_client/JSONValue.h"

namespace quorvel::core_client {
struct Connector;
struct CoreState;
} // namespace quorvel::core_client

namespace quorvel::app::editors {

struct MCPConnectionDraft
{
    QString displayCategory; // "automatic" (sent as null), "online" or "localApps"; kept as is
    QString name;
    QString transport; // "http"; any other value is a local program over stdio
    QString url;       // HTTP only
    bool allowPrivateHTTP = false;
    QString command;                // stdio only
    QString arguments;              // one argument per line, lines separated by LF
    QStringList committedArguments; // the list as saved, sent back while `arguments` matches it
    QString directory;              // stdio only; empty: not specified
    QString authType;               // "none", "bearerToken" or "oauth2"
    QString tokenEnvironment;       // stdio with a bearer token
    QString clientID;               // HTTP; empty for dynamic client registration
    QString redirectURI;            // HTTP; empty for dynamic client registration
    // A new draft's page category ("online" or "localApps"), while the owner has not picked
    // "Show under" (empty otherwise): the category then follows the transport.
    QString seededCategory;

    // The saved connection of an MCP connector; the draft of a new connection (seeded with the
    // connectors page's category: "online", "folders" or "localApps") when `connector` is null or
    // carries no MCP configuration.
    MCPConnectionDraft(const core_client::Connector* connector, const QString& initialCategory);

    // The parameters of "connector.configureMcp". `credential` is sent, untrimmed, only with a
    // bearer token and only when not empty: an empty one keeps the stored token.
    core_client::JSONValue::Object parameters(const QString& connectorID,
                                              const QString& credential) const;

    // After the transport changed: a local program over stdio is shown under "Local apps" and
    // an HTTP server back under the page's category, unless the owner picked "Show under".
    void followTransport();

    // The argument list the parameters carry.
    QStringList argumentList() const;

    friend bool operator==(const MCPConnectionDraft&, const MCPConnectionDraft&) = default;
};

struct MCPConnectionEditor
{
    MCPConnectionDraft draft;
    QString credential; // typed only, never filled from the core
    std::optional<MCPConnectionDraft> loaded;
    bool hasConflict = false;

    explicit MCPConnectionEditor(MCPConnectionDraft first) : draft(std::move(first)) {}

    // Called with the draft of the connector as now saved, whenever it changes: adopted while the
    // owner has nothing unsaved (typed token included), otherwise a conflict that keeps the edits.
    void observe(const MCPConnectionDraft& saved);
    // Asked right before a save, with the draft of the connector as saved now.
    bool canSave(const MCPConnectionDraft& saved) const;
};

// What saving `draft` over the connection as `saved` now holds will reset, in the owner's words:
// another program or server stops every tool until it is approved (a local program) and its tools
// are discovered again; a changed token variable only asks for the program's approval again.
// Nothing for a save that resets nothing, or a connector with no saved MCP connection.
std::optional<QString> mcpSaveResetNotice(const core_client::Connector& saved,
                                          const MCPConnectionDraft& draft);

// What a save does beyond the connection itself: it lets the agent profile `profileID` (named as
// `state` names it, else by its id) use the connection. Nothing without a profile.
std::optional<QString> mcpGrantNotice(const core_client::CoreState* state,
                                      const QString& profileID);

struct MCPToolSelectionDraft
{
    QString accessMode = QStringLiteral("selected"); // "selected" or "all"
    std::set<QString> names;

    MCPToolSelectionDraft() = default;
    // The selection the connector's saved state implies; empty for a null connector.
    explicit MCPToolSelectionDraft(const core_client::Connector* connector);

    friend bool operator==(const MCPToolSelectionDraft&, const MCPToolSelectionDraft&) = default;
};

struct MCPToolSelectionEditor
{
    MCPToolSelectionDraft draft;
    std::optional<MCPToolSelectionDraft> loaded;
    std::optional<QString> fingerprint; // the connector's review fingerprint at the last adoption
    bool hasConflict = false;

    explicit MCPToolSelectionEditor(MCPToolSelectionDraft first) : draft(std::move(first)) {}

    // Called with the current connector whenever its review fingerprint changes, and after a
    // selection was saved.
    void observe(const core_client::Connector* connector);
};

} // namespace quorvel::app::editors
