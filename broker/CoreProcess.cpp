#include "broker/CoreProcess.h"

#include "broker_protocol/BrokerProtocol.h"
#include "foundation/SharedDirectories.h"
#include "foundation/Text.h"
#include "foundation/UniqueFd.h"

#include <boost/asio/bind_executor.hpp>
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
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage in C++.
extern "C" {
#include <sys/pidfd.h>
}

namespace quorvel::broker {
namespace {

namespace bp = quorvel::broker_protocol;

// The only variables of the broker's environment that reach the core. TZ is the owner's zone
// where the session sets it (without it the core reads the system's), so the core's "today" is
// the owner's day. XDG_DATA_HOME, with HOME, places the data folder the core's module shares with
// the app and the calendar agent (foundation/SharedDirectories.h), so a run given one of its own
// stays in it.
constexpr std::array inheritedVariables = {
    "HOME",     "USER",  "LOGNAME",
    "TMPDIR",   "LANG",  "LC_ALL",
    "LC_CTYPE", "SHELL", "__CF_USER_TEXT_ENCODING",
    "TZ",       "XDG_DATA_HOME",
};

constexpr std::size_t readChunkBytes = 256 * 1024;
// Reads per wake-up before yielding the strand to other work.
constexpr int readsPerWake = 8;
constexpr int pipeBytes = 1024 * 1024;
// Where the core reads its bootstrap token, written once it has been checked and started.
constexpr int coreTokenDescriptor = 3;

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

// A file that cannot be opened for reading cannot be checked either, so it is not started.
struct OpenedProgram
{
    UniqueFd fd;
    struct stat status
    {
    };
};

foundation::Result<OpenedProgram, CoreProcessError> openProgram(const std::filesystem::path& path)
{
    OpenedProgram program{UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)), {}};
    if (program.fd.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return CoreProcessError{CoreProcessError::Kind::executableNotFound, path.string()};
        }
        return CoreProcessError::launchFailed("the program at " + path.string() +
                                              " cannot be read: " + systemError(errno));
    }
    if (::fstat(program.fd.get(), &program.status) != 0 || !S_ISREG(program.status.st_mode)) {
        return CoreProcessError::launchFailed("the program at " + path.string() +
                                              " is not a file.");
    }
    if (::access(path.c_str(), X_OK) != 0) {
        return CoreProcessError::launchFailed("the program at " + path.string() +
                                              " is not executable.");
    }
    // Above the standard streams and the descriptor the core is given its token on.
    if (program.fd.get() <= coreTokenDescriptor) {
        program.fd = UniqueFd(::fcntl(program.fd.get(), F_DUPFD_CLOEXEC, coreTokenDescriptor + 1));
        if (program.fd.get() < 0) {
            return CoreProcessError::launchFailed(systemError(errno));
        }
    }
    return program;
}

bool sameContents(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A script is run by its interpreter, which opens it again by its descriptor's name: that
// descriptor must then survive the exec.
bool isScript(int fd)
{
    std::array<char, 2> start{};
    return ::pread(fd, start.data(), start.size(), 0) == 2 && start[0] == '#' && start[1] == '!';
}

// " (SIGKILL)" for 9; nothing for a number the C library has no name for.
std::string signalAbbreviation(int signal)
{
    const char* name = ::sigabbrev_np(signal);
    return name != nullptr ? std::string(" (SIG") + name + ")" : std::string();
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
    case Kind::ended:
        return detail;
    case Kind::executableChanging:
        return "quorvel-core could not be launched: the program at " + detail +
               " keeps changing as it is read (another program is writing to it), so it cannot "
               "be checked until it stays the same.";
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
                   EventHandler eventHandler, TerminationHandler terminationHandler,
                   const std::vector<InheritedListener>& listeners,
                   const std::vector<InheritedConnection>& connections)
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

    std::shared_ptr<CoreProcess> process(new CoreProcess(
        std::move(executor), options, std::move(eventHandler), std::move(terminationHandler)));
    if (auto error = process->launch(executable, appBundle, bootstrapToken, dataHome, listeners,
                                     connections)) {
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
                                                    const std::optional<std::string>& dataHome,
                                                    const std::vector<InheritedListener>& listeners,
                                                    const std::vector<InheritedConnection>& connections)
{
    // The environment cannot carry a NUL: the value would be cut short silently.
    if (bootstrapToken.find('\0') != std::string::npos ||
        (dataHome && dataHome->find('\0') != std::string::npos)) {
        return CoreProcessError::launchFailed(
            "The bootstrap token or data home contains a NUL character.");
    }
    ignoreBrokenPipeSignal();

    // The file is checked through the descriptor it is then started from: what runs is exactly
    // what was checked, from its first instruction, and a program that fails the check never
    // runs at all.
    auto program = openProgram(executable);
    if (!program) {
        return program.error();
    }
    if (m_options.coreRequirement) {
        auto signature =
            codesign::staticSigningInformation(program->fd.get(), *m_options.coreRequirement);
        if (!signature) {
            if (signature.error().message == codesign::ExecutableHasher::keepsChangingMessage) {
                return CoreProcessError{CoreProcessError::Kind::executableChanging,
                                        executable.string()};
            }
            return CoreProcessError::launchFailed("the program at " + executable.string() +
                                                  " is not Quorvel's signed core (" +
                                                  signature.error().message + ")");
        }
    }
    if (m_options.checked) {
        m_options.checked();
    }

    auto input = makePipe();
    auto output = makePipe();
    auto error = makePipe();
    auto tokenPipe = makePipe();
    auto started = makePipe();
    if (!input || !output || !error || !tokenPipe || !started) {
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
    // The token itself comes through that descriptor, once the core runs: an environment is
    // there for anything the program starts, and readable before it runs.
    environment.push_back("QUORVEL_CORE_BOOTSTRAP_TOKEN_FD=" + std::to_string(coreTokenDescriptor));
    environment.push_back("QUORVEL_APP_RESOURCES_PATH=" +
                          (appBundle / "Contents" / "Resources").string());
    if (dataHome) {
        environment.push_back("MARVETH_HOME=" + *dataHome);
    }
    // The listeners come first, then the connections, each named with its service.
    std::vector<std::pair<std::string_view, int>> sockets;
    for (const auto& listener : listeners) {
        sockets.emplace_back(listener.service, listener.fd);
    }
    for (const auto& connection : connections) {
        sockets.emplace_back(connection.service, connection.fd);
    }
    std::string listenNames;
    std::string connectionNames;
    for (std::size_t index = 0; index < sockets.size(); ++index) {
        const auto service = sockets[index].first;
        if (service.empty() || !std::all_of(service.begin(), service.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            })) {
            return CoreProcessError::launchFailed("A local service's name is not one word.");
        }
        auto& names = index < listeners.size() ? listenNames : connectionNames;
        names += (names.empty() ? "" : ",") + std::string(service) + ":" +
                 std::to_string(coreTokenDescriptor + 1 + int(index));
    }
    if (!listenNames.empty()) {
        environment.push_back("QUORVEL_CORE_LISTEN_FDS=" + listenNames);
    }
    if (!connectionNames.empty()) {
        environment.push_back("QUORVEL_CORE_CONNECTION_FDS=" + connectionNames);
    }
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string programName = executable.string();
    char* argv[] = {programName.data(), nullptr};

    // Every descriptor the child still uses once it is given its own (the program it starts
    // from, the pipe it reports a failed start on) is moved above them, so that no dup2 below
    // overwrites one still to be read: with many connections handed on, they reach far up.
    const int lowest = coreTokenDescriptor + 1 + int(sockets.size());
    for (UniqueFd* fd : {&input->read, &output->write, &error->write, &tokenPipe->read,
                         &started->write, &program->fd}) {
        if (fd->get() < lowest) {
            *fd = UniqueFd(::fcntl(fd->get(), F_DUPFD_CLOEXEC, lowest));
            if (fd->get() < 0) {
                return CoreProcessError::launchFailed(systemError(errno));
            }
        }
    }
    // The sockets stay the caller's: the child is given copies, made above the descriptors it
    // is given (a dup2 onto itself would keep the close-on-exec flag).
    std::vector<UniqueFd> listenerCopies;
    for (const auto& socket : sockets) {
        listenerCopies.emplace_back(::fcntl(socket.second, F_DUPFD_CLOEXEC, lowest));
        if (!listenerCopies.back()) {
            return CoreProcessError::launchFailed(systemError(errno));
        }
    }
    const int programFd = program->fd.get();
    const bool script = isScript(programFd);
    std::vector<std::pair<int, int>> given = {{input->read.get(), STDIN_FILENO},
                                              {output->write.get(), STDOUT_FILENO},
                                              {error->write.get(), STDERR_FILENO},
                                              {tokenPipe->read.get(), coreTokenDescriptor}};
    for (std::size_t index = 0; index < listenerCopies.size(); ++index) {
        given.emplace_back(listenerCopies[index].get(), coreTokenDescriptor + 1 + int(index));
    }
    const int reportFd = started->write.get();

    // No handler of ours may run in the child before it resets them all.
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child: only calls that are safe after fork in a threaded program.
        struct sigaction defaults
        {
        };
        defaults.sa_handler = SIG_DFL;
        for (int signal = 1; signal < NSIG; ++signal) {
            ::sigaction(signal, &defaults, nullptr);
        }
        // A group of its own: what the core starts (local MCP servers) is ended with it.
        ::setpgid(0, 0);
        for (const auto& [from, to] : given) {
            if (::dup2(from, to) < 0) {
                const int failure = errno;
                (void)!::write(reportFd, &failure, sizeof failure);
                ::_exit(127);
            }
        }
        // Every descriptor of ours is close-on-exec already; this also covers any that a
        // library opened without the flag.
        ::syscall(SYS_close_range, lowest, ~0U, CLOSE_RANGE_CLOEXEC);
        if (script) {
            ::fcntl(programFd, F_SETFD, 0);
        }
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::syscall(SYS_execveat, programFd, "", argv, envp.data(), AT_EMPTY_PATH);
        const int failure = errno;
        (void)!::write(reportFd, &failure, sizeof failure);
        ::_exit(127);
    }
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) {
        return CoreProcessError::launchFailed(systemError(forkError));
    }
    started->write = UniqueFd();

    // The child is ours and not yet reaped, so its pid cannot have been reused here.
    UniqueFd pidfd(::pidfd_open(pid, 0));
    const int pidfdError = errno;
    // The report end closes on a successful exec; otherwise it carries the reason.
    int execError = 0;
    ssize_t reported = 0;
    do {
        reported = ::read(started->read.get(), &execError, sizeof execError);
    } while (reported < 0 && errno == EINTR);
    const auto abandon = [pid](CoreProcessError failure) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return failure;
    };
    if (reported > 0) {
        ::waitpid(pid, nullptr, 0);
        return CoreProcessError::launchFailed(
            execError == EACCES ? "the program at " + executable.string() + " is not executable."
                                : systemError(execError));
    }
    if (pidfd.get() < 0) {
        return abandon(CoreProcessError::launchFailed(systemError(pidfdError)));
    }
    // A running program's file cannot be written to; one written to between the check and the
    // start is refused, before it is told anything. A link made or removed meanwhile, or an
    // attribute set, changes the file's status and not its bytes: as they can no longer change,
    // they are checked again, and what runs is refused only when they no longer pass.
    struct stat running
    {
    };
    if (m_options.coreRequirement &&
        (::fstat(programFd, &running) != 0 || !sameContents(running, program->status)) &&
        !(running.st_dev == program->status.st_dev && running.st_ino == program->status.st_ino &&
          codesign::staticSigningInformation(programFd, *m_options.coreRequirement))) {
        return abandon(CoreProcessError::launchFailed("the program at " + executable.string() +
                                                      " changed while it was being started."));
    }
    // Checked and running: only now is it given the token. It fits the pipe, so the write does
    // not wait for the core to read.
    // A core that is gone already reports why through its end.
    const std::string tokenLine = bootstrapToken + "\n";
    (void)!::write(tokenPipe->write.get(), tokenLine.data(), tokenLine.size());
    tokenPipe->write = UniqueFd();

    m_executable = executable;
    setNonBlocking(output->read.get());
    setNonBlocking(error->read.get());
    // Senders write to it from their own threads, and must never block there.
    setNonBlocking(input->write.get());
    m_pid = pid;
    m_input.assign(input->write.release());
    m_inputOpen = true;
    m_output.assign(output->read.release());
    m_error.assign(error->read.release());
    m_pidfd.assign(pidfd.release());
    return std::nullopt;
}

void CoreProcess::armOutput()
{
    // A bare wait does not miss bytes that came before it was queued: the reactor re-registers
    // the pipe for every wait it queues (EPOLL_CTL_MOD), and the kernel reports a pipe that is
    // already readable at once. Bytes a wake leaves unread are found the same way.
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
        failLine(line, "quorvel-core returned invalid JSON.");
        return;
    }
    if (fields->type == "response") {
        if (auto& id = fields->id) {
            // A request waits under its id as coreMessageId cut it; the core answers with the
            // whole id. No text of 200 bytes or fewer has more than 200 characters.
            if (id->size() > bp::maximumIdentifierCharacters) {
                *id = foundation::cutToGraphemes(*id, bp::maximumIdentifierCharacters);
            }
            Reply reply;
            std::optional<Completion> completion;
            {
                std::lock_guard lock(m_mutex);
                if (auto found = m_pending.find(*id); found != m_pending.end()) {
                    reply = std::move(found->second);
                    m_pending.erase(found);
                } else if (*id == "handshake" && m_authenticationCompletion) {
                    completion = std::move(m_authenticationCompletion);
                    m_authenticationCompletion.reset();
                }
            }
            if (reply) {
                reply(std::move(line));
            } else if (completion) {
                std::string message =
                    fields->errorMessage.value_or("quorvel-core rejected its broker handshake.");
                (*completion)(CoreProcessError::launchFailed(std::move(message)));
            }
            return;
        }
    } else if (fields->type == "event") {
        const bool isReady = fields->event == "core.ready";
        if (isReady) {
            m_ready = true;
        }
        m_eventHandler(std::move(line));
        if (isReady) {
            if (auto completion = takeAuthenticationCompletion()) {
                (*completion)(std::nullopt);
            }
        }
        return;
    }
    failLine(line, "quorvel-core returned an invalid message.");
}

void CoreProcess::failLine(std::string_view line, std::string_view message)
{
    // One line the broker cannot route is one broken answer, not a broken core: the request it
    // names gets the error, and every other request, of this client or another, keeps waiting
    // for its own answer. The id is found as for a request the broker refuses, so a text the
    // strict reading rejects (a lone surrogate escape, say) still names its request.
    const std::string id = bp::recoveredCoreMessageId(line);
    Reply reply;
    std::optional<Completion> completion;
    {
        std::lock_guard lock(m_mutex);
        if (auto found = m_pending.find(id); found != m_pending.end()) {
            reply = std::move(found->second);
            m_pending.erase(found);
        } else if (id == "handshake" && m_authenticationCompletion) {
            completion = std::move(m_authenticationCompletion);
            m_authenticationCompletion.reset();
        }
    }
    if (reply) {
        reply(bp::coreErrorResponse(id, "core_protocol_error", message));
    } else if (completion) {
        (*completion)(CoreProcessError::launchFailed(std::string(message)));
    } else if (m_options.log) {
        // The line itself stays out of the log: it may carry anything the core holds.
        m_options.log("Quorvel core line dropped: " + std::string(message));
    }
}

void CoreProcess::failProtocol(const std::string& message)
{
    m_outputBuffer.clear();
    m_outputEnd = 0;
    m_outputStart = 0;
    m_scanFrom = 0;
    m_reading = false;
    if (auto completion = takeAuthenticationCompletion()) {
        (*completion)(CoreProcessError::launchFailed(message));
    }
    failAll("core_protocol_error", message);
    terminate();
}

std::optional<CoreProcess::Completion> CoreProcess::takeAuthenticationCompletion()
{
    std::lock_guard lock(m_mutex);
    return std::exchange(m_authenticationCompletion, std::nullopt);
}

void CoreProcess::failAll(std::string_view code, std::string_view message)
{
    std::map<std::string, Reply, std::less<>> pending;
    {
        std::lock_guard lock(m_mutex);
        pending = std::move(m_pending);
        m_pending.clear();
    }
    for (auto& [id, reply] : pending) {
        reply(bp::coreErrorResponse(id, code, message));
    }
}

void CoreProcess::authenticate(std::string handshake, Completion completion)
{
    std::optional<CoreProcessError> failure;
    if (!bp::isCoreHandshake(handshake)) {
        failure = CoreProcessError{CoreProcessError::Kind::invalidRequest, {}};
    } else {
        std::unique_lock lock(m_mutex);
        m_authenticationCompletion = std::move(completion);
        Deferred deferred;
        if (auto error = writeLineLocked(std::move(handshake), {}, {}, lock, deferred)) {
            completion = std::move(*m_authenticationCompletion);
            m_authenticationCompletion.reset();
            failure = CoreProcessError{CoreProcessError::Kind::writeFailed, std::move(*error)};
        }
        lock.unlock();
        runDeferred(deferred);
    }
    if (failure) {
        // Told on the strand, as every completion is, never inside this call.
        boost::asio::post(m_strand, [completion = std::move(completion),
                                     failure = std::move(*failure)] { completion(failure); });
    }
}

void CoreProcess::send(std::string request, Reply reply)
{
    std::string id = bp::coreMessageId(request);
    send(bp::StampedCoreRequest{std::move(request), {}, std::move(id)}, std::move(reply));
}

void CoreProcess::send(bp::StampedCoreRequest request, Reply reply)
{
    // Written from the caller's thread when nothing is queued before it: the request reaches the
    // core's input without waking the strand's thread. The reply may come before send returns.
    const std::string& id = request.id;
    if (id == "unknown") {
        reply(bp::coreErrorResponse(id, "invalid_core_request",
                                    "The Quorvel core request is invalid."));
        return;
    }
    std::unique_lock lock(m_mutex);
    if (m_pending.contains(id)) {
        lock.unlock();
        reply(bp::coreErrorResponse(id, "duplicate_core_request",
                                    "Duplicate quorvel-core request id: " + id + "."));
        return;
    }
    m_pending.emplace(id, std::move(reply));
    Deferred deferred;
    if (auto error =
            writeLineLocked(std::move(request.head), std::move(request.tail), id, lock, deferred)) {
        auto found = m_pending.find(id);
        auto waiting = std::move(found->second);
        m_pending.erase(found);
        lock.unlock();
        waiting(bp::coreErrorResponse(id, "core_unavailable", *error));
        return;
    }
    lock.unlock();
    runDeferred(deferred);
}

std::optional<std::string> CoreProcess::writeLineLocked(std::string head, std::string tail,
                                                        std::string requestId,
                                                        std::unique_lock<std::mutex>& lock,
                                                        Deferred& deferred)
{
    if (!m_inputOpen) {
        return CoreProcessError::notRunning().description();
    }
    const std::size_t size = head.size() + tail.size() + 1;
    if (m_queuedBytes + size > m_options.maximumQueuedInputBytes) {
        return std::string("quorvel-core is not reading its input fast enough.");
    }
    tail.push_back('\n');
    m_queuedBytes += size;
    m_writes.push_back({std::move(head), std::move(tail), 0, std::move(requestId)});
    if (!m_writing) {
        // Nobody writes: this thread does, from here (a write that fails answers its request,
        // or the handshake, through `deferred`).
        m_writing = true;
        writeAsOwner(lock, deferred);
    }
    return std::nullopt;
}

void CoreProcess::failWriteLocked(const PendingWrite& write, const std::string& message,
                                  Deferred& deferred)
{
    if (write.requestId.empty()) {
        // A core that cannot take its handshake has closed its input, most often because it
        // ended at once: its end answers the handshake with its own reason. One that keeps
        // running without its input is ended, which answers it the same way.
        (void)message;
        (void)deferred;
        boost::asio::post(m_strand, [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->terminate();
            }
        });
        return;
    }
    if (auto found = m_pending.find(write.requestId); found != m_pending.end()) {
        deferred.push_back([waiting = std::move(found->second),
                            response = bp::coreErrorResponse(write.requestId, "core_unavailable",
                                                             message)] { waiting(response); });
        m_pending.erase(found);
    }
}

void CoreProcess::runDeferred(Deferred& deferred)
{
    for (auto& work : deferred) {
        work();
    }
    deferred.clear();
}

void CoreProcess::writeAsOwner(std::unique_lock<std::mutex>& lock, Deferred& deferred)
{
    // The write itself happens without the lock: it wakes the core, whose answer the strand
    // then reads, and a writer preempted by the core while holding the lock would stall it.
    // Nothing pops, clears or closes the queue meanwhile: this thread owns it (m_writing), and
    // closeInput() leaves the closing to it (m_closeRequested).
    const int fd = m_input.native_handle();
    m_directWriter = true;
    for (;;) {
        if (m_closeRequested) {
            finishCloseLocked();
            return;
        }
        if (m_writes.empty()) {
            m_directWriter = false;
            m_writing = false;
            return;
        }
        auto& front = m_writes.front();
        std::array<iovec, 2> parts{};
        std::size_t count = 0;
        if (front.written < front.head.size()) {
            parts[count++] = {front.head.data() + front.written, front.head.size() - front.written};
        }
        const std::size_t tailWritten =
            front.written > front.head.size() ? front.written - front.head.size() : 0;
        parts[count++] = {front.tail.data() + tailWritten, front.tail.size() - tailWritten};
        lock.unlock();
        const ssize_t written = ::writev(fd, parts.data(), int(count));
        const int error = errno;
        lock.lock();
        if (m_closeRequested) {
            finishCloseLocked();
            return;
        }
        if (written < 0 && error == EINTR) {
            continue;
        }
        if (written < 0 && error != EAGAIN) {
            auto failed = std::move(front);
            m_writes.pop_front();
            m_queuedBytes -= failed.head.size() + failed.tail.size();
            failWriteLocked(failed, systemError(error), deferred);
            continue;
        }
        if (written > 0) {
            front.written += std::size_t(written);
            if (front.written == front.head.size() + front.tail.size()) {
                m_queuedBytes -= front.written;
                m_writes.pop_front();
                continue;
            }
        }
        // The pipe is full: the strand writes the rest once it has room.
        m_directWriter = false;
        startAsyncWriteLocked();
        return;
    }
}

void CoreProcess::startAsyncWriteLocked()
{
    const auto& front = m_writes.front();
    const std::size_t headWritten = std::min(front.written, front.head.size());
    const std::size_t tailWritten =
        front.written > front.head.size() ? front.written - front.head.size() : 0;
    const std::array<boost::asio::const_buffer, 2> line{
        boost::asio::buffer(front.head.data() + headWritten, front.head.size() - headWritten),
        boost::asio::buffer(front.tail.data() + tailWritten, front.tail.size() - tailWritten)};
    boost::asio::async_write(m_input, line,
                             [weak = weak_from_this(),
                              epoch = m_writeEpoch](boost::system::error_code error, std::size_t) {
                                 auto self = weak.lock();
                                 if (!self) {
                                     return;
                                 }
                                 Deferred deferred;
                                 {
                                     std::unique_lock lock(self->m_mutex);
                                     // Stopped or ended since the write began: the queue was
                                     // dropped and the requests stay pending until the end answers
                                     // them. A successful write whose completion was already queued
                                     // when stop() ran must not touch the new, empty queue either.
                                     if (epoch != self->m_writeEpoch ||
                                         error == boost::asio::error::operation_aborted) {
                                         return;
                                     }
                                     auto write = std::move(self->m_writes.front());
                                     self->m_writes.pop_front();
                                     self->m_queuedBytes -= write.head.size() + write.tail.size();
                                     if (error) {
                                         self->failWriteLocked(write, error.message(), deferred);
                                     }
                                     // Still the owner: go on with what was queued meanwhile.
                                     self->writeAsOwner(lock, deferred);
                                 }
                                 runDeferred(deferred);
                             });
}

void CoreProcess::stop()
{
    {
        // From now on requests fail at once instead of waiting for the strand.
        std::lock_guard lock(m_mutex);
        m_inputOpen = false;
    }
    boost::asio::post(m_strand, [self = shared_from_this()] {
        self->m_reading = false;
        boost::system::error_code ignored;
        self->m_output.cancel(ignored);
        self->m_error.cancel(ignored);
        self->closeInput();
        self->terminate();
    });
}

void CoreProcess::closeInput()
{
    std::lock_guard lock(m_mutex);
    m_inputOpen = false;
    ++m_writeEpoch;
    if (m_directWriter) {
        // A thread is writing to it right now; it closes it once its write returns.
        m_closeRequested = true;
        return;
    }
    finishCloseLocked();
}

void CoreProcess::finishCloseLocked()
{
    m_writes.clear();
    m_queuedBytes = 0;
    m_writing = false;
    m_directWriter = false;
    m_closeRequested = false;
    boost::system::error_code ignored;
    m_input.close(ignored);
}

void CoreProcess::terminate()
{
    if (!isRunning()) {
        return;
    }
    signalGroup(SIGTERM);
    // A core that ignores the request must not keep the broker stopping forever.
    m_killTimer.expires_after(m_options.terminationGracePeriod);
    m_killTimer.async_wait([weak = weak_from_this()](boost::system::error_code error) {
        auto self = weak.lock();
        if (self && !error && self->isRunning()) {
            self->signalGroup(SIGKILL);
        }
    });
}

void CoreProcess::signalGroup(int signal)
{
    // The core itself through its pidfd; the rest of its group by the group's number, which
    // stays the core's own while the core is not reaped (only handleExit reaps it).
    ::pidfd_send_signal(m_pidfd.native_handle(), signal, nullptr, 0);
    if (m_pid > 0) {
        ::kill(-m_pid, signal);
    }
}

void CoreProcess::handleExit()
{
    if (m_exited) {
        return;
    }
    siginfo_t info{};
    // Seen ended but not reaped yet, so that the group's number is still the core's: whatever
    // it started and left behind is ended with it.
    if (::waitid(P_PIDFD, m_pidfd.native_handle(), &info, WEXITED | WNOWAIT) == 0 &&
        info.si_pid != 0 && m_pid > 0) {
        ::kill(-m_pid, SIGKILL);
    }
    info = siginfo_t{};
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
    closeInput();
    m_pidfd.close(ignored);

    // A core killed by a signal did not exit with that number: say which signal ended it.
    const bool signalled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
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
    std::string message = signalled ? "quorvel-core was ended by signal " + std::to_string(status) +
                                          signalAbbreviation(status)
                                    : "quorvel-core exited with status " + std::to_string(status);
    message += tail.empty() ? "." : ": " + tail;

    if (!m_ready) {
        if (auto completion = takeAuthenticationCompletion()) {
            (*completion)(CoreProcessError::launchFailed(message));
        }
    }
    failAll("core_process_exited", message);
    // Only a core that never became ready failed to launch; one that ran simply ended.
    m_terminationHandler(m_ready ? CoreProcessError{CoreProcessError::Kind::ended, message}
                                 : CoreProcessError::launchFailed(message));
}

} // namespace quorvel::broker
