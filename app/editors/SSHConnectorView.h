#pragma once

// The connectors page's card of a saved SSH connector: what the connection is (account, server,
// port, host-key fingerprint, login method, the two execution limits), what an agent can do with
// the account, "Edit connection…" (the SSH connection editor sheet), and the credential: a private
// key with its passphrase, typed, pasted or imported from a file, or, for password login, the
// embedded SSHPasswordEntryView. The frame is the shared connector card.
//
// The page keeps the card by connector id and hands it every new value of the connector
// (setConnector). The key draft, the password draft, `saving` and the captured revisions stay;
// the warnings and enabled states follow the new `updatedAt`. A draft is bound to the revision
// shown when its first character was typed, or, for an imported key, when "Import private key…"
// was pressed; against any other revision the card warns and refuses to save until the owner
// re-targets it. Key and passphrase are sent exactly as entered (the passphrase even when empty).
// A successful save empties the draft only when it still holds exactly what was sent; removal
// sends the revision shown when "Remove key…" was pressed and empties the draft on success.
//
// The key file is chosen in the non-blocking file dialog of the context and read with
// SSHKeyDraft::readKeyFile on a worker thread; the result is applied only while the card lives.
//
// Threads: main thread only. The context's model and file dialogs outlive the card; operations
// started here end even when the card is gone, and write to it only while it lives.

#include <optional>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/editors/CredentialDrafts.h"
#include "app/ui/PageContext.h"
#include "core_client/records/ConnectorRecords.h"

class QDialog;
class QLabel;
class QLineEdit;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace quorvel::app::connectors {
class ConnectorBox;
struct ConnectorBoxValues;
} // namespace quorvel::app::connectors

namespace quorvel::app::ui {
class WrappingText;
} // namespace quorvel::app::ui

namespace quorvel::app::editors {

class SSHPasswordEntryView;

class SSHConnectorView final : public QWidget
{
public:
    SSHConnectorView(const ui::PageContext& context, core_client::Connector connector,
                     QWidget* parent = nullptr);
    ~SSHConnectorView() override;

    void setConnector(core_client::Connector connector);
    const core_client::Connector& connector() const { return m_connector; }

    const SSHKeyDraft& draft() const { return m_draft; }
    const SSHPasswordDraft& passwordDraft() const { return m_passwordDraft; }
    bool isSaving() const { return m_saving; }
    // From the import click until the chosen file has been read (or the dialog cancelled).
    bool isImporting() const { return m_importing; }
    const std::optional<QString>& importRevision() const { return m_importRevision; }
    const std::optional<QString>& importError() const { return m_importError; }
    const std::optional<QString>& removalRevision() const { return m_removalRevision; }
    connectors::ConnectorBox* box() const { return m_box; }
    // The password entry while the connector logs in with a password; null otherwise.
    SSHPasswordEntryView* passwordEntry() const { return m_passwordEntry; }
    // The connection editor sheet while it is open.
    QDialog* connectionEditor() const;

    // The buttons' actions.
    void editConnection();
    void importKey();
    void saveKey();
    void confirmRemoval();

protected:
    void changeEvent(QEvent* event) override;

private:
    connectors::ConnectorBoxValues boxValues() const;
    QWidget* makeContent();
    QWidget* makeKeyEntry();
    void render();
    void renderCredentialEntry();
    void readImportedKey(const QString& path);
    void removeKey();

    ui::PageContext m_context;
    core_client::Connector m_connector;
    SSHKeyDraft m_draft;
    SSHPasswordDraft m_passwordDraft;
    bool m_saving = false;
    bool m_importing = false;
    std::optional<QString> m_importRevision;
    std::optional<QString> m_importError;
    std::optional<QString> m_removalRevision;
    QPointer<QDialog> m_connectionEditor;
    QPointer<QMessageBox> m_confirmation;

    connectors::ConnectorBox* m_box = nullptr;
    QWidget* m_content = nullptr;
    QLabel* m_account = nullptr;
    ui::WrappingText* m_fingerprint = nullptr;
    QLabel* m_authentication = nullptr;
    QLabel* m_timeoutBadge = nullptr;
    QLabel* m_outputBadge = nullptr;
    QVBoxLayout* m_credentialSlot = nullptr;
    SSHPasswordEntryView* m_passwordEntry = nullptr;
    QWidget* m_keyEntry = nullptr;
    QLineEdit* m_key = nullptr;
    QLineEdit* m_passphrase = nullptr;
    QLabel* m_importErrorLine = nullptr;
    QWidget* m_stale = nullptr;
    QPushButton* m_retarget = nullptr;
    QPushButton* m_import = nullptr;
    QPushButton* m_saveKey = nullptr;
    QPushButton* m_removeKey = nullptr;
    QProgressBar* m_progress = nullptr;
};

} // namespace quorvel::app::editors
