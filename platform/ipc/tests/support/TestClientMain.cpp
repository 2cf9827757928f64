// The client the IPC tests run as a separate, separately signed program.
//
//   ipc_test_client (--mach NAME | --service NAME) [--require REQUIREMENT] [--as-user UID]
//                   [--launch NAME=PROGRAM] (--echo TEXT | --peer-identifier)
//
// Prints one line: "echo TEXT", "peer IDENTIFIER", "error CODE: MESSAGE" or
// "invalidated: MESSAGE". Exit status 0 for an answer, 1 for an error, 77 when --as-user is not
// possible here, 2 for a usage error.

#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "PrivilegeDrop.h"
#include "TestProtocol.h"
#include "platform/ipc/Connection.h"
#include "platform/ipc/Runtime.h"

using namespace quorvel::ipc;

namespace {

struct Outcome
{
    bool answered = false;
    std::string line;
};

} // namespace

int main(int argc, char** argv)
{
    std::optional<std::string> machName;
    std::optional<std::string> serviceName;
    std::optional<std::string> requirement;
    std::optional<uid_t> user;
    std::optional<std::string> echo;
    bool askPeer = false;
    test::FixedLaunchServices launchServices;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--mach" && hasValue) {
            machName = argv[++i];
        } else if (argument == "--service" && hasValue) {
            serviceName = argv[++i];
        } else if (argument == "--require" && hasValue) {
            requirement = argv[++i];
        } else if (argument == "--as-user" && hasValue) {
            user = static_cast<uid_t>(std::stoul(argv[++i]));
        } else if (argument == "--launch" && hasValue) {
            const std::string value = argv[++i];
            const auto equals = value.find('=');
            if (equals == std::string::npos) {
                return 2;
            }
            launchServices.add(value.substr(0, equals), {value.substr(equals + 1), {}});
        } else if (argument == "--echo" && hasValue) {
            echo = argv[++i];
        } else if (argument == "--peer-identifier") {
            askPeer = true;
        } else {
            std::fprintf(stderr, "ipc_test_client: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    if (machName.has_value() == serviceName.has_value() || echo.has_value() == askPeer) {
        return 2;
    }
    // Keeps its capabilities so that it still reaches the socket directory: only the identity
    // the service sees changes.
    if (user && !test::becomeUser(*user, test::Capabilities::Keep)) {
        return 77;
    }

    Runtime runtime(Runtime::Options{.threads = 2});
    ConnectionOptions options;
    options.runtime = &runtime;
    options.launchServices = &launchServices;
    auto connection = machName ? Connection::toMachService(*machName, options)
                               : Connection::toService(*serviceName, options);
    if (requirement) {
        if (auto set = connection->setCodeSigningRequirement(*requirement); !set) {
            std::printf("error %s: %s\n", set.error().code.c_str(), set.error().message.c_str());
            return 1;
        }
    }
    connection->setRemoteInterface(test::testServiceProtocol());
    connection->resume();

    std::promise<Outcome> promise;
    auto proxy = connection->remoteProxy([&promise](const quorvel::foundation::Error& error) {
        const std::string prefix =
            error.code == "connection_invalid" ? "invalidated" : "error " + error.code;
        promise.set_value({false, prefix + ": " + error.message});
    });
    if (echo) {
        proxy.call("echo:withReply:", {Data{*echo}}, [&promise](Arguments reply) {
            promise.set_value({true, "echo " + std::get<Data>(reply[0]).bytes});
        });
    } else {
        proxy.call("peerIdentifier:withReply:", {}, [&promise](Arguments reply) {
            const auto* identifier = std::get_if<std::string>(&reply[0]);
            promise.set_value({true, "peer " + (identifier ? *identifier : std::string("none"))});
        });
    }
    const Outcome outcome = promise.get_future().get();
    std::printf("%s\n", outcome.line.c_str());
    std::fflush(stdout);
    connection->invalidate();
    return outcome.answered ? 0 : 1;
}
