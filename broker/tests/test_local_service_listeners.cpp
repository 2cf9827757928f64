#include "broker/LocalServiceListeners.h"
#include "broker/tests/support/FreePort.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace quorvel::broker;
using namespace std::chrono_literals;

namespace {

// Connects to 127.0.0.1:port; the connected descriptor, or -1 when refused.
// A connection to `port` at 127.0.0.1, or at ::1 with `v6`; -1 when refused.
int connectTo(std::uint16_t port, bool v6 = false)
{
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v6) {
        auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
        address->sin6_family = AF_INET6;
        address->sin6_addr = in6addr_loopback;
        address->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
    } else {
        auto* address = reinterpret_cast<sockaddr_in*>(&storage);
        address->sin_family = AF_INET;
        address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address->sin_port = htons(port);
        length = sizeof(sockaddr_in);
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The address family a socket's own end is of.
int familyOf(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0
               ? address.ss_family
               : -1;
}

std::string event(const std::string& payload)
{
    return R"({"protocol":2,"type":"event","event":"localServices.endpoints","payload":)" +
           payload + "}";
}

class LocalServiceListenersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_thread = std::thread([this] { m_context.run(); });
        listeners = LocalServiceListeners::create(
            m_context.get_executor(),
            {.onWaiting = [this](const std::string& dataHome) {
                 waitingHome = dataHome;
                 ++waiting;
             },
             .holdActivity = [this]() -> std::shared_ptr<void> {
                 ++activities;
                 return std::shared_ptr<void>(nullptr, [this](void*) { --activities; });
             },
             .log = {},
             .retryDelay = 50ms,
             .maximumSilentConnections = 4,
             .silenceLimit = 2s});
    }
    void TearDown() override
    {
        listeners.reset();
        m_work.reset();
        m_context.stop();
        m_thread.join();
    }

    bool eventually(const std::function<bool()>& condition)
    {
        for (int tries = 0; tries < 1000; ++tries) {
            if (condition()) {
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return condition();
    }

    boost::asio::io_context m_context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work =
        boost::asio::make_work_guard(m_context);
    std::thread m_thread;
    std::shared_ptr<LocalServiceListeners> listeners;
    std::atomic<int> waiting{0};
    std::atomic<int> activities{0};
    std::string waitingHome;
};

} // namespace

TEST(LocalServiceEndpointReport, ReadsOnlyWellFormedReports)
{
    struct Row
    {
        const char* name;
        std::string line;
        std::optional<std::vector<LocalServiceEndpoint>> expected;
    };
    const std::vector<Row> rows = {
        {"one endpoint",
         event(R"({"endpoints":[{"service":"mcpHttp","host":"127.0.0.1","port":37373}]})"),
         std::vector<LocalServiceEndpoint>{{"mcpHttp", "127.0.0.1", 37373}}},
        {"an IPv6 address", event(R"({"endpoints":[{"service":"mcpHttp","host":"::1","port":80}]})"),
         std::vector<LocalServiceEndpoint>{{"mcpHttp", "::1", 80}}},
        {"none", event(R"({"endpoints":[]})"), std::vector<LocalServiceEndpoint>{}},
        {"another event",
         R"({"protocol":2,"type":"event","event":"state.changed","payload":{"endpoints":[]}})",
         std::nullopt},
        {"a host name", event(R"({"endpoints":[{"service":"mcpHttp","host":"localhost","port":80}]})"),
         std::nullopt},
        {"port zero", event(R"({"endpoints":[{"service":"mcpHttp","host":"127.0.0.1","port":0}]})"),
         std::nullopt},
        {"a port too large",
         event(R"({"endpoints":[{"service":"mcpHttp","host":"127.0.0.1","port":65536}]})"),
         std::nullopt},
        {"a service not a word",
         event(R"({"endpoints":[{"service":"mcp-http","host":"127.0.0.1","port":80}]})"),
         std::nullopt},
        {"no list", event(R"({})"), std::nullopt},
        {"not JSON", "{\"type\":\"event\",", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(reportedLocalServiceEndpoints(row.line), row.expected);
    }
    std::string many = R"({"endpoints":[)";
    for (int index = 0; index < 9; ++index) {
        many += std::string(index == 0 ? "" : ",") +
                R"({"service":"mcpHttp","host":"127.0.0.1","port":)" + std::to_string(index + 1) +
                "}";
    }
    EXPECT_EQ(reportedLocalServiceEndpoints(event(many + "]}")), std::nullopt);
}

TEST_F(LocalServiceListenersTest, HoldsWhatTheCoreReportedOnceItEndsAndLendsItToTheNext)
{
    const auto port = quorvel::broker::testing::freeLoopbackPort();
    const LocalServiceEndpoint endpoint{"mcpHttp", "127.0.0.1", port};
    listeners->report("/home", {endpoint});
    EXPECT_EQ(activities, 1) << "holding keeps the broker";
    // The core listens on it by itself: nothing is bound here yet, nothing to lend.
    EXPECT_TRUE(listeners->lend("/home").listeners.empty());
    EXPECT_EQ(connectTo(port), -1);

    listeners->coreEnded("/home", LocalServiceListeners::Watch::now);
    const int client = connectTo(port);
    ASSERT_GE(client, 0) << "held once the core ended";
    ASSERT_EQ(::send(client, "GET", 3, 0), 3);
    ASSERT_TRUE(eventually([&] { return waiting == 1; }));
    EXPECT_EQ(waitingHome, "/home");
    // Later clients wait in the socket's queue for the core.
    const int later = connectTo(port);
    ASSERT_GE(later, 0);

    const auto lent = listeners->lend("/home");
    ASSERT_EQ(lent.listeners.size(), 1U);
    EXPECT_EQ(lent.listeners[0].service, "mcpHttp");
    // The client that spoke is handed over with its bytes unread; the later one waits in the
    // queue of the socket lent, which the next core accepts.
    ASSERT_EQ(lent.connections.size(), 1U);
    EXPECT_EQ(lent.connections[0].service, "mcpHttp");
    char bytes[4] = {};
    EXPECT_EQ(::recv(lent.connections[0].fd, bytes, sizeof bytes, MSG_DONTWAIT), 3);
    const int accepted = ::accept(lent.listeners[0].fd, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    ::close(accepted);
    // The core started: the connection is its own, and ends for the client once it lets go.
    const int coreCopy = ::dup(lent.connections[0].fd);
    listeners->handedOver("/home");
    EXPECT_EQ(listeners->heldConnections(), 0U);
    ::close(coreCopy);
    EXPECT_EQ(::recv(client, bytes, sizeof bytes, 0), 0);
    ::close(client);
    ::close(later);

    // Switched off in the running core: closed here at once, and no longer held.
    listeners->report("/home", {});
    EXPECT_TRUE(listeners->held().empty());
    EXPECT_EQ(connectTo(port), -1);
    EXPECT_EQ(activities, 0);
    EXPECT_EQ(waiting, 1);
}

TEST_F(LocalServiceListenersTest, AFailedStartWatchesAgainOnlyAfterTheDelay)
{
    const auto port = quorvel::broker::testing::freeLoopbackPort();
    listeners->report("/home", {{"mcpHttp", "127.0.0.1", port}});
    listeners->coreEnded("/home", LocalServiceListeners::Watch::later);
    const int client = connectTo(port);
    ASSERT_GE(client, 0);
    ASSERT_EQ(::send(client, "POST", 4, 0), 4);
    ASSERT_TRUE(eventually([&] { return waiting == 1; }));
    // Not started again: asked once more after the delay, and not in a loop meanwhile.
    listeners->retryLater();
    ASSERT_TRUE(eventually([&] { return waiting == 2; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(waiting, 2);
    ::close(client);
}

// Connections that say nothing ask for no core: they are held, at most four at a time here (a
// newcomer takes the place of the oldest), each for a moment; one that closes is let go; the
// first that speaks asks for the core, and a start that fails keeps every one for the next.
TEST_F(LocalServiceListenersTest, OnlyAConnectionThatSpeaksAsksForTheCore)
{
    const auto port = quorvel::broker::testing::freeLoopbackPort();
    listeners->report("/home", {{"mcpHttp", "127.0.0.1", port}});
    listeners->coreEnded("/home", LocalServiceListeners::Watch::now);

    std::vector<int> silent;
    for (int index = 0; index < 10; ++index) {
        silent.push_back(connectTo(port));
        ASSERT_GE(silent.back(), 0);
    }
    ASSERT_TRUE(eventually([&] { return listeners->heldConnections() == 4; }));
    // The oldest were let go for the newest.
    char byte = 0;
    EXPECT_EQ(::recv(silent.front(), &byte, 1, 0), 0);
    ::close(silent.back());
    silent.pop_back();
    ASSERT_TRUE(eventually([&] { return listeners->heldConnections() == 3; }))
        << "one that closed is let go";
    // Past their moment of silence, the rest go too.
    ASSERT_TRUE(eventually([&] { return listeners->heldConnections() == 0; }));
    EXPECT_EQ(::recv(silent[8], &byte, 1, 0), 0);
    EXPECT_EQ(waiting, 0) << "no connection that said nothing asks for a core";

    const int quiet = connectTo(port);
    const int speaker = connectTo(port);
    ASSERT_TRUE(eventually([&] { return listeners->heldConnections() == 2; }));
    ASSERT_EQ(::send(speaker, "G", 1, 0), 1);
    ASSERT_TRUE(eventually([&] { return waiting == 1; }));
    auto lent = listeners->lend("/home");
    EXPECT_EQ(lent.connections.size(), 2U) << "the quiet one goes to the core as well";
    // The core did not start: both stay here, and the one that spoke asks again after the delay.
    listeners->coreEnded("/home", LocalServiceListeners::Watch::later);
    EXPECT_EQ(listeners->heldConnections(), 2U);
    ASSERT_TRUE(eventually([&] { return waiting == 2; }));
    lent = listeners->lend("/home");
    EXPECT_EQ(lent.connections.size(), 2U);
    listeners->handedOver("/home");
    EXPECT_EQ(listeners->heldConnections(), 0U);
    for (const int fd : silent) {
        ::close(fd);
    }
    ::close(quiet);
    ::close(speaker);
}

// A service held at both loopback addresses is one socket each: a connection held silent at
// one and one that speaks at the other go to the core together, with both sockets, each named
// with the service.
TEST_F(LocalServiceListenersTest, EachSocketOfAServiceHandsOverItsOwnConnections)
{
    const auto port = quorvel::broker::testing::freeLoopbackPort();
    listeners->report("/home", {{"mcpHttp", "127.0.0.1", port}, {"mcpHttp", "::1", port}});
    listeners->coreEnded("/home", LocalServiceListeners::Watch::now);
    ASSERT_EQ(listeners->held().at("/home").size(), 2U);

    const int quiet = connectTo(port);
    ASSERT_GE(quiet, 0);
    ASSERT_TRUE(eventually([&] { return listeners->heldConnections() == 1; }));
    EXPECT_EQ(waiting, 0);
    const int speaker = connectTo(port, true);
    ASSERT_GE(speaker, 0) << "held at ::1 as well";
    ASSERT_EQ(::send(speaker, "G", 1, 0), 1);
    ASSERT_TRUE(eventually([&] { return waiting == 1; }));

    const auto lent = listeners->lend("/home");
    ASSERT_EQ(lent.listeners.size(), 2U);
    ASSERT_EQ(lent.connections.size(), 2U);
    std::vector<int> listenerFamilies;
    for (const auto& listener : lent.listeners) {
        EXPECT_EQ(listener.service, "mcpHttp");
        listenerFamilies.push_back(familyOf(listener.fd));
    }
    std::vector<int> connectionFamilies;
    for (const auto& connection : lent.connections) {
        EXPECT_EQ(connection.service, "mcpHttp");
        connectionFamilies.push_back(familyOf(connection.fd));
    }
    std::sort(listenerFamilies.begin(), listenerFamilies.end());
    std::sort(connectionFamilies.begin(), connectionFamilies.end());
    EXPECT_EQ(listenerFamilies, (std::vector<int>{AF_INET, AF_INET6}));
    EXPECT_EQ(connectionFamilies, (std::vector<int>{AF_INET, AF_INET6}));
    listeners->handedOver("/home");
    EXPECT_EQ(listeners->heldConnections(), 0U);
    ::close(quiet);
    ::close(speaker);
}

// Clients that came while a core ended, each with its request sent, wait in the socket's queue
// and are taken in at once, many more than the bound on silent ones: a client whose bytes are
// there is never taken for a silent one and cut, but kept for the next core.
TEST_F(LocalServiceListenersTest, AClientThatSpokeIsNeverCutForSilence)
{
    const auto port = quorvel::broker::testing::freeLoopbackPort();
    listeners->report("/home", {{"mcpHttp", "127.0.0.1", port}});
    listeners->coreEnded("/home", LocalServiceListeners::Watch::now);
    // A core runs on the socket and stops taking clients as it ends.
    ASSERT_EQ(listeners->lend("/home").listeners.size(), 1U);
    listeners->handedOver("/home");

    constexpr int crowd = 10;
    std::vector<int> clients;
    for (int index = 0; index < crowd; ++index) {
        clients.push_back(connectTo(port));
        ASSERT_GE(clients.back(), 0);
        ASSERT_EQ(::send(clients.back(), "POST", 4, 0), 4);
    }
    listeners->coreEnded("/home", LocalServiceListeners::Watch::now);
    ASSERT_TRUE(eventually([&] { return waiting == 1; }));

    auto lent = listeners->lend("/home");
    ASSERT_EQ(lent.listeners.size(), 1U);
    std::size_t handedOn = lent.connections.size();
    for (const auto& connection : lent.connections) {
        char bytes[8] = {};
        EXPECT_EQ(::recv(connection.fd, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT), 4);
    }
    // Whoever was not taken in yet waits in the queue for that core.
    for (int accepted = -1;
         (accepted = ::accept4(lent.listeners[0].fd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
        ++handedOn;
        ::close(accepted);
    }
    EXPECT_EQ(handedOn, std::size_t(crowd));
    listeners->handedOver("/home");
    for (const int fd : clients) {
        ::close(fd);
    }
}
