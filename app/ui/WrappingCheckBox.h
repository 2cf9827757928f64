#pragma once

// A check box whose title wraps at word boundaries when its row is narrower than the title,
// instead of asking for the whole title's width: long option titles in a narrow window. A title
// with a word wider than the row (a name with no spaces) wraps anywhere, and no word makes the
// box ask for more than a few characters' width. The
// whole box (indicator and every line of the title) toggles it, as a check box's title does.
//
// Threads: main thread only.

#include <QCheckBox>

namespace quorvel::app::ui {

class WrappingCheckBox final : public QCheckBox
{
public:
    explicit WrappingCheckBox(const QString& text, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& position) const override;

private:
    // Where the title starts: past the indicator and its spacing.
    int titleOffset() const;
    QRect titleRect(int width) const;
    // How the title wraps in a line `available` wide.
    int titleFlags(int available) const;
};

} // namespace quorvel::app::ui
