#include "broker/CoreProcess.h"

#include "broker_protocol/BrokerProtocol.h"
#include "foundation/SharedDirectories.h"
#include "foundation/Text.h"
#include "foundation/UniqueFd.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage in C++.
extern "C" {
#include <sys/pidfd.h>
}

namespace quorvel::broker {
namespace {

namespace bp = quorvel::broker_protocol;

// The only variables of the broker's environment that reach the core.
constexpr std::array inheritedVariables = {
    "HOME",     "USER",  "LOGNAME",
    "TMPDIR",   "LANG",  "LC_ALL",
    "LC_CTYPE", "SHELL", "__CF_USER_TEXT_ENCODING",
};

constexpr std::size_t readChunkBytes = 256 * 1024;
// Reads per wake-up before yielding the strand to other work.
constexpr int readsPerWake = 8;
constexpr int pipeBytes = 1024 * 1024;

std::string systemError(int error)
{
    return std::strerror(error);
}

struct Pipe
{
    UniqueFd read;
    UniqueFd write;
};

std::optional<Pipe> makePipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    // Larger pipes cut the number of wake-ups for big messages; failure only costs speed.
    ::fcntl(fds[0], F_SETPIPE_SZ, pipeBytes);
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool setNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool isExecutableFile(const std::filesystem::path& path)
{
    struct stat status
    {
    };
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// Writes to a core that has closed its input must surface as EPIPE, not end the broker.
void ignoreBrokenPipeSignal()
{
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

} // namespace

std::string CoreProcessError::description() const
{
    switch (kind) {
    case Kind::executableNotFound:
        return "The Quorvel executable is missing at " + detail + ".";
    case Kind::launchFailed:
        return "quorvel-core could not be launched: " + detail;
    case Kind::duplicateRequest:
        return "Duplicate quorvel-core request id: " + detail + ".";
    case Kind::appBundleNotFound:
        return "The containing Quorvel application bundle could not be located.";
    case Kind::invalidRequest:
        return "The Quorvel core request is invalid.";
    case Kind::notRunning:
        return "quorvel-core is not running.";
    case Kind::writeFailed:
        return detail;
    }
    return detail;
}

std::optional<std::filesystem::path> containingAppBundle(const std::filesystem::path& program)
{
    std::filesystem::path path = program.lexically_normal();
    while (!path.empty() && path != path.root_path()) {
        if (path.extension() == ".app") {
            return path;
        }
        path = path.parent_path();
    }
    return std::nullopt;
}

CoreProcess::CoreProcess(boost::asio::any_io_executor executor, const Options& options,
                         EventHandler eventHandler, TerminationHandler terminationHandler)
    : m_options(options), m_strand(boost::asio::make_strand(executor)), m_input(m_strand),
      m_output(m_strand), m_error(m_strand), m_pidfd(m_strand), m_killTimer(m_strand),
      m_reapTimer(m_strand), m_eventHandler(std::move(eventHandler)),
      m_terminationHandler(std::move(terminationHandler))
{}

CoreProcess::~CoreProcess() = default;

foundation::Result<std::shared_ptr<CoreProcess>, CoreProcessError>
CoreProcess::start(boost::asio::any_io_executor executor, const Options& options,
                   const std::string& bootstrapToken, const std::optional<std::string>& dataHome,
                   EventHandler eventHandler, TerminationHandler terminationHandler)
{
    std::filesystem::path appBundle = options.appBundle;
    if (appBundle.empty()) {
        std::error_code error;
        auto self = std::filesystem::read_symlink("/proc/self/exe", error);
        auto bundle = error ? std::nullopt : containingAppBundle(self);
        if (!bundle) {
            return CoreProcessError{CoreProcessError::Kind::appBundleNotFound, {}};
        }
        appBundle = *bundle;
    }
    const auto executable = appBundle / "Contents" / "Helpers" / "quorvel-core";
    if (!isExecutableFile(executable)) {
        return CoreProcessError{CoreProcessError::Kind::executableNotFound, executable.string()};
    }

    std::shared_ptr<CoreProcess> process(new CoreProcess(
        std::move(executor), options, std::move(eventHandler), std::move(terminationHandler)));
    if (auto error = process->launch(executable, appBundle, bootstrapToken, dataHome)) {
        return *error;
    }
    process->m_self = process;
    boost::asio::post(process->m_strand, [process] {
        process->armOutput();
        process->armError();
        process->armExit();
    });
    return process;
}

std::optional<CoreProcessError> CoreProcess::launch(const std::filesystem::path& executable,
                                                    const std::filesystem::path& appBundle,
                                                    const std::string& bootstrapToken,
                                                    const std::optional<std::string>& dataHome)
{
    // The environment cannot carry a NUL: the value would be cut short silently.
    if (bootstrapToken.find('\0') != std::string::npos ||
        (dataHome && dataHome->find('\0') != std::string::npos)) {
        return CoreProcessError::launchFailed(
            "The bootstrap token or data home contains a NUL character.");
    }
    ignoreBrokenPipeSignal();

    auto input = makePipe();
    auto output = makePipe();
    auto error = makePipe();
    if (!input || !output || !error) {
        return CoreProcessError::launchFailed(systemError(errno));
    }

    std::vector<std::string> environment;
    for (const char* name : inheritedVariables) {
        if (const char* value = std::getenv(name)) {
            environment.push_back(std::string(name) + "=" + value);
        }
    }
    // Development builds only: the test root must reach the core (and through it the agent), or
    // a test's core would find the account's real registry, store and sockets.
    if (auto testRoot = foundation::testRootEnvironmentEntry()) {
        environment.push_back(std::move(*testRoot));
    }
    environment.push_back("QUORVEL_CORE_BOOTSTRAP_TOKEN=" + bootstrapToken);
    environment.push_back("QUORVEL_APP_RESOURCES_PATH=" +
                          (appBundle / "Contents" / "Resources").string());
    if (dataHome) {
        environment.push_back("MARVETH_HOME=" + *dataHome);
    }
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string program = executable.string();
    char* argv[] = {program.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_adddup2(&actions, input->read.get(), STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, output->write.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, error->write.get(), STDERR_FILENO);
    // Every descriptor of ours is close-on-exec already; this also covers any that a library
    // opened without the flag.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t defaults;
    sigset_t empty;
    ::sigfillset(&defaults);
    ::sigemptyset(&empty);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setsigmask(&attributes, &empty);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        return CoreProcessError::launchFailed(systemError(spawned));
    }

    // The child is ours and not yet reaped, so its pid cannot have been reused here.
    UniqueFd pidfd(::pidfd_open(pid, 0));
    if (pidfd.get() < 0) {
        const int reason = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return CoreProcessError::launchFailed(systemError(reason));
    }
    ::fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC);
    setNonBlocking(output->read.get());
    setNonBlocking(error->read.get());
    m_pid = pid;
    m_input.assign(input->write.release());
    m_output.assign(output->read.release());
    m_error.assign(error->read.release());
    m_pidfd.assign(pidfd.release());
    return std::nullopt;
}

void CoreProcess::armOutput()
{
    m_output.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                        [weak = weak_from_this()](boost::system::error_code error) {
                            auto self = weak.lock();
                            if (!self || error || !self->m_reading) {
                                return;
                            }
                            if (self->readOutput() != ReadState::Closed) {
                                self->armOutput();
                            }
                        });
}

void CoreProcess::armError()
{
    m_error.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                       [weak = weak_from_this()](boost::system::error_code error) {
                           auto self = weak.lock();
                           if (!self || error || !self->m_reading) {
                               return;
                           }
                           if (self->readError() != ReadState::Closed) {
                               self->armError();
                           }
                       });
}

void CoreProcess::armExit()
{
    if (m_exitWaitPending) {
        return;
    }
    m_exitWaitPending = true;
    m_pidfd.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                       [weak = weak_from_this()](boost::system::error_code error) {
                           auto self = weak.lock();
                           if (!self) {
                               return;
                           }
                           self->m_exitWaitPending = false;
                           if (error != boost::asio::error::operation_aborted) {
                               self->handleExit();
                           }
                       });
}

CoreProcess::ReadState CoreProcess::readOutput()
{
    for (int round = 0; round < readsPerWake; ++round) {
        if (!m_reading) {
            return ReadState::Closed;
        }
        if (m_outputBuffer.size() - m_outputEnd < readChunkBytes) {
            // Grown (and zeroed) only when the room runs out, at least doubling: zeroing the
            // room afresh for every read cost more than the rest of a small answer's relay.
            const std::size_t wanted =
                std::max(m_outputEnd + readChunkBytes,
                         std::min(2 * m_outputBuffer.size(), m_options.maximumLineBytes + 1));
            m_outputBuffer.resize(wanted);
        }
        const ssize_t count = ::read(m_output.native_handle(), m_outputBuffer.data() + m_outputEnd,
                                     m_outputBuffer.size() - m_outputEnd);
        if (count > 0) {
            m_outputEnd += std::size_t(count);
        }
        if (count == 0) {
            return ReadState::Closed; // the end itself is reported through the pidfd
        }
        if (count < 0) {
            return errno == EAGAIN || errno == EINTR ? ReadState::WouldBlock : ReadState::Closed;
        }
        cutLines();
    }
    return m_reading ? ReadState::Again : ReadState::Closed;
}

CoreProcess::ReadState CoreProcess::readError()
{
    std::array<char, 16384> chunk;
    for (int round = 0; round < readsPerWake; ++round) {
        const ssize_t count = ::read(m_error.native_handle(), chunk.data(), chunk.size());
        if (count == 0) {
            return ReadState::Closed;
        }
        if (count < 0) {
            return errno == EAGAIN || errno == EINTR ? ReadState::WouldBlock : ReadState::Closed;
        }
        m_errorBuffer.append(chunk.data(), std::size_t(count));
        if (m_errorBuffer.size() > m_options.errorTailBytes) {
            m_errorBuffer.erase(0, m_errorBuffer.size() - m_options.errorTailBytes);
        }
    }
    return ReadState::Again;
}

void CoreProcess::cutLines()
{
    while (m_reading) {
        const std::size_t from = std::max(m_scanFrom, m_outputStart);
        const std::size_t lineFeed =
            std::string_view(m_outputBuffer.data(), m_outputEnd).find('\n', from);
        if (lineFeed == std::string_view::npos) {
            m_scanFrom = m_outputEnd;
            break;
        }
        const std::size_t length = lineFeed - m_outputStart;
        if (length > m_options.maximumLineBytes) {
            failProtocol("quorvel-core returned an oversized message.");
            return;
        }
        const std::size_t start = m_outputStart;
        m_outputStart = lineFeed + 1;
        m_scanFrom = m_outputStart;
        if (length == 0) {
            continue;
        }
        if (start == 0 && m_outputStart == m_outputEnd && length >= readChunkBytes) {
            // A large line that is all that was buffered (a large response usually is): hand
            // the buffer itself on instead of copying it. A small one is copied, so that the
            // room is kept for the next read.
            std::string line = std::move(m_outputBuffer);
            line.resize(length);
            m_outputBuffer = std::string();
            m_outputEnd = 0;
            m_outputStart = 0;
            m_scanFrom = 0;
            routeLine(std::move(line));
        } else {
            routeLine(m_outputBuffer.substr(start, length));
        }
    }
    if (!m_reading) {
        return;
    }
    if (m_outputStart > 0) {
        std::memmove(m_outputBuffer.data(), m_outputBuffer.data() + m_outputStart,
                     m_outputEnd - m_outputStart);
        m_outputEnd -= m_outputStart;
        m_scanFrom -= m_outputStart;
        m_outputStart = 0;
    }
    if (m_outputEnd > m_options.maximumLineBytes) {
        failProtocol("quorvel-core returned an oversized message.");
    }
}

void CoreProcess::routeLine(std::string line)
{
    // Read for its kind and id in one validating pass: a response of 16 MiB is passed on as it
    // came, so building a document of it would be wasted.
    auto fields = bp::scanCoreEnvelope(line);
    if (!fields) {
        failAll("core_protocol_error", "quorvel-core returned invalid JSON.");
        return;
    }
    if (fields->type == "response") {
        if (const auto& id = fields->id) {
            if (auto found = m_pending.find(*id); found != m_pending.end()) {
                auto reply = std::move(found->second);
                m_pending.erase(found);
                reply(std::move(line));
            } else if (*id == "handshake" && m_authenticationCompletion) {
                std::string message =
                    fields->errorMessage.value_or("quorvel-core rejected its broker handshake.");
                auto completion = std::move(*m_authenticationCompletion);
                m_authenticationCompletion.reset();
                completion(CoreProcessError::launchFailed(std::move(message)));
            }
            return;
        }
    } else if (fields->type == "event") {
        const bool isReady = fields->event == "core.ready";
        if (isReady) {
            m_ready = true;
        }
        m_eventHandler(std::move(line));
        if (isReady && m_authenticationCompletion) {
            auto completion = std::move(*m_authenticationCompletion);
            m_authenticationCompletion.reset();
            completion(std::nullopt);
        }
        return;
    }
    failAll("core_protocol_error", "quorvel-core returned an invalid message.");
}

void CoreProcess::failProtocol(const std::string& message)
{
    m_outputBuffer.clear();
    m_outputEnd = 0;
    m_outputStart = 0;
    m_scanFrom = 0;
    m_reading = false;
    if (m_authenticationCompletion) {
        auto completion = std::move(*m_authenticationCompletion);
        m_authenticationCompletion.reset();
        completion(CoreProcessError::launchFailed(message));
    }
    failAll("core_protocol_error", message);
    terminate();
}

void CoreProcess::failAll(std::string_view code, std::string_view message)
{
    auto pending = std::move(m_pending);
    m_pending.clear();
    for (auto& [id, reply] : pending) {
        reply(bp::coreErrorResponse(id, code, message));
    }
}

void CoreProcess::authenticate(std::string handshake, Completion completion)
{
    boost::asio::post(m_strand, [self = shared_from_this(), handshake = std::move(handshake),
                                 completion = std::move(completion)]() mutable {
        if (!bp::isCoreHandshake(handshake)) {
            completion(CoreProcessError{CoreProcessError::Kind::invalidRequest, {}});
            return;
        }
        self->m_authenticationCompletion = std::move(completion);
        self->writeLine(std::move(handshake), {}, [self](std::optional<std::string> error) {
            if (error && self->m_authenticationCompletion) {
                auto waiting = std::move(*self->m_authenticationCompletion);
                self->m_authenticationCompletion.reset();
                waiting(CoreProcessError{CoreProcessError::Kind::writeFailed, std::move(*error)});
            }
        });
    });
}

void CoreProcess::send(std::string request, Reply reply)
{
    std::string id = bp::coreMessageId(request);
    send(bp::StampedCoreRequest{std::move(request), {}, std::move(id)}, std::move(reply));
}

void CoreProcess::send(bp::StampedCoreRequest request, Reply reply)
{
    // Dispatched, not posted: called on a thread of the pool the strand runs on (a connection's
    // handler) while the strand is idle, the request reaches the core's input on that thread
    // instead of waking another. The reply may then come before send returns.
    boost::asio::dispatch(m_strand, [self = shared_from_this(), request = std::move(request),
                                     reply = std::move(reply)]() mutable {
        const std::string& id = request.id;
        if (id == "unknown") {
            reply(bp::coreErrorResponse(id, "invalid_core_request",
                                        "The Quorvel core request is invalid."));
            return;
        }
        if (self->m_pending.contains(id)) {
            reply(bp::coreErrorResponse(id, "duplicate_core_request",
                                        "Duplicate quorvel-core request id: " + id + "."));
            return;
        }
        self->m_pending.emplace(id, std::move(reply));
        self->writeLine(std::move(request.head), std::move(request.tail),
                        [self, id](std::optional<std::string> error) {
                            if (!error) {
                                return;
                            }
                            if (auto found = self->m_pending.find(id);
                                found != self->m_pending.end()) {
                                auto waiting = std::move(found->second);
                                self->m_pending.erase(found);
                                waiting(bp::coreErrorResponse(id, "core_unavailable", *error));
                            }
                        });
    });
}

void CoreProcess::writeLine(std::string head, std::string tail,
                            std::function<void(std::optional<std::string> error)> done)
{
    if (!isRunning() || !m_input.is_open()) {
        done(CoreProcessError::notRunning().description());
        return;
    }
    const std::size_t size = head.size() + tail.size() + 1;
    if (m_queuedBytes + size > m_options.maximumQueuedInputBytes) {
        done(std::string("quorvel-core is not reading its input fast enough."));
        return;
    }
    tail.push_back('\n');
    m_queuedBytes += size;
    m_writes.push_back({std::move(head), std::move(tail), std::move(done)});
    flushWrites();
}

void CoreProcess::flushWrites()
{
    if (m_writing || m_writes.empty()) {
        return;
    }
    m_writing = true;
    const auto& front = m_writes.front();
    const std::array<boost::asio::const_buffer, 2> line{boost::asio::buffer(front.head),
                                                        boost::asio::buffer(front.tail)};
    boost::asio::async_write(m_input, line,
                             [weak = weak_from_this(),
                              epoch = m_writeEpoch](boost::system::error_code error, std::size_t) {
                                 auto self = weak.lock();
                                 // Stopped or ended since the write began: the queue was dropped
                                 // and the requests stay pending until the end answers them. A
                                 // successful write whose completion was already queued when stop()
                                 // ran must not touch the new, empty queue either.
                                 if (!self || epoch != self->m_writeEpoch ||
                                     error == boost::asio::error::operation_aborted) {
                                     return;
                                 }
                                 auto write = std::move(self->m_writes.front());
                                 self->m_writes.pop_front();
                                 self->m_queuedBytes -= write.head.size() + write.tail.size();
                                 self->m_writing = false;
                                 if (error) {
                                     write.done(error.message());
                                 } else {
                                     write.done(std::nullopt);
                                 }
                                 self->flushWrites();
                             });
}

void CoreProcess::stop()
{
    boost::asio::post(m_strand, [self = shared_from_this()] {
        self->m_reading = false;
        boost::system::error_code ignored;
        self->m_output.cancel(ignored);
        self->m_error.cancel(ignored);
        self->m_writes.clear();
        self->m_queuedBytes = 0;
        self->m_writing = false;
        ++self->m_writeEpoch;
        self->m_input.close(ignored);
        self->terminate();
    });
}

void CoreProcess::terminate()
{
    if (!isRunning()) {
        return;
    }
    ::pidfd_send_signal(m_pidfd.native_handle(), SIGTERM, nullptr, 0);
    // A core that ignores the request must not keep the broker stopping forever.
    m_killTimer.expires_after(m_options.terminationGracePeriod);
    m_killTimer.async_wait([weak = weak_from_this()](boost::system::error_code error) {
        auto self = weak.lock();
        if (self && !error && self->isRunning()) {
            ::pidfd_send_signal(self->m_pidfd.native_handle(), SIGKILL, nullptr, 0);
        }
    });
}

void CoreProcess::handleExit()
{
    if (m_exited) {
        return;
    }
    siginfo_t info{};
    if (::waitid(P_PIDFD, m_pidfd.native_handle(), &info, WEXITED) != 0) {
        if (errno == EAGAIN || errno == EINTR) {
            // The pidfd is non-blocking, and its wait has been seen to complete while the
            // process could not be reaped yet. Taking that for the end would leave the core
            // unwatched, and a zombie once it ends: wait for the next report, and look again
            // shortly in case none comes.
            armExit();
            m_reapTimer.expires_after(m_reapRetry);
            m_reapRetry =
                std::min<std::chrono::milliseconds>(2 * m_reapRetry, std::chrono::seconds(1));
            m_reapTimer.async_wait([weak = weak_from_this()](boost::system::error_code error) {
                if (auto self = weak.lock(); self && !error) {
                    self->handleExit();
                }
            });
            return;
        }
        info.si_code = CLD_EXITED;
        info.si_status = -1;
    }
    auto keepAlive = std::move(m_self);
    m_exited = true;
    m_killTimer.cancel();
    m_reapTimer.cancel();

    // What the pipes already hold was written before the end; route it first.
    if (m_reading) {
        while (readOutput() == ReadState::Again) {
        }
        while (readError() == ReadState::Again) {
        }
    }
    m_reading = false;
    boost::system::error_code ignored;
    m_output.close(ignored);
    m_error.close(ignored);
    m_input.close(ignored);
    m_pidfd.close(ignored);
    m_writes.clear();
    m_queuedBytes = 0;
    m_writing = false;
    ++m_writeEpoch;

    const int status = info.si_status;
    // Keeping only the last bytes can cut a character in two; its orphaned continuation bytes
    // would make the whole tail unreadable, so they are dropped first.
    std::string_view kept = m_errorBuffer;
    for (int i = 0;
         i < 3 && !kept.empty() && (static_cast<unsigned char>(kept.front()) & 0xC0) == 0x80; ++i) {
        kept.remove_prefix(1);
    }
    std::string tail =
        foundation::isValidUtf8(kept) ? foundation::trimWhitespace(kept) : std::string();
    std::string message = "quorvel-core exited with status " + std::to_string(status);
    message += tail.empty() ? "." : ": " + tail;

    if (!m_ready && m_authenticationCompletion) {
        auto completion = std::move(*m_authenticationCompletion);
        m_authenticationCompletion.reset();
        completion(CoreProcessError::launchFailed(message));
    }
    failAll("core_process_exited", message);
    m_terminationHandler(CoreProcessError::launchFailed(message));
}

} // namespace quorvel::broker
