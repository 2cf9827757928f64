// The profile rate limit page over the real model and a scripted core, built as the app builds
// it.

#include "app/access/RateLimitsView.h"
#include "app/access/tests/support/AccessState.h"

#include "app/model/tests/support/ActionHarness.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/ToggleSwitch.h"
#include "app/ui/ValueStepper.h"
#include "app/ui/tests/support/PageHarness.h"

#include <QLocale>
#include <QPushButton>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>

using namespace quorvel::app;
using quorvel::app::access::RateLimitsView;
using quorvel::app::access::testing::installJSON;
using quorvel::app::access::testing::patchedState;
using quorvel::app::testing::ActionHarness;
using quorvel::app::testing::StateFixture;
using quorvel::app::ui::AppDestination;
using quorvel::app::ui::ToggleSwitch;
using quorvel::app::ui::ValueStepper;
using quorvel::app::ui::testing::PageHarness;
using quorvel::core_client::CoreMethod;

namespace {

// Filled by position: {true, 500, 300} means on, 500 units in 300 seconds. The two numbers share a
// type, so swapping them still compiles.
struct Limit
{
    bool enabled;
    std::int64_t units;
    std::int64_t window;
};

// "writer" and "other" with the limits given.
quorvel::core_client::JSONValue limitsStateWith(Limit writer, Limit other)
{
    StateFixture fixture;
    // "default" comes first, which puts "writer" at index 1 and "other" at index 2. The loop below
    // counts on this order.
    fixture.profiles = {
        {"default", {}, {}, {}, {}}, {"writer", {}, {}, {}, {}}, {"other", {}, {}, {}, {}}};
    return patchedState(fixture, [&](boost::json::object& state) {
        auto& profiles = state["access_profiles"].as_array();
        const Limit limits[] = {writer, other};
        // The first limit goes to profiles[1] and the second to profiles[2]; "default" is left as
        // the fixture made it.
        for (std::size_t i = 0; i < 2; ++i) {
            profiles[i + 1].as_object()["rate_limit"] =
                boost::json::object{{"enabled", limits[i].enabled},
                                    {"units", limits[i].units},
                                    {"window_seconds", limits[i].window}};
        }
    });
}

// The tests pass "units" or "window". The result is null when the named widget is not a
// ValueStepper.
ValueStepper* stepper(PageHarness& h, const char* name)
{
    return dynamic_cast<ValueStepper*>(h.find<QWidget>(QString::fromLatin1(name)));
}

ToggleSwitch* limitToggleOf(PageHarness& h)
{
    return dynamic_cast<ToggleSwitch*>(h.find<QWidget>(QStringLiteral("enableRateLimit")));
}

// Unchecked cast: the rate limit page must be the one shown.
RateLimitsView* rateLimitsView(PageHarness& h)
{
    return static_cast<RateLimitsView*>(h.page());
}

// The request that Apply should send. The profile is fixed to "writer", so it fits only while that
// profile is selected. applied(false, 501, 300) expects enabled false, units 501 and
// window_seconds 300.
QString applied(bool enabled, std::int64_t units, std::int64_t window)
{
    const std::string params =
        std::string("{\"profileId\":\"writer\",\"rateLimit\":{\"enabled\":") +
        (enabled ? "true" : "false") + ",\"units\":" + std::to_string(units) +
        ",\"window_seconds\":" + std::to_string(window) + "}}";
    return ActionHarness::expected(CoreMethod::profileSetRateLimit, params.c_str());
}

// Opens the page with "writer" already loaded. The state goes in first so that there is a profile
// to select, and the selection comes before the page is shown.
void openOn(PageHarness& h, Limit writer)
{
    installJSON(h, limitsStateWith(writer, {false, 100, 60}));
    h.selectProfile(QStringLiteral("writer"));
    h.show(AppDestination::rateLimits);
}

} // namespace

// The form is loaded from the selected profile, edited locally, and sent to the core only by Apply
// or Return. The tests follow that path: they load a limit, change it with steps, typing or the
// toggle, and compare both the page's values and the request. Limits on the range apply to
// stepping and typing, not to loading.
class RateLimitsViewTest final : public QObject
{
    Q_OBJECT

private slots:
    // This locale would group a million as 1,000,000, so pinning it makes the row about ungrouped
    // digits mean something on every machine.
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    void cleanupTestCase() { QLocale::setDefault(QLocale::c()); }

    void withoutAProfileOnlyTheSelectCardShows()
    {
        PageHarness h;
        // "writer" stores 500 and 300 here, so finding 100 and 60 below shows that nothing was
        // loaded without a selection.
        installJSON(h, limitsStateWith({true, 500, 300}, {false, 100, 60}));
        h.show(AppDestination::rateLimits);
        QCOMPARE(h.page()->windowTitle(), QStringLiteral("Rate Limits"));
        QVERIFY(
            h.findByText(QStringLiteral("Select an agent profile before setting a rate limit")));
        QVERIFY(!h.find<QWidget>(QStringLiteral("rateLimitForm"))->isVisible());
        QVERIFY(!h.find<QWidget>(QStringLiteral("rateLimitHelp"))->isVisible());
        // The form keeps its starting values until a profile loads.
        QCOMPARE(rateLimitsView(h)->units(), 100);
        QCOMPARE(rateLimitsView(h)->windowSeconds(), 60);
        QVERIFY(!rateLimitsView(h)->enabled());
    }

    void theFormShowsTheStoredLimitAsItIs_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<qint64>("units");
        QTest::addColumn<qint64>("window");
        QTest::addColumn<QString>("unitsText");
        QTest::addColumn<QString>("windowText");
        // The window is shown in the largest unit that divides it evenly: 300 is no multiple of
        // 3600 but is 5 times 60, hence minutes.
        QTest::newRow("500 over five minutes") << true << qint64(500) << qint64(300) << "Units: 500"
                                               << "Window: 5 minutes";
        QTest::newRow("the largest, digits without grouping")
            << false << qint64(1000000) << qint64(86400) << "Units: 1000000"
            << "Window: 24 hours";
        // Zero is a multiple of 3600, so it reads as hours.
        QTest::newRow("below the ranges") << false << qint64(0) << qint64(0) << "Units: 0"
                                          << "Window: 0 hours";
        // 100000 divides evenly by neither 3600 nor 60, so it stays in seconds.
        QTest::newRow("above the ranges")
            << true << qint64(2000000) << qint64(100000) << "Units: 2000000"
            << "Window: 100000 seconds";
        // A count of one takes the singular.
        QTest::newRow("one second") << true << qint64(1) << qint64(1) << "Units: 1"
                                    << "Window: 1 second";
    }

    void theFormShowsTheStoredLimitAsItIs()
    {
        QFETCH(bool, enabled);
        QFETCH(qint64, units);
        QFETCH(qint64, window);
        QFETCH(QString, unitsText);
        QFETCH(QString, windowText);
        PageHarness h;
        openOn(h, {enabled, units, window});
        QVERIFY(h.find<QWidget>(QStringLiteral("rateLimitForm"))->isVisible());
        QVERIFY(h.findByText(QStringLiteral("How rate limits work")));
        QCOMPARE(limitToggleOf(h)->isOn(), enabled);
        QCOMPARE(stepper(h, "units")->displayedText(), unitsText);
        QCOMPARE(stepper(h, "window")->displayedText(), windowText);
        // Applied untouched, the stored values go back unchanged.
        h.click(h.find<QPushButton>(QStringLiteral("applyRateLimit")));
        // This holds for the rows outside the ranges too: 2000000 units and a window of 100000 are
        // sent as they were loaded. The state read follows because the update was accepted.
        QCOMPARE(h.actions.exchange(),
                 (QStringList{applied(enabled, units, window),
                              ActionHarness::expected(CoreMethod::coreStateGet, "{}")}));
        QCOMPARE(h.model().statusMessage(), QStringLiteral("Profile rate limit updated."));
    }

    // The window's step is taken from the value before each press.
    void windowStepsByTensBelowAMinuteAndByMinutesFromThere_data()
    {
        // Each character of presses is one step, and values holds the window expected after it, so
        // the two must have the same length.
        QTest::addColumn<qint64>("start");
        QTest::addColumn<QString>("presses");
        QTest::addColumn<QList<qint64>>("values");
        // The step is 10 while the value is below 60. From 51 it therefore lands on 61 and passes
        // over 60.
        QTest::newRow("up from 1")
            << qint64(1) << "++++++" << QList<qint64>{11, 21, 31, 41, 51, 61};
        QTest::newRow("up from 61") << qint64(61) << "+" << QList<qint64>{121};
        // 61 is already past the minute, so the step down is 60 and gives 1, not 51.
        QTest::newRow("down from 61") << qint64(61) << "-" << QList<qint64>{1};
        // 11 - 10 is 1; the next step would give -9 and is held at 1.
        QTest::newRow("down from 11 stops at 1") << qint64(11) << "--" << QList<qint64>{1, 1};
        // 86380 + 60 would be 86440, which is held at 86400, one day.
        QTest::newRow("up to the day") << qint64(86380) << "+" << QList<qint64>{86400};
    }

    void windowStepsByTensBelowAMinuteAndByMinutesFromThere()
    {
        QFETCH(qint64, start);
        QFETCH(QString, presses);
        QFETCH(QList<qint64>, values);
        PageHarness h;
        openOn(h, {true, 10, start});
        ValueStepper* window = stepper(h, "window");
        for (int i = 0; i < presses.size(); ++i) {
            if (presses[i] == QLatin1Char('+')) {
                window->stepUp();
            } else {
                window->stepDown();
            }
            // The page and the stepper are compared after each press, so a step that reached only
            // one of them fails where it happened.
            QCOMPARE(rateLimitsView(h)->windowSeconds(), values[i]);
            QCOMPARE(window->value(), values[i]);
        }
    }

    void unitsStayInTheirRange_data()
    {
        QTest::addColumn<qint64>("start");
        QTest::addColumn<bool>("up");
        QTest::addColumn<qint64>("after");
        // The range is 1 to 1000000 and a press moves by 1.
        QTest::newRow("up at the top") << qint64(1000000) << true << qint64(1000000);
        QTest::newRow("down at the bottom") << qint64(1) << false << qint64(1);
        // A loaded 0 is kept, and the first press up brings it into the range at 1.
        QTest::newRow("up from below the range") << qint64(0) << true << qint64(1);
        QTest::newRow("one step") << qint64(41) << true << qint64(42);
    }

    void unitsStayInTheirRange()
    {
        QFETCH(qint64, start);
        QFETCH(bool, up);
        QFETCH(qint64, after);
        PageHarness h;
        openOn(h, {true, start, 60});
        ValueStepper* units = stepper(h, "units");
        QToolButton* button = up ? units->upButton() : units->downButton();
        // A button may be disabled at the end of its range. The value must then simply stay, so
        // the test accepts either a disabled button or a press without effect.
        if (button->isEnabled()) {
            h.click(button);
        }
        QCOMPARE(rateLimitsView(h)->units(), after);
    }

    // Turning the limit off keeps the units and window; the switch shows at once.
    void switchingOffSendsTheCurrentUnitsAndWindow()
    {
        PageHarness h;
        openOn(h, {true, 500, 300});
        auto* toggle = limitToggleOf(h);
        h.flip(toggle);
        QVERIFY(!toggle->isOn());
        stepper(h, "units")->stepUp();
        // Neither the toggle nor the step sends anything; both wait for Apply.
        QVERIFY(h.actions.exchange().isEmpty());
        h.actions.script(CoreMethod::profileSetRateLimit, {ActionHarness::failure("bad", "No.")});
        h.click(h.find<QPushButton>(QStringLiteral("applyRateLimit")));
        // 500 plus one step is 501, sent with the limit off. After the failure no state is read,
        // so there is one request.
        QCOMPARE(h.actions.exchange(), QStringList{applied(false, 501, 300)});
        // A failure keeps the form for another try.
        QCOMPARE(h.model().errorMessage(), QStringLiteral("bad: No."));
        QVERIFY(!toggle->isOn());
        QCOMPARE(rateLimitsView(h)->units(), 501);
    }

    // The owner types the numbers: 3 per hour without 156 presses; the form takes each number
    // once the owner moves on from it, and Return applies.
    void typedNumbersAreTaken()
    {
        PageHarness h;
        openOn(h, {true, 100, 60});
        QLineEdit* units = stepper(h, "units")->field();
        QLineEdit* window = stepper(h, "window")->field();
        units->setFocus();
        units->selectAll();
        QTest::keyClicks(units, QStringLiteral("3"));
        // Moving the focus away is what makes the page take the typed 3.
        window->setFocus();
        QCOMPARE(rateLimitsView(h)->units(), 3);
        QCOMPARE(stepper(h, "units")->displayedText(), QStringLiteral("Units: 3"));
        window->selectAll();
        QTest::keyClicks(window, QStringLiteral("3600"));
        units->setFocus();
        QCOMPARE(rateLimitsView(h)->windowSeconds(), 3600);
        QCOMPARE(stepper(h, "window")->displayedText(), QStringLiteral("Window: 1 hour"));
        // A day is the most; a keystroke past it is refused.
        window->setFocus();
        window->selectAll();
        QTest::keyClicks(window, QStringLiteral("864009"));
        // The first five digits make 86400; adding the 9 would make 864009, so that key leaves the
        // text alone.
        QCOMPARE(window->text(), QStringLiteral("86400"));
        // The step follows the value typed: from a day, "−" gives a minute less.
        QTest::keyClick(window, Qt::Key_Down);
        // The typed 86400 is stepped without leaving the field first: 86400 - 60 is 86340.
        QCOMPARE(rateLimitsView(h)->windowSeconds(), 86340);
        QTest::keyClick(window, Qt::Key_Return);
        // The key press is sent by QTest directly, so the harness has to settle before the
        // requests are read.
        h.settle();
        // value(0) gives an empty string when nothing was sent, so the test fails on the
        // comparison instead of reading past the list.
        QCOMPARE(h.actions.exchange().value(0), applied(true, 3, 86340));
    }

    // A value the core holds outside the range shows as it is, in the field too, and is sent
    // back unchanged.
    void aLoadedValueOutOfRangeIsNeverClamped()
    {
        PageHarness h;
        // 0 is below the lowest units and 90000 is above one day.
        openOn(h, {true, 0, 90000});
        QCOMPARE(stepper(h, "units")->field()->text(), QStringLiteral("0"));
        QCOMPARE(stepper(h, "window")->field()->text(), QStringLiteral("90000"));
        h.click(h.find<QPushButton>(QStringLiteral("applyRateLimit")));
        QCOMPARE(h.actions.exchange().value(0), applied(true, 0, 90000));
    }

    void returnApplies()
    {
        PageHarness h;
        openOn(h, {true, 500, 300});
        ValueStepper* units = stepper(h, "units");
        // The focus goes to the stepper itself here, not to its text field, and Return applies
        // from there as well.
        units->setFocus();
        QTest::keyClick(units, Qt::Key_Return);
        h.settle();
        QCOMPARE(h.actions.exchange().value(0), applied(true, 500, 300));
    }

    void installsLeaveTheFormAndTheSelectionReloadsIt()
    {
        PageHarness h;
        openOn(h, {true, 500, 300});
        stepper(h, "units")->stepUp();
        // Changed elsewhere (an agent in configuration mode): the form keeps its values.
        installJSON(h, limitsStateWith({false, 7, 7}, {true, 40, 120}));
        // The local step to 501 survives the install, although the stored limit of the same
        // profile is now 7 units in 7 seconds.
        QCOMPARE(rateLimitsView(h)->units(), 501);
        QCOMPARE(rateLimitsView(h)->windowSeconds(), 300);
        QVERIFY(rateLimitsView(h)->enabled());
        h.click(h.find<QPushButton>(QStringLiteral("applyRateLimit")));
        // Apply sends the form's values, so they win over what was stored in the meantime.
        QCOMPARE(h.actions.exchange().value(0), applied(true, 501, 300));

        h.selectProfile(QStringLiteral("other"));
        // Selecting another profile does load, and the values come from the second limit of the
        // state installed above: 40 units in 120 seconds.
        QCOMPARE(rateLimitsView(h)->units(), 40);
        QCOMPARE(rateLimitsView(h)->windowSeconds(), 120);
        QCOMPARE(stepper(h, "window")->displayedText(), QStringLiteral("Window: 2 minutes"));
        // Deselecting keeps the values and shows the select card instead.
        h.selectProfile(QString());
        QCOMPARE(rateLimitsView(h)->units(), 40);
        QVERIFY(!h.find<QWidget>(QStringLiteral("rateLimitForm"))->isVisible());
        QVERIFY(h.find<QWidget>(QStringLiteral("noProfileCard"))->isVisible());
    }
};

QUORVEL_QTEST_SUITE(RateLimitsViewTest)
#include "test_rate_limits_view.moc"
