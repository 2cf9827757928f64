#pragma once

// The agent profiles page: creates, renames and removes agent profiles and switches the folders,
// connectors and workspaces granted to the profile selected in the sidebar. It keeps no copy of the
// state: every section follows each installed state and each change of the selection, and a grant
// switch shows the installed grant only (a flip asks the model; the switch moves when the
// re-fetched state arrives, and a refused change leaves it where it was). Grant rows are kept by
// record id.
//
// Threads: main thread only. The model outlives the page; operations the page starts hold it
// through a QPointer.

#include <QPointer>
#include <QWidget>

#include "app/ui/PageContext.h"

class QDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quorvel::app::ui {
class ContentCard;
class ElidedLabel;
class InputHold;
class KeyedCardList;
} // namespace quorvel::app::ui

namespace quorvel::app::access {

class MetadataValue;
class ProfileNameBound;

class AgentProfilesView final : public QWidget
{
public:
    explicit AgentProfilesView(const ui::PageContext& context, QWidget* parent = nullptr);

    QLineEdit* newProfileNameField() const { return m_newProfileName; }
    QPushButton* createButton() const { return m_create; }
    QPushButton* renameButton() const { return m_rename; }
    QPushButton* removeButton() const { return m_remove; }

    // "Rename…": a sheet with the name, sent as typed.
    QDialog* rename();
    // "Remove…": asks, naming what goes with the profile, then removes it.
    void remove();

private:
    void create();
    void updateCreateButton();
    void refresh();

    QPointer<AppModel> m_model;
    QLineEdit* m_newProfileName;
    QPushButton* m_create;
    ProfileNameBound* m_newProfileNameBound = nullptr;
    ui::InputHold* m_createHold = nullptr;
    ui::ContentCard* m_noProfileCard;
    ui::ContentCard* m_profileCard;
    QLabel* m_profileName;
    QLabel* m_profileNameWarning = nullptr;
    QPushButton* m_rename;
    QPushButton* m_remove;
    ui::ElidedLabel* m_profileID;
    MetadataValue* m_folderCount;
    MetadataValue* m_workspaceCount;
    MetadataValue* m_connectorCount;
    QGroupBox* m_folderGroup;
    QGroupBox* m_connectorGroup;
    QGroupBox* m_workspaceGroup;
    ui::KeyedCardList* m_folders;
    ui::KeyedCardList* m_connectors;
    ui::KeyedCardList* m_workspaces;
};

} // namespace quorvel::app::access
