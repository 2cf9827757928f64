/*
 * Paints a rounded background and border behind a single laid-out widget.
 */
#include "app/ui/ContentCard.h"

#include <QPainter>
#include <QVBoxLayout>

#include "app/ui/Theme.h"

namespace quorvel::app::ui {

ContentCard::ContentCard(QWidget* content, QWidget* parent) : QFrame(parent), m_content(content)
{
    auto* layout = new QVBoxLayout(this);
    // Keeps the content off the 1-pixel border.
    layout->setContentsMargins(1, 1, 1, 1);
    layout->setSpacing(0);
    if (m_content) {
        layout->addWidget(m_content);
    }
}

QColor ContentCard::borderColor() const
{
    return semanticColor(SemanticColor::separator, palette());
}

void ContentCard::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(borderColor(), 1));
    painter.setBrush(semanticColor(SemanticColor::windowBackground, palette()));
    // The half-pixel inset centres the pen on whole pixels: a card 100 wide is outlined from 0.5
    // to 99.5, so no edge is cut off.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

} // namespace quorvel::app::ui
