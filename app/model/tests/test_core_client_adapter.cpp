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

std::string response(const std::string& request, const std::string& result)
{
    const auto id = std::string(parsed(request)["id"].as_string());
    return R"({"protocol":2,"type":"response","id":")" + id + R"(","ok":true,"result":)" + result +
           "}";
}

std::string capabilities()
{
    std::string names;
    for (auto method : allCoreMethods()) {
        names += (names.empty() ? "\"" : ",\"") + std::string(wireName(method)) + "\"";
    }
    return R"({"protocol":2,"methods":[)" + names + "]}";
}

template <typename T> std::shared_ptr<std::optional<T>> spawnAdapted(QCoro::Task<T> task)
{
    auto outcome = std::make_shared<std::optional<T>>();
    [](QCoro::Task<T> running, std::shared_ptr<std::optional<T>> into) -> QCoro::Task<void> {
        into->emplace(co_await running);
    }(std::move(task), outcome);
    return outcome;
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
            return std::nullopt;
        };
        m_adapter = std::make_unique<QuorvelCoreClientAdapter>(QuorvelCoreClientAdapter::Options{
            m_transport, std::string("/home/u/.quorvel-development"), std::string("1.2.3")});
    }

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
};

QUORVEL_QTEST_GUILESS_SUITE(CoreClientAdapterTest)
#include "test_core_client_adapter.moc"
