// Signature files, key files and checks of executables on disk.

#include "platform/codesign/CodeSigning.h"

#include "platform/codesign/CodeVerifier.h"
#include "platform/codesign/CompiledAnchor.h"
#include "platform/codesign/Ed25519.h"
#include "platform/codesign/ExecutableHasher.h"
#include "platform/codesign/KeyFiles.h"
#include "platform/codesign/LeafCertificate.h"
#include "platform/codesign/SignatureFile.h"
#include "support/ChildProcess.h"

#include "foundation/Json.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::codesign {
namespace {

using testing::readFile;
using testing::TemporaryDirectory;
using testing::writeFile;
namespace fs = std::filesystem;

// Views the text's own bytes without copying them, so the text must outlive the span. The
// conversion is needed because signing takes unsigned bytes.
std::span<const std::uint8_t> asBytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Loads the leaf whose key file the build names through a macro. It is issued by the anchor that
// testAnchor returns, which is why signatures made with it count as trusted when that anchor is
// passed in.
SigningLeaf testLeaf()
{
    // The check below is an EXPECT because gtest's ASSERT macros return without a value and so
    // cannot be used in a function that returns one.
    Result<SigningLeaf> leaf = readSigningLeafFile(readFile(QUORVEL_TEST_SIGNING_LEAF));
    EXPECT_TRUE(leaf) << leaf.error().message;
    return std::move(*leaf);
}

Ed25519PublicKey testAnchor()
{
    std::string text = readFile(QUORVEL_TEST_ANCHOR_PUBLIC_KEY_FILE);
    // Drops the line ends at the end of the file, so that the decoder gets the key's text alone.
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    const std::optional<Ed25519PublicKey> key = decodePublicKey(text);
    EXPECT_TRUE(key.has_value());
    // A key that does not decode is reported above, and the caller then goes on with a default key
    // instead of reading an empty optional.
    return key.value_or(Ed25519PublicKey{});
}

// A leaf issued by an anchor that no program trusts.
SigningLeaf foreignLeaf(std::string team = QUORVEL_TEST_TEAM_ID)
{
    // A new anchor for each call, and its private key is gone when the function returns, so two
    // calls give leaves of two unrelated anchors. The default team is the test leaf's team, which
    // leaves the anchor as the difference that a test sees.
    Result<Ed25519PrivateKey> anchor = Ed25519PrivateKey::generate();
    EXPECT_TRUE(anchor);
    Result<SigningLeaf> leaf = issueSigningLeaf(*anchor, std::move(team));
    EXPECT_TRUE(leaf);
    return std::move(*leaf);
}

// Signs for an executable given by its content: the text is hashed here and no file is touched. A
// null leaf makes an ad hoc signature. If creation fails, the failure is recorded and an empty
// string returned, which a later read would refuse.
std::string signatureText(std::string_view identifier, std::string_view executable,
                          const SigningLeaf* leaf, std::map<std::string, std::string> info = {})
{
    Result<std::string> text =
        createSignatureFile(identifier, foundation::sha256(executable), info, leaf);
    EXPECT_TRUE(text) << text.error().message;
    return text ? *text : std::string();
}

// The outer document of a signature file, with a payload text of our own choosing, signed by a
// leaf key (or not at all).
std::string signatureDocument(const std::string& payload, const Ed25519PrivateKey* key)
{
    boost::json::object file;
    // The payload goes in as a string holding JSON, not as a nested object, so the bytes that were
    // signed are the bytes the file carries, whatever a JSON writer does with spacing or member
    // order.
    file["payload"] = payload;
    if (key != nullptr) {
        // The signature covers this prefix followed by the payload. It has to agree with what
        // readSignatureFile checks: LeafWithForgedAnchorSignatureIsNotTrusted needs a document
        // made here to be read successfully, while the rows of refused files would pass for the
        // wrong reason if the prefix differed.
        const std::string message = "quorvel-codesign signature v1\n" + payload;
        Result<Ed25519Signature> signature = key->sign(asBytes(message));
        EXPECT_TRUE(signature);
        file["signature"] = encodeKey(*signature);
    }
    return *foundation::writeJson(file);
}

// Parses twice, first the outer document and then the string in its payload member. The result is
// a copy that can be edited; signatureDocument turns it back into a file, and a signed one needs a
// new signature after the edit.
boost::json::object payloadOf(const std::string& text)
{
    Result<boost::json::value> file = foundation::parseJson(text);
    EXPECT_TRUE(file);
    Result<boost::json::value> payload =
        foundation::parseJson(file->as_object().at("payload").as_string());
    EXPECT_TRUE(payload);
    return payload->as_object();
}

// Serialises an object for the edits below. Within this namespace the name hides the POSIX write
// declared by unistd.h.
std::string write(const boost::json::object& object)
{
    return *foundation::writeJson(object);
}

// --- signature files -------------------------------------------------------------------------

TEST(SignatureFile, AdHocSignatureNamesTheCodeOnly)
{
    const std::string text = signatureText("app.quorvel.core", "program", nullptr);
    // No anchors are passed, since an ad hoc signature has no certificate for one to vouch for.
    // The file reads successfully all the same.
    Result<SigningInformation> information = readSignatureFile(text, {});
    ASSERT_TRUE(information) << information.error().message;
    EXPECT_EQ(information->identifier, "app.quorvel.core");
    // The digest in the file is that of the executable's bytes, which a later check compares with
    // the program on disk.
    EXPECT_EQ(information->executableHash, foundation::sha256("program"));
    EXPECT_FALSE(information->teamIdentifier.has_value());
    EXPECT_FALSE(information->hasTrustedAnchor);
    EXPECT_TRUE(information->info.empty());
}

TEST(SignatureFile, LeafSignatureCarriesTeamAnchorAndInfo)
{
    const SigningLeaf leaf = testLeaf();
    const std::string text = signatureText("app.quorvel.reminders-agent", "program", &leaf,
                                           {{"CFBundlePackageType", "APPL"}});
    const Ed25519PublicKey anchors[] = {testAnchor()};
    Result<SigningInformation> information = readSignatureFile(text, anchors);
    ASSERT_TRUE(information) << information.error().message;
    EXPECT_EQ(information->identifier, "app.quorvel.reminders-agent");
    EXPECT_EQ(information->teamIdentifier, QUORVEL_TEST_TEAM_ID);
    EXPECT_TRUE(information->hasTrustedAnchor);
    EXPECT_EQ(information->info,
              (std::map<std::string, std::string>{{"CFBundlePackageType", "APPL"}}));
}

TEST(SignatureFile, LeafOfAnotherAnchorIsNotTrusted)
{
    // This leaf names the same team as the test leaf, so the team comparison below succeeds and
    // the missing anchor alone sets the two apart. An unknown anchor is not a reading error: the
    // file is accepted and the trust is reported as false, leaving the decision to a requirement.
    const SigningLeaf leaf = foreignLeaf();
    const Ed25519PublicKey anchors[] = {testAnchor()};
    Result<SigningInformation> information =
        readSignatureFile(signatureText("app.quorvel.core", "program", &leaf), anchors);
    ASSERT_TRUE(information) << information.error().message;
    EXPECT_EQ(information->teamIdentifier, QUORVEL_TEST_TEAM_ID);
    EXPECT_FALSE(information->hasTrustedAnchor);
}

TEST(SignatureFile, LeafWithForgedAnchorSignatureIsNotTrusted)
{
    // Someone with a leaf key of their own can sign any payload; what they cannot make is the
    // anchor's signature over their leaf.
    const SigningLeaf genuine = testLeaf();
    // The forger owns this key and so can produce a valid outer signature. The genuine leaf lends
    // only its anchor signature, which was made over another certificate.
    const SigningLeaf forger = foreignLeaf();
    boost::json::object payload = payloadOf(signatureText("app.quorvel.core", "program", &forger));
    payload["certificate"].as_object()["anchor_signature"] =
        encodeKey(genuine.certificate.anchorSignature);
    const Ed25519PublicKey anchors[] = {testAnchor()};
    // The payload is signed again with the forger's key after the edit. Without that the file
    // would be refused for its outer signature, and the anchor check would not be what the test
    // reaches.
    Result<SigningInformation> information =
        readSignatureFile(signatureDocument(write(payload), &forger.key), anchors);
    ASSERT_TRUE(information) << information.error().message;
    EXPECT_FALSE(information->hasTrustedAnchor);
}

TEST(SignatureFile, RefusesMalformedAndTamperedFiles)
{
    const SigningLeaf leaf = testLeaf();
    const std::string good = signatureText("app.quorvel.core", "program", &leaf);
    const std::string adHoc = signatureText("app.quorvel.core", "program", nullptr);
    const std::string other = signatureText("app.quorvel.cli", "program", &leaf);
    // Its key is well formed but is not the one in the certificate of the good file, which is what
    // the row "signed by a key other than the leaf's" needs.
    const SigningLeaf foreign = foreignLeaf();

    // Edits what is signed and then signs it again with key, or leaves it unsigned when key is
    // null. The row is then about the edited member and not about a signature that no longer fits.
    auto editPayload = [](const std::string& text,
                          const std::function<void(boost::json::object&)>& edit,
                          const Ed25519PrivateKey* key) {
        boost::json::object payload = payloadOf(text);
        edit(payload);
        return signatureDocument(write(payload), key);
    };
    // Edits the outer document and signs nothing, for rows about the signature member itself or
    // about a payload that changed under an old signature.
    auto editOuter = [](const std::string& text,
                        const std::function<void(boost::json::object&)>& edit) {
        boost::json::object outer = foundation::parseJson(text)->as_object();
        edit(outer);
        return write(outer);
    };

    struct Row
    {
        const char* name;
        std::string text;
    };
    // Each row is meant to have one fault. The ad hoc text serves for payload rows that need no
    // key, and the certificate rows start from the signed text and use the leaf's own key. In the
    // too large row the added spaces are legal after a JSON document, so size is the only thing
    // wrong with it.
    const Row rows[] = {
        {"empty", ""},
        {"not JSON", "{"},
        {"truncated", good.substr(0, good.size() / 2)},
        {"array", "[]"},
        {"payload not a string",
         editOuter(good, [](auto& o) { o["payload"] = boost::json::object{}; })},
        {"payload not JSON", signatureDocument("not json", &leaf.key)},
        {"payload changed after signing",
         editOuter(good,
                   [&](auto& o) {
                       std::string payload(o["payload"].as_string());
                       // Replaces the 16 characters of the identifier with 16 others that also
                       // form a valid identifier, so the payload stays well formed and of the same
                       // length and only the signature can give the change away.
                       payload.replace(payload.find("app.quorvel.core"), 16, "app.quorvel.cord");
                       o["payload"] = payload;
                   })},
        {"signature removed", editOuter(good, [](auto& o) { o.erase("signature"); })},
        {"signature of another file",
         editOuter(good,
                   [&](auto& o) {
                       // A genuine signature by the same leaf, but made over the payload for
                       // app.quorvel.cli. The key fits and the message does not.
                       o["signature"] = foundation::parseJson(other)->as_object()["signature"];
                   })},
        {"signature not base64", editOuter(good, [](auto& o) { o["signature"] = "!!"; })},
        {"signature of the wrong length",
         editOuter(good, [](auto& o) { o["signature"] = "AAAA"; })},
        {"signed by a key other than the leaf's", editPayload(
                                                      good, [](auto&) {}, &foreign.key)},
        {"ad hoc with a signature",
         editOuter(adHoc,
                   [&](auto& o) {
                       // An ad hoc payload has no certificate and so no key to check a signature
                       // with. A signature beside it is an error and is not ignored.
                       o["signature"] = foundation::parseJson(good)->as_object()["signature"];
                   })},
        {"unknown outer member", editOuter(adHoc, [](auto& o) { o["comment"] = "x"; })},
        {"unknown payload member", editPayload(
                                       adHoc, [](auto& p) { p["entitlements"] = "all"; }, nullptr)},
        {"format version 2", editPayload(
                                 adHoc, [](auto& p) { p["format_version"] = 2; }, nullptr)},
        {"format version missing", editPayload(
                                       adHoc, [](auto& p) { p.erase("format_version"); }, nullptr)},
        {"identifier missing", editPayload(
                                   adHoc, [](auto& p) { p.erase("identifier"); }, nullptr)},
        {"identifier with a space",
         editPayload(
             adHoc, [](auto& p) { p["identifier"] = "app quorvel"; }, nullptr)},
        {"identifier not a string", editPayload(
                                        adHoc, [](auto& p) { p["identifier"] = 1; }, nullptr)},
        {"digest in upper case", editPayload(
                                     adHoc,
                                     [](auto& p) {
                                         std::string digest(p["executable_sha256"].as_string());
                                         for (char& c : digest) {
                                             // The cast to unsigned char is needed because toupper
                                             // is undefined for negative values other than EOF,
                                             // and char may be signed.
                                             c = static_cast<char>(
                                                 std::toupper(static_cast<unsigned char>(c)));
                                         }
                                         p["executable_sha256"] = digest;
                                     },
                                     nullptr)},
        {"digest too short", editPayload(
                                 adHoc, [](auto& p) { p["executable_sha256"] = "abcd"; }, nullptr)},
        {"digest missing", editPayload(
                               adHoc, [](auto& p) { p.erase("executable_sha256"); }, nullptr)},
        {"info not an object", editPayload(
                                   adHoc, [](auto& p) { p["info"] = "APPL"; }, nullptr)},
        {"info value not a string", editPayload(
                                        adHoc,
                                        [](auto& p) {
                                            // The nested braces form a list of pairs that start
                                            // with a string, which Boost.JSON turns into an
                                            // object, here with a number as the value.
                                            p["info"] = {{"CFBundlePackageType", 1}};
                                        },
                                        nullptr)},
        {"info value with a control character",
         editPayload(
             adHoc,
             [](auto& p) {
                 // The JSON writer escapes the newline, so the payload text holds no raw control
                 // character. It appears only when the payload is parsed, so the check must look
                 // at the decoded value.
                 p["info"] = {{"CFBundlePackageType", "AP\nPL"}};
             },
             nullptr)},
        {"info key with a bracket", editPayload(
                                        adHoc,
                                        [](auto& p) {
                                            // A requirement writes the key between brackets, as in
                                            // info[Key], so a key that contains a bracket could
                                            // not be named there.
                                            p["info"] = {{"Key]", "v"}};
                                        },
                                        nullptr)},
        {"certificate with a lower-case team",
         editPayload(
             good, [](auto& p) { p["certificate"].as_object()["subject_ou"] = "qtestteam1"; },
             &leaf.key)},
        {"certificate without anchor signature",
         editPayload(
             good, [](auto& p) { p["certificate"].as_object().erase("anchor_signature"); },
             &leaf.key)},
        {"certificate with an unknown member",
         editPayload(
             good, [](auto& p) { p["certificate"].as_object()["issuer"] = "x"; }, &leaf.key)},
        {"certificate key of the wrong length",
         editPayload(
             good, [](auto& p) { p["certificate"].as_object()["public_key"] = "AAAA"; },
             &leaf.key)},
        {"too large", good + std::string(signatureFileMaximumSize, ' ')},
    };
    const Ed25519PublicKey anchors[] = {testAnchor()};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The anchor is passed in for each row, the ad hoc ones included, so no refusal here can
        // be put down to a missing anchor.
        Result<SigningInformation> information = readSignatureFile(row.text, anchors);
        ASSERT_FALSE(information);
        // Malformed, altered and oversized files share one code; callers cannot tell them apart by
        // it.
        EXPECT_EQ(information.error().code, "signature_invalid");
    }
}

// The writing side applies the rules of the reading side up front, so a bad argument shows when
// the file is made. Here the code says which argument was at fault, unlike the single code for
// reading.
TEST(SignatureFile, RefusesToWriteWhatItWouldNotRead)
{
    const foundation::Sha256Digest digest = foundation::sha256("program");
    struct Row
    {
        const char* name;
        std::string identifier;
        std::map<std::string, std::string> info;
        const char* code;
    };
    // The identifier is bad in the first rows and the info in the rest, which use the valid
    // identifier "a" so that the info check is reached.
    const Row rows[] = {
        {"empty identifier", "", {}, "identifier_invalid"},
        {"identifier with a quote", "a\"b", {}, "identifier_invalid"},
        {"identifier too long", std::string(256, 'a'), {}, "identifier_invalid"},
        {"empty info value", "a", {{"CFBundlePackageType", ""}}, "info_invalid"},
        {"info value with a newline", "a", {{"CFBundlePackageType", "A\nB"}}, "info_invalid"},
        {"info key with a space", "a", {{"Package Type", "APPL"}}, "info_invalid"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result<std::string> text = createSignatureFile(row.identifier, digest, row.info, nullptr);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().code, row.code);
    }
}

// --- key files -------------------------------------------------------------------------------

TEST(KeyFiles, AnchorKeyFileRoundTrips)
{
    Result<Ed25519PrivateKey> anchor = Ed25519PrivateKey::generate();
    ASSERT_TRUE(anchor);
    // The key text stays in a SecretText and is handed to the reader as a view, so this test makes
    // no plain string copy of the private key.
    const SecretText text = writeAnchorKeyFile(*anchor);
    Result<Ed25519PrivateKey> read = readAnchorKeyFile(text.view());
    ASSERT_TRUE(read) << read.error().message;
    // Comparing public keys is enough, because an Ed25519 public key is computed from the private
    // one: a different private key would show here.
    EXPECT_EQ(read->publicKey(), anchor->publicKey());
}

TEST(KeyFiles, SigningLeafFileRoundTripsAndChainsToItsAnchor)
{
    Result<Ed25519PrivateKey> anchor = Ed25519PrivateKey::generate();
    ASSERT_TRUE(anchor);
    Result<SigningLeaf> leaf = issueSigningLeaf(*anchor, "ABCDE12345");
    ASSERT_TRUE(leaf);
    const SecretText text = writeSigningLeafFile(*leaf);
    Result<SigningLeaf> read = readSigningLeafFile(text.view());
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->certificate.subjectOU, "ABCDE12345");
    EXPECT_EQ(read->key.publicKey(), leaf->key.publicKey());
    // The certificate must still verify after the round trip, which needs its team, its public key
    // and the anchor's signature all to have survived unchanged.
    EXPECT_TRUE(read->certificate.isIssuedBy(anchor->publicKey()));
    // The key of an unrelated leaf stands for any key that did not issue this certificate.
    EXPECT_FALSE(read->certificate.isIssuedBy(foreignLeaf().key.publicKey()));
}

TEST(KeyFiles, RefusesMalformedKeyFiles)
{
    Result<Ed25519PrivateKey> anchor = Ed25519PrivateKey::generate();
    ASSERT_TRUE(anchor);
    Result<SigningLeaf> leaf = issueSigningLeaf(*anchor, "ABCDE12345");
    ASSERT_TRUE(leaf);
    const SecretText anchorText = writeAnchorKeyFile(*anchor);
    const SecretText leafText = writeSigningLeafFile(*leaf);
    // Changes one member of a valid key file and writes it back, so that each edited row differs
    // from an accepted file in that member alone.
    auto edit = [](std::string_view text, const std::function<void(boost::json::object&)>& change) {
        boost::json::object object = foundation::parseJson(text)->as_object();
        change(object);
        return write(object);
    };
    // A well-formed private key that belongs to another leaf. A file holding it can be refused
    // only because the key does not go with the rest of the file, which is what the two rows about
    // a foreign private key are for.
    const std::string otherKey = encodeKey(foreignLeaf().key.seed().bytes());

    struct Row
    {
        const char* name;
        std::string text;
        // Chooses the reader, not the kind of text: the first two rows deliberately hand each kind
        // of file to the reader of the other.
        bool isLeaf;
    };
    // The malformed team, ABCDE1234, has nine characters where the valid one has ten. The short
    // private key is valid text that decodes to too few bytes.
    const Row rows[] = {
        {"anchor file read as a leaf", std::string(anchorText.view()), true},
        {"leaf file read as an anchor", std::string(leafText.view()), false},
        {"not JSON", "anchor", false},
        {"anchor with a foreign private key",
         edit(anchorText.view(), [&](auto& o) { o["private_key"] = otherKey; }), false},
        {"anchor with a short private key",
         edit(anchorText.view(), [](auto& o) { o["private_key"] = "AAAA"; }), false},
        {"anchor with an unknown member",
         edit(anchorText.view(), [](auto& o) { o["comment"] = "x"; }), false},
        {"anchor of format version 2",
         edit(anchorText.view(), [](auto& o) { o["format_version"] = 2; }), false},
        {"leaf with a foreign private key",
         edit(leafText.view(), [&](auto& o) { o["private_key"] = otherKey; }), true},
        {"leaf with a malformed team",
         edit(leafText.view(), [](auto& o) { o["subject_ou"] = "ABCDE1234"; }), true},
        {"leaf without anchor signature",
         edit(leafText.view(), [](auto& o) { o.erase("anchor_signature"); }), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The error is copied out, because the Result it comes from is a temporary that ends with
        // this statement.
        const foundation::Error error = row.isLeaf ? readSigningLeafFile(row.text).error()
                                                   : readAnchorKeyFile(row.text).error();
        EXPECT_EQ(error.code, "key_file_invalid");
    }
}

TEST(KeyFiles, IssuesLeavesOnlyForWellFormedTeams)
{
    Result<Ed25519PrivateKey> anchor = Ed25519PrivateKey::generate();
    ASSERT_TRUE(anchor);
    // The first three teams have 0, 9 and 11 characters. The others are ten bytes long and fail on
    // their content. The last looks like nine characters, but É takes two bytes in UTF-8, so 4 + 2
    // + 4 makes ten and a check of the byte length alone would let it through.
    for (const char* team :
         {"", "ABCDE1234", "ABCDE123456", "abcde12345", "ABCDE 2345", "ABCDE\n2345", "ABCDÉ1234"}) {
        SCOPED_TRACE(team);
        Result<SigningLeaf> leaf = issueSigningLeaf(*anchor, team);
        ASSERT_FALSE(leaf);
        EXPECT_EQ(leaf.error().code, "team_identifier_invalid");
    }
}

// --- executables on disk ---------------------------------------------------------------------

class StaticCheck : public ::testing::Test
{
protected:
    // Writes a file without a signature beside it. The rows about unsigned programs and odd
    // sidecars start from this.
    fs::path program(const std::string& name, const std::string& content)
    {
        const fs::path path = m_directory.path() / name;
        writeFile(path, content);
        return path;
    }

    // Writes the program and, beside it, a sidecar named after it with .qsig added. The content
    // includes the name, so programs of different names have different digests even when
    // identifier and leaf are the same.
    fs::path signedProgram(const std::string& name, const std::string& identifier,
                           const SigningLeaf* leaf, std::map<std::string, std::string> info = {})
    {
        const std::string content = "program " + name;
        const fs::path path = program(name, content);
        writeFile(path.string() + ".qsig", signatureText(identifier, content, leaf, info));
        return path;
    }

    // The program, its signature file changed after signing.
    static fs::path withCorruptedSidecar(const fs::path& program)
    {
        const fs::path sidecar = program.string() + ".qsig";
        std::string bytes = readFile(sidecar);
        // Flips one bit of the middle byte and keeps the length. An "a" (0x61) would become an "A"
        // (0x41), for example.
        bytes[bytes.size() / 2] ^= 0x20;
        writeFile(sidecar, bytes);
        return program;
    }

    // Checks with the fixture's verifier, which trusts the test anchor and not the one compiled
    // into the program.
    Result<SigningInformation> check(const fs::path& executable) const
    {
        return m_verifier.staticSigningInformation(executable);
    }

    TemporaryDirectory m_directory;
    // The 0 makes the hasher remember no digests, so a check in one test step cannot be answered
    // from an earlier reading. It must be declared before m_verifier, whose initialiser uses it,
    // as members are initialised in the order of their declaration.
    ExecutableHasher m_hasher{0};
    CodeVerifier m_verifier{{testAnchor()}, m_hasher};
};

// Compiles a requirement that the test knows to be valid, so callers can pass it straight on. A
// mistake in the text is recorded as a failure of the test.
Requirement compiled(std::string_view text)
{
    Result<Requirement> requirement = Requirement::compile(text);
    EXPECT_TRUE(requirement) << requirement.error().message;
    return std::move(*requirement);
}

TEST_F(StaticCheck, ReadsAdHocAndLeafSignatures)
{
    const SigningLeaf leaf = testLeaf();
    Result<SigningInformation> adHoc = check(signedProgram("adhoc", "app.quorvel.cli", nullptr));
    ASSERT_TRUE(adHoc) << adHoc.error().message;
    EXPECT_EQ(adHoc->identifier, "app.quorvel.cli");
    EXPECT_FALSE(adHoc->teamIdentifier.has_value());
    EXPECT_FALSE(adHoc->hasTrustedAnchor);
    // The reported path is the resolved one. The temporary directory may itself be reached through
    // a link, so the expected path has to be made canonical too.
    EXPECT_EQ(adHoc->executablePath, fs::canonical(m_directory.path() / "adhoc"));

    Result<SigningInformation> anchored =
        check(signedProgram("leaf", "app.quorvel.core", &leaf, {{"CFBundlePackageType", "APPL"}}));
    ASSERT_TRUE(anchored) << anchored.error().message;
    EXPECT_EQ(anchored->identifier, "app.quorvel.core");
    EXPECT_EQ(anchored->teamIdentifier, QUORVEL_TEST_TEAM_ID);
    EXPECT_TRUE(anchored->hasTrustedAnchor);
    EXPECT_EQ(anchored->info.at("CFBundlePackageType"), "APPL");
    // The raw string ends just after the opening quote of the team; the macro supplies the team,
    // and the last piece closes the quote.
    EXPECT_TRUE(checkRequirement(
        *anchored,
        compiled(
            std::string(
                R"(anchor apple generic and identifier "app.quorvel.core" and certificate leaf[subject.OU] = ")") +
            QUORVEL_TEST_TEAM_ID + "\"")));
}

// Fixes which code a caller gets for each way a check can fail: no program to check, no sidecar, a
// sidecar that cannot be used or does not fit the program, and a valid signature that the
// requirement turns down.
TEST_F(StaticCheck, ClassifiesFailures)
{
    const SigningLeaf leaf = testLeaf();
    const SigningLeaf foreign = foreignLeaf();
    // The requirement for all rows. Programs signed by the test leaf as app.quorvel.core meet it,
    // so a row built that way fails because of what it does to the files.
    const std::string official =
        std::string(
            R"(anchor apple generic and identifier "app.quorvel.core" and certificate leaf[subject.OU] = ")") +
        QUORVEL_TEST_TEAM_ID + "\"";

    struct Row
    {
        const char* name;
        // Run inside the loop, after the row's name is on the trace, so a failure while setting up
        // the files is reported under the right row.
        std::function<fs::path()> prepare;
        std::string requirement;
        const char* code;
    };
    const Row rows[] = {
        {"unsigned", [&] { return program("unsigned", "bytes"); }, official, "signature_missing"},
        {"tampered executable",
         [&] {
             const fs::path path = signedProgram("tampered", "app.quorvel.core", &leaf);
             // Adds a byte, so the size gives the change away as well as the digest. The next row
             // covers the case where the size does not.
             writeFile(path, readFile(path) + "!");
             return path;
         },
         official, "signature_invalid"},
        {"executable swapped for another of the same size",
         [&] {
             const fs::path path = signedProgram("swapped", "app.quorvel.core", &leaf);
             std::string bytes = readFile(path);
             // Flips the lowest bit of the last byte. The size stays the same, so the difference
             // is in the bytes alone.
             bytes.back() ^= 1;
             writeFile(path, bytes);
             return path;
         },
         official, "signature_invalid"},
        {"foreign anchor", [&] { return signedProgram("foreign", "app.quorvel.core", &foreign); },
         official, "requirement_unsatisfied"},
        {"ad hoc against an official requirement",
         [&] { return signedProgram("adhoc", "app.quorvel.core", nullptr); }, official,
         "requirement_unsatisfied"},
        {"wrong identifier", [&] { return signedProgram("wrong", "app.quorvel.cli", &leaf); },
         official, "requirement_unsatisfied"},
        {"corrupted sidecar",
         [&] {
             return withCorruptedSidecar(signedProgram("corrupted", "app.quorvel.core", &leaf));
         },
         official, "signature_invalid"},
        {"sidecar of another program",
         [&] {
             const fs::path path = signedProgram("mine", "app.quorvel.core", &leaf);
             const fs::path other = signedProgram("other", "app.quorvel.core", &leaf);
             // Both programs carry the same identifier and are signed by the same leaf, and the
             // copied sidecar is genuine. The contents are "program mine" and "program other", so
             // the digest is what tells that it belongs elsewhere.
             fs::copy_file(other.string() + ".qsig", path.string() + ".qsig",
                           fs::copy_options::overwrite_existing);
             return path;
         },
         official, "signature_invalid"},
        {"oversized sidecar",
         [&] {
             const fs::path path = signedProgram("large", "app.quorvel.core", &leaf);
             const fs::path sidecar = path.string() + ".qsig";
             // The signature text stays intact at the front and spaces may follow a JSON document,
             // so the size limit is what this row tests.
             writeFile(sidecar, readFile(sidecar) + std::string(signatureFileMaximumSize, ' '));
             return path;
         },
         official, "signature_invalid"},
        {"sidecar is a directory",
         [&] {
             const fs::path path = program("directory", "bytes");
             fs::create_directory(path.string() + ".qsig");
             return path;
         },
         official, "signature_invalid"},
        {"sidecar is a FIFO",
         [&] {
             const fs::path path = program("fifo", "bytes");
             // Opening a FIFO for reading normally blocks until a writer comes, and none comes
             // here. The check has to return an error instead of waiting, or this test would hang.
             EXPECT_EQ(::mkfifo((path.string() + ".qsig").c_str(), 0600), 0);
             return path;
         },
         official, "signature_invalid"},
        {"sidecar is a symbolic link to a valid signature",
         [&] {
             const fs::path real = signedProgram("real", "app.quorvel.core", &leaf);
             // This program has the same bytes as the signed one, so the linked signature would
             // match its digest. The refusal is for the link itself.
             const fs::path path = program("linked", readFile(real));
             fs::create_symlink(real.string() + ".qsig", path.string() + ".qsig");
             return path;
         },
         official, "signature_invalid"},
        {"no such executable", [&] { return m_directory.path() / "missing"; }, official,
         "code_unavailable"},
        {"executable is a directory",
         [&] {
             const fs::path path = m_directory.path() / "folder";
             fs::create_directory(path);
             return path;
         },
         official, "code_unavailable"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path executable = row.prepare();
        Result<SigningInformation> information = check(executable);
        // Joins the two steps into one outcome: a signature that cannot be read gives its own
        // error, and the requirement is asked only when there are facts to ask it about.
        Result<void> outcome = information
                                   ? checkRequirement(*information, compiled(row.requirement))
                                   : Result<void>(information.error());
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().code, row.code) << outcome.error().message;
    }
}

TEST_F(StaticCheck, FollowsALinkToTheExecutableAndReadsTheSidecarBesideTheTarget)
{
    const fs::path real = signedProgram("real", "app.quorvel.core", nullptr);
    // No link.qsig is ever written. The check can succeed only by resolving the link first and
    // then looking beside the target, whose path it also reports.
    const fs::path link = m_directory.path() / "link";
    fs::create_symlink(real, link);
    Result<SigningInformation> information = check(link);
    ASSERT_TRUE(information) << information.error().message;
    EXPECT_EQ(information->executablePath, fs::canonical(real));
}

TEST_F(StaticCheck, SeesAnExecutableRewrittenWithItsOldTimes)
{
    const fs::path path = signedProgram("rewritten", "app.quorvel.core", nullptr);
    // Unlike the fixture's hasher, this one is made with its defaults and may remember digests.
    // The test is about whether such a memory can be fooled.
    ExecutableHasher remembering;
    CodeVerifier verifier({testAnchor()}, remembering);
    ASSERT_TRUE(verifier.staticSigningInformation(path));
    struct stat before
    {
    };
    // Taken before the rewrite, so that the old access and modification times can be put back
    // afterwards.
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    std::string bytes = readFile(path);
    // One bit changes and the size does not, so neither the size nor the restored times reveal the
    // rewrite.
    bytes.front() ^= 1;
    writeFile(path, bytes);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    // Puts back the access and modification times. The status change time cannot be set through
    // this call and moves forward with it, so it still shows that the file was altered.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    Result<SigningInformation> information = verifier.staticSigningInformation(path);
    ASSERT_FALSE(information);
    EXPECT_EQ(information.error().code, "signature_invalid");
}

// What a signature states names a program without reading it: the signature itself is checked
// as ever, but a program whose bytes changed after signing is named all the same, while the
// full check, which every caller that claims the identity goes through, refuses it.
TEST_F(StaticCheck, StatesWhatTheSignatureSaysWithoutReadingTheExecutable)
{
    const SigningLeaf leaf = testLeaf();
    int reads = 0;
    // Remembers nothing, allows one read at a time and calls the lambda as each reading begins, so
    // reads counts how often a program's bytes are really read.
    ExecutableHasher counting(0, 1, [&](long long) { ++reads; });
    CodeVerifier verifier({testAnchor()}, counting);

    const fs::path changed = signedProgram("changed", "app.quorvel.core", &leaf);
    writeFile(changed, readFile(changed) + "!");
    Result<SigningInformation> stated = verifier.statedSigningInformation(changed);
    ASSERT_TRUE(stated) << stated.error().message;
    EXPECT_EQ(stated->identifier, "app.quorvel.core");
    EXPECT_EQ(stated->teamIdentifier, QUORVEL_TEST_TEAM_ID);
    EXPECT_TRUE(stated->hasTrustedAnchor);
    EXPECT_EQ(stated->executablePath, fs::canonical(changed));
    // Checked before the full check below, which does read. Up to here the name came from the
    // signature alone, for a program whose bytes no longer fit it.
    EXPECT_EQ(reads, 0);
    Result<SigningInformation> checked = verifier.staticSigningInformation(changed);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code, "signature_invalid");
    // Written a moment ago, the program is read until it has settled, to tell a writer caught
    // in the act from other bytes.
    const int readsToCheck = reads;
    EXPECT_GE(readsToCheck, 1);

    struct Row
    {
        const char* name;
        std::function<fs::path()> prepare;
        const char* code;
    };
    // The cases that need no look at the program's bytes are refused with the same codes as in the
    // full check. A changed program is not among them, because the stated information does not
    // notice it.
    const Row refused[] = {
        {"unsigned", [&] { return program("unsigned", "bytes"); }, "signature_missing"},
        {"corrupted sidecar",
         [&] {
             return withCorruptedSidecar(signedProgram("corrupted", "app.quorvel.core", &leaf));
         },
         "signature_invalid"},
        {"no such executable", [&] { return m_directory.path() / "missing"; }, "code_unavailable"},
        {"executable is a directory",
         [&] {
             const fs::path path = m_directory.path() / "folder";
             fs::create_directory(path);
             return path;
         },
         "code_unavailable"},
    };
    for (const Row& row : refused) {
        SCOPED_TRACE(row.name);
        Result<SigningInformation> information = verifier.statedSigningInformation(row.prepare());
        ASSERT_FALSE(information);
        EXPECT_EQ(information.error().code, row.code) << information.error().message;
    }
    // None of the refusals above read a program either; the count is still the one left by the
    // full check.
    EXPECT_EQ(reads, readsToCheck);
}

// A store that outlives the process is asked before a file is read, and told only of digests
// of files settled long enough for a later change to show in their identity.
TEST(ExecutableReads, AskAStoreFirstAndTellItOnlyOfSettledFiles)
{
    // Stands for the lasting store. The key is the file's identity rather than its path, so a
    // changed file is looked up as a different one.
    std::map<ExecutableHasher::FileIdentity, foundation::Sha256Digest> kept;
    const ExecutableHasher::DigestStore store{
        .recall = [&](const ExecutableHasher::FileIdentity& identity)
            -> std::optional<foundation::Sha256Digest> {
            const auto found = kept.find(identity);
            return found == kept.end() ? std::nullopt : std::optional(found->second);
        },
        .keep = [&](const ExecutableHasher::FileIdentity& identity,
                    const foundation::Sha256Digest& digest) { kept[identity] = digest; },
    };
    int reads = 0;
    // Nothing in memory, so that what is not read again comes from the store.
    ExecutableHasher hasher(0, 1, [&](long long) { ++reads; });
    const auto hashOf = [&](const fs::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path;
        // The hasher works on an open descriptor and leaves closing it to the caller.
        auto digest = hasher.hash(fd, store);
        ::close(fd);
        EXPECT_TRUE(digest) << path;
        return digest ? *digest : foundation::Sha256Digest{};
    };

    // The process id keeps test programs running at the same time out of each other's files.
    const fs::path directory =
        fs::temp_directory_path() / ("quorvel-store-" + std::to_string(::getpid()));
    fs::create_directories(directory);
    const fs::path fresh = directory / "fresh";
    writeFile(fresh, "just written");
    EXPECT_EQ(hashOf(fresh), foundation::sha256("just written"));
    EXPECT_EQ(hashOf(fresh), foundation::sha256("just written"));
    // Two requests, two readings: the hasher keeps nothing in memory, and the store was not told
    // of a file written a moment ago.
    EXPECT_EQ(reads, 2);
    EXPECT_TRUE(kept.empty());
    fs::remove_all(directory);

    // A program of the system, installed long before this test ran.
    const fs::path settled = "/bin/sh";
    const foundation::Sha256Digest digest = foundation::sha256(readFile(settled));
    EXPECT_EQ(hashOf(settled), digest);
    // A single reading was enough for the store to be told, as this file had not changed for a
    // long time.
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(kept.begin()->second, digest);
    EXPECT_EQ(hashOf(settled), digest);
    // The two readings of the fresh file and one of the settled file. The second request for the
    // settled file was answered by the store.
    EXPECT_EQ(reads, 3);
    // What the store answers is believed: it must be as hard to write as what it guards.
    kept.begin()->second[0] ^= 1;
    EXPECT_NE(hashOf(settled), digest);
    // Still three: the altered digest came back from the store and the file was not read to
    // confirm it.
    EXPECT_EQ(reads, 3);
}

// Another program linking the file (a copy of a bundle made with hard links, say) changes its
// status, not its bytes: it is read again, and refused only when it keeps changing.
TEST(ExecutableReads, ReadAgainAFileWhoseStatusChangedWhileItWasRead)
{
    const fs::path directory =
        fs::temp_directory_path() / ("quorvel-relinked-" + std::to_string(::getpid()));
    fs::create_directories(directory);
    const fs::path path = directory / "program";
    writeFile(path, std::string(3 * 65536, 'p'));
    const auto digestOf = [](ExecutableHasher& hasher, const fs::path& file) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        Result<foundation::Sha256Digest> digest = hasher.hash(fd);
        ::close(fd);
        return digest;
    };
    // Takes the digest before any link is made, as the value that each accepted row has to
    // reproduce.
    ExecutableHasher plain(0);
    const Result<foundation::Sha256Digest> expected = digestOf(plain, path);
    ASSERT_TRUE(expected);

    struct Row
    {
        const char* name;
        int changes; // links made as readings begin
        bool taken;
    };
    // A hasher gives up after six readings, as the counts in the next test show. With five changes
    // the sixth reading is left in peace and is accepted; 1000 is simply more changes than there
    // can be readings, so none is.
    const Row rows[] = {
        {"changed during the first reading", 1, true},
        {"changed during two readings", 2, true},
        {"changed during five readings", 5, true},
        {"changed during every reading", 1000, false},
    };
    // Counts across rows, since the links stay in the directory and a name cannot be used twice.
    // The first three rows make 1 + 2 + 5 = 8 links, so the last row starts at link-9.
    int made = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int changes = 0;
        ExecutableHasher hasher(0, 1, [&](long long) {
            if (changes < row.changes) {
                ++changes;
                // A new hard link raises the file's link count and its status change time but
                // leaves its bytes alone, so a reading under way finds the file's status different
                // at its end.
                fs::create_hard_link(path, directory / ("link-" + std::to_string(++made)));
            }
        });
        const Result<foundation::Sha256Digest> digest = digestOf(hasher, path);
        ASSERT_EQ(bool(digest), row.taken);
        if (row.taken) {
            EXPECT_EQ(*digest, *expected);
        } else {
            EXPECT_EQ(digest.error().message, "The executable changed while it was read.");
        }
    }
    fs::remove_all(directory);
}

// A program touching a file during every reading (its times change, its bytes do not) does not
// keep a file whose digest is known out: what was read hashes to that digest, so it is taken at
// the first reading. One written during every reading is still refused, and a file touched
// whose bytes are not the ones expected is refused as it always was.
TEST(ExecutableReads, TakeATouchedFileThatReadsAsItsSignatureStates)
{
    const fs::path directory =
        fs::temp_directory_path() / ("quorvel-touched-" + std::to_string(::getpid()));
    fs::create_directories(directory);
    const fs::path path = directory / "program";
    writeFile(path, std::string(3 * 65536, 't'));
    ExecutableHasher plain(0);
    const int plainFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const Result<foundation::Sha256Digest> signedDigest = plain.hash(plainFd);
    ::close(plainFd);
    ASSERT_TRUE(signedDigest);
    // Differs from the true digest in one bit, for the row in which the file is untouched in
    // content but is not the one expected.
    foundation::Sha256Digest otherDigest = *signedDigest;
    otherDigest[0] ^= 1;

    // The two kinds of disturbance: touched sets new times only, written also puts other bytes in
    // the file.
    enum class Change
    {
        touched,
        written,
    };
    struct Row
    {
        const char* name;
        Change change;
        bool expectSigned; // the digest expected is the file's
        bool taken;
        int readings;
    };
    // With the expected digest, a touched file is accepted at once, so one reading suffices. In
    // the other rows no reading gives the expected digest and the file changes each time, so all
    // six readings are used up before the refusal.
    const Row rows[] = {
        {"touched during every reading", Change::touched, true, true, 1},
        {"touched, and not the bytes expected", Change::touched, false, false, 6},
        {"written during every reading", Change::written, true, false, 6},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Gives each row the same starting bytes, whatever the row before did to the file.
        writeFile(path, std::string(3 * 65536, 't'));
        int readings = 0;
        ExecutableHasher hasher(0, 1, [&](long long) {
            ++readings;
            if (row.change == Change::touched) {
                // UTIME_NOW in the nanoseconds field sets the time to the present, and the seconds
                // beside it are then ignored.
                const struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
                ::utimensat(AT_FDCWD, path.c_str(), times, 0);
            } else {
                // Same size, other bytes each time.
                const int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
                // The counter has already gone up, so the first reading writes "b" and the sixth
                // "g". Each differs from the one before, and none is the "t" the file is filled
                // with, so the signed bytes never come back.
                const char byte = char('a' + readings);
                (void)!::pwrite(writer, &byte, 1, 0);
                ::close(writer);
            }
        });
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // No store, and the digest the signature states as the third argument. That argument is
        // what allows the early acceptance of a touched file.
        const auto digest =
            hasher.hash(fd, nullptr, row.expectSigned ? *signedDigest : otherDigest);
        ::close(fd);
        ASSERT_EQ(bool(digest), row.taken);
        EXPECT_EQ(readings, row.readings);
        if (row.taken) {
            EXPECT_EQ(*digest, *signedDigest);
        } else {
            EXPECT_EQ(digest.error().message, ExecutableHasher::keepsChangingMessage);
        }
    }
    fs::remove_all(directory);
}

// A write within the clock tick of a reading's first look leaves the file's times as they were,
// so a reading that differs from the signature's digest, of a file changed that recently, may
// have met a writer rather than other bytes: it is read again, and a file put back meanwhile is
// taken. A file that stays other is still answered with its own digest, once it has not changed
// for a few ticks.
TEST(ExecutableReads, ReadAgainAFileJustChangedWhoseBytesAreNotTheSignedOnes)
{
    const fs::path directory =
        fs::temp_directory_path() / ("quorvel-just-" + std::to_string(::getpid()));
    fs::create_directories(directory);
    const fs::path path = directory / "program";
    const std::string original(3 * 65536, 's');
    writeFile(path, original);
    ExecutableHasher plain(0);
    const int plainFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const Result<foundation::Sha256Digest> signedDigest = plain.hash(plainFd);
    ::close(plainFd);
    ASSERT_TRUE(signedDigest);

    struct Row
    {
        const char* name;
        bool putBack; // the writer puts the signed bytes back as the second reading begins
    };
    const Row rows[] = {{"put back by the writer", true}, {"left other", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        writeFile(path, original);
        std::string other = original;
        other[100] = 'x';
        // Written right after the original, so the file counts as just changed when the hasher
        // opens it. A single byte differs and the size does not.
        writeFile(path, other);
        int readings = 0;
        ExecutableHasher hasher(0, 1, [&](long long) {
            // The first reading has to see the wrong bytes. The signed ones return only as the
            // second begins, so a hasher that settled for one reading would give the wrong digest.
            if (++readings == 2 && row.putBack) {
                writeFile(path, original);
            }
        });
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const auto digest = hasher.hash(fd, nullptr, *signedDigest);
        ::close(fd);
        // Both rows give a digest and not an error. A file that stays different is a complete
        // answer too, and comparing it with the signature is left to the caller.
        ASSERT_TRUE(digest);
        // A lower bound only, because how often the file is read before it counts as settled
        // depends on timing.
        EXPECT_GE(readings, 2);
        if (row.putBack) {
            EXPECT_EQ(*digest, *signedDigest);
        } else {
            EXPECT_NE(*digest, *signedDigest);
        }
    }
    fs::remove_all(directory);
}

TEST(ExecutableReads, AreFewAtATimeOncePerFileAndSmallestFirst)
{
    const fs::path directory =
        fs::temp_directory_path() / ("quorvel-reads-" + std::to_string(::getpid()));
    fs::create_directories(directory);
    const auto file = [&](const char* name, std::size_t size) {
        const fs::path path = directory / name;
        // Fills each file with the first letter of its name, so the files differ in content as
        // well as in size.
        writeFile(path, std::string(size, name[0]));
        return path;
    };
    const fs::path large = file("large", 3 * 65536);
    const fs::path middle = file("middle", 2 * 65536);
    const fs::path small = file("small", 65536);

    // One read at a time; the first read of the large file waits until the test lets it go.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<long long> started;
    bool holdLarge = true;
    // Notes the size of each reading in the order they begin, and keeps the first one from going
    // on while holdLarge is set. As only one reading is allowed at a time, this holds up all the
    // others. The wait releases the mutex, so the test can look at started meanwhile.
    ExecutableHasher hasher(0, 1, [&](long long size) {
        std::unique_lock lock(mutex);
        started.push_back(size);
        changed.notify_all();
        changed.wait(lock, [&] { return !(holdLarge && size == 3 * 65536); });
    });
    const auto hashOf = [&](const fs::path& path) {
        // The path is copied into the thread, because the thread outlives this call and its
        // reference parameter. The hasher is captured by reference and stays alive until the joins
        // below.
        return std::thread([&hasher, path] {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            EXPECT_TRUE(hasher.hash(fd));
            ::close(fd);
        });
    };
    // Evaluates the condition with the mutex held, since it reads started, and lets go of it
    // between tries so that the reading thread can add to it.
    const auto waitUntil = [&](const std::function<bool()>& condition) {
        std::unique_lock lock(mutex);
        while (!condition()) {
            lock.unlock();
            std::this_thread::yield();
            lock.lock();
        }
    };
    std::vector<std::thread> threads;
    threads.push_back(hashOf(large));
    waitUntil([&] { return started.size() == 1; });
    // Arriving while it is read: the same file again, then the middle one, then the small one.
    threads.push_back(hashOf(large));
    // Waits until the request is in the queue before the next thread starts. This fixes the order
    // of arrival as large, middle, small; without it the threads could queue in any order and the
    // final comparison would prove nothing about sorting.
    while (hasher.waitingReads() < 1) {
        std::this_thread::yield();
    }
    threads.push_back(hashOf(middle));
    while (hasher.waitingReads() < 2) {
        std::this_thread::yield();
    }
    threads.push_back(hashOf(small));
    while (hasher.waitingReads() < 3) {
        std::this_thread::yield();
    }
    {
        // The lock guards started and holdLarge, both of which the callback uses. It is released
        // before the notification, so the woken thread can take it straight away.
        std::lock_guard lock(mutex);
        EXPECT_EQ(started.size(), 1u) << "a second read began beside the first";
        holdLarge = false;
    }
    changed.notify_all();
    for (auto& thread : threads) {
        thread.join();
    }
    // The waiting requests are served small, middle, large, the reverse of their arrival. The
    // large file appears twice because the hasher remembers nothing and so reads it again for the
    // second request, but not while the first reading is under way.
    EXPECT_EQ(started, (std::vector<long long>{3 * 65536, 65536, 2 * 65536, 3 * 65536}));
    fs::remove_all(directory);
}

// --- the anchor compiled into this program ---------------------------------------------------

bool compiledAnchorIsTheTestAnchor()
{
    // Compares an optional with a key, so a compiled anchor that does not decode counts as
    // different and does not have to be handled apart.
    return decodePublicKey(compiledAnchorPublicKey()) == testAnchor();
}

TEST(CompiledAnchor, IsAWellFormedKey)
{
    EXPECT_TRUE(decodePublicKey(compiledAnchorPublicKey()).has_value());
}

TEST(CompiledAnchor, TrustsTheBuildsSignedTestProgram)
{
    // The bundle's program is signed by the test leaf, so its signature is trusted only if this
    // build compiled in the test anchor. With another anchor the test is skipped and does not
    // fail.
    if (!compiledAnchorIsTheTestAnchor()) {
        GTEST_SKIP() << "this build compiles in a configured anchor, not its throw-away one";
    }
    const fs::path program = fs::path(QUORVEL_CODESIGN_TEST_BUNDLE) / "Contents/MacOS/leaf-program";
    // The free function takes no anchors and relies on the one compiled in, unlike the verifiers
    // above, which were given theirs.
    Result<SigningInformation> information = staticSigningInformation(program);
    ASSERT_TRUE(information) << information.error().message;
    EXPECT_EQ(information->identifier, "app.quorvel.core");
    EXPECT_EQ(information->teamIdentifier, QUORVEL_TEST_TEAM_ID);
    EXPECT_TRUE(information->hasTrustedAnchor);
    EXPECT_EQ(information->info.at("CFBundlePackageType"), "APPL");
    // Goes from the path to the verdict in one call, where the steps above read the facts first
    // and looked at them one by one.
    EXPECT_TRUE(checkStaticValidity(
        program,
        compiled(
            std::string(
                R"(anchor apple generic and identifier "app.quorvel.core" and certificate leaf[subject.OU] = ")") +
            QUORVEL_TEST_TEAM_ID + R"(" and info[CFBundlePackageType] = "APPL")")));
}

TEST(CompiledAnchor, DoesNotTrustAdHocOrForeignSignatures)
{
    TemporaryDirectory directory;
    const fs::path path = directory.path() / "program";
    writeFile(path, "program");
    // Its anchor is made during this run, so no build can have compiled it in. That is why this
    // test needs no skip, whatever anchor the build uses.
    const SigningLeaf foreign = foreignLeaf();
    // The cast gives both entries the same pointer type; a bare nullptr beside &foreign would
    // leave the list without a type to deduce.
    for (const SigningLeaf* leaf : {static_cast<const SigningLeaf*>(nullptr), &foreign}) {
        writeFile(path.string() + ".qsig", signatureText("app.quorvel.core", "program", leaf));
        Result<void> outcome = checkStaticValidity(path, compiled("anchor apple generic"));
        ASSERT_FALSE(outcome);
        // Both signatures are valid and fit the program, so the failure comes from the requirement
        // and not from reading the file.
        EXPECT_EQ(outcome.error().code, "requirement_unsatisfied");
    }
}

} // namespace
} // namespace quorvel::codesign
