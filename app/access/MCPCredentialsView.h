#pragma once

// The MCP credentials page: the selected agent profile's credentials (revoked ones included) as
// cards kept by id, a field and "Create" to issue one, and "Revoke" on each active card. The page
// never holds a token: the model hands a new one to the shell's token sheet.
//
// Threads: main thread only. The model outlives the page; operations the page starts hold it
// through a QPointer.

#include <QPointer>
#include <QWidget>

#include "app/ui/PageContext.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace quorvel::app::ui {
class ContentCard;
class InputHold;
class KeyedCardList;
} // namespace quorvel::app::ui

namespace quorvel::app::access {

class MCPCredentialsView final : public QWidget
{
public:
    explicit MCPCredentialsView(const ui::PageContext& context, QWidget* parent = nullptr);

    // Leaves revoked credentials out of the list when checked.
    QCheckBox* hideRevokedBox() const { return m_hideRevoked; }

private:
    void refresh();
    void create();

    QPointer<AppModel> m_model;
    QLineEdit* m_name;
    QPushButton* m_create;
    ui::InputHold* m_createHold = nullptr;
    ui::ContentCard* m_noProfileCard;
    ui::ContentCard* m_createCard;
    ui::ContentCard* m_noCredentialsCard;
    ui::ContentCard* m_allRevokedCard;
    ui::KeyedCardList* m_cards;
    QCheckBox* m_hideRevoked;
};

} // namespace quorvel::app::access
