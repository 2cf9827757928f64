/*
 * Sets up a session against the broker inside the test bundle: it finds the bundle from the
 * running executable, makes two temporary folders and builds an app model on them. The constructor
 * stops at the first failure, leaving the reason in m_problem and no model. The destructor takes
 * the session down in a fixed order: model, broker, folders.
 */
#include "app/tests/support/BundledCoreModel.h"

#include "app/model/AppModel.h"
#include "app/model/QuorvelCoreClientAdapter.h"
#include "app/model/tests/support/FakeRemindersAgentService.h"
#include "app/platform/SystemClock.h"
#include "app/platform/tests/support/RecordingPlatformServices.h"
#include "app/tests/support/SettledModel.h"
#include "broker/CoreProcess.h"
#include "broker/tests/support/ClientProcess.h"
#include "app/model/tests/support/PatientBrokerTransport.h"

#include <QTest>

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include <unistd.h>

namespace quorvel::app::testing {
namespace {

std::filesystem::path makeSessionDirectory(const std::string& prefix)
{
    // mkdtemp replaces the six X's in this buffer and returns a pointer into it, so the path is
    // copied out before the buffer goes. An empty path means failure.
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    const char* made = ::mkdtemp(pattern.data());
    return made ? std::filesystem::path(made) : std::filesystem::path();
}

} // namespace

BundledCoreModel::BundledCoreModel(const char* name, const AgentServiceMaker& agentService)
{
    std::error_code error;
    const auto bundle =
        broker::containingAppBundle(std::filesystem::read_symlink("/proc/self/exe", error));
    if (!bundle) {
        // m_model stays null on this return and the next, so a suite checks problem() before it
        // calls model(), which dereferences it.
        m_problem = QStringLiteral("run this suite from inside its test bundle");
        return;
    }
    m_bundle = *bundle;
    m_broker = *bundle / "Contents/XPCServices/app.quorvel.core-broker.xpc/Contents/MacOS/"
                         "app.quorvel.core-broker";
    const std::string prefix = std::string("quorvel-") + name;
    m_sockets = makeSessionDirectory(prefix + "-ipc");
    m_home = makeSessionDirectory(prefix + "-home");
    if (m_sockets.empty() || m_home.empty()) {
        m_problem = QStringLiteral("could not make the session's folders");
        return;
    }
    ::setenv("QUORVEL_IPC_DIR", m_sockets.c_str(), 1);

    AppModel::Options options;
    options.client = std::make_unique<QuorvelCoreClientAdapter>(QuorvelCoreClientAdapter::Options{
        testing::patientBrokerTransport(), m_home.string(), "test"});
    m_platform = std::make_shared<platform::testing::RecordingPlatformServices>();
    if (agentService) {
        options.remindersAgentService = agentService(m_bundle, m_platform->userDefaults());
    } else {
        options.remindersAgentService = std::make_unique<FakeRemindersAgentService>();
    }
    options.platform = m_platform;
    m_clock = std::make_shared<platform::SystemClock>();
    options.clock = m_clock;
    m_model = std::make_unique<AppModel>(std::move(options));
}

void BundledCoreModel::seedConfiguration() const
{
    const auto file = m_home / "config.json";
    // Opening the stream would truncate an existing configuration, hence the check first.
    if (!std::filesystem::exists(file)) {
        std::ofstream(file) << R"({"format": 1})";
    }
}

BundledCoreModel::~BundledCoreModel()
{
    // Null after a failed set-up. Otherwise reads finish here, before the broker is killed.
    if (m_model) {
        settle(*m_model);
    }
    m_model.reset();
    // Lets the client's last messages leave before the broker goes.
    QTest::qWait(50);
    if (!m_broker.empty()) {
        broker::testing::killProcessesRunning(m_broker);
    }
    // The error_code overload reports a failed removal here instead of throwing from the
    // destructor.
    std::error_code error;
    if (!m_sockets.empty()) {
        std::filesystem::remove_all(m_sockets, error);
    }
    if (!m_home.empty()) {
        std::filesystem::remove_all(m_home, error);
    }
}

ui::PageContext BundledCoreModel::pageContext() const
{
    ui::PageContext context;
    context.model = m_model.get();
    context.navigate = [](ui::AppDestination) {};
    context.platform = m_platform;
    return context;
}

bool finishesInRealTime(QCoro::Task<void> task)
{
    // Shared with the coroutine, so the flag outlives this call if the wait times out while the
    // task still runs. The lambda captures nothing: its parameters live in the coroutine's frame,
    // whereas captures would go with the temporary lambda.
    auto done = std::make_shared<bool>(false);
    [](QCoro::Task<void> running, std::shared_ptr<bool> into) -> QCoro::Task<void> {
        co_await running;
        *into = true;
    }(std::move(task), done);
    return QTest::qWaitFor([&] { return *done; }, 60000);
}

} // namespace quorvel::app::testing
