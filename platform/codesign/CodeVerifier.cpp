/*
 * Checks the signature of an executable, found by path, by open descriptor or through the process
 * that runs it. Each query gets a descriptor, resolves its real path and ends in
 * verifyOpenExecutable, which reads the sidecar, checks it against the anchors and, except for
 * stated queries, compares the executable's digest with the signed one. Working from one open
 * descriptor keeps the file under check the same throughout. Process queries also confirm that the
 * process still lives and still runs that file.
 */
#include "platform/codesign/CodeVerifier.h"

#include "platform/codesign/Pidfd.h"
#include "platform/codesign/SignatureFile.h"

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::codesign {
namespace {

using foundation::Error;
using foundation::Result;

// Closes its descriptor on every return path. Copying is deleted because two owners would close
// the same number twice, the second time perhaps a file opened since. Descriptors passed in by
// callers are not wrapped, so they stay open.
class FileDescriptor final
{
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return m_fd; }
    bool isValid() const { return m_fd >= 0; }

private:
    int m_fd;
};

Error unavailable(std::string message)
{
    return Error{"code_unavailable", std::move(message)};
}

Result<std::string> readLink(const std::string& link)
{
    // readlink adds no terminator and cuts a long target without an error, so a result that fills
    // the buffer counts as failure: 4095 bytes are accepted, 4096 are not.
    std::string target(4096, '\0');
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
        return unavailable("The executable's path could not be read.");
    }
    target.resize(static_cast<std::size_t>(length));
    return target;
}

bool sameInode(const struct stat& a, const struct stat& b)
{
    // An inode number is unique only within its device, so both must match.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Result<std::string> readSignature(const std::string& executablePath)
{
    const std::string path = executablePath + std::string(signatureFileSuffix);
    // O_NONBLOCK: a FIFO planted as the sidecar must not hang the check.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.isValid()) {
        // Only a sidecar that is not there counts as missing. Other failures, such as a symbolic
        // link refused by O_NOFOLLOW, are reported as an invalid signature.
        if (errno == ENOENT || errno == ENOTDIR) {
            return Error{"signature_missing", "The executable has no code signature."};
        }
        return Error{"signature_invalid", "The code signature could not be opened."};
    }
    struct stat status
    {
    };
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return Error{"signature_invalid", "The code signature is not a regular file."};
    }
    if (status.st_size < 0 || static_cast<std::size_t>(status.st_size) > signatureFileMaximumSize) {
        return Error{"signature_invalid", "The code signature is too large."};
    }
    // One byte more than allowed tells a file that grew after fstat from one that did not.
    std::string bytes(signatureFileMaximumSize + 1, '\0');
    std::size_t filled = 0;
    // One read may return fewer bytes than asked for, so it repeats until the end of the file or a
    // full buffer.
    while (filled < bytes.size()) {
        const ssize_t count = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return Error{"signature_invalid", "The code signature could not be read."};
        }
        if (count == 0) {
            break;
        }
        filled += static_cast<std::size_t>(count);
    }
    if (filled > signatureFileMaximumSize) {
        return Error{"signature_invalid", "The code signature is too large."};
    }
    bytes.resize(filled);
    return bytes;
}

} // namespace

CodeVerifier::CodeVerifier(std::vector<Ed25519PublicKey> anchors, ExecutableHasher& hasher)
    : m_anchors(std::move(anchors)), m_hasher(hasher)
{}

Result<SigningInformation>
CodeVerifier::staticSigningInformation(const std::filesystem::path& executable) const
{
    return staticSigningInformation(executable, Contents::checked);
}

Result<SigningInformation>
CodeVerifier::statedSigningInformation(const std::filesystem::path& executable) const
{
    return staticSigningInformation(executable, Contents::stated);
}

Result<SigningInformation>
CodeVerifier::staticSigningInformation(const std::filesystem::path& executable,
                                       Contents contents) const
{
    // O_NONBLOCK keeps open from waiting for a writer when the path is a FIFO; the regular file
    // check then refuses it. Links are followed here, unlike for the sidecar.
    FileDescriptor fd(::open(executable.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.isValid()) {
        return unavailable("The executable could not be opened.");
    }
    struct stat status
    {
    };
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return unavailable("The executable is not a regular file.");
    }
    // The real path of the open file: the sidecar sits next to the file, not next to a link.
    Result<std::string> path = readLink("/proc/self/fd/" + std::to_string(fd.get()));
    if (!path) {
        return path.error();
    }
    return verifyOpenExecutable(fd.get(), *path, nullptr, contents);
}

Result<SigningInformation>
CodeVerifier::staticSigningInformation(int fd, const Requirement& requirement) const
{
    Result<std::string> path = readLink("/proc/self/fd/" + std::to_string(fd));
    if (!path) {
        return path.error();
    }
    return verifyOpenExecutable(fd, *path, &requirement);
}

Result<SigningInformation> CodeVerifier::processSigningInformation(int pidfd, pid_t pid) const
{
    return processSigningInformation(pidfd, pid, nullptr);
}

Result<SigningInformation>
CodeVerifier::processSigningInformation(int pidfd, pid_t pid, const Requirement& requirement) const
{
    return processSigningInformation(pidfd, pid, &requirement);
}

Result<SigningInformation>
CodeVerifier::processSigningInformation(int pidfd, pid_t pid,
                                        const ExecutableHasher::DigestStore& store) const
{
    return processSigningInformation(pidfd, pid, nullptr, &store);
}

// Shared by the three overloads above; a null requirement sets no condition. The pid serves to
// build the /proc path, while the pidfd shows whether the process behind that number is still
// running.
Result<SigningInformation>
CodeVerifier::processSigningInformation(int pidfd, pid_t pid, const Requirement* requirement,
                                        const ExecutableHasher::DigestStore* store) const
{
    if (pid <= 0 || !isPidfdProcessRunning(pidfd)) {
        return unavailable("The process is not running.");
    }
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // A lambda, so that each early return inside still reaches the last liveness check, which
    // overrides the outcome if the process has ended.
    auto outcome = [&]() -> Result<SigningInformation> {
        FileDescriptor fd(::open(link.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.isValid()) {
            return unavailable("The process's executable could not be opened.");
        }
        Result<std::string> path = readLink(link);
        if (!path) {
            return path.error();
        }
        constexpr std::string_view deleted = " (deleted)";
        // The kernel adds this suffix to the link's target once the file has been unlinked, and
        // the path then no longer names it. The size test comes first so that the subtraction
        // cannot wrap. A file whose real name ends this way is refused too.
        if (path->size() >= deleted.size() &&
            path->compare(path->size() - deleted.size(), deleted.size(), deleted) == 0) {
            return unavailable("The process's executable has been removed or replaced.");
        }
        Result<SigningInformation> information =
            verifyOpenExecutable(fd.get(), *path, requirement, Contents::checked, store);
        if (!information) {
            return information;
        }
        // The process may have exec'd another program while we read.
        struct stat running
        {
        };
        struct stat opened
        {
        };
        // stat follows the link to the file the process runs now, while fstat describes the one
        // opened earlier. Different inodes mean that the verified signature belongs to a program
        // the process has left.
        if (::stat(link.c_str(), &running) != 0 || ::fstat(fd.get(), &opened) != 0 ||
            !sameInode(running, opened)) {
            return unavailable("The process changed its executable while it was checked.");
        }
        return information;
    }();
    // Last, for success and failure alike: while the pidfd's process lives, its number cannot
    // have been given to another, so everything read through /proc/<pid> was about it.
    if (!isPidfdProcessRunning(pidfd)) {
        return unavailable("The process is not running.");
    }
    return outcome;
}

// The path must be the resolved one of the file open at fd, because the sidecar is found by adding
// a suffix to it. Callers may use the information only when no error comes back, since it is
// filled from the signature before the later checks run.
Result<SigningInformation>
CodeVerifier::verifyOpenExecutable(int fd, const std::string& path, const Requirement* requirement,
                                   Contents contents,
                                   const ExecutableHasher::DigestStore* store) const
{
    struct stat opened
    {
    };
    struct stat onDisk
    {
    };
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        return unavailable("The executable is not a regular file.");
    }
    // A sidecar describes whatever file now has this path; it only speaks for ours if the path
    // still leads to it.
    if (::stat(path.c_str(), &onDisk) != 0 || !sameInode(opened, onDisk)) {
        return unavailable("The executable has been removed or replaced on disk.");
    }
    Result<std::string> bytes = readSignature(path);
    if (!bytes) {
        return bytes.error();
    }
    Result<SigningInformation> information = readSignatureFile(*bytes, m_anchors);
    if (!information) {
        return information;
    }
    // Cheap refusals first: the requirement against what the signature states, then the size,
    // and only then the executable's bytes.
    if (requirement != nullptr) {
        if (Result<void> satisfied = checkRequirement(*information, *requirement); !satisfied) {
            return satisfied.error();
        }
    }
    if (opened.st_size > maximumExecutableBytes) {
        return unavailable("The executable is too large to be checked.");
    }
    // Stops before the executable is read, so executableHash stays the value the signature states
    // and has not been compared with the file.
    if (contents == Contents::stated) {
        information->executablePath = path;
        return information;
    }
    Result<foundation::Sha256Digest> digest =
        m_hasher.hash(fd, store, information->executableHash);
    if (!digest) {
        return digest.error();
    }
    // Up to here the facts are only those of the signature; this comparison ties them to the bytes
    // of the executable. Without it a valid sidecar would vouch for whatever file it lies beside.
    if (*digest != information->executableHash) {
        return Error{"signature_invalid",
                     "The executable does not match its code signature (digest mismatch)."};
    }
    information->executablePath = path;
    return information;
}

Result<void> checkRequirement(const SigningInformation& information, const Requirement& requirement)
{
    // Needs no file access, so it can run on the signature's facts before the hashing, as in
    // verifyOpenExecutable, or on a finished result, as in checkStaticValidity.
    if (!requirement.isSatisfiedBy(information)) {
        return Error{"requirement_unsatisfied", "The code signed as \"" + information.identifier +
                                                    "\" does not satisfy the requirement."};
    }
    return {};
}

} // namespace quorvel::codesign
