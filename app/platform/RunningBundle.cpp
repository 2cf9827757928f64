/*
 * Resolves the running executable through /proc and walks up its parent directories; an empty path
 * stands for no result.
 */
#include "app/platform/RunningBundle.h"

#include <system_error>

namespace quorvel::app::platform {

std::filesystem::path bundleContaining(const std::filesystem::path& executable)
{
    // The root has no relative path and is its own parent, so this test ends the walk.
    for (std::filesystem::path directory = executable.parent_path();
         directory.has_relative_path(); directory = directory.parent_path()) {
        if (directory.extension() == ".app") {
            return directory;
        }
    }
    return {};
}

std::filesystem::path runningBundleDirectory()
{
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::canonical("/proc/self/exe", error);
    if (error) {
        return {};
    }
    return bundleContaining(executable);
}

} // namespace quorvel::app::platform
