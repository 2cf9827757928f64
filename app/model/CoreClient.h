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
#include <utility>

#include <QCoro/QCoroTask>

#include "core_client/CoreError.h"
#include "core_client/CoreEvent.h"
#include "core_client/CoreMethod.h"
#include "core_client/JSONValue.h"

namespace quorvel::core_client {
class QuorvelCoreClient;
} // namespace quorvel::core_client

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

template <typename T> class ResultCall : public CoreCall
{
public:
    using CoreCall::CoreCall;

    // The stored result; a call that was never answered reads as a closed connection.
    virtual core_client::CoreResult<T> take() = 0;
};

// A call with a typed result. Defined, with the core client's typed calls and the decoders they
// need, only in CoreCalls.cpp, for the result types listed there: a screen that asks for a new
// result type adds it to that list instead of compiling the client into its own object file.
template <typename T>
std::shared_ptr<ResultCall<T>> makeCoreCall(core_client::CoreMethod method,
                                            core_client::JSONValue params);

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
        auto request = makeCoreCall<T>(method, std::move(params));
        co_await send(request);
        co_return request->take();
    }

protected:
    // Ends, on the main thread, once the call holds its result.
    virtual QCoro::Task<void> send(std::shared_ptr<CoreCall> call) = 0;
};

} // namespace quorvel::app
