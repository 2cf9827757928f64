/*
 * Suspends every start and call in a Parked awaiter whose closure either answers at once, when the
 * responder gives a reply, or stores the request with its resumption in a deque. answerHeld and
 * answerHeldStart take such an entry out later. Either way the answer is written first and the
 * resumption is posted after it, so the coroutine finds its result in place when it wakes.
 */
#include "app/model/tests/support/ScriptedCoreClient.h"

#include <coroutine>

namespace quorvel::app::testing {

using core_client::CoreResult;

namespace {

// Suspends until `park` hands the resumption to someone (now or later).
class Parked final
{
public:
    explicit Parked(std::function<void(std::function<void()> resume)> park)
        : m_park(std::move(park))
    {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        // The handle must be resumed exactly once, so whoever receives this closure either posts
        // it or keeps it until the answer comes.
        m_park([handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}

private:
    std::function<void(std::function<void()> resume)> m_park;
};

} // namespace

void ScriptedCoreClient::post(std::function<void()> function)
{
    // Being the context object, this client decides the thread, and Qt drops the queued function
    // if the client is destroyed first.
    QMetaObject::invokeMethod(this, std::move(function), Qt::QueuedConnection);
}

QCoro::Task<CoreResult<void>> ScriptedCoreClient::start()
{
    ++m_startCount;
    if (journal) {
        journal("start");
    }
    auto outcome = std::make_shared<std::optional<CoreResult<void>>>();
    Parked parked([this, outcome](std::function<void()> resume) {
        std::optional<CoreResult<void>> answer =
            startResponder ? startResponder() : std::optional<CoreResult<void>>(CoreResult<void>());
        if (answer) {
            outcome->emplace(*answer);
            post(std::move(resume));
        } else {
            m_heldStarts.push_back({outcome, std::move(resume)});
        }
    });
    co_await parked;
    co_return outcome->value_or(core_client::CoreError::brokerClosed());
}

void ScriptedCoreClient::answerHeldStart(CoreResult<void> result)
{
    // At least one start must be held; the oldest is answered first.
    auto held = std::move(m_heldStarts.front());
    m_heldStarts.pop_front();
    held.outcome->emplace(std::move(result));
    post(std::move(held.resume));
}

QCoro::Task<void> ScriptedCoreClient::send(std::shared_ptr<CoreCall> call)
{
    Call recorded{call->method(), call->params()};
    m_calls.push_back(recorded);
    if (journal) {
        journal(std::string(core_client::wireName(call->method())));
    }
    // Named rather than temporary: GCC 12 destroys closures made inside a co_await twice.
    Parked parked([this, call, recorded](std::function<void()> resume) {
        std::optional<Reply> answer = responder ? responder(recorded) : std::nullopt;
        if (answer) {
            call->answer(std::move(*answer));
            post(std::move(resume));
        } else {
            m_held.push_back({recorded, call, std::move(resume)});
        }
    });
    co_await parked;
}

void ScriptedCoreClient::answerHeld(std::size_t index, Reply reply)
{
    // at() throws on an index out of range. Later entries move down by one after the erase: with
    // three held, answering 0 turns the old 1 into 0.
    auto held = std::move(m_held.at(index));
    m_held.erase(m_held.begin() + static_cast<std::ptrdiff_t>(index));
    held.request->answer(std::move(reply));
    post(std::move(held.resume));
}

std::vector<core_client::CoreMethod> ScriptedCoreClient::methods() const
{
    std::vector<core_client::CoreMethod> methods;
    for (const auto& call : m_calls) {
        methods.push_back(call.method);
    }
    return methods;
}

void ScriptedCoreClient::pushEvent(core_client::CoreEvent event)
{
    // The handler is looked up on delivery, so one set after pushEvent still gets the event.
    post([this, event = std::move(event)] {
        if (m_eventHandler) {
            m_eventHandler(event);
        }
    });
}

} // namespace quorvel::app::testing

#include "moc_ScriptedCoreClient.cpp"
