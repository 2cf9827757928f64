#pragma once

// The sheet that creates an SSH connection or edits a saved one's server settings, and the
// editor state behind it.
//
// Every failed save is treated as possibly carried out: the draft stays, saving stops, and only
// a re-read of the core's state (merged into the draft, the owner's edits kept) lets the owner
// save again. A change of the saved connector made elsewhere while the sheet is open asks for the
// same re-read. Reload and save are not tied to the sheet: they end (and a successful save
// refreshes the app's state) even when the sheet is gone, and write to it only while it lives.
//
// Threads: main thread only. The model outlives the sheet.

#include <memory>
#include <optional>

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>

#include "app/editors/SSHConnectionDraft.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace quorvel::app {
class AppModel;
} // namespace quorvel::app

namespace quorvel::app::ui {
struct PageContext;
} // namespace quorvel::app::ui

namespace quorvel::core_client {
struct Connector;
} // namespace quorvel::core_client

namespace quorvel::app::editors {

struct SSHEditorTasks;

class SSHConnectionEditorModel final : public QObject
{
    Q_OBJECT

public:
    // `saved` is null for a new connection.
    SSHConnectionEditorModel(AppModel* model, QString connectorID, QString initialCategory,
                             const core_client::Connector* saved, SSHConnectionDraft draft,
                             QObject* parent = nullptr);
    ~SSHConnectionEditorModel() override;

    const QString& connectorID() const { return m_connectorID; }
    // Null for a connection the sheet has not seen saved.
    const core_client::Connector* saved() const { return m_saved.get(); }
    const SSHConnectionDraft& draft() const { return m_draft; }
    bool busy() const { return m_busy; }
    bool needsReload() const { return m_needsReload; }
    const std::optional<QString>& error() const { return m_error; }
    const std::optional<QString>& recoveryMessage() const { return m_recoveryMessage; }

    // The owner's edits.
    void setDraft(SSHConnectionDraft draft);

    bool canSave() const;
    // The saved connector holds a credential that saving this draft would remove.
    bool showsIdentityWarning() const;

    void save();
    void reload();

signals:
    void changed();
    // The draft was replaced by the model (a merge or a save), not typed.
    void draftReplaced();
    // A save succeeded and the app's state was refreshed: the sheet closes.
    void finished();

private:
    friend struct SSHEditorTasks;

    void watchSavedRevision();
    std::optional<QString> watchedRevision() const;

    QPointer<AppModel> m_model;
    QString m_connectorID;
    QString m_initialCategory;
    std::unique_ptr<core_client::Connector> m_saved;
    SSHConnectionDraft m_draft;
    bool m_busy = false;
    bool m_needsReload = false;
    std::optional<QString> m_error;
    std::optional<QString> m_recoveryMessage;
    std::optional<QString> m_lastWatched;
};

class SSHConnectionEditorView final : public QDialog
{
public:
    // For a new connection: `saved` null, the id the page chose and its category, and the draft
    // built with no connector. From a connector card: the card's connector, "online" and the
    // draft built from that connector.
    SSHConnectionEditorView(const ui::PageContext& context, QString connectorID,
                            QString initialCategory, const core_client::Connector* saved,
                            SSHConnectionDraft draft, QWidget* parent = nullptr);
    ~SSHConnectionEditorView() override;

    SSHConnectionEditorModel& editor() { return *m_editor; }

    void done(int result) override;

private:
    void render();
    void writeDraftIntoFields();

    QPointer<AppModel> m_model;
    SSHConnectionEditorModel* m_editor;
    QWidget* m_content;
    QLabel* m_title;
    QLineEdit* m_name;
    QLineEdit* m_host;
    QLineEdit* m_user;
    QLineEdit* m_port;
    QComboBox* m_authentication;
    QLabel* m_authenticationHelp;
    QLineEdit* m_fingerprint;
    QLineEdit* m_timeout;
    QLineEdit* m_output;
    QLabel* m_savedNotice;
    QLabel* m_identityWarning;
    QLabel* m_newNotice;
    QLabel* m_error;
    QLabel* m_reloadNotice;
    QPushButton* m_reload;
    QLabel* m_validation;
    QLabel* m_recovery;
    QPushButton* m_cancel;
    QProgressBar* m_progress;
    QPushButton* m_save;
};

} // namespace quorvel::app::editors
