#pragma once

// Ends the calendar agents an end-to-end suite had the core launch: the processes running the
// bundle's agent executable whose environment holds `rootEntry` ("QUORVEL_TEST_ROOT=…"), by pidfd
// so that a reused pid is never hit. Waits until each has ended.

#include <filesystem>
#include <string>

namespace quorvel::app::testing {

void endAgentsOfTestRoot(const std::filesystem::path& agent, const std::string& rootEntry);

} // namespace quorvel::app::testing
