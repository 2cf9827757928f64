/*
 * Holds the feedback draft, decides whether it may be sent and records how the attempt ended.
 * submit() passes canSubmit(), marks the model as sending, awaits the client with a snapshot of
 * the draft and hands the result to finishSubmission(). The sending flag, the submitted flag and
 * the retry time together block further attempts; beginPresentation() lifts only the submitted
 * flag, and the retry time simply passes.
 */
#include "app/feedback/FeedbackModel.h"

#include "app/feedback/FeedbackSubmitting.h"

#include <QPointer>
#include <QRegularExpression>
#include <QUuid>

#include <algorithm>
#include <utility>

namespace quorvel::feedback {

namespace {

constexpr std::chrono::seconds waitAfterSuccess{30};
// Bounds on the wait the service asks for, in seconds: -3 and 0 become 1, and 3600 becomes 300.
constexpr std::int64_t shortestRateLimit = 1;
constexpr std::int64_t longestRateLimit = 300;
constexpr qsizetype longestEmail = 254;

// Both the message and the address are trimmed of Unicode white space and line breaks (the
// separators, U+0009 to U+000D and U+0085), which is what QString::trimmed() removes.
QString trimmed(const QString& text)
{
    return text.trimmed();
}

} // namespace

FeedbackModel::FeedbackModel(FeedbackApp app, std::shared_ptr<FeedbackSubmitting> client, Now now,
                             QObject* parent)
    : QObject(parent), m_app(std::move(app)), m_client(std::move(client)),
      m_now(now ? std::move(now) : Now([] { return std::chrono::system_clock::now(); }))
{}

FeedbackModel::~FeedbackModel() = default;

void FeedbackModel::setCategory(FeedbackCategory category)
{
    // An unchanged value emits nothing, here and in the other setters, so a view that writes back
    // what it has just read starts no loop of signals.
    if (m_category != category) {
        m_category = category;
        emit changed();
    }
}

void FeedbackModel::setMessage(const QString& message)
{
    if (m_message != message) {
        m_message = message;
        emit changed();
    }
}

void FeedbackModel::setReplyEmail(const QString& replyEmail)
{
    if (m_replyEmail != replyEmail) {
        m_replyEmail = replyEmail;
        emit changed();
    }
}

qsizetype FeedbackModel::messageLength() const
{
    qsizetype length = 0;
    const qsizetype size = m_message.size();
    for (qsizetype i = 0; i < size; ++i) {
        // A surrogate pair counts once: a letter followed by one emoji outside the basic plane is
        // three UTF-16 units but gives 2. An unpaired surrogate counts as one.
        if (m_message.at(i).isHighSurrogate() && i + 1 < size &&
            m_message.at(i + 1).isLowSurrogate()) {
            ++i;
        }
        ++length;
    }
    return length;
}

std::int64_t FeedbackModel::remainingSeconds() const
{
    if (!m_retryAt) {
        return 0;
    }
    // Rounding up keeps canSubmit() false until the wait is really over: 0.2 s left gives 1, not
    // 0. No signal marks the end of the wait, so a countdown has to ask again.
    const auto left = std::chrono::ceil<std::chrono::seconds>(*m_retryAt - m_now());
    return std::max<std::int64_t>(left.count(), 0);
}

std::optional<QString> FeedbackModel::validationMessage() const
{
    if (trimmed(m_message).isEmpty()) {
        return QStringLiteral("Write a message to send feedback.");
    }
    // Counts the text as typed, though the trimmed text is sent: 4,000 letters and a trailing
    // space are 4,001 and too long.
    if (messageLength() > maximumMessageLength) {
        return QStringLiteral("Please keep your message to 4,000 characters.");
    }
    const QString address = trimmed(m_replyEmail);
    if (!address.isEmpty() && !isValidEmail(address)) {
        return QStringLiteral("Enter a valid email address or leave it blank.");
    }
    return std::nullopt;
}

bool FeedbackModel::isServiceConfigured() const
{
    // Only the client knows the build's setting; without one a submission ends as unavailable.
    return !m_client || m_client->isConfigured();
}

bool FeedbackModel::canSubmit() const
{
    return isServiceConfigured() && !m_isSending && !m_didSubmit && remainingSeconds() == 0 &&
           !validationMessage();
}

bool FeedbackModel::isValidEmail(const QString& address)
{
    for (const QChar unit : address) {
        if (unit.unicode() < 0x21 || unit.unicode() > 0x7E) {
            return false;
        }
    }
    // All ASCII by now, so characters are bytes.
    if (address.size() > longestEmail) {
        return false;
    }
    static const QRegularExpression pattern(QString::fromLatin1(
        R"re(^[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+(?:\.[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+)*)re"
        R"re(@[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)re"
        R"re((?:\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)+$)re"));
    return pattern.match(address).hasMatch();
}

FeedbackSubmission FeedbackModel::makeSubmission() const
{
    const QString address = trimmed(m_replyEmail);
    // Each call draws a new identifier, so a retry of the same draft is a different submission to
    // the service.
    return FeedbackSubmission{
        .schemaVersion = 1,
        // Qt writes UUIDs in lower case; the service expects upper case.
        .submissionId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(),
        .appId = m_app.id,
        .appVersion = m_app.version,
        .appBuild = m_app.build,
        .platform = QStringLiteral("linux"),
        .osVersion = m_app.osVersion,
        .category = m_category,
        .message = trimmed(m_message),
        .replyEmail = address.isEmpty() ? std::nullopt : std::optional<QString>(address),
    };
}

QCoro::Task<void> FeedbackModel::submit()
{
    if (!canSubmit()) {
        co_return;
    }
    // Set before the first suspension, so a second call made while this one waits is turned away
    // by canSubmit().
    m_isSending = true;
    m_errorMessage.reset();
    emit changed();

    // After the wait the model may be gone, so the coroutine keeps its own guarded pointer and its
    // own share of the client, and touches members only once self is found alive.
    const QPointer<FeedbackModel> self(this);
    const std::shared_ptr<FeedbackSubmitting> client = m_client;
    FeedbackSubmitResult result; // unavailable until the client says otherwise
    try {
        if (client) {
            // makeSubmission() runs before the wait, so later edits to the draft do not alter what
            // is sent.
            result = co_await client->submit(makeSubmission());
        }
    } catch (...) {
        // Whatever the transport threw, nothing was confirmed.
        result = FeedbackSubmitResult::failed(FeedbackError::unavailable());
    }
    if (self) {
        finishSubmission(result);
    }
}

void FeedbackModel::finishSubmission(const FeedbackSubmitResult& result)
{
    if (result.isAccepted()) {
        m_message.clear();
        m_replyEmail.clear();
        m_category = FeedbackCategory::general;
        // Outlasts beginPresentation() and discard(), so reopening the sheet does not shorten the
        // wait.
        m_retryAt = m_now() + waitAfterSuccess;
        m_didSubmit = true;
        m_isSending = false;
        // Emitted once, after all fields are set, so a listener never sees a cleared draft that
        // still counts as sending.
        emit changed();
        return;
    }
    // A submission that could not be encoded carries no FeedbackError and is shown with the
    // unavailable text.
    const FeedbackError error = result.error().value_or(FeedbackError::unavailable());
    // Other failures set no wait, so the user may try again at once.
    if (error.kind() == FeedbackError::Kind::rateLimited) {
        const std::int64_t seconds =
            std::clamp(error.seconds(), shortestRateLimit, longestRateLimit);
        m_retryAt = m_now() + std::chrono::seconds(seconds);
    }
    m_errorMessage = error.description();
    m_isSending = false;
    emit changed();
}

void FeedbackModel::beginPresentation()
{
    if (m_isSending || !m_didSubmit) {
        return;
    }
    m_didSubmit = false;
    emit changed();
}

void FeedbackModel::discard()
{
    if (m_isSending) {
        return;
    }
    m_message.clear();
    m_replyEmail.clear();
    m_category = FeedbackCategory::general;
    // The retry time and the submitted flag stay as they are; emptying the draft does not open the
    // way to an earlier submission.
    m_errorMessage.reset();
    emit changed();
}

} // namespace quorvel::feedback

#include "moc_FeedbackModel.cpp"
