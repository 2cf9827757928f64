/*
 * Keeps one running instance per socket directory and passes later starts on to it. claim() first
 * tries to forward its message over a Unix socket; when nothing listens there, it takes a file
 * lock, binds the socket and becomes the instance. The instance then works from Qt's event loop:
 * accept() registers each connection, readFrom() collects one length-prefixed message, answers and
 * calls the handler, and drop() ends the connection. The lock is held as long as the instance
 * lives, which is what makes replacing a leftover socket file sound.
 */
#include "app/platform/SingleInstance.h"

#include "platform/ipc/ServiceDirectory.h"

#include <QByteArray>
#include <QSocketNotifier>
#include <QStringDecoder>
#include <QTimer>
#include <QtGlobal>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace quorvel::app::platform {

namespace {

constexpr char instanceSocketName[] = "app.quorvel.desktop.instance";
// The first byte of an answer, followed by the instance's data home in UTF-8. No length is sent,
// because closing the connection marks the end.
constexpr char taken = '\x01';
constexpr char otherDataHome = '\x02';
// Counts connections whose message is not yet whole; one that arrives while eight are open is
// closed without an answer.
constexpr std::size_t maximumWaitingConnections = 8;

using InstanceClock = std::chrono::steady_clock;

// Owns a file descriptor and closes it on every return path; -1 means none. release() gives up
// ownership, as claim() does when the new instance takes over the listener and the lock.
class Descriptor final
{
public:
    explicit Descriptor(int descriptor = -1) : m_descriptor(descriptor) {}
    ~Descriptor()
    {
        if (m_descriptor >= 0) {
            ::close(m_descriptor);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_descriptor; }
    int release() { return std::exchange(m_descriptor, -1); }

private:
    int m_descriptor;
};

// Gives nothing when the path and its terminating zero do not fit sun_path, since a shortened path
// would name another socket. With Linux's 108 bytes the longest path is 107.
std::optional<sockaddr_un> socketAddress(const std::filesystem::path& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof(address.sun_path)) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// A passed deadline gives 0, which makes poll() return at once; a negative timeout would make it
// wait without end. The upper cap keeps the cast to int in range.
int remainingMilliseconds(InstanceClock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - InstanceClock::now())
            .count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

// The kernel supplies these credentials, so the peer cannot state a user of its own choosing. An
// empty result compares unequal to any uid, so both callers treat unreadable credentials as a
// wrong user.
std::optional<uid_t> peerUserOf(int descriptor)
{
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof(credentials)) {
        return std::nullopt;
    }
    return credentials.uid;
}

enum class Forwarding
{
    taken,
    otherDataHome, // the instance is for another data home
    noInstance,    // nothing listens there
    // Covers timeouts, a peer of another user, malformed answers and local socket errors. claim()
    // gives up on it instead of taking over, because an instance may still be alive.
    unanswered,
};

// Connects, sends and waits for the answer until the deadline; the instance's data home goes to
// `instanceDataHome`.
Forwarding forward(const std::filesystem::path& socketPath, const QByteArray& frame,
                   InstanceClock::time_point deadline, QString& instanceDataHome)
{
    const auto address = socketAddress(socketPath);
    if (!address) {
        return Forwarding::unanswered;
    }
    Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) {
        return Forwarding::unanswered;
    }
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) !=
        0) {
        // ENOENT means there is no socket file, and ECONNREFUSED that one exists without a
        // listener. Only these two let claim() go on to try for the lock.
        return errno == ENOENT || errno == ECONNREFUSED ? Forwarding::noInstance
                                                        : Forwarding::unanswered;
    }
    // The directory is ours alone, but a socket there is answered only if it is ours too.
    if (peerUserOf(socket.get()) != ::geteuid()) {
        return Forwarding::unanswered;
    }
    // From here poll() does the waiting, so a send or recv cannot block past the deadline.
    const int flags = ::fcntl(socket.get(), F_GETFL);
    ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK);
    qsizetype sent = 0;
    while (sent < frame.size()) {
        pollfd waiting{socket.get(), POLLOUT, 0};
        if (::poll(&waiting, 1, remainingMilliseconds(deadline)) <= 0) {
            return Forwarding::unanswered;
        }
        const ssize_t written = ::send(socket.get(), frame.constData() + sent,
                                       static_cast<std::size_t>(frame.size() - sent), MSG_NOSIGNAL);
        if (written < 0 && errno != EAGAIN && errno != EINTR) {
            return Forwarding::unanswered;
        }
        // A send may take only part of the frame: after 6 of 15 bytes the next one starts at
        // offset 6. EAGAIN and EINTR add nothing and lead back to poll().
        sent += written > 0 ? written : 0;
    }
    // The answer byte and the data home, as far as the instance closes the connection.
    QByteArray answer;
    while (true) {
        pollfd waiting{socket.get(), POLLIN, 0};
        const int ready = ::poll(&waiting, 1, remainingMilliseconds(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return Forwarding::unanswered;
        }
        char buffer[1024];
        const ssize_t got = ::recv(socket.get(), buffer, sizeof(buffer), 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (got < 0) {
            return Forwarding::unanswered;
        }
        if (got > 0) {
            answer.append(buffer, got);
            // Bounds what is kept from a peer that goes on sending: one answer byte plus a data
            // home no longer than a message may be.
            if (static_cast<std::size_t>(answer.size()) > 1 + SingleInstance::maximumMessageBytes) {
                return Forwarding::unanswered;
            }
            continue;
        }
        // Reached only when recv() returns 0, the end of the answer. An instance that closes
        // without answering, as it does for a message it cannot decode, leaves this empty.
        if (answer.isEmpty() || (answer[0] != taken && answer[0] != otherDataHome)) {
            return Forwarding::unanswered;
        }
        // Stateless makes a UTF-8 sequence cut off at the end count as an error instead of being
        // held back for a next call.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        instanceDataHome = decoder(answer.mid(1));
        if (decoder.hasError()) {
            return Forwarding::unanswered;
        }
        return answer[0] == taken ? Forwarding::taken : Forwarding::otherDataHome;
    }
}

// Splits the body into verb, link, token and data home, the order encode() writes. Exactly three
// zero bytes must separate them, so a zero byte inside a field gives a fifth field and the message
// is refused.
std::optional<SingleInstance::Message> decodeMessage(const QByteArray& body)
{
    const QList<QByteArray> fields = body.split('\0');
    if (fields.size() != 4) {
        return std::nullopt;
    }
    QString texts[4];
    for (int index = 0; index < 4; ++index) {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        texts[index] = decoder(fields[index]);
        if (decoder.hasError()) {
            return std::nullopt;
        }
    }
    for (const QChar character : texts[2]) {
        if (character.category() == QChar::Other_Control) {
            return std::nullopt; // the token goes into the environment
        }
    }
    // Verb and link must agree: "open" without a link and "activate" with one both fall through to
    // the refusal below.
    if (texts[0] == QLatin1String("open") && !texts[1].isEmpty()) {
        return SingleInstance::Message{texts[1], texts[2], texts[3]};
    }
    if (texts[0] == QLatin1String("activate") && texts[1].isEmpty()) {
        return SingleInstance::Message{QString(), texts[2], texts[3]};
    }
    return std::nullopt;
}

} // namespace

// What is kept for one accepted descriptor, which is the key in m_connections. The descriptor is
// not owned here; drop() closes it.
struct SingleInstance::Connection
{
    std::unique_ptr<QSocketNotifier> notifier;
    std::unique_ptr<QTimer> deadline;
    QByteArray received;
};

// Builds the frame readFrom() expects: a four-byte length, highest byte first, then the body. The
// limit applies to the body alone, and a longer one gives nothing.
std::optional<QByteArray> SingleInstance::encode(const Message& message)
{
    QByteArray body =
        message.url.isEmpty() ? QByteArrayLiteral("activate") : QByteArrayLiteral("open");
    body.append('\0');
    body.append(message.url.toUtf8());
    body.append('\0');
    body.append(message.activationToken.toUtf8());
    body.append('\0');
    body.append(message.dataHome.toUtf8());
    if (static_cast<std::size_t>(body.size()) > maximumMessageBytes) {
        return std::nullopt;
    }
    // With all three texts empty the body is "activate" and three zero bytes, 11 in all, so the
    // length bytes are 0, 0, 0, 11 and the frame has 15.
    const auto length = static_cast<quint32>(body.size());
    QByteArray frame;
    frame.append(static_cast<char>((length >> 24) & 0xff));
    frame.append(static_cast<char>((length >> 16) & 0xff));
    frame.append(static_cast<char>((length >> 8) & 0xff));
    frame.append(static_cast<char>(length & 0xff));
    frame.append(body);
    return frame;
}

QString SingleInstance::activationTokenOfEnvironment()
{
    const QString token = qEnvironmentVariable("XDG_ACTIVATION_TOKEN");
    return token.isEmpty() ? qEnvironmentVariable("DESKTOP_STARTUP_ID") : token;
}

// Each round asks an existing instance first and tries for the lock only when none listens. An
// empty Claim means neither worked: this program could not forward its message and did not become
// the instance.
SingleInstance::Claim SingleInstance::claim(const Message& message, Options options)
{
    std::filesystem::path directory = options.socketDirectory;
    if (directory.empty()) {
        auto shared = ipc::socketDirectory();
        if (!shared) {
            qWarning("Quorvel's socket directory cannot be used: %s",
                     shared.error().message.c_str());
            return {};
        }
        directory = *shared;
    } else if (!ipc::ensurePrivateDirectory(directory)) {
        qWarning("Quorvel's socket directory cannot be used.");
        return {};
    }
    // A message too long to forward holds no pairing link; the program still finds or becomes
    // the instance, asking only for activation.
    auto encoded = encode(message);
    if (!encoded) {
        // The link and the token go, but the data home stays so that the instance can still
        // compare it. If even that is too long, the message below has an empty data home, which
        // matches only an instance whose own is empty.
        encoded = encode(Message{QString(), QString(), message.dataHome});
    }
    if (!encoded) {
        encoded = encode(Message{});
    }
    const QByteArray frame = *encoded;
    const std::filesystem::path socketPath = directory / instanceSocketName;
    // Set once, outside the loop, so that repeated rounds share one time limit.
    const auto deadline = InstanceClock::now() + options.answerTimeout;

    while (true) {
        QString instanceDataHome;
        switch (forward(socketPath, frame, deadline, instanceDataHome)) {
        case Forwarding::taken:
            return {Outcome::forwarded, nullptr, instanceDataHome};
        case Forwarding::otherDataHome:
            return {Outcome::otherDataHome, nullptr, instanceDataHome};
        case Forwarding::unanswered:
            return {};
        case Forwarding::noInstance:
            // Leaves only the switch; the round goes on to the lock.
            break;
        }
        const std::filesystem::path lockPath = socketPath.string() + ".lock";
        // The lock has a file of its own because the socket file is removed and created anew.
        // O_CLOEXEC matters here: a started child that inherited the descriptor would keep the
        // lock held after this program ends.
        Descriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (lock.get() < 0) {
            return {};
        }
        // The kernel frees this lock when its last descriptor closes, even after a crash, so a
        // dead instance never blocks a new one.
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
            // Another program is becoming the instance: ask it once it listens.
            if (remainingMilliseconds(deadline) == 0) {
                return {};
            }
            // The next round starts with forward() again, which reaches the other program once it
            // listens; if that program gave up instead, the lock is free to take.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        // Every live instance holds the lock, so whatever is left at the socket's path is stale.
        ::unlink(socketPath.c_str());
        const auto address = socketAddress(socketPath);
        Descriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        // The order matters: bind() creates the file, chmod() narrows its mode, and only listen()
        // lets anyone connect. Until then a connecting program gets ECONNREFUSED and comes back
        // through the lock.
        if (!address || listener.get() < 0 ||
            ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address),
                   sizeof(*address)) != 0 ||
            ::chmod(socketPath.c_str(), 0600) != 0 || ::listen(listener.get(), 8) != 0) {
            // The two Descriptors close here, which frees the lock. A socket file already bound
            // stays behind, and the next program to get the lock removes it.
            return {};
        }
        auto instance = std::unique_ptr<SingleInstance>(new SingleInstance(
            listener.release(), lock.release(), socketPath, options, message.dataHome));
        return {Outcome::instance, std::move(instance), {}};
    }
}

// Takes ownership of both descriptors. Programs that connect before the event loop runs wait in
// the listen queue until the notifier fires.
SingleInstance::SingleInstance(int listener, int lock, std::filesystem::path socketPath,
                               Options options, QString dataHome)
    : m_listener(listener), m_lock(lock), m_socketPath(std::move(socketPath)),
      m_options(std::move(options)), m_dataHome(std::move(dataHome)),
      m_acceptNotifier(std::make_unique<QSocketNotifier>(listener, QSocketNotifier::Read))
{
    QObject::connect(m_acceptNotifier.get(), &QSocketNotifier::activated, m_acceptNotifier.get(),
                     [this] { accept(); });
}

SingleInstance::~SingleInstance()
{
    // Goes first, so that no new connection is taken while the open ones are dropped.
    m_acceptNotifier.reset();
    while (!m_connections.empty()) {
        drop(m_connections.begin()->first);
    }
    // Removed while the lock is still held, so no newer instance's socket is taken away.
    ::unlink(m_socketPath.c_str());
    ::close(m_listener);
    ::close(m_lock);
}

// Empties the listen queue in one go; the listener is non-blocking, so accept4() fails once
// nothing waits, and that ends the loop.
void SingleInstance::accept()
{
    while (true) {
        const int descriptor =
            ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (descriptor < 0) {
            return;
        }
        // The option replaces the default, which is to accept only programs of this process's own
        // effective user.
        const uid_t expected = m_options.peerUser.value_or(::geteuid());
        if (peerUserOf(descriptor) != expected ||
            m_connections.size() >= maximumWaitingConnections) {
            ::close(descriptor);
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->notifier = std::make_unique<QSocketNotifier>(descriptor, QSocketNotifier::Read);
        // The lambdas capture the descriptor, not the Connection, so readFrom() and drop() look it
        // up and do nothing once it is gone.
        QObject::connect(connection->notifier.get(), &QSocketNotifier::activated,
                         connection->notifier.get(), [this, descriptor] { readFrom(descriptor); });
        connection->deadline = std::make_unique<QTimer>();
        connection->deadline->setSingleShot(true);
        QObject::connect(connection->deadline.get(), &QTimer::timeout, connection->deadline.get(),
                         [this, descriptor] { drop(descriptor); });
        // Started once and not renewed when bytes arrive, so a slow sender cannot hold one of the
        // few places beyond readTimeout.
        connection->deadline->start(m_options.readTimeout);
        m_connections.emplace(descriptor, std::move(connection));
    }
}

// Called each time data is ready; the bytes gathered so far stay in the Connection between calls.
// It handles a single message and then closes the connection, whether or not the message was
// accepted.
void SingleInstance::readFrom(int descriptor)
{
    auto found = m_connections.find(descriptor);
    if (found == m_connections.end()) {
        return;
    }
    // Refers into the Connection, so it must not be used after drop().
    QByteArray& received = found->second->received;
    char buffer[4096];
    while (true) {
        const ssize_t got = ::recv(descriptor, buffer, sizeof(buffer), 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return; // more later
        }
        if (got <= 0) {
            drop(descriptor); // closed before the message was whole
            return;
        }
        received.append(buffer, got);
        if (received.size() < 4) {
            continue;
        }
        // Read as unsigned, since a plain char of 0x80 or more could be sign-extended and spoil
        // the length. Bytes 0, 0, 1, 2 give 258.
        const auto* bytes = reinterpret_cast<const unsigned char*>(received.constData());
        const std::size_t length = (std::size_t(bytes[0]) << 24) | (std::size_t(bytes[1]) << 16) |
                                   (std::size_t(bytes[2]) << 8) | std::size_t(bytes[3]);
        // Bytes beyond the one frame are refused too: for a length of 11, a total of 15 is whole
        // and 16 drops the connection.
        if (length == 0 || length > maximumMessageBytes ||
            static_cast<std::size_t>(received.size()) > length + 4) {
            drop(descriptor); // checked before anything more is kept
            return;
        }
        if (static_cast<std::size_t>(received.size()) < length + 4) {
            continue;
        }
        const auto message = decodeMessage(received.mid(4));
        // One Quorvel runs for one data home: a program for another is told which one runs,
        // and nothing of its message is taken.
        const bool same = message && message->dataHome == m_dataHome;
        // A body that does not decode gets no answer, and forward() at the other end reports it as
        // unanswered.
        if (message) {
            QByteArray answer(1, same ? taken : otherDataHome);
            answer.append(m_dataHome.toUtf8());
            // A few bytes into a fresh connection's empty buffer: the send takes them whole.
            (void)::send(descriptor, answer.constData(), static_cast<std::size_t>(answer.size()),
                         MSG_NOSIGNAL);
        }
        // Comes before the handler because the sender waits for this close to know the answer is
        // complete; otherwise it would also wait for the handler's work. The message is a decoded
        // copy and outlives the Connection.
        drop(descriptor);
        if (same && m_handler) {
            m_handler(*message);
        }
        return;
    }
}

// Does nothing for a descriptor no longer listed, so a late timeout or read signal cannot close a
// number that is no longer ours.
void SingleInstance::drop(int descriptor)
{
    auto found = m_connections.find(descriptor);
    if (found == m_connections.end()) {
        return;
    }
    // The notifier and the timer may be the ones whose signal runs now.
    found->second->notifier->setEnabled(false);
    found->second->notifier.release()->deleteLater();
    found->second->deadline->stop();
    found->second->deadline.release()->deleteLater();
    // The entry must go with its descriptor: the next accept4() can return the same number, and
    // emplace() would leave an old entry in place.
    m_connections.erase(found);
    ::close(descriptor);
}

} // namespace quorvel::app::platform
