#pragma once

// The agent process from start to end: builds the shared objects once, listens on the service
// name of its trust mode and serves until it ends itself (idle: status 0; restart: status 1).
// A trust profile or caller requirement that is not valid ends it at once with one fixed line
// on standard error and status 1, before any listener exists.
//
// The program (main.cpp) passes the compiled profile and the defaults below; a test build of the
// agent passes short time limits and a scripted executor.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "eventkit_agent/operations/AppleEventKitExecuting.h"
#include "eventkit_agent/service/RemindersAgentConstants.h"
#include "eventkit_agent/service/RemindersAgentTrustProfile.h"

namespace quorvel::eventkit {

struct RemindersAgentSettings
{
    std::chrono::milliseconds idleTimeout = remindersAgentIdleTimeout;
    std::chrono::milliseconds requestTimeout = remindersAgentRequestTimeout;
    std::chrono::milliseconds restartDelay = remindersAgentRestartDelay;
    std::chrono::milliseconds restartDrainLimit = remindersAgentRequestTimeout;
    // Null: StoreEventKitExecutor over the user's store (UnavailableEventKitExecutor when the
    // store cannot be opened).
    std::function<std::shared_ptr<AppleEventKitExecuting>()> makeExecutor;
    std::size_t taskThreads = 2;
};

// Never returns.
[[noreturn]] void runRemindersAgent(const BridgeResult<RemindersAgentTrustProfile>& profile,
                                    RemindersAgentSettings settings = {});

} // namespace quorvel::eventkit
