// What a program of the same user can cost the owner's clients: the time a new client takes to
// be served (connect, one call answered) by a service on the IPC layer's listener (the broker's
// and the agent's, with the listener's default limits and the broker's handshake limit), while
// another program holds connections open, against the same service with nobody else connected,
// measured in the same run:
//   - 64 and 1,000 silent connections;
//   - 64 and 1,000 connections that each send 3 bytes of a HELLO frame's header and stop;
//   - 4,000 connections that each send a whole HELLO and nothing more (the service checks them
//     against the requirement it sets for others, and ends them when they fail it);
//   - 16 processes whose executables are 256 MiB files touched all the time (so that no digest
//     is remembered), each reconnected as soon as its check has ended it;
//   - 66 processes of a program the service admits, each holding its share of 16 connections
//     that are answered and then never send anything (1,056 in all, more than the 1,024 places
//     the service keeps), so that every place is held by a client past HELLO and its check;
//   - 66 such processes whose 16 connections each complete the service's own handshake (their
//     first call, here) and then idle, each calling again as soon as the service ends it, as a
//     program that holds places with clients the service knows would.
// Every connection is opened again as soon as the service closes it. The other program is a
// process of its own (this executable, started with --crowd), as it is in reality: the service
// keeps a share of its clients for each process, so a crowd in the measured client's own process
// would only stand in the client's way, not another program's. A crowd stays through every
// repetition of its benchmark.
// Each ratio is the median over every client served with the crowd against the median over every
// client of the idle service. Goal: every client is served; each ratio is at most 3.

#include "bench/support/Echo.h"
#include "bench/support/RatioReporter.h"
#include "foundation/Crypto.h"
#include "platform/codesign/SignatureFile.h"
#include "platform/ipc/Message.h"
#include "platform/ipc/ServiceDirectory.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace quorvel;
using namespace quorvel::ipc;

const std::string serviceName = "app.quorvel.bench.admission";
const std::string heavyIdentifier = "app.quorvel.bench.heavy";
const std::string memberIdentifier = "app.quorvel.bench.member";
constexpr std::string_view crowdArgument = "--crowd";
constexpr std::string_view memberArgument = "--admitted-member";
constexpr std::string_view introducedMemberArgument = "--introduced-member";
std::filesystem::path socketPath;
std::filesystem::path heavyProgram;
// A signed copy of this executable: the processes of the admitted crowd run it.
std::filesystem::path memberProgram;
// The service's share of one process, which each member of the admitted crowd holds.
constexpr std::size_t connectionsPerMember = 16;
// The broker's: a client has this long after ACCEPT to send its first message of substance.
constexpr std::chrono::milliseconds handshakeLimit{5'000};

// How long a crowd may take to open its connections, and how long it lives at most should the
// benchmark never end it (it also dies with the benchmark).
constexpr auto crowdStartLimit = std::chrono::seconds(30);
constexpr auto crowdLifetime = std::chrono::minutes(5);
// How long one measured client may take before it counts as not served.
constexpr auto serveLimit = std::chrono::seconds(20);
// The whole run's bound: past it the benchmark gives up rather than hang.
constexpr auto runLimit = std::chrono::minutes(6);

// The echo service whose handshake is a client's first call, as the broker's is its core
// handshake: from then on the client is one the service knows (Connection::setIntroduction).
class IntroducingEcho final : public ExportedObject
{
public:
    explicit IntroducingEcho(std::weak_ptr<Connection> connection)
        : m_connection(std::move(connection))
    {}

    void handleMessage(std::string_view selector, Arguments arguments, Reply reply) override
    {
        if (auto connection = m_connection.lock()) {
            connection->setIntroduction(Introduction::Completed);
        }
        m_echo.handleMessage(selector, std::move(arguments), std::move(reply));
    }

private:
    std::weak_ptr<Connection> m_connection;
    bench::Echo m_echo;
};

// Serves every client; a client other than this process must be signed as the heavy program,
// so that its check reads its executable (the crowd's own executable is not signed at all), or
// as a member of the admitted crowd.
class AdmissionDelegate final : public ListenerDelegate
{
public:
    bool shouldAcceptNewConnection(const std::shared_ptr<Connection>& connection) override
    {
        if (connection->processIdentifier() != ::getpid()) {
            (void)connection->setCodeSigningRequirement("identifier \"" + heavyIdentifier +
                                                        "\" or identifier \"" + memberIdentifier +
                                                        "\"");
        }
        connection->setExportedInterface(bench::echoInterface());
        connection->setExportedObject(std::make_shared<IntroducingEcho>(connection));
        connection->resume();
        return true;
    }
};

// ---------------------------------------------------------------------------------------------
// The crowd's side: another program of the same user, in a process of its own.

enum class CrowdKind
{
    Silent,
    PartialHello,
    Hello,
    Heavy,
    Admitted,
    Introduced,
};

constexpr std::array<std::pair<CrowdKind, std::string_view>, 6> crowdKindNames{{
    {CrowdKind::Silent, "silent"},
    {CrowdKind::PartialHello, "partial-hello"},
    {CrowdKind::Hello, "hello"},
    {CrowdKind::Heavy, "heavy"},
    {CrowdKind::Admitted, "admitted"},
    {CrowdKind::Introduced, "introduced"},
}};

std::string_view crowdKindName(CrowdKind kind)
{
    for (const auto& [known, name] : crowdKindNames) {
        if (known == kind) {
            return name;
        }
    }
    return {};
}

std::optional<CrowdKind> crowdKindNamed(std::string_view name)
{
    for (const auto& [known, knownName] : crowdKindNames) {
        if (knownName == name) {
            return known;
        }
    }
    return std::nullopt;
}

const std::string& helloFrame()
{
    static const std::string frame =
        wire::encodeFrame(wire::Hello{wire::protocolVersion, serviceName}).value();
    return frame;
}

// Blocking, as a program that means to hold places would connect: when the backlog is full it
// waits there for the service to take the next one.
int rawConnect()
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    if (fd >= 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return fd;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return -1;
}

int connectSaying(std::string_view bytes)
{
    const int fd = rawConnect();
    if (fd >= 0 && !bytes.empty()) {
        // A service that has closed it already is no reason to stop.
        (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    return fd;
}

// One of the crowd's connections: `fd` is what tells that the service has ended it (the
// connection itself, or for a heavy process a pidfd of it).
struct Member
{
    int fd = -1;
    pid_t process = 0;
};

// A process running the heavy program that connects itself, so that the service checks it, and
// says HELLO once it runs that program; it ends when the service ends its connection. Forked,
// which is cheap in the crowd's small process, because the connecting process must be the one
// that runs the heavy program and speaks: the service hears no one else on a connection.
Member heavyConnect()
{
    std::string octal;
    for (const char byte : helloFrame()) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\%03o", static_cast<unsigned char>(byte));
        octal += escaped;
    }
    // printf and read are built into the shell: the process checked is the one that speaks.
    const std::string command = "printf '" + octal + "' >&3; read line <&3";
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                    const_cast<char*>(command.c_str()), nullptr};
    char* envp[] = {nullptr};
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int fd = rawConnect();
        // dup2 clears close-on-exec, except onto the same descriptor.
        if (fd < 0 || ::dup2(fd, 3) != 3 || ::fcntl(3, F_SETFD, 0) != 0) {
            ::_exit(EXIT_FAILURE);
        }
        ::execve(heavyProgram.c_str(), argv, envp);
        ::_exit(EXIT_FAILURE);
    }
    if (child < 0) {
        return {};
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (pidfd < 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return {};
    }
    return Member{pidfd, child};
}

// A process of the admitted crowd: runs the signed member program, which holds its share of
// connections (and opens again each one the service ends); back once it has them all answered
// or turned away at least once.
Member admittedMember(std::string_view argument)
{
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        return {};
    }
    const std::string countText = std::to_string(connectionsPerMember);
    char* argv[] = {const_cast<char*>(memberProgram.c_str()), const_cast<char*>(argument.data()),
                    const_cast<char*>(countText.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
    pid_t child = 0;
    const int spawned =
        ::posix_spawn(&child, memberProgram.c_str(), &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    if (spawned != 0) {
        ::close(ready[0]);
        return {};
    }
    pollfd polled{ready[0], POLLIN, 0};
    char byte = 0;
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(crowdStartLimit);
    const bool isReady =
        ::poll(&polled, 1, static_cast<int>(limit.count())) == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (!isReady || pidfd < 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        if (pidfd >= 0) {
            ::close(pidfd);
        }
        return {};
    }
    return Member{pidfd, child};
}

class Crowd final
{
public:
    Crowd(CrowdKind kind, std::size_t count)
        : m_kind(kind),
          m_members(kind == CrowdKind::Admitted || kind == CrowdKind::Introduced
                        ? count / connectionsPerMember
                        : count)
    {
        for (auto& member : m_members) {
            member = open();
        }
    }
    ~Crowd()
    {
        for (auto& member : m_members) {
            end(member);
        }
    }
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    // Opens again every connection the service ends, until `until` or until the benchmark that
    // started it is gone.
    void keepOpen(std::chrono::steady_clock::time_point until, pid_t benchmark)
    {
        std::vector<pollfd> polled(m_members.size());
        while (std::chrono::steady_clock::now() < until && ::getppid() == benchmark) {
            for (std::size_t i = 0; i < m_members.size(); ++i) {
                polled[i] = pollfd{m_members[i].fd, POLLIN, 0};
            }
            if (::poll(polled.data(), polled.size(), 20) < 0) {
                continue;
            }
            for (std::size_t i = 0; i < m_members.size(); ++i) {
                // One that could not be opened is tried again on every pass.
                if (m_members[i].fd < 0 || polled[i].revents != 0) {
                    end(m_members[i]);
                    m_members[i] = open();
                }
            }
        }
    }

private:
    Member open() const
    {
        switch (m_kind) {
        case CrowdKind::Silent:
            return Member{rawConnect()};
        case CrowdKind::PartialHello:
            return Member{connectSaying(std::string_view(helloFrame()).substr(0, 3))};
        case CrowdKind::Hello:
            return Member{connectSaying(helloFrame())};
        case CrowdKind::Heavy:
            return heavyConnect();
        case CrowdKind::Admitted:
            return admittedMember(memberArgument);
        case CrowdKind::Introduced:
            return admittedMember(introducedMemberArgument);
        }
        return {};
    }

    static void end(Member& member)
    {
        if (member.process > 0) {
            ::kill(member.process, SIGKILL);
            ::waitpid(member.process, nullptr, 0);
        }
        if (member.fd >= 0) {
            ::close(member.fd);
        }
        member = {};
    }

    const CrowdKind m_kind;
    std::vector<Member> m_members;
};

// The crowd process's main: tells the benchmark on stdout once every connection is open, then
// keeps them open until it is killed.
int runCrowd(std::string_view kindName, std::string_view countText)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const pid_t benchmark = ::getppid();
    const auto kind = crowdKindNamed(kindName);
    std::size_t count = 0;
    const auto parsed =
        std::from_chars(countText.data(), countText.data() + countText.size(), count);
    const char* directory = std::getenv("QUORVEL_IPC_DIR");
    auto endpoint = machServiceEndpoint(serviceName, noLaunchServices());
    if (!kind || parsed.ec != std::errc() || directory == nullptr || !endpoint) {
        std::fprintf(stderr, "crowd: bad arguments\n");
        return EXIT_FAILURE;
    }
    socketPath = endpoint->socketPath;
    heavyProgram = std::filesystem::path(directory) / "heavy";
    memberProgram = std::filesystem::path(directory) / "member";
    Crowd crowd(*kind, count);
    if (std::fputs("ready\n", stdout) < 0 || std::fflush(stdout) != 0) {
        return EXIT_FAILURE;
    }
    crowd.keepOpen(std::chrono::steady_clock::now() + crowdLifetime, benchmark);
    return EXIT_SUCCESS;
}

// The main of a member of the admitted crowd (the signed copy of this executable, started with
// --admitted-member): holds `count` connections, each past HELLO and ACCEPT and silent from
// then on, and opens again at once each one the service ends. Says "ready" on stdout once each
// has been answered or turned away at least once.
int runAdmittedMember(std::string_view countText)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const pid_t crowd = ::getppid();
    std::size_t count = 0;
    const auto parsed =
        std::from_chars(countText.data(), countText.data() + countText.size(), count);
    auto endpoint = machServiceEndpoint(serviceName, noLaunchServices());
    if (parsed.ec != std::errc() || !endpoint) {
        return EXIT_FAILURE;
    }
    socketPath = endpoint->socketPath;
    std::vector<int> held(count, -1);
    std::vector<bool> settled(count, false);
    for (auto& fd : held) {
        fd = connectSaying(helloFrame());
    }
    bool announced = false;
    std::vector<pollfd> polled(count);
    while (::getppid() == crowd) {
        for (std::size_t i = 0; i < count; ++i) {
            polled[i] = pollfd{held[i], POLLIN, 0};
        }
        if (::poll(polled.data(), polled.size(), 20) < 0) {
            continue;
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (held[i] >= 0 && polled[i].revents == 0) {
                continue;
            }
            // ACCEPT is all the service ever sends a client that says nothing.
            char bytes[64];
            const ssize_t got =
                held[i] < 0 ? 0 : ::recv(held[i], bytes, sizeof bytes, MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            settled[i] = true;
            if (got <= 0) {
                if (held[i] >= 0) {
                    ::close(held[i]);
                }
                held[i] = connectSaying(helloFrame());
            }
        }
        if (!announced && std::all_of(settled.begin(), settled.end(), [](bool is) { return is; })) {
            announced = std::fputs("ready\n", stdout) >= 0 && std::fflush(stdout) == 0;
        }
    }
    return EXIT_SUCCESS;
}

// The main of a member of the introduced crowd (--introduced-member): holds `count`
// connections, each of which calls once (the service's handshake) and then idles, and calls
// again at once on each one the service ends, which connects it again. Says "ready" on stdout
// once each has been answered or refused at least once.
int runIntroducedMember(std::string_view countText)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const pid_t crowd = ::getppid();
    std::size_t count = 0;
    const auto parsed =
        std::from_chars(countText.data(), countText.data() + countText.size(), count);
    if (parsed.ec != std::errc()) {
        return EXIT_FAILURE;
    }
    Runtime runtime(Runtime::Options{.threads = 2});
    const Data payload{std::string(bench::payloadBytes, 'p')};
    auto settled = std::make_shared<std::atomic<std::size_t>>(0);
    std::vector<std::shared_ptr<Connection>> held;
    for (std::size_t i = 0; i < count; ++i) {
        ConnectionOptions options;
        options.runtime = &runtime;
        auto connection = Connection::toMachService(serviceName, options);
        connection->setRemoteInterface(bench::echoInterface());
        std::weak_ptr<Connection> weak = connection;
        auto introduce = std::make_shared<std::function<void()>>();
        *introduce = [weak, payload, settled, first = std::make_shared<std::atomic<bool>>(true)] {
            auto live = weak.lock();
            if (!live) {
                return;
            }
            auto once = [settled, first] {
                if (first->exchange(false)) {
                    ++*settled;
                }
            };
            live->remoteProxy([once](const foundation::Error&) { once(); })
                .call("echo:withReply:", {payload}, [once](Arguments) { once(); });
        };
        connection->setInterruptionHandler([introduce] { (*introduce)(); });
        connection->resume();
        (*introduce)();
        held.push_back(std::move(connection));
    }
    bool announced = false;
    while (::getppid() == crowd) {
        if (!announced && *settled == count) {
            announced = std::fputs("ready\n", stdout) >= 0 && std::fflush(stdout) == 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return EXIT_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// The benchmark's side: the service and the measured client.

std::filesystem::path selfProgram;

// A crowd run by this executable in a process of its own; it and whatever it started end with
// this object.
class CrowdProcess final
{
public:
    CrowdProcess(CrowdKind kind, std::size_t count)
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            return;
        }
        const std::string kindText(crowdKindName(kind));
        const std::string countText = std::to_string(count);
        char* argv[] = {
            const_cast<char*>(selfProgram.c_str()), const_cast<char*>(crowdArgument.data()),
            const_cast<char*>(kindText.c_str()), const_cast<char*>(countText.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
        ::posix_spawnattr_init(&attributes);
        // A process group of its own, so that its heavy processes end with it. Spawned, not
        // forked: copying this process (the service and the measured client live in it) would
        // stall them, which is not what a program elsewhere costs.
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        ::posix_spawnattr_setpgroup(&attributes, 0);
        const int spawned =
            ::posix_spawn(&m_process, selfProgram.c_str(), &actions, &attributes, argv, environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
        ::close(ready[1]);
        if (spawned != 0) {
            m_process = 0;
            ::close(ready[0]);
            return;
        }
        pollfd polled{ready[0], POLLIN, 0};
        char byte = 0;
        const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(crowdStartLimit);
        m_ready = ::poll(&polled, 1, static_cast<int>(limit.count())) == 1 &&
                  ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~CrowdProcess()
    {
        if (m_process > 0) {
            ::kill(-m_process, SIGKILL);
            ::waitpid(m_process, nullptr, 0);
        }
    }
    CrowdProcess(const CrowdProcess&) = delete;
    CrowdProcess& operator=(const CrowdProcess&) = delete;

    bool isReady() const { return m_ready; }

private:
    pid_t m_process = 0;
    bool m_ready = false;
};

std::unique_ptr<Runtime> serviceRuntime;
std::unique_ptr<Runtime> clientRuntime;
std::shared_ptr<Listener> listener;

// Every measured client of a benchmark function, over all its repetitions: how long each one
// served took, and how many were not (the reporter leaves a failed repetition out).
struct Tally
{
    int clients = 0;
    std::vector<double> servedMilliseconds;
};
std::map<std::string, Tally> tallies;

double median(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

void serveOneNewClient(benchmark::State& state, const std::string& name)
{
    Tally& tally = tallies[name];
    const Data payload{std::string(bench::payloadBytes, 'p')};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        ConnectionOptions options;
        options.runtime = clientRuntime.get();
        auto connection = Connection::toMachService(serviceName, options);
        connection->setRemoteInterface(bench::echoInterface());
        connection->resume();
        // Shared with the handlers: one may still run after a client given up on. Empty when
        // the call was answered, else why it was not.
        auto done = std::make_shared<std::promise<std::optional<std::string>>>();
        auto answered = done->get_future();
        auto proxy = connection->remoteProxy([done](const foundation::Error& error) {
            done->set_value(error.code + ": " + error.message);
        });
        proxy.call("echo:withReply:", {payload},
                   [done](Arguments) { done->set_value(std::nullopt); });
        std::optional<std::string> failure = "no answer in time";
        if (answered.wait_for(serveLimit) == std::future_status::ready) {
            failure = answered.get();
        }
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        connection->setInvalidationHandler({});
        connection->invalidate();
        ++tally.clients;
        if (failure) {
            const std::string why = "a client was not served (" + *failure + ")";
            state.SkipWithError(why.c_str());
            break;
        }
        tally.servedMilliseconds.push_back(took.count());
    }
}

// The crowd of the benchmark that runs now, kept over its repetitions: ending it between them
// would leave the service checking processes that are gone, which no benchmark here asks for.
std::unique_ptr<CrowdProcess> runningCrowd;
std::string runningCrowdOf;

void serveWithCrowd(benchmark::State& state, const std::string& name, CrowdKind kind,
                    std::size_t count)
{
    if (runningCrowdOf != name) {
        runningCrowd.reset();
        runningCrowd = std::make_unique<CrowdProcess>(kind, count);
        runningCrowdOf = name;
    }
    if (!runningCrowd->isReady()) {
        ++tallies[name].clients;
        state.SkipWithError("the crowd did not start");
        return;
    }
    serveOneNewClient(state, name);
}

void BM_Idle(benchmark::State& state)
{
    serveOneNewClient(state, __func__);
}

void BM_Silent64(benchmark::State& state)
{
    serveWithCrowd(state, __func__, CrowdKind::Silent, 64);
}

void BM_Silent1000(benchmark::State& state)
{
    serveWithCrowd(state, __func__, CrowdKind::Silent, 1000);
}

void BM_PartialHello64(benchmark::State& state)
{
    serveWithCrowd(state, __func__, CrowdKind::PartialHello, 64);
}

void BM_PartialHello1000(benchmark::State& state)
{
    serveWithCrowd(state, __func__, CrowdKind::PartialHello, 1000);
}

void BM_Hello4000(benchmark::State& state)
{
    serveWithCrowd(state, __func__, CrowdKind::Hello, 4000);
}

void BM_Admitted1056(benchmark::State& state)
{
    serveWithCrowd(state, __func__, CrowdKind::Admitted, 66 * connectionsPerMember);
}

void BM_Introduced1056(benchmark::State& state)
{
    serveWithCrowd(state, __func__, CrowdKind::Introduced, 66 * connectionsPerMember);
}

void BM_HashHeavy16(benchmark::State& state)
{
    std::atomic<bool> stop{false};
    std::thread toucher([&] {
        while (!stop) {
            ::utimensat(AT_FDCWD, heavyProgram.c_str(), nullptr, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    serveWithCrowd(state, __func__, CrowdKind::Heavy, 16);
    stop = true;
    toucher.join();
}

BENCHMARK(BM_Idle)->UseRealTime()->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Silent64)->UseRealTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Silent1000)->UseRealTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PartialHello64)->UseRealTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PartialHello1000)->UseRealTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hello4000)->UseRealTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashHeavy16)->UseRealTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Admitted1056)->UseRealTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Introduced1056)->UseRealTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// A copy of the shell, padded (sparsely) to 256 MiB, with an ad hoc signature naming the
// identifier the service asks of others and a digest it does not have: every check reads it all.
bool makeHeavyProgram(const std::filesystem::path& directory)
{
    heavyProgram = directory / "heavy";
    std::error_code error;
    std::filesystem::copy_file(std::filesystem::canonical("/bin/sh"), heavyProgram, error);
    if (error || ::truncate(heavyProgram.c_str(), 256LL * 1024 * 1024) != 0) {
        return false;
    }
    auto signature =
        codesign::createSignatureFile(heavyIdentifier, foundation::Sha256Digest{}, {}, nullptr);
    if (!signature) {
        return false;
    }
    std::ofstream(heavyProgram.string() + ".qsig") << *signature;
    return true;
}

// A copy of this executable with an ad hoc signature that names the identifier the service
// admits, and its true digest: the admitted crowd's processes run it.
bool makeMemberProgram(const std::filesystem::path& directory)
{
    memberProgram = directory / "member";
    std::error_code error;
    std::filesystem::copy_file(selfProgram, memberProgram, error);
    std::ifstream file(memberProgram, std::ios::binary);
    if (error || !file) {
        return false;
    }
    foundation::Sha256 digest;
    std::vector<char> chunk(1 << 20);
    while (file.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) ||
           file.gcount() > 0) {
        digest.update(std::string_view(chunk.data(), static_cast<std::size_t>(file.gcount())));
    }
    auto signature = codesign::createSignatureFile(memberIdentifier, digest.finish(), {}, nullptr);
    if (!signature) {
        return false;
    }
    std::ofstream(memberProgram.string() + ".qsig") << *signature;
    return true;
}

// Ends the run, crowds and all (they die with this process), should it outlast runLimit.
class RunBound final
{
public:
    explicit RunBound(std::filesystem::path directory)
        : m_thread([this, directory = std::move(directory)] {
              std::unique_lock lock(m_mutex);
              if (!m_finished.wait_for(lock, runLimit, [this] { return m_done; })) {
                  std::fprintf(stderr, "the run took longer than its bound; given up\n");
                  std::error_code error;
                  std::filesystem::remove_all(directory, error);
                  ::_exit(EXIT_FAILURE);
              }
          })
    {}
    ~RunBound()
    {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_finished.notify_one();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_finished;
    bool m_done = false;
    std::thread m_thread;
};

} // namespace

int main(int argc, char** argv)
{
    // The crowds hold thousands of connections, and the service as many while it turns them
    // away.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (argc == 4 && argv[1] == crowdArgument) {
        return runCrowd(argv[2], argv[3]);
    }
    if (argc == 3 && argv[1] == memberArgument) {
        return runAdmittedMember(argv[2]);
    }
    if (argc == 3 && argv[1] == introducedMemberArgument) {
        return runIntroducedMember(argv[2]);
    }
    std::error_code error;
    selfProgram = std::filesystem::read_symlink("/proc/self/exe", error);
    std::string directory = "/tmp/quorvel-admission-bench-XXXXXX";
    if (error || !::mkdtemp(directory.data()) ||
        ::setenv("QUORVEL_IPC_DIR", directory.c_str(), 1) != 0 || !makeHeavyProgram(directory) ||
        !makeMemberProgram(directory)) {
        std::fprintf(stderr, "could not prepare the benchmark's folder\n");
        return EXIT_FAILURE;
    }
    serviceRuntime = std::make_unique<Runtime>(Runtime::Options{.threads = 2});
    clientRuntime = std::make_unique<Runtime>(Runtime::Options{.threads = 2});
    ListenerOptions listenerOptions;
    listenerOptions.runtime = serviceRuntime.get();
    listenerOptions.introductionTimeout = handshakeLimit;
    auto made = Listener::machService(serviceName, listenerOptions);
    auto endpoint = machServiceEndpoint(serviceName, noLaunchServices());
    if (!made || !endpoint) {
        std::fprintf(stderr, "could not listen\n");
        return EXIT_FAILURE;
    }
    socketPath = endpoint->socketPath;
    listener = *made;
    listener->setDelegate(std::make_shared<AdmissionDelegate>());
    listener->resume();

    bench::RatioReporter reporter;
    bool ran = false;
    {
        RunBound bound(directory);
        ran = bench::runBenchmarks(argc, argv, reporter);
        runningCrowd.reset();
    }
    listener->invalidate();
    std::filesystem::remove_all(directory, error);
    if (!ran) {
        return EXIT_FAILURE;
    }
    // The median over every client served, rather than the reporter's median of each
    // repetition's mean: a few clients kept waiting long must not make the typical one look slow.
    const double idle = median(tallies["BM_Idle"].servedMilliseconds);
    if (idle <= 0) {
        std::printf("ratios: not measured\n");
        return EXIT_FAILURE;
    }
    std::printf("new client served by the idle service: median %.3f ms over %zu clients\n", idle,
                tallies["BM_Idle"].servedMilliseconds.size());
    for (const char* name :
         {"BM_Silent64", "BM_Silent1000", "BM_PartialHello64", "BM_PartialHello1000",
          "BM_Hello4000", "BM_HashHeavy16", "BM_Admitted1056", "BM_Introduced1056"}) {
        const Tally& tally = tallies[name];
        std::printf("ratio new client served with %s / idle (median): ", name + 3);
        if (tally.servedMilliseconds.empty()) {
            std::printf("not measured");
        } else {
            std::printf("%.2f", median(tally.servedMilliseconds) / idle);
        }
        std::printf(" (goal: at most 3); clients served %zu of %d (goal: all)\n",
                    tally.servedMilliseconds.size(), tally.clients);
    }
    return EXIT_SUCCESS;
}
