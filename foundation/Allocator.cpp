#include "foundation/Allocator.h"

#include <malloc.h>

namespace quorvel::foundation {

void keepMessageBuffersMapped()
{
    constexpr int mebibyte = 1024 * 1024;
    // 32 MiB is the largest threshold glibc takes; a message of 16 MiB and its envelope stay
    // below it.
    ::mallopt(M_MMAP_THRESHOLD, 32 * mebibyte);
    ::mallopt(M_TRIM_THRESHOLD, 128 * mebibyte);
    // A block freed on another thread's arena is no use to the next message, and an emptied
    // per-thread arena is handed back whole; these programs have few threads to contend.
    ::mallopt(M_ARENA_MAX, 1);
}

} // namespace quorvel::foundation
