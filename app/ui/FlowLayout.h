#pragma once

// A layout that places its items left to right and starts a new line where the width runs out,
// as words wrap: label capsules, chips and small buttons that must never force the page wider.
//
// Threads: main thread only.

#include <QLayout>
#include <QList>

namespace quorvel::app::ui {

class FlowLayout final : public QLayout
{
public:
    // Spacing -1 takes the style's layout spacing.
    explicit FlowLayout(QWidget* parent = nullptr, int horizontalSpacing = -1,
                        int verticalSpacing = -1);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;

    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

    // Off: one line that never wraps and asks for no width of its own; items past the right
    // edge are clipped by the parent, as a row that does not fit would be.
    void setWrapping(bool wraps);
    bool wraps() const { return m_wraps; }

    int horizontalSpacing() const;
    int verticalSpacing() const;

private:
    int arrange(const QRect& rect, bool apply) const;
    int styleSpacing(Qt::Orientation direction) const;

    QList<QLayoutItem*> m_items;
    int m_horizontalSpacing;
    int m_verticalSpacing;
    bool m_wraps = true;
};

} // namespace quorvel::app::ui
