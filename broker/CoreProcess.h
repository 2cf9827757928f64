#pragma once

// One run of the core program as a child of the broker: started with a reduced environment (nine
// variables of the broker's and the core's own three, plus, in development builds only, the test
// root of foundation/SharedDirectories.h), given its bootstrap token on descriptor 3 (named by
// QUORVEL_CORE_BOOTSTRAP_TOKEN_FD; one line, then the end of the pipe) once it runs, fed
// newline-terminated JSON lines on its standard input, its standard output cut into lines that are
// paired with the requests that asked for them or passed on as events, and the tail of its standard
// error kept for the exit message. A new start of the core is a new object.
//
// Threads: the public operations may be called from any thread. A request (or the handshake) is
// written to the core's input on the caller's thread when nothing waits before it in the queue,
// and only the rest of a line the pipe would not take goes out from the object's own strand; an
// error reply for a request that could not be sent comes before send returns. Every other
// callback (replies, the handshake completion, the event and termination handlers) happens on
// the strand, where the core's output is read. The object holds itself alive while the child
// runs; the termination handler is called exactly once, after the child has ended and been
// reaped.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <sys/types.h>

#include "broker_protocol/BrokerProtocol.h"
#include "foundation/Result.h"
#include "platform/codesign/CodeSigning.h"

namespace quorvel::broker {

struct CoreProcessError
{
    enum class Kind
    {
        executableNotFound,
        launchFailed,
        duplicateRequest,
        appBundleNotFound,
        invalidRequest,
        notRunning,
        // Writing to the core's standard input failed; the detail is the whole description.
        writeFailed,
        // A core that had become ready ended; the detail says how, and is the whole description.
        ended,
        // The core's file changed each time it was read, so it could not be checked (another
        // program writes to it); the detail is its path. It may pass once it stays the same.
        executableChanging,
    };

    Kind kind;
    std::string detail; // the path, message or request id the case carries

    std::string description() const;

    static CoreProcessError launchFailed(std::string message)
    {
        return {Kind::launchFailed, std::move(message)};
    }
    static CoreProcessError notRunning() { return {Kind::notRunning, {}}; }

    friend bool operator==(const CoreProcessError&, const CoreProcessError&) = default;
};

// The app bundle that contains the given program: its nearest ancestor directory whose name
// ends in ".app". Absent when there is none.
std::optional<std::filesystem::path> containingAppBundle(const std::filesystem::path& program);

// A listening socket the core is given as it starts, for one of its local services: the core
// finds it at descriptor 4 onwards, named by QUORVEL_CORE_LISTEN_FDS ("<service>:<fd>,…"). The
// descriptor stays the caller's; the core gets a copy.
struct InheritedListener
{
    std::string service; // letters only, such as "mcpHttp"
    int fd = -1;
};

// A connection the broker accepted on such a socket before the core ran, whose client has sent
// its first bytes (or may yet): the core finds it after the listeners, named by
// QUORVEL_CORE_CONNECTION_FDS ("<service>:<fd>,…"), and serves it as one it accepted itself. The
// descriptor stays the caller's; the core gets a copy.
struct InheritedConnection
{
    std::string service;
    int fd = -1;
};

class CoreProcess final : public std::enable_shared_from_this<CoreProcess>
{
public:
    using EventHandler = std::function<void(std::string line)>;
    using TerminationHandler = std::function<void(CoreProcessError error)>;
    using Completion = std::function<void(std::optional<CoreProcessError> error)>;
    using Reply = std::function<void(std::string response)>;

    struct Options
    {
        // The app bundle whose Contents/Helpers/quorvel-core is started; when empty, the bundle
        // that contains the running program.
        std::filesystem::path appBundle;
        // A core that ignores the terminate request is killed after this long.
        std::chrono::milliseconds terminationGracePeriod{3000};
        // Longest line accepted from the core and most unterminated output buffered.
        std::size_t maximumLineBytes = 16'777'216;
        // Most bytes of standard error kept for the exit message.
        std::size_t errorTailBytes = 65'536;
        // Most bytes queued for the core's standard input; beyond it writes fail.
        std::size_t maximumQueuedInputBytes = 64 * 1024 * 1024;
        // Told, on the strand, of a line from the core that could not be routed and answered no
        // waiting request (it is dropped); may be empty.
        std::function<void(std::string_view text)> log;
        // What the core's file must satisfy, checked through the descriptor it is then started
        // from, so that what runs is what was checked and a file that fails never runs (nor
        // learns the client's token); absent: not checked.
        std::optional<codesign::Requirement> coreRequirement;
        // Told once the file passed its check, just before it is started (for tests).
        std::function<void()> checked;
    };

    // Checks and starts the child before it returns, on the caller's thread (it reads the
    // executable). Fails with appBundleNotFound, executableNotFound, executableChanging or
    // launchFailed (a file that is not executable or fails the core requirement among them);
    // then no child runs. A file that another program only touches as it is read is started.
    static foundation::Result<std::shared_ptr<CoreProcess>, CoreProcessError>
    start(boost::asio::any_io_executor executor, const Options& options,
          const std::string& bootstrapToken, const std::optional<std::string>& dataHome,
          EventHandler eventHandler, TerminationHandler terminationHandler,
          const std::vector<InheritedListener>& listeners = {},
          const std::vector<InheritedConnection>& connections = {});

    // Writes the handshake and calls the completion once: without error on "core.ready", with
    // an error when the core refuses it, breaks the line protocol or ends first (a core that
    // cannot take the line is ended, and its end is the answer). No time limit applies.
    void authenticate(std::string handshake, Completion completion);

    // Writes one request; the reply is called once with the core's response line exactly as read
    // or with an error response.
    void send(std::string request, Reply reply);
    // The same for a request already stamped, whose id is known and whose two parts go out
    // as one line in one gather write.
    void send(broker_protocol::StampedCoreRequest request, Reply reply);

    // Stops reading the core's output, closes its standard input and asks it to end; the end is
    // reported through the termination handler as for any other exit.
    void stop();

    pid_t pid() const { return m_pid; }

    ~CoreProcess();
    CoreProcess(const CoreProcess&) = delete;
    CoreProcess& operator=(const CoreProcess&) = delete;

private:
    struct PendingWrite
    {
        // Written as one: the head, then the tail (which ends the line).
        std::string head;
        std::string tail;
        std::size_t written = 0;
        // The request whose line this is; empty for the handshake.
        std::string requestId;
    };
    // Callbacks owed once the mutex is let go.
    using Deferred = std::vector<std::function<void()>>;

    CoreProcess(boost::asio::any_io_executor executor, const Options& options,
                EventHandler eventHandler, TerminationHandler terminationHandler);
    // To the core and every process of its group.
    void signalGroup(int signal);

    std::optional<CoreProcessError> launch(const std::filesystem::path& executable,
                                           const std::filesystem::path& appBundle,
                                           const std::string& bootstrapToken,
                                           const std::optional<std::string>& dataHome,
                                           const std::vector<InheritedListener>& listeners,
                                           const std::vector<InheritedConnection>& connections);
    void armOutput();
    void armError();
    void armExit();
    enum class ReadState
    {
        Again,      // read its share; more may be waiting
        WouldBlock, // nothing more for now
        Closed,     // end of file, an error, or reading was stopped
    };
    ReadState readOutput();
    ReadState readError();
    void cutLines();
    void routeLine(std::string line);
    void failProtocol(const std::string& message);
    // A line that is not a response or an event the broker can read: the request whose id it
    // carries (or the handshake) fails with the message; a line naming none is dropped.
    void failLine(std::string_view line, std::string_view message);
    void failAll(std::string_view code, std::string_view message);
    // These expect m_mutex held (through `lock` where one is given; it may be let go and taken
    // again meanwhile). A line that cannot be queued gives its error at once; one whose write
    // fails later answers its request (or the handshake) through `deferred`.
    std::optional<std::string> writeLineLocked(std::string head, std::string tail,
                                               std::string requestId,
                                               std::unique_lock<std::mutex>& lock,
                                               Deferred& deferred);
    void writeAsOwner(std::unique_lock<std::mutex>& lock, Deferred& deferred);
    void startAsyncWriteLocked();
    void finishCloseLocked();
    void failWriteLocked(const PendingWrite& write, const std::string& message, Deferred& deferred);
    static void runDeferred(Deferred& deferred);
    void closeInput();
    std::optional<Completion> takeAuthenticationCompletion();
    void handleExit();
    void terminate();
    bool isRunning() const { return m_pidfd.is_open() && !m_exited; }

    Options m_options;
    boost::asio::strand<boost::asio::any_io_executor> m_strand;
    boost::asio::posix::stream_descriptor m_input;
    boost::asio::posix::stream_descriptor m_output;
    boost::asio::posix::stream_descriptor m_error;
    boost::asio::posix::stream_descriptor m_pidfd;
    boost::asio::steady_timer m_killTimer;
    // Looks again for an end that the pidfd reported before the process could be reaped.
    boost::asio::steady_timer m_reapTimer;
    std::chrono::milliseconds m_reapRetry{1};
    bool m_exitWaitPending = false;
    pid_t m_pid = 0;
    std::filesystem::path m_executable;

    // Read into up to m_outputEnd; the room after it is kept (zeroed once) for the next read.
    std::string m_outputBuffer;
    std::size_t m_outputEnd = 0;
    std::size_t m_outputStart = 0; // bytes before this offset were already routed
    std::size_t m_scanFrom = 0;    // no line feed before this offset
    std::string m_errorBuffer;
    bool m_ready = false;
    EventHandler m_eventHandler;
    TerminationHandler m_terminationHandler;

    // Guards what senders touch from their own threads: the requests waiting for an answer, the
    // handshake's completion, the input and its queue. No callback runs while it is held.
    std::mutex m_mutex;
    std::map<std::string, Reply, std::less<>> m_pending;
    std::optional<Completion> m_authenticationCompletion;
    bool m_inputOpen = false; // false once stopped or ended: requests then fail at once
    std::deque<PendingWrite> m_writes;
    std::size_t m_queuedBytes = 0;
    // Some thread, or an asynchronous write, owns the input and writes the queue in order.
    bool m_writing = false;
    bool m_directWriter = false;    // the owner is a thread writing without the mutex
    bool m_closeRequested = false;  // closeInput() came meanwhile: the owner closes the input
    std::uint64_t m_writeEpoch = 0; // changes whenever the write queue is dropped

    bool m_reading = true;
    bool m_exited = false;
    std::shared_ptr<CoreProcess> m_self; // keeps the object alive until the child is reaped
};

} // namespace quorvel::broker
