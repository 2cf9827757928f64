#pragma once

// Cuts a byte stream into frame bodies. The length prefix of a frame is checked against the
// limit before any space is set aside for its body, and the buffer grows only as the body's
// bytes arrive (at most doubling), so a peer that announces a large frame and sends little
// costs little memory.
//
// Not thread-safe: one reader belongs to one connection's read path.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "foundation/Result.h"
#include "platform/ipc/Message.h"

namespace quorvel::ipc {

class FrameReader final
{
public:
    explicit FrameReader(std::size_t maximumBodyBytes = wire::maximumBodyBytes,
                         std::size_t readChunkBytes = 64 * 1024);

    // Free space to read into; call commit with the number of bytes read.
    std::span<char> prepare();
    void commit(std::size_t count);

    // The next complete body, absent when more bytes are needed, or "protocol_violation" for
    // a length of zero or above the limit. The view is valid until the next prepare().
    foundation::Result<std::optional<std::string_view>> next();

    // Bytes received that do not yet form a complete frame.
    std::size_t bufferedBytes() const { return m_end - m_start; }

private:
    std::optional<std::size_t> announcedBodyBytes() const;

    std::size_t m_maximumBodyBytes;
    std::size_t m_readChunkBytes;
    // Not a vector: growing it must not zero bytes that a read is about to overwrite.
    std::unique_ptr<char[]> m_buffer;
    std::size_t m_capacity = 0;
    std::size_t m_start = 0;
    std::size_t m_end = 0;
};

} // namespace quorvel::ipc
