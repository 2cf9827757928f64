#pragma once

// Code signing for Quorvel's programs: which signed program is running in a process, and does it
// satisfy a requirement.
//
// A signature is a sidecar file "<executable>.qsig" (JSON, signed) next to the executable: the
// signing identifier, the executable's SHA-256, optional info values (CFBundlePackageType) and,
// for non-ad-hoc signatures, a leaf certificate issued by an anchor key compiled into the
// verifying program. A requirement is a small expression over those facts:
//     anchor apple generic | identifier "…" | certificate leaf[subject.OU] = "…" |
//     info[KEY] = "…"   joined by "and" / "or", with parentheses.
//
// Processes are identified by pidfd, never by a bare pid that could be reused: the check hashes
// the executable the kernel reports for the process and confirms afterwards that the same
// process is still alive.
//
// Limits: a process of the same user can ptrace or preload into another, and an interpreter
// binary signs only itself. The signature tells Quorvel's programs apart; it does not defend
// against code already running as the same user.
//
// Thread safety: all functions may be called from any thread; ProcessCode is an immutable handle.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "foundation/Crypto.h"
#include "foundation/Result.h"
#include "platform/codesign/ExecutableHasher.h"

namespace quorvel::codesign {

// Error codes:
//   "requirement_invalid"       the requirement text does not compile
//   "code_unavailable"          the process is gone or its executable cannot be read
//   "signature_missing"         no sidecar signature
//   "signature_invalid"         malformed, tampered (hash mismatch) or badly signed
//   "requirement_unsatisfied"   valid signature that does not meet the requirement
using foundation::Error;
using foundation::Result;

struct SigningInformation
{
    std::string identifier;
    // The leaf certificate's subject OU; absent for ad-hoc signatures.
    std::optional<std::string> teamIdentifier;
    // True when the leaf verifies against an anchor compiled into this program.
    bool hasTrustedAnchor = false;
    std::map<std::string, std::string> info;
    std::filesystem::path executablePath;
    foundation::Sha256Digest executableHash{};
};

class Requirement final
{
public:
    static Result<Requirement> compile(std::string_view text);

    const std::string& text() const;
    bool isSatisfiedBy(const SigningInformation& information) const;

    ~Requirement();
    Requirement(Requirement&&) noexcept;
    Requirement& operator=(Requirement&&) noexcept;
    Requirement(const Requirement&);
    Requirement& operator=(const Requirement&);

private:
    struct Expression;
    Requirement(std::string text, std::shared_ptr<const Expression> expression);
    std::string m_text;
    std::shared_ptr<const Expression> m_expression;
};

// The running code of one process, held by a pidfd. Finding it is the "guest code" step of a
// check (forPid / forPidfd, "code_unavailable" when there is no such process); every query then
// reads the signature of the executable on disk that the process runs (its "static code"),
// verifies it and only then answers.
class ProcessCode final
{
public:
    // The pid is pinned from here on; a caller holding a bare pid (getppid) should confirm that
    // it still means the same process after this returns.
    static Result<ProcessCode> forPid(pid_t pid);
    // Takes ownership of a pidfd (for example one from SO_PEERPIDFD), also on failure.
    static Result<ProcessCode> forPidfd(int pidfd);

    pid_t pid() const;
    // Still owned by this object.
    int pidfd() const;

    // The verified signature of the executable the process is running.
    Result<SigningInformation> signingInformation() const;
    // The same, with a store of digests that outlives the process (see ExecutableHasher.h).
    Result<SigningInformation> signingInformation(const ExecutableHasher::DigestStore& store) const;
    // The same, only when it satisfies the requirement: the identifier then comes from the very
    // signature that was checked, never from a second read. A signature whose stated identifier,
    // team or anchor cannot satisfy the requirement is refused before the executable is read.
    Result<SigningInformation> signingInformation(const Requirement& requirement) const;
    // Verifies the signature and the requirement against the running executable.
    Result<void> checkValidity(const Requirement& requirement) const;

    ~ProcessCode();
    ProcessCode(ProcessCode&&) noexcept;
    ProcessCode& operator=(ProcessCode&&) noexcept;
    ProcessCode(const ProcessCode&) = delete;
    ProcessCode& operator=(const ProcessCode&) = delete;

private:
    ProcessCode(int pidfd, pid_t pid);
    int m_pidfd = -1;
    pid_t m_pid = 0;
};

// The verified signature of an executable on disk.
Result<SigningInformation> staticSigningInformation(const std::filesystem::path& executable);
// The same for the executable open at `fd` (read with pread, its offset untouched), only when it
// satisfies the requirement: a program that is then started from that very descriptor runs
// exactly what was checked.
Result<SigningInformation> staticSigningInformation(int fd, const Requirement& requirement);
Result<void> checkStaticValidity(const std::filesystem::path& executable,
                                 const Requirement& requirement);
// What the verified signature beside an executable on disk states: the signature file, and its
// leaf against the anchor, are checked as for staticSigningInformation, and the executable must
// be a readable regular file that its path still leads to, but its bytes are not read, so its
// executableHash is the digest the signature states. It names a program (an access list records
// whom it trusts by the identity a signature of ours carries), and never vouches for one: a
// program is only ever trusted after a check of the code it runs, in full.
Result<SigningInformation> statedSigningInformation(const std::filesystem::path& executable);

} // namespace quorvel::codesign
