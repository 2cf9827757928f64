// The checks of CodeSigning.h, bound to the anchor compiled into this program. Everything else
// lives in the anchor-free core (CodeVerifier) so that the signing tool, which has to exist before
// any anchor does, can share it.

#include "platform/codesign/CodeSigning.h"

#include "platform/codesign/CodeVerifier.h"
#include "platform/codesign/CompiledAnchor.h"
#include "platform/codesign/Pidfd.h"

#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace quorvel::codesign {
namespace {

const CodeVerifier& compiledVerifier()
{
    // An unusable compiled key (the build checks its form) leaves no anchor: every signature is
    // then treated as untrusted, never as trusted.
    // Never destroyed: handler threads may still check a peer while the program exits.
    static const CodeVerifier* const verifier = [] {
        std::vector<Ed25519PublicKey> anchors;
        if (const std::optional<Ed25519PublicKey> key =
                decodePublicKey(compiledAnchorPublicKey())) {
            anchors.push_back(*key);
        }
        return new CodeVerifier(std::move(anchors));
    }();
    return *verifier;
}

} // namespace

Result<ProcessCode> ProcessCode::forPid(pid_t pid)
{
    Result<int> pidfd = openPidfd(pid);
    if (!pidfd) {
        return pidfd.error();
    }
    return ProcessCode(*pidfd, pid);
}

Result<ProcessCode> ProcessCode::forPidfd(int pidfd)
{
    Result<pid_t> pid = pidfdProcessIdentifier(pidfd);
    if (!pid) {
        if (pidfd >= 0) {
            ::close(pidfd);
        }
        return pid.error();
    }
    // Descriptors handed over from elsewhere are not always close-on-exec; ours always are.
    if (::fcntl(pidfd, F_SETFD, FD_CLOEXEC) != 0) {
        ::close(pidfd);
        return Error{"code_unavailable", "The process handle is not usable."};
    }
    return ProcessCode(pidfd, *pid);
}

ProcessCode::ProcessCode(int pidfd, pid_t pid) : m_pidfd(pidfd), m_pid(pid) {}

ProcessCode::~ProcessCode()
{
    if (m_pidfd >= 0) {
        ::close(m_pidfd);
    }
}

ProcessCode::ProcessCode(ProcessCode&& other) noexcept
    : m_pidfd(std::exchange(other.m_pidfd, -1)), m_pid(std::exchange(other.m_pid, 0))
{}

ProcessCode& ProcessCode::operator=(ProcessCode&& other) noexcept
{
    if (this != &other) {
        if (m_pidfd >= 0) {
            ::close(m_pidfd);
        }
        m_pidfd = std::exchange(other.m_pidfd, -1);
        m_pid = std::exchange(other.m_pid, 0);
    }
    return *this;
}

pid_t ProcessCode::pid() const
{
    return m_pid;
}

int ProcessCode::pidfd() const
{
    return m_pidfd;
}

Result<SigningInformation> ProcessCode::signingInformation() const
{
    return compiledVerifier().processSigningInformation(m_pidfd, m_pid);
}

Result<SigningInformation>
ProcessCode::signingInformation(const ExecutableHasher::DigestStore& store) const
{
    return compiledVerifier().processSigningInformation(m_pidfd, m_pid, store);
}

Result<SigningInformation> ProcessCode::signingInformation(const Requirement& requirement) const
{
    return compiledVerifier().processSigningInformation(m_pidfd, m_pid, requirement);
}

Result<void> ProcessCode::checkValidity(const Requirement& requirement) const
{
    Result<SigningInformation> information = signingInformation(requirement);
    if (!information) {
        return information.error();
    }
    return {};
}

Result<SigningInformation> staticSigningInformation(const std::filesystem::path& executable)
{
    return compiledVerifier().staticSigningInformation(executable);
}

Result<SigningInformation> staticSigningInformation(int fd, const Requirement& requirement)
{
    return compiledVerifier().staticSigningInformation(fd, requirement);
}

Result<SigningInformation> statedSigningInformation(const std::filesystem::path& executable)
{
    return compiledVerifier().statedSigningInformation(executable);
}

Result<void> checkStaticValidity(const std::filesystem::path& executable,
                                 const Requirement& requirement)
{
    Result<SigningInformation> information = staticSigningInformation(executable);
    if (!information) {
        return information.error();
    }
    return checkRequirement(*information, requirement);
}

} // namespace quorvel::codesign
