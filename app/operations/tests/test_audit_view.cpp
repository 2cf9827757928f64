// The audit log page over the real model and a scripted core, built as the app builds it, with
// the live refresh on virtual time.

#include "app/operations/AuditColumnLayout.h"
#include "app/operations/AuditTableModel.h"
#include "app/operations/AuditView.h"

#include "app/model/AppModel.h"
#include "app/model/tests/support/StateFixture.h"
#include "app/tests/support/PoolTasks.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/OutsideText.h"
#include "app/ui/ToggleSwitch.h"
#include "app/ui/tests/support/PageHarness.h"
#include "core_client/CoreMethod.h"
#include "core_client/JSONValue.h"

#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScrollBar>
#include <QTest>
#include <QTextDocument>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>

using namespace quorvel::app;
using namespace std::chrono_literals;
using quorvel::app::operations::AuditColumn;
using quorvel::app::operations::AuditColumnLayout;
using quorvel::app::operations::auditColumnLayoutKey;
using quorvel::app::operations::AuditView;
using quorvel::app::testing::ActionHarness;
using quorvel::app::testing::StateFixture;
using quorvel::app::ui::AppDestination;
using quorvel::app::ui::testing::PageHarness;
using quorvel::core_client::CoreMethod;
using quorvel::core_client::JSONValue;

namespace {

// Events event-<first> … event-<first + count - 1>, oldest first; every third one is denied
// and acts as "reader", the others as "writer"; event-5 reads a file under "Straße".
JSONValue auditJSON(int count, int first = 1)
{
    JSONValue::Array events;
    for (int number = first; number < first + count; ++number) {
        // The number alone decides what an event holds, so a test can work out its rows by
        // arithmetic. With twelve events, 3, 6, 9 and 12 are denied and belong to "reader", while
        // 4, 8 and 12 come from the desktop interface. Event 12 is in both groups, and event 5 is
        // the only one without a "file-" path.
        JSONValue::Object event{
            {"event_id", "event-" + std::to_string(number)},
            {"timestamp", "2026-03-02T09:15:00Z"},
            {"actor", "mcp-client"},
            {"interface", number % 4 == 0 ? "desktop" : "mcp"},
            {"action", "tool_call"},
            {"operation_id", "filesystem.read_file"},
            {"allowed_or_denied", number % 3 == 0 ? "denied" : "allowed"},
            {"access_profile_id", number % 3 == 0 ? "reader" : "writer"},
            {"root_id", "notes"},
            {"requested_path",
             number == 5 ? std::string("Straße/plan.md") : "file-" + std::to_string(number)},
            {"bytes_returned", number * 100},
        };
        events.emplace_back(std::move(event));
    }
    return JSONValue(std::move(events));
}

// Builds the state around the log. The order of the profiles matters to the callers: "default",
// "writer", then "reader", so the rename tests reach the reader as profiles[2]. Passing false
// leaves the reader out while the events of auditJSON still name it, which is how a test makes a
// profile vanish from under its own log entries.
StateFixture auditFixture(bool withReader = true)
{
    StateFixture fixture;
    StateFixture::Profile writer{"writer", {}, {}, {}, {}};
    writer.name = "Writer";
    fixture.profiles = {{"default", {}, {}, {}, {}}, writer};
    if (withReader) {
        StateFixture::Profile reader{"reader", {}, {}, {}, {}};
        reader.name = "Reader";
        fixture.profiles.push_back(reader);
    }
    fixture.roots = {{"notes", "read", "Notes"}};
    return fixture;
}

// Puts the audit list into a copy of the fixture's state object and installs the whole as the
// core's state. It works before the page is shown as well as on an open page, where a second call
// plays a state change. The fixture's JSON has to be an object, since its value is dereferenced
// unchecked.
void installAudit(PageHarness& harness, const StateFixture& fixture, const JSONValue& audit)
{
    JSONValue::Object state = *fixture.json().objectValue();
    state["audit"] = audit;
    harness.actions.stateJSON = JSONValue(std::move(state));
    harness.actions.installState();
    harness.settle();
}

// Call this only while the audit page is the one shown, because the cast gives null for any other
// page. A test that shows the page a second time fetches the view again instead of keeping the
// earlier pointer.
AuditView* auditView(PageHarness& harness)
{
    auto* view = dynamic_cast<AuditView*>(harness.page());
    Q_ASSERT(view);
    return view;
}

// Lets the search texts built on the thread pool reach the page.
void finishIndex(AuditView* view)
{
    // Each turn waits for the pool and then runs the event loop, since a result finished on a
    // worker thread still has to be delivered to this one. The limit of 200 turns keeps a page
    // that never becomes current from hanging the run. The loop then just ends, and the caller's
    // next comparison has to notice.
    for (int turn = 0; turn < 200 && !view->isCurrent(); ++turn) {
        quorvel::app::testing::waitForPoolTasks();
        QCoreApplication::processEvents();
    }
}

// Reads the IDs from the model in row order, so the result shows both which events pass the
// filters and how they are ordered. The default limit lies above the longest list used here, 201
// events, and so means the whole list.
QStringList shownIDs(const AuditView* view, int limit = 1000)
{
    QStringList ids;
    const auto* model = view->table()->auditModel();
    for (int row = 0; row < model->rowCount() && row < limit; ++row) {
        ids.append(QString::fromStdString(model->eventAt(row)->id()));
    }
    return ids;
}

// Counts by method and parameters together. The live refresh has to ask for exactly 250 events to
// be counted, so a change of that limit in the page makes these counts drop to zero.
int auditCalls(const PageHarness& harness)
{
    return static_cast<int>(harness.actions.exchange().count(
        ActionHarness::expected(CoreMethod::auditRecent, R"({"limit": 250})")));
}

// Walks the header from left to right as the user sees it. A section's logical index stays the
// same when it is moved and doubles as the AuditColumn value, so the cast is valid only while the
// model's columns follow the order of that enum. Hidden sections are skipped.
QStringList visualColumnIDs(const AuditView* view)
{
    QStringList ids;
    const QHeaderView* header = view->table()->horizontalHeader();
    for (int visual = 0; visual < header->count(); ++visual) {
        const int logical = header->logicalIndex(visual);
        if (!header->isSectionHidden(logical)) {
            ids.append(QString::fromLatin1(
                operations::auditColumnSpec(static_cast<AuditColumn>(logical)).id));
        }
    }
    return ids;
}

} // namespace

// A test that needs a page builds its own PageHarness, so tests share no state and can run in any
// order. Because Q_OBJECT stands in a .cpp file, the moc output has to be included at the end. A
// slot whose name ends in _data feeds rows to the test of the same name and is not run as a test
// itself.
class AuditViewTest final : public QObject
{
    Q_OBJECT

private slots:
    void showsTheListNewestFirstWithItsColumns()
    {
        PageHarness harness;
        installAudit(harness, auditFixture(), auditJSON(20));
        harness.show(AppDestination::audit);
        AuditView* view = auditView(harness);
        QCOMPARE(view->windowTitle(), QStringLiteral("Audit Log"));
        QCOMPARE(view->subtitle(), QStringLiteral("20 events shown"));
        // The core delivers the list oldest first, so event-20 comes last in the JSON and yet has
        // to be in row 0.
        QCOMPARE(shownIDs(view, 3), (QStringList{"event-20", "event-19", "event-18"}));
        QCOMPARE(shownIDs(view).last(), QStringLiteral("event-1"));
        QCOMPARE(visualColumnIDs(view),
                 (QStringList{"time", "decision", "action", "scope", "resource", "interface",
                              "actor", "actingProfile", "targetProfile", "bytes"}));
        const QHeaderView* header = view->table()->horizontalHeader();
        // Section 1 is the decision column in the order checked above. Its width is fixed at 82
        // and cannot be dragged, while section 0, the time, can be resized by the user.
        QCOMPARE(header->sectionResizeMode(1), QHeaderView::Fixed);
        QCOMPARE(header->sectionSize(1), 82);
        QCOMPARE(header->sectionResizeMode(0), QHeaderView::Interactive);
        QVERIFY(header->sectionSize(0) >= 150);
        QCOMPARE(view->table()->selectionMode(), QAbstractItemView::NoSelection);
        // With sorting enabled, a click on a header would reorder the rows, and the newest-first
        // order that the other tests read rows by would no longer hold.
        QVERIFY(!view->table()->isSortingEnabled());
        QCOMPARE(view->table()->verticalHeader()->sectionResizeMode(0), QHeaderView::Fixed);

        // Four entries are the one for all profiles and then the three of the fixture. That puts
        // "default" at index 1 and "Writer" at index 2.
        QCOMPARE(view->profilePicker()->count(), 4);
        QCOMPARE(view->profilePicker()->itemText(0), QStringLiteral("All involved profiles"));
        QCOMPARE(view->profilePicker()->itemText(2), QStringLiteral("Writer"));
        QCOMPARE(view->decisionPicker()->itemText(2), QStringLiteral("Denied"));
        QCOMPARE(view->searchField()->placeholderText(),
                 QStringLiteral("Action, profile, resource"));
        QVERIFY(view->liveSwitch()->isOn());
    }

    // A path or a tool name an agent or a server chose shows what it holds in the cells and
    // their tooltips: the override that would make "report…exe" read as a PDF is an escape.
    void cellsAndTooltipsShowHiddenCharacters()
    {
        PageHarness harness;
        // U+202E makes the text after it run from right to left. Drawn as it stands, "report", the
        // override and "fdp.exe" would look like "reportexe.pdf". The event carries the character
        // in the actor, the operation, the reason and both paths, so each place a cell or a
        // tooltip takes its text from is put to the test.
        JSONValue::Array events{JSONValue(JSONValue::Object{
            {"event_id", "event-1"},
            {"timestamp", "2026-03-02T09:15:00Z"},
            {"actor", "mcp\u202Eclient"},
            {"interface", "mcp"},
            {"action", "tool_call"},
            {"operation_id", "mcp.tools.safe_\u202Eetirw_elif"},
            {"allowed_or_denied", "denied"},
            {"denial_reason", "Not granted:\nreport\u202Efdp.exe"},
            {"root_id", "notes"},
            {"requested_path", "report\u202Efdp.exe"},
            {"resolved_path", "/home/sam/notes/report\u202Efdp.exe"},
        })};
        installAudit(harness, auditFixture(), JSONValue(std::move(events)));
        harness.show(AppDestination::audit);
        const auto* model = auditView(harness)->table()->auditModel();
        // The visible form of the character: its code point between the brackets U+27E6 and
        // U+27E7. The same brackets are looked for below wherever a character has been escaped.
        const QString mark = QStringLiteral("\u27E6U+202E\u27E7");
        auto cell = [model](AuditColumn column, int role) {
            return model->index(0, static_cast<int>(column)).data(role).toString();
        };
        QCOMPARE(cell(AuditColumn::resource, Qt::DisplayRole),
                 QStringLiteral("report") + mark + QStringLiteral("fdp.exe"));
        // The name is flagged before the operation, where no cut of the path or of the cell
        // takes the flag.
        QVERIFY2(cell(AuditColumn::action, Qt::DisplayRole)
                     .startsWith(QStringLiteral("Check the name \u00b7 ")),
                 qPrintable(cell(AuditColumn::action, Qt::DisplayRole)));
        // The tooltip's line break between the operation and the reason is Quorvel's own; the
        // one inside the reason is the event's, shown as its escape.
        {
            QTextDocument tip;
            // The tooltip is rich text. Loading it into a document and reading the plain text back
            // gives what the user sees, with markup resolved and entities decoded, and its line
            // breaks come out as newlines that can be split on.
            tip.setHtml(cell(AuditColumn::action, Qt::ToolTipRole));
            const QStringList lines = tip.toPlainText().split(QChar(u'\n'));
            QVERIFY2(lines.size() >= 2 && lines.at(1).startsWith(QStringLiteral("Not granted:")) &&
                         lines.at(1).contains(QStringLiteral("\u27E6U+000A\u27E7report")),
                     qPrintable(tip.toPlainText()));
            // The counterpart of the check above: the break Quorvel puts before the reason must
            // not be escaped along with the event's own characters. Escaping the finished tooltip
            // instead of its parts would fail here.
            QVERIFY2(!tip.toPlainText().contains(QStringLiteral("\u27E6U+000A\u27E7Not")),
                     qPrintable(tip.toPlainText()));
        }
        QCOMPARE(cell(AuditColumn::actor, Qt::DisplayRole),
                 QStringLiteral("mcp") + mark + QStringLiteral("client"));
        QVERIFY(cell(AuditColumn::action, Qt::DisplayRole).contains(mark));
        for (AuditColumn column : {AuditColumn::decision, AuditColumn::action,
                                   AuditColumn::resource, AuditColumn::actor}) {
            QTextDocument tip;
            tip.setHtml(cell(column, Qt::ToolTipRole));
            QVERIFY2(tip.toPlainText().contains(mark), qPrintable(tip.toPlainText()));
            // Finding the escape is not enough, since a text could hold both the escape and the
            // raw character, and the raw one would still turn the rest of the line around.
            QVERIFY(!tip.toPlainText().contains(QChar(0x202E)));
        }
    }

    // A cut path keeps the mark of a character that turns its end around, at every width where
    // a cut that keeps it fits the column.
    void aCutPathKeepsItsEscapes()
    {
        PageHarness harness;
        JSONValue::Array events{JSONValue(JSONValue::Object{
            {"event_id", "event-1"},
            {"timestamp", "2026-03-02T09:15:00Z"},
            {"actor", "mcp-client"},
            {"interface", "mcp"},
            {"action", "tool_call"},
            {"operation_id", "filesystem.read_file"},
            {"allowed_or_denied", "allowed"},
            {"root_id", "notes"},
            {"requested_path", "/srv/customers/invoice_for_the_month_of_march\u202Efdp.exe"},
        })};
        installAudit(harness, auditFixture(), JSONValue(std::move(events)));
        harness.show(AppDestination::audit);
        const auto* model = auditView(harness)->table()->auditModel();
        const QFontMetrics metrics(auditView(harness)->table()->font());
        const QString whole =
            model->index(0, static_cast<int>(AuditColumn::resource)).data().toString();
        const QString mark = QStringLiteral("\u27E6U+202E\u27E7");
        QVERIFY(whole.contains(mark));
        int cuts = 0;
        for (int width = 40; width < metrics.horizontalAdvance(whole); width += 3) {
            // elidedName may return a text wider than asked for when it cannot keep what matters
            // in so little room. At such a width no cut could satisfy the test, so the width is
            // left out instead of being counted as a failure.
            if (metrics.horizontalAdvance(ui::elidedName(whole, metrics, width)) > width) {
                continue;
            }
            const QString shown = model->shownResource(0, metrics, width);
            if (shown != whole) {
                // Only widths where the text was really shortened count. Without the final check
                // on this number the test would also pass if every width were skipped or the full
                // path were shown each time.
                ++cuts;
                QVERIFY2(shown.contains(mark),
                         qPrintable(QString::number(width) + QStringLiteral(": ") + shown));
            }
        }
        QVERIFY(cuts > 0);
    }

    // The other cells keep the mark of a character that turns their text around, too; a text
    // without one is cut at its end as before.
    void aCutCellKeepsItsEscapes()
    {
        const QFontMetrics metrics(QApplication::font());
        const QString mark = QStringLiteral("\u27E6U+202E\u27E7");
        const QString marked =
            QStringLiteral("mcp-client-of-the-research-team") + mark + QStringLiteral("txt.exe");
        int cuts = 0;
        for (int width = 30; width < metrics.horizontalAdvance(marked); width += 3) {
            const QString shown = operations::AuditTableModel::shownText(marked, metrics, width);
            // The width limit holds at every width, even where the mark cannot be kept. A cell
            // never gets a text that overflows it, so the mark is demanded only under the next
            // condition, where a cut that keeps it is known to fit.
            QVERIFY2(metrics.horizontalAdvance(shown) <= width, qPrintable(shown));
            if (metrics.horizontalAdvance(ui::elidedName(marked, metrics, width)) <= width) {
                ++cuts;
                QVERIFY2(shown.contains(mark),
                         qPrintable(QString::number(width) + QStringLiteral(": ") + shown));
            }
        }
        QVERIFY(cuts > 0);
        const QString plain = QStringLiteral("Not granted to this profile for now");
        // Half the text's own width makes sure that a cut is needed whatever font the test runs
        // with. The result has to equal Qt's own cut at the right, so texts without a mark get no
        // special treatment.
        const int width = metrics.horizontalAdvance(plain) / 2;
        QCOMPARE(operations::AuditTableModel::shownText(plain, metrics, width),
                 metrics.elidedText(plain, Qt::ElideRight, width));
    }

    // A resource that passes for another shows so in its own cell, its tooltip and any cut of
    // it: the letters that read as others are escaped, whether the name mixes writing systems
    // or reads like a different resource of the rows around. Other resources show as they are.
    void aLookAlikeResourceIsMarkedInItsCell()
    {
        PageHarness harness;
        const QString escapedA = QStringLiteral("\u27E6U+0430\u27E7");
        // One path with what its row has to show. "shown" is the exact text of the resource cell,
        // and "passesForAnother" says whether the tooltip names a look-alike and the action cell
        // carries the flag. The two are independent: a plain Latin name is shown unchanged and is
        // still flagged when another row imitates it.
        struct Case
        {
            std::string path;
            QString shown;
            bool passesForAnother;
        };
        // The first four cases form two pairs. U+0430 is the Cyrillic letter that looks like a
        // Latin "a", so the second path mixes scripts within a word, while the fourth spells "pay"
        // wholly in Cyrillic letters and stands out only next to the third. The last case has a
        // letter outside ASCII that imitates nothing, and has to stay unmarked.
        const Case cases[] = {
            {"invoice-paypal.pdf", QStringLiteral("invoice-paypal.pdf"), true},
            {"invoice-p\u0430ypal.pdf",
             QStringLiteral("invoice-p") + escapedA + QStringLiteral("ypal.pdf"), true},
            {"pay.txt", QStringLiteral("pay.txt"), true},
            {"\u0440\u0430\u0443.txt",
             QStringLiteral("\u27E6U+0440\u27E7") + escapedA +
                 QStringLiteral("\u27E6U+0443\u27E7.txt"),
             true},
            {"Stra\u00DFe/plan.md", QStringLiteral("Stra\u00DFe/plan.md"), false},
        };
        JSONValue::Array events;
        int number = 0;
        for (const Case& sample : cases) {
            const std::string& path = sample.path;
            events.push_back(JSONValue(JSONValue::Object{
                {"event_id", "event-" + std::to_string(++number)},
                {"timestamp", "2026-03-02T09:15:00Z"},
                {"actor", "mcp-client"},
                {"interface", "mcp"},
                {"action", "tool_call"},
                {"operation_id", "filesystem.read_file"},
                {"allowed_or_denied", "allowed"},
                {"access_profile_id", "writer"},
                {"root_id", "notes"},
                {"requested_path", path},
                {"resolved_path", "/home/owner/notes/" + path},
            }));
        }
        installAudit(harness, auditFixture(), JSONValue(std::move(events)));
        harness.show(AppDestination::audit);
        const auto* model = auditView(harness)->table()->auditModel();
        QCOMPARE(model->rowCount(), static_cast<int>(std::size(cases)));
        const QFontMetrics metrics(auditView(harness)->table()->font());
        // The rows run against the order of the cases. Of the five cases, row 0 takes index 5 - 1
        // - 0 = 4, the path with the sharp s, and row 4 takes index 0.
        for (int row = 0; row < model->rowCount(); ++row) {
            // Newest first: the last case is the first row.
            const Case& sample = cases[std::size(cases) - 1 - static_cast<std::size_t>(row)];
            const QModelIndex cell = model->index(row, static_cast<int>(AuditColumn::resource));
            QCOMPARE(cell.data().toString(), sample.shown);
            // Taken from the expected text, so it is true only for the two Cyrillic names. Their
            // Latin twins get a tooltip that says "looks like" but holds no escape, because their
            // own letters are what they seem.
            const bool marked = sample.shown.contains(QChar(0x27E6));
            const QString tip = cell.data(Qt::ToolTipRole).toString();
            QCOMPARE(tip.contains(escapedA), marked);
            QCOMPARE(tip.contains(QStringLiteral("looks like")), sample.passesForAnother);
            if (marked) {
                // However narrow the column, a cut keeps the marks: it shows where the name
                // differs.
                // A cut that keeps every escape fits from about the width of two of them on.
                const int escape = metrics.horizontalAdvance(escapedA);
                // The widths follow the font's own measure of one escape, from two escapes up to
                // just under six in steps of half an escape. With an escape 60 pixels wide that
                // means 120, 150, 180 and so on up to 330. Fixed pixel values would test different
                // cuts with each font.
                for (int width = 2 * escape; width < 6 * escape; width += escape / 2) {
                    const QString shown = model->shownResource(row, metrics, width);
                    QVERIFY2(shown.contains(QChar(0x27E6)), qPrintable(shown));
                }
            }
            // The Action cell's flag stays, on both names of a pair that read alike.
            const QString action =
                model->index(row, static_cast<int>(AuditColumn::action)).data().toString();
            QCOMPARE(action.startsWith(QStringLiteral("Check the name")), sample.passesForAnother);
        }
    }

    // Long paths that differ only in a folder in their middle are cut where they read apart:
    // a cut of one row never hides the only place where it differs from the rows around it.
    void longPathsAreCutApartFromTheRowsAround()
    {
        PageHarness harness;
        // The shared beginning and the shared end are both long, so a cut that keeps only the two
        // ends of the path drops the one folder in which the paths differ.
        const std::string start = "/srv/customers/archive/2026/contracts/";
        const std::string end = "/quarterly/signed/final/version-two/review-2026.pdf";
        JSONValue::Array events;
        for (const char* folder : {"one", "two"}) {
            events.push_back(JSONValue(JSONValue::Object{
                {"event_id", std::string("event-") + folder},
                {"timestamp", "2026-03-02T09:15:00Z"},
                {"actor", "mcp-client"},
                {"interface", "mcp"},
                {"action", "tool_call"},
                {"operation_id", "filesystem.read_file"},
                {"allowed_or_denied", "allowed"},
                {"root_id", "notes"},
                {"requested_path", start + folder + end},
                {"resolved_path", start + folder + end},
            }));
        }
        installAudit(harness, auditFixture(), JSONValue(std::move(events)));
        harness.show(AppDestination::audit);
        const auto* model = auditView(harness)->table()->auditModel();
        const QFontMetrics metrics(auditView(harness)->table()->font());
        const auto path = [model](int row) {
            return model->index(row, static_cast<int>(AuditColumn::resource)).data().toString();
        };
        // The event added last is row 0, so the first path is the one through the folder "two" and
        // the second is the one through "one".
        const QString first = path(0);
        const QString second = path(1);
        int widthsWhereAPlainCutReadsAlike = 0;
        for (int width = 60; width < metrics.horizontalAdvance(first); width += 7) {
            // Where a cut keeping the difference fits the column, the two read apart.
            const bool fits =
                metrics.horizontalAdvance(ui::elidedName(first, metrics, width, {second})) <=
                    width &&
                metrics.horizontalAdvance(ui::elidedName(second, metrics, width, {first})) <= width;
            if (!fits) {
                continue;
            }
            const QString one = model->shownResource(0, metrics, width);
            const QString two = model->shownResource(1, metrics, width);
            QVERIFY2(one != two, qPrintable(QString::number(width) + QStringLiteral(": ") + one));
            QVERIFY2(metrics.horizontalAdvance(one) <= width, qPrintable(one));
            // Without the list of neighbours the two cuts can come out identical. Counting such
            // widths shows that the loop met the hard case, and did not just pass at widths where
            // any cut would have kept the folder.
            if (ui::elidedName(first, metrics, width) == ui::elidedName(second, metrics, width)) {
                ++widthsWhereAPlainCutReadsAlike;
            }
        }
        // The widths tried include ones where a cut that ignores the rows around reads alike.
        QVERIFY(widthsWhereAPlainCutReadsAlike > 0);
    }

    void filtersNarrowTheRows()
    {
        PageHarness harness;
        installAudit(harness, auditFixture(), auditJSON(12));
        harness.show(AppDestination::audit);
        AuditView* view = auditView(harness);

        harness.pick(view->profilePicker(), QStringLiteral("Reader"));
        QCOMPARE(shownIDs(view), (QStringList{"event-12", "event-9", "event-6", "event-3"}));
        // The filters combine, and every event of the reader is denied, so Reader together with
        // Allowed leaves nothing. Both pickers are then put back, so that the searches below start
        // from all twelve rows.
        harness.pick(view->decisionPicker(), QStringLiteral("Allowed"));
        QCOMPARE(view->subtitle(), QStringLiteral("0 events shown"));
        harness.pick(view->profilePicker(), QStringLiteral("All involved profiles"));
        harness.pick(view->decisionPicker(), QStringLiteral("All decisions"));

        // The path holds "Straße". Lowercasing both sides would compare "strasse" with "straße"
        // and find nothing, so the match needs case folding that turns the sharp s into "ss".
        harness.type(view->searchField(), QStringLiteral("STRASSE"));
        finishIndex(view);
        QCOMPARE(shownIDs(view), QStringList{"event-5"});
        QCOMPARE(view->subtitle(), QStringLiteral("1 event shown"));

        // The JSON says only "desktop", so a match for "desktop app" shows that the search covers
        // the wording the page uses for the interface and not just the raw value. Events 4, 8 and
        // 12 carry it.
        harness.type(view->searchField(), QStringLiteral("desktop app"));
        finishIndex(view);
        QCOMPARE(shownIDs(view), (QStringList{"event-12", "event-8", "event-4"}));

        // A search of nothing but spaces counts as no search. It needs no search texts either, so
        // the result is checked without waiting for the pool.
        harness.type(view->searchField(), QStringLiteral("   "));
        QCOMPARE(view->subtitle(), QStringLiteral("12 events shown"));
    }

    void vanishedProfileResetsThePicker()
    {
        PageHarness harness;
        installAudit(harness, auditFixture(), auditJSON(6));
        harness.show(AppDestination::audit);
        AuditView* view = auditView(harness);
        harness.pick(view->profilePicker(), QStringLiteral("Reader"));
        QCOMPARE(view->subtitle(), QStringLiteral("2 events shown"));

        // A renamed profile keeps the choice.
        StateFixture renamed = auditFixture();
        renamed.profiles[2].name = "Reviewer";
        installAudit(harness, renamed, auditJSON(6));
        // The filter holds the profile's ID and not its name. That is why the choice survives the
        // rename, and only the text of the picker's entry changes.
        QCOMPARE(view->filters().profileID, QStringLiteral("reader"));
        QCOMPARE(view->profilePicker()->currentText(), QStringLiteral("Reviewer"));

        // Events 3 and 6 still name the reader, but the state no longer has it. A filter left on
        // it would narrow the list by a profile the picker cannot show, so the choice falls back
        // to all and the six events return.
        installAudit(harness, auditFixture(false), auditJSON(6));
        QCOMPARE(view->filters().profileID, QStringLiteral("all"));
        QCOMPARE(view->profilePicker()->currentIndex(), 0);
        QCOMPARE(view->profilePicker()->count(), 3);
        QCOMPARE(view->subtitle(), QStringLiteral("6 events shown"));
    }

    void liveRefreshEveryFourSecondsAfterEachCall()
    {
        PageHarness harness;
        installAudit(harness, auditFixture(), auditJSON(2));
        // The scripted answers are used up in order, one for each call. Each list is one event
        // longer than the last, so the top row tells which answer the page is showing.
        harness.actions.script(CoreMethod::auditRecent, {auditJSON(3), auditJSON(4)});
        harness.show(AppDestination::audit);
        AuditView* view = auditView(harness);
        auto& clock = *harness.actions.clock;

        // Stopping one millisecond short and then adding it pins the wait to exactly 4000 ms. The
        // count of 0 also shows that opening the page makes no call of its own: the first rows
        // come from the installed state.
        clock.advance(3999ms);
        QCOMPARE(auditCalls(harness), 0);
        clock.advance(1ms);
        QCOMPARE(auditCalls(harness), 1);
        QCOMPARE(view->subtitle(), QStringLiteral("3 events shown"));
        QCOMPARE(shownIDs(view, 1), QStringList{"event-3"});

        clock.advance(3999ms);
        QCOMPARE(auditCalls(harness), 1);
        clock.advance(1ms);
        QCOMPARE(auditCalls(harness), 2);
        QCOMPARE(shownIDs(view, 1), QStringList{"event-4"});
    }

    // An empty list must not pass for a log without events: the core's word that it cannot read
    // the log is shown until a reading succeeds, and the rows read before stay. A call that never
    // reached the core says nothing of the log.
    void sayWhyTheLogCannotBeRead()
    {
        using quorvel::core_client::CoreError;
        using Reply = ActionHarness::Reply;
        const std::string unreadable =
            "The audit log audit.jsonl is a folder, so the core cannot show the events it holds.";
        PageHarness harness;
        installAudit(harness, auditFixture(), auditJSON(2));
        // Three readings in a row: the core reports that it cannot read the log, then the
        // connection breaks, then a list arrives. The order is the point of the test, since the
        // middle failure has to leave the message of the first one standing.
        harness.actions.script(CoreMethod::auditRecent,
                               {Reply(CoreError{"core_state_unreadable", unreadable, {}}),
                                Reply(CoreError::brokerClosed()), Reply(auditJSON(3))});
        harness.show(AppDestination::audit);
        AuditView* view = auditView(harness);
        auto& clock = *harness.actions.clock;
        QVERIFY(view->problemLabel()->isHidden());

        clock.advance(4000ms);
        QCOMPARE(auditCalls(harness), 1);
        // isVisible needs the label and all its parents to be shown, so it proves that the user
        // can see the message. isHidden, used for the opposite case, looks only at the label's own
        // state.
        QVERIFY(view->problemLabel()->isVisible());
        QCOMPARE(view->problemLabel()->text(),
                 QString::fromStdString("core_state_unreadable: " + unreadable));
        QCOMPARE(shownIDs(view), (QStringList{"event-2", "event-1"}));

        clock.advance(4000ms);
        QCOMPARE(auditCalls(harness), 2);
        QVERIFY2(view->problemLabel()->isVisible(), "a broken connection is no news of the log");

        clock.advance(4000ms);
        QCOMPARE(auditCalls(harness), 3);
        QVERIFY(view->problemLabel()->isHidden());
        QCOMPARE(shownIDs(view, 1), QStringList{"event-3"});

        // The search of the whole log learns it the same way.
        harness.actions.script(CoreMethod::auditRecent,
                               {Reply(CoreError{"core_state_unreadable", unreadable, {}})});
        // The whole-log search reaches the core through the same method as the live refresh, which
        // is why the script above answers it. The label was hidden by the successful reading just
        // before, so its return can come only from this search.
        harness.actions.run(harness.actions.model->searchAudit(AuditSearchQuery{"read", {}, {}}));
        QVERIFY(view->problemLabel()->isVisible());
    }

    // A new list that continues the one shown (the log grew at its end, its oldest events fell
    // off the list) changes only the rows of what changed, with or without a search, and the
    // rows are those a list shown anew would have; a list that does not continue it is shown
    // anew.
    void aGrowingListChangesOnlyItsNewRows_data()
    {
        QTest::addColumn<QString>("search");
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("continues");
        // The list on screen is always 1 to 12, and first and count describe the one that follows
        // it. For example, 2 and 12 give events 2 to 13: event 1 has fallen off and 13 is new.
        QTest::newRow("one more") << QString() << 1 << 13 << true;
        QTest::newRow("one more, the oldest gone") << QString() << 2 << 12 << true;
        // Events 4 to 15 follow. The search matched 1, 10, 11 and 12 before and matches 10 to 15
        // after, so a shown row goes away at the old end while three arrive at the new one.
        QTest::newRow("three more, three gone, searched")
            << QStringLiteral("file-1") << 4 << 12 << true;
        QTest::newRow("one more the search does not find")
            << QStringLiteral("plan") << 2 << 12 << true;
        QTest::newRow("another list") << QString() << 40 << 12 << false;
        // This list does continue the one shown, but with 188 new events. That many are not worked
        // in row by row, so the model is expected to reset as it does for an unrelated list.
        QTest::newRow("too many more") << QString() << 1 << 200 << false;
    }

    void aGrowingListChangesOnlyItsNewRows()
    {
        QFETCH(QString, search);
        QFETCH(int, first);
        QFETCH(int, count);
        QFETCH(bool, continues);
        PageHarness harness;
        installAudit(harness, auditFixture(), auditJSON(12));
        harness.show(AppDestination::audit);
        AuditView* view = auditView(harness);
        if (!search.isEmpty()) {
            harness.type(view->searchField(), search);
            // Past the pause after which the whole log is searched.
            QTest::qWait(250);
            // The whole-log search has to be finished before the refresh is scripted below. Both
            // use the same core method, so a search still on its way could take the list meant for
            // the refresh.
            harness.settle();
        }
        // The search texts of the list shown are there, as a moment after any list arrives.
        for (int turn = 0; turn < 20; ++turn) {
            // A fixed number of turns instead of finishIndex, which stops as soon as the page
            // calls itself current and so may not run a single turn.
            quorvel::app::testing::waitForPoolTasks();
            QCoreApplication::processEvents();
        }
        QVERIFY(view->isCurrent());
        harness.actions.script(CoreMethod::auditRecent, {auditJSON(count, first)});
        const auto* model = view->table()->auditModel();
        int resets = 0;
        int inserted = 0;
        // The counters are connected only now, after the first list and the search have settled,
        // so they see nothing but the changes made by the refresh.
        connect(model, &QAbstractItemModel::modelReset, this, [&] { ++resets; });
        connect(model, &QAbstractItemModel::rowsInserted, this,
                [&](const QModelIndex&, int from, int to) { inserted += to - from + 1; });

        harness.actions.run(harness.actions.model->refreshAuditEvents());
        finishIndex(view);
        QVERIFY(view->isCurrent());
        if (continues) {
            QCOMPARE(resets, 0);
        } else {
            QVERIFY(resets > 0);
        }
        // The rows are what filtering the new list anew finds.
        const AuditEventList events = harness.actions.model->auditEvents();
        QCOMPARE(static_cast<int>(events->size()), count);
        const operations::AuditFilters filters = view->filters();
        QStringList expected;
        // An independent answer to compare with: the complete new list is filtered from scratch
        // with the page's own filters. The function returns positions in the list, which are
        // turned into IDs here. Rows that were updated in place have to match it exactly, in order
        // as well.
        for (int position : operations::filterAuditEvents(
                 *events, filters, harness.actions.model->state().get(), false)) {
            expected.append(
                QString::fromStdString((*events)[static_cast<std::size_t>(position)].id()));
        }
        QCOMPARE(shownIDs(view), expected);
        QCOMPARE(view->subtitle(),
                 operations::auditSubtitle(static_cast<std::size_t>(expected.size())));
        if (continues) {
            // count + first - 1 is the number of the newest event, and 12 of them were known
            // already. For first 4 and count 12 that allows 15 - 12 = 3 insertions. It is an upper
            // limit, because a search can hide the new events, as in the row that looks for
            // "plan".
            QVERIFY(inserted <= count + first - 1 - 12);
        }
    }

    void nextWaitStartsWhenTheRefreshReturns()
    {
        PageHarness harness;
        installAudit(harness, auditFixture(), auditJSON(2));
        // A held call stays unanswered until answerHeld, so the test decides how long the refresh
        // takes. heldCount is then the number of calls that are out at the moment.
        harness.actions.hold(CoreMethod::auditRecent);
        harness.show(AppDestination::audit);
        auto& clock = *harness.actions.clock;
        auto& client = harness.actions.client();

        clock.advance(4000ms);
        QCOMPARE(client.heldCount(), std::size_t(1));
        // Nothing more while the call is out, however long it takes.
        clock.advance(20000ms);
        QCOMPARE(client.heldCount(), std::size_t(1));
        client.answerHeld(0, auditJSON(3));
        harness.settle();
        // The wait is counted from the answer and not from the start of the call. The 20 seconds
        // the call was out earn no refresh to catch up with, and calls can never overlap.
        clock.advance(3999ms);
        QCOMPARE(client.heldCount(), std::size_t(0));
        clock.advance(1ms);
        QCOMPARE(client.heldCount(), std::size_t(1));
    }

    void liveOffStopsAtOnceEvenMidWait()
    {
        PageHarness harness;
        installAudit(harness, auditFixture(), auditJSON(2));
        harness.show(AppDestination::audit);
        AuditView* view = auditView(harness);
        auto& clock = *harness.actions.clock;

        // Switched off halfway through a wait, the loop has to end right there. The 60 seconds
        // that follow would hold fifteen waits, so even one surviving timer would show up as a
        // call.
        clock.advance(2000ms);
        harness.flip(view->liveSwitch());
        QVERIFY(!view->liveSwitch()->isOn());
        QVERIFY(!view->isLiveLoopRunning());
        clock.advance(60000ms);
        QCOMPARE(auditCalls(harness), 0);

        // On again: a fresh 4 s before the first call.
        harness.flip(view->liveSwitch());
        QVERIFY(view->liveSwitch()->isOn());
        // The two seconds waited before the switch went off are not credited. A loop that resumed
        // its old wait would already have called after 2000 ms.
        clock.advance(3999ms);
        QCOMPARE(auditCalls(harness), 0);
        clock.advance(1ms);
        QCOMPARE(auditCalls(harness), 1);
    }

    void leavingThePageStopsTheLoop()
    {
        PageHarness harness;
        installAudit(harness, auditFixture(), auditJSON(2));
        harness.show(AppDestination::audit);
        auto& clock = *harness.actions.clock;
        clock.advance(1000ms);
        // Hiding the page is enough to stop the loop, with the switch still on. The same widget is
        // shown again below, and it starts over with a full wait instead of the 3 seconds that
        // were left.
        harness.page()->hide();
        clock.advance(60000ms);
        QCOMPARE(auditCalls(harness), 0);
        // Shown again: 4 s from now.
        harness.page()->show();
        clock.advance(3999ms);
        QCOMPARE(auditCalls(harness), 0);
        clock.advance(1ms);
        QCOMPARE(auditCalls(harness), 1);
    }

    void pageGoneDuringAHeldRefresh()
    {
        PageHarness harness;
        installAudit(harness, auditFixture(), auditJSON(2));
        harness.actions.hold(CoreMethod::auditRecent);
        harness.show(AppDestination::audit);
        auto& clock = *harness.actions.clock;
        auto& client = harness.actions.client();
        clock.advance(4000ms);
        QCOMPARE(client.heldCount(), std::size_t(1));
        // Marks how many sleeps the clock has recorded so far, so that the loop at the end looks
        // only at those begun after the page was left.
        const std::size_t sleepsBefore = clock.sleeps().size();

        // Leaves the audit page while its call is still out. The answer then arrives with nobody
        // on the page to receive it. The refresh belongs to the model, which still has to store
        // the three events.
        harness.show(AppDestination::inbox);
        client.answerHeld(0, auditJSON(3));
        harness.settle();
        clock.advance(60000ms);
        QCOMPARE(client.heldCount(), std::size_t(0));
        // The model took the list; the loop ended without another wait.
        QCOMPARE(harness.model().auditEvents()->size(), std::size_t(3));
        std::size_t auditSleeps = 0;
        for (std::size_t index = sleepsBefore; index < clock.sleeps().size(); ++index) {
            // Sleeps are told apart by their length, since other parts may use the same clock.
            // 4000 ms is the wait of the live loop, so one such entry would mean that the loop
            // outlived its page.
            auditSleeps += clock.sleeps()[index].duration == 4000ms ? 1 : 0;
        }
        QCOMPARE(auditSleeps, std::size_t(0));
    }

    void refreshKeepsTheScrollPositionAndLayout()
    {
        PageHarness harness;
        installAudit(harness, auditFixture(), auditJSON(200));
        harness.actions.script(CoreMethod::auditRecent, {auditJSON(201)});
        harness.show(AppDestination::audit, QSize(900, 500));
        AuditView* view = auditView(harness);
        view->table()->setColumnShown(AuditColumn::actor, false);
        QScrollBar* bar = view->table()->verticalScrollBar();
        // Makes sure that 300 is a reachable position. A scroll bar clamps what it is given to its
        // maximum, and with a shorter list the comparison at the end would test the clamped value.
        QVERIFY(bar->maximum() > 300);
        bar->setValue(300);

        harness.actions.clock->advance(4000ms);
        // The new event is inserted above everything else, which is the case where a list that is
        // simply reset would lose its position. Both the scroll value and the hidden column have
        // to survive it.
        QCOMPARE(shownIDs(view, 1), QStringList{"event-201"});
        QCOMPARE(bar->value(), 300);
        QVERIFY(!visualColumnIDs(view).contains(QStringLiteral("actor")));
    }

    // A list with more new events than are indexed where they arrive.
    void searchKeepsItsRowsUntilTheNewTextsAreBuilt()
    {
        PageHarness harness;
        installAudit(harness, auditFixture(), auditJSON(6));
        harness.actions.script(CoreMethod::auditRecent, {auditJSON(100)});
        harness.show(AppDestination::audit);
        AuditView* view = auditView(harness);
        harness.type(view->searchField(), QStringLiteral("Reader"));
        finishIndex(view);
        QCOMPARE(shownIDs(view), (QStringList{"event-6", "event-3"}));

        QStringList seenOnArrival;
        bool currentOnArrival = true;
        // Looks at the page from inside the signal, before the event loop can deliver anything
        // from the pool. Qt calls slots in the order they were connected, so this one runs after
        // those connected when the page was built.
        QObject::connect(&harness.model(), &AppModel::auditEventsChanged, view, [&] {
            seenOnArrival = shownIDs(view);
            currentOnArrival = view->isCurrent();
        });
        harness.actions.run(harness.model().refreshAuditEvents());
        QVERIFY(!seenOnArrival.isEmpty());
        // The rows on arrival are still the matches among the old six events, because the new
        // search texts are not built yet. An empty or unfiltered list in between would flicker,
        // and isCurrent is false for as long as the old rows stand in.
        QCOMPARE(seenOnArrival, (QStringList{"event-6", "event-3"}));
        QVERIFY(!currentOnArrival);
        finishIndex(view);
        // Event 100 is not a multiple of 3 and so not the reader's. The newest match is therefore
        // 99, followed by 96 and 93.
        QCOMPARE(shownIDs(view, 3), (QStringList{"event-99", "event-96", "event-93"}));
    }

    void renamesReachAShownSearch()
    {
        PageHarness harness;
        installAudit(harness, auditFixture(), auditJSON(6));
        harness.show(AppDestination::audit);
        AuditView* view = auditView(harness);
        harness.type(view->searchField(), QStringLiteral("Revi"));
        finishIndex(view);
        QCOMPARE(view->subtitle(), QStringLiteral("0 events shown"));

        // The names come from the state: a rename finds rows no narrower search had.
        StateFixture renamed = auditFixture();
        // The events are unchanged and only the name differs, so the search texts have to be built
        // again when the state changes, not just when the list does.
        renamed.profiles[2].name = "Reviewer";
        installAudit(harness, renamed, auditJSON(6));
        finishIndex(view);
        QCOMPARE(shownIDs(view), (QStringList{"event-6", "event-3"}));
        // Typing on narrows a search, and the narrower one may start from the rows already found.
        // Those rows have to include the ones the rename brought in: "Revie" still finds both, and
        // "Reviex" finds none.
        QTest::keyClick(view->searchField(), 'e');
        QCOMPARE(shownIDs(view), (QStringList{"event-6", "event-3"}));
        QTest::keyClick(view->searchField(), 'x');
        QCOMPARE(shownIDs(view), QStringList{});
    }

    void columnLayoutIsStoredByColumnID()
    {
        PageHarness harness;
        installAudit(harness, auditFixture(), auditJSON(3));
        harness.show(AppDestination::audit);
        AuditView* view = auditView(harness);
        auto* table = view->table();
        QHeaderView* header = table->horizontalHeader();

        QVERIFY(table->setColumnShown(AuditColumn::interface, false));
        // moveSection takes visual positions, so the column's logical index is translated first.
        // Bytes moves from the last place to the first.
        header->moveSection(header->visualIndex(static_cast<int>(AuditColumn::bytes)), 0);
        header->resizeSection(static_cast<int>(AuditColumn::action), 260);
        // Held at the minimum.
        header->resizeSection(static_cast<int>(AuditColumn::scope), 30);
        QCOMPARE(header->sectionSize(static_cast<int>(AuditColumn::scope)), 110);
        table->saveColumnLayout();

        const boost::json::value* stored =
            harness.actions.platform->userDefaults().value(auditColumnLayoutKey);
        QVERIFY(stored);
        // All ten columns stay in the order, the hidden one included, so that it returns to its
        // place when shown again. Only the widths that were changed are stored, and the scope's is
        // the 110 it was held at, not the 30 asked for.
        QCOMPARE(QString::fromStdString(boost::json::serialize(*stored)),
                 QStringLiteral(R"({"order":["bytes","time","decision","action","scope",)"
                                R"("resource","interface","actor","actingProfile",)"
                                R"("targetProfile"],"hidden":["interface"],)"
                                R"("widths":{"action":260,"scope":110}})"));

        // A new page reads it back.
        harness.show(AppDestination::audit);
        AuditView* again = auditView(harness);
        QCOMPARE(visualColumnIDs(again),
                 (QStringList{"bytes", "time", "decision", "action", "scope", "resource", "actor",
                              "actingProfile", "targetProfile"}));
        QCOMPARE(
            again->table()->horizontalHeader()->sectionSize(static_cast<int>(AuditColumn::action)),
            260);

        // Anything else stored gives the default layout.
        (void)harness.actions.platform->userDefaults().setValue(auditColumnLayoutKey,
                                                                boost::json::parse("[1]"));
        harness.show(AppDestination::audit);
        QCOMPARE(auditView(harness)->table()->columnLayout(), AuditColumnLayout::defaults());
    }

    // In a narrow window an event is a block with a line for each shown column, in the
    // layout's order: nothing is left to a sideways scroll. A wider window gets the columns
    // back, and the stored layout is the same throughout.
    void aNarrowTableStacksEachEventsColumns()
    {
        PageHarness harness;
        installAudit(harness, auditFixture(), auditJSON(3));
        harness.show(AppDestination::audit, QSize(600, 800));
        AuditView* view = auditView(harness);
        auto* table = view->table();
        QVERIFY(table->width() <= 600);
        QVERIFY(table->isStacked());
        QVERIFY(!table->horizontalHeader()->isVisible());
        QCOMPARE(table->horizontalScrollBar()->maximum(), 0);
        // One section spans the viewport; each row is tall enough for a line per column.
        QCOMPARE(visualColumnIDs(view), QStringList{"time"});
        QCOMPARE(table->columnWidth(0), table->viewport()->width());
        // Ten columns make ten lines, so the row has to be at least ten times the height of the
        // font. Less would cut off the last lines of the block.
        QVERIFY(table->rowHeight(0) >=
                operations::auditColumnCount * table->fontMetrics().height());
        // Grabbing the widget draws it into an image, which runs the painting of the stacked rows.
        // The other checks look only at sizes and flags.
        QVERIFY(!table->grab().isNull());

        // A column hidden while narrow is one line fewer, and kept in the layout.
        const int ten = table->rowHeight(0);
        QVERIFY(table->setColumnShown(AuditColumn::bytes, false));
        QVERIFY(table->rowHeight(0) < ten);
        QVERIFY(table->setColumnShown(AuditColumn::bytes, true));
        QCOMPARE(table->rowHeight(0), ten);
        // Stacking hides nine sections of the header, but that is a way of drawing and not the
        // user's choice. It must not leak into the layout, or the wide table would come back with
        // a single column.
        QCOMPARE(table->columnLayout(), AuditColumnLayout::defaults());

        harness.show(AppDestination::audit, QSize(1000, 800));
        // Showing the page again makes a new view, so the table is fetched anew. From here to the
        // end the test keeps this one and resizes the window around it.
        table = auditView(harness)->table();
        QVERIFY(!table->isStacked());
        QVERIFY(table->horizontalHeader()->isVisible());
        QCOMPARE(visualColumnIDs(auditView(harness)),
                 (QStringList{"time", "decision", "action", "scope", "resource", "interface",
                              "actor", "actingProfile", "targetProfile", "bytes"}));
        QCOMPARE(table->columnLayout(), AuditColumnLayout::defaults());

        // The same table narrowed and widened again.
        harness.window()->resize(600, 800);
        harness.settle();
        QVERIFY(table->isStacked());
        harness.window()->resize(1000, 800);
        harness.settle();
        QVERIFY(!table->isStacked());
        // While stacked, the first section was stretched across the viewport. Back in columns, the
        // decision column has its fixed 82 again, so the section sizes are restored along with the
        // visibility.
        QCOMPARE(table->horizontalHeader()->sectionSize(static_cast<int>(AuditColumn::decision)),
                 82);
        QCOMPARE(visualColumnIDs(auditView(harness)).size(), operations::auditColumnCount);
    }

    void theLastVisibleColumnStays()
    {
        PageHarness harness;
        installAudit(harness, auditFixture(), auditJSON(3));
        harness.show(AppDestination::audit);
        auto* table = auditView(harness)->table();
        // Hides nine of the ten columns one after another, each of which is still allowed because
        // the resource stays visible. Only the attempt on the tenth is refused, and setColumnShown
        // reports that by returning false.
        for (AuditColumn column : operations::auditColumns) {
            if (column != AuditColumn::resource) {
                QVERIFY(table->setColumnShown(column, false));
            }
        }
        QVERIFY(!table->setColumnShown(AuditColumn::resource, false));
        QVERIFY(
            !table->horizontalHeader()->isSectionHidden(static_cast<int>(AuditColumn::resource)));

        // The menu is made without a parent, so nothing in Qt would delete it and the pointer here
        // takes ownership. It has one entry for each column, hidden ones included, and each is
        // found by the column's ID as its object name.
        std::unique_ptr<QMenu> menu(table->makeColumnMenu(nullptr));
        QCOMPARE(menu->actions().size(), 10);
        QAction* resource = menu->findChild<QAction*>(QStringLiteral("resource"));
        QVERIFY(resource->isChecked());
        // The entry of the last visible column is ticked but disabled, so the menu cannot ask for
        // what the table would refuse. Triggering a hidden column's entry, as done with the time
        // below, brings that column back.
        QVERIFY(!resource->isEnabled());
        QAction* time = menu->findChild<QAction*>(QStringLiteral("time"));
        QVERIFY(!time->isChecked());
        time->trigger();
        QVERIFY(!table->horizontalHeader()->isSectionHidden(static_cast<int>(AuditColumn::time)));
    }
};

QUORVEL_QTEST_SUITE(AuditViewTest)

#include "test_audit_view.moc"
