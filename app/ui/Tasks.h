#pragma once

// Starting a model operation from a view: the operation runs as a task nobody awaits, every
// exception it throws is caught (a top-level task lets nothing escape), and its continuation runs
// only while the context object still lives, so a page or sheet closed during the operation is
// never written to. Include this in .cpp files only: it brings in QCoro.
//
// runningTaskCount() counts the tasks started here that have not ended, for test harnesses that
// settle until the screens are quiet.
//
// Threads: main thread only; continuations run there.

#include <functional>
#include <type_traits>
#include <utility>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

namespace quorvel::app::ui {

int runningTaskCount();

namespace detail {

// Counts one running task for its lifetime.
class TaskCount final
{
public:
    TaskCount();
    ~TaskCount();
    TaskCount(const TaskCount&) = delete;
    TaskCount& operator=(const TaskCount&) = delete;
};

template <typename T, typename Continuation>
QCoro::Task<void> runTask(QPointer<QObject> context, bool hasContext, QCoro::Task<T> task,
                          Continuation continuation)
{
    const TaskCount counted;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            if (!hasContext || context) {
                continuation();
            }
        } else {
            T value = co_await std::move(task);
            if (!hasContext || context) {
                continuation(std::move(value));
            }
        }
    } catch (...) {
        // A top-level task: nothing may escape it.
    }
}

} // namespace detail

// Starts the task and forgets it; `continuation` (called with the result, or with nothing for a
// void task) runs afterwards only while `context` lives.
template <typename T, typename Continuation>
void startTask(QObject* context, QCoro::Task<T> task, Continuation continuation)
{
    detail::runTask<T>(QPointer<QObject>(context), true, std::move(task), std::move(continuation));
}

// Starts the task and forgets it; nothing runs afterwards.
template <typename T> void startTask(QCoro::Task<T> task)
{
    if constexpr (std::is_void_v<T>) {
        detail::runTask<T>(QPointer<QObject>(), false, std::move(task), [] {});
    } else {
        detail::runTask<T>(QPointer<QObject>(), false, std::move(task), [](T) {});
    }
}

} // namespace quorvel::app::ui
