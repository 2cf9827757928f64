// The agent's trust profile, requirement texts, caller rule and process check, the reply
// envelope its connection layer writes, and its interface.

#include <string>

#include <gtest/gtest.h>

#include <unistd.h>

#include "eventkit_agent/service/RemindersAgentCodeIdentityVerifier.h"
#include "eventkit_agent/service/RemindersAgentProtocol.h"
#include "eventkit_agent/service/RemindersAgentResponseEncoder.h"
#include "eventkit_agent/service/RemindersAgentTrustProfile.h"

using namespace quorvel::eventkit;

namespace {

// The tests compare these texts verbatim with the message in the returned error, so a new wording
// in the profile has to be repeated here.
const std::string developmentTeamMessage =
    "Development Reminders agent builds must not contain an official Team ID.";
const std::string officialTeamMessage =
    "Official Reminders agent builds require a pinned Developer Team ID.";
const std::string epochMessage = "The Reminders agent build epoch is invalid.";
const std::string modeMessage = "The compiled Reminders agent trust mode is invalid.";

} // namespace

TEST(AgentTrust, CompiledTextsAreValidatedForTheirMode)
{
    // The first three texts after the name are inputs; the stored ones are what the accessors must
    // return afterwards. They differ where outer white space is trimmed, as in " 54\n" kept as
    // "54". Rows that expect a failure leave the stored texts empty, and nothing reads them.
    struct Row
    {
        const char* name;
        std::string mode;
        std::string team;
        std::string epoch;
        std::string failure; // empty: valid
        std::string storedTeam;
        std::string storedEpoch;
    };
    // Limits are tested from both sides: a team of 10 characters passes while 9 and 11 fail, and
    // an epoch of 64 bytes passes while 65 fail. The non-ASCII team is nine ASCII characters plus
    // one two-byte letter, so it looks ten characters long and still must be refused. The epoch
    // "development" is good only in development mode. The row with the mode "Official" has a valid
    // team and epoch, so its failure can come only from the capital letter.
    const Row rows[] = {
        {"development", "development", "", "54", "", "", "54"},
        {"development, epoch trimmed", "development", "", " 54\n", "", "", "54"},
        {"development with a team", "development", "ABCDE12345", "54", developmentTeamMessage, "",
         ""},
        {"official", "official", "ABCDE12345", "54", "", "ABCDE12345", "54"},
        {"official, team trimmed", "official", " ABCDE12345\n", "54", "", "ABCDE12345", "54"},
        {"official, 9 characters", "official", "ABCDE1234", "54", officialTeamMessage, "", ""},
        {"official, 11 characters", "official", "ABCDE123456", "54", officialTeamMessage, "", ""},
        {"official, lowercase", "official", "abcde12345", "54", officialTeamMessage, "", ""},
        {"official, non-ASCII", "official", "ABCDE1234\xC3\x84", "54", officialTeamMessage, "", ""},
        {"official, no team", "official", "", "54", officialTeamMessage, "", ""},
        {"official, epoch development", "official", "ABCDE12345", "development", epochMessage, "",
         ""},
        {"development, epoch development", "development", "", "development", "", "", "development"},
        {"epoch of 64 bytes", "development", "", std::string(64, '7'), "", "",
         std::string(64, '7')},
        {"epoch of 65 bytes", "development", "", std::string(65, '7'), epochMessage, "", ""},
        {"epoch with underscore", "development", "", "5_4", epochMessage, "", ""},
        {"epoch with inner blank", "development", "", "5 4", epochMessage, "", ""},
        {"epoch with dot and dash", "development", "", "54.1-rc", "", "", "54.1-rc"},
        {"empty epoch", "development", "", " ", epochMessage, "", ""},
        {"capitalised mode", "Official", "ABCDE12345", "54", modeMessage, "", ""},
        {"unknown mode", "staging", "", "54", modeMessage, "", ""},
    };
    for (const auto& row : rows) {
        // All rows run through the same assertions, so the row's name is what tells which one
        // failed.
        SCOPED_TRACE(row.name);
        auto profile = RemindersAgentTrustProfile::fromTexts(row.mode, row.team, row.epoch);
        if (row.failure.empty()) {
            // This has to be an ASSERT, since the next lines dereference the profile. It also ends
            // the whole test, so later rows are not run after such a failure.
            ASSERT_TRUE(profile) << profile.error().message;
            EXPECT_EQ(profile->expectedTeamIdentifier(), row.storedTeam);
            EXPECT_EQ(profile->buildEpoch(), row.storedEpoch);
        } else {
            ASSERT_FALSE(profile);
            // Code and message are compared together, so the right message under another error
            // code still fails.
            EXPECT_EQ(profile.error(),
                      (BridgeRuntimeError{"reminders_agent_trust_invalid", row.failure}));
        }
    }
}

TEST(AgentTrust, RequirementTextsFollowTheMode)
{
    // The team and epoch are ones the table above accepts for each mode, so the results are
    // dereferenced without a check.
    auto official =
        *RemindersAgentTrustProfile::make(RemindersAgentTrustMode::Official, "ABCDE12345", "54");
    auto development =
        *RemindersAgentTrustProfile::make(RemindersAgentTrustMode::Development, "", "54");
    // The service name is also the identifier that the agent requirement below must contain, so
    // the suffix of the development build has to appear in both.
    EXPECT_EQ(official.serviceName(), "app.quorvel.reminders-agent");
    EXPECT_EQ(development.serviceName(), "app.quorvel.reminders-agent.development");
    // In official mode a matching identifier is not enough: the text also demands Apple's anchor
    // and the team in the leaf certificate. In development mode those two clauses drop out, while
    // the core's identifier stays the same in both modes.
    EXPECT_EQ(
        *official.coreRequirement(),
        R"(anchor apple generic and identifier "app.quorvel.core" and certificate leaf[subject.OU] = "ABCDE12345")");
    EXPECT_EQ(*development.coreRequirement(), R"(identifier "app.quorvel.core")");
    // The agent's texts carry one clause more than the core's, on the package type in the bundle's
    // Info.plist, and keep it in both modes.
    EXPECT_EQ(
        *official.agentRequirement(),
        R"(anchor apple generic and identifier "app.quorvel.reminders-agent" and certificate leaf[subject.OU] = "ABCDE12345" and info[CFBundlePackageType] = "APPL")");
    EXPECT_EQ(
        *development.agentRequirement(),
        R"(identifier "app.quorvel.reminders-agent.development" and info[CFBundlePackageType] = "APPL")");
    for (const auto& profile : {official, development}) {
        EXPECT_TRUE(RemindersAgentTrustProfile::validateRequirement(*profile.coreRequirement()));
        EXPECT_TRUE(RemindersAgentTrustProfile::validateRequirement(*profile.agentRequirement()));
        // The first argument must not be empty, and its length is limited: 512 characters are
        // accepted and 513 refused, in either mode.
        EXPECT_FALSE(profile.requirement("", std::nullopt));
        EXPECT_TRUE(profile.requirement(std::string(512, 'a'), std::nullopt));
        EXPECT_FALSE(profile.requirement(std::string(513, 'a'), std::nullopt));
    }
    // The text breaks off after "and", so it has no second operand and cannot be parsed as a
    // requirement.
    EXPECT_EQ(
        RemindersAgentTrustProfile::validateRequirement("identifier app.quorvel.core and").error(),
        (BridgeRuntimeError{"reminders_agent_trust_invalid",
                            "The Reminders agent code-signing requirement is invalid."}));
}

TEST(AgentTrust, TheCallerRuleOverKnownSigningFacts)
{
    auto official =
        *RemindersAgentTrustProfile::make(RemindersAgentTrustMode::Official, "ABCDE12345", "54");
    auto development =
        *RemindersAgentTrustProfile::make(RemindersAgentTrustMode::Development, "", "54");
    // The last two fields are the expected verdicts of the two profiles on the same signing facts.
    struct Row
    {
        const char* name;
        std::optional<std::string_view> identifier;
        std::optional<std::string_view> team;
        bool anchor;
        bool official;
        bool development;
    };
    // The second to fourth rows keep the right identifier and spoil the anchor, the team or both:
    // the official profile must then refuse, while the development profile still accepts. The last
    // two rows do the reverse, with a good anchor and team but a wrong or absent identifier, and
    // both profiles must refuse.
    const Row rows[] = {
        {"signed core of the team", "app.quorvel.core", "ABCDE12345", true, true, true},
        {"core without anchor or team", "app.quorvel.core", std::nullopt, false, false, true},
        {"core of another team", "app.quorvel.core", "ZZZZZ99999", true, false, true},
        {"core of the team without anchor", "app.quorvel.core", "ABCDE12345", false, false, true},
        {"another program", "app.quorvel.desktop", "ABCDE12345", true, false, false},
        {"no identifier", std::nullopt, "ABCDE12345", true, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(official.acceptsCore(row.identifier, row.team, row.anchor), row.official);
        EXPECT_EQ(development.acceptsCore(row.identifier, row.team, row.anchor), row.development);
    }
}

TEST(AgentTrust, TheProcessCheckRefusesWhatItCannotVerify)
{
    using RemindersAgentCodeIdentityVerifier::requireProcess;
    // A null process must come back as a denial with its own message, told apart from a caller
    // that was inspected and did not match.
    EXPECT_EQ(requireProcess(nullptr, R"(identifier "app.quorvel.core")").error(),
              (BridgeRuntimeError{"reminders_agent_identity_denied",
                                  "The Reminders agent could not inspect the calling process."}));
    // This test program carries no signature.
    auto self = quorvel::codesign::ProcessCode::forPid(::getpid());
    // The calls below take a pointer to the value inside self, so it must hold one.
    ASSERT_TRUE(self);
    EXPECT_EQ(requireProcess(&*self, R"(identifier "app.quorvel.core")").error(),
              (BridgeRuntimeError{"reminders_agent_identity_denied",
                                  "Only the signed Quorvel core may call the Reminders agent."}));
    // The same process with a malformed requirement gives the code for invalid trust, not for a
    // denied identity. A broken requirement text thus cannot be mistaken for a wrong caller.
    EXPECT_EQ(requireProcess(&*self, "identifier").error(),
              (BridgeRuntimeError{"reminders_agent_trust_invalid",
                                  "The Reminders agent caller requirement is invalid."}));
}

TEST(AgentTrust, ConnectionRepliesAreSortedAndBounded)
{
    // The reply is compared as exact text, so key order matters: the metadata is given as version,
    // epoch and service name, yet the keys come out alphabetically, and "data" precedes "ok".
    EXPECT_EQ(
        RemindersAgentResponseEncoder::success(
            toJson(RemindersAgentMetadata{2, "54", "app.quorvel.reminders-agent"})),
        R"({"data":{"build_epoch":"54","protocol_version":2,"service_name":"app.quorvel.reminders-agent"},"ok":true})");
    EXPECT_EQ(RemindersAgentResponseEncoder::failure("x", "y"),
              R"({"error":{"code":"x","message":"y"},"ok":false})");
    // Characters as a person sees them: a thumbs-up with a skin tone counts once.
    const std::string thumb = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";
    // Each thumb is two code points in eight bytes, so 4097 of them make 32776 bytes. Only a limit
    // counted in visible characters keeps 4096 of them; 4096 code points would keep 2048, and 4096
    // bytes only 512.
    std::string message;
    for (int i = 0; i < 4097; ++i) {
        message += thumb;
    }
    std::string expectedMessage;
    for (int i = 0; i < 4096; ++i) {
        expectedMessage += thumb;
    }
    // Overlong texts are cut, not refused: the code of 200 characters shrinks to 128 and the
    // message loses its last thumb. Nothing is added to mark the cut.
    EXPECT_EQ(RemindersAgentResponseEncoder::failure(std::string(200, 'c'), message),
              R"({"error":{"code":")" + std::string(128, 'c') + R"(","message":")" +
                  expectedMessage + R"("},"ok":false})");
    // JSON allows a slash to stand unescaped, but this encoder writes it as \/, and a comparison
    // of the raw text depends on that.
    EXPECT_EQ(RemindersAgentResponseEncoder::failure("a/b", "c/d"),
              R"({"error":{"code":"a\/b","message":"c\/d"},"ok":false})");
}

TEST(AgentTrust, TheInterfaceDeclaresEighteenSelectorsInOrder)
{
    const auto& interface = remindersAgentXpcProtocol();
    // Position counts as well as spelling, since each name is checked against the selector at the
    // same index. The loop also treats index 0 and index 17 specially, so adding or moving an
    // entry means adjusting those numbers and the count.
    const char* names[] = {"handshake:buildEpoch:withReply:",
                           "authorizationStatus:withReply:",
                           "requestAccess:withReply:",
                           "discoverReminderLists:withReply:",
                           "listReminderLists:withReply:",
                           "searchReminders:request:withReply:",
                           "createReminder:request:withReply:",
                           "setReminderCompleted:request:withReply:",
                           "calendarAuthorizationStatus:withReply:",
                           "requestCalendarAccess:withReply:",
                           "discoverCalendars:withReply:",
                           "listCalendars:request:withReply:",
                           "searchEvents:request:withReply:",
                           "readEvent:request:withReply:",
                           "createEvent:request:withReply:",
                           "updateEvent:request:withReply:",
                           "deleteEvent:request:withReply:",
                           "cancelRequest:"};
    // The loop indexes the selectors up to 17, so a wrong count must stop the test here.
    ASSERT_EQ(interface.selectors.size(), 18u);
    using quorvel::ipc::ArgumentType;
    for (std::size_t i = 0; i < 18; ++i) {
        SCOPED_TRACE(names[i]);
        const auto& selector = interface.selectors[i];
        EXPECT_EQ(selector.name, names[i]);
        const std::string name = names[i];
        std::vector<ArgumentType> expected;
        // The expected arguments follow from the name. The reply is declared separately, so
        // "authorizationStatus:withReply:" has one argument despite its two colons. The handshake
        // is the one selector that starts with an integer.
        if (i == 0) {
            expected = {ArgumentType::Int64, ArgumentType::String};
        } else if (name.find(":request:") != std::string::npos) {
            expected = {ArgumentType::String, ArgumentType::Data};
        } else {
            // "cancelRequest:" ends up here too, because the search for ":request:" needs the
            // leading colon and the small r.
            expected = {ArgumentType::String};
        }
        ASSERT_EQ(selector.arguments.size(), expected.size());
        for (std::size_t a = 0; a < expected.size(); ++a) {
            EXPECT_EQ(selector.arguments[a].type, expected[a]);
            EXPECT_FALSE(selector.arguments[a].isOptional);
        }
        // Cancelling is one-way: the last selector must declare no reply at all, while the others
        // answer with a single Data value.
        if (i == 17) {
            EXPECT_FALSE(selector.reply.has_value());
        } else {
            ASSERT_TRUE(selector.reply.has_value());
            ASSERT_EQ(selector.reply->size(), 1u);
            EXPECT_EQ(selector.reply->at(0).type, ArgumentType::Data);
        }
    }
}
