// The connection layer's request path: the handshake gate, identifiers, the per-connection and
// agent-wide caps, duplicates, the time-out with and without a mutation, withdrawal by the
// client, the end of a connection, and the restarts these ask for (including the drain that
// keeps a restart from cutting another connection's mutation).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AgentHarness.h"
#include "eventkit_agent/operations/BridgeResponseEncoder.h"

using namespace quorvel::eventkit;
using namespace quorvel::eventkit::test;

namespace {

// The three kinds the tests tell apart. A plain request has no flag set; a mutation gets its own
// time-out reply and holds back a restart; a marked one asks for a restart when it times out, is
// withdrawn or loses its connection.
constexpr RemindersAgentRequestKind plain{};
constexpr RemindersAgentRequestKind mutation{.isMutation = true};
constexpr RemindersAgentRequestKind marked{.restartAgentOnCancellation = true};

// The envelope an operation completes with. The connection passes it on unchanged, so the tests
// use the same call for the result they hand in and the reply they expect.
std::string success(const std::string& word)
{
    return BridgeResponseEncoder::success(boost::json::value(word));
}

// Compared as whole strings, so key order and wording count as well as the code.
const std::string timeoutReply =
    R"({"error":{"code":"reminders_agent_timeout","message":"The Apple EventKit background service timed out."},"ok":false})";
const std::string outcomeUnknownReply =
    R"({"error":{"code":"connector_outcome_unknown","message":"The Apple EventKit background service timed out after dispatching a mutation. Check the affected app before retrying."},"ok":false})";

} // namespace

// The refusal has to come before any bookkeeping: both the coordinator's and the lifecycle's
// request counts stay at 0.
TEST(AgentConnection, OperationsBeforeTheHandshakeAreRefusedWithoutASlot)
{
    ManualOperations operations;
    ReplyRecorder replies;
    AgentHarness agent;
    auto connection = agent.connect(/*authenticate=*/false);
    connection->start("r1", plain, replies.callback("r1"), operations.make("r1"));
    EXPECT_EQ(replies.wait("r1"), handshakeRequiredReply());
    EXPECT_EQ(agent.coordinator().activeRequestCount(), 0u);
    EXPECT_EQ(agent.lifecycle().requestCount(), 0);
    // Withdrawing before the handshake does nothing either.
    connection->cancelRequest("r1");
    EXPECT_FALSE(agent.restart().isRestartScheduled());
}

// The limit applies to the trimmed identifier: two blanks, 128 letters and a newline make 131
// bytes and are admitted, while 129 letters are refused.
TEST(AgentConnection, RequestIdentifiersAreTrimmedAndBounded)
{
    struct Row
    {
        const char* name;
        std::string identifier;
        bool admitted;
    };
    const Row rows[] = {
        {"128 bytes", std::string(128, 'a'), true},
        {"128 bytes within blanks", "  " + std::string(128, 'b') + "\n", true},
        {"129 bytes", std::string(129, 'c'), false},
        {"only blanks", " \t\n ", false},
        {"empty", "", false},
    };
    AgentHarness agent;
    auto connection = agent.connect();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new recorder for each row, because all rows record under the same key.
        ReplyRecorder replies;
        connection->start(row.identifier, plain, replies.callback("r"),
                          [](const CancellationToken&, OperationCompletion<std::string> done) {
                              // Completes as soon as it runs, so an admitted row is answered with
                              // the bare "{}" and gives its place back.
                              done(std::string("{}"));
                          });
        auto reply = replies.wait("r");
        ASSERT_TRUE(reply);
        EXPECT_EQ(
            *reply,
            row.admitted
                ? "{}"
                : R"({"error":{"code":"invalid_option","message":"request identifier is empty or too large."},"ok":false})");
    }
    EXPECT_EQ(agent.coordinator().activeRequestCount(), 0u);
}

TEST(AgentConnection, ADuplicateIdentifierIsBusyUntilTheFirstIsAnswered)
{
    ManualOperations operations;
    ReplyRecorder replies;
    AgentHarness agent;
    auto connection = agent.connect();
    connection->start("same", plain, replies.callback("first"), operations.make("first"));
    // Trimmed, this is the identifier already in use. The newcomer is refused and the first
    // request goes on undisturbed.
    connection->start(" same ", plain, replies.callback("second"), operations.make("second"));
    EXPECT_EQ(replies.wait("second"), busyReply());
    ASSERT_TRUE(operations.waitStarted("first"));
    operations.complete("first", success("one"));
    EXPECT_EQ(replies.wait("first"), success("one"));
    // Once the first is answered its identifier is free again, so the same text is admitted a
    // second time.
    connection->start("same", plain, replies.callback("third"), operations.make("third"));
    ASSERT_TRUE(operations.waitStarted("third"));
    operations.complete("third", success("three"));
    EXPECT_EQ(replies.wait("third"), success("three"));
    // A zero wait only looks at the present state: the operation of the refused request must not
    // have been started.
    EXPECT_FALSE(operations.waitStarted("second", std::chrono::milliseconds(0)));
}

TEST(AgentConnection, The129thRequestIsBusyOnAConnectionAndAcrossTheAgent)
{
    ManualOperations operations;
    ReplyRecorder replies;
    AgentHarness agent;
    auto first = agent.connect();
    auto second = agent.connect();
    // 100 requests here and 28 on the second connection make 128, the agent-wide cap. None is
    // completed, so all keep their places.
    for (int i = 0; i < 100; ++i) {
        const auto id = "a" + std::to_string(i);
        first->start(id, plain, replies.callback(id), operations.make(id));
    }
    for (int i = 0; i < 28; ++i) {
        const auto id = "b" + std::to_string(i);
        second->start(id, plain, replies.callback(id), operations.make(id));
    }
    EXPECT_EQ(replies.count(), 0u) << "the 128th is admitted";
    EXPECT_EQ(agent.coordinator().activeRequestCount(), 128u);
    // Across the agent: both connections are refused.
    second->start("b-over", plain, replies.callback("b-over"), operations.make("b-over"));
    // This connection holds only 100 requests, below its own cap, so its refusal can come only
    // from the agent-wide count.
    first->start("a-over", plain, replies.callback("a-over"), operations.make("a-over"));
    EXPECT_EQ(replies.wait("b-over"), busyReply());
    EXPECT_EQ(replies.wait("a-over"), busyReply());

    // Per connection: with the second connection gone, the first still stops at 128.
    second->invalidate();
    // The invalidation gave back 28 places, which leaves 100; a100 to a127 bring the first
    // connection to 128 on its own.
    for (int i = 100; i < 128; ++i) {
        const auto id = "a" + std::to_string(i);
        first->start(id, plain, replies.callback(id), operations.make(id));
    }
    EXPECT_EQ(first->activeRequestCount(), 128u);
    first->start("a-129", plain, replies.callback("a-129"), operations.make("a-129"));
    EXPECT_EQ(replies.wait("a-129"), busyReply());
    // The refused request has not been counted.
    EXPECT_EQ(agent.coordinator().activeRequestCount(), 128u);
}

// The kind decides the reply: a mutation may already have taken effect, so its outcome is reported
// as unknown, while the other two get the plain time-out. Only the marked kind also restarts the
// agent.
TEST(AgentConnection, TimeOutsAnswerByKindAndDropTheLateResult)
{
    struct Row
    {
        const char* name;
        RemindersAgentRequestKind kind;
        std::string reply;
        bool restarts;
    };
    const Row rows[] = {
        {"read", plain, timeoutReply, false},
        {"mutation", mutation, outcomeUnknownReply, false},
        {"marked for restart", marked, timeoutReply, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ManualOperations operations;
        ReplyRecorder replies;
        // The operation is not completed before the reply is awaited, so the answer can come only
        // from the 20 ms limit.
        AgentHarness agent({.requestTimeout = std::chrono::milliseconds(20), .executor = nullptr});
        auto connection = agent.connect();
        connection->start("r", row.kind, replies.callback("r"), operations.make("r"));
        EXPECT_EQ(replies.wait("r"), row.reply);
        // The task may not have started before the time-out; if it did, it was cancelled, and
        // its late result goes nowhere.
        if (operations.waitStarted("r", std::chrono::milliseconds(0))) {
            EXPECT_TRUE(operations.isCancelled("r"));
            operations.complete("r", success("late"));
        }
        // The time-out reply stays the only one, even where a late result was handed in.
        EXPECT_EQ(replies.count(), 1u);
        EXPECT_EQ(agent.coordinator().activeRequestCount(), 0u);
        EXPECT_EQ(agent.lifecycle().requestCount(), 0);
        if (row.restarts) {
            // A marked request is no mutation, so the restart has nothing to drain and the agent
            // goes on to its exit.
            EXPECT_TRUE(agent.waitForExit());
        } else {
            EXPECT_EQ(agent.restart().restartRequests(), 0);
        }
    }
}

// Withdrawal cancels the operation, frees the request's place and leaves it without a reply. The
// last row is the counter-example: an identifier that matches nothing must change nothing.
TEST(AgentConnection, CancellationWithdrawsUnansweredAndRestartsOnlyWhenMarked)
{
    struct Row
    {
        const char* name;
        RemindersAgentRequestKind kind;
        std::string sent;
        std::string cancelled;
        bool withdrawn;
    };
    const Row rows[] = {
        {"plain", plain, "id", "id", true},
        {"mutation", mutation, "id", "id", true},
        {"marked", marked, "id", "id", true},
        // Admission trims; withdrawal reaches the request the same way.
        {"blanks around", plain, " id\n", " id\n", true},
        {"blanks only on withdrawal", plain, "id", "\tid ", true},
        {"other identifier", marked, "id", "other", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ManualOperations operations;
        ReplyRecorder replies;
        AgentHarness agent;
        auto connection = agent.connect();
        connection->start(row.sent, row.kind, replies.callback("r"), operations.make("r"));
        // The operation must have started, so that there is a running call whose cancellation can
        // be checked and which can be completed below.
        ASSERT_TRUE(operations.waitStarted("r"));
        connection->cancelRequest(row.cancelled);
        EXPECT_EQ(operations.isCancelled("r"), row.withdrawn);
        // In the last row the request is still in flight, so both counts stay at 1.
        EXPECT_EQ(agent.coordinator().activeRequestCount(), row.withdrawn ? 0u : 1u);
        EXPECT_EQ(agent.lifecycle().requestCount(), row.withdrawn ? 0 : 1);
        // Both conditions are needed: the plain and mutation rows are withdrawn without the mark,
        // and the last row has the mark but is not withdrawn.
        EXPECT_EQ(agent.restart().isRestartScheduled(),
                  row.withdrawn && row.kind.restartAgentOnCancellation);
        // A result after a withdrawal is dropped; in the last row the same call delivers the
        // normal reply. The check follows at once, so the reply has to be recorded by the time
        // complete() returns.
        operations.complete("r", success("done"));
        EXPECT_EQ(replies.has("r"), !row.withdrawn);
    }
}

// Ending a connection acts as a withdrawal of each of its requests, whatever their kind:
// operations are cancelled, counts return to 0 and no reply is sent.
TEST(AgentConnection, TheEndOfAConnectionAbandonsEverythingOnce)
{
    ManualOperations operations;
    ReplyRecorder replies;
    AgentHarness agent;
    auto connection = agent.connect();
    EXPECT_EQ(agent.lifecycle().connectionCount(), 1);
    connection->start("plain", plain, replies.callback("plain"), operations.make("plain"));
    connection->start("mutation", mutation, replies.callback("mutation"),
                      operations.make("mutation"));
    connection->start("marked", marked, replies.callback("marked"), operations.make("marked"));
    for (const char* name : {"plain", "mutation", "marked"}) {
        ASSERT_TRUE(operations.waitStarted(name)) << name;
    }
    EXPECT_EQ(agent.coordinator().activeRequestCount(), 3u);

    connection->invalidate();
    // The second call must find nothing left to do; otherwise the connection count or the restart
    // count below would be off.
    connection->invalidate();
    for (const char* name : {"plain", "mutation", "marked"}) {
        EXPECT_TRUE(operations.isCancelled(name)) << name;
        // Late results of abandoned operations must not reach the recorder, which is checked right
        // after this loop.
        operations.complete(name, success(name));
    }
    EXPECT_EQ(replies.count(), 0u);
    EXPECT_EQ(agent.coordinator().activeRequestCount(), 0u);
    EXPECT_EQ(agent.lifecycle().requestCount(), 0);
    EXPECT_EQ(agent.lifecycle().connectionCount(), 0);
    // Of the three requests only the marked one asks for a restart, and the repeated invalidate()
    // adds no second.
    EXPECT_EQ(agent.restart().restartRequests(), 1);
    // A closed connection serves nothing more.
    connection->start("later", plain, replies.callback("later"), operations.make("later"));
    // Invalidation closes the same gate a missing handshake does, hence the same reply.
    EXPECT_EQ(replies.wait("later"), handshakeRequiredReply());
}

TEST(AgentConnection, AFailedHandshakeClosesTheGateAndAsksForOneRestart)
{
    ReplyRecorder replies;
    // The delay of a minute keeps the restart from starting during the test. Once draining, the
    // agent would refuse the second connection made below.
    AgentHarness agent({.restartDelay = std::chrono::milliseconds(60'000), .executor = nullptr});
    auto connection = agent.connect();
    EXPECT_TRUE(connection->isAuthenticated());
    // connect() has already authenticated this connection, so the test shows that a later mismatch
    // takes that state away again.
    connection->handshake(2, "55", replies.callback("mismatch"));
    EXPECT_EQ(
        replies.wait("mismatch"),
        R"({"error":{"code":"reminders_agent_version_mismatch","message":"The Quorvel core and Apple Reminders background service are from different builds. Reinstall or relaunch Quorvel."},"ok":false})");
    EXPECT_FALSE(connection->isAuthenticated());
    connection->start("r", plain, replies.callback("r"),
                      [](const CancellationToken&, OperationCompletion<std::string>) {});
    EXPECT_EQ(replies.wait("r"), handshakeRequiredReply());
    // The same connection fails a second time, but it has already asked, so the count stays at 1.
    connection->handshake(1, "54", replies.callback("again"));
    EXPECT_EQ(agent.restart().restartRequests(), 1);
    // Another connection asks on its own.
    auto other = agent.connect();
    other->handshake(3, "54", replies.callback("other"));
    // The limit of one request is kept per connection, not for the agent: one from each makes 2.
    EXPECT_EQ(agent.restart().restartRequests(), 2);
}

// A restart goes through a drain: admission closes first, running mutations may finish and be
// answered, and then the agent exits. Reads are not waited for.
TEST(AgentConnection, ARestartWaitsForMutationsOfOtherConnections)
{
    ManualOperations operations;
    ReplyRecorder replies;
    AgentHarness agent({.restartDelay = std::chrono::milliseconds(1), .executor = nullptr});
    auto writer = agent.connect();
    auto reader = agent.connect();
    writer->start("create", mutation, replies.callback("create"), operations.make("create"));
    reader->start("search", plain, replies.callback("search"), operations.make("search"));
    // The mutation has to be running before the restart is asked for, or there would be nothing
    // for the drain to wait on.
    ASSERT_TRUE(operations.waitStarted("create"));
    // Two requests are in flight, but only the mutation is registered with the restart; the search
    // does not hold it back.
    EXPECT_EQ(agent.restart().registeredMutations(), 1);

    // Another client of another build: the agent is to restart.
    auto stale = agent.connect();
    stale->handshake(2, "53", replies.callback("stale"));
    ASSERT_TRUE(replies.wait("stale"));
    // Draining: no new connection, no new request; the mutation still runs.
    for (int i = 0; i < 2000 && agent.restart().isAdmittingRequests(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(agent.restart().isAdmittingRequests());
    EXPECT_TRUE(agent.admissionClosed());
    // While draining, a new connection is refused outright and the harness returns null.
    EXPECT_EQ(agent.connect(), nullptr);
    // The reader is still authenticated, so it is told busy and not that a handshake is required.
    reader->start("late", plain, replies.callback("late"), operations.make("late"));
    EXPECT_EQ(replies.wait("late"), busyReply());
    // The delay has passed and admission is closed, so only the running mutation keeps the agent
    // from exiting.
    EXPECT_FALSE(agent.exitRequested());
    EXPECT_FALSE(operations.isCancelled("create"));

    // The mutation finishes and is answered; only then does the agent end.
    operations.complete("create", success("created"));
    EXPECT_EQ(replies.wait("create"), success("created"));
    EXPECT_TRUE(agent.waitForExit());
    // The search was still running when the agent ended, and it got no reply.
    EXPECT_FALSE(replies.has("search"));
}

// The drain limit is the upper bound for that wait: the mutation here is never completed, so the
// exit can come only from the 20 ms running out.
TEST(AgentConnection, ARestartCutsAMutationThatOutlastsTheDrainLimit)
{
    ManualOperations operations;
    ReplyRecorder replies;
    AgentHarness agent({.restartDelay = std::chrono::milliseconds(1),
                        .drainLimit = std::chrono::milliseconds(20),
                        .executor = nullptr});
    auto writer = agent.connect();
    writer->start("create", mutation, replies.callback("create"), operations.make("create"));
    ASSERT_TRUE(operations.waitStarted("create"));
    // Asks for the restart directly, without a failed handshake or a withdrawn request.
    writer->scheduleAgentRestart();
    EXPECT_TRUE(agent.waitForExit());
    // The client gets no answer from the agent for a mutation cut off this way.
    EXPECT_FALSE(replies.has("create"));
}

// With no mutation registered the drain ends immediately, so the default drain limit needs no
// shortening here.
TEST(AgentConnection, ARestartWithNoMutationInFlightEndsAtOnce)
{
    ManualOperations operations;
    ReplyRecorder replies;
    AgentHarness agent({.restartDelay = std::chrono::milliseconds(1), .executor = nullptr});
    auto reader = agent.connect();
    reader->start("search", marked, replies.callback("search"), operations.make("search"));
    ASSERT_TRUE(operations.waitStarted("search"));
    // The withdrawal of a marked request triggers the restart. Its operation is never completed,
    // and the exit does not wait for it.
    reader->cancelRequest("search");
    EXPECT_TRUE(agent.waitForExit());
}
