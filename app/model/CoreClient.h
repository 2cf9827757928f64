#pragma once

// The model's seam to the core: the client it starts, calls and hears events from. The real
// implementation (QuorvelCoreClientAdapter) adapts QuorvelCoreClient, whose work runs on its own
// threads, so that results and events arrive on the Qt main thread; tests use a scripted client
// (tests/support/ScriptedCoreClient.h).
//
// Threads: main thread only. Every task ends on the main thread, resumed from the event loop and
// never inside the call that started it. The event handler runs on the main thread, one event at
// a time, in the order the core sent them.

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <QCoro/QCoroTask>

#include "core_client/CoreError.h"
#include "core_client/CoreEvent.h"
#include "core_client/CoreMethod.h"
#include "core_client/CoreResults.h"
#include "core_client/JSONValue.h"
#include "core_client/QuorvelCoreClient.h"

namespace quorvel::app {

// One request with its typed result. The real client sends it through QuorvelCoreClient, which
// decodes the result on its own threads (straight from the parsed reply, so 64-bit integers stay
// exact); a scripted client answers with a JSON value, decoded by the same rules.
class CoreCall
{
public:
    CoreCall(core_client::CoreMethod method, core_client::JSONValue params)
        : m_method(method), m_params(std::move(params))
    {}
    virtual ~CoreCall() = default;
    CoreCall(const CoreCall&) = delete;
    CoreCall& operator=(const CoreCall&) = delete;

    core_client::CoreMethod method() const { return m_method; }
    const core_client::JSONValue& params() const { return m_params; }

    // Sends the call; `done` runs once the result is stored, on any thread.
    virtual void sendThrough(core_client::QuorvelCoreClient& client,
                             std::function<void()> done) = 0;
    // Stores a reply given as JSON, or an error.
    virtual void answer(core_client::CoreResult<core_client::JSONValue> reply) = 0;

private:
    const core_client::CoreMethod m_method;
    const core_client::JSONValue m_params;
};

template <typename T> class TypedCoreCall final : public CoreCall
{
public:
    using CoreCall::CoreCall;

    void sendThrough(core_client::QuorvelCoreClient& client, std::function<void()> done) override
    {
        client.call<T>(method(), params(),
                       [this, done = std::move(done)](core_client::CoreResult<T> result) {
                           m_result.emplace(std::move(result));
                           done();
                       });
    }

    void answer(core_client::CoreResult<core_client::JSONValue> reply) override
    {
        if (!reply) {
            m_result.emplace(reply.error());
        } else if constexpr (std::is_same_v<T, core_client::JSONValue>) {
            m_result.emplace(std::move(*reply));
        } else {
            m_result.emplace(core_client::decodeResult<T>(*reply));
        }
    }

    // The stored result; a call that was never answered reads as a closed connection.
    core_client::CoreResult<T> take()
    {
        if (!m_result) {
            return core_client::CoreError::brokerClosed();
        }
        return std::move(*m_result);
    }

private:
    std::optional<core_client::CoreResult<T>> m_result;
};

class CoreClient
{
public:
    using EventHandler = std::function<void(core_client::CoreEvent event)>;

    virtual ~CoreClient() = default;

    // Replaces the handler. Install it before the first start: events are not kept.
    virtual void setEventHandler(EventHandler handler) = 0;

    // Sets up the connection unless it is up (connect, handshake, capabilities check);
    // concurrent starts share one attempt.
    virtual QCoro::Task<core_client::CoreResult<void>> start() = 0;

    // Starts the connection when needed, sends one request and gives its decoded result.
    template <typename T>
    QCoro::Task<core_client::CoreResult<T>> call(core_client::CoreMethod method,
                                                 core_client::JSONValue params)
    {
        auto request = std::make_shared<TypedCoreCall<T>>(method, std::move(params));
        co_await send(request);
        co_return request->take();
    }

protected:
    // Ends, on the main thread, once the call holds its result.
    virtual QCoro::Task<void> send(std::shared_ptr<CoreCall> call) = 0;
};

} // namespace quorvel::app
