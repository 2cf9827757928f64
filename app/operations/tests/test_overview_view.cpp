// The access overview over the real model and a scripted core, built as the app builds it.

#include "app/operations/AuditEventRow.h"
#include "app/operations/OverviewView.h"

#include "app/model/AppModel.h"
#include "app/model/tests/support/StateFixture.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/ContentCard.h"
#include "app/ui/KeyedCardList.h"
#include "app/ui/MetricCard.h"
#include "app/ui/tests/support/PageHarness.h"
#include "core_client/CoreMethod.h"
#include "core_client/JSONValue.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

using namespace quorvel::app;
using quorvel::app::operations::AuditEventRow;
using quorvel::app::operations::OverviewView;
using quorvel::app::testing::StateFixture;
using quorvel::app::ui::AppDestination;
using quorvel::app::ui::MetricCard;
using quorvel::app::ui::testing::PageHarness;
using quorvel::core_client::AuditEvent;
using quorvel::core_client::CoreMethod;
using quorvel::core_client::JSONValue;

// Lets AppDestination travel inside a QVariant, which the destination column of
// cardsAndButtonsNavigate relies on in addColumn and QFETCH. The macro specialises a template in
// Qt's own global scope, so it has to stay outside the namespaces of this program.
Q_DECLARE_METATYPE(AppDestination)

namespace {

// The tests fill this by position, so the order of the fields is part of its use: {1, 3, 5} means
// 1 pending, 3 upcoming and 5 denied, and {} leaves the three counts at 0.
struct Counts
{
    std::int64_t pending = 0;
    std::int64_t upcoming = 0;
    std::int64_t denied = 0;
};

// Numbers the events upwards from first, so auditEventsJSON(3) holds event-1, event-2 and event-3
// in that order. They share one timestamp, which leaves the position in the array as the only sign
// of which event is newer. Odd numbers are allowed and even ones denied; a count of 0 gives an
// empty array.
JSONValue auditEventsJSON(int count, int first = 1)
{
    JSONValue::Array events;
    for (int number = first; number < first + count; ++number) {
        events.emplace_back(JSONValue::Object{
            {"event_id", "event-" + std::to_string(number)},
            {"timestamp", "2026-01-01T00:00:00Z"},
            {"actor", "mcp-client"},
            {"interface", "mcp"},
            {"action", "read"},
            {"operation_id", "filesystem.read_" + std::to_string(number)},
            {"allowed_or_denied", number % 2 ? "allowed" : "denied"},
        });
    }
    return JSONValue(std::move(events));
}

// Starts from the fixture's own state and replaces two members, the operational counts and the
// audit list, so folders, connectors and profiles stay as the fixture has them. The fixture's JSON
// must be an object, because the result of objectValue() is dereferenced unchecked.
JSONValue stateJSON(const StateFixture& fixture, Counts counts, int auditCount = 0)
{
    JSONValue::Object state = *fixture.json().objectValue();
    // The counts without a field in Counts are fixed at 0, so a number that appears on a card can
    // come only from the caller's three counts or from the fixture.
    state["operational_counts"] = JSONValue(JSONValue::Object{
        {"pending_approvals", counts.pending},
        {"unread_status_updates", 0},
        {"active_tasks", 0},
        {"due_scheduled_task_runs", 0},
        {"upcoming_scheduled_tasks_today", counts.upcoming},
        {"denied_requests_24h", counts.denied},
    });
    state["audit"] = auditEventsJSON(auditCount);
    return JSONValue(std::move(state));
}

// The state must be in the scripted actions before installState() hands it on, and settle() lets
// the page catch up, so callers can read the widgets straight after this returns.
void installOverview(PageHarness& harness, const JSONValue& state)
{
    harness.actions.stateJSON = state;
    harness.actions.installState();
    harness.settle();
}

OverviewView* overview(PageHarness& harness)
{
    // Needs harness.show(AppDestination::overview) first. With another page on show the cast gives
    // null, which the assertion stops in builds that keep assertions.
    auto* view = dynamic_cast<OverviewView*>(harness.page());
    Q_ASSERT(view);
    return view;
}

QString detailOf(const MetricCard* card)
{
    const auto* label = card->findChild<QLabel*>(QStringLiteral("metricDetail"));
    // A card without the label gives an empty string, so the comparison in the test fails with
    // readable text instead of a crash.
    return label ? label->text() : QString();
}

// Reads the rows in the order in which the list holds its cards, which the tests take as newest
// first. The static_cast relies on that list holding AuditEventRow widgets and nothing else.
QStringList recentIDs(const OverviewView* view)
{
    QStringList ids;
    for (QWidget* row : view->recentRows()->cards()) {
        ids.append(QString::fromStdString(static_cast<AuditEventRow*>(row)->auditEvent().id()));
    }
    return ids;
}

// Produces the same ids as auditEventsJSON for the same count, which lets one expected list serve
// both the free function and the page.
std::vector<AuditEvent> numberedEvents(int count)
{
    std::vector<AuditEvent> events(static_cast<std::size_t>(count));
    for (int index = 0; index < count; ++index) {
        events[static_cast<std::size_t>(index)].eventId = "event-" + std::to_string(index + 1);
        // These events do not come from JSON, so the step that follows decoding is called by hand,
        // and only once eventId is set.
        events[static_cast<std::size_t>(index)].afterDecode();
    }
    return events;
}

} // namespace

class OverviewViewTest final : public QObject
{
    Q_OBJECT

private slots:
    void requestDetailPluralisesEveryCountButOne_data()
    {
        QTest::addColumn<qint64>("count");
        QTest::addColumn<QString>("noun");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QString>("expected");
        QTest::newRow("one") << qint64(1) << "request"
                             << "waiting for review"
                             << "1 request waiting for review";
        QTest::newRow("zero") << qint64(0) << "request"
                              << "waiting for review"
                              << "0 requests waiting for review";
        QTest::newRow("three") << qint64(3) << "scheduled task"
                               << "remaining today"
                               << "3 scheduled tasks remaining today";
        // The singular belongs to exactly 1, not to a magnitude of 1: -1 still reads "requests".
        QTest::newRow("minus one") << qint64(-1) << "request"
                                   << "in the past 24 hours"
                                   << "-1 requests in the past 24 hours";
    }

    void requestDetailPluralisesEveryCountButOne()
    {
        QFETCH(qint64, count);
        QFETCH(QString, noun);
        QFETCH(QString, suffix);
        QFETCH(QString, expected);
        QCOMPARE(operations::requestDetail(count, noun, suffix), expected);
    }

    void recentEventsAreTheLastEightReversed_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QStringList>("expected");
        // Of event-1 to event-20 the last eight are 13 to 20, listed from 20 down. The next row
        // has fewer than eight events, so all three of them appear.
        QTest::newRow("twenty") << 20
                                << QStringList{"event-20", "event-19", "event-18", "event-17",
                                               "event-16", "event-15", "event-14", "event-13"};
        QTest::newRow("three") << 3 << QStringList{"event-3", "event-2", "event-1"};
        QTest::newRow("none") << 0 << QStringList{};
    }

    void recentEventsAreTheLastEightReversed()
    {
        QFETCH(int, count);
        QFETCH(QStringList, expected);
        // Checks the selection on plain events first and then the page that shows it, so a failure
        // tells whether the choice of events or its display is wrong.
        const std::vector<AuditEvent> events = numberedEvents(count);
        QStringList ids;
        for (const AuditEvent* event : operations::recentAuditEvents(events)) {
            ids.append(QString::fromStdString(event->id()));
        }
        QCOMPARE(ids, expected);

        PageHarness harness;
        harness.show(AppDestination::overview);
        installOverview(harness, stateJSON(StateFixture{}, {}, count));
        OverviewView* view = overview(harness);
        QCOMPARE(recentIDs(view), expected);
        // The placeholder for an empty list must show for 0 events and be hidden as soon as there
        // is one row.
        QCOMPARE(view->findChild<QWidget*>(QStringLiteral("noAccessActivity"))->isVisible(),
                 count == 0);
    }

    // A folder or a connector is enough by itself to hide the card. Having a state is not enough,
    // and neither is having profiles.
    void setupCardShowsUntilAFolderOrConnectorExists_data()
    {
        QTest::addColumn<bool>("installed");
        QTest::addColumn<int>("roots");
        QTest::addColumn<int>("connectors");
        QTest::addColumn<bool>("setupShown");
        QTest::newRow("no state") << false << 0 << 0 << true;
        QTest::newRow("profiles only") << true << 0 << 0 << true;
        QTest::newRow("one folder") << true << 1 << 0 << false;
        QTest::newRow("one connector") << true << 0 << 1 << false;
    }

    void setupCardShowsUntilAFolderOrConnectorExists()
    {
        QFETCH(bool, installed);
        QFETCH(int, roots);
        QFETCH(int, connectors);
        QFETCH(bool, setupShown);
        PageHarness harness;
        harness.show(AppDestination::overview);
        if (installed) {
            StateFixture fixture;
            // Each row that installs a state has these two profiles, so the "profiles only" row
            // differs from the next two by nothing but the folder or the connector.
            fixture.profiles = {{"default", {}, {}, {}, {}}, {"writer", {}, {}, {}, {}}};
            for (int index = 0; index < roots; ++index) {
                fixture.roots.push_back({"r" + std::to_string(index)});
            }
            for (int index = 0; index < connectors; ++index) {
                fixture.connectors.push_back(
                    {"c" + std::to_string(index), {}, "native", "linear-graphql", {}});
            }
            installOverview(harness, stateJSON(fixture, {}));
        }
        // In the "no state" row nothing was installed, so this reads the page as it stands right
        // after it is shown.
        QCOMPARE(overview(harness)->setupCard()->isVisible(), setupShown);
    }

    void metricsShowTheCountsAndTheirDetails()
    {
        PageHarness harness;
        harness.show(AppDestination::overview);
        OverviewView* view = overview(harness);
        // Reads the cards afresh on each call, so one lambda serves for each state installed
        // below. A line holds the value, the detail and a trailing mark if the card asks for
        // attention, as in "1 | 1 request waiting for review | !".
        auto texts = [&] {
            QStringList shown;
            for (const MetricCard* card : view->metricCards()) {
                shown.append(card->valueText() + QStringLiteral(" | ") + detailOf(card) +
                             (card->asksForAttention() ? QStringLiteral(" | !") : QString()));
            }
            return shown;
        };
        // Without a state every count is 0.
        QCOMPARE(texts(), (QStringList{"0 | 0 requests waiting for review",
                                       "0 | 0 scheduled tasks remaining today",
                                       "0 | 0 folders \u00b7 0 connectors",
                                       "0 | 0 requests in the past 24 hours"}));

        StateFixture fixture;
        fixture.roots = {{"r1"}};
        // Pending and denied requests call for attention when above 0. The 3 upcoming tasks and
        // the granted resources do not, though their values are above 0 as well.
        installOverview(harness, stateJSON(fixture, {1, 3, 5}));
        QCOMPARE(texts(), (QStringList{"1 | 1 request waiting for review | !",
                                       "3 | 3 scheduled tasks remaining today",
                                       "1 | 1 folder \u00b7 0 connectors",
                                       "5 | 5 requests in the past 24 hours | !"}));

        // Counts are taken as they come, without clamping; attention needs a value above 0.
        fixture.connectors = {{"c1", {}, "native", "linear-graphql", {}},
                              {"c2", {}, "native", "linear-graphql", {}}};
        // The third card adds folders and connectors, here 1 + 2 = 3, and the 1 upcoming task
        // takes the singular.
        installOverview(harness, stateJSON(fixture, {0, 1, -2}));
        QCOMPARE(texts(), (QStringList{"0 | 0 requests waiting for review",
                                       "1 | 1 scheduled task remaining today",
                                       "3 | 1 folder \u00b7 2 connectors",
                                       "-2 | -2 requests in the past 24 hours"}));

        // The total is 3 again, now as 2 + 1, so the two nouns must each pluralise by their own
        // number and not by the total.
        fixture.roots = {{"r1"}, {"r2"}};
        fixture.connectors = {{"c1", {}, "native", "linear-graphql", {}}};
        installOverview(harness, stateJSON(fixture, {0, 0, 0}));
        QCOMPARE(texts().at(2), QStringLiteral("3 | 2 folders \u00b7 1 connector"));
    }

    // The controls are found by object name: four metric cards and two buttons. Agent profiles and
    // the audit page can each be reached from two of them.
    void cardsAndButtonsNavigate_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<AppDestination>("destination");
        QTest::newRow("pending approvals") << "pendingApprovals" << AppDestination::inbox;
        QTest::newRow("scheduled tasks") << "scheduledTasks" << AppDestination::jobs;
        QTest::newRow("granted resources") << "grantedResources" << AppDestination::agentProfiles;
        QTest::newRow("denied requests") << "deniedRequests" << AppDestination::audit;
        QTest::newRow("open agent access") << "openAgentAccess" << AppDestination::agentProfiles;
        QTest::newRow("view audit log") << "viewAuditLog" << AppDestination::audit;
    }

    void cardsAndButtonsNavigate()
    {
        QFETCH(QString, control);
        QFETCH(AppDestination, destination);
        PageHarness harness;
        harness.show(AppDestination::overview);
        auto* button = harness.find<QAbstractButton>(control);
        QVERIFY(button);
        harness.click(button);
        // Comparing the whole list also catches a click that navigates twice, not just one that
        // goes to the wrong page.
        QCOMPARE(harness.navigations, std::vector<AppDestination>{destination});
    }

    void metricGridReflowsWithTheWidth()
    {
        PageHarness harness;
        harness.show(AppDestination::overview, QSize(1000, 700));
        OverviewView* view = overview(harness);
        const std::vector<MetricCard*> cards = view->metricCards();
        // Must come before the indexing below: a failed QCOMPARE returns from the test, so
        // cards[3] is not read from a shorter list.
        QCOMPARE(cards.size(), std::size_t(4));
        // 1000 px less the margins and the scroll bar hold five columns of 175 px: one row.
        QVERIFY(view->metricColumns() >= 4);
        // Equal y values for the first and the last card mean that all four share one row, even if
        // the grid has room for a fifth column.
        QCOMPARE(cards[3]->y(), cards[0]->y());
        QVERIFY(cards[1]->x() > cards[0]->x());

        // Two columns of 175 px take 350 px and fit into 460, while three would need 525. The
        // third card therefore wraps to the start of a second row.
        harness.window()->resize(460, 700);
        harness.settle();
        QCOMPARE(view->metricColumns(), 2);
        QCOMPARE(cards[1]->y(), cards[0]->y());
        QCOMPARE(cards[2]->x(), cards[0]->x());
        QVERIFY(cards[2]->y() > cards[0]->y());
        QVERIFY(cards[0]->width() >= 175);
    }

    // Tab goes through the page as it reads, each control shows that it has the focus, and Space
    // and Return both act; a refresh with new counts keeps the card and its focus.
    void theKeyboardReachesEveryControlInReadingOrder()
    {
        PageHarness harness;
        harness.show(AppDestination::overview);
        installOverview(harness, stateJSON(StateFixture{}, {1, 3, 5}, 3));
        QWidget* window = harness.window();
        window->activateWindow();
        // Without an active window QApplication::focusWidget() can be null, and the Tab loop below
        // dereferences it.
        QVERIFY(QTest::qWaitForWindowActive(window));
        const QStringList order{"openAgentAccess",  "pendingApprovals", "scheduledTasks",
                                "grantedResources", "deniedRequests",   "viewAuditLog"};
        auto* first = harness.find<QAbstractButton>(order.front());
        QVERIFY(first);
        first->setFocus(Qt::TabFocusReason);
        QStringList reached{QApplication::focusWidget()->objectName()};
        while (reached.size() < order.size()) {
            // The key goes to whichever widget has the focus now, so the walk follows the page's
            // own tab chain. The first control is already in the list, which leaves five Tabs for
            // six names.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            reached.append(QApplication::focusWidget()->objectName());
        }
        QCOMPARE(reached, order);

        // Runs parallel to order: the entry at an index is where the control of the same index
        // leads. Change both lists together.
        const std::vector<AppDestination> destinations{
            AppDestination::agentProfiles, AppDestination::inbox, AppDestination::jobs,
            AppDestination::agentProfiles, AppDestination::audit, AppDestination::audit};
        for (int index = 0; index < order.size(); ++index) {
            auto* control = harness.find<QAbstractButton>(order[index]);
            control->setFocus(Qt::TabFocusReason);
            const QImage focused = control->grab().toImage();
            // Moves the focus on to the next control, so the second picture is taken without it.
            // The modulo wraps the last one round to the first: (5 + 1) % 6 is 0.
            harness.find<QWidget>(order[(index + 1) % order.size()])->setFocus(Qt::TabFocusReason);
            QVERIFY2(control->grab().toImage() != focused,
                     qPrintable(order[index] + QStringLiteral(" shows no focus")));
            for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) {
                // Cleared for each key, so each of Space, Return and the keypad's Enter has to
                // cause exactly one navigation by itself.
                harness.navigations.clear();
                control->setFocus(Qt::TabFocusReason);
                QTest::keyClick(control, key);
                // Retries while the event loop runs, so a navigation that does not happen within
                // the key event itself still counts.
                QTRY_COMPARE(
                    harness.navigations,
                    std::vector<AppDestination>{destinations[static_cast<std::size_t>(index)]});
            }
        }

        auto* pending = static_cast<MetricCard*>(
            harness.find<QAbstractButton>(QStringLiteral("pendingApprovals")));
        pending->setFocus(Qt::TabFocusReason);
        // Only the pending count changes, from 1 to 4. The same pointer afterwards shows that the
        // card was updated in place, which is what lets it keep the focus.
        installOverview(harness, stateJSON(StateFixture{}, {4, 3, 5}, 3));
        QCOMPARE(static_cast<MetricCard*>(
                     harness.find<QAbstractButton>(QStringLiteral("pendingApprovals"))),
                 pending);
        QCOMPARE(pending->valueText(), QStringLiteral("4"));
        QCOMPARE(QApplication::focusWidget(), pending);
    }

    void listFollowsTheModelsAuditEvents()
    {
        PageHarness harness;
        harness.show(AppDestination::overview);
        installOverview(harness, stateJSON(StateFixture{}, {}, 2));
        OverviewView* view = overview(harness);
        QCOMPARE(recentIDs(view), (QStringList{"event-2", "event-1"}));
        // Remembers the widget itself, to tell later whether the row was reused or merely rebuilt
        // with the same id.
        QWidget* kept = view->recentRows()->card(QStringLiteral("event-2"));

        // The live refresh elsewhere replaces the list without a new state.
        harness.actions.script(CoreMethod::auditRecent, {auditEventsJSON(3)});
        // The reply has to be scripted before the refresh runs, since the refresh asks the core
        // for the recent events and takes the three scripted ones as its answer.
        harness.actions.run(harness.model().refreshAuditEvents());
        harness.settle();
        QCOMPARE(recentIDs(view), (QStringList{"event-3", "event-2", "event-1"}));
        // The new event goes on top and moves event-2 down one place, yet its row is still the
        // same widget: rows are matched by event id, not by position.
        QCOMPARE(view->recentRows()->card(QStringLiteral("event-2")), kept);
    }
};

QUORVEL_QTEST_SUITE(OverviewViewTest)

#include "test_overview_view.moc"
