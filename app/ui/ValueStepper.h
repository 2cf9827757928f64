#pragma once

// A number with a field that takes a typed number and "−" and "+" buttons (a spin box as this
// platform knows it), controlled by its owner: setValue() shows the value (also one outside the
// range, which is kept as it is until the owner steps or types another) and never reads as an
// edit; a press hands the stepped value to the edit handler, and the stepper shows it once the
// owner calls setValue() with it. Up gives min(value + step, maximum), down gives
// max(value − step, minimum), from the value shown before the press (a number typed and not yet
// sent included). A typed whole number within the range goes to the edit handler when the owner
// is done with it (Return, or the focus leaving); the field refuses a keystroke that leaves no
// number or one above the maximum, keeps a number below the minimum unsent, and shows the
// owner's value again when it loses focus. Unlike QSpinBox it never clamps a value it is given.
//
// Threads: main thread only.

#include <cstdint>
#include <functional>
#include <optional>

#include <QWidget>

class QLabel;
class QLineEdit;
class QToolButton;

namespace quorvel::app::ui {

class ValueStepper final : public QWidget
{
public:
    // The accessible name names the number ("Window in seconds").
    ValueStepper(const QString& accessibleName, std::int64_t minimum, std::int64_t maximum,
                 std::int64_t step, QWidget* parent = nullptr);

    std::int64_t value() const { return m_value; }
    void setValue(std::int64_t value);
    std::int64_t minimum() const { return m_minimum; }
    std::int64_t maximum() const { return m_maximum; }
    std::int64_t step() const { return m_step; }
    void setRange(std::int64_t minimum, std::int64_t maximum);
    void setStep(std::int64_t step);
    // Whether the field takes typed numbers (the default). A stepper whose every value is saved
    // at once, with its controls held while the save runs, shows the number only: a typed one
    // would be sent, and the field taken from the owner, each time the focus moved on.
    void setTypingEnabled(bool enabled);

    // What the stepper's label shows for a value (its accessible description too); the locale's
    // integer format, hidden because the field shows the number, unless set.
    void setTextFormatter(std::function<QString(std::int64_t)> formatter);

    void setEditHandler(std::function<void(std::int64_t)> handler)
    {
        m_handler = std::move(handler);
    }

    // The value a press of "+" or "−" asks for.
    std::int64_t steppedUp() const;
    std::int64_t steppedDown() const;
    void stepUp();
    void stepDown();

    // The field the owner types a number into.
    QLineEdit* field() const { return m_field; }
    QToolButton* upButton() const { return m_up; }
    QToolButton* downButton() const { return m_down; }
    QString displayedText() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void request(std::int64_t value);
    void refresh();
    void commitTyped();
    void describeRange();
    // The field's text as a number, when it is one.
    std::optional<std::int64_t> typedValue() const;
    // The number the owner typed and has not sent, when it is within the range.
    std::optional<std::int64_t> pendingTypedValue() const;

    std::int64_t m_minimum;
    std::int64_t m_maximum;
    std::int64_t m_step;
    std::int64_t m_value = 0;
    std::function<void(std::int64_t)> m_handler;
    std::function<QString(std::int64_t)> m_formatter;
    QLabel* m_text;
    QLineEdit* m_field;
    QToolButton* m_down;
    QToolButton* m_up;
};

} // namespace quorvel::app::ui
