#include "app/ui/WrappingCheckBox.h"

#include <algorithm>

#include <QStyleOptionButton>
#include <QStylePainter>

namespace quorvel::app::ui {

namespace {

constexpr int wrappingCheckBoxFlags = Qt::TextWordWrap | Qt::TextShowMnemonic | Qt::AlignLeft;
// A title with a word wider than its line (a name with no spaces) wraps anywhere instead.
constexpr int anywhereCheckBoxFlags = Qt::TextWrapAnywhere | Qt::TextShowMnemonic | Qt::AlignLeft;
// The widest a word may make the box ask to be: longer words wrap anywhere.
constexpr int longestWholeWordCharacters = 12;

} // namespace

WrappingCheckBox::WrappingCheckBox(const QString& text, QWidget* parent) : QCheckBox(text, parent)
{
    QSizePolicy policy = sizePolicy();
    policy.setHorizontalPolicy(QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int WrappingCheckBox::titleOffset() const
{
    return style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, this) +
           style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, this);
}

int WrappingCheckBox::titleFlags(int available) const
{
    for (const QString& word : text().split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (fontMetrics().horizontalAdvance(word) > available) {
            return anywhereCheckBoxFlags;
        }
    }
    return wrappingCheckBoxFlags;
}

QRect WrappingCheckBox::titleRect(int width) const
{
    const int available = std::max(1, width - titleOffset());
    return fontMetrics().boundingRect(QRect(0, 0, available, 100000), titleFlags(available),
                                      text());
}

QSize WrappingCheckBox::sizeHint() const
{
    // One line when there is room: the check box as Qt sizes it.
    return QCheckBox::sizeHint();
}

QSize WrappingCheckBox::minimumSizeHint() const
{
    // The longest word, so that words stay whole, up to a few characters: a longer word (a
    // name with no spaces) wraps anywhere rather than widening the row.
    int longest = 0;
    for (const QString& word : text().split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        longest = std::max(longest, fontMetrics().horizontalAdvance(word));
    }
    longest = std::min(longest, fontMetrics().averageCharWidth() * longestWholeWordCharacters);
    const int width = std::min(QCheckBox::sizeHint().width(), titleOffset() + longest + 2);
    return {width, heightForWidth(width)};
}

int WrappingCheckBox::heightForWidth(int width) const
{
    const int indicator = style()->pixelMetric(QStyle::PM_IndicatorHeight, nullptr, this);
    return std::max({indicator, titleRect(width).height(), QCheckBox::sizeHint().height()});
}

bool WrappingCheckBox::hitButton(const QPoint& position) const
{
    // The indicator as a plain check box has it, so a box not laid out yet still toggles there.
    return rect().contains(position) || QCheckBox::hitButton(position);
}

void WrappingCheckBox::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    const QString title = option.text;
    // The indicator at the first line, the title beside it in as many lines as it needs.
    option.text.clear();
    const int lineHeight = fontMetrics().height();
    const int indicator = style()->pixelMetric(QStyle::PM_IndicatorHeight, nullptr, this);
    option.rect = QRect(0, 0, width(), std::max(lineHeight, indicator));
    painter.drawControl(QStyle::CE_CheckBox, option);
    const QRect text(titleOffset(), std::max(0, (indicator - lineHeight) / 2),
                     std::max(1, width() - titleOffset()), height());
    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    painter.drawText(text, titleFlags(text.width()), title);
    if (hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = text.adjusted(-1, 0, 1, 0) & rect();
        focus.rect.setHeight(titleRect(width()).height());
        painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
    }
}

} // namespace quorvel::app::ui
