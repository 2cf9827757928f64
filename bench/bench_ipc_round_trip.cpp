// IPC round trip: one small call and its reply over platform/ipc (client connection -> listener
// -> exported object on the handler pool -> reply), against a bare echo over a Unix stream
// socket between two threads, measured in the same run. Both ends of each live in this process,
// the IPC ends with a runtime each, as two processes would have. Prints the ratio of the
// medians; goal: under 2.

#include "platform/ipc/Connection.h"
#include "platform/ipc/Listener.h"
#include "platform/ipc/Runtime.h"

#include "bench/support/Echo.h"
#include "bench/support/RatioReporter.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace quorvel::ipc;

using quorvel::bench::IpcEchoPair;
using quorvel::bench::payloadBytes;

void BM_IpcRoundTrip(benchmark::State& state)
{
    IpcEchoPair pair;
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

BENCHMARK(quorvel::bench::BM_BareSocketEcho)->Name("BM_BareSocketEcho")->UseRealTime();
BENCHMARK(BM_IpcRoundTrip)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // A private socket directory, set before any IPC thread exists.
    std::string directory = "/tmp/quorvel-ipc-bench-XXXXXX";
    if (::mkdtemp(directory.data()) == nullptr ||
        ::setenv("QUORVEL_IPC_DIR", directory.c_str(), 1) != 0) {
        return EXIT_FAILURE;
    }
    quorvel::bench::RatioReporter reporter;
    if (!quorvel::bench::runBenchmarks(argc, argv, reporter)) {
        return EXIT_FAILURE;
    }
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);

    const double bare = reporter.median("BM_BareSocketEcho");
    const double ipc = reporter.median("BM_IpcRoundTrip");
    if (bare <= 0 || ipc <= 0) {
        std::printf("ratio: not measured\n");
        return EXIT_FAILURE;
    }
    std::printf("ratio ipc round trip / bare socket echo (median): %.2f (goal: under 2.00)\n",
                ipc / bare);
    return EXIT_SUCCESS;
}
