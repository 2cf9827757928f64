#pragma once

// A clickable tile with a count: the title in capitals, the value grouped for the locale and the
// detail. It asks for attention (orange value and border) only when asked to and the value is at
// least 1.

#include <functional>

#include <QAbstractButton>
#include <QLabel>

namespace quorvel::app::ui {

class MetricCard final : public QAbstractButton
{
public:
    MetricCard(const QString& title, qint64 value, const QString& detail, bool attention,
               std::function<void()> action, QWidget* parent = nullptr);

    // A new count and detail in the same card, so that a refresh keeps the card and its focus.
    void setCount(qint64 value, const QString& detail);

    bool asksForAttention() const { return m_attention; }
    QString valueText() const { return m_value->text(); }
    QColor borderColor() const;
    QColor valueColor() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool m_attention;
    bool m_asksForAttention;
    QLabel* m_value;
    QLabel* m_detail;
};

} // namespace quorvel::app::ui
