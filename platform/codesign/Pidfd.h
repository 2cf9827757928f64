#pragma once

// Process file descriptors: a handle on one process that, unlike its number, can never come to
// mean another process.

#include <sys/types.h>

#include "foundation/Result.h"

namespace quorvel::codesign {

// A close-on-exec pidfd for pid; fails with "code_unavailable" when there is no such process.
foundation::Result<int> openPidfd(pid_t pid);

// The process number a pidfd refers to, as this process's pid namespace sees it. Fails with
// "code_unavailable" when fd is not a pidfd or its process has been reaped.
foundation::Result<pid_t> pidfdProcessIdentifier(int fd);

// False once the process has exited (zombies included) or when fd is not a usable pidfd.
bool isPidfdProcessRunning(int fd);

} // namespace quorvel::codesign
