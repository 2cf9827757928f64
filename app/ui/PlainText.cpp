/*
 * Builds and styles small widgets, keeping text from data from being read as markup or as a
 * mnemonic. The label builders set a widget up once and lean on the setters, which may be called
 * again on the same widget. Colours end up in a palette or a pixmap, so they stay as they are
 * until a setter runs again.
 */
#include "app/ui/PlainText.h"

#include "app/ui/WrappingLabel.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QTextDocument>

namespace quorvel::app::ui {

QLabel* plainLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(parent);
    // Left to its default, a QLabel guesses the format, and a name such as "<b>x</b>" would be
    // drawn bold.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

QLabel* nameWarningLabel(const QString& objectName, QWidget* parent)
{
    // A warning quotes the name it is about, which may have no spaces: it wraps anywhere.
    QLabel* label = new WrappingLabel(QString(), parent);
    label->setObjectName(objectName);
    label->setVisible(false);
    setTextStyle(label, TextStyle::caption);
    setTextColor(label, SemanticColor::orange);
    return label;
}

void showNameWarning(QLabel* label, const std::optional<QString>& warning)
{
    label->setText(nameWarningLine(warning));
    label->setVisible(warning.has_value());
}

void addNamedItem(QComboBox* picker, const ShownName& name, const QString& id)
{
    picker->addItem(name.text, id);
    if (name.warning) {
        // addItem() appends, so after three earlier items count() is 4 and the new one is at 3.
        picker->setItemData(picker->count() - 1, plainToolTip(nameWarningLine(name.warning)),
                            Qt::ToolTipRole);
    }
}

void setTextColor(QWidget* widget, SemanticColor color)
{
    QPalette palette = widget->palette();
    // From the application's palette, not the widget's own: a colour derived from an earlier
    // call's colour would fade a little more on every call.
    const QColor value = semanticColor(color, QApplication::palette(widget));
    // Labels, buttons and input fields draw their text with different roles, so all three are set.
    palette.setColor(QPalette::WindowText, value);
    palette.setColor(QPalette::ButtonText, value);
    palette.setColor(QPalette::Text, value);
    widget->setPalette(palette);
}

void setTextStyle(QWidget* widget, TextStyle style, bool semibold)
{
    QFont font = textStyleFont(style, widget->font());
    if (semibold) {
        font.setWeight(QFont::DemiBold);
    }
    widget->setFont(font);
}

void setSymbol(QLabel* label, QStringView symbol, int size, const QColor& color)
{
    label->setPixmap(symbolPixmap(symbol, size, color, label->devicePixelRatioF()));
}

QLabel* symbolLabel(QStringView symbol, int size, SemanticColor color, int frameWidth,
                    QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setAlignment(Qt::AlignCenter);
    setSymbol(label, symbol, size, semanticColor(color, label->palette()));
    // Size 16 in a frame of 24 leaves 4 on each side; a frame width of 0 gives 16.
    label->setFixedWidth(frameWidth > 0 ? frameWidth : size);
    return label;
}

QString plainToolTip(const QString& text)
{
    // Escapes markup ("<b>" becomes "&lt;b&gt;") and lets long lines wrap.
    return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

QString buttonTitle(const QString& text)
{
    QString title = text;
    // "R&D" becomes "R&&D", which a button draws as "R&D".
    return title.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

} // namespace quorvel::app::ui
