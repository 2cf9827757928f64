#pragma once

// Sends a submission to the feedback service over HTTPS and accepts only the answer that confirms
// it: 200 with a small JSON receipt echoing the submission's identifier.
//
// Every submission is one POST, and nothing survives between them: no cookies, no cache, no
// credentials (an authentication request goes unanswered), no redirects (a 3xx is the final
// answer). TLS is verified against the system's certificate authorities. A submission waits at
// most `stallLimit` for further data and `totalLimit` in all; the status is judged when the
// headers arrive, every answer but 200 is dropped unread, and a 200 body past 4,096 bytes is
// refused without being held.
//
// Threads: main thread only; the network work runs in Qt's own threads and the GUI thread never
// waits. The client must live until each task it returned has finished (at most totalLimit).

#include <chrono>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QUrl>

#include "app/feedback/FeedbackSubmitting.h"

class QNetworkAccessManager;

namespace quorvel::feedback {

class FeedbackClient final : public FeedbackSubmitting
{
public:
    struct Options
    {
        // As the build gives it; checked on every submission, see permittedFeedbackEndpoint().
        QString endpoint;
        std::chrono::milliseconds stallLimit{std::chrono::seconds(20)};
        std::chrono::milliseconds totalLimit{std::chrono::seconds(30)};
        // PEM certificates trusted besides the system's; for tests against a local server only.
        QByteArray extraCaCertificates = {};
    };

    // The longest receipt accepted.
    static constexpr qsizetype maximumReceiptSize = 4096;

    explicit FeedbackClient(Options options);
    ~FeedbackClient() override;
    FeedbackClient(const FeedbackClient&) = delete;
    FeedbackClient& operator=(const FeedbackClient&) = delete;

    QCoro::Task<FeedbackSubmitResult> submit(FeedbackSubmission submission) override;
    // The endpoint is a permitted one (an empty one, the default build's, is not).
    bool isConfigured() const override;

private:
    Options m_options;
    std::unique_ptr<QNetworkAccessManager> m_network;
};

// The endpoint when its text is an https address as written: the scheme exactly "https" (QUrl
// would lower-case "HTTPS"), a host, no user information (an "@" counts even when nothing
// precedes it), no blanks or control characters. Nothing otherwise, and nothing is sent.
std::optional<QUrl> permittedFeedbackEndpoint(const QString& text);

// The seconds of a Retry-After value: an optional sign and ASCII digits within the signed 64-bit
// range, nothing else (no blanks, no dates); 60 for anything else, an empty value included.
std::int64_t retryAfterSeconds(const QByteArray& value);

} // namespace quorvel::feedback
