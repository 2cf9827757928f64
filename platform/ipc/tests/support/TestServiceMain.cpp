// The service the IPC tests talk to.
//
//   ipc_test_service [--mach NAME] [--require REQUIREMENT] [--refuse] [--idle-exit-ms N]
//                    [--exit-before-accepting-unless FILE] [--clients-per-process N]
//                    [--admitting-per-process N] [--clients N] [--introduction-ms N]
//   ipc_test_service --mach NAME --raw-as-user UID
//
// Without --mach it is the XPC service of the app bundle it sits in. It ends by itself once it
// has had no connection for the idle time (default 10 s), so that a test that fails half-way
// leaves nothing running for long: through the listener's idle exit when it was launched on
// demand, by polling its delegate when it was run by hand.
//
// --raw-as-user binds the socket, becomes that user and then accepts every client at the wire
// level without the IPC layer (which would refuse a client of another user): what a client
// sees when a service of another user answers.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <unistd.h>

#include "RawPeer.h"
#include "TestServiceDelegate.h"
#include "platform/ipc/Listener.h"
#include "platform/ipc/Runtime.h"

using namespace quorvel::ipc;

int main(int argc, char** argv)
{
    std::optional<std::string> machName;
    test::TestServiceSettings settings;
    std::chrono::milliseconds idleExit{10'000};
    std::optional<uid_t> rawUser;
    // The tests' clients, real and hostile alike, are of one process, the test's: unless a test
    // asks for the share of a process, each counts as a program of its own.
    std::size_t clientsPerProcess = std::numeric_limits<std::size_t>::max();
    std::size_t admittingPerProcess = std::numeric_limits<std::size_t>::max();
    std::optional<std::size_t> clients;
    std::chrono::milliseconds introductionTimeout{0};
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--mach" && hasValue) {
            machName = argv[++i];
        } else if (argument == "--require" && hasValue) {
            settings.clientRequirement = argv[++i];
        } else if (argument == "--exit-before-accepting-unless" && hasValue) {
            settings.exitBeforeAcceptingUnless = argv[++i];
        } else if (argument == "--refuse") {
            settings.refuseEveryone = true;
        } else if (argument == "--idle-exit-ms" && hasValue) {
            idleExit = std::chrono::milliseconds(std::stoll(argv[++i]));
        } else if (argument == "--clients-per-process" && hasValue) {
            clientsPerProcess = std::stoull(argv[++i]);
        } else if (argument == "--admitting-per-process" && hasValue) {
            admittingPerProcess = std::stoull(argv[++i]);
        } else if (argument == "--clients" && hasValue) {
            clients = std::stoull(argv[++i]);
        } else if (argument == "--introduction-ms" && hasValue) {
            introductionTimeout = std::chrono::milliseconds(std::stoll(argv[++i]));
        } else if (argument == "--raw-as-user" && hasValue) {
            rawUser = static_cast<uid_t>(std::stoul(argv[++i]));
        } else {
            std::fprintf(stderr, "ipc_test_service: unknown argument %s\n", argv[i]);
            return 2;
        }
    }

    if (rawUser) {
        if (!machName) {
            return 2;
        }
        return test::serveRawAsUser(*machName, *rawUser, idleExit);
    }

    Runtime runtime(Runtime::Options{.threads = 2});
    ListenerOptions options;
    options.runtime = &runtime;
    options.idleExit = ListenerOptions::IdleExit{.after = idleExit, .exit = {}};
    options.maximumClientsPerProcess = clientsPerProcess;
    options.maximumAdmittingClientsPerProcess = admittingPerProcess;
    options.maximumClients = clients.value_or(options.maximumClients);
    options.introductionTimeout = introductionTimeout;
    auto listener =
        machName ? Listener::machService(*machName, options) : Listener::serviceListener(options);
    if (!listener) {
        std::fprintf(stderr, "ipc_test_service: %s\n", listener.error().message.c_str());
        return 1;
    }
    auto delegate = std::make_shared<test::TestServiceDelegate>(settings);
    (*listener)->setDelegate(delegate);
    (*listener)->resume();

    const bool leavesByItself = (*listener)->launchedOnDemand();
    auto lastBusy = std::chrono::steady_clock::now();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto now = std::chrono::steady_clock::now();
        if (leavesByItself || delegate->openConnections() > 0) {
            lastBusy = now;
        } else if (now - lastBusy > idleExit) {
            // Handlers may still be queued; nothing of theirs needs to finish.
            ::_exit(0);
        }
    }
}
