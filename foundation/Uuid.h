#pragma once

// Random (version 4) UUIDs in their canonical 36-character hyphenated upper-case text form.

#include <optional>
#include <string>
#include <string_view>

#include "foundation/Result.h"

namespace quorvel::foundation {

// A fresh random UUID such as "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"; fails with
// "random_unavailable" only when the system's secure random source fails.
Result<std::string> randomUuid();

// True for exactly 36 characters: 8-4-4-4-12 hexadecimal digits (either case) with hyphens.
bool isUuidText(std::string_view text);

} // namespace quorvel::foundation
