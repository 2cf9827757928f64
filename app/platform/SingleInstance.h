#pragma once

// One Quorvel per user. The first program becomes the instance: it listens on a per-user socket
// and takes the links later programs forward (the desktop starts a new program for every link it
// opens in Quorvel). A later program forwards its link, or asks for activation when it has none,
// together with the desktop's activation token it was started with and the data home it is for,
// waits for the instance's answer and ends. The instance takes the message only from a program
// for its own data home; either way its answer names its data home, so that the later program
// can say which Quorvel runs.
//
// The socket is "app.quorvel.desktop.instance" in the IPC layer's private socket directory (0700,
// owner-checked; $QUORVEL_IPC_DIR in tests). The instance holds an flock on "<socket>.lock" for
// its whole life, so a program that gets the lock knows a socket left there is stale and removes
// it. The instance accepts a connection only from its own user (SO_PEERCRED) and reads one
// message: a 32-bit big-endian length of at most 8 KiB, then the command ("open" or "activate"),
// the link, the token and the data home, UTF-8, separated by NUL bytes. A valid message is
// answered with one byte (taken, or refused for another data home) and the instance's data home,
// UTF-8, up to the end of the connection. Anything else (a foreign user, an oversize or malformed
// message, one that does not arrive within the read limit) closes the connection without an answer
// and reaches no one.
//
// Links are never logged: they carry the other app's pairing code.
//
// Threads: main thread only. claim() blocks (at most about the answer timeout); the instance
// works from the Qt event loop and calls its handler there.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QString>

#include <sys/types.h>

class QSocketNotifier;
class QTimer;

namespace quorvel::app::platform {

class SingleInstance final
{
public:
    struct Message
    {
        QString url; // empty: only activate the app
        QString activationToken;
        // The data home the program is for; empty when it names none (the broker's default).
        QString dataHome;

        friend bool operator==(const Message&, const Message&) = default;
    };

    struct Options
    {
        // Empty: the IPC layer's socket directory.
        std::filesystem::path socketDirectory;
        // How long a forwarding program waits for the instance (to answer, or to appear while
        // another program is becoming it).
        std::chrono::milliseconds answerTimeout{5000};
        // How long the instance waits for one message to arrive whole.
        std::chrono::milliseconds readTimeout{2000};
        // The user whose programs may forward; this process's when unset (tests set another).
        std::optional<uid_t> peerUser;
    };

    enum class Outcome
    {
        instance,      // this program is the instance
        forwarded,     // the running instance took the message
        otherDataHome, // the running instance is for another data home and took nothing
        failed,        // no instance answered in time, or the socket directory is unusable
    };

    struct Claim
    {
        Outcome outcome = Outcome::failed;
        std::unique_ptr<SingleInstance> instance; // set for Outcome::instance
        QString instanceDataHome;                 // set for forwarded and otherDataHome
    };

    static constexpr std::size_t maximumMessageBytes = 8 * 1024;

    // Forwards the message to the running instance, or becomes the instance.
    static Claim claim(const Message& message, Options options);

    // The desktop's activation token this program was started with: XDG_ACTIVATION_TOKEN, else
    // DESKTOP_STARTUP_ID.
    static QString activationTokenOfEnvironment();

    // Encoded as sent (length prefix included); nothing when the message is too large.
    static std::optional<QByteArray> encode(const Message& message);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Called for every message taken (one for this instance's data home), from the event loop.
    void setHandler(std::function<void(const Message&)> handler) { m_handler = std::move(handler); }

private:
    struct Connection;

    SingleInstance(int listener, int lock, std::filesystem::path socketPath, Options options,
                   QString dataHome);
    void accept();
    void readFrom(int descriptor);
    void drop(int descriptor);

    const int m_listener;
    const int m_lock;
    const std::filesystem::path m_socketPath;
    const Options m_options;
    const QString m_dataHome;
    std::unique_ptr<QSocketNotifier> m_acceptNotifier;
    std::map<int, std::unique_ptr<Connection>> m_connections;
    std::function<void(const Message&)> m_handler;
};

} // namespace quorvel::app::platform
