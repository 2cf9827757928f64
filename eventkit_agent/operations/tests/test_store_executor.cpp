// The store-backed executor: access statuses and access requests through the store's prompter,
// one operation at a time in the slot (a prompt waiting for the user holds it), cancellation of
// queued and prompting requests, and that the operations answer through it.

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "eventkit_agent/operations/StoreEventKitExecutor.h"
#include "platform/eventstore/tests/support/StoreHarness.h"

namespace quorvel::eventkit {
namespace {

using eventstore::EntityType;
using eventstore::testing::ScriptedPrompter;
using eventstore::testing::StoreHarness;
using StoreStatus = eventstore::AuthorizationStatus;

// Upper bound for one reply, not a delay: the wait ends as soon as the result is there.
constexpr auto replyWait = std::chrono::seconds(20);

// Blocking wrapper around one asynchronous operation (tests only).
template <typename T> class Pending final
{
public:
    // The callback holds its own reference to the promise, so it can still run after this object
    // is gone. A promise takes one value and throws on a second, so use one Pending for one
    // operation and expect its completion to run once.
    OperationCompletion<T> completion()
    {
        return [promise = m_promise](OperationResult<T> result) {
            promise->set_value(std::move(result));
        };
    }
    // A zero wait only polls, so a test can check that an operation is still waiting without
    // blocking on it.
    bool isDone() const
    {
        return m_future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    // get() moves the value out and leaves the future invalid, so call this once and do not call
    // isDone() afterwards.
    OperationResult<T> result()
    {
        EXPECT_EQ(m_future.wait_for(replyWait), std::future_status::ready);
        return m_future.get();
    }

private:
    std::shared_ptr<std::promise<OperationResult<T>>> m_promise =
        std::make_shared<std::promise<OperationResult<T>>>();
    // Must be declared after m_promise, because members are initialised in declaration order and
    // this one reads it.
    std::future<OperationResult<T>> m_future = m_promise->get_future();
};

// Fixture with two stores over one home: tests change the status through the harness's store and
// watch the executor answer from its own. Both stores get the same prompter, so a prompt raised by
// the executor can be answered from the test.
class StoreExecutor : public ::testing::Test
{
protected:
    std::shared_ptr<ScriptedPrompter> prompter = std::make_shared<ScriptedPrompter>();
    // The callback reads prompter through this, so prompter has to be declared first.
    StoreHarness harness{
        [this](eventstore::StoreOptions& options) { options.prompter = prompter; }};
    // Declared after harness and therefore destroyed before it, since the executor's store works
    // in the harness's home.
    std::unique_ptr<StoreEventKitExecutor> executor;
    // Stays uncancelled in these tests; passed wherever cancellation is not the subject.
    CancellationToken never;

    // The harness keeps its own store; the executor gets a second one over the same home, as
    // the agent would own its store.
    void SetUp() override
    {
        eventstore::StoreOptions options;
        options.home = harness.home();
        options.defaultTimeZone = "UTC";
        options.prompter = prompter;
        options.log = [](std::string_view) {};
        auto store = eventstore::EventStore::open(std::move(options));
        // A fatal failure in SetUp keeps the test body from running, so no test meets a null
        // executor.
        ASSERT_TRUE(store);
        executor = std::make_unique<StoreEventKitExecutor>(
            std::shared_ptr<eventstore::EventStore>(std::move(*store)));
    }

    // Writes through the harness's store, not the executor's, so a later answer shows the change
    // was picked up from the shared home. The ASSERT leaves only this helper, not the calling
    // test.
    void setStatus(StoreStatus status)
    {
        ASSERT_TRUE(harness.store().setAuthorizationStatus(EntityType::Reminder, status));
    }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value; on failure an
    // empty status comes back, which matches no expected row.
    AuthorizationStatus status()
    {
        Pending<AuthorizationStatus> pending;
        executor->authorizationStatus(never, pending.completion());
        auto result = pending.result();
        EXPECT_TRUE(result);
        return result ? *result : AuthorizationStatus{};
    }
};

TEST_F(StoreExecutor, StatusFollowsTheStore)
{
    struct Row
    {
        StoreStatus store;
        AuthorizationStatus answer;
    };
    // Write-only access counts as not authorized for reminders; only full access sets the flag.
    // The rows run against one executor, so an answer remembered from an earlier row would fail.
    const Row rows[] = {
        {StoreStatus::NotDetermined, {"not_determined", false}},
        {StoreStatus::Restricted, {"restricted", false}},
        {StoreStatus::Denied, {"denied", false}},
        {StoreStatus::WriteOnly, {"write_only", false}},
        {StoreStatus::FullAccess, {"authorized", true}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.answer.status);
        setStatus(row.store);
        EXPECT_EQ(status(), row.answer);
    }
}

TEST_F(StoreExecutor, AccessRequestsAskOnlyWhenFullAccessIsMissing)
{
    struct Row
    {
        const char* name;
        StoreStatus before;
        std::optional<StoreStatus> answer; // none: no prompt expected
        AuthorizationStatus result;
    };
    // Undetermined and write-only access lead to a prompt, while full access and denial are
    // answered from the recorded status.
    const Row rows[] = {
        {"already granted", StoreStatus::FullAccess, std::nullopt, {"authorized", true}},
        {"granted when asked",
         StoreStatus::NotDetermined,
         StoreStatus::FullAccess,
         {"authorized", true}},
        {"refused when asked", StoreStatus::NotDetermined, StoreStatus::Denied, {"denied", false}},
        {"write-only asks again",
         StoreStatus::WriteOnly,
         StoreStatus::FullAccess,
         {"authorized", true}},
        {"denied is not asked again", StoreStatus::Denied, std::nullopt, {"denied", false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        setStatus(row.before);
        // The prompter keeps counting across rows, so the check at the end of the loop uses the
        // difference: 1 for a row with an answer, 0 otherwise.
        const int promptsBefore = prompter->prompts();
        Pending<AuthorizationStatus> pending;
        executor->requestAccess(never, pending.completion());
        if (row.answer) {
            // The request runs asynchronously; waiting first makes sure the answer meets an open
            // prompt.
            prompter->waitForPrompt();
            prompter->answer(*row.answer);
        }
        auto result = pending.result();
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, row.result);
        EXPECT_EQ(prompter->prompts() - promptsBefore, row.answer ? 1 : 0);
    }
}

// A prompt that could not be shown is refused with its explanation for the owner; any other
// prompt error stays inside the agent.
TEST_F(StoreExecutor, APromptErrorFailsTheRequest)
{
    struct Row
    {
        const char* name;
        foundation::Error error;
        OperationErrorKind kind;
        const char* code;
    };
    // prompt_failed is replaced by the general code unexpected, while consent_unavailable keeps
    // its own code and is reported as Refused.
    const Row rows[] = {
        {"dialog failed",
         {"prompt_failed", "The dialog could not be shown."},
         OperationErrorKind::Unexpected,
         "unexpected"},
        {"no dialog possible",
         {"consent_unavailable", "No desktop session is known. Open Quorvel, then retry."},
         OperationErrorKind::Refused,
         "consent_unavailable"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Set again for each row, since a prompt is raised only while access is undecided or
        // write-only.
        setStatus(StoreStatus::NotDetermined);
        Pending<AuthorizationStatus> pending;
        executor->requestAccess(never, pending.completion());
        prompter->waitForPrompt();
        prompter->answer(row.error);
        auto result = pending.result();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, row.kind);
        EXPECT_EQ(result.error().error.code, row.code);
        // The message is compared only for a refusal, where it has to arrive unchanged.
        if (row.kind == OperationErrorKind::Refused) {
            EXPECT_EQ(result.error().error.message, row.error.message);
        }
    }
}

TEST_F(StoreExecutor, AnOpenPromptHoldsTheSlotUntilItIsAnsweredOrWithdrawn)
{
    setStatus(StoreStatus::NotDetermined);
    CancellationToken withdrawn;
    Pending<AuthorizationStatus> access;
    executor->requestAccess(withdrawn, access.completion());
    // Makes sure the prompt already holds the slot before anything else is queued; otherwise the
    // waiter count of 3 below would depend on timing.
    prompter->waitForPrompt();

    // Queued behind the prompt, in arrival order; one of them is withdrawn while it waits.
    Pending<AuthorizationStatus> first;
    Pending<std::vector<ReminderList>> second;
    Pending<std::vector<ReminderList>> third;
    CancellationToken secondToken;
    executor->authorizationStatus(never, first.completion());
    executor->listReminderLists(secondToken, second.completion());
    executor->listReminderLists(never, third.completion());
    EXPECT_TRUE(executor->slot().isBusy());
    EXPECT_EQ(executor->slot().waiterCount(), 3u);
    EXPECT_FALSE(first.isDone());
    // Cancelling a queued request does not answer it on the spot: it is still pending while the
    // prompt holds the slot.
    secondToken.cancel();
    EXPECT_FALSE(second.isDone());

    // Withdrawing the prompting request ends it at once; the late answer is still recorded.
    withdrawn.cancel();
    // This returns although the prompter has not been answered, so cancellation alone ends the
    // request and frees the slot for the waiters.
    auto ended = access.result();
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().isCancelled());

    // No answer has been recorded yet, so the first waiter still sees not_determined. The second
    // reports its cancellation, and the third, which was not cancelled, runs and is refused for
    // lack of permission.
    auto firstResult = first.result();
    ASSERT_TRUE(firstResult);
    EXPECT_EQ(*firstResult, (AuthorizationStatus{"not_determined", false}));
    auto secondResult = second.result();
    ASSERT_FALSE(secondResult);
    EXPECT_TRUE(secondResult.error().isCancelled());
    auto thirdResult = third.result();
    ASSERT_FALSE(thirdResult);
    EXPECT_EQ(thirdResult.error().error.code, "apple_reminders_permission_denied");

    // Must come after the queued results are collected: full access recorded earlier could change
    // what the first and third waiters report.
    prompter->answer(StoreStatus::FullAccess);
    EXPECT_EQ(status(), (AuthorizationStatus{"authorized", true}));
}

TEST_F(StoreExecutor, TheOperationsAnswerThroughTheSlot)
{
    // Places a reminder in the store's folder without using the executor, so the search below has
    // to combine it with one created through the executor. iCalendar lines end in CRLF, hence the
    // explicit \r\n.
    harness.put("reminders", "a.ics",
                "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quorvel tests//EN\r\nBEGIN:VTODO\r\n"
                "UID:a\r\nDTSTAMP:20260101T120000Z\r\nSUMMARY:Existing\r\nEND:VTODO\r\n"
                "END:VCALENDAR\r\n");

    Pending<std::vector<ReminderList>> discovered;
    executor->discoverReminderLists(never, discovered.completion());
    auto lists = discovered.result();
    ASSERT_TRUE(lists);
    ASSERT_EQ(lists->size(), 1u);
    EXPECT_EQ((*lists)[0].id, "local/reminders");
    EXPECT_TRUE((*lists)[0].isDefault);

    // The fields are positional: list id, title, notes, due time, url, priority. Notes and url are
    // absent here.
    Pending<ReminderRecord> created;
    executor->createReminder(
        {"local/reminders", "New", std::nullopt, "2026-03-01T09:30:00Z", std::nullopt, 3}, never,
        created.completion());
    auto record = created.result();
    // The streamed text is evaluated only when the assertion fails, so error() is not read from a
    // successful result.
    ASSERT_TRUE(record) << record.error().error.message;

    Pending<ReminderCompleteResult> completed;
    // Takes the id from the created record, so this step depends on the creation above.
    executor->setReminderCompleted({record->id, true, {"local/reminders"}}, never,
                                   completed.completion());
    auto done = completed.result();
    ASSERT_TRUE(done) << done.error().error.message;
    EXPECT_TRUE(done->completed);

    // "any" is needed to find both reminders, since Existing is open and New is now completed.
    Pending<ReminderSearchResult> searched;
    executor->searchReminders({{"local/reminders"}, std::nullopt, "any", 10}, never,
                              searched.completion());
    auto found = searched.result();
    ASSERT_TRUE(found);
    // Checked fatally before indexing. Existing must come before New, and New must still have
    // priority 3 after being completed.
    ASSERT_EQ(found->reminders.size(), 2u);
    EXPECT_EQ(found->reminders[0].title, "Existing");
    EXPECT_EQ(found->reminders[1].title, "New");
    EXPECT_TRUE(found->reminders[1].completed);
    EXPECT_EQ(found->reminders[1].priority, 3);
    EXPECT_TRUE(executor->calendarExecuting()) << "the calendar half runs on the same store";
}

TEST_F(StoreExecutor, AWithdrawnRequestNeverReachesTheStore)
{
    CancellationToken cancelled;
    // Cancelled before the call, so the request is already withdrawn when the executor receives
    // it.
    cancelled.cancel();
    Pending<ReminderRecord> created;
    executor->createReminder(
        {"local/reminders", "Never", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        cancelled, created.completion());
    auto result = created.result();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().isCancelled());
    // The error alone would not prove that nothing was written, so the folder is searched too. Any
    // .ics file there fails the test and is named in the output; other files are ignored.
    for (const auto& entry : std::filesystem::directory_iterator(harness.home() / "reminders")) {
        EXPECT_NE(entry.path().extension(), ".ics") << entry.path();
    }
}

} // namespace
} // namespace quorvel::eventkit
