#pragma once

// A read-only value that wraps between words, else anywhere, and is as high as its wrapped
// lines. A QLabel only wraps between words, so a long path or fingerprint would force its column
// wider or be cut at the column's edge. Selecting and copying take the text exactly as given.
//
// Threads: main thread only.

#include <QTextEdit>

namespace quorvel::app::ui {

class WrappingText final : public QTextEdit
{
public:
    explicit WrappingText(const QString& text = QString(), QWidget* parent = nullptr);

    // Plain text, never markup; an unchanged text keeps the selection.
    void setText(const QString& text);
    QString text() const { return toPlainText(); }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
};

} // namespace quorvel::app::ui
