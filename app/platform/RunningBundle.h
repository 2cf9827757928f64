#pragma once

// Which app bundle the running program belongs to: the nearest ancestor directory of its
// executable whose name ends in ".app" (…/Quorvel.app), as the services it starts are found.
//
// Threads: any.

#include <filesystem>

namespace quorvel::app::platform {

// The bundle that holds `executable`, or nothing when no ancestor directory is one. The
// executable's own name never counts, only the directories above it.
std::filesystem::path bundleContaining(const std::filesystem::path& executable);

// The bundle that holds the running executable (/proc/self/exe resolved), or nothing outside a
// bundle or when the executable cannot be resolved.
std::filesystem::path runningBundleDirectory();

} // namespace quorvel::app::platform
