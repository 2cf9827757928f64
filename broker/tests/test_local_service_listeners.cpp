#include "broker/LocalServiceListeners.h"
#include "broker/tests/support/FreePort.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace quorvel::broker;
using namespace std::chrono_literals;

namespace {

// Connects to 127.0.0.1:port; the connected descriptor, or -1 when refused.
int connectTo(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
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
             .retryDelay = 50ms});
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
    EXPECT_TRUE(listeners->lend("/home").empty());
    EXPECT_EQ(connectTo(port), -1);

    listeners->coreEnded("/home", LocalServiceListeners::Watch::now);
    const int client = connectTo(port);
    ASSERT_GE(client, 0) << "held once the core ended";
    ASSERT_TRUE(eventually([&] { return waiting == 1; }));
    EXPECT_EQ(waitingHome, "/home");

    const auto lent = listeners->lend("/home");
    ASSERT_EQ(lent.size(), 1U);
    EXPECT_EQ(lent[0].service, "mcpHttp");
    // The client waits in the queue of the socket lent: the next core accepts it.
    EXPECT_GE(::accept(lent[0].fd, nullptr, nullptr), 0);
    ::close(client);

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
    ASSERT_TRUE(eventually([&] { return waiting == 1; }));
    // Not started again: asked once more after the delay, and not in a loop meanwhile.
    listeners->retryLater();
    ASSERT_TRUE(eventually([&] { return waiting == 2; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(waiting, 2);
    ::close(client);
}
