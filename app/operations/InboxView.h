#pragma once

// The inbox page: the agents' approval requests and status updates of the installed state,
// narrowed by item type, agent profile and activity, with one bulk action that marks the
// filtered unread updates read. Cards are kept by record id across installs and handed their
// new record each time; their expansion lives in the page's view-model, so it survives both
// refreshes and items leaving and coming back.
//
// Threads: main thread only. The model outlives the page.

#include <memory>

#include <QPointer>
#include <QStringList>
#include <QWidget>

#include "app/operations/InboxModel.h"
#include "app/ui/PageContext.h"

class QComboBox;
class QLabel;
class QPushButton;

namespace quorvel::app::ui {
class ContentCard;
class DashboardSection;
class KeyedCardList;
} // namespace quorvel::app::ui

namespace quorvel::app::operations {

class InboxView final : public QWidget
{
public:
    explicit InboxView(const ui::PageContext& context, QWidget* parent = nullptr);

    const InboxViewModel& viewModel() const { return m_viewModel; }
    QComboBox* kindPicker() const { return m_kind; }
    QComboBox* profilePicker() const { return m_profile; }
    QComboBox* activityPicker() const { return m_activity; }
    QPushButton* markVisibleReadButton() const { return m_markVisibleRead; }
    ui::KeyedCardList* approvalCards() const { return m_approvalCards; }
    ui::KeyedCardList* updateCards() const { return m_updateCards; }
    ui::DashboardSection* approvalsSection() const { return m_approvalsSection; }
    ui::DashboardSection* updatesSection() const { return m_updatesSection; }
    QString subtitle() const;

private:
    // `keepPlaces`: the approval cards shown stay where they are; a request arriving joins below
    // them. The owner's own change of filters orders them anew.
    void refresh(bool keepPlaces = true);
    void refreshProfiles();
    void markVisibleRead();

    QPointer<AppModel> m_model;
    std::shared_ptr<platform::Clock> m_clock;
    InboxViewModel m_viewModel;
    QStringList m_profileIDs;
    QStringList m_profileNames;
    QComboBox* m_kind;
    QComboBox* m_profile;
    QComboBox* m_activity;
    QPushButton* m_markVisibleRead;
    QLabel* m_subtitle = nullptr;
    ui::DashboardSection* m_approvalsSection;
    ui::DashboardSection* m_updatesSection;
    ui::ContentCard* m_noApprovals;
    QLabel* m_noApprovalsTitle = nullptr;
    ui::ContentCard* m_noUpdates;
    QLabel* m_noUpdatesTitle = nullptr;
    ui::KeyedCardList* m_approvalCards;
    // The ids of the approval cards in the order shown.
    QStringList m_shownApprovals;
    ui::KeyedCardList* m_updateCards;
};

} // namespace quorvel::app::operations
