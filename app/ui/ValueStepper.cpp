#include "app/ui/ValueStepper.h"

#include <algorithm>
#include <limits>

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QToolButton>

namespace quorvel::app::ui {

namespace {

std::int64_t saturatingAdd(std::int64_t value, std::int64_t delta)
{
    std::int64_t sum = 0;
    if (__builtin_add_overflow(value, delta, &sum)) {
        return delta > 0 ? std::numeric_limits<std::int64_t>::max()
                         : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

} // namespace

ValueStepper::ValueStepper(const QString& accessibleName, std::int64_t minimum,
                           std::int64_t maximum, std::int64_t step, QWidget* parent)
    : QWidget(parent), m_minimum(minimum), m_maximum(maximum), m_step(step), m_text(new QLabel),
      m_down(new QToolButton), m_up(new QToolButton)
{
    setAccessibleName(accessibleName);
    setFocusPolicy(Qt::StrongFocus);
    m_text->setTextFormat(Qt::PlainText);
    m_text->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_text->setMinimumWidth(QFontMetrics(font()).horizontalAdvance(QStringLiteral("000000")));
    m_down->setText(QStringLiteral("\u2212"));
    m_down->setAccessibleName(QStringLiteral("Decrease ") + accessibleName);
    m_up->setText(QStringLiteral("+"));
    m_up->setAccessibleName(QStringLiteral("Increase ") + accessibleName);
    for (QToolButton* button : {m_down, m_up}) {
        button->setAutoRepeat(true);
        button->setFocusPolicy(Qt::NoFocus);
    }
    connect(m_down, &QToolButton::clicked, this, [this] { stepDown(); });
    connect(m_up, &QToolButton::clicked, this, [this] { stepUp(); });
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    row->addWidget(m_text, 1);
    row->addWidget(m_down);
    row->addWidget(m_up);
    refresh();
}

void ValueStepper::setValue(std::int64_t value)
{
    m_value = value;
    refresh();
}

void ValueStepper::setRange(std::int64_t minimum, std::int64_t maximum)
{
    m_minimum = minimum;
    m_maximum = maximum;
    refresh();
}

void ValueStepper::setTextFormatter(std::function<QString(std::int64_t)> formatter)
{
    m_formatter = std::move(formatter);
    // A formatted text is the stepper's label, read from the leading edge.
    m_text->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    refresh();
}

void ValueStepper::setStep(std::int64_t step)
{
    m_step = step;
}

std::int64_t ValueStepper::steppedUp() const
{
    return std::min(saturatingAdd(m_value, m_step), m_maximum);
}

std::int64_t ValueStepper::steppedDown() const
{
    return std::max(saturatingAdd(m_value, -m_step), m_minimum);
}

void ValueStepper::stepUp()
{
    request(steppedUp());
}

void ValueStepper::stepDown()
{
    request(steppedDown());
}

QString ValueStepper::displayedText() const
{
    return m_text->text();
}

void ValueStepper::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Up) {
        stepUp();
    } else if (event->key() == Qt::Key_Down) {
        stepDown();
    } else {
        QWidget::keyPressEvent(event);
    }
}

void ValueStepper::request(std::int64_t value)
{
    if (m_handler && isEnabled()) {
        // A copy: the handler may replace itself.
        const auto handler = m_handler;
        handler(value);
    }
}

void ValueStepper::refresh()
{
    const QString text = m_formatter ? m_formatter(m_value)
                                     : QLocale().toString(static_cast<qlonglong>(m_value));
    m_text->setText(text);
    setAccessibleDescription(text);
    m_down->setEnabled(m_value > m_minimum);
    m_up->setEnabled(m_value < m_maximum);
}

} // namespace quorvel::app::ui
