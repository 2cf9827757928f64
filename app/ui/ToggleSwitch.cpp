#include "app/ui/ToggleSwitch.h"

#include <QPainter>

#include "app/ui/Theme.h"

namespace quorvel::app::ui {

ToggleSwitch::ToggleSwitch(const QString& accessibleName, ControlSize size, QWidget* parent)
    : QAbstractButton(parent), m_size(size)
{
    setCheckable(true);
    setAccessibleName(accessibleName);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize ToggleSwitch::sizeHint() const
{
    return m_size == ControlSize::mini ? QSize(30, 18) : QSize(36, 21);
}

void ToggleSwitch::nextCheckState()
{
    // The shown value stays until the owner sets the model's value.
    if (m_handler) {
        // A copy: the handler may replace itself.
        const auto handler = m_handler;
        handler(!isChecked());
    }
}

void ToggleSwitch::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QSize track = sizeHint();
    const QRectF trackRect(QPointF(0, (height() - track.height()) / 2.0), QSizeF(track));
    const qreal radius = trackRect.height() / 2.0;
    // A disabled switch still reads as on or off: it keeps its colours, faded, and the off
    // track is drawn stronger so that the fading leaves its shape to be seen.
    const bool enabled = isEnabled();
    if (!enabled) {
        painter.setOpacity(0.6);
    }
    const QColor on = palette().color(QPalette::Active, QPalette::Highlight);
    const QColor off =
        withOpacity(palette().color(QPalette::Active, QPalette::WindowText), enabled ? 0.22 : 0.3);
    painter.setPen(Qt::NoPen);
    painter.setBrush(isChecked() ? on : off);
    painter.drawRoundedRect(trackRect, radius, radius);

    const qreal inset = 2;
    const qreal knob = trackRect.height() - 2 * inset;
    const qreal x = isChecked() ? trackRect.right() - inset - knob : trackRect.left() + inset;
    painter.setBrush(QColor(Qt::white));
    painter.setPen(QPen(withOpacity(QColor(Qt::black), 0.15), 0.5));
    painter.drawEllipse(QRectF(x, trackRect.top() + inset, knob, knob));

    if (hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(withOpacity(on, 0.6), 2));
        painter.drawRoundedRect(trackRect.adjusted(-1, -1, 1, 1), radius + 1, radius + 1);
    }
}

} // namespace quorvel::app::ui
