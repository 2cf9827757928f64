#pragma once

// Lets an app model that talks to a real core finish its reads before it is destroyed.
//
// The core announces every change of its state, and each announcement starts a background read.
// A read still waiting for its answer when the model goes is never resumed (the client drops
// what arrives after it), so its coroutine would be left behind for the leak checker to find.
//
// Threads: main thread only.

#include <QTest>

#include "app/model/AppModel.h"

namespace quorvel::app::testing {

// Processes events until no read of the model waits for the core (10 s at most). Nothing new
// starts before the caller returns to the event loop, so a model destroyed right after is idle.
inline bool settle(AppModel& model)
{
    return QTest::qWaitFor([&model] { return !model.isBusy() && !model.isReadingWithoutLock(); },
                           10000);
}

// Settles `model` when the scope it is declared in ends: declare it right after the model, so
// that it runs before the model is destroyed.
class SettleOnExit final
{
public:
    explicit SettleOnExit(AppModel& model) : m_model(model) {}
    ~SettleOnExit() { settle(m_model); }
    SettleOnExit(const SettleOnExit&) = delete;
    SettleOnExit& operator=(const SettleOnExit&) = delete;

private:
    AppModel& m_model;
};

} // namespace quorvel::app::testing
