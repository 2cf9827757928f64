#pragma once

// Waiting for a worker thread's result for a bounded time: a file on a hung mount can block its
// read for ever, and the sheet or button waiting for it must not stay stuck. The result, or nothing
// once the limit has passed on the clock; a result that comes later is dropped. The worker itself
// cannot be stopped and finishes (or not) on its own. Include this in .cpp files only: it brings in
// QCoro.
//
// Threads: main thread only; the clock must outlive the wait (see Clock.h).

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QFuture>

#include "app/platform/CancellationToken.h"
#include "app/platform/Clock.h"

namespace quorvel::app::ui {

// Without a clock, it waits for the result however long it takes.
template <typename T>
QCoro::Task<std::optional<T>> resultWithin(QFuture<T> future,
                                           std::shared_ptr<platform::Clock> clock,
                                           std::chrono::milliseconds limit)
{
    if (!clock) {
        co_return co_await future;
    }
    struct Race
    {
        std::optional<T> result;
        platform::CancellationSource finished;
    };
    auto race = std::make_shared<Race>();
    [](QFuture<T> running, std::shared_ptr<Race> into) -> QCoro::Task<void> {
        T value = co_await running;
        into->result.emplace(std::move(value));
        into->finished.cancel();
    }(std::move(future), race);
    if (!race->result) {
        co_await clock->sleep(limit, race->finished.token());
    }
    co_return std::move(race->result);
}

} // namespace quorvel::app::ui
