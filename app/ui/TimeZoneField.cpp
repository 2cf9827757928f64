#include "app/ui/TimeZoneField.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <QAbstractListModel>
#include <QCompleter>
#include <QFontMetrics>
#include <QLineEdit>
#include <QListView>
#include <QSignalBlocker>
#include <QStyle>
#include <QTimeZone>

namespace quorvel::app::ui {

namespace {

// The zones by identifier (the edit role, which an editable picker and its completion write into
// the field) and, for the eye, with their offset (the display role). Offsets are worked out for
// the rows a list draws, not for every zone up front.
class TimeZoneListModel final : public QAbstractListModel
{
public:
    TimeZoneListModel(const QDateTime& reference, QObject* parent)
        : QAbstractListModel(parent), m_reference(reference.toUTC())
    {
        for (const QByteArray& id : QTimeZone::availableTimeZoneIds()) {
            m_ids.push_back(QString::fromUtf8(id));
        }
        m_shown.resize(m_ids.size());
    }

    const std::vector<QString>& ids() const { return m_ids; }

    int rowCount(const QModelIndex& parent) const override
    {
        return parent.isValid() ? 0 : static_cast<int>(m_ids.size());
    }

    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || index.row() >= static_cast<int>(m_ids.size())) {
            return {};
        }
        const auto row = static_cast<std::size_t>(index.row());
        if (role == Qt::EditRole) {
            return m_ids[row];
        }
        if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
            if (m_shown[row].isEmpty()) {
                const QTimeZone zone(m_ids[row].toUtf8());
                m_shown[row] =
                    zone.isValid()
                        ? m_ids[row] + QStringLiteral(" (") +
                              TimeZoneField::offsetText(zone.offsetFromUtc(m_reference)) +
                              QLatin1Char(')')
                        : m_ids[row];
            }
            return m_shown[row];
        }
        return {};
    }

private:
    QDateTime m_reference;
    std::vector<QString> m_ids;
    mutable std::vector<QString> m_shown;
};

} // namespace

TimeZoneField::TimeZoneField(const QDateTime& reference, QWidget* parent) : QComboBox(parent)
{
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);
    // Sized by a zone name's usual length, not by measuring every zone.
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(16);
    setMaxVisibleItems(12);
    auto* zones = new TimeZoneListModel(reference, this);
    setModel(zones);
    if (auto* list = qobject_cast<QListView*>(view())) {
        list->setUniformItemSizes(true);
    }

    auto* completer = new QCompleter(zones, this);
    completer->setCompletionRole(Qt::EditRole);
    completer->setCompletionMode(QCompleter::PopupCompletion);
    completer->setFilterMode(Qt::MatchContains);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    completer->setMaxVisibleItems(12);
    setCompleter(completer);
    if (auto* list = qobject_cast<QListView*>(completer->popup())) {
        list->setUniformItemSizes(true);
    }
    // The lists take the field's width, which a zone's name and offset outgrow: at least as wide
    // as the widest entry, so that every offset shows. Measured by name (the offsets are all
    // alike), which costs a pass over the names, not a look-up of every zone.
    const QFontMetrics metrics(completer->popup()->font());
    int widest = 0;
    for (const QString& id : zones->ids()) {
        widest = std::max(widest, metrics.horizontalAdvance(id));
    }
    widest += metrics.horizontalAdvance(QStringLiteral(" (") + offsetText(-(13 * 3600 + 45 * 60)) +
                                        QLatin1Char(')'));
    for (QAbstractItemView* list : {completer->popup(), view()}) {
        const int chrome =
            2 * list->frameWidth() +
            list->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, list) +
            2 * list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 8;
        list->setMinimumWidth(widest + chrome);
    }
    setCurrentIndex(-1);

    connect(lineEdit(), &QLineEdit::textEdited, this,
            [this](const QString& text) { edited(text); });
    // A zone picked from the list or from the completion is written into the field by the
    // picker, which is no typing.
    connect(this, &QComboBox::activated, this, [this] { edited(lineEdit()->text()); });
}

QString TimeZoneField::zone() const
{
    return lineEdit()->text();
}

void TimeZoneField::setZone(const QString& zone)
{
    const QSignalBlocker block(this);
    setCurrentIndex(findData(zone, Qt::EditRole, Qt::MatchFixedString | Qt::MatchCaseSensitive));
    lineEdit()->setText(zone);
}

void TimeZoneField::setEditHandler(std::function<void(const QString&)> handler)
{
    m_handler = std::move(handler);
}

QString TimeZoneField::offsetText(int secondsFromUtc)
{
    const int minutes = std::abs(secondsFromUtc) / 60;
    return QStringLiteral("UTC%1%2:%3")
        .arg(secondsFromUtc < 0 ? QLatin1Char('-') : QLatin1Char('+'))
        .arg(minutes / 60, 2, 10, QLatin1Char('0'))
        .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

void TimeZoneField::edited(const QString& text)
{
    if (m_handler) {
        m_handler(text);
    }
}

} // namespace quorvel::app::ui
