#pragma once

// The credential entry of an SSH connector that logs in with a password: the masked password
// field, its notices, "Save password" and "Remove password…". The SSH connector card embeds it
// in place of its key entry and owns the draft, so the typed password outlives the entry (the
// card shows a new entry whenever the connector switches back to password login, and that
// entry's own state starts afresh) and every new value of the connector.
//
// The password is sent exactly as typed, bound to the revision shown when its first character
// was typed; a password over 4,096 UTF-8 bytes, or one bound to another revision than the one
// shown, cannot be sent. A successful save empties the draft only when it still holds exactly
// what was sent; a successful removal empties it whatever it holds.
//
// Threads: main thread only. The draft (the card's) and the context's model outlive the entry;
// operations started here end even when the entry is gone, and write to it only while it lives.

#include <optional>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/editors/CredentialDrafts.h"
#include "app/ui/PageContext.h"
#include "core_client/records/ConnectorRecords.h"

class QLabel;
class QLineEdit;
class QMessageBox;
class QProgressBar;
class QPushButton;

namespace quorvel::app::editors {

class SSHPasswordEntryView final : public QWidget
{
public:
    SSHPasswordEntryView(const ui::PageContext& context, core_client::Connector connector,
                         SSHPasswordDraft& draft, QWidget* parent = nullptr);
    ~SSHPasswordEntryView() override;

    void setConnector(core_client::Connector connector);

    const SSHPasswordDraft& draft() const { return m_draft; }
    bool isSaving() const { return m_saving; }
    const std::optional<QString>& removalRevision() const { return m_removalRevision; }

    // The buttons' actions.
    void save();
    void confirmRemoval();

private:
    void render();
    void remove();

    ui::PageContext m_context;
    core_client::Connector m_connector;
    SSHPasswordDraft& m_draft;
    bool m_saving = false;
    std::optional<QString> m_removalRevision;
    QPointer<QMessageBox> m_confirmation;

    QWidget* m_stack = nullptr;
    QLineEdit* m_password = nullptr;
    QLabel* m_sizeNotice = nullptr;
    QWidget* m_stale = nullptr;
    QPushButton* m_retarget = nullptr;
    QPushButton* m_save = nullptr;
    QPushButton* m_remove = nullptr;
    QProgressBar* m_progress = nullptr;
};

} // namespace quorvel::app::editors
