#pragma once

// A titled viewer of one JSON payload, as a tree of readable fields or as the whole pretty JSON,
// with a button that copies the JSON.
//
// The viewer never copies the value: it keeps the snapshot it was given alive and its tree
// points into it. Nothing is built until the viewer is first shown. The tree is one flat column
// of rows (indented by depth, held in chunks of a bounded size), built a bounded amount per
// event-loop turn; a container's rows exist only while it is expanded, at most as many as it shows.
// The JSON text is written once per value, off the main thread; a copy asked for before it is ready
// happens when it arrives. Switching between the two views starts the shown one afresh.
//
// Threads: main thread only. The model outlives the viewer or is a QObject parent of it.

#include <deque>
#include <memory>
#include <vector>

#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QWidget>

namespace quorvel::core_client {
class JSONValue;
} // namespace quorvel::core_client

namespace quorvel::app {
class AppModel;
} // namespace quorvel::app

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace quorvel::app::ui {
class SegmentedPicker;
} // namespace quorvel::app::ui

namespace quorvel::app::operations {

class LongTextView;

class ApprovalPayloadView final : public QWidget
{
public:
    using Value = std::shared_ptr<const core_client::JSONValue>;

    ApprovalPayloadView(AppModel* model, const QString& title, Value value,
                        QWidget* parent = nullptr);
    ~ApprovalPayloadView() override;

    // A value equal to the shown one changes nothing (the tree stays as it is opened).
    void setValue(Value value);
    const Value& value() const { return m_value; }

    bool showsJSON() const { return m_showsJSON; }
    void setShowsJSON(bool showsJSON);

    QPushButton* copyButton() const { return m_copy; }
    ui::SegmentedPicker* picker() const { return m_picker; }
    // The "Full JSON" text view while that view shows, else null.
    LongTextView* jsonView() const { return m_jsonView; }
    // The rows of the tree in their shown order (empty before the first show).
    std::vector<QWidget*> rows() const;
    // True when the shown view has everything it is going to show.
    bool isContentComplete() const;

    // Row widgets carry these (tests and accessibility read them).
    static const char* const rowLabelName; // a child's label
    static const char* const scalarName;   // a leaf's text (a QLabel or a LongTextView)
    static const char* const typeName;     // the type badge
    static const char* const toggleName;   // a container's expand/collapse button
    static const char* const showNextName; // a container's "Show next" button

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct Node;

    void rebuild();
    void buildTree();
    void buildJson();
    void requestJson();
    void jsonArrived(int generation, const QString& text);
    void copy();

    void makeChildren(Node& node, int from);
    void queueSubtree(Node& node);
    void expand(Node& node);
    void collapse(Node& node);
    void showNext(Node& node);
    void purgePending(const Node& subtree);
    // `continuing`: called for the next slice, one turn after the previous one.
    void buildPending(bool continuing = false);
    void schedulePending();
    QWidget* makeRow(Node& node);
    QWidget* makeShowNext(Node& node);
    void updateShowNext(Node& node);
    void updateToggle(Node& node);
    QWidget* lastWidgetOf(const Node& node) const;
    QWidget* predecessorOf(const Node& node) const;
    void insertAfter(QWidget* previous, QWidget* row);
    QVBoxLayout* addChunk(int position);
    void splitChunk(QVBoxLayout* rows);
    void fitTreeHeight();
    void detachRows(Node& node);
    void discardSlice();

    QPointer<AppModel> m_model;
    QString m_title;
    Value m_value;
    bool m_showsJSON = false;
    bool m_shown = false;

    QPushButton* m_copy;
    ui::SegmentedPicker* m_picker;
    QLabel* m_noPayload;
    QWidget* m_box;
    QVBoxLayout* m_boxLayout;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_treeContent = nullptr;
    QVBoxLayout* m_treeLayout = nullptr;
    LongTextView* m_jsonView = nullptr;

    std::unique_ptr<Node> m_root;
    // Areas of a former view, deleted a few chunks per event-loop turn.
    std::deque<QPointer<QScrollArea>> m_discarded;
    std::deque<Node*> m_pending;
    // Leaf texts long enough to arrive over several turns.
    std::vector<QPointer<LongTextView>> m_longTexts;
    bool m_pendingScheduled = false;
    int m_rowsPerTurn = 16;
    QElapsedTimer m_turnClock;
    QWidget* m_lastInserted = nullptr;
    int m_lastInsertedIndex = -1;

    int m_generation = 0;
    bool m_jsonRequested = false;
    bool m_jsonReady = false;
    QString m_json;
    bool m_copyWhenReady = false;
};

} // namespace quorvel::app::operations
