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
    foundation::Result<SigningInformation> processSigningInformation(int pidfd, pid_t pid) const;

    const std::vector<Ed25519PublicKey>& anchors() const { return m_anchors; }

private:
    foundation::Result<SigningInformation> verifyOpenExecutable(int fd,
                                                                const std::string& path) const;

    std::vector<Ed25519PublicKey> m_anchors;
    ExecutableHasher& m_hasher;
};

// "requirement_unsatisfied" unless the information satisfies the requirement.
foundation::Result<void> checkRequirement(const SigningInformation& information,
                                          const Requirement& requirement);

} // namespace quorvel::codesign
