#pragma once

// A container drawn as a filled capsule (fully rounded ends) behind its layout: the shape of the
// status pills, the profile badge and the section counts.

#include <QColor>
#include <QWidget>

namespace quorvel::app::ui {

class Capsule : public QWidget
{
public:
    explicit Capsule(QColor fill, QWidget* parent = nullptr);

    QColor fill() const { return m_fill; }
    void setFill(QColor fill);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_fill;
};

} // namespace quorvel::app::ui
