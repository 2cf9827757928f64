// The onboarding wizard offscreen over the page harness: the real model and AppModel over a
// scripted core, driven through its buttons, fields and picker.

#include "app/onboarding/OnboardingView.h"

#include <boost/json.hpp>

#include "app/model/AppModel.h"
#include "app/onboarding/OnboardingModel.h"
#include "app/platform/UserDefaults.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/tests/support/PageHarness.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

using namespace quorvel::app;
using quorvel::app::onboarding::OnboardingModel;
using quorvel::app::onboarding::OnboardingProgress;
using quorvel::app::onboarding::OnboardingView;
using quorvel::app::onboarding::ReadOnlySetupSource;
using quorvel::app::onboarding::SetupSourceSelection;
using quorvel::app::testing::ActionHarness;
using quorvel::app::testing::StateFixture;
using quorvel::app::ui::AppDestination;
using quorvel::app::ui::testing::PageHarness;
using quorvel::core_client::JSONValue;
using M = quorvel::core_client::CoreMethod;

namespace {

// One id ties the parts together: it is the fixture's profile, the profileID of the stored
// progress and the access_profile_id of the credential and the audit event.
const std::string wizardProfile = "setup-9d1c7a52-2222-4333-8444-555566667777";

// A state with one calendar connector and one folder, "notes". With withProfile it also holds the
// wizard's own profile, which is how a test says that the profile has already been created;
// without it the wizard still has that step to do.
StateFixture wizardFixture(bool withProfile)
{
    StateFixture fixture;
    StateFixture::Connector calendar{"cal",
                                     std::nullopt,
                                     "native",
                                     "apple-calendar-eventkit",
                                     {{"calendar.events.list"}},
                                     std::string("Calendar")};
    fixture.connectors = {calendar};
    fixture.roots = {{"notes", "read", std::string("Notes")}};
    fixture.filesystemOperations = {{"filesystem.read"}};
    if (withProfile) {
        fixture.profiles.push_back({wizardProfile, {}, {"notes"}, {}, {}});
    }
    return fixture;
}

// The fixture's state with extra top-level members merged in (snake_case, as the core sends).
JSONValue wizardState(const StateFixture& fixture, boost::json::object extra = {})
{
    // Works on a plain JSON copy. An extra member replaces one of the same name as a whole, so
    // passing "audit" swaps the complete audit list and leaves the fixture itself untouched.
    auto json = *fixture.json().toJson();
    for (auto& [key, value] : extra) {
        json.as_object()[key] = value;
    }
    return *JSONValue::fromJson(json);
}

// The state's view of a credential belonging to the wizard's profile. The id must equal the
// credentialID in the progress for the wizard to find its own credential in the list; the token
// itself is never part of it, only its prefix.
boost::json::object liveCredential(const std::string& id)
{
    return boost::json::object{
        {"access_credentials",
         boost::json::array{boost::json::object{{"id", id},
                                                {"name", "Agent setup"},
                                                {"access_profile_id", wizardProfile},
                                                {"allowed_interfaces", boost::json::array{"mcp"}},
                                                {"token_prefix", "qv_"},
                                                {"created_at", "x"},
                                                {"updated_at", "x"}}}}};
}

// Starting at 100 makes elapsed times easy to read off: a completion at 142.9 means 42.9 seconds.
OnboardingProgress wizardProgress(std::int64_t step)
{
    OnboardingProgress progress;
    progress.step = step;
    progress.app = "Agent";
    progress.profileID = wizardProfile;
    progress.startedAt = 100;
    return progress;
}

// Picks the storage key by whether the model has a state at this moment. Call it after
// installState when the wizard is to open over a state, because a record written earlier lands
// under the other key and the wizard would start afresh.
void storeWizardProgress(PageHarness& harness, const OnboardingProgress& progress)
{
    (void)harness.actions.platform->defaults.setValue(
        harness.model().state() ? "onboarding.v1.state" : "onboarding.v1.unavailable",
        progress.toJson());
}

// Gives nullopt when nothing is stored and also when the stored value does not decode. The default
// key is the one used with a state, so a test without a state has to pass the other.
std::optional<OnboardingProgress> storedWizardProgress(PageHarness& harness,
                                                       const char* key = "onboarding.v1.state")
{
    const auto* value = harness.actions.platform->defaults.value(key);
    return value ? OnboardingProgress::fromJson(*value) : std::nullopt;
}

// The wizard over the harness's window, shown as the shell shows it.
QPointer<OnboardingView> openWizard(PageHarness& harness)
{
    // A page has to be shown first, so the wizard has a window behind it to be modal to.
    harness.show(AppDestination::agentProfiles);
    // The callback stands in for the shell's navigation and only records the destination. It holds
    // the harness by reference, so the harness must outlive the wizard.
    auto* view = new OnboardingView(
        harness.context(),
        [&harness] { harness.navigations.push_back(AppDestination::connectors); },
        harness.window());
    // The wizard deletes itself on closing, which sets the returned QPointer to null. The tests
    // use that: a null view means closed, a set one means it refused or is still asking.
    view->setAttribute(Qt::WA_DeleteOnClose);
    view->setWindowModality(Qt::WindowModal);
    view->open();
    // Lets the work begun on opening, such as the first check on "Try it", finish before the test
    // looks at anything.
    harness.settle();
    return view;
}

// Returns null when there is no such button, which the tests also use to show that an action is
// not offered.
QPushButton* wizardButton(OnboardingView* view, const char* name)
{
    return view->findChild<QPushButton*>(QString::fromLatin1(name));
}

} // namespace

// The tests share an order: install the state, store a progress record, then open the wizard,
// which reads both. A test that stores no record gets a fresh one with the suggested app name.
class OnboardingViewTest final : public QObject
{
    Q_OBJECT

private slots:
    void buttonsFollowTheStep_data()
    {
        QTest::addColumn<std::int64_t>("step");
        QTest::addColumn<bool>("prepared");
        QTest::addColumn<bool>("completed");
        QTest::addColumn<bool>("back");
        QTest::addColumn<QString>("primary"); // empty: none shown
        QTest::addColumn<QString>("page");
        QTest::addColumn<QStringList>("symbols");
        QTest::addColumn<int>("current"); // the step marked current; -1 for none

        const QString check = QStringLiteral("checkmark.circle.fill");
        QTest::newRow("App") << std::int64_t(0) << false << false << false << "Continue"
                             << "onboarding.page.app"
                             << QStringList{"1.circle", "2.circle", "3.circle", "4.circle"} << 0;
        QTest::newRow("Source") << std::int64_t(1) << false << false << true << "Continue"
                                << "onboarding.page.source"
                                << QStringList{check, "2.circle", "3.circle", "4.circle"} << 1;
        QTest::newRow("Permissions")
            << std::int64_t(2) << false << false << true << "Create read-only profile"
            << "onboarding.page.permissions" << QStringList{check, check, "3.circle", "4.circle"}
            << 2;
        // The same page as the second row, but now the profile is in the state: Back disappears,
        // although the step number has not changed.
        QTest::newRow("Source once the profile exists")
            << std::int64_t(1) << true << false << false << "Continue"
            << "onboarding.page.source" << QStringList{check, "2.circle", "3.circle", "4.circle"}
            << 1;
        // No primary button here: this step ends when the first request arrives, not with a click.
        QTest::newRow("Try it") << std::int64_t(3) << true << false << false << QString()
                                << "onboarding.page.tryIt"
                                << QStringList{check, check, check, "4.circle"} << 3;
        // Once the first request is in, "Try it" is done too.
        QTest::newRow("completed")
            << std::int64_t(3) << true << true << false << "Done"
            << "onboarding.page.tryIt" << QStringList{check, check, check, check} << -1;
        // A step beyond the last page still opens "Try it". All four steps are ticked and none is
        // current, yet "Done" is missing because no request has completed the setup.
        QTest::newRow("stored step 7")
            << std::int64_t(7) << true << false << false << QString() << "onboarding.page.tryIt"
            << QStringList{check, check, check, check} << -1;
    }

    // The time the first request took reads as a person says it, not as a count of seconds.
    void theFirstRequestsTimeReadsInWords_data()
    {
        QTest::addColumn<double>("elapsed");
        QTest::addColumn<QString>("said");
        // Fractions are cut off, not rounded: 1.5 becomes 1, which also takes the singular.
        QTest::newRow("one second") << 1.5 << "1 second";
        QTest::newRow("seconds") << 42.9 << "42 seconds";
        // 22 times 60 is 1320, and 32 seconds remain.
        QTest::newRow("minutes and seconds") << 1352.0 << "22 minutes 32 seconds";
        // A part that is zero is left out, so no "0 seconds" follows.
        QTest::newRow("whole minutes") << 120.0 << "2 minutes";
        // 3600 seconds make the hour and the remaining 120 the two minutes.
        QTest::newRow("an hour and a minute") << 3720.0 << "1 hour 2 minutes";
    }

    void theFirstRequestsTimeReadsInWords()
    {
        QFETCH(double, elapsed);
        QFETCH(QString, said);
        PageHarness harness;
        harness.installState(wizardFixture(true));
        auto progress = wizardProgress(3);
        progress.source = ReadOnlySetupSource{"root", "notes", "Notes", {"filesystem.read"}};
        progress.completedEventID = "ev-7";
        // The wizard shows the difference between completion and start, so adding the start back
        // in leaves exactly the row's value to be put into words.
        progress.completedAt = progress.startedAt + elapsed;
        storeWizardProgress(harness, progress);
        auto view = openWizard(harness);
        QVERIFY(harness.findByText(QStringLiteral("From starting setup: ") + said +
                                   QStringLiteral(". Stored only on this computer.")));
    }

    void buttonsFollowTheStep()
    {
        QFETCH(std::int64_t, step);
        QFETCH(bool, prepared);
        QFETCH(bool, completed);
        QFETCH(bool, back);
        QFETCH(QString, primary);
        QFETCH(QString, page);
        QFETCH(QStringList, symbols);
        QFETCH(int, current);

        PageHarness harness;
        // Installed before the progress is stored, because the storage key depends on the state
        // being there.
        harness.installState(wizardFixture(prepared));
        auto progress = wizardProgress(step);
        if (completed) {
            progress.source = ReadOnlySetupSource{"root", "notes", "Notes", {"filesystem.read"}};
            progress.completedEventID = "ev-7";
            // 42.9 seconds after the start at 100, which the page cuts to "42 seconds" below.
            progress.completedAt = 142.9;
        }
        storeWizardProgress(harness, progress);
        auto view = openWizard(harness);
        QVERIFY(view->findChild<QWidget*>(page));
        QCOMPARE(wizardButton(view, "onboarding.back")->isVisible(), back);
        auto* primaryButton = wizardButton(view, "onboarding.primary");
        // A hidden button may still carry a text, so it is compared as empty; the rows use an
        // empty string for "none shown".
        QCOMPARE(primaryButton->isVisible() ? primaryButton->text() : QString(), primary);
        QCOMPARE(view->size(), QSize(680, 570));
        for (int index = 0; index < 4; ++index) {
            auto* symbol =
                view->findChild<QLabel*>(QStringLiteral("onboarding.stepSymbol.%1").arg(index));
            // The symbol's name is read from a property, since the label's picture cannot be
            // compared with a name.
            QCOMPARE(symbol->property("symbol").toString(), symbols[index]);
            auto* title = view->findChild<QLabel*>(QStringLiteral("onboarding.step.%1").arg(index));
            // At most one title is marked current. With -1 in the row no index matches, so all
            // four must be unmarked.
            QCOMPARE(title->property("current").toBool(), index == current);
        }
        if (completed) {
            QVERIFY(harness.findByText("Allowed · Notes · Agent"));
            QVERIFY(harness.findByText("Audit event: ev-7"));
            QVERIFY(
                harness.findByText("From starting setup: 42 seconds. Stored only on this computer."));
            // "Done" closes the wizard at once, but the finished record stays in the defaults.
            harness.click(primaryButton);
            QVERIFY(!view);
            QVERIFY(storedWizardProgress(harness));
        }
    }

    // The wizard opens with the keys in the app's name, so the first keys typed are not lost.
    void opensWithTheKeysInTheAppName()
    {
        PageHarness harness;
        harness.installState(wizardFixture(false));
        auto view = openWizard(harness);
        // Qt gives the keyboard focus only to a widget in the active window, so without this wait
        // the focus checks would depend on timing.
        QVERIFY(QTest::qWaitForWindowActive(view));
        auto* name = view->findChild<QLineEdit*>("onboarding.appName");
        // Focus arrives through events, hence the retrying comparison. The cast gives both sides
        // the same pointer type, which the macro needs.
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(name));
        // The suggested name is selected: what the owner types takes its place.
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("Claude"));
        // Had the suggestion not been selected, the typed letters would have been added to "My
        // agent" instead of replacing it.
        QCOMPARE(name->text(), QStringLiteral("Claude"));
        view->close();
    }

    // On "Try it", Tab goes from "Continue later" straight to the step's first control, and each
    // stop of the cycle is a control the owner can see.
    void tryItsTabCycleStopsOnlyWhereItShows()
    {
        PageHarness harness;
        harness.installState(wizardFixture(true));
        auto progress = wizardProgress(3);
        progress.source = ReadOnlySetupSource{"root", "notes", "Notes", {"filesystem.read"}};
        storeWizardProgress(harness, progress);
        auto view = openWizard(harness);
        QVERIFY(QTest::qWaitForWindowActive(view));
        auto* later = wizardButton(view, "onboarding.continueLater");
        // The walk starts at the last button before the cycle begins again, so the first stop
        // recorded is the one that follows "Continue later".
        later->setFocus(Qt::TabFocusReason);
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(later));
        QStringList stops;
        // The limit ends the walk even if the focus never comes back to the starting button.
        for (int step = 0; step < 20; ++step) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QWidget* focused = QApplication::focusWidget();
            QVERIFY(focused);
            // Checked before the stop is recorded, so the list holds the other controls and not
            // the starting button.
            if (focused == later) {
                break;
            }
            stops << focused->objectName();
            // The failure message is the path walked so far, and its last name is the control that
            // broke the rule.
            QVERIFY2(focused->isVisible() && focused->window() == view, qPrintable(stops.join(',')));
            // A scroll area can take the focus itself, and the owner would then see no control
            // marked for that press of Tab.
            QVERIFY2(!qobject_cast<QAbstractScrollArea*>(focused), qPrintable(stops.join(',')));
        }
        // value(0) gives an empty string for an empty list, so a walk without stops fails the
        // comparison instead of reading past the end.
        QCOMPARE(stops.value(0), QStringLiteral("onboarding.credential"));
        QVERIFY(stops.contains(QStringLiteral("onboarding.checkRequest")));
        view->close();
    }

    void walksFromAppToPermissions()
    {
        PageHarness harness;
        harness.installState(wizardFixture(false));
        auto view = openWizard(harness);
        auto* name = view->findChild<QLineEdit*>("onboarding.appName");
        // The primary button is one object for all steps and only its text and state change, so
        // this pointer remains good after each Continue.
        auto* primary = wizardButton(view, "onboarding.primary");
        QCOMPARE(name->text(), QStringLiteral("My agent"));
        // Three spaces count as no name: blankness is judged on the trimmed text, while the text
        // is stored below with its spaces.
        harness.type(name, QStringLiteral("   "));
        QVERIFY(!primary->isEnabled());
        harness.type(name, QStringLiteral("  Claude desk "));
        QVERIFY(primary->isEnabled());
        // Typing alone stores nothing.
        QVERIFY(!storedWizardProgress(harness));
        // Continue is the moment of saving: it writes the typed name and the next step together.
        harness.click(primary);
        QCOMPARE(storedWizardProgress(harness)->app, std::string("  Claude desk "));
        QCOMPARE(storedWizardProgress(harness)->step, std::int64_t(1));

        auto* picker = view->findChild<QComboBox*>("onboarding.source");
        // The sample folder, the calendar connector and the "notes" folder.
        QCOMPARE(picker->count(), 3);
        QCOMPARE(picker->itemText(0), QStringLiteral("Sample folder — no personal data"));
        harness.pick(picker, QStringLiteral("Notes"));
        // Leaving Source captures the choice against the current state. The record then holds both
        // the prefixed choice and the review with the path and date seen at that moment.
        harness.click(primary);
        const auto stored = storedWizardProgress(harness);
        QCOMPARE(stored->step, std::int64_t(2));
        QCOMPARE(stored->choice, std::string("root:notes"));
        QCOMPARE(stored->review,
                 std::optional(SetupSourceSelection{"root", "notes", "Notes",
                                                    "2026-01-01T00:00:00Z", "/srv/notes"}));
        QVERIFY(harness.findByText("/srv/notes"));
        // The name keeps its trailing space and the sentence adds its own, hence the two spaces
        // before "gets".
        QVERIFY(
            harness.findByText("  Claude desk  gets its own profile and a revocable credential."));
        QVERIFY(harness.findByText("Local MCP stdio"));

        // Going back is saved as well, and the picker finds the folder again from the stored
        // choice.
        harness.click(wizardButton(view, "onboarding.back"));
        QCOMPARE(storedWizardProgress(harness)->step, std::int64_t(1));
        QCOMPARE(view->findChild<QComboBox*>("onboarding.source")->currentText(),
                 QStringLiteral("Notes"));
        // A blank name blocks Continue on Source too.
        auto progress = view->setup()->progress();
        // Set through the model, since the name field belongs to the first page; Continue has to
        // follow the progress and not only the field.
        progress.app = " \n";
        view->setup()->setProgress(progress);
        QVERIFY(!primary->isEnabled());
        view->close();
    }

    void pickerWithoutStateAndCalendarCaptions()
    {
        PageHarness harness;
        // No state is installed yet, so this record goes under the "unavailable" key, which the
        // wizard reads when there is no state.
        storeWizardProgress(harness, wizardProgress(1));
        auto view = openWizard(harness);
        auto* picker = view->findChild<QComboBox*>("onboarding.source");
        // Without a state there are no connectors or folders to list, so a single entry remains.
        QCOMPARE(picker->count(), 1);
        view->close();
        // Deletion on close is deferred, so the first wizard has to be gone before a second one is
        // opened over the same window.
        harness.settle();

        auto fixture = wizardFixture(false);
        auto json = *fixture.json().toJson();
        // The constraints are put straight into the JSON of the first connector, which is the
        // fixture's calendar. One list has two entries and the other none, to show both captions.
        json.as_object()["connectors"].as_array()[0].as_object()["constraints"] =
            boost::json::object{{"apple_calendars",
                                 boost::json::array{boost::json::object{{"calendar_id", "Work"}},
                                                    boost::json::object{{"calendar_id", "Home"}}}},
                                {"apple_reminder_lists", boost::json::array()}};
        harness.actions.stateJSON = *JSONValue::fromJson(json);
        harness.actions.installState();
        auto progress = wizardProgress(1);
        progress.choice = "connector:cal";
        // The same call as at the start, but with a state installed it now writes under the other
        // key.
        storeWizardProgress(harness, progress);
        auto again = openWizard(harness);
        QVERIFY(harness.findByText("Selected calendars: Work, Home"));
        // An empty list keeps its caption with nothing after the colon; the line does not vanish.
        QVERIFY(harness.findByText("Selected lists: "));
        again->close();
    }

    void aStoredChoiceMissingFromTheListStaysAndShowsNone()
    {
        PageHarness harness;
        harness.installState(wizardFixture(false));
        auto progress = wizardProgress(1);
        // The id is in neither of the fixture's lists, as when a folder was removed after the
        // choice had been stored.
        progress.choice = "root:gone";
        storeWizardProgress(harness, progress);
        auto view = openWizard(harness);
        // A combo box that is being filled tends to select its first entry. -1 shows that the
        // wizard does not let the sample folder slip in as the owner's choice.
        QCOMPARE(view->findChild<QComboBox*>("onboarding.source")->currentIndex(), -1);
        harness.actions.installState(); // a state install rebuilds the picker
        harness.settle();
        QCOMPARE(view->findChild<QComboBox*>("onboarding.source")->currentIndex(), -1);
        // The rebuild must not write the picker's state back, or the stored choice would be lost
        // without the owner touching anything.
        QCOMPARE(view->setup()->progress().choice, std::string("root:gone"));

        // Continue captures nothing; creating the profile asks to go back.
        harness.click(wizardButton(view, "onboarding.primary"));
        QVERIFY(!view->setup()->progress().review);
        // The first click moved on to Permissions without a review; this one tries to create the
        // profile and is refused with the review message.
        harness.click(wizardButton(view, "onboarding.primary"));
        QVERIFY(harness.findByText(
            "Go back to Source and review your selection before creating the profile."));
        QVERIFY(wizardButton(view, "onboarding.back")->isVisible());
        view->close();
    }

    void busyDisablesTheWholeWizard()
    {
        PageHarness harness;
        harness.installState(wizardFixture(false));
        auto progress = wizardProgress(2);
        // With a review in place the create button goes through to the core; without one it would
        // stop at the message to go back.
        progress.review = SetupSourceSelection{"sample", std::nullopt, "Sample folder",
                                               std::nullopt, std::nullopt};
        storeWizardProgress(harness, progress);
        // The core's answer is held back until answerHeld, which keeps the wizard busy for as long
        // as the test needs. It has to be set before the click.
        harness.actions.hold(M::setupReadOnly);
        auto view = openWizard(harness);
        harness.click(wizardButton(view, "onboarding.primary"));
        QVERIFY(view->setup()->busy());
        QVERIFY(!wizardButton(view, "onboarding.continueLater")->isEnabled());
        QVERIFY(!wizardButton(view, "onboarding.primary")->isEnabled());
        QVERIFY(!wizardButton(view, "onboarding.back")->isEnabled());
        // Neither Escape here nor close() below may end the wizard while the core is working.
        QTest::keyClick(view, Qt::Key_Escape);
        harness.settle();
        QVERIFY(view && view->isVisible());

        view->close();
        harness.settle();
        QVERIFY(view && view->isVisible());

        // Closed by the shell now, it still lets the preparation finish: progress saved, profile
        // selected.
        harness.actions.stateJSON = wizardState(wizardFixture(true));
        // Once the profile exists the preparation goes on to enable the local connection, so that
        // answer has to be ready before the held one is released.
        harness.actions.script(M::setupEnableLocalStdio, {wizardState(wizardFixture(true))});
        // The model is watched apart from the view, because it has to outlive it here: the view
        // goes with reject(), the model only after the preparation is through.
        QPointer<OnboardingModel> setup = view->setup();
        // Unlike close(), a direct reject() is not refused while the wizard is busy.
        view->reject();
        harness.settle();
        QVERIFY(!view);
        QVERIFY(setup);
        boost::json::object result{
            {"profile", *JSONValue::decode("null")->toJson()},
            {"source",
             boost::json::object{{"kind", "sample"},
                                 {"id", "sample"},
                                 {"name", "Sample folder"},
                                 {"operation_ids", boost::json::array{"filesystem.read"}}}}};
        // Taken from the state, so the result and the state describe the same profile.
        // wizardFixture appends the wizard's profile, so it is the last one.
        auto profile = harness.actions.stateJSON.member("access_profiles")->arrayValue()->back();
        result["profile"] = *profile.toJson();
        // Answers the first held call, the profile creation started by the click, after its window
        // has gone.
        harness.actions.client().answerHeld(0, *JSONValue::fromJson(result));
        harness.settle();
        // The model is released with deleteLater, and this delivers the pending deletions so the
        // next check does not depend on the event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!setup);
        // The saved step moves from 2 to 3 although no wizard was open any more, so reopening
        // starts on "Try it".
        QCOMPARE(storedWizardProgress(harness)->step, std::int64_t(3));
        QCOMPARE(harness.model().selectedAccessProfileID(), QString::fromStdString(wizardProfile));
    }

    void reopeningOnTryItOffersTheReplacement()
    {
        PageHarness harness;
        // Used for both the state's credential and the progress, so the wizard recognises the
        // credential as the one it made earlier.
        const std::string id = wizardProfile + "-credential";
        harness.actions.stateJSON = wizardState(wizardFixture(true), liveCredential(id));
        harness.actions.installState();
        auto progress = wizardProgress(3);
        progress.credentialID = id;
        progress.source = ReadOnlySetupSource{"root", "notes", "Notes", {"filesystem.read"}};
        storeWizardProgress(harness, progress);
        auto view = openWizard(harness);
        auto* credential = wizardButton(view, "onboarding.credential");
        // The credential is still live but its token is not kept anywhere, so the button offers to
        // replace it and there is no configuration to copy.
        QCOMPARE(credential->text(), QStringLiteral("Revoke and replace setup credential"));
        QVERIFY(!wizardButton(view, "onboarding.copyConfiguration"));

        // The replacement brings the configuration back; its copy is marked secret.
        harness.actions.script(M::setupIssueCredential,
                               {ActionHarness::json(R"({"credential":{"id":"n","name":"n",
                                  "access_profile_id":"p","allowed_interfaces":[],
                                  "token_prefix":"qv_","created_at":"x","updated_at":"x"},
                                  "token":"qv_fresh"})")});
        harness.click(credential);
        // The new id is read from the progress, not assumed, so that the next state can list the
        // credential under the id the wizard now holds.
        const auto replaced = *view->setup()->progress().credentialID;
        QVERIFY(replaced != id);
        harness.actions.stateJSON = wizardState(wizardFixture(true), liveCredential(replaced));
        harness.actions.installState();
        harness.settle();
        auto* copy = wizardButton(view, "onboarding.copyConfiguration");
        QVERIFY(copy);
        harness.click(copy);
        const auto& writes = harness.actions.platform->clipboardWrites;
        // Exactly one write, so the token reaches the clipboard through the click and not as a
        // side effect of issuing it.
        QCOMPARE(writes.size(), std::size_t(1));
        QVERIFY(writes.back().text.contains(QStringLiteral("qv_fresh")));
        // The secret mark is what lets the platform layer treat this copy differently from
        // ordinary text.
        QCOMPARE(writes.back().content, platform::PlatformServices::ClipboardContent::secret);
        QCOMPARE(harness.model().statusMessage(), QStringLiteral("Copied to clipboard."));
        // close() would ask first while a credential is on screen, as
        // closingAsksWhileTheCredentialIsShown checks; reject() does not.
        view->reject();
        harness.settle();
        // Without this check an empty store would pass the search for the token below and prove
        // nothing.
        QVERIFY(!harness.actions.platform->defaults.values().empty());
        const auto stored = boost::json::serialize(harness.actions.platform->defaults.values());
        // All stored values are searched as one text, so the token would be found under whatever
        // key it had been written.
        QVERIFY(stored.find("qv_fresh") == std::string::npos);
    }

    // The credential created here is shown once: Escape, the close button and "Continue later"
    // ask before it goes, and Cancel keeps it on screen. Before there is one, they close at once.
    void closingAsksWhileTheCredentialIsShown_data()
    {
        QTest::addColumn<QString>("way");
        QTest::newRow("Escape") << QStringLiteral("escape");
        QTest::newRow("close button") << QStringLiteral("close");
        QTest::newRow("Continue later") << QStringLiteral("later");
    }

    void closingAsksWhileTheCredentialIsShown()
    {
        QFETCH(QString, way);
        PageHarness harness;
        harness.actions.stateJSON = wizardState(wizardFixture(true));
        harness.actions.installState();
        auto progress = wizardProgress(3);
        progress.source = ReadOnlySetupSource{"root", "notes", "Notes", {"filesystem.read"}};
        storeWizardProgress(harness, progress);
        // Scripted before either wizard opens, but used only by the second, whose credential
        // button is clicked.
        harness.actions.script(M::setupIssueCredential,
                               {ActionHarness::json(R"({"credential":{"id":"n","name":"n",
                                  "access_profile_id":"p","allowed_interfaces":[],
                                  "token_prefix":"qv_","created_at":"x","updated_at":"x"},
                                  "token":"qv_once"})")});
        // Escape goes to the widget that has the focus, as a real key press would, so it also
        // shows that no field swallows it. The wizard gets it only when nothing is focused.
        const auto closeTheWay = [&](OnboardingView* view) {
            if (way == u"escape") {
                QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget()
                                                            : static_cast<QWidget*>(view),
                                Qt::Key_Escape);
            } else if (way == u"close") {
                view->close();
            } else {
                harness.click(wizardButton(view, "onboarding.continueLater"));
            }
            harness.settle();
        };
        // Looks only for a visible box: an answered one may remain a child of the wizard until it
        // is deleted, and would be mistaken for a new question.
        const auto question = [](OnboardingView* view) -> QMessageBox* {
            for (QMessageBox* box : view->findChildren<QMessageBox*>()) {
                if (box->isVisible()) {
                    return box;
                }
            }
            return nullptr;
        };
        const auto answer = [&](QMessageBox* box, const QString& title) {
            for (QAbstractButton* button : box->buttons()) {
                // Button texts may contain an ampersand for the shortcut, so "&Close" has to match
                // "Close". text() returns a copy, and the button keeps its own.
                if (button->text().remove(QLatin1Char('&')) == title) {
                    harness.click(button);
                    return;
                }
            }
            // QFAIL records the failure and returns from this lambda only; the test itself carries
            // on with the next line.
            QFAIL(qPrintable(QStringLiteral("no button ") + title));
        };

        // No credential yet: nothing to lose.
        auto before = openWizard(harness);
        // The same three ways are tried first on a wizard without a credential and must close it
        // without a question.
        closeTheWay(before);
        QVERIFY(!before);

        auto view = openWizard(harness);
        harness.click(wizardButton(view, "onboarding.credential"));
        // The state is built around the id the wizard has just stored, so the credential in the
        // list is the one it is showing.
        harness.actions.stateJSON = wizardState(
            wizardFixture(true), liveCredential(*view->setup()->progress().credentialID));
        harness.actions.installState();
        harness.settle();
        QVERIFY(wizardButton(view, "onboarding.copyConfiguration"));
        closeTheWay(view);
        QVERIFY(view);
        QMessageBox* box = question(view);
        QVERIFY(box);
        // The title and the text name the secret alike: the wizard calls it a credential.
        QCOMPARE(box->text(), QStringLiteral("Close without the credential?"));
        QCOMPARE(
            box->informativeText(),
            QStringLiteral("Quorvel cannot show the credential again after this window closes."));
        answer(box, QStringLiteral("Cancel"));
        QVERIFY(view && view->isVisible());
        // Not only does the window stay after Cancel, the token can still be read in it.
        QVERIFY(view->findChild<QLabel*>(QStringLiteral("onboarding.configuration"))
                    ->text()
                    .contains(QStringLiteral("qv_once")));
        // Cancel settles only that one attempt: the next one has to ask again.
        closeTheWay(view);
        box = question(view);
        QVERIFY(box);
        answer(box, QStringLiteral("Close"));
        QVERIFY(!view);
    }

    void anAllowedRequestInTheAuditStartsTheCheck()
    {
        PageHarness harness;
        harness.installState(wizardFixture(true));
        auto progress = wizardProgress(3);
        progress.source = ReadOnlySetupSource{"root", "notes", "Notes", {"filesystem.read"}};
        storeWizardProgress(harness, progress);
        auto view = openWizard(harness);
        // Counts all such calls since the harness was made, so the expected numbers below add up:
        // one from opening, a second from the new audit entry.
        const auto firstRequests = [&harness] {
            int count = 0;
            for (const auto& call : harness.actions.client().calls()) {
                count += call.method == M::setupFirstRequest ? 1 : 0;
            }
            return count;
        };
        // The check on opening.
        QCOMPARE(firstRequests(), 1);

        // An allowed read of the folder in the progress, with the operation and profile the setup
        // made and a time after its start.
        boost::json::object event{{"event_id", "ev-42"},
                                  {"timestamp", "2030-01-01T00:00:10Z"},
                                  {"actor", "agent"},
                                  {"interface", "mcp"},
                                  {"action", "read"},
                                  {"allowed_or_denied", "allowed"},
                                  {"root_id", "notes"},
                                  {"operation_id", "filesystem.read"},
                                  {"access_credential_id", "c"},
                                  {"access_profile_id", wizardProfile}};
        // The answer has to be in place before the new state, because installing that state is
        // what sends the second check.
        harness.actions.script(M::setupFirstRequest,
                               {*JSONValue::fromJson(boost::json::object{{"event", event}})});
        // A state with the same audit list starts nothing.
        harness.actions.installState();
        harness.settle();
        QCOMPARE(firstRequests(), 1);
        // The audit list now differs from the one seen before, and that change starts the check
        // without any click by the owner.
        harness.actions.stateJSON =
            wizardState(wizardFixture(true), {{"audit", boost::json::array{event}}});
        harness.actions.installState();
        harness.settle();
        QCOMPARE(firstRequests(), 2);
        // The check's answer completes the setup, so the page reports the request and the primary
        // button appears as "Done".
        QVERIFY(harness.findByText("First request received"));
        QCOMPARE(wizardButton(view, "onboarding.primary")->text(), QStringLiteral("Done"));
        view->close();
    }

    void anotherConnectionStoresClosesThenNavigates()
    {
        PageHarness harness;
        harness.installState(wizardFixture(false));
        auto progress = wizardProgress(1);
        progress.choice = "root:notes";
        storeWizardProgress(harness, wizardProgress(0));
        auto view = openWizard(harness);
        // The record was stored at the first page, so this Continue leads to Source, where the
        // picker and the connection button are.
        harness.click(wizardButton(view, "onboarding.primary"));
        harness.pick(view->findChild<QComboBox*>("onboarding.source"), QStringLiteral("Notes"));
        // Choosing an entry only changes the choice; leaving the wizard takes the button.
        QVERIFY(harness.navigations.empty());
        harness.click(wizardButton(view, "onboarding.anotherConnection"));
        QVERIFY(!view);
        // The callback given in openWizard ran once, so there is exactly one destination.
        QCOMPARE(harness.navigations, std::vector<AppDestination>{AppDestination::connectors});
        // Picking alone is not followed by a Continue here, so it is the connection button that
        // has saved the choice.
        QCOMPARE(storedWizardProgress(harness)->choice, std::string("root:notes"));
        auto reopened = openWizard(harness);
        QCOMPARE(reopened->findChild<QComboBox*>("onboarding.source")->currentText(),
                 QStringLiteral("Notes"));
        reopened->close();
    }

    void continueLaterStoresTheTypedName()
    {
        PageHarness harness;
        harness.installState(wizardFixture(false));
        auto view = openWizard(harness);
        // Typing by itself stores nothing, so the name found below was written on the way out.
        harness.type(view->findChild<QLineEdit*>("onboarding.appName"), QStringLiteral("Zed"));
        harness.click(wizardButton(view, "onboarding.continueLater"));
        QVERIFY(!view);
        QCOMPARE(storedWizardProgress(harness)->app, std::string("Zed"));

        // Closed from outside, as the shell does when showingOnboarding is cleared.
        auto again = openWizard(harness);
        harness.type(again->findChild<QLineEdit*>("onboarding.appName"), QStringLiteral("Zed 2"));
        // Without a credential on screen close() asks nothing, and it saves the typed name just as
        // "Continue later" does.
        again->close();
        harness.settle();
        QVERIFY(!again);
        QCOMPARE(storedWizardProgress(harness)->app, std::string("Zed 2"));
    }
};

QUORVEL_QTEST_SUITE(OnboardingViewTest)

#include "test_onboarding_view.moc"
