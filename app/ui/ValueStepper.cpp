#include "app/ui/ValueStepper.h"

#include <algorithm>
#include <limits>

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QStyle>
#include <QToolButton>
#include <QValidator>

#include "app/ui/Theme.h"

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

// Whole numbers from 0 up to the stepper's maximum, as the owner types them: digits only, so no
// sign, separator or exponent; a number above the maximum is refused as it is typed, one below
// the minimum is accepted only as a step on the way (it is not sent).
class StepperValidator final : public QValidator
{
public:
    StepperValidator(const ValueStepper& stepper, QObject* parent)
        : QValidator(parent), m_stepper(stepper)
    {}

    State validate(QString& input, int&) const override
    {
        if (input.isEmpty()) {
            return Intermediate;
        }
        // 18 digits stay inside the 64-bit range.
        if (input.size() > 18) {
            return Invalid;
        }
        for (const QChar character : input) {
            if (character < QLatin1Char('0') || character > QLatin1Char('9')) {
                return Invalid;
            }
        }
        const std::int64_t value = input.toLongLong();
        if (value > m_stepper.maximum()) {
            return Invalid;
        }
        return value < m_stepper.minimum() ? Intermediate : Acceptable;
    }

private:
    const ValueStepper& m_stepper;
};

} // namespace

ValueStepper::ValueStepper(const QString& accessibleName, std::int64_t minimum,
                           std::int64_t maximum, std::int64_t step, QWidget* parent)
    : QWidget(parent), m_minimum(minimum), m_maximum(maximum), m_step(step), m_text(new QLabel),
      m_field(new QLineEdit), m_down(new QToolButton), m_up(new QToolButton)
{
    setAccessibleName(accessibleName);
    m_text->setTextFormat(Qt::PlainText);
    m_text->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Without a formatter the field alone shows the number.
    m_text->hide();
    m_field->setObjectName(QStringLiteral("stepperField"));
    m_field->setAccessibleName(accessibleName);
    m_field->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_field->setValidator(new StepperValidator(*this, m_field));
    m_field->installEventFilter(this);
    // Wide enough for the largest number of the range and a little more.
    m_field->setFixedWidth(
        m_field->fontMetrics().horizontalAdvance(QString(
            std::max<qsizetype>(QString::number(maximum).size(), 3) + 1, QLatin1Char('0'))) +
        m_field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth) * 2 + 8);
    connect(m_field, &QLineEdit::editingFinished, this, [this] { commitTyped(); });
    setFocusProxy(m_field);
    describeRange();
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
    row->addWidget(m_field);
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
    describeRange();
    refresh();
}

void ValueStepper::describeRange()
{
    const QLocale locale;
    m_field->setToolTip(QStringLiteral("%1: a whole number from %2 to %3.")
                            .arg(accessibleName().toHtmlEscaped(),
                                 locale.toString(static_cast<qlonglong>(m_minimum)),
                                 locale.toString(static_cast<qlonglong>(m_maximum))));
}

void ValueStepper::setTextFormatter(std::function<QString(std::int64_t)> formatter)
{
    m_formatter = std::move(formatter);
    // A formatted text is the stepper's label, read from the leading edge.
    m_text->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    m_text->setVisible(static_cast<bool>(m_formatter));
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
    // A number typed and not yet sent is the value shown, so the step starts from it.
    if (const auto typed = pendingTypedValue()) {
        m_field->setModified(false);
        request(std::min(saturatingAdd(*typed, m_step), m_maximum));
        return;
    }
    request(steppedUp());
}

void ValueStepper::stepDown()
{
    if (const auto typed = pendingTypedValue()) {
        m_field->setModified(false);
        request(std::max(saturatingAdd(*typed, -m_step), m_minimum));
        return;
    }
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

void ValueStepper::paintEvent(QPaintEvent*)
{
    // Without its field the stepper holds the focus itself, and nothing else would show it.
    if (hasFocus()) {
        QPainter painter(this);
        paintFocusRing(painter, QRectF(rect()).adjusted(1, 1, -1, -1), 4, palette());
    }
}

bool ValueStepper::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_field && event->type() == QEvent::KeyPress) {
        // The arrows step, as in any spin box; the field would otherwise ignore them.
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Up || key == Qt::Key_Down) {
            key == Qt::Key_Up ? stepUp() : stepDown();
            return true;
        }
        // Return sends the typed number before the form's own Return handling sees the key.
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            commitTyped();
        }
    }
    // The field sends no editingFinished for a number it does not accept (one below the
    // minimum), which still gives way to the owner's value.
    if (watched == m_field && event->type() == QEvent::FocusOut) {
        commitTyped();
    }
    return QWidget::eventFilter(watched, event);
}

std::optional<std::int64_t> ValueStepper::typedValue() const
{
    bool ok = false;
    const std::int64_t value = m_field->text().toLongLong(&ok);
    if (!ok || m_field->text().isEmpty()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::int64_t> ValueStepper::pendingTypedValue() const
{
    if (!m_field->isModified()) {
        return std::nullopt;
    }
    const auto value = typedValue();
    if (!value || *value < m_minimum || *value > m_maximum) {
        return std::nullopt;
    }
    return value;
}

// A typed number is sent once the owner is done with it (Return, or the focus leaving), as a
// spin box without keyboard tracking does: a number on its way ("3" of "36") is never sent, and
// nothing is sent while the owner types, so a refresh or a running action never takes the field.
void ValueStepper::setTypingEnabled(bool enabled)
{
    m_field->setReadOnly(!enabled);
    m_field->setFocusPolicy(enabled ? Qt::StrongFocus : Qt::NoFocus);
    setFocusProxy(enabled ? m_field : nullptr);
    // Without the field, the stepper itself takes the focus and its arrow keys, with room around
    // its parts to show it.
    setFocusPolicy(enabled ? Qt::NoFocus : Qt::StrongFocus);
    const int ring = enabled ? 0 : 2;
    layout()->setContentsMargins(ring, ring, ring, ring);
}

void ValueStepper::commitTyped()
{
    const auto value = pendingTypedValue();
    m_field->setModified(false);
    if (value && *value != m_value) {
        request(*value);
    }
    // A number that was not sent (none, or below the minimum) gives way to the owner's value.
    if (typedValue() != m_value) {
        refresh();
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
    const QString text =
        m_formatter ? m_formatter(m_value) : QLocale().toString(static_cast<qlonglong>(m_value));
    m_text->setText(text);
    setAccessibleDescription(text);
    m_field->setAccessibleDescription(text);
    // Text the owner is typing stays: while it is being edited, and while it names the value
    // shown (cursor and all).
    if (m_field->hasFocus() && m_field->isModified()) {
        // The owner's number is kept until it is sent or given up.
    } else if (typedValue() != m_value) {
        m_field->setText(QString::number(m_value));
    }
    m_down->setEnabled(m_value > m_minimum);
    m_up->setEnabled(m_value < m_maximum);
}

} // namespace quorvel::app::ui
