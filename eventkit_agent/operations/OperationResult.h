#pragma once

// How an executor operation ends: with its value, or with an OperationError that is one of
//   - cancelled: the request was withdrawn; nobody is waiting for an answer, none is sent;
//   - refused: a BridgeRuntimeError whose code and message become the failure reply;
//   - unexpected: anything else (a store or system failure); the reply is the generic
//     "reminders_agent_failed", and the description never leaves the process.
// Operations are asynchronous: they take a cancellation token and call their completion exactly
// once, from any thread, possibly before the call returns.

#include <functional>
#include <string>
#include <utility>

#include "eventkit_agent/operations/BridgeRuntimeError.h"
#include "foundation/Result.h"
#include "platform/eventstore/AccessPrompter.h"
#include "platform/eventstore/CancellationToken.h"

namespace quorvel::eventkit {

using eventstore::CancellationToken;

enum class OperationErrorKind
{
    Cancelled,
    Refused,
    Unexpected,
};

struct OperationError
{
    OperationErrorKind kind = OperationErrorKind::Unexpected;
    // Refused: the code and message of the reply. Unexpected: a description for diagnosis.
    BridgeRuntimeError error;

    static OperationError cancelled() { return {OperationErrorKind::Cancelled, {}}; }
    static OperationError refused(BridgeRuntimeError error)
    {
        return {OperationErrorKind::Refused, std::move(error)};
    }
    static OperationError unexpected(std::string description)
    {
        return {OperationErrorKind::Unexpected, {"unexpected", std::move(description)}};
    }

    bool isCancelled() const { return kind == OperationErrorKind::Cancelled; }

    friend bool operator==(const OperationError&, const OperationError&) = default;
};

// How an access request that did not end with an answer fails: withdrawn; a question that
// could not be put to the owner, whose reason (what is missing, what to do) is theirs to read;
// or anything else.
inline OperationError accessRequestFailure(const foundation::Error& error)
{
    if (error.code == "cancelled") {
        return OperationError::cancelled();
    }
    if (error.code == eventstore::consentUnavailableError) {
        return OperationError::refused({error.code, error.message});
    }
    return OperationError::unexpected(error.code + ": " + error.message);
}

template <typename T> using OperationResult = foundation::Result<T, OperationError>;
template <typename T> using OperationCompletion = std::function<void(OperationResult<T>)>;

} // namespace quorvel::eventkit
