// The main window's navigation over a scripted core: the sidebar's groups, rows, picker, badges
// and footer, the pages it builds, and the Configuration Mode control with its popover.

#include "app/shell/AppNavigationView.h"
#include "app/shell/ConfigurationModeSidebarControl.h"
#include "app/shell/MainWindow.h"
#include "app/shell/Pages.h"
#include "app/shell/RootView.h"
#include "app/shell/UpdateController.h"
#include "app/shell/tests/support/NavigationState.h"
#include "app/ui/AppDestination.h"

#include "app/feedback/FeedbackModel.h"
#include "app/feedback/FeedbackSheet.h"
#include "app/feedback/QuorvelFeedbackSettings.h"
#include "app/model/tests/support/AppModelProbe.h"
#include "app/model/tests/support/FakeRemindersAgentService.h"
#include "app/model/tests/support/ScriptedCoreClient.h"
#include "app/model/tests/support/StateFixture.h"
#include "app/platform/tests/support/RecordingPlatformServices.h"
#include "app/platform/tests/support/VirtualClock.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/DisplayHelpers.h"
#include "app/ui/ElidingComboBox.h"
#include "app/ui/OutsideText.h"
#include "app/ui/PageContext.h"
#include "app/ui/ToggleSwitch.h"
#include "app/ui/tests/support/Questions.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolBar>
#include <QToolTip>
#include <QVBoxLayout>

#include <filesystem>
#include <map>

using namespace quorvel::app;
using namespace quorvel::app::shell;
using quorvel::app::ui::allDestinations;
using quorvel::app::ui::destinationFromRawValue;
using namespace std::chrono_literals;
using quorvel::app::platform::testing::RecordingPlatformServices;
using quorvel::app::platform::testing::settle;
using quorvel::app::platform::testing::VirtualClock;
using quorvel::app::shell::testing::ProfileSpec;
using quorvel::app::shell::testing::StateSpec;
using quorvel::app::testing::AppModelProbe;
using quorvel::app::testing::FakeRemindersAgentService;
using quorvel::app::testing::ScriptedCoreClient;
using quorvel::core_client::CoreError;
using quorvel::core_client::CoreMethod;
using quorvel::core_client::JSONValue;

// The ways the owner leaves a page.
enum class Leaving
{
    // Clicks the audit row. That destination has no group, so its row is listed whichever group is
    // open.
    sidebarRow,
    // Presses Down in the sidebar list, which moves on from the row of the page being left.
    sidebarKeys,
    // Calls the view's navigate callback directly, with the overview as the goal.
    link,
    // Clicks the header of the human group. Opening a group also moves to one of its pages, so
    // this counts as leaving.
    groupHeader,
    // Presses Down in the profile picker. The destination stays the same here, but its page is
    // rebuilt for the other profile, so typed text would be lost all the same.
    otherProfile,
};

// These declarations let the data tables below store the types with addColumn and read them back
// with QFETCH. The macro specialises a Qt template, so it has to stand at global scope, outside
// the anonymous namespace that follows.
Q_DECLARE_METATYPE(quorvel::app::shell::AppDestination)
Q_DECLARE_METATYPE(std::optional<quorvel::app::shell::AppDestination>)
Q_DECLARE_METATYPE(Leaving)
Q_DECLARE_METATYPE(std::optional<quorvel::app::shell::ConfigurationGroup>)

namespace {

// 2026-03-01T12:00:00Z: the wall-clock date at virtual time 0.
const std::chrono::system_clock::time_point baseDate =
    std::chrono::system_clock::time_point(std::chrono::seconds(1772366400));

// A model over a scripted client: "core.state.get" answers with `state` (or fails while
// `stateFails` is set); other methods answer from `answers` or are held.
struct Harness
{
    // Wires the model to a scripted client, a fake reminders agent, a recording platform and a
    // virtual clock. The platform and clock come from the member initialisers, so they already
    // exist when this body runs.
    Harness()
    {
        auto scripted = std::make_unique<ScriptedCoreClient>();
        // The raw pointer is taken before ownership moves into the options and on to the model.
        // Tests go on steering the client through it for as long as the model lives.
        client = scripted.get();
        // The responder captures this and reads the harness's fields at the moment of each call. A
        // test can therefore change the state, the failure flag or the answers between two calls,
        // and a harness must stay where it was built.
        client->responder =
            [this](
                const ScriptedCoreClient::Call& call) -> std::optional<ScriptedCoreClient::Reply> {
            // The state request is handled before the answers map is looked at, so an entry for
            // this method in answers would have no effect. To make it fail, a test sets
            // stateFails.
            if (call.method == CoreMethod::coreStateGet) {
                if (stateFails) {
                    return CoreError{"core_state_unreadable", "Unreadable.", std::nullopt};
                }
                return state.json();
            }
            if (auto found = answers.find(call.method); found != answers.end()) {
                // The entry is copied out and stays in the map, so later calls of the same method
                // get the same reply until the test replaces or removes it.
                return found->second;
            }
            // No reply means the client holds the call. The test can then look at the interface
            // while the request is under way and finish it with answerHeld.
            return std::nullopt;
        };
        AppModel::Options options;
        options.client = std::move(scripted);
        options.remindersAgentService = std::make_unique<FakeRemindersAgentService>();
        options.platform = platform;
        options.clock = clock;
        model = std::make_unique<AppModel>(std::move(options));
    }

    // Tears down in a fixed order. The view goes first because it works on the model through a raw
    // pointer; then outstanding calls are answered so that nothing is left waiting on them; then
    // the model goes, and a last settle lets queued work finish.
    ~Harness()
    {
        view.reset();
        // Ending one call can make the model issue another, so the held lists are checked again
        // after each settle. The loop stops as soon as both are empty, and the limit of 20 rounds
        // keeps a model that keeps asking from hanging the test run.
        for (int round = 0; round < 20 && client; ++round) {
            if (client->heldCount() == 0 && client->heldStartCount() == 0) {
                break;
            }
            while (client->heldStartCount() > 0) {
                client->answerHeldStart(CoreError::brokerClosed());
            }
            while (client->heldCount() > 0) {
                // Index 0 is used each time because the loop relies on an answered call leaving
                // the held list, which brings the next one to the front.
                client->answerHeld(0, CoreError::brokerClosed());
            }
            settle();
        }
        model.reset();
        settle();
    }

    // Refreshes the model, which asks for the state and gets whatever the state field holds now.
    // Tests edit that field and call this again to play a newer state; with stateFails set it
    // plays a failed read instead.
    void install() { run(model->refresh()); }

    // Starts a task from ordinary code and lets the event loop carry it on. If the task waits on a
    // held call, this returns with the task unfinished, and a later answer plus a settle completes
    // it.
    static void run(QCoro::Task<void> task)
    {
        // The task is passed as a parameter, not captured, because a coroutine's parameters live
        // in its own frame, while captures would die with this temporary lambda at the end of the
        // statement.
        [](QCoro::Task<void> running) -> QCoro::Task<void> { co_await running; }(std::move(task));
        settle();
    }

    // Builds the view, shows it at a fixed size and settles, so the first page is already up on
    // return. The harness owns the view; the reference ends with the harness or with the next call
    // of this method. Without a page factory the view shows its placeholder pages.
    AppNavigationView& makeView(AppNavigationView::PageFactory pages = {})
    {
        AppNavigationView::Options options;
        options.model = model.get();
        options.updates = updates;
        options.clock = clock;
        // Ties the wall-clock date to the virtual clock, so dates and timers move together. After
        // advance(5s), for example, the view reads 12:00:05 on the base date. The clock pointer is
        // captured by copy, so the function does not depend on the harness.
        options.now = [clock = clock] { return baseDate + clock->now(); };
        options.pages = std::move(pages);
        view = std::make_unique<AppNavigationView>(std::move(options));
        view->resize(1000, 700);
        view->show();
        settle();
        return *view;
    }

    // Counts over the whole recorded history and not since the last action. A test that wants the
    // effect of one step takes the count before it and compares afterwards.
    std::size_t callCount(CoreMethod method) const
    {
        std::size_t count = 0;
        for (const auto& call : client->calls()) {
            count += call.method == method ? 1 : 0;
        }
        return count;
    }

    // Not owned: the model holds the client, so this pointer is good only until the model is
    // reset.
    ScriptedCoreClient* client = nullptr;
    // What the next state request will return. It starts with one profile already in it, so a
    // profile pushed by a test sits at index 1 and shows up in the picker at row 2, after the
    // placeholder row and the starting profile.
    StateSpec state;
    // While set, each state request fails, which also leaves a change that was accepted without a
    // state to confirm it.
    bool stateFails = false;
    // Fixed replies by method. A method without an entry is held, so leaving one out is how a test
    // stops a change halfway.
    std::map<CoreMethod, ScriptedCoreClient::Reply> answers;
    std::shared_ptr<RecordingPlatformServices> platform =
        std::make_shared<RecordingPlatformServices>();
    // Time stands still until a test calls advance, so expiries and message timeouts happen at
    // exact moments and without real waiting.
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    // Declared before the view, since members are destroyed in reverse order and the view must not
    // outlive the model it points to.
    std::unique_ptr<AppModel> model;
    // Left null by these tests, in which case the view still shows its update button, but disabled
    // and with the reason in its tooltip.
    UpdateController* updates = nullptr;
    std::unique_ptr<AppNavigationView> view;
};

// A page factory that counts the pages it builds and keeps the last navigate callback.
struct PageRecorder
{
    // The returned function captures this recorder, so the recorder has to be alive whenever the
    // view builds a page.
    AppNavigationView::PageFactory factory()
    {
        return [this](AppDestination destination, const quorvel::app::ui::PageContext& context) {
            built.push_back(destination);
            // Replaced with each page built, so calling it acts as a link on the page that was
            // built last.
            lastNavigate = context.navigate;
            auto* page = new QWidget;
            // The object name is what ties the page to its destination: tests compare the name of
            // the view's current page with the raw value.
            page->setObjectName(rawValue(destination));
            return page;
        };
    }

    // In the order of building, with a repeat if a destination is built twice. An unchanged size
    // therefore shows that a page was kept and not rebuilt.
    std::vector<AppDestination> built;
    AppNavigationView::Navigate lastNavigate;
};

// A row in a closed group has no item at all, so a null item stands for "not listed" and not
// merely for "hidden".
bool isListed(const AppNavigationView& view, AppDestination destination)
{
    return view.destinationItem(destination) != nullptr;
}

// A row counts as enabled only with both flags set; one that is enabled but cannot be selected
// would not lead anywhere. A row that is not listed reads as not enabled, so tests check the
// listing separately.
bool isRowEnabled(const AppNavigationView& view, AppDestination destination)
{
    QListWidgetItem* item = view.destinationItem(destination);
    return item && (item->flags() & Qt::ItemIsSelectable) && (item->flags() & Qt::ItemIsEnabled);
}

// Reads the badge as a person would see it. A missing row gives "<not listed>", while a row
// without a visible badge gives an empty string, so the two cases cannot be confused in a
// comparison.
QString badgeText(const AppNavigationView& view, AppDestination destination)
{
    QListWidgetItem* item = view.destinationItem(destination);
    if (!item) {
        return QStringLiteral("<not listed>");
    }
    QWidget* row = view.sidebarList()->itemWidget(item);
    for (auto* label : row->findChildren<QLabel*>()) {
        // The badge is found by exclusion: a label with text that is not the title and does not
        // sit directly in the row but in a container inside it. A change to the row's layout that
        // puts the badge straight into the row would make this return nothing. isVisibleTo asks
        // about hiding within the row, so it works while the window itself is not shown.
        if (label->objectName() != QStringLiteral("destinationTitle") && !label->text().isEmpty() &&
            label->parentWidget() != row && label->isVisibleTo(row)) {
            return label->text();
        }
    }
    return QString();
}

// Returns the selected row's accessible text, which the tests compare with the destination's
// title, so the text offered to assistive technology is checked as well.
QString selectedRow(const AppNavigationView& view)
{
    const auto selected = view.sidebarList()->selectedItems();
    if (selected.size() != 1) {
        // With no row or several rows selected the result is a text such as "<0 selected>". It
        // equals no title, and the failing comparison prints it.
        return QStringLiteral("<%1 selected>").arg(selected.size());
    }
    return selected.front()->data(Qt::AccessibleTextRole).toString();
}

} // namespace

// Qt Test runs the private slots as tests, and a slot whose name ends in _data fills the table for
// the slot of the same name without that ending. Tests that need a model build a Harness of their
// own, so the order of the tests does not matter to them. The object needs Q_OBJECT, and with it
// the generated file included at the end.
class AppNavigationTest final : public QObject
{
    Q_OBJECT

private slots:
    // The lookup has to match the raw value exactly. The failing rows vary one thing at a time: a
    // title in place of a raw value, other capitals, a trailing blank, nothing at all, and a title
    // of two words.
    void rawValues_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<AppDestination>>("expected");
        QTest::newRow("raw value")
            << "configurationMode" << std::optional(AppDestination::configurationMode);
        QTest::newRow("capitals kept") << "networkMCP" << std::optional(AppDestination::networkMCP);
        // The title differs from the raw value "overview" only in its first capital, so a lookup
        // that ignored case would wrongly accept it.
        QTest::newRow("title") << "Overview" << std::optional<AppDestination>();
        QTest::newRow("other capitals") << "ConfigurationMode" << std::optional<AppDestination>();
        QTest::newRow("trailing blank") << "inbox " << std::optional<AppDestination>();
        QTest::newRow("empty") << "" << std::optional<AppDestination>();
        QTest::newRow("audit title") << "Audit Log" << std::optional<AppDestination>();
    }

    void rawValues()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<AppDestination>, expected);
        QCOMPARE(destinationFromRawValue(text), expected);
        // The way there and back is checked for the whole list of destinations, so a new one whose
        // raw value cannot be read back fails here without a row of its own.
        for (AppDestination destination : allDestinations()) {
            QCOMPARE(destinationFromRawValue(rawValue(destination)), destination);
        }
    }

    // A symbol missing from the resources would show up in the window only as an absent icon, so
    // the files themselves are checked here.
    void everySymbolIsBundled()
    {
        // These names are kept by hand, and the loop below adds the symbol of each destination. A
        // further symbol used elsewhere in the window has to be added to this list to be checked.
        QStringList names{QStringLiteral("arrow.left.arrow.right"),
                          QStringLiteral("chevron.down"),
                          QStringLiteral("info.circle.fill"),
                          QStringLiteral("arrow.triangle.2.circlepath"),
                          QStringLiteral("bubble.left"),
                          QStringLiteral("arrow.clockwise"),
                          QStringLiteral("questionmark.circle"),
                          QStringLiteral("arrow.up.right.square")};
        for (AppDestination destination : allDestinations()) {
            names.append(symbol(destination));
        }
        for (const QString& name : names) {
            // The file is looked up under the resource prefix with the symbol's name and the svg
            // ending, and a failure prints the name that is missing.
            QVERIFY2(
                QFile::exists(QStringLiteral(":/quorvel/symbols/") + name + QStringLiteral(".svg")),
                qPrintable(name));
        }
    }

    // Pins down the state a fresh window starts in: the overview selected, no group open and the
    // core reported as connected.
    void firstShow()
    {
        Harness harness;
        harness.install();
        PageRecorder pages;
        AppNavigationView& view = harness.makeView(pages.factory());
        QCOMPARE(view.selection(), std::optional(AppDestination::overview));
        QCOMPARE(view.expandedGroup(), std::optional<ConfigurationGroup>());
        QCOMPARE(selectedRow(view), QStringLiteral("Overview"));
        // Exactly one page has been built. Pages are made when they are first shown, not all at
        // the start.
        QCOMPARE(pages.built, std::vector{AppDestination::overview});
        QCOMPARE(view.currentPage()->objectName(), QStringLiteral("overview"));
        for (AppDestination destination : allDestinations()) {
            // With no group open, a destination is listed exactly when it belongs to no group.
            // Comparing the two answers covers both directions for the whole list.
            QCOMPARE(isListed(view, destination), !configurationGroup(destination).has_value());
        }
        QCOMPARE(view.coreStatusLabel()->text(), QStringLiteral("Local core connected"));
    }

    // A narrow window narrows the sidebar so that the page keeps room for its titles; a wide
    // one gives the sidebar its width back.
    void aNarrowWindowNarrowsTheSidebar()
    {
        Harness harness;
        harness.install();
        PageRecorder pages;
        AppNavigationView& view = harness.makeView(pages.factory());
        // The wide size is measured first, so the final check can show that the sidebar returns to
        // the same 270 pixels and does not stay narrow.
        view.resize(1280, 700);
        settle();
        QCOMPARE(view.sidebar()->width(), 270);
        // The picker belongs to the agent group and would not be visible for the check below with
        // that group closed.
        view.toggleGroup(ConfigurationGroup::agent);
        view.resize(600, 700);
        settle();
        // The limits here and below belong together: in a window of 600 pixels, a sidebar of at
        // most 200 leaves 400, and the page has to get at least 390 of them. The remainder is room
        // for what lies between the two columns.
        QVERIFY2(view.sidebar()->width() <= 200,
                 qPrintable(QString::number(view.sidebar()->width())));
        // The profile box narrows with it, whole inside the sidebar.
        QComboBox* picker = view.profilePicker();
        QVERIFY(picker->isVisible());
        // Maps the picker's corner into the sidebar's coordinates, because its own position is
        // relative to its direct parent. Computed on each call, so it reflects the layout at that
        // moment.
        const auto shownPicker = [&] {
            return QRect(picker->mapTo(view.sidebar(), QPoint()), picker->size());
        };
        // The whole rectangle must lie inside. A picker that kept its wide size would be cut off
        // at the sidebar's edge while still reporting itself as visible.
        QVERIFY2(view.sidebar()->rect().contains(shownPicker()),
                 qPrintable(QStringLiteral("%1 px wide at %2 in a sidebar of %3 px")
                                .arg(shownPicker().width())
                                .arg(shownPicker().x())
                                .arg(view.sidebar()->width())));
        QVERIFY2(view.detailColumn()->width() >= 390,
                 qPrintable(QString::number(view.detailColumn()->width())));
        view.resize(1280, 700);
        settle();
        QCOMPARE(view.sidebar()->width(), 270);
    }

    // In the narrowest sidebar the core's status and the last action's message wrap inside it,
    // whole, rather than being cut at its edge.
    void theSidebarStatusIsReadWholeWhenNarrow()
    {
        Harness harness;
        harness.install();
        PageRecorder pages;
        AppNavigationView& view = harness.makeView(pages.factory());
        view.resize(600, 700);
        settle();
        const QString message = QStringLiteral("Configuration mode turned off for every agent "
                                               "profile that had it on.");
        // The probe puts a message on the model without any action having run, so the text can be
        // as long as the test needs.
        AppModelProbe::showStatus(*harness.model, message);
        settle();
        QWidget* sidebar = view.sidebar();
        auto* status = sidebar->findChild<QLabel*>(QStringLiteral("coreStatusText"));
        QVERIFY(status);
        // Set straight on the label, since the harness's core is connected and the view would show
        // the text for that instead.
        status->setText(QStringLiteral("Reconnecting to local core"));
        settle();
        for (QLabel* label : {status, view.statusMessageLabel()}) {
            const QRect shown(label->mapTo(sidebar, QPoint()), label->size());
            // Checks the position: the label's whole rectangle lies within the sidebar, so neither
            // side of it runs past the edge.
            QVERIFY2(sidebar->rect().contains(shown),
                     qPrintable(label->objectName() + QStringLiteral(" at ") +
                                QString::number(shown.x()) + QLatin1Char('+') +
                                QString::number(shown.width()) + QStringLiteral(" of ") +
                                QString::number(sidebar->width())));
            // As high as its lines at the width it has: nothing of it is cut.
            QVERIFY2(label->height() >= label->heightForWidth(label->width()),
                     qPrintable(label->objectName() + QLatin1Char(' ') +
                                QString::number(label->height()) + QStringLiteral(" < ") +
                                QString::number(label->heightForWidth(label->width()))));
        }
        // The label still holds the full message. Shortening the text would also have made it fit,
        // and this rules that out.
        QCOMPARE(view.statusMessageLabel()->text(), message);
    }

    // Tab goes from the list of destinations straight to the page, and on through the rest of
    // the sidebar after it; every page shown, not only the first.
    void tabGoesFromTheListToThePage()
    {
        Harness harness;
        harness.install();
        // Each page gets two named fields, which gives the focus chain something recognisable to
        // find directly after the list.
        AppNavigationView& view =
            harness.makeView([](AppDestination destination, const quorvel::app::ui::PageContext&) {
                auto* page = new QWidget;
                page->setObjectName(rawValue(destination));
                auto* column = new QVBoxLayout(page);
                for (const char* name : {"first", "second"}) {
                    auto* field = new QLineEdit;
                    field->setObjectName(QString::fromLatin1(name));
                    column->addWidget(field);
                }
                return page;
            });
        // Collects the names of the widgets Tab would stop at after the list, in order. It is
        // evaluated again for each page, since showing a page changes the chain.
        const auto tabStops = [&] {
            QStringList stops;
            QWidget* list = view.sidebar()->findChild<QWidget*>(QStringLiteral("sidebarList"));
            // Qt's focus chain is a ring, so the walk starts behind the list and ends when it
            // comes round to the list again.
            for (QWidget* widget = list->nextInFocusChain(); widget && widget != list;
                 widget = widget->nextInFocusChain()) {
                // The chain also contains widgets that Tab passes over. Only those that accept Tab
                // focus, are enabled and are not hidden within the view are counted, which is what
                // a person pressing Tab would meet.
                if ((widget->focusPolicy() & Qt::TabFocus) && widget->isVisibleTo(&view) &&
                    widget->isEnabled()) {
                    stops.append(widget->objectName());
                }
            }
            return stops;
        };
        // Opens the group that holds the profile picker, so the picker is a tab stop that can be
        // looked for below.
        view.toggleGroup(ConfigurationGroup::agent);
        // The second destination matters because its page is created later, when the order between
        // the list, the page and the rest of the sidebar has to be set up anew.
        for (AppDestination destination : {AppDestination::overview, AppDestination::jobs}) {
            view.navigate(destination);
            settle();
            const QStringList stops = tabStops();
            // More than two stops means that something follows the page's two fields; the checks
            // below then name the controls that must be among them.
            QVERIFY2(stops.size() > 2, qPrintable(stops.join(QLatin1Char(' '))));
            QCOMPARE(stops.mid(0, 2), (QStringList{"first", "second"}));
            // The sidebar's other controls come after the page, none lost.
            QVERIFY2(stops.contains(QStringLiteral("profilePicker")),
                     qPrintable(stops.join(QLatin1Char(' '))));
            QVERIFY2(stops.contains(QStringLiteral("accessSwitch.MCP")),
                     qPrintable(stops.join(QLatin1Char(' '))));
        }
    }

    void groupsOpenAndClose()
    {
        Harness harness;
        harness.install();
        PageRecorder pages;
        AppNavigationView& view = harness.makeView(pages.factory());

        // A real click on the header, which both opens the group and moves to its first page, as
        // the following checks show.
        QTest::mouseClick(view.groupHeader(ConfigurationGroup::agent), Qt::LeftButton);
        QCOMPARE(view.expandedGroup(), std::optional(ConfigurationGroup::agent));
        QCOMPARE(view.selection(), std::optional(AppDestination::agentProfiles));
        QCOMPARE(selectedRow(view), QStringLiteral("Agent Profiles"));
        QVERIFY(isListed(view, AppDestination::configurationMode));
        QCOMPARE(view.groupHeader(ConfigurationGroup::agent)->accessibleDescription(),
                 QStringLiteral("Expanded"));
        QCOMPARE(view.currentPage()->objectName(), QStringLiteral("agentProfiles"));
        // Kept for comparing identity: the same pointer later shows that the page was left alone,
        // where an equal name could also come from a rebuilt page.
        const QWidget* page = view.currentPage();

        // Closing keeps the page, although its row is no longer listed.
        QTest::mouseClick(view.groupHeader(ConfigurationGroup::agent), Qt::LeftButton);
        QCOMPARE(view.expandedGroup(), std::optional<ConfigurationGroup>());
        QCOMPARE(view.selection(), std::optional(AppDestination::agentProfiles));
        QVERIFY(!isListed(view, AppDestination::agentProfiles));
        QCOMPARE(view.currentPage(), page);
        QCOMPARE(view.groupHeader(ConfigurationGroup::agent)->accessibleDescription(),
                 QStringLiteral("Collapsed"));

        // One group open at a time.
        view.toggleGroup(ConfigurationGroup::agent);
        // The agent group is open at this point, so this one click has to close it, open the other
        // and move to that group's first page.
        QTest::mouseClick(view.groupHeader(ConfigurationGroup::channels), Qt::LeftButton);
        QCOMPARE(view.expandedGroup(), std::optional(ConfigurationGroup::channels));
        QCOMPARE(view.selection(), std::optional(AppDestination::networkMCP));
        QVERIFY(!isListed(view, AppDestination::agentProfiles));
        QVERIFY(isListed(view, AppDestination::configFiles));
        QVERIFY(view.findChild<QLabel*>(QStringLiteral("connectionMethodsCaption"))->isVisible());
        // Three pages for the whole test. The agent group was opened twice, but the second time
        // its page was still the current one, so nothing was built again.
        QCOMPARE(pages.built, (std::vector{AppDestination::overview, AppDestination::agentProfiles,
                                           AppDestination::networkMCP}));
    }

    void keyboardSelectsRows()
    {
        Harness harness;
        harness.install();
        PageRecorder pages;
        AppNavigationView& view = harness.makeView(pages.factory());
        // Starts from the overview row, so one Down reaches the inbox and two more reach the audit
        // log, with one row in between.
        view.sidebarList()->setFocus();
        QTest::keyClick(view.sidebarList(), Qt::Key_Down);
        QCOMPARE(view.selection(), std::optional(AppDestination::inbox));
        QCOMPARE(view.currentPage()->objectName(), QStringLiteral("inbox"));
        QTest::keyClick(view.sidebarList(), Qt::Key_Down);
        QTest::keyClick(view.sidebarList(), Qt::Key_Down);
        QCOMPARE(view.selection(), std::optional(AppDestination::audit));
        // Selecting a row opens no group.
        QCOMPARE(view.expandedGroup(), std::optional<ConfigurationGroup>());
    }

    // Compares pictures of a widget without and with the focus. Any visible difference is enough,
    // so the test does not depend on how the focus is drawn.
    void theFocusIsVisible()
    {
        Harness harness;
        harness.install();
        PageRecorder pages;
        AppNavigationView& view = harness.makeView(pages.factory());
        QWidget* window = view.window();
        window->show();
        // A widget receives the keyboard focus only in an active window, so the test waits for
        // activation before it moves the focus.
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QWidget* header = view.groupHeader(ConfigurationGroup::agent);
        for (QWidget* widget : {static_cast<QWidget*>(view.sidebarList()), header}) {
            // Something else holds the focus first, so only the focus differs between the two.
            view.coreStatusLabel()->setFocusPolicy(Qt::StrongFocus);
            view.coreStatusLabel()->setFocus();
            // The picture is taken only once the widget has really lost the focus; otherwise the
            // two images could both show it focused.
            QTRY_VERIFY(!widget->hasFocus());
            const QImage without = widget->grab().toImage();
            // The reason given is that of a Tab press, because a style may draw the focus
            // differently for keyboard and mouse.
            widget->setFocus(Qt::TabFocusReason);
            QTRY_VERIFY(widget->hasFocus());
            const QImage with = widget->grab().toImage();
            QVERIFY2(with != without, qPrintable(widget->objectName()));
        }
    }

    // The rule under test: a page in a group opens that group and closes another, while a page
    // without a group leaves the groups as they are, open or closed.
    void navigate_data()
    {
        QTest::addColumn<std::optional<ConfigurationGroup>>("openBefore");
        QTest::addColumn<AppDestination>("destination");
        QTest::addColumn<std::optional<ConfigurationGroup>>("openAfter");
        QTest::newRow("grouped page opens its group")
            << std::optional<ConfigurationGroup>() << AppDestination::rateLimits
            << std::optional(ConfigurationGroup::agent);
        QTest::newRow("grouped page closes another group")
            << std::optional(ConfigurationGroup::channels) << AppDestination::humanProfiles
            << std::optional(ConfigurationGroup::human);
        QTest::newRow("ungrouped page leaves the open group")
            << std::optional(ConfigurationGroup::channels) << AppDestination::inbox
            << std::optional(ConfigurationGroup::channels);
        QTest::newRow("ungrouped page leaves all closed")
            << std::optional<ConfigurationGroup>() << AppDestination::audit
            << std::optional<ConfigurationGroup>();
    }

    void navigate()
    {
        QFETCH(std::optional<ConfigurationGroup>, openBefore);
        QFETCH(AppDestination, destination);
        QFETCH(std::optional<ConfigurationGroup>, openAfter);
        Harness harness;
        // A profile is selected because some of the grouped rows, rate limits among them, can only
        // be selected with one. Without it the check of the selected row could not hold.
        harness.state.profiles.push_back({"p1", "Writer", false, {}, {}});
        harness.install();
        harness.model->setSelectedAccessProfileID(QStringLiteral("p1"));
        PageRecorder pages;
        AppNavigationView& view = harness.makeView(pages.factory());
        if (openBefore) {
            view.toggleGroup(*openBefore);
        }
        // Counted after the group was opened, since opening a group moves to its first page and so
        // has already built one.
        const std::size_t builtBefore = pages.built.size();
        // As a page does it, from inside its own handler.
        pages.lastNavigate(destination);
        settle();
        QCOMPARE(view.selection(), std::optional(destination));
        QCOMPARE(view.expandedGroup(), openAfter);
        QCOMPARE(view.currentPage()->objectName(), rawValue(destination));
        // The page and the sidebar are checked separately, because the page could change while the
        // selection in the list stayed behind.
        QCOMPARE(selectedRow(view), title(destination));
        QCOMPARE(pages.built.size(), builtBefore + 1);
        // The same destination again keeps its page.
        pages.lastNavigate(destination);
        QCOMPARE(pages.built.size(), builtBefore + 1);
    }

    void rowsNeedAProfile()
    {
        Harness harness;
        harness.state.profiles.push_back({"p1", "Writer", false, {}, {}});
        harness.install();
        AppNavigationView& view = harness.makeView();
        view.toggleGroup(ConfigurationGroup::agent);
        QComboBox* picker = view.profilePicker();
        QVERIFY(picker->isVisible());
        // Three entries: the placeholder, the profile the state starts with, and the one added
        // here.
        QCOMPARE(picker->count(), 3);
        QCOMPARE(picker->itemText(0), QStringLiteral("Select a profile\u2026"));
        QCOMPARE(picker->itemText(2), QStringLiteral("Writer"));
        // The window started on the core's profile; the owner clears the choice.
        QCOMPARE(picker->currentIndex(), 1);
        picker->setCurrentIndex(0);
        // Qt emits activated for a choice made by the user and not for setCurrentIndex. The test
        // therefore emits it itself, or the view would not hear of the change.
        emit picker->activated(0);
        QVERIFY(harness.model->selectedAccessProfileID().isNull());

        // The rows of the agent group that act on one chosen profile. The page that lists the
        // profiles is left out, because it must stay reachable when none is chosen.
        const std::vector<AppDestination> profileRows{
            AppDestination::connectors,     AppDestination::workspaces,
            AppDestination::mcpCredentials, AppDestination::rateLimits,
            AppDestination::scheduledTasks, AppDestination::configurationMode};
        QVERIFY(isRowEnabled(view, AppDestination::agentProfiles));
        for (AppDestination destination : profileRows) {
            // Listed but disabled: the rows stay in view, so the two conditions are checked one
            // after the other.
            QVERIFY2(isListed(view, destination), qPrintable(rawValue(destination)));
            QVERIFY2(!isRowEnabled(view, destination), qPrintable(rawValue(destination)));
        }

        picker->setCurrentIndex(2);
        emit picker->activated(2);
        QCOMPARE(harness.model->selectedAccessProfileID(), QStringLiteral("p1"));
        for (AppDestination destination : profileRows) {
            QVERIFY2(isRowEnabled(view, destination), qPrintable(rawValue(destination)));
        }
        // Choosing a profile moves to no page.
        QCOMPARE(view.selection(), std::optional(AppDestination::agentProfiles));

        // A new state rebuilds the choices without writing a choice back.
        harness.state.profiles[1].name = "Renamed";
        int writes = 0;
        // Counts selection signals during the next refresh. Filling a combo box again moves its
        // current index, which could easily be mistaken for a choice and written back to the
        // model.
        QObject::connect(harness.model.get(), &AppModel::selectedAccessProfileIDChanged,
                         harness.model.get(), [&writes] { ++writes; });
        harness.install();
        QCOMPARE(writes, 0);
        // The text follows the new name while the selection stays on the same profile, so the
        // entry is matched by its id.
        QCOMPARE(picker->currentText(), QStringLiteral("Renamed"));

        picker->setCurrentIndex(0);
        emit picker->activated(0);
        QVERIFY(harness.model->selectedAccessProfileID().isNull());
        for (AppDestination destination : profileRows) {
            QVERIFY2(!isRowEnabled(view, destination), qPrintable(rawValue(destination)));
        }
        // "No profile", once chosen, stays chosen.
        harness.install();
        // The automatic choice belongs to the first state alone. A later refresh must not replace
        // an explicit "no profile" with the default one, which would enable the rows again
        // unasked.
        QVERIFY(harness.model->selectedAccessProfileID().isNull());
    }

    // A name too long for the sidebar's picker is cut in its middle with its end in view, never
    // clipped at the box's edge, and the tooltip holds it whole.
    void aLongProfileNameIsCutInItsMiddleInThePicker()
    {
        Harness harness;
        const QString name = QStringLiteral("Gamma Renamed for the quarterly review");
        harness.state.profiles.push_back({"p1", name.toStdString(), false, {}, {}});
        harness.install();
        AppNavigationView& view = harness.makeView();
        view.toggleGroup(ConfigurationGroup::agent);
        // The cast gives access to shownText, the text as painted, as opposed to currentText,
        // which stays whole.
        auto* picker = dynamic_cast<ui::ElidingComboBox*>(view.profilePicker());
        QVERIFY(picker);
        picker->setCurrentIndex(picker->findText(name));
        emit picker->activated(picker->currentIndex());
        QCOMPARE(picker->currentText(), name);
        // Narrow enough that the name of 38 characters cannot fit, which forces the cut the next
        // checks look at.
        picker->setFixedWidth(150);
        QCoreApplication::processEvents();
        const QString shown = picker->shownText();
        // U+2026 is the ellipsis. Its presence together with the original start and end shows that
        // the middle was taken out.
        QVERIFY2(shown != name && shown.contains(QChar(0x2026)), qPrintable(shown));
        QVERIFY2(shown.endsWith(QStringLiteral("review")), qPrintable(shown));
        QVERIFY2(shown.startsWith(QStringLiteral("G")), qPrintable(shown));
        // Sends the tooltip event directly, with a point inside the box in both local and global
        // coordinates, so no pointer has to rest on it for the usual delay.
        QHelpEvent help(QEvent::ToolTip, QPoint(4, 4), picker->mapToGlobal(QPoint(4, 4)));
        QCoreApplication::sendEvent(picker, &help);
        QVERIFY(QToolTip::isVisible());
        QVERIFY2(QToolTip::text().contains(name), qPrintable(QToolTip::text()));
        // The tooltip belongs to the whole application and not to this picker, so it is hidden
        // before going on.
        QToolTip::hideText();

        // Wide enough, the name shows whole.
        picker->setFixedWidth(600);
        QCoreApplication::processEvents();
        QCOMPARE(picker->shownText(), name);
    }

    // With profiles to choose from, the window starts on one: the core's own ("default"), else
    // the first. A choice made before the state came is kept, and no profile is invented.
    void theFirstStateChoosesAProfile_data()
    {
        // The viewFirst column turns the order round: the window can exist before the first state
        // arrives, and the choice then has to be made on arrival.
        QTest::addColumn<QStringList>("profiles");
        QTest::addColumn<QString>("chosenBefore");
        QTest::addColumn<bool>("viewFirst");
        QTest::addColumn<QString>("chosen");
        QTest::newRow("the core's profile")
            << QStringList{"default", "p1"} << "" << false << "default";
        QTest::newRow("the core's profile, not first")
            << QStringList{"p1", "default"} << "" << false << "default";
        QTest::newRow("state after the window")
            << QStringList{"p1", "default"} << "" << true << "default";
        // The ids are deliberately not in alphabetical order. The expected "p2" shows that "first"
        // means first in the core's own list.
        QTest::newRow("no core profile") << QStringList{"p2", "p1"} << "" << true << "p2";
        QTest::newRow("chosen before") << QStringList{"default", "p1"} << "p1" << false << "p1";
        QTest::newRow("no profiles") << QStringList{} << "" << true << "";
    }

    void theFirstStateChoosesAProfile()
    {
        QFETCH(QStringList, profiles);
        QFETCH(QString, chosenBefore);
        QFETCH(bool, viewFirst);
        QFETCH(QString, chosen);
        Harness harness;
        // Removes the profile the state starts with, so the list is exactly the one in the table
        // row.
        harness.state.profiles.clear();
        for (const QString& id : profiles) {
            harness.state.profiles.push_back(
                {id.toStdString(), "Profile " + id.toStdString(), false, {}, {}});
        }
        if (!chosenBefore.isEmpty()) {
            harness.model->setSelectedAccessProfileID(chosenBefore);
        }
        if (viewFirst) {
            AppNavigationView& view = harness.makeView();
            // Before any state arrives nothing is chosen. A window that guessed "default" at this
            // point would fail here.
            QVERIFY(harness.model->selectedAccessProfileID().isEmpty());
            harness.install();
            view.toggleGroup(ConfigurationGroup::agent);
        } else {
            harness.install();
            harness.makeView().toggleGroup(ConfigurationGroup::agent);
        }
        QCOMPARE(harness.model->selectedAccessProfileID(), chosen);
        // The model and the picker must agree. In the row without profiles the picker stands on
        // its placeholder, whose data reads as an empty string, and Qt treats a null and an empty
        // QString as equal.
        QCOMPARE(harness.view->profilePicker()->currentData().toString(), chosen);
        // Later states change nothing.
        harness.state.profiles.push_back({"later", "Later", false, {}, {}});
        // A profile added later must not move the choice, even in the row where the first state
        // had no profile to choose.
        harness.install();
        QCOMPARE(harness.model->selectedAccessProfileID(), chosen);
    }

    void profilesOfTheSameNameShowTheirIds()
    {
        Harness harness;
        harness.state.profiles.push_back({"p1", "Writer", false, {}, {}});
        harness.state.profiles.push_back({"p2", "Writer", false, {}, {}});
        harness.state.profiles.push_back({"p3", "Reviewer", false, {}, {}});
        harness.install();
        AppNavigationView& view = harness.makeView();
        view.toggleGroup(ConfigurationGroup::agent);
        QComboBox* picker = view.profilePicker();
        QStringList shown;
        // Starts at 2 to pass over the placeholder and the starting profile.
        for (int index = 2; index < picker->count(); ++index) {
            shown.append(picker->itemText(index));
        }
        // The id is added only where a name occurs more than once, so "Reviewer" stays as it is.
        QCOMPARE(shown, (QStringList{"Writer (p1)", "Writer (p2)", "Reviewer"}));
        // The id is kept in the entry's data, so what a choice means does not depend on the text
        // shown. Row 3 is the second "Writer".
        QCOMPARE(picker->itemData(3).toString(), QStringLiteral("p2"));
    }

    void anOpenPickerKeepsItsRowAcrossInstalls()
    {
        Harness harness;
        harness.state.profiles.push_back({"p1", "Writer", false, {}, {}});
        harness.install();
        AppNavigationView& view = harness.makeView();
        view.toggleGroup(ConfigurationGroup::agent);
        QComboBox* picker = view.profilePicker();
        // Rows removed from the picker's model are the sign of a rebuild, which would close or
        // reset the list under the pointer.
        int removals = 0;
        QObject::connect(picker->model(), &QAbstractItemModel::rowsRemoved, picker,
                         [&removals] { ++removals; });
        picker->showPopup();
        QTRY_VERIFY(picker->view()->isVisible());
        // Moves the highlight within the open list to the third row without choosing it. A rebuild
        // would lose this position, and the check after the refresh would notice.
        picker->view()->setCurrentIndex(picker->model()->index(2, 0));

        // Counts change with every refresh; the profiles did not.
        harness.state.pendingApprovals += 1;
        harness.install();
        QCOMPARE(removals, 0);
        QVERIFY(picker->view()->isVisible());
        QCOMPARE(picker->view()->currentIndex().row(), 2);

        // A renamed profile, or another list of them, is shown at once.
        harness.state.profiles[1].name = "Renamed";
        harness.install();
        QCOMPARE(picker->itemText(2), QStringLiteral("Renamed"));
        harness.state.profiles.push_back({"p2", "Reader", false, {}, {}});
        harness.install();
        QCOMPARE(picker->count(), 4);
        QCOMPARE(picker->itemText(3), QStringLiteral("Reader"));
        // Removes the first added profile. The count goes from 4 back to 3, and "Reader" moves up
        // from row 3 to row 2.
        harness.state.profiles.erase(harness.state.profiles.begin() + 1);
        harness.install();
        QCOMPARE(picker->count(), 3);
        QCOMPARE(picker->itemText(2), QStringLiteral("Reader"));
        picker->hidePopup();
    }

    void withoutState()
    {
        Harness harness;
        harness.stateFails = true;
        AppNavigationView& view = harness.makeView();
        // No state has been requested yet, so the view still reports that it is connecting. The
        // failing read further down turns this into "Core unavailable".
        QCOMPARE(view.coreStatusLabel()->text(), QStringLiteral("Connecting to local core"));
        QCOMPARE(badgeText(view, AppDestination::jobs), QString());
        view.toggleGroup(ConfigurationGroup::agent);
        // Only the placeholder row is left, as there are no profiles to offer.
        QCOMPARE(view.profilePicker()->count(), 1);
        for (ui::ToggleSwitch* toggle : {view.mcpSwitch(), view.cliSwitch(), view.mobileSwitch()}) {
            // Without a state the switches must neither claim that something is on nor accept a
            // change.
            QVERIFY(!toggle->isOn());
            QVERIFY(!toggle->isEnabled());
        }
        QVERIFY(!view.configurationModeControl()->sidebarButton()->isEnabled());
        QVERIFY(!view.configurationModeControl()->sidebarSwitch()->isOn());

        harness.install();
        QCOMPARE(view.coreStatusLabel()->text(), QStringLiteral("Core unavailable"));
        // The failed refresh leaves the model without a state; it does not install an empty one in
        // its place.
        QVERIFY(!harness.model->state());
    }

    void badges_data()
    {
        // The inbox badge is the sum of approvals and unread updates, and the jobs badge the sum
        // of active tasks and due runs. The remaining columns are the texts expected for those
        // sums.
        QTest::addColumn<qint64>("approvals");
        QTest::addColumn<qint64>("unread");
        QTest::addColumn<qint64>("activeTasks");
        QTest::addColumn<qint64>("dueRuns");
        QTest::addColumn<QString>("inbox");
        QTest::addColumn<QString>("inboxAccessibility");
        QTest::addColumn<QString>("jobs");
        QTest::newRow("none") << 0LL << 0LL << 0LL << 0LL << ""
                              << ""
                              << "";
        // The sum decides, not its parts: -5 + 2 gives -3 and -1 + 0 gives -1, and a sum below
        // zero shows no badge, just as zero does.
        QTest::newRow("below zero") << -5LL << 2LL << -1LL << 0LL << ""
                                    << ""
                                    << "";
        // 1000 + 234 gives 1234, shown with the group separator of the locale as "1,234"; 2 + 3
        // gives 5.
        QTest::newRow("locale digits") << 1000LL << 234LL << 2LL << 3LL << "1,234"
                                       << "1,234 items needing attention"
                                       << "5";
        // Adding the two large counts would overflow a signed 64-bit number, so the sum stops at
        // the largest value, 9,223,372,036,854,775,807. The inbox text in this row also shows that
        // the wording stays "items" for a count of one.
        QTest::newRow("jobs sum saturates")
            // The largest counts a JSON number carries exactly.
            << 1LL << 0LL << 9223372036854774784LL << 9223372036854774784LL << "1"
            << "1 items needing attention"
            << "9,223,372,036,854,775,807";
    }

    void badges()
    {
        QFETCH(qint64, approvals);
        QFETCH(qint64, unread);
        QFETCH(qint64, activeTasks);
        QFETCH(qint64, dueRuns);
        QFETCH(QString, inbox);
        QFETCH(QString, inboxAccessibility);
        QFETCH(QString, jobs);
        // The badges are formatted with the default locale, which applies to the whole process. It
        // is fixed here so that the expected separators do not depend on the machine, and set back
        // to the C locale at the end.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        Harness harness;
        harness.state.pendingApprovals = approvals;
        harness.state.unreadStatusUpdates = unread;
        harness.state.activeTasks = activeTasks;
        harness.state.dueScheduledTaskRuns = dueRuns;
        // The view is made before the state arrives, so the badges have to follow the change and
        // cannot merely be right at construction.
        AppNavigationView& view = harness.makeView();
        harness.install();
        QCOMPARE(badgeText(view, AppDestination::inbox), inbox);
        QCOMPARE(view.destinationItem(AppDestination::inbox)
                     ->data(Qt::AccessibleDescriptionRole)
                     .toString(),
                 inboxAccessibility);
        QCOMPARE(badgeText(view, AppDestination::jobs), jobs);
        QCOMPARE(badgeText(view, AppDestination::overview), QString());
        QLocale::setDefault(QLocale::c());
    }

    void statusMessageReplacesUpdateButton()
    {
        Harness harness;
        harness.install();
        AppNavigationView& view = harness.makeView();
        QVERIFY(view.isShowingUpdateButton());
        // The harness passes no update controller, so the button is present but cannot be used,
        // and its tooltip says why.
        QVERIFY(!view.updateButton()->isEnabled());
        QVERIFY(view.updateButton()->toolTip().contains(
            QStringLiteral("No signed update feed is configured in this development build")));

        // The text contains markup characters on purpose: the label has to show them as plain
        // text, and the tooltip, which Qt may read as rich text, needs them escaped.
        AppModelProbe::showStatus(*harness.model, QStringLiteral("Saved <b>it</b> & more."));
        QVERIFY(!view.isShowingUpdateButton());
        QVERIFY(!view.updateButton()->isVisible());
        QCOMPARE(view.statusMessageLabel()->accessibleName(),
                 QStringLiteral("Saved <b>it</b> & more."));
        QCOMPARE(view.statusMessageLabel()->textFormat(), Qt::PlainText);
        // The help text shows the message as written, not as markup.
        QVERIFY(view.statusMessageLabel()->parentWidget()->toolTip().contains(
            QStringLiteral("&lt;b&gt;it&lt;/b&gt; &amp; more.")));

        // The message goes after five seconds of virtual time, and the update button takes its
        // place again.
        harness.clock->advance(5s);
        QVERIFY(view.isShowingUpdateButton());

        // A file's name in the message, set in where it joins Quorvel's words as every caller
        // sets one, shows what it holds: escaped once and isolated, never reordering the line
        // nor shown with Quorvel's own isolates as escapes.
        AppModelProbe::showStatus(*harness.model,
                                  QStringLiteral("Saved ") +
                                      ui::embedded(QStringLiteral("report\u202Efdp.exe")) +
                                      QStringLiteral("."));
        // U+2068 and U+2069 are the Unicode marks that open and close an isolated run of text. The
        // character U+202E, which would reverse the direction of what follows, is written out as
        // its code between the brackets U+27E6 and U+27E7.
        const QString shown = QStringLiteral("Saved \u2068report\u27E6U+202E\u27E7fdp.exe\u2069.");
        QCOMPARE(view.statusMessageLabel()->accessibleName(), shown);
        QVERIFY(!view.statusMessageLabel()->parentWidget()->toolTip().contains(QChar(0x202E)));
        QVERIFY(view.statusMessageLabel()->parentWidget()->toolTip().contains(
            QStringLiteral("report\u27E6U+202E\u27E7fdp.exe")));
        // U+27E6 is the bracket of the escape itself. Finding its code written out would mean that
        // text already escaped had been escaped a second time.
        QVERIFY(!view.statusMessageLabel()->parentWidget()->toolTip().contains(
            QStringLiteral("\u27E6U+27E6\u27E7")));
    }

    void accessSwitchesShowOnlyTheModel()
    {
        Harness harness;
        harness.state.mcpEnabled = true;
        harness.state.mobileRunning = true;
        harness.install();
        AppNavigationView& view = harness.makeView();
        QVERIFY(view.mcpSwitch()->isOn());
        QVERIFY(view.mobileSwitch()->isOn());

        // Held: the switch keeps its place while the change runs, and is disabled.
        QTest::mouseClick(view.mcpSwitch(), Qt::LeftButton);
        settle();
        // There is no entry for this method in the answers map, so the request is held and the
        // interface can be checked in the middle of the change.
        QCOMPARE(harness.client->heldCount(), std::size_t(1));
        QCOMPARE(harness.client->held(0).method, CoreMethod::networkSet);
        QVERIFY(view.mcpSwitch()->isOn());
        QVERIFY(!view.mcpSwitch()->isEnabled());
        // A refresh is not offered while the change runs.
        QVERIFY(!view.refreshAction()->isEnabled());

        // Refused: it stays on and the error is the model's.
        harness.client->answerHeld(0, CoreError{"core_invalid_params", "No.", std::nullopt});
        settle();
        QVERIFY(view.mcpSwitch()->isOn());
        QVERIFY(view.mcpSwitch()->isEnabled());
        // The model's error text joins the error's code and message with a colon.
        QCOMPARE(harness.model->errorMessage(), QStringLiteral("core_invalid_params: No."));

        // Accepted: it moves with the installed state.
        harness.answers.insert_or_assign(CoreMethod::networkSet, JSONValue(nullptr));
        harness.state.mcpEnabled = false;
        QTest::mouseClick(view.mcpSwitch(), Qt::LeftButton);
        settle();
        QVERIFY(!view.mcpSwitch()->isOn());
        // Turning off one kind of access leaves the others as the state has them.
        QVERIFY(view.cliSwitch()->isOn());
    }

    void configurationModeRows_data()
    {
        // A profile counts as active when it is enabled and either has the manual mode or has an
        // expiry that lies after the present. An inactive one shows the duration it would be
        // switched on for.
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("expiresAt");
        QTest::addColumn<bool>("active");
        QTest::addColumn<QString>("status");
        QTest::newRow("manual, on") << true << "manual"
                                    << "" << true << "Until you turn it off";
        QTest::newRow("manual, off") << false << "manual"
                                     << "" << false << "Duration: Until you turn it off";
        // The expiry is 20 minutes after the base date, so the mode is still on. The expected text
        // is built with the same formatting helper as the view's, which keeps the test independent
        // of locale and time zone.
        QTest::newRow("timed, on")
            << true << "timed"
            << "2026-03-01T12:20:00Z" << true
            << QStringLiteral("Until ") +
                   ui::formattedTimestamp(std::string("2026-03-01T12:20:00Z"));
        // The core still says enabled, but 11:00 lies an hour before the base date of 12:00, so
        // the mode reads as off.
        QTest::newRow("timed, expired")
            << true << "timed"
            << "2026-03-01T11:00:00Z" << false << "Duration: 30 minutes";
        // An expiry that cannot be parsed counts as off, even though the profile is enabled. The
        // mode is not shown as running without a known end.
        QTest::newRow("timed, expiry unreadable") << true << "timed"
                                                  << "soon" << false << "Duration: 30 minutes";
        // A profile without a mode is shown with the duration of the timed one, 30 minutes.
        QTest::newRow("no mode, off") << false << ""
                                      << "" << false << "Duration: 30 minutes";
    }

    void configurationModeRows()
    {
        QFETCH(bool, enabled);
        QFETCH(QString, mode);
        QFETCH(QString, expiresAt);
        QFETCH(bool, active);
        QFETCH(QString, status);
        Harness harness;
        ProfileSpec profile{"p1", "Writer", enabled, {}, {}};
        // An empty column leaves the field unset, so the state carries no value for it instead of
        // an empty text.
        if (!mode.isEmpty()) {
            profile.expirationMode = mode.toStdString();
        }
        if (!expiresAt.isEmpty()) {
            profile.expiresAt = expiresAt.toStdString();
        }
        // The built-in profile is never listed nor counted, whatever it holds.
        harness.state.profiles = {{"default", "Default", true, "manual", {}}, profile};
        harness.install();
        AppNavigationView& view = harness.makeView();
        ConfigurationModeSidebarControl* control = view.configurationModeControl();
        control->showProfiles();
        QVERIFY(control->isShowingProfiles());
        // One row for two profiles. The built-in one is enabled in manual mode and would add to
        // the count if it were not left out.
        QCOMPARE(control->rows().size(), std::size_t(1));
        QCOMPARE(control->rows()[0].name->text(), QStringLiteral("Writer"));
        QCOMPARE(control->rows()[0].status->text(), status);
        QCOMPARE(control->rows()[0].toggle->isOn(), active);
        QCOMPARE(control->rows()[0].toggle->accessibleName(),
                 QStringLiteral("Enable Configuration Mode for Writer"));
        QCOMPARE(control->activeCount(), active ? 1 : 0);
        QCOMPARE(control->sidebarSwitch()->isOn(), active);
        QCOMPARE(control->sidebarCount()->isVisibleTo(control), active);
        QCOMPARE(control->sidebarSwitch()->accessibleDescription(),
                 QStringLiteral("%1 active profiles").arg(active ? 1 : 0));
        QCOMPARE(control->disableAllButton()->isEnabled(), active);
        // The button for reading the status again belongs to profiles whose last change is
        // unconfirmed, and there are none here.
        QVERIFY(!control->refreshStatusButton()->isVisibleTo(control->popover()));
    }

    // The built-in profile is never offered; when it is the only one, the popover says why
    // rather than that there is no profile.
    void configurationModeSaysWhyNothingIsListed_data()
    {
        QTest::addColumn<bool>("builtIn");
        QTest::addColumn<QString>("message");
        QTest::newRow("only the built-in profile")
            << true
            << "The default agent profile cannot use Configuration Mode. Create another agent "
               "profile to enable it.";
        QTest::newRow("no profile")
            << false << "Create an agent profile to enable Configuration Mode.";
    }

    void configurationModeSaysWhyNothingIsListed()
    {
        QFETCH(bool, builtIn);
        QFETCH(QString, message);
        Harness harness;
        harness.state.profiles.clear();
        if (builtIn) {
            harness.state.profiles.push_back({"default", "Default", false, "manual", {}});
        }
        harness.install();
        AppNavigationView& view = harness.makeView();
        ConfigurationModeSidebarControl* control = view.configurationModeControl();
        control->showProfiles();
        QVERIFY(control->rows().empty());
        // Gathers all the texts that can be read in the popover, so the check is about what is
        // visible and not about which label carries it.
        QStringList shown;
        for (const QLabel* label : control->popover()->findChildren<QLabel*>()) {
            if (label->isVisibleTo(control->popover()) && !label->text().isEmpty()) {
                shown.append(label->text());
            }
        }
        QVERIFY2(shown.contains(message), qPrintable(shown.join(QLatin1Char('|'))));
    }

    void configurationModeExpiresWithoutTheCore()
    {
        Harness harness;
        // 1.5 s after the base date.
        harness.state.profiles.push_back(
            {"p1", "Writer", true, "timed", "2026-03-01T12:00:01.500Z"});
        harness.install();
        AppNavigationView& view = harness.makeView();
        ConfigurationModeSidebarControl* control = view.configurationModeControl();
        control->showProfiles();
        QCOMPARE(control->activeCount(), 1);
        QCOMPARE(control->sidebarCount()->text(), QStringLiteral("1 active"));
        // Remembered so that the end of the test can show that the expiry was worked out locally,
        // without a request to the core.
        const std::size_t calls = harness.client->calls().size();

        // One second in, half a second of the mode is left, so it must still be on.
        harness.clock->advance(1s);
        QCOMPARE(control->activeCount(), 1);
        // Two seconds in, the expiry at 1.5 s has passed. The view has to notice this by its own
        // timer, since no new state arrives.
        harness.clock->advance(1s);
        QCOMPARE(control->activeCount(), 0);
        QVERIFY(!control->rows()[0].toggle->isOn());
        QCOMPARE(control->rows()[0].status->text(), QStringLiteral("Duration: 30 minutes"));
        QVERIFY(!control->sidebarCount()->isVisibleTo(control));
        QVERIFY(!control->sidebarSwitch()->isOn());
        QVERIFY(!control->disableAllButton()->isEnabled());
        // The same number of calls as before: neither a refresh nor a change was sent.
        QCOMPARE(harness.client->calls().size(), calls);
    }

    void configurationModeChangeInFlight()
    {
        Harness harness;
        harness.state.profiles.push_back({"p1", "Writer", false, "manual", {}});
        harness.state.profiles.push_back({"p2", "Reader", true, "manual", {}});
        harness.install();
        AppNavigationView& view = harness.makeView();
        ConfigurationModeSidebarControl* control = view.configurationModeControl();

        // Flipping the sidebar switch only opens the popover, also when it reads on.
        QVERIFY(control->sidebarSwitch()->isOn());
        QTest::mouseClick(control->sidebarSwitch(), Qt::LeftButton);
        QVERIFY(control->isShowingProfiles());
        QVERIFY(control->sidebarSwitch()->isOn());
        // No request is waiting, so the click changed nothing at the core.
        QCOMPARE(harness.client->heldCount(), std::size_t(0));

        QTest::mouseClick(control->rows()[0].toggle, Qt::LeftButton);
        settle();
        QVERIFY(control->isChanging());
        QCOMPARE(harness.client->heldCount(), std::size_t(1));
        QCOMPARE(harness.client->held(0).method, CoreMethod::profileSetConfigurationMode);
        // One change at a time: the rows of the other profiles are disabled as well until this one
        // has been answered.
        for (const auto& row : control->rows()) {
            QVERIFY(!row.toggle->isEnabled());
        }
        // The switch does not run ahead of the core. It stays off until a state says otherwise.
        QVERIFY(!control->rows()[0].toggle->isOn());
        QVERIFY(!control->disableAllButton()->isEnabled());
        QVERIFY(!control->sidebarButton()->isEnabled());
        QVERIFY(control->isShowingProfiles());

        // Index 1 is the profile named "Writer", behind the starting one. The state is changed
        // before the answer goes out, because the model reads it again once the change is
        // accepted.
        harness.state.profiles[1].enabled = true;
        harness.client->answerHeld(0, JSONValue(nullptr));
        settle();
        QVERIFY(!control->isChanging());
        QVERIFY(control->rows()[0].toggle->isOn());
        QVERIFY(control->rows()[0].toggle->isEnabled());
        QCOMPARE(control->activeCount(), 2);
        QCOMPARE(control->sidebarCount()->text(), QStringLiteral("2 active"));
    }

    void configurationModeUnconfirmed()
    {
        Harness harness;
        harness.state.profiles.push_back({"p1", "Writer", false, "manual", {}});
        harness.state.profiles.push_back({"p2", "Reader", false, "manual", {}});
        harness.install();
        AppNavigationView& view = harness.makeView();
        ConfigurationModeSidebarControl* control = view.configurationModeControl();
        control->showProfiles();

        // The change is sent, but the state cannot be read back.
        harness.answers.insert_or_assign(CoreMethod::profileSetConfigurationMode,
                                         JSONValue(nullptr));
        // The change itself succeeds, but the read that should confirm it fails. The model then
        // cannot know which setting holds and marks the profile as unconfirmed.
        harness.stateFails = true;
        QTest::mouseClick(control->rows()[0].toggle, Qt::LeftButton);
        settle();
        QVERIFY(harness.model->unconfirmedConfigurationProfileIDs().contains(QStringLiteral("p1")));
        // Clears the error text, which shows that the mark on the profile does not depend on the
        // message still being there.
        harness.model->setErrorMessage(QString());

        QCOMPARE(control->rows()[0].status->text(), QStringLiteral("Status unavailable"));
        QVERIFY(!control->rows()[0].toggle->isEnabled());
        // The doubt concerns one profile alone, so the other one can still be switched.
        QVERIFY(control->rows()[1].toggle->isEnabled());
        // No profile is known to be on, yet the button stays available, because the unconfirmed
        // one might be.
        QVERIFY(control->disableAllButton()->isEnabled());
        QVERIFY(control->refreshStatusButton()->isVisibleTo(control->popover()));
        QVERIFY(control->sidebarUnconfirmed()->isVisibleTo(control));
        QVERIFY(!control->sidebarCount()->isVisibleTo(control));
        QCOMPARE(control->sidebarSwitch()->accessibleDescription(),
                 QStringLiteral("Status unavailable"));

        // "Disable all" switches off the unconfirmed profile too.
        harness.stateFails = false;
        const std::size_t before = harness.callCount(CoreMethod::profileSetConfigurationMode);
        QTest::mouseClick(control->disableAllButton(), Qt::LeftButton);
        settle();
        // Exactly one request. The second profile is confirmed as off and needs none.
        QCOMPARE(harness.callCount(CoreMethod::profileSetConfigurationMode), before + 1);
        const auto& last = harness.client->calls();
        // Searches from the newest call backwards, since the earlier change sent the same method
        // and would be found first from the front.
        auto sent = std::find_if(last.rbegin(), last.rend(), [](const auto& call) {
            return call.method == CoreMethod::profileSetConfigurationMode;
        });
        // The whole encoded request is compared, so it is clear that it switches off and which
        // profile it names.
        QCOMPARE(QString::fromStdString(*sent->params.encode()),
                 QStringLiteral("{\"enabled\":false,\"profileId\":\"p1\"}"));
        QVERIFY(!control->isChanging());
        // The state could be read this time, so the mark is gone, and with it the button to read
        // the status again.
        QVERIFY(harness.model->unconfirmedConfigurationProfileIDs().isEmpty());
        QVERIFY(!control->refreshStatusButton()->isVisibleTo(control->popover()));
        QCOMPARE(control->rows()[0].status->text(),
                 QStringLiteral("Duration: Until you turn it off"));
    }

    void configurationModeOnlyBuiltInProfile()
    {
        Harness harness;
        harness.state.profiles = {{"default", "Default", true, "manual", {}}};
        harness.install();
        AppNavigationView& view = harness.makeView();
        ConfigurationModeSidebarControl* control = view.configurationModeControl();
        control->showProfiles();
        QVERIFY(control->emptyMessage()->isVisible());
        QVERIFY(control->rows().empty());
        // With no row to act on, the button that switches them all off is hidden and not just
        // disabled.
        QVERIFY(!control->disableAllButton()->isVisible());
        QCOMPARE(control->activeCount(), 0);
        QVERIFY(!control->sidebarSwitch()->isOn());
    }

    void configurationModeSettingsButton()
    {
        Harness harness;
        harness.state.profiles.push_back({"p1", "Writer", false, "manual", {}});
        // A name with markup characters, to be shown literally in the row and in the accessible
        // name, and escaped in the tooltip.
        harness.state.profiles.push_back({"p2", "<b>Ops</b> & co", false, "manual", {}});
        harness.install();
        PageRecorder pages;
        AppNavigationView& view = harness.makeView(pages.factory());
        ConfigurationModeSidebarControl* control = view.configurationModeControl();
        control->showProfiles();
        // Names are shown as written, never as markup.
        QCOMPARE(control->rows()[1].name->textFormat(), Qt::PlainText);
        QCOMPARE(control->rows()[1].settings->accessibleName(),
                 QStringLiteral("Configuration Mode settings for <b>Ops</b> & co"));
        QVERIFY(control->rows()[1].settings->toolTip().contains(QStringLiteral(
            "Open Configuration Mode settings for &lt;b&gt;Ops&lt;/b&gt; &amp; co")));
        // One click has four effects, checked below: the popover closes, the profile of that row
        // becomes the selected one, its settings page opens, and the group holding that page opens
        // in the sidebar.
        QTest::mouseClick(control->rows()[1].settings, Qt::LeftButton);
        QVERIFY(!control->isShowingProfiles());
        QCOMPARE(harness.model->selectedAccessProfileID(), QStringLiteral("p2"));
        QCOMPARE(view.selection(), std::optional(AppDestination::configurationMode));
        QCOMPARE(view.expandedGroup(), std::optional(ConfigurationGroup::agent));
        QCOMPARE(view.currentPage()->objectName(), QStringLiteral("configurationMode"));
        QCOMPARE(selectedRow(view), QStringLiteral("Configuration Mode"));
    }

    void onboardingOpensConnectors()
    {
        Harness harness;
        harness.install();
        AppNavigationView& view = harness.makeView();
        // The view follows the model's flag: setting it brings up the sheet, and closing the sheet
        // clears the flag again.
        harness.model->setShowingOnboarding(true);
        QVERIFY(view.onboardingSheet());
        view.onboardingSheet()->reject();
        settle();
        QVERIFY(!harness.model->showingOnboarding());
        view.openConnectors();
        QCOMPARE(view.selection(), std::optional(AppDestination::connectors));
        // The connectors page belongs to the agent group, which therefore opens along with it.
        QCOMPARE(view.expandedGroup(), std::optional(ConfigurationGroup::agent));
    }

    void leavingAPageAsksWhileItsFormHoldsTypedText_data()
    {
        // The table is the product of two forms and five ways of leaving, which makes ten rows
        // with names such as "agentProfiles, a link".
        QTest::addColumn<AppDestination>("destination");
        QTest::addColumn<QString>("fieldName");
        QTest::addColumn<Leaving>("way");
        // The field names are the object names of the fields on the real pages, by which the test
        // finds them again after a page has been rebuilt.
        const std::pair<AppDestination, QString> forms[] = {
            {AppDestination::agentProfiles, QStringLiteral("newProfileName")},
            {AppDestination::mcpCredentials, QStringLiteral("credentialNameField")},
        };
        const std::pair<Leaving, const char*> ways[] = {
            {Leaving::sidebarRow, "a sidebar row"},
            {Leaving::sidebarKeys, "the arrow keys"},
            {Leaving::link, "a link"},
            {Leaving::groupHeader, "a group header"},
            {Leaving::otherProfile, "another profile"},
        };
        for (const auto& [destination, fieldName] : forms) {
            for (const auto& [way, name] : ways) {
                QTest::newRow(qPrintable(rawValue(destination) + QStringLiteral(", ") +
                                         QString::fromLatin1(name)))
                    << destination << fieldName << way;
            }
        }
    }

    // A page's form holds what the owner typed until it is saved: leaving the page any way asks
    // first. Cancel (the default answer) keeps the page, the text and the focus in the field;
    // Discard goes on, and the page met next starts empty. With nothing typed, nothing asks.
    void leavingAPageAsksWhileItsFormHoldsTypedText()
    {
        QFETCH(AppDestination, destination);
        QFETCH(QString, fieldName);
        QFETCH(Leaving, way);
        Harness harness;
        // Two profiles, so there is another one to change to. The first state selects "default",
        // which lies directly above "work" in the picker.
        harness.state.profiles = {{"default", "Default", false, {}, {}},
                                  {"work", "Work", false, {}, {}}};
        harness.install();
        // Uses the real pages, because the question depends on what their forms hold; the plain
        // pages of the other tests have nothing to lose.
        AppNavigationView& view = harness.makeView(
            [](AppDestination shown, const quorvel::app::ui::PageContext& context) {
                return makePage(shown, context);
            });
        view.activateWindow();
        // The test checks later which widget has the focus, and that needs an active window.
        QVERIFY(QTest::qWaitForWindowActive(&view));
        view.navigate(destination);
        settle();
        QCOMPARE(harness.model->selectedAccessProfileID(), QStringLiteral("default"));
        // Looks the field up on the current page each time, since the page and its field are
        // replaced when the owner goes on.
        auto fieldOf = [&] { return view.currentPage()->findChild<QLineEdit*>(fieldName); };
        // A guarded pointer turns null when the field is destroyed, so the check after Cancel can
        // tell whether the field survived.
        QPointer<QLineEdit> field = fieldOf();
        QVERIFY(field && field->isVisible());
        field->setFocus(Qt::TabFocusReason);
        QTest::keyClicks(field, QStringLiteral("typed"));
        settle();
        QPointer<QWidget> page = view.currentPage();
        // Returns null when no question is open. Boxes that are finished but not yet deleted are
        // passed over, as they are no longer visible.
        auto shownQuestion = [&]() -> QMessageBox* {
            for (QMessageBox* box : view.findChildren<QMessageBox*>()) {
                if (box->isVisible()) {
                    return box;
                }
            }
            return nullptr;
        };

        // Performs the way of leaving given by the table row. It is used twice, first for Cancel
        // and then for Discard.
        auto leave = [&] {
            QListWidget* list = view.sidebarList();
            switch (way) {
            case Leaving::sidebarRow: {
                // The rectangle is in the coordinates of the list's viewport, so the click has to
                // go to the viewport and not to the list.
                const QRect row = list->visualItemRect(view.destinationItem(AppDestination::audit));
                QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center());
                break;
            }
            case Leaving::sidebarKeys:
                list->setFocus(Qt::TabFocusReason);
                QTest::keyClick(list, Qt::Key_Down);
                break;
            case Leaving::link:
                view.navigateCallback()(AppDestination::overview);
                break;
            case Leaving::groupHeader:
                QTest::mouseClick(view.groupHeader(ConfigurationGroup::human), Qt::LeftButton);
                break;
            case Leaving::otherProfile:
                view.profilePicker()->setFocus(Qt::TabFocusReason);
                // Down in the closed picker chooses the next entry, which takes the owner from
                // "default" to "work".
                QTest::keyClick(view.profilePicker(), Qt::Key_Down);
                break;
            }
            // Returns while the question is still open, which lets the test inspect the window
            // behind it.
            settle();
        };

        leave();
        QMessageBox* question = shownQuestion();
        QVERIFY2(question, "left without asking");
        QCOMPARE(question->text(), QStringLiteral("Discard your changes?"));
        // Cancel is the default, so the Return key pressed below keeps the text.
        QCOMPARE(question->defaultButton(), question->button(QMessageBox::Cancel));
        // While it asks, the sidebar and the picker show where the owner still is.
        QCOMPARE(view.currentPage(), page.data());
        QCOMPARE(view.selection(), std::optional(destination));
        // The click or key press has already reached the list, so the view has to put the current
        // row back while it waits for the answer.
        QCOMPARE(view.sidebarList()->currentItem(), view.destinationItem(destination));
        QCOMPARE(view.profilePicker()->currentData().toString(), QStringLiteral("default"));
        QTest::keyClick(question, Qt::Key_Return);
        settle();
        QVERIFY(!shownQuestion());
        QVERIFY(page && view.currentPage() == page.data());
        QCOMPARE(view.selection(), std::optional(destination));
        QCOMPARE(harness.model->selectedAccessProfileID(), QStringLiteral("default"));
        QVERIFY(field);
        QCOMPARE(field->text(), QStringLiteral("typed"));
        // The ways by keyboard moved the focus to the list or the picker. After Cancel it has to
        // be back in the field, ready for typing.
        QCOMPARE(QApplication::focusWidget(), field.data());

        leave();
        // Answers the second question with Discard. The helper's result also shows whether there
        // was a question to answer.
        QVERIFY2(ui::testing::answer(shownQuestion(), true), "left without asking");
        settle();
        // The old page may already be deleted or only replaced; both mean that it was left.
        QVERIFY(!page || view.currentPage() != page.data());
        // Changing the profile stays on the same destination with a fresh page for the new
        // profile, while the other ways lead to a different destination.
        if (way == Leaving::otherProfile) {
            QCOMPARE(view.selection(), std::optional(destination));
            QCOMPARE(harness.model->selectedAccessProfileID(), QStringLiteral("work"));
            QVERIFY(fieldOf());
            QCOMPARE(fieldOf()->text(), QString());
        } else {
            QVERIFY(view.selection() != std::optional(destination));
        }

        // Nothing typed: the owner goes at once, and comes back to an empty form.
        view.navigate(AppDestination::overview);
        settle();
        QVERIFY(!shownQuestion());
        view.navigate(destination);
        settle();
        QVERIFY(!shownQuestion());
        QCOMPARE(view.selection(), std::optional(destination));
        QVERIFY(fieldOf());
        // The discarded text must not come back with the page, so the form starts empty.
        QCOMPARE(fieldOf()->text(), QString());
    }

    void pagesAndSheetsComeFromTheirFactories()
    {
        Harness harness;
        harness.install();
        // The options are filled in by hand because makeView passes neither the platform and the
        // bundle directory nor a maker for the onboarding sheet.
        AppNavigationView::Options options;
        options.model = harness.model.get();
        options.clock = harness.clock;
        options.platform = harness.platform;
        options.bundleDirectory = "/opt/Quorvel.app";
        // Keeps a copy of each context the view hands out, so the test can check its contents and
        // use its navigate callback.
        std::vector<quorvel::app::ui::PageContext> contexts;
        // Builds the overview only; every other page falls back to a placeholder.
        options.pages = [&](AppDestination destination,
                            const quorvel::app::ui::PageContext& context) -> QWidget* {
            contexts.push_back(context);
            // A null result tells the view to use its own placeholder, which carries a name such
            // as "page.workspaces".
            if (destination != AppDestination::overview) {
                return nullptr;
            }
            auto* page = new QWidget;
            page->setObjectName(QStringLiteral("built"));
            return page;
        };
        // Turns null when the sheet is deleted, which is how the test sees that the view disposes
        // of it.
        QPointer<QDialog> madeOnboarding;
        options.onboardingSheet = [&](QWidget* parent, const quorvel::app::ui::PageContext&) {
            madeOnboarding = new QDialog(parent);
            return madeOnboarding.data();
        };
        AppNavigationView view(std::move(options));
        view.show();
        settle();
        QCOMPARE(view.currentPage()->objectName(), QStringLiteral("built"));
        // One context, because just the overview has been built so far.
        QCOMPARE(contexts.size(), std::size_t(1));
        QCOMPARE(contexts[0].model, harness.model.get());
        QVERIFY(contexts[0].platform.get() == harness.platform.get());
        QVERIFY(contexts[0].bundleDirectory == std::filesystem::path("/opt/Quorvel.app"));
        contexts[0].navigate(AppDestination::workspaces);
        QCOMPARE(view.selection(), std::optional(AppDestination::workspaces));
        QCOMPARE(view.currentPage()->objectName(), QStringLiteral("page.workspaces"));

        harness.model->setShowingOnboarding(true);
        QVERIFY(madeOnboarding);
        QCOMPARE(view.onboardingSheet(), madeOnboarding.data());
        QVERIFY(madeOnboarding->isVisible());
        // Modal to its window: the sheet blocks the window it belongs to and no others.
        QCOMPARE(madeOnboarding->windowModality(), Qt::WindowModal);
        madeOnboarding->accept();
        settle();
        // The shell still ends the onboarding when the sheet finishes, and the sheet goes.
        QVERIFY(!harness.model->showingOnboarding());
        QVERIFY(!madeOnboarding);
        // No feedback maker: the placeholder.
        view.feedbackAction()->trigger();
        QVERIFY(view.feedbackSheet());
        view.feedbackSheet()->reject();
        settle();
    }

    // The real sheet maker over a build without a feedback service: the sheet says so and offers
    // no sending, and the draft outlives the sheet in the view's one model.
    void feedbackSheetKeepsItsDraftInTheView()
    {
        using quorvel::feedback::FeedbackModel;
        using quorvel::feedback::FeedbackSheet;
        // With a feedback service built in, the sheet would offer to send and the texts expected
        // below would not apply, so the test is skipped.
        if (!QString::fromUtf8(quorvel::feedback::quorvelFeedbackEndpoint).isEmpty()) {
            QSKIP("this build names a feedback service, which a test must not reach");
        }
        Harness harness;
        harness.install();
        AppNavigationView::Options options;
        options.model = harness.model.get();
        options.clock = harness.clock;
        options.platform = harness.platform;
        // The maker the application itself provides, in place of the view's placeholder sheet, so
        // the draft passes through the real model.
        options.feedbackSheet = &makeFeedbackSheet;
        AppNavigationView view(std::move(options));
        view.show();
        settle();
        const QString notSetUp =
            QStringLiteral("Feedback is not set up in this build, so it cannot be sent.");

        view.feedbackAction()->trigger();
        auto* sheet = dynamic_cast<FeedbackSheet*>(view.feedbackSheet());
        QVERIFY(sheet);
        QVERIFY(sheet->isVisible());
        QCOMPARE(sheet->windowModality(), Qt::WindowModal);
        sheet->messageEditor()->setPlainText(QStringLiteral("Where is the log?"));
        // Text has been entered, so the absence of the button comes from the missing service and
        // not from an empty message.
        QVERIFY(!sheet->sendButton()->isVisible());
        QCOMPARE(sheet->statusLine()->text(), notSetUp);
        QTest::mouseClick(sheet->closeButton(), Qt::LeftButton);
        settle();
        // The sheet is gone after closing, so the text found further down cannot have been kept in
        // its editor.
        QVERIFY(!view.feedbackSheet());

        view.feedbackAction()->trigger();
        // The pointer has to be fetched again, because the second opening makes a new sheet.
        sheet = dynamic_cast<FeedbackSheet*>(view.feedbackSheet());
        QVERIFY(sheet);
        QCOMPARE(sheet->messageEditor()->toPlainText(), QStringLiteral("Where is the log?"));
        QCOMPARE(sheet->statusLine()->text(), notSetUp);
        // Counts the direct children of the view alone. One model after two openings shows that
        // the second sheet was given the first one's model, not a new one with copied text.
        QCOMPARE(view.findChildren<FeedbackModel*>(QString(), Qt::FindDirectChildrenOnly).size(),
                 1);
        sheet->reject();
        settle();
    }

    void mainWindowToolbar()
    {
        Harness harness;
        // Filled by position, so the order has to follow the fields of the options struct.
        RootView::Options options{harness.model.get(),
                                  &harness.platform->userDefaults(),
                                  harness.clock,
                                  30s,
                                  QStringLiteral("/b/quorvel-mcp-stdio"),
                                  [] { return QString(); }};
        // Declared before the window, which receives a pointer to it, so it is destroyed after the
        // window.
        UpdateController updates(UpdateController::Settings{});
        MainWindow window(std::move(options), &updates);
        const auto actions = window.toolBar()->actions();
        // The toolbar has to hold the navigation view's own action objects and not copies, so that
        // enabling, disabling and triggering them works the same from either place.
        QVERIFY(actions.contains(window.rootView()->navigationView()->feedbackAction()));
        QVERIFY(actions.contains(window.rootView()->navigationView()->refreshAction()));
        QCOMPARE(window.rootView()->navigationView()->feedbackAction()->text(),
                 QStringLiteral("Feedback"));
        // Triggered through the action, as the toolbar button would do it, and the sheet opens
        // although no state has been installed.
        window.rootView()->navigationView()->feedbackAction()->trigger();
        QVERIFY(window.rootView()->navigationView()->feedbackSheet());
        window.rootView()->navigationView()->feedbackSheet()->reject();
        settle();
        QVERIFY(!window.rootView()->navigationView()->feedbackSheet());
    }
};

// Registers the class with the application's test suites. The generated file included below is
// needed because a class with Q_OBJECT that is declared in a source file has its meta-object code
// compiled in that same file.
QUORVEL_QTEST_SUITE(AppNavigationTest)
#include "test_app_navigation.moc"
