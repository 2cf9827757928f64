/*
 * Turns one box layout between horizontal and vertical as the widget is resized. Each resize
 * passes the new width to arrange(), which acts only when the breakpoint is crossed. The layout's
 * direction is the sole record of the stacked state.
 */
#include "app/ui/AdaptiveRow.h"

#include <algorithm>

#include <QBoxLayout>
#include <QResizeEvent>

namespace quorvel::app::ui {

AdaptiveRow::AdaptiveRow(int breakpoint, int spacing, QWidget* parent)
    : QWidget(parent), m_breakpoint(breakpoint),
      m_row(new QBoxLayout(QBoxLayout::LeftToRight, this))
{
    m_row->setContentsMargins(0, 0, 0, 0);
    m_row->setSpacing(spacing);
    // The widget's own minimum (below) decides; the side-by-side sum must not.
    m_row->setSizeConstraint(QLayout::SetNoConstraint);
}

void AdaptiveRow::addItem(QWidget* item, int stretch, Qt::Alignment alignment)
{
    // Both lists must grow together: arrange() pairs them by index.
    m_items.append(item);
    m_alignments.append(alignment);
    m_row->addWidget(item, stretch, alignment);
}

bool AdaptiveRow::isStacked() const
{
    return m_row->direction() == QBoxLayout::TopToBottom;
}

QSize AdaptiveRow::minimumSizeHint() const
{
    int width = 0;
    for (const QWidget* item : m_items) {
        if (!item->isHidden()) {
            width =
                std::max(width, std::max(item->minimumSizeHint().width(), item->minimumWidth()));
        }
    }
    // The height follows the current direction, so it changes when the row stacks.
    return {width, m_row->minimumSize().height()};
}

void AdaptiveRow::resizeEvent(QResizeEvent* event)
{
    arrange(event->size().width());
    QWidget::resizeEvent(event);
}

void AdaptiveRow::arrange(int width)
{
    // With a breakpoint of 600, a width of 600 stays side by side and 599 stacks.
    const auto direction =
        width >= m_breakpoint ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
    if (m_row->direction() == direction) {
        return;
    }
    m_row->setDirection(direction);
    // Stacked items lose their alignment so that they fill the width; going back restores it.
    for (qsizetype index = 0; index < m_items.size(); ++index) {
        m_row->setAlignment(m_items[index], direction == QBoxLayout::LeftToRight
                                                ? m_alignments[index]
                                                : Qt::Alignment());
    }
    updateGeometry();
}

} // namespace quorvel::app::ui
