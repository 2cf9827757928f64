/*
 * Checks agent registration from the decision tree down to the presence lookup. A table of
 * scenarios runs through AppModel and RemindersAgentService over a scripted backend, and each row
 * compares the callers' outcomes, the journal of changes, the recorded build and the published
 * status. The system backend is then run on bundles and registry directories made under one
 * temporary root, and at the end the presence function is called directly. These parts find the
 * registry through an environment variable, which init points at a new directory before each test
 * function and each data row.
 */
#include "app/agent_registration/RemindersAgentService.h"

#include "app/agent_registration/EventKitServicePresence.h"
#include "app/agent_registration/SystemEventKitAgentRegistration.h"
#include "app/agent_registration/tests/support/ScriptedAgentRegistration.h"
#include "app/model/AppModel.h"
#include "app/model/tests/support/ScriptedCoreClient.h"
#include "app/platform/tests/support/RecordingPlatformServices.h"
#include "app/platform/tests/support/VirtualClock.h"

#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

using namespace quorvel::app;
using quorvel::app::platform::CancellationSource;
using quorvel::app::platform::CancellationToken;
using quorvel::app::platform::UserDefaults;
using quorvel::app::platform::testing::RecordingPlatformServices;
using quorvel::app::platform::testing::settle;
using quorvel::app::platform::testing::VirtualClock;
using quorvel::app::testing::ScriptedAgentRegistration;
using quorvel::app::testing::ScriptedCoreClient;
namespace fs = std::filesystem;
namespace launchagents = quorvel::launchagents;

namespace {

// How one caller of a registration ends.
enum class Ending
{
    success,
    requiresApproval,
    unavailable,
    unknown,
    registryError, // the registry's own error, passed on
    cancelled,
};

// Cancellation reaches the first caller only. whileRunning needs a row that unregisters first,
// since that is the one step where the scripted backend waits; a row that goes straight to
// registering would be finished before it could be cancelled.
enum class Cancel
{
    none,
    beforeCalling, // the first caller's task is cancelled before it calls
    whileRunning,  // ... while the registration it started waits for the registry
};

// The build on record before or after a row. "nothing" becomes an absent value, not an empty text.
enum class Recorded
{
    nothing,
    thisBuild,
    anotherBuild,
};

// One row of the decision table: the registry at the start, how it answers, who calls, and what
// must come out. The defaults describe an agent that is not registered and whose registration
// works at once, so a row names only what differs. Rows use designated initializers, which must
// follow the order of declaration, so moving a field here breaks the rows that name it.
struct Scenario
{
    const char* name = "";
    // The registry before the first call.
    std::int64_t status = 0;
    bool present = false;
    Recorded recorded = Recorded::nothing;
    // The lookup then gives an error instead of a yes or no, and "present" is not read.
    bool presenceFails = false;
    // What the registry does when asked.
    std::optional<int> registerError = std::nullopt;
    std::int64_t statusAfterRegister = 1;
    bool presentAfterRegister = true;
    // Used only together with registerError. The value 2 makes a refusal that leaves the agent
    // waiting for approval, while 0 or 3 makes the same step a plain failure.
    std::int64_t statusAfterFailedRegister = 0;
    std::optional<int> unregisterError = std::nullopt;
    // Decides how an unregister that finds no job is taken: when the service is gone the
    // registration goes on, and when it is still there the error is passed on.
    bool presentAfterFailedUnregister = false;
    // The callers, started one after another while the first one's registration runs.
    int callers = 1;
    Cancel cancel = Cancel::none;
    // What each caller is told, what the registry was asked to change, what is recorded at the
    // end and what the model publishes.
    std::vector<Ending> endings = {};
    // Read only for registryError endings, where the expected text is made from it.
    int registryErrorCode = 0;
    std::vector<std::string> changes = {};
    Recorded recordedAfter = Recorded::nothing;
    RemindersAgentRegistrationStatus published = RemindersAgentRegistrationStatus::notRegistered;
    // Then the owner approves the agent: a later call finds it enabled and present, succeeds and
    // changes nothing.
    bool approvedLater = false;
};

// Differs from ScriptedAgentRegistration::thisBuild in the version alone, 1 instead of 2, like the
// record an update finds.
constexpr const char* anotherBuild = "app.quorvel.reminders-agent.development|1|/A.app";

std::optional<std::string> recordedText(Recorded recorded)
{
    switch (recorded) {
    case Recorded::nothing:
        return std::nullopt;
    case Recorded::thisBuild:
        return std::string(ScriptedAgentRegistration::thisBuild);
    case Recorded::anotherBuild:
        return std::string(anotherBuild);
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when an enumerator is added and not handled.
    return std::nullopt;
}

// Gives the text a caller should be shown. The registryError text repeats the form built by
// ScriptedAgentRegistration::serviceError, so the two must change together: code 5 reads "registry
// error 5" in both. Success and cancellation have no text, and checkEnding returns before it would
// ask for one.
QString expectedText(Ending ending, int code)
{
    switch (ending) {
    case Ending::requiresApproval:
        return description(RegistrationError::requiresApproval);
    case Ending::unavailable:
        return description(RegistrationError::unavailable);
    case Ending::unknown:
        return description(RegistrationError::unknown);
    case Ending::registryError:
        return QStringLiteral("registry error %1").arg(code);
    case Ending::success:
    case Ending::cancelled:
        break;
    }
    return {};
}

// Compares one caller's result with the ending its row expects. A failing check returns from this
// helper only: the failure is recorded, but the test that called it goes on to its next line.
void checkEnding(const ActionResult<void>& result, Ending ending, int code)
{
    if (ending == Ending::success) {
        QVERIFY2(result.hasValue(), qPrintable(result.error().displayText()));
        return;
    }
    QVERIFY(!result.hasValue());
    if (ending == Ending::cancelled) {
        QVERIFY(result.error().isCancellation());
        return;
    }
    QVERIFY(!result.error().isCancellation());
    QCOMPARE(result.error().displayText(), expectedText(ending, code));
    // The model shows a failed start-up registration by its description.
    QCOMPARE(result.error().localizedDescription(), expectedText(ending, code));
}

// Starts a task without waiting for it and returns a slot that stays empty until the task
// finishes. QCoro tasks run at once up to their first suspension, so a call that never waits has
// filled its slot on return, and one that waits has not. The tests use the empty slot to prove
// that a registration is still running.
template <typename T> std::shared_ptr<std::optional<T>> spawn(QCoro::Task<T> task)
{
    auto outcome = std::make_shared<std::optional<T>>();
    // The task and the slot are parameters, not captures, because parameters live in the
    // coroutine's frame, while captures would die with the lambda at the end of this statement.
    // The returned task is dropped; a QCoro coroutine runs on without it.
    [](QCoro::Task<T> running, std::shared_ptr<std::optional<T>> into) -> QCoro::Task<void> {
        into->emplace(co_await running);
    }(std::move(task), outcome);
    return outcome;
}

constexpr int jobNotFound = launchagents::jobNotFoundError;
constexpr int launchDenied = launchagents::launchDeniedByUserError;
using Status = RemindersAgentRegistrationStatus;

// The changes of a row are in the order the calls must come. Take status 1 with another build
// recorded: the identities differ, so unregister sets the status to 0, register sets it to 1 and
// the service present, and record stores this build. Recording comes last and only when the agent
// is running or waits for approval; a registration whose service does not appear leaves no record.
// Statuses 0 to 3 are published as notRegistered, enabled, requiresApproval and notFound, while 7
// and -1 are unknown.
const Scenario scenarios[] = {
    {.name = "enabled, this build recorded, service present: nothing changes",
     .status = 1,
     .present = true,
     .recorded = Recorded::thisBuild,
     .endings = {Ending::success},
     .changes = {},
     .recordedAfter = Recorded::thisBuild,
     .published = Status::enabled},
    {.name = "enabled with another build recorded: registered again and recorded",
     .status = 1,
     .present = true,
     .recorded = Recorded::anotherBuild,
     .endings = {Ending::success},
     .changes = {"unregister", "register", "record"},
     .recordedAfter = Recorded::thisBuild,
     .published = Status::enabled},
    {.name = "enabled with nothing recorded: registered again and recorded",
     .status = 1,
     .present = true,
     .endings = {Ending::success},
     .changes = {"unregister", "register", "record"},
     .recordedAfter = Recorded::thisBuild,
     .published = Status::enabled},
    {.name = "enabled but the service is missing: registered again",
     .status = 1,
     .present = false,
     .recorded = Recorded::thisBuild,
     .endings = {Ending::success},
     .changes = {"unregister", "register", "record"},
     .recordedAfter = Recorded::thisBuild,
     .published = Status::enabled},
    {.name = "enabled, presence cannot be looked up: unavailable",
     .status = 1,
     .recorded = Recorded::thisBuild,
     .presenceFails = true,
     .endings = {Ending::unavailable},
     .changes = {},
     .recordedAfter = Recorded::thisBuild,
     .published = Status::enabled},
    {.name = "not registered: registered and recorded",
     .status = 0,
     .endings = {Ending::success},
     .changes = {"register", "record"},
     .recordedAfter = Recorded::thisBuild,
     .published = Status::enabled},
    {.name = "registration record not found: registered and recorded",
     .status = 3,
     .recorded = Recorded::anotherBuild,
     .endings = {Ending::success},
     .changes = {"register", "record"},
     .recordedAfter = Recorded::thisBuild,
     .published = Status::enabled},
    {.name = "launch denied while approval is pending: recorded, approval makes it current",
     .status = 0,
     .registerError = launchDenied,
     .statusAfterFailedRegister = 2,
     .endings = {Ending::requiresApproval},
     .changes = {"register", "record"},
     .recordedAfter = Recorded::thisBuild,
     .published = Status::requiresApproval,
     .approvedLater = true},
    {.name = "launch denied with no approval pending: the registry's error",
     .status = 0,
     .registerError = launchDenied,
     .statusAfterFailedRegister = 0,
     .endings = {Ending::registryError},
     .registryErrorCode = launchDenied,
     .changes = {"register"},
     .published = Status::notRegistered},
    {.name = "registering fails otherwise: the registry's error",
     .status = 0,
     .registerError = launchagents::invalidPlistError,
     .statusAfterFailedRegister = 3,
     .endings = {Ending::registryError},
     .registryErrorCode = launchagents::invalidPlistError,
     .changes = {"register"},
     .published = Status::notFound},
    {.name = "registered, then the registry waits for approval: recorded",
     .status = 0,
     .statusAfterRegister = 2,
     .presentAfterRegister = false,
     .endings = {Ending::requiresApproval},
     .changes = {"register", "record"},
     .recordedAfter = Recorded::thisBuild,
     .published = Status::requiresApproval,
     .approvedLater = true},
    {.name = "registered, but the service does not appear: unavailable",
     .status = 0,
     .presentAfterRegister = false,
     .endings = {Ending::unavailable},
     .changes = {"register"},
     .published = Status::enabled},
    {.name = "registered, then the record is not found: unavailable",
     .status = 0,
     .statusAfterRegister = 3,
     .endings = {Ending::unavailable},
     .changes = {"register"},
     .published = Status::notFound},
    {.name = "requires approval at the start: nothing is done or recorded",
     .status = 2,
     .recorded = Recorded::anotherBuild,
     .endings = {Ending::requiresApproval},
     .changes = {},
     .recordedAfter = Recorded::anotherBuild,
     .published = Status::requiresApproval},
    {.name = "a status the registry does not define: unknown",
     .status = 7,
     .present = true,
     .recorded = Recorded::thisBuild,
     .endings = {Ending::unknown},
     .changes = {},
     .recordedAfter = Recorded::thisBuild,
     .published = Status::unknown},
    {.name = "a negative status: unknown",
     .status = -1,
     .endings = {Ending::unknown},
     .changes = {},
     .published = Status::unknown},
    {.name = "unregister finds no job and the service is gone: registered again",
     .status = 1,
     .present = true,
     .recorded = Recorded::anotherBuild,
     .unregisterError = jobNotFound,
     .presentAfterFailedUnregister = false,
     .endings = {Ending::success},
     .changes = {"unregister", "register", "record"},
     .recordedAfter = Recorded::thisBuild,
     .published = Status::enabled},
    {.name = "unregister finds no job while the service is still present: its error",
     .status = 1,
     .present = true,
     .recorded = Recorded::anotherBuild,
     .unregisterError = jobNotFound,
     .presentAfterFailedUnregister = true,
     .endings = {Ending::registryError},
     .registryErrorCode = jobNotFound,
     .changes = {"unregister"},
     .recordedAfter = Recorded::anotherBuild,
     .published = Status::enabled},
    {.name = "unregister fails otherwise: its error",
     .status = 1,
     .present = true,
     .recorded = Recorded::anotherBuild,
     .unregisterError = launchagents::internalFailureError,
     .endings = {Ending::registryError},
     .registryErrorCode = launchagents::internalFailureError,
     .changes = {"unregister"},
     .recordedAfter = Recorded::anotherBuild,
     .published = Status::enabled},
    {.name = "two callers during one registration share its success",
     .status = 1,
     .present = true,
     .recorded = Recorded::anotherBuild,
     .callers = 2,
     .endings = {Ending::success, Ending::success},
     .changes = {"unregister", "register", "record"},
     .recordedAfter = Recorded::thisBuild,
     .published = Status::enabled},
    {.name = "two callers during one registration share its failure",
     .status = 1,
     .present = true,
     .recorded = Recorded::anotherBuild,
     .unregisterError = launchagents::internalFailureError,
     .callers = 2,
     .endings = {Ending::registryError, Ending::registryError},
     .registryErrorCode = launchagents::internalFailureError,
     .changes = {"unregister"},
     .recordedAfter = Recorded::anotherBuild,
     .published = Status::enabled},
    {.name = "a caller cancelled before calling: nothing happens",
     .status = 0,
     .cancel = Cancel::beforeCalling,
     .endings = {Ending::cancelled},
     .changes = {},
     .published = Status::notRegistered},
    {.name = "a caller cancelled during a registration: it still finishes",
     .status = 1,
     .present = true,
     .recorded = Recorded::anotherBuild,
     .cancel = Cancel::whileRunning,
     .endings = {Ending::cancelled},
     .changes = {"unregister", "register", "record"},
     .recordedAfter = Recorded::thisBuild,
     .published = Status::enabled},
    {.name = "a caller cancelled during a failing registration: told the failure",
     .status = 1,
     .present = true,
     .recorded = Recorded::anotherBuild,
     .unregisterError = launchagents::internalFailureError,
     .cancel = Cancel::whileRunning,
     .endings = {Ending::registryError},
     .registryErrorCode = launchagents::internalFailureError,
     .changes = {"unregister"},
     .recordedAfter = Recorded::anotherBuild,
     .published = Status::enabled},
    {.name = "of two callers only the cancelled one is told so",
     .status = 1,
     .present = true,
     .recorded = Recorded::anotherBuild,
     .callers = 2,
     .cancel = Cancel::whileRunning,
     .endings = {Ending::cancelled, Ending::success},
     .changes = {"unregister", "register", "record"},
     .recordedAfter = Recorded::thisBuild,
     .published = Status::enabled},
};

// A bundle with the agent's definition and a program it names.
struct BundleLayout
{
    // Also the data tag from which bundleDefinitions makes the bundle's directory name. Each row
    // needs its own, or it could find the definition file that another row left behind.
    const char* name;
    std::optional<std::string> plist; // none: no definition file
    // None is handed on as it is and replaces the compiled version that Options would use by
    // default.
    std::optional<std::string> bundleVersion = "7";
    // The label the backend must accept, or none when it must refuse the definition; presence is
    // then expected to be unavailable.
    std::optional<std::string> serviceName;
};

// Builds a definition in which only the label element varies. Both service names are listed under
// MachServices whatever the label is, so a test can tell a lookup by registered label from one by
// listed name.
std::string definition(const std::string& labelElement)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" +
           labelElement +
           "<key>BundleProgram</key><string>Contents/MacOS/agent</string>"
           "<key>MachServices</key><dict><key>app.quorvel.reminders-agent.development</key>"
           "<true/><key>app.quorvel.reminders-agent</key><true/></dict></dict></plist>\n";
}

std::string labelled(const std::string& label)
{
    return definition("<key>Label</key><string>" + label + "</string>");
}

// Written out again because the backend's own constants are local to its source file. A name
// changed there has to be changed here too.
const std::string development = "app.quorvel.reminders-agent.development";
const std::string official = "app.quorvel.reminders-agent";

// The values are, in order, the name, the definition, the version and the expected service name.
// Several rows come close to being valid, such as the right label with one blank added or the
// right name inside an array, so a looser comparison or a dropped type check fails a row of its
// own. The last row has a label but no version: the service name is still found, while the build
// identity must be absent.
const BundleLayout bundleLayouts[] = {
    {"development label", labelled(development), "7", development},
    {"official label", labelled(official), "7", official},
    {"another label", labelled("app.quorvel.other-agent"), "7", std::nullopt},
    {"label with a trailing blank", labelled(development + " "), "7", std::nullopt},
    {"label that is not text", definition("<key>Label</key><integer>1</integer>"), "7",
     std::nullopt},
    {"no label", definition(""), "7", std::nullopt},
    {"not a property list", std::string("Label=app.quorvel.reminders-agent"), "7", std::nullopt},
    {"a property list that is not a dictionary",
     std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>"
                 "app.quorvel.reminders-agent</string></array></plist>"),
     "7", std::nullopt},
    {"no definition file", std::nullopt, "7", std::nullopt},
    {"no bundle version", labelled(development), std::nullopt, development},
};

// Makes the parent directories first, because a stream creates the file but not the path to it.
// The stream is a temporary that closes at the end of its statement, so the text is written out
// when this returns.
void writeFile(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Puts a program where the definition's BundleProgram points and marks it executable, which a
// newly written file is not. Without a definition the LaunchAgents directory is not made either.
void makeBundle(const fs::path& bundle, const std::optional<std::string>& plist)
{
    fs::create_directories(bundle / "Contents" / "MacOS");
    writeFile(bundle / "Contents" / "MacOS" / "agent", "#!/bin/sh\nexit 0\n");
    ::chmod((bundle / "Contents" / "MacOS" / "agent").c_str(), 0755);
    if (plist) {
        writeFile(bundle / "Contents" / "Library" / "LaunchAgents" /
                      std::string(SystemEventKitAgentRegistration::plistName),
                  *plist);
    }
}

} // namespace

// Rows are passed to QTest as pointers, which stay valid because the tables live as long as the
// program. The macro specializes a Qt template, so it has to stand outside the namespaces and
// before the first addColumn that uses the type.
Q_DECLARE_METATYPE(const Scenario*)
Q_DECLARE_METATYPE(const BundleLayout*)

class AgentRegistrationTest final : public QObject
{
    Q_OBJECT

private:
    // Bundles and registries are made below this directory, which is removed with its contents
    // when the test object is destroyed.
    QTemporaryDir m_root;
    // Kept beside the environment variable so that a test can open the same registry itself or
    // look at its record files.
    fs::path m_registry;

    fs::path root() const { return fs::path(m_root.path().toStdString()); }

    // A fresh registry for each test: the backends and the presence function read it from the
    // environment, as the app does.
    void useRegistry(const fs::path& directory)
    {
        m_registry = directory;
        qputenv("QUORVEL_LAUNCH_AGENTS_DIR", QByteArray::fromStdString(directory.string()));
    }

private slots:
    void initTestCase() { QVERIFY(m_root.isValid()); }

    void init()
    {
        // Static, so the count runs on through all functions and rows: the first gets registry-1,
        // the next registry-2, and none sees records left by an earlier one. The directory is only
        // named here, not created.
        static int counter = 0;
        useRegistry(root() / ("registry-" + std::to_string(++counter)));
    }

    void cleanupTestCase() { qunsetenv("QUORVEL_LAUNCH_AGENTS_DIR"); }

    // MARK: The decision tree, through the model

    void registrationScenarios_data()
    {
        QTest::addColumn<const Scenario*>("scenario");
        // Taken by reference because the row stores the address. A copied loop variable would
        // leave it pointing at an object that is gone.
        for (const auto& scenario : scenarios) {
            QTest::newRow(scenario.name) << &scenario;
        }
    }

    void registrationScenarios()
    {
        QFETCH(const Scenario*, scenario);
        const Scenario& row = *scenario;
        // The endings are indexed by caller below, so a row with too few of them would be read
        // past its end.
        QCOMPARE(row.endings.size(), std::size_t(row.callers));

        auto backend = std::make_unique<ScriptedAgentRegistration>();
        // Taken before the backend moves into the service, so that the test can still read the
        // journal and later change the status.
        ScriptedAgentRegistration& registry = *backend;
        registry.statusNumber = row.status;
        registry.present = row.present;
        registry.presenceFails = row.presenceFails;
        registry.recordedBuild = recordedText(row.recorded);
        registry.registerErrorCode = row.registerError;
        registry.statusAfterRegister = row.statusAfterRegister;
        registry.presentAfterRegister = row.presentAfterRegister;
        registry.statusAfterFailedRegister = row.statusAfterFailedRegister;
        registry.unregisterErrorCode = row.unregisterError;
        registry.presentAfterFailedUnregister = row.presentAfterFailedUnregister;

        AppModel model(
            AppModel::Options{std::make_unique<ScriptedCoreClient>(),
                              std::make_unique<RemindersAgentService>(std::move(backend)),
                              std::make_shared<RecordingPlatformServices>(),
                              std::make_shared<VirtualClock>(),
                              {}});
        CancellationSource cancellation;
        // The first call then starts with a token that is already cancelled, and the row expects
        // an empty journal, so it must end before it asks the registry for a change.
        if (row.cancel == Cancel::beforeCalling) {
            cancellation.cancel();
        }
        std::vector<std::shared_ptr<std::optional<ActionResult<void>>>> outcomes;
        // Each caller runs up to its first wait before the next one starts. When the agent is
        // enabled but out of date, the first stops inside unregisterService, so the second arrives
        // in the middle of that registration. Only the first holds the token of this cancellation
        // source.
        for (int caller = 0; caller < row.callers; ++caller) {
            outcomes.push_back(spawn(model.ensureRemindersAgentRegistered(
                caller == 0 ? cancellation.token() : CancellationToken())));
        }
        if (row.cancel == Cancel::whileRunning) {
            // Proves that the cancellation arrives in the middle. The event loop has not run yet,
            // so the queued resumption is still pending; if the outcome were already there, the
            // row would not test a running registration.
            QVERIFY(!outcomes.front()->has_value());
            cancellation.cancel();
        }
        settle();

        for (std::size_t caller = 0; caller < outcomes.size(); ++caller) {
            QVERIFY2(outcomes[caller]->has_value(), "the caller never finished");
            checkEnding(**outcomes[caller], row.endings[caller], row.registryErrorCode);
        }
        // The whole journal is compared in order, so an extra, missing or swapped call fails. With
        // two callers it must show one registration, not two.
        QCOMPARE(registry.journal, row.changes);
        QCOMPARE(registry.recordedBuild, recordedText(row.recordedAfter));
        QCOMPARE(model.remindersAgentRegistrationStatus(), row.published);

        // Plays the owner's approval by changing the registry without telling the service. The
        // build was recorded while approval was pending, so status 1, a present service and a
        // matching record leave nothing to do, and the journal must not grow. Without that record
        // the call would unregister and register again, as the row with nothing recorded does.
        if (row.approvedLater) {
            registry.statusNumber = 1;
            registry.present = true;
            auto later = spawn(model.ensureRemindersAgentRegistered());
            settle();
            QVERIFY(later->has_value());
            checkEnding(**later, Ending::success, 0);
            QCOMPARE(registry.journal, row.changes);
            QCOMPARE(model.remindersAgentRegistrationStatus(), Status::enabled);
        }
    }

    // A failed registration must not be kept as the answer for later calls. The journal shows both
    // attempts: one unregister from the call that failed, then unregister, register and record
    // from the one that succeeded.
    void aFinishedRegistrationIsNotSharedWithLaterCallers()
    {
        auto backend = std::make_unique<ScriptedAgentRegistration>();
        ScriptedAgentRegistration& registry = *backend;
        registry.statusNumber = 1;
        registry.present = true;
        registry.unregisterErrorCode = launchagents::internalFailureError;
        RemindersAgentService service(std::move(backend));

        auto first = spawn(service.ensureRegistered({}));
        settle();
        QVERIFY(first->has_value() && !(*first)->hasValue());

        // The failed unregister left the status at 1 with nothing recorded, so the second call
        // takes the same path and this time gets through.
        registry.unregisterErrorCode.reset();
        auto second = spawn(service.ensureRegistered({}));
        settle();
        QVERIFY(second->has_value());
        checkEnding(**second, Ending::success, 0);
        QCOMPARE(registry.journal,
                 (std::vector<std::string>{"unregister", "unregister", "register", "record"}));
    }

    // Destroys the service while its registration waits in unregisterService. The caller must
    // still be told of success, so the running coroutine has to keep what it uses, the backend
    // included, alive without the service.
    void aRegistrationOutlivesItsService()
    {
        auto backend = std::make_unique<ScriptedAgentRegistration>();
        // Used only to set up the status. The backend may be gone once the registration ends, so
        // the journal is not read afterwards.
        ScriptedAgentRegistration* registry = backend.get();
        registry->statusNumber = 1;
        auto service = std::make_unique<RemindersAgentService>(std::move(backend));
        auto outcome = spawn(service->ensureRegistered({}));
        // Shows that the registration is still waiting; had it finished already, the reset below
        // would prove nothing.
        QVERIFY(!outcome->has_value());
        service.reset();
        settle();
        QVERIFY(outcome->has_value());
        checkEnding(**outcome, Ending::success, 0);
    }

    // MARK: The system backend

    void bundleDefinitions_data()
    {
        QTest::addColumn<const BundleLayout*>("layout");
        for (const auto& layout : bundleLayouts) {
            QTest::newRow(layout.name) << &layout;
        }
    }

    void bundleDefinitions()
    {
        QFETCH(const BundleLayout*, layout);
        const fs::path bundle =
            root() / (std::string("Quorvel-") + QTest::currentDataTag() + ".app");
        makeBundle(bundle, layout->plist);
        UserDefaults defaults;
        SystemEventKitAgentRegistration registration({bundle, layout->bundleVersion}, defaults);

        QCOMPARE(registration.serviceName(), layout->serviceName);
        std::optional<std::string> identity;
        if (layout->serviceName && layout->bundleVersion) {
            identity = *layout->serviceName + "|" + *layout->bundleVersion + "|" + bundle.string();
        }
        QCOMPARE(registration.currentBuild(), identity);

        // Nothing has been registered in this row's registry, so an accepted label must give a
        // plain "no". A refused definition must give an error instead, because there is no name to
        // look up.
        auto present = registration.serviceIsPresent();
        if (layout->serviceName) {
            QVERIFY(present.hasValue());
            QCOMPARE(*present, false);
        } else {
            QVERIFY(!present.hasValue());
            QVERIFY(std::get<RegistrationError>(present.error()) == RegistrationError::unavailable);
        }

        // One pair of checks covers both cases. With an identity the defaults must hold exactly
        // that text and the build counts as registered. Without one nothing may be stored, and the
        // two missing values must not pass for a match.
        registration.recordCurrentBuild();
        QCOMPARE(defaults.string(SystemEventKitAgentRegistration::registrationKey), identity);
        QCOMPARE(registration.isCurrentBuildRegistered(), identity.has_value());
    }

    void theBuildIdentityNamesVersionAndPlace()
    {
        const fs::path bundle = root() / "Identity.app";
        makeBundle(bundle, labelled(development));
        UserDefaults defaults;
        // The path is given as Identity.app/Contents/.. and must come out as Identity.app.
        // Normalizing it leaves "Identity.app/" with a slash at the end, which currentBuild then
        // cuts off.
        SystemEventKitAgentRegistration registration({bundle / "Contents" / "..", "7"}, defaults);
        QCOMPARE(registration.currentBuild(), development + "|7|" + bundle.string());
        registration.recordCurrentBuild();

        // The same bundle and defaults with version 8 against a record that says 7, as after an
        // update.
        SystemEventKitAgentRegistration updated({bundle, "8"}, defaults);
        QVERIFY(!updated.isCurrentBuildRegistered());
        const fs::path moved = root() / "Moved.app";
        // The moved bundle gets a definition of its own. Without it there would be no identity at
        // all, and the check below would pass for that reason and not because the path differs.
        makeBundle(moved, labelled(development));
        SystemEventKitAgentRegistration elsewhere({moved, "7"}, defaults);
        QVERIFY(!elsewhere.isCurrentBuildRegistered());
        // The record still names the first build: asking from the other two has not changed it.
        QVERIFY(registration.isCurrentBuildRegistered());
    }

    void theSystemBackendFollowsTheRegistry()
    {
        const fs::path bundle = root() / "Registry.app";
        makeBundle(bundle, labelled(development));
        UserDefaults defaults;
        SystemEventKitAgentRegistration registration({bundle, "7"}, defaults);

        QCOMPARE(registration.status(), std::int64_t(0));
        QVERIFY(registration.registerService().hasValue());
        QCOMPARE(registration.status(), std::int64_t(1));
        QCOMPARE(*registration.serviceIsPresent(), true);

        // Waits in an event loop until the task is finished, so the status read next is the one
        // after the removal.
        auto unregistered = QCoro::waitFor(registration.unregisterService());
        QVERIFY(unregistered.hasValue());
        QCOMPARE(registration.status(), std::int64_t(0));
        QCOMPARE(*registration.serviceIsPresent(), false);

        // Nothing is left to remove, so this must fail with the registry's own error. The decision
        // tree needs that exact code, because it goes on after jobNotFoundError once the service
        // is gone and stops at other errors.
        auto again = QCoro::waitFor(registration.unregisterService());
        QVERIFY(!again.hasValue());
        const auto& error = std::get<launchagents::ServiceError>(again.error());
        QCOMPARE(error.domain, std::string(launchagents::serviceManagementErrorDomain));
        QCOMPARE(error.code, launchagents::jobNotFoundError);

        // A registry that waits for the owner: the registration is kept but not launched.
        const launchagents::LaunchAgentRegistry registry(m_registry);
        // This registry and the one inside the backend are separate objects on the same directory,
        // so the setting reaches the backend through the files.
        QVERIFY(registry.setRequiresOwnerApproval(true));
        auto denied = registration.registerService();
        QVERIFY(!denied.hasValue());
        QCOMPARE(std::get<launchagents::ServiceError>(denied.error()).code,
                 launchagents::launchDeniedByUserError);
        // A refused launch still leaves a record, which is why the status is 2 and not 0. The
        // service stays absent until the owner approves.
        QCOMPARE(registration.status(), std::int64_t(2));
        QCOMPARE(*registration.serviceIsPresent(), false);
    }

    // Follows the approval path over the system backend: refused, recorded, approved, and then
    // found current without another registration.
    void theOwnersApprovalCompletesARegistration()
    {
        const fs::path bundle = root() / "Approval.app";
        makeBundle(bundle, labelled(development));
        const launchagents::LaunchAgentRegistry registry(m_registry);
        QVERIFY(registry.setRequiresOwnerApproval(true));
        UserDefaults defaults;
        RemindersAgentService service(std::make_unique<SystemEventKitAgentRegistration>(
            SystemEventKitAgentRegistration::Options{bundle, "7"}, defaults));

        auto waiting = QCoro::waitFor(service.ensureRegistered({}));
        QVERIFY(!waiting.hasValue());
        QCOMPARE(waiting.error().displayText(),
                 QStringLiteral("Enable Quorvel's Calendar and Reminders background service by "
                                "setting OwnerApproved to true in its record in %1, then try "
                                "again.")
                     .arg(QString::fromStdString(m_registry.string())));
        QCOMPARE(service.status(), std::int64_t(2));
        const std::string identity = development + "|7|" + bundle.string();
        // The build is recorded although the call failed. This is what lets the approved agent
        // pass as current further down.
        QCOMPARE(defaults.string(SystemEventKitAgentRegistration::registrationKey), identity);

        // Until the owner acts, asking again changes nothing.
        auto stillWaiting = QCoro::waitFor(service.ensureRegistered({}));
        QVERIFY(!stillWaiting.hasValue());

        QVERIFY(registry.setOwnerApproved(development, true));
        const auto record = m_registry / (development + ".plist");
        // Taken after the approval, so that only the last call could still change it. An equal
        // time afterwards shows that the call left the record file alone.
        const auto before = fs::last_write_time(record);
        auto approved = QCoro::waitFor(service.ensureRegistered({}));
        QVERIFY2(approved.hasValue(), qPrintable(approved.error().displayText()));
        QCOMPARE(service.status(), std::int64_t(1));
        QCOMPARE(fs::last_write_time(record), before);
    }

    // MARK: Presence

    void presence_data()
    {
        QTest::addColumn<QByteArray>("name");
        // A flag of its own, because constData() of a null QByteArray points at an empty string
        // and not at null, so the array cannot carry a null name.
        QTest::addColumn<bool>("nullName");
        QTest::addColumn<bool>("brokenRegistry");
        // 1 is present, 0 is absent and -1 is no answer; serviceIsPresent turns them into true,
        // false and unavailable.
        QTest::addColumn<int>("expected");
        // The longest name that still gets an answer: 127 bytes are looked up and found absent,
        // and one more gives -1.
        const QByteArray longest(127, 'a');
        QTest::newRow("registered and approved")
            << QByteArray(development.c_str()) << false << false << 1;
        // The definition lists this name under MachServices, but the agent is registered by its
        // label, so the lookup must not find it.
        QTest::newRow("another name of the same definition")
            << QByteArray(official.c_str()) << false << false << 0;
        QTest::newRow("never registered")
            << QByteArray("app.quorvel.nothing") << false << false << 0;
        QTest::newRow("127 bytes") << longest << false << false << 0;
        QTest::newRow("128 bytes") << longest + "a" << false << false << -1;
        QTest::newRow("null") << QByteArray() << true << false << -1;
        QTest::newRow("empty") << QByteArray("") << false << false << 0;
        // A name with separators in it gets the same answer as one never registered, 0 and not -1.
        QTest::newRow("a path") << QByteArray("../registry-1/x") << false << false << 0;
        QTest::newRow("unreadable registry")
            << QByteArray(development.c_str()) << false << true << -1;
    }

    void presence()
    {
        QFETCH(QByteArray, name);
        QFETCH(bool, nullName);
        QFETCH(bool, brokenRegistry);
        QFETCH(int, expected);

        const fs::path bundle = root() / "Presence.app";
        makeBundle(bundle, labelled(development));
        const launchagents::LaunchAgentRegistry registry(m_registry);
        // Each row registers the development label first, so a 0 for another name cannot come from
        // an empty registry.
        QVERIFY(launchagents::LaunchAgentService(
                    bundle, std::string(SystemEventKitAgentRegistration::plistName), registry)
                    .registerService());
        // Points the variable at a plain file after the registration has worked, so that the
        // lookup meets a registry it cannot read. The expected -1 keeps this apart from a service
        // that is absent.
        if (brokenRegistry) {
            const fs::path file = root() / "not-a-directory";
            writeFile(file, "x");
            useRegistry(file);
        }
        QCOMPARE(quorvel_eventkit_service_presence(nullName ? nullptr : name.constData()),
                 expected);
    }

    void presenceNeedsTheOwnersApproval()
    {
        const fs::path bundle = root() / "Unapproved.app";
        makeBundle(bundle, labelled(development));
        const launchagents::LaunchAgentRegistry registry(m_registry);
        // Has to come before the registration, which is then kept but not launched. The refusal it
        // reports is expected here, so its result is dropped.
        QVERIFY(registry.setRequiresOwnerApproval(true));
        (void)launchagents::LaunchAgentService(
            bundle, std::string(SystemEventKitAgentRegistration::plistName), registry)
            .registerService();
        QCOMPARE(quorvel_eventkit_service_presence(development.c_str()), 0);
        QVERIFY(registry.setOwnerApproved(development, true));
        QCOMPARE(quorvel_eventkit_service_presence(development.c_str()), 1);
    }
};

// Creates a QCoreApplication without a GUI. The application object is needed because
// ScriptedAgentRegistration queues its resumptions on QCoreApplication::instance(). The moc output
// is included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(AgentRegistrationTest)
#include "test_agent_registration.moc"
