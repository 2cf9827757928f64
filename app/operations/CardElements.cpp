#include "app/operations/CardElements.h"

#include <algorithm>
#include <optional>

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QTextLayout>
#include <QVBoxLayout>

#include "app/ui/ElidedLabel.h"
#include "app/ui/FlowLayout.h"
#include "app/ui/LongTextView.h"
#include "app/ui/OutsideText.h"
#include "app/ui/PlainText.h"
#include "app/ui/Theme.h"

namespace quorvel::app::operations {

namespace {

// The box behind a detail's text: a rounded rectangle of the quaternary fill.
class DetailBox final : public QWidget
{
public:
    explicit DetailBox(QWidget* parent = nullptr) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(
            ui::withOpacity(ui::semanticColor(ui::SemanticColor::quaternaryFill, palette()), 0.55));
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
    }
};

QFont monospacedCaption(const QFont& base)
{
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(ui::textStyleFont(ui::TextStyle::caption, base).pointSizeF());
    return mono;
}

} // namespace

MetadataPill::MetadataPill(const QString& text, QWidget* parent)
    : ui::Capsule(QColor(), parent), m_label(new ui::ElidedLabel(Qt::ElideRight))
{
    setFill(ui::semanticColor(ui::SemanticColor::quaternaryFill, palette()));
    ui::setTextStyle(m_label, ui::TextStyle::caption);
    QFont font = m_label->font();
    font.setWeight(QFont::Medium);
    m_label->setFont(font);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(7, 2, 7, 2);
    row->addWidget(m_label);
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    setText(text);
}

void MetadataPill::setText(const QString& text)
{
    m_label->setFullText(text);
    setAccessibleName(text);
}

QString MetadataPill::text() const
{
    return m_label->fullText();
}

namespace {

// Where the first value isolated in a text (by ui::embedded(), ui::embeddedPath() or
// ui::visibleSentence()) opens and where it ends: after its closing mark, or at the text's end
// where a cut took the mark. Nothing for a text without one.
std::optional<std::pair<qsizetype, qsizetype>> nameSpan(QStringView text)
{
    qsizetype start = -1;
    for (qsizetype index = 0; index < text.size(); ++index) {
        if (text[index] == QChar(ui::isolateStart) ||
            text[index] == QChar(ui::leftToRightIsolate)) {
            start = index;
            break;
        }
    }
    if (start < 0) {
        return std::nullopt;
    }
    int depth = 0;
    for (qsizetype index = start; index < text.size(); ++index) {
        const char16_t c = text[index].unicode();
        if (c == ui::isolateStart || c == ui::leftToRightIsolate) {
            ++depth;
        } else if (c == ui::isolateEnd && --depth == 0) {
            return std::pair(start, index + 1);
        }
    }
    return std::pair(start, text.size());
}

// Lays the name of `text` out in `nameFont`, when there is one.
void setNameFormat(QTextLayout& layout, const QString& text, const QFont* nameFont)
{
    if (!nameFont) {
        return;
    }
    if (const auto span = nameSpan(text)) {
        QTextLayout::FormatRange range;
        range.start = static_cast<int>(span->first);
        range.length = static_cast<int>(span->second - span->first);
        range.format.setFont(*nameFont);
        layout.setFormats({range});
    }
}

bool fitsTwoLines(const QString& text, const QFont& font, const QFont* nameFont, int width)
{
    QTextLayout layout(text, font);
    setNameFormat(layout, text, nameFont);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int lines = 0;
    for (QTextLine line = layout.createLine(); line.isValid() && lines <= 2;
         line = layout.createLine()) {
        line.setLineWidth(width);
        ++lines;
    }
    layout.endLayout();
    return lines <= 2;
}

// The first value isolated in a sentence: where its marks open and close, or nothing.
std::optional<std::pair<qsizetype, qsizetype>> firstIsolatedValue(const QString& text)
{
    const std::optional<std::pair<qsizetype, qsizetype>> span = nameSpan(text);
    if (!span || text[span->second - 1] != QChar(ui::isolateEnd)) {
        return std::nullopt;
    }
    return std::pair(span->first, span->second - 1);
}

// A headline holding a name (an isolated value) that does not fit two lines gives way in the
// middle of the name's folder part, then of its last name, rather than at the name's end; a cut
// that would hide a ".." or the only difference from a neighbour's name is not made, and the
// headline then takes the lines it needs (`whole`).
QString withNameFitted(const QString& text, const QFont& font, const QFont* nameFont, int width,
                       const QStringList& neighbours, bool& whole)
{
    whole = false;
    if (fitsTwoLines(text, font, nameFont, width)) {
        return text;
    }
    const std::optional<std::pair<qsizetype, qsizetype>> value = firstIsolatedValue(text);
    if (!value) {
        return text;
    }
    const QString before = text.left(value->first);
    const QString name = ui::withoutIsolates(
        QStringView(text).mid(value->first + 1, value->second - value->first - 1));
    const QString after = text.mid(value->second + 1);
    const auto shown = [&](qsizetype length) {
        return before + ui::isolatedPath(ui::shortenedName(name, length, neighbours)) + after;
    };
    qsizetype low = 1;
    qsizetype high = name.size() - 1;
    while (low < high) {
        const qsizetype middle = (low + high + 1) / 2;
        if (fitsTwoLines(shown(middle), font, nameFont, width)) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    QString fitted = shown(low);
    if (!fitsTwoLines(fitted, font, nameFont, width)) {
        // No safe cut fits: the name shows whole.
        whole = true;
        return text;
    }
    return fitted;
}

// The lines of a text already broken into lines (at U+2028), each laid out whole.
void layOutLines(QTextLayout& layout)
{
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal y = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(1e6);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
}

// The second line of a headline, cut at its end with "…" to `width` as it is drawn after
// `firstLine` (which decides whether it starts inside the name).
QString elidedSecondLine(const QString& firstLine, const QString& rest, const QFont& font,
                         const QFont* nameFont, int width)
{
    if (!nameFont) {
        return QFontMetrics(font).elidedText(rest, Qt::ElideRight, width);
    }
    const auto widthOf = [&](const QString& second) {
        const QString both = firstLine + QChar(QChar::LineSeparator) + second;
        QTextLayout layout(both, font);
        setNameFormat(layout, both, nameFont);
        layOutLines(layout);
        return layout.lineCount() > 1 ? layout.lineAt(1).naturalTextWidth() : 0.0;
    };
    if (widthOf(rest) <= width) {
        return rest;
    }
    const QString ellipsis(QChar(u'\u2026'));
    qsizetype low = 0;
    qsizetype high = rest.size();
    while (low < high) {
        const qsizetype middle = (low + high + 1) / 2;
        if (widthOf(rest.left(middle) + ellipsis) <= width) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    if (low > 0 && rest[low - 1].isHighSurrogate()) {
        --low;
    }
    return rest.left(low) + ellipsis;
}

} // namespace

TwoLineHeadline::TwoLineHeadline(QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void TwoLineHeadline::setNeighbours(const QStringList& neighbours)
{
    if (neighbours == m_neighbours) {
        return;
    }
    m_neighbours = neighbours;
    reflow();
}

void TwoLineHeadline::setFullText(const QString& text)
{
    if (text == m_fullText && !this->text().isEmpty()) {
        return;
    }
    m_fullText = text;
    setToolTip(ui::plainToolTip(text));
    reflow();
}

void TwoLineHeadline::setMonospacedName(bool monospaced)
{
    std::optional<QFont> wanted;
    if (monospaced) {
        wanted = ui::toolNameFont(font());
    }
    if (wanted == m_nameFont) {
        return;
    }
    m_nameFont = std::move(wanted);
    reflow();
    updateGeometry();
    update();
}

const QFont* TwoLineHeadline::nameFont() const
{
    return m_nameFont ? &*m_nameFont : nullptr;
}

QFont TwoLineHeadline::fontAt(qsizetype position) const
{
    if (m_nameFont) {
        if (const auto span = nameSpan(text());
            span && position >= span->first && position < span->second) {
            return *m_nameFont;
        }
    }
    return font();
}

int TwoLineHeadline::lineHeight() const
{
    // A line holding part of the name is as high as the taller of the two fonts.
    return m_nameFont
               ? std::max(fontMetrics().lineSpacing(), QFontMetrics(*m_nameFont).lineSpacing())
               : fontMetrics().lineSpacing();
}

QSize TwoLineHeadline::sizeHint() const
{
    const int lines = std::max<qsizetype>(1, text().count(QLatin1Char('\n')) + 1);
    return {fontMetrics().horizontalAdvance(m_fullText) + 2,
            static_cast<int>(lines) * lineHeight() + 2};
}

QSize TwoLineHeadline::minimumSizeHint() const
{
    return {fontMetrics().averageCharWidth() * 6, lineHeight() + 2};
}

void TwoLineHeadline::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    reflow();
}

void TwoLineHeadline::paintEvent(QPaintEvent* event)
{
    if (!m_nameFont) {
        QLabel::paintEvent(event);
        return;
    }
    // Two fonts in one text: laid out line by line as reflow() broke it, the name in its own.
    QString shown = text();
    shown.replace(QLatin1Char('\n'), QChar(QChar::LineSeparator));
    QTextLayout layout(shown, font());
    setNameFormat(layout, shown, nameFont());
    layOutLines(layout);
    const QRect area = contentsRect();
    const qreal height = layout.boundingRect().height();
    // Where the label would put it: at the left, centred in its height.
    const QPointF origin(area.left(), area.top() + std::max(0.0, (area.height() - height) / 2));
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    layout.draw(&painter, origin);
}

void TwoLineHeadline::reflow()
{
    // One paragraph: the text's own line breaks read as blanks.
    QString flat = m_fullText;
    for (QChar& c : flat) {
        if (c == u'\n' || c == u'\r' || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator) {
            c = QLatin1Char(' ');
        }
    }
    const int width = contentsRect().width();
    bool whole = false;
    if (width > 0) {
        flat = withNameFitted(flat, font(), nameFont(), width, m_neighbours, whole);
    }
    QString shown = flat;
    if (width > 0 && whole) {
        // Every line, as the text wraps: the name may not be cut.
        QTextLayout layout(flat, font());
        setNameFormat(layout, flat, nameFont());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        QStringList lines;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            lines.append(flat.mid(line.textStart(), line.textLength()));
        }
        layout.endLayout();
        shown = lines.join(QLatin1Char('\n'));
    } else if (width > 0) {
        QTextLayout layout(flat, font());
        setNameFormat(layout, flat, nameFont());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        QTextLine first = layout.createLine();
        if (first.isValid()) {
            first.setLineWidth(width);
        }
        QTextLine second = layout.createLine();
        if (second.isValid()) {
            second.setLineWidth(width);
        }
        layout.endLayout();
        if (second.isValid()) {
            const QString firstLine = flat.left(first.textLength()).trimmed();
            const QString rest = flat.mid(second.textStart()).trimmed();
            shown = firstLine + QLatin1Char('\n') +
                    elidedSecondLine(firstLine, rest, font(), nameFont(), width);
        }
    }
    if (shown != text()) {
        const bool linesChanged = shown.count(QLatin1Char('\n')) != text().count(QLatin1Char('\n'));
        setText(shown);
        if (linesChanged) {
            updateGeometry();
        }
    }
}

DetailPanel::DetailPanel(const QString& title, const QString& text, QWidget* parent)
    : QWidget(parent), m_title(ui::plainLabel(title)), m_text(new ui::LongTextView(title))
{
    ui::setTextStyle(m_title, ui::TextStyle::headline);
    m_title->setWordWrap(true);
    m_text->setFont(monospacedCaption(font()));
    m_text->viewport()->setAutoFillBackground(false);
    m_text->setAutoFillBackground(false);
    m_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    auto* box = new DetailBox;
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(10, 10, 10, 10);
    boxLayout->addWidget(m_text);
    // The box is 70 to 230 high with its padding; the text fills what is inside.
    m_text->setHeightRange(70 - 20, 230 - 20);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(m_title);
    column->addWidget(box);
    setText(text);
}

void DetailPanel::setTitle(const QString& title)
{
    m_title->setText(title);
    m_text->setAccessibleName(title);
}

void DetailPanel::setText(const QString& text)
{
    if (text != m_text->longText()) {
        m_text->setLongText(text);
    }
}

QString DetailPanel::title() const
{
    return m_title->text();
}

FlowLayout::FlowLayout(int spacing, QWidget* parent)
    : QWidget(parent), m_row(new ui::FlowLayout(this, spacing, spacing))
{
    m_row->setWrapping(false);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void FlowLayout::addItem(QWidget* item)
{
    m_row->addWidget(item);
}

void FlowLayout::clear()
{
    while (QLayoutItem* item = m_row->takeAt(0)) {
        delete item->widget();
        delete item;
    }
}

int FlowLayout::count() const
{
    return m_row->count();
}

void layCardSummary(QWidget* summary, QVBoxLayout* text,
                    std::initializer_list<QPushButton*> buttonsInOrder, int breakpoint)
{
    auto* textBox = new QWidget;
    textBox->setLayout(text);
    text->setContentsMargins(0, 0, 0, 0);
    auto* buttons = new QWidget;
    auto* buttonFlow = new ui::FlowLayout(buttons, 10, 6);
    buttonFlow->setContentsMargins(0, 0, 0, 0);
    for (QPushButton* button : buttonsInOrder) {
        buttonFlow->addWidget(button);
    }
    auto* row = new AdaptiveRow(breakpoint, 10);
    row->addItem(textBox, 1);
    row->addItem(buttons, 0);
    auto* column = new QVBoxLayout(summary);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(row);
}

AdaptiveRow* pillsBesideHeadline(QHBoxLayout* pills, QWidget* headline, int breakpoint)
{
    auto* pillBox = new QWidget;
    pills->setContentsMargins(0, 0, 0, 0);
    // Stacked, the pills stay at the left as they do beside the headline.
    pills->addStretch(1);
    pillBox->setLayout(pills);
    auto* row = new AdaptiveRow(breakpoint, pills->spacing());
    row->addItem(pillBox, 0, Qt::AlignVCenter);
    row->addItem(headline, 1, Qt::AlignVCenter);
    return row;
}

ui::DisclosureBinding setBinding(const QString& id, QSet<QString>* set)
{
    return {[id, set] { return set->contains(id); },
            [id, set](bool expanded) {
                if (expanded) {
                    set->insert(id);
                } else {
                    set->remove(id);
                }
            }};
}

} // namespace quorvel::app::operations
