#pragma once

// The state behind the "New MCP connection" sheet: the draft of one new MCP server connection
// and its typed token, saved for one agent profile in two requests, the connector
// ("connector.configureMcp") and then the profile's grant ("profile.grantConnector"), each its
// own turn of the app's operation lock.
//
// Either request may fail after the core has acted (a time-out, a broken connection), so any
// failure but the core's refusal of a malformed connector request (which it makes before
// writing anything, and which leaves the draft editable) leaves the editor needing a reconcile:
// saving is refused until reconcile() has read the core's state (never installed) and settled from
// what the core holds whether the connector exists as submitted, exists without its credential, or
// does not exist at all. Requests go only through AppModel::perform and AppModel::refresh; failure
// texts are the error's localized description (a core error's message, without its code).
//
// States by flags: Editing (none set), Connector saved (`connectionSaved`), Needs reconcile
// (`needsReconcile`), Credential pending (`completingCredentialSetup`).
//
// Threads: main thread only. The model outlives the editor; a running save or reconcile stops
// touching the editor when it goes.

#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>

#include "app/editors/MCPConnectionDraft.h"

namespace QCoro {
template <typename T> class Task;
} // namespace QCoro

namespace quorvel::app {
class AppModel;
} // namespace quorvel::app

namespace quorvel::app::editors {

class NewMCPConnectionEditor final : public QObject
{
    Q_OBJECT

public:
    // `category` ("online", "folders" or "localApps") only seeds the draft.
    NewMCPConnectionEditor(AppModel* model, QString connectorID, const QString& category,
                           QString profileID, QObject* parent = nullptr);
    ~NewMCPConnectionEditor() override;

    AppModel* model() const;
    const QString& connectorID() const { return m_connectorID; }
    const QString& profileID() const { return m_profileID; }

    const MCPConnectionDraft& draft() const { return m_draft; }
    // The owner's edits. A change of the transport to "stdio" while the draft asks for OAuth
    // sign-in (which a local program cannot do) sets the authentication to "none".
    void setDraft(MCPConnectionDraft draft);
    const QString& credential() const { return m_credential; }
    void setCredential(QString credential);

    bool busy() const { return m_busy; }
    const std::optional<QString>& error() const { return m_error; }
    bool needsReconcile() const { return m_needsReconcile; }
    bool connectionSaved() const { return m_connectionSaved; }
    bool completingCredentialSetup() const { return m_completingCredentialSetup; }

    // A name, and a URL (transport "http") or a command (otherwise), not blank.
    bool valid() const;

    // True only when the connector exists and the grant succeeded; false at once, sending
    // nothing, while busy, while a reconcile is needed or for an invalid draft.
    QCoro::Task<bool> save();
    // Reads the core's state and settles the flags; returns at once while busy.
    QCoro::Task<void> reconcile();

signals:
    // Any of the published values changed.
    void changed();
    // The editor itself changed the draft or the token (not the owner's typing): the form
    // shows the new values.
    void valuesReplaced();

private:
    void settle(bool busy);

    QPointer<AppModel> m_model;
    QString m_connectorID;
    QString m_profileID;
    MCPConnectionDraft m_draft;
    QString m_credential;
    bool m_busy = false;
    std::optional<QString> m_error;
    bool m_needsReconcile = false;
    bool m_connectionSaved = false;
    bool m_completingCredentialSetup = false;
    std::optional<MCPConnectionDraft> m_submitted;
    bool m_submittedCredential = false;
};

} // namespace quorvel::app::editors
