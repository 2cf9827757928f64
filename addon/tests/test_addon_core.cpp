// The addon's parts that need no JavaScript engine: the broker requirement and parent check,
// the transport's own envelopes, and the state-integrity record over the keychain stand-in
// (against the signed test bundles the build lays out for the node tests).

#include "addon/BrokerParentCheck.h"
#include "addon/RemindersAgentInterface.h"
#include "addon/StateIntegrityRecord.h"
#include "addon/TransportEnvelopes.h"
#include "eventkit_agent/service/RemindersAgentProtocol.h"
#include "foundation/Base64.h"
#include "foundation/Json.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace quorvel;
using addon::StateIntegrityOptions;
using addon::StateIntegrityRecord;
using keychain::KeychainStatus;

// The root directory of the laid-out test bundles. Every bundle path below is built from it
// (StateIntegrityTest.app, NoCliTest.app, Loose), so the build must have put them there before the
// fixture tests run.
const fs::path testPrograms = QUORVEL_ADDON_TESTS;

// The whole requirement text is compared, not just parts of it. Official mode names the Apple
// anchor, the identifier and the team, while development mode names the identifier alone and
// accepts a team without using it.
TEST(BrokerRequirement, FollowsTheTrustProfile)
{
    struct Row
    {
        const char* name;
        std::string mode;
        std::string team;
        std::optional<std::string> requirement; // absent: fails with `error`
        std::string_view error;
    };
    // The team goes between double quotes in the requirement, so a quote inside it would end the
    // string early. AB" or identifier "x would then read as a second condition that the identifier
    // x alone could meet, which is why that row expects an error instead of a text.
    const std::vector<Row> rows = {
        {"official with team",
         "official",
         "TEAM123456",
         R"(anchor apple generic and identifier "app.quorvel.core-broker" and certificate )"
         R"(leaf[subject.OU] = "TEAM123456")",
         {}},
        {"official without team", "official", "", std::nullopt, addon::missingTeamIdentifierText},
        {"official with a quote in the team", "official", R"(AB" or identifier "x)", std::nullopt,
         addon::invalidRequirementText},
        {"development", "development", "", R"(identifier "app.quorvel.core-broker")", {}},
        {"development ignores the team",
         "development",
         "TEAM123456",
         R"(identifier "app.quorvel.core-broker")",
         {}},
        {"capitalised mode", "Official", "TEAM123456", std::nullopt, addon::invalidTrustModeText},
        {"empty mode", "", "", std::nullopt, addon::invalidTrustModeText},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto text = addon::brokerRequirementText(row.mode, row.team);
        // The presence of a requirement picks the branch. A row with one must succeed with exactly
        // that text, and a row without one must fail with its error message.
        if (row.requirement) {
            ASSERT_TRUE(text) << text.error().message;
            EXPECT_EQ(*text, *row.requirement);
        } else {
            ASSERT_FALSE(text);
            EXPECT_EQ(text.error().message, row.error);
        }
    }
}

// The agent's requirement also ties the signature to a bundle whose CFBundlePackageType is APPL,
// and its development identifier carries its own suffix. Changes to the broker's rules therefore
// do not carry over to this table.
TEST(AgentRequirement, FollowsTheTrustProfile)
{
    struct Row
    {
        const char* name;
        std::string mode;
        std::string team;
        std::optional<std::string> requirement; // absent: fails with `error`
        std::string_view error;
    };
    // One text covers a missing team, an unwanted team and an unknown mode. Only a team that
    // cannot be quoted in the requirement gets a message of its own.
    const std::string_view profileInvalid =
        "The compiled Reminders attribution trust profile is invalid.";
    const std::vector<Row> rows = {
        {"official with team",
         "official",
         "TEAM123456",
         R"(anchor apple generic and identifier "app.quorvel.reminders-agent" and certificate )"
         R"(leaf[subject.OU] = "TEAM123456" and info[CFBundlePackageType] = "APPL")",
         {}},
        {"official without team", "official", "", std::nullopt, profileInvalid},
        {"official with a quote in the team", "official", R"(AB" or identifier "x)", std::nullopt,
         "The Reminders attribution agent requirement is invalid."},
        {"development",
         "development",
         "",
         R"(identifier "app.quorvel.reminders-agent.development" and )"
         R"(info[CFBundlePackageType] = "APPL")",
         {}},
        // Unlike the broker's, the agent's development requirement refuses a team.
        {"development with a team", "development", "TEAM123456", std::nullopt, profileInvalid},
        {"capitalised mode", "Official", "TEAM123456", std::nullopt, profileInvalid},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto text = addon::remindersAttributionAgentRequirement(row.mode, row.team);
        if (row.requirement) {
            ASSERT_TRUE(text) << text.error().message;
            EXPECT_EQ(*text, *row.requirement);
        } else {
            ASSERT_FALSE(text);
            // The code is the same for both messages, so a caller can recognise a trust failure
            // without comparing texts.
            EXPECT_EQ(text.error().code, "reminders_attribution_trust_invalid");
            EXPECT_EQ(text.error().message, row.error);
        }
    }
}

// Only selectors and argument types cross the wire, so the declaration must match the agent's.
TEST(AgentInterface, DeclaresTheAgentsSelectorsAndTypes)
{
    const auto& declared = addon::quorvelRemindersAgentXpcProtocol().selectors;
    const auto& exported = eventkit::remindersAgentXpcProtocol().selectors;
    // This compares the two lists as a whole, so a selector added, dropped, moved or given other
    // types on one side only fails here.
    EXPECT_EQ(declared, exported);
    // The enumerators are reached by number, so their values must run from 0 to 15 without gaps.
    // Entry 0 of the list is the handshake, hence the shift by one: operation 0 is entry 1 and
    // operation 15 is entry 16, which needs at least 17 selectors.
    for (int value = 0; value <= 15; ++value) {
        const auto operation = static_cast<addon::RemindersAgentOperation>(value);
        SCOPED_TRACE(value);
        // The operations follow the interface's order after the handshake.
        ASSERT_LT(static_cast<std::size_t>(value + 1), exported.size());
        EXPECT_EQ(addon::remindersAgentSelector(operation), exported[value + 1].name);
    }
}

TEST(AgentHandshake, MatchesOnlyThisBuildsAgent)
{
    const std::string service = "app.quorvel.reminders-agent.development";
    const auto reply = [&](std::string_view data) {
        return R"({"data":)" + std::string(data) + R"(,"ok":true})";
    };
    // The three values that decide a match: the build epoch as text, the protocol version as a
    // number and the service name. Each mismatch row further down changes one of them and leaves
    // the other two right.
    const std::string metadata =
        R"({"build_epoch":"54","protocol_version":2,"service_name":")" + service + R"("})";
    struct Row
    {
        const char* name;
        std::string reply;
        addon::HandshakeOutcome outcome;
    };
    using Outcome = addon::HandshakeOutcome;
    // The pad alone takes 65,536 bytes, so the reply is over that size whatever the wrapper adds.
    // The three deciding values are still right, so they cannot be the cause of the mismatch.
    const std::string padded =
        reply(R"({"build_epoch":"54","protocol_version":2,"pad":")" + std::string(65'536, ' ') +
              R"(","service_name":")" + service + R"("})");
    // The version is compared as a number: 2.0 equals 2 and matches, while 2.5 and the text "2" do
    // not. An ok of false means refused even beside the right metadata, but an ok of 1 is not a
    // boolean and counts as a mismatch.
    const std::vector<Row> rows = {
        {"this build", reply(metadata), Outcome::matched},
        {"version as 2.0",
         reply(R"({"build_epoch":"54","protocol_version":2.0,"service_name":")" + service + "\"}"),
         Outcome::matched},
        {"version 1",
         reply(R"({"build_epoch":"54","protocol_version":1,"service_name":")" + service + "\"}"),
         Outcome::mismatched},
        {"version 2.5",
         reply(R"({"build_epoch":"54","protocol_version":2.5,"service_name":")" + service + "\"}"),
         Outcome::mismatched},
        {"version as text",
         reply(R"({"build_epoch":"54","protocol_version":"2","service_name":")" + service + "\"}"),
         Outcome::mismatched},
        {"another epoch",
         reply(R"({"build_epoch":"55","protocol_version":2,"service_name":")" + service + "\"}"),
         Outcome::mismatched},
        {"another service",
         reply(R"({"build_epoch":"54","protocol_version":2,"service_name":"app.quorvel.x"})"),
         Outcome::mismatched},
        {"data missing", R"({"ok":true})", Outcome::mismatched},
        {"ok as a number", R"({"data":)" + metadata + R"(,"ok":1})", Outcome::mismatched},
        {"refused", R"({"error":{"code":"x","message":"y"},"ok":false})", Outcome::refused},
        {"refused with the right metadata", R"({"data":)" + metadata + R"(,"ok":false})",
         Outcome::refused},
        {"not an object", "[1]", Outcome::mismatched},
        {"not JSON", "{", Outcome::mismatched},
        {"over 65,536 bytes", padded, Outcome::mismatched},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(addon::examineHandshakeReply(row.reply, service, "54"), row.outcome);
    }
}

// The code is cut to 128 units and the message to at most 4,096. Empty arguments are replaced by a
// default code and message.
TEST(AgentReplies, FailureReplyCutsCodeAndMessage)
{
    // 4,095 units of text, then a character outside the basic plane: it would be the 4,096th
    // and 4,097th units, so it is left out whole.
    const std::string message = std::string(4095, 'm') + "\xF0\x9F\x98\x80" + "tail";
    auto parsed =
        foundation::parseJson(addon::remindersAttributionError(std::string(200, 'c'), message));
    ASSERT_TRUE(parsed);
    const auto& error = parsed->at("error").as_object();
    EXPECT_EQ(error.at("code").as_string(), std::string(128, 'c'));
    // After 4,095 units one is still free, but the next character needs two. The cut ends the text
    // there and does not go on to fit in the first letter of "tail", so the result is always a
    // plain prefix of the message.
    EXPECT_EQ(error.at("message").as_string(), std::string(4095, 'm'));
    // This is a comparison of raw text, so it also fixes the order of the members: ok before
    // error, and code before message.
    EXPECT_EQ(addon::remindersAttributionError({}, {}),
              R"({"ok":false,"error":{"code":"reminders_attribution_unavailable",)"
              R"("message":"The Reminders attribution agent is unavailable."}})");
}

TEST(BrokerParentCheck, RefusesAParentThatIsNotTheSignedBroker)
{
    // This test's parent (ctest or a shell) carries no broker signature.
    auto development = addon::brokerParentIsTrusted("development", "");
    // Development mode with no team is a valid profile, so the parent itself is the only thing
    // left to refuse. The result depends on who starts the test: it holds as long as that process
    // does not meet the broker's requirement.
    ASSERT_FALSE(development);
    EXPECT_EQ(development.error().message, addon::untrustedParentText);
    // Profile faults are reported before the parent is looked at.
    EXPECT_EQ(addon::brokerParentIsTrusted("official", "").error().message,
              addon::missingTeamIdentifierText);
    EXPECT_EQ(addon::brokerParentIsTrusted("staging", "").error().message,
              addon::invalidTrustModeText);
}

// Errors made by the transport itself must look like the broker's own responses, so the members,
// their values and their number are all checked.
TEST(TransportEnvelopes, ErrorResponseHasTheBrokersShape)
{
    struct Row
    {
        const char* name;
        std::string id, code, message;
        std::string expectedId, expectedCode, expectedMessage;
    };
    // An empty string counts as not given. The second row leaves out all three values at once and
    // gets a default for each.
    const std::vector<Row> rows = {
        {"given values", "req-1", "core_broker_unavailable", "gone", "req-1",
         "core_broker_unavailable", "gone"},
        {"defaults", "", "", "", "unknown", "core_broker_error", "The Quorvel core broker failed."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto text = addon::transportErrorResponse(row.id, row.code, row.message);
        auto parsed = foundation::parseJson(text);
        ASSERT_TRUE(parsed && parsed->is_object());
        // Parsing the text and writing it again must give back the same bytes, so stray spaces or
        // line breaks in the envelope show up here.
        EXPECT_EQ(text, *foundation::writeJson(*parsed)) << "compact";
        const auto& object = parsed->as_object();
        // The five members are protocol, type, id, ok and error. The count catches an extra one
        // that the lookups below would not notice.
        EXPECT_EQ(object.size(), 5u);
        EXPECT_EQ(foundation::jsonInteger(object.at("protocol")), 2);
        EXPECT_EQ(object.at("type"), "response");
        EXPECT_EQ(object.at("id"), row.expectedId.c_str());
        EXPECT_EQ(object.at("ok"), false);
        const auto& error = object.at("error").as_object();
        EXPECT_EQ(error.size(), 3u);
        EXPECT_EQ(error.at("code"), row.expectedCode.c_str());
        EXPECT_EQ(error.at("message"), row.expectedMessage.c_str());
        // The member must be present with a null value. Leaving it out would already fail the
        // count of three and the lookup.
        EXPECT_TRUE(error.at("resolved_path").is_null());
    }
}

// Both readers must cope with any valid JSON, not only with objects. Whatever is not a non-empty
// text id reads as "unknown", and only the exact lower-case text "handshake" counts as a
// handshake.
TEST(TransportEnvelopes, ReadsIdAndHandshakeType)
{
    struct Row
    {
        const char* name;
        std::string json;
        std::string id;
        bool handshake;
    };
    // Far longer than the 128 units at which the agent's error code is cut, to show that no such
    // cut applies to an id.
    const std::string longId(300, 'a');
    const std::vector<Row> rows = {
        {"text id", R"({"type":"request","id":"r-1"})", "r-1", false},
        {"empty id", R"({"id":""})", "unknown", false},
        {"number id", R"({"id":42})", "unknown", false},
        {"no id", R"({"type":"handshake"})", "unknown", true},
        {"long id is kept whole", R"({"id":")" + longId + R"("})", longId, false},
        {"array", R"([{"id":"x","type":"handshake"}])", "unknown", false},
        {"type of another kind", R"({"type":["handshake"]})", "unknown", false},
        {"capitalised type", R"({"type":"Handshake"})", "unknown", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto parsed = foundation::parseJson(row.json);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(addon::messageIdentifier(*parsed), row.id);
        EXPECT_EQ(addon::isHandshake(*parsed), row.handshake);
    }
}

TEST(StateIntegrityRecord, FindsTheNearestContentsDirectory)
{
    struct Row
    {
        const char* executable;
        std::optional<fs::path> contents;
    };
    // The result follows from the path alone; most of these files need not exist. With two
    // Contents directories above the program the inner one wins, so /a/Contents/b/Contents/MacOS/x
    // gives /a/Contents/b/Contents.
    const std::vector<Row> rows = {
        {"/Applications/Quorvel.app/Contents/Helpers/quorvel-core",
         fs::path("/Applications/Quorvel.app/Contents")},
        {"/Applications/Quorvel.app/Contents/MacOS/quorvel-cli",
         fs::path("/Applications/Quorvel.app/Contents")},
        {"/a/Contents/b/Contents/MacOS/x", fs::path("/a/Contents/b/Contents")},
        {"/Contents/x", fs::path("/Contents")},
        {"/usr/bin/node", std::nullopt},
        {"/x", std::nullopt},
        {"/a/Contents", std::nullopt}, // only directories above the executable count
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.executable);
        EXPECT_EQ(StateIntegrityRecord::contentsDirectory(row.executable), row.contents);
    }
}

class StateIntegrityRecordTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/quorvel-state-integrity-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_keychainDirectory = fs::path(pattern) / "keychain";
    }
    void TearDown() override
    {
        std::error_code ignored;
        // The parent is the directory that mkdtemp made, so this removes it together with the
        // keychain inside. The error_code overload does not throw for file system errors, so a
        // failed clean-up does not fail the test.
        fs::remove_all(m_keychainDirectory.parent_path(), ignored);
    }

    // The record as seen by the program at `executable`, calling as the program whose verified
    // signature is at `caller`.
    StateIntegrityRecord recordFor(const fs::path& executable, const fs::path& caller) const
    {
        // The signature is read once, here, and the callback below captures a copy, so it stays
        // valid after this function returns. The check is an EXPECT because an ASSERT can only be
        // used in a function that returns void.
        auto identity = codesign::staticSigningInformation(caller);
        EXPECT_TRUE(identity) << caller;
        return StateIntegrityRecord(StateIntegrityOptions{
            .keychain = {.directory = m_keychainDirectory,
                         .callerIdentity =
                             [identity] {
                                 // A signature that could not be read is handed on as its error,
                                 // so the keychain sees a failed identity lookup.
                                 return identity ? foundation::Result<codesign::SigningInformation>(
                                                       *identity)
                                                 : foundation::Result<codesign::SigningInformation>(
                                                       identity.error());
                             }},
            .executable = executable});
    }
    StateIntegrityRecord core() const { return recordFor(m_core, m_core); }

    // Opens the same directory without the record class in between, so that tests can plant and
    // read raw data that the record itself would refuse.
    keychain::Keychain keychainAs(const fs::path& caller) const
    {
        auto identity = codesign::staticSigningInformation(caller);
        return keychain::Keychain({.directory = m_keychainDirectory, .callerIdentity = [identity] {
                                       return foundation::Result<codesign::SigningInformation>(
                                           *identity);
                                   }});
    }

    // Stores data under a data home as the first load would, with the bundle's access list.
    void store(std::string_view dataHome, std::string data) const
    {
        // These three programs make up the access list. The bundle's quorvel-mcp-stdio is left
        // out, and the test of trusted programs relies on that.
        std::vector<keychain::TrustedApplication> trusted;
        for (const char* relative :
             {"MacOS/Quorvel", "MacOS/quorvel-cli", "Helpers/quorvel-core"}) {
            trusted.push_back(*keychain::TrustedApplication::fromPath(m_contents / relative));
        }
        ASSERT_TRUE(keychainAs(m_core).addGenericPassword(
            {.service = std::string(addon::stateIntegrityKeychainService),
             .account = std::string(dataHome),
             .data = std::move(data),
             .accessibility = keychain::Accessibility::afterFirstUnlockThisDeviceOnly,
             .access = {"Quorvel state integrity", trusted}}));
    }
    // Returns the raw bytes, or the keychain's error in angle brackets. A missing item can thus be
    // compared like any other text and is not mistaken for a stored record.
    std::string stored(std::string_view dataHome) const
    {
        auto data =
            keychainAs(m_core).copyGenericPassword(addon::stateIntegrityKeychainService, dataHome);
        return data ? *data : std::string("<") + data.error().description() + ">";
    }

    // Members are initialised in the order they are declared, so this one must stay above m_core,
    // which is built from it.
    const fs::path m_contents = testPrograms / "StateIntegrityTest.app/Contents";
    const fs::path m_core = m_contents / "Helpers/quorvel-core";
    fs::path m_keychainDirectory;
};

TEST_F(StateIntegrityRecordTest, FirstLoadCreatesTheKeyThenMarkKeepsIt)
{
    const auto record = core();
    auto first = record.load("/home/someone/.quorvel");
    ASSERT_TRUE(first) << first.error().message;
    // The key is 32 bytes in Base64. Every 3 bytes, or part of 3, become 4 characters: 32 bytes
    // make 11 groups and so 44 characters, padding included.
    EXPECT_EQ(first->key.size(), 44u);
    auto decoded = foundation::base64Decode(first->key);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size(), 32u);
    EXPECT_FALSE(first->initialized);

    // A second load must find the stored key and not make another one. It also shows that loading
    // alone does not set the initialized flag.
    auto second = record.load("/home/someone/.quorvel");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->key, first->key);
    EXPECT_FALSE(second->initialized);

    ASSERT_TRUE(record.markInitialized("/home/someone/.quorvel"));
    ASSERT_TRUE(record.markInitialized("/home/someone/.quorvel")); // again: same content
    auto third = record.load("/home/someone/.quorvel");
    ASSERT_TRUE(third);
    EXPECT_EQ(third->key, first->key);
    EXPECT_TRUE(third->initialized);

    // The stored record is exactly the three members.
    auto parsed = foundation::parseJson(stored("/home/someone/.quorvel"));
    ASSERT_TRUE(parsed && parsed->is_object());
    // Boost.JSON compares objects by size and by the value of each key, not by order. A fourth
    // member would fail here, but a different order of the three would not.
    EXPECT_EQ(
        parsed->as_object(),
        (boost::json::object{{"key", first->key}, {"initialized", true}, {"acl_version", 2}}));

    // Another text for the same directory is another record.
    auto slashed = record.load("/home/someone/.quorvel/");
    ASSERT_TRUE(slashed);
    // The data home serves as the account name exactly as written, without tidying the path, so
    // callers must use one spelling throughout to keep their key.
    EXPECT_NE(slashed->key, first->key);
}

TEST_F(StateIntegrityRecordTest, EveryTrustedProgramOfTheBundleReadsTheSameKey)
{
    auto created = core().load("home");
    ASSERT_TRUE(created);
    for (const char* relative : {"MacOS/Quorvel", "MacOS/quorvel-cli"}) {
        SCOPED_TRACE(relative);
        // The two arguments play different parts: the executable's path leads to the Contents
        // directory, and the caller's signature decides whether the keychain lets it read the
        // item.
        auto loaded = recordFor(m_contents / relative, m_contents / relative).load("home");
        ASSERT_TRUE(loaded) << loaded.error().message;
        EXPECT_EQ(loaded->key, created->key);
    }
    // A program of the bundle that is not on the list gets nothing.
    const auto outsider = m_contents / "MacOS/quorvel-mcp-stdio";
    // This program lies in the same complete bundle, so finding the application succeeds and the
    // refusal comes from the item's access list.
    auto refused = recordFor(outsider, outsider).load("home");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              KeychainStatus(KeychainStatus::authorizationFailed).description());
}

TEST_F(StateIntegrityRecordTest, MarkNeverCreatesARecord)
{
    auto marked = core().markInitialized("never-loaded");
    ASSERT_FALSE(marked);
    EXPECT_EQ(marked.error().message, KeychainStatus(KeychainStatus::itemNotFound).description());
    // -25300 is the Security framework's errSecItemNotFound. The number has to appear in the
    // message along with any wording.
    EXPECT_NE(marked.error().message.find("-25300"), std::string::npos);
    // The failed call must not have left an item behind either, so the keychain is asked directly.
    EXPECT_EQ(stored("never-loaded"),
              "<" + KeychainStatus(KeychainStatus::itemNotFound).description() + ">");
}

// Both load and markInitialized must refuse such a record, and neither may replace it with a fresh
// one, since that would lose the key it holds.
TEST_F(StateIntegrityRecordTest, RefusesRecordsOfAnotherShapeAndLeavesThemAlone)
{
    struct Row
    {
        const char* name;
        std::string data;
        std::string_view error; // empty: the JSON reader's own text
    };
    const std::vector<Row> rows = {
        {"older access-list version", R"({"key":"k","initialized":false,"acl_version":1})",
         addon::unsupportedRecordText},
        {"version as text", R"({"key":"k","initialized":false,"acl_version":"2"})",
         addon::unsupportedRecordText},
        {"no version", R"({"key":"k","initialized":false})", addon::unsupportedRecordText},
        {"key not a string", R"({"key":1,"initialized":false,"acl_version":2})",
         addon::unsupportedRecordText},
        {"initialized as text", R"({"key":"k","initialized":"yes","acl_version":2})",
         addon::unsupportedRecordText},
        {"an array", R"([{"key":"k","initialized":false,"acl_version":2}])",
         addon::unsupportedRecordText},
        {"not JSON", "not json", ""},
    };
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row has an account of its own, so no row can meet a record planted by an earlier
        // one.
        const std::string home = "home-" + std::to_string(index++);
        store(home, row.data);
        const auto check = [&](const foundation::Error& error) {
            if (row.error.empty()) {
                // With a start position of 0, rfind can match only at the very beginning, so this
                // tests for a prefix and leaves the parser's own details after it open.
                EXPECT_EQ(error.message.rfind("The data is not valid JSON", 0), 0u)
                    << error.message;
            } else {
                EXPECT_EQ(error.message, row.error);
            }
        };
        auto loaded = core().load(home);
        ASSERT_FALSE(loaded);
        check(loaded.error());
        auto marked = core().markInitialized(home);
        ASSERT_FALSE(marked);
        check(marked.error());
        // Compared byte for byte after both calls, so even rewriting the record with an equal
        // meaning would fail.
        EXPECT_EQ(stored(home), row.data);
    }
}

TEST_F(StateIntegrityRecordTest, AcceptsANumberForInitialized)
{
    // A number is read as a truth value, 1 as true and 0 as false, and the version 2.0 counts as
    // 2. The key "abc" also shows that load returns a stored key as it is and does not insist on
    // 44 characters.
    store("numbered-true", R"({"key":"abc","initialized":1,"acl_version":2.0})");
    store("numbered-false", R"({"key":"abc","initialized":0,"acl_version":2})");
    EXPECT_TRUE(core().load("numbered-true")->initialized);
    EXPECT_FALSE(core().load("numbered-false")->initialized);
    EXPECT_EQ(core().load("numbered-true")->key, "abc");
}

TEST_F(StateIntegrityRecordTest, NeedsTheWholeAppAroundTheProgram)
{
    // The record exists before the rows run, so their failures cannot come from a missing item.
    ASSERT_TRUE(core().load("home"));
    struct Row
    {
        const char* name;
        fs::path executable;
        std::string_view error;
    };
    // The first program has no Contents directory above it, which holds only while the build
    // directory is not itself inside one. The second has one, but the set of executables for the
    // access list is incomplete without quorvel-cli.
    const std::vector<Row> rows = {
        {"outside any app", testPrograms / "Loose/quorvel-core", addon::applicationNotFoundText},
        {"app without quorvel-cli", testPrograms / "NoCliTest.app/Contents/Helpers/quorvel-core",
         addon::unboundExecutablesText},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto record = recordFor(row.executable, row.executable);
        auto loaded = record.load("home");
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().message, row.error);
        auto marked = record.markInitialized("home");
        ASSERT_FALSE(marked);
        EXPECT_EQ(marked.error().message, row.error);
    }
}

// Eight processes load the same new data home at about the same time. Each reports its key through
// one shared pipe, and the parent checks that all of them name the key that was stored in the end.
TEST_F(StateIntegrityRecordTest, ProcessesRacingTheFirstLoadAllGetTheWinnersKey)
{
    int pipes[2];
    ASSERT_EQ(::pipe(pipes), 0);
    std::vector<pid_t> children;
    for (int index = 0; index < 8; ++index) {
        const pid_t pid = ::fork();
        // The child inherits the fixture and so works on the same keychain directory. It must
        // leave through _exit: returning would run the rest of the tests and TearDown, which
        // deletes the directory while the others still use it.
        if (pid == 0) {
            ::close(pipes[0]);
            auto loaded = core().load("raced");
            // A key and its newline are 45 bytes in a single write. POSIX keeps pipe writes of up
            // to PIPE_BUF bytes, at least 512, in one piece, so lines from different children do
            // not mix.
            const std::string line = (loaded ? loaded->key : std::string("error")) + "\n";
            (void)::write(pipes[1], line.data(), line.size());
            ::_exit(0);
        }
        children.push_back(pid);
    }
    ::close(pipes[1]);
    // The children are waited for before the pipe is read, so all their output must fit in the
    // pipe's buffer. Eight lines of 45 bytes are 360 bytes; with much more, the children would
    // block in write and the parent here.
    for (const pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    std::string output;
    char buffer[512];
    ssize_t got = 0;
    // read returns 0 only when no write end is open any more, which is why the parent closes its
    // own copy before this loop.
    while ((got = ::read(pipes[0], buffer, sizeof buffer)) > 0) {
        output.append(buffer, std::size_t(got));
    }
    ::close(pipes[0]);
    std::set<std::string> keys;
    std::size_t lines = 0;
    // Splits the output at newlines and relies on the last line having one too, which each child
    // adds. The set folds equal keys together, so the lines are counted separately.
    for (std::size_t start = 0; start < output.size();) {
        const auto end = output.find('\n', start);
        keys.insert(output.substr(start, end - start));
        ++lines;
        start = end + 1;
    }
    // A child that ended without writing would go unnoticed in the set, but makes this count fall
    // short of eight.
    EXPECT_EQ(lines, children.size());
    ASSERT_EQ(keys.size(), 1u) << output;
    // If every child had failed, the set would hold the single word "error", and this length check
    // would catch it.
    EXPECT_EQ(keys.begin()->size(), 44u);
    // A load after the race must give the same key, which shows that the children got the stored
    // key and not one that was later replaced.
    EXPECT_EQ(core().load("raced")->key, *keys.begin());
}

} // namespace
