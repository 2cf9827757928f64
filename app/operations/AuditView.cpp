/*
 * Shows the audit log as a filterable table that keeps itself up to date: delegates paint the
 * cells, a table view holds the owner's column layout, and the page around them chooses the
 * events. New events, a new state or a changed filter end in applyFilters(), which gives the table
 * its rows, or, for a few new events, in continueRows(), which extends the rows in place. Text
 * searches need an index that requestIndex() builds on the thread pool and indexArrived() takes
 * over on the GUI thread. Events, state and index are shared snapshots compared by pointer, so
 * they are replaced, not edited.
 */
#include "app/operations/AuditView.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QHash>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStaticText>
#include <QStyledItemDelegate>
#include <QThreadPool>
#include <QVBoxLayout>

#include <boost/json/value.hpp>

#include <QCoro/QCoroTask>

#include "app/model/AppModel.h"
#include "app/model/RequestParameters.h"
#include "app/operations/AuditTableModel.h"
#include "app/platform/PlatformServices.h"
#include "app/platform/SystemClock.h"
#include "app/platform/UserDefaults.h"
#include "app/ui/DisplayHelpers.h"
#include "app/ui/FlowLayout.h"
#include "app/ui/OutsideText.h"
#include "app/ui/Page.h"
#include "app/ui/PlainText.h"
#include "app/ui/StatusPill.h"
#include "app/ui/Tasks.h"
#include "app/ui/Theme.h"
#include "app/ui/ToggleSwitch.h"
#include "core_client/records/CoreState.h"

namespace quorvel::app::operations {

namespace {

// Counted from the return of one refresh to the start of the next, so a slow refresh cannot
// overlap with the one after it.
constexpr std::chrono::milliseconds auditLiveInterval{4000};
// A pause in typing after which the whole log is searched.
constexpr std::chrono::milliseconds auditSearchDelay{150};
// Fewer matching rows than this (a screenful or two) have the page read older events.
constexpr int auditWantedRows = 200;
// A new list that adds or drops more events than this is shown anew, its texts built off the GUI
// thread; fewer are indexed and filtered where they arrive.
constexpr std::size_t auditContinuedEventsLimit = 64;
// Long enough to gather the steps of one drag of a column edge into one write.
constexpr std::chrono::milliseconds auditLayoutSaveDelay{400};

// Both the pill's painting and the table's row height start from this font; a pill drawn in
// another font could outgrow its row.
QFont auditPillFont(const QFont& base)
{
    QFont font = ui::textStyleFont(ui::TextStyle::caption, base);
    font.setWeight(QFont::Medium);
    return font;
}

// Paints the decision as the status pill does, without a widget per row.
class AuditDecisionDelegate final : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The style draws the cell with its text removed, which leaves the background and the
    // alternating colour, and the pill goes on top. A row without a decision word keeps the bare
    // background.
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override
    {
        QStyleOptionViewItem background = option;
        initStyleOption(&background, index);
        background.text.clear();
        const QWidget* widget = option.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &background, painter, widget);

        const QString word = index.data(AuditTableModel::decisionRole).toString();
        if (word.isEmpty()) {
            return;
        }
        const QString text = ui::statusDisplayText(word);
        const QColor color = ui::semanticColor(ui::statusColor(word), option.palette);
        // The font test alone would not do at the first paint: a default m_baseFont may equal the
        // view's font while nothing has been measured yet. The widths belong to the old font, so
        // they go with it.
        if (option.font != m_baseFont || !m_metrics) {
            m_baseFont = option.font;
            m_font = auditPillFont(option.font);
            m_metrics.emplace(m_font);
            m_textWidths.clear();
        }
        const QFont& font = m_font;
        const QFontMetrics& metrics = *m_metrics;
        // The same 6 pixels are added in the table's constructor when it works out the row height;
        // change both together.
        const int height = metrics.height() + 6;
        // Rounded up with a pixel to spare: an advance measured in whole pixels can fall short of
        // the drawn text, which would then be elided for nothing. Kept per word: there are two.
        auto measured = m_textWidths.constFind(text);
        if (measured == m_textWidths.constEnd()) {
            measured = m_textWidths.insert(
                text, static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(text))) + 2);
        }
        const int textWidth = *measured;
        // 8 pixels of padding at either side of the word, and 4 pixels kept free at either side of
        // the pill. With a word 40 wide in a cell 60 wide, the pill wants 56 and gets 52, which
        // leaves 36 for the word, so it is elided below.
        const int width = std::min(textWidth + 16, option.rect.width() - 8);
        // QRect::center() rounds down, and the added pixel makes up for it: in a row from 0 to 29
        // the centre is 14, and a pill 20 high starts at 14 - 10 + 1 = 5, with 5 pixels free above
        // and below.
        const QRect pill(option.rect.left() + 4, option.rect.center().y() - height / 2 + 1, width,
                         height);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        painter->setBrush(ui::withOpacity(color, 0.14));
        painter->drawRoundedRect(QRectF(pill), height / 2.0, height / 2.0);
        painter->setFont(font);
        painter->setPen(color);
        painter->drawText(pill.adjusted(8, 0, -8, 0), Qt::AlignCenter,
                          textWidth <= pill.width() - 16
                              ? text
                              : metrics.elidedText(text, Qt::ElideRight, pill.width() - 16));
        painter->restore();
    }

private:
    // The pill's font and measures follow the view's font; made again only when it changes.
    mutable QFont m_baseFont;
    mutable QFont m_font;
    // Optional because QFontMetrics has no default constructor; empty until the first pill is
    // painted.
    mutable std::optional<QFontMetrics> m_metrics;
    // Keyed by the displayed text and valid for m_font alone.
    mutable QHash<QString, int> m_textWidths;
};

// The text cells: one line elided at its end, drawn directly. The style's own item text goes
// through a full text layout per cell, which is most of a table's painting time; here each text
// is elided and laid out once per width and kept (plain text, never markup), so the labels that
// repeat down the table, and every row painted again, cost a copy of pixels.
class AuditTextDelegate final : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The text is taken out of the option before the style draws, so the style paints the
    // background and this delegate the words. Action cells and paths then ask the model for their
    // cut, because it depends on the neighbouring rows; the other cells are cut from their own
    // text.
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override
    {
        QStyleOptionViewItem cell = option;
        initStyleOption(&cell, index);
        const QString text = cell.text;
        cell.text.clear();
        const QWidget* widget = option.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &cell, painter, widget);
        if (text.isEmpty()) {
            return;
        }
        // The margin Qt's own styles leave beside an item's text, so these cells line up with
        // cells a style would draw.
        const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
        const QRect area = cell.rect.adjusted(margin, 0, -margin, 0);
        if (area.width() <= 0) {
            return;
        }
        // Null for another kind of model, whose cells are then drawn as ordinary text in every
        // column.
        const auto* audit = dynamic_cast<const AuditTableModel*>(index.model());
        if (audit && index.column() == static_cast<int>(AuditColumn::action)) {
            paintAction(painter, cell, *audit, index.row(), area, option.font);
            return;
        }
        const bool path = audit && index.column() == static_cast<int>(AuditColumn::resource);
        // Refers to an entry of m_texts, so it holds until the next call of cached(); it is used
        // up before this cell is done.
        const QStaticText& shown =
            path ? laidOutPath(*audit, index.row(), text, area.width(), option.font, cell.font)
                 : laidOut(text, area.width(), option.font, cell.font);
        const QSizeF size = shown.size();
        // QRect::right() is the last pixel inside, hence the added one: in an area from 10 that is
        // 100 wide it is 109, and a text 30 wide starts at 110 - 30 = 80.
        const qreal x = (cell.displayAlignment & Qt::AlignRight) ? area.right() + 1 - size.width()
                                                                 : area.left();
        const qreal y = area.top() + (area.height() - size.height()) / 2;
        const QPalette::ColorGroup group =
            (cell.state & QStyle::State_Enabled) ? QPalette::Normal : QPalette::Disabled;
        painter->save();
        painter->setClipRect(area);
        painter->setFont(cell.font);
        painter->setPen(cell.palette.color(group, QPalette::Text));
        painter->drawStaticText(QPointF(x, y), shown);
        painter->restore();
    }

private:
    // The Action cell: the flag's symbol first, so that no width takes it, and the name beside it
    // cut in its middle; the flag's words and the reason give way to the name.
    void paintAction(QPainter* painter, const QStyleOptionViewItem& cell,
                     const AuditTableModel& model, int row, const QRect& area,
                     const QFont& base) const
    {
        // Measured in the cell's font, which the model may have set apart from the view's; the cut
        // has to fit the font it is drawn in.
        const QFontMetrics metrics(cell.font);
        const int symbolSize = std::max(8, metrics.ascent());
        // The symbol and a gap of 4 pixels. The model subtracts this same width from the room for
        // the name, and x moves on by it below, so the three must agree or the text runs past the
        // cell.
        const int flagWidth = symbolSize + 4;
        const AuditTableModel::ShownAction shown =
            model.shownAction(row, metrics, area.width(), flagWidth);
        const QPalette::ColorGroup group =
            (cell.state & QStyle::State_Enabled) ? QPalette::Normal : QPalette::Disabled;
        painter->save();
        painter->setClipRect(area);
        qreal x = area.left();
        if (shown.flagged) {
            // The pixmap is made for the screen's pixel ratio, so that the symbol stays sharp on a
            // scaled display.
            const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
            const QPixmap symbol =
                ui::symbolPixmap(u"exclamationmark.triangle.fill", symbolSize,
                                 ui::semanticColor(ui::SemanticColor::orange, cell.palette), ratio);
            painter->drawPixmap(QPointF(x, area.top() + (area.height() - symbolSize) / 2.0),
                                symbol);
            x += flagWidth;
        }
        QString text = shown.operation + shown.reason;
        if (shown.flagInWords) {
            text.prepend(QStringLiteral("Check the name \u00b7 "));
        }
        // The model has already cut the text, so the callback hands it back unchanged. The leading
        // character 2 keeps these keys apart from those of the other cells, as 0 does for texts in
        // another font and 1 for paths.
        const QStaticText& laid = cached(std::make_pair(area.width(), QChar(2) + text), base,
                                         cell.font, [&](const QFontMetrics&) { return text; });
        painter->setFont(cell.font);
        painter->setPen(cell.palette.color(group, QPalette::Text));
        painter->drawStaticText(QPointF(x, area.top() + (area.height() - laid.size().height()) / 2),
                                laid);
        painter->restore();
    }

    // Other texts are cut at their end, keeping their escapes (AuditTableModel::shownText()).
    const QStaticText& laidOut(const QString& text, int width, const QFont& base,
                               const QFont& font) const
    {
        // A cell in the fixed-width font (a server's tool name) is kept apart from the others.
        return cached(std::make_pair(width, font == base ? text : QChar(0) + text), base, font,
                      [&](const QFontMetrics& metrics) {
                          return AuditTableModel::shownText(text, metrics, width);
                      });
    }

    // A path is cut in its middle, never where a ".." is nor where it differs from the paths
    // around it, and shows the cut, each of its names in its place.
    const QStaticText& laidOutPath(const AuditTableModel& model, int row, const QString& text,
                                   int width, const QFont& base, const QFont& font) const
    {
        // The cut depends on the rows around: the key holds the shown cut itself.
        const QFontMetrics metrics(font);
        // Worked out at every paint, since the rows around may have changed; what the cache saves
        // here is the text layout. Two rows with the same path and width can be cut in different
        // places, and so get separate entries.
        const QString cut = model.shownResource(row, metrics, width);
        return cached(std::make_pair(width, QChar(1) + text + QChar(0) + cut), base, font,
                      [&](const QFontMetrics&) { return ui::isolatedPath(cut); });
    }

    // Finds the laid-out text for the key or makes it, calling `cut` just on a miss. Whatever
    // changes the result must be in the key or follow from `base`: a difference left out would
    // show one cell's text in another. The returned reference lasts until the next call, which may
    // clear or grow the hash.
    template <typename Cut>
    const QStaticText& cached(const std::pair<int, QString>& key, const QFont& base,
                              const QFont& font, const Cut& cut) const
    {
        // The cells' fonts derive from the view's font, so a new one makes every kept layout
        // wrong.
        if (base != m_font) {
            m_font = base;
            m_texts.clear();
        }
        // Emptied whole instead of tracking which entries are old: the next paint lays out the
        // visible cells again, and the memory stays bounded.
        if (m_texts.size() >= laidOutTextLimit) {
            m_texts.clear();
        }
        auto found = m_texts.find(key);
        if (found == m_texts.end()) {
            QStaticText shown(cut(QFontMetrics(font)));
            // Left to itself QStaticText guesses whether a text is markup; a name such as
            // "<b>x</b>" has to appear as written.
            shown.setTextFormat(Qt::PlainText);
            // Lays the text out in the cell's font now. The callers read size() before the first
            // draw, and without this it would be measured in the default font.
            shown.prepare(QTransform(), font);
            found = m_texts.insert(key, shown);
        }
        return *found;
    }

    // The number of kept texts at which the next lookup empties the cache, even if it would have
    // found its key.
    static constexpr qsizetype laidOutTextLimit = 4096;
    mutable QFont m_font;
    mutable QHash<std::pair<int, QString>, QStaticText> m_texts;
};

// Made without a parent; the filter row's layout gives it one when it is added.
QComboBox* auditPicker(const QString& accessibleName, int width)
{
    auto* picker = new QComboBox;
    picker->setAccessibleName(accessibleName);
    picker->setFixedWidth(width);
    return picker;
}

// The live refresh: 4 s after it starts, then 4 s after each refresh returns, until the token
// is cancelled (Live off, the page hidden or gone) or Live is found off.
QCoro::Task<void> auditLiveLoop(QPointer<AuditView> view, QPointer<AppModel> model,
                                platform::CancellationToken cancellation,
                                std::shared_ptr<platform::Clock> clock)
{
    try {
        while (!cancellation.isCancelled()) {
            const bool slept = co_await clock->sleep(auditLiveInterval, cancellation);
            // The page and the model may have gone during the sleep, so both pointers are tested
            // after the wait and before they are used. A sleep that reports false ends the loop as
            // well.
            if (!slept || cancellation.isCancelled() || !view || !view->isLive() || !model) {
                co_return;
            }
            co_await model->refreshAuditEvents();
            if (cancellation.isCancelled() || !view) {
                co_return;
            }
        }
    } catch (...) {
        // A top-level task: nothing may escape it.
    }
}

// Below this width the columns no longer fit side by side well enough to read an event.
constexpr int auditStackedBelowWidth = 640;

} // namespace

// A narrow table shows each event as a block: one line per shown column, the column's title
// beside what the column's own delegate draws, so that nothing of an event is only reached by
// scrolling sideways.
class AuditStackedDelegate final : public QStyledItemDelegate
{
public:
    // The two delegates are borrowed. The table is the parent of all three, so they live equally
    // long.
    AuditStackedDelegate(QAbstractItemDelegate* text, QAbstractItemDelegate* decision,
                         QObject* parent)
        : QStyledItemDelegate(parent), m_text(text), m_decision(decision)
    {}

    // The shown columns in order, each line's height and the width kept for the titles.
    std::vector<AuditColumn> columns;
    // Set by the table: the line height once in its constructor, the columns and the title width
    // at each showLayout() that stacks. The table's row height is computed from the same values,
    // so a change to one without the other cuts off lines or leaves a gap.
    int lineHeight = 0;
    int titleWidth = 0;
    static constexpr int padding = 4;

    // Paints the whole event inside the cell of one column, the only one the table leaves visible.
    // The lines' values are drawn by the delegates of the ordinary table, so a cell looks alike in
    // both layouts.
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override
    {
        QStyleOptionViewItem background = option;
        initStyleOption(&background, index);
        background.text.clear();
        const QWidget* widget = option.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &background, painter, widget);
        const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
        const QPalette::ColorGroup group =
            (option.state & QStyle::State_Enabled) ? QPalette::Normal : QPalette::Disabled;
        for (std::size_t line = 0; line < columns.size(); ++line) {
            // With a line height of 22 and a row that starts at 100, the lines start at 104, 126
            // and 148; three of them end at 170, and the padding below brings the row to 174,
            // which is the 3 * 22 + 2 * 4 = 74 that showLayout() reserves.
            const QRect row(option.rect.left(),
                            option.rect.top() + padding + static_cast<int>(line) * lineHeight,
                            option.rect.width(), lineHeight);
            const QRect title(row.left() + margin, row.top(), titleWidth, row.height());
            painter->save();
            painter->setFont(option.font);
            painter->setPen(option.palette.color(group, QPalette::PlaceholderText));
            painter->drawText(title, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                              QString::fromLatin1(auditColumnSpec(columns[line]).title));
            painter->restore();
            QStyleOptionViewItem cell = option;
            // The value starts after the margin, the titles' width and a second margin: with a
            // margin of 3 and titles 60 wide, 66 pixels in. A cell too narrow for that shows its
            // title and no value.
            cell.rect = row.adjusted(margin + titleWidth + margin, 0, 0, 0);
            if (cell.rect.width() <= 0) {
                continue;
            }
            // Hidden columns are hidden in the header alone; the model still answers for them,
            // which is what lets one cell show them all.
            const QModelIndex value = index.siblingAtColumn(static_cast<int>(columns[line]));
            (columns[line] == AuditColumn::decision ? m_decision : m_text)
                ->paint(painter, cell, value);
        }
    }

private:
    QAbstractItemDelegate* m_text;
    QAbstractItemDelegate* m_decision;
};

// MARK: - CustomizableAuditTable

CustomizableAuditTable::CustomizableAuditTable(std::shared_ptr<platform::PlatformServices> platform,
                                               QWidget* parent)
    : QTableView(parent), m_platform(std::move(platform)), m_model(new AuditTableModel(this))
{
    // The model goes in first: the header has no sections to move, size or hide until it knows the
    // columns.
    setModel(m_model);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSortingEnabled(false);
    setShowGrid(false);
    setAlternatingRowColors(true);
    setWordWrap(false);
    setTextElideMode(Qt::ElideRight);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    auto* text = new AuditTextDelegate(this);
    // The default for every column; the decision column gets its own delegate below, and in the
    // stacked layout one column is lent to the stacked delegate.
    setItemDelegate(text);
    m_decisionDelegate = new AuditDecisionDelegate(this);
    setItemDelegateForColumn(static_cast<int>(AuditColumn::decision), m_decisionDelegate);
    m_stackedDelegate = new AuditStackedDelegate(text, m_decisionDelegate, this);

    // One height for every row, so the view never measures its rows.
    QHeaderView* rows = verticalHeader();
    rows->hide();
    rows->setSectionResizeMode(QHeaderView::Fixed);
    // Tall enough for a line of text or for a pill, whichever is higher. With text 16 high and a
    // pill font 14 high, that is max(16, 14 + 6) = 20, which makes rows of 30 and stacked lines of
    // 22.
    const int lineHeight =
        std::max(fontMetrics().height(), QFontMetrics(auditPillFont(font())).height() + 6);
    m_rowHeight = lineHeight + 10;
    m_stackedDelegate->lineHeight = lineHeight + 2;
    rows->setDefaultSectionSize(m_rowHeight);

    QHeaderView* header = horizontalHeader();
    header->setSectionsMovable(true);
    header->setSectionsClickable(false);
    header->setHighlightSections(false);
    header->setSortIndicatorShown(false);
    header->setStretchLastSection(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // A floor for the header as a whole; the minimum of a single column is kept by the
    // sectionResized handler below.
    header->setMinimumSectionSize(20);
    header->setContextMenuPolicy(Qt::CustomContextMenu);
    for (AuditColumn column : auditColumns) {
        header->setSectionResizeMode(static_cast<int>(column), auditColumnSpec(column).fixed
                                                                   ? QHeaderView::Fixed
                                                                   : QHeaderView::Interactive);
    }

    m_saveTimer.setSingleShot(true);
    m_saveTimer.setInterval(auditLayoutSaveDelay);
    connect(&m_saveTimer, &QTimer::timeout, this, [this] { saveColumnLayout(); });

    // Null where there are no platform services; fromJSON() is then given no stored layout.
    const boost::json::value* stored =
        m_platform ? m_platform->userDefaults().value(auditColumnLayoutKey) : nullptr;
    // Applied before the header's signals are connected, so restoring the layout does not count as
    // a change by the owner and is not written back.
    applyColumnLayout(AuditColumnLayout::fromJSON(stored));

    connect(header, &QHeaderView::sectionMoved, this, [this] { headerChanged(); });
    // Keeps the owner's width for a column. Resizes made by this class are told apart by
    // m_applying, and a size of 0 is how the header reports a column being hidden; storing that
    // would lose the width the column should come back with.
    connect(header, &QHeaderView::sectionResized, this, [this](int logical, int, int size) {
        if (m_applying || logical < 0 || logical >= auditColumnCount || size == 0) {
            return;
        }
        const auto column = static_cast<AuditColumn>(logical);
        const AuditColumnSpec& spec = auditColumnSpec(column);
        // With a minimum of 80, a drag to 60 is set back to 80 here, and the signal that causes
        // stores the 80; returning at once keeps the 60 out of the layout.
        if (size < spec.minimum) {
            // Held at the minimum; this resize reports again.
            horizontalHeader()->resizeSection(logical, spec.minimum);
            return;
        }
        if (!spec.fixed) {
            m_layout.widths[column] = size;
            headerChanged();
        }
    });
    connect(header, &QHeaderView::customContextMenuRequested, this, [this](const QPoint& point) {
        QMenu* menu = makeColumnMenu(this);
        // popup() returns while the menu is still open, so the menu has to delete itself when it
        // closes; otherwise each right click would leave one behind until the table goes.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(horizontalHeader()->mapToGlobal(point));
    });
}

// Writes a change still waiting for the save timer, which would otherwise be lost when the page
// closes within the delay.
CustomizableAuditTable::~CustomizableAuditTable()
{
    saveColumnLayout();
}

// Takes over a whole layout: order, widths and hidden columns. m_applying is a plain flag, not a
// count, and showLayout() clears it at its end, so that call stands after the block guarded here
// and not inside it.
void CustomizableAuditTable::applyColumnLayout(const AuditColumnLayout& layout)
{
    m_applying = true;
    m_layout = layout;
    QHeaderView* header = horizontalHeader();
    for (std::size_t place = 0; place < layout.order.size(); ++place) {
        const int logical = static_cast<int>(layout.order[place]);
        // Fills the places from the left, so that a later move does not disturb the ones already
        // filled. From A B C to C A B: C moves from 2 to 0, which gives C A B, and A and B are
        // then in place.
        header->moveSection(header->visualIndex(logical), static_cast<int>(place));
    }
    m_applying = false;
    showLayout();
}

void CustomizableAuditTable::resizeEvent(QResizeEvent* event)
{
    QTableView::resizeEvent(event);
    // Tested on the table's own width, not the viewport's, so a scroll bar that comes or goes
    // cannot switch the layout back and forth. A table 639 wide is stacked, one of 640 has
    // columns.
    const bool stacked = width() < auditStackedBelowWidth;
    if (stacked != m_stacked) {
        m_stacked = stacked;
        showLayout();
    } else if (m_stacked && m_stackedColumn) {
        // The layout stays stacked, so just its one column has to follow the new width; the flag
        // keeps that from being saved as the owner's choice.
        m_applying = true;
        horizontalHeader()->resizeSection(static_cast<int>(*m_stackedColumn), viewport()->width());
        m_applying = false;
    }
}

// Brings the header, delegates and row height in line with m_layout and m_stacked. It may be
// called in any state, since it first undoes the last stacking and then sets everything again. The
// header's signals are ignored meanwhile: hiding and stretching sections here says nothing about
// the owner's wishes.
void CustomizableAuditTable::showLayout()
{
    m_applying = true;
    QHeaderView* header = horizontalHeader();
    // The column that carried the blocks gets its own delegate back before another is chosen,
    // because the first shown column may have changed. The decision column returns to the pill;
    // null makes another column use the table's default delegate.
    if (m_stackedColumn) {
        setItemDelegateForColumn(static_cast<int>(*m_stackedColumn),
                                 *m_stackedColumn == AuditColumn::decision ? m_decisionDelegate
                                                                           : nullptr);
        m_stackedColumn.reset();
    }
    std::vector<AuditColumn> shown;
    for (AuditColumn column : m_layout.order) {
        if (m_layout.hidden.count(column) == 0) {
            shown.push_back(column);
        }
    }
    if (m_stacked && !shown.empty()) {
        // The first shown column stands in for the whole event, and the loop below hides the
        // others. The stacked delegate reaches their values through the model.
        m_stackedColumn = shown.front();
        m_stackedDelegate->columns = shown;
        int titleWidth = 0;
        for (AuditColumn column : shown) {
            titleWidth = std::max(titleWidth, fontMetrics().horizontalAdvance(QString::fromLatin1(
                                                  auditColumnSpec(column).title)));
        }
        m_stackedDelegate->titleWidth = titleWidth + 4;
        setItemDelegateForColumn(static_cast<int>(*m_stackedColumn), m_stackedDelegate);
        for (AuditColumn column : auditColumns) {
            header->setSectionHidden(static_cast<int>(column), column != *m_stackedColumn);
        }
        header->hide();
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        verticalHeader()->setDefaultSectionSize(static_cast<int>(shown.size()) *
                                                    m_stackedDelegate->lineHeight +
                                                2 * AuditStackedDelegate::padding);
        header->resizeSection(static_cast<int>(*m_stackedColumn), viewport()->width());
    } else {
        // Also the way back from the stacked layout, which had hidden all columns but one and
        // stretched that one, so both visibility and width are set for every column.
        for (AuditColumn column : auditColumns) {
            const int logical = static_cast<int>(column);
            header->setSectionHidden(logical, m_layout.hidden.count(column) > 0);
            header->resizeSection(logical, startWidth(column));
        }
        header->show();
        setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        verticalHeader()->setDefaultSectionSize(m_rowHeight);
    }
    m_applying = false;
    viewport()->update();
}

// The width a column is given when it appears. A widened time column is not recorded in m_layout:
// both callers hold m_applying, so the resize handler ignores it, and the width is worked out
// afresh with the font of the day until the owner drags the edge.
int CustomizableAuditTable::startWidth(AuditColumn column) const
{
    const int width = m_layout.width(column);
    if (column != AuditColumn::time || m_layout.widths.count(column) > 0) {
        return width;
    }
    // The ideal width was chosen for a smaller system font; a time that would not fit there
    // widens its column until the owner sizes it.
    const QString sample = ui::formattedTimestamp(std::string("2026-12-28T22:59:59Z"));
    const int margin = 2 * (style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1);
    return std::max(width, fontMetrics().horizontalAdvance(sample) + margin + 4);
}

// Returns false in one case, a request to hide the last visible column; a column already as asked
// counts as success and writes nothing.
bool CustomizableAuditTable::setColumnShown(AuditColumn column, bool shown)
{
    // With six columns and five hidden, 5 + 1 >= 6 refuses the sixth. A table without columns
    // would also leave no header to open the column menu on.
    if (!shown && m_layout.hidden.count(column) == 0 &&
        m_layout.hidden.size() + 1 >= auditColumns.size()) {
        return false;
    }
    if (shown == (m_layout.hidden.count(column) == 0)) {
        return true;
    }
    if (shown) {
        m_layout.hidden.erase(column);
    } else {
        m_layout.hidden.insert(column);
    }
    // The block's lines, height and carrying column all depend on which columns are shown, so the
    // stacked layout is built again as a whole.
    if (m_stacked) {
        showLayout();
        headerChanged();
        return true;
    }
    m_applying = true;
    horizontalHeader()->setSectionHidden(static_cast<int>(column), !shown);
    if (shown) {
        horizontalHeader()->resizeSection(static_cast<int>(column), startWidth(column));
    }
    m_applying = false;
    // After m_applying is cleared: headerChanged() returns at once while it is set, and the change
    // would not be saved.
    headerChanged();
    return true;
}

// Built afresh for every opening, so the ticks and the entry that may not be cleared match the
// layout at that moment. The parent owns the menu.
QMenu* CustomizableAuditTable::makeColumnMenu(QWidget* parent)
{
    auto* menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("auditColumnMenu"));
    const bool lastVisible = m_layout.hidden.size() + 1 >= auditColumns.size();
    for (AuditColumn column : m_layout.order) {
        const bool shown = m_layout.hidden.count(column) == 0;
        QAction* action = menu->addAction(QString::fromLatin1(auditColumnSpec(column).title));
        action->setObjectName(QString::fromLatin1(auditColumnSpec(column).id));
        action->setCheckable(true);
        action->setChecked(shown);
        // The last visible column stays ticked and greyed out, matching the refusal in
        // setColumnShown().
        action->setEnabled(!(shown && lastVisible));
        // Connected after setChecked(), so that ticking the entries while building the menu does
        // not count as a choice.
        connect(action, &QAction::toggled, this,
                [this, column](bool checked) { setColumnShown(column, checked); });
    }
    return menu;
}

// Reads the order back from the header and starts the delayed save. The count includes hidden
// sections, so the order keeps every column, and a hidden one returns to its old place.
void CustomizableAuditTable::headerChanged()
{
    if (m_applying) {
        return;
    }
    QHeaderView* header = horizontalHeader();
    std::vector<AuditColumn> order;
    for (int visual = 0; visual < header->count(); ++visual) {
        order.push_back(static_cast<AuditColumn>(header->logicalIndex(visual)));
    }
    m_layout.order = std::move(order);
    m_unsaved = true;
    // Starting a running timer begins the wait again: a drag that reports every 50 ms is written
    // once, 400 ms after its last step.
    m_saveTimer.start();
}

// Called by the timer and by the destructor. Stopping the timer and testing m_unsaved keep the two
// from writing the same layout twice.
void CustomizableAuditTable::saveColumnLayout()
{
    m_saveTimer.stop();
    if (!m_unsaved) {
        return;
    }
    m_unsaved = false;
    if (m_platform) {
        // A failed write keeps the layout in memory; the next change tries again.
        (void)m_platform->userDefaults().setValue(auditColumnLayoutKey, m_layout.toJSON());
    }
}

// MARK: - AuditView

AuditView::AuditView(const ui::PageContext& context, QWidget* parent)
    : QWidget(parent), m_model(context.model), m_clock(context.clock),
      m_turkic(usesTurkicCaseRules(QLocale())),
      m_profile(auditPicker(QStringLiteral("Profile"), 180)),
      m_decision(auditPicker(QStringLiteral("Decision"), 125)), m_search(new QLineEdit),
      m_liveSwitch(
          new ui::ToggleSwitch(QStringLiteral("Live"), ui::ToggleSwitch::ControlSize::small)),
      m_table(new CustomizableAuditTable(context.platform))
{
    if (!m_clock) {
        m_clock = std::make_shared<platform::SystemClock>();
    }
    m_profile->setObjectName(QStringLiteral("profile"));
    m_decision->setObjectName(QStringLiteral("decision"));
    m_search->setObjectName(QStringLiteral("search"));
    m_liveSwitch->setObjectName(QStringLiteral("live"));
    m_table->setObjectName(QStringLiteral("auditTable"));

    // The entries carry the filter's value as data, and the handlers below read that, not the
    // text, so profiles with equal names stay distinct.
    m_profile->addItem(QStringLiteral("All involved profiles"), allAuditValue);
    m_decision->addItem(QStringLiteral("All decisions"), allAuditValue);
    m_decision->addItem(QStringLiteral("Allowed"), QStringLiteral("allowed"));
    m_decision->addItem(QStringLiteral("Denied"), QStringLiteral("denied"));
    m_search->setPlaceholderText(QStringLiteral("Action, profile, resource"));
    m_search->setAccessibleName(QStringLiteral("Search"));
    m_search->setFixedWidth(210);
    m_search->setClearButtonEnabled(true);
    // Set before the toggle handler is installed, so that this does not reach setLive() while the
    // page is still being built.
    m_liveSwitch->setOn(true);

    connect(m_profile, &QComboBox::currentIndexChanged, this, [this] {
        m_filters.profileID = m_profile->currentData().toString();
        filtersChanged();
    });
    connect(m_decision, &QComboBox::currentIndexChanged, this, [this] {
        m_filters.decision = m_decision->currentData().toString();
        filtersChanged();
    });
    connect(m_search, &QLineEdit::textChanged, this, [this](const QString& text) {
        m_filters.search = text;
        filtersChanged();
    });
    m_searchDelay.setSingleShot(true);
    m_searchDelay.setInterval(auditSearchDelay);
    connect(&m_searchDelay, &QTimer::timeout, this, [this] { startSearch(); });
    connect(m_table->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
        QScrollBar* vertical = m_table->verticalScrollBar();
        // A maximum of 0 means that all rows fit, where the bar is at its end without anyone
        // having scrolled.
        if (vertical->maximum() == 0 || vertical->value() < vertical->maximum()) {
            return;
        }
        // Reaching the end of the unfiltered list asks for older events. The flag makes
        // searchesWholeLog() true without any filter, so from here on the list comes from the
        // paged search instead of the recent events.
        if (!searchesWholeLog() && m_events && !m_events->empty()) {
            m_pagingWholeLog = true;
            startSearch();
        }
        loadMoreIfWanted();
    });
    m_liveSwitch->setToggleHandler([this](bool on) { setLive(on); });

    // The filters wrap to further lines in a narrow window instead of widening it; "Live" stays
    // beside its switch.
    auto* actions = new QWidget;
    auto* actionRow = new ui::FlowLayout(actions, 8, 8);
    actionRow->setContentsMargins(0, 0, 0, 0);
    actionRow->addWidget(m_profile);
    actionRow->addWidget(m_decision);
    actionRow->addWidget(m_search);
    auto* live = new QWidget;
    auto* liveRow = new QHBoxLayout(live);
    liveRow->setContentsMargins(0, 0, 0, 0);
    liveRow->setSpacing(8);
    QLabel* liveLabel = ui::plainLabel(QStringLiteral("Live"));
    // Ties the label to the switch, which by itself shows no words.
    liveLabel->setBuddy(m_liveSwitch);
    liveRow->addWidget(liveLabel, 0, Qt::AlignVCenter);
    liveRow->addWidget(m_liveSwitch, 0, Qt::AlignVCenter);
    actionRow->addWidget(live);

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    m_problem = ui::nameWarningLabel(QStringLiteral("auditProblem"));
    column->addWidget(m_problem);
    column->addWidget(m_table);

    auto* page =
        new ui::Page(m_model, ui::Page::Options{QStringLiteral("Audit Log"), auditSubtitle(0),
                                                false, actions, body, ui::Page::Body::fixed});
    // Null if the page has no label of that name; every use of m_subtitle tests for it.
    m_subtitle = page->findChild<QLabel*>(QStringLiteral("pageSubtitle"));
    ui::hostPage(this, page);

    if (m_model) {
        connect(m_model, &AppModel::auditEventsChanged, this, [this] { eventsChanged(); });
        connect(m_model, &AppModel::auditSearchChanged, this, [this] { searchChanged(); });
        connect(m_model, &AppModel::stateChanged, this, [this] { stateChanged(); });
        connect(m_model, &AppModel::auditProblemChanged, this, [this] { problemChanged(); });
        // Called once by hand, as the signal reports later changes only: it fills the label, or
        // hides it so that it takes no room.
        problemChanged();
        m_events = m_model->auditEvents();
        m_state = m_model->state();
    }
    // The first show takes the profiles as they are: the reset to all answers changes.
    if (m_state) {
        const QSignalBlocker blocker(m_profile);
        // The profiles' names as every screen shows them.
        for (const ui::ShownName& name :
             ui::shownRecordNames(*m_state, ui::NamedRecord::agentProfile, &m_profileIDs)) {
            // shownRecordNames() fills m_profileIDs in step with the names it returns, so the name
            // just appended has the id at the same position. Both lists are kept for
            // refreshProfiles() to compare with.
            m_profileNames.append(name.text);
            m_profile->addItem(m_profileNames.back(), m_profileIDs.at(m_profileNames.size() - 1));
        }
    }
    // The build runs in the background; without a search the rows need no index, so applyFilters()
    // can show them straight away.
    requestIndex();
    applyFilters();
}

// Cancels the sleeping loop, which would otherwise notice that the page is gone only when its wait
// is over.
AuditView::~AuditView()
{
    stopLiveLoop();
}

void AuditView::problemChanged()
{
    const QString problem = m_model ? m_model->auditProblem() : QString();
    m_problem->setText(problem);
    m_problem->setVisible(!problem.isEmpty());
}

QString AuditView::subtitle() const
{
    return m_subtitle ? m_subtitle->text() : QString();
}

// The base class comes first; by the time Qt sends this event isVisible() is true, which
// startLiveLoop() relies on.
void AuditView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    startLiveLoop();
}

void AuditView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    stopLiveLoop();
}

void AuditView::setLive(bool live)
{
    if (live == m_live) {
        return;
    }
    // Stored before the switch is moved: should the switch report back through its handler, that
    // second call finds nothing to change and ends.
    m_live = live;
    m_liveSwitch->setOn(live);
    // Keyed by Live: every change ends the running loop before a new one may start.
    stopLiveLoop();
    startLiveLoop();
}

// Does nothing unless Live is on, there is a model, the page is visible and no loop runs, so
// callers need not test first. m_liveLoop being set is what marks a loop as running; without that
// test a second show event could start a second loop.
void AuditView::startLiveLoop()
{
    if (!m_live || !m_model || !isVisible() || m_liveLoop) {
        return;
    }
    m_liveLoop.emplace();
    // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
    // handle. The token is what stops it.
    auditLiveLoop(QPointer<AuditView>(this), m_model, m_liveLoop->token(), m_clock);
}

// May be called with no loop running. Clearing m_liveLoop lets a new loop start at once; the old
// one holds its own cancelled token and ends at its next check.
void AuditView::stopLiveLoop()
{
    if (m_liveLoop) {
        m_liveLoop->cancel();
        m_liveLoop.reset();
    }
}

// Without filters or paging the page shows the model's recent events directly, and searchChanged()
// picks up the new list. Otherwise the rows come from the search, which has to be asked to follow.
void AuditView::eventsChanged()
{
    if (searchesWholeLog() && m_model) {
        // The log grew (or the first page failed): the search catches up.
        startSearch();
        ui::startTask(m_model->refreshAuditSearch());
    }
    searchChanged();
}

// Takes the cheapest of three ways to the list now wanted. The same list (a comparison of
// pointers) may just need more events; one that continues the shown list is extended in place;
// anything else gets a new index and new rows.
void AuditView::searchChanged()
{
    AuditEventList events = sourceEvents();
    if (events == m_events) {
        loadMoreIfWanted();
        return;
    }
    if (continueRows(events)) {
        loadMoreIfWanted();
        return;
    }
    // Dropping the last reference to a long list frees every event in it, which is left to the
    // thread pool. The new list must be in m_events before the next two calls, which both read it.
    releaseOnThreadPool(std::exchange(m_events, std::move(events)));
    requestIndex();
    applyFilters();
}

// Extends rows, index and subtitle by a few events instead of building them anew. Returns false
// with the page unchanged when it cannot, and the caller then replaces everything, so no member is
// assigned before continueWith() has succeeded.
bool AuditView::continueRows(const AuditEventList& events)
{
    AuditTableModel* shownModel = m_table->auditModel();
    // The rows shown must be the answer to the present filters, list and state, and the index must
    // belong to the same list and state. Added rows would otherwise join rows chosen by other
    // rules.
    if (!events || !m_events || !m_current || shownModel->events() != m_events || !m_index ||
        m_index->events != m_events || m_index->state != m_state) {
        return false;
    }
    const std::optional<AuditListStep> step =
        auditListStep(*m_events, *events, auditContinuedEventsLimit);
    if (!step) {
        return false;
    }
    std::shared_ptr<const AuditSearchIndex> index =
        continuedAuditSearchIndex(*m_index, events, *step);
    std::vector<int> candidates;
    candidates.reserve(step->added);
    // The list ends with its newest event, and the model wants the newest first: with 1000 events
    // of which 3 are new, this gives 999, 998, 997. Only these are filtered; the rows already
    // shown keep their verdict.
    for (std::size_t position = events->size(); position > events->size() - step->added;
         --position) {
        candidates.push_back(static_cast<int>(position - 1));
    }
    std::vector<int> added =
        filterAuditEvents(*events, m_filters, m_state.get(), m_turkic, index.get(), &candidates);
    if (!shownModel->continueWith(events, step->dropped, std::move(added))) {
        return false;
    }
    // A build still running answers an older list: it is dropped when it arrives.
    ++m_indexGeneration;
    releaseOnThreadPool(std::exchange(m_index, std::move(index)));
    // Kept equal to m_index, because applyFilters() compares the two to decide whether the next
    // typed letter may search just the rows shown.
    if (m_shownIndex) {
        releaseOnThreadPool(std::exchange(m_shownIndex, m_index));
    }
    releaseOnThreadPool(std::exchange(m_events, events));
    if (m_subtitle) {
        m_subtitle->setText(auditSubtitle(static_cast<std::size_t>(shownModel->rowCount())));
    }
    return true;
}

// True when any filter is set or the owner has scrolled past the recent events. A search of blanks
// alone does not count, since searchQuery() trims it away.
bool AuditView::searchesWholeLog() const
{
    const AuditSearchQuery query = searchQuery();
    return m_pagingWholeLog || !query.text.isEmpty() || !query.decision.isEmpty() ||
           !query.profileID.isEmpty();
}

// The filters in the form the model's search takes, with an empty string for "no limit" in place
// of the pickers' own value for it. Two queries compare equal exactly when they ask for the same
// thing, so blanks around the text do not start a different search.
AuditSearchQuery AuditView::searchQuery() const
{
    AuditSearchQuery query;
    query.text = trimmedNonempty(m_filters.search).value_or(QString());
    query.decision = m_filters.decision == allAuditValue ? QString() : m_filters.decision;
    query.profileID = m_filters.profileID == allAuditValue ? QString() : m_filters.profileID;
    return query;
}

// The list the page should show now: the search's events if they suit the filters, else the
// model's recent ones, which fill the table until the search has answered.
AuditEventList AuditView::sourceEvents() const
{
    if (!m_model) {
        return {};
    }
    const auto& search = m_model->auditSearch();
    if (!searchesWholeLog() || !search) {
        return m_model->auditEvents();
    }
    // While a search that narrows the last one reads its first page, the last one's events
    // stay: they hold every row the narrower filter can keep, as far as they reach.
    const AuditSearchQuery query = searchQuery();
    // With the same pickers, going from "tok" to "token" keeps the events found for "tok", as each
    // match for the longer text also matches the shorter. Going back to "to" does not, because
    // events without the "k" were left out.
    const bool narrows = search->query.decision == query.decision &&
                         search->query.profileID == query.profileID &&
                         query.text.contains(search->query.text, Qt::CaseInsensitive);
    return search->query == query || narrows ? search->events : m_model->auditEvents();
}

// The events at hand are filtered at once, and the whole log is asked after a pause.
// applyFilters() is called even though searchChanged() may have done so: with an unchanged list
// that function leaves the rows alone.
void AuditView::filtersChanged()
{
    searchChanged();
    applyFilters();
    if (searchesWholeLog()) {
        m_searchDelay.start();
    }
}

// The filters may have been cleared while the delay ran, so whether a search is wanted is tested
// again here.
void AuditView::startSearch()
{
    if (m_model && searchesWholeLog()) {
        ui::startTask(m_model->searchAudit(searchQuery()));
    }
}

// Reads older events page by page until enough rows match. Each new list leads back here: if the
// first page gives 30 rows, the second 90 and the third 210, loading stops after the third, until
// the owner scrolls to the end.
void AuditView::loadMoreIfWanted()
{
    if (!m_model || !searchesWholeLog() || !m_current) {
        return;
    }
    const auto& search = m_model->auditSearch();
    // Older events are asked for just when the search has some, answers the present filters and is
    // the list on screen, and when no such request is under way. Otherwise the row count tested
    // below would describe another list.
    if (!search || !search->older || search->query != searchQuery() || search->events != m_events ||
        m_model->isLoadingOlderAuditEvents()) {
        return;
    }
    QScrollBar* vertical = m_table->verticalScrollBar();
    const bool atEnd = vertical->maximum() > 0 && vertical->value() >= vertical->maximum();
    if (atEnd || m_table->auditModel()->rowCount() < auditWantedRows) {
        ui::startTask(m_model->loadOlderAuditEvents());
    }
}

// The order matters: refreshProfiles() reads the new state and may reset the profile filter with
// the picker's signals blocked, so it is applyFilters() at the end that makes the reset visible.
void AuditView::stateChanged()
{
    releaseOnThreadPool(std::exchange(m_state, m_model ? m_model->state() : StateSnapshot()));
    refreshProfiles();
    requestIndex();
    applyFilters();
}

void AuditView::refreshProfiles()
{
    QStringList ids;
    QStringList names;
    if (m_state) {
        for (const ui::ShownName& name :
             ui::shownRecordNames(*m_state, ui::NamedRecord::agentProfile, &ids)) {
            names.append(name.text);
        }
    }
    // A state that changes something else leaves the picker alone, so it is not rebuilt while the
    // owner may be using it.
    if (ids == m_profileIDs && names == m_profileNames) {
        return;
    }
    const bool idsChanged = ids != m_profileIDs;
    m_profileIDs = ids;
    m_profileNames = names;
    // The chosen profile no longer exists, so the filter falls back to all profiles. A mere change
    // of name keeps the choice, which is held by id.
    if (idsChanged && m_filters.profileID != allAuditValue && !ids.contains(m_filters.profileID)) {
        m_filters.profileID = allAuditValue;
    }
    // Clearing and refilling the picker changes its current entry several times; unblocked, that
    // would overwrite m_filters.profileID before it is selected again below.
    const QSignalBlocker blocker(m_profile);
    m_profile->clear();
    m_profile->addItem(QStringLiteral("All involved profiles"), allAuditValue);
    for (qsizetype index = 0; index < ids.size(); ++index) {
        m_profile->addItem(names.at(index), ids.at(index));
    }
    // A chosen id that is kept but no longer listed marks no entry.
    m_profile->setCurrentIndex(m_profile->findData(m_filters.profileID));
}

void AuditView::requestIndex()
{
    const std::uint64_t generation = ++m_indexGeneration;
    QPointer<AuditView> self(this);
    // The worker gets its own references to the list and the state, so the page may replace both
    // meanwhile. The view itself is not touched there: `self` is just carried along and tested
    // back on the main thread.
    QThreadPool::globalInstance()->start(
        [events = m_events, state = m_state, turkic = m_turkic, generation, self] {
            auto index = buildAuditSearchIndex(events, state, turkic);
            // Posted to the application object, which outlives the page: posted to a page already
            // destroyed, the index would have no one to receive it.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, generation, index = std::move(index)]() mutable {
                    if (self) {
                        self->indexArrived(generation, index);
                    }
                    // Frees what indexArrived() did not take, an outdated index or one whose page
                    // is gone; after a take-over the pointer is empty.
                    releaseOnThreadPool(std::move(index));
                },
                Qt::QueuedConnection);
        });
}

void AuditView::indexArrived(std::uint64_t generation,
                             std::shared_ptr<const AuditSearchIndex>& index)
{
    // Only the newest build answers the page's list and state; older ones are dropped.
    if (generation != m_indexGeneration) {
        return;
    }
    releaseOnThreadPool(std::exchange(m_index, std::move(index)));
    applyFilters();
}

// Works out the rows for the present list, state and filters and hands them to the table. While a
// search waits for its index the old rows stay, and indexArrived() calls this again.
void AuditView::applyFilters()
{
    const bool searching = !foldedSearchTerm(m_filters.search, m_turkic).isEmpty();
    const AuditSearchIndex* searched = nullptr;
    if (searching) {
        if (!m_index || m_index->events != m_events) {
            // The texts of this list are not built yet: keep the rows the search last found
            // (with today's names) until they are.
            m_table->auditModel()->setState(m_state);
            // Holds back loadMoreIfWanted() and continueRows(), which would otherwise take the old
            // rows for the answer to the new filters.
            m_current = false;
            return;
        }
        searched = m_index.get();
    }
    // After a change of state the index of the same list is still searched, though its texts hold
    // the old names; the rows count as provisional until the new index arrives.
    m_current = !searching || m_index->state == m_state;

    // A search that contains the one shown, over the same texts and pickers, can only keep some
    // of the rows shown: typing on scans those instead of the whole list.
    const QString term = foldedSearchTerm(m_filters.search, m_turkic);
    const AuditTableModel* shownModel = m_table->auditModel();
    // Going from "tok" to "token" filters the rows found for "tok". This holds only while list,
    // index and pickers are the same: another picker value could bring back rows that the last one
    // had removed.
    const bool narrows = searching && !m_shownTerm.isEmpty() && term.contains(m_shownTerm) &&
                         m_shownIndex == m_index && shownModel->events() == m_events &&
                         m_shownProfileID == m_filters.profileID &&
                         m_shownDecision == m_filters.decision;
    // When narrowing, the candidates are the model's own row vector, so the filtering must be
    // finished before setContent() replaces it.
    std::vector<int> rows = m_events
                                ? filterAuditEvents(*m_events, m_filters, m_state.get(), m_turkic,
                                                    searched, narrows ? &shownModel->rows() : nullptr)
                                : std::vector<int>();
    m_shownTerm = searching ? term : QString();
    // Holding the index keeps it alive, so a later one cannot get the same address and pass for it
    // in the comparison above.
    releaseOnThreadPool(std::exchange(m_shownIndex, searching ? m_index : nullptr));
    m_shownProfileID = m_filters.profileID;
    m_shownDecision = m_filters.decision;
    const std::size_t shown = rows.size();
    QScrollBar* vertical = m_table->verticalScrollBar();
    QScrollBar* horizontal = m_table->horizontalScrollBar();
    // Read before the rows are replaced, which may move the scroll bars, and put back afterwards
    // so that a refresh does not take the owner's place away.
    const int top = vertical->value();
    const int left = horizontal->value();
    m_table->auditModel()->setContent(m_events, m_state, std::move(rows));
    // Lays the table out now, so that the scroll bars have the new range; setValue() would
    // otherwise be limited by the old one.
    m_table->doItemsLayout();
    vertical->setValue(top);
    horizontal->setValue(left);
    if (m_subtitle) {
        m_subtitle->setText(auditSubtitle(shown));
    }
    loadMoreIfWanted();
}

} // namespace quorvel::app::operations
