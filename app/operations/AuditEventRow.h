#pragma once

// One audit event on one line: the decision, the operation, who acted and on what, and when.
// The resource's name follows the model's state, so a renamed connector or folder shows its new
// name at once. Long texts are cut; the row never widens its parent.
//
// Threads: main thread only. The model outlives the row or is a QObject parent of it.

#include <QPointer>
#include <QWidget>

#include "core_client/records/AuditEvent.h"

class QHBoxLayout;

namespace quorvel::app {
class AppModel;
} // namespace quorvel::app

namespace quorvel::app::ui {
class ElidedLabel;
class StatusPill;
} // namespace quorvel::app::ui

namespace quorvel::app::operations {

class AuditEventRow final : public QWidget
{
public:
    AuditEventRow(AppModel* model, core_client::AuditEvent event, QWidget* parent = nullptr);

    void setEvent(core_client::AuditEvent event);
    const core_client::AuditEvent& auditEvent() const { return m_event; }

    QString operationText() const;
    QString detailText() const;
    QString timeText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();

    QPointer<AppModel> m_model;
    core_client::AuditEvent m_event;
    QHBoxLayout* m_row;
    ui::StatusPill* m_pill = nullptr;
    QString m_pillWord;
    ui::ElidedLabel* m_operation;
    ui::ElidedLabel* m_detail;
    ui::ElidedLabel* m_time;
};

} // namespace quorvel::app::operations
