// A broker client for the broker's end-to-end tests, driven line by line on standard input and
// answering on standard output. The build copies it into the test bundle several times, signed
// as each client kind, as a program the broker must not accept, and not at all.
//
// Commands:                      Output:
//   auth <handshake JSON>          AUTH 1 | AUTH 0 <message> | ERROR auth <code>
//   send <tag> <request JSON>      REPLY <tag> <response JSON> | ERROR <tag> <code>
//   pid                            PID <broker pid>
//   close                          CLOSED, then the program exits
// Pushed events print EVENT <JSON>; the connection's end prints INTERRUPTED or INVALIDATED.

#include "broker_protocol/BrokerProtocol.h"
#include "platform/ipc/Connection.h"
#include "platform/ipc/ExportedObject.h"

#include <iostream>
#include <mutex>
#include <string>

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
        } else if (command == "pid") {
            print("PID " + std::to_string(connection->processIdentifier()));
        } else if (command == "close") {
            connection->setInvalidationHandler({});
            connection->invalidate();
            print("CLOSED");
            return 0;
        }
    }
    connection->invalidate();
    return 0;
}
