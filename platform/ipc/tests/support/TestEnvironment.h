#pragma once

// What every IPC test program shares: a private socket directory made before the first test
// (QUORVEL_IPC_DIR points at it, so nothing touches the user's real services) and removed after
// the last, fresh scratch directories, and service names no other test uses.

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::ipc::test {

const std::filesystem::path& socketDirectoryForTests();
// A new private directory for one test's files, inside the socket directory's parent.
std::filesystem::path scratchDirectory();
// "app.quorvel.test.<stem>.<n>", different on every call.
std::string uniqueServiceName(std::string_view stem);

} // namespace quorvel::ipc::test
