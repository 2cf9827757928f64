/*
 * Checks the requirement language from two sides: which texts compile, and for which signing facts
 * a compiled requirement holds. Each side is a table run by one loop with the row's name as the
 * trace, so a new case is a new row. The facts are built by hand by helpers that extend one
 * another, from an ad hoc identity to a leaf's team and anchor to info entries, so no signature
 * file or key is needed here. A last test takes a copy and a move of one compiled requirement and
 * asks both the same question.
 */
#include "platform/codesign/CodeSigning.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::codesign {
namespace {

struct CompileRow
{
    const char* name;
    // Held as a std::string because one row contains a NUL byte, which would end a C string early,
    // and others are put together at run time.
    std::string text;
    bool compiles;
};

// Wraps a valid clause in depth pairs of parentheses, so nested(2) gives ((identifier "a")). The
// table uses it on both sides of the nesting limit: 32 levels must compile and 33 must not.
std::string nested(int depth)
{
    return std::string(static_cast<std::size_t>(depth), '(') + "identifier \"a\"" +
           std::string(static_cast<std::size_t>(depth), ')');
}

// Rows down to the 32 levels must compile, the ones after must not. The NUL row passes its length,
// 15, which is the 14 characters of identifier "a" plus the NUL; without it the string would stop
// at the NUL and be a valid clause. The too long row is well formed apart from its size: 12
// characters, 17408 letters and a closing quote make 17421 bytes.
const CompileRow compileRows[] = {
    {"anchor", "anchor apple generic", true},
    {"identifier", R"(identifier "app.quorvel.core")", true},
    {"leaf subject OU", R"(certificate leaf[subject.OU] = "ABCDE12345")", true},
    {"info", R"(info[CFBundlePackageType] = "APPL")", true},
    {"broker development",
     R"((identifier "app.quorvel.desktop" or identifier "app.quorvel.cli" or identifier "app.quorvel.mcp-stdio"))",
     true},
    {"broker official",
     R"(anchor apple generic and (identifier "app.quorvel.desktop" or identifier "app.quorvel.cli" or identifier "app.quorvel.mcp-stdio") and certificate leaf[subject.OU] = "ABCDE12345")",
     true},
    {"agent official",
     R"(anchor apple generic and identifier "app.quorvel.reminders-agent" and certificate leaf[subject.OU] = "ABCDE12345" and info[CFBundlePackageType] = "APPL")",
     true},
    {"and before or", R"(identifier "a" or identifier "b" and anchor apple generic)", true},
    {"white space everywhere",
     " \t\n( identifier\t\"a\"\n)\r\nand certificate  leaf [ subject.OU ] = \"B\" ", true},
    {"no white space around punctuation", R"((identifier"a")and(info[K]="v"))", true},
    {"escaped quote", R"(identifier "a\"b")", true},
    {"escaped backslash", R"(identifier "a\\b")", true},
    {"empty string", R"(identifier "")", true},
    {"non-ASCII in a string", "identifier \"\xC3\xA9\"", true},
    {"32 levels of parentheses", nested(32), true},

    {"empty", "", false},
    {"only white space", " \t\n", false},
    {"unterminated quote", R"(identifier "app.quorvel.core)", false},
    {"unterminated after escape", R"(identifier "a\")", false},
    {"unknown escape", R"(identifier "a\nb")", false},
    {"control character in a string", "identifier \"a\tb\"", false},
    {"unknown clause", R"(team "ABCDE12345")", false},
    {"unquoted identifier", "identifier app.quorvel.core", false},
    {"identifier with equals", R"(identifier = "a")", false},
    {"trailing and", R"(identifier "a" and)", false},
    {"trailing or", R"(identifier "a" or )", false},
    {"leading and", R"(and identifier "a")", false},
    {"double and", R"(identifier "a" and and anchor apple generic)", false},
    {"two clauses without operator", R"(identifier "a" identifier "b")", false},
    {"upper-case keyword", R"(identifier "a" AND anchor apple generic)", false},
    {"upper-case clause", R"(Identifier "a")", false},
    {"incomplete anchor", "anchor apple", false},
    {"words after a clause", "anchor apple generic generic", false},
    {"anchor trusted", "anchor trusted", false},
    {"other certificate", R"(certificate root[subject.OU] = "A")", false},
    {"other certificate field", R"(certificate leaf[subject.CN] = "A")", false},
    {"leaf without equals", R"(certificate leaf[subject.OU] "A")", false},
    {"info without key", R"(info[] = "A")", false},
    {"info with quoted key", R"(info["K"] = "A")", false},
    {"info unquoted value", "info[K] = APPL", false},
    {"info exists form", "info[K]", false},
    {"empty parentheses", "()", false},
    {"unbalanced open", R"((identifier "a")", false},
    {"unbalanced close", R"(identifier "a"))", false},
    {"negation", R"(! identifier "a")", false},
    {"NUL byte", std::string("identifier \"a\"\0", 15), false},
    {"33 levels of parentheses", nested(33), false},
    {"too long", "identifier \"" + std::string(17 * 1024, 'a') + "\"", false},
};

TEST(Requirement, CompilesExactlyTheLanguage)
{
    for (const CompileRow& row : compileRows) {
        SCOPED_TRACE(row.name);
        Result<Requirement> requirement = Requirement::compile(row.text);
        // A non-fatal check, so one row with the wrong outcome does not hide the rows after it.
        EXPECT_EQ(requirement.hasValue(), row.compiles);
        // Branches on what compile returned rather than on row.compiles, so a row with the wrong
        // outcome still looks at the side of the result that exists.
        if (requirement) {
            // The text must come back exactly as given, with its white space and escapes, and not
            // in a normalised form.
            EXPECT_EQ(requirement->text(), row.text);
        } else {
            EXPECT_EQ(requirement.error().code, "requirement_invalid");
            EXPECT_FALSE(requirement.error().message.empty());
        }
    }
}

struct EvaluationRow
{
    const char* name;
    const char* requirement;
    // Held by value: the helpers below build a separate set of facts for each row while the table
    // is initialised.
    SigningInformation facts;
    bool satisfied;
};

// Sets the identifier and leaves the rest at its defaults. The ad hoc rows depend on those
// defaults meaning no team, no trusted anchor and no info entries.
SigningInformation adHoc(std::string identifier)
{
    SigningInformation information;
    information.identifier = std::move(identifier);
    return information;
}

// Team and anchor are separate arguments because they are separate facts: a leaf can name a team
// although no trusted anchor stands behind it. The row "team matches" relies on this, holding with
// anchored set to false.
SigningInformation withLeaf(std::string identifier, std::string team, bool anchored)
{
    SigningInformation information = adHoc(std::move(identifier));
    information.teamIdentifier = std::move(team);
    information.hasTrustedAnchor = anchored;
    return information;
}

// Takes the facts by value and returns them, so calls can be nested around adHoc or withLeaf.
// Since emplace does not replace an existing entry, a second call with the same key would keep the
// first value.
SigningInformation withInfo(SigningInformation information, std::string key, std::string value)
{
    information.info.emplace(std::move(key), std::move(value));
    return information;
}

// The same text as the "broker official" row of the compile table; change both together, or that
// row no longer covers what is evaluated here.
constexpr const char* brokerOfficial =
    R"(anchor apple generic and (identifier "app.quorvel.desktop" or identifier "app.quorvel.cli" or identifier "app.quorvel.mcp-stdio") and certificate leaf[subject.OU] = "ABCDE12345")";
constexpr const char* agentOfficial =
    R"(anchor apple generic and identifier "app.quorvel.reminders-agent" and certificate leaf[subject.OU] = "ABCDE12345" and info[CFBundlePackageType] = "APPL")";
// Asks for neither an anchor nor a team, so an ad hoc agent can satisfy it. The longer identifier
// is what keeps the official agent's facts from matching.
constexpr const char* agentDevelopment =
    R"(identifier "app.quorvel.reminders-agent.development" and info[CFBundlePackageType] = "APPL")";

// The precedence rows are chosen so that a wrong grouping shows. For an ad hoc "a", the text a or
// b and anchor holds when read as a or (b and anchor), but would fail as (a or b) and anchor. The
// row with "and" on the left does the same from the other side: (anchor and b) or a holds, anchor
// and (b or a) would not. The identifier ending in corex catches a comparison by prefix.
const EvaluationRow evaluationRows[] = {
    {"identifier matches", R"(identifier "app.quorvel.core")", adHoc("app.quorvel.core"), true},
    {"identifier differs", R"(identifier "app.quorvel.core")", adHoc("app.quorvel.corex"), false},
    {"identifier is case-sensitive", R"(identifier "app.quorvel.core")", adHoc("App.quorvel.core"),
     false},
    {"ad hoc has no anchor", "anchor apple generic", adHoc("a"), false},
    {"untrusted leaf has no anchor", "anchor apple generic", withLeaf("a", "ABCDE12345", false),
     false},
    {"trusted leaf", "anchor apple generic", withLeaf("a", "ABCDE12345", true), true},
    {"ad hoc has no team", R"(certificate leaf[subject.OU] = "ABCDE12345")", adHoc("a"), false},
    {"team matches", R"(certificate leaf[subject.OU] = "ABCDE12345")",
     withLeaf("a", "ABCDE12345", false), true},
    {"team differs", R"(certificate leaf[subject.OU] = "ABCDE12345")",
     withLeaf("a", "ABCDE12346", true), false},
    {"empty team never matches ad hoc", R"(certificate leaf[subject.OU] = "")", adHoc("a"), false},
    {"info matches", R"(info[CFBundlePackageType] = "APPL")",
     withInfo(adHoc("a"), "CFBundlePackageType", "APPL"), true},
    {"info missing", R"(info[CFBundlePackageType] = "APPL")", adHoc("a"), false},
    {"info differs", R"(info[CFBundlePackageType] = "APPL")",
     withInfo(adHoc("a"), "CFBundlePackageType", "XPC!"), false},
    {"info of another key", R"(info[CFBundlePackageType] = "APPL")",
     withInfo(adHoc("a"), "OtherKey", "APPL"), false},
    {"escaped quote compared unescaped", R"(identifier "a\"b")", adHoc("a\"b"), true},
    {"and binds tighter than or: left alternative",
     R"(identifier "a" or identifier "b" and anchor apple generic)", adHoc("a"), true},
    {"and binds tighter than or: right needs anchor",
     R"(identifier "a" or identifier "b" and anchor apple generic)", adHoc("b"), false},
    {"and binds tighter than or: right with anchor",
     R"(identifier "a" or identifier "b" and anchor apple generic)",
     withLeaf("b", "ABCDE12345", true), true},
    {"parentheses override precedence",
     R"((identifier "a" or identifier "b") and anchor apple generic)", adHoc("a"), false},
    {"and on the left of or", R"(anchor apple generic and identifier "b" or identifier "a")",
     adHoc("a"), true},
    {"nested parentheses", R"(((identifier "a")) and ((anchor apple generic) or (identifier "a")))",
     adHoc("a"), true},
    {"broker official: desktop of the team", brokerOfficial,
     withLeaf("app.quorvel.desktop", "ABCDE12345", true), true},
    {"broker official: mcp-stdio of the team", brokerOfficial,
     withLeaf("app.quorvel.mcp-stdio", "ABCDE12345", true), true},
    {"broker official: other team", brokerOfficial,
     withLeaf("app.quorvel.desktop", "ZZZZZ12345", true), false},
    {"broker official: foreign anchor", brokerOfficial,
     withLeaf("app.quorvel.desktop", "ABCDE12345", false), false},
    {"broker official: ad hoc", brokerOfficial, adHoc("app.quorvel.desktop"), false},
    {"broker official: not a client", brokerOfficial,
     withLeaf("app.quorvel.core", "ABCDE12345", true), false},
    {"agent official: signed agent", agentOfficial,
     withInfo(withLeaf("app.quorvel.reminders-agent", "ABCDE12345", true), "CFBundlePackageType",
              "APPL"),
     true},
    {"agent official: without package type", agentOfficial,
     withLeaf("app.quorvel.reminders-agent", "ABCDE12345", true), false},
    {"agent development: ad hoc agent", agentDevelopment,
     withInfo(adHoc("app.quorvel.reminders-agent.development"), "CFBundlePackageType", "APPL"),
     true},
    {"agent development: official identifier", agentDevelopment,
     withInfo(adHoc("app.quorvel.reminders-agent"), "CFBundlePackageType", "APPL"), false},
};

TEST(Requirement, HoldsExactlyForMatchingFacts)
{
    for (const EvaluationRow& row : evaluationRows) {
        SCOPED_TRACE(row.name);
        Result<Requirement> requirement = Requirement::compile(row.requirement);
        // Fatal, because the next line uses the compiled requirement. A text that does not compile
        // therefore ends the whole test and not just its row.
        ASSERT_TRUE(requirement) << requirement.error().message;
        EXPECT_EQ(requirement->isSatisfiedBy(row.facts), row.satisfied);
    }
}

TEST(Requirement, CopiesAndMovesKeepTheirMeaning)
{
    Result<Requirement> compiled = Requirement::compile(R"(identifier "a")");
    ASSERT_TRUE(compiled);
    // The copy has to be taken before the move on the next line, which may leave the source
    // without its content.
    Requirement copy = *compiled;
    Requirement moved = std::move(*compiled);
    EXPECT_TRUE(copy.isSatisfiedBy(adHoc("a")));
    EXPECT_TRUE(moved.isSatisfiedBy(adHoc("a")));
    // Shows that the moved requirement still tells identifiers apart, and does not merely accept
    // whatever it is given.
    EXPECT_FALSE(moved.isSatisfiedBy(adHoc("b")));
}

} // namespace
} // namespace quorvel::codesign
