/*
 * Checks what a caller on the main thread gets from QuorvelCoreClientAdapter: exact results,
 * errors, ordered events, and nothing once the adapter is gone. init() builds a new adapter and
 * transport for each test function and data row; that transport answers the handshake, the
 * capability request and the state request by itself and leaves other requests waiting. Most
 * coroutines are started through spawnAdapted, whose shared outcome the test polls with
 * QTRY_VERIFY, because results need a running event loop to reach the main thread.
 */
#include "app/model/QuorvelCoreClientAdapter.h"
#include "core_client/records/CoreState.h"

#include "app/model/tests/support/StateFixture.h"
#include "app/tests/support/QtTestSuites.h"
#include "core_client/tests/support/ScriptedCoreTransport.h"
#include "foundation/Json.h"

#include <QCoreApplication>
#include <QTest>
#include <QThread>

#include <boost/json/object.hpp>

#include <functional>
#include <thread>
#include <vector>

using namespace quorvel::app;
using quorvel::app::testing::StateFixture;
using quorvel::core_client::allCoreMethods;
using quorvel::core_client::CoreError;
using quorvel::core_client::CoreEvent;
using quorvel::core_client::CoreMethod;
using quorvel::core_client::CoreResult;
using quorvel::core_client::CoreState;
using quorvel::core_client::JSONValue;
using quorvel::core_client::testing::ScriptedCoreTransport;

namespace {

boost::json::object parsed(const std::string& bytes)
{
    auto value = quorvel::foundation::parseJson(bytes);
    return value && value->is_object() ? value->as_object() : boost::json::object();
}

// The client pairs a reply with its request by id, so the id is taken from the request text. The
// result is spliced in as text, which keeps the digits of a large integer as they are.
std::string response(const std::string& request, const std::string& result)
{
    const auto id = std::string(parsed(request)["id"].as_string());
    return R"({"protocol":2,"type":"response","id":")" + id + R"(","ok":true,"result":)" + result +
           "}";
}

// Lists the wire name of every method in allCoreMethods(), so the check that start() makes finds
// nothing missing.
std::string capabilities()
{
    std::string names;
    for (auto method : allCoreMethods()) {
        names += (names.empty() ? "\"" : ",\"") + std::string(wireName(method)) + "\"";
    }
    return R"({"protocol":2,"methods":[)" + names + "]}";
}

// Runs the task without waiting for it; the optional fills when the task ends and stays empty
// while it is suspended. The inner lambda captures nothing and takes its values as parameters,
// since those are moved into the coroutine frame, while captures would die with the temporary
// lambda object.
template <typename T> std::shared_ptr<std::optional<T>> spawnAdapted(QCoro::Task<T> task)
{
    auto outcome = std::make_shared<std::optional<T>>();
    [](QCoro::Task<T> running, std::shared_ptr<std::optional<T>> into) -> QCoro::Task<void> {
        into->emplace(co_await running);
    }(std::move(task), outcome);
    return outcome;
}

// A start that the adapter's end leaves waiting is never resumed, so its coroutine stays suspended
// for good. Kept where the leak checker sees it: it was left behind on purpose.
void keepForGood(QCoro::Task<CoreResult<void>> task)
{
    static auto* const kept = new std::vector<QCoro::Task<CoreResult<void>>>();
    kept->push_back(std::move(task));
}

} // namespace

// The adapter over the real client and a scripted transport: results and events cross from the
// client's threads to the main thread.
class CoreClientAdapterTest final : public QObject
{
    Q_OBJECT

private:
    std::shared_ptr<ScriptedCoreTransport> m_transport;
    std::unique_ptr<QuorvelCoreClientAdapter> m_adapter;
    std::string m_stateJson;

private slots:
    void init()
    {
        StateFixture fixture;
        fixture.marker = "from-core";
        // 2^53 + 1 is the smallest positive integer that a double can't hold; it would round to
        // 9007199254740992. The text search below looks for that rounded value and puts the exact
        // digits back, and leaves the text alone if they came through unchanged.
        fixture.pendingApprovals = 9007199254740993;
        auto state = fixture.json().toJson();
        m_stateJson = *quorvel::foundation::writeJson(*state);
        // 2^53 + 1 cannot pass through a double: the result must be decoded from the reply.
        const auto exact = std::string("9007199254740993");
        const auto at = m_stateJson.find("9007199254740992");
        if (at != std::string::npos) {
            m_stateJson.replace(at, exact.size(), exact);
        }
        m_transport = std::make_shared<ScriptedCoreTransport>();
        m_transport->autoAuthenticate = CoreResult<void>();
        m_transport->autoReply =
            [this](const std::string& request) -> std::optional<CoreResult<std::string>> {
            const auto method = std::string(parsed(request)["method"].as_string());
            if (method == "core.capabilities") {
                return response(request, capabilities());
            }
            if (method == "core.state.get") {
                return response(request, m_stateJson);
            }
            // An empty optional leaves the request waiting in the transport, where a test can take
            // it with nextRequest() and answer it by hand.
            return std::nullopt;
        };
        m_adapter = std::make_unique<QuorvelCoreClientAdapter>(QuorvelCoreClientAdapter::Options{
            m_transport, std::string("/home/u/.quorvel-development"), std::string("1.2.3")});
    }

    // The adapter goes first, so it closes while the test still holds the transport.
    void cleanup()
    {
        m_adapter.reset();
        m_transport.reset();
    }

    void callsEndOnTheMainThreadWithExactResults()
    {
        auto started = spawnAdapted(m_adapter->start());
        QTRY_VERIFY(started->has_value());
        QVERIFY((*started)->hasValue());
        QCOMPARE(m_transport->handshakes.size(), std::size_t(1));
        QVERIFY(m_transport->handshakes[0].find("/home/u/.quorvel-development") !=
                std::string::npos);

        const QThread* resumedOn = nullptr;
        auto state = std::make_shared<std::optional<CoreResult<CoreState>>>();
        // Written out instead of using spawnAdapted because the thread has to be read right after
        // co_await, inside the coroutine; by the time the test sees the result, that moment has
        // passed.
        [](CoreClient& client, const QThread** thread,
           std::shared_ptr<std::optional<CoreResult<CoreState>>> into) -> QCoro::Task<void> {
            JSONValue noParameters(JSONValue::Object{});
            auto result =
                co_await client.call<CoreState>(CoreMethod::coreStateGet, std::move(noParameters));
            *thread = QThread::currentThread();
            into->emplace(std::move(result));
        }(*m_adapter, &resumedOn, state);
        QTRY_VERIFY(state->has_value());
        QCOMPARE(resumedOn, QCoreApplication::instance()->thread());
        QVERIFY2((*state)->hasValue(),
                 (*state)->hasValue() ? "" : (*state)->error().message.c_str());
        QCOMPARE((**state)->status.configPath, std::string("from-core"));
        QCOMPARE((**state)->operationalCounts.pendingApprovals, qint64(9007199254740993));
    }

    void failuresArriveAsCoreErrors()
    {
        auto call =
            spawnAdapted(m_adapter->call<JSONValue>(CoreMethod::rootRemove, JSONValue::Object{}));
        // The request may not have reached the transport when call() returns, so the test waits
        // until it shows up before answering. No start() came before: a call gets through without
        // one.
        QTRY_COMPARE(m_transport->waitingCount(), std::size_t(1));
        m_transport->nextRequest().completion(CoreError::brokerInterrupted());
        QTRY_VERIFY(call->has_value());
        QVERIFY(!(*call)->hasValue());
        QCOMPARE((*call)->error().code, CoreError::brokerInterrupted().code);
    }

    void eventsArriveOnTheMainThreadInOrder()
    {
        std::vector<CoreEvent> events;
        std::vector<const QThread*> threads;
        // Set before start(), so that no event can come in ahead of the handler.
        m_adapter->setEventHandler([&](CoreEvent event) {
            events.push_back(std::move(event));
            threads.push_back(QThread::currentThread());
        });
        auto started = spawnAdapted(m_adapter->start());
        QTRY_VERIFY(started->has_value());
        m_transport->pushEvent(
            R"({"protocol":2,"type":"event","event":"core.ready","payload":{"pid":7}})");
        m_transport->loseConnection(CoreError::brokerInterrupted());
        QTRY_COMPARE(events.size(), std::size_t(2));
        QVERIFY(std::holds_alternative<CoreEvent::Ready>(events[0].value));
        QVERIFY(std::holds_alternative<CoreEvent::Terminated>(events[1].value));
        for (const auto* thread : threads) {
            QCOMPARE(thread, QCoreApplication::instance()->thread());
        }
    }

    void whatArrivesAfterTheAdapterIsGoneIsDropped_data()
    {
        QTest::addColumn<QString>("arrival");
        QTest::addColumn<bool>("startLeftWaiting");
        QTest::newRow("the capability check's reply, the start given up")
            << "capabilities" << false;
        QTest::newRow("the capability check's reply, the start left waiting")
            << "capabilities" << true;
        QTest::newRow("the handshake's answer, the start left waiting") << "handshake" << true;
        QTest::newRow("an event, the start left waiting") << "event" << true;
        QTest::newRow("the loss of the connection, the start left waiting") << "loss" << true;
    }

    // The broker connection's threads may hand the client something after the adapter and its
    // I/O context are gone: what such a thread has already taken out of its table is beyond the
    // reach of the adapter's closing, and may hold the client's last reference. The client drops
    // it unrun, and once that thread lets go, nothing is left holding the client. A start left
    // waiting is never resumed: its coroutine stays, and must not keep the client either.
    void whatArrivesAfterTheAdapterIsGoneIsDropped()
    {
        QFETCH(QString, arrival);
        QFETCH(bool, startLeftWaiting);
        // Releases the pair from init(): this test needs a transport of its own without autoReply,
        // so that the capability request stays open, and one whose reference count it can read at
        // the end.
        m_adapter.reset();
        m_transport.reset();
        auto transport = std::make_shared<ScriptedCoreTransport>();
        if (arrival != "handshake") {
            transport->autoAuthenticate = CoreResult<void>();
        }
        auto adapter = std::make_unique<QuorvelCoreClientAdapter>(QuorvelCoreClientAdapter::Options{
            transport, std::string("/home/u/.quorvel-development"), std::string("1.2.3")});
        std::shared_ptr<std::optional<CoreResult<void>>> started;
        if (startLeftWaiting) {
            keepForGood(adapter->start());
        } else {
            started = spawnAdapted(adapter->start());
        }

        // In the handshake and capability rows, deliver ends up as the test's one holder of the
        // completion, since answer and sent go out of scope with their blocks. If that completion
        // has the client's last reference, the client is destroyed where deliver is cleared.
        std::function<void()> deliver;
        if (arrival == "handshake") {
            auto answer = transport->nextAuthentication();
            QVERIFY(answer);
            deliver = [answer] { answer(CoreResult<void>()); };
        } else {
            auto sent = transport->nextRequest();
            QVERIFY(sent.completion);
            if (arrival == "capabilities") {
                deliver = [sent] { sent.completion(response(sent.bytes, capabilities())); };
            } else if (arrival == "event") {
                deliver = [transport] {
                    transport->pushEvent(
                        R"({"protocol":2,"type":"event","event":"core.ready","payload":{"pid":7}})");
                };
            } else {
                deliver = [transport] {
                    transport->loseConnection(CoreError::brokerInterrupted());
                };
            }
        }
        if (!startLeftWaiting) {
            // The start ends, and its coroutine with it, while the reply is still on its way.
            transport->loseConnection(CoreError::brokerInterrupted());
            QTRY_VERIFY(started->has_value());
            QVERIFY(!(*started)->hasValue());
        }
        const auto requestsBefore = transport->requests.size();

        adapter.reset();
        // This thread plays the part of a broker connection's thread. Clearing deliver on it drops
        // the captures, which in the event and loss rows include the transport, before join()
        // returns and the count is read.
        std::thread([deliver = std::move(deliver)]() mutable {
            deliver();
            deliver = nullptr;
        }).join();

        // A handshake answer would normally lead to the capability request, so an unchanged count
        // shows that the client did nothing with the late one.
        QCOMPARE(transport->requests.size(), requestsBefore);
        // The client holds the transport, so a count of 1, the test's own pointer, shows that the
        // client is gone as well, also where a start was left waiting.
        QCOMPARE(transport.use_count(), 1L);
    }
};

QUORVEL_QTEST_GUILESS_SUITE(CoreClientAdapterTest)
#include "test_core_client_adapter.moc"
