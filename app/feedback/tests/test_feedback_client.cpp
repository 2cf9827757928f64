#include "app/feedback/FeedbackClient.h"
#include "app/feedback/tests/support/FeedbackMetaTypes.h"
#include "app/feedback/tests/support/LoopbackHttpsServer.h"
#include "app/feedback/tests/support/TestCertificates.h"
#include "app/tests/support/QtTestSuites.h"

#include <QCoro/QCoroTask>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QUuid>

#include <algorithm>
#include <limits>
#include <optional>

using namespace std::chrono_literals;

namespace quorvel::feedback {
namespace {

using testing::LoopbackHttpsServer;
using Response = LoopbackHttpsServer::Response;
using Request = LoopbackHttpsServer::Request;

// Long enough that a test that depends on them would hang rather than pass.
constexpr auto never = std::chrono::hours(1);

FeedbackSubmission sampleSubmission(std::optional<QString> replyEmail = std::nullopt)
{
    return FeedbackSubmission{
        .schemaVersion = 1,
        .submissionId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(),
        .appId = QStringLiteral("quorvel-core"),
        .appVersion = QStringLiteral("0.1.0"),
        .appBuild = QStringLiteral("development"),
        .platform = QStringLiteral("linux"),
        .osVersion = QStringLiteral("6.1.0"),
        .category = FeedbackCategory::security,
        .message = QStringLiteral("The \"approve\" button\nis hidden \u00e9 \U0001F600"),
        .replyEmail = std::move(replyEmail),
    };
}

QByteArray echoedId(const Request& request)
{
    const auto sent = FeedbackSubmission::decoded(request.body);
    return sent ? sent->submissionId.toUtf8() : QByteArray();
}

Response receipt(const Request& request)
{
    return Response{.body = "{\"submissionId\":\"" + echoedId(request) + "\"}"};
}

// The member names of a JSON object's text, in the order written.
QStringList memberOrder(const QByteArray& json)
{
    QStringList names;
    const QJsonObject object = QJsonDocument::fromJson(json).object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        names.append(it.key());
    }
    // QJsonObject sorts its keys: order them by where they first appear in the text instead.
    std::sort(names.begin(), names.end(), [&json](const QString& a, const QString& b) {
        return json.indexOf('"' + a.toUtf8() + "\":") < json.indexOf('"' + b.toUtf8() + "\":");
    });
    return names;
}

} // namespace

char* toString(const FeedbackSubmitResult& result)
{
    if (result.isAccepted()) {
        return qstrdup("accepted");
    }
    if (result.isNotEncodable()) {
        return qstrdup("not encodable");
    }
    const FeedbackError error = *result.error();
    return qstrdup(QStringLiteral("error %1 (%2 s)")
                       .arg(static_cast<int>(error.kind()))
                       .arg(error.seconds())
                       .toUtf8()
                       .constData());
}

class FeedbackClientTest final : public QObject
{
    Q_OBJECT

private:
    testing::TestCertificates m_certificates;

    FeedbackClient::Options options(const LoopbackHttpsServer& server,
                                    std::chrono::milliseconds stall = never,
                                    std::chrono::milliseconds total = never) const
    {
        return FeedbackClient::Options{.endpoint = server.base() + QStringLiteral("/v1/feedback"),
                                       .stallLimit = stall,
                                       .totalLimit = total,
                                       .extraCaCertificates = m_certificates.authority};
    }

    static FeedbackSubmitResult send(FeedbackClient& client, const FeedbackSubmission& submission)
    {
        return QCoro::waitFor(client.submit(submission));
    }

    static FeedbackSubmitResult unavailable()
    {
        return FeedbackSubmitResult::failed(FeedbackError::unavailable());
    }
    static FeedbackSubmitResult invalidResponse()
    {
        return FeedbackSubmitResult::failed(FeedbackError::invalidResponse());
    }

private slots:
    void initTestCase() { m_certificates = testing::TestCertificates::make(); }

    void postsTheSubmissionAsOrderedJson_data()
    {
        QTest::addColumn<std::optional<QString>>("replyEmail");
        QTest::addColumn<QStringList>("members");
        const QStringList nine{"schemaVersion", "submissionId", "appId",
                               "appVersion",    "appBuild",     "platform",
                               "osVersion",     "category",     "message"};
        QTest::newRow("without a reply address") << std::optional<QString>() << nine;
        QTest::newRow("with a reply address")
            << std::optional<QString>(QStringLiteral("someone@example.org"))
            << nine + QStringList{"replyEmail"};
    }

    void postsTheSubmissionAsOrderedJson()
    {
        QFETCH(std::optional<QString>, replyEmail);
        QFETCH(QStringList, members);
        LoopbackHttpsServer server(m_certificates);
        server.setResponder(receipt);
        FeedbackClient client(options(server));
        const FeedbackSubmission submission = sampleSubmission(replyEmail);

        QCOMPARE(send(client, submission), FeedbackSubmitResult::accepted());

        QCOMPARE(server.requests().size(), std::size_t{1});
        const Request& request = server.requests().front();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, QByteArray("/v1/feedback"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(request.header("Accept"), QByteArray("application/json"));
        // Only what HTTP itself needs besides our two; no cookie, no credentials.
        const QList<QByteArray> allowed{
            "host",       "content-type",    "accept",          "content-length",
            "connection", "accept-encoding", "accept-language", "user-agent"};
        for (const QByteArray& name : request.headerNames()) {
            QVERIFY2(allowed.contains(name), name.constData());
        }
        QCOMPARE(memberOrder(request.body), members);
        QVERIFY(!request.body.contains("null"));
        QVERIFY(!request.body.contains('\n'));
        QCOMPARE(FeedbackSubmission::decoded(request.body), submission);
        QVERIFY(request.body.contains("\"category\":\"security\""));
        QVERIFY(request.body.contains("\"submissionId\":\"" + submission.submissionId.toUtf8()));
        QCOMPARE(submission.submissionId, submission.submissionId.toUpper());
    }

    void keepsNoCookies()
    {
        LoopbackHttpsServer server(m_certificates);
        server.setResponder([](const Request& request) {
            Response response = receipt(request);
            response.headers.append(
                std::pair<QByteArray, QByteArray>("Set-Cookie", "session=abc; Path=/; Secure"));
            return response;
        });
        FeedbackClient client(options(server));

        QCOMPARE(send(client, sampleSubmission()), FeedbackSubmitResult::accepted());
        QCOMPARE(send(client, sampleSubmission()), FeedbackSubmitResult::accepted());

        QCOMPARE(server.requests().size(), std::size_t{2});
        QVERIFY(!server.requests()[1].headerNames().contains("cookie"));
    }

    // Every answer but 200 is judged on its headers alone: the body it announces never comes,
    // and the limits are too long to end the exchange. The exception is 401: Qt reads its body
    // before it reports the answer (it would answer a challenge on the same connection), so that
    // one comes whole.
    void judgesTheStatusOnItsHeaders_data()
    {
        using Headers = QList<std::pair<QByteArray, QByteArray>>;
        QTest::addColumn<int>("status");
        QTest::addColumn<Headers>("headers");
        QTest::addColumn<FeedbackSubmitResult>("expected");
        const auto limited = [](std::int64_t seconds) {
            return FeedbackSubmitResult::failed(FeedbackError::rateLimited(seconds));
        };
        const auto retryAfter = [](const QByteArray& value) {
            return Headers{{"Retry-After", value}};
        };
        QTest::newRow("201") << 201 << Headers() << unavailable();
        QTest::newRow("204") << 204 << Headers() << unavailable();
        QTest::newRow("302 not followed")
            << 302 << Headers{{"Location", "/v1/elsewhere"}} << unavailable();
        QTest::newRow("400") << 400 << Headers()
                             << FeedbackSubmitResult::failed(FeedbackError::invalidInput());
        QTest::newRow("401 without a challenge") << 401 << Headers() << unavailable();
        QTest::newRow("401 with a challenge")
            << 401 << Headers{{"WWW-Authenticate", "Basic realm=\"feedback\""}} << unavailable();
        QTest::newRow("413") << 413 << Headers()
                             << FeedbackSubmitResult::failed(FeedbackError::invalidInput());
        QTest::newRow("429, 120") << 429 << retryAfter("120") << limited(120);
        QTest::newRow("429, +7") << 429 << retryAfter("+7") << limited(7);
        QTest::newRow("429, -5") << 429 << retryAfter("-5") << limited(-5);
        QTest::newRow("429, 0") << 429 << retryAfter("0") << limited(0);
        QTest::newRow("429, no header") << 429 << Headers() << limited(60);
        QTest::newRow("429, empty") << 429 << retryAfter("") << limited(60);
        QTest::newRow("429, 30s") << 429 << retryAfter("30s") << limited(60);
        QTest::newRow("429, a date")
            << 429 << retryAfter("Wed, 21 Oct 2026 07:28:00 GMT") << limited(60);
        QTest::newRow("500") << 500 << Headers() << unavailable();
    }

    void judgesTheStatusOnItsHeaders()
    {
        using Headers = QList<std::pair<QByteArray, QByteArray>>;
        QFETCH(int, status);
        QFETCH(Headers, headers);
        QFETCH(FeedbackSubmitResult, expected);
        const bool challenge = status == 401;
        LoopbackHttpsServer server(m_certificates);
        server.setResponder([&](const Request&) {
            return Response{.status = status,
                            .headers = headers,
                            .body = QByteArray(64, 'x'),
                            .delivery = challenge ? Response::Delivery::atOnce
                                                  : Response::Delivery::headersOnly,
                            .contentLength = challenge ? std::optional<qsizetype>()
                                                       : std::optional<qsizetype>(1'000'000)};
        });
        FeedbackClient client(options(server));

        QCOMPARE(send(client, sampleSubmission()), expected);
        QCOMPARE(server.requests().size(), std::size_t{1});
    }

    void readsTheReceipt_data()
    {
        QTest::addColumn<QByteArray>("bodyTemplate");
        QTest::addColumn<FeedbackSubmitResult>("expected");
        // "ID" stands for the identifier sent; "PAD" grows the body to `size` bytes.
        const auto padded = [](qsizetype size) {
            const QByteArray start = "{\"submissionId\":\"ID\",\"padding\":\"";
            const QByteArray end = "\"}";
            // The identifier's 36 characters replace the two of "ID".
            return start + QByteArray(size - start.size() - end.size() - 34, 'p') + end;
        };
        QTest::newRow("4,096 bytes") << padded(4096) << FeedbackSubmitResult::accepted();
        QTest::newRow("4,097 bytes") << padded(4097) << invalidResponse();
        QTest::newRow("a megabyte") << padded(1'000'000) << invalidResponse();
        QTest::newRow("a further member")
            << QByteArray("{\"status\":\"received\",\"submissionId\":\"ID\"}")
            << FeedbackSubmitResult::accepted();
        QTest::newRow("the identifier in lower case")
            << QByteArray("{\"submissionId\":\"id\"}") << invalidResponse();
        QTest::newRow("another identifier")
            << QByteArray("{\"submissionId\":\"00000000-0000-0000-0000-000000000000\"}")
            << invalidResponse();
        QTest::newRow("empty") << QByteArray() << invalidResponse();
        QTest::newRow("not an object") << QByteArray("[\"ID\"]") << invalidResponse();
        QTest::newRow("a number for the identifier")
            << QByteArray("{\"submissionId\":1}") << invalidResponse();
    }

    void readsTheReceipt()
    {
        QFETCH(QByteArray, bodyTemplate);
        QFETCH(FeedbackSubmitResult, expected);
        LoopbackHttpsServer server(m_certificates);
        server.setResponder([&](const Request& request) {
            QByteArray body = bodyTemplate;
            body.replace("\"ID\"", '"' + echoedId(request) + '"');
            body.replace("\"id\"", '"' + echoedId(request).toLower() + '"');
            return Response{.body = body};
        });
        FeedbackClient client(options(server));

        QCOMPARE(send(client, sampleSubmission()), expected);
    }

    void givesUpWhenTheAnswerStalls()
    {
        LoopbackHttpsServer server(m_certificates);
        server.setResponder([](const Request& request) {
            Response response = receipt(request);
            response.delivery = Response::Delivery::headersOnly;
            return response;
        });
        FeedbackClient client(options(server, 50ms, never));

        QCOMPARE(send(client, sampleSubmission()), unavailable());
    }

    void givesUpWhenTheWholeExchangeTakesTooLong()
    {
        LoopbackHttpsServer server(m_certificates);
        server.setTrickleInterval(5ms);
        server.setResponder([](const Request& request) {
            Response response = receipt(request);
            response.body = QByteArray(4000, ' ') + response.body;
            response.delivery = Response::Delivery::trickle;
            return response;
        });
        // Data keeps coming, so only the limit on the whole exchange can end it.
        FeedbackClient client(options(server, never, 200ms));

        QCOMPARE(send(client, sampleSubmission()), unavailable());
    }

    void givesUpWhenTheConnectionDropsInTheReceipt()
    {
        LoopbackHttpsServer server(m_certificates);
        server.setResponder([](const Request& request) {
            Response response = receipt(request);
            response.delivery = Response::Delivery::dropInBody;
            return response;
        });
        FeedbackClient client(options(server));

        QCOMPARE(send(client, sampleSubmission()), unavailable());
    }

    void refusesAServerItCannotVerify()
    {
        LoopbackHttpsServer server(m_certificates);
        server.setResponder(receipt);
        FeedbackClient::Options untrusting = options(server);
        untrusting.extraCaCertificates = testing::TestCertificates::make().authority;
        FeedbackClient client(untrusting);

        QCOMPARE(send(client, sampleSubmission()), unavailable());
        QCOMPARE(server.requests().size(), std::size_t{0});
    }

    void refusesEndpointsWithoutConnecting_data()
    {
        QTest::addColumn<QString>("endpoint");
        QTest::newRow("http") << QStringLiteral("http://HOST/v1/feedback");
        QTest::newRow("upper-case scheme") << QStringLiteral("HTTPS://HOST/v1/feedback");
        QTest::newRow("mixed-case scheme") << QStringLiteral("Https://HOST/v1/feedback");
        QTest::newRow("user name") << QStringLiteral("https://me@HOST/v1/feedback");
        QTest::newRow("user name and password")
            << QStringLiteral("https://me:secret@HOST/v1/feedback");
        QTest::newRow("empty user information") << QStringLiteral("https://@HOST/v1/feedback");
        QTest::newRow("no host") << QStringLiteral("https:///v1/feedback");
        QTest::newRow("a blank") << QStringLiteral("https://HOST/v1/feed back");
        QTest::newRow("empty, not configured") << QString();
    }

    void refusesEndpointsWithoutConnecting()
    {
        QFETCH(QString, endpoint);
        LoopbackHttpsServer server(m_certificates);
        server.setResponder(receipt);
        FeedbackClient::Options refused = options(server);
        refused.endpoint = endpoint.replace(QStringLiteral("HOST"), server.base().mid(8));
        FeedbackClient client(refused);

        QVERIFY(!client.isConfigured());
        QCOMPARE(send(client, sampleSubmission()), unavailable());
        QCoreApplication::processEvents();
        QCOMPARE(server.connectionCount(), 0);
    }

    void aPermittedEndpointIsConfigured()
    {
        FeedbackClient client(FeedbackClient::Options{
            .endpoint = QStringLiteral("https://feedback.example/v1/feedback")});
        QVERIFY(client.isConfigured());
    }

    void sendsNothingForATextWithoutUtf8Form()
    {
        LoopbackHttpsServer server(m_certificates);
        server.setResponder(receipt);
        FeedbackClient client(options(server));
        FeedbackSubmission submission = sampleSubmission();
        submission.message = QStringLiteral("broken ") + QChar(0xD800) + QStringLiteral(" text");

        QCOMPARE(send(client, submission), FeedbackSubmitResult::notEncodable());
        QCoreApplication::processEvents();
        QCOMPARE(server.connectionCount(), 0);
    }

    void readsRetryAfterStrictly_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<qint64>("seconds");
        QTest::newRow("largest") << QByteArray("9223372036854775807")
                                 << qint64(9223372036854775807);
        QTest::newRow("smallest") << QByteArray("-9223372036854775808")
                                  << std::numeric_limits<qint64>::min();
        QTest::newRow("past the largest") << QByteArray("9223372036854775808") << qint64(60);
        QTest::newRow("leading zeros") << QByteArray("007") << qint64(7);
        QTest::newRow("sign alone") << QByteArray("-") << qint64(60);
        QTest::newRow("two signs") << QByteArray("+-5") << qint64(60);
        QTest::newRow("leading blank") << QByteArray(" 30") << qint64(60);
        QTest::newRow("trailing blank") << QByteArray("30 ") << qint64(60);
        QTest::newRow("fraction") << QByteArray("1.5") << qint64(60);
        QTest::newRow("non-ASCII digit") << QByteArray("\xd9\xa3") << qint64(60);
    }

    void readsRetryAfterStrictly()
    {
        QFETCH(QByteArray, value);
        QFETCH(qint64, seconds);
        QCOMPARE(retryAfterSeconds(value), seconds);
    }
};

} // namespace quorvel::feedback

QUORVEL_QTEST_GUILESS_SUITE(quorvel::feedback::FeedbackClientTest)
#include "test_feedback_client.moc"
