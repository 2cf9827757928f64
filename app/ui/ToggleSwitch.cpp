#include "app/ui/ToggleSwitch.h"

#include <QPainter>

#include "app/ui/Theme.h"

namespace quorvel::app::ui {

namespace {

// Room around the track for the focus ring: a 2 px ring, a 1 px gap from the track (so the ring
// shows against an "on" track of its own colour), and the ring's own antialiasing.
constexpr int focusMargin = 4;
constexpr qreal focusRingWidth = 2;
constexpr qreal focusRingOffset = 2;

QSize trackSize(ToggleSwitch::ControlSize size)
{
    return size == ToggleSwitch::ControlSize::mini ? QSize(30, 18) : QSize(36, 21);
}

} // namespace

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
    return trackSize(m_size) + QSize(2 * focusMargin, 2 * focusMargin);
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
    const QSize track = trackSize(m_size);
    const QRectF trackRect(QPointF(focusMargin, (height() - track.height()) / 2), QSizeF(track));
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
        // The ring is as strong as the style's own focus frames, apart from the track.
        painter.setOpacity(1);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(on, focusRingWidth));
        const qreal out = focusRingOffset;
        painter.drawRoundedRect(trackRect.adjusted(-out, -out, out, out), radius + out,
                                radius + out);
    }
}

} // namespace quorvel::app::ui
