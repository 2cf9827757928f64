#pragma once

// A CoreClient for tests that records every start and every call (method and parameters) and lets
// the test decide each answer: by a responder consulted as the call is sent, or later, for calls
// the responder held. Answers reach the model the way the real client's do: on the main thread,
// from the event loop, never inside the call that sent them. Events are delivered the same way.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include "app/model/CoreClient.h"

namespace quorvel::app::testing {

class ScriptedCoreClient final : public QObject, public CoreClient
{
    Q_OBJECT

public:
    using Reply = core_client::CoreResult<core_client::JSONValue>;

    struct Call
    {
        core_client::CoreMethod method;
        core_client::JSONValue params;
    };

    // Answers a call at once, or holds it (nothing). Without a responder every call is held.
    std::function<std::optional<Reply>(const Call& call)> responder;
    // Answers a start at once, or holds it (nothing). Without one every start succeeds.
    std::function<std::optional<core_client::CoreResult<void>>()> startResponder;
    // Called for every start and call as it is made (for checking the order of events).
    std::function<void(const std::string& what)> journal;

    void setEventHandler(EventHandler handler) override { m_eventHandler = std::move(handler); }
    QCoro::Task<core_client::CoreResult<void>> start() override;

    // Every call sent, in order.
    const std::vector<Call>& calls() const { return m_calls; }
    std::vector<core_client::CoreMethod> methods() const;
    int startCount() const { return m_startCount; }

    std::size_t heldCount() const { return m_held.size(); }
    const Call& held(std::size_t index) const { return m_held.at(index).call; }
    // Answers the held call at the index (0 is the oldest).
    void answerHeld(std::size_t index, Reply reply);
    std::size_t heldStartCount() const { return m_heldStarts.size(); }
    void answerHeldStart(core_client::CoreResult<void> result);

    // Delivers the event to the handler from the event loop.
    void pushEvent(core_client::CoreEvent event);

protected:
    QCoro::Task<void> send(std::shared_ptr<CoreCall> call) override;

private:
    struct Held
    {
        Call call;
        std::shared_ptr<CoreCall> request;
        std::function<void()> resume;
    };
    struct HeldStart
    {
        std::shared_ptr<std::optional<core_client::CoreResult<void>>> outcome;
        std::function<void()> resume;
    };

    void post(std::function<void()> function);

    EventHandler m_eventHandler;
    std::vector<Call> m_calls;
    int m_startCount = 0;
    std::deque<Held> m_held;
    std::deque<HeldStart> m_heldStarts;
};

} // namespace quorvel::app::testing
