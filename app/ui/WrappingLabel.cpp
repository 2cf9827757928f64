/*
 * Measures and paints a label's plain text with QTextLayout in place of QLabel's own layout, so
 * the height asked for and the lines drawn come from the same wrapping. heightForWidth(),
 * sizeHint() and paintEvent() build their layout from layoutText(text()) and run it through
 * layOut(). No result is kept between calls, so a changed text or font leaves nothing stale here.
 * Frame and margins are taken off the width before the text wraps and added around the measured
 * lines.
 */
#include "app/ui/WrappingLabel.h"

#include <algorithm>
#include <cmath>

#include <QPainter>
#include <QTextLayout>

namespace quorvel::app::ui {

namespace {

// As narrow as a label may ask to be: a few characters, so that a long name wraps within its
// row instead of widening it.
constexpr int wrappingLabelMinimumCharacters = 12;

// QTextLayout breaks a line at U+2028 but not at LF, so the other breaks become that one
// character.
QString layoutText(const QString& text)
{
    QString shown = text;
    // The pair goes first: replaced one by one, CR LF would give two breaks with an empty line
    // between.
    shown.replace(QStringLiteral("\r\n"), QString(QChar::LineSeparator));
    shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
    shown.replace(QLatin1Char('\r'), QChar::LineSeparator);
    shown.replace(QChar::ParagraphSeparator, QChar::LineSeparator);
    return shown;
}

} // namespace

WrappingLabel::WrappingLabel(const QString& text, QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setText(text);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int WrappingLabel::layOut(QTextLayout& layout, int width) const
{
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(layoutDirection());
    layout.setTextOption(option);
    layout.setFont(font());
    layout.setCacheEnabled(true);
    qreal height = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(std::max(1, width));
        line.setPosition(QPointF(0, height));
        height += line.height();
    }
    layout.endLayout();
    return static_cast<int>(std::ceil(height));
}

QSize WrappingLabel::chrome() const
{
    const QMargins margins = contentsMargins();
    const int around = 2 * margin();
    return {margins.left() + margins.right() + around, margins.top() + margins.bottom() + around};
}

int WrappingLabel::heightForWidth(int width) const
{
    if (text().isEmpty()) {
        return chrome().height();
    }
    QTextLayout layout(layoutText(text()));
    return layOut(layout, width - chrome().width()) + chrome().height();
}

QSize WrappingLabel::sizeHint() const
{
    // As wide as its longest line unwrapped; the layout gives less and the text wraps.
    QTextLayout layout(layoutText(text()));
    layOut(layout, 1000000);
    qreal widest = 0;
    for (int index = 0; index < layout.lineCount(); ++index) {
        widest = std::max(widest, layout.lineAt(index).naturalTextWidth());
    }
    // The spare pixel keeps the longest line whole when heightForWidth() wraps at this width: 80.2
    // wide with a chrome of 8 gives 81 + 1 + 8 = 90, which leaves 82 for the text.
    const int width = static_cast<int>(std::ceil(widest)) + 1 + chrome().width();
    return {width, heightForWidth(width)};
}

QSize WrappingLabel::minimumSizeHint() const
{
    // A text shorter than the limit asks for its own width, so it is not padded out to twelve
    // characters.
    const int width = std::min(sizeHint().width(),
                               fontMetrics().averageCharWidth() * wrappingLabelMinimumCharacters +
                                   chrome().width());
    return {width, heightForWidth(width)};
}

void WrappingLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    drawFrame(&painter);
    const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    QTextLayout layout(layoutText(text()));
    layOut(layout, area.width());
    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    layout.draw(&painter, area.topLeft());
}

} // namespace quorvel::app::ui
