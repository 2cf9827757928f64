// quorvel-codesign: makes the keys and signatures that Quorvel's programs check.
//
//   keygen --out FILE [--public-out FILE]
//   public-key --key FILE
//   issue-leaf --anchor-key FILE --ou TEAM --out FILE
//   sign --identifier ID [--leaf FILE] [--package-type TYPE] EXECUTABLE
//   verify [--anchor-public-key BASE64]... [--requirement TEXT] [--quiet] EXECUTABLE
//
// Private keys go only into files of mode 0600 and are never printed. Exit status: 0 success,
// 1 failure, 2 usage error.

#include "AtomicFile.h"

#include "foundation/Crypto.h"
#include "platform/codesign/CodeSigning.h"
#include "platform/codesign/CodeVerifier.h"
#include "platform/codesign/Ed25519.h"
#include "platform/codesign/ExecutableHasher.h"
#include "platform/codesign/KeyFiles.h"
#include "platform/codesign/LeafCertificate.h"
#include "platform/codesign/SignatureFile.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace quorvel;
using foundation::Error;
using foundation::Result;

// Upper bound for each key file read here; readSmallFile refuses a larger file.
constexpr std::size_t keyFileMaximumSize = 64 * 1024;

constexpr std::string_view usage =
    "usage: quorvel-codesign keygen --out FILE [--public-out FILE]\n"
    "       quorvel-codesign public-key --key FILE\n"
    "       quorvel-codesign issue-leaf --anchor-key FILE --ou TEAM --out FILE\n"
    "       quorvel-codesign sign --identifier ID [--leaf FILE] [--package-type TYPE] "
    "EXECUTABLE\n"
    "       quorvel-codesign verify [--anchor-public-key BASE64]... [--requirement TEXT] "
    "[--quiet] EXECUTABLE\n";

// A type separate from Error, so that a malformed command line leads to exit status 2 and the
// usage text, while an operation that fails leads to 1.
struct UsageError
{
    std::string message;
};

// Option names are listed without their leading dashes. The lists only refer to their elements, so
// an instance should be used within the call it is written in, as main does.
struct OptionNames
{
    std::initializer_list<std::string_view> single = {};   // --name value, at most once
    std::initializer_list<std::string_view> repeated = {}; // --name value, any number of times
    std::initializer_list<std::string_view> flags = {};    // --name
};

// A linear search is enough for the few names a command has.
bool contains(std::initializer_list<std::string_view> names, std::string_view name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Options are "--name value" or "--flag"; one positional argument at most, and only where a
// command takes it. Anything unknown is a usage error rather than silently ignored.
class Arguments final
{
public:
    // Walks argv from index first and sorts each item into flags, named values or the positional
    // argument. For "verify --quiet prog", first is 2: "--quiet" is stored as a flag and "prog"
    // becomes the positional. Parsing stops at the first error.
    static Result<Arguments, UsageError> parse(int argc, char** argv, int first,
                                               const OptionNames& names, bool takesPositional)
    {
        Arguments arguments;
        for (int i = first; i < argc; ++i) {
            const std::string_view argument = argv[i];
            if (argument.starts_with("--")) {
                const std::string_view name = argument.substr(2);
                // Flags are handled before the valued options because they must not consume the
                // argument that follows.
                if (contains(names.flags, name)) {
                    arguments.m_flags.emplace(name);
                    continue;
                }
                const bool isSingle = contains(names.single, name);
                const bool isRepeated = contains(names.repeated, name);
                if (!isSingle && !isRepeated) {
                    return UsageError{"unknown option " + std::string(argument)};
                }
                // The next argument is taken as the value whatever it looks like, so in "--out
                // --force" the value of "out" is "--force". Only the end of the command line
                // counts as a missing value.
                if (i + 1 >= argc) {
                    return UsageError{"option " + std::string(argument) + " needs a value"};
                }
                // Repetition is refused, not resolved by letting the last value win, so "--out a
                // --out b" is an error.
                if (isSingle && arguments.m_values.count(std::string(name)) != 0) {
                    return UsageError{"option " + std::string(argument) + " given twice"};
                }
                // The increment skips the value, so the loop does not read it again as an option
                // or positional. Single and repeated options share this map; a single one ends up
                // with a list of one.
                arguments.m_values[std::string(name)].push_back(argv[++i]);
            } else if (takesPositional && !arguments.m_positional) {
                arguments.m_positional = std::string(argument);
            } else {
                return UsageError{"unexpected argument " + std::string(argument)};
            }
        }
        // Checked after the loop because the executable may stand before, between or after the
        // options.
        if (takesPositional && !arguments.m_positional) {
            return UsageError{"an executable is required"};
        }
        return arguments;
    }

    // Taking the front is valid because parse creates an entry only while adding a value to it, so
    // no stored list is empty.
    std::optional<std::string> value(const std::string& name) const
    {
        const auto found = m_values.find(name);
        if (found == m_values.end()) {
            return std::nullopt;
        }
        return found->second.front();
    }

    // Keeps the command-line order; an option that was not given yields an empty list, not an
    // error.
    std::vector<std::string> values(const std::string& name) const
    {
        const auto found = m_values.find(name);
        return found == m_values.end() ? std::vector<std::string>{} : found->second;
    }

    bool hasFlag(std::string_view name) const { return m_flags.count(std::string(name)) != 0; }

    // Call only for commands parsed with takesPositional set. parse then guarantees a value; for
    // the other commands the optional is empty.
    const std::string& positional() const { return *m_positional; }

private:
    std::map<std::string, std::vector<std::string>> m_values;
    std::set<std::string> m_flags;
    std::optional<std::string> m_positional;
};

// Prints to stderr with explicit lengths, since a string_view need not end in a null character.
// The result is meant to be returned as the exit status.
int usageError(std::string_view message)
{
    std::fprintf(stderr, "quorvel-codesign: %.*s\n%.*s", static_cast<int>(message.size()),
                 message.data(), static_cast<int>(usage.size()), usage.data());
    return 2;
}

// The error's code is printed ahead of its message, which gives callers a stable word such as
// "file_exists" to look for.
int failure(std::string_view command, const Error& error)
{
    std::fprintf(stderr, "quorvel-codesign: %.*s: %s: %s\n", static_cast<int>(command.size()),
                 command.data(), error.code.c_str(), error.message.c_str());
    return 1;
}

// The one way private keys enter the tool. It demands owner-only permissions, so a key file of
// mode 0640 fails with "file_not_private" before its content is read.
Result<codesign::SecretText> readKeyFile(const std::string& path)
{
    Result<std::string> text =
        tools::readSmallFile(path, keyFileMaximumSize, tools::Privacy::ownerOnly);
    if (!text) {
        return text.error();
    }
    return codesign::SecretText(std::move(*text));
}

// Writes the private key first and refuses to replace a file. An existing key therefore ends the
// command before the public key file is touched.
int keygen(const Arguments& arguments)
{
    const std::optional<std::string> out = arguments.value("out");
    if (!out) {
        return usageError("keygen needs --out");
    }
    Result<codesign::Ed25519PrivateKey> key = codesign::Ed25519PrivateKey::generate();
    if (!key) {
        return failure("keygen", key.error());
    }
    const codesign::SecretText text = codesign::writeAnchorKeyFile(*key);
    if (Result<void> written =
            tools::writeFileAtomically(*out, text.view(), 0600, tools::Replace::refused);
        !written) {
        return failure("keygen", written.error());
    }
    // A public key is no secret and can be derived again from the private one, so this file is
    // readable by others and may be replaced. It holds one encoded key and a newline.
    if (const std::optional<std::string> publicOut = arguments.value("public-out")) {
        const std::string line = codesign::encodeKey(key->publicKey()) + "\n";
        if (Result<void> written =
                tools::writeFileAtomically(*publicOut, line, 0644, tools::Replace::allowed);
            !written) {
            return failure("keygen", written.error());
        }
    }
    return 0;
}

// Prints the public half of a key file on stdout, in the same form that keygen writes to
// --public-out.
int publicKey(const Arguments& arguments)
{
    const std::optional<std::string> path = arguments.value("key");
    if (!path) {
        return usageError("public-key needs --key");
    }
    Result<codesign::SecretText> text = readKeyFile(*path);
    if (!text) {
        return failure("public-key", text.error());
    }
    // Either kind of key file: an anchor key, or a signing leaf.
    if (Result<codesign::Ed25519PrivateKey> anchor = codesign::readAnchorKeyFile(text->view())) {
        std::printf("%s\n", codesign::encodeKey(anchor->publicKey()).c_str());
        return 0;
    }
    // Reached when the text is not an anchor key. For a file that is neither kind, the error shown
    // is the one from this second attempt.
    Result<codesign::SigningLeaf> leaf = codesign::readSigningLeafFile(text->view());
    if (!leaf) {
        return failure("public-key", leaf.error());
    }
    std::printf("%s\n", codesign::encodeKey(leaf->key.publicKey()).c_str());
    return 0;
}

// Creates a signing leaf for a team, issued by the anchor key. The anchor is only read; the leaf
// file is the only output.
int issueLeaf(const Arguments& arguments)
{
    const std::optional<std::string> anchorPath = arguments.value("anchor-key");
    const std::optional<std::string> ou = arguments.value("ou");
    const std::optional<std::string> out = arguments.value("out");
    // All three options are checked before any file is opened, so an incomplete command has no
    // effect.
    if (!anchorPath || !ou || !out) {
        return usageError("issue-leaf needs --anchor-key, --ou and --out");
    }
    Result<codesign::SecretText> text = readKeyFile(*anchorPath);
    if (!text) {
        return failure("issue-leaf", text.error());
    }
    Result<codesign::Ed25519PrivateKey> anchor = codesign::readAnchorKeyFile(text->view());
    if (!anchor) {
        return failure("issue-leaf", anchor.error());
    }
    // The team identifier is checked inside this call, not here. Nothing has been written yet, so
    // a refused team such as "abcde12345" leaves no output file.
    Result<codesign::SigningLeaf> leaf = codesign::issueSigningLeaf(*anchor, *ou);
    if (!leaf) {
        return failure("issue-leaf", leaf.error());
    }
    const codesign::SecretText leafText = codesign::writeSigningLeafFile(*leaf);
    // The leaf file holds a private key of its own, hence the same 0600 mode and refusal to
    // overwrite as for the anchor key.
    if (Result<void> written =
            tools::writeFileAtomically(*out, leafText.view(), 0600, tools::Replace::refused);
        !written) {
        return failure("issue-leaf", written.error());
    }
    return 0;
}

Result<foundation::Sha256Digest> hashExecutable(const std::string& path)
{
    // O_NONBLOCK keeps the open from hanging if the path is a FIFO without a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return Error{"code_unavailable", "Could not open " + path + "."};
    }
    // A private hasher: the tool hashes each file once and must never reuse a digest.
    codesign::ExecutableHasher hasher(0);
    // The outcome is held in a variable so that the descriptor is closed on success and failure
    // alike.
    Result<foundation::Sha256Digest> digest = hasher.hash(fd);
    ::close(fd);
    return digest;
}

// Gathers the leaf, the extra info and the digest before it writes anything, so a failure in any
// of those steps leaves an earlier signature file as it was.
int sign(const Arguments& arguments)
{
    const std::optional<std::string> identifier = arguments.value("identifier");
    if (!identifier) {
        return usageError("sign needs --identifier");
    }
    // Stays empty when --leaf is not given, which leads to an ad hoc signature without a team.
    std::optional<codesign::SigningLeaf> leaf;
    if (const std::optional<std::string> leafPath = arguments.value("leaf")) {
        Result<codesign::SecretText> text = readKeyFile(*leafPath);
        if (!text) {
            return failure("sign", text.error());
        }
        Result<codesign::SigningLeaf> loaded = codesign::readSigningLeafFile(text->view());
        if (!loaded) {
            return failure("sign", loaded.error());
        }
        leaf.emplace(std::move(*loaded));
    }
    // These entries go into the signature file; verify prints them back, for example as
    // "info[CFBundlePackageType]: APPL". Without --package-type the map is empty.
    std::map<std::string, std::string> info;
    if (const std::optional<std::string> packageType = arguments.value("package-type")) {
        info.emplace("CFBundlePackageType", *packageType);
    }
    // Checkers look for the signature beside the file itself, never beside a link to it.
    std::error_code error;
    // canonical follows links and requires the file to exist, so a missing executable is reported
    // here. Given a link to "program", the signature is written beside "program".
    const std::filesystem::path resolved =
        std::filesystem::canonical(arguments.positional(), error);
    if (error) {
        return failure("sign",
                       Error{"code_unavailable", "Could not open " + arguments.positional() + "."});
    }
    const std::string executable = resolved.string();
    Result<foundation::Sha256Digest> digest = hashExecutable(executable);
    if (!digest) {
        return failure("sign", digest.error());
    }
    // A null leaf pointer asks for the ad hoc form. The pointer refers to the local optional,
    // which outlives the call.
    Result<std::string> file =
        codesign::createSignatureFile(*identifier, *digest, info, leaf ? &*leaf : nullptr);
    if (!file) {
        return failure("sign", file.error());
    }
    // The suffix is appended to the full file name, extension included. Replacement is allowed
    // because a rebuilt executable must be signed again, and mode 0644 lets other users verify it.
    const std::string sidecar = executable + std::string(codesign::signatureFileSuffix);
    if (Result<void> written =
            tools::writeFileAtomically(sidecar, *file, 0644, tools::Replace::allowed);
        !written) {
        return failure("sign", written.error());
    }
    return 0;
}

// Options are decoded before the executable is examined. The signature is then checked, next the
// requirement if there is one, and only then is anything printed.
int verify(const Arguments& arguments)
{
    std::vector<codesign::Ed25519PublicKey> anchors;
    for (const std::string& text : arguments.values("anchor-public-key")) {
        // A malformed key counts as a usage error with status 2, whereas a requirement that does
        // not compile is reported as a failure with status 1.
        const std::optional<codesign::Ed25519PublicKey> key = codesign::decodePublicKey(text);
        if (!key) {
            return usageError("--anchor-public-key takes the base64 of a 32-byte key");
        }
        anchors.push_back(*key);
    }
    std::optional<codesign::Requirement> requirement;
    if (const std::optional<std::string> text = arguments.value("requirement")) {
        Result<codesign::Requirement> compiled = codesign::Requirement::compile(*text);
        if (!compiled) {
            return failure("verify", compiled.error());
        }
        requirement.emplace(std::move(*compiled));
    }
    codesign::ExecutableHasher hasher(0);
    const codesign::CodeVerifier verifier(std::move(anchors), hasher);
    Result<codesign::SigningInformation> information =
        verifier.staticSigningInformation(arguments.positional());
    if (!information) {
        return failure("verify", information.error());
    }
    // Without a requirement, a matching signature is enough for status 0, even an ad hoc one with
    // no anchor. Callers that care who signed must pass a requirement.
    if (requirement) {
        if (Result<void> satisfied = codesign::checkRequirement(*information, *requirement);
            !satisfied) {
            return failure("verify", satisfied.error());
        }
    }
    // The checks above have already run, so quiet changes only the output and not the exit status.
    if (arguments.hasFlag("quiet")) {
        return 0;
    }
    std::printf("identifier: %s\n", information->identifier.c_str());
    // No team identifier is present for an ad hoc signature, so a fixed text stands in its place.
    std::printf("team: %s\n", information->teamIdentifier.value_or("(ad hoc)").c_str());
    std::printf("anchor: %s\n", information->hasTrustedAnchor ? "trusted" : "none");
    for (const auto& [key, value] : information->info) {
        std::printf("info[%s]: %s\n", key.c_str(), value.c_str());
    }
    std::printf("sha256: %s\n", foundation::hexEncode(information->executableHash).c_str());
    // stdout may be buffered, so a write error can appear only at the flush; the status then
    // reports failure even though verification succeeded.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        return usageError("a command is required");
    }
    const std::string_view command = argv[1];
    // Parses everything after the command name against that command's options, then calls its
    // function. The function never sees an invalid command line, but must check for itself that
    // required options were given.
    auto run = [&](const OptionNames& names, bool takesPositional, int (*body)(const Arguments&)) {
        Result<Arguments, UsageError> arguments =
            Arguments::parse(argc, argv, 2, names, takesPositional);
        if (!arguments) {
            return usageError(arguments.error().message);
        }
        return body(*arguments);
    };
    // The boolean says whether the command takes an executable; only sign and verify do.
    if (command == "keygen") {
        return run({.single = {"out", "public-out"}}, false, keygen);
    }
    if (command == "public-key") {
        return run({.single = {"key"}}, false, publicKey);
    }
    if (command == "issue-leaf") {
        return run({.single = {"anchor-key", "ou", "out"}}, false, issueLeaf);
    }
    if (command == "sign") {
        return run({.single = {"identifier", "leaf", "package-type"}}, true, sign);
    }
    // The anchor key is the one repeatable option, so several anchors can be accepted in one run.
    if (command == "verify") {
        return run(
            {.single = {"requirement"}, .repeated = {"anchor-public-key"}, .flags = {"quiet"}},
            true, verify);
    }
    return usageError("unknown command " + std::string(command));
}
