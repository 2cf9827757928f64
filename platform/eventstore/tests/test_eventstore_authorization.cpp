// Access per entity type: the state file, requests answered by a scripted prompter, a prompt
// nobody answers that is cancelled, and answers that come too late; and the consent program's
// prompter, with scripts in the program's place.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/eventstore/tests/support/StoreHarness.h"

namespace quorvel::eventstore {
namespace {

using testing::ScriptedPrompter;
using testing::StoreHarness;

// Exercises how a store decides, asks for and records access to events and reminders. Access puts
// a ScriptedPrompter in the store, so a test plays the user from a second thread while
// requestAccessAndWait blocks its own. ConsentProgram runs the real ConsentProgramPrompter against
// shell scripts whose exit status stands for the owner's answer. Both start from NotDetermined,
// because a decided status is returned without a prompt. The member order matters here: the
// harness callback reads prompter and store refers into harness, so they have to be declared in
// that sequence.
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
    // Event takes on all five statuses in turn while Reminder is left alone, so a state file that
    // mixed up the two types would fail the second expectation.
    const AuthorizationStatus all[] = {AuthorizationStatus::NotDetermined,
                                       AuthorizationStatus::Restricted, AuthorizationStatus::Denied,
                                       AuthorizationStatus::FullAccess,
                                       AuthorizationStatus::WriteOnly};
    for (const auto status : all) {
        SCOPED_TRACE(std::string(authorizationStatusName(status)));
        ASSERT_TRUE(harness.store().setAuthorizationStatus(EntityType::Event, status));
        // Reopening makes the next read depend on what was saved. The test goes through
        // harness.store() here, not the fixture's reference, which was bound before any reopen.
        // The prompter option is passed again because reopen takes its own options callback.
        harness.reopen([this](StoreOptions& options) { options.prompter = prompter; });
        EXPECT_EQ(harness.store().authorizationStatus(EntityType::Event), status);
        EXPECT_EQ(harness.store().authorizationStatus(EntityType::Reminder),
                  AuthorizationStatus::NotDetermined);
    }
}

TEST_F(Access, AnUnreadableStateFileDecidesNothing)
{
    // A granted status is stored first, so the NotDetermined results below can't be a leftover
    // from SetUp. The store isn't reopened in between, which means that the status has to be read
    // from the file at the time of the query.
    ASSERT_TRUE(store.setAuthorizationStatus(EntityType::Event, AuthorizationStatus::FullAccess));
    testing::writeText(harness.home() / "authorization.json", "{\"events\":");
    EXPECT_EQ(store.authorizationStatus(EntityType::Event), AuthorizationStatus::NotDetermined);
    // Unlike the truncated text above, this is well-formed JSON, but its value names no status. It
    // too has to read as undecided and not as some default grant.
    testing::writeText(harness.home() / "authorization.json", "{\"events\":\"everything\"}");
    EXPECT_EQ(store.authorizationStatus(EntityType::Event), AuthorizationStatus::NotDetermined);
}

TEST_F(Access, ARequestAsksOnceAndRecordsTheAnswer)
{
    // The request blocks this thread until its completion runs, so the answer has to come from
    // another one. Waiting for the prompt first keeps the answer from arriving before there is a
    // question.
    std::thread user([this] {
        prompter->waitForPrompt();
        prompter->answer(AuthorizationStatus::FullAccess);
    });
    const auto result = testing::requestAccessAndWait(store, EntityType::Reminder, never);
    // The join comes before the first ASSERT: a failing ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the whole process.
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
    // No thread answers here. A status that wrongly led to a prompt would leave the request
    // waiting, since its token is not cancelled either.
    for (const auto status : {AuthorizationStatus::Denied, AuthorizationStatus::Restricted}) {
        SCOPED_TRACE(std::string(authorizationStatusName(status)));
        ASSERT_TRUE(store.setAuthorizationStatus(EntityType::Event, status));
        EXPECT_EQ(*testing::requestAccessAndWait(store, EntityType::Event, never), status);
    }
    EXPECT_EQ(prompter->prompts(), 0);
}

TEST_F(Access, WriteOnlyAccessCanBeRaisedOrDenied)
{
    // Write-only access is a decision, yet not a final one: a request still prompts, and the
    // answer replaces it in either direction. Here it goes down to Denied; the consent program's
    // table has the case where it rises to FullAccess.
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
        // Cancelling before the prompt is up would test the other path, where the request ends
        // without asking, as in ACancelledRequestShowsNoPrompt.
        prompter->waitForPrompt();
        cancellation.cancel();
    });
    const auto result = testing::requestAccessAndWait(store, EntityType::Event, cancellation);
    canceller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "cancelled");
    // Cancellation is not an answer, so the status stays undecided and a later request can ask
    // again.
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
    // Either side may win a given round, so the race is repeated 50 times to give both orders a
    // chance. The one completion may carry the answer or the cancellation; its content is not
    // checked, just the count.
    for (int round = 0; round < 50; ++round) {
        // Each round leaves an answer behind, even when cancellation came first. Without this
        // reset the next request would return the recorded FullAccess without a prompt, and
        // waitForPrompt would have nothing to wait for.
        ASSERT_TRUE(
            store.setAuthorizationStatus(EntityType::Event, AuthorizationStatus::NotDetermined));
        CancellationToken cancellation;
        std::atomic<int> completions{0};
        store.requestAccess(EntityType::Event, cancellation,
                            [&](foundation::Result<AuthorizationStatus>) { ++completions; });
        prompter->waitForPrompt();
        std::thread answering([&] { prompter->answer(AuthorizationStatus::FullAccess); });
        cancellation.cancel();
        // After the join both the answer and the cancellation have returned, so a second
        // completion from either would already be counted. It also keeps the completion's
        // reference to the counter valid, and stops a late answer from overwriting the next
        // round's reset.
        answering.join();
        EXPECT_EQ(completions.load(), 1);
    }
}

TEST_F(Access, AnErrorFromThePromptIsPassedOn)
{
    std::thread user([this] {
        prompter->waitForPrompt();
        // The prompter can hand back an error in place of a status. Its code has to reach the
        // caller unchanged, and the status stays undecided, so a failed prompt does not count as a
        // refusal.
        prompter->answer(foundation::Error{"prompt_failed", "The dialog could not be shown."});
    });
    const auto result = testing::requestAccessAndWait(store, EntityType::Event, never);
    user.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "prompt_failed");
    EXPECT_EQ(store.authorizationStatus(EntityType::Event), AuthorizationStatus::NotDetermined);
}

// The consent program's part is played by small shell scripts: each records its arguments and
// environment beside itself and ends as the owner's answer would end the dialog.
class ConsentProgram : public ::testing::Test
{
protected:
    testing::TemporaryDirectory scripts;
    CancellationToken never;
    // A mixture on purpose: the display and home entries have to reach the program, while the
    // loader and Qt entries have to be dropped on the way. TheOwnersAnswerIsRecorded checks both
    // halves.
    const std::vector<std::string> desktop{"DISPLAY=:7",
                                           "HOME=/home/owner",
                                           "LANG=C.UTF-8",
                                           "LD_PRELOAD=/tmp/inject.so",
                                           "QT_QPA_PLATFORM=offscreen",
                                           "QT_PLUGIN_PATH=/tmp/plugins"};

    // Writes an executable script and returns its path. Since $0 is the path the script was
    // started by, its records land in "<path>.args", one argument per line, and "<path>.env". The
    // ending runs last, so both records exist even when it exits with an error or kills the
    // script.
    std::filesystem::path script(const std::string& name, const std::string& ending)
    {
        const auto path = scripts.path() / name;
        testing::writeText(path, "#!/bin/sh\n"
                                 "printf '%s\\n' \"$@\" > \"$0.args\"\n"
                                 "env > \"$0.env\"\n" +
                                     ending + "\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }

    // Builds a store whose prompter runs the given program with the given environment. The options
    // callback holds its own shared pointer to the prompter, so nothing here refers back to the
    // fixture. EXPECT is used because ASSERT needs a function that returns void, and this one
    // returns the harness.
    static std::unique_ptr<StoreHarness> harnessAsking(std::filesystem::path program,
                                                       std::vector<std::string> environment)
    {
        auto prompter = std::make_shared<ConsentProgramPrompter>(
            ConsentProgramPrompter::Options{std::move(program), std::move(environment)});
        auto harness = std::make_unique<StoreHarness>(
            [prompter](StoreOptions& options) { options.prompter = prompter; });
        for (const auto type : {EntityType::Event, EntityType::Reminder}) {
            EXPECT_TRUE(
                harness->store().setAuthorizationStatus(type, AuthorizationStatus::NotDetermined));
        }
        return harness;
    }
};

TEST_F(ConsentProgram, TheOwnersAnswerIsRecorded)
{
    struct Row
    {
        const char* name;
        EntityType type;
        AuthorizationStatus before;
        const char* ending;
        AuthorizationStatus after;
        const char* access;
    };
    // Exit 0 grants full access, 1 denies and 2 means closed without an answer. The last case
    // keeps whatever was there before: NotDetermined stays NotDetermined and WriteOnly stays
    // WriteOnly. The access word follows the entity type, "calendars" for Event and "reminders"
    // for Reminder.
    const Row rows[] = {
        {"allow", EntityType::Event, AuthorizationStatus::NotDetermined, "exit 0",
         AuthorizationStatus::FullAccess, "calendars"},
        {"don't allow", EntityType::Reminder, AuthorizationStatus::NotDetermined, "exit 1",
         AuthorizationStatus::Denied, "reminders"},
        {"allow over write-only", EntityType::Event, AuthorizationStatus::WriteOnly, "exit 0",
         AuthorizationStatus::FullAccess, "calendars"},
        {"closed without an answer", EntityType::Event, AuthorizationStatus::NotDetermined,
         "exit 2", AuthorizationStatus::NotDetermined, "calendars"},
        {"closed, write-only kept", EntityType::Event, AuthorizationStatus::WriteOnly, "exit 2",
         AuthorizationStatus::WriteOnly, "calendars"},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The counter gives each row its own script, consent-0 to consent-4, so a row can't pass
        // on the .args or .env file that an earlier one left.
        const auto program = script("consent-" + std::to_string(index++), row.ending);
        auto harness = harnessAsking(program, desktop);
        ASSERT_TRUE(harness->store().setAuthorizationStatus(row.type, row.before));
        const auto result = testing::requestAccessAndWait(harness->store(), row.type, never);
        // Closing the dialog is a successful request that reports the unchanged status, not an
        // error, so this holds for the exit 2 rows as well.
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, row.after);
        EXPECT_EQ(harness->store().authorizationStatus(row.type), row.after);
        EXPECT_EQ(testing::readText(program.string() + ".args"),
                  std::string("--access\n") + row.access + "\n");
        const auto environment = testing::readText(program.string() + ".env");
        // PATH is not in the desktop list, so its fixed value can't have been copied from there.
        for (const char* passed : {"DISPLAY=:7\n", "HOME=/home/owner\n", "PATH=/usr/bin:/bin\n"}) {
            EXPECT_NE(environment.find(passed), std::string::npos) << passed;
        }
        // Names that must be absent from the dump, whatever their value. LD_PRELOAD makes the
        // loader pull a library into the process, and the two Qt variables choose the platform
        // backend and where plugins are loaded from.
        for (const char* kept : {"LD_PRELOAD", "QT_QPA_PLATFORM", "QT_PLUGIN_PATH"}) {
            EXPECT_EQ(environment.find(kept), std::string::npos) << kept;
        }
    }
}

// When no dialog can be shown the request fails with what is missing and what to do, and
// nothing is recorded.
TEST_F(ConsentProgram, WhenNoDialogCanBeShownTheOwnerIsToldAndNothingIsRecorded)
{
    struct Row
    {
        const char* name;
        std::string program;
        std::vector<std::string> environment;
        const char* explains;
    };
    // The first two rows fail before a program is started; an empty DISPLAY or WAYLAND_DISPLAY
    // counts as none. The others fail at the start or by how the program ends: a missing file, a
    // death by signal, and an exit status outside 0, 1 and 2.
    const Row rows[] = {
        {"no display",
         script("consent-a", "exit 0"),
         {"HOME=/home/owner", "LANG=C.UTF-8"},
         "no desktop session is known to the calendar background service. Quorvel records your "
         "desktop session when it starts on your desktop: quit Quorvel, open it again"},
        {"empty display values",
         script("consent-b", "exit 0"),
         {"DISPLAY=", "WAYLAND_DISPLAY="},
         "no desktop session is known to the calendar background service. Quorvel records your "
         "desktop session when it starts on your desktop: quit Quorvel, open it again"},
        {"program missing", (scripts.path() / "missing").string(), desktop, "could not be started"},
        {"dialog aborted", script("consent-c", "kill -ABRT $$"), desktop,
         "couldn't show its access dialog on the desktop session"},
        {"unknown exit", script("consent-d", "exit 9"), desktop,
         "couldn't show its access dialog on the desktop session"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto harness = harnessAsking(row.program, row.environment);
        const auto result =
            testing::requestAccessAndWait(harness->store(), EntityType::Reminder, never);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, consentUnavailableError);
        EXPECT_NE(result.error().message.find(row.explains), std::string::npos)
            << result.error().message;
        EXPECT_NE(result.error().message.find("then choose Connect again."), std::string::npos);
        EXPECT_EQ(harness->store().authorizationStatus(EntityType::Reminder),
                  AuthorizationStatus::NotDetermined);
    }
    // The script would have granted access with exit 0, and it writes its .args file before that,
    // so the missing file shows that it was not run at all.
    EXPECT_FALSE(std::filesystem::exists(scripts.path() / "consent-a.args"));
    // A Wayland session alone is a display.
    auto harness = harnessAsking(script("consent-e", "exit 0"), {"WAYLAND_DISPLAY=wayland-0"});
    EXPECT_EQ(*testing::requestAccessAndWait(harness->store(), EntityType::Event, never),
              AuthorizationStatus::FullAccess);
}

TEST_F(ConsentProgram, ARequestCancelledMidPromptLeavesTheQuestionOpen)
{
    // The script marks that it is running with a .started file, then polls for a .release file and
    // grants access once that appears. This lets the test hold the dialog open for as long as it
    // needs.
    const auto program = script("consent", ": > \"$0.started\"\n"
                                           "while [ ! -e \"$0.release\" ]; do sleep 0.02; done\n"
                                           "exit 0");
    auto harness = harnessAsking(program, desktop);
    CancellationToken cancellation;
    std::thread owner([&] {
        // The token is cancelled after the script is known to be running, so the request ends in
        // the middle of a prompt and not ahead of one.
        while (!std::filesystem::exists(program.string() + ".started")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        cancellation.cancel();
    });
    const auto result =
        testing::requestAccessAndWait(harness->store(), EntityType::Event, cancellation);
    owner.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "cancelled");
    EXPECT_EQ(harness->store().authorizationStatus(EntityType::Event),
              AuthorizationStatus::NotDetermined);

    // The dialog stays until the owner answers, and their answer is kept.
    testing::writeText(program.string() + ".release", "");
    // The answer arrives without a request to wait on, so the status is polled. The loop stops at
    // the first change and gives up after 3000 rounds of at least 10 ms, about 30 seconds; the
    // expectation below then reports the failure.
    for (int round = 0; round < 3000 && harness->store().authorizationStatus(EntityType::Event) ==
                                            AuthorizationStatus::NotDetermined;
         ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(harness->store().authorizationStatus(EntityType::Event),
              AuthorizationStatus::FullAccess);
}

TEST(DefaultPrompter, OutsideABundleNothingIsGranted)
{
    // This test program is in no app bundle, so there is no consent program to ask.
    StoreHarness harness;
    ASSERT_TRUE(harness.store().setAuthorizationStatus(EntityType::Reminder,
                                                       AuthorizationStatus::NotDetermined));
    CancellationToken never;
    const auto result = testing::requestAccessAndWait(harness.store(), EntityType::Reminder, never);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, consentUnavailableError);
    EXPECT_EQ(harness.store().authorizationStatus(EntityType::Reminder),
              AuthorizationStatus::NotDetermined);
}

TEST(Cancellation, CallbacksRunOnceAndWithdrawnOnesNever)
{
    CancellationToken token;
    int first = 0;
    int withdrawn = 0;
    // The returned registration keeps the callback in place for as long as it lives, so it has to
    // be held in a variable until after cancel.
    auto keep = token.onCancel([&] { ++first; });
    {
        // Leaving the inner block destroys this registration before the token is cancelled, which
        // withdraws its callback.
        auto dropped = token.onCancel([&] { ++withdrawn; });
    }
    token.cancel();
    token.cancel();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(withdrawn, 0);
    int late = 0;
    // Registering on a token that is already cancelled runs the callback before onCancel returns,
    // so code that registers late does not miss the cancellation.
    auto after = token.onCancel([&] { ++late; });
    EXPECT_EQ(late, 1);
    EXPECT_TRUE(token.isCancelled());
}

} // namespace
} // namespace quorvel::eventstore
