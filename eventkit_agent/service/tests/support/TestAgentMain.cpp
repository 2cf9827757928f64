// The agent as the program tests run: the real service over a scripted executor
// (requestDrivenAction decides each call from what the request carries) with short time limits.
//
//   reminders_agent_test_service [--idle-timeout-ms N] [--request-timeout-ms N]
//                                [--restart-delay-ms N] [--drain-limit-ms N]
//
// The limits come from the launch-agent registration's ProgramArguments or the test's command
// line; the defaults keep an agent a failed test leaves behind alive for a moment only.

#include <chrono>
#include <cstdio>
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
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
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
    settings.makeExecutor = [] {
        return std::make_shared<test::ScriptedEventKitExecutor>(test::requestDrivenAction);
    };
    runRemindersAgent(compiledTrustProfile(), std::move(settings));
}
