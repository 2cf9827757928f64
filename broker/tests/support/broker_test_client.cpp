// A broker client for the broker's end-to-end tests, driven line by line on standard input and
// answering on standard output. The build copies it into the test bundle several times, signed
// as each client kind, as a program the broker must not accept, and not at all.
//
// Commands:                      Output:
//   auth <handshake JSON>          AUTH 1 | AUTH 0 <message> | ERROR auth <code>
//   send <tag> <request JSON>      REPLY <tag> <response JSON> | ERROR <tag> <code>
//   pid                            PID <broker pid>
//   hold <count>                   HELD <answered>: opens that many more connections of its own,
//                                  each past HELLO and ACCEPT, that then never send anything
//   held                           HELD <open>: how many of those the broker has not closed
//   crowd <count> <handshake JSON> CROWD <authenticated>: opens that many more connections, each
//                                  authenticated with the handshake and idle from then on, and
//                                  authenticates each again whenever the broker ends it
//   crowded                        CROWDED <ended>: how many times the broker ended one of those
//   close                          CLOSED, then the program exits
// Pushed events print EVENT <JSON>; the connection's end prints INTERRUPTED or INVALIDATED.

#include "broker_protocol/BrokerProtocol.h"
#include "platform/ipc/Connection.h"
#include "platform/ipc/ExportedObject.h"
#include "platform/ipc/Message.h"
#include "platform/ipc/ServiceDirectory.h"
#include "platform/ipc/ServiceLauncher.h"

#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

namespace {

namespace bp = quorvel::broker_protocol;
namespace ipc = quorvel::ipc;

std::mutex outputMutex;

void print(const std::string& line)
{
    std::lock_guard lock(outputMutex);
    std::cout << line << '\n' << std::flush;
}

class EventPrinter final : public ipc::ExportedObject
{
public:
    void handleMessage(std::string_view, ipc::Arguments arguments, ipc::Reply) override
    {
        if (const auto* data = std::get_if<ipc::Data>(&arguments.at(0))) {
            print("EVENT " + data->bytes);
        }
    }
};

// Waits up to 20 s for the fd to have something to read (or its end).
bool readable(int fd)
{
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 20'000) == 1;
}

// A connection of this signed program that says HELLO, reads ACCEPT and then stays silent: what a
// program of the user that means to hold the broker's places does. Closed when not answered.
quorvel::UniqueFd admittedSilently()
{
    auto program = ipc::runningExecutable();
    auto bundle = program ? ipc::containingAppBundle(*program) : std::nullopt;
    if (!bundle) {
        return {};
    }
    auto broker = ipc::appServiceEndpoint(bp::quorvelCoreBrokerServiceName, *bundle);
    if (!broker) {
        return {};
    }
    // Launches the broker when none runs, as any client would.
    auto fd = ipc::connectToService(*broker, {}, [](quorvel::UniqueFd) {});
    if (!fd) {
        return {};
    }
    const auto hello = ipc::wire::encodeFrame(ipc::wire::Hello{
        ipc::wire::protocolVersion, std::string(bp::quorvelCoreBrokerServiceName)});
    if (!hello || ::send(fd->get(), hello->data(), hello->size(), MSG_NOSIGNAL) !=
                      static_cast<ssize_t>(hello->size())) {
        return {};
    }
    const auto accept = ipc::wire::encodeFrame(ipc::wire::Accept{});
    std::string received;
    while (received.size() < accept->size() && readable(fd->get())) {
        char buffer[64];
        const ssize_t count = ::recv(fd->get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (count <= 0) {
            return {};
        }
        received.append(buffer, std::size_t(count));
    }
    return received == *accept ? std::move(*fd) : quorvel::UniqueFd();
}

// A connection that sends the core handshake and then stays idle, authenticating again each time
// the broker ends it: what a program of the user that means to hold the broker's places with
// clients it knows does.
class CrowdMember final : public std::enable_shared_from_this<CrowdMember>
{
public:
    CrowdMember(std::string handshake, std::shared_ptr<std::atomic<int>> ended)
        : m_handshake(std::move(handshake)), m_ended(std::move(ended)),
          m_connection(ipc::Connection::toService(bp::quorvelCoreBrokerServiceName))
    {}

    // Called once, and with `done` told whether the first handshake was accepted.
    void start(std::function<void(bool)> done)
    {
        m_connection->setRemoteInterface(bp::quorvelCoreBrokerXpcProtocol());
        m_connection->setExportedInterface(bp::quorvelCoreBrokerClientProtocol());
        m_connection->setExportedObject(std::make_shared<EventPrinter>());
        std::weak_ptr<CrowdMember> weak = weak_from_this();
        m_connection->setInterruptionHandler([weak] {
            if (auto self = weak.lock()) {
                ++*self->m_ended;
                self->authenticate({});
            }
        });
        m_connection->resume();
        authenticate(std::move(done));
    }

    void end() { m_connection->invalidate(); }

private:
    void authenticate(std::function<void(bool)> done)
    {
        auto shared = std::make_shared<std::function<void(bool)>>(std::move(done));
        auto tell = [shared](bool accepted) {
            if (*shared) {
                std::exchange(*shared, {})(accepted);
            }
        };
        auto proxy = m_connection->remoteProxy(
            [tell](const quorvel::foundation::Error&) { tell(false); });
        proxy.call(bp::authenticateSelector, {ipc::Value(ipc::Data{m_handshake})},
                   [tell](ipc::Arguments reply) { tell(std::get<bool>(reply.at(0))); });
    }

    const std::string m_handshake;
    std::shared_ptr<std::atomic<int>> m_ended;
    std::shared_ptr<ipc::Connection> m_connection;
};

bool isOpen(int fd)
{
    char byte = 0;
    const ssize_t count = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

} // namespace

int main()
{
    auto connection = ipc::Connection::toService(bp::quorvelCoreBrokerServiceName);
    connection->setRemoteInterface(bp::quorvelCoreBrokerXpcProtocol());
    connection->setExportedInterface(bp::quorvelCoreBrokerClientProtocol());
    connection->setExportedObject(std::make_shared<EventPrinter>());
    connection->setInterruptionHandler([] { print("INTERRUPTED"); });
    connection->setInvalidationHandler([] { print("INVALIDATED"); });
    connection->resume();

    std::vector<quorvel::UniqueFd> silent;
    std::vector<std::shared_ptr<CrowdMember>> crowd;
    auto crowdEnded = std::make_shared<std::atomic<int>>(0);
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto space = line.find(' ');
        const std::string command = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (command == "auth") {
            auto proxy = connection->remoteProxy(
                [](const quorvel::foundation::Error& error) { print("ERROR auth " + error.code); });
            proxy.call(bp::authenticateSelector, {ipc::Value(ipc::Data{rest})},
                       [](ipc::Arguments reply) {
                           const bool accepted = std::get<bool>(reply.at(0));
                           const auto* message = std::get_if<std::string>(&reply.at(1));
                           print(std::string("AUTH ") + (accepted ? "1" : "0") +
                                 (message ? " " + *message : ""));
                       });
        } else if (command == "send") {
            const auto split = rest.find(' ');
            const std::string tag = rest.substr(0, split);
            const std::string request = split == std::string::npos ? "" : rest.substr(split + 1);
            auto proxy = connection->remoteProxy([tag](const quorvel::foundation::Error& error) {
                print("ERROR " + tag + " " + error.code);
            });
            proxy.call(bp::sendRequestSelector, {ipc::Value(ipc::Data{request})},
                       [tag](ipc::Arguments reply) {
                           print("REPLY " + tag + " " + std::get<ipc::Data>(reply.at(0)).bytes);
                       });
        } else if (command == "hold") {
            int answered = 0;
            for (int i = std::stoi(rest); i > 0; --i) {
                if (auto fd = admittedSilently()) {
                    silent.push_back(std::move(fd));
                    ++answered;
                }
            }
            print("HELD " + std::to_string(answered));
        } else if (command == "crowd") {
            const auto split = rest.find(' ');
            const int count = std::stoi(rest.substr(0, split));
            const std::string handshake = split == std::string::npos ? "" : rest.substr(split + 1);
            std::promise<void> finished;
            auto remaining = std::make_shared<std::atomic<int>>(count);
            auto accepted = std::make_shared<std::atomic<int>>(0);
            auto all = finished.get_future();
            if (count <= 0) {
                finished.set_value();
            }
            for (int i = 0; i < count; ++i) {
                auto member = std::make_shared<CrowdMember>(handshake, crowdEnded);
                crowd.push_back(member);
                member->start([remaining, accepted, &finished](bool ok) {
                    *accepted += ok ? 1 : 0;
                    if (--*remaining == 0) {
                        finished.set_value();
                    }
                });
            }
            all.wait();
            print("CROWD " + std::to_string(accepted->load()));
        } else if (command == "crowded") {
            print("CROWDED " + std::to_string(crowdEnded->load()));
        } else if (command == "held") {
            int open = 0;
            for (const auto& fd : silent) {
                open += isOpen(fd.get()) ? 1 : 0;
            }
            print("HELD " + std::to_string(open));
        } else if (command == "pid") {
            print("PID " + std::to_string(connection->processIdentifier()));
        } else if (command == "close") {
            for (auto& member : crowd) {
                member->end();
            }
            connection->setInvalidationHandler({});
            connection->invalidate();
            print("CLOSED");
            return 0;
        }
    }
    connection->invalidate();
    return 0;
}
