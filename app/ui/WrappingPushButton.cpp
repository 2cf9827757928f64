/*
 * Breaks a button's title into lines that fit its width and sizes the button for them. lines()
 * wraps the whole title, sizeFor() turns lines into a button size through the style, and a resize
 * runs reflow(), which shows the wrapped title and holds its height as the minimum. Wrapping
 * starts from m_fullText and not from text(), which may already hold line breaks, so a button that
 * grows wide again gets its words back on one line.
 */
#include "app/ui/WrappingPushButton.h"

#include <algorithm>

#include <QResizeEvent>
#include <QStyle>
#include <QStyleOptionButton>

#include "app/ui/PlainText.h"

namespace quorvel::app::ui {

WrappingPushButton::WrappingPushButton(const QString& title, QWidget* parent)
    : QPushButton(parent), m_fullText(title)
{
    setAccessibleName(title);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setText(buttonTitle(title));
}

QSize WrappingPushButton::sizeFor(const QStringList& lines) const
{
    int widest = 0;
    for (const QString& line : lines) {
        widest = std::max(widest, fontMetrics().horizontalAdvance(line));
    }
    const int count = static_cast<int>(std::max<qsizetype>(1, lines.size()));
    QStyleOptionButton option;
    initStyleOption(&option);
    const QSize content(
        widest, std::max(fontMetrics().height() * count +
                             (count - 1) * (fontMetrics().lineSpacing() - fontMetrics().height()),
                         14));
    return style()->sizeFromContents(QStyle::CT_PushButton, &option, content, this);
}

QStringList WrappingPushButton::lines(int width) const
{
    const int room = width - sizeFor({}).width();
    QStringList result;
    QString line;
    for (const QString& word : m_fullText.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString longer = line.isEmpty() ? word : line + QLatin1Char(' ') + word;
        // A word wider than the room still gets a line of its own, since a line takes its first
        // word unmeasured.
        if (!line.isEmpty() && fontMetrics().horizontalAdvance(longer) > room) {
            result.append(line);
            line = word;
        } else {
            line = longer;
        }
    }
    if (!line.isEmpty()) {
        result.append(line);
    }
    return result;
}

QSize WrappingPushButton::sizeHint() const
{
    return sizeFor({m_fullText});
}

QSize WrappingPushButton::minimumSizeHint() const
{
    // As narrow as its longest word.
    return sizeFor(m_fullText.split(QLatin1Char(' '), Qt::SkipEmptyParts));
}

int WrappingPushButton::heightForWidth(int width) const
{
    return sizeFor(lines(width)).height();
}

void WrappingPushButton::resizeEvent(QResizeEvent* event)
{
    QPushButton::resizeEvent(event);
    reflow();
}

void WrappingPushButton::reflow()
{
    const QString shown = buttonTitle(lines(width()).join(QLatin1Char('\n')));
    // setText() and setMinimumHeight() can bring on another layout and resize; a second pass at
    // the same width must change nothing, or the two would chase each other.
    if (shown != text()) {
        setText(shown);
    }
    const int wanted = heightForWidth(width());
    if (minimumHeight() != wanted) {
        // Not every layout asks for a height for the width it gives.
        setMinimumHeight(wanted);
    }
}

} // namespace quorvel::app::ui
