/*
 * Drives the Inbox page through a harness and checks what the owner sees and which requests go
 * out. Test data is JSON text built by small helpers, put into the fixture's state and installed
 * in the model; the page then builds or updates its cards, which the tests look up by id, click
 * and measure. A test usually shows the page, installs a state, settles the harness and only then
 * reads widgets or the recorded exchange, because part of the work finishes on pool threads or in
 * the event loop. Tests that change process-wide things, such as the decision timing or the folder
 * listing pool, put them back through scope guards.
 */
#include "app/operations/ApprovalPayloadView.h"
#include "app/operations/CardElements.h"
#include "app/operations/FolderNames.h"
#include "app/operations/InboxCards.h"
#include "app/operations/InboxView.h"
#include "app/operations/PayloadTree.h"
#include "app/ui/OutsideText.h"

#include "app/model/AppModel.h"
#include "app/model/tests/support/CoreSentences.h"
#include "app/model/tests/support/StateFixture.h"
#include "app/tests/support/PoolTasks.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/DashboardSection.h"
#include "app/ui/DecisionGuard.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/KeyedCardList.h"
#include "app/ui/SegmentedPicker.h"
#include "app/ui/StatusPill.h"
#include "app/ui/Tasks.h"
#include "app/ui/tests/support/PageHarness.h"
#include "core_client/CoreMethod.h"
#include "core_client/JSONValue.h"

#include <boost/json.hpp>

#include <QComboBox>
#include <QDir>
#include <QExposeEvent>
#include <QFile>
#include <QFontDatabase>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

#include <chrono>

#include <unistd.h>

using namespace quorvel::app;
using quorvel::app::operations::ApprovalCard;
using quorvel::app::operations::ApprovalPayloadView;
using quorvel::app::operations::InboxView;
using quorvel::app::operations::MetadataPill;
using quorvel::app::operations::PayloadTreeModel;
using quorvel::app::operations::StatusUpdateCard;
using quorvel::app::testing::ActionHarness;
using quorvel::app::testing::StateFixture;
using quorvel::app::ui::testing::PageHarness;
using quorvel::core_client::CoreMethod;
using quorvel::core_client::JSONValue;

namespace {

const char* const stamp = "2026-01-01T00:00:00Z";

// Builds the record by joining strings, with no escaping, so the arguments must already be valid
// inside JSON. The id is reused in the summary and the fingerprint: "a1" gives "Write a1" and
// "fp-a1", which several tests look for. `extra` holds raw members added at the end. Passing it
// replaces the default "input", so a caller that wants both a payload and more members has to
// write "input" itself; an empty string gives a request with no payload at all.
std::string approvalJSON(const std::string& id, const std::string& status,
                         const std::string& profile = "default",
                         const std::string& extra = R"("input": {"title": "Bug", "n": [1, 2]})")
{
    return R"({"id": ")" + id + R"(", "status": ")" + status +
           R"(", "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z",
              "expires_at": "2026-01-02T00:00:00Z", "access_profile_id": ")" +
           profile + R"(", "actor": "agent", "original_interface": "mcp",
              "target_type": "connector", "tool_name": "write", "operation_id": "issue.create",
              "summary": "Write )" +
           id + R"(", "input_fingerprint": "fp-)" + id + R"(")" + (extra.empty() ? "" : ", ") +
           extra + "}";
}

// The id also ends up in the short id, the title and the body, so "u1" gives "S-u1" and "Update
// u1", and a very long id is how a test gets a very long headline. `read` is expressed by the
// presence of "read_at" and "read_by_actor": an unread update has neither member. `extra` is
// appended as raw JSON, after a comma that is added only when it is not empty.
std::string updateJSON(const std::string& id, bool read, const std::string& profile = "default",
                       const std::string& extra = "")
{
    return R"({"id": ")" + id + R"(", "short_id": "S-)" + id +
           R"(", "sequence": 1, "access_profile_id": ")" + profile +
           R"(", "actor": "agent", "interface": "mcp", "title": "Update )" + id +
           R"(", "body": "Body of )" + id +
           R"(", "related": [], "created_at": "2026-01-01T00:00:00Z",
              "updated_at": "2026-01-01T00:00:00Z")" +
           (read ? R"(, "read_at": "2026-01-01T01:00:00Z", "read_by_actor": "owner")" : "") +
           (extra.empty() ? "" : ", " + extra) + "}";
}

// Makes a JSON array from items that are JSON texts themselves. An empty list gives "[]", which is
// how tests install a state without approvals or updates.
std::string joined(const std::vector<std::string>& items)
{
    std::string text = "[";
    for (std::size_t index = 0; index < items.size(); ++index) {
        // The separator goes before each item but the first, so {"1", "2"} becomes "[1, 2" here
        // and no trailing comma can appear, which JSON would not accept.
        text += (index ? ", " : "") + items[index];
    }
    return text + "]";
}

// The fixture's state with these approvals and updates (JSON arrays) and profiles.
void install(PageHarness& harness, const std::vector<std::string>& approvals,
             const std::vector<std::string>& updates,
             std::vector<StateFixture::Profile> profiles = {{"default", {}, {}, {}, {}}})
{
    StateFixture fixture;
    fixture.profiles = std::move(profiles);
    // A copy of the fixture's object, so that the two lists can be replaced while the remaining
    // members stay as the fixture made them.
    JSONValue::Object state = *fixture.json().objectValue();
    // The decoded value is dereferenced without a check, so the strings handed in must be
    // well-formed JSON.
    state["approvals"] = *JSONValue::decode(joined(approvals));
    state["status_updates"] = *JSONValue::decode(joined(updates));
    harness.actions.stateJSON = JSONValue(std::move(state));
    // The state text must be set before this call, and settling comes last, so that callers can
    // look up cards as soon as `install` returns.
    harness.actions.installState();
    harness.settle();
}

// The fixture's state with this one approval and the granted folder "granted" at `folder`.
void installInFolder(PageHarness& harness, const boost::json::object& request,
                     const QString& folder)
{
    StateFixture fixture;
    fixture.profiles = {{"default", {}, {}, {}, {}}};
    JSONValue::Object state = *fixture.json().objectValue();
    state["approvals"] = *JSONValue::decode(joined({boost::json::serialize(request)}));
    // The folder's path is serialized by Boost.JSON instead of being pasted between quotes, so a
    // quote or backslash in a temporary directory's name still gives valid JSON. The id "granted"
    // is what the requests name in "root_id".
    state["roots"] =
        *JSONValue::decode(R"([{"id": "granted", "name": "granted", "type": "read", "path": )" +
                           boost::json::serialize(boost::json::value(folder.toStdString())) +
                           R"(, "created_at": "2026-01-01T00:00:00Z"}])");
    harness.actions.stateJSON = JSONValue(std::move(state));
    harness.actions.installState();
    harness.settle();
}

// Requires that the harness already shows the Inbox. The cast checks the page's real type, so a
// call made while another page is shown stops at the assertion in a debug build.
InboxView* inbox(PageHarness& harness)
{
    auto* view = dynamic_cast<InboxView*>(harness.page());
    Q_ASSERT(view);
    return view;
}

// Finds a card by its record's id and checks its class on the way. The result is null when the
// list has no such card, as after its record left or while a filter hides it, so a test must first
// choose filters that show the card. The id is read as Latin-1, which suits the plain ASCII ids
// used here.
template <typename Card> Card* cardOf(const ui::KeyedCardList* list, const char* id)
{
    return dynamic_cast<Card*>(list->card(QString::fromLatin1(id)));
}

// Waits until the payload viewers below `root` have all their content. A turn first lets the pool
// tasks finish and then runs the event loop, where their results can be taken up, which may in
// turn start more work. The number of turns is bounded: if a viewer never completes, the function
// returns anyway and the checks after it fail, instead of the run hanging. `root` itself is not
// looked at, only what is below it.
void finishViewers(QWidget* root)
{
    for (int turn = 0; turn < 2000; ++turn) {
        bool done = true;
        // The children are looked up again in each turn, because the events processed at its end
        // can create or delete viewers; a list kept from an earlier turn could hold dangling
        // pointers. The cast in the loop relies on the C++ type alone, so it needs no Qt
        // meta-object on the viewer's side.
        for (QObject* child : root->findChildren<QObject*>()) {
            if (auto* view = dynamic_cast<ApprovalPayloadView*>(child)) {
                done = done && view->isContentComplete();
            }
        }
        if (done) {
            break;
        }
        quorvel::app::testing::waitForPoolTasks();
        QCoreApplication::processEvents();
    }
}

// True when the widget lies inside the window from its left to its right edge.
bool insideInboxWindow(const QWidget* widget, const QWidget* window)
{
    const QRect area(widget->mapTo(window, QPoint(0, 0)), widget->size());
    // QRect::right() is the last column inside the rectangle, not the one after it, hence the
    // strict comparison. In a window 1000 wide, a widget at x 900 with width 100 has right 999 and
    // passes; with width 101 it has right 1000 and fails.
    return area.left() >= 0 && area.right() < window->width();
}

// The selectable value of a details row with this text, or null.
QTextEdit* detailValueShowing(const QWidget* card, const QString& text)
{
    // Rows are found by object name and compared by their text without the isolating marks, so
    // callers pass the plain value. The whole text must match, which also proves that the value
    // was not shortened.
    for (QTextEdit* value : card->findChildren<QTextEdit*>(QStringLiteral("detailValue"))) {
        // The marks that keep each name of a path in its place show nothing.
        if (ui::withoutIsolates(value->toPlainText()) == text) {
            return value;
        }
    }
    return nullptr;
}

} // namespace

// Each private slot is a test and sets up its own harness or folder, so none depends on what
// another left behind. Where a slot has a partner ending in _data, Qt Test runs it once for each
// row that the partner adds.
class InboxViewTest final : public QObject
{
    Q_OBJECT

private slots:
    // The ids run downwards in the state (a2, a1, a0), so a list sorted by id would fail here.
    // With the default filters, a1 is left out because it awaits an upload and u1 because it has
    // been read.
    void defaultFiltersShowPendingAndUnreadInStateOrder()
    {
        PageHarness harness;
        harness.show(ui::AppDestination::inbox);
        install(harness,
                {approvalJSON("a2", "pending"), approvalJSON("a1", "awaiting_upload"),
                 approvalJSON("a0", "pending")},
                {updateJSON("u1", true), updateJSON("u2", false)});
        InboxView* view = inbox(harness);

        QCOMPARE(view->approvalCards()->count(), 2);
        QCOMPARE(view->approvalCards()->cards()[0], view->approvalCards()->card("a2"));
        QCOMPARE(view->approvalCards()->cards()[1], view->approvalCards()->card("a0"));
        QCOMPARE(view->updateCards()->count(), 1);
        // The subtitle counts what the filters let through and takes the singular for one: 2 of 3
        // approvals and 1 of 2 updates at this point.
        QCOMPARE(view->subtitle(), QStringLiteral("2 approvals and 1 status update"));
        QCOMPARE(view->approvalsSection()->countText(), QStringLiteral("2"));

        harness.pick(view->activityPicker(), QStringLiteral("All activity"));
        QCOMPARE(view->approvalCards()->count(), 3);
        QCOMPARE(view->updateCards()->count(), 2);

        // The activity filter is still "All activity", so the three approvals stay. The updates
        // section goes together with its bulk action, and the subtitle drops the updates instead
        // of counting them as 0.
        harness.pick(view->kindPicker(), QStringLiteral("Approvals"));
        QVERIFY(!view->updatesSection()->isVisible());
        QVERIFY(!view->markVisibleReadButton()->isVisible());
        QCOMPARE(view->subtitle(), QStringLiteral("3 approvals"));
    }

    // The wording of an empty section depends on the activity filter: under the default one it
    // speaks of pending and unread items, and under "All activity" it says that there are none of
    // any kind. The bulk action has nothing to send here, so it must be disabled.
    void emptyStatesFollowTheActivity()
    {
        PageHarness harness;
        harness.show(ui::AppDestination::inbox);
        install(harness, {}, {});
        InboxView* view = inbox(harness);
        QVERIFY(harness.findByText(QStringLiteral("No pending approval requests")));
        QVERIFY(harness.findByText(QStringLiteral("No unread status updates")));
        QVERIFY(!view->markVisibleReadButton()->isEnabled());
        harness.pick(view->activityPicker(), QStringLiteral("All activity"));
        QVERIFY(harness.findByText(QStringLiteral("No approval requests")));
        QVERIFY(harness.findByText(QStringLiteral("No status updates")));
    }

    // "button" holds the object name by which the test finds the button, and "expected" the
    // request in the same text form as the harness records it. Declining without a reason must
    // send the request id alone, with no empty reason beside it.
    void actionsSendTheirRequests_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("expected");

        QTest::newRow("approve") << "pending"
                                 << "approve"
                                 << ActionHarness::expected(CoreMethod::approvalApprove,
                                                            R"({"requestId": "a1"})");
        QTest::newRow("decline without a reason")
            << "pending"
            << "decline"
            << ActionHarness::expected(CoreMethod::approvalDecline, R"({"requestId": "a1"})");
        QTest::newRow("cancel upload")
            << "awaiting_upload"
            << "cancelUpload"
            << ActionHarness::expected(CoreMethod::approvalCancel, R"({"requestId": "a1"})");
    }

    void actionsSendTheirRequests()
    {
        QFETCH(QString, status);
        QFETCH(QString, button);
        QFETCH(QString, expected);

        PageHarness harness;
        harness.show(ui::AppDestination::inbox);
        install(harness, {approvalJSON("a1", status.toStdString())}, {});
        InboxView* view = inbox(harness);
        // The default filter hides a request that awaits its upload, so without this choice the
        // lookup below would give null in the "cancel upload" row.
        harness.pick(view->activityPicker(), QStringLiteral("All activity"));
        auto* card = cardOf<ApprovalCard>(view->approvalCards(), "a1");
        harness.click(card->findChild<QPushButton*>(button));
        harness.settle();
        // The whole exchange is compared, so a further or repeated request fails as well. After an
        // action the model fetches the state anew, and that fetch must come second.
        QCOMPARE(harness.actions.exchange(),
                 (QStringList{expected, ActionHarness::expected(CoreMethod::coreStateGet, "{}")}));
    }

    // A request arriving, or one leaving above, slides no Approve under a click already on its
    // way: a card the owner reads keeps its place when a newer request arrives, and a button that
    // moved (or has just appeared) takes no click or key until it has stayed put for a moment.
    void approvalButtonsTakeNoClickRightAfterTheyMove()
    {
        using namespace std::chrono_literals;
        // A clock that moves only when the test adds to it, so waits of 599 ms and 600 ms can be
        // told apart without sleeping.
        auto now = std::chrono::steady_clock::time_point() + 1h;
        // The timing holds for the whole process and its lambda refers to the local `now`. The
        // guard below is declared after `now` and therefore runs before it is destroyed, which
        // keeps later tests from calling into a dead variable.
        const ui::DecisionTiming previous = ui::setDecisionTiming({[&now] { return now; }, 600ms});
        const auto restore = qScopeGuard([&] { ui::setDecisionTiming(previous); });

        PageHarness harness;
        harness.show(ui::AppDestination::inbox);
        const std::string first = approvalJSON("a1", "pending");
        const std::string second = approvalJSON("a2", "pending");
        install(harness, {first, second}, {});
        InboxView* view = inbox(harness);
        QWidget* window = harness.window();
        auto* a1 = cardOf<ApprovalCard>(view->approvalCards(), "a1");
        auto* a2 = cardOf<ApprovalCard>(view->approvalCards(), "a2");
        const auto centre = [window](QWidget* widget) {
            return widget->mapTo(window, widget->rect().center());
        };
        // The owner's pointer rests on the top card's Approve; what a click there reaches.
        const QPoint pointer = centre(a1->approveButton());
        // Looks up the button that lies at the pointer at the moment of the click, as a real click
        // would, instead of clicking a card the test has chosen. The position is mapped into that
        // button, so the click lands at the same window point whichever card is there.
        const auto clickAtPointer = [&] {
            auto* target = qobject_cast<QPushButton*>(window->childAt(pointer));
            QVERIFY(target);
            QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(window, pointer));
            harness.settle();
        };

        // Just shown: the click lands on nothing.
        clickAtPointer();
        QCOMPARE(harness.actions.exchange(), QStringList());
        // Exactly the configured wait, counted from when the cards appeared, so the next click on
        // a1 is accepted.
        now += 600ms;

        // A newer request arrives first in the state's order: it joins below, a1 stays put,
        // and the click approves what the owner read.
        install(harness, {approvalJSON("n1", "pending"), first, second}, {});
        // n1 comes first in the state, yet a1's button has to be at the same point as before. Had
        // the list followed the state's order, n1 would have pushed a1 down.
        QCOMPARE(centre(a1->approveButton()), pointer);
        clickAtPointer();
        QCOMPARE(harness.actions.exchange(),
                 (QStringList{
                     ActionHarness::expected(CoreMethod::approvalApprove, R"({"requestId": "a1"})"),
                     ActionHarness::expected(CoreMethod::coreStateGet, "{}")}));

        // a1 goes: a2 slides up under the pointer and takes no click, nor Space, yet.
        now += 5s;
        install(harness, {approvalJSON("n1", "pending"), second}, {});
        QCOMPARE(centre(a2->approveButton()), pointer);
        clickAtPointer();
        // The keyboard path needs its own check: Space presses a focused button without any mouse
        // event, so a guard that dropped only clicks would let it through.
        a2->approveButton()->setFocus();
        QTest::keyClick(a2->approveButton(), Qt::Key_Space);
        harness.settle();
        QCOMPARE(harness.actions.exchange(), QStringList());
        // The clock stood still since a2 moved, so this click comes at 599 ms, one short of the
        // limit. The later step of 1 ms brings it to 600 ms, where the click counts: the wait
        // includes its lower bound only.
        now += 599ms;
        clickAtPointer();
        QCOMPARE(harness.actions.exchange(), QStringList());
        // While it waits it looks as a button that cannot be pressed, so a click it drops is no
        // surprise; settled, it looks pressable again.
        QPushButton* decline = a2->declineButton();
        // The waiting look is compared pixel by pixel with the button truly disabled. Disabling it
        // is only for taking that second picture, and it is enabled again before the test goes on.
        const QImage waiting = decline->grab().toImage();
        decline->setEnabled(false);
        const QImage disabled = decline->grab().toImage();
        decline->setEnabled(true);
        QCOMPARE(waiting, disabled);
        // Once it has stayed put, the click is the owner's.
        now += 1ms;
        QVERIFY(decline->grab().toImage() != disabled);
        clickAtPointer();
        QCOMPARE(harness.actions.exchange(),
                 (QStringList{
                     ActionHarness::expected(CoreMethod::approvalApprove, R"({"requestId": "a2"})"),
                     ActionHarness::expected(CoreMethod::coreStateGet, "{}")}));

        // The owner's own change of filters orders the cards as the state does.
        harness.pick(view->activityPicker(), QStringLiteral("All activity"));
        QCOMPARE(view->approvalCards()->cards().front(),
                 static_cast<QWidget*>(cardOf<ApprovalCard>(view->approvalCards(), "n1")));

        // A layout pass that moves a card and puts it back moves none of its buttons; a card
        // left elsewhere does.
        now += 1s;
        // The filter change has just moved n1, so its wait must run out before the test can tell
        // whether a later move starts a new one.
        harness.settle();
        auto* moved = cardOf<ApprovalCard>(view->approvalCards(), "n1");
        QVERIFY(ui::isDecisionSettled(moved->approveButton()));
        const QPoint at = moved->pos();
        // Both moves happen before the harness settles, so the guard sees n1 at the place it had
        // before. The position that counts is the one left once the layout is done, not each step
        // on the way.
        moved->move(at + QPoint(0, 40));
        moved->move(at);
        harness.settle();
        QVERIFY(ui::isDecisionSettled(moved->approveButton()));
        moved->move(at + QPoint(0, 40));
        harness.settle();
        QVERIFY(!ui::isDecisionSettled(moved->approveButton()));
    }

    // The owner leaves while a1 is above a2; the agent withdraws a1, so a2 slides up unseen
    // under the pointer. When the window comes back in sight (raised, or uncovered), a click
    // where a1's Approve was reaches a2's only once a2 has been in sight for the whole wait.
    void anApproveThatMovedUnseenWaitsOnceTheWindowIsBackInSight_data()
    {
        QTest::addColumn<bool>("raised"); // else uncovered
        QTest::newRow("raised") << true;
        QTest::newRow("uncovered") << false;
    }

    void anApproveThatMovedUnseenWaitsOnceTheWindowIsBackInSight()
    {
        QFETCH(bool, raised);
        using namespace std::chrono_literals;
        auto now = std::chrono::steady_clock::time_point() + 1h;
        const ui::DecisionTiming previous = ui::setDecisionTiming({[&now] { return now; }, 600ms});
        const auto restore = qScopeGuard([&] { ui::setDecisionTiming(previous); });

        PageHarness harness;
        harness.show(ui::AppDestination::inbox);
        const std::string first = approvalJSON("a1", "pending");
        const std::string second = approvalJSON("a2", "pending");
        install(harness, {first, second}, {});
        InboxView* view = inbox(harness);
        QWidget* window = harness.window();
        // The window must really have been active before it is covered, or there would be no
        // change for the guard to notice later.
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
        harness.settle();
        auto* a1 = cardOf<ApprovalCard>(view->approvalCards(), "a1");
        auto* a2 = cardOf<ApprovalCard>(view->approvalCards(), "a2");
        const QPoint pointer =
            a1->approveButton()->mapTo(window, a1->approveButton()->rect().center());
        // Lets the wait after first showing run out, so a1's button is settled before the window
        // is covered.
        now += 1s;

        // Another window covers the Inbox; a1 is withdrawn and a2 is drawn where a1 was.
        QWidget cover;
        cover.resize(400, 300);
        cover.show();
        QVERIFY(QTest::qWaitForWindowExposed(&cover));
        cover.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&cover));
        // a1 is withdrawn while the other window is active, so a2 takes its place out of the
        // owner's sight. The next check proves that a2's Approve now lies at exactly the old
        // point.
        install(harness, {second}, {});
        QCOMPARE(a2->approveButton()->mapTo(window, a2->approveButton()->rect().center()), pointer);
        // Far longer than the 600 ms wait, but spent out of sight. If time behind another window
        // counted, a2 would be ready at once and the first click below would approve it.
        now += 3s;

        if (raised) {
            window->activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(window));
        } else {
            cover.hide();
            // The expose event is sent to the window's handle by hand, so this row does not depend
            // on the platform sending one when the cover is hidden.
            QExposeEvent exposed(QRegion(window->rect()));
            QCoreApplication::sendEvent(window->windowHandle(), &exposed);
        }
        harness.settle();
        // First click 150 ms after the return. The later 450 ms make it 600 ms in sight, so the
        // two clicks lie on either side of the limit.
        now += 150ms;
        const auto clickAtPointer = [&] {
            auto* target = qobject_cast<QPushButton*>(window->childAt(pointer));
            QVERIFY(target);
            QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(window, pointer));
            harness.settle();
        };
        clickAtPointer();
        QCOMPARE(harness.actions.exchange(), QStringList());
        now += 450ms;
        clickAtPointer();
        QCOMPARE(harness.actions.exchange(),
                 (QStringList{
                     ActionHarness::expected(CoreMethod::approvalApprove, R"({"requestId": "a2"})"),
                     ActionHarness::expected(CoreMethod::coreStateGet, "{}")}));
    }

    // "decide" is true in a single row: a pending request while nothing is running. "cancelShown"
    // follows the status alone, and "cancelEnabled" follows busy alone, which is why it is true
    // even in rows where the button is hidden. The unknown status stands for one this app does not
    // recognise: its card is shown but offers no decision.
    void enablingFollowsStatusAndBusy_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<bool>("decide"); // Approve and Decline enabled
        QTest::addColumn<bool>("cancelShown");
        QTest::addColumn<bool>("cancelEnabled");

        QTest::newRow("pending") << "pending" << false << true << false << true;
        QTest::newRow("pending, busy") << "pending" << true << false << false << false;
        QTest::newRow("awaiting upload") << "awaiting_upload" << false << false << true << true;
        QTest::newRow("awaiting upload, busy")
            << "awaiting_upload" << true << false << true << false;
        QTest::newRow("declined") << "declined" << false << false << false << true;
        QTest::newRow("unknown status") << "mystery_state" << false << false << false << true;
    }

    void enablingFollowsStatusAndBusy()
    {
        QFETCH(QString, status);
        QFETCH(bool, busy);
        QFETCH(bool, decide);
        QFETCH(bool, cancelShown);
        QFETCH(bool, cancelEnabled);

        PageHarness harness;
        harness.show(ui::AppDestination::inbox);
        install(harness, {approvalJSON("a1", status.toStdString())}, {updateJSON("u1", false)});
        InboxView* view = inbox(harness);
        harness.pick(view->activityPicker(), QStringLiteral("All activity"));
        if (busy) {
            // A held request keeps the model busy.
            harness.actions.hold(CoreMethod::coreStateGet);
            // The model is passed as a parameter, not captured. A coroutine copies its parameters
            // into its own frame, whereas captures live in the lambda object, which is gone at the
            // end of this statement while the coroutine is still suspended.
            [](AppModel* model) -> QCoro::Task<void> {
                co_await model->refresh();
            }(&harness.model());
            harness.settle();
            QVERIFY(harness.model().isBusy());
        }
        auto* card = cardOf<ApprovalCard>(view->approvalCards(), "a1");
        QCOMPARE(card->approveButton()->isEnabled(), decide);
        QCOMPARE(card->declineButton()->isEnabled(), decide);
        // A disabled button says why when pointed at.
        for (QPushButton* button : {card->approveButton(), card->declineButton()}) {
            const QString tip = button->toolTip();
            // The tip must be there exactly when the button is disabled: an enabled one has none.
            // Only the pending and busy case fixes the wording, because there the running action
            // is the sole reason.
            QCOMPARE(tip.isEmpty(), decide);
            if (status == QStringLiteral("pending") && busy) {
                QVERIFY2(tip.contains(QStringLiteral("action in progress")), qPrintable(tip));
            }
        }
        // Visibility is asked relative to the card, so the answer does not depend on whether the
        // card itself is on screen, for instance scrolled or hidden with its section.
        QCOMPARE(card->cancelUploadButton()->isVisibleTo(card), cancelShown);
        QCOMPARE(card->cancelUploadButton()->isEnabled(), cancelEnabled);
        auto* update = cardOf<StatusUpdateCard>(view->updateCards(), "u1");
        // Marking as read sends a request and so waits for the running one, both on the card and
        // in bulk. Copying the reference only writes to the clipboard and stays available.
        QCOMPARE(update->markReadButton()->isEnabled(), !busy);
        QVERIFY(update->copyRefButton()->isEnabled());
        QCOMPARE(view->markVisibleReadButton()->isEnabled(), !busy);
        QCOMPARE(card->findChild<QLabel*>(QStringLiteral("summary"))->text(),
                 QStringLiteral("Write a1"));
    }

    // The list builds at most 50 cards for these 120 updates, but the count, the subtitle and the
    // bulk action work on all that pass the filters. A bulk action that went through the cards
    // would send 50 ids and leave 70 unread.
    void fiftyCardsFor120UpdatesAndTheBulkActionSendsAll()
    {
        PageHarness harness;
        harness.show(ui::AppDestination::inbox);
        std::vector<std::string> updates;
        QStringList ids;
        for (int index = 0; index < 120; ++index) {
            updates.push_back(updateJSON("u" + std::to_string(index), false));
            // Collected as quoted JSON strings in the order of the state, since the request is
            // compared as text and another order would not match.
            ids.append(QStringLiteral("\"u%1\"").arg(index));
        }
        install(harness, {}, updates);
        InboxView* view = inbox(harness);

        QCOMPARE(view->updateCards()->count(), 50);
        QCOMPARE(view->updatesSection()->countText(), QStringLiteral("120"));
        QCOMPARE(view->subtitle(), QStringLiteral("0 approvals and 120 status updates"));

        harness.click(view->markVisibleReadButton());
        harness.settle();
        const QString params = QStringLiteral("{\"updateIds\": [") +
                               ids.join(QStringLiteral(", ")) + QStringLiteral("]}");
        // value(0) gives an empty string when nothing was sent, so the comparison fails cleanly
        // instead of reading past the end of the list.
        QCOMPARE(harness.actions.exchange().value(0),
                 ActionHarness::expected(CoreMethod::statusUpdatesMarkRead,
                                         params.toUtf8().constData()));
    }

    // The second of two updates is used on purpose of telling them apart: sending the first id, or
    // both, would fail.
    void markReadSendsOneID()
    {
        PageHarness harness;
        harness.show(ui::AppDestination::inbox);
        install(harness, {}, {updateJSON("u1", false), updateJSON("u2", false)});
        auto* update = cardOf<StatusUpdateCard>(inbox(harness)->updateCards(), "u2");
        harness.click(update->markReadButton());
        harness.settle();
        QCOMPARE(
            harness.actions.exchange().value(0),
            ActionHarness::expected(CoreMethod::statusUpdatesMarkRead, R"({"updateIds": ["u2"]})"));
    }

    // An installed state must update the cards in place. The test opens a card, expands an array
    // in its payload, installs the same state again and then compares pointers as well as
    // contents, since a rebuilt card with the same text would have lost the owner's scroll
    // position and focus.
    void aRefreshKeepsAnOpenedCardAndItsPayload()
    {
        PageHarness harness;
        harness.show(ui::AppDestination::inbox);
        // Eleven entries are enough for the array to start collapsed, so there is a row to expand.
        // Its accessible text carries the count, which is how the test finds it.
        const std::string input = R"("input": {"list": [0,1,2,3,4,5,6,7,8,9,10], "title": "Bug"})";
        install(harness, {approvalJSON("a1", "pending", "default", input)}, {});
        InboxView* view = inbox(harness);
        auto* card = cardOf<ApprovalCard>(view->approvalCards(), "a1");
        harness.click(card->card()->button());
        harness.settle();
        QVERIFY(card->card()->isShowingDetails());
        // The open state is kept in the view model under the request's id and not only in the
        // widget. That is what lets it outlive the card at the end of this test.
        QVERIFY(view->viewModel().expandedApprovals.contains(QStringLiteral("a1")));
        finishViewers(card);

        ApprovalPayloadView* payload = card->requestView();
        PayloadTreeModel* tree = payload->treeModel();
        int toggle = -1;
        for (int row = 0; row < tree->rowCount(); ++row) {
            if (tree->index(row).data(Qt::AccessibleTextRole).toString() ==
                QStringLiteral("Expand array, 11 entries")) {
                toggle = row;
            }
        }
        QVERIFY(toggle >= 0);
        // The rectangle belongs to the row's toggle and the click is sent to the viewport, because
        // an item view takes its mouse events there and not on its outer frame.
        const QPoint target = payload->treeView()->actionRect(toggle).center();
        QTest::mouseClick(payload->treeView()->viewport(), Qt::LeftButton, {}, target);
        finishViewers(card);
        // Reads the rows anew at each call, so the same lambda gives the picture before and after
        // the refresh.
        const auto describeRows = [tree] {
            QStringList rows;
            for (int row = 0; row < tree->rowCount(); ++row) {
                rows.append(tree->index(row).data(Qt::AccessibleTextRole).toString());
            }
            return rows;
        };
        const QStringList openedRows = describeRows();
        QVERIFY(openedRows.contains(QStringLiteral("Collapse array, 11 entries")));

        // The 30-second refresh installs the same records again.
        harness.actions.installState();
        harness.settle();
        finishViewers(card);
        QCOMPARE(cardOf<ApprovalCard>(view->approvalCards(), "a1"), card);
        QVERIFY(card->card()->isShowingDetails());
        // The same viewer and the same model must still be in use. Equal rows alone would not show
        // whether the payload had been parsed and expanded a second time.
        QCOMPARE(card->requestView(), payload);
        QCOMPARE(payload->treeModel(), tree);
        QCOMPARE(describeRows(), openedRows);

        // The choice between tree and JSON text belongs to the viewer, so it too has to survive an
        // installed state.
        payload->setShowsJSON(true);
        finishViewers(card);
        harness.actions.installState();
        harness.settle();
        QVERIFY(payload->showsJSON());
        QVERIFY(payload->jsonView());

        // An item that leaves and comes back is expanded again.
        install(harness, {}, {});
        QVERIFY(!view->approvalCards()->card(QStringLiteral("a1")));
        install(harness, {approvalJSON("a1", "pending", "default", input)}, {});
        QVERIFY(cardOf<ApprovalCard>(view->approvalCards(), "a1")->card()->isShowingDetails());
    }

    void approvalDetailsShowTheirValuesWhole_data()
    {
        QTest::addColumn<int>("width");
        QTest::newRow("default size") << 1000;
        QTest::newRow("narrow window") << 600;
    }

    void approvalDetailsShowTheirValuesWhole()
    {
        QFETCH(int, width);
        const std::string path =
            "/home/owner/Projects/customer-archive/2026/contracts/quarterly-review.pdf";
        // 64 characters without a space or a slash, so it can be shown whole only if the value may
        // also break inside a word. The path above has slashes and hyphens to break at.
        const std::string resource = "res-" + std::string(60, 'r');
        PageHarness harness;
        harness.show(ui::AppDestination::inbox, QSize(width, 800));
        install(harness,
                {approvalJSON("a1", "pending", "default",
                              "\"input\": {\"path\": \"x\"}, \"resource_id\": \"" + resource +
                                  "\", \"resolved_path\": \"" + path +
                                  "\", \"requested_path\": \"~/x\"")},
                {});
        auto* card = cardOf<ApprovalCard>(inbox(harness)->approvalCards(), "a1");
        harness.click(card->card()->button());
        harness.settle();
        // A value that could not wrap would raise the window's minimum width and push it wider.
        // The fitting checks below would then pass for the wrong reason, so the width is checked
        // first.
        QCOMPARE(harness.window()->width(), width);
        const QString fpText = QStringLiteral("fp-a1");
        for (const QString& value :
             {QString::fromStdString(path), QString::fromStdString(resource), fpText}) {
            QTextEdit* shown = detailValueShowing(card, value);
            QVERIFY2(shown, qPrintable(value));
            // Every wrapped line fits in the value's box, and the box lies in the window.
            QVERIFY2(shown->document()->size().width() <= shown->viewport()->width() + 1,
                     qPrintable(value));
            QVERIFY2(shown->document()->size().height() <= shown->viewport()->height() + 1,
                     qPrintable(value));
            QVERIFY2(insideInboxWindow(shown, harness.window()), qPrintable(value));
        }
        QVERIFY(insideInboxWindow(card->findChild<QPushButton*>(QStringLiteral("decline")),
                                  harness.window()));
    }

    // A request a person answered on a phone says who, by the name the owner gave them; one
    // the owner answered here says nothing of it.
    void aRequestAnsweredOnAPhoneNamesWhoAnswered()
    {
        PageHarness harness;
        harness.show(ui::AppDestination::inbox, QSize(1000, 800));
        StateFixture fixture;
        JSONValue::Object state = *fixture.json().objectValue();
        const std::string input = R"("input": {"title": "Bug"})";
        // Both requests are declined and differ only in "decided_by", so whatever the details of
        // a1 say about a phone must come from that member. The person is given there by profile
        // id, and the name comes from the "human_profiles" entry with the same id, h1.
        state["approvals"] = *JSONValue::decode(joined(
            {approvalJSON("a1", "declined", "default",
                          input + R"(, "decided_by": {"actor": "person", "interface": "mobile",
                                   "human_profile_id": "h1", "human_credential_id": "c1"})"),
             approvalJSON("a2", "declined", "default", input)}));
        state["human_profiles"] = *JSONValue::decode(
            R"([{"id": "h1", "name": "Robin\u200b", "role": "operator", "workspace_ids": [],
                 "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z"}])");
        harness.actions.stateJSON = JSONValue(std::move(state));
        harness.actions.installState();
        harness.settle();
        // Declined requests are not pending, so the default filter would show neither card.
        harness.pick(inbox(harness)->activityPicker(), QStringLiteral("All activity"));
        harness.settle();
        auto* answered = cardOf<ApprovalCard>(inbox(harness)->approvalCards(), "a1");
        harness.click(answered->card()->button());
        harness.settle();
        // The name as every screen shows it: its hidden character escaped.
        QVERIFY(detailValueShowing(answered, QStringLiteral("Robin\u27e6U+200B\u27e7 \u00b7 Mobile")));
        auto* here = cardOf<ApprovalCard>(inbox(harness)->approvalCards(), "a2");
        harness.click(here->card()->button());
        harness.settle();
        // Goes through all the values of the card instead of looking for one row, so a mention of
        // the phone in any of them would be noticed.
        for (QTextEdit* value : here->findChildren<QTextEdit*>(QStringLiteral("detailValue"))) {
            QVERIFY2(!value->toPlainText().contains(QStringLiteral("Mobile")),
                     qPrintable(value->toPlainText()));
        }
    }

    // A name an agent chose shows what it holds: every invisible, format, direction or control
    // character as an escape, in the headline (isolated from the core's words around it), in
    // the details and in the exact path, so two requests for different files never read alike.
    void requestedNamesShowWhatTheyHold_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown");
        // As the core writes the name in its summary: quoted, its hidden characters escaped.
        QTest::addColumn<QString>("quoted");
        QTest::newRow("byte order mark")
            << QStringLiteral("\uFEFFnotes.txt") << QStringLiteral("\u27E6U+FEFF\u27E7notes.txt")
            << QStringLiteral("\\ufeffnotes.txt");
        QTest::newRow("zero width joiner")
            << QStringLiteral("no\u200Dtes.txt") << QStringLiteral("no\u27E6U+200D\u27E7tes.txt")
            << QStringLiteral("no\\u200dtes.txt");
        QTest::newRow("right-to-left override") << QStringLiteral("report\u202Efdp.exe")
                                                << QStringLiteral("report\u27E6U+202E\u27E7fdp.exe")
                                                << QStringLiteral("report\\u202efdp.exe");
        QTest::newRow("line separator") << QStringLiteral("sep\u2028secret.txt")
                                        << QStringLiteral("sep\u27E6U+2028\u27E7secret.txt")
                                        << QStringLiteral("sep\\u2028secret.txt");
        QTest::newRow("line feed and tab")
            << QStringLiteral("a\nb\tc.txt")
            << QStringLiteral("a\u27E6U+000A\u27E7b\u27E6U+0009\u27E7c.txt")
            << QStringLiteral("a\\nb\\tc.txt");
        QTest::newRow("escape and bell")
            << QStringLiteral("a\x1B\x07.txt")
            << QStringLiteral("a\u27E6U+001B\u27E7\u27E6U+0007\u27E7.txt")
            << QStringLiteral("a\\u001b\\u0007.txt");
    }

    void requestedNamesShowWhatTheyHold()
    {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        QFETCH(QString, quoted);
        PageHarness harness;
        harness.show(ui::AppDestination::inbox);
        // The base record is parsed and then changed as an object, so that the serializer escapes
        // the control characters and quotes in the names. Pasting them into the text would give
        // invalid JSON.
        boost::json::object request = boost::json::parse(approvalJSON("a1", "pending")).as_object();
        const std::string path = name.toStdString();
        request["requested_path"] = path;
        request["resolved_path"] = "/home/owner/granted/" + path;
        request["root_id"] = "granted";
        request["summary"] = testing::coreFolderSummary("Read a file", path, "granted");
        install(harness, {boost::json::serialize(request)}, {});
        auto* card = cardOf<ApprovalCard>(inbox(harness)->approvalCards(), "a1");
        harness.click(card->card()->button());
        harness.settle();
        // The headline shows the name as the core wrote it, isolated from the core's words; the
        // details show what it holds.
        auto* summary = card->findChild<operations::TwoLineHeadline*>(QStringLiteral("summary"));
        // U+2068 and U+2069 open and close a directional isolate. They stand inside the quotation
        // marks and around the name alone, so the quotes and the words after it keep their
        // left-to-right order whatever the name holds.
        QCOMPARE(summary->fullText(), QStringLiteral("Read a file: \"\u2068") + quoted +
                                          QStringLiteral("\u2069\" in \"granted\""));
        QVERIFY(detailValueShowing(card, shown));
        QTextEdit* exact = nullptr;
        QTextEdit* fingerprint = nullptr;
        // The two rows are told apart by their accessible names, which also checks that a screen
        // reader hears the label together with the value.
        for (QTextEdit* value : card->findChildren<QTextEdit*>(QStringLiteral("detailValue"))) {
            if (value->accessibleName() == QStringLiteral("Exact path")) {
                exact = value;
            }
            if (value->accessibleName() == QStringLiteral("Input fingerprint")) {
                fingerprint = value;
            }
        }
        QVERIFY(exact);
        // The input's digest, named apart from the request's fingerprint a phone answers with.
        QVERIFY(fingerprint);
        QCOMPARE(ui::withoutIsolates(fingerprint->toPlainText()), QStringLiteral("fp-a1"));
        QCOMPARE(ui::withoutIsolates(exact->toPlainText()),
                 QStringLiteral("/home/owner/granted/") + shown);
        // The exact path is set in the system's fixed-width font, where letters that resemble each
        // other are easier to tell apart.
        QCOMPARE(exact->font().family(),
                 QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
        QVERIFY(card->nameWarning()->isVisibleTo(card));
        QVERIFY(card->nameWarning()->text().contains(QStringLiteral("do not show")));
    }

    // The core quotes a path in its summary as a JSON string literal, escaping what would not
    // show apart: the headline still finds the path there and isolates it, so that letters
    // written right to left in it cannot reorder Quorvel's words around it.
    void escapedPathsInTheSummaryStayIsolated_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("quoted");
        // This name holds a quotation mark followed by words like those the summary puts after a
        // path. A search for the first closing quote would end the name too early, so the match
        // has to be made against the whole escaped path.
        QTest::newRow("quote and right-to-left letters")
            << QStringLiteral("\u05D0\u05D1\" in Documents \".txt")
            << QStringLiteral("\u05D0\u05D1\\\" in Documents \\\".txt");
        QTest::newRow("override") << QStringLiteral("\u05D0report\u202Efdp.exe")
                                  << QStringLiteral("\u05D0report\\u202efdp.exe");
        QTest::newRow("backslash and line feed")
            << QStringLiteral("\u05D0a\\b\nc") << QStringLiteral("\u05D0a\\\\b\\nc");
        // JSON escapes a character above U+FFFF as a surrogate pair. For U+F0000, subtracting
        // 0x10000 leaves 0xE0000; its upper ten bits, 0x380, give d800 + 380 = db80, and its lower
        // ten bits are 0, which gives dc00.
        QTest::newRow("private use above the basic plane")
            << QStringLiteral("\u05D0notes\U000F0000")
            << QStringLiteral("\u05D0notes\\udb80\\udc00");
    }

    void escapedPathsInTheSummaryStayIsolated()
    {
        QFETCH(QString, name);
        QFETCH(QString, quoted);
        PageHarness harness;
        harness.show(ui::AppDestination::inbox);
        boost::json::object request = boost::json::parse(approvalJSON("a1", "pending")).as_object();
        request["requested_path"] = name.toStdString();
        request["resolved_path"] = "/home/owner/granted/" + name.toStdString();
        request["root_id"] = "granted";
        // The summary is written out by hand from the "quoted" column, so the expected escaping is
        // fixed by the row and not computed by the code it is compared with.
        request["summary"] = "Read a file: \"" + quoted.toStdString() + "\" in \"granted\"";
        install(harness, {boost::json::serialize(request)}, {});
        auto* card = cardOf<ApprovalCard>(inbox(harness)->approvalCards(), "a1");
        auto* summary = card->findChild<operations::TwoLineHeadline*>(QStringLiteral("summary"));
        // What is isolated is the escaped spelling that stands in the summary, not the raw
        // requested path. Isolating only an exact copy of the raw path would find nothing in these
        // rows.
        QCOMPARE(summary->fullText(), QStringLiteral("Read a file: \"") +
                                          ui::isolatedPath(ui::visibleName(quoted)) +
                                          QStringLiteral("\" in \"granted\""));
    }

    // A name that passes for another requested in the same folder, or mixes writing systems, is
    // flagged on its card; a plain name is not.
    void lookAlikeNamesAreFlagged()
    {
        PageHarness harness;
        harness.show(ui::AppDestination::inbox);
        std::vector<std::string> requests;
        const std::vector<std::pair<const char*, std::string>> names{
            {"a1", "docs/read_file"}, {"a2", "docs/read_fiIe"}, {"a3", "n\u043Etes.txt"}};
        for (const auto& [id, path] : names) {
            boost::json::object request =
                boost::json::parse(approvalJSON(id, "pending")).as_object();
            request["requested_path"] = path;
            request["root_id"] = "granted";
            requests.push_back(boost::json::serialize(request));
        }
        install(harness, requests, {});
        QStringList warnings;
        for (const auto& [id, path] : names) {
            auto* card = cardOf<ApprovalCard>(inbox(harness)->approvalCards(), id);
            harness.click(card->card()->button());
            harness.settle();
            // A hidden warning is recorded as an empty text, so the checks below fail with a
            // readable message when a flag is missing, whatever an invisible label may still hold.
            warnings.append(card->nameWarning()->isVisibleTo(card) ? card->nameWarning()->text()
                                                                   : QString());
        }
        QVERIFY2(warnings[0].contains(QStringLiteral("looks like")), qPrintable(warnings[0]));
        QVERIFY2(warnings[0].contains(QStringLiteral("read_fiIe")), qPrintable(warnings[0]));
        QVERIFY2(warnings[1].contains(QStringLiteral("read_file")), qPrintable(warnings[1]));
        QVERIFY2(warnings[2].contains(QStringLiteral("mixes writing systems")),
                 qPrintable(warnings[2]));
    }

    // A name is compared with the names beside it in its folder on disk, listed off the main
    // thread: a file passing for another one there is flagged once the listing comes; a name
    // alone in its folder, or a folder that cannot be listed, adds no such flag.
    void aNameLikeAnotherInItsFolderIsFlagged_data()
    {
        QTest::addColumn<QStringList>("onDisk");
        QTest::addColumn<QString>("requested");
        // How the folder is reached: "resolved" (the core's resolved path), "root" (the granted
        // folder's path and the relative path), "gone" (removed), "file" (a file, not a
        // folder), "outside" (above the granted folder), "locked" (no permission to read it).
        QTest::addColumn<QString>("reach");
        QTest::addColumn<QString>("lookAlike"); // empty when none is to be flagged
        const QString latin = QStringLiteral("notes.txt");
        const QString cyrillicO = QStringLiteral("n\u043Etes.txt");
        // Every letter Cyrillic: it mixes nothing, so only the folder tells it apart.
        const QString cyrillicWord = QStringLiteral("\u0441\u0430\u0455\u0435.txt");
        QTest::newRow("Cyrillic o beside notes.txt")
            << QStringList{latin, cyrillicO} << cyrillicO << QStringLiteral("resolved") << latin;
        QTest::newRow("Cyrillic word beside case.txt")
            << QStringList{QStringLiteral("case.txt"), cyrillicWord} << cyrillicWord
            << QStringLiteral("resolved") << QStringLiteral("case.txt");
        QTest::newRow("through the granted folder")
            << QStringList{latin, cyrillicO} << cyrillicO << QStringLiteral("root") << latin;
        QTest::newRow("alone in its folder")
            << QStringList{cyrillicWord} << cyrillicWord << QStringLiteral("resolved") << QString();
        QTest::newRow("folder gone")
            << QStringList{latin, cyrillicO} << cyrillicO << QStringLiteral("gone") << QString();
        QTest::newRow("folder is a file")
            << QStringList{latin, cyrillicO} << cyrillicO << QStringLiteral("file") << QString();
        QTest::newRow("outside the granted folder")
            << QStringList{latin, cyrillicO} << cyrillicO << QStringLiteral("outside") << QString();
        QTest::newRow("folder not readable")
            << QStringList{latin, cyrillicO} << cyrillicO << QStringLiteral("locked") << QString();
    }

    void aNameLikeAnotherInItsFolderIsFlagged()
    {
        QFETCH(QStringList, onDisk);
        QFETCH(QString, requested);
        QFETCH(QString, reach);
        QFETCH(QString, lookAlike);
        // The superuser can read a folder whatever its permissions, so the "locked" row would list
        // it and flag the name.
        if (reach == QStringLiteral("locked") && ::geteuid() == 0) {
            QSKIP("Permissions do not keep the superuser from reading a folder.");
        }
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QString folder = home.filePath(QStringLiteral("granted"));
        QVERIFY(QDir().mkpath(folder));
        for (const QString& name : onDisk) {
            QFile file(folder + QLatin1Char('/') + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        // The files are created first in every row, so each row that expects no flag does have the
        // look-alike on disk, apart from "alone". What differs is whether the folder can be
        // reached.
        if (reach == QStringLiteral("gone")) {
            QVERIFY(QDir(folder).removeRecursively());
        } else if (reach == QStringLiteral("file")) {
            // `folder` now names a plain file, so the requested path runs through something that
            // has no entries. Listing it has to fail without a flag.
            folder = home.filePath(QStringLiteral("plain.txt"));
            QFile file(folder);
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else if (reach == QStringLiteral("locked")) {
            QVERIFY(QFile::setPermissions(folder, QFileDevice::Permissions()));
        }
        // Without read and search permission the temporary directory could not clear out this
        // folder. The guard is declared after `home` and so runs before `home` removes its
        // contents, also when a check returns early.
        const auto unlock = qScopeGuard([&] {
            QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ExeOwner);
        });

        PageHarness harness;
        harness.show(ui::AppDestination::inbox);
        boost::json::object request = boost::json::parse(approvalJSON("a1", "pending")).as_object();
        request["requested_path"] = requested.toStdString();
        request["root_id"] = "granted";
        // In the "root" row the request has no resolved path, so the folder must be found by
        // joining the granted folder's path with the requested relative one.
        if (reach != QStringLiteral("root")) {
            request["resolved_path"] = (folder + QLatin1Char('/') + requested).toStdString();
        }
        // "outside": the granted folder is one below the file's, which is then not listed.
        installInFolder(harness, request,
                        reach == QStringLiteral("outside") ? folder + QStringLiteral("/inner")
                                                           : folder);
        // The listing runs on its own pool, so its threads are waited for first; settling then
        // lets the result reach the card. In the opposite order the warning could be read before
        // the listing had been taken up.
        operations::folderListingPool().waitForDone();
        harness.settle();

        auto* card = cardOf<ApprovalCard>(inbox(harness)->approvalCards(), "a1");
        harness.click(card->card()->button());
        const QString warning =
            card->nameWarning()->isVisibleTo(card) ? card->nameWarning()->text() : QString();
        // Only the "looks like" wording is ruled out. A name with a Cyrillic o among Latin letters
        // is still flagged for mixing scripts, even when its folder could not be listed.
        if (lookAlike.isEmpty()) {
            QVERIFY2(!warning.contains(QStringLiteral("looks like")), qPrintable(warning));
        } else {
            // The whole phrase is compared, with the neighbour's name inside its own isolate, so
            // that a right-to-left name could not reorder the words of the warning.
            QVERIFY2(warning.contains(QStringLiteral("It looks like \u201C\u2068") + lookAlike +
                                      QStringLiteral("\u2069\u201D, another name here")),
                     qPrintable(warning));
        }
        // U+0441 begins the all-Cyrillic word, so this covers its two rows: beside case.txt the
        // warning shows, and alone in the folder there must be no warning at all.
        if (requested.startsWith(QChar(0x0441))) {
            // A name of one writing system is flagged for its neighbour alone.
            QCOMPARE(card->nameWarning()->isVisibleTo(card), !lookAlike.isEmpty());
        }
    }

    // A listing stops at its entry limit and says it was cut; a name keeps a byte order mark
    // at its start, as a request's path does.
    void folderListingsAreBounded()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        for (const QString& name : {QStringLiteral("a.txt"), QStringLiteral("b.txt"),
                                    QStringLiteral("\uFEFFnotes.txt")}) {
            QFile file(folder.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        const operations::FolderNames whole = operations::readFolderNames(folder.path());
        QVERIFY(whole.readable);
        QVERIFY(!whole.cut);
        // A name is not reported as looking like itself, or every file that exists would be
        // flagged. The next check shows that the invisible mark is left out of the comparison yet
        // kept in the name that is returned.
        QCOMPARE(whole.lookingLike(QStringLiteral("\uFEFFnotes.txt")), QStringList());
        QCOMPARE(whole.lookingLike(QStringLiteral("notes.txt")),
                 QStringList{QStringLiteral("\uFEFFnotes.txt")});
        // With a limit of 2 for three files the listing is still usable but marked as cut. Which
        // two names it holds depends on the file system's order, so only their number is checked.
        const operations::FolderNames cut = operations::readFolderNames(folder.path(), 2);
        QVERIFY(cut.readable);
        QVERIFY(cut.cut);
        qsizetype names = 0;
        // Names that look alike share a group, so the groups' sizes are added up; counting the
        // groups would give too few if two names fell together.
        for (const QStringList& group : cut.byLook) {
            names += group.size();
        }
        QCOMPARE(names, 2);
        // A folder that does not exist is told apart from an empty one by `readable`, not by the
        // empty list of names.
        const operations::FolderNames none =
            operations::readFolderNames(folder.filePath(QStringLiteral("missing")));
        QVERIFY(!none.readable);
        QVERIFY(none.byLook.isEmpty());
    }

    // A folder whose listing does not come in time (a hung mount) adds nothing, and holds no
    // task: the card gives up at the limit, and a listing that ends later is dropped.
    void aFolderListedTooSlowlyAddsNothing()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        for (const QString& name :
             {QStringLiteral("case.txt"), QStringLiteral("\u0441\u0430\u0455\u0435.txt")}) {
            QFile file(folder.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        // Both threads of the listing pool held, as by listings stuck in the kernel.
        QSemaphore release;
        QSemaphore started;
        for (int thread = 0; thread < operations::folderListingPool().maxThreadCount(); ++thread) {
            operations::folderListingPool().start([&] {
                started.release();
                release.acquire();
            });
        }
        started.acquire(operations::folderListingPool().maxThreadCount());
        // The pool's jobs refer to the two local semaphores, so they must have ended before this
        // function returns. The guard is declared after them and therefore runs first, also when a
        // check fails early. On the normal path the jobs were released already and the added
        // permits go unused.
        const auto unblock = qScopeGuard([&] {
            release.release(operations::folderListingPool().maxThreadCount());
            operations::folderListingPool().waitForDone();
        });

        PageHarness harness;
        harness.show(ui::AppDestination::inbox);
        boost::json::object request = boost::json::parse(approvalJSON("a1", "pending")).as_object();
        request["requested_path"] = "\u0441\u0430\u0455\u0435.txt";
        request["root_id"] = "granted";
        request["resolved_path"] =
            folder.filePath(QStringLiteral("\u0441\u0430\u0455\u0435.txt")).toStdString();
        installInFolder(harness, request, folder.path());
        auto* card = cardOf<ApprovalCard>(inbox(harness)->approvalCards(), "a1");
        harness.click(card->card()->button());
        // Shows that the card is indeed waiting for its folder. Without this, the later count of 0
        // could just mean that no listing was ever asked for.
        QVERIFY(ui::runningTaskCount() > 0);
        QVERIFY(!card->nameWarning()->isVisibleTo(card));

        // The harness clock is moved, so no real time passes. The pool threads are still blocked
        // at this point, so the task can have ended only by giving up, not by getting its listing.
        harness.actions.clock->advance(std::chrono::seconds(5));
        harness.settle();
        QCOMPARE(ui::runningTaskCount(), 0);
        QVERIFY(!card->nameWarning()->isVisibleTo(card));

        // Now the queued listing may run and would find case.txt beside the requested name. The
        // card must ignore it, as its wait ended before.
        release.release(operations::folderListingPool().maxThreadCount());
        operations::folderListingPool().waitForDone();
        harness.settle();
        QVERIFY(!card->nameWarning()->isVisibleTo(card));
    }

    // A long name in a headline gives way in the middle of its folder part: its last name
    // shows whole, and the headline keeps to two lines.
    void aLongNameInAHeadlineKeepsItsEnd()
    {
        PageHarness harness;
        harness.show(ui::AppDestination::inbox, QSize(600, 800));
        // The folder part has 200 letters without a break, far wider than two lines at 600 pixels,
        // so something has to be left out. The checks below require the start, the last name and
        // the words after it to remain, with the ellipsis between them.
        const std::string path = "public/" + std::string(200, 'y') + "/id_rsa";
        boost::json::object request = boost::json::parse(approvalJSON("a1", "pending")).as_object();
        request["requested_path"] = path;
        request["summary"] = testing::coreFolderSummary("Read a file", path, "granted");
        install(harness, {boost::json::serialize(request)}, {});
        auto* card = cardOf<ApprovalCard>(inbox(harness)->approvalCards(), "a1");
        auto* summary = card->findChild<QLabel*>(QStringLiteral("summary"));
        const QString shown = ui::withoutIsolates(summary->text());
        // The headline puts its own line break into the label's text, so at most one newline means
        // at most two lines.
        QVERIFY(shown.count(QLatin1Char('\n')) <= 1);
        QVERIFY2(shown.contains(QStringLiteral("/id_rsa\" in \"granted\"")), qPrintable(shown));
        QVERIFY2(shown.contains(QStringLiteral("public/yy")), qPrintable(shown));
        QVERIFY(shown.contains(QChar(0x2026)));
    }

    // Every text of the Inbox fits the label that shows it, wrapped headlines included, at
    // the widths the app is used at: no line is cut at the top or the bottom, whatever fonts
    // draw its characters (an escape, a name written right to left, a name of another script).
    void wrappedTextsFitTheirLabels_data()
    {
        QTest::addColumn<int>("width");
        QTest::newRow("600 px") << 600;
        QTest::newRow("1280 px") << 1280;
    }

    void wrappedTextsFitTheirLabels()
    {
        QFETCH(int, width);
        PageHarness harness;
        harness.show(ui::AppDestination::inbox, QSize(width, 800));
        std::vector<std::string> approvals;
        // The names bring in Hebrew, Chinese and Cyrillic letters, the blank Braille pattern and a
        // private-use character. Such characters may be drawn with fallback fonts that are taller
        // than the label's own, which is where a line height taken from one font would come out
        // too small.
        const std::vector<std::string> paths{
            "Documents/" + std::string(30, 'a') +
                "/\u05D7\u05E9\u05D1\u05D5\u05E0\u05D9\u05D5"
                "\u05EA/" +
                std::string(40, 'b') + "/notes.txt",
            "Documents/\u6587\u4EF6/\u0437\u0430\u043C\u0435\u0442\u043A\u0438/" +
                std::string(60, 'c') + "/delete_file\u2800\u2800\uE000.txt",
            "Projects/customer-archive/2026/contracts/quarterly review signed final version two "
            "quarterly review 2026 with a long name that wraps.pdf"};
        for (std::size_t index = 0; index < paths.size(); ++index) {
            boost::json::object request =
                boost::json::parse(approvalJSON("a" + std::to_string(index), "pending"))
                    .as_object();
            request["requested_path"] = paths[index];
            request["summary"] = testing::coreFolderSummary("Read a file", paths[index], "granted");
            approvals.push_back(boost::json::serialize(request));
        }
        std::string title = "Finished";
        // size() counts UTF-8 bytes, not characters, so the title has fewer than 240 visible
        // characters but is still long enough to be shortened or wrapped.
        while (title.size() < 240) {
            title += " deploy \u05D7\u05E9\u05D1\u05D5\u05DF \u6587\u4EF6 \u2800\u27E6";
        }
        boost::json::object update = boost::json::parse(updateJSON("u1", false)).as_object();
        update["title"] = title;
        install(harness, approvals, {boost::json::serialize(update)});
        QCOMPARE(harness.window()->width(), width);
        int checked = 0;
        for (QLabel* label : harness.page()->findChildren<QLabel*>()) {
            // Only labels in plain text can be measured with font metrics; for rich text the tags
            // would be counted as characters. Hidden and empty labels have nothing that could be
            // cut.
            if (!label->isVisibleTo(harness.page()) || label->text().isEmpty() ||
                label->textFormat() != Qt::PlainText) {
                continue;
            }
            ++checked;
            const QRect shown = label->contentsRect();
            const int flags =
                static_cast<int>(label->alignment()) | (label->wordWrap() ? Qt::TextWordWrap : 0);
            // Measures the text with the label's own width, alignment and wrapping, so the height
            // found is the one needed for the lines as they are really laid out.
            const QRect needed = label->fontMetrics().boundingRect(shown, flags, label->text());
            QVERIFY2(needed.height() <= shown.height(),
                     qPrintable(label->objectName() +
                                QStringLiteral(" needs %1 px, has %2: ")
                                    .arg(needed.height())
                                    .arg(shown.height()) +
                                label->text()));
        }
        // Makes sure that the loop found the page's labels. If they were all skipped, for example
        // after a change of text format, the test would otherwise pass without checking anything.
        QVERIFY(checked >= 10);
    }

    // A headline longer than two lines ends in "…" on its second line instead of being cut
    // through the middle of its third.
    void aLongHeadlineEndsOnItsSecondLine()
    {
        PageHarness harness;
        harness.show(ui::AppDestination::inbox, QSize(600, 800));
        std::string id = "u";
        while (id.size() < 300) {
            id += " deploy-finished";
        }
        // The update's title is made from its id, so the long id gives the long headline; it is
        // also the key by which the card is found below.
        install(harness, {}, {updateJSON(id, false)});
        auto* card = cardOf<StatusUpdateCard>(inbox(harness)->updateCards(), id.c_str());
        QVERIFY(card);
        auto* title = card->findChild<QLabel*>(QStringLiteral("title"));
        const QStringList lines = title->text().split(QLatin1Char('\n'));
        QVERIFY(lines.size() <= 2);
        for (const QString& line : lines) {
            // Each line is measured by itself, since the breaks are already in the text. A line
            // wider than the label would wrap once more or be cut at the side.
            QVERIFY2(title->fontMetrics().horizontalAdvance(line) <= title->contentsRect().width(),
                     qPrintable(line));
        }
        QVERIFY(title->height() >= static_cast<int>(lines.size()) * title->fontMetrics().height());
        QVERIFY(lines.last().endsWith(QChar(0x2026)));
        // What the two lines leave out must still be readable somewhere, and that is the tooltip.
        QVERIFY(title->toolTip().contains(QStringLiteral("deploy-finished deploy-finished")));
    }

    // Under the headline of a narrow card each caption shows whole, on a further line where it
    // does not fit beside the others; only one wider than the card is cut, an identifier in its
    // middle.
    void captionsWrapInsteadOfCuttingEachOther()
    {
        PageHarness harness;
        harness.show(ui::AppDestination::inbox, QSize(380, 800));
        // Together the captions are wider than the card; each alone fits.
        const char* approvalID = "req-5d21-4b8e-9f0a-2c6e";
        const char* updateID = "upd-7c3a-91be-4d20";
        const std::string longID = "request-" + std::string(80, '7') + "-end";
        install(harness, {approvalJSON(approvalID, "pending"), approvalJSON(longID, "pending")},
                {updateJSON(updateID, false, "default",
                            R"("related": [{"type": "pull_request", "id": "42"}])")});
        QCOMPARE(harness.window()->width(), 380);
        const QWidget* cards[] = {
            cardOf<ApprovalCard>(inbox(harness)->approvalCards(), approvalID),
            cardOf<StatusUpdateCard>(inbox(harness)->updateCards(), updateID)};
        for (const QWidget* card : cards) {
            QVERIFY(card);
            int shown = 0;
            for (auto* child : card->findChildren<QLabel*>()) {
                // An ElidedLabel keeps both the full text and the text it draws, so comparing the
                // two tells whether something was cut. Other labels on the card, such as the
                // headline, follow different rules and are passed over.
                auto* label = dynamic_cast<ui::ElidedLabel*>(child);
                if (label && label->isVisibleTo(card)) {
                    ++shown;
                    QCOMPARE(label->text(), label->fullText());
                    QVERIFY(insideInboxWindow(label, harness.window()));
                }
            }
            // At least three captions must have been seen on each card. With fewer, they might fit
            // on one line and the wrapping would not be tested.
            QVERIFY(shown >= 3);
        }
        // This id has 8 + 80 + 4 = 92 characters and is wider than the card even on a line of its
        // own, so it must be cut. Keeping both ends leaves the parts by which ids usually differ.
        auto* id = dynamic_cast<ui::ElidedLabel*>(
            cardOf<ApprovalCard>(inbox(harness)->approvalCards(), longID.c_str())
                ->findChild<QLabel*>(QStringLiteral("requestID")));
        QVERIFY(id);
        QVERIFY(id->text() != id->fullText());
        QVERIFY2(id->text().startsWith(QStringLiteral("request-77")), qPrintable(id->text()));
        QVERIFY2(id->text().endsWith(QStringLiteral("77-end")), qPrintable(id->text()));
        QVERIFY(insideInboxWindow(id, harness.window()));
    }

    void aLongStatusUpdateDetailKeepsTheInboxInsideTheWindow()
    {
        PageHarness harness;
        harness.show(ui::AppDestination::inbox);
        // 200 letters without a place to break. If the details row asked for its full width, the
        // page would grow and the buttons of the other cards would move out of the window too.
        const std::string context(200, 'c');
        install(harness, {approvalJSON("a1", "pending")},
                {updateJSON("u1", false, "default", "\"context_label\": \"" + context + "\""),
                 updateJSON("u2", false)});
        InboxView* view = inbox(harness);
        auto* card = cardOf<StatusUpdateCard>(view->updateCards(), "u1");
        harness.click(card->card()->button());
        harness.settle();
        QCOMPARE(harness.window()->width(), 1000);
        QVERIFY(detailValueShowing(card, QString::fromStdString(context)));
        for (const char* name : {"approve", "decline", "markRead"}) {
            for (QPushButton* button : view->findChildren<QPushButton*>(QLatin1String(name))) {
                // Buttons that a card has but does not show have no meaningful place, so only the
                // visible ones are measured.
                if (button->isVisibleTo(view)) {
                    QVERIFY2(insideInboxWindow(button, harness.window()), name);
                }
            }
        }
    }

    // A viewer holds its payload, not the state it came in: once a newer state is installed the
    // older one goes, however many approvals show a payload.
    void payloadViewersKeepNoOlderState()
    {
        PageHarness harness;
        harness.show(ui::AppDestination::inbox);
        const std::string result = R"("input": {"title": "Bug"}, "result": {"id": 7})";
        install(harness,
                {approvalJSON("a1", "pending"), approvalJSON("a2", "pending", "default", result)},
                {});
        InboxView* view = inbox(harness);
        for (const char* id : {"a1", "a2"}) {
            harness.click(cardOf<ApprovalCard>(view->approvalCards(), id)->card()->button());
        }
        // The viewers must be complete before the state is replaced, because work still under way
        // could hold on to the old state for a while and blur what is tested.
        finishViewers(view);
        auto* card = cardOf<ApprovalCard>(view->approvalCards(), "a2");
        QVERIFY(card->outcomeView());
        // A weak pointer watches the state without keeping it alive. It expires once its last
        // owner lets go, so a viewer, card or task that still shared the old state would make the
        // later check fail.
        const std::weak_ptr<const quorvel::core_client::CoreState> first = harness.model().state();

        harness.actions.installState();
        harness.settle();
        finishViewers(view);
        QVERIFY(first.expired());
        // The payloads have to be intact after their state has gone, which rules out that the
        // viewers merely point into it.
        QCOMPARE(*card->requestView()->value(), *JSONValue::decode(R"({"title": "Bug"})"));
        QCOMPARE(*card->outcomeView()->value(), *JSONValue::decode(R"({"id": 7})"));
    }

    // A request shows one outcome at most: with both an error and a result the error panel wins
    // and no result viewer is made. The third request has neither, and since its extra members are
    // empty it has no input either, so its request viewer holds a null value.
    void outcomeShowsTheErrorBeforeTheResult()
    {
        PageHarness harness;
        harness.show(ui::AppDestination::inbox);
        install(
            harness,
            {approvalJSON(
                 "both", "failed", "default",
                 R"("result": {"ok": true}, "error": {"code": "upstream_failed", "message": "It broke"})"),
             approvalJSON("result", "completed", "default", R"("result": {"ok": true})"),
             approvalJSON("none", "completed", "default", "")},
            {});
        InboxView* view = inbox(harness);
        harness.pick(view->activityPicker(), QStringLiteral("All activity"));
        auto* both = cardOf<ApprovalCard>(view->approvalCards(), "both");
        QVERIFY(both->errorPanel());
        QVERIFY(!both->outcomeView());
        auto* result = cardOf<ApprovalCard>(view->approvalCards(), "result");
        QVERIFY(!result->errorPanel());
        QVERIFY(result->outcomeView());
        auto* none = cardOf<ApprovalCard>(view->approvalCards(), "none");
        QVERIFY(!none->errorPanel());
        QVERIFY(!none->outcomeView());
        QVERIFY(none->requestView()->value() == nullptr);
    }

    // A tool that answered with an error ran, but did not do what was asked: its pill is not
    // the green "Completed".
    void aToolThatAnsweredAnErrorIsNotCompleted()
    {
        PageHarness harness;
        harness.show(ui::AppDestination::inbox);
        install(harness,
                {approvalJSON("erred", "completed", "default",
                              R"("result": {"isError": true, "content": []})"),
                 approvalJSON("done", "completed", "default",
                              R"("result": {"isError": false, "content": []})")},
                {});
        InboxView* view = inbox(harness);
        harness.pick(view->activityPicker(), QStringLiteral("All activity"));
        const auto pillOf = [&](const char* id) {
            auto* card = cardOf<ApprovalCard>(view->approvalCards(), id);
            const QList<ui::StatusPill*> pills = ui::testing::widgetsOfType<ui::StatusPill>(card);
            return pills.isEmpty() ? QString() : pills.front()->text();
        };
        QCOMPARE(pillOf("done"), QStringLiteral("Completed"));
        QCOMPARE(pillOf("erred"), QStringLiteral("Tool Error"));
        QCOMPARE(ui::statusColor(u"tool_error"), ui::SemanticColor::red);
    }

    // "start" is only the beginning of the notice, so the rest of the sentence can change without
    // touching these rows.
    void uploadNoticeFollowsTheStatus_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("start");

        QTest::newRow("pending") << "pending"
                                 << "Approve these file details first.";
        QTest::newRow("awaiting") << "awaiting_upload"
                                  << "Authorized and waiting";
        QTest::newRow("done") << "completed"
                              << "File contents are not retained.";
    }

    void uploadNoticeFollowsTheStatus()
    {
        QFETCH(QString, status);
        QFETCH(QString, start);

        PageHarness harness;
        harness.show(ui::AppDestination::inbox);
        std::string upload = approvalJSON("a1", status.toStdString());
        // The 20 characters replaced are exactly "tool_name": "write" with its quotes: 11 for the
        // key, 2 for the colon and space, 7 for the value. If the wording in approvalJSON changes,
        // this count has to change with it.
        upload.replace(upload.find(R"("tool_name": "write")"), 20,
                       R"("tool_name": "connector_upload_transfer")");
        install(harness, {upload, approvalJSON("a2", "pending")}, {});
        InboxView* view = inbox(harness);
        harness.pick(view->activityPicker(), QStringLiteral("All activity"));
        QVERIFY(
            cardOf<ApprovalCard>(view->approvalCards(), "a1")->uploadNotice().startsWith(start));
        // The second request uses the ordinary tool and must have no notice whatever its
        // neighbour's status.
        QCOMPARE(cardOf<ApprovalCard>(view->approvalCards(), "a2")->uploadNotice(), QString());
    }

    void profileFilterResetsWhenItsProfileGoes()
    {
        PageHarness harness;
        const std::vector<StateFixture::Profile> two = {{"default", {}, {}, {}, {}},
                                                        {"writer", {}, {}, {}, {}}};
        // Here the state is installed before the page is shown, so the picker has to be filled
        // from a state that is already there and not only from later changes.
        install(harness,
                {approvalJSON("a1", "pending", "default"), approvalJSON("a2", "pending", "writer")},
                {}, two);
        harness.show(ui::AppDestination::inbox);
        InboxView* view = inbox(harness);
        // Two profiles and the entry for all of them.
        QCOMPARE(view->profilePicker()->count(), 3);
        harness.pick(view->profilePicker(), QStringLiteral("writer"));
        QCOMPARE(view->approvalCards()->count(), 1);

        // Same ids: the choice stays.
        install(harness,
                {approvalJSON("a1", "pending", "default"), approvalJSON("a2", "pending", "writer")},
                {}, two);
        QCOMPARE(view->viewModel().filters.profileID, QStringLiteral("writer"));

        // The approval of "writer" remains while its profile is gone. If the filter kept the
        // vanished id, the picker would have no entry for it and the list would stay narrowed to
        // something the owner can no longer choose.
        install(harness,
                {approvalJSON("a1", "pending", "default"), approvalJSON("a2", "pending", "writer")},
                {}, {{"default", {}, {}, {}, {}}});
        QCOMPARE(view->viewModel().filters.profileID, QStringLiteral("all"));
        QCOMPARE(view->profilePicker()->currentText(), QStringLiteral("All profiles"));
        QCOMPARE(view->approvalCards()->count(), 2);
        // The approval of the profile that went shows its raw id.
        auto* card = cardOf<ApprovalCard>(view->approvalCards(), "a2");
        QCOMPARE(card->findChild<MetadataPill*>(QStringLiteral("profilePill"))->text(),
                 QStringLiteral("writer"));
    }

    void linksAndClipboardGoThroughThePlatform()
    {
        PageHarness harness;
        harness.show(ui::AppDestination::inbox);
        install(
            harness, {},
            {updateJSON(
                 "u1", false, "default",
                 "\"agent_session_url\": \"HTTPS://Example.com/s\", "
                 "\"related\": [ "
                 "{\"type\": \"pull_request\", \"id\": \"42\", \"url\": "
                 "\"https://git.example.org/pr/42\"}, "
                 "{\"type\": \"doc\", \"label\": \"Spec\", \"url\": \"javascript:alert(1)\"}, "
                 "{\"type\": \"ticket_ref\"}]"),
             updateJSON("u2", false, "default", "\"agent_session_url\": \"file:///etc/passwd\"")});
        InboxView* view = inbox(harness);
        auto* card = cardOf<StatusUpdateCard>(view->updateCards(), "u1");
        QCOMPARE(card->sessionButton()->text(), QString::fromUtf8("Session \u00b7 example.com"));
        QVERIFY(card->sessionButton()->isVisibleTo(card));
        QVERIFY(!cardOf<StatusUpdateCard>(view->updateCards(), "u2")
                     ->sessionButton()
                     ->isVisibleTo(card));
        // The caption counts all relations, whether or not they can be opened.
        QVERIFY(card->captionText().endsWith(QStringLiteral("3 relations")));

        harness.click(card->sessionButton());
        QCOMPARE(harness.actions.platform->openedUrls.size(), std::size_t{1});
        QCOMPARE(harness.actions.platform->openedUrls[0],
                 QUrl(QStringLiteral("https://example.com/s")));

        harness.click(card->copyRefButton());
        QCOMPARE(harness.actions.platform->clipboardWrites.back().text, QStringLiteral("S-u1"));

        QStringList related;
        // Only direct children are visited, as a button or pill may contain widgets of its own.
        // The list records kind and text in order, so a relation shown as the wrong kind fails as
        // clearly as a missing one.
        for (QWidget* child :
             card->relations()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (auto* button = qobject_cast<QPushButton*>(child)) {
                related.append(QStringLiteral("button ") + button->text());
            } else if (auto* pill = dynamic_cast<MetadataPill*>(child)) {
                related.append(QStringLiteral("pill ") + pill->text());
            }
        }
        // A relation is named by its label if it has one, otherwise by its id, and failing both by
        // its type in readable form: "ticket_ref" becomes "Ticket Ref". A link also names its
        // host, so the owner sees where it leads before clicking.
        QCOMPARE(related,
                 (QStringList{QString::fromUtf8("button 42 \u00b7 git.example.org"),
                              QStringLiteral("pill Spec"), QStringLiteral("pill Ticket Ref")}));
        auto* link = card->relations()->findChild<QPushButton*>(QStringLiteral("relationLink"));
        harness.click(link);
        QCOMPARE(harness.actions.platform->openedUrls.back(),
                 QUrl(QStringLiteral("https://git.example.org/pr/42")));
    }
};

// The class is declared in a source file and not in a header, so the generated meta-object code
// has to be included after it, as done below. Without that include the class's Q_OBJECT members
// would have no definitions.
QUORVEL_QTEST_SUITE(InboxViewTest)

#include "test_inbox_view.moc"
