/*
 * Keeps the whole text apart from the shown one, which the subclass's fitText() derives again
 * after each new text or resize.
 */
#include "app/ui/FullTextLabel.h"

#include "app/ui/PlainText.h"

namespace quorvel::app::ui {

FullTextLabel::FullTextLabel(QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::NoTextInteraction);
}

void FullTextLabel::setFullText(const QString& text)
{
    if (text == m_fullText && !text.isEmpty()) {
        return;
    }
    // Stored before fitText() runs, which reads it through fullText().
    m_fullText = text;
    setToolTip(text.isEmpty() ? QString() : plainToolTip(text));
    setAccessibleName(text);
    updateGeometry();
    fitText();
}

void FullTextLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    fitText();
}

} // namespace quorvel::app::ui
