#pragma once

// A titled viewer of one JSON payload, as a tree of readable fields or as the whole pretty JSON,
// with a button that copies the JSON.
//
// The viewer never copies the value: it keeps the value it was given alive and its tree points
// into it. Nothing is built until the viewer is first shown. The tree is one flat list
// of painted rows (indented by depth) over a model of the shown rows; a container's rows exist
// only while it is expanded, at most as many as it shows. The JSON text is written once per
// value, off the main thread; a copy asked for before it is ready says that it is preparing and
// happens when the text arrives, unless something newer reached the clipboard or another viewer's
// copy was asked for meanwhile (then it is dropped), or the value changed (then it says so).
// Switching between the two views starts the shown one afresh.
//
// Threads: main thread only. The model outlives the viewer or is a QObject parent of it.

#include <memory>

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
class QVBoxLayout;

namespace quorvel::app::ui {
class LongTextView;
class SegmentedPicker;
} // namespace quorvel::app::ui

namespace quorvel::app::operations {

class PayloadTreeModel;
class PayloadTreeView;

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
    // What the copy is doing when it cannot copy at once ("Preparing JSON…"), else hidden.
    QLabel* copyStatus() const { return m_copyStatus; }
    ui::SegmentedPicker* picker() const { return m_picker; }
    // The "Full JSON" text view while that view shows, else null.
    ui::LongTextView* jsonView() const { return m_jsonView; }
    // The tree while "Readable fields" shows (null before the first show), and its rows.
    PayloadTreeView* treeView() const { return m_tree; }
    PayloadTreeModel* treeModel() const;
    // True when the shown view has everything it is going to show.
    bool isContentComplete() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    void buildTree();
    void buildJson();
    void requestJson();
    void jsonArrived(int generation, const QString& text);
    void copy();
    void copyNow();
    void cancelPendingCopy(const QString& reason);
    void fitTreeHeight();

    QPointer<AppModel> m_model;
    QString m_title;
    Value m_value;
    bool m_showsJSON = false;
    bool m_shown = false;

    QPushButton* m_copy;
    ui::SegmentedPicker* m_picker;
    QLabel* m_copyStatus;
    QLabel* m_noPayload;
    QWidget* m_box;
    QVBoxLayout* m_boxLayout;
    PayloadTreeView* m_tree = nullptr;
    ui::LongTextView* m_jsonView = nullptr;

    int m_generation = 0;
    bool m_jsonRequested = false;
    bool m_jsonReady = false;
    QString m_json;
    bool m_copyWhenReady = false;
    bool m_copying = false;
    int m_copyTicket = 0;
};

} // namespace quorvel::app::operations
