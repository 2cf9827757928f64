/*
 * Builds the inbox page once, then redraws it from the model's current snapshot whenever the
 * state, the busy flag or a filter changes. The pickers write their choice into
 * m_viewModel.filters, and refresh() runs the functions of InboxModel on the snapshot with those
 * filters. It then hands each card list the record ids, a way to make a card and a way to update
 * one. Nothing here edits a record: marking updates read goes to the model, and the page follows
 * the model's signals. The profile picker is rebuilt before the cards, since that can change the
 * filter they depend on.
 */
#include "app/operations/InboxView.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHash>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "app/model/AppModel.h"
#include "app/operations/CardElements.h"
#include "app/operations/InboxCards.h"
#include "app/ui/ContentCard.h"
#include "app/ui/DashboardSection.h"
#include "app/ui/DisplayHelpers.h"
#include "app/ui/EmptyState.h"
#include "app/ui/FlowLayout.h"
#include "app/ui/KeyedCardList.h"
#include "app/ui/Page.h"
#include "app/ui/PlainText.h"
#include "app/ui/Tasks.h"
#include "app/ui/Theme.h"
#include "core_client/records/CoreState.h"

namespace quorvel::app::operations {

namespace {

// The title is what the owner sees; the value is stored as the item's data, which the change
// handlers read back through currentData(). Titles can therefore be reworded without touching the
// handlers, but values cannot.
QComboBox* inboxPicker(const QString& accessibleName, int width,
                       const std::vector<std::pair<QString, QString>>& options)
{
    auto* picker = new QComboBox;
    picker->setAccessibleName(accessibleName);
    picker->setFixedWidth(width);
    for (const auto& [value, title] : options) {
        picker->addItem(title, value);
    }
    return picker;
}

// An empty state in a card; `title` receives the label showing its title.
ui::ContentCard* inboxEmptyCard(const QString& title, const QString& symbol, QLabel*& titleLabel)
{
    auto* empty = new ui::EmptyState(title, symbol);
    // The title label is found by its text, so `title` must be exactly what EmptyState displays.
    // If no label matches, `titleLabel` keeps what the caller had in it, and refresh() skips a
    // null one.
    for (QLabel* label : empty->findChildren<QLabel*>()) {
        if (label->text() == title) {
            titleLabel = label;
        }
    }
    return new ui::ContentCard(empty);
}

// The records in the order `shown` gives them where it names them, the others after them in
// their own order: a card the owner is reading is not pushed down by a request arriving above
// it, which would slide another request's buttons under the pointer.
template <typename Record>
std::vector<const Record*> inShownOrder(std::vector<const Record*> records,
                                        const QStringList& shown)
{
    QHash<QString, qsizetype> places;
    for (qsizetype place = 0; place < shown.size(); ++place) {
        places.insert(shown[place], place);
    }
    // An id missing from `shown` gets the place shown.size(), behind all known ones, and the
    // stable sort leaves such records in their own order. With `shown` B, A and records C, A, B
    // the places are 2, 1 and 0, which gives B, A, C.
    std::stable_sort(records.begin(), records.end(), [&](const Record* a, const Record* b) {
        const qsizetype first = places.value(QString::fromStdString(a->id), shown.size());
        const qsizetype second = places.value(QString::fromStdString(b->id), shown.size());
        return first < second;
    });
    return records;
}

} // namespace

// The first row of each picker matches the defaults of InboxFilters (all items, all profiles,
// needs attention), so picker and filter agree before anything is chosen. Change both together.
InboxView::InboxView(const ui::PageContext& context, QWidget* parent)
    : QWidget(parent), m_model(context.model), m_clock(context.clock),
      m_kind(inboxPicker(QStringLiteral("Item type"), 135,
                         {{QStringLiteral("all"), QStringLiteral("All items")},
                          {QStringLiteral("approvals"), QStringLiteral("Approvals")},
                          {QStringLiteral("updates"), QStringLiteral("Updates")}})),
      m_profile(inboxPicker(QStringLiteral("Profile"), 165,
                            {{allProfilesValue, QStringLiteral("All profiles")}})),
      m_activity(inboxPicker(QStringLiteral("Activity"), 150,
                             {{QStringLiteral("attention"), QStringLiteral("Needs attention")},
                              {QStringLiteral("all"), QStringLiteral("All activity")}})),
      m_markVisibleRead(new QPushButton(QStringLiteral("Mark Visible Updates Read"))),
      m_approvalCards(new ui::KeyedCardList), m_updateCards(new ui::KeyedCardList)
{
    m_kind->setObjectName(QStringLiteral("itemType"));
    m_profile->setObjectName(QStringLiteral("profile"));
    m_activity->setObjectName(QStringLiteral("activity"));
    m_markVisibleRead->setObjectName(QStringLiteral("markVisibleRead"));
    m_markVisibleRead->setIcon(QIcon(ui::symbolPixmap(
        u"checkmark", 16, palette().color(QPalette::ButtonText), devicePixelRatioF())));
    m_markVisibleRead->setToolTip(ui::plainToolTip(QStringLiteral(
        "Mark every unread status update currently shown by these filters as read")));
    m_markVisibleRead->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

    // The handlers are connected after the pickers got their first rows: adding a row to an empty
    // combo box selects it and emits currentIndexChanged, which would run refresh() before the
    // sections and cards it uses exist.
    connect(m_kind, &QComboBox::currentIndexChanged, this, [this] {
        const QString value = m_kind->currentData().toString();
        m_viewModel.filters.kind = value == QStringLiteral("approvals") ? InboxKind::approvals
                                   : value == QStringLiteral("updates") ? InboxKind::updates
                                                                        : InboxKind::all;
        refresh(false);
    });
    connect(m_profile, &QComboBox::currentIndexChanged, this, [this] {
        m_viewModel.filters.profileID = m_profile->currentData().toString();
        refresh(false);
    });
    connect(m_activity, &QComboBox::currentIndexChanged, this, [this] {
        m_viewModel.filters.activity = m_activity->currentData().toString() == QStringLiteral("all")
                                           ? InboxActivity::all
                                           : InboxActivity::attention;
        refresh(false);
    });
    connect(m_markVisibleRead, &QPushButton::clicked, this, [this] { markVisibleRead(); });

    // The filters wrap to further lines in a narrow window instead of widening it.
    auto* actions = new QWidget;
    auto* actionRow = new ui::FlowLayout(actions, 8, 8);
    actionRow->setContentsMargins(0, 0, 0, 0);
    for (QWidget* control :
         std::initializer_list<QWidget*>{m_kind, m_profile, m_activity, m_markVisibleRead}) {
        actionRow->addWidget(control);
    }

    // The wording given here serves to find the label; refresh() sets the title again for the
    // chosen activity.
    m_noApprovals = inboxEmptyCard(QStringLiteral("No pending approval requests"),
                                   QStringLiteral("checkmark.seal"), m_noApprovalsTitle);
    m_noUpdates = inboxEmptyCard(QStringLiteral("No unread status updates"),
                                 QStringLiteral("megaphone"), m_noUpdatesTitle);
    m_approvalCards->setSpacing(10);
    m_updateCards->setSpacing(10);

    auto* approvalsContent = new QWidget;
    auto* approvalsColumn = new QVBoxLayout(approvalsContent);
    approvalsColumn->setContentsMargins(0, 0, 0, 0);
    approvalsColumn->addWidget(m_noApprovals);
    approvalsColumn->addWidget(m_approvalCards);
    auto* updatesContent = new QWidget;
    auto* updatesColumn = new QVBoxLayout(updatesContent);
    updatesColumn->setContentsMargins(0, 0, 0, 0);
    updatesColumn->addWidget(m_noUpdates);
    updatesColumn->addWidget(m_updateCards);
    // The count of 0 lasts until the refresh() that ends this constructor. That call uses both
    // sections and both empty cards without a null check, so they have to be made before it.
    m_approvalsSection = new ui::DashboardSection(QStringLiteral("Approvals"), 0, approvalsContent);
    m_approvalsSection->setObjectName(QStringLiteral("approvalsSection"));
    m_updatesSection =
        new ui::DashboardSection(QStringLiteral("Status Updates"), 0, updatesContent);
    m_updatesSection->setObjectName(QStringLiteral("updatesSection"));

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(22);
    column->addWidget(m_approvalsSection);
    column->addWidget(m_updatesSection);
    column->addStretch(1);

    auto* page =
        new ui::Page(m_model, ui::Page::Options{QStringLiteral("Inbox"), QString(), false, actions,
                                                body, ui::Page::Body::verticalScroll});
    // Looked up by object name, so it is null if the page has no such label; subtitle() and
    // refresh() both allow for that.
    m_subtitle = page->findChild<QLabel*>(QStringLiteral("pageSubtitle"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);

    if (m_model) {
        // The order matters: refreshProfiles() may set the profile filter back to all, and
        // refresh() must already filter by the result. The picker's signal is blocked during the
        // rebuild, so nothing else would redraw the cards.
        connect(m_model, &AppModel::stateChanged, this, [this] {
            refreshProfiles();
            refresh();
        });
        // The busy flag is not part of the state, yet the bulk button and the cards depend on it,
        // so it needs a redraw of its own.
        connect(m_model, &AppModel::isBusyChanged, this, [this] { refresh(); });
    }
    // The first show takes the profiles as they are: the reset to all profiles answers changes.
    refreshProfiles();
    refresh();
}

QString InboxView::subtitle() const
{
    return m_subtitle ? m_subtitle->text() : QString();
}

void InboxView::refreshProfiles()
{
    // The profiles' names as every screen shows them, a look-alike told apart by its id.
    QStringList ids;
    QStringList names;
    std::vector<ui::ShownName> shownNames;
    if (const core_client::CoreState* state = m_model ? m_model->state().get() : nullptr) {
        shownNames = ui::shownRecordNames(*state, ui::NamedRecord::agentProfile, &ids);
        for (const ui::ShownName& name : shownNames) {
            names.append(name.text);
        }
    }
    // A state that leaves ids and names as they were does not touch the picker. A renamed profile
    // alone is enough to rebuild it.
    if (ids == m_profileIDs && names == m_profileNames && m_profile->count() > 0) {
        return;
    }
    const bool idsChanged = ids != m_profileIDs;
    m_profileIDs = ids;
    m_profileNames = names;
    QString& selected = m_viewModel.filters.profileID;
    // `selected` refers to the filter itself, so the reset counts at once. It happens only when
    // the id list changed and the chosen id is gone from it; a rename keeps the choice.
    if (idsChanged && selected != allProfilesValue && !ids.contains(selected)) {
        selected = allProfilesValue;
    }
    // clear() and the first added row both change the current index. Unblocked, the handler would
    // run on each change and overwrite the filter, after clear() with an empty id, before the
    // chosen row could be found again.
    const QSignalBlocker blocker(m_profile);
    m_profile->clear();
    m_profile->addItem(QStringLiteral("All profiles"), allProfilesValue);
    for (qsizetype index = 0; index < ids.size(); ++index) {
        ui::addNamedItem(m_profile, shownNames.at(static_cast<std::size_t>(index)), ids.at(index));
    }
    const int shown = m_profile->findData(selected);
    // A chosen id that is still kept but no longer listed marks no row.
    m_profile->setCurrentIndex(shown);
}

void InboxView::refresh(bool keepPlaces)
{
    // Held for the whole call: the lists below are raw pointers into this snapshot, and the cards
    // are given the same snapshot with an index into it.
    const StateSnapshot state = m_model ? m_model->state() : StateSnapshot();
    const bool busy = m_model && m_model->isBusy();
    const InboxFilters& filters = m_viewModel.filters;

    auto approvals = inboxApprovals(state.get(), filters);
    // Taken before the cut, so with 70 matching approvals the section counts 70 above 50 cards.
    const std::size_t approvalCount = approvals.size();
    // The cut comes before the reordering: the state's order alone decides which 50 are drawn, and
    // kept places only arrange those.
    if (approvals.size() > inboxCardLimit) {
        approvals.resize(inboxCardLimit);
    }
    // Places matter only while someone can see the cards. A hidden page takes the state's order,
    // as does the first refresh() from the constructor, when the widget is not yet shown.
    if (keepPlaces && isVisible()) {
        approvals = inShownOrder(std::move(approvals), m_shownApprovals);
    }
    const auto updates = inboxUpdates(state.get(), filters);
    if (m_subtitle) {
        m_subtitle->setText(inboxSubtitle(state.get(), filters));
    }

    m_approvalsSection->setVisible(filters.kind != InboxKind::updates);
    m_updatesSection->setVisible(filters.kind != InboxKind::approvals);
    m_markVisibleRead->setVisible(filters.kind != InboxKind::approvals);
    // Looks at every unread update that passes the filters, including those beyond the card limit,
    // because markVisibleRead() sends them all.
    m_markVisibleRead->setEnabled(!busy && !inboxUnreadUpdateIDs(state.get(), filters).isEmpty());

    const bool attention = filters.activity == InboxActivity::attention;
    m_approvalsSection->setCount(static_cast<qint64>(approvalCount));
    m_updatesSection->setCount(static_cast<qint64>(updates.size()));
    if (m_noApprovalsTitle) {
        m_noApprovalsTitle->setText(attention ? QStringLiteral("No pending approval requests")
                                              : QStringLiteral("No approval requests"));
    }
    if (m_noUpdatesTitle) {
        m_noUpdatesTitle->setText(attention ? QStringLiteral("No unread status updates")
                                            : QStringLiteral("No status updates"));
    }
    // When the kind filter leaves approvals out, the list is empty and this card is switched on,
    // but it stays out of sight inside the hidden section. The same holds for updates.
    m_noApprovals->setVisible(approvalCount == 0);
    m_noUpdates->setVisible(updates.empty());

    // The first 50 of each list, by record id, pointing back into the snapshot.
    QStringList approvalIDs;
    std::vector<std::size_t> approvalIndexes;
    for (std::size_t shown = 0; shown < approvals.size() && shown < inboxCardLimit; ++shown) {
        approvalIDs.append(QString::fromStdString(approvals[shown]->id));
        // The distance from the start of the vector is the index ApprovalCard::update() expects,
        // whatever the drawing order: the third request gives 2 even when it is drawn first. With
        // a null state the list is empty, so `state` is not dereferenced here.
        approvalIndexes.push_back(
            static_cast<std::size_t>(approvals[shown] - state->approvals.data()));
    }
    // Kept for the next refresh(), where inShownOrder() reads it as the order on screen.
    m_shownApprovals = approvalIDs;
    // The callbacks' `index` is a position in approvalIDs, not in the state; approvalIndexes
    // translates it. Both callbacks capture locals by reference, so they may run only during this
    // call. The cast in the second relies on the first making nothing but ApprovalCard.
    m_approvalCards->sync(
        approvalIDs,
        [this, &approvalIDs](int index) -> QWidget* {
            return new ApprovalCard(
                m_model, m_clock,
                setBinding(approvalIDs.at(index), &m_viewModel.expandedApprovals));
        },
        [&state, &approvalIndexes, busy](QWidget* card, int index) {
            static_cast<ApprovalCard*>(card)->update(
                state, approvalIndexes.at(static_cast<std::size_t>(index)), busy);
        });

    QStringList updateIDs;
    std::vector<std::size_t> updateIndexes;
    // Updates were neither cut nor reordered above, so this loop alone applies the limit, and the
    // cards follow the state's order.
    for (std::size_t shown = 0; shown < updates.size() && shown < inboxCardLimit; ++shown) {
        updateIDs.append(QString::fromStdString(updates[shown]->id));
        updateIndexes.push_back(
            static_cast<std::size_t>(updates[shown] - state->statusUpdates.data()));
    }
    m_updateCards->sync(
        updateIDs,
        [this, &updateIDs](int index) -> QWidget* {
            return new StatusUpdateCard(
                m_model, setBinding(updateIDs.at(index), &m_viewModel.expandedUpdates));
        },
        [&state, &updateIndexes, busy](QWidget* card, int index) {
            static_cast<StatusUpdateCard*>(card)->update(
                state, updateIndexes.at(static_cast<std::size_t>(index)), busy);
        });
}

// Works the ids out afresh from the model's state at the click instead of reading them off the
// cards: with 70 unread updates passing the filters, 70 ids are sent although 50 cards are drawn.
void InboxView::markVisibleRead()
{
    const StateSnapshot state = m_model ? m_model->state() : StateSnapshot();
    const QStringList ids = inboxUnreadUpdateIDs(state.get(), m_viewModel.filters);
    if (!m_model || ids.isEmpty()) {
        return;
    }
    // The continuation is empty because the page redraws through the model's stateChanged and
    // isBusyChanged signals, not from here.
    ui::startTask(this, m_model->markUpdatesRead(ids), [] {});
}

} // namespace quorvel::app::operations
