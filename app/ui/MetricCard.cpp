/*
 * Draws a clickable card from three stacked parts: a header with title and arrow, the count, and a
 * detail line. The child labels show the text, while the card itself paints the background, border
 * and focus ring behind them. One attention flag, worked out from the value, drives both the
 * number's colour and the border, so it has to be current before either colour is asked for. Mouse
 * clicks and the Return and Enter keys all end in the button's clicked signal, which runs the
 * action given at construction.
 */
#include "app/ui/MetricCard.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLocale>
#include <QPainter>
#include <QStyle>
#include <QVBoxLayout>

#include "app/ui/Theme.h"

namespace quorvel::app::ui {

namespace {

QLabel* metricLabel(const QString& text)
{
    auto* label = new QLabel;
    // QLabel guesses the format by default, so text that looks like HTML would otherwise be
    // rendered as markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    // The whole card is the button: its labels must not swallow the clicks.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

void setTextColor(QWidget* widget, const QColor& color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}

} // namespace

// The request for attention is kept apart from its current state: a card made with attention and
// value 0 starts plain, and a later setCount(3) can still turn it orange. The labels are created
// without a parent; the layout installed on the card takes them over.
MetricCard::MetricCard(const QString& title, qint64 value, const QString& detail, bool attention,
                       std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), m_attention(attention && value >= 1), m_asksForAttention(attention),
      m_value(metricLabel(locale().toString(value))), m_detail(metricLabel(detail))
{
    const QColor secondary = semanticColor(SemanticColor::secondary, palette());
    const QFont caption = textStyleFont(TextStyle::caption, font());

    auto* titleLabel = metricLabel(title.toUpper());
    titleLabel->setObjectName(QStringLiteral("metricTitle"));
    QFont titleFont = caption;
    titleFont.setWeight(QFont::DemiBold);
    titleFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.4);
    titleLabel->setFont(titleFont);
    setTextColor(titleLabel, secondary);

    auto* arrow = new QLabel;
    arrow->setAttribute(Qt::WA_TransparentForMouseEvents);
    arrow->setPixmap(symbolPixmap(u"arrow.right", QFontMetrics(caption).height(), secondary,
                                  devicePixelRatioF()));

    QFont valueFont = font();
    valueFont.setPixelSize(30);
    valueFont.setWeight(QFont::DemiBold);
    m_value->setObjectName(QStringLiteral("metricValue"));
    m_value->setFont(valueFont);
    setTextColor(m_value, valueColor());

    QLabel* detailLabel = m_detail;
    detailLabel->setObjectName(QStringLiteral("metricDetail"));
    detailLabel->setFont(caption);
    detailLabel->setWordWrap(true);
    // Wrapped detail text gets at most two lines of height, so a long one cannot stretch the card.
    detailLabel->setMaximumHeight(QFontMetrics(caption).lineSpacing() * 2);
    setTextColor(detailLabel, secondary);

    auto* header = new QHBoxLayout;
    header->addWidget(titleLabel, 0, Qt::AlignBaseline);
    header->addStretch();
    header->addWidget(arrow);

    auto* column = new QVBoxLayout(this);
    const int padding = style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
    column->setContentsMargins(padding, padding, padding, padding);
    column->setSpacing(9);
    column->addLayout(header);
    column->addWidget(m_value);
    column->addWidget(detailLabel);
    column->addStretch();
    setMinimumHeight(105);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setCursor(Qt::PointingHandCursor);
    // Reached by Tab like any button; Space and Return both open what it counts.
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(title);

    connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
        // Calling an empty std::function would throw, so a card without an action ignores the
        // click.
        if (action) {
            action();
        }
    });
}

void MetricCard::setCount(qint64 value, const QString& detail)
{
    m_attention = m_asksForAttention && value >= 1;
    m_value->setText(locale().toString(value));
    setTextColor(m_value, valueColor());
    m_detail->setText(detail);
    // The border is painted by the card, not by a label, so it needs its own repaint when the flag
    // changes.
    update();
}

QColor MetricCard::borderColor() const
{
    return m_attention ? withOpacity(semanticColor(SemanticColor::orange, palette()), 0.45)
                       : semanticColor(SemanticColor::separator, palette());
}

QColor MetricCard::valueColor() const
{
    return semanticColor(m_attention ? SemanticColor::orange : SemanticColor::primary, palette());
}

QSize MetricCard::sizeHint() const
{
    // Only the height is raised: a layout hint of 180 by 90 becomes 180 by 105.
    return layout() ? layout()->sizeHint().expandedTo(QSize(0, 105)) : QSize(160, 105);
}

void MetricCard::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(borderColor(), 1));
    painter.setBrush(semanticColor(SemanticColor::windowBackground, palette()));
    // The half-pixel inset centres the one-pixel pen inside the edge pixels; on the bare rectangle
    // half the stroke would be clipped.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    if (hasFocus()) {
        paintFocusRing(painter, QRectF(rect()).adjusted(1, 1, -1, -1), 11, palette());
    }
}

void MetricCard::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        animateClick();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

} // namespace quorvel::app::ui
