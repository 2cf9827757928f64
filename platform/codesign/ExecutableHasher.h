#pragma once

// SHA-256 of executables, read through an open descriptor and remembered by file identity
// (device, inode, size, modification and change times), so that a process checked on every
// connection is not re-read every time.
//
// Reading is work any program can ask of a checker (run a large file, touch it, connect), so it
// is bounded: a remembered digest is answered at once, but at most `concurrentReads` files are
// read at a time, one file (device and inode) at most once at a time, and the waiting reads go
// smallest file first, so that a program's own executable is not read after every large one
// that others keep in line.
//
// A program that checks its own code whenever it starts may also give a store that outlives
// the process (DigestStore): it is asked after the memory, and told of every digest the memory
// keeps. What it answers is believed, so it must be no easier to write than what the check
// guards is to read.
//
// Thread safety: any thread; one mutex guards the memory and is never held while a file is read.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include "foundation/Crypto.h"
#include "foundation/Result.h"

namespace quorvel::codesign {

class ExecutableHasher final
{
public:
    // dev, inode, size, mtime s/ns, ctime s/ns: a file changed in any way gets a new ctime, which
    // no process can set back.
    using FileIdentity = std::tuple<unsigned long long, unsigned long long, long long, long long,
                                    long long, long long, long long>;

    struct DigestStore
    {
        // The digest kept for exactly this identity, if any.
        std::function<std::optional<foundation::Sha256Digest>(const FileIdentity&)> recall;
        std::function<void(const FileIdentity&, const foundation::Sha256Digest&)> keep;
    };

    // The hasher the programs share.
    static ExecutableHasher& shared();

    // At most `capacity` digests are remembered; 0 remembers none. `reading`, when given, is
    // told the size of each file as its read begins, on the reading thread (for tests).
    explicit ExecutableHasher(std::size_t capacity = 256, std::size_t concurrentReads = 2,
                              std::function<void(long long size)> reading = {});
    ExecutableHasher(const ExecutableHasher&) = delete;
    ExecutableHasher& operator=(const ExecutableHasher&) = delete;

    // The digest of the regular file open at fd, read with pread (the offset is untouched).
    // Fails with "code_unavailable" when the file cannot be read, or changes while it is read
    // each time over a second or so (then with keepsChangingMessage).
    foundation::Result<foundation::Sha256Digest> hash(int fd);
    // The same, asking `store` before reading and telling it what was read.
    foundation::Result<foundation::Sha256Digest> hash(int fd, const DigestStore& store);
    // The same for a file whose digest is to equal `expected` (the one its signature states): a
    // reading during which only the file's times changed (a program touching it), and whose
    // bytes hash to `expected`, read exactly those bytes, and is taken as it is, without being
    // remembered. A file touched every few milliseconds is read once, never refused for it.
    foundation::Result<foundation::Sha256Digest> hash(int fd, const DigestStore* store,
                                                      const foundation::Sha256Digest& expected);

    // What a file that changed during every reading is refused with.
    static constexpr std::string_view keepsChangingMessage =
        "The executable changed while it was read.";

    // Reads waiting for their turn.
    std::size_t waitingReads();

private:
    using Identity = FileIdentity;

    foundation::Result<foundation::Sha256Digest> hash(int fd, const DigestStore* store,
                                                      const foundation::Sha256Digest* expected);
    // One reading; none when the file's status changed while it was read, and then, in
    // `touched`, the digest of what was read when only the file's times changed. `justChanged`
    // is told whether the file had changed within a few clock ticks of the reading's start.
    std::optional<foundation::Result<foundation::Sha256Digest>>
    hashOnce(int fd, const DigestStore* store,
             std::optional<foundation::Sha256Digest>* touched = nullptr,
             bool* justChanged = nullptr);

    using File = std::pair<unsigned long long, unsigned long long>; // dev, inode
    // A read waiting for its turn; ordered by size, then by arrival.
    using Turn = std::tuple<long long, unsigned long long>;

    void waitForTurn(std::unique_lock<std::mutex>& lock, const File& file, long long size);
    // Under the mutex.
    void remember(const Identity& identity, const foundation::Sha256Digest& digest);
    void endTurn(const File& file);

    std::size_t m_capacity;
    std::size_t m_concurrentReads;
    std::function<void(long long size)> m_readStarted;
    std::mutex m_mutex;
    std::condition_variable m_turns;
    std::map<Identity, foundation::Sha256Digest> m_digests;
    std::set<File> m_reading;
    std::map<Turn, File> m_waiting;
    unsigned long long m_arrivals = 0;
};

} // namespace quorvel::codesign
