#pragma once

// A titled section with a count capsule (0 included) above its content.

#include <QLabel>
#include <QWidget>

namespace quorvel::app::ui {

class DashboardSection final : public QWidget
{
public:
    // Takes ownership of the content. The count is written for the widget's locale.
    DashboardSection(const QString& title, qint64 count, QWidget* content,
                     QWidget* parent = nullptr);

    QString countText() const { return m_count->text(); }
    void setCount(qint64 count);

private:
    QLabel* m_count;
};

} // namespace quorvel::app::ui
