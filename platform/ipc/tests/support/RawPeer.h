#pragma once

// A peer that speaks the wire format by hand, for tests that send what the IPC layer never
// would: malformed frames, oversized lengths, a service that never reads. Every wait is bounded.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Result.h"
#include "platform/ipc/Message.h"
#include "foundation/UniqueFd.h"

namespace quorvel::ipc::test {

using std::chrono::milliseconds;

inline constexpr milliseconds rawWait{10'000};

std::string frameOf(const wire::Message& message);
// A length prefix for any body, so that a test can send lengths and bodies that do not agree.
std::string lengthPrefix(std::uint32_t length);

foundation::Result<UniqueFd> rawConnect(const std::filesystem::path& socketPath);
bool writeAll(int fd, std::string_view bytes, milliseconds limit = rawWait);
// The next frame's body; absent at the end of the stream, on an error or when the limit passes.
std::optional<std::string> readBody(int fd, milliseconds limit = rawWait);
// Reads and discards until the peer closes; false when it does not close within the limit.
bool waitForClose(int fd, milliseconds limit = rawWait);

// Client side by hand: HELLO, then the service's ACCEPT.
bool greetService(int fd, std::string_view serviceName, milliseconds limit = rawWait);
// Service side by hand: the client's HELLO, then ACCEPT with this process's credentials.
bool acceptClient(int fd, milliseconds limit = rawWait);

class RawListener final
{
public:
    static foundation::Result<RawListener> bindMachService(std::string_view name);
    // Absent when nobody connects within the limit.
    std::optional<UniqueFd> accept(milliseconds limit = rawWait);
    int fd() const { return m_fd.get(); }

private:
    explicit RawListener(UniqueFd fd) : m_fd(std::move(fd)) {}
    UniqueFd m_fd;
};

// The --raw-as-user mode of the test service program.
int serveRawAsUser(std::string_view name, uid_t uid, milliseconds idleExit);

} // namespace quorvel::ipc::test
