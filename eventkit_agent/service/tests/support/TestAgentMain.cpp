// The agent as the program tests run: the real service over a scripted executor
// (requestDrivenAction decides each call from what the request carries) with short time limits.
//
//   reminders_agent_test_service [--idle-timeout-ms N] [--request-timeout-ms N]
//                                [--restart-delay-ms N] [--drain-limit-ms N] [--call-log PATH]
//
// --call-log appends the name of every operation that reaches the executor to PATH, one line
// each, so that a test in another process can tell when a request has been dispatched.
//
// The limits come from the launch-agent registration's ProgramArguments or the test's command
// line; the defaults keep an agent a failed test leaves behind alive for a moment only.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "ScriptedEventKitExecutor.h"
#include "eventkit_agent/service/RemindersAgentBuildConfiguration.h"
#include "eventkit_agent/service/RemindersAgentProgram.h"

using namespace quorvel::eventkit;

int main(int argc, char** argv)
{
    RemindersAgentSettings settings;
    settings.idleTimeout = std::chrono::milliseconds(1500);
    settings.restartDrainLimit = std::chrono::milliseconds(10'000);
    std::string callLog;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        if (name == "--call-log") {
            callLog = argv[i + 1];
            continue;
        }
        const std::chrono::milliseconds value(std::stoll(argv[i + 1]));
        if (name == "--idle-timeout-ms") {
            settings.idleTimeout = value;
        } else if (name == "--request-timeout-ms") {
            settings.requestTimeout = value;
        } else if (name == "--restart-delay-ms") {
            settings.restartDelay = value;
        } else if (name == "--drain-limit-ms") {
            settings.restartDrainLimit = value;
        } else {
            std::fprintf(stderr, "reminders_agent_test_service: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    settings.makeExecutor = [callLog] {
        if (callLog.empty()) {
            return std::make_shared<test::ScriptedEventKitExecutor>(test::requestDrivenAction);
        }
        return std::make_shared<test::ScriptedEventKitExecutor>(
            [callLog](const test::ScriptedCall& call) {
                std::ofstream(callLog, std::ios::app) << call.operation << std::endl;
                return test::requestDrivenAction(call);
            });
    };
    runRemindersAgent(compiledTrustProfile(), std::move(settings));
}
