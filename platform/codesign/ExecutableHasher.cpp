#include "platform/codesign/ExecutableHasher.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::codesign {
namespace {

using foundation::Error;
using foundation::Result;

// File times come from the kernel's coarse clock, so a file rewritten within one clock tick of
// being hashed can keep its size, mtime and ctime. Like git's "racily clean" rule, we remember
// only digests of files whose times are well in the past: any later change then gets a newer
// ctime, which no process can set back.
constexpr long long racyWindowSeconds = 2;

bool isRecent(const struct timespec& time, const struct timespec& now)
{
    return static_cast<long long>(time.tv_sec) + racyWindowSeconds >=
           static_cast<long long>(now.tv_sec);
}

// A change made within a clock tick of a reading's first look can leave the file's times as
// they were, so a reading whose bytes differ from what the signature states, of a file changed
// this recently, may have met a writer rather than other bytes: it is read again. Ticks are 1 to
// 10 ms; the window is a few of them.
constexpr std::chrono::nanoseconds sameTickWindow = std::chrono::milliseconds(50);

bool changedWithin(const struct timespec& time, const struct timespec& now,
                   std::chrono::nanoseconds window)
{
    const auto at = [](const struct timespec& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    return at(time) + window >= at(now);
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// How often a file whose status changes while it is read is read before it is refused, and the
// pause before the second reading, doubled before each later one: a copy of a bundle made or
// removed with hard links changes the status of its programs several times within a fraction of
// a second, and a reading that starts again at once is as likely to meet the next change.
constexpr int maximumReadings = 6;
constexpr std::chrono::milliseconds firstPause{25};

Error unreadable()
{
    return Error{"code_unavailable", "The executable could not be read."};
}

} // namespace

ExecutableHasher& ExecutableHasher::shared()
{
    // Never destroyed: handler threads of a module loaded into a host that is exiting may still
    // be checking a peer while the host runs its exit handlers.
    static ExecutableHasher* const hasher = new ExecutableHasher;
    return *hasher;
}

ExecutableHasher::ExecutableHasher(std::size_t capacity, std::size_t concurrentReads,
                                   std::function<void(long long size)> reading)
    : m_capacity(capacity), m_concurrentReads(std::max<std::size_t>(concurrentReads, 1)),
      m_readStarted(std::move(reading))
{}

std::size_t ExecutableHasher::waitingReads()
{
    std::lock_guard lock(m_mutex);
    return m_waiting.size();
}

void ExecutableHasher::waitForTurn(std::unique_lock<std::mutex>& lock, const File& file,
                                   long long size)
{
    const Turn turn{size, m_arrivals++};
    m_waiting.emplace(turn, file);
    // The first waiting read whose file nobody reads goes, while fewer than the limit read.
    const auto mayGo = [&] {
        if (m_reading.size() >= m_concurrentReads) {
            return false;
        }
        for (const auto& [waiting, waitingFile] : m_waiting) {
            if (!m_reading.contains(waitingFile)) {
                return waiting == turn;
            }
        }
        return false;
    };
    m_turns.wait(lock, mayGo);
    m_waiting.erase(turn);
    m_reading.insert(file);
}

void ExecutableHasher::endTurn(const File& file)
{
    {
        std::lock_guard lock(m_mutex);
        m_reading.erase(file);
    }
    m_turns.notify_all();
}

Result<foundation::Sha256Digest> ExecutableHasher::hash(int fd)
{
    return hash(fd, nullptr, nullptr);
}

Result<foundation::Sha256Digest> ExecutableHasher::hash(int fd, const DigestStore& store)
{
    return hash(fd, &store, nullptr);
}

Result<foundation::Sha256Digest> ExecutableHasher::hash(int fd, const DigestStore* store,
                                                        const foundation::Sha256Digest& expected)
{
    return hash(fd, store, &expected);
}

Result<foundation::Sha256Digest> ExecutableHasher::hash(int fd, const DigestStore* store,
                                                        const foundation::Sha256Digest* expected)
{
    // A hard link made or removed by another program, or an attribute set, changes a file's
    // status and not its bytes: such a file is read again, as it now stands, once the change has
    // had a moment to pass. Only bytes that stay the same through one whole reading are taken,
    // and a file that keeps changing for a second or so is refused.
    // A file that only a program touching it changed, though, is taken at its first reading
    // when what was read is what its signature states: those bytes were there as they were read,
    // as a file written meanwhile could not hash to the same digest.
    std::chrono::milliseconds pause = firstPause;
    for (int reading = 1;; ++reading) {
        std::optional<foundation::Sha256Digest> touched;
        bool justChanged = false;
        if (auto outcome = hashOnce(fd, store, expected != nullptr ? &touched : nullptr,
                                    &justChanged)) {
            const bool mayHaveMetAWriter =
                expected != nullptr && justChanged && *outcome && **outcome != *expected;
            if (!mayHaveMetAWriter) {
                return std::move(*outcome);
            }
        }
        if (touched && *touched == *expected) {
            return *touched;
        }
        if (reading == maximumReadings) {
            return Error{"code_unavailable", std::string(keepsChangingMessage)};
        }
        std::this_thread::sleep_for(pause);
        pause *= 2;
    }
}

std::optional<Result<foundation::Sha256Digest>>
ExecutableHasher::hashOnce(int fd, const DigestStore* store,
                           std::optional<foundation::Sha256Digest>* touched, bool* justChanged)
{
    struct stat before
    {
    };
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) {
        return unreadable();
    }
    const Identity identity{before.st_dev,         before.st_ino,          before.st_size,
                            before.st_mtim.tv_sec, before.st_mtim.tv_nsec, before.st_ctim.tv_sec,
                            before.st_ctim.tv_nsec};
    const File file{before.st_dev, before.st_ino};
    {
        std::lock_guard lock(m_mutex);
        if (const auto found = m_digests.find(identity); found != m_digests.end()) {
            return found->second;
        }
    }
    if (store != nullptr && store->recall) {
        if (const auto kept = store->recall(identity)) {
            std::lock_guard lock(m_mutex);
            remember(identity, *kept);
            return *kept;
        }
    }
    {
        std::unique_lock lock(m_mutex);
        waitForTurn(lock, file, static_cast<long long>(before.st_size));
        // Read by another caller while this one waited.
        if (const auto found = m_digests.find(identity); found != m_digests.end()) {
            lock.unlock();
            endTurn(file);
            return found->second;
        }
    }
    struct TurnEnd
    {
        ExecutableHasher& hasher;
        const File& file;
        ~TurnEnd() { hasher.endTurn(file); }
    } turnEnd{*this, file};
    if (m_readStarted) {
        m_readStarted(static_cast<long long>(before.st_size));
    }

    struct timespec now
    {
    };
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (justChanged != nullptr) {
        *justChanged = changedWithin(before.st_mtim, now, sameTickWindow) ||
                       changedWithin(before.st_ctim, now, sameTickWindow);
    }
    foundation::Sha256 digest;
    std::array<std::uint8_t, 64 * 1024> buffer{};
    off_t offset = 0;
    for (;;) {
        const ssize_t count = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return unreadable();
        }
        if (count == 0) {
            break;
        }
        digest.update(
            std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(count)));
        offset += count;
    }

    struct stat after
    {
    };
    if (::fstat(fd, &after) != 0) {
        return unreadable();
    }
    if (!sameFile(before, after) || offset != before.st_size) {
        if (touched != nullptr && before.st_dev == after.st_dev &&
            before.st_ino == after.st_ino && before.st_size == after.st_size &&
            offset == before.st_size) {
            *touched = digest.finish();
        }
        return std::nullopt;
    }
    const foundation::Sha256Digest result = digest.finish();
    if (!isRecent(before.st_mtim, now) && !isRecent(before.st_ctim, now)) {
        {
            std::lock_guard lock(m_mutex);
            remember(identity, result);
        }
        if (store != nullptr && store->keep) {
            store->keep(identity, result);
        }
    }
    return result;
}

void ExecutableHasher::remember(const Identity& identity, const foundation::Sha256Digest& digest)
{
    if (m_capacity == 0) {
        return;
    }
    // A whole-table reset is crude but bounded; programs check a handful of executables.
    if (m_digests.size() >= m_capacity) {
        m_digests.clear();
    }
    m_digests.emplace(identity, digest);
}

} // namespace quorvel::codesign
