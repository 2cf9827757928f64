#pragma once

// The audit log page: the model's audit events newest first in a ten-column table, narrowed by
// profile, decision and free text, kept current by a live refresh every 4 s while the page shows
// and Live is on.
//
// The table (CustomizableAuditTable) lets the owner move, hide and resize columns and keeps that
// layout by column id in the user defaults. A delegate paints the decision pill, rows have one
// height, and cells are made only for the rows on screen, so the table costs the same for ten
// events as for ten thousand.
//
// The GUI thread never builds search texts: each new event list or state starts a build of every
// event's folded search text on the thread pool, and the result is used only while it still
// matches the page's list; a keystroke scans those texts. Until the texts of a new list are
// ready, a search keeps showing the rows it found in the previous list. A list that continues
// the one shown by a few events (the log grew at its end) is taken by what changed: only the new
// events' texts are made, on the GUI thread, and only their rows are inserted.
//
// The model's list holds only the newest events. A filter, or scrolling to the end of the list,
// has the model search the whole log (AppModel::searchAudit) and the page shows those events,
// narrowed by the same filter; it asks for older pages while fewer rows than a screenful or two
// match and as the owner scrolls down, until the log's start.
//
// Threads: main thread only (the index build aside). The model and the platform services outlive
// the page.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QPointer>
#include <QTableView>
#include <QTimer>
#include <QWidget>

#include "app/model/AppModel.h"
#include "app/operations/AuditColumnLayout.h"
#include "app/operations/AuditLog.h"
#include "app/platform/CancellationToken.h"
#include "app/ui/PageContext.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QStyledItemDelegate;

namespace quorvel::app::platform {
class UserDefaults;
} // namespace quorvel::app::platform

namespace quorvel::app::ui {
class ToggleSwitch;
} // namespace quorvel::app::ui

namespace quorvel::app::operations {

class AuditTableModel;
class AuditStackedDelegate;

class CustomizableAuditTable final : public QTableView
{
public:
    // The layout is read from and written to the platform's user defaults; without platform
    // services it lasts as long as the table.
    explicit CustomizableAuditTable(std::shared_ptr<platform::PlatformServices> platform,
                                    QWidget* parent = nullptr);
    ~CustomizableAuditTable() override;

    AuditTableModel* auditModel() const { return m_model; }

    const AuditColumnLayout& columnLayout() const { return m_layout; }
    void applyColumnLayout(const AuditColumnLayout& layout);
    // Shows or hides a column as the header's menu does. The last visible column stays: hiding
    // it does nothing and gives false.
    bool setColumnShown(AuditColumn column, bool shown);
    // The header's menu: one checkable entry per column in its current order.
    QMenu* makeColumnMenu(QWidget* parent);
    // Writes a changed layout now instead of after the short pause that gathers a drag's steps.
    void saveColumnLayout();
    // Whether the table is too narrow for its columns side by side: each event then shows as a
    // block with one line per shown column, in the layout's order, and the header is hidden.
    // The stored layout is the same in both forms.
    bool isStacked() const { return m_stacked; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void headerChanged();
    // Shows the layout's columns side by side, or stacked while the table is narrow.
    void showLayout();
    // The width a column takes when the layout holds none of the owner's.
    int startWidth(AuditColumn column) const;

    std::shared_ptr<platform::PlatformServices> m_platform;
    AuditTableModel* m_model;
    AuditColumnLayout m_layout;
    QTimer m_saveTimer;
    bool m_applying = false;
    bool m_unsaved = false;
    bool m_stacked = false;
    int m_rowHeight = 0;
    QStyledItemDelegate* m_decisionDelegate = nullptr;
    AuditStackedDelegate* m_stackedDelegate = nullptr;
    // The column that draws the stacked blocks, while stacked.
    std::optional<AuditColumn> m_stackedColumn;
};

class AuditView final : public QWidget
{
public:
    explicit AuditView(const ui::PageContext& context, QWidget* parent = nullptr);
    ~AuditView() override;

    const AuditFilters& filters() const { return m_filters; }
    bool isLive() const { return m_live; }
    // True while a live refresh loop waits or refreshes.
    bool isLiveLoopRunning() const { return m_liveLoop.has_value(); }
    // True when the rows shown answer the current list, state and filters.
    bool isCurrent() const { return m_current; }

    QComboBox* profilePicker() const { return m_profile; }
    QComboBox* decisionPicker() const { return m_decision; }
    QLineEdit* searchField() const { return m_search; }
    ui::ToggleSwitch* liveSwitch() const { return m_liveSwitch; }
    CustomizableAuditTable* table() const { return m_table; }
    QString subtitle() const;
    // Why the log could not be read, shown above the rows; hidden while it can.
    QLabel* problemLabel() const { return m_problem; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void setLive(bool live);
    void startLiveLoop();
    void stopLiveLoop();
    void eventsChanged();
    void stateChanged();
    void problemChanged();
    void refreshProfiles();
    void requestIndex();
    // Takes the index only when it is the newest; otherwise leaves it with the caller.
    void indexArrived(std::uint64_t generation, std::shared_ptr<const AuditSearchIndex>& index);
    void applyFilters();
    // Shows `events` by what changed from the list shown, when it continues that list by a few
    // events and the rows answer it: the few new events are indexed and filtered here, and only
    // their rows change. False when the list must be shown anew.
    bool continueRows(const AuditEventList& events);
    // Whether the rows come from a search of the whole log rather than the model's newest.
    bool searchesWholeLog() const;
    AuditSearchQuery searchQuery() const;
    // The events the rows are taken from.
    AuditEventList sourceEvents() const;
    void filtersChanged();
    void startSearch();
    void searchChanged();
    // Asks for an older page when few rows match or the owner nears the end of the rows.
    void loadMoreIfWanted();

    QPointer<AppModel> m_model;
    std::shared_ptr<platform::Clock> m_clock;
    AuditFilters m_filters;
    bool m_live = true;
    bool m_turkic;
    bool m_current = true;
    std::optional<platform::CancellationSource> m_liveLoop;
    std::shared_ptr<const std::vector<core_client::AuditEvent>> m_events;
    std::shared_ptr<const core_client::CoreState> m_state;
    std::shared_ptr<const AuditSearchIndex> m_index;
    std::uint64_t m_indexGeneration = 0;
    // What the rows shown answer, so that a longer search can scan only them.
    QString m_shownTerm;
    std::shared_ptr<const AuditSearchIndex> m_shownIndex;
    QString m_shownProfileID;
    QString m_shownDecision;
    // Set once the owner scrolls to the end of the newest events without a filter.
    bool m_pagingWholeLog = false;
    // Gathers a burst of keystrokes into one search.
    QTimer m_searchDelay;
    QStringList m_profileIDs;
    QStringList m_profileNames;
    QComboBox* m_profile;
    QComboBox* m_decision;
    QLineEdit* m_search;
    ui::ToggleSwitch* m_liveSwitch;
    CustomizableAuditTable* m_table;
    QLabel* m_subtitle = nullptr;
    QLabel* m_problem = nullptr;
};

} // namespace quorvel::app::operations
