#include "app/ui/LongTextView.h"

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

#include "app/ui/OutsideText.h"

namespace quorvel::app::ui {

namespace {

// Long enough that ordinary lines stay whole, short enough that laying one out is cheap.
constexpr qsizetype longTextPieceLength = 2048;
// What one event-loop turn hands to the view.
constexpr qsizetype longTextCharactersPerTurn = 96 * 1024;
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
    m_blockFirstPiece.clear();
    m_blockLength = 0;
    m_next = 0;
    m_scan = 0;
    m_lineEnd = -1;
    m_scanDone = false;
    clear();
    feed();
}

bool LongTextView::scanPiece()
{
    // The text is cut as it is fed, so a new text costs nothing up front.
    if (m_scanDone) {
        return false;
    }
    if (m_lineEnd < 0) {
        // CR LF, CR, LF and the paragraph separator each end a line; the document would
        // otherwise turn a CR or a paragraph separator into a block of its own, showing the text
        // double-spaced and putting its positions out of step with the text's. A line separator
        // stays inside its line: the document shows it as a break and keeps it as one character.
        m_lineEnd = m_text.size();
        m_lineBreakLength = 0;
        for (qsizetype at = m_scan; at < m_text.size(); ++at) {
            const char16_t c = m_text.at(at).unicode();
            if (c == u'\n' || c == u'\r' || c == QChar::ParagraphSeparator) {
                m_lineEnd = at;
                m_lineBreakLength =
                    c == u'\r' && at + 1 < m_text.size() && m_text.at(at + 1) == u'\n' ? 2 : 1;
                break;
            }
        }
        m_lineHasBreak = m_lineBreakLength > 0;
    }
    qsizetype length = std::min(longTextPieceLength, m_lineEnd - m_scan);
    // Never cut a surrogate pair.
    if (m_scan + length < m_lineEnd && length > 1 &&
        m_text.at(m_scan + length - 1).isHighSurrogate()) {
        --length;
    }
    Piece piece{m_scan, length, 0};
    m_scan += length;
    if (m_scan >= m_lineEnd) {
        piece.lineBreakLength = m_lineBreakLength;
        if (m_lineHasBreak) {
            m_scan = m_lineEnd + m_lineBreakLength;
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
        // A line separator carries direction across it: a line that sets or carries one (an
        // override, a right-to-left word) gets a block of its own, so it reorders nothing of
        // the lines around it.
        const bool directional = carriesDirection(QStringView(m_text).mid(piece.start, piece.length));
        if (m_next == 0) {
            m_blockFirstPiece.push_back(0);
            m_blockLength = 0;
            m_blockCarriesDirection = directional;
        } else if (m_pieces[m_next - 1].lineBreakLength > 0 && !directional &&
                   !m_blockCarriesDirection &&
                   m_blockLength + 1 + piece.length <= longTextPieceLength) {
            slice.append(QChar::LineSeparator);
            ++m_blockLength;
        } else {
            slice.append(QChar::ParagraphSeparator);
            m_blockFirstPiece.push_back(m_next);
            m_blockLength = 0;
            m_blockCarriesDirection = directional;
        }
        const qsizetype sliceStart = slice.size();
        slice.append(QStringView(m_text).mid(piece.start, piece.length));
        // The document reads these two as frame marks that open blocks; shown as replacement
        // characters they keep one character for one.
        for (qsizetype at = sliceStart; at < slice.size(); ++at) {
            const char16_t c = slice.at(at).unicode();
            if (c == 0xFDD0 || c == 0xFDD1) {
                slice[at] = QChar::ReplacementCharacter;
            }
        }
        m_blockLength += piece.length;
        taken += piece.length + 1;
        ++m_next;
    }
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(slice);
    fitHeight();
    if (isComplete()) {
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
    const int wanted =
        std::clamp(static_cast<int>(std::ceil(height)) + frame, m_minimumHeight, m_maximumHeight);
    if (wanted != this->height() || minimumHeight() != wanted) {
        setFixedHeight(wanted);
    }
}

qsizetype LongTextView::textOffset(int position) const
{
    const QTextBlock block = document()->findBlock(position);
    const auto number = static_cast<std::size_t>(std::max(block.blockNumber(), 0));
    if (!block.isValid() || number >= m_blockFirstPiece.size() || m_next == 0) {
        return m_text.size();
    }
    const std::size_t first = m_blockFirstPiece[number];
    const std::size_t end =
        number + 1 < m_blockFirstPiece.size() ? m_blockFirstPiece[number + 1] : m_next;
    // A block holds its pieces with one separator between two of them; each separator stands
    // for the line break after its piece (two characters of the text for a CR LF).
    qsizetype within = position - block.position();
    for (std::size_t index = first; index < end; ++index) {
        const Piece& piece = m_pieces[index];
        if (within <= piece.length) {
            return piece.start + within;
        }
        within -= piece.length + 1;
    }
    const Piece& last = m_pieces[end - 1];
    return std::min(last.start + last.length + last.lineBreakLength, m_text.size());
}

QString LongTextView::selectedText() const
{
    const QTextCursor cursor = textCursor();
    if (!cursor.hasSelection()) {
        return {};
    }
    const qsizetype from = textOffset(cursor.selectionStart());
    const qsizetype to = textOffset(cursor.selectionEnd());
    return to > from ? m_text.mid(from, to - from) : QString();
}

QMimeData* LongTextView::createMimeDataFromSelection() const
{
    auto* data = new QMimeData;
    data->setText(selectedText());
    return data;
}

} // namespace quorvel::app::ui
