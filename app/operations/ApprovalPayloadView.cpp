#include "app/operations/ApprovalPayloadView.h"

#include <algorithm>
#include <optional>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/model/AppModel.h"
#include "app/operations/ApprovalJSONField.h"
#include "app/operations/LongTextView.h"
#include "app/ui/DisplayHelpers.h"
#include "app/ui/PlainText.h"
#include "app/ui/SegmentedPicker.h"
#include "app/ui/Theme.h"
#include "core_client/JSONValue.h"

namespace quorvel::app::operations {

const char* const ApprovalPayloadView::rowLabelName = "fieldLabel";
const char* const ApprovalPayloadView::scalarName = "scalarText";
const char* const ApprovalPayloadView::typeName = "typeLabel";
const char* const ApprovalPayloadView::toggleName = "toggle";
const char* const ApprovalPayloadView::showNextName = "showNext";

namespace {

constexpr int payloadPageSize = 50;
constexpr int payloadChunkRows = 64;
constexpr int payloadLabelWidth = 105;
constexpr int payloadPadding = 12;
constexpr int payloadMinimumHeight = 90;
constexpr int payloadMaximumHeight = 430;
// How long one event-loop turn may spend building rows.
constexpr qint64 payloadSliceNanoseconds = 6'000'000;
// What a whole turn (building, then laying out and painting the new rows) should stay under.
constexpr qint64 payloadTurnTargetNanoseconds = 10'000'000;
// Leaf texts beyond these go to a view that lays out lazily and wraps anywhere.
constexpr qsizetype payloadShortTextLength = 1000;
constexpr qsizetype payloadLongestWord = 80;

QColor payloadFill(const QPalette& palette, qreal opacity)
{
    return ui::withOpacity(ui::semanticColor(ui::SemanticColor::quaternaryFill, palette), opacity);
}

// The rounded box behind the tree or the JSON.
class PayloadBox final : public QWidget
{
public:
    PayloadBox() = default;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(payloadFill(palette(), 0.4));
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
    }
};

// The type name on a small rounded rectangle.
class TypeBadge final : public QLabel
{
public:
    explicit TypeBadge(const QString& text) : QLabel(text)
    {
        setObjectName(QString::fromLatin1(ApprovalPayloadView::typeName));
        setTextFormat(Qt::PlainText);
        setContentsMargins(5, 2, 5, 2);
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPointSize(10);
        setFont(mono);
        ui::setTextColor(this, ui::SemanticColor::secondary);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        {
            QPainter painter(this);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(payloadFill(palette(), 1.0));
            painter.drawRoundedRect(QRectF(rect()), 4, 4);
        }
        QLabel::paintEvent(event);
    }
};

// One row of the tree: a divider line above its content (none for the root).
class PayloadRow final : public QWidget
{
public:
    PayloadRow(int indent, bool divider) : m_divider(divider)
    {
        setObjectName(QStringLiteral("payloadRow"));
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        m_indent = indent;
    }

    int indent() const { return m_indent; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (!m_divider) {
            return;
        }
        QPainter painter(this);
        painter.setPen(ui::semanticColor(ui::SemanticColor::separator, palette()));
        painter.drawLine(m_indent, 7, width(), 7);
    }

private:
    bool m_divider;
    int m_indent = 0;
};

bool hasLongWord(const QString& text)
{
    qsizetype run = 0;
    for (const QChar c : text) {
        run = c.isSpace() ? 0 : run + 1;
        if (run > payloadLongestWord) {
            return true;
        }
    }
    return false;
}

QFont payloadMonospacedFont(const QFont& base, bool medium)
{
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(ui::textStyleFont(ui::TextStyle::caption, base).pointSizeF());
    if (medium) {
        mono.setWeight(QFont::Medium);
    }
    return mono;
}

// Selectable plain text; wrapped only when it could need it, so that short rows cost no
// height-for-width work.
QWidget* payloadText(const QString& text, const QFont& font, bool secondary, const char* name)
{
    if (text.size() > payloadShortTextLength || hasLongWord(text)) {
        auto* view = new LongTextView(text.left(64));
        view->setObjectName(QString::fromLatin1(name));
        view->setFont(font);
        view->setFrameShape(QFrame::NoFrame);
        view->viewport()->setAutoFillBackground(false);
        view->setHeightRange(QFontMetrics(font).lineSpacing() + 8, 230);
        view->setLongText(text);
        return view;
    }
    auto* label = ui::plainLabel(text);
    label->setObjectName(QString::fromLatin1(name));
    label->setFont(font);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    if (text.size() > 40 || text.contains(QLatin1Char('\n'))) {
        label->setWordWrap(true);
    }
    if (secondary) {
        ui::setTextColor(label, ui::SemanticColor::secondary);
    }
    label->setAccessibleName(text);
    return label;
}

} // namespace

struct ApprovalPayloadView::Node
{
    const core_client::JSONValue* value = nullptr;
    int depth = 0;
    bool expanded = false;
    int visibleCount = payloadPageSize;
    Node* parent = nullptr;
    std::optional<ApprovalJSONField::Label> label;
    int indent = 0; // of this node's row
    std::vector<std::unique_ptr<Node>> children;
    QWidget* row = nullptr;
    QWidget* more = nullptr;
    QToolButton* toggle = nullptr;

    bool isContainer() const { return jsonEntryCount(*value) > 0; }
    int childIndent() const { return indent + (depth < 3 ? 10 : 0); }

    ~Node()
    {
        // Children first, so the rows go in one pass without a parent row outliving them.
        children.clear();
        delete row;
        delete more;
    }
};

ApprovalPayloadView::ApprovalPayloadView(AppModel* model, const QString& title, Value value,
                                         QWidget* parent)
    : QWidget(parent), m_model(model), m_title(title), m_value(std::move(value)),
      m_copy(new QPushButton(QStringLiteral("Copy JSON"))),
      m_picker(
          new ui::SegmentedPicker(title + QStringLiteral(" display"),
                                  {{QStringLiteral("fields"), QStringLiteral("Readable fields")},
                                   {QStringLiteral("json"), QStringLiteral("Full JSON")}})),
      m_noPayload(ui::plainLabel(QStringLiteral("No payload"))), m_box(new PayloadBox),
      m_boxLayout(new QVBoxLayout(m_box))
{
    auto* heading = ui::plainLabel(title);
    heading->setObjectName(QStringLiteral("payloadTitle"));
    ui::setTextStyle(heading, ui::TextStyle::headline);
    m_copy->setObjectName(QStringLiteral("copyJSON"));
    m_copy->setAccessibleName(QStringLiteral("Copy ") + title.toLower() + QStringLiteral(" JSON"));
    ui::setTextStyle(m_copy, ui::TextStyle::caption);
    connect(m_copy, &QPushButton::clicked, this, [this] { copy(); });

    m_picker->setObjectName(QStringLiteral("payloadMode"));
    m_picker->setValue(QStringLiteral("fields"));
    m_picker->setPickHandler(
        [this](const QString& picked) { setShowsJSON(picked == QStringLiteral("json")); });

    m_noPayload->setObjectName(QStringLiteral("noPayload"));
    ui::setTextColor(m_noPayload, ui::SemanticColor::secondary);
    m_box->setObjectName(QStringLiteral("payloadArea"));
    m_boxLayout->setContentsMargins(payloadPadding, payloadPadding, payloadPadding, payloadPadding);

    auto* header = new QHBoxLayout;
    header->addWidget(heading);
    header->addStretch(1);
    header->addWidget(m_copy);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addLayout(header);
    column->addWidget(m_picker, 0, Qt::AlignLeft);
    column->addWidget(m_noPayload);
    column->addWidget(m_box);
    rebuild();
}

ApprovalPayloadView::~ApprovalPayloadView()
{
    m_pending.clear();
    m_root.reset();
}

void ApprovalPayloadView::setValue(Value value)
{
    if (m_value == value || (m_value && value && *m_value == *value)) {
        return;
    }
    m_value = std::move(value);
    ++m_generation;
    m_jsonRequested = false;
    m_jsonReady = false;
    m_json.clear();
    m_copyWhenReady = false;
    rebuild();
}

void ApprovalPayloadView::setShowsJSON(bool showsJSON)
{
    m_picker->setValue(showsJSON ? QStringLiteral("json") : QStringLiteral("fields"));
    if (showsJSON == m_showsJSON) {
        return;
    }
    m_showsJSON = showsJSON;
    rebuild();
}

void ApprovalPayloadView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!m_shown) {
        m_shown = true;
        rebuild();
    }
}

void ApprovalPayloadView::rebuild()
{
    // The shown area goes whole, so the new one starts at the top and from the initial tree.
    m_pending.clear();
    if (m_root) {
        // The rows go with their area, a few chunks per turn, instead of one by one now.
        detachRows(*m_root);
        m_root.reset();
    }
    m_longTexts.clear();
    m_lastInserted = nullptr;
    m_lastInsertedIndex = -1;
    if (m_scroll) {
        // Hiding would visit every row at once; an area of no height costs nothing to keep.
        m_scroll->setFixedHeight(0);
        m_discarded.emplace_back(m_scroll);
        discardSlice();
    }
    m_scroll = nullptr;
    m_treeContent = nullptr;
    m_treeLayout = nullptr;
    delete m_jsonView;
    m_jsonView = nullptr;

    m_copy->setEnabled(m_value != nullptr);
    m_noPayload->setVisible(!m_value);
    m_box->setVisible(m_value != nullptr);
    if (!m_value || !m_shown) {
        return;
    }
    if (m_showsJSON) {
        buildJson();
    } else {
        buildTree();
    }
}

void ApprovalPayloadView::detachRows(Node& node)
{
    node.row = nullptr;
    node.more = nullptr;
    node.toggle = nullptr;
    for (auto& child : node.children) {
        detachRows(*child);
    }
}

void ApprovalPayloadView::discardSlice()
{
    QElapsedTimer slice;
    slice.start();
    while (!m_discarded.empty() && slice.nsecsElapsed() < payloadSliceNanoseconds) {
        QScrollArea* area = m_discarded.front();
        if (!area) {
            m_discarded.pop_front();
            continue;
        }
        QWidget* content = area->widget();
        QLayout* chunks = content ? content->layout() : nullptr;
        QWidget* chunk = nullptr;
        for (int index = 0; chunks && index < chunks->count() && !chunk; ++index) {
            chunk = chunks->itemAt(index)->widget();
        }
        if (chunk) {
            delete chunk;
        } else {
            m_discarded.pop_front();
            delete area;
        }
    }
    if (!m_discarded.empty()) {
        QTimer::singleShot(0, this, [this] { discardSlice(); });
    }
}

void ApprovalPayloadView::buildJson()
{
    m_jsonView = new LongTextView(m_title + QStringLiteral(" JSON"));
    m_jsonView->setObjectName(QStringLiteral("fullJSON"));
    m_jsonView->setFont(payloadMonospacedFont(font(), false));
    m_jsonView->viewport()->setAutoFillBackground(false);
    m_jsonView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_jsonView->setHeightRange(payloadMinimumHeight - 2 * payloadPadding,
                               payloadMaximumHeight - 2 * payloadPadding);
    m_boxLayout->addWidget(m_jsonView);
    if (m_jsonReady) {
        m_jsonView->setLongText(m_json);
    } else {
        requestJson();
    }
}

void ApprovalPayloadView::requestJson()
{
    if (m_jsonRequested || !m_value) {
        return;
    }
    m_jsonRequested = true;
    QPointer<ApprovalPayloadView> self(this);
    QThreadPool::globalInstance()->start([value = m_value, generation = m_generation, self] {
        QString text = ui::formattedJSON(*value);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, generation, text = std::move(text)] {
                if (self) {
                    self->jsonArrived(generation, text);
                }
            },
            Qt::QueuedConnection);
    });
}

void ApprovalPayloadView::jsonArrived(int generation, const QString& text)
{
    if (generation != m_generation) {
        return;
    }
    m_json = text;
    m_jsonReady = true;
    if (m_jsonView) {
        m_jsonView->setLongText(m_json);
    }
    if (m_copyWhenReady) {
        m_copyWhenReady = false;
        if (m_model) {
            m_model->copyToClipboard(m_json);
        }
    }
}

void ApprovalPayloadView::copy()
{
    if (!m_value) {
        return;
    }
    if (m_jsonReady) {
        if (m_model) {
            m_model->copyToClipboard(m_json);
        }
        return;
    }
    m_copyWhenReady = true;
    requestJson();
}

bool ApprovalPayloadView::isContentComplete() const
{
    if (!m_value || !m_shown) {
        return true;
    }
    if (m_showsJSON) {
        return m_jsonReady && m_jsonView && m_jsonView->isComplete();
    }
    if (!m_pending.empty()) {
        return false;
    }
    return std::all_of(
        m_longTexts.begin(), m_longTexts.end(),
        [](const QPointer<LongTextView>& view) { return !view || view->isComplete(); });
}

std::vector<QWidget*> ApprovalPayloadView::rows() const
{
    std::vector<QWidget*> shown;
    if (!m_treeLayout) {
        return shown;
    }
    for (int chunkIndex = 0; chunkIndex < m_treeLayout->count(); ++chunkIndex) {
        QWidget* chunk = m_treeLayout->itemAt(chunkIndex)->widget();
        if (!chunk) {
            continue;
        }
        QLayout* rows = chunk->layout();
        for (int index = 0; index < rows->count(); ++index) {
            if (QWidget* widget = rows->itemAt(index)->widget()) {
                shown.push_back(widget);
            }
        }
    }
    return shown;
}

void ApprovalPayloadView::buildTree()
{
    m_scroll = new QScrollArea;
    m_scroll->setObjectName(QStringLiteral("payloadTree"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_treeContent = new QWidget;
    m_treeContent->setAutoFillBackground(false);
    m_treeLayout = new QVBoxLayout(m_treeContent);
    m_treeLayout->setContentsMargins(0, 0, 0, 0);
    m_treeLayout->setSpacing(0);
    m_treeLayout->addStretch(1);
    m_scroll->setWidget(m_treeContent);
    m_boxLayout->addWidget(m_scroll);
    m_scroll->setFixedHeight(payloadMinimumHeight - 2 * payloadPadding);

    m_root = std::make_unique<Node>();
    m_root->value = m_value.get();
    m_root->depth = 0;
    m_root->expanded = true;
    m_pending.push_back(m_root.get());
    if (m_root->isContainer()) {
        makeChildren(*m_root, 0);
        for (auto& child : m_root->children) {
            queueSubtree(*child);
        }
    }
    buildPending();
}

void ApprovalPayloadView::makeChildren(Node& node, int from)
{
    const std::vector<ApprovalJSONField> fields =
        ApprovalJSONField::children(*node.value, node.visibleCount);
    for (std::size_t index = static_cast<std::size_t>(std::max(from, 0)); index < fields.size();
         ++index) {
        auto child = std::make_unique<Node>();
        child->value = fields[index].value;
        child->depth = node.depth + 1;
        child->parent = &node;
        child->label = fields[index].id;
        child->indent = node.childIndent();
        child->expanded =
            child->isContainer() && jsonNodeStartsExpanded(*child->value, child->depth);
        if (child->expanded) {
            makeChildren(*child, 0);
        }
        node.children.push_back(std::move(child));
    }
}

void ApprovalPayloadView::queueSubtree(Node& node)
{
    // Display order: the node's row, then its children's rows.
    m_pending.push_back(&node);
    for (auto& child : node.children) {
        queueSubtree(*child);
    }
}

void ApprovalPayloadView::schedulePending()
{
    if (m_pendingScheduled || m_pending.empty()) {
        return;
    }
    m_pendingScheduled = true;
    QTimer::singleShot(0, this, [this] {
        m_pendingScheduled = false;
        buildPending(true);
    });
}

void ApprovalPayloadView::buildPending(bool continuing)
{
    // New rows cost more to lay out and paint, later in the same turn, than to build; the
    // number built per turn follows how long the previous turn took as a whole.
    if (continuing && m_turnClock.isValid()) {
        const qint64 lastTurn = m_turnClock.nsecsElapsed();
        if (lastTurn > payloadTurnTargetNanoseconds) {
            m_rowsPerTurn = std::max(4, m_rowsPerTurn * 2 / 3);
        } else if (lastTurn < payloadTurnTargetNanoseconds / 2) {
            m_rowsPerTurn = std::min(512, m_rowsPerTurn + m_rowsPerTurn / 4 + 1);
        }
    }
    m_turnClock.start();
    QElapsedTimer slice;
    slice.start();
    int built = 0;
    while (!m_pending.empty() && built < m_rowsPerTurn &&
           slice.nsecsElapsed() < payloadSliceNanoseconds) {
        ++built;
        Node* node = m_pending.front();
        m_pending.pop_front();
        QWidget* previous = predecessorOf(*node);
        node->row = makeRow(*node);
        insertAfter(previous, node->row);
        if (node->expanded && node->isContainer() &&
            static_cast<std::size_t>(node->visibleCount) < jsonEntryCount(*node->value)) {
            node->more = makeShowNext(*node);
            // Below the rows to come: after the node's own row until they arrive.
            insertAfter(lastWidgetOf(*node) == node->more ? node->row : lastWidgetOf(*node),
                        node->more);
        }
    }
    fitTreeHeight();
    schedulePending();
}

QWidget* ApprovalPayloadView::lastWidgetOf(const Node& node) const
{
    if (node.more) {
        return node.more;
    }
    for (auto child = node.children.rbegin(); child != node.children.rend(); ++child) {
        if ((*child)->row) {
            return lastWidgetOf(**child);
        }
    }
    return node.row;
}

QWidget* ApprovalPayloadView::predecessorOf(const Node& node) const
{
    if (!node.parent) {
        return nullptr;
    }
    const auto& siblings = node.parent->children;
    auto self = std::find_if(siblings.begin(), siblings.end(),
                             [&node](const auto& sibling) { return sibling.get() == &node; });
    while (self != siblings.begin()) {
        --self;
        if ((*self)->row) {
            // The sibling's last row, never the parent's "Show next" row.
            return lastWidgetOf(**self);
        }
    }
    return node.parent->row;
}

QVBoxLayout* ApprovalPayloadView::addChunk(int position)
{
    auto* chunk = new QWidget;
    chunk->setObjectName(QStringLiteral("payloadChunk"));
    auto* rows = new QVBoxLayout(chunk);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    m_treeLayout->insertWidget(position, chunk);
    return rows;
}

void ApprovalPayloadView::insertAfter(QWidget* previous, QWidget* row)
{
    // Rows sit in chunks of a bounded size, so that a new row moves only its chunk's rows and
    // the chunks below it, never every row of the tree.
    QVBoxLayout* rows = nullptr;
    int index = 0;
    if (previous) {
        rows = static_cast<QVBoxLayout*>(previous->parentWidget()->layout());
        index = previous == m_lastInserted ? m_lastInsertedIndex + 1 : rows->indexOf(previous) + 1;
    } else {
        QWidget* first = m_treeLayout->itemAt(0)->widget();
        rows = first ? static_cast<QVBoxLayout*>(first->layout()) : addChunk(0);
    }
    rows->insertWidget(index, row);
    m_lastInserted = row;
    m_lastInsertedIndex = index;
    if (rows->count() > 2 * payloadChunkRows) {
        splitChunk(rows);
    }
}

void ApprovalPayloadView::splitChunk(QVBoxLayout* rows)
{
    QWidget* chunk = rows->parentWidget();
    QVBoxLayout* next = addChunk(m_treeLayout->indexOf(chunk) + 1);
    while (rows->count() > payloadChunkRows) {
        QWidget* moved = rows->itemAt(payloadChunkRows)->widget();
        rows->removeWidget(moved);
        next->addWidget(moved);
    }
    m_lastInserted = nullptr;
}

QWidget* ApprovalPayloadView::makeRow(Node& node)
{
    const bool isRoot = node.parent == nullptr;
    auto* row = new PayloadRow(node.indent, !isRoot);
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(node.indent, isRoot ? 0 : 15, 0, isRoot ? 0 : 7);
    column->setSpacing(7);

    QWidget* label = nullptr;
    if (node.label) {
        label = payloadText(node.label->text(), payloadMonospacedFont(font(), true), true,
                            rowLabelName);
    }

    // The value: a container's toggle, or a leaf's text above its type badge.
    auto* valueLayout = new QVBoxLayout;
    valueLayout->setContentsMargins(0, 0, 0, 0);
    if (node.isContainer()) {
        auto* toggleRow = new QHBoxLayout;
        toggleRow->setSpacing(6);
        node.toggle = new QToolButton;
        node.toggle->setObjectName(QString::fromLatin1(toggleName));
        node.toggle->setAutoRaise(true);
        node.toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        node.toggle->setCursor(Qt::PointingHandCursor);
        ui::setTextStyle(node.toggle, ui::TextStyle::caption);
        ui::setTextColor(node.toggle, ui::SemanticColor::secondary);
        Node* target = &node;
        connect(node.toggle, &QToolButton::clicked, this, [this, target] {
            if (target->expanded) {
                collapse(*target);
            } else {
                expand(*target);
            }
        });
        toggleRow->addWidget(node.toggle);
        toggleRow->addWidget(new TypeBadge(jsonTypeName(*node.value)));
        toggleRow->addStretch(1);
        valueLayout->addLayout(toggleRow);
        updateToggle(node);
    } else {
        valueLayout->setSpacing(4);
        QWidget* text =
            payloadText(ApprovalJSONField::scalarText(*node.value), font(), false, scalarName);
        if (auto* longText = dynamic_cast<LongTextView*>(text)) {
            m_longTexts.emplace_back(longText);
        }
        valueLayout->addWidget(text);
        valueLayout->addWidget(new TypeBadge(jsonTypeName(*node.value)), 0, Qt::AlignLeft);
    }

    const bool stacked = node.isContainer() || (node.parent && node.parent->depth > 1);
    if (!label) {
        column->addLayout(valueLayout);
    } else if (stacked) {
        column->addWidget(label);
        column->addLayout(valueLayout);
    } else {
        auto* sideBySide = new QHBoxLayout;
        sideBySide->setSpacing(12);
        label->setFixedWidth(payloadLabelWidth);
        sideBySide->addWidget(label, 0, Qt::AlignTop);
        sideBySide->addLayout(valueLayout, 1);
        column->addLayout(sideBySide);
    }
    return row;
}

void ApprovalPayloadView::updateToggle(Node& node)
{
    const std::size_t count = jsonEntryCount(*node.value);
    const bool isArray = node.value->arrayValue() != nullptr;
    node.toggle->setText(QString::number(count) +
                         (isArray ? QStringLiteral(" items") : QStringLiteral(" fields")));
    const int size = QFontMetrics(node.toggle->font()).height();
    node.toggle->setIcon(QIcon(ui::symbolPixmap(
        node.expanded ? u"chevron.down" : u"chevron.right", size,
        ui::semanticColor(ui::SemanticColor::secondary, palette()), devicePixelRatioF())));
    node.toggle->setAccessibleName(
        (node.expanded ? QStringLiteral("Collapse ") : QStringLiteral("Expand ")) +
        jsonTypeName(*node.value) + QStringLiteral(", ") + QString::number(count) +
        QStringLiteral(" entries"));
}

QWidget* ApprovalPayloadView::makeShowNext(Node& node)
{
    auto* holder = new QWidget;
    holder->setObjectName(QStringLiteral("showNextRow"));
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(node.childIndent(), 8, 0, 0);
    auto* button = new QPushButton;
    button->setObjectName(QString::fromLatin1(showNextName));
    ui::setTextStyle(button, ui::TextStyle::caption);
    Node* target = &node;
    connect(button, &QPushButton::clicked, this, [this, target] { showNext(*target); });
    layout->addWidget(button);
    layout->addStretch(1);
    node.more = holder;
    updateShowNext(node);
    return holder;
}

void ApprovalPayloadView::updateShowNext(Node& node)
{
    if (!node.more) {
        return;
    }
    const QString text = jsonPagingText(jsonEntryCount(*node.value), node.visibleCount);
    if (text.isEmpty()) {
        // Out of the column now; the widget goes once its button's click has returned.
        node.more->parentWidget()->layout()->removeWidget(node.more);
        node.more->hide();
        node.more->deleteLater();
        node.more = nullptr;
        m_lastInserted = nullptr;
        return;
    }
    if (auto* button = node.more->findChild<QPushButton*>()) {
        button->setText(text);
    }
}

void ApprovalPayloadView::expand(Node& node)
{
    node.expanded = true;
    updateToggle(node);
    makeChildren(node, 0);
    for (auto& child : node.children) {
        queueSubtree(*child);
    }
    if (static_cast<std::size_t>(node.visibleCount) < jsonEntryCount(*node.value)) {
        insertAfter(node.row, makeShowNext(node));
    }
    buildPending();
}

void ApprovalPayloadView::collapse(Node& node)
{
    purgePending(node);
    node.expanded = false;
    node.children.clear();
    delete node.more;
    node.more = nullptr;
    std::erase_if(m_longTexts, [](const QPointer<LongTextView>& view) { return !view; });
    m_lastInserted = nullptr;
    updateToggle(node);
    fitTreeHeight();
}

void ApprovalPayloadView::showNext(Node& node)
{
    const int shown = static_cast<int>(node.children.size());
    node.visibleCount += payloadPageSize;
    makeChildren(node, shown);
    for (std::size_t index = static_cast<std::size_t>(shown); index < node.children.size();
         ++index) {
        queueSubtree(*node.children[index]);
    }
    updateShowNext(node);
    buildPending();
}

void ApprovalPayloadView::purgePending(const Node& subtree)
{
    std::erase_if(m_pending, [&subtree](const Node* pending) {
        for (const Node* node = pending->parent; node; node = node->parent) {
            if (node == &subtree) {
                return true;
            }
        }
        return false;
    });
}

void ApprovalPayloadView::fitTreeHeight()
{
    if (!m_scroll || !m_treeLayout) {
        return;
    }
    const int width = m_scroll->viewport()->width();
    const int height = m_treeLayout->hasHeightForWidth() && width > 0
                           ? m_treeLayout->heightForWidth(width)
                           : m_treeLayout->sizeHint().height();
    m_scroll->setFixedHeight(std::clamp(height, payloadMinimumHeight - 2 * payloadPadding,
                                        payloadMaximumHeight - 2 * payloadPadding));
}

} // namespace quorvel::app::operations
