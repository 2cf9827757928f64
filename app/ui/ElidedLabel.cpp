#include "app/ui/ElidedLabel.h"

#include "app/ui/PlainText.h"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>

namespace quorvel::app::ui {

ElidedLabel::ElidedLabel(Qt::TextElideMode mode, QWidget* parent) : QLabel(parent), m_mode(mode)
{
    setTextFormat(Qt::PlainText);
    // Never a link, whatever the text holds.
    setTextInteractionFlags(Qt::NoTextInteraction);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString& text)
{
    if (text == m_fullText && !text.isEmpty()) {
        return;
    }
    m_fullText = text;
    setToolTip(text.isEmpty() ? QString() : plainToolTip(text));
    setAccessibleName(text);
    updateGeometry();
    elide();
}

QSize ElidedLabel::sizeHint() const
{
    const QMargins margins = contentsMargins();
    // Rounded up from the fractional advance: elidedText() measures that way, and a width
    // rounded down would cut the last letters of a text that fits.
    const int advance =
        static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(m_fullText)));
    return {advance + margins.left() + margins.right(), QLabel::sizeHint().height()};
}

QSize ElidedLabel::minimumSizeHint() const
{
    // Room for an ellipsis and a little text; the rest gives way.
    const QMargins margins = contentsMargins();
    const int least = fontMetrics().horizontalAdvance(QStringLiteral("M\u2026M"));
    return {std::min(least, sizeHint().width()) + margins.left() + margins.right(),
            QLabel::minimumSizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::elide()
{
    setText(fontMetrics().elidedText(m_fullText, m_mode, contentsRect().width()));
}

} // namespace quorvel::app::ui
