#pragma once

// The values a message carries: nil, a byte buffer, UTF-8 text, a signed 64-bit integer or a
// boolean. Arguments are checked against the selector both ends declared (Interface.h); a
// message whose arguments do not match is never handed to an exported object or a reply handler.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/ipc/Interface.h"

namespace quorvel::ipc {

// Bytes, kept apart from text so that the two cannot be confused on the wire.
struct Data
{
    std::string bytes;

    friend bool operator==(const Data&, const Data&) = default;
};

using Nil = std::monostate;
using Value = std::variant<Nil, Data, std::string, std::int64_t, bool>;
using Arguments = std::vector<Value>;

// True when the values have exactly the declared count and types, nil only where the
// declaration allows it, and every text is valid UTF-8.
bool argumentsMatch(const std::vector<ArgumentSpec>& declared, const Arguments& arguments);

} // namespace quorvel::ipc
