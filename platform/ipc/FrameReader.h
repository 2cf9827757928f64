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
#include <string>
#include <string_view>
#include <utility>

#include "foundation/Result.h"
#include "platform/ipc/Message.h"

namespace quorvel::ipc {

class FrameReader final
{
public:
    explicit FrameReader(std::size_t maximumBodyBytes = wire::maximumBodyBytes,
                         std::size_t readChunkBytes = 64 * 1024);

    // From now on, a frame of at least `minimumBodyBytes` whose last argument is a data buffer
    // that ends it (wire::probeTrailingData) has that buffer's bytes read straight into a string
    // of their own, which takeTail() hands over with the frame: no copy out of this buffer, and
    // no copies as it grows. That string grows with what arrives, as this buffer does.
    void receiveTrailingDataApart(std::size_t minimumBodyBytes);

    // Free space to read into; call commit with the number of bytes read.
    std::span<char> prepare();
    void commit(std::size_t count);

    // The next complete body, absent when more bytes are needed, or "protocol_violation" for
    // a length of zero or above the limit. The view is valid until the next prepare(). A body
    // whose last buffer was read apart ends before that buffer's bytes; takeTail() gives them
    // (the two read as one with wire::decodeBody(head, tail)).
    foundation::Result<std::optional<std::string_view>> next();
    std::string takeTail() { return std::exchange(m_readyTail, {}); }

    // Bytes received that do not yet form a complete frame.
    std::size_t bufferedBytes() const { return m_end - m_start + m_tailReceived; }

private:
    std::optional<std::size_t> announcedBodyBytes() const;
    void probeForTrailingData();

    std::size_t m_maximumBodyBytes;
    std::size_t m_readChunkBytes;
    // Not a vector: growing it must not zero bytes that a read is about to overwrite.
    std::unique_ptr<char[]> m_buffer;
    std::size_t m_capacity = 0;
    std::size_t m_start = 0;
    std::size_t m_end = 0;

    std::optional<std::size_t> m_apartFrom; // receiveTrailingDataApart's minimum
    bool m_probed = false;                  // the frame at m_start is known not to qualify
    bool m_inTail = false;                  // receiving the frame's last buffer into m_tail
    std::string m_tail;
    std::size_t m_tailReceived = 0;
    std::size_t m_tailBytes = 0;
    std::string m_readyTail;
};

} // namespace quorvel::ipc
