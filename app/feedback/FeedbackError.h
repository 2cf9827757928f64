#pragma once

// The failures a submission can end in, with the texts the sheet shows for them, and the outcome
// of one submission.

#include <cstdint>
#include <optional>

#include <QString>

namespace quorvel::feedback {

class FeedbackError
{
public:
    enum class Kind
    {
        rateLimited,
        unavailable,
        invalidResponse,
        invalidInput,
    };

    // How long the service asked us to wait, unbounded; the model bounds it.
    static FeedbackError rateLimited(std::int64_t seconds) { return {Kind::rateLimited, seconds}; }
    static FeedbackError unavailable() { return {Kind::unavailable, 0}; }
    static FeedbackError invalidResponse() { return {Kind::invalidResponse, 0}; }
    static FeedbackError invalidInput() { return {Kind::invalidInput, 0}; }

    Kind kind() const { return m_kind; }
    // Only for rateLimited; 0 otherwise.
    std::int64_t seconds() const { return m_seconds; }
    // The user's text for the case; never empty.
    QString description() const;

    friend bool operator==(const FeedbackError&, const FeedbackError&) = default;

private:
    FeedbackError(Kind kind, std::int64_t seconds) : m_kind(kind), m_seconds(seconds) {}

    Kind m_kind;
    std::int64_t m_seconds;
};

// What one submission came to: accepted by the service, refused or lost with a FeedbackError, or
// failed before anything was sent for another reason (the body could not be encoded).
class FeedbackSubmitResult
{
public:
    // Nothing confirmed: the service counts as unavailable.
    FeedbackSubmitResult() : m_error(FeedbackError::unavailable()), m_notEncodable(false) {}
    static FeedbackSubmitResult accepted() { return FeedbackSubmitResult(std::nullopt, false); }
    static FeedbackSubmitResult failed(FeedbackError error)
    {
        return FeedbackSubmitResult(error, false);
    }
    static FeedbackSubmitResult notEncodable() { return FeedbackSubmitResult(std::nullopt, true); }

    bool isAccepted() const { return !m_error && !m_notEncodable; }
    // The FeedbackError when the submission failed with one.
    const std::optional<FeedbackError>& error() const { return m_error; }
    bool isNotEncodable() const { return m_notEncodable; }

    friend bool operator==(const FeedbackSubmitResult&, const FeedbackSubmitResult&) = default;

private:
    FeedbackSubmitResult(std::optional<FeedbackError> error, bool notEncodable)
        : m_error(error), m_notEncodable(notEncodable)
    {}

    std::optional<FeedbackError> m_error;
    bool m_notEncodable;
};

} // namespace quorvel::feedback
