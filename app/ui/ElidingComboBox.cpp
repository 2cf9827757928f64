/*
 * Draws the closed box with a possibly shortened entry while the combo box itself keeps the whole
 * one. Painting and the tooltip check both go through shownText(), which measures with the style's
 * own geometry, so the whole entry joins the tooltip just when the drawn text differs from it.
 */
#include "app/ui/ElidingComboBox.h"

#include <QHelpEvent>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QToolTip>

#include "app/ui/OutsideText.h"
#include "app/ui/PlainText.h"

namespace quorvel::app::ui {

QString ElidingComboBox::shownText() const
{
    QStyleOptionComboBox option;
    initStyleOption(&option);
    return shownText(option);
}

QString ElidingComboBox::shownText(const QStyleOptionComboBox& option) const
{
    QRect field =
        style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    // The label is drawn a pixel in from each side, after the icon and its gap.
    int width = field.width() - 2;
    // A 120-pixel field with a 16-pixel icon leaves 120 - 2 - (16 + 4) = 98 pixels for the text.
    if (!option.currentIcon.isNull()) {
        width -= option.iconSize.width() + 4;
    }
    const QString whole = option.currentText;
    if (width <= 0 || fontMetrics().horizontalAdvance(whole) <= width) {
        return whole;
    }
    return elidedName(whole, fontMetrics(), width);
}

void ElidingComboBox::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    // Only this local option gets the cut text; currentText() stays whole for event() to compare.
    option.currentText = shownText(option);
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

bool ElidingComboBox::event(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        const QString whole = currentText();
        if (shownText() != whole) {
            const auto* help = static_cast<QHelpEvent*>(event);
            QToolTip::showText(help->globalPos(), plainToolTip(whole) + toolTip(), this);
            return true;
        }
    }
    return QComboBox::event(event);
}

} // namespace quorvel::app::ui
