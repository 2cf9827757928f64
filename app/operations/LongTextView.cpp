/*
 * Shows a long read-only text a batch at a time, so that the event loop keeps running. setLongText
 * resets the reading state, then feed appends a bounded number of pieces per turn, cutting them
 * with scanPiece as it goes and asking scheduleFeed for another turn while text is left. Long
 * lines are spread over several blocks, so m_pieces records which pieces end a real line, and
 * selectedText uses that to rebuild the line breaks for the clipboard. fitHeight sizes the view to
 * its content.
 */
#include "app/operations/LongTextView.h"

#include <algorithm>
#include <cmath>

#include <QAbstractTextDocumentLayout>
#include <QMimeData>
#include <QPointer>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

namespace quorvel::app::operations {

namespace {

// Long enough that ordinary lines stay whole, short enough that laying one out is cheap.
constexpr qsizetype longTextPieceLength = 2048;
// What one event-loop turn hands to the view.
constexpr qsizetype longTextCharactersPerTurn = 96 * 1024;
// Short lines reach this cap first; full-length pieces reach the character cap first, after 48 of
// them.
constexpr std::size_t longTextPiecesPerTurn = 256;

} // namespace

LongTextView::LongTextView(const QString& accessibleName, QWidget* parent) : QPlainTextEdit(parent)
{
    setReadOnly(true);
    setAccessibleName(accessibleName);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setUndoRedoEnabled(false);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
}

void LongTextView::setLongText(const QString& text)
{
    m_text = text;
    m_pieces.clear();
    m_next = 0;
    m_scan = 0;
    m_lineEnd = -1;
    m_scanDone = false;
    // Leaves one empty block, which the first piece fills without a separator.
    clear();
    feed();
}

bool LongTextView::scanPiece()
{
    // The text is cut as it is fed, so a new text costs nothing up front.
    if (m_scanDone) {
        return false;
    }
    // The line end is kept across calls, so a line cut into many pieces is searched for its break
    // once.
    if (m_lineEnd < 0) {
        m_lineEnd = m_text.indexOf(QLatin1Char('\n'), m_scan);
        m_lineHasBreak = m_lineEnd >= 0;
        if (!m_lineHasBreak) {
            m_lineEnd = m_text.size();
        }
    }
    // A 5000-character line gives pieces of 2048, 2048 and 904 characters, and endsLine can be set
    // on the last one alone.
    qsizetype length = std::min(longTextPieceLength, m_lineEnd - m_scan);
    // Never cut a surrogate pair.
    if (m_scan + length < m_lineEnd && length > 1 &&
        m_text.at(m_scan + length - 1).isHighSurrogate()) {
        --length;
    }
    Piece piece{m_scan, length, false};
    m_scan += length;
    if (m_scan >= m_lineEnd) {
        piece.endsLine = m_lineHasBreak;
        if (m_lineHasBreak) {
            // A text that ends in a break still gets a last, empty piece: one letter and a break
            // give a piece of length 1, then one of length 0.
            m_scan = m_lineEnd + 1;
            m_lineEnd = -1;
        } else {
            m_scanDone = true;
        }
    }
    m_pieces.push_back(piece);
    return true;
}

void LongTextView::scheduleFeed()
{
    if (m_feedScheduled) {
        return;
    }
    m_feedScheduled = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before feeding, because feed may have to schedule the next turn.
        m_feedScheduled = false;
        feed();
    });
}

void LongTextView::feed()
{
    if (isComplete()) {
        return;
    }
    QString slice;
    qsizetype taken = 0;
    std::size_t count = 0;
    while (count < longTextPiecesPerTurn && taken < longTextCharactersPerTurn) {
        if (m_next >= m_pieces.size() && !scanPiece()) {
            break;
        }
        ++count;
        const Piece& piece = m_pieces[m_next];
        // selectedText takes a block's number as the index of its piece, so each piece but the
        // first starts a new block, across turns too.
        if (m_next > 0) {
            slice.append(QChar::ParagraphSeparator);
        }
        slice.append(QStringView(m_text).mid(piece.start, piece.length));
        // The extra one makes empty lines use up the budget as well.
        taken += piece.length + 1;
        ++m_next;
    }
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(slice);
    fitHeight();
    if (isComplete()) {
        // A text finished in its first turn gets here before setLongText returns.
        if (m_completed) {
            m_completed();
        }
    } else {
        scheduleFeed();
    }
}

void LongTextView::setHeightRange(int minimum, int maximum)
{
    m_minimumHeight = minimum;
    m_maximumHeight = maximum;
    fitHeight();
}

void LongTextView::resizeEvent(QResizeEvent* event)
{
    QPlainTextEdit::resizeEvent(event);
    fitHeight();
}

void LongTextView::fitHeight()
{
    if (m_maximumHeight <= 0) {
        return;
    }
    const QMargins margins = contentsMargins();
    const int frame =
        margins.top() + margins.bottom() + static_cast<int>(2 * document()->documentMargin());
    // Only as many blocks are laid out as it takes to pass the maximum.
    qreal height = 0;
    for (QTextBlock block = document()->begin();
         block.isValid() && height + frame <= m_maximumHeight; block = block.next()) {
        height += blockBoundingRect(block).height();
    }
    // With a frame of 8, blocks of 20 and a maximum of 100, the loop stops after five blocks at
    // 108, which is clamped to 100.
    const int wanted =
        std::clamp(static_cast<int>(std::ceil(height)) + frame, m_minimumHeight, m_maximumHeight);
    // setFixedHeight can lead back here through resizeEvent; an unchanged height ends that.
    if (wanted != this->height() || minimumHeight() != wanted) {
        setFixedHeight(wanted);
    }
}

QString LongTextView::selectedText() const
{
    const QTextCursor cursor = textCursor();
    if (!cursor.hasSelection()) {
        return {};
    }
    const int start = cursor.selectionStart();
    const int end = cursor.selectionEnd();
    QString text;
    for (QTextBlock block = document()->findBlock(start); block.isValid(); block = block.next()) {
        const int blockStart = block.position();
        if (blockStart > end) {
            break;
        }
        const QString blockText = block.text();
        const int from = std::max(start - blockStart, 0);
        const int to = std::min(end - blockStart, static_cast<int>(blockText.size()));
        if (to > from) {
            text.append(QStringView(blockText).mid(from, to - from));
        }
        // The separator after this block is selected too: put back what it stands for.
        if (end > blockStart + blockText.size()) {
            const auto number = static_cast<std::size_t>(block.blockNumber());
            if (number < m_pieces.size() && m_pieces[number].endsLine) {
                text.append(QLatin1Char('\n'));
            }
        }
    }
    return text;
}

QMimeData* LongTextView::createMimeDataFromSelection() const
{
    auto* data = new QMimeData;
    data->setText(selectedText());
    return data;
}

} // namespace quorvel::app::operations
