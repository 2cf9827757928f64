// A stand-in for the calendar and reminders agent that answers what the real one never does:
// handshakes with other metadata, replies over the size limit or not UTF-8, and a process that
// ends in the middle of a request. It exports the agent's interface under the service name it
// is given and accepts every client of our user.
//
//   addon_fake_agent LOG SERVICE BEHAVIOUR [VALUE]
//   addon_fake_agent LOG SERVICE --script PATH
//
// With --script, each new connection reads its behaviour from PATH: a label, the behaviour and
// its value, one a line (a test writes the file before each of its cases).
// Every message it receives is appended to LOG as one JSON line:
//   {"selector": …, "id": first text argument or the protocol version, "epoch": …,
//    "bytes": size of the request data, "case": the label of the connection's script}
// BEHAVIOUR:
//   handshake TEXT     answers the handshake with TEXT, operations with {"data":1,"ok":true}
//   reply-size N       a matching handshake; operations answered with a reply of N bytes
//   reply-hex HEX      a matching handshake; operations answered with these bytes
//   exit-on-handshake  ends the process when the handshake arrives
//   exit-on-operation  a matching handshake; ends the process when an operation arrives
//   hold               a matching handshake; operations are never answered
// It exits by itself after five seconds without a connection.

#include "eventkit_agent/service/RemindersAgentProtocol.h"
#include "platform/ipc/Connection.h"
#include "platform/ipc/Listener.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#ifndef QUORVEL_FAKE_AGENT_BUILD_EPOCH
#error "QUORVEL_FAKE_AGENT_BUILD_EPOCH must be the build's agent epoch"
#endif

namespace {

using namespace quorvel;

std::atomic<int> openConnections{0};
std::atomic<std::int64_t> lastActivity{0};

std::string logPath;
std::string serviceName;
std::string scriptPath;

struct Behaviour
{
    std::string label;
    std::string name;
    std::string value;
};
Behaviour fixedBehaviour;

Behaviour currentBehaviour()
{
    if (scriptPath.empty()) {
        return fixedBehaviour;
    }
    Behaviour behaviour;
    std::ifstream script(scriptPath);
    std::getline(script, behaviour.label);
    std::getline(script, behaviour.name);
    std::getline(script, behaviour.value);
    return behaviour;
}

std::mutex heldMutex;
std::vector<ipc::Reply> held; // guarded by heldMutex

std::int64_t nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void log(std::string_view selector, const ipc::Arguments& arguments, const std::string& label)
{
    boost::json::object line{{"selector", selector}};
    if (!label.empty()) {
        line["case"] = label;
    }
    for (const auto& argument : arguments) {
        if (const auto* text = std::get_if<std::string>(&argument)) {
            line[line.contains("id") ? "epoch" : "id"] = *text;
        } else if (const auto* number = std::get_if<std::int64_t>(&argument)) {
            line["id"] = *number;
        } else if (const auto* data = std::get_if<ipc::Data>(&argument)) {
            line["bytes"] = data->bytes.size();
        }
    }
    std::ofstream(logPath, std::ios::app) << boost::json::serialize(line) << std::endl;
}

std::string matchingHandshake()
{
    return R"({"data":{"build_epoch":")" QUORVEL_FAKE_AGENT_BUILD_EPOCH
           R"(","protocol_version":2,"service_name":")" +
           serviceName + R"("},"ok":true})";
}

std::string fromHex(const std::string& hex)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// {"data":"xx…","ok":true} of exactly `size` bytes (at least the 24 of an empty string).
std::string replyOfSize(std::size_t size)
{
    const std::string head = R"({"data":")";
    const std::string tail = R"(","ok":true})";
    const std::size_t fill =
        size > head.size() + tail.size() ? size - head.size() - tail.size() : 0;
    return head + std::string(fill, 'x') + tail;
}

class FakeAgent final : public ipc::ExportedObject
{
public:
    explicit FakeAgent(Behaviour behaviour) : m_behaviour(std::move(behaviour)) {}

    void handleMessage(std::string_view selector, ipc::Arguments arguments,
                       ipc::Reply reply) override
    {
        const std::string& behaviour = m_behaviour.name;
        const std::string& value = m_behaviour.value;
        lastActivity = nowSeconds();
        log(selector, arguments, m_behaviour.label);
        if (selector == eventkit::RemindersAgentSelector::cancelRequest) {
            return;
        }
        if (selector == eventkit::RemindersAgentSelector::handshake) {
            if (behaviour == "exit-on-handshake") {
                std::_Exit(0);
            }
            const std::string text = behaviour == "handshake" ? value : matchingHandshake();
            (void)reply.send({ipc::Value(ipc::Data{text})});
            return;
        }
        if (behaviour == "exit-on-operation") {
            std::_Exit(0);
        }
        if (behaviour == "hold") {
            std::lock_guard lock(heldMutex);
            held.push_back(std::move(reply));
            return;
        }
        std::string text = R"({"data":1,"ok":true})";
        if (behaviour == "reply-size") {
            text = replyOfSize(std::stoull(value));
        } else if (behaviour == "reply-hex") {
            text = fromHex(value);
        }
        (void)reply.send({ipc::Value(ipc::Data{std::move(text)})});
    }

private:
    const Behaviour m_behaviour;
};

class AcceptEveryone final : public ipc::ListenerDelegate
{
public:
    bool shouldAcceptNewConnection(const std::shared_ptr<ipc::Connection>& connection) override
    {
        ++openConnections;
        lastActivity = nowSeconds();
        connection->setExportedInterface(eventkit::remindersAgentXpcProtocol());
        connection->setExportedObject(std::make_shared<FakeAgent>(currentBehaviour()));
        connection->setInvalidationHandler([] { --openConnections; });
        connection->resume();
        return true;
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: addon_fake_agent LOG SERVICE BEHAVIOUR [VALUE]\n");
        return 2;
    }
    logPath = argv[1];
    serviceName = argv[2];
    if (std::string_view(argv[3]) == "--script") {
        scriptPath = argc > 4 ? argv[4] : "";
    } else {
        fixedBehaviour = {{}, argv[3], argc > 4 ? argv[4] : ""};
    }
    // As the real agent: the core opens a connection per request, up to 128 at once.
    ipc::ListenerOptions options;
    options.maximumClientsPerProcess = 160;
    auto listener = ipc::Listener::machService(serviceName, options);
    if (!listener) {
        std::fprintf(stderr, "fake agent: %s\n", listener.error().message.c_str());
        return 1;
    }
    (*listener)->setDelegate(std::make_shared<AcceptEveryone>());
    (*listener)->resume();
    lastActivity = nowSeconds();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (openConnections == 0 && nowSeconds() - lastActivity > 5) {
            std::_Exit(0);
        }
    }
}
