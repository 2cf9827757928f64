// Access per entity type: the state file, requests answered by a scripted prompter, a prompt
// nobody answers that is cancelled, and answers that come too late.

#include <gtest/gtest.h>

#include <thread>

#include "platform/eventstore/tests/support/StoreHarness.h"

namespace quorvel::eventstore {
namespace {

using testing::ScriptedPrompter;
using testing::StoreHarness;

class Access : public ::testing::Test
{
protected:
    std::shared_ptr<ScriptedPrompter> prompter = std::make_shared<ScriptedPrompter>();
    StoreHarness harness{[this](StoreOptions& options) { options.prompter = prompter; }};
    EventStore& store = harness.store();
    CancellationToken never;

    void SetUp() override
    {
        ASSERT_TRUE(
            store.setAuthorizationStatus(EntityType::Reminder, AuthorizationStatus::NotDetermined));
        ASSERT_TRUE(
            store.setAuthorizationStatus(EntityType::Event, AuthorizationStatus::NotDetermined));
    }
};

TEST_F(Access, StatusesPersistPerEntityType)
{
    const AuthorizationStatus all[] = {AuthorizationStatus::NotDetermined,
                                       AuthorizationStatus::Restricted, AuthorizationStatus::Denied,
                                       AuthorizationStatus::FullAccess,
                                       AuthorizationStatus::WriteOnly};
    for (const auto status : all) {
        SCOPED_TRACE(std::string(authorizationStatusName(status)));
        ASSERT_TRUE(harness.store().setAuthorizationStatus(EntityType::Event, status));
        harness.reopen([this](StoreOptions& options) { options.prompter = prompter; });
        EXPECT_EQ(harness.store().authorizationStatus(EntityType::Event), status);
        EXPECT_EQ(harness.store().authorizationStatus(EntityType::Reminder),
                  AuthorizationStatus::NotDetermined);
    }
}

TEST_F(Access, AnUnreadableStateFileDecidesNothing)
{
    ASSERT_TRUE(store.setAuthorizationStatus(EntityType::Event, AuthorizationStatus::FullAccess));
    testing::writeText(harness.home() / "authorization.json", "{\"events\":");
    EXPECT_EQ(store.authorizationStatus(EntityType::Event), AuthorizationStatus::NotDetermined);
    testing::writeText(harness.home() / "authorization.json", "{\"events\":\"everything\"}");
    EXPECT_EQ(store.authorizationStatus(EntityType::Event), AuthorizationStatus::NotDetermined);
}

TEST_F(Access, ARequestAsksOnceAndRecordsTheAnswer)
{
    std::thread user([this] {
        prompter->waitForPrompt();
        prompter->answer(AuthorizationStatus::FullAccess);
    });
    const auto result = testing::requestAccessAndWait(store, EntityType::Reminder, never);
    user.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, AuthorizationStatus::FullAccess);
    EXPECT_EQ(prompter->prompts(), 1);
    EXPECT_EQ(store.authorizationStatus(EntityType::Reminder), AuthorizationStatus::FullAccess);
    EXPECT_EQ(store.authorizationStatus(EntityType::Event), AuthorizationStatus::NotDetermined);

    // Granted already: no second prompt.
    EXPECT_EQ(*testing::requestAccessAndWait(store, EntityType::Reminder, never),
              AuthorizationStatus::FullAccess);
    EXPECT_EQ(prompter->prompts(), 1);
}

TEST_F(Access, DecidedRefusalsAreReturnedWithoutAPrompt)
{
    for (const auto status : {AuthorizationStatus::Denied, AuthorizationStatus::Restricted}) {
        SCOPED_TRACE(std::string(authorizationStatusName(status)));
        ASSERT_TRUE(store.setAuthorizationStatus(EntityType::Event, status));
        EXPECT_EQ(*testing::requestAccessAndWait(store, EntityType::Event, never), status);
    }
    EXPECT_EQ(prompter->prompts(), 0);
}

TEST_F(Access, WriteOnlyAccessCanBeRaisedOrDenied)
{
    ASSERT_TRUE(store.setAuthorizationStatus(EntityType::Event, AuthorizationStatus::WriteOnly));
    std::thread user([this] {
        prompter->waitForPrompt();
        prompter->answer(AuthorizationStatus::Denied);
    });
    const auto result = testing::requestAccessAndWait(store, EntityType::Event, never);
    user.join();
    EXPECT_EQ(*result, AuthorizationStatus::Denied);
}

TEST_F(Access, APromptNobodyAnswersEndsWhenTheRequestIsCancelled)
{
    CancellationToken cancellation;
    std::thread canceller([&] {
        prompter->waitForPrompt();
        cancellation.cancel();
    });
    const auto result = testing::requestAccessAndWait(store, EntityType::Event, cancellation);
    canceller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "cancelled");
    EXPECT_EQ(store.authorizationStatus(EntityType::Event), AuthorizationStatus::NotDetermined);

    // The user answers later: the request has ended, but the answer is theirs and is kept.
    prompter->answer(AuthorizationStatus::FullAccess);
    EXPECT_EQ(store.authorizationStatus(EntityType::Event), AuthorizationStatus::FullAccess);
}

TEST_F(Access, ACancelledRequestShowsNoPrompt)
{
    CancellationToken cancellation;
    cancellation.cancel();
    const auto result = testing::requestAccessAndWait(store, EntityType::Event, cancellation);
    EXPECT_EQ(result.error().code, "cancelled");
    EXPECT_EQ(prompter->prompts(), 0);
}

TEST_F(Access, TheCompletionRunsExactlyOnceWhenAnswerAndCancellationRace)
{
    for (int round = 0; round < 50; ++round) {
        ASSERT_TRUE(
            store.setAuthorizationStatus(EntityType::Event, AuthorizationStatus::NotDetermined));
        CancellationToken cancellation;
        std::atomic<int> completions{0};
        store.requestAccess(EntityType::Event, cancellation,
                            [&](foundation::Result<AuthorizationStatus>) { ++completions; });
        prompter->waitForPrompt();
        std::thread answering([&] { prompter->answer(AuthorizationStatus::FullAccess); });
        cancellation.cancel();
        answering.join();
        EXPECT_EQ(completions.load(), 1);
    }
}

TEST_F(Access, AnErrorFromThePromptIsPassedOn)
{
    std::thread user([this] {
        prompter->waitForPrompt();
        prompter->answer(foundation::Error{"prompt_failed", "The dialog could not be shown."});
    });
    const auto result = testing::requestAccessAndWait(store, EntityType::Event, never);
    user.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "prompt_failed");
    EXPECT_EQ(store.authorizationStatus(EntityType::Event), AuthorizationStatus::NotDetermined);
}

TEST(DefaultPrompter, GrantsFullAccessOnRequest)
{
    StoreHarness harness;
    ASSERT_TRUE(harness.store().setAuthorizationStatus(EntityType::Reminder,
                                                       AuthorizationStatus::NotDetermined));
    CancellationToken never;
    EXPECT_EQ(*testing::requestAccessAndWait(harness.store(), EntityType::Reminder, never),
              AuthorizationStatus::FullAccess);
}

TEST(Cancellation, CallbacksRunOnceAndWithdrawnOnesNever)
{
    CancellationToken token;
    int first = 0;
    int withdrawn = 0;
    auto keep = token.onCancel([&] { ++first; });
    {
        auto dropped = token.onCancel([&] { ++withdrawn; });
    }
    token.cancel();
    token.cancel();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(withdrawn, 0);
    int late = 0;
    auto after = token.onCancel([&] { ++late; });
    EXPECT_EQ(late, 1);
    EXPECT_TRUE(token.isCancelled());
}

} // namespace
} // namespace quorvel::eventstore
