// Waiting for a worker's result for a bounded time, in virtual time: the result when it comes in
// time, nothing once the limit has passed, and a late result dropped.

#include "app/ui/BoundedWait.h"

#include "app/platform/tests/support/VirtualClock.h"
#include "app/tests/support/QtTestSuites.h"

#include <QPromise>
#include <QTest>

#include <chrono>
#include <memory>
#include <optional>

using namespace quorvel::app;
using std::chrono::milliseconds;

namespace {

// Runs the wait as a detached task and keeps where it ended.
struct BoundedWaitRun
{
    std::shared_ptr<std::optional<std::optional<int>>> outcome =
        std::make_shared<std::optional<std::optional<int>>>();

    BoundedWaitRun(QFuture<int> future, std::shared_ptr<platform::Clock> clock)
    {
        [](QFuture<int> running, std::shared_ptr<platform::Clock> timer,
           std::shared_ptr<std::optional<std::optional<int>>> into) -> QCoro::Task<void> {
            into->emplace(co_await ui::resultWithin(std::move(running), std::move(timer),
                                                    milliseconds(1000)));
        }(std::move(future), std::move(clock), outcome);
    }
};

} // namespace

class BoundedWaitTest final : public QObject
{
    Q_OBJECT

private slots:
    void aResultInTimeIsGiven()
    {
        auto clock = std::make_shared<platform::testing::VirtualClock>();
        QPromise<int> promise;
        promise.start();
        BoundedWaitRun run(promise.future(), clock);
        platform::testing::settle();
        QVERIFY(!*run.outcome);
        clock->advance(milliseconds(999));
        platform::testing::settle();
        QVERIFY(!*run.outcome);
        promise.addResult(42);
        promise.finish();
        platform::testing::settle();
        QCOMPARE(*run.outcome, std::optional<std::optional<int>>(42));
    }

    void aResultThatNeverComesEndsTheWaitAtTheLimit()
    {
        auto clock = std::make_shared<platform::testing::VirtualClock>();
        QPromise<int> promise;
        promise.start();
        BoundedWaitRun run(promise.future(), clock);
        platform::testing::settle();
        clock->advance(milliseconds(1000));
        platform::testing::settle();
        QCOMPARE(*run.outcome, std::optional<std::optional<int>>(std::optional<int>()));
        // Coming after all, it changes nothing.
        promise.addResult(7);
        promise.finish();
        platform::testing::settle();
        QCOMPARE(*run.outcome, std::optional<std::optional<int>>(std::optional<int>()));
    }
};

QUORVEL_QTEST_SUITE(BoundedWaitTest)
#include "test_bounded_wait.moc"
