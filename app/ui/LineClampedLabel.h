#pragma once

// A plain-text label that wraps its text to the width it is given and shows at most a set number
// of lines, the last one ending in "…" when the text needs more. Line and paragraph separators
// and CR LF are line breaks. The whole text stays in fullText(), the tooltip and the accessible
// name.
//
// Threads: main thread only.

#include "app/ui/FullTextLabel.h"

namespace quorvel::app::ui {

class LineClampedLabel final : public FullTextLabel
{
public:
    explicit LineClampedLabel(int maximumLines, QWidget* parent = nullptr);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void fitText() override;

private:
    // The lines shown at this content width, the last one cut when the text goes on.
    QStringList clampedLines(int width) const;

    int m_maximumLines;
};

} // namespace quorvel::app::ui
