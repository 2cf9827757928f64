// Each of the sixteen operations: which executor operation it reaches with which request, how
// it behaves when cut short (mutation, restart on cancellation), where its request is decoded,
// and how executor failures become replies.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "AgentHarness.h"
#include "ScriptedEventKitExecutor.h"

using namespace quorvel::eventkit;
using namespace quorvel::eventkit::test;

namespace {

using Invoke = std::function<void(RemindersAgentConnection&, const std::string& identifier,
                                  std::string request, RemindersAgentConnection::ReplyCallback)>;

// Each request text here must decode cleanly: a reminders request that fails to decode is answered
// with invalid_option and the table-driven tests would never reach the executor.
const std::string reminderSearch = R"({"list_ids":["a"],"completed":"any","limit":5})";
const std::string reminderCreate = R"({"list_id":"a","title":"Buy milk"})";
const std::string reminderComplete = R"({"reminder_id":"r","completed":true,"list_ids":["a"]})";
const std::string scope = R"({"calendar_ids":["c"]})";
const std::string eventSearch =
    R"({"calendar_ids":["c"],"start_at":"2026-03-01T00:00:00Z","end_at":"2026-03-02T00:00:00Z","limit":5})";
const std::string eventRequest = R"({"calendar_ids":["c"],"event_id":"e"})";
const std::string eventCreate =
    R"({"calendar_ids":["c"],"calendar_id":"c","title":"Review","start_at":"2026-03-01T09:00:00Z","end_at":"2026-03-01T10:00:00Z","all_day":false,"time_zone":"Europe/Berlin"})";
const std::string eventUpdate =
    R"({"calendar_ids":["c"],"event_id":"e","changes":{"title":"New"}})";

// One row drives four table tests, so a wrong flag here shows up as a failure in the test that
// reads it. No row is both a mutation and marked for restart.
struct Operation
{
    // Compared with the operation name the scripted executor records, so it must match that
    // spelling exactly; it also labels failures.
    const char* name;
    Invoke invoke;
    std::string request; // empty: the operation takes none
    // Decides the code expected on a timeout: connector_outcome_unknown when set,
    // reminders_agent_timeout when not.
    bool isMutation;
    // When set, both a withdrawal and a timeout must lead to a restart request; when clear,
    // neither may.
    bool restartOnCancellation;
    bool isCalendar;
};

// Gives methods that take no request the same shape as the others by dropping the request
// argument, so one loop can call every row.
#define PLAIN(member)                                                                              \
    [](RemindersAgentConnection& c, const std::string& id, std::string,                            \
       RemindersAgentConnection::ReplyCallback reply) { c.member(id, std::move(reply)); }
// The lambda owns its copy of the request, so moving it into the call leaves the table's string
// intact for the next test.
#define WITH_REQUEST(member)                                                                       \
    [](RemindersAgentConnection& c, const std::string& id, std::string request,                    \
       RemindersAgentConnection::ReplyCallback reply) {                                            \
        c.member(id, std::move(request), std::move(reply));                                        \
    }

// Must stay below the request strings: it copies them during start-up, and objects in one source
// file are initialized in the order they are defined. The restart flag does not follow from
// reading alone: searchEvents and readEvent have it, searchReminders and listCalendars do not.
const Operation operations[] = {
    {"authorizationStatus", PLAIN(authorizationStatus), "", false, false, false},
    {"requestAccess", PLAIN(requestAccess), "", false, true, false},
    {"discoverReminderLists", PLAIN(discoverReminderLists), "", false, true, false},
    {"listReminderLists", PLAIN(listReminderLists), "", false, false, false},
    {"searchReminders", WITH_REQUEST(searchReminders), reminderSearch, false, false, false},
    {"createReminder", WITH_REQUEST(createReminder), reminderCreate, true, false, false},
    {"setReminderCompleted", WITH_REQUEST(setReminderCompleted), reminderComplete, true, false,
     false},
    {"calendarAuthorizationStatus", PLAIN(calendarAuthorizationStatus), "", false, false, true},
    {"requestCalendarAccess", PLAIN(requestCalendarAccess), "", false, true, true},
    {"discoverCalendars", PLAIN(discoverCalendars), "", false, true, true},
    {"listCalendars", WITH_REQUEST(listCalendars), scope, false, false, true},
    {"searchEvents", WITH_REQUEST(searchEvents), eventSearch, false, true, true},
    {"readEvent", WITH_REQUEST(readEvent), eventRequest, false, true, true},
    {"createEvent", WITH_REQUEST(createEvent), eventCreate, true, false, true},
    {"updateEvent", WITH_REQUEST(updateEvent), eventUpdate, true, false, true},
    {"deleteEvent", WITH_REQUEST(deleteEvent), eventRequest, true, false, true},
};

// Finds the error code by plain text search and gives an empty string when the reply has none, as
// a successful one does.
std::string code(const std::string& reply)
{
    auto position = reply.find(R"("code":")");
    if (position == std::string::npos) {
        return "";
    }
    // Steps over the eight characters of the marker to the value. In
    // {"error":{"code":"invalid_option",... the marker is found at 10, the value starts at 18 and
    // its closing quote is at 32, so 14 characters are returned.
    position += 8;
    return reply.substr(position, reply.find('"', position) - position);
}

// Stops every operation inside its first store call, which leaves a withdrawal or a timeout as the
// only way for it to end.
ScriptedEventKitExecutor::Script holdAll()
{
    return [](const ScriptedCall&) { return ScriptedAction::hold(); };
}

} // namespace

TEST(AgentDispatch, EachOperationReachesItsExecutorOperation)
{
    for (const auto& operation : operations) {
        SCOPED_TRACE(operation.name);
        ReplyRecorder replies;
        auto executor = std::make_shared<ScriptedEventKitExecutor>();
        // A fresh agent and executor for each row, so the single recorded call below can only come
        // from this operation.
        AgentHarness agent({.executor = executor});
        auto connection = agent.connect();
        operation.invoke(*connection, "r", operation.request, replies.callback("r"));
        auto reply = replies.wait("r");
        ASSERT_TRUE(reply);
        // Reply keys come in alphabetical order, so "ok" closes the object and the leading comma
        // shows that data stands before it.
        EXPECT_TRUE(reply->ends_with(R"(,"ok":true})")) << *reply;
        // Must be an ASSERT, because the next line indexes the first call.
        ASSERT_EQ(executor->calls().size(), 1u);
        EXPECT_EQ(executor->calls()[0].operation, operation.name);
        // Read without waiting: the request has to have given up its slot by the time its reply
        // can be seen.
        EXPECT_EQ(agent.coordinator().activeRequestCount(), 0u);
    }
}

TEST(AgentDispatch, RequestsReachTheExecutorDecoded)
{
    ReplyRecorder replies;
    auto executor = std::make_shared<ScriptedEventKitExecutor>();
    AgentHarness agent({.executor = executor});
    auto connection = agent.connect();
    // Each odd value exercises one normalization: " a " is trimmed and then merges with the second
    // "a", the limit 5.0 becomes the integer 5, and the query loses its blanks.
    connection->searchReminders(
        "s",
        R"({"list_ids":[" a ","a","b"],"completed":"incomplete","limit":5.0,"query":"  milk "})",
        replies.callback("s"));
    ASSERT_TRUE(replies.wait("s"));
    // Serialized in the decoder's own key order, with query second, though the client sent it
    // last.
    EXPECT_EQ(boost::json::serialize(executor->calls().at(0).request),
              R"({"list_ids":["a","b"],"query":"milk","completed":"incomplete","limit":5})");
    // The reply repeats the decoded values, not the text the client sent, and its keys are sorted.
    EXPECT_EQ(
        replies.wait("s"),
        R"({"data":{"completed":"incomplete","limit":5,"list_ids":["a","b"],"query":"milk","reminders":[]},"ok":true})");
}

TEST(AgentDispatch, CutShortEachOperationBehavesByItsKind)
{
    for (const auto& operation : operations) {
        SCOPED_TRACE(operation.name);
        // Withdrawn by the client: no answer; a restart only for the marked operations.
        {
            ReplyRecorder replies;
            auto executor = std::make_shared<ScriptedEventKitExecutor>(holdAll());
            // The long delay keeps a scheduled restart pending, so the test can observe it before
            // it is carried out.
            AgentHarness agent(
                {.restartDelay = std::chrono::milliseconds(60'000), .executor = executor});
            auto connection = agent.connect();
            operation.invoke(*connection, "r", operation.request, replies.callback("r"));
            // Cancelling before the worker is inside a store call would test a request that had
            // not begun, so wait for the held call first.
            ASSERT_TRUE(executor->waitForHeld(1, harnessWaitLimit));
            connection->cancelRequest("r");
            // The withdrawal travels like any message: wait until the agent has taken it, or a
            // release could let the operation go on to its next store call first.
            const auto deadline = std::chrono::steady_clock::now() + harnessWaitLimit;
            // Marked operations must also show their restart, since the slot may be freed before
            // the restart is scheduled. The deadline turns a missing effect into failed
            // expectations instead of an endless loop.
            while ((agent.coordinator().activeRequestCount() != 0 ||
                    (operation.restartOnCancellation && !agent.restart().isRestartScheduled())) &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_EQ(agent.coordinator().activeRequestCount(), 0u);
            // Checks both directions: marked operations schedule a restart, and the others must
            // not.
            EXPECT_EQ(agent.restart().isRestartScheduled(), operation.restartOnCancellation);
            // Lets the held call finish after the withdrawal, so that a late result would have its
            // chance to produce a wrong reply.
            executor->releaseHeld();
            // A store call the worker began just as the withdrawal landed is held for a moment,
            // until its cancellation registration ends it.
            const auto released = std::chrono::steady_clock::now() + harnessWaitLimit;
            while (executor->heldCount() != 0 && std::chrono::steady_clock::now() < released) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // This look does not wait, so it comes only after the held calls have drained.
            EXPECT_FALSE(replies.has("r"));
            EXPECT_EQ(executor->heldCount(), 0u);
        }
        // Timed out: the answer says whether a mutation may have happened.
        {
            ReplyRecorder replies;
            auto executor = std::make_shared<ScriptedEventKitExecutor>(holdAll());
            // No one releases the held call here, so the reply can only come from the 10 ms
            // timeout.
            AgentHarness agent({.requestTimeout = std::chrono::milliseconds(10),
                                .restartDelay = std::chrono::milliseconds(60'000),
                                .executor = executor});
            auto connection = agent.connect();
            operation.invoke(*connection, "r", operation.request, replies.callback("r"));
            auto reply = replies.wait("r");
            ASSERT_TRUE(reply);
            EXPECT_EQ(code(*reply), operation.isMutation ? "connector_outcome_unknown"
                                                         : "reminders_agent_timeout");
            // The restart is asked for just after the answer went out.
            if (operation.restartOnCancellation) {
                EXPECT_TRUE(agent.waitForRestartRequest());
            } else {
                EXPECT_EQ(agent.restart().restartRequests(), 0);
            }
        }
    }
}

TEST(AgentDispatch, MalformedRemindersRequestsAreRefusedBeforeTheGate)
{
    ReplyRecorder replies;
    AgentHarness agent({.executor = std::make_shared<ScriptedEventKitExecutor>()});
    // Without a handshake the gate would refuse anything that got as far as it. Receiving decoding
    // errors instead proves that reminders requests are decoded first.
    auto connection = agent.connect(/*authenticate=*/false);
    connection->searchReminders("r", "not json", replies.callback("search"));
    // The identifier is empty as well, yet the answer is about the priority: the request body is
    // judged first.
    connection->createReminder("", R"({"list_id":"a","title":"t","priority":10})",
                               replies.callback("create"));
    // The number 1 is not accepted in place of true.
    connection->setReminderCompleted("r", R"({"reminder_id":"r","completed":1,"list_ids":["a"]})",
                                     replies.callback("complete"));
    EXPECT_EQ(
        replies.wait("search"),
        R"({"error":{"code":"invalid_option","message":"The Apple EventKit request is not valid JSON."},"ok":false})");
    EXPECT_EQ(
        replies.wait("create"),
        R"({"error":{"code":"invalid_option","message":"priority is outside the allowed range."},"ok":false})");
    EXPECT_EQ(
        replies.wait("complete"),
        R"({"error":{"code":"invalid_option","message":"completed must be a Boolean."},"ok":false})");
    // A refused request must not stay counted as running.
    EXPECT_EQ(agent.lifecycle().requestCount(), 0);
}

TEST(AgentDispatch, MalformedCalendarRequestsAreRefusedAfterAdmission)
{
    ReplyRecorder replies;
    auto executor = std::make_shared<ScriptedEventKitExecutor>();
    AgentHarness agent({.executor = executor});
    // Sends the same malformed text as the admitted connection below. Here the gate answers and
    // the bad JSON goes unmentioned, which shows that calendar requests are decoded later than
    // reminders requests.
    auto gated = agent.connect(/*authenticate=*/false);
    gated->searchEvents("r", "not json", replies.callback("before"));
    EXPECT_EQ(replies.wait("before"), handshakeRequiredReply());

    auto connection = agent.connect();
    connection->searchEvents("r", "not json", replies.callback("after"));
    auto after = replies.wait("after");
    ASSERT_TRUE(after);
    EXPECT_EQ(code(*after), "invalid_option");
    // This request was admitted before decoding failed, so its slot has to be given back on the
    // error path.
    EXPECT_EQ(agent.coordinator().activeRequestCount(), 0u);
    EXPECT_EQ(agent.lifecycle().requestCount(), 0);
    EXPECT_TRUE(executor->calls().empty());
}

TEST(AgentDispatch, AnExecutorWithoutACalendarHalfRefusesCalendarOperations)
{
    // The empty script leaves the executor on its default answers, so the reminder operations
    // still succeed beside the refused calendar ones.
    auto executor = std::make_shared<ScriptedEventKitExecutor>(ScriptedEventKitExecutor::Script{},
                                                               /*offerCalendar=*/false);
    AgentHarness agent({.executor = executor});
    auto connection = agent.connect();
    for (const auto& operation : operations) {
        SCOPED_TRACE(operation.name);
        ReplyRecorder replies;
        // The identifier "r" is reused for every row on one connection. That works only because
        // the loop waits for each reply, as a duplicate of an active request would be refused as
        // busy.
        operation.invoke(*connection, "r", operation.request, replies.callback("r"));
        auto reply = replies.wait("r");
        ASSERT_TRUE(reply);
        if (operation.isCalendar) {
            EXPECT_EQ(
                *reply,
                R"({"error":{"code":"apple_calendar_unavailable","message":"Calendar executor is unavailable."},"ok":false})");
        } else {
            EXPECT_TRUE(reply->ends_with(R"("ok":true})"));
        }
    }
    // Checked once after all rows: a slot leaked by any refusal would still be counted here.
    EXPECT_EQ(agent.coordinator().activeRequestCount(), 0u);
}

TEST(AgentDispatch, ExecutorFailuresBecomeReplies)
{
    struct Row
    {
        const char* name;
        ScriptedAction action;
        std::string reply;
    };
    // The three ways a call can go wrong: a refusal keeps the executor's own code and message, an
    // unexpected failure is replaced by a general text, and an oversized reply is replaced by an
    // error. The size 5'242'881 is one byte over 5 * 1024 * 1024.
    const Row rows[] = {
        {"refused",
         ScriptedAction::fail(
             {"apple_reminders_list_not_found", "Apple Reminders list was not found."}),
         R"({"error":{"code":"apple_reminders_list_not_found","message":"Apple Reminders list was not found."},"ok":false})"},
        {"unexpected", ScriptedAction::failUnexpectedly(),
         R"({"error":{"code":"reminders_agent_failed","message":"The Apple Reminders background service request failed."},"ok":false})"},
        {"too large", ScriptedAction::replyOfSize(5'242'881),
         R"({"error":{"code":"reminders_agent_response_too_large","message":"The Apple Reminders background service response exceeded the allowed size."},"ok":false})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ReplyRecorder replies;
        // The script holds its own copy of the row's action and returns it for each call.
        auto executor = std::make_shared<ScriptedEventKitExecutor>(
            [action = row.action](const ScriptedCall&) { return action; });
        AgentHarness agent({.executor = executor});
        auto connection = agent.connect();
        connection->searchReminders("r", reminderSearch, replies.callback("r"));
        EXPECT_EQ(replies.wait("r"), row.reply);
    }
}

TEST(AgentDispatch, TheDefaultExecutorRefusesEveryOperation)
{
    // No executor is given, so the harness uses its default. The requests are still valid ones,
    // which makes each refusal the executor's and not the decoder's.
    AgentHarness agent;
    auto connection = agent.connect();
    for (const auto& operation : operations) {
        SCOPED_TRACE(operation.name);
        ReplyRecorder replies;
        operation.invoke(*connection, "r", operation.request, replies.callback("r"));
        auto reply = replies.wait("r");
        ASSERT_TRUE(reply);
        EXPECT_EQ(code(*reply), operation.isCalendar ? "apple_calendar_unavailable"
                                                     : "apple_reminders_unavailable");
    }
}
