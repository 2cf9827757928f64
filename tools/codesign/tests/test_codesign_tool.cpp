// quorvel-codesign run as a real program.

#include "platform/codesign/Ed25519.h"
#include "platform/codesign/KeyFiles.h"
#include "support/ChildProcess.h"

#include "foundation/Json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace quorvel::codesign {
namespace {

using foundation::Result;
using testing::ProgramResult;
using testing::readFile;
using testing::runProgram;
using testing::TemporaryDirectory;
using testing::writeFile;
namespace fs = std::filesystem;

// Starts the built executable as a child process; the build must define the macro with its path.
ProgramResult tool(const std::vector<std::string>& arguments)
{
    return runProgram(QUORVEL_CODESIGN_TOOL, arguments);
}

// Drops the file type bits, so the result compares directly with a mode such as 0600.
mode_t permissions(const fs::path& path)
{
    struct stat status
    {
    };
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
}

// Anchor and leaf files both keep their key under the same member name, so one helper serves both.
std::string privateKeyText(const fs::path& keyFile)
{
    Result<boost::json::value> document = foundation::parseJson(readFile(keyFile));
    EXPECT_TRUE(document);
    return std::string(document->as_object().at("private_key").as_string());
}

// Sorted because directory iteration has no defined order and the caller compares the whole list.
std::vector<std::string> directoryEntries(const fs::path& directory)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Gives each test a fresh directory with an anchor key, its public key, a leaf issued from it and
// an unsigned program. The keys come from the tool itself, so keygen and issue-leaf must work
// before any test body starts. All output is collected along the way and searched for private keys
// at the end.
class CodesignTool : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(run({"keygen", "--out", path("anchor.key"), "--public-out", path("anchor.pub")})
                      .exitStatus,
                  0);
        // Depends on the anchor key made just above. A fatal failure in either step keeps the test
        // body from running.
        ASSERT_EQ(run({"issue-leaf", "--anchor-key", path("anchor.key"), "--ou", "ABCDE12345",
                       "--out", path("leaf.json")})
                      .exitStatus,
                  0);
        writeFile(path("program"), "the program's bytes");
    }

    void TearDown() override
    {
        // Whatever the tool printed, on success or failure, never held a private key.
        for (const char* keyFile : {"anchor.key", "leaf.json"}) {
            // Both key files must still exist and parse when a test ends, so tests should not
            // remove or damage them.
            const std::string secret = privateKeyText(path(keyFile));
            // An empty string is found in any text, so the search below would mean nothing without
            // a real key.
            ASSERT_FALSE(secret.empty());
            EXPECT_EQ(m_printed.find(secret), std::string::npos) << keyFile;
        }
    }

    std::string path(const std::string& name) const { return (m_directory.path() / name).string(); }

    // Removes the newline that keygen adds, since --anchor-public-key takes the bare encoded key.
    std::string anchorPublicKey() const
    {
        std::string text = readFile(path("anchor.pub"));
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        text.pop_back();
        return text;
    }

    // Tests should use this and not tool() directly, because only output gathered here is searched
    // in TearDown.
    ProgramResult run(const std::vector<std::string>& arguments)
    {
        ProgramResult result = tool(arguments);
        m_printed += result.standardOutput + result.standardError;
        return result;
    }

    TemporaryDirectory m_directory;
    std::string m_printed;
};

TEST_F(CodesignTool, KeygenWritesAPrivateKeyFileAndNeverReplacesOne)
{
    EXPECT_EQ(permissions(path("anchor.key")), 0600u);
    // Reads the file through the library and derives the public key again, which shows that the
    // two files keygen wrote belong together.
    Result<Ed25519PrivateKey> anchor = readAnchorKeyFile(readFile(path("anchor.key")));
    ASSERT_TRUE(anchor) << anchor.error().message;
    EXPECT_EQ(encodeKey(anchor->publicKey()), anchorPublicKey());

    // The content is compared as well as the exit status, because a replaced key would make every
    // leaf issued from it useless.
    const std::string before = readFile(path("anchor.key"));
    const ProgramResult again = run({"keygen", "--out", path("anchor.key")});
    EXPECT_EQ(again.exitStatus, 1);
    EXPECT_NE(again.standardError.find("file_exists"), std::string::npos) << again.standardError;
    EXPECT_EQ(readFile(path("anchor.key")), before);

    const ProgramResult printed = run({"public-key", "--key", path("anchor.key")});
    EXPECT_EQ(printed.exitStatus, 0);
    EXPECT_EQ(printed.standardOutput, anchorPublicKey() + "\n");
}

TEST_F(CodesignTool, IssuesALeafThatChainsToItsAnchor)
{
    EXPECT_EQ(permissions(path("leaf.json")), 0600u);
    Result<SigningLeaf> leaf = readSigningLeafFile(readFile(path("leaf.json")));
    ASSERT_TRUE(leaf) << leaf.error().message;
    EXPECT_EQ(leaf->certificate.subjectOU, "ABCDE12345");
    // Checks the leaf against the public key file, the form in which a verifier receives the
    // anchor.
    EXPECT_TRUE(leaf->certificate.isIssuedBy(*decodePublicKey(anchorPublicKey())));
}

TEST_F(CodesignTool, RefusesToIssueBadLeaves)
{
    // The content is a good anchor key, so the group-read bit in 0640 is the only reason to refuse
    // it.
    writeFile(path("shared.key"), readFile(path("anchor.key")));
    ASSERT_EQ(::chmod(path("shared.key").c_str(), 0640), 0);
    struct Row
    {
        const char* name;
        std::string anchorKey;
        std::string team;
        const char* code;
    };
    // Where one input is wrong the other is valid, so each expected code can be traced to a single
    // cause. "ABCDE1234" is one character short of the accepted "ABCDE12345".
    const Row rows[] = {
        {"lower-case team", path("anchor.key"), "abcde12345", "team_identifier_invalid"},
        {"nine-character team", path("anchor.key"), "ABCDE1234", "team_identifier_invalid"},
        {"anchor key readable by others", path("shared.key"), "ABCDE12345", "file_not_private"},
        {"no anchor key", path("missing.key"), "ABCDE12345", "file_read_failed"},
        {"a leaf instead of an anchor key", path("leaf.json"), "ABCDE12345", "key_file_invalid"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ProgramResult result = run({"issue-leaf", "--anchor-key", row.anchorKey, "--ou",
                                          row.team, "--out", path("refused.json")});
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_NE(result.standardError.find(row.code), std::string::npos) << result.standardError;
        // All rows share this output path, so a file left by any one of them would be noticed.
        EXPECT_FALSE(fs::exists(path("refused.json")));
    }
}

TEST_F(CodesignTool, SignsWithALeafAndTheSignatureVerifies)
{
    const ProgramResult signedResult =
        run({"sign", "--identifier", "app.quorvel.reminders-agent", "--leaf", path("leaf.json"),
             "--package-type", "APPL", path("program")});
    ASSERT_EQ(signedResult.exitStatus, 0) << signedResult.standardError;
    // Written through a temporary file that is renamed into place: nothing else is left.
    EXPECT_EQ(directoryEntries(m_directory.path()),
              (std::vector<std::string>{"anchor.key", "anchor.pub", "leaf.json", "program",
                                        "program.qsig"}));

    // Ties together everything the signature should carry: a trusted anchor, the identifier, the
    // leaf's team and the package type. All clauses are joined by "and", so losing any one of them
    // fails the check.
    const std::string requirement =
        R"(anchor apple generic and identifier "app.quorvel.reminders-agent" and certificate leaf[subject.OU] = "ABCDE12345" and info[CFBundlePackageType] = "APPL")";
    const ProgramResult verified = run({"verify", "--anchor-public-key", anchorPublicKey(),
                                        "--requirement", requirement, path("program")});
    EXPECT_EQ(verified.exitStatus, 0) << verified.standardError;
    EXPECT_NE(verified.standardOutput.find("identifier: app.quorvel.reminders-agent\n"),
              std::string::npos);
    EXPECT_NE(verified.standardOutput.find("team: ABCDE12345\n"), std::string::npos);
    EXPECT_NE(verified.standardOutput.find("anchor: trusted\n"), std::string::npos);
    EXPECT_NE(verified.standardOutput.find("info[CFBundlePackageType]: APPL\n"), std::string::npos);

    const ProgramResult quiet = run({"verify", "--quiet", "--anchor-public-key", anchorPublicKey(),
                                     "--requirement", requirement, path("program")});
    EXPECT_EQ(quiet.exitStatus, 0);
    // Quiet must print nothing at all on success; the exit status alone carries the answer.
    EXPECT_EQ(quiet.standardOutput, "");

    // Without the anchor, the same signature is only a leaf nobody vouches for.
    const ProgramResult untrusted = run({"verify", "--requirement", requirement, path("program")});
    EXPECT_EQ(untrusted.exitStatus, 1);
    // The code is requirement_unsatisfied and not signature_invalid: the signature still matches
    // the program, and it is the requirement that fails.
    EXPECT_NE(untrusted.standardError.find("requirement_unsatisfied"), std::string::npos);
}

TEST_F(CodesignTool, SignsAdHocAndSigningAgainReplacesTheSignature)
{
    // No leaf is given, so the signature states an identifier but no team, and verifying it
    // without a requirement still succeeds.
    ASSERT_EQ(run({"sign", "--identifier", "app.quorvel.cli", path("program")}).exitStatus, 0);
    const ProgramResult adHoc = run({"verify", path("program")});
    EXPECT_EQ(adHoc.exitStatus, 0) << adHoc.standardError;
    EXPECT_NE(adHoc.standardOutput.find("team: (ad hoc)\n"), std::string::npos);
    EXPECT_NE(adHoc.standardOutput.find("anchor: none\n"), std::string::npos);

    // Changes the signed bytes while the old signature file stays, so the recorded digest no
    // longer matches.
    writeFile(path("program"), "the program, rebuilt");
    const ProgramResult stale = run({"verify", path("program")});
    EXPECT_EQ(stale.exitStatus, 1);
    EXPECT_NE(stale.standardError.find("signature_invalid"), std::string::npos);

    // The second signature replaces the stale one without any extra option. A requirement on the
    // identifier alone needs no anchor, so an ad hoc signature can meet it.
    ASSERT_EQ(run({"sign", "--identifier", "app.quorvel.cli", path("program")}).exitStatus, 0);
    EXPECT_EQ(run({"verify", "--requirement", R"(identifier "app.quorvel.cli")", path("program")})
                  .exitStatus,
              0);
}

TEST_F(CodesignTool, SigningThroughALinkSignsTheFileItself)
{
    fs::create_symlink(path("program"), path("link"));
    ASSERT_EQ(run({"sign", "--identifier", "app.quorvel.cli", path("link")}).exitStatus, 0);
    EXPECT_TRUE(fs::exists(path("program.qsig")));
    EXPECT_FALSE(fs::exists(path("link.qsig")));
    // Verification also has to resolve the link, since the only signature file lies beside the
    // target.
    EXPECT_EQ(run({"verify", "--quiet", path("link")}).exitStatus, 0);
    EXPECT_EQ(run({"verify", "--quiet", path("program")}).exitStatus, 0);
}

TEST_F(CodesignTool, RefusesBadSigningRequests)
{
    struct Row
    {
        const char* name;
        std::vector<std::string> arguments;
        const char* code;
    };
    // Covers text that is refused when the signature is created, a path that cannot be resolved
    // and a key file of the wrong kind.
    const Row rows[] = {
        {"identifier with a quote",
         {"sign", "--identifier", "a\"b", path("program")},
         "identifier_invalid"},
        {"package type with a newline",
         {"sign", "--identifier", "a", "--package-type", "AP\nPL", path("program")},
         "info_invalid"},
        {"no such executable", {"sign", "--identifier", "a", path("missing")}, "code_unavailable"},
        {"anchor key as the leaf",
         {"sign", "--identifier", "a", "--leaf", path("anchor.key"), path("program")},
         "key_file_invalid"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ProgramResult result = run(row.arguments);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_NE(result.standardError.find(row.code), std::string::npos) << result.standardError;
        // Every row fails before the signature file is written, so neither possible target may
        // have one. The checks also keep a row from leaving a file that a later row would inherit.
        EXPECT_FALSE(fs::exists(path("program.qsig")));
        EXPECT_FALSE(fs::exists(path("missing.qsig")));
    }
}

TEST_F(CodesignTool, ReportsUsageErrors)
{
    // The empty row has no command. The others cover an unknown command, missing required options,
    // an option without its value, a single option given twice, an unknown option, stray or
    // missing positional arguments and a malformed public key.
    const std::vector<std::string> rows[] = {
        {},
        {"unknown"},
        {"keygen"},
        {"keygen", "--out"},
        {"keygen", "--out", path("a"), "--out", path("b")},
        {"keygen", "--out", path("a"), "--force", "yes"},
        {"keygen", "--out", path("a"), "stray"},
        {"issue-leaf", "--anchor-key", path("anchor.key"), "--out", path("x")},
        {"sign", "--identifier", "a"},
        {"sign", "--identifier", "a", path("program"), path("program")},
        {"sign", path("program")},
        {"verify", "--anchor-public-key", "not-a-key", path("program")},
    };
    for (const std::vector<std::string>& arguments : rows) {
        // The rows have no names, so the arguments themselves are joined to identify a failing
        // one.
        std::string name;
        for (const std::string& argument : arguments) {
            name += argument + " ";
        }
        SCOPED_TRACE(name);
        const ProgramResult result = run(arguments);
        // Status 2 separates a wrong command line from an operation that failed, which the tests
        // above expect as 1.
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_NE(result.standardError.find("usage:"), std::string::npos);
    }
    // The keygen rows that name an output are rejected during parsing, so no key may have been
    // created there.
    EXPECT_FALSE(fs::exists(path("a")));
    EXPECT_FALSE(fs::exists(path("program.qsig")));
}

} // namespace
} // namespace quorvel::codesign
