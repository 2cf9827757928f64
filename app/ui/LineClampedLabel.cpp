/*
 * Breaks the text into lines itself and hands QLabel the finished result. clampedLines() does the
 * work for both fitText(), which shows the lines, and heightForWidth(), which counts them, so
 * height and content agree at the same width. It lays out whole lines up to the last one allowed,
 * which then takes the rest of the text and is elided.
 */
#include "app/ui/LineClampedLabel.h"

#include <QFontMetricsF>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace quorvel::app::ui {

namespace {

const QChar clampedLineBreak(QChar::LineSeparator);
const QChar clampedEllipsis(0x2026);

// Every kind of line break as the one QTextLayout breaks at.
QString withUniformLineBreaks(QString text)
{
    // CR LF goes first; replaced one by one, its two characters would count as two breaks.
    text.replace(QStringLiteral("\r\n"), QString(clampedLineBreak));
    text.replace(QLatin1Char('\n'), clampedLineBreak);
    text.replace(QLatin1Char('\r'), clampedLineBreak);
    text.replace(QChar(QChar::ParagraphSeparator), clampedLineBreak);
    return text;
}

QString withoutTrailingBreak(QString line)
{
    while (line.endsWith(clampedLineBreak) || line.endsWith(QLatin1Char(' '))) {
        line.chop(1);
    }
    return line;
}

} // namespace

// A maximum below 1 becomes 1, since clampedLines() needs a last line to cut at.
LineClampedLabel::LineClampedLabel(int maximumLines, QWidget* parent)
    : FullTextLabel(parent), m_maximumLines(std::max(1, maximumLines))
{
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

QStringList LineClampedLabel::clampedLines(int width) const
{
    if (fullText().isEmpty() || width <= 0) {
        return {};
    }
    // The offsets below index this copy, which is one character shorter than fullText() for each
    // CR LF.
    const QString text = withUniformLineBreaks(fullText());
    QTextLayout layout(text, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    int restStart = -1;
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) {
            break;
        }
        // The line has no extent until its width is set, so this comes before textLength() is
        // read.
        line.setLineWidth(width);
        // With a maximum of 3, two lines are stored whole and the third only gives the start of
        // the rest.
        if (lines.size() == m_maximumLines - 1) {
            restStart = line.textStart();
            break;
        }
        lines.append(withoutTrailingBreak(text.mid(line.textStart(), line.textLength())));
    }
    layout.endLayout();
    // The text ran out before the last allowed line, so nothing needs cutting.
    if (restStart < 0) {
        return lines;
    }
    // The last line shown holds the rest of the text, cut at the width.
    const QString rest = text.mid(restStart);
    const QFontMetricsF metrics(font());
    const qsizetype breakAt = rest.indexOf(clampedLineBreak);
    if (breakAt < 0) {
        // elidedText() returns the rest unchanged when it fits.
        lines.append(metrics.elidedText(rest, Qt::ElideRight, width));
    } else {
        // More lines follow this one: it ends in an ellipsis even when it fits.
        const QString head = withoutTrailingBreak(rest.left(breakAt));
        lines.append(metrics.elidedText(head + clampedEllipsis, Qt::ElideRight, width));
    }
    return lines;
}

int LineClampedLabel::heightForWidth(int width) const
{
    const QMargins margins = contentsMargins();
    // Even an empty text takes the height of one line.
    const int lineCount =
        std::max<qsizetype>(1, clampedLines(width - margins.left() - margins.right()).size());
    return static_cast<int>(lineCount) * fontMetrics().lineSpacing() + margins.top() +
           margins.bottom();
}

QSize LineClampedLabel::sizeHint() const
{
    const QMargins margins = contentsMargins();
    // As wide as the text on one line, up to a comfortable reading width; the layout may give
    // less and the text wraps.
    const int advance = static_cast<int>(
        std::ceil(QFontMetricsF(font()).horizontalAdvance(withUniformLineBreaks(fullText()))));
    // The width is capped at 80 average characters; longer text wraps and the height below grows
    // to match.
    const int readingWidth = fontMetrics().averageCharWidth() * 80;
    const int width = std::min(advance, readingWidth) + margins.left() + margins.right();
    // heightForWidth() takes the margins off again, so it gets the width with them included.
    return {width, heightForWidth(width)};
}

QSize LineClampedLabel::minimumSizeHint() const
{
    const QMargins margins = contentsMargins();
    const int least = fontMetrics().horizontalAdvance(QStringLiteral("M\u2026M"));
    return {std::min(least, sizeHint().width()) + margins.left() + margins.right(),
            fontMetrics().lineSpacing() + margins.top() + margins.bottom()};
}

void LineClampedLabel::fitText()
{
    // The breaks are already in the text, so QLabel only has to draw each line as it stands.
    setText(clampedLines(contentsRect().width()).join(QLatin1Char('\n')));
}

} // namespace quorvel::app::ui
