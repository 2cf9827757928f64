#pragma once

// The few file operations every module that keeps state needs, done the safe way: private
// directories that are really ours, reads bounded before allocation, and writes that replace a
// file atomically so that a crash leaves either the old or the new content.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "foundation/Result.h"

namespace quorvel::foundation {

// Creates the directory (and missing parents) with mode 0700 when it does not exist, then checks
// with lstat that it is a directory, not a link, owned by the effective user and not writable by
// group or others. Fails with "insecure_directory" or "io_error".
Result<void> ensurePrivateDirectory(const std::filesystem::path& directory);

// Reads a regular file opened with O_NOFOLLOW, refusing files larger than maximumBytes before
// reading them. Fails with "not_found", "too_large" or "io_error".
Result<std::string> readFileLimited(const std::filesystem::path& path, std::size_t maximumBytes);

// Writes the bytes to a temporary file in the same directory, fsyncs it, renames it over the
// path and fsyncs the directory. Fails with "io_error".
Result<void> writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                 mode_t mode = 0600);

// $XDG_DATA_HOME when it is an absolute path, else "<home>/.local/share".
std::filesystem::path userDataDirectory();

} // namespace quorvel::foundation
