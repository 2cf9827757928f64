#include "eventkit_agent/service/RemindersAgentProgram.h"

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include "eventkit_agent/operations/StoreEventKitExecutor.h"
#include "eventkit_agent/operations/UnavailableEventKitExecutor.h"
#include "eventkit_agent/service/RemindersAgentIdleController.h"
#include "eventkit_agent/service/RemindersAgentListenerDelegate.h"
#include "eventkit_agent/service/RemindersAgentRestartController.h"
#include "platform/ipc/Listener.h"
#include "platform/ipc/Runtime.h"

namespace quorvel::eventkit {

namespace {

// The process ends without running destructors: other threads are still serving, and nothing
// the agent holds needs to be saved.
[[noreturn]] void endProcess(int status)
{
    ::_exit(status);
}

// Whatever failed is not described: the agent never serves with a partial trust configuration,
// and it tells nobody why.
[[noreturn]] void failClosed()
{
    std::string_view text = remindersAgentFailedClosedText;
    while (!text.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written <= 0) {
            break;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    endProcess(1);
}

// The executor over the user's store; without a usable store every operation is refused as
// unavailable rather than the agent not starting (the client then hears why).
std::shared_ptr<AppleEventKitExecuting> defaultExecutor()
{
    if (auto executor = StoreEventKitExecutor::open({})) {
        return std::move(*executor);
    }
    return std::make_shared<UnavailableEventKitExecutor>();
}

} // namespace

void runRemindersAgent(const BridgeResult<RemindersAgentTrustProfile>& profile,
                       RemindersAgentSettings settings)
{
    if (!profile) {
        failClosed();
    }
    std::shared_ptr<AppleEventKitExecuting> executor =
        settings.makeExecutor ? settings.makeExecutor() : defaultExecutor();

    // Timers and the operations' tasks; store work runs on the executor's own thread.
    static boost::asio::io_context tasks;
    static auto work = boost::asio::make_work_guard(tasks);
    for (std::size_t i = 0; i < std::max<std::size_t>(1, settings.taskThreads); ++i) {
        std::thread([] { tasks.run(); }).detach();
    }

    auto lifecycle = RemindersAgentIdleController::create(
        tasks.get_executor(), settings.idleTimeout, [] { endProcess(0); });
    auto restart = RemindersAgentRestartController::create(
        tasks.get_executor(),
        {.restartDelay = settings.restartDelay, .drainLimit = settings.restartDrainLimit},
        [lifecycle] { lifecycle->closeAdmission(); }, [] { endProcess(1); });

    auto delegate =
        RemindersAgentListenerDelegate::create({.executor = executor,
                                                .profile = *profile,
                                                .lifecycle = lifecycle,
                                                .requestCoordinator = nullptr,
                                                .restartController = restart,
                                                .tasks = tasks.get_executor(),
                                                .requestTimeout = settings.requestTimeout});
    if (!delegate) {
        failClosed();
    }

    static ipc::Runtime runtime(ipc::Runtime::Options{.threads = 4});
    ipc::ListenerOptions options;
    options.runtime = &runtime;
    // The core opens a connection for each request it makes of the agent, up to the addon's 128
    // at once: its share is that, with room for a request that is ending as the next starts.
    options.maximumClientsPerProcess = 160;
    auto listener = ipc::Listener::machService(profile->serviceName(), options);
    if (!listener) {
        failClosed();
    }
    std::weak_ptr<ipc::Listener> weakListener = *listener;
    lifecycle->setAdmissionCloser([weakListener] {
        if (auto alive = weakListener.lock()) {
            alive->invalidate();
        }
    });
    (*listener)->setDelegate(*delegate);
    (*listener)->resume();

    // Everything else happens on the IPC runtime's threads, the task threads and the executor's.
    for (;;) {
        ::pause();
    }
}

} // namespace quorvel::eventkit
