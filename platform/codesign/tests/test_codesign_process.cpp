// Checks of real running processes: the build signs a small program (ad hoc, with the test
// leaf, and not at all) into a test bundle; the tests run it and check it by pid and by pidfd.

#include "platform/codesign/CodeSigning.h"

#include "platform/codesign/CodeVerifier.h"
#include "platform/codesign/CompiledAnchor.h"
#include "platform/codesign/SignatureFile.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quorvel::codesign {
namespace {

using testing::ChildProcess;
using testing::readFile;
using testing::TemporaryDirectory;
namespace fs = std::filesystem;

// The three program paths below are built from this one during start-up. Constants in one source
// file are initialised in the order they are defined, so this one has to stay first.
const fs::path bundlePrograms = fs::path(QUORVEL_CODESIGN_TEST_BUNDLE) / "Contents/MacOS";
const fs::path adHocProgram = bundlePrograms / "adhoc-program";
const fs::path leafProgram = bundlePrograms / "leaf-program";
const fs::path unsignedProgram = bundlePrograms / "unsigned-program";

// The raw string stops just after an opening quote; the team ID and the closing quote complete it.
// A team ID of ABCDE12345 would make the text end in [subject.OU] = "ABCDE12345".
const std::string officialCore =
    std::string(
        R"(anchor apple generic and identifier "app.quorvel.core" and certificate leaf[subject.OU] = ")") +
    QUORVEL_TEST_TEAM_ID + "\"";

Requirement processRequirement(std::string_view text)
{
    Result<Requirement> requirement = Requirement::compile(text);
    EXPECT_TRUE(requirement) << requirement.error().message;
    return std::move(*requirement);
}

// Key files usually end in a newline, which is stripped before the comparison with the key
// compiled into this build. A false result means the leaf-signed program cannot be expected to
// chain to the compiled anchor.
bool processAnchorIsTheTestAnchor()
{
    std::string text = readFile(QUORVEL_TEST_ANCHOR_PUBLIC_KEY_FILE);
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text == compiledAnchorPublicKey();
}

// A running program that has said it is ready.
ChildProcess run(const fs::path& program)
{
    // Waiting for the line proves that the new program is already executing, so a check by pid
    // sees its executable and not a half-started process. The program then blocks on its input,
    // which keeps it alive until the test closes the pipe or the child object is destroyed.
    ChildProcess child = ChildProcess::start(program);
    EXPECT_EQ(child.readLine(), "ready");
    return child;
}

// Makes the system call directly, which gives -1 and sets errno on failure. The process must not
// have been reaped yet, or its pid no longer names it.
int pidfdOf(pid_t pid)
{
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    return static_cast<int>(fd);
}

// Copies a signed program and its signature somewhere the test may change them.
fs::path copySigned(const fs::path& program, const fs::path& directory, const std::string& name)
{
    // The signature names the executable by digest and not by path, so the pair stays valid under
    // a new name as long as both files keep their bytes and the suffix follows the program's name.
    const fs::path copy = directory / name;
    fs::copy_file(program, copy);
    fs::copy_file(program.string() + ".qsig", copy.string() + ".qsig");
    return copy;
}

TEST(ProcessCode, ReadsTheAdHocSignatureOfARunningProgramByPid)
{
    ChildProcess child = run(adHocProgram);
    Result<ProcessCode> code = ProcessCode::forPid(child.pid());
    ASSERT_TRUE(code) << code.error().message;
    EXPECT_EQ(code->pid(), child.pid());
    // Without close-on-exec, the descriptor would leak into every program this process starts
    // later.
    EXPECT_EQ(::fcntl(code->pidfd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    Result<SigningInformation> information = code->signingInformation();
    ASSERT_TRUE(information) << information.error().message;
    EXPECT_EQ(information->identifier, "app.quorvel.test.adhoc");
    // An ad-hoc signature carries no certificate, so there is neither a team nor an anchor to
    // report.
    EXPECT_FALSE(information->teamIdentifier.has_value());
    EXPECT_FALSE(information->hasTrustedAnchor);
    // The path is expected with symbolic links resolved, so a bundle reached through a link still
    // compares equal.
    EXPECT_EQ(information->executablePath, fs::canonical(adHocProgram));

    EXPECT_TRUE(code->checkValidity(processRequirement(R"(identifier "app.quorvel.test.adhoc")")));
    // The same process that passed on its identifier fails here, which shows that an ad-hoc
    // signature never stands in for an anchored one.
    Result<void> anchored = code->checkValidity(processRequirement("anchor apple generic"));
    ASSERT_FALSE(anchored);
    EXPECT_EQ(anchored.error().code, "requirement_unsatisfied");
}

TEST(ProcessCode, ChecksALeafSignedProgramByPidfd)
{
    // The program is signed with the test leaf, so its certificate verifies only where the test
    // anchor is the one compiled in.
    if (!processAnchorIsTheTestAnchor()) {
        GTEST_SKIP() << "this build compiles in a configured anchor, not its throw-away one";
    }
    ChildProcess child = run(leafProgram);
    Result<ProcessCode> code = ProcessCode::forPidfd(pidfdOf(child.pid()));
    ASSERT_TRUE(code) << code.error().message;
    EXPECT_EQ(code->pid(), child.pid());

    Result<SigningInformation> information =
        code->signingInformation(processRequirement(officialCore));
    ASSERT_TRUE(information) << information.error().message;
    EXPECT_EQ(information->identifier, "app.quorvel.core");
    EXPECT_EQ(information->teamIdentifier, QUORVEL_TEST_TEAM_ID);
    EXPECT_TRUE(information->hasTrustedAnchor);
    EXPECT_EQ(information->info.at("CFBundlePackageType"), "APPL");

    struct Row
    {
        const char* name;
        std::string requirement;
        bool satisfied;
    };
    // The signature itself stays the same for all rows. Each row that must fail asks for one thing
    // it does not state: another team, another identifier or another package type.
    const Row rows[] = {
        {"official core", officialCore, true},
        {"with package type", officialCore + R"( and info[CFBundlePackageType] = "APPL")", true},
        {"other team",
         R"(anchor apple generic and identifier "app.quorvel.core" and certificate leaf[subject.OU] = "ZZZZZ99999")",
         false},
        {"other identifier", R"(anchor apple generic and identifier "app.quorvel.cli")", false},
        {"other package type", R"(info[CFBundlePackageType] = "XPC!")", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result<void> outcome = code->checkValidity(processRequirement(row.requirement));
        EXPECT_EQ(outcome.hasValue(), row.satisfied);
        if (!outcome) {
            EXPECT_EQ(outcome.error().code, "requirement_unsatisfied");
        }
    }
    // The identifier only comes with a signature that satisfied the requirement.
    Result<SigningInformation> refused =
        code->signingInformation(processRequirement(R"(identifier "app.quorvel.cli")"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "requirement_unsatisfied");
}

// An unsigned process can still be opened by pid; the refusal comes from the validity check, which
// finds no signature file beside the executable.
TEST(ProcessCode, RefusesAnUnsignedProgram)
{
    ChildProcess child = run(unsignedProgram);
    Result<ProcessCode> code = ProcessCode::forPid(child.pid());
    ASSERT_TRUE(code) << code.error().message;
    Result<void> outcome =
        code->checkValidity(processRequirement(R"(identifier "app.quorvel.test.adhoc")"));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "signature_missing");
}

TEST(ProcessCode, RefusesAProcessThatHasExited)
{
    const Requirement requirement = processRequirement(R"(identifier "app.quorvel.test.adhoc")");
    ChildProcess child = run(adHocProgram);
    Result<ProcessCode> code = ProcessCode::forPid(child.pid());
    ASSERT_TRUE(code) << code.error().message;
    // A successful check first makes sure that the refusals below come from the exit and not from
    // the signature.
    ASSERT_TRUE(code->checkValidity(requirement));

    child.closeInput();
    // The child is now a zombie: its pid is still taken, but the program no longer runs. The
    // existence of the pid alone must not be enough for a check to succeed.
    child.waitForExitWithoutReaping();
    Result<void> zombie = code->checkValidity(requirement);
    ASSERT_FALSE(zombie);
    EXPECT_EQ(zombie.error().code, "code_unavailable");

    // The status is still there to collect because the wait above did not reap the child. From
    // here on the pid is free as well, and the answer must stay the same.
    ASSERT_EQ(child.wait(), 0);
    Result<void> reaped = code->checkValidity(requirement);
    ASSERT_FALSE(reaped);
    EXPECT_EQ(reaped.error().code, "code_unavailable");
}

TEST(ProcessCode, CannotBeMadeForAProcessThatIsGone)
{
    ChildProcess child = run(adHocProgram);
    const pid_t pid = child.pid();
    // The pidfd has to be opened while the child exists; after wait() it still refers to that
    // process, even if the pid is given to another one.
    const int pidfd = pidfdOf(pid);
    child.closeInput();
    ASSERT_EQ(child.wait(), 0);

    Result<ProcessCode> byPidfd = ProcessCode::forPidfd(pidfd);
    ASSERT_FALSE(byPidfd);
    EXPECT_EQ(byPidfd.error().code, "code_unavailable");
    // Neither value names a single process; calls such as kill give them the meaning of a group or
    // of every process.
    for (const pid_t bad : {0, -1}) {
        Result<ProcessCode> byPid = ProcessCode::forPid(bad);
        ASSERT_FALSE(byPid);
        EXPECT_EQ(byPid.error().code, "code_unavailable");
    }
}

TEST(ProcessCode, RefusesADescriptorThatIsNotAPidfd)
{
    // An open descriptor of the wrong kind and an invalid number must be refused with the same
    // code.
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Result<ProcessCode> code = ProcessCode::forPidfd(fd);
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().code, "code_unavailable");
    Result<ProcessCode> invalid = ProcessCode::forPidfd(-1);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().code, "code_unavailable");
}

// Each row starts a fresh copy, checks it successfully, changes the files beneath the running
// process and checks the same ProcessCode again. The second answer must follow the files as they
// are now, not the earlier success.
TEST(ProcessCode, RefusesAProgramReplacedOrRemovedOnDiskAfterItStarted)
{
    const Requirement requirement = processRequirement(R"(identifier "app.quorvel.test.adhoc")");
    TemporaryDirectory directory;
    struct Row
    {
        const char* name;
        std::function<void(const fs::path&)> change;
        const char* code;
    };
    const Row rows[] = {
        {"replaced by a signed copy of itself",
         [&](const fs::path& program) {
             // The new file has the same bytes and a matching signature, yet it is not the file
             // the process was started from. Renaming puts it in place without writing to the
             // running executable, which Linux refuses with ETXTBSY.
             const fs::path fresh = copySigned(adHocProgram, directory.path(), "fresh");
             fs::rename(fresh, program);
             fs::rename(fresh.string() + ".qsig", program.string() + ".qsig");
         },
         "code_unavailable"},
        {"removed", [](const fs::path& program) { fs::remove(program); }, "code_unavailable"},
        {"signature removed",
         [](const fs::path& program) { fs::remove(program.string() + ".qsig"); },
         "signature_missing"},
        {"signature replaced by one for other bytes",
         [](const fs::path& program) {
             // The identifier still satisfies the requirement, so the wrong digest is the only
             // ground left for refusal.
             testing::writeFile(program.string() + ".qsig",
                                *createSignatureFile("app.quorvel.test.adhoc",
                                                     foundation::sha256("other bytes"), {},
                                                     nullptr));
         },
         "signature_invalid"},
        {"signature replaced by one with another identifier",
         [](const fs::path& program) {
             fs::copy_file(leafProgram.string() + ".qsig", program.string() + ".qsig",
                           fs::copy_options::overwrite_existing);
         },
         "requirement_unsatisfied"},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows use program-0 to program-4, so a file changed or removed by one row cannot
        // affect the next.
        const fs::path program =
            copySigned(adHocProgram, directory.path(), "program-" + std::to_string(index++));
        ChildProcess child = run(program);
        Result<ProcessCode> code = ProcessCode::forPid(child.pid());
        ASSERT_TRUE(code) << code.error().message;
        ASSERT_TRUE(code->checkValidity(requirement));

        row.change(program);
        Result<void> outcome = code->checkValidity(requirement);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().code, row.code) << outcome.error().message;
    }
}

TEST(ProcessCode, RefusesWhatCannotSatisfyTheRequirementBeforeReadingTheExecutable)
{
    // Each program's signature states a digest its bytes do not have, so a refusal for any
    // reason other than the digest shows that the executable was never hashed.
    const Requirement requirement = processRequirement(R"(identifier "app.quorvel.test.adhoc")");
    TemporaryDirectory directory;
    struct Row
    {
        const char* name;
        const char* identifier;
        bool padded; // made one byte larger than any executable that is read
        const char* code;
        const char* message;
    };
    // The rows follow the order of the checks: requirement, then size, then digest. The last one
    // passes the first two and fails on the digest, which confirms that the stated digest really
    // is wrong for these programs.
    const Row rows[] = {
        {"another identifier", "app.quorvel.test.other", false, "requirement_unsatisfied",
         "does not satisfy the requirement"},
        {"padded past the size that is read", "app.quorvel.test.adhoc", true, "code_unavailable",
         "too large to be checked"},
        {"the right identifier and size", "app.quorvel.test.adhoc", false, "signature_invalid",
         "digest mismatch"},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path program = directory.path() / ("program-" + std::to_string(index++));
        fs::copy_file(adHocProgram, program);
        // One byte over the limit is the smallest size that must be refused.
        if (row.padded) {
            // Sparse: costs no disk, and the loader ignores bytes past its segments.
            fs::resize_file(program, static_cast<std::uintmax_t>(maximumExecutableBytes) + 1);
        }
        // The signature is written before the program starts, so the process is checked against
        // files that do not change while it runs.
        testing::writeFile(
            program.string() + ".qsig",
            *createSignatureFile(row.identifier, foundation::sha256("other bytes"), {}, nullptr));
        ChildProcess child = run(program);
        Result<ProcessCode> code = ProcessCode::forPid(child.pid());
        ASSERT_TRUE(code) << code.error().message;
        Result<SigningInformation> outcome = code->signingInformation(requirement);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().code, row.code) << outcome.error().message;
        // The code alone is not specific enough: code_unavailable is also the answer for a process
        // that has exited. The message ties the refusal to the intended check.
        EXPECT_NE(outcome.error().message.find(row.message), std::string::npos)
            << outcome.error().message;
    }
}

TEST(ProcessCode, ChecksTheSameProcessRepeatedly)
{
    // The digest memory must not turn a second check into a different answer.
    const Requirement requirement = processRequirement(R"(identifier "app.quorvel.test.adhoc")");
    ChildProcess child = run(adHocProgram);
    Result<ProcessCode> code = ProcessCode::forPid(child.pid());
    ASSERT_TRUE(code) << code.error().message;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(code->checkValidity(requirement));
    }
    // Moving the object must carry over what it needs to identify the process, so the new object
    // gives the same answer.
    ProcessCode moved = std::move(*code);
    EXPECT_TRUE(moved.checkValidity(requirement));
}

} // namespace
} // namespace quorvel::codesign
