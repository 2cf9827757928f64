// The idle controller: counts, generations that void older checks, the door that closes under
// the same lock as the decision, and one real-time check of the default scheduler.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "eventkit_agent/service/RemindersAgentIdleController.h"

using namespace quorvel::eventkit;

namespace {

// Keeps the checks the controller schedules; the test fires them in any order.
class ManualScheduler
{
public:
    // Ignores the delay, so real time plays no part. The returned function refers to this object,
    // which therefore has to outlive its use by the controller.
    RemindersAgentIdleController::Scheduler scheduler()
    {
        return [this](std::chrono::milliseconds, std::function<void()> check) {
            m_checks.push_back(std::move(check));
        };
    }
    // Counts every check ever scheduled, because firing one does not remove it. Indexes stay
    // stable and a check can be fired twice.
    std::size_t count() const { return m_checks.size(); }
    void fire(std::size_t index) { m_checks.at(index)(); }

private:
    std::vector<std::function<void()>> m_checks;
};

// The callbacks capture this object's address, so it must not be copied or moved. The scheduler is
// declared before the controller and is destroyed after it.
struct Controller
{
    ManualScheduler checks;
    int terminations = 0;
    int doorClosings = 0;
    std::shared_ptr<RemindersAgentIdleController> idle;

    Controller()
    {
        idle = RemindersAgentIdleController::create(
            checks.scheduler(), std::chrono::milliseconds(60'000), [this] { ++terminations; });
        // Set after creation, which is in time because the start-up check waits in the scheduler
        // until a test fires it.
        idle->setAdmissionCloser([this] { ++doorClosings; });
    }
};

} // namespace

TEST(AgentIdle, AnAgentNeverContactedEndsOnce)
{
    Controller agent;
    ASSERT_EQ(agent.checks.count(), 1u);
    agent.checks.fire(0);
    // Firing the same check again must not end the agent a second time.
    agent.checks.fire(0);
    EXPECT_EQ(agent.terminations, 1);
    EXPECT_EQ(agent.doorClosings, 1);
    // The decision closed the door: a connection arriving now is refused and not counted.
    EXPECT_FALSE(agent.idle->connectionOpened());
    EXPECT_EQ(agent.idle->connectionCount(), 0);
}

TEST(AgentIdle, ActivityVoidsEveryEarlierCheck)
{
    struct Row
    {
        const char* name;
        std::function<void(RemindersAgentIdleController&)> activity;
    };
    const Row rows[] = {
        {"a connection opens and closes",
         [](RemindersAgentIdleController& idle) {
             ASSERT_TRUE(idle.connectionOpened());
             idle.connectionClosed();
         }},
        {"a request starts and finishes",
         [](RemindersAgentIdleController& idle) {
             idle.requestStarted();
             idle.requestFinished();
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Controller agent;
        row.activity(*agent.idle);
        // The start-up check and the one after the activity's end; the opening scheduled none.
        ASSERT_EQ(agent.checks.count(), 2u);
        agent.checks.fire(0);
        EXPECT_EQ(agent.terminations, 0);
        // Shows that the stale check left the door open. This open and close is also new activity:
        // it voids check 1 and schedules check 2, so of the three only the last may end the agent.
        EXPECT_TRUE(agent.idle->connectionOpened());
        agent.idle->connectionClosed();
        agent.checks.fire(1);
        EXPECT_EQ(agent.terminations, 0);
        agent.checks.fire(agent.checks.count() - 1);
        EXPECT_EQ(agent.terminations, 1);
    }
}

TEST(AgentIdle, AnOpenConnectionOrARunningRequestKeepsTheAgent)
{
    Controller agent;
    ASSERT_TRUE(agent.idle->connectionOpened());
    agent.idle->requestStarted();
    // Neither the opening nor the start of a request schedules a check; only the start-up one
    // exists.
    EXPECT_EQ(agent.checks.count(), 1u);
    agent.checks.fire(0);
    // The connection closes while its request still runs: still busy.
    agent.idle->connectionClosed();
    // Closing schedules nothing while a request still runs; the check comes when the last activity
    // ends, here with requestFinished.
    EXPECT_EQ(agent.checks.count(), 1u);
    agent.idle->requestFinished();
    ASSERT_EQ(agent.checks.count(), 2u);
    agent.checks.fire(1);
    EXPECT_EQ(agent.terminations, 1);
}

TEST(AgentIdle, CountsNeverGoBelowZero)
{
    Controller agent;
    // Both ends come without a beginning. If the count fell to -1, the opening below would bring
    // it back to 0 and the last check would end an agent with a live connection.
    agent.idle->connectionClosed();
    agent.idle->requestFinished();
    EXPECT_EQ(agent.idle->connectionCount(), 0);
    EXPECT_EQ(agent.idle->requestCount(), 0);
    ASSERT_TRUE(agent.idle->connectionOpened());
    EXPECT_EQ(agent.idle->connectionCount(), 1);
    agent.checks.fire(agent.checks.count() - 1);
    EXPECT_EQ(agent.terminations, 0);
}

TEST(AgentIdle, ARestartClosesTheDoorWithoutEndingTheAgent)
{
    Controller agent;
    ASSERT_TRUE(agent.idle->connectionOpened());
    // Closes the door at once but leaves the existing connection counted, so the agent lives on
    // until that connection ends.
    agent.idle->closeAdmission();
    EXPECT_EQ(agent.doorClosings, 1);
    EXPECT_FALSE(agent.idle->connectionOpened());
    EXPECT_EQ(agent.idle->connectionCount(), 1);
    agent.idle->connectionClosed();
    agent.checks.fire(agent.checks.count() - 1);
    EXPECT_EQ(agent.terminations, 1);
    // The idle decision finds the door already closed and must not call the closer again.
    EXPECT_EQ(agent.doorClosings, 1);
}

TEST(AgentIdle, TheDefaultSchedulerEndsAnIdleAgentAfterTheTimeOut)
{
    boost::asio::io_context io;
    // Keeps run() from returning before the controller has set its timer.
    auto work = boost::asio::make_work_guard(io);
    std::thread thread([&io] { io.run(); });
    std::mutex mutex;
    std::condition_variable ended;
    int terminations = 0;
    auto idle =
        RemindersAgentIdleController::create(io.get_executor(), std::chrono::milliseconds(20), [&] {
            // This runs on the io thread while the test waits, so the counter is changed only
            // under the mutex.
            std::lock_guard lock(mutex);
            ++terminations;
            ended.notify_all();
        });
    {
        std::unique_lock lock(mutex);
        // The predicate covers an end that comes before the wait begins. Twenty seconds is only
        // the limit for failure; the timeout under test is 20 ms.
        EXPECT_TRUE(
            ended.wait_for(lock, std::chrono::seconds(20), [&] { return terminations > 0; }));
    }
    work.reset();
    io.stop();
    // The callback refers to local variables, so the thread must have ended before they go out of
    // scope.
    thread.join();
}
