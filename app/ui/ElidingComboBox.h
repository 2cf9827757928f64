#pragma once

// A picker of names that fits a narrow place: when the box is too narrow for the chosen entry,
// the entry is cut in its middle as outside names are (elidedName(): its end, its escapes and a
// ".." stay), never clipped at its end, and the box's tooltip then holds the whole entry above
// its own tooltip. The list shows the entries whole.
//
// Threads: main thread only.

#include <QComboBox>

class QStyleOptionComboBox;

namespace quorvel::app::ui {

class ElidingComboBox final : public QComboBox
{
public:
    using QComboBox::QComboBox;

    // The chosen entry as the box draws it at its width now.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    QString shownText(const QStyleOptionComboBox& option) const;
};

} // namespace quorvel::app::ui
