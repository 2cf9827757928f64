#pragma once

// A switch-style toggle that only shows the value it is given. Clicking it (or pressing space)
// does not move it: it hands the requested value to the toggle handler, and the switch moves
// when its owner calls setOn() with the model's new value. A failed change therefore leaves the
// switch where the model says it is. The accessible name names the switch when its title is
// hidden.
//
// Threads: main thread only.

#include <functional>

#include <QAbstractButton>

namespace quorvel::app::ui {

class ToggleSwitch final : public QAbstractButton
{
public:
    enum class ControlSize
    {
        mini,
        small,
    };

    explicit ToggleSwitch(const QString& accessibleName, ControlSize size = ControlSize::mini,
                          QWidget* parent = nullptr);

    bool isOn() const { return isChecked(); }
    // Display only: never calls the toggle handler.
    void setOn(bool on) { setChecked(on); }
    // Called with the opposite of the shown value when the user flips the switch.
    void setToggleHandler(std::function<void(bool)> handler) { m_handler = std::move(handler); }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void nextCheckState() override;

private:
    ControlSize m_size;
    std::function<void(bool)> m_handler;
};

} // namespace quorvel::app::ui
