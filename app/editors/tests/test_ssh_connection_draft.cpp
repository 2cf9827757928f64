/*
 * Checks how an SSH connection draft is filled from defaults or a saved connector, judged by
 * validation, turned into request parameters, compared with a saved connector and merged with a
 * newer save. Small builders supply a connector record and a draft that passes validation; the
 * tests then change chosen fields and compare the outcome. Larger sets of cases sit in data
 * methods, whose rows Qt Test feeds one at a time to the test of the same name. The tests share
 * nothing but constants, so they don't depend on running in a certain order.
 */
#include "app/editors/SSHConnectionDraft.h"

#include <QTest>

#include "app/tests/support/QtTestSuites.h"
#include "core_client/records/ConnectorRecords.h"

using quorvel::app::editors::SSHConnectionDraft;
using quorvel::core_client::Connector;
using quorvel::core_client::JSONValue;
using quorvel::core_client::SSHConnectorConfig;

namespace {

// Seven characters of prefix, then 43 of unpadded base64, the length a 32-byte digest takes. The
// fingerprint rows below cut, extend or alter this text by position, so a replacement must keep
// the same shape.
const QString goodFingerprint =
    QStringLiteral("SHA256:uDDPnjVnywRB6P2vUe56IuorcvkYcLRdKops4Fo348Q");

// These texts are compared in full with what validationMessage() returns, so a change of wording
// there has to be made here as well.
const QString nameMessage = QStringLiteral("Enter a connection name of up to 200 characters.");
const QString hostMessage =
    QStringLiteral("Enter a hostname or IP address, without ssh:// or a username.");
const QString portMessage = QStringLiteral("Enter a port between 1 and 65535.");
const QString userMessage = QStringLiteral("Enter the SSH username.");
const QString fingerprintMessage =
    QStringLiteral("Enter the verified server fingerprint in SHA256:… format.");
const QString authenticationMessage = QStringLiteral("Choose an SSH authentication method.");
const QString timeoutMessage =
    QStringLiteral("Enter a timeout from 0.1 to 45 seconds, in whole milliseconds.");
const QString outputMessage =
    QStringLiteral("Enter an output limit from 1 to 256 KiB, in whole bytes.");

// Fills just the four fields that a new draft leaves empty and relies on the constructor's
// defaults for the rest. The result passes validation, so after a test changes one field, a
// message can be put down to that change.
SSHConnectionDraft validDraft()
{
    SSHConnectionDraft draft(nullptr, QStringLiteral("online"));
    draft.name = QStringLiteral("Web server");
    draft.host = QStringLiteral("web.example.com");
    draft.user = QStringLiteral("deploy");
    draft.fingerprint = goodFingerprint;
    return draft;
}

// The default limits equal a new draft's defaults: 30000 ms is 30 seconds and 262144 bytes is 256
// KiB. Port, authentication and category differ from what a new draft gets or what most tests pass
// in, which shows whether a value was really read from the connector.
Connector sshConnector(std::int64_t timeoutMs = 30000, std::int64_t outputBytes = 262144)
{
    Connector connector;
    connector.id = "ssh-1";
    connector.name = "Web server";
    connector.manifestId = "ssh";
    connector.displayCategory = "folders";
    connector.updatedAt = "2026-03-01T10:00:00.000Z";
    SSHConnectorConfig ssh;
    ssh.authentication = "password";
    ssh.connection = {"web.example.com", 2222, "deploy", goodFingerprint.toStdString()};
    ssh.limits = {timeoutMs, outputBytes};
    connector.ssh = ssh;
    return connector;
}

// Text that can't be decoded becomes a plain string value instead of an empty optional being
// dereferenced. That string doesn't equal a request object, so a typing error in an expectation
// shows up as a failed comparison.
JSONValue parsed(const char* text)
{
    auto value = JSONValue::decode(text);
    return value ? *value : JSONValue("<unparsable expectation>");
}

// The returned pointer isn't the caller's to free, and params has to stay alive while it is used.
// Neither step checks for a missing member, so this suits only parameters that hold an "ssh"
// object with "limits".
const JSONValue* limit(const JSONValue::Object& params, const char* key)
{
    return params.at("ssh").member("limits")->member(key);
}

} // namespace

class TestSSHConnectionDraft final : public QObject
{
    Q_OBJECT

private slots:
    void newDraftHasTheDefaults()
    {
        // A null connector stands for a connection that hasn't been saved yet; the category then
        // comes from the second argument.
        const SSHConnectionDraft draft(nullptr, QStringLiteral("localApps"));
        QCOMPARE(draft.name, QString());
        QCOMPARE(draft.port, QString("22"));
        QCOMPARE(draft.authentication, QString("privateKey"));
        QCOMPARE(draft.timeoutSeconds, QString("30"));
        QCOMPARE(draft.outputKiB, QString("256"));
        QCOMPARE(draft.displayCategory, std::optional<QString>("localApps"));
        // With no saved record there is no update time to hold, and the request for such a draft
        // leaves out expectedUpdatedAt, as requestObject expects.
        QVERIFY(!draft.revision);

        // A connector without SSH settings is treated like no connector at all. Its name "Web
        // server" and its update time must not leak into the draft, or the two drafts would
        // differ.
        Connector notSSH = sshConnector();
        notSSH.ssh.reset();
        QVERIFY(SSHConnectionDraft(&notSSH, QStringLiteral("folders")) ==
                SSHConnectionDraft(nullptr, QStringLiteral("folders")));
    }

    void savedConnectorFillsTheDraft()
    {
        // Both limits turn into the same text by different divisors: 1500 / 1000 and 1536 / 1024
        // are each 1.5.
        const Connector connector = sshConnector(1500, 1536);
        const SSHConnectionDraft draft(&connector, QStringLiteral("localApps"));
        QCOMPARE(draft.name, QString("Web server"));
        QCOMPARE(draft.host, QString("web.example.com"));
        QCOMPARE(draft.port, QString("2222"));
        QCOMPARE(draft.user, QString("deploy"));
        QCOMPARE(draft.fingerprint, goodFingerprint);
        QCOMPARE(draft.authentication, QString("password"));
        QCOMPARE(draft.timeoutSeconds, QString("1.5"));
        QCOMPARE(draft.outputKiB, QString("1.5"));
        // The connector's own category wins over the "localApps" passed to the constructor.
        QCOMPARE(draft.displayCategory, std::optional<QString>("folders"));
        QCOMPARE(draft.revision, std::optional<QString>("2026-03-01T10:00:00.000Z"));

        // The two missing values are handled differently. Absent authentication reads as
        // privateKey, while an absent category stays absent and isn't replaced by the "online"
        // argument.
        Connector keyLogin = sshConnector();
        keyLogin.ssh->authentication.reset();
        keyLogin.displayCategory.reset();
        const SSHConnectionDraft fromKeyLogin(&keyLogin, QStringLiteral("online"));
        QCOMPARE(fromKeyLogin.authentication, QString("privateKey"));
        QVERIFY(!fromKeyLogin.displayCategory);
    }

    // The first two columns are the saved numbers, the next two the text the draft must show, and
    // the last tells whether that draft passes validation as a whole.
    void savedLimitsAsExactText_data()
    {
        QTest::addColumn<qint64>("timeoutMs");
        QTest::addColumn<qint64>("outputBytes");
        QTest::addColumn<QString>("timeout");
        QTest::addColumn<QString>("output");
        QTest::addColumn<bool>("valid");
        QTest::newRow("defaults") << qint64(30000) << qint64(262144) << "30"
                                  << "256" << true;
        QTest::newRow("tenth of a second") << qint64(100) << qint64(1024) << "0.1"
                                           << "1" << true;
        QTest::newRow("halves") << qint64(1500) << qint64(1536) << "1.5"
                                << "1.5" << true;
        // Beyond six significant digits, which a double's default text would cut.
        QTest::newRow("1000 bytes") << qint64(45000) << qint64(1000) << "45"
                                    << "0.9765625" << false;
        // 1025 / 1024 is exactly 1.0009765625, so the output limit is in range and a whole number
        // of bytes. The row is invalid because of the timeout: 1 ms is below the lowest 0.1
        // seconds.
        QTest::newRow("odd byte") << qint64(1) << qint64(1025) << "0.001"
                                  << "1.0009765625" << false;
    }

    void savedLimitsAsExactText()
    {
        QFETCH(qint64, timeoutMs);
        QFETCH(qint64, outputBytes);
        QFETCH(QString, timeout);
        QFETCH(QString, output);
        QFETCH(bool, valid);
        const Connector connector = sshConnector(timeoutMs, outputBytes);
        const SSHConnectionDraft draft(&connector, QStringLiteral("online"));
        QCOMPARE(draft.timeoutSeconds, timeout);
        QCOMPARE(draft.outputKiB, output);
        QCOMPARE(!draft.validationMessage().has_value(), valid);
        // Rows out of range are left out because parameters() gives 0 for a limit it can't accept,
        // so their saved numbers can't come back.
        if (valid) {
            // Read back, the text gives the saved numbers again.
            const auto params = draft.parameters(QStringLiteral("ssh-1"));
            QCOMPARE(*limit(params, "timeout_ms"), JSONValue(timeoutMs));
            QCOMPARE(*limit(params, "output_bytes"), JSONValue(outputBytes));
        }
    }

    // Starts with all eight fields failing and repairs them one by one in rule order. While
    // several fields are wrong, the message must be that of the earliest one, which pins both the
    // order and the rule of one message at a time.
    void oneMessageInRuleOrder()
    {
        SSHConnectionDraft draft(nullptr, QStringLiteral("online"));
        // A new draft already lacks name, host, user and fingerprint. These four have usable
        // defaults and must be spoiled by hand, or their messages would not appear.
        draft.timeoutSeconds.clear();
        draft.outputKiB.clear();
        draft.port.clear();
        draft.authentication = QStringLiteral("telnet");
        const std::pair<QString SSHConnectionDraft::*, QString> steps[] = {
            {&SSHConnectionDraft::name, QStringLiteral("Web")},
            {&SSHConnectionDraft::host, QStringLiteral("web.example.com")},
            {&SSHConnectionDraft::port, QStringLiteral("22")},
            {&SSHConnectionDraft::user, QStringLiteral("deploy")},
            {&SSHConnectionDraft::fingerprint, goodFingerprint},
            {&SSHConnectionDraft::authentication, QStringLiteral("password")},
            {&SSHConnectionDraft::timeoutSeconds, QStringLiteral("30")},
            {&SSHConnectionDraft::outputKiB, QStringLiteral("256")},
        };
        // Runs parallel to steps: messages[i] is what the draft reports just before steps[i] is
        // applied. A new rule needs an entry at the same position in both arrays.
        const QString messages[] = {nameMessage,    hostMessage,        portMessage,
                                    userMessage,    fingerprintMessage, authenticationMessage,
                                    timeoutMessage, outputMessage};
        // The comparison comes before the repair. In the first pass the name message is expected
        // and the name is then set, so the second pass must report the host.
        for (std::size_t i = 0; i < std::size(steps); ++i) {
            QCOMPARE(draft.validationMessage(), std::optional<QString>(messages[i]));
            draft.*(steps[i].first) = steps[i].second;
        }
        QVERIFY(!draft.validationMessage());
    }

    // Each row changes one field of a valid draft. Many come in pairs on both sides of a limit, so
    // that a limit moved by one makes one of the two fail.
    void validationRules_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("message"); // empty when the draft passes

        // Stands for "no message"; the test turns an absent message into an empty string before
        // comparing.
        const QString none;
        QTest::newRow("name of spaces") << "name"
                                        << "   " << nameMessage;
        // Each of these letters takes two bytes in UTF-8, so 200 of them make 400 bytes. The row
        // passes because the limit counts characters and not bytes.
        QTest::newRow("name 200") << "name" << QString(200, QChar(u'é')) << none;
        QTest::newRow("name 201") << "name" << QString(201, QChar(u'x')) << nameMessage;
        // Five code points, one character as the owner sees it, many times over.
        QTest::newRow("name of 200 flags") << "name" << QString("🇫🇷").repeated(200) << none;
        QTest::newRow("host with scheme") << "host"
                                          << "ssh://web.example.com" << hostMessage;
        QTest::newRow("host with account") << "host"
                                           << "deploy@web.example.com" << hostMessage;
        // Brackets belong to the URL form of an IPv6 address; the field takes the address by
        // itself, as the next row shows.
        QTest::newRow("bracketed ipv6") << "host"
                                        << "[::1]" << hostMessage;
        QTest::newRow("bare ipv6") << "host"
                                   << "::1" << none;
        QTest::newRow("ipv4") << "host"
                              << "127.0.0.1" << none;
        // The blank in front and the line feed at the end are ignored, while the underscore, the
        // dash, digits and capitals are allowed inside. The next row shows that a line feed in the
        // middle is still refused.
        QTest::newRow("host name") << "host"
                                   << " web_01-a.Example.com\n"
                                   << none;
        QTest::newRow("host inner line feed") << "host"
                                              << "web\nexample" << hostMessage;
        QTest::newRow("host 253") << "host" << QString(253, QChar(u'a')) << none;
        QTest::newRow("host 254") << "host" << QString(254, QChar(u'a')) << hostMessage;
        QTest::newRow("host non-ascii") << "host"
                                        << "wéb.example" << hostMessage;
        QTest::newRow("port 0") << "port"
                                << "0" << portMessage;
        QTest::newRow("port 65536") << "port"
                                    << "65536" << portMessage;
        QTest::newRow("port 22a") << "port"
                                  << "22a" << portMessage;
        QTest::newRow("port empty") << "port"
                                    << "" << portMessage;
        QTest::newRow("port blanks") << "port"
                                     << " 22 " << none;
        // Leading zeros and a plus sign are accepted as other ways to write 22. requestObject
        // checks that such text is sent as the plain number.
        QTest::newRow("port 0022") << "port"
                                   << "0022" << none;
        QTest::newRow("port +22") << "port"
                                  << "+22" << none;
        QTest::newRow("port 65535") << "port"
                                    << "65535" << none;
        QTest::newRow("port -22") << "port"
                                  << "-22" << portMessage;
        QTest::newRow("port sign only") << "port"
                                        << "+" << portMessage;
        QTest::newRow("port inner blank") << "port"
                                          << "2 2" << portMessage;
        // These are digits to Unicode, but only ASCII digits count for a port.
        QTest::newRow("port arabic-indic digits") << "port"
                                                  << "٢٢" << portMessage;
        // 2^64 is 18446744073709551616, so a 64-bit parser that wrapped around would read this
        // text as 22 and let it pass.
        QTest::newRow("port wraps 2^64+22") << "port"
                                            << "18446744073709551638" << portMessage;
        // Fits a signed 64-bit integer, so parsing alone doesn't stop it. The range must be
        // checked before narrowing: its low 16 bits are 65535, which would look like a valid port.
        QTest::newRow("port int64 max") << "port"
                                        << "9223372036854775807" << portMessage;
        QTest::newRow("user with tab") << "user"
                                       << "de\tploy" << userMessage;
        QTest::newRow("user with delete")
            << "user" << QString("de") + QChar(0x7F) + "ploy" << userMessage;
        // Joined from pieces because a QString made from a C string ends at the first NUL, which
        // would leave just "de", a valid user.
        QTest::newRow("user with nul")
            << "user" << QString("de") + QChar(0) + "ploy" << userMessage;
        // Tabs at the ends are trimmed before control characters are looked for, so the same
        // character that fails inside the name passes here.
        QTest::newRow("user tabs at the ends") << "user"
                                               << "\tdeploy\t" << none;
        QTest::newRow("user with space") << "user"
                                         << "web deploy" << none;
        QTest::newRow("user 256") << "user" << QString(256, QChar(u'u')) << none;
        QTest::newRow("user 257") << "user" << QString(257, QChar(u'u')) << userMessage;
        QTest::newRow("fingerprint blanks") << "fingerprint"
                                            << "  " + goodFingerprint + " " << none;
        // mid(7) drops the prefix "SHA256:", leaving the same digest under a lower-case prefix,
        // which isn't accepted.
        QTest::newRow("fingerprint lower prefix")
            << "fingerprint"
            << "sha256:" + goodFingerprint.mid(7) << fingerprintMessage;
        QTest::newRow("fingerprint 42")
            << "fingerprint" << goodFingerprint.chopped(1) << fingerprintMessage;
        QTest::newRow("fingerprint 44")
            << "fingerprint" << goodFingerprint + "A" << fingerprintMessage;
        QTest::newRow("fingerprint padded")
            << "fingerprint" << goodFingerprint + "=" << fingerprintMessage;
        // Index 10 is the fourth character after the prefix. The dash and the underscore belong to
        // the URL variant of base64, not to the standard alphabet expected here.
        QTest::newRow("fingerprint dash")
            << "fingerprint" << QString(goodFingerprint).replace(10, 1, "-") << fingerprintMessage;
        QTest::newRow("fingerprint underscore")
            << "fingerprint" << QString(goodFingerprint).replace(10, 1, "_") << fingerprintMessage;
        // 43 characters carry 43 × 6 = 258 bits, two more than a 256-bit digest, so the last two
        // bits must be zero. The valid text ends in Q, value 16 in base64; R is 17 and sets the
        // lowest bit, S in the next row is 18 and sets the second.
        QTest::newRow("fingerprint lowest bit set")
            << "fingerprint" << goodFingerprint.chopped(1) + "R" << fingerprintMessage;
        QTest::newRow("fingerprint second bit set")
            << "fingerprint" << goodFingerprint.chopped(1) + "S" << fingerprintMessage;
        QTest::newRow("fingerprint inner blank")
            << "fingerprint" << QString(goodFingerprint).replace(10, 1, " ") << fingerprintMessage;
        QTest::newRow("authentication password") << "authentication"
                                                 << "password" << none;
        // Authentication is matched exactly, without the trimming that host, port, user and
        // fingerprint get, because it is a fixed choice and not typed text.
        QTest::newRow("authentication padded") << "authentication"
                                               << " password" << authenticationMessage;
        QTest::newRow("authentication case") << "authentication"
                                             << "PrivateKey" << authenticationMessage;
    }

    void validationRules()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(QString, message);
        SSHConnectionDraft draft = validDraft();
        // Picks the field to change by its name. A name not listed here falls through to
        // authentication, so rows for another field need a branch of their own first.
        QString SSHConnectionDraft::*member = field == "name"   ? &SSHConnectionDraft::name
                                              : field == "host" ? &SSHConnectionDraft::host
                                              : field == "port" ? &SSHConnectionDraft::port
                                              : field == "user" ? &SSHConnectionDraft::user
                                              : field == "fingerprint"
                                                  ? &SSHConnectionDraft::fingerprint
                                                  : &SSHConnectionDraft::authentication;
        draft.*member = value;
        // Taken after the change and before validation, so the comparison below would notice if
        // trimming were written back into the draft.
        const SSHConnectionDraft before = draft;
        QCOMPARE(draft.validationMessage().value_or(QString()), message);
        QVERIFY(draft == before); // validation never alters the draft
    }

    // Each row tests a timeout and an output limit side by side. The expected numbers are in the
    // units of the request, seconds × 1000 and KiB × 1024, with 0 for text that gives no
    // acceptable value.
    void scaledLimits_data()
    {
        QTest::addColumn<QString>("timeout");
        QTest::addColumn<QString>("output");
        QTest::addColumn<qint64>("timeoutMs"); // 0: no value
        QTest::addColumn<qint64>("outputBytes");

        // A comma works as the decimal sign: 0,5 seconds is 500 ms.
        QTest::newRow("comma") << "0,5"
                               << "1" << qint64(500) << qint64(1024);
        QTest::newRow("leading point") << ".5"
                                       << "1.5" << qint64(500) << qint64(1536);
        QTest::newRow("trailing point") << "5."
                                        << "256" << qint64(5000) << qint64(262144);
        QTest::newRow("lowest") << "0.1"
                                << "1" << qint64(100) << qint64(1024);
        QTest::newRow("highest") << "45"
                                 << "256.000" << qint64(45000) << qint64(262144);
        // 0.09 seconds is 90 ms and 0.5 KiB is 512 bytes: both whole, but under the lowest values
        // of 100 ms and 1024 bytes.
        QTest::newRow("below") << "0.09"
                               << "0.5" << qint64(0) << qint64(0);
        // One step past the top: 45001 ms against 45000, and 262656 bytes against 262144.
        QTest::newRow("above") << "45.001"
                               << "256.5" << qint64(0) << qint64(0);
        // 1.0001 KiB lies within the range but comes to 1024.1024 bytes, so it is refused and not
        // rounded. 0.0005 seconds is half a millisecond.
        QTest::newRow("not whole") << "0.0005"
                                   << "1.0001" << qint64(0) << qint64(0);
        // 1E1 would be 10 KiB, well within the range, so it is the notation itself that is
        // refused.
        QTest::newRow("exponent") << "1e3"
                                  << "1E1" << qint64(0) << qint64(0);
        QTest::newRow("sign") << "-1"
                              << "+1" << qint64(0) << qint64(0);
        QTest::newRow("lone point") << "."
                                    << "," << qint64(0) << qint64(0);
        QTest::newRow("empty") << ""
                               << "  " << qint64(0) << qint64(0);
        QTest::newRow("two points") << "1.2.3"
                                    << "1,0.0" << qint64(0) << qint64(0);
        QTest::newRow("grouping") << "1 000"
                                  << "1'0" << qint64(0) << qint64(0);
        QTest::newRow("blanks around") << " 30\t"
                                       << "\n64 " << qint64(30000) << qint64(65536);
        // The values would be 1 and 64, both acceptable, so the length of 33 characters alone
        // makes them fail. The rows after this one show that 31 and 32 characters are still read.
        QTest::newRow("33 digits")
            << QString(32, '0') + "1" << QString(31, '0') + "64" << qint64(0) << qint64(0);
        QTest::newRow("31 characters")
            << QString(29, '0') + "30" << QString(28, '0') + "1.0" << qint64(30000) << qint64(1024);
        // Both texts have 32 characters. Zeros after the point don't harm 30 seconds, whereas the
        // 1 in the 30th decimal place leaves far less than a whole byte.
        QTest::newRow("32 characters, trailing zeros")
            << "30." + QString(29, '0') << "0." + QString(29, '0') + "1" << qint64(30000)
            << qint64(0);
        // Numbers of 30 and more digits don't fit 64 bits. They must end as 0 and not as whatever
        // an overflowing multiplication leaves behind.
        QTest::newRow("huge") << QString(31, '9') << QString(30, '9') + ".5" << qint64(0)
                              << qint64(0);
        QTest::newRow("fullwidth digits") << "３０"
                                          << "２５６" << qint64(0) << qint64(0);
    }

    void scaledLimits()
    {
        QFETCH(QString, timeout);
        QFETCH(QString, output);
        QFETCH(qint64, timeoutMs);
        QFETCH(qint64, outputBytes);
        SSHConnectionDraft draft = validDraft();
        draft.timeoutSeconds = timeout;
        draft.outputKiB = output;
        // Parameters are built without validating first: an unacceptable limit is sent as 0 and
        // doesn't stop the object from being made. Refusing such a draft is up to
        // validationMessage().
        const auto params = draft.parameters(QStringLiteral("ssh-1"));
        QCOMPARE(*limit(params, "timeout_ms"), JSONValue(timeoutMs));
        QCOMPARE(*limit(params, "output_bytes"), JSONValue(outputBytes));
        const std::optional<QString> message = draft.validationMessage();
        // The timeout is judged before the output limit, so rows where both are unusable expect
        // the timeout message. The output branch needs a good timeout beside a bad output, which
        // the row of 32 characters provides.
        if (timeoutMs == 0) {
            QCOMPARE(message, std::optional<QString>(timeoutMessage));
        } else if (outputBytes == 0) {
            QCOMPARE(message, std::optional<QString>(outputMessage));
        } else {
            QVERIFY(!message);
        }
    }

    // The expected requests as JSON text. Both rows share the same typed fields and differ in the
    // category and in expectedUpdatedAt.
    void requestObject_data()
    {
        QTest::addColumn<bool>("saved");
        QTest::addColumn<QString>("expected");
        // An absent category is sent as an explicit null, whereas an absent revision leaves out
        // the expectedUpdatedAt key altogether.
        QTest::newRow("new, no category")
            << false
            << "{\"connectorId\":\"ssh-new\",\"name\":\"Web server\",\"displayCategory\":null,"
               "\"ssh\":{\"authentication\":\" password\",\"connection\":{\"host\":\"::1\","
               "\"port\":22,\"user\":\"de ploy\",\"host_key_sha256\":\"" +
                   goodFingerprint + "\"},\"limits\":{\"timeout_ms\":100,\"output_bytes\":1536}}}";
        // The saved update time goes along as expectedUpdatedAt. The connectorId is still the one
        // passed to parameters(), not the "ssh-1" of the saved record.
        QTest::newRow("saved")
            << true
            << "{\"connectorId\":\"ssh-new\",\"name\":\"Web server\",\"displayCategory\":"
               "\"folders\",\"expectedUpdatedAt\":\"2026-03-01T10:00:00.000Z\","
               "\"ssh\":{\"authentication\":\" password\",\"connection\":{\"host\":\"::1\","
               "\"port\":22,\"user\":\"de ploy\",\"host_key_sha256\":\"" +
                   goodFingerprint + "\"},\"limits\":{\"timeout_ms\":100,\"output_bytes\":1536}}}";
    }

    void requestObject()
    {
        QFETCH(bool, saved);
        QFETCH(QString, expected);
        const Connector connector = sshConnector();
        SSHConnectionDraft draft(saved ? &connector : nullptr, QStringLiteral("online"));
        // The constructor put "online" in the new draft; clearing it gives the case in which null
        // must be sent.
        if (!saved) {
            draft.displayCategory.reset();
        }
        // Blanks around the typed fields vanish in the request, while the one inside "de ploy"
        // stays. " +0022 " becomes the number 22, "0,1" seconds becomes 100 ms and "01.50" KiB
        // becomes 1536 bytes.
        draft.name = QStringLiteral("  Web server \n");
        draft.host = QStringLiteral(" ::1 ");
        draft.port = QStringLiteral(" +0022 ");
        draft.user = QStringLiteral("\tde ploy ");
        draft.fingerprint = QStringLiteral("  ") + goodFingerprint + QStringLiteral("\n");
        draft.authentication = QStringLiteral(" password"); // sent as held
        draft.timeoutSeconds = QStringLiteral("0,1");
        draft.outputKiB = QStringLiteral("01.50");
        QCOMPARE(JSONValue(draft.parameters(QStringLiteral("ssh-new"))),
                 parsed(expected.toUtf8().constData()));
    }

    // As with the limits, unreadable text doesn't stop the request from being built. Zero is
    // outside the valid ports, and validation refuses the same "22a" with the port message.
    void portThatDoesNotParseIsSentAsZero()
    {
        SSHConnectionDraft draft = validDraft();
        draft.port = QStringLiteral("22a");
        QCOMPARE(
            *draft.parameters(QStringLiteral("x")).at("ssh").member("connection")->member("port"),
            JSONValue(0));
    }

    // Rows are measured against the saved connector: host web.example.com, port 2222, user deploy
    // and password login. Host, port, user, fingerprint and authentication make up the identity;
    // name and limits don't.
    void identityChange_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("changes");
        // The empty field name matches no entry in the test's table, so the draft stays just as it
        // was loaded.
        QTest::newRow("unchanged") << ""
                                   << "" << false;
        QTest::newRow("host with trailing spaces") << "host"
                                                   << "web.example.com  " << false;
        // Capitals count as a change, although host names are looked up without regard to case.
        QTest::newRow("host case") << "host"
                                   << "Web.example.com" << true;
        // Ports are compared as numbers, so 02222 and +2222 are still 2222.
        QTest::newRow("port 02222") << "port"
                                    << "02222" << false;
        QTest::newRow("port +2222") << "port"
                                    << " +2222" << false;
        QTest::newRow("other port") << "port"
                                    << "22" << true;
        // Text that can't be read as a port doesn't match the saved 2222, even though it starts
        // with the same digits.
        QTest::newRow("port not a number") << "port"
                                           << "2222a" << true;
        QTest::newRow("user") << "user"
                              << "root" << true;
        QTest::newRow("fingerprint") << "fingerprint" << goodFingerprint.chopped(1) + "A" << true;
        QTest::newRow("fingerprint blanks") << "fingerprint"
                                            << " " + goodFingerprint << false;
        QTest::newRow("method") << "authentication"
                                << "privateKey" << true;
        QTest::newRow("name") << "name"
                              << "Another name" << false;
        QTest::newRow("timeout") << "timeoutSeconds"
                                 << "2" << false;
        QTest::newRow("output") << "outputKiB"
                                << "2" << false;
    }

    void identityChange()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(bool, changes);
        const Connector connector = sshConnector();
        SSHConnectionDraft draft(&connector, QStringLiteral("online"));
        const std::pair<const char*, QString SSHConnectionDraft::*> fields[] = {
            {"name", &SSHConnectionDraft::name},
            {"host", &SSHConnectionDraft::host},
            {"port", &SSHConnectionDraft::port},
            {"user", &SSHConnectionDraft::user},
            {"fingerprint", &SSHConnectionDraft::fingerprint},
            {"authentication", &SSHConnectionDraft::authentication},
            {"timeoutSeconds", &SSHConnectionDraft::timeoutSeconds},
            {"outputKiB", &SSHConnectionDraft::outputKiB},
        };
        // Unlike the lookup in validationRules, a name that isn't in the table changes nothing,
        // which the "unchanged" row relies on.
        for (const auto& [name, member] : fields) {
            if (field == QLatin1String(name)) {
                draft.*member = value;
            }
        }
        QCOMPARE(draft.changesIdentity(connector), changes);
    }

    void identityChangeAgainstSavedAuthentication()
    {
        // A record without authentication counts as privateKey. An untouched draft therefore shows
        // no change, while choosing password does.
        Connector keyLogin = sshConnector();
        keyLogin.ssh->authentication.reset();
        SSHConnectionDraft draft(&keyLogin, QStringLiteral("online"));
        QVERIFY(!draft.changesIdentity(keyLogin));
        draft.authentication = QStringLiteral("password");
        QVERIFY(draft.changesIdentity(keyLogin));

        // Against a connector without SSH settings there is nothing to match, so the draft counts
        // as a changed identity.
        Connector notSSH = sshConnector();
        notSSH.ssh.reset();
        QVERIFY(SSHConnectionDraft(&keyLogin, QStringLiteral("online")).changesIdentity(notSSH));
    }

    // Merges three states: the draft as edited, the previous one it started from, and the newly
    // saved one. A field that differs from previous is kept as the owner's edit; a field that
    // doesn't is taken from saved.
    void reconcileKeepsEditsAndTakesTheRest()
    {
        const Connector before = sshConnector();
        const SSHConnectionDraft previous(&before, QStringLiteral("online"));
        SSHConnectionDraft draft = previous;
        draft.host = QStringLiteral("b.example.com"); // edited
        draft.timeoutSeconds = QStringLiteral("10");  // edited, saved unchanged
        // Compared as raw text, so a trailing blank is enough to count as an edit. The saved "ops"
        // must not replace it, although the request would trim the blank.
        draft.user = QStringLiteral("deploy ");       // edited by a blank only

        Connector after = sshConnector(20000, 1024);
        after.ssh->connection.host = "c.example.com";
        after.ssh->connection.user = "ops";
        // The port, the name and the output limit were left alone in the draft, so the new values
        // 22, "Renamed" and 1024 bytes, shown as "1", must come through.
        after.ssh->connection.port = 22;
        after.name = "Renamed";
        after.displayCategory.reset();
        after.updatedAt = "2026-03-02T00:00:00.000Z";
        const SSHConnectionDraft saved(&after, QStringLiteral("online"));

        draft.reconcile(saved, previous);
        QCOMPARE(draft.host, QString("b.example.com"));
        QCOMPARE(draft.timeoutSeconds, QString("10"));
        QCOMPARE(draft.user, QString("deploy "));
        QCOMPARE(draft.name, QString("Renamed"));
        QCOMPARE(draft.port, QString("22"));
        QCOMPARE(draft.outputKiB, QString("1"));
        QCOMPARE(draft.authentication, QString("password"));
        // The category follows the saved record, even when that record no longer has one.
        QVERIFY(!draft.displayCategory);
        // The new revision must be taken along with the merge, because it is sent as
        // expectedUpdatedAt and the old one would name a state that has since been replaced.
        QCOMPARE(draft.revision, std::optional<QString>("2026-03-02T00:00:00.000Z"));
    }

    void reconcileTakesTheRevisionEvenWhenEverythingWasEdited()
    {
        // Previous is a new draft, so the four fields set by validDraft() differ from its empty
        // ones, and the four changed below differ from the defaults 22, privateKey, 30 and 256.
        const SSHConnectionDraft previous(nullptr, QStringLiteral("localApps"));
        SSHConnectionDraft draft = validDraft();
        draft.port = QStringLiteral("23");
        draft.authentication = QStringLiteral("password");
        draft.timeoutSeconds = QStringLiteral("31");
        draft.outputKiB = QStringLiteral("255");
        const SSHConnectionDraft edited = draft;
        const Connector after = sshConnector();
        draft.reconcile(SSHConnectionDraft(&after, QStringLiteral("online")), previous);
        QCOMPARE(draft.name, edited.name);
        QCOMPARE(draft.host, edited.host);
        QCOMPARE(draft.port, edited.port);
        QCOMPARE(draft.user, edited.user);
        QCOMPARE(draft.fingerprint, edited.fingerprint);
        QCOMPARE(draft.authentication, edited.authentication);
        QCOMPARE(draft.timeoutSeconds, edited.timeoutSeconds);
        QCOMPARE(draft.outputKiB, edited.outputKiB);
        // Category and revision come from the saved record although all eight text fields are
        // kept; the draft's own category was "online".
        QCOMPARE(draft.displayCategory, std::optional<QString>("folders"));
        QCOMPARE(draft.revision, std::optional<QString>("2026-03-01T10:00:00.000Z"));
    }
};

// Nothing here touches a widget, so the suite does without a GUI. The include after it brings in
// the meta-object code for the class above, which Q_OBJECT in a source file needs.
QUORVEL_QTEST_GUILESS_SUITE(TestSSHConnectionDraft)
#include "test_ssh_connection_draft.moc"
