#include "app/ui/WrappingText.h"

#include <algorithm>
#include <cmath>

#include <QResizeEvent>
#include <QTextDocument>

namespace quorvel::app::ui {

WrappingText::WrappingText(const QString& text, QWidget* parent) : QTextEdit(parent)
{
    setReadOnly(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setContextMenuPolicy(Qt::DefaultContextMenu);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    document()->setDocumentMargin(0);
    setPlainText(text);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void WrappingText::setText(const QString& text)
{
    if (text != toPlainText()) {
        setPlainText(text);
        updateGeometry();
    }
}

int WrappingText::heightForWidth(int width) const
{
    QTextDocument measure;
    measure.setDefaultFont(font());
    measure.setDocumentMargin(0);
    QTextOption option = document()->defaultTextOption();
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    measure.setDefaultTextOption(option);
    measure.setPlainText(toPlainText());
    measure.setTextWidth(std::max(1, width));
    return static_cast<int>(std::ceil(measure.size().height()));
}

QSize WrappingText::sizeHint() const
{
    // As wide as the text on one line; the layout gives less and the value wraps.
    QTextDocument measure;
    measure.setDefaultFont(font());
    measure.setDocumentMargin(0);
    measure.setPlainText(toPlainText());
    const int width = static_cast<int>(std::ceil(measure.idealWidth())) + 1;
    return {width, heightForWidth(width)};
}

QSize WrappingText::minimumSizeHint() const
{
    const int width = fontMetrics().averageCharWidth() * 4;
    return {width, fontMetrics().lineSpacing()};
}

void WrappingText::resizeEvent(QResizeEvent* event)
{
    QTextEdit::resizeEvent(event);
    // Not every layout between the value and the page asks for a height for the width it
    // gives, so the value holds the height of its wrapped lines as its minimum.
    const int wanted = heightForWidth(event->size().width());
    if (minimumHeight() != wanted) {
        setMinimumHeight(wanted);
    }
}

} // namespace quorvel::app::ui
