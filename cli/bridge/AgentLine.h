#pragma once

// What the bridge reads of one line an agent sent, before it relays it: only enough to answer,
// itself and at once, a line the protocol cannot carry. A line is read as a JavaScript reader of
// the protocol reads it (JSON.parse): a lone surrogate escaped in a text ("\ud800") is JSON, the
// last of two equal keys counts, numbers are doubles.
//
// Threads: pure functions.

#include <cstddef>
#include <string>
#include <string_view>

#include "cli/bridge/RpcId.h"

namespace quorvel::cli {

struct AgentLine
{
    enum class Verdict
    {
        // Only white space: nothing to do.
        blank,
        // Answered by the bridge with `code` and `message` for `id`.
        answer,
        // Not relayed, and owed no answer.
        drop,
        // Relayed as `text`; `id` is owed an answer when it is set.
        relay,
    };
    Verdict verdict = Verdict::blank;
    RpcId id;
    int code = 0;
    std::string message;
    std::string text;
};

inline constexpr int parseErrorCode = -32700;
inline constexpr int invalidRequestCode = -32600;
inline constexpr int invalidParamsCode = -32602;
inline constexpr int internalErrorCode = -32603;

// `line` is the bytes of one line within the size limit; bytes that are not UTF-8 read as
// U+FFFD. A message nested deeper than `maximumDepth` is answered.
AgentLine readAgentLine(std::string_view line, std::size_t maximumDepth);

} // namespace quorvel::cli
