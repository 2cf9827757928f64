#pragma once

// SHA-256 of executables, read through an open descriptor and remembered by file identity
// (device, inode, size, modification and change times), so that a process checked on every
// connection is not re-read every time.
//
// Thread safety: any thread; one mutex guards the memory and is never held while a file is read.

#include <cstddef>
#include <map>
#include <mutex>
#include <tuple>

#include "foundation/Crypto.h"
#include "foundation/Result.h"

namespace quorvel::codesign {

class ExecutableHasher final
{
public:
    // The hasher the programs share.
    static ExecutableHasher& shared();

    // At most `capacity` digests are remembered; 0 remembers none.
    explicit ExecutableHasher(std::size_t capacity = 256);
    ExecutableHasher(const ExecutableHasher&) = delete;
    ExecutableHasher& operator=(const ExecutableHasher&) = delete;

    // The digest of the regular file open at fd, read with pread (the offset is untouched).
    // Fails with "code_unavailable" when the file cannot be read or changes while it is read.
    foundation::Result<foundation::Sha256Digest> hash(int fd);

private:
    // dev, inode, size, mtime s/ns, ctime s/ns
    using Identity = std::tuple<unsigned long long, unsigned long long, long long, long long,
                                long long, long long, long long>;

    std::size_t m_capacity;
    std::mutex m_mutex;
    std::map<Identity, foundation::Sha256Digest> m_digests;
};

} // namespace quorvel::codesign
