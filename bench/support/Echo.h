/*
 * Sets up the two round trips the benchmarks compare. BM_BareSocketEcho times one write and one
 * full read of a fixed-size message, which a second thread sends back over a socket pair.
 * IpcEchoPair builds the IPC side: its listener offers an incoming connection to EchoDelegate,
 * which exports an Echo object on it, and a call from the client connection is answered with its
 * own arguments. Both ends describe the call through the same echoInterface, so they agree on its
 * selector and types.
 */
#pragma once

// Baselines the benchmarks share: a bare echo over a Unix stream socket between two threads,
// and an IPC echo service with a connected client in this process, each end with its own
// runtime as two processes would have.

#include "platform/ipc/Connection.h"
#include "platform/ipc/Listener.h"
#include "platform/ipc/Runtime.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace quorvel::bench {

using namespace quorvel::ipc;

constexpr std::size_t payloadBytes = 32;
// About the size of the IPC frame of one echo call, so that both move the same bytes.
constexpr std::size_t bareMessageBytes = 80;

inline const Interface& echoInterface()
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
        // The interface and the object are in place before resume, so that the first message finds
        // something to handle it.
        connection->setExportedInterface(echoInterface());
        connection->setExportedObject(std::make_shared<Echo>());
        connection->resume();
        return true;
    }
};

// A service and a connected client, each with its own runtime.
struct IpcEchoPair
{
    IpcEchoPair()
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
    ~IpcEchoPair()
    {
        connection->invalidate();
        listener->invalidate();
    }

    // Members are destroyed in reverse order, so the runtimes, declared first, outlive the
    // listener and the connection that were given their addresses.
    Runtime serviceRuntime{Runtime::Options{.threads = 2}};
    Runtime clientRuntime{Runtime::Options{.threads = 2}};
    std::shared_ptr<Listener> listener;
    std::shared_ptr<Connection> connection;
};

// A stream socket may return part of a message, so the loop reads on: with count 80, a first read
// of 50 makes the next one ask for 30. End of stream and an error both give false.
inline bool readExactly(int fd, char* buffer, std::size_t count)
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

inline void BM_BareSocketEcho(benchmark::State& state)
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
    // The shutdown above makes the thread's read return 0, which ends its loop and lets this join
    // finish. The descriptors are closed afterwards because the thread uses fds[1] until then.
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
}

} // namespace quorvel::bench
