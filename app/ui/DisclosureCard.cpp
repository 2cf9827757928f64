/*
 * Keeps the chevron, the divider and the details frame in step with a flag the card does not
 * store. The constructor, refresh() and toggle() all end in apply(), which reads the flag and sets
 * the chevron's angle and what is hidden. A click reaches toggle(), which writes the flag first
 * and then lets apply() read it back. Only that path animates, and only the chevron turns
 * gradually; the details appear or vanish at once.
 */
#include "app/ui/DisclosureCard.h"

#include <QEasingCurve>
#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "app/ui/Theme.h"

namespace quorvel::app::ui {

DisclosureButton::DisclosureButton(QWidget* parent) : QAbstractButton(parent)
{
    setFixedSize(18, 22);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    m_animation.setDuration(160);
    m_animation.setEasingCurve(QEasingCurve::InOutQuad);
    connect(&m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_angle = value.toReal();
        update();
    });
    setAccessibleName(QStringLiteral("Show details"));
}

// Stopping first and starting from the present angle lets a second click reverse a turn midway:
// caught at 40 on its way to 90, the chevron goes back from 40 to 0 without a jump.
void DisclosureButton::setExpanded(bool expanded, bool animated)
{
    const qreal target = expanded ? 90 : 0;
    setAccessibleName(expanded ? QStringLiteral("Hide details") : QStringLiteral("Show details"));
    m_animation.stop();
    if (animated) {
        m_animation.setStartValue(m_angle);
        m_animation.setEndValue(target);
        m_animation.start();
    } else {
        m_angle = target;
        update();
    }
}

void DisclosureButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QFont caption = textStyleFont(TextStyle::caption, font());
    const int size = QFontMetrics(caption).height();
    const QPixmap chevron =
        symbolPixmap(u"chevron.right", size, semanticColor(SemanticColor::secondary, palette()),
                     devicePixelRatioF());
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // With the origin at the button's centre, (9, 11) for 18 by 22, and the pixmap drawn half its
    // size up and left, the chevron turns about its own middle.
    painter.translate(width() / 2.0, height() / 2.0);
    painter.rotate(m_angle);
    painter.drawPixmap(QPointF(-size / 2.0, -size / 2.0), chevron);
    if (hasFocus()) {
        // Without the reset the focus ring would be turned and shifted along with the chevron.
        painter.resetTransform();
        paintFocusRing(painter, QRectF(rect()).adjusted(1, 1, -1, -1), 4, palette());
    }
}

// The details builder runs in the initializer list, so before the summary builder. Either may be
// empty or return null: the card then has an empty details frame, or a stretch that holds the
// chevron at the left.
DisclosureCard::DisclosureCard(DisclosureBinding isExpanded,
                               const std::function<QWidget*()>& summary,
                               const std::function<QWidget*()>& details, QWidget* parent)
    : ContentCard(new QWidget, parent), m_binding(std::move(isExpanded)),
      m_button(new DisclosureButton), m_divider(new QFrame), m_detailsFrame(new QWidget),
      m_details(details ? details() : nullptr)
{
    QWidget* summaryWidget = summary ? summary() : nullptr;

    auto* header = new QHBoxLayout;
    header->setContentsMargins(14, 14, 14, 14);
    header->setSpacing(10);
    header->addWidget(m_button, 0, Qt::AlignTop);
    if (summaryWidget) {
        header->addWidget(summaryWidget, 1, Qt::AlignTop);
    } else {
        header->addStretch();
    }

    m_divider->setFrameShape(QFrame::HLine);
    m_divider->setFrameShadow(QFrame::Plain);
    auto* detailsLayout = new QVBoxLayout(m_detailsFrame);
    detailsLayout->setContentsMargins(14, 14, 14, 14);
    if (m_details) {
        detailsLayout->addWidget(m_details);
    }

    auto* column = new QVBoxLayout(content());
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addLayout(header);
    column->addWidget(m_divider);
    column->addWidget(m_detailsFrame);

    connect(m_button, &QAbstractButton::clicked, this, [this] { toggle(); });
    apply(false);
}

bool DisclosureCard::isShowingDetails() const
{
    // Asks for the hide flag, not isVisible(), which is false for an expanded card whose window is
    // not shown yet.
    return !m_detailsFrame->isHidden();
}

void DisclosureCard::refresh()
{
    apply(false);
}

void DisclosureCard::toggle()
{
    if (m_binding.value && m_binding.setValue) {
        m_binding.setValue(!m_binding.value());
    }
    // Reads the flag anew, so if the caller's setter declined the change, the card stays as it
    // was.
    apply(true);
}

void DisclosureCard::apply(bool animated)
{
    const bool expanded = m_binding.value ? m_binding.value() : false;
    m_button->setExpanded(expanded, animated);
    m_divider->setHidden(!expanded);
    m_detailsFrame->setHidden(!expanded);
}

} // namespace quorvel::app::ui
