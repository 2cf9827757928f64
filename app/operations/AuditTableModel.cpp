#include "app/operations/AuditTableModel.h"

#include <algorithm>
#include <utility>

#include <QFontMetrics>
#include <QGuiApplication>
#include <QPalette>

#include "app/operations/AuditLog.h"
#include "app/ui/DisplayHelpers.h"
#include "app/ui/OutsideText.h"
#include "app/ui/PlainText.h"
#include "app/ui/Theme.h"
#include "core_client/records/CoreState.h"

namespace quorvel::app::operations {

namespace {

constexpr std::size_t timeTextCacheLimit = 4096;
constexpr qsizetype toolWarningCacheLimit = 1024;
constexpr qsizetype resourceTextCacheLimit = 4096;
// The rows about a screen above and below a row: the ones read beside it.
constexpr int aroundRows = 16;
const QString checkTheName = QStringLiteral("Check the name");
const QString separator = QStringLiteral(" \u00b7 ");

const QString toolWord = QStringLiteral("tool ");

QString quotedCut(const QString& cut)
{
    return QStringLiteral("\u201C") + ui::isolated(cut) + QStringLiteral("\u201D");
}

// A server tool's escaped name in at most `room` pixels, quoted; only the name gives way. A cut
// in its middle that keeps where it differs from its neighbours comes first, with "tool" before
// it if that fits; else a cut at one end that still reads apart from the neighbours cut the same
// way; else the whole name, which the cell's edge clips (the tooltip holds it), since a cut that
// makes two names read alike is worse than a name the owner cannot see whole.
QString shownToolName(const QString& name, const QStringList& neighbours,
                      const QFontMetrics& metrics, int room)
{
    const int quotes = metrics.horizontalAdvance(quotedCut(QString()));
    for (const QString& prefix : {toolWord, QString()}) {
        const int nameRoom = room - quotes - metrics.horizontalAdvance(prefix);
        if (nameRoom <= 0) {
            continue;
        }
        const QString cut = ui::elidedName(name, metrics, nameRoom, neighbours);
        if (metrics.horizontalAdvance(cut) <= nameRoom) {
            return prefix + quotedCut(cut);
        }
    }
    const int nameRoom = room - quotes;
    for (const Qt::TextElideMode mode : {Qt::ElideRight, Qt::ElideLeft}) {
        if (nameRoom <= 0) {
            break;
        }
        const QString cut = metrics.elidedText(name, mode, nameRoom);
        const bool apart =
            std::none_of(neighbours.begin(), neighbours.end(), [&](const QString& neighbour) {
                return neighbour != name && metrics.elidedText(neighbour, mode, nameRoom) == cut;
            });
        if (apart && metrics.horizontalAdvance(cut) <= nameRoom) {
            return quotedCut(cut);
        }
    }
    return toolWord + quotedCut(name);
}

} // namespace

AuditTableModel::AuditTableModel(QObject* parent) : QAbstractTableModel(parent) {}

void AuditTableModel::setContent(std::shared_ptr<const std::vector<core_client::AuditEvent>> events,
                                 std::shared_ptr<const core_client::CoreState> state,
                                 std::vector<int> rows)
{
    beginResetModel();
    std::shared_ptr<const void> oldEvents = std::exchange(m_events, std::move(events));
    // The names and warnings shown come from the state alone: a search that only picks other
    // rows keeps them.
    if (state != m_state) {
        m_toolWarnings.clear();
        m_shownNames.clear();
    }
    std::shared_ptr<const void> oldState = std::exchange(m_state, std::move(state));
    m_rows = std::move(rows);
    if (!m_events) {
        m_rows.clear();
    }
    endResetModel();
    releaseOnThreadPool(std::move(oldEvents));
    releaseOnThreadPool(std::move(oldState));
}

bool AuditTableModel::continueWith(
    std::shared_ptr<const std::vector<core_client::AuditEvent>> events, std::size_t dropped,
    std::vector<int> added)
{
    if (!m_events || !events) {
        return false;
    }
    const auto gone = [dropped](int position) {
        return position < 0 || static_cast<std::size_t>(position) < dropped;
    };
    const auto firstGone = std::find_if(m_rows.begin(), m_rows.end(), gone);
    if (!std::all_of(firstGone, m_rows.end(), gone)) {
        return false;
    }
    const int keep = static_cast<int>(firstGone - m_rows.begin());
    const int before = rowCount();
    if (keep < before) {
        beginRemoveRows(QModelIndex(), keep, before - 1);
        m_rows.resize(static_cast<std::size_t>(keep));
        endRemoveRows();
    }
    // The same events at their new positions: nothing shown changes.
    for (int& position : m_rows) {
        position -= static_cast<int>(dropped);
    }
    releaseOnThreadPool(std::exchange(m_events, std::move(events)));
    const int count = static_cast<int>(added.size());
    if (count > 0) {
        beginInsertRows(QModelIndex(), 0, count - 1);
        m_rows.insert(m_rows.begin(), added.begin(), added.end());
        endInsertRows();
    }
    // Rows near the new ones and near the end read other rows beside them now: their cuts and
    // look-alike marks follow.
    if (rowCount() > 0 && (count > 0 || keep < before)) {
        const int last = rowCount() - 1;
        if (count > 0) {
            emit dataChanged(index(count, 0),
                             index(std::min(last, count + aroundRows), auditColumnCount - 1));
        }
        if (keep < before) {
            emit dataChanged(index(std::max(0, last - aroundRows), 0),
                             index(last, auditColumnCount - 1));
        }
    }
    return true;
}

QString AuditTableModel::toolWarning(const QString& tool) const
{
    const auto found = m_toolWarnings.constFind(tool);
    if (found != m_toolWarnings.constEnd()) {
        return *found;
    }
    if (m_toolWarnings.size() >= toolWarningCacheLimit) {
        m_toolWarnings.clear();
        m_shownNames.clear();
    }
    QStringList names;
    if (m_state) {
        for (const core_client::Connector& connector : m_state->connectors) {
            if (connector.mcp) {
                for (const core_client::MCPCatalogTool& entry : connector.mcp->tools) {
                    names.append(ui::fromOutsideUtf8(entry.definition.name));
                }
            }
        }
    }
    const std::optional<QString> warning = ui::toolNameWarning(tool, names);
    const QString text = warning ? QStringLiteral("Check the name: ") + *warning : QString();
    m_toolWarnings.insert(tool, text);
    return text;
}

void AuditTableModel::setState(std::shared_ptr<const core_client::CoreState> state)
{
    m_toolWarnings.clear();
    m_shownNames.clear();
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

ui::ShownName AuditTableModel::shownName(ui::NamedRecord kind,
                                         const std::optional<std::string>& id) const
{
    if (!id) {
        return ui::shownRecordName(nullptr, kind, id);
    }
    const QString key =
        QString::number(static_cast<int>(kind)) + QLatin1Char(':') + QString::fromStdString(*id);
    const auto found = m_shownNames.constFind(key);
    if (found != m_shownNames.constEnd()) {
        return *found;
    }
    ui::ShownName shown = ui::shownRecordName(m_state.get(), kind, id);
    if (m_shownNames.size() < toolWarningCacheLimit) {
        m_shownNames.insert(key, shown);
    }
    return shown;
}

bool AuditTableModel::namesFlagged(const core_client::AuditEvent& event) const
{
    if (!m_state) {
        return false;
    }
    const std::pair<ui::NamedRecord, std::optional<std::string>> named[] = {
        {ui::NamedRecord::connector, event.connectorId},
        {ui::NamedRecord::folder, event.rootId},
        {ui::NamedRecord::agentProfile, event.accessProfileId},
        {ui::NamedRecord::agentProfile, auditTargetProfileID(event)},
        {ui::NamedRecord::credential, event.accessCredentialId},
    };
    return std::any_of(std::begin(named), std::end(named), [this](const auto& record) {
        return shownName(record.first, record.second).warning.has_value();
    });
}

AuditTableModel::ResourceText
AuditTableModel::resourceText(const core_client::AuditEvent& event) const
{
    const QString raw = auditCellText(event, AuditColumn::resource, m_state.get());
    const auto found = m_resourceTexts.constFind(raw);
    if (found != m_resourceTexts.constEnd()) {
        return *found;
    }
    if (m_resourceTexts.size() >= resourceTextCacheLimit) {
        m_resourceTexts.clear();
    }
    ResourceText text;
    text.shown = ui::visibleName(raw);
    text.marked = ui::visibleLookAlike(raw);
    text.key = ui::lookAlikeKey(raw);
    text.flagged = ui::nameWarning(raw).has_value();
    m_resourceTexts.insert(raw, text);
    return text;
}

bool AuditTableModel::resourceLooksAlike(int row) const
{
    const core_client::AuditEvent* event = eventAt(row);
    if (!event) {
        return false;
    }
    const ResourceText own = resourceText(*event);
    if (own.flagged) {
        return true;
    }
    for (int other = std::max(0, row - aroundRows);
         other <= std::min(rowCount() - 1, row + aroundRows); ++other) {
        const core_client::AuditEvent* near = other == row ? nullptr : eventAt(other);
        if (!near) {
            continue;
        }
        const ResourceText theirs = resourceText(*near);
        if (theirs.key == own.key && theirs.shown != own.shown) {
            return true;
        }
    }
    return false;
}

QString AuditTableModel::shownResource(int row, const QFontMetrics& metrics, int width) const
{
    const QString text = data(index(row, static_cast<int>(AuditColumn::resource))).toString();
    QStringList neighbours;
    for (int other = std::max(0, row - aroundRows);
         other <= std::min(rowCount() - 1, row + aroundRows); ++other) {
        const core_client::AuditEvent* near = other == row ? nullptr : eventAt(other);
        if (near) {
            neighbours.append(resourceText(*near).shown);
        }
    }
    QString cut = ui::elidedName(text, metrics, width, neighbours);
    if (metrics.horizontalAdvance(cut) > width) {
        cut = ui::elidedName(text, metrics, width);
    }
    if (metrics.horizontalAdvance(cut) > width) {
        // No cut that keeps every ".." fits the column: cut in the middle, shown as a cut; the
        // tooltip holds the whole path.
        cut = metrics.elidedText(text, Qt::ElideMiddle, width);
    }
    return cut;
}

QString AuditTableModel::shownText(const QString& text, const QFontMetrics& metrics, int width)
{
    if (text.contains(QChar(0x27E6))) {
        const QString cut = ui::elidedName(text, metrics, width);
        if (metrics.horizontalAdvance(cut) <= width) {
            return cut;
        }
    }
    return metrics.elidedText(text, Qt::ElideRight, width);
}

bool AuditTableModel::actionFlagged(int row, const core_client::AuditEvent& event) const
{
    const std::optional<QString> tool = serverToolName(auditOperationID(event));
    return (tool && !toolWarning(*tool).isEmpty()) || resourceLooksAlike(row) ||
           namesFlagged(event);
}

AuditTableModel::ShownAction AuditTableModel::shownAction(int row, const QFontMetrics& metrics,
                                                          int width, int flagWidth) const
{
    ShownAction shown;
    const core_client::AuditEvent* event = eventAt(row);
    if (!event) {
        return shown;
    }
    shown.flagged = actionFlagged(row, *event);
    int room = width - (shown.flagged ? flagWidth : 0);
    const QString whole = auditOperationText(*event);
    const QString words = checkTheName + separator;
    if (shown.flagged && metrics.horizontalAdvance(words + whole) <= room) {
        shown.flagInWords = true;
        room -= metrics.horizontalAdvance(words);
    }
    shown.operation = whole;
    const std::optional<QString> tool = serverToolName(auditOperationID(*event));
    if (tool && metrics.horizontalAdvance(whole) > room) {
        const QString name = ui::visibleName(*tool);
        // The tool names of the rows read beside this one.
        constexpr int around = 16;
        QStringList neighbours;
        for (int other = std::max(0, row - around); other <= std::min(rowCount() - 1, row + around);
             ++other) {
            const core_client::AuditEvent* near = eventAt(other);
            if (other == row || !near) {
                continue;
            }
            if (const std::optional<QString> nearTool = serverToolName(auditOperationID(*near))) {
                neighbours.append(ui::visibleName(*nearTool));
            }
        }
        shown.operation = shownToolName(name, neighbours, metrics, room);
    } else if (metrics.horizontalAdvance(whole) > room) {
        shown.operation = metrics.elidedText(whole, Qt::ElideRight, room);
    }
    room -= metrics.horizontalAdvance(shown.operation);
    const QString reason = auditReason(*event);
    if (!reason.isEmpty() && room > 0) {
        const QString rest = separator + ui::visibleText(reason);
        const QString cut = metrics.elidedText(rest, Qt::ElideRight, room);
        // A cut that leaves nothing of the reason is left out; the tooltip holds it.
        if (cut.size() > separator.size() + 1) {
            shown.reason = cut;
        }
    }
    return shown;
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
        if (column == AuditColumn::action) {
            // What was asked for, why it ended so, and what the owner should know of the names
            // in it: a server's tool that looks like another, and a path that does not show
            // as it is (full-width letters, hidden spaces, accents apart or stacked), are
            // flagged here, where no cut of the path can take the flag.
            // The flag comes first, so that no width of the column cuts it off; what it is
            // about is in the tooltip. The table draws it as shownAction() lays it out.
            QStringList parts;
            if (actionFlagged(index.row(), *event)) {
                parts.append(checkTheName);
            }
            parts.append(auditOperationText(*event));
            const QString reason = auditReason(*event);
            if (!reason.isEmpty()) {
                parts.append(ui::visibleText(reason));
            }
            return parts.join(QStringLiteral(" \u00b7 "));
        }
        if (column == AuditColumn::resource) {
            // Escaped here; the view cuts it in its middle and keeps each of its names in place.
            // A resource that passes for another shows so itself, not only by the Action
            // cell's flag: its letters that read as others are escaped.
            const ResourceText text = resourceText(*event);
            return resourceLooksAlike(index.row()) ? text.marked : text.shown;
        }
        // The names of the owner's records, as every screen shows them.
        if (column == AuditColumn::scope) {
            return event->connectorId
                       ? shownName(ui::NamedRecord::connector, event->connectorId).text
                   : event->rootId ? shownName(ui::NamedRecord::folder, event->rootId).text
                                   : ui::noValueText;
        }
        if (column == AuditColumn::actingProfile) {
            return shownName(ui::NamedRecord::agentProfile, event->accessProfileId).text;
        }
        if (column == AuditColumn::targetProfile) {
            return shownName(ui::NamedRecord::agentProfile, auditTargetProfileID(*event)).text;
        }
        if (column == AuditColumn::actor) {
            if (const std::optional<std::string> person = auditHumanProfileID(*event)) {
                // Who answered on a phone: the person the owner named.
                return ui::visibleText(auditCellText(*event, column, m_state.get())) +
                       QStringLiteral(" \u00b7 \u201C") +
                       ui::isolated(shownName(ui::NamedRecord::humanProfile, person).text) +
                       QStringLiteral("\u201D");
            }
        }
        if (column == AuditColumn::actor && event->accessCredentialId) {
            // Which of a profile's agents acted: its credential, named.
            return ui::visibleText(auditCellText(*event, column, m_state.get())) +
                   QStringLiteral(" \u00b7 credential \u201C") +
                   ui::isolated(
                       shownName(ui::NamedRecord::credential, event->accessCredentialId).text) +
                   QStringLiteral("\u201D");
        }
        return ui::visibleText(auditCellText(*event, column, m_state.get()));
    case Qt::ToolTipRole: {
        QString tip = auditCellToolTip(*event, column);
        if (column == AuditColumn::action) {
            if (const std::optional<QString> tool = serverToolName(auditOperationID(*event))) {
                const QString warning = toolWarning(*tool);
                if (!warning.isEmpty()) {
                    tip += QStringLiteral("\n") + warning;
                }
            }
        }
        if (column == AuditColumn::resource) {
            const int row = index.row();
            if (resourceLooksAlike(row)) {
                // The whole path marked as the cell marks it, and what it passes for.
                QStringList neighbours;
                for (int other = std::max(0, row - aroundRows);
                     other <= std::min(rowCount() - 1, row + aroundRows); ++other) {
                    if (const core_client::AuditEvent* near =
                            other == row ? nullptr : eventAt(other)) {
                        neighbours.append(auditCellText(*near, column, m_state.get()));
                    }
                }
                const QString raw = auditCellText(*event, column, m_state.get());
                const std::optional<std::string>& path =
                    event->resolvedPath ? event->resolvedPath : event->requestedPath;
                tip = path ? ui::visibleLookAlike(ui::fromOutsideUtf8(*path))
                           : resourceText(*event).marked;
                if (const std::optional<QString> warning = ui::nameWarning(raw, neighbours)) {
                    tip += QStringLiteral("\n") + *warning;
                }
            }
        }
        return tip.isEmpty() ? QVariant() : QVariant(ui::plainToolTip(tip));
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
        return auditOutcome(*event);
    case Qt::FontRole:
        if (column == AuditColumn::action && serverToolName(auditOperationID(*event))) {
            // A server's tool name in the fixed-width font, where "l" and "I" differ.
            return ui::toolNameFont(QGuiApplication::font());
        }
        return {};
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
