#pragma once

// The agent's named constants, shared with its one client (the core's addon) through the
// handshake and the limits it enforces on its side too.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvel::eventkit {

inline constexpr std::string_view remindersAgentOfficialServiceName = "app.quorvel.reminders-agent";
inline constexpr std::string_view remindersAgentDevelopmentServiceName =
    "app.quorvel.reminders-agent.development";
inline constexpr std::string_view remindersAgentPackageType = "APPL";
inline constexpr std::string_view remindersAgentCoreIdentifier = "app.quorvel.core";
inline constexpr std::int64_t remindersAgentProtocolVersion = 2;
inline constexpr std::size_t remindersAgentMaximumResponseBytes = 5'242'880;
inline constexpr std::size_t remindersAgentMaximumErrorCharacters = 4096;
inline constexpr std::size_t remindersAgentMaximumCodeCharacters = 128;
inline constexpr std::size_t remindersAgentMaximumActiveRequests = 128;
inline constexpr std::chrono::milliseconds remindersAgentRequestTimeout{170'000};
inline constexpr std::chrono::milliseconds remindersAgentIdleTimeout{60'000};
inline constexpr std::chrono::milliseconds remindersAgentRestartDelay{100};

// The one line the agent ever writes, when it refuses to start.
inline constexpr std::string_view remindersAgentFailedClosedText =
    "Quorvel Reminders agent failed closed.\n";

} // namespace quorvel::eventkit
