/*
 * Exercises AppModel's own machinery: start-up, the operation lock, the action pattern, the
 * installing of states, and reconnection after the core ends. A scripted client either answers a
 * call at once from a table or holds it until the test answers it, which lets a test choose the
 * order in which replies arrive. Time comes from a virtual clock, so delays of seconds are passed
 * by advancing it. Tests start a task in the background, call settle() so that pending work runs,
 * and then inspect the model. Both fakes write to one journal, which makes their relative order
 * visible.
 */
#include "app/model/AppModel.h"

#include "app/model/tests/support/AppModelProbe.h"
#include "app/model/tests/support/FakeRemindersAgentService.h"
#include "app/model/tests/support/ScriptedCoreClient.h"
#include "app/model/tests/support/StateFixture.h"
#include "app/platform/tests/support/RecordingPlatformServices.h"
#include "app/platform/tests/support/VirtualClock.h"
#include "app/tests/support/QtTestSuites.h"

#include <QSignalSpy>
#include <QTest>

#include <limits>
#include <map>

using namespace quorvel::app;
using namespace std::chrono_literals;
using quorvel::app::platform::CancellationSource;
using quorvel::app::platform::testing::RecordingPlatformServices;
using quorvel::app::platform::testing::settle;
using quorvel::app::platform::testing::VirtualClock;
using quorvel::app::testing::AppModelProbe;
using quorvel::app::testing::FakeRemindersAgentService;
using quorvel::app::testing::ScriptedCoreClient;
using quorvel::app::testing::StateFixture;
using quorvel::core_client::CoreError;
using quorvel::core_client::CoreEvent;
using quorvel::core_client::CoreMethod;
using quorvel::core_client::CoreResult;
using quorvel::core_client::JSONValue;
using Reply = ScriptedCoreClient::Reply;
using State = AppModel::CoreConnectionState;

namespace {

// Runs a task to its end in the background and keeps what it gives.
template <typename T> std::shared_ptr<std::optional<T>> spawn(QCoro::Task<T> task)
{
    // Shared between the caller and the running coroutine, so either may go first. It stays empty
    // until the task ends, which is how tests see that an action is still waiting.
    auto outcome = std::make_shared<std::optional<T>>();
    // The lambda has no captures on purpose. Its parameters are moved into the coroutine frame,
    // whereas captures would live in the temporary lambda object, which is gone once this
    // statement ends.
    [](QCoro::Task<T> running, std::shared_ptr<std::optional<T>> into) -> QCoro::Task<void> {
        into->emplace(co_await running);
    }(std::move(task), outcome);
    return outcome;
}

std::shared_ptr<bool> spawn(QCoro::Task<void> task)
{
    // A void task has no value to keep, so a flag tells that it ended. It says nothing about
    // success: a refresh that fails also sets it.
    auto finished = std::make_shared<bool>(false);
    [](QCoro::Task<void> running, std::shared_ptr<bool> into) -> QCoro::Task<void> {
        co_await running;
        *into = true;
    }(std::move(task), finished);
    return finished;
}

StateFixture stateNamed(std::string marker)
{
    StateFixture fixture;
    fixture.marker = std::move(marker);
    return fixture;
}

Reply failure(const char* code, const char* message)
{
    // The last member is the optional path of the error, left empty here. One test below fills it
    // to show that it is not displayed.
    return CoreError{code, message, std::nullopt};
}

CoreEvent terminated()
{
    // The event that tells the model the core process has ended. It is what sets off the
    // reconnection loop.
    return CoreEvent{CoreEvent::Terminated{CoreError::processExited()}};
}

} // namespace

// The one test object serves all tests, so init() renews each member and cleanup() takes the model
// down again after every test.
class AppModelTest final : public QObject
{
    Q_OBJECT

private:
    ScriptedCoreClient* m_client = nullptr; // owned by the model
    // Also owned by the model, so it is valid only as long as m_model is.
    FakeRemindersAgentService* m_registration = nullptr;
    std::shared_ptr<RecordingPlatformServices> m_platform;
    std::shared_ptr<VirtualClock> m_clock;
    std::unique_ptr<AppModel> m_model;
    // An entry answers each call of its method until it is replaced or erased; it is not used up
    // by the first call.
    std::map<CoreMethod, Reply> m_answers; // answered at once; every other call is held
    // Written by the client and by the registration service alike, so one list shows the order of
    // steps across both.
    std::vector<std::string> m_journal;

    QString marker() const
    {
        // Null while no state has been installed.
        return m_model->state() ? QString::fromStdString(m_model->state()->status.configPath)
                                : QString();
    }

    // Starts the model's life with a state installed by a user refresh.
    void installInitialState(StateFixture fixture = stateNamed("initial"))
    {
        // Assigned rather than inserted, because tests call this helper a second time to install a
        // later state and may have left another answer for the same method.
        m_answers.insert_or_assign(CoreMethod::coreStateGet, fixture.json());
        auto done = spawn(m_model->refresh());
        settle();
        QVERIFY(*done);
        // From here on a state fetch is held, unless the test provides a new answer. Tests that
        // count or reorder fetches depend on this.
        m_answers.erase(CoreMethod::coreStateGet);
        QCOMPARE(m_model->coreConnectionState(), State::connected);
    }

    // Ends everything still suspended, so that no coroutine is waiting for a reply when the model
    // is destroyed.
    void answerEverything()
    {
        // One pass may not be enough, since an answered call can let a waiting action send its
        // own. The bound keeps a model that keeps asking from hanging the test run.
        for (int round = 0; round < 20; ++round) {
            if (m_client->heldCount() == 0 && m_client->heldStartCount() == 0) {
                return;
            }
            // Held starts are answered first, and then the held calls. Both get an error, so that
            // the tasks end instead of going on with their work.
            while (m_client->heldStartCount() > 0) {
                m_client->answerHeldStart(CoreError::brokerClosed());
            }
            while (m_client->heldCount() > 0) {
                m_client->answerHeld(0, CoreError::brokerClosed());
            }
            settle();
        }
    }

private slots:
    // The raw pointers to the fakes are taken before ownership moves into the model, as the unique
    // pointers are empty afterwards.
    void init()
    {
        auto client = std::make_unique<ScriptedCoreClient>();
        m_client = client.get();
        m_answers.clear();
        m_journal.clear();
        // Giving no reply makes the client hold the call. The test then answers it by its index
        // through answerHeld().
        m_client->responder = [this](const ScriptedCoreClient::Call& call) -> std::optional<Reply> {
            if (auto found = m_answers.find(call.method); found != m_answers.end()) {
                return found->second;
            }
            return std::nullopt;
        };
        m_client->journal = [this](const std::string& what) { m_journal.push_back(what); };
        auto registration = std::make_unique<FakeRemindersAgentService>();
        m_registration = registration.get();
        m_registration->journal = [this](const std::string& what) { m_journal.push_back(what); };
        m_platform = std::make_shared<RecordingPlatformServices>();
        m_clock = std::make_shared<VirtualClock>();
        m_model = std::make_unique<AppModel>(
            AppModel::Options{std::move(client), std::move(registration), m_platform, m_clock, {}});
    }

    void cleanup()
    {
        // The order matters: first the open calls are answered while the model still exists, then
        // it is destroyed, then the remaining events are processed.
        answerEverything();
        m_model.reset();
        settle();
    }

    // MARK: Start-up

    void startUpRunsInOrder()
    {
        // The number 1 reads as "enabled" in the registration status, as the check further down
        // shows.
        m_registration->statusNumber = 1;
        m_answers.insert_or_assign(CoreMethod::coreStateGet, stateNamed("started").json());
        auto done = spawn(m_model->start());
        settle();
        QVERIFY(*done);
        // The status is read again after the registration attempt, so the model shows the outcome
        // of that attempt. The client starts after this, and the state is fetched last.
        QCOMPARE(m_journal,
                 (std::vector<std::string>{"registration.status", "registration.ensure",
                                           "registration.status", "start", "core.state.get"}));
        QCOMPARE(m_model->coreConnectionState(), State::connected);
        QCOMPARE(marker(), QStringLiteral("started"));
        QCOMPARE(m_model->remindersAgentRegistrationStatus(),
                 RemindersAgentRegistrationStatus::enabled);
        // The inbox-count loop waits for its first round.
        QCOMPARE(m_clock->sleeperCount(), std::size_t(1));
        QCOMPARE(m_clock->sleeps().front().duration, std::chrono::milliseconds(30s));

        // A second start repeats all five steps but must not add a second inbox-count loop: there
        // is still one sleeper.
        m_journal.clear();
        auto again = spawn(m_model->start());
        settle();
        QVERIFY(*again);
        QCOMPARE(m_clock->sleeperCount(), std::size_t(1));
        QCOMPARE(m_journal.size(), std::size_t(5));
        // One revision per installed state: the first start gave 1, the second gives 2.
        QCOMPARE(AppModelProbe::stateRevision(*m_model), std::uint64_t(2));
    }

    void startUpReportsRegistrationFailures_data()
    {
        QTest::addColumn<qint64>("status");
        QTest::addColumn<bool>("refreshSucceeds");
        QTest::addColumn<int>("ensureCalls");
        QTest::addColumn<QString>("error");
        // The registration error is kept when the refresh that follows works. In the next row both
        // fail, and the later error replaces it.
        QTest::newRow("enabled, registration fails, refresh succeeds")
            << qint64(1) << true << 1 << "Enable Quorvel in Settings, then try again.";
        QTest::newRow("enabled, both fail: the refresh's error wins")
            << qint64(1) << false << 1 << "core_broker_unavailable: No broker.";
        // With status 2 or 0 the service is not asked to register, so its prepared failure never
        // comes up and the error stays empty.
        QTest::newRow("requires approval: no registration attempt")
            << qint64(2) << true << 0 << QString();
        QTest::newRow("not registered: no registration attempt")
            << qint64(0) << true << 0 << QString();
    }

    void startUpReportsRegistrationFailures()
    {
        QFETCH(qint64, status);
        QFETCH(bool, refreshSucceeds);
        QFETCH(int, ensureCalls);
        QFETCH(QString, error);
        m_registration->statusNumber = status;
        // Set for all rows, although just the rows with status 1 reach it. That makes an unwanted
        // attempt in the other rows visible in the error text too.
        m_registration->outcome =
            AppError::other(QStringLiteral("Enable Quorvel in Settings, then try again."));
        if (refreshSucceeds) {
            m_answers.insert_or_assign(CoreMethod::coreStateGet, stateNamed("started").json());
        } else {
            // Here the client already fails to start, so the refresh has no chance to get a state
            // and the connection counts as unavailable.
            m_client->startResponder = [] {
                return std::optional<CoreResult<void>>(
                    CoreError{"core_broker_unavailable", "No broker.", {}});
            };
        }
        auto done = spawn(m_model->start());
        settle();
        QVERIFY(*done);
        QCOMPARE(m_registration->ensureCount, ensureCalls);
        QCOMPARE(m_model->errorMessage(), error);
        QCOMPARE(m_model->coreConnectionState(),
                 refreshSucceeds ? State::connected : State::unavailable);
    }

    void refreshFailureMarksUnavailableUntilAStateArrives()
    {
        // The client starts but the fetch is refused, which is enough to mark the core
        // unavailable.
        m_answers.insert_or_assign(
            CoreMethod::coreStateGet,
            failure("core_state_unreadable", "The configuration is damaged."));
        auto done = spawn(m_model->refresh());
        settle();
        QVERIFY(*done);
        QCOMPARE(m_model->coreConnectionState(), State::unavailable);
        QCOMPARE(m_model->errorMessage(),
                 QStringLiteral("core_state_unreadable: The configuration is damaged."));

        // Replaces the failing answer and refreshes again. The helper itself checks that the
        // connection is back; what remains to check is that the old error is gone.
        installInitialState();
        QVERIFY(m_model->errorMessage().isNull());
    }

    // MARK: The operation lock

    void twoActionsNeverDropBusyBetweenThem()
    {
        installInitialState();
        // Holds each announced change, not samples, so even a short drop between the two actions
        // would be recorded.
        std::vector<bool> busy;
        connect(m_model.get(), &AppModel::isBusyChanged, this,
                [&] { busy.push_back(m_model->isBusy()); });

        auto first = spawn(m_model->perform<JSONValue>(CoreMethod::rootRemove, {}));
        auto second = spawn(m_model->mutatePolicy(CoreMethod::profileSetRootOperationPolicy, {},
                                                  QStringLiteral("Folder policy updated.")));
        settle();
        // One call is out although two actions were started: the second waits for the lock and has
        // sent nothing.
        QCOMPARE(m_client->heldCount(), std::size_t(1));
        QCOMPARE(m_client->held(0).method, CoreMethod::rootRemove);
        QCOMPARE(AppModelProbe::lockWaiters(*m_model), std::size_t(1));

        m_client->answerHeld(0, JSONValue());
        settle();
        QVERIFY(first->has_value());
        // The lock goes straight from the first action to the second, without becoming free in
        // between.
        QVERIFY(m_model->isBusy());
        QCOMPARE(m_client->held(0).method, CoreMethod::profileSetRootOperationPolicy);

        m_client->answerHeld(0, JSONValue());
        settle();
        // The policy change is followed by its own state fetch, still under the same lock.
        QCOMPARE(m_client->held(0).method, CoreMethod::coreStateGet);
        m_client->answerHeld(0, stateNamed("after").json());
        settle();
        QVERIFY(second->has_value() && **second);
        // One rise and one fall for two actions. Had the lock been released between them, the list
        // would read true, false, true, false.
        QCOMPARE(busy, (std::vector<bool>{true, false}));
        QCOMPARE(m_model->statusMessage(), QStringLiteral("Folder policy updated."));
    }

    void waitersAreServedInOrder()
    {
        installInitialState();
        // Takes the lock first, so the three actions below have to line up behind it.
        auto holder = spawn(m_model->perform<JSONValue>(CoreMethod::corePing, {}));
        const CoreMethod queued[] = {CoreMethod::rootRemove, CoreMethod::workspaceRemove,
                                     CoreMethod::credentialRevoke};
        std::vector<std::shared_ptr<std::optional<ActionResult<JSONValue>>>> waiters;
        for (auto method : queued) {
            waiters.push_back(spawn(m_model->perform<JSONValue>(method, {})));
        }
        settle();
        QCOMPARE(AppModelProbe::lockWaiters(*m_model), std::size_t(3));
        // One that arrives while others wait joins the end of the line.
        auto late = spawn(m_model->perform<JSONValue>(CoreMethod::taskCancel, {}));
        // Five rounds: the holder, the three that queued and the late one. In each round exactly
        // one call is out, because the next action sends only once it has the lock.
        for (int served = 0; served < 5; ++served) {
            settle();
            QCOMPARE(m_client->heldCount(), std::size_t(1));
            m_client->answerHeld(0, JSONValue());
        }
        settle();
        const auto methods = m_client->methods();
        // The last five entries are compared, as the list begins with the fetch of the initial
        // state.
        QCOMPARE(std::vector<CoreMethod>(methods.end() - 5, methods.end()),
                 (std::vector<CoreMethod>{CoreMethod::corePing, CoreMethod::rootRemove,
                                          CoreMethod::workspaceRemove, CoreMethod::credentialRevoke,
                                          CoreMethod::taskCancel}));
        QVERIFY(late->has_value());
        QVERIFY(!m_model->isBusy());
    }

    void backgroundRefreshWhileBusyReadsWithoutTheLock()
    {
        installInitialState();
        // Its call is held for the whole test, so the lock is taken while both background reads
        // run.
        auto holder = spawn(m_model->perform<JSONValue>(CoreMethod::rootRemove, {}));
        settle();
        QVERIFY(m_model->isBusy());
        StateFixture pending = stateNamed("read while busy");
        pending.pendingApprovals = 2;
        // Both answers are given at once, so the reads can end while the action's call stays open.
        m_answers.insert_or_assign(CoreMethod::coreStateGet, pending.json());
        m_answers.insert_or_assign(CoreMethod::coreInboxCountsGet,
                                   JSONValue(JSONValue::Object{{"pendingApprovals", 3},
                                                               {"unreadStatusUpdates", 1}}));
        auto background = spawn(m_model->refreshInBackground());
        settle();
        QVERIFY(*background);
        QCOMPARE(marker(), QStringLiteral("read while busy"));
        // Two pending approvals and no unread updates in the state make 2. The separate counts
        // call then brings 3 and 1, which gives 4.
        QCOMPARE(m_model->inboxAttentionCount(), qint64(2));
        auto counts = spawn(m_model->refreshInboxAttention());
        settle();
        QVERIFY(*counts);
        QCOMPARE(m_model->inboxAttentionCount(), qint64(4));
        QCOMPARE(m_platform->badgeCounts.back(), qint64(4));
        // The action keeps the lock to itself: nothing waited for it or took it over.
        QCOMPARE(AppModelProbe::lockWaiters(*m_model), std::size_t(0));
        QVERIFY(m_model->isBusy());
        QCOMPARE(m_client->heldCount(), std::size_t(1));
        QCOMPARE(m_client->held(0).method, CoreMethod::rootRemove);
        m_client->answerHeld(0, JSONValue());
        settle();
        QVERIFY(holder->has_value());
        QVERIFY(!m_model->isBusy());
    }

    void backgroundRefreshActsOnlyWhenConnected()
    {
        // No state has ever arrived, so the model is not connected and the refresh ends without
        // sending a call.
        auto beforeState = spawn(m_model->refreshInBackground());
        settle();
        QVERIFY(*beforeState);
        QVERIFY(m_client->calls().empty());

        StateFixture withAudit = stateNamed("initial");
        withAudit.auditEventIDs = {"a1"};
        installInitialState(withAudit);
        // The clock is not advanced after this, so the reconnection loop is still in its first
        // delay and sends nothing that could disturb the count.
        m_client->pushEvent(terminated());
        settle();
        QCOMPARE(m_model->coreConnectionState(), State::reconnecting);
        const auto sent = m_client->calls().size();
        auto whileReconnecting = spawn(m_model->refreshInBackground());
        settle();
        // The background refresh leaves the work to the reconnection loop instead of sending a
        // fetch of its own.
        QCOMPARE(m_client->calls().size(), sent);
    }

    void backgroundRefreshLeavesTheAuditAlone()
    {
        StateFixture first = stateNamed("initial");
        first.auditEventIDs = {"a1"};
        installInitialState(first);
        StateFixture second = stateNamed("background");
        second.auditEventIDs = {"a2"};
        m_answers.insert_or_assign(CoreMethod::coreStateGet, second.json());
        // The state itself is replaced, but the audit list keeps "a1" even though the fetched
        // state carries "a2". Replacing the list here would change it under a reader of the audit
        // screen.
        auto done = spawn(m_model->refreshInBackground());
        settle();
        QVERIFY(*done);
        QCOMPARE(marker(), QStringLiteral("background"));
        QCOMPARE(m_model->auditEvents()->size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(m_model->auditEvents()->front().id()),
                 QStringLiteral("a1"));
        QVERIFY(!m_model->isBusy());
    }

    void cancelledBackgroundRefreshInstallsNothingButReleases()
    {
        installInitialState();
        CancellationSource cancellation;
        // The fetch is held, as the helper erased its answer. With the lock free, the background
        // refresh takes it, hence the busy model.
        auto done = spawn(m_model->refreshInBackground(cancellation.token()));
        settle();
        QVERIFY(m_model->isBusy());
        cancellation.cancel();
        // The reply comes after the cancellation. It must be dropped, yet the lock must be given
        // back all the same; otherwise later actions would wait for good.
        m_client->answerHeld(0, stateNamed("late").json());
        settle();
        QVERIFY(*done);
        QCOMPARE(marker(), QStringLiteral("initial"));
        QVERIFY(!m_model->isBusy());
    }

    void queuedPerformWhoseTaskIsCancelledReleasesWithoutSending()
    {
        installInitialState();
        auto holder = spawn(m_model->perform<JSONValue>(CoreMethod::rootRemove, {}));
        CancellationSource cancellation;
        // Waits behind the holder with a token of its own, while a further action waits behind it.
        // The latter shows whether the lock is passed on.
        auto queued =
            spawn(m_model->perform<JSONValue>(CoreMethod::pairingBegin, {}, cancellation.token()));
        auto after = spawn(m_model->perform<JSONValue>(CoreMethod::workspaceRemove, {}));
        settle();
        cancellation.cancel();
        settle();
        // Still waiting: cancellation does not wake a waiter.
        QVERIFY(!queued->has_value());
        // Gives the lock to the cancelled action, which notices the cancellation at its turn, ends
        // and passes the lock on.
        m_client->answerHeld(0, JSONValue());
        settle();
        QVERIFY(queued->has_value());
        QVERIFY(!(*queued)->hasValue());
        // The caller can tell a cancellation from a real failure by this error.
        QVERIFY((*queued)->error().isCancellation());
        QCOMPARE(m_client->held(0).method, CoreMethod::workspaceRemove);
        m_client->answerHeld(0, JSONValue());
        settle();
        // The cancelled request must not appear among the calls at any time, since the core would
        // act on it even if nobody waits for the answer.
        for (const auto& call : m_client->calls()) {
            QVERIFY(call.method != CoreMethod::pairingBegin);
        }
        QVERIFY(!m_model->isBusy());
    }

    // MARK: The action pattern

    void actionFrameShowsErrorsByTheTextRule_data()
    {
        QTest::addColumn<bool>("coreError");
        QTest::addColumn<QString>("expected");
        QTest::newRow("core error without its path")
            << true << "core_root_missing: The folder is gone.";
        QTest::newRow("other error") << false << "The folder chooser failed.";
    }

    void actionFrameShowsErrorsByTheTextRule()
    {
        QFETCH(bool, coreError);
        QFETCH(QString, expected);
        installInitialState();
        // An older error has to give way to the new one, in both rows.
        m_model->setErrorMessage(QStringLiteral("old error"));
        // The path "/secret" is the third member of the error. The expected text holds the code
        // and the message but not this path.
        m_answers.insert_or_assign(
            CoreMethod::rootRemove,
            Reply(CoreError{"core_root_missing", "The folder is gone.", std::string("/secret")}));
        // The body runs inside the model's action frame, which takes the lock, catches what the
        // body throws and gives false for it.
        auto result = spawn(AppModelProbe::run(*m_model, [this, coreError]() -> QCoro::Task<void> {
            if (!coreError) {
                // Stands for a failure that did not come from the core: its text is shown without
                // a code in front.
                throw ActionFailure(AppError::other(QStringLiteral("The folder chooser failed.")));
            }
            JSONValue::Object noParameters;
            co_await AppModelProbe::request<JSONValue>(*m_model, CoreMethod::rootRemove,
                                                       std::move(noParameters));
        }));
        settle();
        QVERIFY(result->has_value() && !**result);
        QCOMPARE(m_model->errorMessage(), expected);
        QVERIFY(!m_model->isBusy());
    }

    void actionWhoseRefetchFailsShowsItAndNoStatus()
    {
        installInitialState();
        m_answers.insert_or_assign(CoreMethod::rootRemove, JSONValue());
        // The action's own call succeeds and only the fetch after it fails, so the failure comes
        // in the middle of the body.
        m_answers.insert_or_assign(CoreMethod::coreStateGet,
                                   failure("core_broker_timeout", "No reply in 60 s."));
        auto result = spawn(AppModelProbe::run(*m_model, [this]() -> QCoro::Task<void> {
            JSONValue::Object noParameters;
            co_await AppModelProbe::request<JSONValue>(*m_model, CoreMethod::rootRemove,
                                                       std::move(noParameters));
            // The failure ends the body here, so the status line below is not reached and the
            // action counts as failed. A policy change is treated differently: mutatePolicy()
            // reports success in the same situation.
            co_await AppModelProbe::refetchState(*m_model);
            AppModelProbe::showStatus(*m_model, QStringLiteral("Folder removed."));
        }));
        settle();
        QVERIFY(result->has_value() && !**result);
        QCOMPARE(m_model->errorMessage(), QStringLiteral("core_broker_timeout: No reply in 60 s."));
        QVERIFY(m_model->statusMessage().isNull());
        QCOMPARE(marker(), QStringLiteral("initial"));
    }

    void actionFrameSurvivesAnyException()
    {
        installInitialState();
        auto result = spawn(AppModelProbe::run(*m_model, []() -> QCoro::Task<void> {
            throw std::runtime_error("disk on fire");
            // Never reached, but needed: it makes the lambda a coroutine. Without it the exception
            // would leave the plain call and not come out of the awaited task.
            co_return;
        }));
        settle();
        QVERIFY(result->has_value() && !**result);
        // An exception of a standard type is shown by its what() text, and the lock is released as
        // after any other failure.
        QCOMPARE(m_model->errorMessage(), QStringLiteral("disk on fire"));
        QVERIFY(!m_model->isBusy());
    }

    void mutatePolicyReportsAcceptance_data()
    {
        QTest::addColumn<bool>("callSucceeds");
        QTest::addColumn<bool>("refetchSucceeds");
        QTest::addColumn<bool>("expected");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("status");
        QTest::newRow("accepted") << true << true << true << QString()
                                  << "Connector policy updated.";
        // The result tells whether the core accepted the policy, not whether the view is up to
        // date. So it is true here, with the status text and the fetch error shown side by side.
        QTest::newRow("accepted, re-fetch failed")
            << true << false << true << "core_broker_timeout: Late."
            << "Connector policy updated.";
        // A refused call gives false and its error, and no status text. The prepared state answer
        // is not what decides this row.
        QTest::newRow("refused") << false << true << false << "core_policy_invalid: No."
                                 << QString();
    }

    void mutatePolicyReportsAcceptance()
    {
        QFETCH(bool, callSucceeds);
        QFETCH(bool, refetchSucceeds);
        QFETCH(bool, expected);
        QFETCH(QString, error);
        QFETCH(QString, status);
        installInitialState();
        m_answers.insert_or_assign(CoreMethod::profileSetConnectorOperationPolicy,
                                   callSucceeds ? Reply(JSONValue())
                                                : failure("core_policy_invalid", "No."));
        m_answers.insert_or_assign(CoreMethod::coreStateGet,
                                   refetchSucceeds ? Reply(stateNamed("after").json())
                                                   : failure("core_broker_timeout", "Late."));
        // All three outcomes are decided by the two prepared answers, so the action runs to its
        // end within one settle().
        auto result = spawn(m_model->mutatePolicy(CoreMethod::profileSetConnectorOperationPolicy,
                                                  JSONValue::Object{{"profileId", JSONValue("p1")}},
                                                  QStringLiteral("Connector policy updated.")));
        settle();
        QVERIFY(result->has_value());
        QCOMPARE(**result, expected);
        QCOMPARE(m_model->errorMessage(), error);
        QCOMPARE(m_model->statusMessage(), status);
        // Entry 0 is the fetch made by installInitialState(), so entry 1 is the policy call. The
        // parameters must arrive unchanged.
        QVERIFY(m_client->calls()[1].params == JSONValue(JSONValue::Object{{"profileId", "p1"}}));
    }

    void statusTextClearsFiveSecondsAfterTheLastOne()
    {
        AppModelProbe::showStatus(*m_model, QStringLiteral("First."));
        m_clock->advance(3s);
        AppModelProbe::showStatus(*m_model, QStringLiteral("Second."));
        // The second text was shown at 3 s, so the time is now 7.999 s. The first text's five
        // seconds ended at 5 s and must not have removed the second one.
        m_clock->advance(4999ms);
        QCOMPARE(m_model->statusMessage(), QStringLiteral("Second."));
        // Exactly five seconds after the second text, at 8 s.
        m_clock->advance(1ms);
        QVERIFY(m_model->statusMessage().isNull());

        AppModelProbe::showStatus(*m_model, QStringLiteral("Third."));
        // A null text removes the current one at once, without waiting for the clock.
        AppModelProbe::showStatus(*m_model, QString());
        QVERIFY(m_model->statusMessage().isNull());
        AppModelProbe::showStatus(*m_model, QStringLiteral("Fourth."));
        // Four of the five seconds have passed, so the fourth text must still be there despite the
        // clearing just before it.
        m_clock->advance(4s);
        QCOMPARE(m_model->statusMessage(), QStringLiteral("Fourth."));
    }

    void revealedTokensWaitTheirTurn()
    {
        // Two tokens are revealed in a row before the first is dismissed. The second must not
        // replace the first, because a token that was never shown would be lost to the user.
        AppModelProbe::revealToken(*m_model, QStringLiteral("MCP credential"),
                                   QStringLiteral("qv_first"));
        AppModelProbe::revealToken(*m_model, QStringLiteral("Mobile credential"),
                                   QStringLiteral("qv_second"));
        auto shown = m_model->revealedToken();
        QVERIFY(shown);
        QCOMPARE(shown->token, QStringLiteral("qv_first"));

        // An id that matches no shown token changes nothing.
        m_model->dismissRevealedToken(QUuid::createUuid());
        QCOMPARE(m_model->revealedToken()->token, QStringLiteral("qv_first"));

        // Dismissing by id brings up the next token in line. As each has an id of its own, a
        // repeated dismissal of the first cannot remove the second.
        m_model->dismissRevealedToken(shown->id);
        auto next = m_model->revealedToken();
        QVERIFY(next);
        QCOMPARE(next->token, QStringLiteral("qv_second"));
        QCOMPARE(next->title, QStringLiteral("Mobile credential"));
        QVERIFY(next->id != shown->id);
        m_model->dismissRevealedToken(next->id);
        QVERIFY(!m_model->revealedToken());
    }

    void linksAndClipboard()
    {
        m_model->openExternalURL(QStringLiteral("https://example.com/help?x=1"));
        QCOMPARE(m_platform->openedUrls.size(), std::size_t(1));
        QVERIFY(m_model->statusMessage().isNull());
        // A file link is refused: the platform still has one opened link, and the user gets a
        // status text instead.
        m_model->openExternalURL(QStringLiteral("file:///etc/passwd"));
        QCOMPARE(m_platform->openedUrls.size(), std::size_t(1));
        QCOMPARE(m_model->statusMessage(), QStringLiteral("Blocked a non-web link."));

        // The content kind is handed on to the platform together with the text, so that a token
        // can be treated differently from ordinary text there.
        m_model->copyToClipboard(QStringLiteral("qv_token"),
                                 platform::PlatformServices::ClipboardContent::secret);
        QCOMPARE(m_platform->clipboardWrites.size(), std::size_t(1));
        QCOMPARE(m_platform->clipboardWrites[0].content,
                 platform::PlatformServices::ClipboardContent::secret);
        QCOMPARE(m_model->statusMessage(), QStringLiteral("Copied to clipboard."));
    }

    // MARK: Installing states

    void installDropsStatesOlderThanTheInstalledOne()
    {
        installInitialState();
        // After the first delay of 250 ms the loop has started the client and sent its fetch.
        m_client->pushEvent(terminated());
        m_clock->advance(250ms);
        // The reconnection loop's fetch is out; an action's re-fetch goes out after it.
        QCOMPARE(m_client->heldCount(), std::size_t(1));
        QCOMPARE(m_client->held(0).method, CoreMethod::coreStateGet);
        auto refresh = spawn(m_model->refresh());
        settle();
        // The user's refresh sends its fetch while that of the loop is still open, so the
        // reconnection loop does not hold the operation lock while it waits.
        QCOMPARE(m_client->heldCount(), std::size_t(2));

        // Index 1 is the fetch sent later, answered first. What counts for the order of states is
        // when the fetch was sent, not when its reply came in.
        m_client->answerHeld(1, stateNamed("newer").json());
        settle();
        QCOMPARE(marker(), QStringLiteral("newer"));
        const auto revision = AppModelProbe::stateRevision(*m_model);

        m_client->answerHeld(0, stateNamed("older").json());
        settle();
        QCOMPARE(marker(), QStringLiteral("newer"));
        // The dropped state must not raise the revision either, since observers would take that
        // for a change.
        QCOMPARE(AppModelProbe::stateRevision(*m_model), revision);
        // The loop still counts as a success: the connection works.
        QCOMPARE(m_model->statusMessage(), QStringLiteral("Local core reconnected."));
        QCOMPARE(m_model->coreConnectionState(), State::connected);
    }

    void inboxAttentionCountFromAState_data()
    {
        QTest::addColumn<qint64>("pending");
        QTest::addColumn<qint64>("unread");
        QTest::addColumn<qint64>("expected");
        constexpr auto maximum = std::numeric_limits<qint64>::max();
        constexpr auto minimum = std::numeric_limits<qint64>::min();
        QTest::newRow("two and three") << qint64(2) << qint64(3) << qint64(5);
        QTest::newRow("none") << qint64(0) << qint64(0) << qint64(0);
        QTest::newRow("negatives as sent") << qint64(-1) << qint64(4) << qint64(3);
        // The largest count a double carries exactly, as the scripted client's JSON does.
        constexpr qint64 largestExact = 9223372036854774784;
        // Twice this number lies beyond the 64-bit range, so the sum stops at the maximum instead
        // of overflowing into a negative count.
        QTest::newRow("sum above the range") << largestExact << largestExact << maximum;
        // The same at the lower end: the minimum minus one stays the minimum.
        QTest::newRow("sum below the range") << minimum << qint64(-1) << minimum;
    }

    void inboxAttentionCountFromAState()
    {
        QFETCH(qint64, pending);
        QFETCH(qint64, unread);
        QFETCH(qint64, expected);
        StateFixture first = stateNamed("initial");
        first.pendingApprovals = 1;
        installInitialState(first);
        // One pending approval and no unread update. The badge follows the count with each
        // installed state.
        QCOMPARE(m_platform->badgeCounts.back(), std::int64_t(1));

        StateFixture next = stateNamed("next");
        next.pendingApprovals = pending;
        next.unreadStatusUpdates = unread;
        // Installs the row's state through the same helper, so the count changes from 1 to the
        // expected value by an ordinary refresh.
        installInitialState(next);
        QCOMPARE(m_model->inboxAttentionCount(), expected);
        QCOMPARE(m_platform->badgeCounts.back(), expected);
    }

    void inboxCountLoopFetchesOnlyInTheBackground()
    {
        m_answers.insert_or_assign(CoreMethod::coreStateGet, stateNamed("started").json());
        // The loop runs only after start(). Tests that use just installInitialState() have no such
        // sleeper.
        spawn(m_model->start());
        settle();
        m_answers.erase(CoreMethod::coreStateGet);
        // The counts reply takes a negative number as zero: -1 and 4 give 4. In a whole state the
        // same pair is added as sent and gives 3.
        m_answers.insert_or_assign(
            CoreMethod::coreInboxCountsGet,
            JSONValue(JSONValue::Object{{"pending_approvals", -1}, {"unread_status_updates", 4}}));
        const auto sent = m_client->calls().size();

        // The application is in the foreground, so the round at 30 s passes without a call. The
        // loop itself goes on and sleeps again.
        m_platform->active = true;
        m_clock->advance(30s);
        QCOMPARE(m_client->calls().size(), sent);

        m_platform->active = false;
        // The next round is due 30 s after the last one, even though that one fetched nothing. One
        // millisecond before it, no call may have gone out.
        m_clock->advance(29999ms);
        QCOMPARE(m_client->calls().size(), sent);
        m_clock->advance(1ms);
        QCOMPARE(m_client->calls().size(), sent + 1);
        QCOMPARE(m_client->calls().back().method, CoreMethod::coreInboxCountsGet);
        QCOMPARE(m_model->inboxAttentionCount(), qint64(4));
        QCOMPARE(m_platform->badgeCounts.back(), std::int64_t(4));
        // A further round shows that the loop continues after a fetch too.
        m_clock->advance(30s);
        QCOMPARE(m_client->calls().size(), sent + 2);
    }

    void installKeepsOrMovesTheSelection_data()
    {
        QTest::addColumn<QStringList>("remaining");
        QTest::addColumn<QString>("selected"); // empty: none
        QTest::newRow("profile still there") << QStringList{"default", "p2"} << "p2";
        // "p1" stands first in the list, yet "default" is chosen: the built-in profile goes before
        // the order of the list.
        QTest::newRow("profile gone: the built-in one")
            << QStringList{"p1", "default", "p3"} << "default";
        // Neither the selected profile nor "default" is left, so the first in the list takes over.
        QTest::newRow("profile gone, no built-in one: the first")
            << QStringList{"p1", "p3"} << "p1";
        QTest::newRow("no profile left") << QStringList{} << QString();
    }

    void installKeepsOrMovesTheSelection()
    {
        QFETCH(QStringList, remaining);
        QFETCH(QString, selected);
        StateFixture first = stateNamed("initial");
        // The selection starts on "p2", which remains in the first data row only.
        first.profiles = {{"default", {}, {}, {}, {}}, {"p2", {}, {}, {}, {}}};
        installInitialState(first);
        m_model->setSelectedAccessProfileID(QStringLiteral("p2"));
        QCOMPARE(m_model->selectedAccessProfile()->id, std::string("p2"));

        StateFixture next = stateNamed("next");
        // The initial state has no pending approvals, so a count of 7 proves that the inbox
        // figures of the new state are already in place.
        next.pendingApprovals = 7;
        next.profiles.clear();
        for (const QString& id : remaining) {
            next.profiles.push_back({id.toStdString(), {}, {}, {}, {}});
        }
        int selections = 0;
        connect(m_model.get(), &AppModel::selectedAccessProfileIDChanged, this,
                [&] { ++selections; });
        // Observers see the whole install, whichever signal they hear first.
        int checked = 0;
        // Runs inside the state signal itself. The count and the selection must be up to date by
        // then, so the model sets all its values before it announces the first change.
        connect(m_model.get(), &AppModel::stateChanged, this, [&] {
            QCOMPARE(m_model->inboxAttentionCount(), qint64(7));
            QCOMPARE(m_model->selectedAccessProfileID(), selected);
            ++checked;
        });
        installInitialState(next);
        // One install announces one change of the state. It also proves that the checks in the
        // slot ran at all.
        QCOMPARE(checked, 1);
        QCOMPARE(m_model->selectedAccessProfileID(), selected);
        QCOMPARE(m_model->selectedAccessProfileID().isNull(), selected.isEmpty());
        QCOMPARE(m_model->selectedAccessProfile().has_value(), !selected.isEmpty());
        // The signal comes once when the selection moves or is cleared, and not at all when "p2"
        // is kept.
        QCOMPARE(selections, selected == QLatin1String("p2") ? 0 : 1);
    }

    void installPrunesUnreferencedLogos()
    {
        // Two logos are stored before any state exists; without a state nothing removes them.
        m_model->storeConnectorLogo(QStringLiteral("logo-kept"),
                                    QImage(4, 4, QImage::Format_ARGB32));
        m_model->storeConnectorLogo(QStringLiteral("logo-gone"),
                                    QImage(4, 4, QImage::Format_ARGB32));
        StateFixture fixture = stateNamed("initial");
        // The first connector refers to "logo-kept" and the second has no logo, so nothing refers
        // to "logo-gone" and the install drops it.
        fixture.connectors = {{"c1", std::string("logo-kept"), "native", "linear-graphql", {}},
                              {"c2", std::nullopt, "native", "linear-graphql", {}}};
        installInitialState(fixture);
        QCOMPARE(m_model->connectorLogos().keys(), QList<QString>{QStringLiteral("logo-kept")});
    }

    void installFeedsPolicyEditors()
    {
        StateFixture fixture = stateNamed("initial");
        fixture.connectors = {{"c1", {}, "native", "linear-graphql", {{"read"}, {"write"}}}};
        fixture.profiles = {{"p1", {"c1"}, {}, {}, {}}};
        installInitialState(fixture);
        // The key consists of the profile, the kind of resource and the resource id.
        const PolicyEditorKey key{"p1", "connector", "c1"};
        InlinePolicyDraft initial;
        auto* autosave = m_model->policyEditor(key, initial);
        // Asking again with the same key gives the same editor, and the other draft passed here is
        // not taken over. An open screen therefore keeps its editor.
        QCOMPARE(m_model->policyEditor(key, InlinePolicyDraft{{"ignored"}, {}, true, 1, 1}),
                 autosave);
        QVERIFY(autosave->draft() == initial);

        // Of the two operations "read" and "write" the policy denies "write" and wants approval
        // for "read". What needs approval still counts as allowed, so the draft ends up with
        // "read" alone and 3 units.
        fixture.profiles[0].connectorPolicies = {{"c1", {"write"}, {"read"}, 3}};
        installInitialState(fixture);
        // The editor obtained before the install shows the new values, so it does not have to be
        // fetched again.
        QVERIFY(autosave->draft().allowed == std::set<std::string>{"read"});
        QCOMPARE(autosave->draft().rateLimitUnits, std::int64_t(3));
    }

    // MARK: Events and reconnection

    void eventsChangeOnlyWhatTheyShould_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("opened");
        QTest::addColumn<QString>("status");
        QTest::newRow("ready") << "ready" << QString() << false << QString();
        QTest::newRow("state integrity") << "integrity" << QString() << false << QString();
        QTest::newRow("unknown") << "unknown" << QString() << false << QString();
        QTest::newRow("sign-in page")
            << "open"
            << "https://accounts.example.com/o?state=1" << true << QString();
        QTest::newRow("mail link") << "open"
                                   << "mailto:x@example.com" << false << "Blocked a non-web link.";
        // A web link that carries a user name and password is refused, although its scheme alone
        // would be accepted.
        QTest::newRow("link with credentials")
            << "open"
            << "https://u:p@example.com/" << false << "Blocked a non-web link.";
    }

    void eventsChangeOnlyWhatTheyShould()
    {
        QFETCH(QString, kind);
        QFETCH(QString, url);
        QFETCH(bool, opened);
        QFETCH(QString, status);
        installInitialState();
        m_model->setErrorMessage(QStringLiteral("kept"));
        const auto sent = m_client->calls().size();
        // Begins as an event to open a link; the branches below replace its value for the other
        // kinds.
        CoreEvent event{CoreEvent::OpenExternalURL{url.toStdString(), "mac-1"}};
        if (kind == "ready") {
            event.value = CoreEvent::Ready{4242};
        } else if (kind == "integrity") {
            event.value = CoreEvent::StateIntegrityReady{"/home/u/.quorvel"};
        } else if (kind == "unknown") {
            event.value = CoreEvent::Unknown{"core.somethingNew"};
        }
        m_client->pushEvent(event);
        settle();
        QCOMPARE(m_platform->openedUrls.size(), std::size_t(opened ? 1 : 0));
        QCOMPARE(m_model->statusMessage(), status);
        // An error that is on display must survive all of these events, the refused links
        // included.
        QCOMPARE(m_model->errorMessage(), QStringLiteral("kept"));
        QCOMPARE(m_model->coreConnectionState(), State::connected);
        QCOMPARE(m_client->calls().size(), sent);
        QVERIFY(!m_model->isBusy());
        // The single sleeper after a refused link is the timer that removes the status text. No
        // other event may start a timer.
        QCOMPARE(m_clock->sleeperCount(), std::size_t(status.isNull() ? 0 : 1));
    }

    void aStateChangeOfTheCoreIsFetchedAtOnce()
    {
        installInitialState();
        m_answers.insert_or_assign(CoreMethod::coreStateGet, stateNamed("changed").json());
        // This event reaches the model as an unknown one and is recognized by its name. Any other
        // unknown name, as in the test above, leads to no fetch.
        m_client->pushEvent(CoreEvent{CoreEvent::Unknown{"state.changed"}});
        settle();
        QCOMPARE(marker(), QStringLiteral("changed"));
        QVERIFY(!m_model->isBusy());
        QVERIFY(m_model->errorMessage().isNull());
    }

    // The core announces events appended to the audit log (an agent's calls) as a change of the
    // state: the refresh that follows brings the audit screens the newest events, whether the
    // lock is free or an action holds it. The window's own periodic refresh leaves the list to
    // the audit screens.
    void anAnnouncedChangeBringsTheNewAuditEvents_data()
    {
        QTest::addColumn<bool>("announced");
        QTest::addColumn<bool>("busy");
        QTest::newRow("announced") << true << false;
        QTest::newRow("announced during an operation") << true << true;
        // The periodic refresh brings the new state but not the new events, with the lock free or
        // taken.
        QTest::newRow("periodic refresh") << false << false;
        QTest::newRow("periodic refresh during an operation") << false << true;
    }

    void anAnnouncedChangeBringsTheNewAuditEvents()
    {
        QFETCH(bool, announced);
        QFETCH(bool, busy);
        StateFixture initial = stateNamed("initial");
        initial.auditEventIDs = {"e-1"};
        installInitialState(initial);
        QCOMPARE(m_model->auditEvents()->size(), std::size_t(1));
        std::shared_ptr<std::optional<ActionResult<JSONValue>>> held;
        // Holds the lock through an open call, so that the refresh has to take the way without the
        // lock.
        if (busy) {
            held = spawn(m_model->perform<JSONValue>(CoreMethod::corePing, {}));
            settle();
            QVERIFY(m_model->isBusy());
        }
        StateFixture appended = stateNamed("appended");
        appended.auditEventIDs = {"e-1", "e-2", "e-3"};
        m_answers.insert_or_assign(CoreMethod::coreStateGet, appended.json());
        // Created after the initial install, so the signal of that install is not counted.
        QSignalSpy auditChanges(m_model.get(), &AppModel::auditEventsChanged);
        if (announced) {
            m_client->pushEvent(CoreEvent{CoreEvent::Unknown{"state.changed"}});
        } else {
            auto background = spawn(m_model->refreshInBackground());
            Q_UNUSED(background);
        }
        settle();
        QCOMPARE(marker(), QStringLiteral("appended"));
        QStringList ids;
        for (const auto& event : *m_model->auditEvents()) {
            ids << QString::fromStdString(event.id());
        }
        // The marker check above shows that the state arrived in every row, so a list with "e-1"
        // alone means the events were left out, not that the fetch was missing.
        QCOMPARE(ids, announced ? (QStringList{"e-1", "e-2", "e-3"}) : QStringList{"e-1"});
        QCOMPARE(auditChanges.size(), announced ? 1 : 0);
        // The open call is index 0, as the state fetch was answered at once. Its action has to end
        // normally after the refresh.
        if (busy) {
            m_client->answerHeld(0, JSONValue());
            settle();
            QVERIFY(*held);
        }
    }

    void aStateChangeDuringAnOperationIsFetchedAtOnce()
    {
        installInitialState();
        // An action that waits for the owner, such as a consent dialog, holds the lock.
        auto done = spawn(m_model->perform<JSONValue>(CoreMethod::corePing, {}));
        settle();
        QVERIFY(m_model->isBusy());
        StateFixture changed = stateNamed("changed");
        changed.pendingApprovals = 1;
        // Answered at once, so the fetch passes the open action, which is still waiting for its
        // reply.
        m_answers.insert_or_assign(CoreMethod::coreStateGet, changed.json());
        m_client->pushEvent(CoreEvent{CoreEvent::Unknown{"state.changed"}});
        settle();
        QCOMPARE(marker(), QStringLiteral("changed"));
        QCOMPARE(m_model->inboxAttentionCount(), qint64(1));
        QCOMPARE(m_platform->badgeCounts.back(), qint64(1));
        // Still busy after the new state is in place: the refresh neither waited for the lock nor
        // released that of the action.
        QVERIFY(m_model->isBusy());
        m_client->answerHeld(0, JSONValue());
        settle();
        QVERIFY(*done);
        QVERIFY(!m_model->isBusy());
    }

    void aReadWithoutTheLockNeverInstallsOverANewerState()
    {
        installInitialState();
        // This action does nothing but fetch the state, and it holds the lock while its fetch is
        // open.
        auto holder = spawn(AppModelProbe::run(*m_model, [this]() -> QCoro::Task<void> {
            co_await AppModelProbe::refetchState(*m_model);
        }));
        settle();
        m_client->pushEvent(CoreEvent{CoreEvent::Unknown{"state.changed"}});
        settle();
        // Held: the action's fetch, sent first, then the background read.
        QCOMPARE(m_client->heldCount(), std::size_t(2));
        QCOMPARE(m_client->held(1).method, CoreMethod::coreStateGet);
        // The later read is installed, the action's earlier fetch answered after it is dropped.
        m_client->answerHeld(1, stateNamed("background").json());
        settle();
        QCOMPARE(marker(), QStringLiteral("background"));
        m_client->answerHeld(0, stateNamed("action").json());
        settle();
        // The action succeeds even though its state was dropped: a newer one is already in place.
        QVERIFY(holder->has_value() && **holder);
        QCOMPARE(marker(), QStringLiteral("background"));

        // The other way round: the action's later fetch stays when the earlier read comes last.
        auto background = spawn(AppModelProbe::run(*m_model, [this]() -> QCoro::Task<void> {
            // Sent from inside the action, when it already has the lock. So the background read
            // goes out first and the action's own fetch second.
            m_client->pushEvent(CoreEvent{CoreEvent::Unknown{"state.changed"}});
            co_await AppModelProbe::refetchState(*m_model);
        }));
        settle();
        QCOMPARE(m_client->heldCount(), std::size_t(2));
        // Index 1 is now the action's fetch. Once it is answered, index 0 is the earlier
        // background read, whose reply must be dropped.
        m_client->answerHeld(1, stateNamed("action").json());
        settle();
        m_client->answerHeld(0, stateNamed("earlier read").json());
        settle();
        QVERIFY(background->has_value() && **background);
        QCOMPARE(marker(), QStringLiteral("action"));
    }

    void changesDuringAReadWithoutTheLockAreReadOnceMore()
    {
        installInitialState();
        // With the lock taken, every refresh in this test reads without it.
        auto holder = spawn(m_model->perform<JSONValue>(CoreMethod::corePing, {}));
        settle();
        m_client->pushEvent(CoreEvent{CoreEvent::Unknown{"state.changed"}});
        settle();
        // The open ping and the first background read.
        QCOMPARE(m_client->heldCount(), std::size_t(2));
        // Three announcements and the window's refresh ask again while the first read is open.
        // Sending a read for each would only repeat work, but ignoring them could miss a change
        // made after the first read was sent.
        for (int i = 0; i < 3; ++i) {
            m_client->pushEvent(CoreEvent{CoreEvent::Unknown{"state.changed"}});
        }
        auto window = spawn(m_model->refreshInBackground());
        settle();
        // The refresh of the window ends at once. It notes that another read is wanted and does
        // not wait for that read.
        QVERIFY(*window);
        // Still one read under way.
        QCOMPARE(m_client->heldCount(), std::size_t(2));
        m_client->answerHeld(1, stateNamed("first read").json());
        settle();
        QCOMPARE(marker(), QStringLiteral("first read"));
        // One more read for the four requests made meanwhile.
        QCOMPARE(m_client->heldCount(), std::size_t(2));
        QCOMPARE(m_client->held(1).method, CoreMethod::coreStateGet);
        m_client->answerHeld(1, stateNamed("second read").json());
        settle();
        QCOMPARE(marker(), QStringLiteral("second read"));
        // What is left is the ping: after the second read nothing more had been asked for.
        QCOMPARE(m_client->heldCount(), std::size_t(1));
        QVERIFY(m_model->isBusy());
    }

    void reconnectsOnTheThirdAttempt()
    {
        installInitialState();
        std::vector<std::chrono::milliseconds> attempts;
        // The virtual time of each attempt is recorded. The first two attempts fail and the third
        // succeeds.
        m_client->startResponder = [&]() -> std::optional<CoreResult<void>> {
            attempts.push_back(m_clock->now());
            if (attempts.size() < 3) {
                return CoreResult<void>(CoreError{"core_broker_unavailable", "Down.", {}});
            }
            return CoreResult<void>();
        };
        m_answers.insert_or_assign(CoreMethod::coreStateGet, stateNamed("reconnected").json());
        // A core error from before the reconnection; a successful reconnection has to remove it.
        m_model->setErrorMessage(QStringLiteral("core_broker_unavailable: An action failed."));

        m_client->pushEvent(terminated());
        // A second notice of the same kind while the loop is already running must not start
        // another loop, or attempts would appear twice in the list.
        m_client->pushEvent(terminated());
        settle();
        QCOMPARE(m_model->coreConnectionState(), State::reconnecting);
        m_clock->advance(2500ms);
        // The waits of 250, 750 and 1500 ms add up to attempts at 250, 1000 and 2500 ms.
        QCOMPARE(attempts, (std::vector<std::chrono::milliseconds>{250ms, 1000ms, 2500ms}));
        QCOMPARE(m_model->coreConnectionState(), State::connected);
        QCOMPARE(marker(), QStringLiteral("reconnected"));
        QVERIFY(m_model->errorMessage().isNull());
        QCOMPARE(m_model->statusMessage(), QStringLiteral("Local core reconnected."));

        // Far beyond the next delay, so an attempt after the success would show. The status text
        // has run out by then as well.
        m_clock->advance(20s);
        QCOMPARE(attempts.size(), std::size_t(3));
        QVERIFY(m_model->statusMessage().isNull());
    }

    void givesUpAfterFiveAttemptsAndStartsAfreshLater()
    {
        installInitialState();
        std::vector<std::chrono::milliseconds> attempts;
        m_client->startResponder = [&]() -> std::optional<CoreResult<void>> {
            attempts.push_back(m_clock->now());
            return CoreResult<void>(CoreError{"core_broker_unavailable", "Down.", {}});
        };
        m_client->pushEvent(terminated());
        settle();
        // One millisecond before the fifth attempt. The error is not final yet, so the model still
        // counts as reconnecting.
        m_clock->advance(10499ms);
        QCOMPARE(attempts.size(), std::size_t(4));
        QCOMPARE(m_model->coreConnectionState(), State::reconnecting);
        m_clock->advance(1ms);
        // The waits are 250, 750, 1500, 3000 and 5000 ms, which add up to these times.
        QCOMPARE(attempts,
                 (std::vector<std::chrono::milliseconds>{250ms, 1000ms, 2500ms, 5500ms, 10500ms}));
        QCOMPARE(m_model->coreConnectionState(), State::unavailable);
        QCOMPARE(m_model->errorMessage(), QStringLiteral("core_broker_unavailable: Down."));

        // No sixth attempt follows by itself. The loop has ended, and a new one needs a new event.
        m_clock->advance(60s);
        QCOMPARE(attempts.size(), std::size_t(5));
        m_client->pushEvent(terminated());
        settle();
        QCOMPARE(m_model->coreConnectionState(), State::reconnecting);
        m_clock->advance(250ms);
        QCOMPARE(attempts.size(), std::size_t(6));
        // The clock stood at 70500 ms when the new event came. The delays begin again with 250 ms,
        // which gives 70750 ms.
        QCOMPARE(attempts.back(), 70750ms);
    }

    void failedFetchCountsAsAFailedAttempt()
    {
        installInitialState();
        // The client starts, but each state fetch fails. An attempt succeeds only with both.
        m_answers.insert_or_assign(CoreMethod::coreStateGet,
                                   failure("core_state_unreadable", "Damaged."));
        m_client->pushEvent(terminated());
        settle();
        // Passes all five attempts, the last of which is due at 10500 ms.
        m_clock->advance(11s);
        // One start for the initial state and five from the loop.
        QCOMPARE(m_client->startCount(), 1 + 5);
        QCOMPARE(m_model->errorMessage(), QStringLiteral("core_state_unreadable: Damaged."));
        QCOMPARE(m_model->coreConnectionState(), State::unavailable);
    }
};

// The .moc include that follows needs the complete class above it, as the class is declared in
// this source file.
QUORVEL_QTEST_GUILESS_SUITE(AppModelTest)
#include "test_app_model.moc"
