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

    bool asksForAttention() const { return m_attention; }
    QString valueText() const { return m_value->text(); }
    QColor borderColor() const;
    QColor valueColor() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_attention;
    QLabel* m_value;
};

} // namespace quorvel::app::ui
