#pragma once

// The payload viewer's tree as one flat list: a model holding the shown rows in display order
// (each with its depth's indent computed, so nothing nests per JSON level) and a list view that
// paints them. A row's height follows from its kind alone, never from laying out its text: texts
// are one elided line in the row, and a leaf's whole text opens in place, in a bounded view that
// lays it out lazily and copies it exactly.
//
// Nodes point into the value the model was given: the caller keeps that value alive.
//
// Threads: main thread only.

#include <functional>
#include <memory>
#include <vector>

#include <QAbstractListModel>
#include <QListView>
#include <QPersistentModelIndex>
#include <QPointer>

namespace quorvel::core_client {
class JSONValue;
} // namespace quorvel::core_client

namespace quorvel::app::ui {
class LongTextView;
} // namespace quorvel::app::ui

namespace quorvel::app::operations {

class PayloadTreeModel final : public QAbstractListModel
{
public:
    enum class RowKind
    {
        container,
        leaf,
        showNext
    };

    enum Role
    {
        kindRole = Qt::UserRole + 1, // RowKind as int
        labelRole,                   // the child's label text; none for the root
        scalarRole,                  // a leaf's whole text
        lineRole,                    // a leaf's first line as its row shows it
        typeRole,                    // the type badge
        countRole,                   // a container's "3 fields" / "2 items"
        expandedRole,                // a container's state
        showNextRole,                // the paging button's text
        indentRole,                  // pixels from the leading edge
        stackedRole,                 // the label stands above the value
        depthRole,
    };

    explicit PayloadTreeModel(const core_client::JSONValue& root, QObject* parent = nullptr);
    ~PayloadTreeModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    RowKind kind(int row) const;
    // What a row's height depends on, without going through QVariant.
    struct Shape
    {
        RowKind kind = RowKind::leaf;
        bool hasLabel = false;
        bool stacked = false;
        int indent = 0;
    };
    Shape shape(int row) const;
    // A container row flips between expanded and collapsed; a "Show next" row adds a page.
    void activate(int row);

private:
    struct Node;
    struct Row
    {
        Node* node = nullptr;
        bool showNext = false;
    };

    void makeChildren(Node& node, std::size_t from);
    void appendRows(Node& node, std::vector<Row>& rows) const;
    void expand(int row);
    void collapse(int row);
    void showNext(int row);
    const QString& scalarOf(const Node& node) const;
    const QString& lineOf(const Node& node) const;

    std::unique_ptr<Node> m_root;
    std::vector<Row> m_rows;
};

class PayloadTreeView final : public QListView
{
public:
    explicit PayloadTreeView(PayloadTreeModel* model, QWidget* parent = nullptr);
    ~PayloadTreeView() override;

    PayloadTreeModel* treeModel() const { return m_model; }

    // Where a click acts on a row, in viewport coordinates: a container's toggle line, the
    // "Show next" button, a leaf's text (which opens it whole).
    QRect actionRect(int row) const;
    // Where a row's label is drawn, in viewport coordinates (null when it has none).
    QRect labelRect(int row) const;

    // Opens a leaf's whole text in place (one at a time); the view is selectable and copies
    // the text exactly.
    void openText(int row);
    void closeText();
    ui::LongTextView* openedText() const;
    int openedRow() const;
    // The row whose action is pressed down.
    bool isPressed(int row) const;

    // The height of the rows, counted until it passes `limit`.
    int contentHeight(int limit) const;
    // Runs whenever the rows' height may have changed.
    void setHeightChangedHandler(std::function<void()> handler);

    // True once the rows are laid out, painted when the view is on screen, and an opened text
    // has fully arrived.
    bool isComplete() const;

    void doItemsLayout() override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void act(int row);
    void rowsChanged();

    PayloadTreeModel* m_model;
    QPersistentModelIndex m_openedIndex;
    QPointer<ui::LongTextView> m_opened;
    int m_pressedRow = -1;
    bool m_laidOut = false;
    bool m_painted = false;
    std::function<void()> m_heightChanged;
};

} // namespace quorvel::app::operations
