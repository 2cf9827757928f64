// What a program of the same user can cost the owner's clients: the time a new client takes to
// be served (connect, one call answered) by a service on the IPC layer's listener (the broker's
// and the agent's), while another program holds connections open, against the same service
// with nobody else connected, measured in the same run:
//   - 64 and 1,000 silent connections, each reopened at once whenever the service closes it;
//   - 16 processes whose executables are 256 MiB files touched all the time (so that no digest
//     is remembered), each reconnected as soon as its check has ended it.
// Goal: a client is always served; each ratio stays small (under 10 at the median).

#include "bench/support/Echo.h"
#include "bench/support/RatioReporter.h"
#include "foundation/Crypto.h"
#include "platform/codesign/SignatureFile.h"
#include "platform/ipc/Message.h"
#include "platform/ipc/ServiceDirectory.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace quorvel;
using namespace quorvel::ipc;

const std::string serviceName = "app.quorvel.bench.admission";
const std::string heavyIdentifier = "app.quorvel.bench.heavy";
std::filesystem::path socketPath;
std::filesystem::path heavyProgram;

// Serves every client; a client other than this process must be signed as the heavy program,
// so that its check reads its executable.
class AdmissionDelegate final : public ListenerDelegate
{
public:
    bool shouldAcceptNewConnection(const std::shared_ptr<Connection>& connection) override
    {
        if (connection->processIdentifier() != ::getpid()) {
            (void)connection->setCodeSigningRequirement("identifier \"" + heavyIdentifier + "\"");
        }
        connection->setExportedInterface(bench::echoInterface());
        connection->setExportedObject(std::make_shared<bench::Echo>());
        connection->resume();
        return true;
    }
};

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

// Another program's connections, each opened again as soon as the service closes it.
class Crowd final
{
public:
    using Open = std::function<int()>;
    using Close = std::function<void(int)>;
    Crowd(std::size_t count, Open open, Close close = {})
        : m_open(std::move(open)), m_close(std::move(close))
    {
        for (std::size_t i = 0; i < count; ++i) {
            m_fds.push_back(m_open());
        }
        m_thread = std::thread([this] { keepOpen(); });
    }
    ~Crowd()
    {
        m_stop = true;
        m_thread.join();
        for (const int fd : m_fds) {
            end(fd);
        }
    }

private:
    void keepOpen()
    {
        std::vector<pollfd> polled(m_fds.size());
        while (!m_stop) {
            for (std::size_t i = 0; i < m_fds.size(); ++i) {
                polled[i] = pollfd{m_fds[i], POLLIN, 0};
            }
            if (::poll(polled.data(), polled.size(), 20) <= 0) {
                continue;
            }
            for (std::size_t i = 0; i < m_fds.size(); ++i) {
                if (polled[i].revents != 0) {
                    end(m_fds[i]);
                    m_fds[i] = m_open();
                }
            }
        }
    }

    void end(int fd)
    {
        if (fd >= 0) {
            if (m_close) {
                m_close(fd);
            }
            ::close(fd);
        }
    }

    Open m_open;
    Close m_close;
    std::vector<int> m_fds;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

std::mutex childrenMutex;
std::map<int, pid_t> children; // this process's copy of a connection, and the process it is for

// A connection from a process running the heavy program, which says HELLO itself: its check
// reads that file. The returned descriptor is this process's copy, which tells when the service
// has closed it.
int heavyConnect()
{
    const int fd = rawConnect();
    if (fd < 0) {
        return -1;
    }
    const auto hello = wire::encodeFrame(wire::Hello{wire::protocolVersion, serviceName});
    std::string octal;
    for (const char byte : *hello) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\%03o", static_cast<unsigned char>(byte));
        octal += escaped;
    }
    const std::string command = "printf '" + octal + "' >&3; sleep 1000";
    // Spawned, not forked: copying this process (the service and the measured client live in
    // it too) would stall them, which is not what a program elsewhere costs.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fd, 3);
    ::posix_spawnattr_init(&attributes);
    // A session of its own, so that the shell and its sleep end together.
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                    const_cast<char*>(command.c_str()), nullptr};
    char* envp[] = {nullptr};
    pid_t child = 0;
    const int spawned =
        ::posix_spawn(&child, heavyProgram.c_str(), &actions, &attributes, argv, envp);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        ::close(fd);
        return -1;
    }
    std::lock_guard lock(childrenMutex);
    children[fd] = child;
    return fd;
}

void heavyClose(int fd)
{
    std::lock_guard lock(childrenMutex);
    if (auto found = children.find(fd); found != children.end()) {
        ::kill(-found->second, SIGKILL);
        ::kill(found->second, SIGKILL);
        children.erase(found);
    }
}

std::unique_ptr<Runtime> serviceRuntime;
std::shared_ptr<Listener> listener;
Runtime clientRuntime{Runtime::Options{.threads = 2}};

void serveOneNewClient(benchmark::State& state)
{
    const Data payload{std::string(bench::payloadBytes, 'p')};
    for (auto _ : state) {
        ConnectionOptions options;
        options.runtime = &clientRuntime;
        auto connection = Connection::toMachService(serviceName, options);
        connection->setRemoteInterface(bench::echoInterface());
        connection->resume();
        std::promise<bool> done;
        auto proxy =
            connection->remoteProxy([&done](const foundation::Error&) { done.set_value(false); });
        proxy.call("echo:withReply:", {payload}, [&done](Arguments) { done.set_value(true); });
        const bool served = done.get_future().get();
        connection->setInvalidationHandler({});
        connection->invalidate();
        if (!served) {
            state.SkipWithError("a client was not served");
            break;
        }
    }
}

void BM_Idle(benchmark::State& state)
{
    serveOneNewClient(state);
}

void BM_Silent64(benchmark::State& state)
{
    Crowd crowd(64, rawConnect);
    serveOneNewClient(state);
}

void BM_Silent1000(benchmark::State& state)
{
    Crowd crowd(1000, rawConnect);
    serveOneNewClient(state);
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
    {
        Crowd crowd(16, heavyConnect, heavyClose);
        serveOneNewClient(state);
    }
    stop = true;
    toucher.join();
}

BENCHMARK(BM_Idle)->UseRealTime()->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Silent64)->UseRealTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Silent1000)->UseRealTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashHeavy16)->UseRealTime()->Iterations(20)->Unit(benchmark::kMillisecond);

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

} // namespace

int main(int argc, char** argv)
{
    // The heavy programs are reaped by the kernel.
    ::signal(SIGCHLD, SIG_IGN);
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    std::string directory = "/tmp/quorvel-admission-bench-XXXXXX";
    if (!::mkdtemp(directory.data()) || ::setenv("QUORVEL_IPC_DIR", directory.c_str(), 1) != 0 ||
        !makeHeavyProgram(directory)) {
        std::fprintf(stderr, "could not prepare the benchmark's folder\n");
        return EXIT_FAILURE;
    }
    serviceRuntime = std::make_unique<Runtime>(Runtime::Options{.threads = 2});
    ListenerOptions listenerOptions;
    listenerOptions.runtime = serviceRuntime.get();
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
    const bool ran = bench::runBenchmarks(argc, argv, reporter);
    listener->invalidate();
    std::error_code error;
    std::filesystem::remove_all(directory, error);
    if (!ran) {
        return EXIT_FAILURE;
    }
    const double idle = reporter.median("BM_Idle");
    if (idle <= 0) {
        std::printf("ratios: not measured\n");
        return EXIT_FAILURE;
    }
    for (const char* name : {"BM_Silent64", "BM_Silent1000", "BM_HashHeavy16"}) {
        const double held = reporter.median(name);
        std::printf("ratio new client served with %s / idle (median): %.2f (goal: under 10)\n",
                    name + 3, held / idle);
    }
    return EXIT_SUCCESS;
}
