// A stand-in for the core broker that sends what the real one never can: events and replies
// whose bytes are not UTF-8 (the real broker only relays lines it has parsed as JSON).
//
// It is the XPC service of the test bundle it sits in and accepts every client of our user.
//   authenticate:withReply:  pushes an event whose bytes are not UTF-8, then the event
//                            {"protocol":2,"type":"event","event":"fake.after_invalid",
//                            "payload":{}}, then accepts.
//   sendRequest:withReply:   answers a request whose "method" is "fake.invalid_reply" with
//                            bytes that are not UTF-8, and any other request with its own bytes.
// It exits by itself after ten seconds without a connection, so a test that fails half-way
// leaves nothing behind for long.

#include "broker_protocol/BrokerProtocol.h"
#include "foundation/Json.h"
#include "platform/ipc/Connection.h"
#include "platform/ipc/Listener.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

using namespace quorvel;
namespace bp = broker_protocol;

std::atomic<int> openConnections{0};
std::atomic<std::int64_t> lastActivity{0};

std::int64_t nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class FakeBroker final : public ipc::ExportedObject
{
public:
    explicit FakeBroker(std::weak_ptr<ipc::Connection> connection)
        : m_connection(std::move(connection))
    {}

    void handleMessage(std::string_view selector, ipc::Arguments arguments,
                       ipc::Reply reply) override
    {
        lastActivity = nowSeconds();
        const auto* data = arguments.empty() ? nullptr : std::get_if<ipc::Data>(&arguments[0]);
        if (!data) {
            return;
        }
        if (selector == bp::authenticateSelector) {
            if (auto connection = m_connection.lock()) {
                auto proxy = connection->remoteProxy([](const foundation::Error&) {});
                proxy.send(bp::receiveEventSelector, {ipc::Value(ipc::Data{"\xff\xfe{\"x\":1}"})});
                proxy.send(
                    bp::receiveEventSelector,
                    {ipc::Value(ipc::Data{R"({"protocol":2,"type":"event",)"
                                          R"("event":"fake.after_invalid","payload":{}})"})});
            }
            (void)reply.send({ipc::Value(true), ipc::Value(ipc::Nil{})});
            return;
        }
        auto parsed = foundation::parseJson(data->bytes);
        const auto* object = parsed ? parsed->if_object() : nullptr;
        const auto* method = object ? object->if_contains("method") : nullptr;
        if (method && method->is_string() && method->get_string() == "fake.invalid_reply") {
            (void)reply.send({ipc::Value(ipc::Data{"\xc3\x28"})});
        } else {
            (void)reply.send({ipc::Value(ipc::Data{data->bytes})});
        }
    }

private:
    std::weak_ptr<ipc::Connection> m_connection;
};

class AcceptEveryone final : public ipc::ListenerDelegate
{
public:
    bool shouldAcceptNewConnection(const std::shared_ptr<ipc::Connection>& connection) override
    {
        ++openConnections;
        lastActivity = nowSeconds();
        connection->setExportedInterface(bp::quorvelCoreBrokerXpcProtocol());
        connection->setRemoteInterface(bp::quorvelCoreBrokerClientProtocol());
        connection->setExportedObject(std::make_shared<FakeBroker>(connection));
        connection->setInvalidationHandler([] { --openConnections; });
        connection->resume();
        return true;
    }
};

} // namespace

int main()
{
    auto listener = ipc::Listener::serviceListener();
    if (!listener) {
        std::fprintf(stderr, "fake broker: %s\n", listener.error().message.c_str());
        return 1;
    }
    (*listener)->setDelegate(std::make_shared<AcceptEveryone>());
    (*listener)->resume();
    lastActivity = nowSeconds();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (openConnections == 0 && nowSeconds() - lastActivity > 10) {
            return 0;
        }
    }
}
