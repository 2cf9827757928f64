#pragma once

// Whole-file reads and atomic writes for the signing tool.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "foundation/Result.h"

namespace quorvel::tools {

enum class Replace
{
    allowed,
    refused
};

// Writes through a temporary file in the same directory (created with `mode`, fsync'd) that is
// then renamed over the target, or linked to it when replacing is refused, so that readers see
// the old file or the new one and never a part. Fails with "file_exists" or "file_write_failed".
foundation::Result<void> writeFileAtomically(const std::filesystem::path& path,
                                             std::string_view bytes, mode_t mode, Replace replace);

enum class Privacy
{
    any,
    ownerOnly
};

// Reads a regular file of at most maximumSize bytes. With Privacy::ownerOnly the file must not be
// readable or writable by group or others, as for any file holding a private key. Fails with
// "file_read_failed" or "file_not_private".
foundation::Result<std::string> readSmallFile(const std::filesystem::path& path,
                                              std::size_t maximumSize, Privacy privacy);

} // namespace quorvel::tools
