/*
 * Posts one feedback submission and turns whatever comes back into a FeedbackSubmitResult.
 * submit() checks the endpoint, encodes the body, builds the request and hands both to a
 * FeedbackExchange, then suspends until done() and copies outcome(). Inside the exchange the
 * reply's signals, the deadline timer and an authentication challenge all lead to conclude(),
 * where the first to arrive fixes the result and later ones change nothing. The status decides
 * first; body bytes are taken only once it is known to be 200, and receiptOutcome() then judges
 * them.
 */
#include "app/feedback/FeedbackClient.h"

#include "foundation/Json.h"

#include <boost/json/object.hpp>

#include <QAuthenticator>
#include <QCoro/QCoroSignal>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

#include <charconv>
#include <string_view>
#include <utility>

namespace quorvel::feedback {

namespace {

constexpr std::int64_t defaultRetryAfterSeconds = 60;

// One POST and its answer. Ends exactly once with done(); outcome() holds the result from then.
class FeedbackExchange final : public QObject
{
    Q_OBJECT

public:
    // The network manager is the parent, so an exchange still running is destroyed along with the
    // manager.
    FeedbackExchange(QNetworkAccessManager& network, const QNetworkRequest& request,
                     const QByteArray& body, QString submissionId,
                     std::chrono::milliseconds totalLimit)
        : QObject(&network), m_submissionId(std::move(submissionId))
    {
        // The deadline runs from before the post and is not restarted by progress, unlike the
        // request's transfer timeout. With limits of 20 s and 30 s, an answer that trickles one
        // byte every 10 s never counts as stalled but still ends at 30 s.
        m_deadline.setSingleShot(true);
        connect(&m_deadline, &QTimer::timeout, this,
                [this] { conclude(FeedbackSubmitResult::failed(FeedbackError::unavailable())); });
        m_deadline.start(totalLimit);

        m_reply = network.post(request, body);
        // Qt holds at most this much of the answer for us; we take it as it comes.
        m_reply->setReadBufferSize(FeedbackClient::maximumReceiptSize + 1);
        connect(m_reply, &QNetworkReply::metaDataChanged, this, &FeedbackExchange::headersArrived);
        connect(m_reply, &QNetworkReply::readyRead, this, &FeedbackExchange::readBody);
        connect(m_reply, &QNetworkReply::finished, this, &FeedbackExchange::replyFinished);
        // We hold no credentials: a challenge ends the exchange rather than waiting for a body
        // Qt would read before giving up on it.
        connect(&network, &QNetworkAccessManager::authenticationRequired, this,
                [this](QNetworkReply* reply, QAuthenticator*) {
                    // The signal belongs to the manager, which other exchanges may share, so a
                    // challenge to another reply must not end this one.
                    if (reply == m_reply) {
                        conclude(FeedbackSubmitResult::failed(FeedbackError::unavailable()));
                    }
                });
    }

    const std::optional<FeedbackSubmitResult>& outcome() const { return m_outcome; }

signals:
    void done();

private:
    void headersArrived()
    {
        const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // The signal can come more than once, and before a status is known. The receipt flag keeps
        // a repeat from judging the same 200 again.
        if (m_outcome || m_readingReceipt || !status.isValid()) {
            return;
        }
        if (status.toInt() == 200) {
            m_readingReceipt = true;
            // Bytes that arrived before the status was judged are still in Qt's buffer, so they
            // are fetched here instead of waiting for another readyRead.
            readBody();
        } else {
            conclude(statusOutcome(status.toInt()));
        }
    }

    void readBody()
    {
        if (m_outcome || !m_readingReceipt) {
            return;
        }
        // Never more than one byte past the limit, so a long answer is never held.
        while (m_reply->bytesAvailable() > 0) {
            // The request shrinks as the receipt grows: with 4,000 bytes held it asks for at most
            // 97, which gives 4,097 and fails the check below. While the loop continues at most
            // 4,096 are held, so it always asks for at least one.
            m_receipt.append(
                m_reply->read(FeedbackClient::maximumReceiptSize + 1 - m_receipt.size()));
            if (m_receipt.size() > FeedbackClient::maximumReceiptSize) {
                conclude(FeedbackSubmitResult::failed(FeedbackError::invalidResponse()));
                return;
            }
        }
    }

    void replyFinished()
    {
        if (m_outcome) {
            return;
        }
        const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // Judged before error(), because Qt also reports HTTP statuses such as 429 as reply
        // errors; the other order would turn a rate limit into a plain unavailable.
        if (!m_readingReceipt && status.isValid() && status.toInt() != 200) {
            conclude(statusOutcome(status.toInt()));
            return;
        }
        if (m_reply->error() != QNetworkReply::NoError) {
            // No connection, TLS refused, a stall, a drop while the receipt was read.
            conclude(FeedbackSubmitResult::failed(FeedbackError::unavailable()));
            return;
        }
        if (!status.isValid()) {
            conclude(FeedbackSubmitResult::failed(FeedbackError::invalidResponse()));
            return;
        }
        // A reply can finish without headersArrived() having seen its status. Setting the flag
        // lets readBody() drain what is left, and that may itself conclude when the receipt is too
        // long, hence the check after it.
        m_readingReceipt = true;
        readBody();
        if (!m_outcome) {
            conclude(receiptOutcome());
        }
    }

    FeedbackSubmitResult statusOutcome(int status) const
    {
        // A 200 does not come here. Redirects, server errors and even other 2xx codes such as 204
        // fall to the default, since none of them brings the receipt that confirms a submission.
        switch (status) {
        case 429:
            return FeedbackSubmitResult::failed(
                FeedbackError::rateLimited(retryAfterSeconds(m_reply->rawHeader("Retry-After"))));
        case 400:
        case 413:
            return FeedbackSubmitResult::failed(FeedbackError::invalidInput());
        default:
            return FeedbackSubmitResult::failed(FeedbackError::unavailable());
        }
    }

    FeedbackSubmitResult receiptOutcome() const
    {
        // Each step yields null or nothing when the one before failed, so broken JSON, a top-level
        // array, an absent member and an unsuitable value all end in the one check below.
        const auto parsed =
            foundation::parseJson(std::string_view(m_receipt.constData(), m_receipt.size()));
        const auto* object = parsed ? parsed.value().if_object() : nullptr;
        const auto* member = object ? object->if_contains("submissionId") : nullptr;
        const auto echoed = member ? foundation::jsonString(*member) : std::nullopt;
        // The comparison is exact, case included: an upper-case identifier echoed in lower case is
        // refused.
        if (!echoed || QString::fromUtf8(echoed->data(), static_cast<qsizetype>(echoed->size())) !=
                           m_submissionId) {
            return FeedbackSubmitResult::failed(FeedbackError::invalidResponse());
        }
        return FeedbackSubmitResult::accepted();
    }

    void conclude(FeedbackSubmitResult result)
    {
        if (m_outcome) {
            return;
        }
        // Stored before done() is emitted, because submit() dereferences outcome() as soon as it
        // resumes.
        m_outcome = std::move(result);
        m_deadline.stop();
        if (m_reply) {
            // abort() makes the reply emit finished(), so the connections go first to keep it from
            // calling back into this object.
            disconnect(m_reply, nullptr, this, nullptr);
            // Whatever is left of the answer is not read.
            m_reply->abort();
            m_reply->deleteLater();
        }
        emit done();
    }

    QString m_submissionId;
    QPointer<QNetworkReply> m_reply;
    QTimer m_deadline;
    QByteArray m_receipt;
    // True once the status is known to be 200. Until then readBody() leaves the bytes with Qt.
    bool m_readingReceipt = false;
    // Empty while the exchange runs and written once, which makes it the guard against a second
    // ending.
    std::optional<FeedbackSubmitResult> m_outcome;
};

} // namespace

std::optional<QUrl> permittedFeedbackEndpoint(const QString& text)
{
    // Tested on the raw text, because QUrl normalises the scheme and would hide how it was
    // written.
    if (!text.startsWith(QLatin1String("https://"))) {
        return std::nullopt;
    }
    for (const QChar character : text) {
        if (character.isSpace() || character.category() == QChar::Other_Control) {
            return std::nullopt;
        }
    }
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() ||
        url.authority(QUrl::FullyEncoded).contains(QLatin1Char('@'))) {
        return std::nullopt;
    }
    return url;
}

std::int64_t retryAfterSeconds(const QByteArray& value)
{
    std::string_view text(value.constData(), static_cast<std::size_t>(value.size()));
    bool negative = false;
    // std::from_chars accepts no leading plus, so the sign is taken off by hand: "+5" gives 5 and
    // "-3" gives -3, while a lone "-" leaves no digits and gives the default.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return defaultRetryAfterSeconds;
    }
    // The sign goes back on before the range check, so -9223372036854775808 fits.
    const std::string signedText = (negative ? "-" : "") + std::string(text);
    std::int64_t seconds = 0;
    const auto [end, error] =
        std::from_chars(signedText.data(), signedText.data() + signedText.size(), seconds);
    // Only digits are left by now, so what fails here is a number out of range:
    // 9223372036854775808 gives 60, not a clamped value.
    if (error != std::errc() || end != signedText.data() + signedText.size()) {
        return defaultRetryAfterSeconds;
    }
    return seconds;
}

FeedbackClient::FeedbackClient(Options options)
    : m_options(std::move(options)), m_network(std::make_unique<QNetworkAccessManager>())
{
    m_network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

FeedbackClient::~FeedbackClient() = default;

bool FeedbackClient::isConfigured() const
{
    return permittedFeedbackEndpoint(m_options.endpoint).has_value();
}

QCoro::Task<FeedbackSubmitResult> FeedbackClient::submit(FeedbackSubmission submission)
{
    // Checked before encoding, so without a permitted endpoint the result is unavailable even for
    // a submission that cannot be encoded.
    const std::optional<QUrl> endpoint = permittedFeedbackEndpoint(m_options.endpoint);
    if (!endpoint) {
        co_return FeedbackSubmitResult::failed(FeedbackError::unavailable());
    }
    const std::optional<QByteArray> body = submission.encoded();
    if (!body) {
        co_return FeedbackSubmitResult::notEncodable();
    }

    QNetworkRequest request(*endpoint);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setRawHeader(QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json"));
    // Qt 6 follows redirects by default; with the manual policy a 3xx arrives as an ordinary
    // status and ends as unavailable.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    // When this runs out Qt aborts the reply, which reaches replyFinished() as an error and
    // becomes unavailable.
    request.setTransferTimeout(static_cast<int>(m_options.stallLimit.count()));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // Added to the default configuration's authorities, not put in their place; peer verification
    // stays on either way.
    if (!m_options.extraCaCertificates.isEmpty()) {
        tls.addCaCertificates(QSslCertificate::fromData(m_options.extraCaCertificates));
    }
    request.setSslConfiguration(tls);

    auto* exchange = new FeedbackExchange(*m_network, request, *body, submission.submissionId,
                                          m_options.totalLimit);
    // The exchange concludes only from event loop callbacks, and none can run between its
    // construction and this wait, so done() cannot be missed. Keep suspension points out of that
    // gap.
    co_await qCoro(exchange, &FeedbackExchange::done);
    const FeedbackSubmitResult result = *exchange->outcome();
    // The coroutine may be resumed from within the emission of done(), with the exchange still on
    // the call stack, so deletion waits for the event loop. The result has been copied by then.
    exchange->deleteLater();
    co_return result;
}

} // namespace quorvel::feedback

#include "FeedbackClient.moc"
