// The desktop app against the real broker and the development core, offscreen: the main window
// put together as the program's entry does it, whose root view starts the model when shown and
// whose sidebar then reports the local core as connected, and on whose pages a person creates a
// profile and a workspace granted to it, and issue and revoke a credential, set a rate limit and
// move the MCP endpoint; and the bundled program itself,
// launched with a data home of its own, which has the broker start the core for that home.
// Runs from inside its test bundle, signed as the desktop app (the broker accepts nothing else).

#include "app/shell/AppNavigationView.h"
#include "app/shell/MainWindow.h"
#include "app/shell/Pages.h"
#include "app/shell/RootView.h"
#include "app/shell/TokenRevealSheet.h"
#include "app/shell/UpdateController.h"
#include "app/ui/DecisionGuard.h"

#include "app/access/ConfigurationModeView.h"
#include "app/access/HumanProfilesView.h"
#include "app/access/InlinePolicyEditor.h"
#include "app/access/WorkspaceEditor.h"
#include "app/access/WorkspacesView.h"
#include "app/model/AppModel.h"
#include "app/model/PolicyAutosave.h"
#include "app/model/QuorvelCoreClientAdapter.h"
#include "app/model/tests/support/FakeRemindersAgentService.h"
#include "app/model/tests/support/PatientBrokerTransport.h"
#include "app/onboarding/AppPairingView.h"
#include "app/onboarding/OnboardingModel.h"
#include "app/onboarding/OnboardingView.h"
#include "app/platform/SystemClock.h"
#include "app/platform/tests/support/RecordingPlatformServices.h"
#include "app/tests/support/SettledModel.h"
#include "app/ui/DisclosureCard.h"
#include "app/ui/DisplayHelpers.h"
#include "app/ui/Tasks.h"
#include "app/ui/ToggleSwitch.h"
#include "app/ui/ValueStepper.h"
#include "app/ui/tests/support/Questions.h"
#include "broker/CoreProcess.h"
#include "broker/tests/support/ClientProcess.h"

#include <boost/json.hpp>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

using namespace quorvel::app;
using namespace quorvel::app::shell;

// Waits for the model's first state and, when the core cannot be reached, fails at once with the
// model's own account of why.
#define QUORVEL_WAIT_FOR_STATE(model)                                                              \
    do {                                                                                           \
        QTRY_VERIFY_WITH_TIMEOUT((model).state() || !(model).errorMessage().isNull(), 60000);      \
        QVERIFY2((model).state(), qPrintable((model).errorMessage()));                             \
    } while (false)

namespace {

// Makes a new directory under /tmp and gives its path, or an empty path on failure. The callers
// check for empty before using it, because an empty path joined with a name would lead to the
// working directory.
std::filesystem::path makeTemporaryDirectory(const char* prefix)
{
    // For the prefix "quorvel-shell-ipc" the pattern is "/tmp/quorvel-shell-ipc-XXXXXX". mkdtemp()
    // writes the real name over the six X, which is why it needs a string it may change and not a
    // literal.
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    const char* made = ::mkdtemp(pattern.data());
    // The pointer leads into the pattern, so the path is copied from it before the string goes out
    // of scope.
    return made ? std::filesystem::path(made) : std::filesystem::path();
}

// Answers with one fixed folder.
class FixedFolderChooser final : public FolderChooser
{
public:
    // Stands in for the folder dialog, which nobody could answer in an offscreen run.
    explicit FixedFolderChooser(QString folder) : m_folder(std::move(folder)) {}

    // The coroutine finishes without waiting for anything, and the title it is asked with does not
    // matter.
    QCoro::Task<std::optional<QString>> chooseFolder(QString) override { co_return m_folder; }

private:
    QString m_folder;
};

// Turns the development core's refusal of folder policies on or off.
void refuseFolderPolicies(const std::filesystem::path& home, bool refuse)
{
    // The file is rewritten in full each time, so the last call decides. The stream closes when
    // the function returns, so the caller can go on to the next click knowing the text is on disk.
    std::ofstream settings(home / "core-test-settings.json", std::ios::trunc);
    // A refusal is given per operation, with the code and message to answer with. The test of the
    // connectors page expects them back as "core_test_refused: Refused.", so change both together.
    // Other operations are not listed and are not affected by it.
    settings << (refuse ? R"({"enabled":true,"failures":{"profile.setRootOperationPolicy":)"
                          R"({"code":"core_test_refused","message":"Refused."}}})"
                        : R"({"enabled":false})");
}

// The denied operations of the selected profile's policy for the folder, as installed.
std::vector<std::string> installedDenials(AppModel& model, const std::string& rootID)
{
    // An empty result has three causes that the caller cannot tell apart: no profile selected, no
    // policy for the folder, or a policy that denies nothing. The tests therefore compare against
    // lists that are not empty.
    const auto profile = model.selectedAccessProfile();
    if (!profile) {
        return {};
    }
    for (const auto& policy : profile->rootOperationPolicies) {
        if (policy.rootId == rootID) {
            return policy.deniedOperations;
        }
    }
    return {};
}

// Relative on purpose of use: it is joined to the test bundle in one place and to the program
// bundle in another. With a leading slash the join would drop the bundle in front of it.
const std::filesystem::path brokerInBundle =
    "Contents/XPCServices/app.quorvel.core-broker.xpc/Contents/MacOS/app.quorvel.core-broker";

} // namespace

// Each test makes a data home of its own, runs the app against it in an inner block, and after the
// block stops the broker and deletes the home. That order matters: the model has to be gone before
// its broker is, and the broker before the files under it. The broker path and the socket
// directory are shared by the tests and set once in initTestCase(). A check that fails leaves its
// test at once, so cleanupTestCase() ends the brokers that are still running.
class AppEndToEndTest final : public QObject
{
    Q_OBJECT

private slots:
    // A failure here keeps the other tests from running, as Qt Test skips them when initTestCase()
    // fails.
    void initTestCase()
    {
        std::error_code error;
        // The link in /proc leads to the executable that is running, and the bundle is looked for
        // around it, so the working directory plays no part.
        auto bundle = quorvel::broker::containingAppBundle(
            std::filesystem::read_symlink("/proc/self/exe", error));
        QVERIFY2(bundle.has_value(), "run this test from inside its test bundle");
        m_broker = *bundle / brokerInBundle;
        // The variable set below is inherited by the processes started later, so it has to be in
        // place before the first broker is started. The test of the bundled program passes the
        // same directory on by hand, because it builds its environment from nothing.
        m_sockets = makeTemporaryDirectory("quorvel-shell-ipc");
        QVERIFY(!m_sockets.empty());
        ::setenv("QUORVEL_IPC_DIR", m_sockets.c_str(), 1);
    }

    void cleanupTestCase()
    {
        // Two brokers can be left over: the one in the test bundle, used by the model tests, and
        // the one in the program bundle, used by the last test. Each is found by its own path.
        quorvel::broker::testing::killProcessesRunning(m_broker);
        quorvel::broker::testing::killProcessesRunning(std::filesystem::path(QUORVEL_APP_BUNDLE) /
                                                       brokerInBundle);
        // With an error_code the removal reports a failure by value; the other form would throw
        // out of the test.
        std::error_code error;
        std::filesystem::remove_all(m_sockets, error);
    }

    void windowShowsTheConnectedCore()
    {
        const std::filesystem::path home = makeTemporaryDirectory("quorvel-shell-home");
        QVERIFY(!home.empty());
        {
            // The objects of this block are destroyed in reverse order, and later ones hold
            // pointers to earlier ones: the window to the model, the update controller and the
            // user defaults kept in these services. Keep the services first and the window last.
            auto platformServices =
                std::make_shared<platform::testing::RecordingPlatformServices>();
            auto clock = std::make_shared<platform::SystemClock>();
            AppModel::Options options;
            options.client =
                std::make_unique<QuorvelCoreClientAdapter>(QuorvelCoreClientAdapter::Options{
                    testing::patientBrokerTransport(), home.string(), "test"});
            // A fake takes the place of the reminders agent, so the test does not depend on such a
            // service on the machine.
            options.remindersAgentService = std::make_unique<testing::FakeRemindersAgentService>();
            options.platform = platformServices;
            options.clock = clock;
            AppModel model(std::move(options));
            // Declared after the model and before the window, so it goes after the window and
            // before the model. Moving it up would make it outlive the model it refers to.
            testing::SettleOnExit settled(model);
            UpdateController updates(UpdateController::Settings{});
            // The options are given by position. No page factory is among them: this test looks at
            // the sidebar and the startup overlay, not at real pages.
            MainWindow window(RootView::Options{&model, &platformServices->userDefaults(), clock,
                                                std::chrono::milliseconds(30000),
                                                QStringLiteral("/b/quorvel-mcp-stdio"),
                                                [] { return QString(); }},
                              &updates);
            AppNavigationView* navigation = window.rootView()->navigationView();
            // Read before the window is shown, when the model has not been started yet, so this is
            // the text a person would see first.
            QCOMPARE(navigation->coreStatusLabel()->text(),
                     QStringLiteral("Connecting to local core"));

            window.show();
            QUORVEL_WAIT_FOR_STATE(model);
            // The state and the label do not have to change in the same turn of the event loop, so
            // the label is waited for and not compared at once.
            QTRY_COMPARE(navigation->coreStatusLabel()->text(),
                         QStringLiteral("Local core connected"));
            QVERIFY2(model.errorMessage().isNull(), qPrintable(model.errorMessage()));
            // The overlay goes away some time after the state is in; the switches are looked at
            // after that.
            QTRY_VERIFY(!window.rootView()->isShowingStartupOverlay());
            // The switches read the core's own settings once its state is in.
            QCOMPARE(navigation->mcpSwitch()->isOn(), model.state()->networkAccess.mcp.enabled);
            // Being on and being usable are separate: the switch already shows the stored value,
            // and may become enabled a little later.
            QTRY_VERIFY(navigation->mcpSwitch()->isEnabled());
        }
        // The model's cancelled sleeps end from the event loop.
        QTest::qWait(50);
        // Ends the broker so that the next test starts one afresh for its own home, and so that
        // nothing writes to this home while it is deleted.
        quorvel::broker::testing::killProcessesRunning(m_broker);
        std::error_code error;
        std::filesystem::remove_all(home, error);
    }

    void theWizardLeadsFromAnAppToItsFirstRequest()
    {
        const std::filesystem::path home = makeTemporaryDirectory("quorvel-shell-onboarding");
        QVERIFY(!home.empty());
        {
            auto platformServices =
                std::make_shared<platform::testing::RecordingPlatformServices>();
            auto clock = std::make_shared<platform::SystemClock>();
            AppModel::Options options;
            options.client =
                std::make_unique<QuorvelCoreClientAdapter>(QuorvelCoreClientAdapter::Options{
                    testing::patientBrokerTransport(), home.string(), "test"});
            options.remindersAgentService = std::make_unique<testing::FakeRemindersAgentService>();
            options.platform = platformServices;
            options.clock = clock;
            AppModel model(std::move(options));
            testing::SettleOnExit settled(model);
            UpdateController updates(UpdateController::Settings{});
            RootView::Options rootOptions{&model,
                                          &platformServices->userDefaults(),
                                          clock,
                                          std::chrono::milliseconds(30000),
                                          QStringLiteral("/b/quorvel-mcp-stdio"),
                                          [] { return QString(); }};
            // Without these factories the root view has no real pages and no wizard to open. The
            // tests set just the ones they need.
            rootOptions.pages = &makePage;
            rootOptions.onboardingSheet = &makeOnboardingSheet;
            rootOptions.platform = platformServices;
            MainWindow window(std::move(rootOptions), &updates);
            AppNavigationView* navigation = window.rootView()->navigationView();
            window.show();
            QUORVEL_WAIT_FOR_STATE(model);
            QTRY_VERIFY(!window.rootView()->isShowingStartupOverlay());
            // Asked for openly, so the test does not depend on whether the app would open the
            // wizard by itself for this home.
            model.setShowingOnboarding(true);
            QTRY_VERIFY(navigation->onboardingSheet());
            // The navigation view hands out the sheet as a general type; the cast gives access to
            // the setup behind the wizard, which the checks below read.
            auto* wizard = dynamic_cast<quorvel::app::onboarding::OnboardingView*>(
                navigation->onboardingSheet());
            QVERIFY(wizard);
            // Looks the button up by name on each call. The wizard replaces its pages as it goes,
            // so a pointer kept from one step could lead to a button already deleted.
            const auto button = [wizard](const char* name) {
                return wizard->findChild<QPushButton*>(QString::fromLatin1(name));
            };
            auto* name = wizard->findChild<QLineEdit*>(QStringLiteral("onboarding.appName"));
            // The field may have a suggested name in it; with all of it selected, the typing
            // replaces it and does not add to it.
            name->selectAll();
            QTest::keyClicks(name, QStringLiteral("Desk agent"));
            QTest::mouseClick(button("onboarding.primary"), Qt::LeftButton); // to Source
            // The sample folder must be the choice made beforehand, since the next click accepts
            // the source as it stands.
            auto* picker = wizard->findChild<QComboBox*>(QStringLiteral("onboarding.source"));
            QCOMPARE(picker->currentText(), QStringLiteral("Sample folder — no personal data"));
            QTest::mouseClick(button("onboarding.primary"), Qt::LeftButton); // to Permissions
            QTest::mouseClick(button("onboarding.primary"), Qt::LeftButton); // create the profile
            auto* setup = wizard->setup();
            // Creating the profile goes through the core, hence the longer wait. The error is
            // checked right after, as a setup that failed is not busy either.
            QTRY_VERIFY_WITH_TIMEOUT(!setup->busy(), 30000);
            QVERIFY2(!setup->error(), qPrintable(setup->error().value_or(QString())));
            // The steps count from zero: three clicks on the primary button lead from step 0 over
            // 1 and 2 to 3. The value is cast because QCOMPARE wants the same type on both sides.
            QCOMPARE(setup->progress().step, std::int64_t(3));
            QVERIFY(setup->prepared());
            // Once the profile exists there is no way back to the pages whose answers made it.
            QVERIFY(!button("onboarding.back")->isVisible());
            // The wizard also selects the profile it created, so the pages behind it show the same
            // one.
            QCOMPARE(model.selectedAccessProfileID(),
                     QString::fromStdString(setup->progress().profileID));

            // Issues the credential. Its configuration text is waited for first and the end of the
            // setup second, because the text can be there while the setup is still busy.
            QTest::mouseClick(button("onboarding.credential"), Qt::LeftButton);
            // The token shows before the setup ends: it still reads the state, with the wizard's
            // controls disabled, and then shows them on a page of their own.
            QTRY_VERIFY_WITH_TIMEOUT(setup->configJSON().has_value(), 30000);
            QTRY_VERIFY_WITH_TIMEOUT(!setup->busy(), 30000);
            QVERIFY(button("onboarding.copyConfiguration"));

            // The app's first request, as the bridge records it in the audit log.
            const auto& source = *setup->progress().source;
            // The event below takes the first operation of the source, and front() needs a list
            // that is not empty.
            QVERIFY(!source.operationIds.empty());
            // The ids are those the wizard has just made: the source, the profile and the
            // credential. The event id is one the test chose, so that the last comparison can tell
            // this record from any other in the log.
            boost::json::object event{{"eventId", "e2e-first-request"},
                                      {"timestamp", "2030-01-01T00:00:00.000Z"},
                                      {"actor", "agent"},
                                      {"interface", "mcp"},
                                      {"action", "tools/call"},
                                      {"allowedOrDenied", "allowed"},
                                      {"rootId", source.id},
                                      {"operationId", source.operationIds.front()},
                                      {"accessProfileId", setup->progress().profileID},
                                      {"accessCredentialId", *setup->progress().credentialID}};
            {
                // Appends, so records already in the log stay. The inner block closes the file, so
                // the line is written out before the check button is pressed; one record takes one
                // line.
                std::ofstream audit(model.state()->status.auditPath, std::ios::app);
                audit << boost::json::serialize(event) << "\n";
            }
            // Writing the log alone completes nothing; the wizard has to be told to look.
            QVERIFY(!setup->progress().completedEventID);
            // A page the wizard replaced lingers until the event loop deletes it: the button is
            // the one a person sees, once they can click it.
            QTRY_VERIFY(button("onboarding.checkRequest") &&
                        button("onboarding.checkRequest")->isVisible() &&
                        button("onboarding.checkRequest")->isEnabled());
            QTest::mouseClick(button("onboarding.checkRequest"), Qt::LeftButton);
            // A check that failed says why rather than leaving the wait to run out.
            QTRY_VERIFY_WITH_TIMEOUT(setup->progress().completedEventID || setup->error(), 30000);
            QVERIFY2(!setup->error(), qPrintable(setup->error().value_or(QString())));
            // The wizard must have found the record written above and not just any request.
            QCOMPARE(setup->progress().completedEventID,
                     std::optional<std::string>("e2e-first-request"));
            QTRY_VERIFY(button("onboarding.primary")->isVisible());
            QCOMPARE(button("onboarding.primary")->text(), QStringLiteral("Done"));
            // The full set of stored user defaults as one text, so the search covers each key
            // without naming it.
            const auto stored = boost::json::serialize(platformServices->userDefaults().values());
            // Taken while the wizard is still open, because the token is held by its setup.
            const auto token = wizard->setup()->token().value_or(QString()).toStdString();
            // Checked first because an empty text is found at the start of any string, and the
            // next check would then fail with a misleading reason.
            QVERIFY(!token.empty());
            QVERIFY(stored.find(token) == std::string::npos);
            // The same primary button now says "Done". Closing must both remove the sheet and
            // clear the flag in the model that opened it.
            QTest::mouseClick(button("onboarding.primary"), Qt::LeftButton);
            QTRY_VERIFY(!navigation->onboardingSheet());
            QVERIFY(!model.showingOnboarding());
        }
        QTest::qWait(50);
        quorvel::broker::testing::killProcessesRunning(m_broker);
        std::error_code error;
        std::filesystem::remove_all(home, error);
    }

    void aProfileAndAWorkspaceAreCreatedOnThePages()
    {
        const std::filesystem::path home = makeTemporaryDirectory("quorvel-shell-pages");
        QVERIFY(!home.empty());
        {
            auto platformServices =
                std::make_shared<platform::testing::RecordingPlatformServices>();
            auto clock = std::make_shared<platform::SystemClock>();
            AppModel::Options options;
            options.client =
                std::make_unique<QuorvelCoreClientAdapter>(QuorvelCoreClientAdapter::Options{
                    testing::patientBrokerTransport(), home.string(), "test"});
            options.remindersAgentService = std::make_unique<testing::FakeRemindersAgentService>();
            options.platform = platformServices;
            options.clock = clock;
            AppModel model(std::move(options));
            testing::SettleOnExit settled(model);
            UpdateController updates(UpdateController::Settings{});
            RootView::Options rootOptions{&model,
                                          &platformServices->userDefaults(),
                                          clock,
                                          std::chrono::milliseconds(30000),
                                          QStringLiteral("/b/quorvel-mcp-stdio"),
                                          [] { return QString(); }};
            // With this factory, navigating builds the real pages, so the test drives the widgets
            // a person would use.
            rootOptions.pages = &makePage;
            rootOptions.platform = platformServices;
            MainWindow window(std::move(rootOptions), &updates);
            AppNavigationView* navigation = window.rootView()->navigationView();
            window.show();
            QUORVEL_WAIT_FOR_STATE(model);
            QTRY_VERIFY(!window.rootView()->isShowingStartupOverlay());
            // A first run opens the onboarding placeholder; it is not what this is about.
            if (QDialog* onboarding = navigation->onboardingSheet()) {
                onboarding->reject();
            }

            // currentPage() is read after navigating; the object name proves that the page reached
            // is the one meant.
            navigation->navigate(AppDestination::agentProfiles);
            QWidget* profiles = navigation->currentPage();
            QCOMPARE(profiles->objectName(), QStringLiteral("page.agentProfiles"));
            // The window starts on the profile the core made.
            QCOMPARE(model.selectedAccessProfileID(), QStringLiteral("default"));
            QCOMPARE(profiles->findChild<QLabel*>(QStringLiteral("profileName"))->text(),
                     QStringLiteral("Default"));
            auto* name = profiles->findChild<QLineEdit*>(QStringLiteral("newProfileName"));
            // The page is used as a person would: a name is typed and the button pressed, with no
            // call to the model.
            QTest::keyClicks(name, QStringLiteral("End-to-end writer"));
            QTest::mouseClick(profiles->findChild<QPushButton*>(QStringLiteral("createProfile")),
                              Qt::LeftButton);
            // The change of selection is the sign that the core has answered, since the new
            // profile becomes the selected one.
            QTRY_VERIFY_WITH_TIMEOUT(model.selectedAccessProfileID() != QStringLiteral("default"),
                                     30000);
            QVERIFY(model.selectedAccessProfile().has_value());
            QVERIFY2(model.errorMessage().isNull(), qPrintable(model.errorMessage()));
            QCOMPARE(model.selectedAccessProfile()->name, std::string("End-to-end writer"));
            // The model already has the new name; the label follows when the page has taken over
            // the change, so it is waited for.
            QTRY_COMPARE(profiles->findChild<QLabel*>(QStringLiteral("profileName"))->text(),
                         QStringLiteral("End-to-end writer"));
            // The field is emptied after success, ready for another name.
            QCOMPARE(name->text(), QString());

            navigation->navigate(AppDestination::workspaces);
            // The cast is unchecked, so the object name is compared straight after it, before
            // anything else is asked of the page.
            auto* workspaces = static_cast<access::WorkspacesView*>(navigation->currentPage());
            QCOMPARE(workspaces->objectName(), QStringLiteral("page.workspaces"));
            QTest::mouseClick(workspaces->newWorkspaceButton(), Qt::LeftButton);
            // A QPointer turns null when its object is deleted. That is how the test notices that
            // the editor closed after a save; a plain pointer would go on pointing at freed
            // memory.
            QPointer<access::WorkspaceEditor> editor = workspaces->editor();
            QVERIFY(editor);
            QTest::keyClicks(editor->titleField(), QStringLiteral("Docs site"));
            // Two labels are typed in one field, with a comma between them.
            QTest::keyClicks(editor->labelsField(), QStringLiteral("web, docs"));
            QTest::mouseClick(editor->primaryButton(), Qt::LeftButton);
            // Waits for the editor to be gone. The model error is looked at afterwards, to show
            // what went wrong if the core did not accept the workspace.
            QTRY_VERIFY_WITH_TIMEOUT(!editor, 30000);
            QVERIFY2(model.errorMessage().isNull(), qPrintable(model.errorMessage()));

            QWidget* card = nullptr;
            // The id of the workspace is given by the core and not known here, so the card is
            // found by the start of its object name and by its title. The search is repeated on
            // each turn of the wait until the page has built the card.
            QTRY_VERIFY((card = [&]() -> QWidget* {
                for (QWidget* widget : workspaces->findChildren<QWidget*>()) {
                    if (widget->objectName().startsWith(QStringLiteral("workspace.")) &&
                        widget->accessibleName() == QStringLiteral("Docs site")) {
                        return widget;
                    }
                }
                return nullptr;
            }()));
            auto* access = card->findChild<ui::ToggleSwitch*>(QStringLiteral("profileAccess"));
            QVERIFY(access);
            // Nobody pressed this switch: a workspace made on the page is granted to the profile
            // selected at the time.
            QVERIFY(access->isOn());
        }
        QTest::qWait(50);
        quorvel::broker::testing::killProcessesRunning(m_broker);
        std::error_code error;
        std::filesystem::remove_all(home, error);
    }

    void configurationModeAndHumanProfilesWorkOnThePages()
    {
        const std::filesystem::path home = makeTemporaryDirectory("quorvel-shell-config");
        QVERIFY(!home.empty());
        {
            auto platformServices =
                std::make_shared<platform::testing::RecordingPlatformServices>();
            auto clock = std::make_shared<platform::SystemClock>();
            AppModel::Options options;
            options.client =
                std::make_unique<QuorvelCoreClientAdapter>(QuorvelCoreClientAdapter::Options{
                    testing::patientBrokerTransport(), home.string(), "test"});
            options.remindersAgentService = std::make_unique<testing::FakeRemindersAgentService>();
            options.platform = platformServices;
            options.clock = clock;
            AppModel model(std::move(options));
            testing::SettleOnExit settled(model);
            UpdateController updates(UpdateController::Settings{});
            RootView::Options rootOptions{&model,
                                          &platformServices->userDefaults(),
                                          clock,
                                          std::chrono::milliseconds(30000),
                                          QStringLiteral("/b/quorvel-mcp-stdio"),
                                          [] { return QString(); }};
            rootOptions.pages = &makePage;
            rootOptions.platform = platformServices;
            MainWindow window(std::move(rootOptions), &updates);
            AppNavigationView* navigation = window.rootView()->navigationView();
            window.show();
            QUORVEL_WAIT_FOR_STATE(model);
            QTRY_VERIFY(!window.rootView()->isShowingStartupOverlay());
            // As in the test before, a wizard opened for a new home would lie over the pages, so
            // it is closed when there is one.
            if (QDialog* onboarding = navigation->onboardingSheet()) {
                onboarding->reject();
            }

            navigation->navigate(AppDestination::agentProfiles);
            QWidget* profiles = navigation->currentPage();
            // A profile of its own keeps the Configuration Mode set below off the one the core
            // came with.
            QTest::keyClicks(profiles->findChild<QLineEdit*>(QStringLiteral("newProfileName")),
                             QStringLiteral("Setup agent"));
            QTest::mouseClick(profiles->findChild<QPushButton*>(QStringLiteral("createProfile")),
                              Qt::LeftButton);
            // The window started on the core's profile; the new one replaces it.
            QTRY_VERIFY_WITH_TIMEOUT(model.selectedAccessProfileID() != QStringLiteral("default") &&
                                         model.selectedAccessProfile().has_value(),
                                     30000);

            // A timed Configuration Mode: the deadline shown is the one the core stored.
            navigation->navigate(AppDestination::configurationMode);
            // From here on the page is reached through its own accessors, so the cast comes first
            // and the name check at once after it.
            auto* mode = static_cast<access::ConfigurationModeView*>(navigation->currentPage());
            QCOMPARE(mode->objectName(), QStringLiteral("page.configurationMode"));
            // Below the fold of the scrolling page: clicked as the keyboard would.
            mode->operationBox(QStringLiteral("configuration.connectors.create"))->click();
            // Turning the mode on asks a question first; the switch counts as on only after the
            // core has stored the change, which is waited for below.
            QTest::mouseClick(mode->modeSwitch(), Qt::LeftButton);
            QMessageBox* confirmation = mode->confirmation();
            QVERIFY(confirmation);
            QAbstractButton* enable = nullptr;
            // Searched by text, because the order of the buttons in a message box depends on the
            // platform style.
            for (QAbstractButton* button : confirmation->buttons()) {
                if (button->text() == QStringLiteral("Enable for 30 Minutes")) {
                    enable = button;
                }
            }
            QVERIFY(enable);
            QTest::mouseClick(enable, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(mode->modeSwitch()->isOn(), 30000);
            QVERIFY2(model.errorMessage().isNull(), qPrintable(model.errorMessage()));
            // A copy of the stored settings, so the checks that follow all look at the same
            // moment.
            const auto saved = model.selectedAccessProfile()->configurationMode;
            QVERIFY(saved.expiresAt.has_value());
            // One box was ticked, so the list must hold that one operation and nothing granted by
            // default.
            QCOMPARE(saved.allowedOperations,
                     std::vector<std::string>{"configuration.connectors.create"});
            // The expected text is made with the same formatter from the stored deadline. It
            // therefore holds for any time zone, and fails if the page counted a deadline of its
            // own.
            QCOMPARE(mode->findChild<QLabel*>(QStringLiteral("pageSubtitle"))->text(),
                     QStringLiteral("Active until ") + ui::formattedTimestamp(saved.expiresAt));
            // Turning the mode off goes through without a question here, unlike turning it on.
            QTest::mouseClick(mode->modeSwitch(), Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(!mode->modeSwitch()->isOn(), 30000);
            QVERIFY(!model.selectedAccessProfile()->configurationMode.enabled);

            // A human profile with a mobile credential, issued and revoked.
            navigation->navigate(AppDestination::humanProfiles);
            auto* humans = static_cast<access::HumanProfilesView*>(navigation->currentPage());
            QCOMPARE(humans->objectName(), QStringLiteral("page.humanProfiles"));
            // A new home has no human profile, so the page opens in its form for creating one.
            QVERIFY(humans->isCreating());
            QTest::keyClicks(humans->nameField(), QStringLiteral("Phone owner"));
            QTest::mouseClick(humans->submitButton(), Qt::LeftButton);
            // Leaving the creating state is the sign of success; the picker then shows the new
            // profile as the chosen one.
            QTRY_VERIFY_WITH_TIMEOUT(!humans->isCreating(), 30000);
            QVERIFY2(model.errorMessage().isNull(), qPrintable(model.errorMessage()));
            QCOMPARE(humans->profilePicker()->currentText(), QStringLiteral("Phone owner"));
            QTest::keyClicks(humans->credentialNameField(), QStringLiteral("Phone"));
            QTest::mouseClick(humans->createCredentialButton(), Qt::LeftButton);
            // The home started without any human credential, so a count of one means that the new
            // one has arrived.
            QTRY_VERIFY_WITH_TIMEOUT(model.state()->humanCredentials.size() == 1, 30000);
            QVERIFY(model.revealedToken().has_value());
            QCOMPARE(model.revealedToken()->title, QStringLiteral("Mobile credential"));
            QTRY_VERIFY(window.rootView()->tokenSheet());
            // Closing the sheet has to make the model drop the token, which the next line waits
            // for: it is shown once and not kept.
            window.rootView()->tokenSheet()->reject();
            QTRY_VERIFY(!model.revealedToken().has_value());
            // The id is needed to find the row, whose object name is "credential." followed by it.
            const QString credentialID =
                QString::fromStdString(model.state()->humanCredentials.front().id);
            QWidget* row = nullptr;
            // The condition is an assignment on purpose: it is tried again until the row exists,
            // and the pointer is then ready for use.
            QTRY_VERIFY(
                row = humans->findChild<QWidget*>(QStringLiteral("credential.") + credentialID));
            auto* revoke = row->findChild<QPushButton*>(QStringLiteral("revoke"));
            QTRY_VERIFY(revoke->isVisible());
            QTest::mouseClick(revoke, Qt::LeftButton);
            // Revoking asks first.
            QMessageBox* question = nullptr;
            QTRY_VERIFY(question = ui::testing::openQuestion(&window));
            // Answers yes. The result is checked too, since a question that could not be answered
            // would leave the test waiting below for nothing.
            QVERIFY(ui::testing::answer(question, true));
            // The credential is not removed on revoking: it stays in the list and gets a time of
            // revocation.
            QTRY_VERIFY_WITH_TIMEOUT(model.state()->humanCredentials.front().revokedAt.has_value(),
                                     30000);
            QTRY_VERIFY(!revoke->isVisible());
            QVERIFY2(model.errorMessage().isNull(), qPrintable(model.errorMessage()));
        }
        QTest::qWait(50);
        quorvel::broker::testing::killProcessesRunning(m_broker);
        std::error_code error;
        std::filesystem::remove_all(home, error);
    }

    void aFolderIsAddedAndItsPolicyEditedOnTheConnectorsPage()
    {
        const std::filesystem::path home = makeTemporaryDirectory("quorvel-shell-folders");
        QVERIFY(!home.empty());
        // Outside the data home, where the core refuses folders.
        const std::filesystem::path outside = makeTemporaryDirectory("quorvel-shell-outside");
        QVERIFY(!outside.empty());
        // The last part of this path is what the folder is expected to be called in the app:
        // ".../Projects" gives the name "Projects".
        const std::filesystem::path folder = outside / "Projects";
        std::filesystem::create_directory(folder);
        {
            auto platformServices =
                std::make_shared<platform::testing::RecordingPlatformServices>();
            auto clock = std::make_shared<platform::SystemClock>();
            AppModel::Options options;
            options.client =
                std::make_unique<QuorvelCoreClientAdapter>(QuorvelCoreClientAdapter::Options{
                    testing::patientBrokerTransport(), home.string(), "test"});
            options.remindersAgentService = std::make_unique<testing::FakeRemindersAgentService>();
            options.platform = platformServices;
            options.clock = clock;
            AppModel model(std::move(options));
            testing::SettleOnExit settled(model);
            UpdateController updates(UpdateController::Settings{});
            RootView::Options rootOptions{&model,
                                          &platformServices->userDefaults(),
                                          clock,
                                          std::chrono::milliseconds(30000),
                                          QStringLiteral("/b/quorvel-mcp-stdio"),
                                          [] { return QString(); }};
            rootOptions.pages = &makePage;
            rootOptions.platform = platformServices;
            MainWindow window(std::move(rootOptions), &updates);
            AppNavigationView* navigation = window.rootView()->navigationView();
            window.show();
            QUORVEL_WAIT_FOR_STATE(model);
            QTRY_VERIFY(!window.rootView()->isShowingStartupOverlay());
            if (QDialog* onboarding = navigation->onboardingSheet()) {
                onboarding->reject();
            }
            // Must be set before the add button is pressed, which asks the chooser for a folder.
            model.setFolderChooser(
                std::make_shared<FixedFolderChooser>(QString::fromStdString(folder.string())));
            // The profile is made through the model here, as creating one on its page is covered
            // by another test.
            ui::startTask(model.createAccessProfile(QStringLiteral("Folder reader"), std::nullopt));
            // The window started on the core's profile; the new one replaces it.
            QTRY_VERIFY_WITH_TIMEOUT(model.selectedAccessProfileID() != QStringLiteral("default") &&
                                         model.selectedAccessProfile().has_value(),
                                     30000);

            navigation->navigate(AppDestination::connectors);
            QWidget* page = navigation->currentPage();
            QCOMPARE(page->objectName(), QStringLiteral("page.connectors"));
            // The page opens on a category of its own choice; the button to add a folder belongs
            // to this one.
            QTest::mouseClick(page->findChild<QPushButton*>(QStringLiteral("category.folders")),
                              Qt::LeftButton);
            QTest::mouseClick(page->findChild<QPushButton*>(QStringLiteral("addReadOnly")),
                              Qt::LeftButton);
            std::string rootID;
            // Waits until the folder is listed under its path and name and is granted to the
            // selected profile exactly once. An error also ends the wait, so the next line can
            // show it at once and not after the full 30 seconds.
            QTRY_VERIFY_WITH_TIMEOUT(
                [&] {
                    const auto profile = model.selectedAccessProfile();
                    for (const auto& root : model.state()->roots) {
                        if (root.path == folder.string() && root.name == "Projects" && profile &&
                            std::count(profile->rootIds.begin(), profile->rootIds.end(), root.id) ==
                                1) {
                            rootID = root.id;
                            return true;
                        }
                    }
                    return !model.errorMessage().isNull();
                }(),
                30000);
            QVERIFY2(model.errorMessage().isNull(), qPrintable(model.errorMessage()));
            // Still empty if the wait ended without a folder; the name of the card below is built
            // from it.
            QVERIFY(!rootID.empty());

            QWidget* card = page->findChild<QWidget*>(QStringLiteral("folder.") +
                                                      QString::fromStdString(rootID));
            QVERIFY(card);
            // The card holds widgets of many types, so its children are gone through and the one
            // that is a disclosure is kept.
            ui::DisclosureCard* disclosure = nullptr;
            for (QWidget* child : card->findChildren<QWidget*>()) {
                if (auto* found = dynamic_cast<ui::DisclosureCard*>(child)) {
                    disclosure = found;
                }
            }
            QVERIFY(disclosure);
            // The card has to be open before the policy editor is looked for among its children.
            QTest::mouseClick(disclosure->button(), Qt::LeftButton);
            access::InlineRootPolicyEditor* editor = nullptr;
            for (QWidget* child : card->findChildren<QWidget*>()) {
                if (auto* found = dynamic_cast<access::InlineRootPolicyEditor*>(child)) {
                    editor = found;
                }
            }
            QVERIFY(editor);
            // The autosave belongs to the editor. The test follows it directly to learn when a
            // save is under way, done or refused, which the switches alone do not tell.
            PolicyAutosave* autosave = editor->autosave();
            // Presses the switch of one operation, found by the name "allowed." plus the
            // operation. A failed check inside a lambda leaves the lambda and not the test, so the
            // test would go on to its next wait, already marked as failed.
            auto flip = [&](const char* operation) {
                auto* toggle = editor->findChild<ui::ToggleSwitch*>(QStringLiteral("allowed.") +
                                                                    QLatin1String(operation));
                QVERIFY(toggle);
                QTest::mouseClick(toggle, Qt::LeftButton);
            };
            // Added to each wait below, so that a result left from before does not count while a
            // save is still running.
            auto quiet = [&] { return !autosave->isSaving(); };

            // The operation starts as allowed, so one press denies it. The policy stores what is
            // denied, and the list is therefore expected to hold just this operation.
            flip("filesystem.read");
            QTRY_VERIFY_WITH_TIMEOUT(quiet() && autosave->isSaved(), 30000);
            QVERIFY(autosave->error().isNull());
            QCOMPARE(installedDenials(model, rootID), std::vector<std::string>{"filesystem.read"});

            // A refused save keeps the draft; the retry stores it once the core accepts again.
            refuseFolderPolicies(home, true);
            // Pressed while the core refuses, so the draft and the stored policy now differ: the
            // draft lacks this operation, the policy still allows it.
            flip("filesystem.roots.list");
            QTRY_VERIFY_WITH_TIMEOUT(quiet() && !autosave->error().isNull(), 30000);
            // The message shown is the code and the text of the refusal with a colon between them.
            QCOMPARE(autosave->error(), QStringLiteral("core_test_refused: Refused."));
            QVERIFY(autosave->draft().allowed.count("filesystem.roots.list") == 0);
            // The core has to accept again before the retry is pressed, or the same refusal would
            // come back.
            refuseFolderPolicies(home, false);
            QTest::mouseClick(editor->findChild<QPushButton*>(QStringLiteral("checkAndRetry")),
                              Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(quiet() && autosave->isSaved(), 30000);
            // The outer parentheses are needed: the preprocessor would take the comma between the
            // two strings for the start of another argument. Both denials are there, so the retry
            // stored the new one on top of the first.
            QCOMPARE(installedDenials(model, rootID),
                     (std::vector<std::string>{"filesystem.read", "filesystem.roots.list"}));

            // The reload discards a refused edit.
            refuseFolderPolicies(home, true);
            // The last edit is refused as well, but this time it is given up and not tried again.
            flip("filesystem.list");
            QTRY_VERIFY_WITH_TIMEOUT(quiet() && !autosave->error().isNull(), 30000);
            QTest::mouseClick(editor->findChild<QPushButton*>(QStringLiteral("reloadSaved")),
                              Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(quiet() && autosave->error().isNull(), 30000);
            // Present once in the set means allowed again: the reload put the stored policy back
            // in place of the draft. After the retry above, in contrast, the edit survived.
            QVERIFY(autosave->draft().allowed.count("filesystem.list") == 1);
            QVERIFY(autosave->isSaved());
            // Puts the core back to accepting before the model is shut down.
            refuseFolderPolicies(home, false);
        }
        QTest::qWait(50);
        quorvel::broker::testing::killProcessesRunning(m_broker);
        std::error_code error;
        std::filesystem::remove_all(home, error);
        // The folder lies outside the data home, so it has to be removed separately.
        std::filesystem::remove_all(outside, error);
    }

    // A credential issued (the token sheet shows) and revoked, a rate limit applied, and the MCP
    // endpoint moved to the local network; a port the core refuses leaves the stored port shown.
    void credentialsRateLimitAndEndpointOnTheAccessPages()
    {
        const std::filesystem::path home = makeTemporaryDirectory("quorvel-shell-access");
        QVERIFY(!home.empty());
        {
            auto platformServices =
                std::make_shared<platform::testing::RecordingPlatformServices>();
            auto clock = std::make_shared<platform::SystemClock>();
            AppModel::Options options;
            options.client =
                std::make_unique<QuorvelCoreClientAdapter>(QuorvelCoreClientAdapter::Options{
                    testing::patientBrokerTransport(), home.string(), "test"});
            options.remindersAgentService = std::make_unique<testing::FakeRemindersAgentService>();
            options.platform = platformServices;
            options.clock = clock;
            AppModel model(std::move(options));
            testing::SettleOnExit settled(model);
            UpdateController updates(UpdateController::Settings{});
            RootView::Options rootOptions{&model,
                                          &platformServices->userDefaults(),
                                          clock,
                                          std::chrono::milliseconds(30000),
                                          QStringLiteral("/b/quorvel-mcp-stdio"),
                                          [] { return QString(); }};
            rootOptions.pages = &makePage;
            rootOptions.platform = platformServices;
            MainWindow window(std::move(rootOptions), &updates);
            AppNavigationView* navigation = window.rootView()->navigationView();
            window.show();
            QUORVEL_WAIT_FOR_STATE(model);
            QTRY_VERIFY(!window.rootView()->isShowingStartupOverlay());
            if (QDialog* onboarding = navigation->onboardingSheet()) {
                onboarding->reject();
            }

            navigation->navigate(AppDestination::agentProfiles);
            QWidget* profiles = navigation->currentPage();
            // A new profile is made first, so the credential and the rate limit below belong to it
            // and the one from the core is left alone.
            QTest::keyClicks(profiles->findChild<QLineEdit*>(QStringLiteral("newProfileName")),
                             QStringLiteral("Access writer"));
            QTest::mouseClick(profiles->findChild<QPushButton*>(QStringLiteral("createProfile")),
                              Qt::LeftButton);
            // The window started on the core's profile; the new one replaces it.
            QTRY_VERIFY_WITH_TIMEOUT(model.selectedAccessProfileID() != QStringLiteral("default") &&
                                         model.selectedAccessProfile().has_value(),
                                     30000);

            // Issue, then revoke.
            navigation->navigate(AppDestination::mcpCredentials);
            QWidget* credentials = navigation->currentPage();
            QCOMPARE(credentials->objectName(), QStringLiteral("page.mcpCredentials"));
            // The name typed here becomes the accessible name of the card, by which the card is
            // found below.
            QTest::keyClicks(
                credentials->findChild<QLineEdit*>(QStringLiteral("credentialNameField")),
                QStringLiteral("Laptop"));
            QTest::mouseClick(
                credentials->findChild<QPushButton*>(QStringLiteral("createCredential")),
                Qt::LeftButton);
            // The sheet with the token opens by itself once the core has issued the credential, so
            // it serves as the sign of success.
            QTRY_VERIFY_WITH_TIMEOUT(window.rootView()->tokenSheet(), 30000);
            QVERIFY2(model.errorMessage().isNull(), qPrintable(model.errorMessage()));
            QCOMPARE(model.revealedToken()->title, QStringLiteral("MCP credential"));
            QWidget* card = nullptr;
            // The object name ends in an id given by the core, so the card is picked by its prefix
            // and by the name typed above.
            QTRY_VERIFY((card = [&]() -> QWidget* {
                for (QWidget* widget : credentials->findChildren<QWidget*>()) {
                    if (widget->objectName().startsWith(QStringLiteral("credential.")) &&
                        widget->accessibleName() == QStringLiteral("Laptop")) {
                        return widget;
                    }
                }
                return nullptr;
            }()));
            // The sheet is closed before the page behind it is used again.
            window.rootView()->tokenSheet()->reject();
            QTest::mouseClick(card->findChild<QPushButton*>(QStringLiteral("revoke")),
                              Qt::LeftButton);
            QMessageBox* question = nullptr;
            QTRY_VERIFY(question = ui::testing::openQuestion(&window));
            QVERIFY(ui::testing::answer(question, true));
            // The same card stays on the page after revoking and shows the pill; it is not taken
            // away or rebuilt, so the pointer found above is used on.
            QTRY_VERIFY_WITH_TIMEOUT(
                card->findChild<QWidget*>(QStringLiteral("revokedPill"))->isVisible(), 30000);
            QVERIFY2(model.errorMessage().isNull(), qPrintable(model.errorMessage()));
            // The home started empty of credentials, so the one issued here is the first. at()
            // would throw if the list were empty.
            QVERIFY(model.state()->accessCredentials.at(0).revokedAt.has_value());

            // A rate limit: on, one unit more, a minute more.
            navigation->navigate(AppDestination::rateLimits);
            QWidget* limits = navigation->currentPage();
            // A copy, because the state is replaced when the new limit arrives and the expected
            // value is worked out from the old one.
            const quorvel::core_client::RateLimit before = model.selectedAccessProfile()->rateLimit;
            QTest::mouseClick(limits->findChild<QWidget*>(QStringLiteral("enableRateLimit")),
                              Qt::LeftButton);
            auto* units = dynamic_cast<ui::ValueStepper*>(
                limits->findChild<QWidget*>(QStringLiteral("units")));
            QVERIFY(units);
            // One press of the stepper is one unit. Nothing is sent yet: the apply button after it
            // sends the switch and the units together.
            QTest::mouseClick(units->upButton(), Qt::LeftButton);
            QTest::mouseClick(limits->findChild<QPushButton*>(QStringLiteral("applyRateLimit")),
                              Qt::LeftButton);
            // The switch is turned over, the units go up by one and the window stays as it was. If
            // the limit was off with 10 units, it must now be on with 11 for the same number of
            // seconds.
            const quorvel::core_client::RateLimit expected{!before.enabled, before.units + 1,
                                                           before.windowSeconds};
            QTRY_COMPARE_WITH_TIMEOUT(model.selectedAccessProfile()->rateLimit, expected, 30000);
            QVERIFY2(model.errorMessage().isNull(), qPrintable(model.errorMessage()));

            // The MCP endpoint to the local network, then a port the core refuses.
            navigation->navigate(AppDestination::networkMCP);
            QWidget* mcp = navigation->currentPage();
            auto* picker = mcp->findChild<QComboBox*>(QStringLiteral("availableTo"));
            // Setting the index from code does not raise activated(), which Qt sends for a choice
            // made by a person, so the signal is sent by hand on the next line.
            picker->setCurrentIndex(1);
            emit picker->activated(1);
            // The wildcard address means that the endpoint listens on all network interfaces, not
            // just on the loopback one.
            QTRY_COMPARE_WITH_TIMEOUT(model.state()->networkAccess.mcp.http.host,
                                      std::string("0.0.0.0"), 30000);
            QVERIFY2(model.errorMessage().isNull(), qPrintable(model.errorMessage()));
            // Remembered before the refused edit, to show afterwards that the stored port did not
            // move.
            const std::int64_t storedPort = model.state()->networkAccess.mcp.http.port;
            auto* port = mcp->findChild<QLineEdit*>(QStringLiteral("port"));
            port->selectAll();
            // Port numbers end at 65535, so 70000 cannot be a port. The field takes the text all
            // the same, and the core is the one to refuse it.
            QTest::keyClicks(port, QStringLiteral("70000"));
            QTest::mouseClick(mcp->findChild<QPushButton*>(QStringLiteral("applyEndpoint")),
                              Qt::LeftButton);
            // The model had no error before, as checked above, so any message that appears now
            // comes from this attempt.
            QTRY_VERIFY_WITH_TIMEOUT(!model.errorMessage().isEmpty(), 30000);
            QVERIFY2(model.errorMessage().contains(QStringLiteral("port")),
                     qPrintable(model.errorMessage()));
            // The refused port stays where the owner typed it; the stored one is unchanged.
            QCOMPARE(port->text(), QStringLiteral("70000"));
            QCOMPARE(model.state()->networkAccess.mcp.http.port, storedPort);
            // The refusal concerns the port alone; the choice of network made before it must still
            // be shown.
            QCOMPARE(picker->currentText(), QStringLiteral("Local network and private VPN"));
        }
        QTest::qWait(50);
        quorvel::broker::testing::killProcessesRunning(m_broker);
        std::error_code error;
        std::filesystem::remove_all(home, error);
    }

    void aPairingLinkIsAllowedAndAnotherDeclined()
    {
        const std::filesystem::path home = makeTemporaryDirectory("quorvel-shell-pairing");
        QVERIFY(!home.empty());
        {
            auto platformServices =
                std::make_shared<platform::testing::RecordingPlatformServices>();
            auto clock = std::make_shared<platform::SystemClock>();
            AppModel::Options options;
            options.client =
                std::make_unique<QuorvelCoreClientAdapter>(QuorvelCoreClientAdapter::Options{
                    testing::patientBrokerTransport(), home.string(), "test"});
            options.remindersAgentService = std::make_unique<testing::FakeRemindersAgentService>();
            options.platform = platformServices;
            options.clock = clock;
            AppModel model(std::move(options));
            testing::SettleOnExit settled(model);
            UpdateController updates(UpdateController::Settings{});
            RootView::Options rootOptions{&model,
                                          &platformServices->userDefaults(),
                                          clock,
                                          std::chrono::milliseconds(30000),
                                          QStringLiteral("/b/quorvel-mcp-stdio"),
                                          [] { return QString(); }};
            rootOptions.pages = &makePage;
            // The factory for the pairing sheet has to be given, or the root view would have
            // nothing to show for a link.
            rootOptions.pairingSheet = &makePairingSheet;
            rootOptions.platform = platformServices;
            MainWindow window(std::move(rootOptions), &updates);
            RootView* root = window.rootView();
            window.show();
            QUORVEL_WAIT_FOR_STATE(model);

            // The values are percent-encoded as a link needs it: "Notes%20Helper" is read as
            // "Notes Helper", and the callback is a loopback web address with the port 45678 and
            // the path "/paired".
            const QString link =
                QStringLiteral("quorvel://pair?client_name=Notes%20Helper&code=ABCD1234&callback="
                               "http%3A%2F%2F127.0.0.1%3A45678%2Fpaired");
            root->openUrl(link);
            // Also ends when the model reports an error, so that the next lines can tell a core
            // without pairing from a real failure.
            QTRY_VERIFY_WITH_TIMEOUT(root->pairingSheet() || !model.errorMessage().isNull(), 30000);
            // Ends the test as skipped and not as failed. It has to stand before the check for
            // errors, which would otherwise turn this case into a failure.
            if (model.errorMessage().contains(QStringLiteral("not implemented"))) {
                QSKIP("the development core does not pair apps yet");
            }
            QVERIFY2(model.errorMessage().isNull(), qPrintable(model.errorMessage()));
            auto* sheet =
                dynamic_cast<quorvel::app::onboarding::AppPairingView*>(root->pairingSheet());
            QVERIFY(sheet);
            // The name arrives decoded, and the code from the link is the one shown for comparing.
            QCOMPARE(sheet->request().clientName, std::string("Notes Helper"));
            QCOMPARE(sheet->request().verification, std::string("ABCD1234"));
            // Opening the link brings the app to the front, and does so once.
            QCOMPARE(platformServices->activationCount, 1);
            // Read now, because the sheet is gone once the pairing has been allowed.
            const QString profileID = sheet->profileID();
            auto* allow = sheet->findChild<QPushButton*>(QStringLiteral("pairing.allow"));
            // The sheet has just appeared: its Allow takes a click once it has stayed put.
            QTRY_VERIFY_WITH_TIMEOUT(quorvel::app::ui::isDecisionSettled(allow), 10000);
            QTest::mouseClick(allow, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(!root->pairingSheet(), 30000);
            QVERIFY2(model.errorMessage().isNull(), qPrintable(model.errorMessage()));
            // The recording services note the address and do not open it, so no browser starts and
            // nothing has to listen on that port.
            QCOMPARE(platformServices->openedUrls.size(), std::size_t(1));
            const QUrl callback = platformServices->openedUrls.front();
            // The callback must be the address of the link, with the same scheme, host and path;
            // the result is added to its query.
            QCOMPARE(callback.scheme(), QStringLiteral("http"));
            QCOMPARE(callback.host(), QStringLiteral("127.0.0.1"));
            QCOMPARE(callback.path(), QStringLiteral("/paired"));
            QVERIFY(callback.query().contains(QStringLiteral("token=")));
            // The profile for the app was named by the sheet before anything was allowed, and
            // afterwards that very profile is the selected one.
            QVERIFY(profileID.startsWith(QStringLiteral("setup-")));
            QCOMPARE(model.selectedAccessProfileID(), profileID);
            // The two marks around the name are direction isolates. They keep a name written in
            // another direction from turning around the rest of the sentence.
            QCOMPARE(model.statusMessage(),
                     QStringLiteral(
                         "Consent saved. Return to \u2068Notes Helper\u2069 to finish pairing."));
            // The selection can be ahead of the list of profiles, so the list is waited for.
            QTRY_VERIFY_WITH_TIMEOUT(std::any_of(model.state()->accessProfiles.begin(),
                                                 model.state()->accessProfiles.end(),
                                                 [&](const auto& profile) {
                                                     return profile.id == profileID.toStdString();
                                                 }),
                                     30000);

            // Another request, declined.
            root->openUrl(link);
            QTRY_VERIFY_WITH_TIMEOUT(root->pairingSheet(), 30000);
            auto* second =
                dynamic_cast<quorvel::app::onboarding::AppPairingView*>(root->pairingSheet());
            QVERIFY(second);
            // Declining takes the click at once, while Allow above had to be waited for until it
            // had settled.
            QTest::mouseClick(second->findChild<QPushButton*>(QStringLiteral("pairing.decline")),
                              Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(!root->pairingSheet(), 30000);
            QVERIFY2(model.errorMessage().isNull(), qPrintable(model.errorMessage()));
            // Nothing stays pending, so the sheet does not come back for this request.
            QVERIFY(!model.pairingRequest());
            // Still the one address from the first request: after a refusal no callback is opened.
            QCOMPARE(platformServices->openedUrls.size(), std::size_t(1));
        }
        QTest::qWait(50);
        quorvel::broker::testing::killProcessesRunning(m_broker);
        std::error_code error;
        std::filesystem::remove_all(home, error);
    }

    void bundledProgramStartsTheCoreForItsDataHome()
    {
        // This directory plays the part of the home of the account, and the data home lies inside
        // it. What the program writes for its user therefore ends up here and goes away with it.
        const std::filesystem::path root = makeTemporaryDirectory("quorvel-shell-program");
        QVERIFY(!root.empty());
        const std::filesystem::path home = root / "data-home";
        std::filesystem::create_directories(home);
        // Reading, writing and entering for the owner and nobody else, which is mode 0700.
        std::filesystem::permissions(home, std::filesystem::perms::owner_all);

        // Starts empty, so the program sees just the variables named below. Settings of the person
        // running the test, such as their own data home, do not reach it.
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("PATH"), QString::fromLocal8Bit(std::getenv("PATH")));
        environment.insert(QStringLiteral("HOME"), QString::fromStdString(root.string()));
        // Both directories are set because the checks below look for the desktop entry under the
        // data one and for the link handler under the configuration one.
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"),
                           QString::fromStdString((root / "config").string()));
        environment.insert(QStringLiteral("XDG_DATA_HOME"),
                           QString::fromStdString((root / "data").string()));
        // The launch-agent registry the program reads is under the account's home.
        environment.insert(QStringLiteral("QUORVEL_TEST_ROOT"),
                           QString::fromStdString(root.string()));
        environment.insert(QStringLiteral("MARVETH_HOME"), QString::fromStdString(home.string()));
        // The socket directory of the whole test run. The three programs started below get the
        // same one.
        environment.insert(QStringLiteral("QUORVEL_IPC_DIR"),
                           QString::fromStdString(m_sockets.string()));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        // Passed on when it is set, so that a build with the address sanitizer runs the program
        // with the same options as the test.
        if (const char* asan = std::getenv("ASAN_OPTIONS")) {
            environment.insert(QStringLiteral("ASAN_OPTIONS"), QString::fromLocal8Bit(asan));
        }
        QProcess program;
        program.setProcessEnvironment(environment);
        // Errors of the program go straight to the output of the test, where they can be read if
        // the start fails.
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The bundle path is a string literal from the build, joined to the rest at compile time.
        program.start(QStringLiteral(QUORVEL_APP_BUNDLE "/Contents/MacOS/Quorvel"), {});
        QVERIFY2(program.waitForStarted(10000), qPrintable(program.errorString()));

        // The core keeps its configuration in the data home the program named.
        QTRY_VERIFY_WITH_TIMEOUT(std::filesystem::exists(home / "config.json"), 60000);
        // The file alone would not show whether the program ended after starting the core.
        QCOMPARE(program.state(), QProcess::Running);
        // The program installed its desktop entry for the user, naming itself.
        const std::filesystem::path entry = root / "data" / "applications" / "app.quorvel.desktop";
        QVERIFY(std::filesystem::exists(entry));
        QFile entryFile(QString::fromStdString(entry.string()));
        QVERIFY(entryFile.open(QIODevice::ReadOnly));
        const QByteArray entryText = entryFile.readAll();
        // The leading line break in the pattern makes sure that the key starts a line. The path is
        // in quotes, and %u is where the desktop puts the link it opens.
        QVERIFY(
            entryText.contains("\nExec=\"" QUORVEL_APP_BUNDLE "/Contents/MacOS/Quorvel\" %u\n"));
        QVERIFY(entryText.contains("\nMimeType=x-scheme-handler/quorvel;\n"));
        // Its pairing links open in it, the owner having chosen nothing else.
        QFile mimeApps(QString::fromStdString((root / "config" / "mimeapps.list").string()));
        // The group header and the entry are matched as one text, so the entry must directly
        // follow the header.
        QVERIFY(mimeApps.open(QIODevice::ReadOnly));
        QVERIFY(mimeApps.readAll().contains(
            "[Default Applications]\nx-scheme-handler/quorvel=app.quorvel.desktop\n"));

        // A second program hands its link to the first and ends.
        QProcess second;
        second.setProcessEnvironment(environment);
        second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        second.start(QStringLiteral(QUORVEL_APP_BUNDLE "/Contents/MacOS/Quorvel"),
                     {QStringLiteral("quorvel://pair?client_name=Notes&code=ABCD1234&callback="
                                     "http%3A%2F%2F127.0.0.1%3A45678%2Fpaired")});
        // The program has to end by itself: a second window that stayed open would run into this
        // limit.
        QVERIFY(second.waitForFinished(60000));
        // A normal exit means that it did not crash. The exit code is compared apart from it.
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(program.state(), QProcess::Running);
        const QString homeText = QString::fromStdString(home.string());
        // The whole output is compared and not just searched, so an extra line would fail as well.
        QCOMPARE(QString::fromUtf8(second.readAllStandardOutput()),
                 QStringLiteral("Quorvel already runs for this user, for data home ") + homeText +
                     QStringLiteral("; it was brought forward. One Quorvel runs per user.\n"));

        // One for another data home is refused, saying which one runs; it hands over nothing.
        const std::filesystem::path otherHome = root / "other-data-home";
        // A copy with one variable changed, so the data home is the only difference from the
        // second program.
        QProcessEnvironment otherEnvironment = environment;
        otherEnvironment.insert(QStringLiteral("MARVETH_HOME"),
                                QString::fromStdString(otherHome.string()));
        // Keeps the separate channels a process starts with, because its error text is read below;
        // the second program forwarded its own.
        QProcess third;
        third.setProcessEnvironment(otherEnvironment);
        third.start(QStringLiteral(QUORVEL_APP_BUNDLE "/Contents/MacOS/Quorvel"), {});
        QVERIFY(third.waitForFinished(60000));
        QCOMPARE(third.exitStatus(), QProcess::NormalExit);
        // The second program ended with 0 after handing over its link; a refusal has to differ, so
        // that a script can tell them apart.
        QCOMPARE(third.exitCode(), 1);
        // The refusal goes to the error output and leaves the standard output empty.
        QCOMPARE(QString::fromUtf8(third.readAllStandardOutput()), QString());
        QVERIFY2(
            QString::fromUtf8(third.readAllStandardError())
                .contains(QStringLiteral("Quorvel already runs for this user, for data home ") +
                          homeText + QStringLiteral(", not for data home ") +
                          QString::fromStdString(otherHome.string()) +
                          QStringLiteral(". One Quorvel runs per user")),
            "the refusal names both data homes");
        // The directory was not made beforehand. That it still does not exist shows that the
        // program refused before it set anything up there.
        QVERIFY(!std::filesystem::exists(otherHome));
        QCOMPARE(program.state(), QProcess::Running);

        // Usage needs no display, and no running Quorvel hears of it.
        QProcessEnvironment noDisplay = environment;
        // Without these three, a program that tried to open a display before reading its arguments
        // could not get as far as printing the usage.
        noDisplay.remove(QStringLiteral("QT_QPA_PLATFORM"));
        noDisplay.remove(QStringLiteral("DISPLAY"));
        noDisplay.remove(QStringLiteral("WAYLAND_DISPLAY"));
        QProcess help;
        help.setProcessEnvironment(noDisplay);
        help.start(QStringLiteral(QUORVEL_APP_BUNDLE "/Contents/MacOS/Quorvel"),
                   {QStringLiteral("--help")});
        QVERIFY(help.waitForFinished(60000));
        QCOMPARE(help.exitCode(), 0);
        // Just the start is compared, so the text after the first line can change freely.
        QVERIFY(QString::fromUtf8(help.readAllStandardOutput())
                    .startsWith(QStringLiteral("usage: Quorvel [LINK]\n")));

        // Asks the program to end, which on Unix is SIGTERM, and gives it ten seconds. After that
        // it is killed, so that the test cannot leave it running.
        program.terminate();
        if (!program.waitForFinished(10000)) {
            program.kill();
            program.waitForFinished(5000);
        }
        // The program used the broker of its own bundle, so this path differs from m_broker, which
        // the other tests stop.
        quorvel::broker::testing::killProcessesRunning(std::filesystem::path(QUORVEL_APP_BUNDLE) /
                                                       brokerInBundle);
        std::error_code error;
        std::filesystem::remove_all(root, error);
    }

private:
    // The broker inside the test bundle, found in initTestCase() and used to stop it after each
    // model test.
    std::filesystem::path m_broker;
    // Shared by the whole run and removed in cleanupTestCase(), after the brokers that use it have
    // been stopped.
    std::filesystem::path m_sockets;
};

// Creates the application object and runs the slots in the order they are declared. The include
// after it brings in the meta-object code, which a class with Q_OBJECT in a source file needs to
// have there.
QTEST_MAIN(AppEndToEndTest)
#include "test_app_end_to_end.moc"
