#pragma once

namespace quorvel::foundation {

// Quorvel's programs hand JSON messages of up to 16 MiB from one buffer to the next. By
// default the C allocator gives every block of that size a mapping of its own, or a per-thread
// arena of its own, and returns it to the kernel when it is freed; the next message then
// faults every page in again, which costs more than copying the bytes (many times more in a
// virtual machine). This keeps freed blocks of message size in the process's one heap for
// reuse, and keeps up to 128 MiB of free memory at the top of that heap (a relay of the largest
// message and its reply needs about that much at once).
//
// Call it first thing in main, before any thread starts.
void keepMessageBuffersMapped();

} // namespace quorvel::foundation
