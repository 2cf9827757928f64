#pragma once

// What the labels that show less than their text share: plain text (never a link, whatever the
// text holds), the whole text kept in fullText(), the tooltip and the accessible name, and what
// is shown fitted to the width again whenever the text or the size changes.
//
// Threads: main thread only.

#include <QLabel>

namespace quorvel::app::ui {

class FullTextLabel : public QLabel
{
public:
    void setFullText(const QString& text);
    const QString& fullText() const { return m_fullText; }

protected:
    explicit FullTextLabel(QWidget* parent);

    void resizeEvent(QResizeEvent* event) override;
    // Shows as much of fullText() as the contents' width takes.
    virtual void fitText() = 0;

private:
    QString m_fullText;
};

} // namespace quorvel::app::ui
