#pragma once

// A row that puts its widgets one above the other when it is too narrow to hold them side by
// side, so a card's text and its buttons never widen a narrow window.
//
// Threads: main thread only.

#include <QList>
#include <QWidget>

class QBoxLayout;
class QResizeEvent;

namespace quorvel::app::ui {

// Widgets side by side while the row is at least `breakpoint` wide, else one above the other, so
// a card's row never widens a narrow window. It asks its parent only for the width its widest
// item needs.
class AdaptiveRow final : public QWidget
{
public:
    AdaptiveRow(int breakpoint, int spacing, QWidget* parent = nullptr);

    // The first item gets `stretch` beside the others; items keep the alignment they are given.
    void addItem(QWidget* item, int stretch, Qt::Alignment alignment = Qt::AlignTop);
    bool isStacked() const;

    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void arrange(int width);

    int m_breakpoint;
    QBoxLayout* m_row;
    QList<QWidget*> m_items;
    QList<Qt::Alignment> m_alignments;
};

} // namespace quorvel::app::ui
