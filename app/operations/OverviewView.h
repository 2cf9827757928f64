#pragma once

// The access overview: what needs the owner's attention and how much agents can reach, at a
// glance. A setup card while no folder or connector exists, four metric cards that lead to their
// pages, and the eight newest audit events. It reads the model and navigates; it starts nothing.
//
// Threads: main thread only. The model outlives the page.

#include <cstdint>
#include <vector>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/ui/PageContext.h"
#include "core_client/records/AuditEvent.h"

namespace quorvel::core_client {
struct CoreState;
} // namespace quorvel::core_client

namespace quorvel::app::ui {
class ContentCard;
class KeyedCardList;
class MetricCard;
} // namespace quorvel::app::ui

namespace quorvel::app::operations {

class OverviewMetricGrid;

// "3 requests waiting for review": the count, the noun, "s" for every count but exactly 1, the
// suffix.
QString requestDetail(std::int64_t count, const QString& noun, const QString& suffix);

// True when the state holds a folder or a connector; profiles and credentials do not count.
bool hasPermissionSurface(const core_client::CoreState* state);

// The last eight events of the list (all of them when fewer), the last one first.
std::vector<const core_client::AuditEvent*>
recentAuditEvents(const std::vector<core_client::AuditEvent>& events);

class OverviewView final : public QWidget
{
public:
    explicit OverviewView(const ui::PageContext& context, QWidget* parent = nullptr);

    ui::ContentCard* setupCard() const { return m_setupCard; }
    // The four metric cards in their order.
    std::vector<ui::MetricCard*> metricCards() const;
    ui::KeyedCardList* recentRows() const { return m_recentRows; }
    // Columns of the metric grid at its current width.
    int metricColumns() const;

private:
    void refresh();
    void refreshMetrics();
    void refreshRecent();

    QPointer<AppModel> m_model;
    ui::Navigate m_navigate;
    ui::ContentCard* m_setupCard;
    OverviewMetricGrid* m_metrics;
    QWidget* m_noActivity;
    ui::KeyedCardList* m_recentRows;
    // What the metric cards show, to rebuild them only when it changes.
    std::vector<std::int64_t> m_metricValues;
};

} // namespace quorvel::app::operations
