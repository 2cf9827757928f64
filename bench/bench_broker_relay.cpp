// Broker relay: requests from a client through the broker to the test core, which echoes them
// without parsing them (the real core is an outside program: its parse is not the broker's),
// and back. Runs from inside the broker's test bundle (signed as the desktop app), against
// baselines measured in the same run:
//   - a small request round trip against a bare Unix-socket echo and an in-process IPC echo
//     (goal: under 3x the bare echo at the median);
//   - a request and a response of 16 MiB (less room for the envelope) against copying the same
//     bytes both ways through a raw socket (goal: at least 25% of the raw copy's throughput; the
//     relay crosses four hops and is validated twice, so about 30% is the limit).

#include "bench/support/Echo.h"
#include "bench/support/RatioReporter.h"
#include "broker/CoreProcess.h"
#include "core_client/XPCBrokerTransport.h"
#include "foundation/Allocator.h"
#include "foundation/Files.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <filesystem>
#include <future>

#include <unistd.h>

namespace {

using namespace quorvel;

// The core's line limit is 16 MiB; the envelope and the echoed client fields need the rest.
constexpr std::size_t largePayloadBytes = 16 * 1024 * 1024 - 4096;

std::shared_ptr<core_client::XPCBrokerTransport> transport;
std::uint64_t lastRequest = 0;

std::string request(const std::string& payload)
{
    return R"({"protocol":2,"type":"request","id":"bench-)" + std::to_string(++lastRequest) +
           R"(","method":"test.echo","params":{"p":")" + payload + "\"}}";
}

// The request is handed over, as a client that built it would.
bool roundTrip(std::string bytes)
{
    std::promise<bool> done;
    transport->send(std::move(bytes), std::chrono::seconds(60),
                    [&done](core_client::CoreResult<std::string> reply) {
                        done.set_value(reply.hasValue() &&
                                       reply->find("\"ok\":true") != std::string::npos);
                    });
    return done.get_future().get();
}

void BM_BrokerRoundTrip(benchmark::State& state)
{
    const std::string payload(quorvel::bench::payloadBytes, 'p');
    for (auto _ : state) {
        if (!roundTrip(request(payload))) {
            state.SkipWithError("relay failed");
            break;
        }
    }
}

void BM_IpcRoundTrip(benchmark::State& state)
{
    quorvel::bench::IpcEchoPair pair;
    auto proxy =
        pair.connection->remoteProxy([](const foundation::Error&) { std::exit(EXIT_FAILURE); });
    const ipc::Data payload{std::string(quorvel::bench::payloadBytes, 'p')};
    for (auto _ : state) {
        std::promise<void> done;
        proxy.call("echo:withReply:", {payload}, [&done](ipc::Arguments) { done.set_value(); });
        done.get_future().wait();
    }
}

void BM_BrokerLargeRelay(benchmark::State& state)
{
    const std::string payload(largePayloadBytes, 'p');
    for (auto _ : state) {
        state.PauseTiming();
        std::string bytes = request(payload);
        state.ResumeTiming();
        if (!roundTrip(std::move(bytes))) {
            state.SkipWithError("relay failed");
            break;
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(largePayloadBytes) * 2);
}

void BM_RawLargeCopy(benchmark::State& state)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    std::thread echo([fd = fds[1]] {
        std::string buffer(largePayloadBytes, '\0');
        while (quorvel::bench::readExactly(fd, buffer.data(), buffer.size())) {
            std::size_t done = 0;
            while (done < buffer.size()) {
                const ssize_t written = ::write(fd, buffer.data() + done, buffer.size() - done);
                if (written <= 0) {
                    return;
                }
                done += std::size_t(written);
            }
        }
    });
    std::string message(largePayloadBytes, 'p');
    std::string answer(largePayloadBytes, '\0');
    for (auto _ : state) {
        // Write and read at once: a socket holds far less than 16 MiB.
        std::thread writer([&] {
            std::size_t done = 0;
            while (done < message.size()) {
                const ssize_t written =
                    ::write(fds[0], message.data() + done, message.size() - done);
                if (written <= 0) {
                    return;
                }
                done += std::size_t(written);
            }
        });
        quorvel::bench::readExactly(fds[0], answer.data(), answer.size());
        writer.join();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(largePayloadBytes) * 2);
    ::shutdown(fds[0], SHUT_RDWR);
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
}

BENCHMARK(quorvel::bench::BM_BareSocketEcho)->Name("BM_BareSocketEcho")->UseRealTime();
BENCHMARK(BM_IpcRoundTrip)->UseRealTime();
BENCHMARK(BM_BrokerRoundTrip)->UseRealTime();
BENCHMARK(BM_RawLargeCopy)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrokerLargeRelay)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // This process is the client, as the desktop app is.
    foundation::keepMessageBuffersMapped();
    std::error_code error;
    if (!broker::containingAppBundle(std::filesystem::read_symlink("/proc/self/exe", error))) {
        std::fprintf(stderr, "run this benchmark from inside the broker's test bundle\n");
        return EXIT_FAILURE;
    }
    std::string sockets = "/tmp/quorvel-broker-bench-XXXXXX";
    std::string home = "/tmp/quorvel-broker-bench-home-XXXXXX";
    if (!::mkdtemp(sockets.data()) || !::mkdtemp(home.data()) ||
        ::setenv("QUORVEL_IPC_DIR", sockets.c_str(), 1) != 0) {
        return EXIT_FAILURE;
    }
    (void)foundation::writeFileAtomically(std::filesystem::path(home) / "test-core.json",
                                          R"({"record":false,"echoUnparsed":true})");
    transport = core_client::XPCBrokerTransport::create();
    transport->connect();
    std::promise<bool> accepted;
    transport->authenticate(R"({"protocol":2,"type":"handshake","token":")" + std::string(43, 'B') +
                                R"(","data_home":")" + home + R"(","client_kind":"desktop"})",
                            [&accepted](core_client::CoreResult<void> result) {
                                accepted.set_value(result.hasValue());
                            });
    if (!accepted.get_future().get()) {
        std::fprintf(stderr, "the broker refused the benchmark's handshake\n");
        return EXIT_FAILURE;
    }
    const pid_t broker = transport->brokerProcessIdentifier();

    quorvel::bench::RatioReporter reporter;
    const bool ran = quorvel::bench::runBenchmarks(argc, argv, reporter);
    transport->invalidate();
    transport.reset();
    if (broker > 0) {
        ::kill(broker, SIGKILL);
    }
    std::filesystem::remove_all(sockets, error);
    std::filesystem::remove_all(home, error);
    if (!ran) {
        return EXIT_FAILURE;
    }
    const double bare = reporter.median("BM_BareSocketEcho");
    const double ipc = reporter.median("BM_IpcRoundTrip");
    const double relay = reporter.median("BM_BrokerRoundTrip");
    const double raw = reporter.median("BM_RawLargeCopy");
    const double large = reporter.median("BM_BrokerLargeRelay");
    if (bare <= 0 || ipc <= 0 || relay <= 0 || raw <= 0 || large <= 0) {
        std::printf("ratios: not measured\n");
        return EXIT_FAILURE;
    }
    std::printf("ratio broker round trip / bare socket echo (median): %.2f (goal: under 3.00)\n",
                relay / bare);
    std::printf("ratio broker round trip / ipc round trip (median): %.2f\n", relay / ipc);
    std::printf("16 MiB relay throughput as a share of the raw copy (median): %.0f%% (goal: at "
                "least 25%%)\n",
                100.0 * raw / large);
    return EXIT_SUCCESS;
}
