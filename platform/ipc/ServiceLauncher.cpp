#include "platform/ipc/ServiceLauncher.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "foundation/SharedDirectories.h"
#include "platform/ipc/UnixSocket.h"

extern char** environ;

namespace quorvel::ipc {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto retryPause = std::chrono::milliseconds(2);

Error unavailable(const ServiceEndpoint& endpoint, std::string why)
{
    return Error{"service_unavailable",
                 "The service " + endpoint.serviceName + " is unavailable: " + std::move(why)};
}

struct Attempt
{
    UniqueFd fd;
    int error = 0;
};

// Connects `fd` once the service's backlog has room, waiting in the kernel's queue of its socket
// until the deadline: there, clients are let in in the order they came. A client that looked
// again every few milliseconds instead would find every place the service frees taken by the
// programs already waiting there, for as long as they keep connecting (a crowd reconnecting
// thousands of times a second kept one such client out for its whole limit).
int connectInTurn(int fd, const std::filesystem::path& path, Clock::time_point deadline)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return errno;
    }
    int error = EAGAIN;
    for (auto left = deadline - Clock::now(); (error == EAGAIN || error == EINTR) &&
                                              left > Clock::duration::zero();
         left = deadline - Clock::now()) {
        // A wait of zero would be no limit at all.
        const auto micros = std::max<std::int64_t>(
            1, std::chrono::duration_cast<std::chrono::microseconds>(left).count());
        timeval limit{};
        limit.tv_sec = static_cast<time_t>(micros / 1'000'000);
        limit.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
            error = errno;
            break;
        }
        error = connectSocket(fd, path);
    }
    const timeval none{};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    if (::fcntl(fd, F_SETFL, flags) != 0 && error == 0) {
        error = errno;
    }
    return error;
}

// One connection attempt, waiting its turn while the backlog is full.
Result<Attempt> tryConnect(const ServiceEndpoint& endpoint, Clock::time_point deadline)
{
    auto fd = makeStreamSocket();
    if (!fd) {
        return fd.error();
    }
    // Asked before connecting: the service's ACCEPT must arrive with its credentials.
    setReceiveCredentials(fd->get(), true);
    int error = connectSocket(fd->get(), endpoint.socketPath);
    if (error == EAGAIN) {
        error = connectInTurn(fd->get(), endpoint.socketPath, deadline);
    }
    if (error == 0) {
        return Attempt{std::move(*fd), 0};
    }
    return Attempt{UniqueFd(), error};
}

class LaunchLock final
{
public:
    static Result<LaunchLock> take(const ServiceEndpoint& endpoint, Clock::time_point deadline)
    {
        const std::string path = endpoint.socketPath.native() + ".lock";
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) {
            return unavailable(endpoint,
                               std::string("cannot open its launch lock: ") + std::strerror(errno));
        }
        // Polled rather than blocking so that the wait has a limit.
        while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                return unavailable(endpoint, std::string("cannot take its launch lock: ") +
                                                 std::strerror(errno));
            }
            if (Clock::now() >= deadline) {
                return unavailable(endpoint, "its launch lock is held by another process.");
            }
            std::this_thread::sleep_for(retryPause);
        }
        return LaunchLock(std::move(fd));
    }

    UniqueFd release() && { return std::move(m_fd); }

private:
    explicit LaunchLock(UniqueFd fd) : m_fd(std::move(fd)) {}
    UniqueFd m_fd; // closing it releases the lock
};

// Only a socket of ours is removed; anything else in its place is left for people to look at.
// What stands where a socket should, in words.
std::string kindOf(const struct stat& status)
{
    switch (status.st_mode & S_IFMT) {
    case S_IFREG:
        return "a file";
    case S_IFDIR:
        return "a folder";
    case S_IFIFO:
        return "a FIFO";
    case S_IFLNK:
        return "a link";
    case S_IFCHR:
    case S_IFBLK:
        return "a device";
    case S_IFSOCK:
        return "a socket";
    default:
        return "something other than a socket";
    }
}

Result<void> removeStaleSocket(const ServiceEndpoint& endpoint)
{
    struct stat status
    {
    };
    if (::lstat(endpoint.socketPath.c_str(), &status) != 0) {
        if (errno == ENOENT) {
            return {};
        }
        return unavailable(endpoint, "its socket " + endpoint.socketPath.string() +
                                         " cannot be examined: " + std::strerror(errno));
    }
    // Named, with what it is: only the owner can tell whether it may go, and nothing of it is
    // removed or replaced.
    if (!S_ISSOCK(status.st_mode)) {
        return unavailable(endpoint, "something other than its socket is in the socket's place: " +
                                         endpoint.socketPath.string() + " is " + kindOf(status) +
                                         ". Move it away, then try again.");
    }
    if (status.st_uid != ::geteuid()) {
        return unavailable(endpoint, "something other than its socket is in the socket's place: " +
                                         endpoint.socketPath.string() +
                                         " is a socket of another user.");
    }
    if (::unlink(endpoint.socketPath.c_str()) != 0 && errno != ENOENT) {
        return unavailable(endpoint,
                           std::string("cannot remove its stale socket: ") + std::strerror(errno));
    }
    return {};
}

// Only these of the launcher's own variables reach a launched service. The QUORVEL_* ones are
// named one by one, as the services read them: the socket directory (the IPC layer of every
// service), the calendar store (the agent), the idle exit, the wait for another data home's core
// and the admission bounds (the broker, which reads the latter only in development builds), all
// overrides that tests set. Whatever else
// this process holds under that prefix (the core's bootstrap token in a core that launches the
// agent, say) stays with it. The test root is added apart, and only in development builds.
bool isPassedVariable(std::string_view entry)
{
    static constexpr std::string_view names[] = {
        "HOME",
        "USER",
        "LOGNAME",
        "LANG",
        "LC_ALL",
        "TZ",
        "XDG_RUNTIME_DIR",
        "XDG_DATA_HOME",
        "XDG_CONFIG_HOME",
        "XDG_CACHE_HOME",
        "XDG_STATE_HOME",
        socketDirectoryVariable,
        "QUORVEL_EVENTSTORE_HOME",
        "QUORVEL_BROKER_IDLE_EXIT_MS",
        "QUORVEL_BROKER_DATA_HOME_WAIT_MS",
        "QUORVEL_BROKER_TEST_ADMISSION",
    };
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) {
        return false;
    }
    const auto name = entry.substr(0, equals);
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

std::string_view launchedVariableName(std::string_view entry)
{
    return entry.substr(0, entry.find('='));
}

std::vector<std::string> childEnvironment(const LaunchSpecification& definition)
{
    std::vector<std::string> entries{"PATH=/usr/local/bin:/usr/bin:/bin", "LISTEN_FDS=1"};
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        if (isPassedVariable(text)) {
            entries.emplace_back(text);
        }
    }
    if (auto testRoot = foundation::testRootEnvironmentEntry()) {
        entries.push_back(std::move(*testRoot));
    }
    // The session's variables only fill in what the launcher does not pass itself, so they can
    // never redirect where services meet or where their state lives.
    for (const auto& added : definition.environment) {
        const auto name = launchedVariableName(added);
        if (name.empty() || name.size() == added.size()) {
            continue;
        }
        const bool present = std::any_of(entries.begin(), entries.end(), [name](const auto& kept) {
            return launchedVariableName(kept) == name;
        });
        if (!present) {
            entries.push_back(added);
        }
    }
    return entries;
}

class SpawnSetup final
{
public:
    SpawnSetup()
    {
        m_actionsReady = ::posix_spawn_file_actions_init(&m_actions) == 0;
        m_attributesReady = ::posix_spawnattr_init(&m_attributes) == 0;
    }
    ~SpawnSetup()
    {
        if (m_actionsReady) {
            ::posix_spawn_file_actions_destroy(&m_actions);
        }
        if (m_attributesReady) {
            ::posix_spawnattr_destroy(&m_attributes);
        }
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    bool prepare(int listeningFd)
    {
        if (!m_actionsReady || !m_attributesReady) {
            return false;
        }
        sigset_t empty;
        sigset_t all;
        sigemptyset(&empty);
        sigfillset(&all);
        const short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        // fd 3 first: the listening socket is above 3 (see launch), so opening /dev/null on
        // 0 to 2 afterwards cannot close it.
        return ::posix_spawn_file_actions_adddup2(&m_actions, listeningFd, 3) == 0 &&
               ::posix_spawn_file_actions_addopen(&m_actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
               ::posix_spawn_file_actions_addopen(&m_actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
               ::posix_spawn_file_actions_addopen(&m_actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
               // Nothing of the launching program reaches the service: no descriptor it left
               // open without close-on-exec (a shell's, say), nor its working folder.
               ::posix_spawn_file_actions_addclosefrom_np(&m_actions, 4) == 0 &&
               ::posix_spawn_file_actions_addchdir_np(&m_actions, "/") == 0 &&
               ::posix_spawnattr_setflags(&m_attributes, flags) == 0 &&
               ::posix_spawnattr_setsigmask(&m_attributes, &empty) == 0 &&
               ::posix_spawnattr_setsigdefault(&m_attributes, &all) == 0;
    }

    const posix_spawn_file_actions_t* actions() const { return &m_actions; }
    const posix_spawnattr_t* attributes() const { return &m_attributes; }

private:
    posix_spawn_file_actions_t m_actions{};
    posix_spawnattr_t m_attributes{};
    bool m_actionsReady = false;
    bool m_attributesReady = false;
};

Result<void> launch(const ServiceEndpoint& endpoint, const LaunchSpecification& definition,
                    const LaunchOptions& options, const ChildAdopter& adoptChild)
{
    auto listening = listenOn(endpoint.socketPath, options.backlog);
    if (!listening) {
        return Error{"launch_failed", listening.error().message};
    }
    // dup2 onto the same number would leave close-on-exec set, and fds 0 to 2 are replaced.
    if (listening->get() <= 3) {
        UniqueFd moved(::fcntl(listening->get(), F_DUPFD_CLOEXEC, 4));
        if (!moved) {
            ::unlink(endpoint.socketPath.c_str());
            return Error{"launch_failed", "Could not move the listening socket."};
        }
        *listening = std::move(moved);
    }

    SpawnSetup setup;
    const std::string program = definition.executable.native();
    std::vector<std::string> argumentTexts{program};
    argumentTexts.insert(argumentTexts.end(), definition.arguments.begin(),
                         definition.arguments.end());
    std::vector<char*> argv;
    for (auto& text : argumentTexts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    auto environmentTexts = childEnvironment(definition);
    std::vector<char*> envp;
    for (auto& text : environmentTexts) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);

    pid_t pid = 0;
    int error = setup.prepare(listening->get()) ? 0 : ENOMEM;
    if (error == 0) {
        error = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(),
                              argv.data(), envp.data());
    }
    if (error != 0) {
        // Leave no socket that nobody serves: the next attempt launches again.
        ::unlink(endpoint.socketPath.c_str());
        return Error{"launch_failed", "Could not start " + program + ": " + std::strerror(error)};
    }
    // The child is ours and not yet reaped, so its pid cannot have been reused here.
    UniqueFd pidfd(openPidfd(pid));
    if (pidfd && adoptChild) {
        adoptChild(std::move(pidfd));
    }
    return {};
}

// Connects under the launch lock, launching the service when nothing listens.
Result<UniqueFd> connectWithLaunchLock(const ServiceEndpoint& endpoint,
                                       const LaunchOptions& options, const ChildAdopter& adoptChild,
                                       Clock::time_point deadline)
{
    auto lock = LaunchLock::take(endpoint, deadline);
    if (!lock) {
        return lock.error();
    }
    // Another client may have launched it while we waited for the lock.
    auto second = tryConnect(endpoint, deadline);
    if (!second) {
        return second.error();
    }
    if (second->fd) {
        return std::move(second->fd);
    }
    if (second->error != ENOENT && second->error != ECONNREFUSED) {
        return unavailable(endpoint, std::strerror(second->error));
    }
    if (auto removed = removeStaleSocket(endpoint); !removed) {
        return removed.error();
    }
    if (auto launched = launch(endpoint, *endpoint.launch, options, adoptChild); !launched) {
        return launched.error();
    }
    auto third = tryConnect(endpoint, deadline);
    if (!third) {
        return third.error();
    }
    if (!third->fd) {
        return unavailable(endpoint, std::strerror(third->error));
    }
    return std::move(third->fd);
}

} // namespace

Result<UniqueFd> connectToService(const ServiceEndpoint& endpoint, const LaunchOptions& options,
                                  const ChildAdopter& adoptChild)
{
    const auto deadline = Clock::now() + options.timeout;
    auto first = tryConnect(endpoint, deadline);
    if (!first) {
        return first.error();
    }
    if (first->fd) {
        return std::move(first->fd);
    }
    if (first->error != ENOENT && first->error != ECONNREFUSED) {
        return unavailable(endpoint, std::strerror(first->error));
    }
    if (!endpoint.launch) {
        return unavailable(endpoint, "it is not running and no launch definition names it.");
    }
    return connectWithLaunchLock(endpoint, options, adoptChild, deadline);
}

Result<UniqueFd> reconnectToService(const ServiceEndpoint& endpoint, const LaunchOptions& options,
                                    const ChildAdopter& adoptChild)
{
    if (!endpoint.launch) {
        return unavailable(endpoint, "no launch definition names it.");
    }
    return connectWithLaunchLock(endpoint, options, adoptChild, Clock::now() + options.timeout);
}

Result<UniqueFd> bindServiceSocket(const ServiceEndpoint& endpoint, const LaunchOptions& options)
{
    const auto deadline = Clock::now() + options.timeout;
    auto lock = LaunchLock::take(endpoint, deadline);
    if (!lock) {
        return lock.error();
    }
    auto probe = tryConnect(endpoint, deadline);
    if (!probe) {
        return probe.error();
    }
    if (probe->fd) {
        return Error{"service_running",
                     "The service " + endpoint.serviceName + " is already running."};
    }
    if (auto removed = removeStaleSocket(endpoint); !removed) {
        return removed.error();
    }
    auto listening = listenOn(endpoint.socketPath, options.backlog);
    if (!listening) {
        return listening.error();
    }
    return std::move(*listening);
}

Result<UniqueFd> takeLaunchLock(const ServiceEndpoint& endpoint, std::chrono::milliseconds timeout)
{
    auto lock = LaunchLock::take(endpoint, Clock::now() + timeout);
    if (!lock) {
        return lock.error();
    }
    return std::move(*lock).release();
}

} // namespace quorvel::ipc
