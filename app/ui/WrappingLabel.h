#pragma once

// A plain-text label that wraps between words, else anywhere, and asks for no more than a few
// characters' width: a line that quotes an outside name with no spaces (a tool's 200-letter name
// in its warning) wraps inside its card instead of widening it or running past its edge. Its text
// is the text given, as a QLabel's; line breaks (LF, CR LF, U+2028, U+2029) break lines. Not
// selectable.
//
// Threads: main thread only.

#include <QLabel>

class QTextLayout;

namespace quorvel::app::ui {

class WrappingLabel final : public QLabel
{
public:
    explicit WrappingLabel(const QString& text = QString(), QWidget* parent = nullptr);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Lays the text out in lines `width` wide; returns the height of its lines.
    int layOut(QTextLayout& layout, int width) const;
    // The label's frame and margins around its text.
    QSize chrome() const;
};

} // namespace quorvel::app::ui
