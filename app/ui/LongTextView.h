#pragma once

// Read-only plain text of any length, selectable and copyable. A text is cut into pieces of at
// most a few thousand characters (at its own line ends and inside long lines), and the pieces
// reach the view a bounded amount per event-loop turn, so neither a multi-megabyte line nor a
// large text ever lays out at once. Short lines share a block (joined by line separators), so
// a text of many lines makes few blocks and the document never grows its block tables by
// hundreds of thousands; a line that sets or carries a direction is never joined, so it cannot
// reorder its neighbours. The cuts inside lines are only shown: a copied selection holds the text
// exactly as given.
//
// With a height range the view is as high as its wrapped text within that range and scrolls
// beyond it.
//
// Threads: main thread only.

#include <deque>
#include <functional>

#include <QPlainTextEdit>

namespace quorvel::app::ui {

class LongTextView final : public QPlainTextEdit
{
public:
    explicit LongTextView(const QString& accessibleName, QWidget* parent = nullptr);

    // Replaces the text; the pieces arrive over the next event-loop turns.
    void setLongText(const QString& text);
    const QString& longText() const { return m_text; }
    // True once every piece is in the view.
    bool isComplete() const { return m_scanDone && m_next >= m_pieces.size(); }
    // Runs each time a text has fully arrived.
    void setCompletionHandler(std::function<void()> handler) { m_completed = std::move(handler); }

    // The view's height follows its text between these bounds (both 0: no fitting).
    void setHeightRange(int minimum, int maximum);

    // The exact text of the selection (what copy() puts on the clipboard).
    QString selectedText() const;

protected:
    QMimeData* createMimeDataFromSelection() const override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Piece
    {
        qsizetype start = 0;
        qsizetype length = 0;
        // The length of the line break after it in the text (CR LF: 2), 0 when none.
        qsizetype lineBreakLength = 0;
    };

    void feed();
    bool scanPiece();
    void scheduleFeed();
    void fitHeight();
    // Where a position of the document falls in the text.
    qsizetype textOffset(int position) const;

    QString m_text;
    // Deques, not vectors: they grow by one text's worth of pieces (hundreds of thousands for a
    // text of short lines) without ever copying what they hold, so no single turn pays for
    // moving them all (and faulting in twice their size) when one doubles.
    std::deque<Piece> m_pieces;
    std::size_t m_next = 0;
    // The first piece of each block of the document.
    std::deque<std::size_t> m_blockFirstPiece;
    qsizetype m_blockLength = 0;
    bool m_blockCarriesDirection = false;
    qsizetype m_scan = 0;
    qsizetype m_lineEnd = -1;
    bool m_lineHasBreak = false;
    qsizetype m_lineBreakLength = 0;
    bool m_scanDone = true;
    bool m_feedScheduled = false;
    int m_minimumHeight = 0;
    int m_maximumHeight = 0;
    std::function<void()> m_completed;
};

} // namespace quorvel::app::ui
