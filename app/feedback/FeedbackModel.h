#pragma once

// The feedback being written and what became of the last attempt to send it. The sheet binds the
// draft (category, message, reply address) and shows the rest; the model decides whether the
// draft may be sent, sends it through a FeedbackSubmitting and keeps the outcome: the error text,
// the earliest time of the next submission and whether the last one went through. One model
// lives as long as the main window's navigation view, so a draft survives closing the sheet.
//
// Threads: main thread only; changed() fires there after every change. The client is shared with
// any submission still running, so it outlives the model if need be; a submission that ends after
// the model is gone changes nothing.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include "app/feedback/FeedbackSubmission.h"

namespace quorvel::feedback {

class FeedbackSubmitResult;
class FeedbackSubmitting;

class FeedbackModel final : public QObject
{
    Q_OBJECT

public:
    using TimePoint = std::chrono::system_clock::time_point;
    using Now = std::function<TimePoint()>;

    static constexpr qsizetype maximumMessageLength = 4000;

    // The clock is the system's when `now` is empty.
    FeedbackModel(FeedbackApp app, std::shared_ptr<FeedbackSubmitting> client, Now now = {},
                  QObject* parent = nullptr);
    ~FeedbackModel() override;

    const FeedbackApp& app() const { return m_app; }

    FeedbackCategory category() const { return m_category; }
    void setCategory(FeedbackCategory category);
    // As typed, untrimmed.
    const QString& message() const { return m_message; }
    void setMessage(const QString& message);
    const QString& replyEmail() const { return m_replyEmail; }
    void setReplyEmail(const QString& replyEmail);

    bool isSending() const { return m_isSending; }
    bool didSubmit() const { return m_didSubmit; }
    const std::optional<QString>& errorMessage() const { return m_errorMessage; }
    const std::optional<TimePoint>& retryAt() const { return m_retryAt; }

    // Unicode scalar values in the message as typed (a flag counts 2, an accented letter written
    // with a combining mark 2).
    qsizetype messageLength() const;
    // Whole seconds until retryAt, rounded up; never negative.
    std::int64_t remainingSeconds() const;
    // The first rule the draft breaks.
    std::optional<QString> validationMessage() const;
    // False in a build without a feedback service: nothing can ever be sent.
    bool isServiceConfigured() const;
    bool canSubmit() const;

    // Printable ASCII without the space, at most 254 bytes, and a dot-atom local part "@" a
    // domain of two or more letter-digit-hyphen labels.
    static bool isValidEmail(const QString& address);

    // Sends the draft when canSubmit() allows; never fails: a failure becomes errorMessage() and
    // the draft stays. A success clears the draft and asks for a 30-second wait.
    QCoro::Task<void> submit();
    // The sheet is about to be shown: leaves the thank-you state. Nothing while sending.
    void beginPresentation();
    // Clears the draft and the error text. Nothing while sending.
    void discard();

signals:
    void changed();

private:
    FeedbackSubmission makeSubmission() const;
    void finishSubmission(const FeedbackSubmitResult& result);

    const FeedbackApp m_app;
    FeedbackCategory m_category = FeedbackCategory::general;
    QString m_message;
    QString m_replyEmail;
    bool m_isSending = false;
    bool m_didSubmit = false;
    std::optional<QString> m_errorMessage;
    std::optional<TimePoint> m_retryAt;
    const std::shared_ptr<FeedbackSubmitting> m_client;
    const Now m_now;
};

} // namespace quorvel::feedback
