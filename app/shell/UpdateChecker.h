#pragma once

// One update check at a time: fetches the signed update feed (UpdateFeed.h), checks it with the
// build's update-signing key and compares its version with the running one. It only reports; it
// never downloads or installs anything.
//
// The feed address must be https. Plain http is accepted only to a loopback address literal
// (127.0.0.0/8, ::1), for feeds served on the same machine; redirects are held to the same rule.
// The feed is signed, so the transport is not what makes its content trustworthy; https keeps
// what people check for private.
//
// Threads: main thread only; finished() is emitted from the event loop, never from inside
// check().

#include <chrono>
#include <optional>

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include "foundation/Result.h"
#include "platform/codesign/Ed25519.h"

class QNetworkReply;

namespace quorvel::app::shell {

struct UpdateCheckResult
{
    enum class Status
    {
        upToDate,
        updateAvailable,
        failed,
    };

    Status status = Status::failed;
    QString currentVersion;
    // The feed's version; empty when the check failed.
    QString latestVersion;
    // The download page as the feed wrote it, when an update is available.
    QString downloadAddress;
    // Why the check failed: "update_key_invalid", "current_version_invalid",
    // "feed_address_refused", "feed_unavailable", "feed_timed_out", "feed_too_large",
    // "feed_malformed" or "feed_signature_invalid".
    foundation::Error error;
};

// The feed address when the text is one the checker may fetch (see above); nothing otherwise.
std::optional<QUrl> permittedFeedUrl(const QString& text);
bool isPermittedFeedUrl(const QUrl& url);

class UpdateChecker final : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        QString feedAddress;
        // Base64 of the raw 32-byte Ed25519 public key.
        QString publicKey;
        QString currentVersion;
        // The longest the feed may take without a byte arriving.
        std::chrono::milliseconds transferTimeout{30000};
    };

    explicit UpdateChecker(Options options, QObject* parent = nullptr);
    ~UpdateChecker() override;

    bool isChecking() const { return m_checking; }

    // Starts a check unless one is running (that one's finished() answers for both).
    void check();

signals:
    void finished(const quorvel::app::shell::UpdateCheckResult& result);

private:
    enum class Refusal
    {
        none,
        redirect,
        tooLarge,
    };

    void readAvailable();
    void replyFinished();
    void finish(UpdateCheckResult result);
    UpdateCheckResult failure(std::string code, std::string message) const;

    Options m_options;
    std::optional<QUrl> m_feedUrl;
    std::optional<codesign::Ed25519PublicKey> m_key;
    QNetworkAccessManager m_network;
    QPointer<QNetworkReply> m_reply;
    QByteArray m_body;
    Refusal m_refusal = Refusal::none;
    bool m_checking = false;
};

} // namespace quorvel::app::shell
