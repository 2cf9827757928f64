// IPC round trip: one small call and its reply over platform/ipc (client connection -> listener
// -> exported object on the handler pool -> reply), against a bare echo over a Unix stream
// socket between two threads, measured in the same run. Both ends of each live in this process,
// the IPC ends with a runtime each, as two processes would have. Prints the ratio of the
// medians; goal: under 2.

#include "platform/ipc/Connection.h"
#include "platform/ipc/Listener.h"
#include "platform/ipc/Runtime.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace quorvel::ipc;

constexpr std::size_t payloadBytes = 32;
// About the size of the IPC frame of one echo call, so that both move the same bytes.
constexpr std::size_t bareMessageBytes = 80;

const Interface& echoInterface()
{
    static const Interface interface {
        .name = "QuorvelBenchEcho",
        .selectors = {{"echo:withReply:",
                       {{ArgumentType::Data}},
                       std::vector<ArgumentSpec>{{ArgumentType::Data}}}},
    };
    return interface;
}

class Echo final : public ExportedObject
{
public:
    void handleMessage(std::string_view, Arguments arguments, Reply reply) override
    {
        (void)reply.send(std::move(arguments));
    }
};

class EchoDelegate final : public ListenerDelegate
{
public:
    bool shouldAcceptNewConnection(const std::shared_ptr<Connection>& connection) override
    {
        connection->setExportedInterface(echoInterface());
        connection->setExportedObject(std::make_shared<Echo>());
        connection->resume();
        return true;
    }
};

// A service and a connected client, each with its own runtime.
struct IpcPair
{
    IpcPair()
    {
        ListenerOptions listenerOptions;
        listenerOptions.runtime = &serviceRuntime;
        auto made = Listener::machService("app.quorvel.bench.echo", listenerOptions);
        if (!made) {
            std::fprintf(stderr, "listen: %s\n", made.error().message.c_str());
            std::exit(EXIT_FAILURE);
        }
        listener = *made;
        listener->setDelegate(std::make_shared<EchoDelegate>());
        listener->resume();

        ConnectionOptions options;
        options.runtime = &clientRuntime;
        connection = Connection::toMachService("app.quorvel.bench.echo", options);
        connection->setRemoteInterface(echoInterface());
        connection->resume();
    }
    ~IpcPair()
    {
        connection->invalidate();
        listener->invalidate();
    }

    Runtime serviceRuntime{Runtime::Options{.ioThreads = 1, .handlerThreads = 2}};
    Runtime clientRuntime{Runtime::Options{.ioThreads = 1, .handlerThreads = 2}};
    std::shared_ptr<Listener> listener;
    std::shared_ptr<Connection> connection;
};

void BM_IpcRoundTrip(benchmark::State& state)
{
    IpcPair pair;
    auto proxy = pair.connection->remoteProxy([](const quorvel::foundation::Error& error) {
        std::fprintf(stderr, "call failed: %s\n", error.message.c_str());
        std::exit(EXIT_FAILURE);
    });
    const Data payload{std::string(payloadBytes, 'p')};
    // An int, so that waiting on it is a plain futex wait.
    std::atomic<int> answered{0};
    int sent = 0;
    for (auto _ : state) {
        ++sent;
        proxy.call("echo:withReply:", {payload}, [&answered](Arguments) {
            answered.fetch_add(1, std::memory_order_release);
            answered.notify_one();
        });
        for (auto seen = answered.load(std::memory_order_acquire); seen != sent;
             seen = answered.load(std::memory_order_acquire)) {
            answered.wait(seen, std::memory_order_acquire);
        }
    }
}

bool readExactly(int fd, char* buffer, std::size_t count)
{
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::read(fd, buffer + done, count - done);
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

void BM_BareSocketEcho(benchmark::State& state)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    std::thread echo([fd = fds[1]] {
        char buffer[bareMessageBytes];
        while (readExactly(fd, buffer, sizeof buffer)) {
            if (::write(fd, buffer, sizeof buffer) != static_cast<ssize_t>(sizeof buffer)) {
                break;
            }
        }
    });
    char message[bareMessageBytes] = {};
    for (auto _ : state) {
        if (::write(fds[0], message, sizeof message) != static_cast<ssize_t>(sizeof message) ||
            !readExactly(fds[0], message, sizeof message)) {
            state.SkipWithError("echo failed");
            break;
        }
    }
    ::shutdown(fds[0], SHUT_RDWR);
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
}

BENCHMARK(BM_BareSocketEcho)->UseRealTime();
BENCHMARK(BM_IpcRoundTrip)->UseRealTime();

// Keeps the median of each benchmark (or its only run when not repeated).
class RatioReporter final : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs) {
            if (run.aggregate_name == "median" ||
                (run.run_type == Run::RT_Iteration && run.repetitions <= 1)) {
                m_medians[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    const std::map<std::string, double>& medians() const { return m_medians; }

private:
    std::map<std::string, double> m_medians;
};

} // namespace

int main(int argc, char** argv)
{
    // A private socket directory, set before any IPC thread exists.
    std::string directory = "/tmp/quorvel-ipc-bench-XXXXXX";
    if (::mkdtemp(directory.data()) == nullptr ||
        ::setenv("QUORVEL_IPC_DIR", directory.c_str(), 1) != 0) {
        return EXIT_FAILURE;
    }
    // Nine repetitions unless told otherwise: the ratio compares medians.
    std::vector<char*> arguments(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=9";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    bool repetitionsGiven = false;
    for (int i = 1; i < argc; ++i) {
        repetitionsGiven =
            repetitionsGiven || std::string_view(argv[i]).starts_with("--benchmark_repetitions");
    }
    if (!repetitionsGiven) {
        arguments.insert(arguments.begin() + 1, {repetitions.data(), aggregates.data()});
    }
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) {
        return EXIT_FAILURE;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);

    const auto& medians = reporter.medians();
    const auto bare = medians.find("BM_BareSocketEcho");
    const auto ipc = medians.find("BM_IpcRoundTrip");
    if (bare == medians.end() || ipc == medians.end() || bare->second <= 0) {
        std::printf("ratio: not measured\n");
        return EXIT_FAILURE;
    }
    std::printf("ratio ipc round trip / bare socket echo (median): %.2f (goal: under 2.00)\n",
                ipc->second / bare->second);
    return EXIT_SUCCESS;
}
