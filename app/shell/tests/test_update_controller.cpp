/*
 * Tests the update code in layers: version numbers, reading signed feeds, the checker that fetches
 * a feed over HTTP, and the controller that schedules checks and shows their outcome. Feeds are
 * built in steps: entry() writes the inner JSON, signatureText() signs it behind a prefix, and
 * envelope() puts text and signature into the outer JSON. The data functions sign with the same
 * key members that the test bodies verify with, so both must run on one suite object. Servers,
 * clocks and checkers are local to a test. Delays pass on a virtual clock but transfers run in
 * real time, so a controller test first advances the clock and then waits with the QTRY macros.
 */
#include "app/shell/UpdateChecker.h"
#include "app/shell/UpdateController.h"
#include "app/shell/UpdateFeed.h"

#include "app/platform/tests/support/RecordingPlatformServices.h"
#include "app/platform/tests/support/VirtualClock.h"
#include "app/shell/tests/support/LoopbackHttpServer.h"
#include "foundation/Json.h"
#include "platform/codesign/Ed25519.h"
#include "app/tests/support/QtTestSuites.h"

#include <boost/json/object.hpp>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <memory>

using namespace quorvel::app::shell;
using namespace std::chrono_literals;
using quorvel::app::platform::testing::RecordingPlatformServices;
using quorvel::app::platform::testing::settle;
using quorvel::app::platform::testing::VirtualClock;
using quorvel::app::shell::testing::LoopbackHttpServer;
using quorvel::codesign::Ed25519PrivateKey;
using Status = UpdateCheckResult::Status;
using Delivery = LoopbackHttpServer::Response::Delivery;

namespace {

// Returns a view, not a copy: the string must outlive the span. The caller here passes a named
// string that lives through the signing.
std::span<const std::uint8_t> bytesOf(const std::string& text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Runs while the suite object is being constructed, before a test is active. QVERIFY would not do
// here in any case, since it leaves its function by a plain return without a value; qFatal ends
// the run instead.
Ed25519PrivateKey makeKey()
{
    auto key = Ed25519PrivateKey::generate();
    if (!key) {
        qFatal("no Ed25519 key");
    }
    // Dereferencing the named holder gives an lvalue, so without std::move this would ask for a
    // copy of the private key.
    return std::move(*key);
}

QString publicKeyText(const Ed25519PrivateKey& key)
{
    return QString::fromStdString(quorvel::codesign::encodeKey(key.publicKey()));
}

// The signature over exactly these bytes.
std::string signatureText(const Ed25519PrivateKey& key, const std::string& message)
{
    // No prefix is added here; the caller decides what is signed. That lets a test sign the bare
    // entry and show that such a signature is not accepted.
    auto signature = key.sign(bytesOf(message));
    if (!signature) {
        qFatal("signing failed");
    }
    return quorvel::codesign::encodeKey(*signature);
}

// Puts the entry in as a JSON string, not as a nested object: its quotes are escaped here and
// restored by parsing, so the reader gets back the very bytes that were signed. The two arguments
// are not checked against each other, which lets rows pair an entry with a signature that does not
// belong to it.
QByteArray envelope(const std::string& entry, const std::string& signature)
{
    boost::json::object object{{"feed", entry}, {"signature", signature}};
    return QByteArray::fromStdString(*quorvel::foundation::writeJson(object));
}

// A feed as the release tooling signs it.
QByteArray signedFeed(const Ed25519PrivateKey& key, const std::string& entry)
{
    // The prefix is signed but not sent: the envelope carries the entry alone, so the reader has
    // to put the prefix in front again before it verifies.
    return envelope(entry, signatureText(key, std::string(updateFeedSignaturePrefix) + entry));
}

// Checks nothing, so rows can also write versions and addresses that the reader must refuse. The
// default address is the one that checks() and the alert test compare with; changing it here means
// changing it there.
std::string entry(const std::string& version,
                  const std::string& download = "https://quorvel.example/download")
{
    boost::json::object object{{"version", version}, {"download_url", download}};
    return *quorvel::foundation::writeJson(object);
}

// Waits (from the event loop) for the next result of the checker.
UpdateCheckResult checkOnce(UpdateChecker& checker)
{
    // Stays empty until the signal arrives, which tells "no result yet" from a result that reports
    // a failure.
    std::optional<UpdateCheckResult> result;
    const auto connection =
        QObject::connect(&checker, &UpdateChecker::finished, &checker,
                         [&result](const UpdateCheckResult& finished) { result = finished; });
    // The connection is made first so that no result can be missed. Sender and receiver are the
    // same object, so the lambda runs directly within the emission, and a result emitted inside
    // check() would already be stored when check() returns.
    checker.check();
    // Never from inside check().
    if (result) {
        qFatal("finished() came from inside check()");
    }
    // Runs the event loop while it polls and returns as soon as a result is there; the 10 seconds
    // are only the limit.
    if (!QTest::qWaitFor([&result] { return result.has_value(); }, 10000)) {
        qFatal("no check result");
    }
    // The lambda writes to a local variable by reference. Left connected, a later check by the
    // same checker would write to it after this function has returned.
    QObject::disconnect(connection);
    return *result;
}

// Compares the whole text, so a mnemonic "&" in a button's text counts as a difference. Returns
// null if no button matches, which the caller uses to skip the alerts without a download button.
QPushButton* buttonTitled(QMessageBox* box, const QString& title)
{
    for (QAbstractButton* button : box->buttons()) {
        if (button->text() == title) {
            return qobject_cast<QPushButton*>(button);
        }
    }
    return nullptr;
}

} // namespace

// Qt Test calls a slot ending in _data first and then runs the slot of the same name once for each
// row, on this same object. The keys are the only state the tests share, so the tests do not
// depend on their order.
class TestUpdateController final : public QObject
{
    Q_OBJECT

    Ed25519PrivateKey m_key = makeKey();
    // A valid key that is never given to a reader, checker or controller here. A feed signed with
    // it is well formed and fails only at verification, which separates feed_signature_invalid
    // from feed_malformed.
    Ed25519PrivateKey m_otherKey = makeKey();

private slots:
    // Lets the automatic checks of a controller that is gone see their cancellation and end.
    void cleanup() { settle(); }

    void versionsOrderByNumber_data()
    {
        QTest::addColumn<QString>("older");
        QTest::addColumn<QString>("newer");
        // As text "1.10" sorts before "1.9", because '1' is less than '9'; as numbers 10 is more
        // than 9.
        QTest::newRow("tenth after ninth") << "1.9"
                                           << "1.10";
        QTest::newRow("patch") << "0.1.0"
                               << "0.1.1";
        // The first component that differs decides: 1 is less than 2, and the 99s after it no
        // longer count.
        QTest::newRow("major beats longer") << "1.99.99"
                                            << "2";
        QTest::newRow("extra component") << "1.0"
                                         << "1.0.0.1";
        // Nine digits are accepted here, while notVersions() expects the ten-digit 1234567890 to
        // be refused.
        QTest::newRow("largest component") << "999999998"
                                           << "999999999";
    }

    void versionsOrderByNumber()
    {
        QFETCH(QString, older);
        QFETCH(QString, newer);
        const auto a = UpdateVersion::parse(older.toStdString());
        const auto b = UpdateVersion::parse(newer.toStdString());
        // parse() gives an empty value for text that is not a version. QVERIFY returns on failure,
        // so the dereferences below are not reached with an empty value.
        QVERIFY(a && b);
        // Both directions and equality are checked, so that the operators cannot disagree about
        // the same pair.
        QVERIFY(*a < *b);
        QVERIFY(*b > *a);
        QVERIFY(!(*a == *b));
    }

    void equalVersions_data()
    {
        QTest::addColumn<QString>("left");
        QTest::addColumn<QString>("right");
        QTest::newRow("same text") << "1.2.3"
                                   << "1.2.3";
        // The missing third component of "1.2" counts as zero, so it equals "1.2.0".
        QTest::newRow("trailing zero") << "1.2"
                                       << "1.2.0";
        QTest::newRow("leading zeros") << "1.02"
                                       << "1.2";
    }

    void equalVersions()
    {
        QFETCH(QString, left);
        QFETCH(QString, right);
        const auto a = UpdateVersion::parse(left.toStdString());
        const auto b = UpdateVersion::parse(right.toStdString());
        QVERIFY(a && b);
        QVERIFY(*a == *b);
        // Equal versions can still differ in text: "1.02" equals "1.2" but text() gives back
        // "1.02" as it was written, not a normalized form.
        QCOMPARE(a->text(), left);
    }

    void notVersions_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << "";
        QTest::newRow("trailing dot") << "1.";
        QTest::newRow("leading dot") << ".1";
        QTest::newRow("empty component") << "1..2";
        QTest::newRow("letter") << "1.a";
        QTest::newRow("prefix") << "v1.2";
        QTest::newRow("suffix") << "1.2-beta";
        QTest::newRow("space") << " 1.2";
        // Common integer parsers such as strtol skip leading blanks and take a sign, so this row
        // and the one above need a check of the characters themselves.
        QTest::newRow("sign") << "+1.2";
        QTest::newRow("ten digits") << "1234567890";
        QTest::newRow("seventeen components") << "1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1";
        // This is the Arabic-Indic digit two, a digit to Unicode-aware tests such as
        // QChar::isDigit, but only ASCII digits may count. It reaches parse() as two UTF-8 bytes.
        QTest::newRow("non-ASCII digit") << "1.\u0662";
    }

    void notVersions()
    {
        QFETCH(QString, text);
        QVERIFY(!UpdateVersion::parse(text.toStdString()));
    }

    // An empty code means that the feed must be read successfully; the version column is compared
    // only then.
    void feedReading_data()
    {
        QTest::addColumn<QByteArray>("feed");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("version");

        const std::string good = entry("1.4.0");
        QTest::newRow("signed") << signedFeed(m_key, good) << ""
                                << "1.4.0";
        // Written by hand because entry() writes just the two known keys. A feed that gains
        // further members stays readable to this reader.
        QTest::newRow("unknown keys ignored")
            << signedFeed(m_key,
                          "{\"version\":\"2.0\",\"download_url\":\"https://q.example/\",\"x\":1}")
            << ""
            << "2.0";
        QTest::newRow("another key") << signedFeed(m_otherKey, good) << "feed_signature_invalid"
                                     << "";
        // The signature is genuine but belongs to the entry for 1.4.0, while the envelope carries
        // 9.0.0.
        QTest::newRow("entry changed after signing")
            << envelope(entry("9.0.0"),
                        signatureText(m_key, std::string(updateFeedSignaturePrefix) + good))
            << "feed_signature_invalid"
            << "";
        // Right key and right entry, but signed without the prefix. A signature made with this key
        // over other data therefore does not pass as one for a feed.
        QTest::newRow("signed without the prefix")
            << envelope(good, signatureText(m_key, good)) << "feed_signature_invalid"
            << "";
        // The blank and the "!" are not base64 characters, so decoding fails before there is a
        // signature to verify; hence malformed, not invalid.
        QTest::newRow("signature not base64") << envelope(good, "not base64!") << "feed_malformed"
                                              << "";
        // Decodes as base64, but to three bytes, while an Ed25519 signature has 64.
        QTest::newRow("signature too short") << envelope(good, "AAAA") << "feed_malformed"
                                             << "";
        QTest::newRow("no signature") << QByteArray("{\"feed\":\"{}\"}") << "feed_malformed"
                                      << "";
        QTest::newRow("not JSON") << QByteArray("<rss/>") << "feed_malformed"
                                  << "";
        QTest::newRow("array") << QByteArray("[]") << "feed_malformed"
                               << "";
        // The envelope itself is complete and correctly signed; the one byte after it must still
        // be noticed. White space in that place is allowed, as the "largest allowed" row of
        // checks_data() shows.
        QTest::newRow("trailing bytes") << signedFeed(m_key, good) + "x"
                                        << "feed_malformed"
                                        << "";
        // From this row to the last the signature is valid, so the refusal has to come from the
        // content or size of the feed and not from verification.
        QTest::newRow("entry not JSON") << signedFeed(m_key, "version 1.4.0") << "feed_malformed"
                                        << "";
        QTest::newRow("entry without version")
            << signedFeed(m_key, "{\"download_url\":\"https://q.example/\"}") << "feed_malformed"
            << "";
        // A JSON number is not converted to text: 2 is refused where "2" would be a version.
        QTest::newRow("version not text")
            << signedFeed(m_key, "{\"version\":2,\"download_url\":\"https://q.example/\"}")
            << "feed_malformed"
            << "";
        QTest::newRow("version not a number")
            << signedFeed(m_key, entry("1.4.0-beta")) << "feed_malformed"
            << "";
        // A valid signature does not exempt the address from its own check. The address is later
        // handed to the platform to open, so a local file must not get through.
        QTest::newRow("download not web")
            << signedFeed(m_key, entry("1.4.0", "file:///usr/bin/quorvel")) << "feed_malformed"
            << "";
        QTest::newRow("download script")
            << signedFeed(m_key, entry("1.4.0", "javascript:alert(1)")) << "feed_malformed"
            << "";
        QTest::newRow("download with user")
            << signedFeed(m_key, entry("1.4.0", "https://user:pw@q.example/")) << "feed_malformed"
            << "";
        // The address alone is longer than the limit, so the feed is too, whatever the rest adds.
        // read() calls this feed_malformed; the checker, which watches the size of the transfer,
        // reports feed_too_large.
        QTest::newRow("too large")
            << signedFeed(m_key, entry("1.4.0", "https://q.example/" +
                                                    std::string(updateFeedMaximumSize, 'a')))
            << "feed_malformed"
            << "";
    }

    void feedReading()
    {
        QFETCH(QByteArray, feed);
        QFETCH(QString, code);
        QFETCH(QString, version);
        const auto read = UpdateFeed::read(feed, m_key.publicKey());
        if (code.isEmpty()) {
            // The message argument can be evaluated even when the check passes, so error() is
            // asked for only if there is no value.
            QVERIFY2(read.hasValue(), read ? "" : read.error().message.c_str());
            QCOMPARE(read->version().text(), version);
            QVERIFY(read->downloadAddress().startsWith(QStringLiteral("https://")));
        } else {
            QVERIFY(!read.hasValue());
            QCOMPARE(QString::fromStdString(read.error().code), code);
        }
    }

    void feedAddresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("permitted");
        QTest::newRow("https") << "https://updates.quorvel.example/feed.json" << true;
        // URL schemes are case-insensitive, so the comparison must not depend on the spelling.
        QTest::newRow("https upper case") << "HTTPS://updates.quorvel.example/feed.json" << true;
        QTest::newRow("http loopback") << "http://127.0.0.1:8080/feed.json" << true;
        QTest::newRow("http loopback 127/8") << "http://127.1.2.3/feed.json" << true;
        QTest::newRow("http loopback v6") << "http://[::1]:8080/feed.json" << true;
        QTest::newRow("http elsewhere") << "http://updates.quorvel.example/feed.json" << false;
        // A name has to be resolved before it is known where it leads, so plain http is permitted
        // for loopback addresses written as numbers only.
        QTest::newRow("http localhost name") << "http://localhost/feed.json" << false;
        QTest::newRow("http private network") << "http://192.168.1.2/feed.json" << false;
        QTest::newRow("file") << "file:///tmp/feed.json" << false;
        // Loopback makes an exception for http, not for other schemes.
        QTest::newRow("ftp") << "ftp://127.0.0.1/feed.json" << false;
        QTest::newRow("no host") << "https:///feed.json" << false;
        QTest::newRow("user information") << "https://user@updates.quorvel.example/" << false;
        // Nothing stands before the "@", so a test for a non-empty user name would miss this one.
        QTest::newRow("empty user information") << "https://@updates.quorvel.example/" << false;
        QTest::newRow("relative") << "/feed.json" << false;
        // The leading blank is not trimmed away; the same address without it would be permitted.
        QTest::newRow("white space") << " https://updates.quorvel.example/" << false;
    }

    void feedAddresses()
    {
        QFETCH(QString, address);
        QFETCH(bool, permitted);
        QCOMPARE(permittedFeedUrl(address).has_value(), permitted);
    }

    // httpStatus, body and contentLength describe the answer at /feed.json, even for the rows that
    // start at a redirect. requests lists the paths the server must have seen, in order.
    void checks_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("contentLength");
        QTest::addColumn<QString>("currentVersion");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("latest");
        QTest::addColumn<QStringList>("requests");

        const QStringList feedOnly{QStringLiteral("/feed.json")};
        // Keeps the order of the columns in one place. The HTTP status and the Content-Length flag
        // come last here, unlike in the table, so that they can have defaults and most rows can
        // leave them out.
        auto row = [&](const char* name, const QString& path, const QByteArray& body,
                       const QString& current, Status status, const QString& code,
                       const QString& latest, const QStringList& requests, int httpStatus = 200,
                       bool contentLength = true) {
            QTest::newRow(name) << path << httpStatus << body << contentLength << current
                                << static_cast<int>(status) << code << latest << requests;
        };
        const QString feed = QStringLiteral("/feed.json");
        row("newer", feed, signedFeed(m_key, entry("1.3.0")), "1.2.9", Status::updateAvailable, "",
            "1.3.0", feedOnly);
        // 1.2 and 1.2.0 are the same version, so there is no update; the latest version is still
        // reported as the feed writes it, "1.2.0".
        row("same", feed, signedFeed(m_key, entry("1.2.0")), "1.2", Status::upToDate, "", "1.2.0",
            feedOnly);
        // An older version in the feed is no update, but it is reported as the latest one.
        row("older", feed, signedFeed(m_key, entry("1.1.9")), "1.2.0", Status::upToDate, "",
            "1.1.9", feedOnly);
        row("newer by number, older by text", feed, signedFeed(m_key, entry("1.10.0")), "1.9.0",
            Status::updateAvailable, "", "1.10.0", feedOnly);
        row("older by number, newer by text", feed, signedFeed(m_key, entry("1.9.0")), "1.10.0",
            Status::upToDate, "", "1.9.0", feedOnly);
        row("malformed", feed, "{\"feed\":", "1.0", Status::failed, "feed_malformed", "", feedOnly);
        row("bad signature", feed, signedFeed(m_otherKey, entry("9.0")), "1.0", Status::failed,
            "feed_signature_invalid", "", feedOnly);
        row("not found", feed, "{}", "1.0", Status::failed, "feed_unavailable", "", feedOnly, 404);
        // The body is a correctly signed, newer feed, so only the status can cause the failure: a
        // body sent with an error status is not used.
        row("server error", feed, signedFeed(m_key, entry("9.0")), "1.0", Status::failed,
            "feed_unavailable", "", feedOnly, 500);
        // One byte over the limit, with a Content-Length header that tells the size before the
        // body arrives.
        row("too large, announced", feed, QByteArray(updateFeedMaximumSize + 1, ' '), "1.0",
            Status::failed, "feed_too_large", "", feedOnly);
        // Without a Content-Length header the size shows only as the bytes come in, so the limit
        // must also hold during the transfer.
        row("too large, unannounced", feed, QByteArray(4 * updateFeedMaximumSize, ' '), "1.0",
            Status::failed, "feed_too_large", "", feedOnly, 200, false);
        // Padded with blanks to exactly the limit. JSON permits white space after the value, so
        // the feed stays readable, and the limit itself is still allowed.
        row("largest allowed", feed,
            signedFeed(m_key, entry("1.3.0")).leftJustified(updateFeedMaximumSize, ' '), "1.2",
            Status::updateAvailable, "", "1.3.0", feedOnly, 200, false);
        row("redirect on loopback", QStringLiteral("/moved"), signedFeed(m_key, entry("1.3.0")),
            "1.2", Status::updateAvailable, "", "1.3.0",
            {QStringLiteral("/moved"), QStringLiteral("/feed.json")});
        // The address rules hold for the target of a redirect as well. The code is
        // feed_address_refused and not feed_unavailable, so the target was judged by its address
        // and not by a failed connection.
        row("redirect to plain http elsewhere", QStringLiteral("/away"),
            signedFeed(m_key, entry("1.3.0")), "1.2", Status::failed, "feed_address_refused", "",
            {QStringLiteral("/away")});
        // The feed is good, but a current version that cannot be compared makes fetching it
        // pointless: the empty list demands that no request is made.
        row("current version not a number", feed, signedFeed(m_key, entry("1.3.0")), "dev",
            Status::failed, "current_version_invalid", "", {});
    }

    void checks()
    {
        QFETCH(QString, path);
        QFETCH(int, httpStatus);
        QFETCH(QByteArray, body);
        QFETCH(bool, contentLength);
        QFETCH(QString, currentVersion);
        QFETCH(int, status);
        QFETCH(QString, code);
        QFETCH(QString, latest);
        QFETCH(QStringList, requests);

        LoopbackHttpServer server;
        LoopbackHttpServer::Response feed;
        feed.status = httpStatus;
        feed.body = body;
        feed.contentLength = contentLength;
        // All three paths are set for every row; the row's path decides where the checker starts.
        server.setResponse(QStringLiteral("/feed.json"), feed);
        LoopbackHttpServer::Response moved;
        moved.status = 302;
        moved.location = "/feed.json";
        server.setResponse(QStringLiteral("/moved"), moved);
        LoopbackHttpServer::Response away;
        away.status = 302;
        away.location = "http://updates.quorvel.example/feed.json";
        server.setResponse(QStringLiteral("/away"), away);

        UpdateChecker checker(
            {server.base() + path, publicKeyText(m_key), currentVersion, std::chrono::seconds(10)});
        const UpdateCheckResult result = checkOnce(checker);
        QCOMPARE(static_cast<int>(result.status), status);
        QCOMPARE(QString::fromStdString(result.error.code), code);
        QCOMPARE(result.latestVersion, latest);
        QCOMPARE(result.currentVersion, currentVersion);
        // The address is filled in only when there is an update. A result for the same or an older
        // version names the latest version but gives nothing to open.
        QCOMPARE(result.downloadAddress, status == static_cast<int>(Status::updateAvailable)
                                             ? QStringLiteral("https://quorvel.example/download")
                                             : QString());
        // Compares the whole list, so a repeated or additional request fails the test too.
        QCOMPARE(server.requestedPaths(), requests);
        if (status == static_cast<int>(Status::failed)) {
            QVERIFY(!result.error.message.empty());
        }
        // By the time the result has been delivered the checker must be idle again, ready for
        // another check.
        QVERIFY(!checker.isChecking());
    }

    // An empty publicKey stands for the suite's right key, so in those rows only the address can
    // be the reason for the refusal.
    void refusedBeforeAnyRequest_data()
    {
        QTest::addColumn<QString>("feedAddress");
        QTest::addColumn<QString>("publicKey");
        QTest::addColumn<QString>("code");
        // %1 is the test server.
        QTest::newRow("key not base64") << "%1/feed.json"
                                        << "not a key"
                                        << "update_key_invalid";
        // Proper base64, but four characters give at most three bytes, and an Ed25519 public key
        // has 32.
        QTest::newRow("key too short") << "%1/feed.json"
                                       << "a2V5"
                                       << "update_key_invalid";
        QTest::newRow("ftp") << "ftp://127.0.0.1/feed.json"
                             << ""
                             << "feed_address_refused";
        QTest::newRow("file") << "file:///tmp/feed.json"
                              << ""
                              << "feed_address_refused";
        QTest::newRow("http elsewhere") << "http://updates.quorvel.example/feed.json"
                                        << ""
                                        << "feed_address_refused";
    }

    void refusedBeforeAnyRequest()
    {
        QFETCH(QString, feedAddress);
        QFETCH(QString, publicKey);
        QFETCH(QString, code);
        LoopbackHttpServer server;
        LoopbackHttpServer::Response feed;
        // A good and newer feed is ready on the server, so a key or address that was wrongly
        // accepted could not pass unnoticed as some other failure.
        feed.body = signedFeed(m_key, entry("9.0"));
        server.setResponse(QStringLiteral("/feed.json"), feed);
        // The replacement changes nothing in rows without %1, whose addresses are used as they
        // stand.
        UpdateChecker checker({QString(feedAddress).replace(QStringLiteral("%1"), server.base()),
                               publicKey.isEmpty() ? publicKeyText(m_key) : publicKey, "1.0",
                               std::chrono::seconds(10)});
        const UpdateCheckResult result = checkOnce(checker);
        QCOMPARE(result.status, Status::failed);
        QCOMPARE(QString::fromStdString(result.error.code), code);
        QVERIFY(server.requestedPaths().isEmpty());
    }

    // The one real-time test of the transfer time-out.
    void silentFeedTimesOut()
    {
        LoopbackHttpServer server;
        LoopbackHttpServer::Response silent;
        silent.delivery = Delivery::never;
        server.setResponse(QStringLiteral("/feed.json"), silent);
        // The 100 ms are far below the 10 seconds that checkOnce() waits, so the checker's own
        // time-out ends the test.
        UpdateChecker checker({server.base() + QStringLiteral("/feed.json"), publicKeyText(m_key),
                               "1.0", std::chrono::milliseconds(100)});
        const UpdateCheckResult result = checkOnce(checker);
        QCOMPARE(QString::fromStdString(result.error.code), QStringLiteral("feed_timed_out"));
    }

    void checksRunOneAtATime()
    {
        LoopbackHttpServer server;
        LoopbackHttpServer::Response held;
        held.body = signedFeed(m_key, entry("1.1"));
        // Keeps the answer back until releaseHeld(), so the first check is certain to be running
        // when the second is asked for.
        held.delivery = Delivery::held;
        server.setResponse(QStringLiteral("/feed.json"), held);
        UpdateChecker checker({server.base() + QStringLiteral("/feed.json"), publicKeyText(m_key),
                               "1.0", std::chrono::seconds(10)});
        int results = 0;
        connect(&checker, &UpdateChecker::finished, this, [&results] { ++results; });
        checker.check();
        // Waits until the request has reached the server. Only then does the next call to check()
        // meet a transfer that is under way.
        QTRY_COMPARE(server.requestedPaths().size(), 1);
        checker.check();
        QVERIFY(checker.isChecking());
        server.releaseHeld();
        QTRY_COMPARE(results, 1);
        QVERIFY(!checker.isChecking());
        // A second check that had been queued instead of dropped would start only after the first
        // result. This pause gives it time to show up in the two counts below.
        QTest::qWait(20);
        QCOMPARE(server.requestedPaths().size(), 1);
        QCOMPARE(results, 1);
    }

    void unconfiguredControllerNeverStarts_data()
    {
        QTest::addColumn<QString>("feed");
        QTest::addColumn<QString>("key");
        // Each row lacks one half of the configuration: an address without a key, or a key without
        // an address.
        QTest::newRow("no key") << "%1/feed.json"
                                << "";
        // The word in the key column only marks that a key is given; the test puts the real public
        // key in its place.
        QTest::newRow("no feed") << ""
                                 << "key";
    }

    void unconfiguredControllerNeverStarts()
    {
        QFETCH(QString, feed);
        QFETCH(QString, key);
        LoopbackHttpServer server;
        auto clock = std::make_shared<VirtualClock>();
        UpdateController::Options options;
        options.clock = clock;
        UpdateController updates({QString(feed).replace(QStringLiteral("%1"), server.base()),
                                  key.isEmpty() ? key : publicKeyText(m_key)},
                                 options);
        QVERIFY(!updates.isConfigured());
        QVERIFY(!updates.isStarted());
        // No sleeper on the clock means that no automatic check is waiting for its time, so
        // advancing the clock below has nothing to wake.
        QCOMPARE(clock->sleeperCount(), std::size_t(0));
        int requested = 0;
        connect(&updates, &UpdateController::checkRequested, this, [&requested] { ++requested; });
        // Even a check asked for directly does nothing without a configuration: no signal, no
        // request and no alert, not even one that reports a failure.
        updates.checkForUpdates();
        clock->advance(48h);
        QTest::qWait(20);
        QCOMPARE(requested, 0);
        QVERIFY(server.requestedPaths().isEmpty());
        QVERIFY(!updates.alert());
    }

    void askedCheckShowsItsOutcome_data()
    {
        QTest::addColumn<QByteArray>("feed");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("informative");
        QTest::addColumn<QStringList>("buttons");
        QTest::newRow("up to date")
            << signedFeed(m_key, entry("1.2.0")) << "You\u2019re up to date."
            << "Quorvel 1.2.0 is the newest version available." << QStringList{"OK"};
        QTest::newRow("update available")
            << signedFeed(m_key, entry("1.3.0")) << "A new version of Quorvel is available."
            << "Quorvel 1.3.0 is available; you have 1.2.0."
            << QStringList{"Open Download Page", "Later"};
        // For a failed check the informative text is the message of the error, so a change of that
        // message shows here.
        QTest::newRow("bad signature")
            << signedFeed(m_otherKey, entry("1.3.0")) << "Quorvel couldn\u2019t check for updates."
            << "The update feed's signature does not match this build's key." << QStringList{"OK"};
    }

    void askedCheckShowsItsOutcome()
    {
        QFETCH(QByteArray, feed);
        QFETCH(QString, text);
        QFETCH(QString, informative);
        QFETCH(QStringList, buttons);
        LoopbackHttpServer server;
        LoopbackHttpServer::Response response;
        response.body = feed;
        server.setResponse(QStringLiteral("/feed.json"), response);
        auto platform = std::make_shared<RecordingPlatformServices>();
        auto clock = std::make_shared<VirtualClock>();
        UpdateController::Options options;
        options.platform = platform;
        options.clock = clock;
        options.currentVersion = QStringLiteral("1.2.0");
        UpdateController updates(
            {server.base() + QStringLiteral("/feed.json"), publicKeyText(m_key)}, options);
        // Nothing in this test starts the controller: with an address and a key it starts during
        // construction.
        QVERIFY(updates.isStarted());

        updates.checkForUpdates();
        QTRY_VERIFY(updates.alert() != nullptr);
        QMessageBox* alert = updates.alert();
        QVERIFY(alert->isVisible());
        // The alert must not block the other windows while it is open.
        QCOMPARE(alert->windowModality(), Qt::NonModal);
        // Versions from the feed and error messages end up in these texts. Under Qt's automatic
        // text format, something that looks like markup would be rendered instead of shown.
        QCOMPARE(alert->textFormat(), Qt::PlainText);
        QCOMPARE(alert->text(), text);
        QCOMPARE(alert->informativeText(), informative);
        // Every text on the alert, not only the main one, is shown as it is, links and all.
        int texts = 0;
        for (const QLabel* label : alert->findChildren<QLabel*>()) {
            if (label->text().isEmpty()) {
                continue; // the icon
            }
            ++texts;
            QVERIFY2(label->textFormat() == Qt::PlainText, qPrintable(label->objectName()));
            QVERIFY2(!label->openExternalLinks(), qPrintable(label->objectName()));
        }
        // The main and the informative text. Without this count the loop above would also pass if
        // it had found no label with text.
        QCOMPARE(texts, 2);
        QStringList shown;
        for (QAbstractButton* button : alert->buttons()) {
            // A style or platform may put a mnemonic "&" into a button's text; it is removed so
            // that the comparison does not depend on that.
            shown.append(button->text().remove(QLatin1Char('&')));
        }
        // The order of the buttons follows the platform's layout, so both lists are sorted and
        // only their contents compared.
        shown.sort();
        buttons.sort();
        QCOMPARE(shown, buttons);

        // Only the alert about an update has this button; for the others the pointer is null and
        // the click is skipped. The recording platform notes the address, so no browser opens.
        if (QPushButton* download = buttonTitled(alert, QStringLiteral("Open Download Page"))) {
            download->click();
            QCOMPARE(platform->openedUrls.size(), std::size_t(1));
            QCOMPARE(platform->openedUrls[0],
                     QUrl(QStringLiteral("https://quorvel.example/download")));
        }
        QVERIFY(platform->openedUrls.size() <= 1);
    }

    void automaticChecksSpeakOnlyOfUpdates()
    {
        LoopbackHttpServer server;
        LoopbackHttpServer::Response current;
        current.body = signedFeed(m_key, entry("1.2.0"));
        server.setResponse(QStringLiteral("/feed.json"), current);
        auto platform = std::make_shared<RecordingPlatformServices>();
        auto clock = std::make_shared<VirtualClock>();
        UpdateController::Options options;
        options.platform = platform;
        options.clock = clock;
        options.currentVersion = QStringLiteral("1.2.0");
        options.firstAutomaticCheckDelay = 10s;
        options.automaticCheckInterval = 24h;
        UpdateController updates(
            {server.base() + QStringLiteral("/feed.json"), publicKeyText(m_key)}, options);
        int finished = 0;
        connect(&updates, &UpdateController::checkFinished, this, [&finished] { ++finished; });

        // One second short of the first delay of 10 seconds. The short real wait lets a request
        // that was sent too early reach the server before the list is checked.
        clock->advance(9s);
        QTest::qWait(20);
        QVERIFY(server.requestedPaths().isEmpty());
        // Completes the 10 seconds. The transfer itself takes real time, so the result has to be
        // waited for.
        clock->advance(1s);
        QTRY_COMPARE(finished, 1);
        QCOMPARE(updates.lastResult()->status, Status::upToDate);
        QVERIFY(!updates.alert());

        LoopbackHttpServer::Response failing;
        failing.status = 503;
        server.setResponse(QStringLiteral("/feed.json"), failing);
        clock->advance(24h);
        QTRY_COMPARE(finished, 2);
        QCOMPARE(updates.lastResult()->status, Status::failed);
        // A failed automatic check is kept in lastResult() but not shown. The third check further
        // down shows that a failure does not stop the schedule either.
        QVERIFY(!updates.alert());

        LoopbackHttpServer::Response newer;
        newer.body = signedFeed(m_key, entry("1.3.0"));
        server.setResponse(QStringLiteral("/feed.json"), newer);
        clock->advance(24h);
        QTRY_COMPARE(finished, 3);
        // The first outcome of an automatic check that is worth an alert: the feed now has 1.3.0
        // and the running version is 1.2.0.
        QVERIFY(updates.alert() != nullptr);
        QCOMPARE(updates.alert()->informativeText(),
                 QStringLiteral("Quorvel 1.3.0 is available; you have 1.2.0."));
        // One request for each interval that passed: no retry after the 503 and no additional
        // check in between.
        QCOMPARE(server.requestedPaths().size(), 3);
    }

    void askingDuringAnAutomaticCheckShowsItsOutcome()
    {
        LoopbackHttpServer server;
        LoopbackHttpServer::Response held;
        held.body = signedFeed(m_key, entry("1.2.0"));
        // Holds the automatic check open, so that the user's question is certain to fall into it.
        held.delivery = Delivery::held;
        server.setResponse(QStringLiteral("/feed.json"), held);
        auto clock = std::make_shared<VirtualClock>();
        UpdateController::Options options;
        options.clock = clock;
        options.currentVersion = QStringLiteral("1.2.0");
        options.firstAutomaticCheckDelay = 1s;
        UpdateController updates(
            {server.base() + QStringLiteral("/feed.json"), publicKeyText(m_key)}, options);

        clock->advance(1s);
        QTRY_COMPARE(server.requestedPaths().size(), 1);
        QVERIFY(updates.isChecking());
        // Starts no second transfer but changes how the running one ends: on its own, the
        // automatic check would stay silent about an up-to-date version, as the test above shows.
        updates.checkForUpdates();
        server.releaseHeld();
        QTRY_VERIFY(updates.alert() != nullptr);
        QCOMPARE(updates.alert()->text(), QStringLiteral("You\u2019re up to date."));
        // Still one request, so the alert came from the check that was already running.
        QCOMPARE(server.requestedPaths().size(), 1);
    }

    void anAlertGivesWayToTheNextOutcome()
    {
        LoopbackHttpServer server;
        LoopbackHttpServer::Response feed;
        feed.body = signedFeed(m_key, entry("1.2.0"));
        server.setResponse(QStringLiteral("/feed.json"), feed);
        auto clock = std::make_shared<VirtualClock>();
        UpdateController::Options options;
        options.clock = clock;
        options.currentVersion = QStringLiteral("1.2.0");
        UpdateController updates(
            {server.base() + QStringLiteral("/feed.json"), publicKeyText(m_key)}, options);
        updates.checkForUpdates();
        QTRY_VERIFY(updates.alert() != nullptr);
        // A QPointer turns null when its object is destroyed. A plain pointer would not tell, and
        // a new alert could even lie at the same address.
        QPointer<QMessageBox> first = updates.alert();
        updates.checkForUpdates();
        QTRY_COMPARE(server.requestedPaths().size(), 2);
        // The first alert must be destroyed, not just hidden. The next check needs no waiting:
        // once the old alert is gone, its successor must already be there.
        QTRY_VERIFY(first.isNull());
        QVERIFY(updates.alert() != nullptr);
        // The new alert is a top-level window of the application, listed exactly once.
        QCOMPARE(QApplication::topLevelWidgets().count(updates.alert()), 1);
    }
};

// The class with Q_OBJECT is defined in a source file, so the generated .moc code is included
// below, after the full definition it needs.
QUORVEL_QTEST_SUITE(TestUpdateController)
#include "test_update_controller.moc"
