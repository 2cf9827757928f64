#pragma once

// A plain-text label that wraps its text to the width it is given and shows at most a set number
// of lines, the last one ending in "…" when the text needs more. Line and paragraph separators
// and CR LF are line breaks. The whole text stays in fullText(), the tooltip and the accessible
// name.
//
// Threads: main thread only.

#include <QLabel>

namespace quorvel::app::ui {

class LineClampedLabel final : public QLabel
{
public:
    explicit LineClampedLabel(int maximumLines, QWidget* parent = nullptr);

    void setFullText(const QString& text);
    const QString& fullText() const { return m_fullText; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // The lines shown at this content width, the last one cut when the text goes on.
    QStringList clampedLines(int width) const;
    void clamp();

    int m_maximumLines;
    QString m_fullText;
};

} // namespace quorvel::app::ui
