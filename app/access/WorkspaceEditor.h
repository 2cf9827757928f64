#pragma once

// The sheet that creates a workspace (no workspace given) or edits one. The form is loaded once,
// when the sheet is made, and never follows the state afterwards. A folder id that names no folder
// of the state stays in the form (the picker shows no choice) and is sent back unless another is
// picked. Texts go as typed; labels load joined by ", " and save as the comma-separated values.
// The sheet closes only when the operation reports success; otherwise it stays open with the
// input kept. Escape, the close button and Cancel over edited fields ask before it closes.
//
// Threads: main thread only. The model outlives the sheet.

#include <optional>

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "core_client/records/AccessRecords.h"

class QComboBox;
class QDialogButtonBox;
class QLineEdit;
class QPushButton;

namespace quorvel::app {
class AppModel;
} // namespace quorvel::app

namespace quorvel::app::ui {
class InputHold;
} // namespace quorvel::app::ui

namespace quorvel::app::access {

class WorkspaceEditor final : public QDialog
{
public:
    WorkspaceEditor(AppModel* model, std::optional<core_client::Workspace> workspace,
                    QWidget* parent = nullptr);

    bool isCreating() const { return !m_workspace.has_value(); }
    // The folder the form holds: "" for none.
    const QString& rootID() const { return m_rootID; }

    QLineEdit* titleField() const { return m_title; }
    QLineEdit* descriptionField() const { return m_description; }
    QLineEdit* localPathField() const { return m_localPath; }
    QLineEdit* repositoryURLField() const { return m_repositoryURL; }
    QLineEdit* repositoryFullNameField() const { return m_repositoryFullName; }
    QLineEdit* labelsField() const { return m_labels; }
    QComboBox* folderPicker() const { return m_folder; }
    QPushButton* primaryButton() const { return m_primary; }
    QPushButton* cancelButton() const { return m_cancel; }

    // The primary button's work: create or save, closing on success.
    void submit();

    // From the primary's press to the end of its save: the sheet takes no input and no close.
    bool isSaving() const;

    // Whether the fields differ from what the sheet loaded.
    bool hasEdits() const { return fieldValues() != m_loaded; }

private:
    void updatePrimary();
    QStringList fieldValues() const;

    QPointer<AppModel> m_model;
    std::optional<core_client::Workspace> m_workspace;
    QString m_rootID;
    QStringList m_loaded;
    QLineEdit* m_title;
    QLineEdit* m_description;
    QLineEdit* m_localPath;
    QLineEdit* m_repositoryURL;
    QLineEdit* m_repositoryFullName;
    QLineEdit* m_labels;
    QComboBox* m_folder;
    QDialogButtonBox* m_buttons;
    QPushButton* m_primary;
    QPushButton* m_cancel;
    ui::InputHold* m_hold = nullptr;
};

} // namespace quorvel::app::access
