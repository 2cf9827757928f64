#pragma once

// A number with "−" and "+" buttons, controlled by its owner: setValue() shows the value (also
// one outside the range, which is kept as it is until the owner steps it) and never reads as an
// edit; a press hands the stepped value to the edit handler, and the stepper shows it once the
// owner calls setValue() with it. Up gives min(value + step, maximum), down gives
// max(value − step, minimum), from the value shown before the press. Unlike QSpinBox it never
// clamps a value it is given.
//
// Threads: main thread only.

#include <cstdint>
#include <functional>

#include <QWidget>

class QLabel;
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

    // What the stepper shows for a value (its accessible description too); the locale's integer
    // format unless set.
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

    QToolButton* upButton() const { return m_up; }
    QToolButton* downButton() const { return m_down; }
    QString displayedText() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void request(std::int64_t value);
    void refresh();

    std::int64_t m_minimum;
    std::int64_t m_maximum;
    std::int64_t m_step;
    std::int64_t m_value = 0;
    std::function<void(std::int64_t)> m_handler;
    std::function<QString(std::int64_t)> m_formatter;
    QLabel* m_text;
    QToolButton* m_down;
    QToolButton* m_up;
};

} // namespace quorvel::app::ui
