/*
 * Fills a rounded rectangle whose corner radius is half the current height, so a widget 20 high
 * gets a radius of 10 and semicircular ends.
 */
#include "app/ui/Capsule.h"

#include <QPainter>

namespace quorvel::app::ui {

Capsule::Capsule(QColor fill, QWidget* parent) : QWidget(parent), m_fill(fill) {}

void Capsule::setFill(QColor fill)
{
    m_fill = fill;
    update();
}

void Capsule::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_fill);
    const qreal radius = height() / 2.0;
    painter.drawRoundedRect(QRectF(rect()), radius, radius);
}

} // namespace quorvel::app::ui
