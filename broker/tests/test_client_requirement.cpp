/*
 * Checks the texts ClientCodeRequirement builds from a trust mode and a team, and the kind it
 * gives each client identifier. Expected texts are spelled out in full, so a change of wording,
 * order or spacing there must be repeated here. Successful requirements are also compiled, which
 * catches a text that matches but does not parse, while refusals are compared by description.
 */
#include "broker/ClientCodeRequirement.h"

#include "platform/codesign/CodeSigning.h"

#include <gtest/gtest.h>

using namespace quorvel::broker;

TEST(ClientCodeRequirement, RequirementTexts)
{
    // The outer parentheses carry meaning: `and` binds tighter than `or` in the requirement
    // language, so without them the official text would accept the cli identifier with neither the
    // anchor nor the team check.
    const std::string clause =
        R"((identifier "app.quorvel.desktop" or identifier "app.quorvel.cli" or identifier "app.quorvel.mcp-stdio"))";
    EXPECT_EQ(ClientCodeRequirement::allowedClientIdentifiers(), clause);
    struct Row
    {
        const char* name;
        std::string mode;
        std::string team;
        std::string expected; // the requirement, or the failure's description
        bool succeeds;
    };
    // The team is trimmed before it is judged, so three spaces count as no team, while "
    // ABCDE12345\n" pins ABCDE12345. The mode is matched exactly, case included, and is repeated
    // in the failure.
    const Row rows[] = {
        {"development ignores a team", "development", "ABCDE12345", clause, true},
        {"official pins the trimmed team", "official", "  ABCDE12345\n",
         "anchor apple generic and " + clause +
             R"( and certificate leaf[subject.OU] = "ABCDE12345")",
         true},
        {"official without a team", "official", "   ",
         "Official broker builds require a pinned Developer Team ID.", false},
        {"capitalised mode", "Official", "ABCDE12345",
         "Unknown Quorvel broker trust mode: Official.", false},
        {"empty mode", "", "", "Unknown Quorvel broker trust mode: .", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto requirement = ClientCodeRequirement::value(row.mode, row.team);
        ASSERT_EQ(requirement.hasValue(), row.succeeds);
        EXPECT_EQ(requirement ? *requirement : requirement.error().description, row.expected);
        if (requirement) {
            EXPECT_TRUE(quorvel::codesign::Requirement::compile(*requirement))
                << "the text compiles";
        }
    }
}

TEST(ClientCodeRequirement, ClientKinds)
{
    EXPECT_EQ(*ClientCodeRequirement::clientKind("app.quorvel.desktop"), "desktop");
    EXPECT_EQ(*ClientCodeRequirement::clientKind("app.quorvel.cli"), "cli");
    EXPECT_EQ(*ClientCodeRequirement::clientKind("app.quorvel.mcp-stdio"), "mcp_stdio");
    // Near misses: the core's own identifier, a different case, nothing at all, and the underscore
    // that belongs to the kind "mcp_stdio" but not to the identifier "mcp-stdio".
    for (const char* identifier :
         {"app.quorvel.core", "app.quorvel.Desktop", "", "app.quorvel.mcp_stdio"}) {
        EXPECT_EQ(ClientCodeRequirement::clientKind(identifier).error().description,
                  "The Quorvel XPC client identifier is not allowed.")
            << identifier;
    }
}

TEST(ClientCodeRequirement, CoreRequirementFollowsTheSameProfile)
{
    const std::string core = R"(identifier "app.quorvel.core")";
    EXPECT_EQ(*ClientCodeRequirement::coreRequirement("development", "ABCDE12345"), core);
    EXPECT_EQ(*ClientCodeRequirement::coreRequirement("official", " ABCDE12345 "),
              "anchor apple generic and " + core +
                  R"( and certificate leaf[subject.OU] = "ABCDE12345")");
    EXPECT_EQ(ClientCodeRequirement::coreRequirement("official", "").error().description,
              "Official broker builds require a pinned Developer Team ID.");
    EXPECT_EQ(ClientCodeRequirement::coreRequirement("Official", "X").error().description,
              "Unknown Quorvel broker trust mode: Official.");
    for (const char* mode : {"development", "official"}) {
        EXPECT_TRUE(quorvel::codesign::Requirement::compile(
            *ClientCodeRequirement::coreRequirement(mode, "ABCDE12345")));
    }
}
