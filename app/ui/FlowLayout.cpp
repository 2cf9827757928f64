/*
 * Puts items on lines with one routine, arrange(), which either measures or places.
 * heightForWidth() measures in a rectangle of no height, and setGeometry() places in the real one,
 * so the promised height and the drawn lines come from the same arithmetic. m_wraps switches
 * between flowing lines and a single line that asks for no minimum width beyond its margins. The
 * layout owns the items given to it and deletes those it still holds when it goes.
 */
#include "app/ui/FlowLayout.h"

#include <algorithm>

#include <QStyle>
#include <QWidget>

namespace quorvel::app::ui {

FlowLayout::FlowLayout(QWidget* parent, int horizontalSpacing, int verticalSpacing)
    : QLayout(parent), m_horizontalSpacing(horizontalSpacing), m_verticalSpacing(verticalSpacing)
{
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout()
{
    // takeAt() returns null once the list is empty, which ends the loop.
    while (QLayoutItem* item = takeAt(0)) {
        delete item;
    }
}

void FlowLayout::addItem(QLayoutItem* item)
{
    m_items.append(item);
}

int FlowLayout::count() const
{
    return static_cast<int>(m_items.size());
}

QLayoutItem* FlowLayout::itemAt(int index) const
{
    // Null for an index past the end is how a walk over a QLayout knows to stop.
    return index >= 0 && index < m_items.size() ? m_items.at(index) : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index)
{
    return index >= 0 && index < m_items.size() ? m_items.takeAt(index) : nullptr;
}

Qt::Orientations FlowLayout::expandingDirections() const
{
    return {};
}

bool FlowLayout::hasHeightForWidth() const
{
    return m_wraps;
}

void FlowLayout::setWrapping(bool wraps)
{
    m_wraps = wraps;
    // Height for width and minimum size differ between the modes, so a new layout pass is needed.
    invalidate();
}

int FlowLayout::heightForWidth(int width) const
{
    return arrange(QRect(0, 0, width, 0), false);
}

QSize FlowLayout::minimumSize() const
{
    // As narrow as the widest item: everything else wraps.
    QSize size;
    for (const QLayoutItem* item : m_items) {
        // Width and height grow separately: minimums of 40x20 and 60x16 give 60x20. Without
        // wrapping the width stays 0 and only the tallest hint counts.
        size = size.expandedTo(m_wraps ? item->minimumSize() : QSize(0, item->sizeHint().height()));
    }
    const QMargins margins = contentsMargins();
    return size + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

QSize FlowLayout::sizeHint() const
{
    // One line holding everything.
    int width = 0;
    int height = 0;
    for (const QLayoutItem* item : m_items) {
        if (item->isEmpty()) {
            continue;
        }
        const QSize hint = item->sizeHint();
        // The gap is added from the second item on: widths 30 and 50 with a spacing of 6 give 30 +
        // 50 + 6 = 86.
        width += hint.width() + (width > 0 ? horizontalSpacing() : 0);
        height = std::max(height, hint.height());
    }
    const QMargins margins = contentsMargins();
    return {width + margins.left() + margins.right(), height + margins.top() + margins.bottom()};
}

void FlowLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int FlowLayout::horizontalSpacing() const
{
    return m_horizontalSpacing >= 0 ? m_horizontalSpacing : styleSpacing(Qt::Horizontal);
}

int FlowLayout::verticalSpacing() const
{
    return m_verticalSpacing >= 0 ? m_verticalSpacing : styleSpacing(Qt::Vertical);
}

int FlowLayout::styleSpacing(Qt::Orientation direction) const
{
    const QStyle::PixelMetric metric = direction == Qt::Horizontal
                                           ? QStyle::PM_LayoutHorizontalSpacing
                                           : QStyle::PM_LayoutVerticalSpacing;
    const QWidget* owner = parentWidget();
    if (!owner) {
        return 6;
    }
    // A style may answer with a negative number when it has no single spacing for all controls;
    // the fixed 6 then stands in, as it does without a parent widget.
    const int spacing = owner->style()->pixelMetric(metric, nullptr, owner);
    return spacing >= 0 ? spacing : 6;
}

// Returns the height used, margins included; items move only when `apply` is set, which lets the
// const size queries share the code.
int FlowLayout::arrange(const QRect& rect, bool apply) const
{
    const QRect area = rect.marginsRemoved(contentsMargins());
    int x = area.x();
    int y = area.y();
    int lineHeight = 0;
    // The items of the current line with their x and size: placed when the line is complete, so
    // that items of different heights (a switch beside a button) are centred on their line.
    QList<std::pair<QLayoutItem*, QRect>> line;
    auto placeLine = [&] {
        if (apply) {
            for (const auto& [item, box] : line) {
                // A single line centres its items on the line's height, a wrapping one on the
                // height of its tallest item.
                const int height = m_wraps ? lineHeight : std::max(area.height(), lineHeight);
                item->setGeometry(box.translated(0, (height - box.height()) / 2));
            }
        }
        line.clear();
    };
    for (QLayoutItem* item : m_items) {
        if (item->isEmpty()) {
            continue;
        }
        const QSize hint = item->sizeHint();
        // Margins wider than the rectangle make the area's width negative; the inner max keeps the
        // item's width at 0 or more.
        const int width =
            m_wraps ? std::min(hint.width(), std::max(area.width(), 0)) : hint.width();
        // QRect::right() is the last pixel inside, hence the + 1. In an area 100 wide from x 0,
        // with a spacing of 6, an item after one of 60 starts at 66: at 34 wide it ends at 100 and
        // stays, at 35 it wraps. The first item of a line never wraps, so no line is left empty.
        if (m_wraps && x > area.x() && x + width > area.right() + 1) {
            // Must come before lineHeight is reset: the lambda reads it by reference to centre the
            // finished line.
            placeLine();
            x = area.x();
            y += lineHeight + verticalSpacing();
            lineHeight = 0;
        }
        // An item given less than its hint may need more lines of its own.
        const int height = m_wraps && item->hasHeightForWidth() && width < hint.width()
                               ? std::max(hint.height(), item->heightForWidth(width))
                               : hint.height();
        line.append({item, QRect(QPoint(x, y), QSize(width, height))});
        x += width + horizontalSpacing();
        lineHeight = std::max(lineHeight, height);
    }
    // No later item closes the last line, so it is placed here.
    placeLine();
    const QMargins margins = contentsMargins();
    // y already includes the top margin and the rectangle's own offset, and the offset is taken
    // off again. Two lines of 24 with a spacing of 6 give 30 + 24 = 54 without margins; no items
    // give the margins alone.
    return y + lineHeight - rect.y() + margins.bottom();
}

} // namespace quorvel::app::ui
