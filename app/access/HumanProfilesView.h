#pragma once

// The human profiles page: the people and devices that reach the core through the mobile API.
// It picks a profile, creates one, edits the chosen profile's name, role and visible workspaces,
// and issues and revokes its mobile credentials.
//
// The name and role fields are a draft: they are filled from the stored profile only when the
// page is built, when another profile is picked, on "Cancel" and after a create, never when a
// state is installed. A role the picker does not know stays in the draft and is sent back as it
// was. The workspace switches show the stored profile; a flip the installed state does not show
// yet is remembered and applied to every later list the page sends, so two quick flips both land.
//
// Threads: main thread only. The model outlives the page; tasks the page starts hold it through a
// QPointer, and their continuations run only while the page lives.

#include <cstdint>
#include <map>
#include <optional>

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "app/ui/PageContext.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quorvel::core_client {
struct HumanProfile;
} // namespace quorvel::core_client

namespace quorvel::app::ui {
class ContentCard;
class InputHold;
class KeyedCardList;
} // namespace quorvel::app::ui

namespace quorvel::app::access {

// The list Save sends: a stored admin saved as anything else starts with no visible workspaces;
// otherwise the stored list, unchanged (none without a stored profile).
QStringList humanProfileSaveWorkspaces(const core_client::HumanProfile* stored,
                                       const QString& formRole);

class HumanProfilesView final : public QWidget
{
public:
    explicit HumanProfilesView(const ui::PageContext& context, QWidget* parent = nullptr);

    bool isCreating() const { return m_isCreating; }
    const QString& role() const { return m_role; }
    QString effectiveID() const;
    // The name or role differ from the stored profile (any name typed while creating), or a new
    // credential's name is typed.
    bool hasEdits() const;

    QComboBox* profilePicker() const { return m_picker; }
    QLineEdit* nameField() const { return m_name; }
    QComboBox* rolePicker() const { return m_rolePicker; }
    QLineEdit* credentialNameField() const { return m_credentialName; }
    QPushButton* newProfileButton() const { return m_newProfile; }
    QPushButton* cancelButton() const { return m_cancel; }
    QPushButton* submitButton() const { return m_submit; }
    QPushButton* createCredentialButton() const { return m_createCredential; }

private:
    struct PendingFlip
    {
        bool on = false;
        std::uint64_t number = 0;
    };

    std::optional<core_client::HumanProfile> profile() const;
    void load();
    void beginCreating();
    void cancel();
    void submit();
    void flipWorkspace(const QString& workspaceID, bool on);
    void createCredential();
    // The profile's stored list with this page's flips of that profile that no installed state
    // shows yet.
    QStringList withPendingFlips(const QString& profileID, QStringList workspaceIDs) const;
    void dropShownFlips();
    void refresh();
    void updateButtons();
    // Whether the profile shown sees no workspace, and so nothing.
    void showWorkspaceHint();

    QPointer<AppModel> m_model;
    ui::Navigate m_navigate;

    QString m_selectedID;
    bool m_isCreating = false;
    QString m_role = QStringLiteral("viewer");
    // By profile, then workspace: a flip belongs to the profile it was made on.
    std::map<std::pair<QString, QString>, PendingFlip> m_pendingFlips;
    std::uint64_t m_lastFlip = 0;

    QPushButton* m_newProfile;
    QLabel* m_formHeading;
    QLabel* m_creatingCaption;
    QWidget* m_pickerRow;
    QComboBox* m_picker;
    QLabel* m_pickerWarning = nullptr;
    QLineEdit* m_name;
    QComboBox* m_rolePicker;
    QPushButton* m_cancel;
    QPushButton* m_submit;
    ui::InputHold* m_formHold = nullptr;
    ui::ContentCard* m_workspacesCard;
    // Says that an operator or viewer with no workspace sees nothing.
    QLabel* m_noWorkspaceHint = nullptr;
    ui::KeyedCardList* m_workspaces;
    ui::ContentCard* m_credentialsCard;
    QLineEdit* m_credentialName;
    QPushButton* m_createCredential;
    ui::InputHold* m_credentialHold = nullptr;
    QLabel* m_noCredentials;
    ui::KeyedCardList* m_credentials;
};

} // namespace quorvel::app::access
