#pragma once

// Verifies code signatures against a given set of anchor public keys. The checks of CodeSigning.h
// use the anchor compiled into the program; the signing tool and tests pass anchors of their own.
//
// Static code: the file is opened once and everything (its real path, the sidecar next to it,
// its digest) is taken relative to that open file. Running code: /proc/<pid>/exe is opened and
// hashed through the descriptor, so the digest is that of the very file the process runs; the
// sidecar is read from the path the kernel reports, which must still name that same file; and
// only when the pidfd shows the process still alive afterwards (so the number was not reused
// in between) does a result count.
//
// Thread safety: const member functions may be called from any thread at once; the hasher must
// outlive the verifier.

#include <filesystem>
#include <vector>

#include <sys/types.h>

#include "foundation/Result.h"
#include "platform/codesign/CodeSigning.h"
#include "platform/codesign/Ed25519.h"
#include "platform/codesign/ExecutableHasher.h"

namespace quorvel::codesign {

class CodeVerifier final
{
public:
    explicit CodeVerifier(std::vector<Ed25519PublicKey> anchors,
                          ExecutableHasher& hasher = ExecutableHasher::shared());

    // Error codes as in CodeSigning.h.
    foundation::Result<SigningInformation>
    staticSigningInformation(const std::filesystem::path& executable) const;
    // Of the file open at fd, only when it satisfies the requirement.
    foundation::Result<SigningInformation>
    staticSigningInformation(int fd, const Requirement& requirement) const;
    // What the verified signature of an executable on disk states, its digest not held against
    // the file's bytes (see CodeSigning.h).
    foundation::Result<SigningInformation>
    statedSigningInformation(const std::filesystem::path& executable) const;
    foundation::Result<SigningInformation> processSigningInformation(int pidfd, pid_t pid) const;
    // The same, with a store of digests beside the hasher's memory (see ExecutableHasher.h).
    foundation::Result<SigningInformation>
    processSigningInformation(int pidfd, pid_t pid,
                              const ExecutableHasher::DigestStore& store) const;
    // The same, only when it satisfies the requirement. What the signature file states (its
    // identifier, team, anchor and info) is held against the requirement before the executable
    // is read, so a program that could never satisfy it costs no hashing.
    foundation::Result<SigningInformation>
    processSigningInformation(int pidfd, pid_t pid, const Requirement& requirement) const;

    const std::vector<Ed25519PublicKey>& anchors() const { return m_anchors; }

private:
    foundation::Result<SigningInformation>
    processSigningInformation(int pidfd, pid_t pid, const Requirement* requirement,
                              const ExecutableHasher::DigestStore* store = nullptr) const;
    // Whether the executable's bytes are read and held against the digest the signature states.
    enum class Contents
    {
        checked,
        stated,
    };
    foundation::Result<SigningInformation>
    staticSigningInformation(const std::filesystem::path& executable, Contents contents) const;
    foundation::Result<SigningInformation>
    verifyOpenExecutable(int fd, const std::string& path, const Requirement* requirement,
                         Contents contents = Contents::checked,
                         const ExecutableHasher::DigestStore* store = nullptr) const;

    std::vector<Ed25519PublicKey> m_anchors;
    ExecutableHasher& m_hasher;
};

// Executables larger than this are not read at all ("code_unavailable"): Quorvel's largest, the
// single-executable node programs, are a fraction of it, and hashing a padded file of gigabytes
// is work any program could make a checker do.
inline constexpr long long maximumExecutableBytes = 1024LL * 1024 * 1024;

// "requirement_unsatisfied" unless the information satisfies the requirement.
foundation::Result<void> checkRequirement(const SigningInformation& information,
                                          const Requirement& requirement);

} // namespace quorvel::codesign
