#pragma once

// The folders of the core: adds read-only and writable folders, removes them once the owner
// confirms, switches each one's grant for the profile selected in the sidebar and, inside the open
// card of a granted folder, shows that folder's policy editor for that profile. It changes
// nothing itself: every change is an AppModel operation started and not awaited. Cards are kept by
// folder id; which cards are open is kept by id too, so it survives every install and every change
// of selection.
//
// Threads: main thread only. The model outlives the panel or is observed through a QPointer.

#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include "app/ui/PageContext.h"

class QLineEdit;
class QPushButton;

namespace quorvel::app::ui {
class ContentCard;
class KeyedCardList;
} // namespace quorvel::app::ui

namespace quorvel::app::access {

class FolderResourcesPanel final : public QWidget
{
public:
    explicit FolderResourcesPanel(const ui::PageContext& context, QWidget* parent = nullptr);

    QLineEdit* nameField() const { return m_rootName; }
    const QSet<QString>& expandedRootIDs() const { return m_expandedRootIDs; }

private:
    void refresh();
    void setExpanded(const QString& rootID, bool expanded);

    QPointer<AppModel> m_model;
    QLineEdit* m_rootName;
    // The name a folder was last added under; what is typed after it is a draft again.
    QString m_rootNameSent;
    QSet<QString> m_expandedRootIDs;
    ui::ContentCard* m_noFolders;
    ui::KeyedCardList* m_cards;
};

} // namespace quorvel::app::access
