#pragma once

// Lets a test program running as root act as another user. With keepCapabilities the process
// keeps its capabilities across the change (so it can still reach root's private socket
// directory, which is what a test of the peer-uid check needs); without, it drops them too.
// Returns false when the process cannot change users (not root, or a restricted sandbox).

#include <sys/types.h>

namespace quorvel::ipc::test {

enum class Capabilities
{
    Keep,
    Drop,
};

bool becomeUser(uid_t uid, Capabilities capabilities);

} // namespace quorvel::ipc::test
