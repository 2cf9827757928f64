#include "app/operations/AuditTableModel.h"

#include <utility>

#include <QGuiApplication>
#include <QPalette>

#include "app/ui/DisplayHelpers.h"
#include "app/ui/OutsideText.h"
#include "app/ui/PlainText.h"
#include "app/ui/Theme.h"
#include "core_client/records/CoreState.h"

namespace quorvel::app::operations {

namespace {

constexpr std::size_t timeTextCacheLimit = 4096;

} // namespace

AuditTableModel::AuditTableModel(QObject* parent) : QAbstractTableModel(parent) {}

void AuditTableModel::setContent(std::shared_ptr<const std::vector<core_client::AuditEvent>> events,
                                 std::shared_ptr<const core_client::CoreState> state,
                                 std::vector<int> rows)
{
    beginResetModel();
    std::shared_ptr<const void> oldEvents = std::exchange(m_events, std::move(events));
    std::shared_ptr<const void> oldState = std::exchange(m_state, std::move(state));
    m_rows = std::move(rows);
    if (!m_events) {
        m_rows.clear();
    }
    endResetModel();
    releaseOnThreadPool(std::move(oldEvents));
    releaseOnThreadPool(std::move(oldState));
}

void AuditTableModel::setState(std::shared_ptr<const core_client::CoreState> state)
{
    releaseOnThreadPool(std::exchange(m_state, std::move(state)));
    if (!m_rows.empty()) {
        emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
    }
}

const core_client::AuditEvent* AuditTableModel::eventAt(int row) const
{
    if (!m_events || row < 0 || row >= rowCount()) {
        return nullptr;
    }
    const int position = m_rows[static_cast<std::size_t>(row)];
    if (position < 0 || static_cast<std::size_t>(position) >= m_events->size()) {
        return nullptr;
    }
    return &(*m_events)[static_cast<std::size_t>(position)];
}

int AuditTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int AuditTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : auditColumnCount;
}

QVariant AuditTableModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    const core_client::AuditEvent* event = eventAt(index.row());
    if (!event) {
        return {};
    }
    const auto column = static_cast<AuditColumn>(index.column());
    switch (role) {
    case Qt::DisplayRole:
        if (column == AuditColumn::time) {
            auto found = m_timeTexts.find(event->timestamp);
            if (found == m_timeTexts.end()) {
                if (m_timeTexts.size() >= timeTextCacheLimit) {
                    m_timeTexts.clear();
                }
                found = m_timeTexts
                            .emplace(event->timestamp,
                                     ui::formattedTimestamp(event->timestamp, m_locale, m_zone))
                            .first;
            }
            return found->second;
        }
        // Paths, names and reasons come from agents and other people's files.
        return ui::visibleText(auditCellText(*event, column, m_state.get()));
    case Qt::ToolTipRole: {
        const QString tip = auditCellToolTip(*event, column);
        return tip.isEmpty() ? QVariant() : QVariant(ui::plainToolTip(ui::visibleText(tip)));
    }
    case Qt::TextAlignmentRole:
        return QVariant::fromValue(column == AuditColumn::bytes
                                       ? Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter)
                                       : Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    case Qt::ForegroundRole:
        if (column == AuditColumn::time) {
            return ui::semanticColor(ui::SemanticColor::secondary, QGuiApplication::palette());
        }
        return {};
    case decisionRole:
        return QString::fromStdString(event->allowedOrDenied);
    default:
        return {};
    }
}

QVariant AuditTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= auditColumnCount) {
        return {};
    }
    const AuditColumnSpec& spec = auditColumnSpec(static_cast<AuditColumn>(section));
    if (role == Qt::DisplayRole) {
        return QString::fromLatin1(spec.title);
    }
    if (role == Qt::TextAlignmentRole) {
        return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    }
    return {};
}

Qt::ItemFlags AuditTableModel::flags(const QModelIndex& index) const
{
    return index.isValid() ? Qt::ItemIsEnabled : Qt::NoItemFlags;
}

} // namespace quorvel::app::operations
