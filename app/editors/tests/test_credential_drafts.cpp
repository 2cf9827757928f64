#include "app/editors/CredentialDrafts.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "app/editors/CredentialCardParts.h"
#include "app/tests/support/QtTestSuites.h"

using namespace quorvel::app::editors;

namespace {

const QString revisionShown = QStringLiteral("2026-03-01T10:00:00.000Z");
const QString revisionLater = QStringLiteral("2026-03-01T10:05:00.000Z");

enum class DraftKind
{
    postgres,
    sshKey,
    sshPassword,
};

enum class Op
{
    type,           // the secret field: password, or the private key
    typePassphrase, // the key's passphrase
    retarget,       // "Use … for displayed connection"
};

struct Step
{
    Op op;
    QString text;
    QString displayed;
};

struct DraftRow
{
    DraftKind kind;
    std::vector<Step> steps;
    // What the card shows and allows at this revision afterwards.
    QString shown;
    QString secret;
    QString passphrase;
    std::optional<QString> revision;
    bool saveEnabled;
    bool warning;
};

// The three drafts behind one face, so that one table drives them all.
struct AnyDraft
{
    DraftKind kind;
    PostgresPasswordDraft postgres;
    SSHKeyDraft key;
    SSHPasswordDraft password;

    void apply(const Step& step)
    {
        switch (step.op) {
        case Op::type:
            if (kind == DraftKind::postgres) {
                postgres.edit(step.text, step.displayed);
            } else if (kind == DraftKind::sshKey) {
                key.editKey(step.text, step.displayed);
            } else {
                password.edit(step.text, step.displayed);
            }
            break;
        case Op::typePassphrase:
            key.editPassphrase(step.text, step.displayed);
            break;
        case Op::retarget:
            if (kind == DraftKind::postgres) {
                postgres.retarget(step.displayed);
            } else if (kind == DraftKind::sshKey) {
                key.retarget(step.displayed);
            } else {
                password.retarget(step.displayed);
            }
            break;
        }
    }
    QString secret() const
    {
        return kind == DraftKind::postgres ? postgres.password
               : kind == DraftKind::sshKey ? key.privateKey
                                           : password.password;
    }
    std::optional<QString> revision() const
    {
        return kind == DraftKind::postgres ? postgres.revision
               : kind == DraftKind::sshKey ? key.revision
                                           : password.revision;
    }
    bool canSave(const QString& shown) const
    {
        return kind == DraftKind::postgres ? postgres.canSave(shown)
               : kind == DraftKind::sshKey ? key.canSave(shown)
                                           : password.canSave(shown);
    }
    bool warns(const QString& shown) const
    {
        return kind == DraftKind::postgres ? postgres.targetChanged(shown)
               : kind == DraftKind::sshKey ? key.isStale(shown)
                                           : password.isStale(shown);
    }
};

Step typed(const QString& text, const QString& displayed)
{
    return {Op::type, text, displayed};
}

enum class FileKind
{
    exactLimit,
    overLimit,
    empty,
    folder,
    fifo,
    invalidUtf8,
    unreadable,
    socket,
    missing,
    symlinkToKey,
    multibyteWithBom,
    device,
};

enum class Outcome
{
    bytes,
    invalid,
    systemError,
};

// A key-looking text of exactly `size` bytes (at least 72) with a CRLF, LF line breaks and a
// final LF.
QByteArray keyText(qsizetype size)
{
    const QByteArray begin("-----BEGIN OPENSSH PRIVATE KEY-----\r\n");
    const QByteArray end("\n-----END OPENSSH PRIVATE KEY-----\n");
    QByteArray body;
    while (begin.size() + body.size() + end.size() < size) {
        body.append(body.size() % 71 == 70 ? '\n' : static_cast<char>('A' + body.size() % 26));
    }
    return begin + body + end;
}

} // namespace

Q_DECLARE_METATYPE(DraftRow)
Q_DECLARE_METATYPE(FileKind)
Q_DECLARE_METATYPE(Outcome)

class TestCredentialDrafts final : public QObject
{
    Q_OBJECT

private slots:
    void drafts_data()
    {
        QTest::addColumn<DraftRow>("row");
        const std::vector<std::pair<const char*, DraftKind>> kinds{
            {"postgres", DraftKind::postgres},
            {"key", DraftKind::sshKey},
            {"password", DraftKind::sshPassword}};
        for (const auto& [label, kind] : kinds) {
            const auto add = [label = label](const char* name, DraftRow row) {
                QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(label, name))) << row;
            };
            add("the first character binds to the revision shown", {kind,
                                                                    {typed("s", revisionShown)},
                                                                    revisionShown,
                                                                    "s",
                                                                    "",
                                                                    revisionShown,
                                                                    true,
                                                                    false});
            add("later keystrokes keep the first revision",
                {kind,
                 {typed("s", revisionShown), typed("se", revisionLater)},
                 revisionLater,
                 "se",
                 "",
                 revisionShown,
                 false,
                 true});
            add("a newer revision makes a bound draft stale", {kind,
                                                               {typed("secret", revisionShown)},
                                                               revisionLater,
                                                               "secret",
                                                               "",
                                                               revisionShown,
                                                               false,
                                                               true});
            add("emptying releases the revision",
                {kind,
                 {typed("s", revisionShown), typed("", revisionShown)},
                 revisionLater,
                 "",
                 "",
                 std::nullopt,
                 false,
                 false});
            add("retyping after a revision change binds anew",
                {kind,
                 {typed("s", revisionShown), typed("", revisionShown), typed("t", revisionLater)},
                 revisionLater,
                 "t",
                 "",
                 revisionLater,
                 true,
                 false});
            add("using it for the displayed connection re-targets it",
                {kind,
                 {typed("s", revisionShown), {Op::retarget, "", revisionLater}},
                 revisionLater,
                 "s",
                 "",
                 revisionLater,
                 true,
                 false});
            add("re-targeting an empty draft does nothing", {kind,
                                                             {{Op::retarget, "", revisionLater}},
                                                             revisionLater,
                                                             "",
                                                             "",
                                                             std::nullopt,
                                                             false,
                                                             false});
            add("revisions compare as exact text", {kind,
                                                    {typed("s", "2026-03-01T10:00:00Z")},
                                                    revisionShown,
                                                    "s",
                                                    "",
                                                    QString("2026-03-01T10:00:00Z"),
                                                    false,
                                                    true});
            add("the secret is kept untrimmed", {kind,
                                                 {typed("  pass word \n", revisionShown)},
                                                 revisionShown,
                                                 "  pass word \n",
                                                 "",
                                                 revisionShown,
                                                 true,
                                                 false});
        }
        QTest::newRow("key: a passphrase alone binds but cannot be saved")
            << DraftRow{DraftKind::sshKey,
                        {{Op::typePassphrase, "p", revisionShown}},
                        revisionShown,
                        "",
                        "p",
                        revisionShown,
                        false,
                        false};
        QTest::newRow("key: a passphrase alone turns stale like a key")
            << DraftRow{DraftKind::sshKey,
                        {{Op::typePassphrase, "p", revisionShown}},
                        revisionLater,
                        "",
                        "p",
                        revisionShown,
                        false,
                        true};
        QTest::newRow("key: a passphrase typed after the key keeps the key's revision")
            << DraftRow{DraftKind::sshKey,
                        {typed("k", revisionShown), {Op::typePassphrase, "p", revisionLater}},
                        revisionLater,
                        "k",
                        "p",
                        revisionShown,
                        false,
                        true};
        QTest::newRow("key: emptying the key keeps the passphrase's binding")
            << DraftRow{DraftKind::sshKey,
                        {typed("k", revisionShown),
                         {Op::typePassphrase, "p", revisionShown},
                         typed("", revisionLater)},
                        revisionShown,
                        "",
                        "p",
                        revisionShown,
                        false,
                        false};
        QTest::newRow("key: emptying both fields releases the revision")
            << DraftRow{DraftKind::sshKey,
                        {typed("k", revisionShown),
                         {Op::typePassphrase, "p", revisionShown},
                         typed("", revisionShown),
                         {Op::typePassphrase, "", revisionShown}},
                        revisionShown,
                        "",
                        "",
                        std::nullopt,
                        false,
                        false};
        QTest::newRow("key: an import binds to the revision of its start")
            << DraftRow{DraftKind::sshKey,
                        {typed("-----BEGIN…\n", revisionShown)},
                        revisionLater,
                        "-----BEGIN…\n",
                        "",
                        revisionShown,
                        false,
                        true};
    }

    void drafts()
    {
        QFETCH(DraftRow, row);
        AnyDraft draft{row.kind, {}, {}, {}};
        for (const Step& step : row.steps) {
            draft.apply(step);
        }
        QCOMPARE(draft.secret(), row.secret);
        QCOMPARE(draft.key.passphrase, row.passphrase);
        QCOMPARE(draft.revision(), row.revision);
        QCOMPARE(draft.canSave(row.shown), row.saveEnabled);
        QCOMPARE(draft.warns(row.shown), row.warning);
    }

    void passwordBytes_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("valid");
        QTest::newRow("4,096 ASCII characters") << QString(4096, QLatin1Char('a')) << true;
        QTest::newRow("4,097 ASCII characters") << QString(4097, QLatin1Char('a')) << false;
        // 1,366 characters, far below 4,096 as QString length, but 4,098 bytes.
        QTest::newRow("1,366 three-byte characters") << QString(1366, QChar(0x20AC)) << false;
        QTest::newRow("1,365 three-byte characters and one ASCII")
            << QString(1365, QChar(0x20AC)) + QLatin1Char('a') << true;
        QString emoji;
        for (int i = 0; i < 1024; ++i) {
            emoji += QString::fromUcs4(U"\U0001F600", 1);
        }
        QTest::newRow("1,024 four-byte characters") << emoji << true;
        QTest::newRow("1,024 four-byte characters and one ASCII")
            << emoji + QLatin1Char('a') << false;
        QTest::newRow("empty") << QString() << false;
    }

    void passwordBytes()
    {
        QFETCH(QString, password);
        QFETCH(bool, valid);
        SSHPasswordDraft draft;
        draft.edit(password, revisionShown);
        QCOMPARE(draft.isValid(), valid);
        QCOMPARE(draft.canSave(revisionShown), valid);
        // The same text stale is never savable.
        QVERIFY(!draft.canSave(revisionLater));
    }

    void readKeyFile_data()
    {
        QTest::addColumn<FileKind>("kind");
        QTest::addColumn<Outcome>("outcome");
        QTest::newRow("exactly 65,536 bytes") << FileKind::exactLimit << Outcome::bytes;
        QTest::newRow("65,537 bytes") << FileKind::overLimit << Outcome::invalid;
        QTest::newRow("empty") << FileKind::empty << Outcome::invalid;
        QTest::newRow("folder") << FileKind::folder << Outcome::invalid;
        QTest::newRow("FIFO without a writer") << FileKind::fifo << Outcome::invalid;
        QTest::newRow("character device") << FileKind::device << Outcome::invalid;
        QTest::newRow("invalid UTF-8") << FileKind::invalidUtf8 << Outcome::invalid;
        QTest::newRow("unreadable (mode 000)") << FileKind::unreadable << Outcome::systemError;
        QTest::newRow("socket") << FileKind::socket << Outcome::systemError;
        QTest::newRow("missing") << FileKind::missing << Outcome::systemError;
        QTest::newRow("symlink to a good key") << FileKind::symlinkToKey << Outcome::bytes;
        QTest::newRow("multi-byte text and a byte order mark")
            << FileKind::multibyteWithBom << Outcome::bytes;
    }

    void readKeyFile()
    {
        QFETCH(FileKind, kind);
        QFETCH(Outcome, outcome);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path = folder.filePath(QStringLiteral("id_test"));
        const auto write = [](const QString& to, const QByteArray& bytes) {
            QFile file(to);
            return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
        };
        QByteArray expected;
        QString readPath = path;
        int socketFd = -1;
        switch (kind) {
        case FileKind::exactLimit:
            expected = keyText(65536);
            QCOMPARE(expected.size(), qsizetype(65536));
            QVERIFY(expected.contains("\r\n") && expected.endsWith('\n'));
            QVERIFY(write(path, expected));
            break;
        case FileKind::overLimit:
            QVERIFY(write(path, keyText(65537)));
            break;
        case FileKind::empty:
            QVERIFY(write(path, QByteArray()));
            break;
        case FileKind::folder:
            QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("id_test")));
            break;
        case FileKind::fifo:
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
            break;
        case FileKind::device:
            readPath = QStringLiteral("/dev/zero");
            break;
        case FileKind::invalidUtf8:
            QVERIFY(write(path, QByteArray("-----BEGIN KEY-----\n\xC3\x28\n-----END KEY-----\n")));
            break;
        case FileKind::unreadable:
            if (::geteuid() == 0) {
                QSKIP("permission bits do not stop the superuser; the socket row covers a "
                      "refused open");
            }
            QVERIFY(write(path, keyText(100)));
            QVERIFY(QFile::setPermissions(path, QFileDevice::Permissions()));
            break;
        case FileKind::socket: {
            socketFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            QVERIFY(socketFd >= 0);
            sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            const QByteArray native = QFile::encodeName(path);
            QVERIFY(native.size() < qsizetype(sizeof(address.sun_path)));
            std::memcpy(address.sun_path, native.constData(), static_cast<size_t>(native.size()));
            QCOMPARE(::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
            break;
        }
        case FileKind::missing:
            break;
        case FileKind::symlinkToKey: {
            expected = keyText(400);
            const QString target = folder.filePath(QStringLiteral("real_key"));
            QVERIFY(write(target, expected));
            QVERIFY(QFile::link(target, path));
            break;
        }
        case FileKind::multibyteWithBom:
            expected = QByteArray("\xEF\xBB\xBF-----BEGIN KEY-----\r\n\xE2\x82\xAC\xF0\x9F\x98\x80"
                                  "\n-----END KEY-----");
            QVERIFY(write(path, expected));
            break;
        }

        const SSHKeyDraft::KeyFileResult result = SSHKeyDraft::readKeyFile(readPath);
        if (socketFd >= 0) {
            ::close(socketFd);
        }
        switch (outcome) {
        case Outcome::bytes:
            QVERIFY(result.hasValue());
            QCOMPARE(result.value(), expected);
            // The text the key field gets holds the same bytes.
            QCOMPARE(SSHKeyDraft::keyFileText(result.value()).toUtf8(), expected);
            break;
        case Outcome::invalid:
            QVERIFY(!result.hasValue());
            QVERIFY(std::holds_alternative<SSHKeyDraft::KeyFileError>(result.error()));
            break;
        case Outcome::systemError:
            QVERIFY(!result.hasValue());
            QVERIFY(std::holds_alternative<std::error_code>(result.error()));
            break;
        }
    }

    void keyFileErrorText()
    {
        QCOMPARE(SSHKeyDraft::errorDescription(SSHKeyDraft::KeyFileError::invalid),
                 QString("Choose a UTF-8 private key file no larger than 64 KiB."));
    }

    void localizedDecimals_data()
    {
        QTest::addColumn<qint64>("numerator");
        QTest::addColumn<qint64>("denominator");
        QTest::addColumn<int>("digits");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("text");
        QTest::newRow("30,000 ms") << qint64(30000) << qint64(1000) << 1 << "en_US"
                                   << "30";
        QTest::newRow("45,500 ms") << qint64(45500) << qint64(1000) << 1 << "en_US"
                                   << "45.5";
        QTest::newRow("1,234 ms") << qint64(1234) << qint64(1000) << 1 << "en_US"
                                  << "1.2";
        QTest::newRow("1,250 ms, a tie to even") << qint64(1250) << qint64(1000) << 1 << "en_US"
                                                 << "1.2";
        QTest::newRow("1,350 ms, a tie to even") << qint64(1350) << qint64(1000) << 1 << "en_US"
                                                 << "1.4";
        QTest::newRow("100 ms") << qint64(100) << qint64(1000) << 3 << "en_US"
                                << "0.1";
        QTest::newRow("1,000 bytes") << qint64(1000) << qint64(1024) << 3 << "en_US"
                                     << "0.977";
        QTest::newRow("262,144 bytes") << qint64(262144) << qint64(1024) << 3 << "en_US"
                                       << "256";
        QTest::newRow("64 bytes, a tie to even") << qint64(64) << qint64(1024) << 3 << "en_US"
                                                 << "0.062";
        QTest::newRow("grouped") << qint64(1048576) << qint64(1024) << 3 << "en_US"
                                 << "1,024";
        QTest::newRow("German separator") << qint64(1000) << qint64(1024) << 3 << "de_DE"
                                          << "0,977";
        QTest::newRow("rounds up to a whole") << qint64(999999) << qint64(1000000) << 3 << "en_US"
                                              << "1";
    }

    void localizedDecimals()
    {
        QFETCH(qint64, numerator);
        QFETCH(qint64, denominator);
        QFETCH(int, digits);
        QFETCH(QString, locale);
        QFETCH(QString, text);
        QCOMPARE(localizedDecimal(numerator, denominator, digits, QLocale(locale)), text);
    }
};

QUORVEL_QTEST_GUILESS_SUITE(TestCredentialDrafts)
#include "test_credential_drafts.moc"
