/*
 * Checks the table of core methods and the comparison of a core's capabilities with it. Most tests
 * loop over allCoreMethods(), so a newly added method is covered at once, but its count, its
 * position at the end or a special time limit has to be updated here by hand. The capability tests
 * build their input from the same table and then alter it.
 */
#include "core_client/CoreCapabilities.h"
#include "core_client/CoreMethod.h"

#include <gtest/gtest.h>

#include <set>

using namespace quorvel::core_client;
using namespace std::chrono_literals;

TEST(CoreMethod, WireNamesAreUniqueAndRoundTrip)
{
    std::set<std::string_view> names;
    for (CoreMethod method : allCoreMethods()) {
        auto name = wireName(method);
        // insert() reports false for a name already in the set, which exposes two methods sharing
        // one wire name.
        EXPECT_TRUE(names.insert(name).second) << name;
        EXPECT_EQ(coreMethodFromWireName(name), method) << name;
    }
    EXPECT_EQ(names.size(), 100u);
    // Pins both ends of the list, as its order decides which names a shortened list contains.
    EXPECT_EQ(wireName(allCoreMethods().front()), "core.ping");
    EXPECT_EQ(allCoreMethods().back(), CoreMethod::scheduledTaskRunFail);
}

TEST(CoreMethod, LookupIsExact)
{
    EXPECT_EQ(coreMethodFromWireName("scheduledTaskRun.fail"), CoreMethod::scheduledTaskRunFail);
    EXPECT_EQ(coreMethodFromWireName("profile.setConfigurationMode"),
              CoreMethod::profileSetConfigurationMode);
    // Letter case and surrounding spaces count; nothing is trimmed or folded before the lookup.
    EXPECT_FALSE(coreMethodFromWireName("Core.Ping"));
    EXPECT_FALSE(coreMethodFromWireName(" core.ping"));
    EXPECT_FALSE(coreMethodFromWireName("core.ping "));
    EXPECT_FALSE(coreMethodFromWireName(""));
    EXPECT_FALSE(coreMethodFromWireName("client.disconnect"));
}

TEST(CoreMethod, TimeLimits)
{
    const std::set<std::string_view> agentOrApproval = {
        "connector.requestAppleCalendarAccess", "connector.discoverAppleCalendars",
        "connector.requestAppleRemindersAccess", "connector.discoverAppleReminderLists",
        "approval.approve"};
    const std::set<std::string_view> oauth = {
        "connector.connectMcpOAuth", "connector.connectDeclarativeOAuth",
        "connector.connectGmailOAuth", "connector.connectSlackOAuth"};
    for (CoreMethod method : allCoreMethods()) {
        auto name = wireName(method);
        SCOPED_TRACE(std::string(name));
        // A method named in neither set must have the 60-second limit, so a new slow method fails
        // here until it is listed.
        auto expected = agentOrApproval.contains(name) ? 210s : oauth.contains(name) ? 330s : 60s;
        EXPECT_EQ(timeLimit(method), expected);
    }
    // Close neighbours of the slow methods: only approving waits longer, not declining or
    // cancelling.
    EXPECT_EQ(timeLimit(CoreMethod::approvalDecline), 60s);
    EXPECT_EQ(timeLimit(CoreMethod::approvalCancel), 60s);
    EXPECT_EQ(timeLimit(CoreMethod::connectorCancelDeclarativeOAuth), 60s);
}

namespace {

std::vector<std::string> allNames()
{
    std::vector<std::string> names;
    for (CoreMethod method : allCoreMethods()) {
        names.emplace_back(wireName(method));
    }
    return names;
}

} // namespace

TEST(CoreCapabilities, CheckTakesTheMethodsAsASet)
{
    auto names = allNames();
    // Every name twice, the first half in reverse, plus one unknown name: 201 entries for 100
    // methods. Order, duplicates and additional names must not matter.
    std::vector<std::string> doubledReversed(names.rbegin(), names.rend());
    doubledReversed.insert(doubledReversed.end(), names.begin(), names.end());
    doubledReversed.push_back("core.somethingNew");
    EXPECT_TRUE(checkCoreCapabilities({2, doubledReversed}));

    auto missingOne = names;
    // One missing name out of 100 is enough to fail; which one it is plays no part.
    missingOne.erase(missingOne.begin() + 40);
    auto failed = checkCoreCapabilities({2, missingOne});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), CoreError::protocolMismatch());
    EXPECT_EQ(failed.error().message,
              "The installed Quorvel core is incompatible with this application.");

    // All names are present, so the protocol number alone causes the failure.
    EXPECT_FALSE(checkCoreCapabilities({3, names}));
}

TEST(CoreCapabilities, DecodeAndEncode)
{
    auto decoded = CoreCapabilities::decode(
        *JSONValue::decode(R"({"protocol":2.0,"methods":["core.ping","x"],"extra":1})"));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, (CoreCapabilities{2, {"core.ping", "x"}}));
    // The unknown member "extra" is not kept, so the round trip compares only the protocol and the
    // methods.
    EXPECT_EQ(*CoreCapabilities::decode(decoded->encode()), *decoded);

    // All of these are valid JSON, so dereferencing the parsed value is fine and the failure comes
    // from decoding the record. A single entry that is not text spoils the whole method list.
    for (const char* bad :
         {R"({"methods":[]})", R"({"protocol":2})", R"({"protocol":null,"methods":[]})",
          R"({"protocol":2.5,"methods":[]})", R"({"protocol":"2","methods":[]})",
          R"({"protocol":2,"methods":["a",1]})", R"({"protocol":2,"methods":"a"})", R"([2])"}) {
        SCOPED_TRACE(bad);
        auto result = CoreCapabilities::decode(*JSONValue::decode(bad));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, "core_invalid_result");
    }
}
