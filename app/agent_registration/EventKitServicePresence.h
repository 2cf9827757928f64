#pragma once

// Whether a mach service of the given name is registered with the user's launch-agent registry
// (the default one; QUORVEL_LAUNCH_AGENTS_DIR overrides it), as the IPC layer would launch it:
// 1 registered, 0 not registered, -1 for a null name, a name of 128 bytes or more (before the
// NUL), or a registry that cannot be read.
//
// Threads: any.

#include <cstdint>

extern "C" {

__attribute__((visibility("default"))) std::int32_t
quorvel_eventkit_service_presence(const char* serviceName);
}
