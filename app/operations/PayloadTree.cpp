/*
 * Turns a JSON value into a flat list of rows that open, close and page in steps of 50. The model
 * keeps a tree of nodes that own their children, plus a vector of rows in display order that point
 * into that tree. Opening, closing and paging change both and announce the exact row range. The
 * delegate computes one geometry per row, shared by painting, heights, hit tests and the placement
 * of an opened text. Mouse and keyboard both end in act(), which changes the rows or opens a
 * leaf's full text. The JSON is referenced, not copied, so it must outlive the model.
 */
#include "app/operations/PayloadTree.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <QAbstractItemDelegate>
#include <QApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextDocument>
#include <QWindow>

#include "app/operations/ApprovalJSONField.h"
#include "app/ui/DisplayHelpers.h"
#include "app/ui/LongTextView.h"
#include "app/ui/OutsideText.h"
#include "app/ui/PlainText.h"
#include "app/ui/Theme.h"
#include "core_client/JSONValue.h"
#include "foundation/Text.h"

namespace quorvel::app::operations {

namespace {

// Entries an open container shows at first, and how many each "Show next" adds: 120 entries show
// as 50, then 100, then all 120.
constexpr int treePageSize = 50;
// With the 12 pixel gap, a value beside its label starts 117 pixels right of the label's left
// edge.
constexpr int treeLabelWidth = 105;
constexpr int treeLabelGap = 12;
constexpr int treeRowPadding = 7;
constexpr int treeOpenedTextMaximum = 230;
// What a row's one line is cut from: enough to fill any window, never a whole long text.
constexpr qsizetype treeLinePrefix = 512;

// The fixed-pitch system font at the caption size derived from base, so labels scale with the
// view's font.
QFont treeMonospacedFont(const QFont& base, bool medium)
{
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(ui::textStyleFont(ui::TextStyle::caption, base).pointSizeF());
    if (medium) {
        mono.setWeight(QFont::Medium);
    }
    return mono;
}

// The first line of a text, marked as cut when anything follows it. What would hide or move
// text in it (a line or paragraph separator among them) shows as an escape.
QString treeFirstLine(const QString& text)
{
    QStringView prefix = QStringView(text).left(treeLinePrefix);
    // A cut between the halves of a surrogate pair would leave a lone half at the end, so that
    // half goes too and the prefix is 511 units.
    if (prefix.size() < text.size() && !prefix.isEmpty() && prefix.back().isHighSurrogate()) {
        prefix.chop(1);
    }
    qsizetype end = prefix.size();
    for (qsizetype index = 0; index < prefix.size(); ++index) {
        if (prefix[index] == QLatin1Char('\n') || prefix[index] == QLatin1Char('\r')) {
            end = index;
            break;
        }
    }
    QString line = ui::visibleText(end == text.size() ? text : prefix.left(end).toString());
    // Anything left over counts, even a lone line break: "a\n" gives "a" with an ellipsis, while
    // "a" stays as it is.
    if (end < text.size()) {
        line.append(QChar(0x2026));
    }
    return line;
}

// A string longer than this is read only this far for its row's line: enough UTF-8 for more
// than treeLinePrefix UTF-16 units whatever it holds (even invalid bytes give one unit for at
// most four), so the line is the one the whole text would give.
constexpr std::size_t treeLineBytes = 4096;

// treeFirstLine() of the leaf's text, without decoding all of a long string: a row of a
// multi-megabyte string shows at once.
QString treeLeafLine(const core_client::JSONValue& value)
{
    const std::string* text = value.stringValue();
    if (!text || text->size() <= treeLineBytes) {
        return treeFirstLine(ApprovalJSONField::scalarText(value));
    }
    // Cut before a lead byte (or ASCII), so the head decodes as the start of the whole does.
    std::size_t cut = treeLineBytes;
    // Bytes of the form 10xxxxxx continue a character. If a three-byte character starts at byte
    // 4095, cut steps from 4096 back to 4095 and the head ends just before it.
    while (cut > 0 && (static_cast<unsigned char>((*text)[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    const std::string_view head(text->data(), cut);
    // A blank string shows as its JSON (see ApprovalJSONField::scalarText); whether it is blank
    // is the whole text's answer, not the head's.
    return treeFirstLine(foundation::isBlank(*text)
                             ? ui::formattedJSON(core_client::JSONValue(std::string(head)))
                             : ui::fromOutsideUtf8(head));
}

// Fonts and heights the rows are drawn with, for one base font.
struct TreeMetrics
{
    // The view font the other members were derived from; update() compares against it to see
    // whether they are stale.
    QFont base;
    QFont body;
    QFont caption;
    QFont label;
    QFont badge;
    int bodyLine = 0;
    int captionLine = 0;
    int labelLine = 0;
    int badgeHeight = 0;
    int buttonHeight = 0;

    // Cheap to call before each use: it measures again only when the view's font differs from
    // base. A bodyLine of 0 means nothing has been measured yet.
    void update(const QWidget* view)
    {
        if (bodyLine > 0 && base == view->font()) {
            return;
        }
        base = view->font();
        body = ui::textStyleFont(ui::TextStyle::body, base);
        caption = ui::textStyleFont(ui::TextStyle::caption, base);
        label = treeMonospacedFont(base, true);
        badge = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        badge.setPointSize(10);
        bodyLine = QFontMetrics(body).height();
        captionLine = QFontMetrics(caption).height();
        labelLine = QFontMetrics(label).height();
        badgeHeight = QFontMetrics(badge).height() + 4;
        QStyleOptionButton option;
        option.initFrom(view);
        option.fontMetrics = QFontMetrics(caption);
        // Only the height is taken from the style's answer, so the content width of 10 has no
        // effect on the rows.
        buttonHeight =
            view->style()
                ->sizeFromContents(QStyle::CT_PushButton, &option, QSize(10, captionLine), view)
                .height();
    }
};

// Where the parts of one row go.
struct RowGeometry
{
    int height = 0;
    int dividerY = -1;
    QRect label;
    QRect toggle; // chevron, count and badge of a container
    QRect value;  // a leaf's text (or its opened view)
    QRect badge;
    QRect button;
};

// Lays out and paints the rows. geometry() is the one source of positions: paint(), sizeHint(),
// updateEditorGeometry() and the view's actionRect() and labelRect() all use it, so what is drawn
// and what can be clicked stay in step.
class PayloadRowDelegate final : public QAbstractItemDelegate
{
public:
    explicit PayloadRowDelegate(PayloadTreeView* view) : QAbstractItemDelegate(view), m_view(view)
    {}

    // `full`: also where the badge and the toggle go (a height alone needs no text measured).
    RowGeometry geometry(const QRect& rect, const QModelIndex& index, bool full = true) const
    {
        // Must come first: everything below uses these measures, and paint() reads m_metrics right
        // after calling this method.
        m_metrics.update(m_view);
        const TreeMetrics& m = m_metrics;
        RowGeometry row;
        // The cast is unchecked, so the view must show a PayloadTreeModel directly; a proxy model
        // in between would break it.
        const auto* model = static_cast<const PayloadTreeModel*>(index.model());
        const PayloadTreeModel::Shape shape = model->shape(index.row());
        const auto kind = shape.kind;
        const int left = rect.left() + shape.indent;
        const int right = rect.right();
        int y = rect.top();
        if (kind == PayloadTreeModel::RowKind::showNext) {
            // A "Show next" row is 8 pixels of space and a button, with no label, divider or
            // badge.
            row.height = 8 + m.buttonHeight;
            if (full) {
                const QString text = index.data(PayloadTreeModel::showNextRole).toString();
                QStyleOptionButton option;
                option.initFrom(m_view);
                option.fontMetrics = QFontMetrics(m.caption);
                const QSize size = m_view->style()->sizeFromContents(
                    QStyle::CT_PushButton, &option,
                    QSize(option.fontMetrics.horizontalAdvance(text), m.captionLine), m_view);
                row.button = QRect(left, y + 8, size.width(), m.buttonHeight);
            }
            return row;
        }
        const bool hasLabel = shape.hasLabel;
        if (hasLabel) {
            // A label brings a divider with 7 pixels on each side, so for a row at 0 the divider
            // is at 7 and the content starts at 15.
            row.dividerY = y + treeRowPadding;
            y += 2 * treeRowPadding + 1;
        }
        const bool stacked = shape.stacked;
        int valueLeft = left;
        int top = y;
        // Stacked rows put the label on its own line with the value below it across the full
        // width; the others put the value beside the label.
        if (hasLabel && stacked) {
            row.label = QRect(left, y, std::max(right - left, 1), m.labelLine);
            y += m.labelLine + treeRowPadding;
            top = y;
        } else if (hasLabel) {
            row.label = QRect(left, y, treeLabelWidth, m.labelLine);
            valueLeft = left + treeLabelWidth + treeLabelGap;
        }
        // Deep indents in a narrow window could leave no room, so the width is kept at 1 or more.
        const int valueWidth = std::max(right - valueLeft, 1);
        const int badgeWidth = full ? QFontMetrics(m.badge).horizontalAdvance(
                                          index.data(PayloadTreeModel::typeRole).toString()) +
                                          10
                                    : 0;
        int bottom = 0;
        if (kind == PayloadTreeModel::RowKind::container) {
            const int line = std::max(m.captionLine, m.badgeHeight);
            const int countWidth = full ? QFontMetrics(m.caption).horizontalAdvance(
                                              index.data(PayloadTreeModel::countRole).toString())
                                        : 0;
            // From the left: a square chevron as wide as the caption line, 6 pixels, the count, 6
            // pixels, the badge. With a caption line of 14 and a count 40 wide, the badge starts
            // at valueLeft + 66.
            const int badgeLeft = valueLeft + m.captionLine + 6 + countWidth + 6;
            row.badge = QRect(badgeLeft, y + (line - m.badgeHeight) / 2, badgeWidth, m.badgeHeight);
            row.toggle = QRect(valueLeft, y, badgeLeft + badgeWidth - valueLeft, line);
            bottom = y + line;
        } else {
            int textHeight = m.bodyLine;
            // The opened row takes the height its text view asks for, so it grows with that view.
            if (m_view->openedRow() == index.row() && m_view->openedText()) {
                textHeight = std::max(m_view->openedText()->minimumHeight(), m.bodyLine);
            }
            row.value = QRect(valueLeft, y, valueWidth, textHeight);
            row.badge = QRect(valueLeft, y + textHeight + 4, badgeWidth, m.badgeHeight);
            // QRect::bottom() is top + height - 1, so 1 is added to get the first free pixel. For
            // a row at 0 with a label beside it, a body line of 16 and a badge of 17: value at 15,
            // badge at 35, bottom 52, row height 59.
            bottom = row.badge.bottom() + 1;
        }
        // Beside a value the label may be the taller part, and the row must hold both.
        if (hasLabel && !stacked) {
            bottom = std::max(bottom, top + m.labelLine);
        }
        row.height = bottom - rect.top() + (hasLabel ? treeRowPadding : 0);
        return row;
    }

    // Draws a row from the rectangles of geometry(). The "Show next" row is finished early; the
    // others get divider, label, content, badge and focus frame in that order.
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override
    {
        const RowGeometry row = geometry(option.rect, index);
        const TreeMetrics& m = m_metrics;
        const QPalette& palette = option.palette;
        const QColor secondary = ui::semanticColor(ui::SemanticColor::secondary, palette);
        painter->save();
        painter->setClipRect(option.rect);
        const auto kind =
            static_cast<PayloadTreeModel::RowKind>(index.data(PayloadTreeModel::kindRole).toInt());
        if (kind == PayloadTreeModel::RowKind::showNext) {
            QStyleOptionButton button;
            button.initFrom(m_view);
            button.rect = row.button;
            button.text = index.data(PayloadTreeModel::showNextRole).toString();
            button.fontMetrics = QFontMetrics(m.caption);
            button.state |= QStyle::State_Raised;
            if (m_view->isPressed(index.row())) {
                button.state |= QStyle::State_Sunken;
            }
            if (option.state & QStyle::State_HasFocus) {
                button.state |= QStyle::State_HasFocus;
            }
            painter->setFont(m.caption);
            m_view->style()->drawControl(QStyle::CE_PushButton, &button, painter, m_view);
            painter->restore();
            return;
        }
        if (row.dividerY >= 0) {
            painter->setPen(ui::semanticColor(ui::SemanticColor::separator, palette));
            painter->drawLine(row.label.left(), row.dividerY, option.rect.right(), row.dividerY);
        }
        // The root has no label and so a null rectangle. An entry whose name is empty still has a
        // rectangle and keeps its divider.
        if (!row.label.isNull()) {
            painter->setFont(m.label);
            painter->setPen(secondary);
            const QString text = index.data(PayloadTreeModel::labelRole).toString();
            // Cutting in the middle keeps both ends of a long name readable, so names with the
            // same beginning can still be told apart.
            painter->drawText(row.label, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                              QFontMetrics(m.label).elidedText(treeFirstLine(text), Qt::ElideMiddle,
                                                               row.label.width()));
        }
        if (kind == PayloadTreeModel::RowKind::container) {
            const bool expanded = index.data(PayloadTreeModel::expandedRole).toBool();
            const int size = m.captionLine;
            const QPixmap chevron =
                ui::symbolPixmap(expanded ? u"chevron.down" : u"chevron.right", size, secondary,
                                 painter->device()->devicePixelRatioF());
            painter->drawPixmap(QRect(row.toggle.left(),
                                      row.toggle.top() + (row.toggle.height() - size) / 2, size,
                                      size),
                                chevron);
            painter->setFont(m.caption);
            painter->setPen(secondary);
            painter->drawText(QRect(row.toggle.left() + size + 6, row.toggle.top(),
                                    row.badge.left() - row.toggle.left() - size - 6,
                                    row.toggle.height()),
                              Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                              index.data(PayloadTreeModel::countRole).toString());
        } else if (m_view->openedRow() != index.row() || !m_view->openedText()) {
            // An opened leaf does not get here: its text view covers the value rectangle, and a
            // line drawn below it could show through.
            painter->setFont(m.body);
            painter->setPen(palette.color(QPalette::Text));
            const QString line = index.data(PayloadTreeModel::lineRole).toString();
            painter->drawText(row.value, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                              ui::elidedName(line, QFontMetrics(m.body), row.value.width()));
        }
        // The type badge.
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        painter->setBrush(ui::semanticColor(ui::SemanticColor::quaternaryFill, palette));
        painter->drawRoundedRect(QRectF(row.badge), 4, 4);
        painter->setFont(m.badge);
        painter->setPen(secondary);
        painter->drawText(row.badge, Qt::AlignCenter | Qt::TextSingleLine,
                          index.data(PayloadTreeModel::typeRole).toString());
        if (option.state & QStyle::State_HasFocus) {
            QStyleOptionFocusRect focus;
            focus.initFrom(m_view);
            // The frame goes round the part that acts on a click, not round the whole row, and is
            // a little larger so that it does not touch the text.
            focus.rect = kind == PayloadTreeModel::RowKind::container ? row.toggle : row.value;
            focus.rect.adjust(-2, -1, 2, 1);
            focus.backgroundColor = palette.color(QPalette::Base);
            m_view->style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, m_view);
        }
        painter->restore();
    }

    // The option is ignored, so contentHeight() can pass an empty one. The rectangle starts at 0
    // and its height of 1 is not used; passing false skips measuring the count and type texts,
    // which do not affect the height.
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override
    {
        const int width = std::max(m_view->viewport()->width(), 1);
        return {width, geometry(QRect(0, 0, width, 1), index, false).height};
    }

    // Keeps the opened text inside the value rectangle, so the row's label and badge stay visible
    // around it.
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override
    {
        editor->setGeometry(geometry(option.rect, index).value);
    }

private:
    PayloadTreeView* m_view;
    // Mutable because the const geometry() refreshes it on use.
    mutable TreeMetrics m_metrics;
};

} // namespace

// One value of the tree. Rows and child nodes hold plain pointers to nodes, so a node must keep
// its address: it is not copyable, and the unique_ptr in children lets that vector grow without
// moving it.
struct PayloadTreeModel::Node
{
    // Points into the caller's JSON and is not owned.
    const core_client::JSONValue* value = nullptr;
    int depth = 0;
    bool expanded = false;
    // How many entries are shown while open. collapse() leaves it alone, so a container paged to
    // 100 opens again with 100.
    int visibleCount = treePageSize;
    Node* parent = nullptr;
    // Empty for the root only; an entry with an empty name has a label that is an empty string.
    std::optional<QString> label;
    int indent = 0;
    std::vector<std::unique_ptr<Node>> children;
    // Filled on first use by scalarOf() and lineOf(), which work on const nodes. They are never
    // reset, so the JSON must not change while the model exists.
    mutable std::optional<QString> scalar;
    mutable std::optional<QString> line;

    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    ~Node()
    {
        // One level at a time, so that a tree opened to any depth goes without deep recursion.
        std::vector<std::unique_ptr<Node>> pending = std::move(children);
        while (!pending.empty()) {
            std::unique_ptr<Node> node = std::move(pending.back());
            pending.pop_back();
            for (auto& child : node->children) {
                pending.push_back(std::move(child));
            }
            // The moved-from pointers are null by now, so this node is destroyed with no children
            // left and its own destructor has nothing to walk.
            node->children.clear();
        }
    }

    std::size_t count() const { return jsonEntryCount(*value); }
    // A value without entries counts as a leaf, so an empty array or object has no chevron and
    // cannot be expanded.
    bool isContainer() const { return count() > 0; }
    bool hasMore() const { return static_cast<std::size_t>(visibleCount) < count(); }
    // The indent grows for the first three levels and then stops: depths 0 to 3 get 0, 10, 20 and
    // 30, and anything deeper stays at 30.
    int childIndent() const { return indent + (depth < 3 ? 10 : 0); }
};

// Keeps only the address of root, so the caller must keep that value alive and unchanged. The root
// starts open; a root without entries gives a single leaf row.
PayloadTreeModel::PayloadTreeModel(const core_client::JSONValue& root, QObject* parent)
    : QAbstractListModel(parent), m_root(std::make_unique<Node>())
{
    m_root->value = &root;
    m_root->expanded = true;
    if (m_root->isContainer()) {
        makeChildren(*m_root, 0);
    }
    appendRows(*m_root, m_rows);
}

PayloadTreeModel::~PayloadTreeModel() = default;

int PayloadTreeModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

// What the delegate needs for a layout, in one call instead of several data() calls. The row must
// be in range, or at() throws.
PayloadTreeModel::Shape PayloadTreeModel::shape(int row) const
{
    const Row& entry = m_rows.at(static_cast<std::size_t>(row));
    const Node& node = *entry.node;
    if (entry.showNext) {
        return {RowKind::showNext, false, false, node.childIndent()};
    }
    // Containers are stacked, and so are leaves from depth 3 down, whose parent is at depth 2 or
    // more. data() repeats this rule for stackedRole; change both together.
    return {node.isContainer() ? RowKind::container : RowKind::leaf, node.label.has_value(),
            node.isContainer() || (node.parent && node.parent->depth > 1), node.indent};
}

PayloadTreeModel::RowKind PayloadTreeModel::kind(int row) const
{
    const Row& entry = m_rows.at(static_cast<std::size_t>(row));
    if (entry.showNext) {
        return RowKind::showNext;
    }
    return entry.node->isContainer() ? RowKind::container : RowKind::leaf;
}

// The leaf's whole text, decoded on first request and then kept. The reference is valid as long as
// the node, which collapsing a parent destroys.
const QString& PayloadTreeModel::scalarOf(const Node& node) const
{
    if (!node.scalar) {
        node.scalar = ApprovalJSONField::scalarText(*node.value);
    }
    return *node.scalar;
}

// Uses the full text if it was already decoded, as after openText(); otherwise reads just the
// start of a long string. Scrolling past a huge value therefore does not decode it.
const QString& PayloadTreeModel::lineOf(const Node& node) const
{
    if (!node.line) {
        node.line = node.scalar ? treeFirstLine(*node.scalar) : treeLeafLine(*node.value);
    }
    return *node.line;
}

// Each role answers with an empty value on rows it does not fit, so callers may ask for a role
// without checking the kind first.
QVariant PayloadTreeModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    // A "Show next" row shares its node with the container it pages, so the kind must come from
    // the row and not from the node.
    const Row& row = m_rows[static_cast<std::size_t>(index.row())];
    const Node& node = *row.node;
    const RowKind rowKind = kind(index.row());
    const QString paging =
        rowKind == RowKind::showNext ? jsonPagingText(node.count(), node.visibleCount) : QString();
    switch (role) {
    case kindRole:
        return static_cast<int>(rowKind);
    case labelRole:
        return rowKind != RowKind::showNext && node.label ? QVariant(*node.label) : QVariant();
    case Qt::DisplayRole:
        return rowKind != RowKind::showNext && node.label ? QVariant(*node.label) : QVariant();
    case Qt::ToolTipRole:
        return rowKind != RowKind::showNext && node.label && !node.label->isEmpty()
                   ? QVariant(ui::plainToolTip(ui::visibleText(*node.label)))
                   : QVariant();
    case scalarRole:
        return rowKind == RowKind::leaf ? QVariant(scalarOf(node)) : QVariant();
    case lineRole:
        return rowKind == RowKind::leaf ? QVariant(lineOf(node)) : QVariant();
    case typeRole:
        return rowKind == RowKind::showNext ? QVariant() : QVariant(jsonTypeName(*node.value));
    case countRole:
        if (rowKind != RowKind::container) {
            return {};
        }
        return QString::number(node.count()) +
               (node.value->arrayValue() ? QStringLiteral(" items") : QStringLiteral(" fields"));
    case expandedRole:
        return rowKind == RowKind::container && node.expanded;
    case showNextRole:
        return rowKind == RowKind::showNext ? QVariant(paging) : QVariant();
    case indentRole:
        return rowKind == RowKind::showNext ? node.childIndent() : node.indent;
    case stackedRole:
        return node.isContainer() || (node.parent && node.parent->depth > 1);
    case depthRole:
        return node.depth;
    // Names what activating the row will do, such as "Expand" followed by the type and the number
    // of entries, since the chevron is only drawn.
    case Qt::AccessibleTextRole:
        if (rowKind == RowKind::showNext) {
            return paging;
        }
        if (rowKind == RowKind::container) {
            return (node.expanded ? QStringLiteral("Collapse ") : QStringLiteral("Expand ")) +
                   jsonTypeName(*node.value) + QStringLiteral(", ") +
                   QString::number(node.count()) + QStringLiteral(" entries");
        }
        return lineOf(node);
    case Qt::AccessibleDescriptionRole:
        return rowKind != RowKind::showNext && node.label ? QVariant(*node.label) : QVariant();
    default:
        return {};
    }
}

// Appends nodes for the entries from index `from` up to visibleCount. `from` must equal the number
// of children already there, or entries would be doubled or skipped. It adds no rows; the caller
// does that with appendRows().
void PayloadTreeModel::makeChildren(Node& node, std::size_t from)
{
    // The list starts at the first entry each time. With 50 children and visibleCount 100, the
    // loop skips the first 50 fields and adds entries 50 to 99.
    const std::vector<ApprovalJSONField> fields =
        ApprovalJSONField::children(*node.value, node.visibleCount);
    for (std::size_t index = from; index < fields.size(); ++index) {
        auto child = std::make_unique<Node>();
        child->value = fields[index].value;
        child->depth = node.depth + 1;
        child->parent = &node;
        child->label = fields[index].id.text();
        // Value, depth and indent must be set before the recursion below, which derives the
        // grandchildren's from them.
        child->indent = node.childIndent();
        child->expanded =
            child->isContainer() && jsonNodeStartsExpanded(*child->value, child->depth);
        // Only depths 1 and 2 start open, so this goes at most two levels down.
        if (child->expanded) {
            makeChildren(*child, 0);
        }
        node.children.push_back(std::move(child));
    }
}

// Adds the node's row, then those of its open descendants, then its own "Show next" row if entries
// remain. collapse() relies on this order to find where a node's rows end.
void PayloadTreeModel::appendRows(Node& node, std::vector<Row>& rows) const
{
    rows.push_back({&node, false});
    if (!node.expanded || !node.isContainer()) {
        return;
    }
    for (auto& child : node.children) {
        appendRows(*child, rows);
    }
    if (node.hasMore()) {
        rows.push_back({&node, true});
    }
}

// The entry point for changing rows; out of range rows are ignored. Leaves do nothing here because
// the view opens their text itself.
void PayloadTreeModel::activate(int row)
{
    if (row < 0 || row >= rowCount()) {
        return;
    }
    switch (kind(row)) {
    case RowKind::container:
        if (m_rows[static_cast<std::size_t>(row)].node->expanded) {
            collapse(row);
        } else {
            expand(row);
        }
        break;
    case RowKind::showNext:
        showNext(row);
        break;
    case RowKind::leaf:
        break;
    }
}

// Expects a collapsed container, whose child list is empty; makeChildren() would otherwise append
// a second set.
void PayloadTreeModel::expand(int row)
{
    Node& node = *m_rows[static_cast<std::size_t>(row)].node;
    node.expanded = true;
    makeChildren(node, 0);
    // The new rows are collected first because beginInsertRows() needs their exact range before
    // m_rows changes. Three new rows under row 4 are announced as 5 to 7.
    std::vector<Row> added;
    for (auto& child : node.children) {
        appendRows(*child, added);
    }
    if (node.hasMore()) {
        added.push_back({&node, true});
    }
    const QModelIndex changed = index(row);
    emit dataChanged(changed, changed);
    if (added.empty()) {
        return;
    }
    beginInsertRows(QModelIndex(), row + 1, row + static_cast<int>(added.size()));
    m_rows.insert(m_rows.begin() + row + 1, added.begin(), added.end());
    endInsertRows();
}

// Takes the rows out before the nodes: rows hold plain pointers, so clearing the children first
// would leave them dangling. The state of nested containers is lost with their nodes.
void PayloadTreeModel::collapse(int row)
{
    Node& node = *m_rows[static_cast<std::size_t>(row)].node;
    // The node's rows follow it in display order: everything deeper, then its own "Show next".
    std::size_t end = static_cast<std::size_t>(row) + 1;
    // Example: a node at row 2, depth 1, is followed by depths 2, 3, 2, its own "Show next" and a
    // sibling of depth 1 at row 7. The scan stops at 7 and rows 3 to 6 go.
    while (end < m_rows.size() && (m_rows[end].node->depth > node.depth ||
                                   (m_rows[end].showNext && m_rows[end].node == &node))) {
        ++end;
    }
    if (end > static_cast<std::size_t>(row) + 1) {
        beginRemoveRows(QModelIndex(), row + 1, static_cast<int>(end) - 1);
        m_rows.erase(m_rows.begin() + row + 1, m_rows.begin() + static_cast<std::ptrdiff_t>(end));
        endRemoveRows();
    }
    node.expanded = false;
    node.children.clear();
    const QModelIndex changed = index(row);
    emit dataChanged(changed, changed);
}

// Puts the next page where the button row is, which pushes the button down, then updates or
// removes the button. The insertion and the removal are announced separately so that each range
// matches m_rows at that moment.
void PayloadTreeModel::showNext(int row)
{
    Node& node = *m_rows[static_cast<std::size_t>(row)].node;
    const std::size_t shown = node.children.size();
    node.visibleCount += treePageSize;
    makeChildren(node, shown);
    std::vector<Row> added;
    for (std::size_t child = shown; child < node.children.size(); ++child) {
        appendRows(*node.children[child], added);
    }
    if (!added.empty()) {
        beginInsertRows(QModelIndex(), row, row + static_cast<int>(added.size()) - 1);
        m_rows.insert(m_rows.begin() + row, added.begin(), added.end());
        endInsertRows();
    }
    // With 120 entries and the button at row 51, the first press inserts rows 51 to 100 and the
    // button moves to 101. The second adds the last 20 there and the button, now at 121, is
    // removed.
    const int button = row + static_cast<int>(added.size());
    if (node.hasMore()) {
        const QModelIndex changed = index(button);
        emit dataChanged(changed, changed);
        return;
    }
    beginRemoveRows(QModelIndex(), button, button);
    m_rows.erase(m_rows.begin() + button);
    endRemoveRows();
}

// Takes ownership of the model by becoming its parent. The delegate must stay a
// PayloadRowDelegate, because the methods below cast itemDelegate() to it without a check.
PayloadTreeView::PayloadTreeView(PayloadTreeModel* model, QWidget* parent)
    : QListView(parent), m_model(model)
{
    setObjectName(QStringLiteral("payloadTree"));
    model->setParent(this);
    setItemDelegate(new PayloadRowDelegate(this));
    setModel(model);
    setFrameShape(QFrame::NoFrame);
    // Rows differ a lot in height, above all with a text opened, so scrolling by whole rows would
    // jump.
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A bar that came and went with the number of rows would change the viewport width, which the
    // row layout depends on.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setUniformItemSizes(false);
    setResizeMode(QListView::Adjust);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    // Connected after setModel(), so the list view's own handling of the change runs before this.
    const auto changed = [this] { rowsChanged(); };
    connect(model, &QAbstractItemModel::rowsInserted, this, changed);
    connect(model, &QAbstractItemModel::rowsRemoved, this, changed);
}

PayloadTreeView::~PayloadTreeView() = default;

void PayloadTreeView::setHeightChangedHandler(std::function<void()> handler)
{
    m_heightChanged = std::move(handler);
}

// Call after anything that changes the total height. Both flags drop first, so a handler that asks
// isComplete() gets false until the next layout.
void PayloadTreeView::rowsChanged()
{
    m_laidOut = false;
    m_painted = false;
    if (m_heightChanged) {
        m_heightChanged();
    }
}

// The part of a row that reacts to a click, in viewport coordinates: the toggle, the button or the
// value. A row without a visible rectangle gives an empty one, which contains no point.
QRect PayloadTreeView::actionRect(int row) const
{
    const QModelIndex index = m_model->index(row);
    const QRect rect = visualRect(index);
    if (!index.isValid() || !rect.isValid()) {
        return {};
    }
    const RowGeometry geometry =
        static_cast<const PayloadRowDelegate*>(itemDelegate())->geometry(rect, index);
    switch (m_model->kind(row)) {
    case PayloadTreeModel::RowKind::container:
        return geometry.toggle;
    case PayloadTreeModel::RowKind::showNext:
        return geometry.button;
    case PayloadTreeModel::RowKind::leaf:
        return geometry.value;
    }
    return {};
}

QRect PayloadTreeView::labelRect(int row) const
{
    const QModelIndex index = m_model->index(row);
    const QRect rect = visualRect(index);
    if (!index.isValid() || !rect.isValid()) {
        return {};
    }
    return static_cast<const PayloadRowDelegate*>(itemDelegate())->geometry(rect, index).label;
}

ui::LongTextView* PayloadTreeView::openedText() const
{
    return m_opened;
}

// The index is persistent, so it follows its row when rows above are added or removed and turns
// invalid when the row itself goes; the answer is then -1.
int PayloadTreeView::openedRow() const
{
    return m_opened && m_openedIndex.isValid() ? m_openedIndex.row() : -1;
}

// No row is pressed while m_pressedRow is -1, and the first test keeps a row of -1 from matching
// that.
bool PayloadTreeView::isPressed(int row) const
{
    return m_pressedRow >= 0 && m_pressedRow == row;
}

// Replaces a leaf's one line with a view of its full text. One text is open at a time, so an
// earlier one is closed first; opening the same row again changes nothing.
void PayloadTreeView::openText(int row)
{
    if (row == openedRow() || m_model->kind(row) != PayloadTreeModel::RowKind::leaf) {
        return;
    }
    closeText();
    const QModelIndex index = m_model->index(row);
    auto* text = new ui::LongTextView(index.data(Qt::AccessibleDescriptionRole).toString());
    text->setObjectName(QStringLiteral("openedValue"));
    text->setFont(ui::textStyleFont(ui::TextStyle::body, font()));
    text->viewport()->setAutoFillBackground(false);
    text->setAutoFillBackground(false);
    // Aligned with the one-line texts of the other rows.
    text->document()->setDocumentMargin(0);
    const int line = QFontMetrics(text->font()).lineSpacing();
    // At least one line and 8 pixels, at most 230 pixels, so that a long text cannot push the
    // other rows out of reach.
    text->setHeightRange(line + 8, treeOpenedTextMaximum);
    text->setLongText(ui::visibleLines(index.data(PayloadTreeModel::scalarRole).toString()));
    // Set before the widget goes into the list, so that a layout it sets off already uses the
    // opened height in geometry().
    m_opened = text;
    m_openedIndex = index;
    text->installEventFilter(this);
    setIndexWidget(index, text);
    scheduleDelayedItemsLayout();
    rowsChanged();
}

// Safe to call with nothing open. The row goes back to its one line, and the height handler is
// told.
void PayloadTreeView::closeText()
{
    if (!m_opened) {
        m_openedIndex = QPersistentModelIndex();
        return;
    }
    const QPersistentModelIndex index = m_openedIndex;
    ui::LongTextView* text = m_opened;
    // Cleared before the widget is removed, so that any layout or paint on the way treats the row
    // as closed.
    m_opened = nullptr;
    m_openedIndex = QPersistentModelIndex();
    text->removeEventFilter(this);
    // setIndexWidget() with null deletes the old widget. When the row no longer exists there is no
    // index to clear, so the widget is deleted directly.
    if (index.isValid()) {
        setIndexWidget(index, nullptr);
    } else {
        text->deleteLater();
    }
    scheduleDelayedItemsLayout();
    rowsChanged();
}

bool PayloadTreeView::eventFilter(QObject* watched, QEvent* event)
{
    // The opened text grows as its pieces arrive: its row follows.
    if (watched == m_opened && event->type() == QEvent::Resize) {
        const auto* resize = static_cast<QResizeEvent*>(event);
        // A change of width alone does not alter the row's height and needs no new layout.
        if (resize->size().height() != resize->oldSize().height()) {
            scheduleDelayedItemsLayout();
            rowsChanged();
        }
    }
    if (watched == m_opened && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        // Read before closeText(), which forgets the index. Focus then returns to the list on the
        // same row, so the keyboard user keeps their place.
        const int row = openedRow();
        closeText();
        setFocus();
        if (row >= 0) {
            setCurrentIndex(m_model->index(row));
        }
        return true;
    }
    return QListView::eventFilter(watched, event);
}

// Adds up row heights but stops once the sum is over limit, so a long list costs little. With
// limit 100 and rows of 60 it returns 120: a result above limit means "does not fit", not the full
// height.
int PayloadTreeView::contentHeight(int limit) const
{
    const auto* delegate = static_cast<const PayloadRowDelegate*>(itemDelegate());
    int height = 0;
    for (int row = 0; row < m_model->rowCount() && height <= limit; ++row) {
        height += delegate->sizeHint(QStyleOptionViewItem(), m_model->index(row)).height();
    }
    return height;
}

// True once the current rows are laid out and, if the window is exposed, painted, and any opened
// text is complete. A hidden or unexposed view gets no paint events, so painting is not waited for
// there.
bool PayloadTreeView::isComplete() const
{
    const QWindow* window = this->window()->windowHandle();
    const bool onScreen = isVisible() && window && window->isExposed();
    return m_laidOut && (m_painted || !onScreen) && (!m_opened || m_opened->isComplete());
}

void PayloadTreeView::doItemsLayout()
{
    QListView::doItemsLayout();
    m_laidOut = true;
}

void PayloadTreeView::paintEvent(QPaintEvent* event)
{
    QListView::paintEvent(event);
    // A paint that comes before the pending layout shows old rows and so does not count.
    m_painted = m_laidOut;
}

// What a click, Return or Space does to a row: a leaf opens its text, the other kinds go to the
// model.
void PayloadTreeView::act(int row)
{
    if (row < 0 || row >= m_model->rowCount()) {
        return;
    }
    if (m_model->kind(row) == PayloadTreeModel::RowKind::leaf) {
        openText(row);
        return;
    }
    m_model->activate(row);
    // The same row number is now the toggled container, or after "Show next" the first entry just
    // added, so keyboard users continue from there.
    if (row < m_model->rowCount()) {
        setCurrentIndex(m_model->index(row));
    }
}

// Only marks the row as pressed, so its button can be drawn sunken; the action waits for the
// release.
void PayloadTreeView::mousePressEvent(QMouseEvent* event)
{
    QListView::mousePressEvent(event);
    m_pressedRow = -1;
    const QPoint point = event->position().toPoint();
    const QModelIndex index = indexAt(point);
    if (event->button() == Qt::LeftButton && index.isValid() &&
        actionRect(index.row()).contains(point)) {
        m_pressedRow = index.row();
        viewport()->update(visualRect(index));
    }
}

// Qt sends this event in place of the second press. Without forwarding it, the second release
// would find no pressed row.
void PayloadTreeView::mouseDoubleClickEvent(QMouseEvent* event)
{
    // A second quick click acts again, as on a button.
    mousePressEvent(event);
}

// Acts when the left button is released on the same row and still inside its active part, so
// dragging away cancels the click.
void PayloadTreeView::mouseReleaseEvent(QMouseEvent* event)
{
    QListView::mouseReleaseEvent(event);
    // Cleared before act(), which may insert or remove rows and so give this number to another
    // row.
    const int pressed = std::exchange(m_pressedRow, -1);
    if (pressed < 0) {
        return;
    }
    const QPoint point = event->position().toPoint();
    const QModelIndex index = indexAt(point);
    viewport()->update();
    if (event->button() == Qt::LeftButton && index.isValid() && index.row() == pressed &&
        actionRect(pressed).contains(point)) {
        act(pressed);
    }
}

void PayloadTreeView::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (currentIndex().isValid()) {
            act(currentIndex().row());
            event->accept();
            return;
        }
        break;
    // Covers Escape while the list has the focus; inside the opened text eventFilter() handles it.
    // With nothing open the key goes on to the base class.
    case Qt::Key_Escape:
        if (m_opened) {
            closeText();
            event->accept();
            return;
        }
        break;
    default:
        break;
    }
    QListView::keyPressEvent(event);
}

} // namespace quorvel::app::operations
