#include "app/ui/ElidedLabel.h"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>

namespace quorvel::app::ui {

ElidedLabel::ElidedLabel(Qt::TextElideMode mode, QWidget* parent)
    : FullTextLabel(parent), m_mode(mode)
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

QSize ElidedLabel::sizeHint() const
{
    const QMargins margins = contentsMargins();
    // Rounded up from the fractional advance: elidedText() measures that way, and a width
    // rounded down would cut the last letters of a text that fits.
    const int advance =
        static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(fullText())));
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

void ElidedLabel::fitText()
{
    setText(fontMetrics().elidedText(fullText(), m_mode, contentsRect().width()));
}

} // namespace quorvel::app::ui
