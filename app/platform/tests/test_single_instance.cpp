// The single instance between real processes: the helper program claims it the way the app does,
// in a private socket directory of the test's own.

#include "app/platform/SingleInstance.h"

#include "app/tests/support/QtTestSuites.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <filesystem>
#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using quorvel::app::platform::SingleInstance;

namespace {

// Runs the helper program as separate processes and checks how one instance takes messages from
// the others over a Unix socket. An instance announces itself on its standard output and then
// prints a line for each message it accepts, while a forwarding run is judged mainly by its exit
// code. Raw sockets stand in where a test needs malformed bytes or a peer that stays silent. Where
// a message must be refused without a trace, a valid one follows it: if its line is the next one
// printed, the refused message was never handled.
const QString helperProgram = QStringLiteral(QUORVEL_SINGLE_INSTANCE_HELPER);

// A socket directory as the IPC layer keeps it: private to the user.
std::unique_ptr<QTemporaryDir> privateDirectory()
{
    // mkdtemp already makes the directory private on Linux; setting the mode again keeps the
    // precondition explicit. The caller owns the directory, and its files go when the pointer
    // does, so it has to outlive the processes using it.
    auto directory = std::make_unique<QTemporaryDir>();
    ::chmod(directory->path().toLocal8Bit().constData(), 0700);
    return directory;
}

// Must match the path the helper derives from the directory, since the raw clients, the stale
// socket and the silent listener all use it directly.
std::string instanceSocket(const QTemporaryDir& directory)
{
    return (directory.path() + QStringLiteral("/app.quorvel.desktop.instance")).toStdString();
}

sockaddr_un addressOf(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies the terminating zero as well, so the path plus one byte has to fit into sun_path.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// A connection of the test's own, with whatever bytes it sends.
class RawClient final
{
public:
    explicit RawClient(const std::string& socketPath)
        : m_descriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        const sockaddr_un address = addressOf(socketPath);
        // A connection succeeds as soon as the listener's queue takes it, so being connected does
        // not yet mean that the instance has accepted or read anything. The result is kept for the
        // test to check.
        m_connected = ::connect(m_descriptor, reinterpret_cast<const sockaddr*>(&address),
                                sizeof(address)) == 0;
    }
    ~RawClient() { ::close(m_descriptor); }

    bool isConnected() const { return m_connected; }
    // The result is ignored because the instance may refuse and close before it has taken every
    // byte. MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
    // would end the test process.
    void send(const QByteArray& bytes)
    {
        (void)::send(m_descriptor, bytes.constData(), static_cast<std::size_t>(bytes.size()),
                     MSG_NOSIGNAL);
    }
    // The instance's answer: the acknowledgement byte, or an empty array once it closed (or
    // nothing came within the wait).
    QByteArray answer()
    {
        pollfd waiting{m_descriptor, POLLIN, 0};
        // A timeout or failed poll gives a marker text, not an empty array, so a test that expects
        // the connection to be closed fails if the instance merely stays silent.
        if (::poll(&waiting, 1, 20000) <= 0) {
            return QByteArrayLiteral("<no answer>");
        }
        char buffer[16];
        const ssize_t got = ::recv(m_descriptor, buffer, sizeof(buffer), 0);
        // recv gives 0 when the peer closed and -1 when the connection was reset; both count as a
        // refusal and become an empty array.
        return got > 0 ? QByteArray(buffer, static_cast<qsizetype>(got)) : QByteArray();
    }

private:
    int m_descriptor;
    bool m_connected = false;
};

// Puts a four-byte length, highest byte first, before the body: 300 becomes 00 00 01 2c. The
// length is a separate argument so that a row can declare more than it sends.
QByteArray framed(const QByteArray& body, quint32 declaredLength)
{
    QByteArray frame;
    frame.append(static_cast<char>((declaredLength >> 24) & 0xff));
    frame.append(static_cast<char>((declaredLength >> 16) & 0xff));
    frame.append(static_cast<char>((declaredLength >> 8) & 0xff));
    frame.append(static_cast<char>(declaredLength & 0xff));
    return frame + body;
}

QByteArray framed(const QByteArray& body)
{
    return framed(body, static_cast<quint32>(body.size()));
}

// The helper as the instance, once it said so.
class Instance final
{
public:
    Instance(const QTemporaryDir& directory, QStringList extra = {})
    {
        m_process.setProgram(helperProgram);
        m_process.setArguments(QStringList{directory.path()} + extra);
        m_process.start();
        // Reading the greeting here takes it off the output, so the first nextLine of a test is
        // about the first message. If the start fails or another line comes, the object still
        // exists, and tests have to check isReady.
        m_ready = m_process.waitForStarted(20000) && nextLine() == QStringLiteral("instance");
    }
    ~Instance()
    {
        // Ends the helper's standard input and gives it 20 seconds to exit; after that it is
        // killed and waited for, so no helper outlives its object.
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(20000)) {
            m_process.kill();
            m_process.waitForFinished(20000);
        }
    }

    bool isReady() const { return m_ready; }

    // Loops because output may arrive in pieces without a full line. If 20 seconds pass with no
    // new data, or the process has ended, it returns a marker that no expected line equals. The
    // line break is cut off.
    QString nextLine()
    {
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(20000)) {
                return QStringLiteral("<nothing>");
            }
        }
        return QString::fromUtf8(m_process.readLine()).chopped(1);
    }

private:
    QProcess m_process;
    bool m_ready = false;
};

// The test's environment without the desktop's activation tokens.
QProcessEnvironment withoutTokens()
{
    // A token inherited from the desktop that runs the tests would otherwise show up in the
    // instance's lines, where the tests expect an exact or empty token.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("XDG_ACTIVATION_TOKEN"));
    environment.remove(QStringLiteral("DESKTOP_STARTUP_ID"));
    return environment;
}

// Runs the helper as a second program; its exit code.
int forwardWith(const QTemporaryDir& directory, QStringList arguments,
                QProcessEnvironment environment = withoutTokens())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(helperProgram, QStringList{directory.path()} + arguments);
    // A helper that hangs, cannot start or crashes gives -1, which stays apart from the codes the
    // tests expect: 0, 3 and 4.
    if (!process.waitForFinished(30000)) {
        process.kill();
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

QProcessEnvironment withVariable(const char* name, const char* value)
{
    // Starts from the cleaned environment, so the variable named here is the only activation token
    // the helper can see.
    QProcessEnvironment environment = withoutTokens();
    environment.insert(QString::fromLatin1(name), QString::fromLatin1(value));
    return environment;
}

} // namespace

// Apart from the malformed rows, which share an instance, each test makes its own directory, so
// instances cannot meet. Locals are declared directory first: the instance is then destroyed first
// and its process is gone before the directory is removed.
class SingleInstanceTest final : public QObject
{
    Q_OBJECT

private slots:
    void forwardsLinksAndActivationToTheInstance()
    {
        auto directory = privateDirectory();
        Instance instance(*directory);
        QVERIFY(instance.isReady());

        const QString link = QStringLiteral("quorvel://pair?client_name=Notes&code=ABCD1234");
        // Forwards a link along with a token; the instance's line must repeat both unchanged,
        // including the & and = inside the link.
        QCOMPARE(forwardWith(*directory, {link}, withVariable("XDG_ACTIVATION_TOKEN", "tok-1")), 0);
        QCOMPARE(instance.nextLine(),
                 QStringLiteral("open ") + link + QStringLiteral(" token=tok-1"));

        // Without a link the message is a plain activation, and the token may come from the other
        // variable just as well.
        QCOMPARE(forwardWith(*directory, {}, withVariable("DESKTOP_STARTUP_ID", "kde_TIME42")), 0);
        QCOMPARE(instance.nextLine(), QStringLiteral("activate token=kde_TIME42"));

        struct stat status
        {
        };
        QCOMPARE(::stat(instanceSocket(*directory).c_str(), &status), 0);
        // The mask drops the file type bits, leaving the permissions: only the owner may read or
        // write the socket.
        QCOMPARE(status.st_mode & 0777, mode_t(0600));
    }

    // One Quorvel runs per user: a program for the same data home brings it forward and learns
    // which data home that is; one for another data home is told so and hands over nothing.
    void answersWithItsDataHome_data()
    {
        QTest::addColumn<QString>("forwardedHome");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("instanceLine");
        QTest::newRow("the same data home")
            << QStringLiteral("/data/home one") << 0 << QStringLiteral("activate token=");
        QTest::newRow("another data home") << QStringLiteral("/data/other") << 4 << QString();
        // The option is still passed, with an empty value, so an empty home counts as different
        // from a named one.
        QTest::newRow("none named, beside one named") << QString() << 4 << QString();
    }

    void answersWithItsDataHome()
    {
        QFETCH(QString, forwardedHome);
        QFETCH(int, exitCode);
        QFETCH(QString, instanceLine);
        auto directory = privateDirectory();
        Instance instance(*directory,
                          {QStringLiteral("--data-home"), QStringLiteral("/data/home one")});
        QVERIFY(instance.isReady());
        QProcess forwarding;
        forwarding.setProcessEnvironment(withoutTokens());
        // Started by hand because forwardWith returns only the exit code, and this test also needs
        // what the program printed.
        forwarding.start(helperProgram,
                         {directory->path(), QStringLiteral("--data-home"), forwardedHome});
        QVERIFY(forwarding.waitForFinished(30000));
        QCOMPARE(forwarding.exitCode(), exitCode);
        // The answer names the instance's home in every row, whether the message was accepted or
        // refused.
        QCOMPARE(QString::fromUtf8(forwarding.readAllStandardOutput()),
                 QStringLiteral("instance data home /data/home one\n"));
        // What the instance took, if anything, comes before the next message's line.
        QCOMPARE(forwardWith(*directory,
                             {QStringLiteral("--data-home"), QStringLiteral("/data/home one"),
                              QStringLiteral("quorvel://pair?code=9")}),
                 0);
        if (!instanceLine.isEmpty()) {
            QCOMPARE(instance.nextLine(), instanceLine);
        }
        // For a refused row this is the first line read. Had the instance acted on the refused
        // message, its "activate" line would be here instead and the comparison would fail.
        QCOMPARE(instance.nextLine(), QStringLiteral("open quorvel://pair?code=9 token="));
    }

    void cleanupTestCase()
    {
        // The helper has to exit before its socket directory is deleted, hence this order.
        m_malformedInstance.reset();
        m_malformedDirectory.reset();
    }

    void refusesOversizeAndMalformedMessages_data()
    {
        // A body is a row of fields split by zero bytes: command, link, token, data home. The
        // explicit sizes are needed because a literal would otherwise end at its first zero;
        // "activate\0\0\0/\xff" is 8 + 3 + 2 = 13 bytes.
        QTest::addColumn<QByteArray>("frame");
        // Only 16 bytes follow a header that declares one more than the limit, so the refusal
        // cannot depend on the whole body arriving.
        QTest::newRow("declared length over 8 KiB")
            << framed(QByteArray(16, 'x'), SingleInstance::maximumMessageBytes + 1);
        // Here the header is truthful: 15 + 8192 + 1 = 8208 bytes are declared and sent.
        QTest::newRow("body over 8 KiB") << framed(QByteArray("open\0quorvel://", 15) +
                                                   QByteArray(8 * 1024, 'a') + QByteArray(1, '\0'));
        QTest::newRow("empty") << framed(QByteArray(), 0);
        QTest::newRow("unknown command") << framed(QByteArray("run\0/bin/sh\0", 12));
        QTest::newRow("open without a link") << framed(QByteArray("open\0\0", 6));
        QTest::newRow("activate with a link") << framed(QByteArray("activate\0quorvel://x\0", 21));
        QTest::newRow("missing field") << framed(QByteArray("open\0quorvel://x\0", 17));
        QTest::newRow("not UTF-8") << framed(QByteArray("open\0quorvel://\xff\0\0", 18));
        QTest::newRow("data home not UTF-8") << framed(QByteArray("activate\0\0\0/\xff", 13));
        QTest::newRow("control character in the token")
            << framed(QByteArray("activate\0\0a\nb\0", 14));
        // The first 12 bytes after the header form a valid message; the five stray ones behind it
        // are what must get the whole refused.
        QTest::newRow("bytes after the message")
            << framed(QByteArray("activate\0\0t\0", 12), 12) + QByteArray("extra");
    }

    // The rows share one instance, which must outlive every frame it refuses, and write the
    // valid message after each themselves: an instance and a forwarding program started for
    // each row cost more than the rows' checks.
    void refusesOversizeAndMalformedMessages()
    {
        QFETCH(QByteArray, frame);
        // Created by whichever row runs first, so a single row can also be run on its own.
        if (!m_malformedInstance) {
            m_malformedDirectory = privateDirectory();
            m_malformedInstance = std::make_unique<Instance>(*m_malformedDirectory);
        }
        Instance& instance = *m_malformedInstance;
        QVERIFY(instance.isReady());
        const std::string socket = instanceSocket(*m_malformedDirectory);
        {
            RawClient client(socket);
            QVERIFY(client.isConnected());
            client.send(frame);
            // Empty means the instance closed the connection without acknowledging; a missing
            // reaction would give the marker text instead.
            QCOMPARE(client.answer(), QByteArray());
        }
        // Nothing reached the handler: the next line is the next valid message's.
        const QByteArray token = "after-" + QByteArray::number(++m_malformedRows);
        RawClient next(socket);
        QVERIFY(next.isConnected());
        next.send(framed(QByteArray("activate\0\0", 10) + token + QByteArray(1, '\0')));
        QCOMPARE(next.answer(), QByteArray(1, '\x01'));
        // The counter makes each token unique, "after-3" for the third row, so a line left over
        // from an earlier row cannot pass for this one.
        QCOMPARE(instance.nextLine(),
                 QStringLiteral("activate token=") + QString::fromLatin1(token));
    }

    void acceptsAMessageOfExactlyTheLimit()
    {
        auto directory = privateDirectory();
        Instance instance(*directory);
        QVERIFY(instance.isReady());
        const QByteArray prefix("open\0quorvel://", 15);
        // The filler is the limit less the 15 prefix bytes and the two closing zeros, so the body
        // hits the limit exactly. Those zeros end the link and an empty token, and the data home
        // stays empty.
        const QByteArray body =
            prefix + QByteArray(SingleInstance::maximumMessageBytes - prefix.size() - 2, 'a') +
            QByteArray(2, '\0');
        QCOMPARE(static_cast<std::size_t>(body.size()), SingleInstance::maximumMessageBytes);
        RawClient client(instanceSocket(*directory));
        client.send(framed(body));
        QCOMPARE(client.answer(), QByteArray(1, '\x01'));
        QVERIFY(instance.nextLine().startsWith(QStringLiteral("open quorvel://aaa")));
    }

    void refusesAnotherUser()
    {
        auto directory = privateDirectory();
        // The instance expects a user this test is not, so the test's programs are strangers.
        Instance instance(*directory,
                          {QStringLiteral("--peer-uid"), QString::number(::geteuid() + 1)});
        QVERIFY(instance.isReady());
        // The refused program exits with 3, not with the 4 that reports another data home.
        QCOMPARE(forwardWith(*directory, {QStringLiteral("--answer-ms"), QStringLiteral("2000"),
                                          QStringLiteral("quorvel://pair?code=1")}),
                 3);
    }

    void replacesAStaleSocket()
    {
        auto directory = privateDirectory();
        {
            const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
            const sockaddr_un address = addressOf(instanceSocket(*directory));
            // Binding creates the socket file, and closing the descriptor does not remove it. A
            // later plain bind to the same path would fail, so the new instance has to deal with
            // the leftover first.
            QCOMPARE(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof(address)),
                     0);
            ::close(stale); // the file stays, nobody listens
        }
        Instance instance(*directory);
        QVERIFY(instance.isReady());
        QCOMPARE(forwardWith(*directory, {QStringLiteral("quorvel://pair?code=2")}), 0);
        QCOMPARE(instance.nextLine(), QStringLiteral("open quorvel://pair?code=2 token="));
    }

    void failsWhenTheInstanceDoesNotAnswer()
    {
        auto directory = privateDirectory();
        // An "instance" that holds the lock and listens but never reads.
        const std::string socketPath = instanceSocket(*directory);
        const int lock = ::open((socketPath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // The lock belongs to this open descriptor and lasts until it is closed, so it must stay
        // open for the whole forwarding attempt.
        QCOMPARE(::flock(lock, LOCK_EX), 0);
        const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = addressOf(socketPath);
        QCOMPARE(::bind(silent, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        // With a listen queue the helper's connect succeeds although nobody accepts, so the
        // failure has to come from the missing answer.
        QCOMPARE(::listen(silent, 4), 0);
        // The code is kept until both descriptors are closed, because a failing comparison would
        // return before that.
        const int code =
            forwardWith(*directory, {QStringLiteral("--answer-ms"), QStringLiteral("300"),
                                     QStringLiteral("quorvel://pair?code=3")});
        ::close(silent);
        ::close(lock);
        QCOMPARE(code, 3);
    }

    void refusesAnOpenDirectory()
    {
        // Made without privateDirectory, as the test needs a directory that others can read and
        // enter.
        auto directory = std::make_unique<QTemporaryDir>();
        ::chmod(directory->path().toLocal8Bit().constData(), 0755);
        QCOMPARE(forwardWith(*directory, {QStringLiteral("quorvel://pair?code=4")}), 3);
        // No instance runs here, so the helper could have claimed the directory itself; it must
        // not have left a socket in it.
        QVERIFY(!std::filesystem::exists(instanceSocket(*directory)));
    }

private:
    // Declared before the instance, so that it is destroyed after it even if cleanup did not run.
    std::unique_ptr<QTemporaryDir> m_malformedDirectory;
    std::unique_ptr<Instance> m_malformedInstance;
    int m_malformedRows = 0;
};

QUORVEL_QTEST_SUITE(SingleInstanceTest)

#include "test_single_instance.moc"
