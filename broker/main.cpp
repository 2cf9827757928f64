// app.quorvel.core-broker: the service that admits Quorvel's signed clients, runs one core per
// data home and relays JSON lines between them. See docs/ARCHITECTURE.md.

#include "broker/BrokerListenerDelegate.h"
#include "broker/BrokerManager.h"
#include "broker/ClientCodeRequirement.h"
#include "broker/LocalServiceRecord.h"
#include "broker/TrustProfile.h"

#include "foundation/Allocator.h"
#include "platform/ipc/Listener.h"
#include "platform/ipc/ServiceDirectory.h"
#include "platform/ipc/ServiceLauncher.h"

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
#include <syslog.h>
#include <unistd.h>

namespace {

// A setting for tests and for people who want the broker to stay longer or wait less; anything
// but a plain number of milliseconds up to a day keeps the default.
std::chrono::milliseconds periodSetting(const char* setting,
                                        std::chrono::milliseconds defaultPeriod)
{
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

// A client sends its core handshake as its first message, as soon as ACCEPT has come and it has
// checked the broker's signature (one digest of the broker's executable, a few MiB): well under
// a second even on a loaded machine. Five seconds leave it a wide margin, and still give a place
// held by a client that never hand-shakes back soon, whether or not a newcomer needs it (one
// that does takes the place of an idle client at once, Listener.h).
constexpr std::chrono::milliseconds handshakeLimit{5'000};

// Lower admission bounds for tests, in development builds only: "clients=N", "per-process=N" and
// "introduction-ms=N", separated by commas, any of them, so that a test fills every place with a
// handful of processes. Anything malformed leaves every bound as it was.
void applyTestAdmission(const char* setting, quorvel::ipc::ListenerOptions& options)
{
    if (setting == nullptr || std::string_view(quorvel_broker_trust_mode()) != "development") {
        return;
    }
    auto adjusted = options;
    std::string_view rest(setting);
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const auto item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const auto equals = item.find('=');
        if (equals == std::string_view::npos) {
            return;
        }
        const auto name = item.substr(0, equals);
        const auto text = item.substr(equals + 1);
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size() || value == 0 ||
            value > 86'400'000) {
            return;
        }
        if (name == "clients") {
            adjusted.maximumClients = value;
        } else if (name == "per-process") {
            adjusted.maximumClientsPerProcess = value;
        } else if (name == "introduction-ms") {
            adjusted.introductionTimeout = std::chrono::milliseconds(value);
        } else {
            return;
        }
    }
    options = adjusted;
}

// Started by the autostart entry as the session starts. The broker is launched the way a client
// launches it, so that it is the on-demand service it always is (leaving once idle, relaunched
// by the next client); like every broker, it then holds what its record names. A broker that
// already runs has done so as it started.
int startAtLogin()
{
    auto program = quorvel::ipc::runningExecutable();
    auto endpoint =
        program ? quorvel::ipc::embeddedServiceEndpoint(*program)
                : quorvel::foundation::Result<quorvel::ipc::ServiceEndpoint>(program.error());
    if (!endpoint) {
        std::cerr << "Quorvel core broker could not be started: " << endpoint.error().message
                  << '\n';
        return 1;
    }
    // The launched broker runs in a session of its own; it outlives this process, whose end
    // hands it to the system to reap.
    auto connected =
        quorvel::ipc::connectToService(*endpoint, {}, [](quorvel::UniqueFd /*pidfd*/) {});
    if (!connected) {
        std::cerr << "Quorvel core broker could not be started: " << connected.error().message
                  << '\n';
        return 1;
    }
    return 0;
}

void systemLog(std::string_view text)
{
    const std::string line(text);
    ::syslog(LOG_NOTICE, "%s", line.c_str());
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

    if (argc == 2 && argv[1] == startedAtLoginArgument) {
        return startAtLogin();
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
        .after = periodSetting(std::getenv("QUORVEL_BROKER_IDLE_EXIT_MS"),
                               std::chrono::milliseconds(60'000)),
        .exit = {}};
    listenerOptions.introductionTimeout = handshakeLimit;
    applyTestAdmission(std::getenv("QUORVEL_BROKER_TEST_ADMISSION"), listenerOptions);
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
    managerOptions.otherDataHomeWaitLimit = periodSetting(
        std::getenv("QUORVEL_BROKER_DATA_HOME_WAIT_MS"), managerOptions.otherDataHomeWaitLimit);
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
    // The program is the listener's, which has checked that it lies in an app bundle.
    std::shared_ptr<LocalServiceRecord> record;
    if (auto program = quorvel::ipc::runningExecutable()) {
        if (auto bundle = quorvel::ipc::containingAppBundle(*program)) {
            auto recordOptions = LocalServiceRecord::forBroker(*program, *bundle);
            recordOptions.log = systemLog;
            record = std::make_shared<LocalServiceRecord>(std::move(recordOptions));
            managerOptions.rememberLocalServices = [record](const HeldLocalServices& held) {
                record->write(held);
            };
        }
    }
    auto manager = BrokerManager::create(coreContext.get_executor(), std::move(managerOptions));
    // No core runs yet: what the last broker held is held again, whoever started this one.
    manager->restoreLocalServices(record ? record->read() : HeldLocalServices{});
    auto delegate = std::make_shared<BrokerListenerDelegate>(*requirement, manager);
    (*listener)->setDelegate(delegate);
    (*listener)->resume();

    // Launched on demand, the service leaves once it has had no client and no core for the idle
    // period; run by hand, it runs until the system ends it.
    for (;;) {
        ::pause();
    }
}
