/*
 * Wraps the current style in a proxy that lets the base draw each control and then adds a dotted
 * ring to some push buttons. useAppStyle() installs the proxy once for the whole application.
 */
#include "app/ui/AppStyle.h"

#include <QApplication>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOptionButton>

namespace quorvel::app::ui {

namespace {

class FocusRingStyle final : public QProxyStyle
{
public:
    using QProxyStyle::QProxyStyle;

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override
    {
        // The base goes first, or its button would cover the ring.
        QProxyStyle::drawControl(element, option, painter, widget);
        const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
        // Focus shown as the platform shows it: only once the keyboard moved it.
        if (element != CE_PushButton || !button ||
            !(button->features & QStyleOptionButton::DefaultButton) ||
            !(option->state & State_HasFocus) || !(option->state & State_KeyboardFocusChange)) {
            return;
        }
        // A frame width of 2 gives an inset of 3; the extra 0.5 centres the 1-pixel pen on whole
        // pixels.
        const int inset = qMax(2, pixelMetric(PM_DefaultFrameWidth, option, widget) + 1);
        const QRectF ring =
            QRectF(option->rect).adjusted(inset + 0.5, inset + 0.5, -inset - 0.5, -inset - 0.5);
        // With an inset of 3, a button 10 high leaves 3 and gets no ring.
        if (ring.width() < 4 || ring.height() < 4) {
            return;
        }
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, true);
        QPen pen(option->palette.color(QPalette::Active, QPalette::Highlight));
        pen.setWidthF(1.0);
        pen.setStyle(Qt::DotLine);
        painter->setPen(pen);
        painter->setBrush(Qt::NoBrush);
        painter->drawRoundedRect(ring, 2, 2);
        painter->restore();
    }
};

} // namespace

void useAppStyle()
{
    // Keeps a second call from wrapping the proxy in another.
    if (dynamic_cast<FocusRingStyle*>(QApplication::style())) {
        return;
    }
    // A new instance, because setStyle() may delete the style it replaces.
    QStyle* base = QStyleFactory::create(QApplication::style()->name());
    // The proxy owns its base style, and the application the proxy.
    QApplication::setStyle(new FocusRingStyle(base));
}

} // namespace quorvel::app::ui
