#pragma once

// A tool button whose title is cut with "…" when its row is narrower than the title, instead of
// asking for the whole title's width: a long name on a disclosure button in a narrow window. The
// whole title is in the tooltip and the accessible name; it asks for its whole title's width
// when there is room.
//
// Threads: main thread only.

#include <QToolButton>

namespace quorvel::app::ui {

class ElidingToolButton final : public QToolButton
{
public:
    explicit ElidingToolButton(Qt::TextElideMode mode = Qt::ElideMiddle, QWidget* parent = nullptr);

    // Shown as written ("&" is not a mnemonic).
    void setFullText(const QString& text);
    const QString& fullText() const { return m_fullText; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // The button's width beside its title: icon, arrow, margins.
    int chromeWidth() const;
    void reflow();

    Qt::TextElideMode m_mode;
    QString m_fullText;
    QString m_shown;
};

} // namespace quorvel::app::ui
