/*
 * Checks 1000 random UUIDs for form, version, variant, upper case and distinctness, and isUuidText
 * against a table of well-formed and damaged texts. The first test relies on isUuidText, whose own
 * rules the second pins down.
 */
#include "foundation/Uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

using namespace std::string_view_literals;
using namespace quorvel::foundation;

namespace {

TEST(Uuid, RandomUuidHasVersion4Shape)
{
    std::set<std::string> seen;
    std::set<char> variants;
    for (int i = 0; i < 1000; ++i) {
        const auto uuid = randomUuid();
        ASSERT_TRUE(uuid.hasValue());
        const std::string& text = uuid.value();
        SCOPED_TRACE(text);
        // Must hold before the indexing below, since a shorter text could put positions 14 and 19
        // out of range. Position 14 opens the third group (8 + 1 + 4 + 1) and 19 the fourth.
        ASSERT_TRUE(isUuidText(text));
        for (const char c : text) {
            // isUuidText takes either case, so the upper case of generated text needs its own
            // check.
            EXPECT_FALSE(c >= 'a' && c <= 'f');
        }
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string_view("89AB").find(text[19]), std::string_view::npos);
        variants.insert(text[19]);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 1000u);
    // The two variant bits are fixed, the other two random: all four digits turn up.
    EXPECT_EQ(variants.size(), 4u);
}

TEST(Uuid, RecognisesUuidText)
{
    struct Row
    {
        const char* name;
        std::string_view text;
        bool isUuid;
    };
    // In the trailing nul row the nul replaces the last digit, so the length is still 36 and only
    // a check of the character itself can refuse it.
    const Row rows[] = {
        {"upper case", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"sv, true},
        {"lower case", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f"sv, true},
        {"mixed case", "e621E1F8-c36c-495A-93fc-0C247a3e6e5f"sv, true},
        {"nil", "00000000-0000-0000-0000-000000000000"sv, true},
        {"empty", ""sv, false},
        {"one short", "E621E1F8-C36C-495A-93FC-0C247A3E6E5"sv, false},
        {"one long", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0"sv, false},
        {"no hyphens", "E621E1F8C36C495A93FC0C247A3E6E5F"sv, false},
        {"hyphen moved", "E621E1F-8C36C-495A-93FC-0C247A3E6E5F"sv, false},
        {"hyphen for a digit", "E621E1F8-C36C-495A-93FC-0C247A3E6E-F"sv, false},
        {"digit for a hyphen", "E621E1F80C36C-495A-93FC-0C247A3E6E5F"sv, false},
        {"not hexadecimal", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F"sv, false},
        {"braces", "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}"sv, false},
        {"trailing nul", "E621E1F8-C36C-495A-93FC-0C247A3E6E5\0"sv, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(isUuidText(row.text), row.isUuid);
    }
}

} // namespace
