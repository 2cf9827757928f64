/*
 * Shows one audit event as a painted row: an outcome pill, the operation above a detail line, and
 * the time at the right. The constructor builds the fixed labels once; refresh() then derives all
 * texts from the stored event and the model's current state. It runs at construction, after
 * setEvent() and on each stateChanged signal, so it must be repeatable and leave nothing behind
 * from the previous event.
 */
#include "app/operations/AuditEventRow.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "app/model/AppModel.h"
#include "app/operations/AuditLog.h"
#include "app/ui/DisplayHelpers.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/OutsideText.h"
#include "app/ui/PlainText.h"
#include "app/ui/StatusPill.h"
#include "app/ui/Theme.h"
#include "core_client/records/CoreState.h"

namespace quorvel::app::operations {

// The labels are created without a parent; they become children of the row when their layouts are
// joined to m_row, which is installed on this widget.
AuditEventRow::AuditEventRow(AppModel* model, core_client::AuditEvent event, QWidget* parent)
    : QWidget(parent), m_model(model), m_event(std::move(event)), m_row(new QHBoxLayout(this)),
      m_operation(new ui::ElidedLabel), m_detail(new ui::ElidedLabel), m_time(new ui::ElidedLabel)
{
    m_operation->setObjectName(QStringLiteral("auditOperation"));
    m_detail->setObjectName(QStringLiteral("auditDetail"));
    m_time->setObjectName(QStringLiteral("auditTime"));
    QFont operationFont = m_operation->font();
    operationFont.setWeight(QFont::Medium);
    m_operation->setFont(operationFont);
    for (ui::ElidedLabel* label : {m_detail, m_time}) {
        ui::setTextStyle(label, ui::TextStyle::caption);
        ui::setTextColor(label, ui::SemanticColor::secondary);
    }

    auto* column = new QVBoxLayout;
    column->setSpacing(3);
    column->addWidget(m_operation);
    column->addWidget(m_detail);

    m_row->setContentsMargins(11, 11, 11, 11);
    m_row->setSpacing(10);
    // Only the text column stretches, so spare width goes to the operation and detail while the
    // time keeps to its own size.
    m_row->addLayout(column, 1);
    m_row->addWidget(m_time, 0, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    // Without a model the row still works: refresh() then passes a null state to the name lookups.
    if (m_model) {
        connect(m_model, &AppModel::stateChanged, this, [this] { refresh(); });
    }
    refresh();
}

void AuditEventRow::setEvent(core_client::AuditEvent event)
{
    m_event = std::move(event);
    refresh();
}

void AuditEventRow::refresh()
{
    // What happened (asked, approved, declined, ran…), not only whether a step went through.
    const QString decision = auditOutcome(m_event);
    // The pill is replaced only when its word changes, so a state change that leaves the outcome
    // alone keeps the same widget. Index 0 puts the new pill back in front of the texts; on the
    // first call there is none to delete.
    if (!m_pill || decision != m_pillWord) {
        delete m_pill;
        m_pillWord = decision;
        m_pill = new ui::StatusPill(decision);
        m_row->insertWidget(0, m_pill, 0, Qt::AlignVCenter);
    }
    // A proxied tool's operation is the server's tool, named by its real name in the
    // fixed-width font; actors and resources are named by agents and files.
    const bool serverTool = serverToolName(auditOperationID(m_event)).has_value();
    // Starts from the row's own font, not the label's, because the label may still carry the
    // fixed-width font of an earlier event.
    QFont operationFont = font();
    operationFont.setWeight(QFont::Medium);
    m_operation->setFont(serverTool ? ui::toolNameFont(operationFont) : operationFont);
    m_operation->setFullText(auditOperationText(m_event));
    // The detail line is joined from the actor, the person if known, the resource and the reason
    // if there is one, with middle dots between the parts.
    const core_client::CoreState* state = m_model ? m_model->state().get() : nullptr;
    QString detail = ui::embedded(ui::actorLabel(m_event.actor, m_event.interface));
    if (const std::optional<std::string> person = auditHumanProfileID(m_event)) {
        // Who answered on a phone: the person the owner named, quoted as a name.
        detail += QStringLiteral(" \u201C") +
                  ui::isolated(
                      ui::shownRecordName(state, ui::NamedRecord::humanProfile, person).text) +
                  QStringLiteral("\u201D");
    }
    detail += QStringLiteral(" \u00b7 ") + ui::embedded(ui::resourceLabel(m_event, state));
    const QString reason = auditReason(m_event);
    if (!reason.isEmpty()) {
        detail += QStringLiteral(" \u00b7 ") + ui::embedded(reason);
    }
    // The name is compared with the tools of all connectors that have an MCP catalogue, not only
    // those of the connector the event belongs to. With no state the list is empty.
    if (const std::optional<QString> tool = serverToolName(auditOperationID(m_event))) {
        // A tool name that passes for another of the owner's servers' tools is flagged.
        QStringList names;
        if (state) {
            for (const core_client::Connector& connector : state->connectors) {
                if (connector.mcp) {
                    for (const core_client::MCPCatalogTool& entry : connector.mcp->tools) {
                        names.append(ui::fromOutsideUtf8(entry.definition.name));
                    }
                }
            }
        }
        if (const std::optional<QString> warning = ui::toolNameWarning(*tool, names)) {
            detail += QStringLiteral(" \u00b7 Check the name: ") + *warning;
        }
    }
    m_detail->setFullText(detail);
    m_time->setFullText(ui::formattedTimestamp(m_event.timestamp));
}

QString AuditEventRow::operationText() const
{
    return m_operation->fullText();
}

QString AuditEventRow::detailText() const
{
    return m_detail->fullText();
}

QString AuditEventRow::timeText() const
{
    return m_time->fullText();
}

void AuditEventRow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // The colour is taken from the palette at each paint, so a palette change shows at the next
    // repaint without any stored colour to update.
    painter.setBrush(
        ui::withOpacity(ui::semanticColor(ui::SemanticColor::quaternaryFill, palette()), 0.55));
    painter.drawRoundedRect(QRectF(rect()), 8, 8);
}

} // namespace quorvel::app::operations
