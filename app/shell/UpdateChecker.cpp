/*
 * Fetches the update feed over the network, has UpdateFeed verify and parse it, and reports how
 * its version compares with the running one. check() either queues a refusal or starts a request
 * whose signals lead through readAvailable() to replyFinished(); both ways end in finish(), which
 * emits the one result. m_refusal carries the reason for an abort from the handler that aborts to
 * replyFinished(), so it must be set before abort() is called. m_checking spans the whole run and
 * keeps a second one from starting.
 */
#include "app/shell/UpdateChecker.h"

#include "app/shell/UpdateFeed.h"

#include <QHostAddress>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <string>
#include <utility>

namespace quorvel::app::shell {

namespace {

constexpr int maximumRedirects = 5;

std::string utf8(const QString& text)
{
    return text.toStdString();
}

} // namespace

bool isPermittedFeedUrl(const QUrl& url)
{
    if (!url.isValid() || url.isRelative() || url.host().isEmpty() || !url.userInfo().isEmpty()) {
        return false;
    }
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https")) {
        return true;
    }
    // Only an address literal: a name such as "localhost" is resolved by whatever the system's
    // resolver is told.
    const QHostAddress host(url.host());
    return scheme == QLatin1String("http") && !host.isNull() && host.isLoopback();
}

std::optional<QUrl> permittedFeedUrl(const QString& text)
{
    // Looks at the raw text before QUrl sees it, so a stray space or line feed refuses the address
    // instead of depending on how the parser treats it.
    for (const QChar character : text) {
        if (character.isSpace() || character.category() == QChar::Other_Control) {
            return std::nullopt;
        }
    }
    const QUrl url(text, QUrl::StrictMode);
    // An "@" in the authority is user information even when it is empty ("https://@host").
    if (!isPermittedFeedUrl(url) || url.authority(QUrl::FullyEncoded).contains(QLatin1Char('@'))) {
        return std::nullopt;
    }
    return url;
}

// The address and key are decoded once, from m_options, which is declared before them and so is
// already set. A bad value is not reported here; it leaves an empty optional that check() turns
// into a failure.
UpdateChecker::UpdateChecker(Options options, QObject* parent)
    : QObject(parent), m_options(std::move(options)),
      m_feedUrl(permittedFeedUrl(m_options.feedAddress)),
      m_key(codesign::decodePublicKey(utf8(m_options.publicKey)))
{
    // With this policy each redirect waits until redirectAllowed() is emitted, which gives the
    // handler in check() its say.
    m_network.setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);
}

UpdateChecker::~UpdateChecker()
{
    // abort() makes the reply emit finished() at once, so the disconnect has to come first or
    // replyFinished() would run on an object being destroyed.
    if (m_reply) {
        // The reply may report its end while the network manager goes away; not to us any more.
        disconnect(m_reply, nullptr, this, nullptr);
        m_reply->abort();
    }
}

UpdateCheckResult UpdateChecker::failure(std::string code, std::string message) const
{
    UpdateCheckResult result;
    result.status = UpdateCheckResult::Status::failed;
    result.currentVersion = m_options.currentVersion;
    result.error = {std::move(code), std::move(message)};
    return result;
}

void UpdateChecker::check()
{
    if (m_checking) {
        return;
    }
    m_checking = true;

    std::optional<UpdateCheckResult> refused;
    // These tests also guard later dereferences: replyFinished() uses the key and the parsed
    // current version without testing them again.
    if (!m_key) {
        refused = failure("update_key_invalid",
                          "This build's update-signing key is not a base64 Ed25519 public key.");
    } else if (!UpdateVersion::parse(utf8(m_options.currentVersion))) {
        refused = failure("current_version_invalid",
                          "This build's version number cannot be compared with the feed's.");
    } else if (!m_feedUrl) {
        refused = failure("feed_address_refused", "This build's update feed is not an https "
                                                  "address.");
    }
    // Queued so that finished() is not emitted inside check(), and a caller can rely on the same
    // order as for a network answer. m_checking stays true until then.
    if (refused) {
        QMetaObject::invokeMethod(
            this, [this, result = std::move(*refused)]() mutable { finish(std::move(result)); },
            Qt::QueuedConnection);
        return;
    }

    QNetworkRequest request(*m_feedUrl);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setMaximumRedirectsAllowed(maximumRedirects);
    request.setTransferTimeout(static_cast<int>(m_options.transferTimeout.count()));

    m_body.clear();
    m_refusal = Refusal::none;
    m_reply = m_network.get(request);
    connect(m_reply, &QNetworkReply::redirected, this, [this](const QUrl& target) {
        if (!m_reply) {
            return;
        }
        if (isPermittedFeedUrl(target)) {
            emit m_reply->redirectAllowed();
        } else {
            // Recorded before abort(), which runs replyFinished() before it returns; without it
            // the abort would be reported as a time-out.
            m_refusal = Refusal::redirect;
            m_reply->abort();
        }
    });
    connect(m_reply, &QNetworkReply::metaDataChanged, this, [this] {
        const QVariant length =
            m_reply ? m_reply->header(QNetworkRequest::ContentLengthHeader) : QVariant();
        // A declared length over the limit ends the transfer before the body is read. A missing or
        // understated length is caught by the count in readAvailable().
        if (length.isValid() && length.toLongLong() > updateFeedMaximumSize) {
            m_refusal = Refusal::tooLarge;
            m_reply->abort();
        }
    });
    connect(m_reply, &QNetworkReply::readyRead, this, &UpdateChecker::readAvailable);
    connect(m_reply, &QNetworkReply::finished, this, &UpdateChecker::replyFinished);
}

void UpdateChecker::readAvailable()
{
    // Once a refusal is recorded nothing more is read, so the body never grows beyond the limit
    // plus one byte and the room below stays at least 1.
    if (!m_reply || !m_reply->isOpen() || m_refusal != Refusal::none) {
        return;
    }
    // Read no more than one byte past the limit, so a large answer never sits in our memory.
    const qint64 room = updateFeedMaximumSize + 1 - m_body.size();
    m_body.append(m_reply->read(room));
    if (m_body.size() > updateFeedMaximumSize) {
        m_refusal = Refusal::tooLarge;
        m_reply->abort();
    }
}

void UpdateChecker::replyFinished()
{
    QPointer<QNetworkReply> reply = m_reply;
    if (!reply) {
        return;
    }
    // Picks up bytes that arrived with the end of the transfer, and may itself record tooLarge. It
    // needs m_reply, so the pointer is cleared only afterwards.
    readAvailable();
    m_reply = nullptr;
    reply->deleteLater();

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The order matters. An abort also shows up as OperationCanceledError, so recorded refusals
    // come first; a 404 also sets a reply error, so the status test precedes the general one.
    // Status 0 means no HTTP answer came, as when the connection fails.
    if (m_refusal == Refusal::redirect) {
        finish(failure("feed_address_refused",
                       "The update feed redirected to an address that is not https."));
    } else if (m_refusal == Refusal::tooLarge) {
        finish(failure("feed_too_large", "The update feed is larger than 64 KiB."));
    } else if (reply->error() == QNetworkReply::OperationCanceledError ||
               reply->error() == QNetworkReply::TimeoutError) {
        // We abort only with a refusal recorded, so this is the transfer time-out.
        finish(failure("feed_timed_out", "The update feed did not answer in time."));
    } else if (status != 0 && status != 200) {
        finish(failure("feed_unavailable", "The update feed answered with HTTP status " +
                                               std::to_string(status) + "."));
    } else if (reply->error() != QNetworkReply::NoError) {
        finish(failure("feed_unavailable",
                       "The update feed could not be loaded: " + utf8(reply->errorString())));
    } else if (!isPermittedFeedUrl(reply->url())) {
        finish(failure("feed_address_refused", "The update feed came from an address that is "
                                               "not https."));
    } else {
        auto feed = UpdateFeed::read(m_body, *m_key);
        m_body.clear();
        if (!feed) {
            finish(failure(feed.error().code, feed.error().message));
            return;
        }
        const auto current = UpdateVersion::parse(utf8(m_options.currentVersion));
        UpdateCheckResult result;
        result.currentVersion = m_options.currentVersion;
        result.latestVersion = feed->version().text();
        // Only a strictly newer version counts: with 1.9 running, 1.10 is an update, while 1.9 or
        // 1.8 gives upToDate.
        if (feed->version() > *current) {
            result.status = UpdateCheckResult::Status::updateAvailable;
            result.downloadAddress = feed->downloadAddress();
        } else {
            result.status = UpdateCheckResult::Status::upToDate;
        }
        finish(std::move(result));
    }
}

void UpdateChecker::finish(UpdateCheckResult result)
{
    // Cleared before the signal, so a slot may call check() again straight away.
    m_checking = false;
    emit finished(result);
}

} // namespace quorvel::app::shell

#include "moc_UpdateChecker.cpp"
