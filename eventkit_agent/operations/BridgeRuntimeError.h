#pragma once

// The code-and-message error that every request check and store operation of the calendar
// agent raises, and that becomes a failure reply.

#include <string>

#include "foundation/Result.h"

namespace quorvel::eventkit {

struct BridgeRuntimeError
{
    std::string code;
    std::string message;

    friend bool operator==(const BridgeRuntimeError&, const BridgeRuntimeError&) = default;
};

template <typename T> using BridgeResult = foundation::Result<T, BridgeRuntimeError>;

inline BridgeRuntimeError invalidOption(std::string message)
{
    return {"invalid_option", std::move(message)};
}

} // namespace quorvel::eventkit
