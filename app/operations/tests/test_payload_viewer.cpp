#include "app/operations/ApprovalPayloadView.h"
#include "app/operations/LongTextView.h"

#include "app/model/AppModel.h"
#include "app/model/tests/support/ActionHarness.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/DisplayHelpers.h"
#include "app/ui/SegmentedPicker.h"
#include "core_client/JSONValue.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextDocument>

#include <QThreadPool>
#include <QToolButton>
#include <limits>

using namespace quorvel::app;
using quorvel::app::operations::ApprovalPayloadView;
using quorvel::app::operations::LongTextView;
using quorvel::app::testing::ActionHarness;
using quorvel::core_client::JSONValue;

namespace {

using Value = ApprovalPayloadView::Value;

Value parsed(const char* text)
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
    while (!view.isContentComplete() && elapsed.elapsed() < 120000) {
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
    }
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
}

QString textOf(const QWidget* widget)
{
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        return label->text();
    }
    if (const auto* view = dynamic_cast<const LongTextView*>(widget)) {
        return view->longText();
    }
    return {};
}

// One line per row: the label (if any), the value's text or the toggle's text, and the badge,
// joined by " | ".
QString describe(QWidget* row)
{
    QStringList parts;
    if (auto* label = row->findChild<QWidget*>(ApprovalPayloadView::rowLabelName)) {
        parts.append(textOf(label));
    }
    if (auto* toggle = row->findChild<QToolButton*>(ApprovalPayloadView::toggleName)) {
        parts.append(toggle->text());
    }
    if (auto* scalar = row->findChild<QWidget*>(ApprovalPayloadView::scalarName)) {
        parts.append(textOf(scalar));
    }
    if (auto* button = row->findChild<QPushButton*>(ApprovalPayloadView::showNextName)) {
        parts.append(button->text());
    }
    if (auto* badge = row->findChild<QLabel*>(ApprovalPayloadView::typeName)) {
        parts.append(badge->text());
    }
    return parts.join(QStringLiteral(" | "));
}

QStringList describeRows(const ApprovalPayloadView& view)
{
    QStringList lines;
    for (QWidget* row : view.rows()) {
        lines.append(describe(row));
    }
    return lines;
}

QToolButton* toggleNamed(const ApprovalPayloadView& view, const QString& accessibleName)
{
    for (QWidget* row : view.rows()) {
        if (auto* toggle = row->findChild<QToolButton*>(ApprovalPayloadView::toggleName);
            toggle && toggle->accessibleName() == accessibleName) {
            return toggle;
        }
    }
    return nullptr;
}

QPushButton* showNextButton(const ApprovalPayloadView& view)
{
    for (QWidget* row : view.rows()) {
        if (auto* button = row->findChild<QPushButton*>(ApprovalPayloadView::showNextName)) {
            return button;
        }
    }
    return nullptr;
}

// A viewer shown in a window of its own.
struct ShownViewer
{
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
        QCOMPARE(view.copyButton()->accessibleName(), QStringLiteral("Copy request JSON"));
        QCOMPARE(view.picker()->accessibleName(), QStringLiteral("Request display"));
        auto* message = view.findChild<QLabel*>(QStringLiteral("noPayload"));
        QVERIFY(message && message->isVisible());
        QCOMPARE(message->text(), QStringLiteral("No payload"));
        QVERIFY(!view.findChild<QWidget*>(QStringLiteral("payloadArea"))->isVisible());
        QVERIFY(view.rows().empty());
    }

    void treeOfMixedMembers()
    {
        ActionHarness harness;
        ShownViewer shown(harness.model.get(), QStringLiteral("Request"),
                          parsed(R"({"b": 2.5, "A": {}, "a": [true]})"));
        ApprovalPayloadView& view = *shown.view;

        QCOMPARE(describeRows(view), (QStringList{
                                         "3 fields | object",
                                         "A | {} | object",
                                         "a | 1 items | array",
                                         "Item 1 | true | boolean",
                                         "b | 2.5 | number",
                                     }));
        QVERIFY(toggleNamed(view, QStringLiteral("Collapse object, 3 entries")));
        QVERIFY(toggleNamed(view, QStringLiteral("Collapse array, 1 entries")));

        // A is a leaf beside its label; a is a container under its label.
        const auto rows = view.rows();
        auto* labelA = rows[1]->findChild<QWidget*>(ApprovalPayloadView::rowLabelName);
        auto* valueA = rows[1]->findChild<QWidget*>(ApprovalPayloadView::scalarName);
        QCOMPARE(labelA->y(), valueA->y());
        QVERIFY(valueA->x() >= labelA->x() + 105);
        auto* labelContainer = rows[2]->findChild<QWidget*>(ApprovalPayloadView::rowLabelName);
        auto* toggle = rows[2]->findChild<QWidget*>(ApprovalPayloadView::toggleName);
        QVERIFY(toggle->y() > labelContainer->y());
        // Item 1 sits one indent further in than a's row.
        QVERIFY(rows[3]->layout()->contentsMargins().left() >
                rows[2]->layout()->contentsMargins().left());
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

        auto items = [&view] {
            QStringList labels;
            for (QWidget* row : view.rows()) {
                if (auto* label = row->findChild<QLabel*>(ApprovalPayloadView::rowLabelName)) {
                    labels.append(label->text());
                }
            }
            return labels;
        };
        QCOMPARE(items().size(), 50);
        QCOMPARE(items().last(), QStringLiteral("Item 50"));
        QCOMPARE(showNextButton(view)->text(),
                 QString::fromUtf8("Show next 50 \u00b7 70 remaining"));
        QCOMPARE(describeRows(view).last(), QString::fromUtf8("Show next 50 \u00b7 70 remaining"));

        QTest::mouseClick(showNextButton(view), Qt::LeftButton);
        complete(view);
        QCOMPARE(items().size(), 100);
        QCOMPARE(items().at(99), QStringLiteral("Item 100"));
        QCOMPARE(showNextButton(view)->text(),
                 QString::fromUtf8("Show next 20 \u00b7 20 remaining"));

        QTest::mouseClick(showNextButton(view), Qt::LeftButton);
        complete(view);
        QCOMPARE(items().size(), 120);
        QCOMPARE(items().last(), QStringLiteral("Item 120"));
        QVERIFY(!showNextButton(view));
    }

    void initialExpansionByDepthAndSize()
    {
        ActionHarness harness;
        ShownViewer shown(
            harness.model.get(), QStringLiteral("Request"),
            parsed(R"({"ten": [0,1,2,3,4,5,6,7,8,9], "eleven": [0,1,2,3,4,5,6,7,8,9,10],
                       "deep": {"d2": {"d3": {"x": 1}, "leaf": "s"}}})"));
        ApprovalPayloadView& view = *shown.view;

        QVERIFY(toggleNamed(view, QStringLiteral("Collapse array, 10 entries")));
        QVERIFY(toggleNamed(view, QStringLiteral("Expand array, 11 entries")));
        QVERIFY(toggleNamed(view, QStringLiteral("Collapse object, 2 entries"))); // depth 2
        QVERIFY(toggleNamed(view, QStringLiteral("Expand object, 1 entries")));   // depth 3
        // Below depth 2 even a leaf stands under its label.
        for (QWidget* row : view.rows()) {
            auto* label = row->findChild<QLabel*>(ApprovalPayloadView::rowLabelName);
            if (label && label->text() == QStringLiteral("leaf")) {
                auto* value = row->findChild<QWidget*>(ApprovalPayloadView::scalarName);
                QVERIFY(value->y() > label->y());
            }
        }
    }

    void collapsingDestroysRowsAndReopeningStartsAfresh()
    {
        ActionHarness harness;
        JSONValue::Array numbers(120, JSONValue(1));
        auto value = std::make_shared<const JSONValue>(
            JSONValue::Object{{"list", JSONValue(std::move(numbers))}});
        ShownViewer shown(harness.model.get(), QStringLiteral("Request"), value);
        ApprovalPayloadView& view = *shown.view;

        QTest::mouseClick(toggleNamed(view, QStringLiteral("Expand array, 120 entries")),
                          Qt::LeftButton);
        complete(view);
        QTest::mouseClick(showNextButton(view), Qt::LeftButton);
        complete(view);
        QCOMPARE(view.rows().size(), std::size_t{2 + 100 + 1});

        QPointer<QWidget> someRow = view.rows()[5];
        QTest::mouseClick(toggleNamed(view, QStringLiteral("Collapse array, 120 entries")),
                          Qt::LeftButton);
        complete(view);
        QVERIFY(!someRow);
        QCOMPARE(view.rows().size(), std::size_t{2});

        // The node keeps its own page count; its children start afresh.
        QTest::mouseClick(toggleNamed(view, QStringLiteral("Expand array, 120 entries")),
                          Qt::LeftButton);
        complete(view);
        QCOMPARE(view.rows().size(), std::size_t{2 + 100 + 1});
    }

    void switchingModesResetsTheTree()
    {
        ActionHarness harness;
        ShownViewer shown(harness.model.get(), QStringLiteral("Request"),
                          parsed(R"({"big": [0,1,2,3,4,5,6,7,8,9,10], "small": {"x": 1}})"));
        ApprovalPayloadView& view = *shown.view;
        const QStringList initial = describeRows(view);

        QTest::mouseClick(toggleNamed(view, QStringLiteral("Expand array, 11 entries")),
                          Qt::LeftButton);
        QTest::mouseClick(toggleNamed(view, QStringLiteral("Collapse object, 1 entries")),
                          Qt::LeftButton);
        complete(view);
        QVERIFY(describeRows(view) != initial);

        QTest::mouseClick(view.picker()->segment(QStringLiteral("json")), Qt::LeftButton);
        complete(view);
        QVERIFY(view.showsJSON());
        QVERIFY(view.rows().empty());
        QVERIFY(view.jsonView());
        QCOMPARE(view.jsonView()->longText(), ui::formattedJSON(*view.value()));
        QCOMPARE(view.jsonView()->verticalScrollBar()->value(), 0);

        QTest::mouseClick(view.picker()->segment(QStringLiteral("fields")), Qt::LeftButton);
        complete(view);
        QVERIFY(!view.jsonView());
        QCOMPARE(describeRows(view), initial);
    }

    void copyGoesThroughThePlatformAsPlainText()
    {
        ActionHarness harness;
        ShownViewer shown(harness.model.get(), QStringLiteral("Result"),
                          parsed(R"({"path": "/tmp/a", "n": 1})"));
        ApprovalPayloadView& view = *shown.view;
        QCOMPARE(view.copyButton()->accessibleName(), QStringLiteral("Copy result JSON"));

        // Pressed before the text is written: the copy happens when it arrives.
        QTest::mouseClick(view.copyButton(), Qt::LeftButton);
        complete(view);
        QCOMPARE(harness.platform->clipboardWrites.size(), std::size_t{1});
        QCOMPARE(harness.platform->clipboardWrites[0].text,
                 QStringLiteral("{\n  \"n\" : 1,\n  \"path\" : \"/tmp/a\"\n}"));
        QCOMPARE(harness.platform->clipboardWrites[0].content,
                 platform::PlatformServices::ClipboardContent::plainText);
        QCOMPARE(harness.model->statusMessage(), QStringLiteral("Copied to clipboard."));

        QTest::mouseClick(view.copyButton(), Qt::LeftButton);
        complete(view);
        QCOMPARE(harness.platform->clipboardWrites.size(), std::size_t{2});
        QCOMPARE(harness.platform->clipboardWrites[1].text,
                 harness.platform->clipboardWrites[0].text);
    }

    void unwritableValueShowsAndCopiesDash()
    {
        ActionHarness harness;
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
                          parsed(R"({"<b>x</b>": "<a href='https://example.com'>y</a>"})"));
        ApprovalPayloadView& view = *shown.view;
        for (QLabel* label : view.findChildren<QLabel*>()) {
            QCOMPARE(label->textFormat(), Qt::PlainText);
            QVERIFY(!label->openExternalLinks());
        }
        QCOMPARE(describeRows(view).last(),
                 QStringLiteral("<b>x</b> | <a href='https://example.com'>y</a> | string"));
    }

    void nothingIsBuiltBeforeTheViewerIsShown()
    {
        ActionHarness harness;
        ApprovalPayloadView view(harness.model.get(), QStringLiteral("Request"),
                                 parsed(R"({"a": [1, 2, 3]})"));
        QCoreApplication::processEvents();
        QVERIFY(view.rows().empty());
        QVERIFY(!view.findChild<QWidget*>(QStringLiteral("payloadTree")));
    }

    void anEqualValueKeepsTheOpenedTree()
    {
        ActionHarness harness;
        const char* json = R"({"big": [0,1,2,3,4,5,6,7,8,9,10]})";
        ShownViewer shown(harness.model.get(), QStringLiteral("Request"), parsed(json));
        ApprovalPayloadView& view = *shown.view;
        const Value first = view.value();
        view.setShowsJSON(false);
        QTest::mouseClick(toggleNamed(view, QStringLiteral("Expand array, 11 entries")),
                          Qt::LeftButton);
        complete(view);
        const auto rowsBefore = view.rows();

        view.setValue(parsed(json));
        complete(view);
        QCOMPARE(view.rows(), rowsBefore);
        QCOMPARE(view.value(), first);

        view.setValue(parsed(R"({"big": [1]})"));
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
            QToolButton* collapsed = nullptr;
            for (QWidget* row : view.rows()) {
                auto* toggle = row->findChild<QToolButton*>(ApprovalPayloadView::toggleName);
                if (toggle && toggle->accessibleName().startsWith(QStringLiteral("Expand"))) {
                    collapsed = toggle;
                }
            }
            if (!collapsed) {
                break;
            }
            collapsed->click();
            complete(view);
            ++opened;
        }
        QVERIFY(opened > 500);
        QCOMPARE(view.rows().size(), std::size_t{512});
        QCOMPARE(describe(view.rows().back()), QStringLiteral("Item 1 | 7 | number"));

        view.setShowsJSON(true);
        complete(view);
        QVERIFY(view.jsonView()->longText().startsWith(QStringLiteral("[\n  [\n")));
    }

    void longStringIsShownInPiecesAndCopiedExactly()
    {
        ActionHarness harness;
        const std::string line(300000, 'x');
        const std::string text = line + "\nend";
        auto value = std::make_shared<const JSONValue>(JSONValue::Object{{"content", text}});
        ShownViewer shown(harness.model.get(), QStringLiteral("Request"), value);
        ApprovalPayloadView& view = *shown.view;

        auto* scalar = dynamic_cast<LongTextView*>(
            view.rows().back()->findChild<QWidget*>(ApprovalPayloadView::scalarName));
        QVERIFY(scalar);
        QVERIFY(scalar->isComplete());
        QVERIFY(scalar->document()->blockCount() > 100);
        QVERIFY(scalar->height() <= 230);
        scalar->selectAll();
        QCOMPARE(scalar->selectedText(), QString::fromStdString(text));
    }
};

QUORVEL_QTEST_SUITE(PayloadViewerTest)

#include "test_payload_viewer.moc"
