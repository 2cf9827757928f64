// app.quorvel.core-broker: the service that admits Quorvel's signed clients, runs one core per
// data home and relays JSON lines between them. See docs/ARCHITECTURE.md.

#include "broker/BrokerListenerDelegate.h"
#include "broker/BrokerManager.h"
#include "broker/ClientCodeRequirement.h"
#include "broker/TrustProfile.h"

#include "foundation/Allocator.h"
#include "platform/ipc/Listener.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <csignal>
#include <unistd.h>

namespace {

// A setting for tests and for people who want the broker to stay longer; anything but a plain
// number of milliseconds keeps the default.
std::chrono::milliseconds idleExitPeriod(const char* setting)
{
    constexpr std::chrono::milliseconds defaultPeriod{60'000};
    if (setting == nullptr || *setting == '\0') {
        return defaultPeriod;
    }
    std::uint64_t value = 0;
    const std::string_view text(setting);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > 86'400'000) {
        return defaultPeriod;
    }
    return std::chrono::milliseconds(value);
}

} // namespace

int main(int argc, char** argv)
{
    using namespace quorvel::broker;
    quorvel::foundation::keepMessageBuffersMapped();

    if (argc == 2 && std::strcmp(argv[1], "--print-build-profile") == 0) {
        std::cout << quorvel_broker_trust_mode() << '\t' << quorvel_broker_expected_team_id()
                  << '\n';
        return 0;
    }

    auto requirement = ClientCodeRequirement::value(quorvel_broker_trust_mode(),
                                                    quorvel_broker_expected_team_id());
    if (!requirement) {
        std::cerr << "Quorvel core broker trust profile is invalid: "
                  << requirement.error().description << '\n';
        return 1;
    }

    quorvel::ipc::ListenerOptions listenerOptions;
    listenerOptions.idleExit = quorvel::ipc::ListenerOptions::IdleExit{
        .after = idleExitPeriod(std::getenv("QUORVEL_BROKER_IDLE_EXIT_MS")), .exit = {}};
    auto listener = quorvel::ipc::Listener::serviceListener(listenerOptions);
    if (!listener) {
        std::cerr << "Quorvel core broker could not listen: " << listener.error().message << '\n';
        return 1;
    }

    // The manager and the core's pipes have a thread of their own, which nothing else wakes:
    // the core's answer is read there and written to its client's socket from there.
    boost::asio::io_context coreContext(1);
    auto coreWork = boost::asio::make_work_guard(coreContext);
    std::thread coreThread([&coreContext] { coreContext.run(); });
    coreThread.detach();
    BrokerManager::Options managerOptions;
    // The same profile, so it is valid too.
    auto coreRequirement = ClientCodeRequirement::coreRequirement(
        quorvel_broker_trust_mode(), quorvel_broker_expected_team_id());
    auto compiledCore = coreRequirement ? quorvel::codesign::Requirement::compile(*coreRequirement)
                                        : quorvel::codesign::Result<quorvel::codesign::Requirement>(
                                              quorvel::codesign::Error{"requirement_invalid", ""});
    if (!compiledCore) {
        std::cerr << "Quorvel core broker trust profile is invalid: the core requirement does not "
                     "compile.\n";
        return 1;
    }
    managerOptions.core.coreRequirement = std::move(*compiledCore);
    managerOptions.holdActivity = [weak = std::weak_ptr(*listener)]() -> std::shared_ptr<void> {
        auto held = weak.lock();
        return held ? held->beginActivity() : nullptr;
    };
    auto manager = BrokerManager::create(coreContext.get_executor(), std::move(managerOptions));
    auto delegate = std::make_shared<BrokerListenerDelegate>(*requirement, manager);
    (*listener)->setDelegate(delegate);
    (*listener)->resume();

    // Launched on demand, the service leaves once it has had no client and no core for the idle
    // period; run by hand, it runs until the system ends it.
    for (;;) {
        ::pause();
    }
}
