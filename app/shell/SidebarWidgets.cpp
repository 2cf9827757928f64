/*
 * Builds and restyles labels from the theme's semantic colors, text styles and symbols. Colors are
 * resolved against the widget's current palette and then stored as fixed values, so a later theme
 * change needs another call.
 */
#include "app/shell/SidebarWidgets.h"

#include <QLabel>
#include <QTextDocument>

namespace quorvel::app::shell {

QLabel* plainLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(parent);
    // Set before the text, so markup in it is shown literally.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

void setTextColor(QWidget* widget, ui::SemanticColor color)
{
    QPalette palette = widget->palette();
    const QColor value = ui::semanticColor(color, palette);
    palette.setColor(QPalette::WindowText, value);
    palette.setColor(QPalette::ButtonText, value);
    palette.setColor(QPalette::Text, value);
    widget->setPalette(palette);
}

void setTextStyle(QWidget* widget, ui::TextStyle style, bool semibold)
{
    QFont font = ui::textStyleFont(style, widget->font());
    if (semibold) {
        font.setWeight(QFont::DemiBold);
    }
    widget->setFont(font);
}

void setSymbol(QLabel* label, QStringView symbol, int size, const QColor& color)
{
    label->setPixmap(ui::symbolPixmap(symbol, size, color, label->devicePixelRatioF()));
}

QLabel* symbolLabel(QStringView symbol, int size, ui::SemanticColor color, int frameWidth,
                    QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setAlignment(Qt::AlignCenter);
    setSymbol(label, symbol, size, ui::semanticColor(color, label->palette()));
    // A frameWidth of 0 or less falls back to the symbol size: size 16 with frame 20 gives 20,
    // with frame 0 gives 16.
    label->setFixedWidth(frameWidth > 0 ? frameWidth : size);
    return label;
}

QString plainToolTip(const QString& text)
{
    // Qt renders tooltips that look like HTML as rich text, so the text is escaped first.
    return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

} // namespace quorvel::app::shell
