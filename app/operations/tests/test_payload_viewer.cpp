/*
 * Drives the payload viewer through its two ways of showing a JSON value, a tree of collapsible,
 * paged rows and one formatted text, and through the copy button they share. Helpers read the rows
 * by model role and click where the tree says a row acts, so most tests compare plain strings.
 * Building goes on in pool tasks and event loop turns, so complete() has to follow an action
 * before its result is read. Row numbers shift when a container opens or closes, which is why the
 * tests look rows up again by name.
 */
#include "app/operations/ApprovalPayloadView.h"
#include "app/operations/PayloadTree.h"
#include "app/ui/LongTextView.h"

#include "app/model/AppModel.h"
#include "app/model/tests/support/ActionHarness.h"
#include "app/tests/support/PoolTasks.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/DisplayHelpers.h"
#include "app/ui/SegmentedPicker.h"
#include "core_client/JSONValue.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextDocument>

#include <limits>

using namespace quorvel::app;
using quorvel::app::operations::ApprovalPayloadView;
using quorvel::app::operations::PayloadTreeModel;
using quorvel::app::operations::PayloadTreeView;
using quorvel::app::testing::ActionHarness;
using quorvel::app::ui::LongTextView;
using quorvel::core_client::JSONValue;

namespace {

using Value = ApprovalPayloadView::Value;

// Text that does not decode gives null, which the viewer takes as having no payload. A typing
// error in a test's JSON therefore shows up as an empty viewer and not as an error here.
Value viewerParsed(const char* text)
{
    auto value = JSONValue::decode(text);
    return value ? std::make_shared<const JSONValue>(std::move(*value)) : nullptr;
}

// Runs the event loop until the viewer has built what it shows. Bounded by time, not by turns:
// a loaded machine gives each turn less, so the viewer builds fewer rows per turn.
void complete(ApprovalPayloadView& view)
{
    QElapsedTimer elapsed;
    elapsed.start();
    // Pool tasks are waited for first, so that the event turn after them can deliver what they
    // produced. After two minutes the loop gives up quietly and leaves it to the caller's checks
    // to fail.
    while (!view.isContentComplete() && elapsed.elapsed() < 120000) {
        quorvel::app::testing::waitForPoolTasks();
        QCoreApplication::processEvents();
    }
    // Runs even if the content was complete on entry, so a task started by the last action, such
    // as the text for a copy, still gets a turn to deliver.
    quorvel::app::testing::waitForPoolTasks();
    QCoreApplication::processEvents();
}

// Null while the viewer has no payload, shows the JSON or has not been shown yet.
PayloadTreeView* treeOf(const ApprovalPayloadView& view)
{
    return view.treeView();
}

// Counts 0 rows when there is no tree, so the helpers that loop over the rows are harmless in that
// case.
int rowCount(const ApprovalPayloadView& view)
{
    return view.treeModel() ? view.treeModel()->rowCount() : 0;
}

// Needs a tree on show, as the model is not checked for null; the loops above and below get here
// only with rowCount() above 0.
QModelIndex rowIndex(const ApprovalPayloadView& view, int row)
{
    return view.treeModel()->index(row);
}

// One line per row: the label (if any), the value's text or the toggle's text, and the badge,
// joined by " | ".
QString describe(const QModelIndex& row)
{
    QStringList parts;
    // The order of the roles is the order of the parts. A role that a row lacks gives an invalid
    // QVariant and is left out: a container "a" with one entry has a label, a count and a type and
    // reads "a | 1 items | array", while a paging row has nothing but its own text.
    for (const int role : {int(PayloadTreeModel::labelRole), int(PayloadTreeModel::countRole),
                           int(PayloadTreeModel::scalarRole), int(PayloadTreeModel::showNextRole),
                           int(PayloadTreeModel::typeRole)}) {
        if (const QVariant part = row.data(role); part.isValid()) {
            parts.append(part.toString());
        }
    }
    return parts.join(QStringLiteral(" | "));
}

QStringList describeRows(const ApprovalPayloadView& view)
{
    QStringList lines;
    for (int row = 0; row < rowCount(view); ++row) {
        lines.append(describe(rowIndex(view, row)));
    }
    return lines;
}

// Skips rows without a label, such as the root and the paging row, so a position in this list is
// not a row number. As long as the root is the only such row above it, the label at position i
// stands in row i + 1.
QStringList labelsOf(const ApprovalPayloadView& view)
{
    QStringList labels;
    for (int row = 0; row < rowCount(view); ++row) {
        if (const QVariant label = rowIndex(view, row).data(PayloadTreeModel::labelRole);
            label.isValid()) {
            labels.append(label.toString());
        }
    }
    return labels;
}

// The row of the container whose toggle reads so to assistive technology; -1 if none.
int toggleNamed(const ApprovalPayloadView& view, const QString& accessibleName)
{
    for (int row = 0; row < rowCount(view); ++row) {
        const QModelIndex index = rowIndex(view, row);
        // The kind is checked because a leaf's accessible text is its own value, and a string in
        // the payload could read just like a toggle. If several containers have the same name, the
        // topmost one is returned.
        if (index.data(PayloadTreeModel::kindRole).toInt() ==
                int(PayloadTreeModel::RowKind::container) &&
            index.data(Qt::AccessibleTextRole).toString() == accessibleName) {
            return row;
        }
    }
    return -1;
}

// Returns the topmost paging row, or -1 once everything is shown; clickRow refuses that -1.
int showNextRow(const ApprovalPayloadView& view)
{
    for (int row = 0; row < rowCount(view); ++row) {
        if (rowIndex(view, row).data(PayloadTreeModel::showNextRole).isValid()) {
            return row;
        }
    }
    return -1;
}

// Clicks where the row acts (toggle, button, leaf text), scrolled into sight first.
bool clickRow(ApprovalPayloadView& view, int row)
{
    PayloadTreeView* tree = treeOf(view);
    // Accepts the -1 of toggleNamed and showNextRow and answers false, so the QVERIFY around the
    // call reports a row that was not found.
    if (!tree || row < 0 || row >= rowCount(view)) {
        return false;
    }
    tree->scrollTo(rowIndex(view, row));
    // Lets the scrolling take effect before the rectangle is read, since actionRect() is in
    // viewport coordinates and would otherwise be out of date.
    QCoreApplication::processEvents();
    const QRect target = tree->actionRect(row);
    // A click outside the viewport would hit no row. Failing here keeps the test from going on as
    // if the row had been clicked.
    if (!tree->viewport()->rect().contains(target.center())) {
        return false;
    }
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, target.center());
    return true;
}

// A viewer shown in a window of its own.
struct ShownViewer
{
    // The window is the parent and deletes the view, so the view is a plain pointer. The window
    // has to be shown before complete(), because the viewer builds nothing until then. Declare the
    // ActionHarness ahead of this object, as the tests do, so the model outlives the viewer that
    // points to it.
    ShownViewer(AppModel* model, const QString& title, Value value)
    {
        window.resize(600, 700);
        view = new ApprovalPayloadView(model, title, std::move(value), &window);
        view->resize(580, 680);
        window.show();
        complete(*view);
    }

    QWidget window;
    ApprovalPayloadView* view = nullptr;
};

// Arrays nested `depth` levels deep around one number.
Value nested(int depth)
{
    JSONValue value(7);
    // Counting starts at 1 because the number itself takes a level: nested(1) is a bare 7,
    // nested(3) is [[7]], and nested(512) has 511 arrays, which makes 512 rows once all are open.
    for (int level = 1; level < depth; ++level) {
        value = JSONValue(JSONValue::Array{std::move(value)});
    }
    return std::make_shared<const JSONValue>(std::move(value));
}

} // namespace

class PayloadViewerTest final : public QObject
{
    Q_OBJECT

private slots:
    void noPayloadShowsOnlyTitlePickerAndMessage()
    {
        ActionHarness harness;
        ShownViewer shown(harness.model.get(), QStringLiteral("Request"), nullptr);
        ApprovalPayloadView& view = *shown.view;

        QVERIFY(!view.copyButton()->isEnabled());
        // The title goes into the accessible names in lower case after the verb, and as it stands
        // at the start of the picker's name.
        QCOMPARE(view.copyButton()->accessibleName(), QStringLiteral("Copy request JSON"));
        QCOMPARE(view.picker()->accessibleName(), QStringLiteral("Request display"));
        auto* message = view.findChild<QLabel*>(QStringLiteral("noPayload"));
        QVERIFY(message && message->isVisible());
        QCOMPARE(message->text(), QStringLiteral("No payload"));
        QVERIFY(!view.findChild<QWidget*>(QStringLiteral("payloadArea"))->isVisible());
        QVERIFY(!view.treeView());
    }

    void treeOfMixedMembers()
    {
        ActionHarness harness;
        ShownViewer shown(harness.model.get(), QStringLiteral("Request"),
                          viewerParsed(R"({"b": 2.5, "A": {}, "a": [true]})"));
        ApprovalPayloadView& view = *shown.view;

        // Members are sorted by key with capitals first, not kept in the order of the source,
        // which was b, A, a. An empty object has nothing to open, so it is a leaf that reads {}.
        // Counts use the plural even for one entry.
        QCOMPARE(describeRows(view), (QStringList{
                                         "3 fields | object",
                                         "A | {} | object",
                                         "a | 1 items | array",
                                         "Item 1 | true | boolean",
                                         "b | 2.5 | number",
                                     }));
        // The root is row 0 and "a" is row 2. Row 1, the empty object, offers no toggle.
        QVERIFY(toggleNamed(view, QStringLiteral("Collapse object, 3 entries")) == 0);
        QVERIFY(toggleNamed(view, QStringLiteral("Collapse array, 1 entries")) == 2);

        // A is a leaf beside its label; a is a container under its label.
        PayloadTreeView* tree = treeOf(view);
        QCOMPARE(tree->labelRect(1).y(), tree->actionRect(1).y());
        QVERIFY(tree->actionRect(1).x() >= tree->labelRect(1).x() + 105);
        QVERIFY(tree->actionRect(2).y() > tree->labelRect(2).y());
        // Item 1 sits one indent further in than a's row.
        QVERIFY(tree->labelRect(3).x() > tree->labelRect(2).x());
        QVERIFY(rowIndex(view, 3).data(PayloadTreeModel::indentRole).toInt() >
                rowIndex(view, 2).data(PayloadTreeModel::indentRole).toInt());
    }

    void pagingOf120Items()
    {
        JSONValue::Array numbers;
        for (int index = 0; index < 120; ++index) {
            numbers.emplace_back(index);
        }
        ActionHarness harness;
        ShownViewer shown(harness.model.get(), QStringLiteral("Request"),
                          std::make_shared<const JSONValue>(std::move(numbers)));
        ApprovalPayloadView& view = *shown.view;

        // The root and the paging row have no label, so the number of labels is exactly the number
        // of items shown.
        QCOMPARE(labelsOf(view).size(), 50);
        QCOMPARE(labelsOf(view).last(), QStringLiteral("Item 50"));
        // A page holds 50 items. With 120 in the array, 120 - 50 = 70 remain and the next page is
        // a full one; after it 20 remain, and the button offers just those 20.
        QCOMPARE(describeRows(view).last(), QString::fromUtf8("Show next 50 \u00b7 70 remaining"));
        QCOMPARE(showNextRow(view), rowCount(view) - 1);

        QVERIFY(clickRow(view, showNextRow(view)));
        complete(view);
        QCOMPARE(labelsOf(view).size(), 100);
        QCOMPARE(labelsOf(view).at(99), QStringLiteral("Item 100"));
        QCOMPARE(describeRows(view).last(), QString::fromUtf8("Show next 20 \u00b7 20 remaining"));

        QVERIFY(clickRow(view, showNextRow(view)));
        complete(view);
        QCOMPARE(labelsOf(view).size(), 120);
        QCOMPARE(labelsOf(view).last(), QStringLiteral("Item 120"));
        // With the last item shown the paging row disappears instead of offering 0 more.
        QCOMPARE(showNextRow(view), -1);
    }

    // Two limits decide what starts open: at most 10 entries, and a depth of at most 2 with the
    // root at 0. The arrays of ten and eleven sit on either side of the first limit, while d2 at
    // depth 2 and d3 at depth 3 sit on either side of the second.
    void initialExpansionByDepthAndSize()
    {
        ActionHarness harness;
        ShownViewer shown(
            harness.model.get(), QStringLiteral("Request"),
            viewerParsed(R"({"ten": [0,1,2,3,4,5,6,7,8,9], "eleven": [0,1,2,3,4,5,6,7,8,9,10],
                       "deep": {"d2": {"d3": {"x": 1}, "leaf": "s"}}})"));
        ApprovalPayloadView& view = *shown.view;

        QVERIFY(toggleNamed(view, QStringLiteral("Collapse array, 10 entries")) >= 0);
        QVERIFY(toggleNamed(view, QStringLiteral("Expand array, 11 entries")) >= 0);
        QVERIFY(toggleNamed(view, QStringLiteral("Collapse object, 2 entries")) >= 0); // depth 2
        // The object has a single entry, so its size would let it start open; its depth alone
        // keeps it closed.
        QVERIFY(toggleNamed(view, QStringLiteral("Expand object, 1 entries")) >= 0);   // depth 3
        // Below depth 2 even a leaf stands under its label.
        const int leaf = static_cast<int>(labelsOf(view).indexOf(QStringLiteral("leaf"))) + 1;
        QCOMPARE(rowIndex(view, leaf).data(PayloadTreeModel::labelRole).toString(),
                 QStringLiteral("leaf"));
        QVERIFY(treeOf(view)->actionRect(leaf).y() > treeOf(view)->labelRect(leaf).y());
    }

    void collapsingDropsRowsAndReopeningStartsAfresh()
    {
        ActionHarness harness;
        JSONValue::Array numbers(120, JSONValue(1));
        auto value = std::make_shared<const JSONValue>(
            JSONValue::Object{{"list", JSONValue(std::move(numbers))}});
        ShownViewer shown(harness.model.get(), QStringLiteral("Request"), value);
        ApprovalPayloadView& view = *shown.view;

        // The list starts closed because 120 entries are more than the 10 that open by themselves.
        QVERIFY(clickRow(view, toggleNamed(view, QStringLiteral("Expand array, 120 entries"))));
        complete(view);
        QVERIFY(clickRow(view, showNextRow(view)));
        complete(view);
        // The 2 are the root and the list's own row, followed by two pages of 50 items and the
        // button for the remaining 20.
        QCOMPARE(rowCount(view), 2 + 100 + 1);

        QVERIFY(clickRow(view, toggleNamed(view, QStringLiteral("Collapse array, 120 entries"))));
        complete(view);
        QCOMPARE(rowCount(view), 2);

        // The node keeps its own page count; its children start afresh.
        QVERIFY(clickRow(view, toggleNamed(view, QStringLiteral("Expand array, 120 entries"))));
        complete(view);
        // Reopening shows 100 items at once, not the 50 of a first opening, because the list
        // remembers that a second page was asked for.
        QCOMPARE(rowCount(view), 2 + 100 + 1);
    }

    void collapsingANestedNodeDropsOnlyItsRows()
    {
        ActionHarness harness;
        ShownViewer shown(
            harness.model.get(), QStringLiteral("Request"),
            viewerParsed(R"({"a": {"x": [1, 2], "y": 3}, "b": [0,1,2,3,4,5,6,7,8,9,10], "c": 4})"));
        ApprovalPayloadView& view = *shown.view;
        // Eight rows: the root, a, x with its two items, y, b and c. The array b starts closed
        // because it has 11 entries.
        const QStringList initial = describeRows(view);

        QVERIFY(clickRow(view, toggleNamed(view, QStringLiteral("Expand array, 11 entries"))));
        complete(view);
        // The name fits only "a", since the root has 3 entries and x is an array. Closing it takes
        // away four rows, those of x, its two items and y, while b stays open below.
        QVERIFY(clickRow(view, toggleNamed(view, QStringLiteral("Collapse object, 2 entries"))));
        complete(view);
        QCOMPARE(describeRows(view),
                 (QStringList{"3 fields | object", "a | 2 fields | object", "b | 11 items | array",
                              "Item 1 | 0 | number", "Item 2 | 1 | number", "Item 3 | 2 | number",
                              "Item 4 | 3 | number", "Item 5 | 4 | number", "Item 6 | 5 | number",
                              "Item 7 | 6 | number", "Item 8 | 7 | number", "Item 9 | 8 | number",
                              "Item 10 | 9 | number", "Item 11 | 10 | number", "c | 4 | number"}));
        // Undoes both changes. The rows equal the initial ones only if x comes back open with its
        // items, as it was at the start, after its parent was closed and opened again.
        QVERIFY(clickRow(view, toggleNamed(view, QStringLiteral("Collapse array, 11 entries"))));
        QVERIFY(clickRow(view, toggleNamed(view, QStringLiteral("Expand object, 2 entries"))));
        complete(view);
        QCOMPARE(describeRows(view), initial);
    }

    void keyboardActsOnTheCurrentRow()
    {
        ActionHarness harness;
        ShownViewer shown(harness.model.get(), QStringLiteral("Request"),
                          viewerParsed(R"({"list": [0,1,2,3,4,5,6,7,8,9,10], "note": "hi"})"));
        ApprovalPayloadView& view = *shown.view;
        PayloadTreeView* tree = treeOf(view);

        const int list = toggleNamed(view, QStringLiteral("Expand array, 11 entries"));
        tree->setFocus();
        tree->setCurrentIndex(rowIndex(view, list));
        QTest::keyClick(tree, Qt::Key_Return);
        complete(view);
        // The toggle keeps its row number when it opens, because the new rows go in below it.
        QCOMPARE(toggleNamed(view, QStringLiteral("Collapse array, 11 entries")), list);
        // The root, the list's row, its 11 items and the note below them.
        QCOMPARE(rowCount(view), 1 + 1 + 11 + 1);

        tree->setCurrentIndex(rowIndex(view, rowCount(view) - 1));
        // On a container a key toggles it; on a leaf it opens the whole text in a view inside the
        // tree, which Escape then closes.
        QTest::keyClick(tree, Qt::Key_Space);
        complete(view);
        QVERIFY(tree->openedText());
        QCOMPARE(tree->openedText()->longText(), QStringLiteral("hi"));
        QTest::keyClick(tree->openedText(), Qt::Key_Escape);
        complete(view);
        QVERIFY(!tree->openedText());
    }

    void switchingModesResetsTheTree()
    {
        ActionHarness harness;
        ShownViewer shown(harness.model.get(), QStringLiteral("Request"),
                          viewerParsed(R"({"big": [0,1,2,3,4,5,6,7,8,9,10], "small": {"x": 1}})"));
        ApprovalPayloadView& view = *shown.view;
        const QStringList initial = describeRows(view);

        QVERIFY(clickRow(view, toggleNamed(view, QStringLiteral("Expand array, 11 entries"))));
        complete(view);
        QVERIFY(clickRow(view, toggleNamed(view, QStringLiteral("Collapse object, 1 entries"))));
        complete(view);
        // Makes sure the tree did change, since otherwise the comparison after the switch back
        // would prove nothing.
        QVERIFY(describeRows(view) != initial);
        // Moves the bar as far as it goes, so that the check for 0 at the end looks at a position
        // that was reset and not at one left alone.
        treeOf(view)->verticalScrollBar()->setValue(treeOf(view)->verticalScrollBar()->maximum());

        QTest::mouseClick(view.picker()->segment(QStringLiteral("json")), Qt::LeftButton);
        complete(view);
        QVERIFY(view.showsJSON());
        // Only one of the two views exists at a time, so a pointer to the tree or its model must
        // not be kept across a switch.
        QVERIFY(!view.treeView());
        QVERIFY(view.jsonView());
        QCOMPARE(view.jsonView()->longText(), ui::formattedJSON(*view.value()));
        QCOMPARE(view.jsonView()->verticalScrollBar()->value(), 0);

        QTest::mouseClick(view.picker()->segment(QStringLiteral("fields")), Qt::LeftButton);
        complete(view);
        QVERIFY(!view.jsonView());
        // Both toggles are forgotten: the large array is closed again and the small object open,
        // as for a payload shown for the first time.
        QCOMPARE(describeRows(view), initial);
        QCOMPARE(treeOf(view)->verticalScrollBar()->value(), 0);
    }

    void copyGoesThroughThePlatformAsPlainText()
    {
        ActionHarness harness;
        ShownViewer shown(harness.model.get(), QStringLiteral("Result"),
                          viewerParsed(R"({"path": "/tmp/a", "n": 1})"));
        ApprovalPayloadView& view = *shown.view;
        QCOMPARE(view.copyButton()->accessibleName(), QStringLiteral("Copy result JSON"));

        // Pressed before the text is written: the copy happens when it arrives.
        QTest::mouseClick(view.copyButton(), Qt::LeftButton);
        complete(view);
        QCOMPARE(harness.platform->clipboardWrites.size(), std::size_t{1});
        // The keys come out sorted, n before path, although the source had them the other way
        // round. The text has two spaces per level and a space on both sides of the colon.
        QCOMPARE(harness.platform->clipboardWrites[0].text,
                 QStringLiteral("{\n  \"n\" : 1,\n  \"path\" : \"/tmp/a\"\n}"));
        QCOMPARE(harness.platform->clipboardWrites[0].content,
                 platform::PlatformServices::ClipboardContent::plainText);
        QCOMPARE(harness.model->statusMessage(), QStringLiteral("Copied to clipboard."));

        QTest::mouseClick(view.copyButton(), Qt::LeftButton);
        complete(view);
        // By now the text has been written once, so this press covers a copy that need not wait.
        // It must give a second write with the same text.
        QCOMPARE(harness.platform->clipboardWrites.size(), std::size_t{2});
        QCOMPARE(harness.platform->clipboardWrites[1].text,
                 harness.platform->clipboardWrites[0].text);
    }

    // A copy that waits for its text says so, and goes ahead only while the owner still waits
    // for it: nothing newer on the clipboard, no later copy, the same value.
    void aWaitingCopyGivesWayToNewerOnes_data()
    {
        QTest::addColumn<QString>("meanwhile");
        // Counts the writes of both viewers together. That is why "another viewer's copy" has 1:
        // the other viewer's text is written and this one's is not.
        QTest::addColumn<int>("copies");
        QTest::addColumn<QString>("status"); // after the text arrived
        QTest::newRow("nothing") << "nothing" << 1 << "";
        QTest::newRow("the owner copied elsewhere") << "clipboard" << 0 << "";
        QTest::newRow("another viewer's copy") << "other viewer" << 1 << "";
        QTest::newRow("the value changed") << "value" << 0 << "The payload changed; copy again.";
    }

    void aWaitingCopyGivesWayToNewerOnes()
    {
        QFETCH(QString, meanwhile);
        QFETCH(int, copies);
        QFETCH(QString, status);
        // Both viewers share this one harness, so they ask the same model to copy and their writes
        // land in one list.
        ActionHarness harness;
        ShownViewer shown(harness.model.get(), QStringLiteral("Result"),
                          viewerParsed(R"({"path": "/tmp/a"})"));
        ShownViewer other(harness.model.get(), QStringLiteral("Request"),
                          viewerParsed(R"({"other": true})"));
        ApprovalPayloadView& view = *shown.view;

        // click() runs no events, so the text cannot have arrived yet.
        view.copyButton()->click();
        QVERIFY(view.copyStatus()->isVisibleTo(&view));
        QCOMPARE(view.copyStatus()->text(), QString::fromUtf8("Preparing JSON\u2026"));
        if (meanwhile == QLatin1String("clipboard")) {
            // This goes to Qt's clipboard directly and past the test platform, so it is not among
            // the recorded writes. The expected number of copies for this row is 0.
            QGuiApplication::clipboard()->setText(QStringLiteral("copied from another app"));
        } else if (meanwhile == QLatin1String("other viewer")) {
            other.view->copyButton()->click();
        } else if (meanwhile == QLatin1String("value")) {
            // The new value differs from the old one. An equal value would be ignored by setValue
            // and leave the waiting copy alone.
            view.setValue(viewerParsed(R"({"path": "/tmp/b"})"));
        }
        complete(view);
        // The other viewer gets its turns as well, so a write from either side has happened before
        // the writes are counted.
        complete(*other.view);
        QStringList written;
        for (const auto& write : harness.platform->clipboardWrites) {
            written.append(write.text);
        }
        const QString mine = QStringLiteral("{\n  \"path\" : \"/tmp/a\"\n}");
        // The total alone could not tell whose copy won when it is 1, so this viewer's text is
        // counted separately.
        QCOMPARE(written.count(mine), meanwhile == QLatin1String("nothing") ? 1 : 0);
        QCOMPARE(static_cast<int>(written.size()), copies);
        // The "Preparing" line has to be gone once the text has arrived. It gives way to a message
        // only when the value changed, the one case in which the user is asked to copy again.
        QCOMPARE(view.copyStatus()->isVisibleTo(&view), !status.isEmpty());
        if (!status.isEmpty()) {
            QCOMPARE(view.copyStatus()->text(), status);
        }
    }

    void unwritableValueShowsAndCopiesDash()
    {
        ActionHarness harness;
        // JSON has no way to write infinity, so such a value can be built only in code. The row,
        // the copied text and the JSON view all fall back to the same dash, though the type still
        // reads number.
        auto value = std::make_shared<const JSONValue>(
            JSONValue::Object{{"bad", JSONValue(std::numeric_limits<double>::infinity())}});
        ShownViewer shown(harness.model.get(), QStringLiteral("Request"), value);
        ApprovalPayloadView& view = *shown.view;
        QCOMPARE(describeRows(view).last(), QStringLiteral("bad | \u2014 | number"));

        QTest::mouseClick(view.copyButton(), Qt::LeftButton);
        complete(view);
        QCOMPARE(harness.platform->clipboardWrites.at(0).text, QStringLiteral("\u2014"));
        view.setShowsJSON(true);
        complete(view);
        QCOMPARE(view.jsonView()->longText(), QStringLiteral("\u2014"));
    }

    void markupInKeysAndStringsStaysText()
    {
        ActionHarness harness;
        ShownViewer shown(harness.model.get(), QStringLiteral("Request"),
                          viewerParsed(R"({"<b>x</b>": "<a href='https://example.com'>y</a>"})"));
        ApprovalPayloadView& view = *shown.view;
        for (QLabel* label : view.findChildren<QLabel*>()) {
            // A QLabel left on its automatic format would guess from the text and render markup,
            // so the format has to be set explicitly.
            QCOMPARE(label->textFormat(), Qt::PlainText);
            QVERIFY(!label->openExternalLinks());
        }
        QCOMPARE(describeRows(view).last(),
                 QStringLiteral("<b>x</b> | <a href='https://example.com'>y</a> | string"));
        // The label's tooltip shows the markup as text too.
        const QString tip = rowIndex(view, 1).data(Qt::ToolTipRole).toString();
        // Qt shows a tooltip as rich text when it looks like markup. The tip is therefore read
        // back as HTML, and what counts is the text a user would see.
        QTextDocument shownTip;
        shownTip.setHtml(tip);
        QCOMPARE(shownTip.toPlainText(), QStringLiteral("<b>x</b>"));

        // Opened whole, the value is plain text as well.
        QVERIFY(clickRow(view, 1));
        complete(view);
        QVERIFY(treeOf(view)->openedText());
        QCOMPARE(treeOf(view)->openedText()->toPlainText(),
                 QStringLiteral("<a href='https://example.com'>y</a>"));
    }

    // What an agent's payload holds shows in both views: in the readable fields every hidden
    // character is an escape (a line separator no longer ends the row's line unmarked), and
    // in the JSON every such character of a string is a JSON escape, so an override cannot run
    // on into the lines after it and reorder the structure.
    void hiddenCharactersShowInBothViews()
    {
        ActionHarness harness;
        // The override and the separator in the values are the characters themselves, while the
        // key has its separator as a JSON escape that decoding turns into the character. Both ways
        // in must end up visible.
        ShownViewer shown(harness.model.get(), QStringLiteral("Request"),
                          viewerParsed("{\"path\": \"report\u202Efdp.exe\", "
                                       "\"root\": \"granted\", "
                                       "\"s\\u2028k\": \"sep\u2028secret.txt\"}"));
        ApprovalPayloadView& view = *shown.view;
        QStringList read;
        for (int row = 0; row < rowCount(view); ++row) {
            // Uses the accessible text, so the check covers what a screen reader is given.
            read.append(rowIndex(view, row).data(Qt::AccessibleTextRole).toString());
        }
        QVERIFY2(read.contains(QStringLiteral("report\u27E6U+202E\u27E7fdp.exe")),
                 qPrintable(read.join(QLatin1Char('|'))));
        QVERIFY2(read.contains(QStringLiteral("sep\u27E6U+2028\u27E7secret.txt")),
                 qPrintable(read.join(QLatin1Char('|'))));
        // The last member by key is the one with the separator in its name, so the last row
        // carries the tooltip to check.
        const QString tip = rowIndex(view, rowCount(view) - 1).data(Qt::ToolTipRole).toString();
        QTextDocument shownTip;
        shownTip.setHtml(tip);
        QCOMPARE(shownTip.toPlainText(), QStringLiteral("s\u27E6U+2028\u27E7k"));

        view.setShowsJSON(true);
        complete(view);
        QVERIFY(view.jsonView());
        const QString json = view.jsonView()->longText();
        QVERIFY2(json.contains(QStringLiteral("\"report\\u202efdp.exe\"")), qPrintable(json));
        QVERIFY2(json.contains(QStringLiteral("\"sep\\u2028secret.txt\"")), qPrintable(json));
        for (const QChar c : json) {
            QVERIFY(c.unicode() != 0x202E && c.unicode() != 0x2028);
        }
        // Still the same JSON.
        QCOMPARE(*JSONValue::decode(json.toStdString()), *view.value());
    }

    void nothingIsBuiltBeforeTheViewerIsShown()
    {
        ActionHarness harness;
        // Made without ShownViewer, which would show it and wait for the tree. The single event
        // turn below is the chance for anything built too early to appear.
        ApprovalPayloadView view(harness.model.get(), QStringLiteral("Request"),
                                 viewerParsed(R"({"a": [1, 2, 3]})"));
        QCoreApplication::processEvents();
        QVERIFY(!view.treeView());
        QVERIFY(!view.findChild<QWidget*>(QStringLiteral("payloadTree")));
    }

    void anEqualValueKeepsTheOpenedTree()
    {
        ActionHarness harness;
        const char* json = R"({"big": [0,1,2,3,4,5,6,7,8,9,10]})";
        ShownViewer shown(harness.model.get(), QStringLiteral("Request"), viewerParsed(json));
        ApprovalPayloadView& view = *shown.view;
        const Value first = view.value();
        // Sets the mode the viewer is already in, which must not disturb the tree.
        view.setShowsJSON(false);
        QVERIFY(clickRow(view, toggleNamed(view, QStringLiteral("Expand array, 11 entries"))));
        complete(view);
        const PayloadTreeModel* modelBefore = view.treeModel();
        const QStringList rowsBefore = describeRows(view);
        QCOMPARE(rowsBefore.size(), 2 + 11);

        // The same text decoded again gives an equal value at another address. The viewer has to
        // compare contents, or a refresh would close what the user has opened.
        view.setValue(viewerParsed(json));
        complete(view);
        QCOMPARE(view.treeModel(), modelBefore);
        QCOMPARE(describeRows(view), rowsBefore);
        // Compares pointers: the viewer goes on holding the value it had and drops the equal
        // newcomer.
        QCOMPARE(view.value(), first);

        // A different value starts a new tree with the usual opening rules, so "big", now with one
        // entry, is open at once.
        view.setValue(viewerParsed(R"({"big": [1]})"));
        complete(view);
        QCOMPARE(describeRows(view), (QStringList{"1 fields | object", "big | 1 items | array",
                                                  "Item 1 | 1 | number"}));
    }

    void deepestPayloadOpensLevelByLevel()
    {
        ActionHarness harness;
        ShownViewer shown(harness.model.get(), QStringLiteral("Request"), nested(512));
        ApprovalPayloadView& view = *shown.view;

        int opened = 0;
        for (;;) {
            int collapsed = -1;
            // Searches from the bottom, because each array holds a single entry and the closed one
            // is therefore the last container on show.
            for (int row = rowCount(view) - 1; row >= 0 && collapsed < 0; --row) {
                if (rowIndex(view, row)
                        .data(Qt::AccessibleTextRole)
                        .toString()
                        .startsWith(QStringLiteral("Expand"))) {
                    collapsed = row;
                }
            }
            if (collapsed < 0) {
                break;
            }
            // A click that fails ends the test here; without the check the loop would find the
            // same closed row again and again.
            QVERIFY(clickRow(view, collapsed));
            complete(view);
            ++opened;
        }
        // The arrays at depths 0, 1 and 2 start open, so of the 511 arrays 508 are left to open
        // one by one.
        QVERIFY(opened > 500);
        QCOMPARE(rowCount(view), 512);
        QCOMPARE(describe(rowIndex(view, 511)), QStringLiteral("Item 1 | 7 | number"));
        // The rows are painted: no widget nests per level.
        QVERIFY(treeOf(view)->viewport()->findChildren<QWidget*>().isEmpty());

        view.setShowsJSON(true);
        complete(view);
        QVERIFY(view.jsonView()->longText().startsWith(QStringLiteral("[\n  [\n")));
    }

    // A long string's row reads only the start of it, and shows (and says) exactly the line the
    // whole text gives: whatever sits where the reading stops, and a blank text as its JSON.
    void aLongStringsRowLineIsTheWholeTextsFirstLine_data()
    {
        QTest::addColumn<QByteArray>("utf8");
        QTest::addColumn<QString>("line"); // empty: only the same as from the whole text
        const QString more(QChar(0x2026));
        // The line ends at the line break, and the ellipsis says that more text follows.
        QTest::newRow("a first line") << QByteArray("h\xC3\xA9llo\n") + QByteArray(10000, 'x')
                                      << QStringLiteral("h\u00E9llo") + more;
        QTest::newRow("one long line")
            << QByteArray(10000, 'a') << QString(512, QLatin1Char('a')) + more;
        // The sign takes the bytes 4095 to 4097, counted from 0, so a reading that stops after
        // 4096 bytes would cut it in two. The cut must not show up in the line, which ends after
        // 512 characters anyway.
        QTest::newRow("a character across the reading's end")
            << QByteArray(4095, 'a') + QByteArray("\xE2\x82\xAC") + QByteArray(100, 'b')
            << QString(512, QLatin1Char('a')) + more;
        // The first two bytes of a three-byte character end exactly at 4096 bytes, but a letter
        // follows instead of the third. From the start alone this looks like a character merely
        // cut off.
        QTest::newRow("a broken character at the reading's end")
            << QByteArray(4094, 'a') + QByteArray("\xE2\x82") + QByteArray(100, 'b')
            << QString(512, QLatin1Char('a')) + more;
        // The leading letter shifts the surrogate pairs by one, so they take the units 1 and 2, 3
        // and 4, up to 511 and 512. A line of 512 units, 0 to 511, would end in the middle of a
        // pair.
        QTest::newRow("a pair cut by the line's end")
            << QByteArray("a") + QByteArray("\xF0\x9F\x98\x80").repeated(2000) << QString();
        QTest::newRow("a byte order mark")
            << QByteArray("\xEF\xBB\xBF") + QByteArray(9000, 'c') << QString();
        // The first 5000 bytes are blank, yet they do not show whether the rest is, and the wide
        // spaces after the line break are blank too. A blank text is shown as its JSON: the quote
        // and 511 spaces make up the 512 characters before the ellipsis.
        QTest::newRow("blank") << QByteArray(5000, ' ') + QByteArray("\n") +
                                      QByteArray("\xE3\x80\x80").repeated(3000)
                               << QStringLiteral("\"") + QString(511, QLatin1Char(' ')) + more;
    }

    void aLongStringsRowLineIsTheWholeTextsFirstLine()
    {
        QFETCH(QByteArray, utf8);
        QFETCH(QString, line);
        const JSONValue value(JSONValue::Object{{"text", utf8.toStdString()}});
        // One model asked for the line first, one that has read the whole text before.
        PayloadTreeModel fromStart(value);
        PayloadTreeModel fromWhole(value);
        QCOMPARE(fromStart.index(1).data(PayloadTreeModel::kindRole).toInt(),
                 int(PayloadTreeModel::RowKind::leaf));
        const QString shown = fromStart.index(1).data(PayloadTreeModel::lineRole).toString();
        // Has to come before the line is asked of this model, since reading the scalar is what
        // makes it go through the whole text. The size check confirms that the scalar is not
        // shortened the way the line is.
        QVERIFY(fromWhole.index(1).data(PayloadTreeModel::scalarRole).toString().size() > 1000);
        QCOMPARE(shown, fromWhole.index(1).data(PayloadTreeModel::lineRole).toString());
        QCOMPARE(fromStart.index(1).data(Qt::AccessibleTextRole).toString(), shown);
        if (!line.isEmpty()) {
            QCOMPARE(shown, line);
        }
    }

    void longStringIsShownInPiecesAndCopiedExactly()
    {
        ActionHarness harness;
        const std::string line(300000, 'x');
        const std::string text = line + "\nend";
        auto value =
            std::make_shared<const JSONValue>(JSONValue::Object{{"content", text}, {"short", "x"}});
        ShownViewer shown(harness.model.get(), QStringLiteral("Request"), value);
        ApprovalPayloadView& view = *shown.view;
        PayloadTreeView* tree = treeOf(view);

        // In its row the long text takes one line, as a short one does.
        const int oneLine = tree->visualRect(rowIndex(view, 1)).height();
        QCOMPARE(oneLine, tree->visualRect(rowIndex(view, 2)).height());

        QVERIFY(clickRow(view, 1));
        complete(view);
        // A QPointer turns null when its object is deleted, which is how the test later sees that
        // the closed text view is gone.
        QPointer<LongTextView> scalar = tree->openedText();
        QVERIFY(scalar);
        QVERIFY(scalar->isComplete());
        // The text has just two lines, so more than 100 blocks mean that the long line was split
        // into pieces for the document.
        QVERIFY(scalar->document()->blockCount() > 100);
        QVERIFY(scalar->height() <= 230);
        // The row grows to hold the opened text, whose own height stays limited however long the
        // text is.
        QVERIFY(tree->visualRect(rowIndex(view, 1)).height() > scalar->height());
        QVERIFY(tree->visualRect(rowIndex(view, 1)).contains(scalar->geometry()));
        scalar->selectAll();
        // The breaks between the pieces belong to the display. A selection has to give back the
        // original text, with its one real line break and no others.
        QCOMPARE(scalar->selectedText(), QString::fromStdString(text));

        // One text opens at a time; the row of the one closed is one line again.
        QVERIFY(clickRow(view, 2));
        complete(view);
        // Objects released with deleteLater() go when their DeferredDelete event is sent, and
        // plain processEvents() calls like those in complete() may leave that event waiting.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!scalar);
        QCOMPARE(tree->openedRow(), 2);
        QCOMPARE(tree->openedText()->longText(), QStringLiteral("x"));
        QCOMPARE(tree->visualRect(rowIndex(view, 1)).height(), oneLine);
    }
};

QUORVEL_QTEST_SUITE(PayloadViewerTest)

#include "test_payload_viewer.moc"
