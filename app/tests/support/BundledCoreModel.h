#pragma once

// The real app model over the broker and the development core of the test bundle this program
// runs from (see quorvel_core_test_bundle), on a socket directory and a data home of its own, for
// the app's end-to-end suites. Link broker/tests/support/ClientProcess.cpp and quorvel_broker_lib
// beside it.
//
// Threads: main thread only. Sets QUORVEL_IPC_DIR for the whole process while it lives.

#include <QCoro/QCoroTask>
#include <QSize>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>

#include "app/ui/PageContext.h"

namespace quorvel::app {
class AppModel;
class RemindersAgentManaging;
namespace platform {
class SystemClock;
class UserDefaults;
} // namespace platform
namespace platform::testing {
class RecordingPlatformServices;
} // namespace platform::testing
} // namespace quorvel::app

namespace quorvel::app::testing {

class BundledCoreModel final
{
public:
    // Makes the model's agent service from the bundle and the platform's user defaults.
    using AgentServiceMaker = std::function<std::unique_ptr<RemindersAgentManaging>(
        const std::filesystem::path& bundle, platform::UserDefaults& defaults)>;

    // `name` tells this suite's folders apart ("/tmp/quorvel-<name>-ipc-…"). Without
    // `agentService` the model has a fake agent service that registers nothing. Does not
    // connect: refresh the model to start the broker and the core.
    explicit BundledCoreModel(const char* name, const AgentServiceMaker& agentService = {});
    // Ends the model, then stops the bundle's broker (its core ends with it) and removes both
    // folders.
    ~BundledCoreModel();
    BundledCoreModel(const BundledCoreModel&) = delete;
    BundledCoreModel& operator=(const BundledCoreModel&) = delete;

    // Why the session could not be set up; empty when it is ready.
    const QString& problem() const { return m_problem; }

    AppModel& model() { return *m_model; }
    const std::shared_ptr<platform::testing::RecordingPlatformServices>& platform() const
    {
        return m_platform;
    }
    // The clock the model runs on.
    const std::shared_ptr<platform::SystemClock>& clock() const { return m_clock; }
    const std::filesystem::path& home() const { return m_home; }
    // Writes an empty configuration into the data home unless it has one. A suite that seeds
    // operational files before the core starts calls it: history beside no configuration reads
    // as a data home that lost its configuration, which the core refuses to reset.
    void seedConfiguration() const;
    // The test bundle this program runs from.
    const std::filesystem::path& bundle() const { return m_bundle; }
    // A page's context on this model: no navigation, the recording platform services and no
    // clock (a suite whose page counts down adds clock()).
    ui::PageContext pageContext() const;

private:
    QString m_problem;
    std::filesystem::path m_bundle;
    std::filesystem::path m_broker;
    std::filesystem::path m_sockets;
    std::filesystem::path m_home;
    std::shared_ptr<platform::testing::RecordingPlatformServices> m_platform;
    std::shared_ptr<platform::SystemClock> m_clock;
    std::unique_ptr<AppModel> m_model;
};

// Runs the event loop until `task` has finished, for at most a minute: the broker and the core
// answer in real time. False when it had not finished by then.
bool finishesInRealTime(QCoro::Task<void> task);

// Shows `page` alone in `window`, resized to `size`, as a suite's screen.
template <typename Page> Page* showAlone(QWidget& window, Page* page, QSize size)
{
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(page);
    window.resize(size);
    window.show();
    return page;
}

} // namespace quorvel::app::testing
