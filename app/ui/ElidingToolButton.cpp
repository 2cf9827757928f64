#include "app/ui/ElidingToolButton.h"

#include <algorithm>

#include <QResizeEvent>

#include "app/ui/PlainText.h"

namespace quorvel::app::ui {

namespace {

constexpr int elidingButtonTitleSlack = 4;

} // namespace

ElidingToolButton::ElidingToolButton(Qt::TextElideMode mode, QWidget* parent)
    : QToolButton(parent), m_mode(mode)
{
    // A tool button is fixed at its hint; this one gives way down to its minimum.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidingToolButton::setFullText(const QString& text)
{
    if (text == m_fullText && !m_shown.isNull()) {
        return;
    }
    m_fullText = text;
    setToolTip(plainToolTip(text));
    setAccessibleName(text);
    m_shown = QString();
    updateGeometry();
    reflow();
}

int ElidingToolButton::chromeWidth() const
{
    return QToolButton::sizeHint().width() - fontMetrics().horizontalAdvance(m_shown);
}

QSize ElidingToolButton::sizeHint() const
{
    const QSize hint = QToolButton::sizeHint();
    return {chromeWidth() + fontMetrics().horizontalAdvance(m_fullText), hint.height()};
}

QSize ElidingToolButton::minimumSizeHint() const
{
    const int title =
        std::min(fontMetrics().horizontalAdvance(m_fullText), fontMetrics().averageCharWidth() * 8);
    return {chromeWidth() + title, QToolButton::minimumSizeHint().height()};
}

void ElidingToolButton::resizeEvent(QResizeEvent* event)
{
    QToolButton::resizeEvent(event);
    reflow();
}

void ElidingToolButton::reflow()
{
    // The style measures the title a pixel or two differently from the font's advance: a button
    // given its whole hint shows its whole title.
    const int room = std::max(0, width() - chromeWidth());
    const QString shown =
        room + elidingButtonTitleSlack >= fontMetrics().horizontalAdvance(m_fullText)
            ? m_fullText
            : fontMetrics().elidedText(m_fullText, m_mode, room);
    if (shown == m_shown && !text().isNull()) {
        return;
    }
    m_shown = shown;
    setText(buttonTitle(shown));
}

} // namespace quorvel::app::ui
