#include "app/ui/LongTextView.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QAbstractTextDocumentLayout>
#include <QCoreApplication>
#include <QMimeData>
#include <QPlainTextDocumentLayout>
#include <QPointer>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QThreadPool>
#include <QTimer>

#include "app/ui/OutsideText.h"

namespace quorvel::app::ui {

namespace {

// Long enough that ordinary lines stay whole, short enough that laying one out is cheap.
constexpr qsizetype longTextPieceLength = 2048;
// What one event-loop turn hands to the view.
constexpr qsizetype longTextCharactersPerTurn = 96 * 1024;
constexpr std::size_t longTextPiecesPerTurn = 256;
// From this length on a text's document is built aside. A document fed turn by turn keeps its
// text in one buffer that doubles as it fills: up to here the copy that costs stays well inside
// a turn, beyond it (8 MiB and more) the doubling alone holds the GUI thread for frames.
constexpr qsizetype longTextBuiltAsideFrom = 512 * 1024;
// What the worker thread appends to its document at a time.
constexpr qsizetype longTextCharactersPerSlice = 1024 * 1024;

} // namespace

LongTextView::LongTextView(const QString& accessibleName, QWidget* parent)
    : QPlainTextEdit(parent), m_buildAsideFrom(longTextBuiltAsideFrom)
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
    ++m_generation;
    m_building = false;
    m_cut = Cut();
    m_cut.text = text;
    m_cut.scanDone = false;
    clear();
    if (text.size() >= m_buildAsideFrom) {
        buildAside();
        return;
    }
    feed();
}

bool LongTextView::Cut::scanPiece()
{
    // The text is cut as it is fed, so a new text costs nothing up front.
    if (scanDone) {
        return false;
    }
    if (lineEnd < 0) {
        // CR LF, CR, LF and the paragraph separator each end a line; the document would
        // otherwise turn a CR or a paragraph separator into a block of its own, showing the text
        // double-spaced and putting its positions out of step with the text's. A line separator
        // stays inside its line: the document shows it as a break and keeps it as one character.
        lineEnd = text.size();
        lineBreakLength = 0;
        for (qsizetype at = scan; at < text.size(); ++at) {
            const char16_t c = text.at(at).unicode();
            if (c == u'\n' || c == u'\r' || c == QChar::ParagraphSeparator) {
                lineEnd = at;
                lineBreakLength =
                    c == u'\r' && at + 1 < text.size() && text.at(at + 1) == u'\n' ? 2 : 1;
                break;
            }
        }
        lineHasBreak = lineBreakLength > 0;
    }
    qsizetype length = std::min(longTextPieceLength, lineEnd - scan);
    // Never cut a surrogate pair.
    if (scan + length < lineEnd && length > 1 && text.at(scan + length - 1).isHighSurrogate()) {
        --length;
    }
    Piece piece{scan, length, 0};
    scan += length;
    if (scan >= lineEnd) {
        piece.lineBreakLength = lineBreakLength;
        if (lineHasBreak) {
            scan = lineEnd + lineBreakLength;
            lineEnd = -1;
        } else {
            scanDone = true;
        }
    }
    pieces.push_back(piece);
    return true;
}

QString LongTextView::Cut::nextSlice(std::size_t pieceCount, qsizetype characters)
{
    QString slice;
    qsizetype taken = 0;
    std::size_t count = 0;
    while (count < pieceCount && taken < characters) {
        if (next >= pieces.size() && !scanPiece()) {
            break;
        }
        ++count;
        const Piece& piece = pieces[next];
        // A line separator carries direction across it: a line that sets or carries one (an
        // override, a right-to-left word) gets a block of its own, so it reorders nothing of
        // the lines around it.
        const bool directional = carriesDirection(QStringView(text).mid(piece.start, piece.length));
        if (next == 0) {
            blockFirstPiece.push_back(0);
            blockLength = 0;
            blockCarriesDirection = directional;
        } else if (pieces[next - 1].lineBreakLength > 0 && !directional &&
                   !blockCarriesDirection && blockLength + 1 + piece.length <= longTextPieceLength) {
            slice.append(QChar::LineSeparator);
            ++blockLength;
        } else {
            slice.append(QChar::ParagraphSeparator);
            blockFirstPiece.push_back(next);
            blockLength = 0;
            blockCarriesDirection = directional;
        }
        const qsizetype sliceStart = slice.size();
        slice.append(QStringView(text).mid(piece.start, piece.length));
        // The document reads these two as frame marks that open blocks; shown as replacement
        // characters they keep one character for one.
        for (qsizetype at = sliceStart; at < slice.size(); ++at) {
            const char16_t c = slice.at(at).unicode();
            if (c == 0xFDD0 || c == 0xFDD1) {
                slice[at] = QChar::ReplacementCharacter;
            }
        }
        blockLength += piece.length;
        taken += piece.length + 1;
        ++next;
    }
    return slice;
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
    if (isComplete() || m_building) {
        return;
    }
    const QString slice = m_cut.nextSlice(longTextPiecesPerTurn, longTextCharactersPerTurn);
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

void LongTextView::buildAside()
{
    m_building = true;
    // The worker gets its own copy of the (empty) cut: the text is shared, not copied.
    auto cut = std::make_shared<Cut>(m_cut);
    QThread* const thread = this->thread();
    QPointer<LongTextView> self(this);
    QThreadPool::globalInstance()->start([cut, thread, self, generation = m_generation] {
        // A document without a layout: the view's layout is made for it on the GUI thread, once
        // it is whole, where the document's fonts and sizes are set too.
        auto document = std::make_shared<std::unique_ptr<QTextDocument>>(
            std::make_unique<QTextDocument>());
        QTextDocument* built = document->get();
        built->setUndoRedoEnabled(false);
        QTextCursor cursor(built);
        cursor.beginEditBlock();
        while (!cut->isComplete()) {
            cursor.insertText(cut->nextSlice(std::numeric_limits<std::size_t>::max(),
                                             longTextCharactersPerSlice));
        }
        cursor.endEditBlock();
        cursor = QTextCursor();
        built->moveToThread(thread);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [cut, self, generation, document] {
                if (self && self->m_generation == generation) {
                    self->adopt(std::move(*document), std::move(*cut));
                }
            },
            Qt::QueuedConnection);
    });
}

void LongTextView::adopt(std::unique_ptr<QTextDocument> document, Cut cut)
{
    // What the view's own document was given (a font, a margin, tab stops and wrapping) holds
    // for the new one as well.
    QTextDocument* previous = this->document();
    // The document the view made itself goes with setDocument(); one adopted before is ours.
    const bool previousIsOurs = previous->parent() == this;
    document->setDefaultFont(previous->defaultFont());
    document->setDocumentMargin(previous->documentMargin());
    document->setDefaultTextOption(previous->defaultTextOption());
    document->setDocumentLayout(new QPlainTextDocumentLayout(document.get()));
    document->setParent(this);
    setDocument(document.release());
    if (previousIsOurs) {
        delete previous;
    }
    m_cut = std::move(cut);
    m_building = false;
    fitHeight();
    if (m_completed) {
        m_completed();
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
    if (!block.isValid() || number >= m_cut.blockFirstPiece.size() || m_cut.next == 0) {
        return m_cut.text.size();
    }
    const std::size_t first = m_cut.blockFirstPiece[number];
    const std::size_t end =
        number + 1 < m_cut.blockFirstPiece.size() ? m_cut.blockFirstPiece[number + 1] : m_cut.next;
    // A block holds its pieces with one separator between two of them; each separator stands
    // for the line break after its piece (two characters of the text for a CR LF).
    qsizetype within = position - block.position();
    for (std::size_t index = first; index < end; ++index) {
        const Piece& piece = m_cut.pieces[index];
        if (within <= piece.length) {
            return piece.start + within;
        }
        within -= piece.length + 1;
    }
    const Piece& last = m_cut.pieces[end - 1];
    return std::min(last.start + last.length + last.lineBreakLength, m_cut.text.size());
}

QString LongTextView::selectedText() const
{
    const QTextCursor cursor = textCursor();
    if (!cursor.hasSelection()) {
        return {};
    }
    const qsizetype from = textOffset(cursor.selectionStart());
    const qsizetype to = textOffset(cursor.selectionEnd());
    return to > from ? m_cut.text.mid(from, to - from) : QString();
}

QMimeData* LongTextView::createMimeDataFromSelection() const
{
    auto* mime = new QMimeData;
    mime->setText(selectedText());
    return mime;
}

} // namespace quorvel::app::ui
