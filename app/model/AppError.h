#pragma once

// What the model shows when something fails, and how failures travel inside it.
//
// An AppError is either a CoreError (from the core, the broker or the client) or any other
// failure with a description for people. The error text rule: a core error shows as its code, a
// colon, a blank and its message (never its resolved path); any other error as its description.
//
// Inside an action body a failure is thrown as an ActionFailure and caught by the action's frame,
// which turns it into `errorMessage`. Nothing thrown leaves the model: its public operations
// report failures in their published state or as an ActionResult.

#include <exception>
#include <optional>
#include <string>

#include <QString>

#include "core_client/CoreError.h"
#include "foundation/Result.h"

namespace quorvel::app {

class AppError final
{
public:
    static AppError core(core_client::CoreError error);
    static AppError other(QString description);
    // The task that asked for the operation was cancelled before anything was sent.
    static AppError cancelled();

    bool isCancellation() const { return m_cancelled; }
    const std::optional<core_client::CoreError>& coreError() const { return m_core; }

    // The error text rule.
    QString displayText() const;
    // The description alone: a core error's message, or the other error's description.
    QString localizedDescription() const;

private:
    std::optional<core_client::CoreError> m_core;
    QString m_description;
    bool m_cancelled = false;
};

template <typename T> using ActionResult = foundation::Result<T, AppError>;

// Thrown inside action bodies only; the frames catch it.
class ActionFailure final : public std::exception
{
public:
    explicit ActionFailure(AppError error) : m_error(std::move(error)) {}
    const AppError& error() const { return m_error; }
    const char* what() const noexcept override { return "action failed"; }

private:
    AppError m_error;
};

// The value of a result, or throws its error as an ActionFailure (for action bodies).
template <typename T> T valueOrThrow(ActionResult<T> result)
{
    if (!result) {
        throw ActionFailure(result.error());
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(result).value();
    }
}

// What a frame makes of anything its body threw.
AppError errorOfCurrentException();

} // namespace quorvel::app
