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
// A text of many megabytes is cut the same way into a document of its own on a worker thread
// and shown in one turn when that document is whole: fed turn by turn, the document's text
// buffer would at some turn double, copying all it holds on the GUI thread.
//
// With a height range the view is as high as its wrapped text within that range and scrolls
// beyond it.
//
// Threads: main thread only (the worker thread that builds a large document touches nothing of
// the view).

#include <deque>
#include <functional>
#include <memory>

#include <QPlainTextEdit>

class QTextDocument;

namespace quorvel::app::ui {

class LongTextView final : public QPlainTextEdit
{
public:
    explicit LongTextView(const QString& accessibleName, QWidget* parent = nullptr);

    // Replaces the text; the pieces arrive over the next event-loop turns (a large text all at
    // once, when its document is built).
    void setLongText(const QString& text);
    const QString& longText() const { return m_cut.text; }
    // True once every piece is in the view.
    bool isComplete() const { return !m_building && m_cut.isComplete(); }
    // Runs each time a text has fully arrived.
    void setCompletionHandler(std::function<void()> handler) { m_completed = std::move(handler); }

    // The view's height follows its text between these bounds (both 0: no fitting).
    void setHeightRange(int minimum, int maximum);

    // The exact text of the selection (what copy() puts on the clipboard).
    QString selectedText() const;

    // Texts of at least this many UTF-16 units are built on a worker thread (the default keeps
    // every document fed turn by turn below a few megabytes).
    void setBuildAsideFrom(qsizetype length) { m_buildAsideFrom = length; }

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

    // A text cut into pieces and the blocks they make, as far as it has been handed out.
    struct Cut
    {
        QString text;
        // Deques, not vectors: they grow by one text's worth of pieces (hundreds of thousands
        // for a text of short lines) without ever copying what they hold, so no single turn
        // pays for moving them all (and faulting in twice their size) when one doubles.
        std::deque<Piece> pieces;
        std::size_t next = 0;
        // The first piece of each block of the document.
        std::deque<std::size_t> blockFirstPiece;
        qsizetype blockLength = 0;
        bool blockCarriesDirection = false;
        qsizetype scan = 0;
        qsizetype lineEnd = -1;
        bool lineHasBreak = false;
        qsizetype lineBreakLength = 0;
        bool scanDone = true;

        bool isComplete() const { return scanDone && next >= pieces.size(); }
        bool scanPiece();
        // The document's text for the next pieces, at most so many of them or about so many
        // characters, with the separators that join them to what came before.
        QString nextSlice(std::size_t pieceCount, qsizetype characters);
    };

    void feed();
    void buildAside();
    void adopt(std::unique_ptr<QTextDocument> document, Cut cut);
    void scheduleFeed();
    void fitHeight();
    // Where a position of the document falls in the text.
    qsizetype textOffset(int position) const;

    Cut m_cut;
    qsizetype m_buildAsideFrom;
    // Counts the texts set, so that a document built for an older one is dropped.
    int m_generation = 0;
    bool m_building = false;
    bool m_feedScheduled = false;
    int m_minimumHeight = 0;
    int m_maximumHeight = 0;
    std::function<void()> m_completed;
};

} // namespace quorvel::app::ui
