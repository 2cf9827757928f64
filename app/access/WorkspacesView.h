#pragma once

// The workspaces page: lists every workspace of the state as a card kept by id, switches each
// one's grant for the profile selected in the sidebar, removes workspaces at once and opens the
// editor sheet to create or edit one. It keeps no copy of the state. The switches show the
// installed grant only.
//
// Threads: main thread only. The model outlives the page; operations the page starts hold it
// through a QPointer.

#include <QPointer>
#include <QWidget>

#include "app/ui/PageContext.h"

class QPushButton;

namespace quorvel::app::ui {
class ContentCard;
class KeyedCardList;
} // namespace quorvel::app::ui

namespace quorvel::app::access {

class WorkspaceEditor;

class WorkspacesView final : public QWidget
{
public:
    explicit WorkspacesView(const ui::PageContext& context, QWidget* parent = nullptr);

    QPushButton* newWorkspaceButton() const { return m_newWorkspace; }
    // The open editor sheet, or null.
    WorkspaceEditor* editor() const;

    // Opens the editor for the workspace with this id, or for a new one with an empty id.
    void openEditor(const QString& workspaceID);

private:
    void refresh();

    QPointer<AppModel> m_model;
    QPushButton* m_newWorkspace;
    ui::ContentCard* m_noProfileCard;
    ui::ContentCard* m_noWorkspacesCard;
    ui::KeyedCardList* m_cards;
    QPointer<WorkspaceEditor> m_editor;
};

} // namespace quorvel::app::access
