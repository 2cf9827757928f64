#include "app/feedback/FeedbackModel.h"
#include "app/feedback/tests/support/FeedbackMetaTypes.h"
#include "app/feedback/tests/support/ScriptedSubmitter.h"
#include "app/tests/support/QtTestSuites.h"

#include <QRegularExpression>
#include <QTest>

#include <memory>

using namespace std::chrono_literals;

namespace quorvel::feedback {

namespace {

using testing::FixedClock;
using testing::ScriptedSubmitter;

const QString writeAMessage = QStringLiteral("Write a message to send feedback.");
const QString tooLong = QStringLiteral("Please keep your message to 4,000 characters.");
const QString badAddress = QStringLiteral("Enter a valid email address or leave it blank.");

FeedbackApp sampleApp()
{
    return FeedbackApp{.id = QStringLiteral("quorvel-core"),
                       .name = QStringLiteral("Quorvel Core"),
                       .version = QStringLiteral("0.1.0"),
                       .build = QStringLiteral("412"),
                       .osVersion = QStringLiteral("6.1.0")};
}

QString repeated(const QString& piece, int count)
{
    return piece.repeated(count);
}

} // namespace

class FeedbackModelTest final : public QObject
{
    Q_OBJECT

private:
    FixedClock m_clock;
    std::shared_ptr<ScriptedSubmitter> m_submitter;
    std::unique_ptr<FeedbackModel> m_model;

    void send() { m_model->submit(); }

private slots:
    void init()
    {
        m_clock = FixedClock();
        m_submitter = std::make_shared<ScriptedSubmitter>();
        m_model = std::make_unique<FeedbackModel>(sampleApp(), m_submitter, m_clock.function());
    }

    void validatesTheDraft_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("replyEmail");
        QTest::addColumn<QString>("expected"); // empty: valid
        const QString letters3998 = repeated(QStringLiteral("a"), 3998);
        QTest::newRow("empty") << QString() << QString() << writeAMessage;
        QTest::newRow("blanks and line breaks")
            << QStringLiteral(" \n\t\u2028\u00a0\r") << QString() << writeAMessage;
        QTest::newRow("blanks, with a bad address too")
            << QStringLiteral("   ") << QStringLiteral("no") << writeAMessage;
        QTest::newRow("4,000 with a blank at each end")
            << QStringLiteral(" ") + letters3998 + QStringLiteral(" ") << QString() << QString();
        QTest::newRow("4,001 with a blank at each end")
            << QStringLiteral(" ") + letters3998 + QStringLiteral("a ") << QString() << tooLong;
        QTest::newRow("2,000 flags")
            << repeated(QStringLiteral("\U0001F1E9\U0001F1EA"), 2000) << QString() << QString();
        QTest::newRow("2,001 flags")
            << repeated(QStringLiteral("\U0001F1E9\U0001F1EA"), 2001) << QString() << tooLong;
        QTest::newRow("too long comes before the address")
            << repeated(QStringLiteral("a"), 4001) << QStringLiteral("no") << tooLong;
        QTest::newRow("an address with blanks around it")
            << QStringLiteral("hi") << QStringLiteral("  someone@example.org \n") << QString();
        QTest::newRow("an address of blanks only")
            << QStringLiteral("hi") << QStringLiteral("   ") << QString();
        QTest::newRow("a bad address")
            << QStringLiteral("hi") << QStringLiteral("someone@example") << badAddress;
    }

    void validatesTheDraft()
    {
        QFETCH(QString, message);
        QFETCH(QString, replyEmail);
        QFETCH(QString, expected);
        m_model->setMessage(message);
        m_model->setReplyEmail(replyEmail);
        QCOMPARE(m_model->validationMessage().value_or(QString()), expected);
        QCOMPARE(m_model->canSubmit(), expected.isEmpty());
    }

    void countsScalarValues_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<qsizetype>("length");
        QTest::newRow("empty") << QString() << qsizetype(0);
        QTest::newRow("letters, blanks kept") << QStringLiteral(" ab ") << qsizetype(4);
        QTest::newRow("combining accent") << QStringLiteral("e\u0301") << qsizetype(2);
        QTest::newRow("flag") << QStringLiteral("\U0001F1E9\U0001F1EA") << qsizetype(2);
        QTest::newRow("skin tone") << QStringLiteral("\U0001F44D\U0001F3FD") << qsizetype(2);
        QTest::newRow("unpaired surrogate") << QString(QChar(0xD800)) << qsizetype(1);
    }

    void countsScalarValues()
    {
        QFETCH(QString, message);
        QFETCH(qsizetype, length);
        m_model->setMessage(message);
        QCOMPARE(m_model->messageLength(), length);
    }

    void checksAddresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("valid");
        const QString at = QStringLiteral("@");
        // 64 + 1 + 189 = 254 bytes; one more letter makes 255.
        const QString domain254 = repeated(QStringLiteral("a"), 63) + "." +
                                  repeated(QStringLiteral("b"), 63) + "." +
                                  repeated(QStringLiteral("c"), 61);
        const QString local = repeated(QStringLiteral("l"), 64);
        QTest::newRow("letters and two labels") << QStringLiteral("someone@example.org") << true;
        QTest::newRow("every atom character")
            << QStringLiteral("a!#$%&'*+/=?^_`{|}~-z.x@mail.example.org") << true;
        QTest::newRow("one-character labels") << QStringLiteral("a@b.c") << true;
        QTest::newRow("digits and inner hyphen") << QStringLiteral("a1@x-9.e2") << true;
        QTest::newRow("upper case") << QStringLiteral("SomeOne@Example.ORG") << true;
        QTest::newRow("no dot after the at sign") << QStringLiteral("someone@example") << false;
        QTest::newRow("two dots in a row") << QStringLiteral("some..one@example.org") << false;
        QTest::newRow("dot first") << QStringLiteral(".someone@example.org") << false;
        QTest::newRow("dot before the at sign") << QStringLiteral("someone.@example.org") << false;
        QTest::newRow("label starts with a hyphen")
            << QStringLiteral("someone@-example.org") << false;
        QTest::newRow("label ends with a hyphen")
            << QStringLiteral("someone@example-.org") << false;
        QTest::newRow("underscore in the domain")
            << QStringLiteral("someone@ex_ample.org") << false;
        QTest::newRow("space inside") << QStringLiteral("some one@example.org") << false;
        QTest::newRow("non-ASCII letter") << QStringLiteral("s\u00f6meone@example.org") << false;
        QTest::newRow("non-ASCII domain") << QStringLiteral("someone@b\u00fccher.de") << false;
        QTest::newRow("tab") << QStringLiteral("someone@example.org\t") << false;
        QTest::newRow("final line break") << QStringLiteral("someone@example.org\n") << false;
        QTest::newRow("two at signs") << QStringLiteral("a@b@example.org") << false;
        QTest::newRow("no local part") << QStringLiteral("@example.org") << false;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("254 bytes") << local + at + domain254 << true;
        QTest::newRow("255 bytes") << local + at + domain254 + QStringLiteral("c") << false;
    }

    void checksAddresses()
    {
        QFETCH(QString, address);
        QFETCH(bool, valid);
        QCOMPARE(FeedbackModel::isValidEmail(address), valid);
    }

    void buildsTheSubmission_data()
    {
        QTest::addColumn<QString>("replyEmail");
        QTest::addColumn<std::optional<QString>>("sent");
        QTest::newRow("address trimmed")
            << QStringLiteral(" someone@example.org\n")
            << std::optional<QString>(QStringLiteral("someone@example.org"));
        QTest::newRow("blank address left out")
            << QStringLiteral(" \t ") << std::optional<QString>();
    }

    void buildsTheSubmission()
    {
        QFETCH(QString, replyEmail);
        QFETCH(std::optional<QString>, sent);
        m_model->setCategory(FeedbackCategory::security);
        m_model->setMessage(QStringLiteral("\n  The key leaks  \n"));
        m_model->setReplyEmail(replyEmail);
        send();

        QCOMPARE(m_submitter->submissions.size(), std::size_t{1});
        const FeedbackSubmission& submission = m_submitter->submissions.front();
        QCOMPARE(submission.schemaVersion, 1);
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-"
                                                  "[89AB][0-9A-F]{3}-[0-9A-F]{12}$"))
                    .match(submission.submissionId)
                    .hasMatch());
        QCOMPARE(submission.appId, QStringLiteral("quorvel-core"));
        QCOMPARE(submission.appVersion, QStringLiteral("0.1.0"));
        QCOMPARE(submission.appBuild, QStringLiteral("412"));
        QCOMPARE(submission.platform, QStringLiteral("linux"));
        QCOMPARE(submission.osVersion, QStringLiteral("6.1.0"));
        QCOMPARE(submission.category, FeedbackCategory::security);
        QCOMPARE(submission.message, QStringLiteral("The key leaks"));
        QCOMPARE(submission.replyEmail, sent);
    }

    void givesEachSubmissionAFreshIdentifier()
    {
        m_submitter->result = FeedbackSubmitResult::failed(FeedbackError::unavailable());
        m_model->setMessage(QStringLiteral("hi"));
        send();
        send();
        QCOMPARE(m_submitter->submissions.size(), std::size_t{2});
        QVERIFY(m_submitter->submissions[0].submissionId !=
                m_submitter->submissions[1].submissionId);
    }

    void clearsTheDraftAndWaitsAfterSuccess()
    {
        m_model->setCategory(FeedbackCategory::bug);
        m_model->setMessage(QStringLiteral("Thanks"));
        m_model->setReplyEmail(QStringLiteral("someone@example.org"));
        send();

        QCOMPARE(m_model->message(), QString());
        QCOMPARE(m_model->replyEmail(), QString());
        QCOMPARE(m_model->category(), FeedbackCategory::general);
        QVERIFY(m_model->didSubmit());
        QVERIFY(!m_model->isSending());
        QCOMPARE(m_model->errorMessage(), std::nullopt);
        QCOMPARE(m_model->remainingSeconds(), 30);

        m_model->beginPresentation();
        QVERIFY(!m_model->didSubmit());
        m_model->setMessage(QStringLiteral("One more thing"));
        m_clock.now += 29s;
        QCOMPARE(m_model->remainingSeconds(), 1);
        QVERIFY(!m_model->canSubmit());
        m_clock.now += 1s;
        QCOMPARE(m_model->remainingSeconds(), 0);
        QVERIFY(m_model->canSubmit());
    }

    void roundsTheWaitUp_data()
    {
        QTest::addColumn<qint64>("elapsedMicroseconds");
        QTest::addColumn<qint64>("remaining");
        QTest::newRow("nothing elapsed") << qint64(0) << qint64(30);
        QTest::newRow("29.0001 s left") << qint64(999'900) << qint64(30);
        QTest::newRow("0.2 s left") << qint64(29'800'000) << qint64(1);
        QTest::newRow("exactly none left") << qint64(30'000'000) << qint64(0);
        QTest::newRow("long past") << qint64(3'600'000'000) << qint64(0);
    }

    void roundsTheWaitUp()
    {
        QFETCH(qint64, elapsedMicroseconds);
        QFETCH(qint64, remaining);
        QCOMPARE(m_model->remainingSeconds(), 0); // no wait before the first submission
        m_model->setMessage(QStringLiteral("hi"));
        send();
        m_clock.now += std::chrono::microseconds(elapsedMicroseconds);
        QCOMPARE(m_model->remainingSeconds(), remaining);
    }

    void boundsTheRateLimit_data()
    {
        QTest::addColumn<qint64>("asked");
        QTest::addColumn<qint64>("waited");
        QTest::newRow("-5") << qint64(-5) << qint64(1);
        QTest::newRow("0") << qint64(0) << qint64(1);
        QTest::newRow("1") << qint64(1) << qint64(1);
        QTest::newRow("120") << qint64(120) << qint64(120);
        QTest::newRow("300") << qint64(300) << qint64(300);
        QTest::newRow("3,600") << qint64(3600) << qint64(300);
        QTest::newRow("largest") << std::numeric_limits<qint64>::max() << qint64(300);
        QTest::newRow("smallest") << std::numeric_limits<qint64>::min() << qint64(1);
    }

    void boundsTheRateLimit()
    {
        QFETCH(qint64, asked);
        QFETCH(qint64, waited);
        m_submitter->result = FeedbackSubmitResult::failed(FeedbackError::rateLimited(asked));
        m_model->setMessage(QStringLiteral("hi"));
        send();
        QCOMPARE(m_model->retryAt(), m_clock.now + std::chrono::seconds(waited));
        QCOMPARE(m_model->remainingSeconds(), waited);
        QVERIFY(!m_model->canSubmit());
    }

    void keepsTheDraftOnFailure_data()
    {
        QTest::addColumn<FeedbackSubmitResult>("result");
        QTest::addColumn<bool>("throws");
        QTest::addColumn<QString>("text");
        const auto failed = [](FeedbackError error) { return FeedbackSubmitResult::failed(error); };
        QTest::newRow("rate limited") << failed(FeedbackError::rateLimited(10)) << false
                                      << FeedbackError::rateLimited(10).description();
        QTest::newRow("unavailable") << failed(FeedbackError::unavailable()) << false
                                     << FeedbackError::unavailable().description();
        QTest::newRow("invalid response") << failed(FeedbackError::invalidResponse()) << false
                                          << FeedbackError::invalidResponse().description();
        QTest::newRow("invalid input") << failed(FeedbackError::invalidInput()) << false
                                       << FeedbackError::invalidInput().description();
        QTest::newRow("not encodable") << FeedbackSubmitResult::notEncodable() << false
                                       << FeedbackError::unavailable().description();
        QTest::newRow("another error") << FeedbackSubmitResult::accepted() << true
                                       << FeedbackError::unavailable().description();
    }

    void keepsTheDraftOnFailure()
    {
        QFETCH(FeedbackSubmitResult, result);
        QFETCH(bool, throws);
        QFETCH(QString, text);
        m_submitter->result = result;
        m_submitter->throws = throws;
        m_model->setCategory(FeedbackCategory::feature);
        m_model->setMessage(QStringLiteral(" Dark mode "));
        m_model->setReplyEmail(QStringLiteral("someone@example.org "));
        send();

        QCOMPARE(m_model->errorMessage(), std::optional<QString>(text));
        QCOMPARE(m_model->message(), QStringLiteral(" Dark mode "));
        QCOMPARE(m_model->replyEmail(), QStringLiteral("someone@example.org "));
        QCOMPARE(m_model->category(), FeedbackCategory::feature);
        QVERIFY(!m_model->didSubmit());
        QVERIFY(!m_model->isSending());

        // The old text stays through a new presentation, until the next attempt or a discard.
        m_model->beginPresentation();
        QCOMPARE(m_model->errorMessage(), std::optional<QString>(text));
        m_model->discard();
        QCOMPARE(m_model->errorMessage(), std::nullopt);
        QCOMPARE(m_model->message(), QString());
        QCOMPARE(m_model->replyEmail(), QString());
        QCOMPARE(m_model->category(), FeedbackCategory::general);
    }

    void clearsTheErrorWhenSendingAgain()
    {
        m_submitter->result = FeedbackSubmitResult::failed(FeedbackError::unavailable());
        m_model->setMessage(QStringLiteral("hi"));
        send();
        QVERIFY(m_model->errorMessage());
        m_submitter->holds = true;
        send();
        QVERIFY(m_model->isSending());
        QCOMPARE(m_model->errorMessage(), std::nullopt);
        m_submitter->release();
    }

    void changesNothingWhileSending()
    {
        m_submitter->holds = true;
        m_model->setCategory(FeedbackCategory::bug);
        m_model->setMessage(QStringLiteral("hi"));
        send();
        QVERIFY(m_model->isSending());
        QVERIFY(m_submitter->isHolding());
        QVERIFY(!m_model->canSubmit());

        send();
        m_model->beginPresentation();
        m_model->discard();
        QCOMPARE(m_submitter->submissions.size(), std::size_t{1});
        QCOMPARE(m_model->message(), QStringLiteral("hi"));
        QCOMPARE(m_model->category(), FeedbackCategory::bug);
        QVERIFY(m_model->isSending());

        m_submitter->release();
        QVERIFY(!m_model->isSending());
        QVERIFY(m_model->didSubmit());
    }

    void leavesNothingBehindWhenTheModelGoesFirst()
    {
        m_submitter->holds = true;
        m_model->setMessage(QStringLiteral("hi"));
        send();
        m_model.reset();
        // The answer arrives for a model that is gone; the sanitizers would object to any use.
        m_submitter->release();
        QCOMPARE(m_submitter->submissions.size(), std::size_t{1});
    }

    void reportsAMissingClientAsUnavailable()
    {
        FeedbackModel model(sampleApp(), nullptr, m_clock.function());
        model.setMessage(QStringLiteral("hi"));
        model.submit();
        QCOMPARE(model.errorMessage(),
                 std::optional<QString>(FeedbackError::unavailable().description()));
        QCOMPARE(model.message(), QStringLiteral("hi"));
        QVERIFY(!model.isSending());
    }

    void notifiesEveryChange()
    {
        int changes = 0;
        connect(m_model.get(), &FeedbackModel::changed, this, [&changes] { ++changes; });
        m_model->setMessage(QStringLiteral("hi"));
        m_model->setMessage(QStringLiteral("hi"));
        QCOMPARE(changes, 1);
        m_model->setReplyEmail(QStringLiteral("a@b.c"));
        m_model->setCategory(FeedbackCategory::bug);
        QCOMPARE(changes, 3);
        m_submitter->holds = true;
        send();
        QCOMPARE(changes, 4);
        m_submitter->release();
        QCOMPARE(changes, 5);
    }
};

} // namespace quorvel::feedback

QUORVEL_QTEST_GUILESS_SUITE(quorvel::feedback::FeedbackModelTest)
#include "test_feedback_model.moc"
