/*
 * Turns reads of arbitrary size into length-prefixed bodies: the caller fills the span from
 * prepare(), reports the count to commit(), then calls next() until it returns nothing. Unconsumed
 * bytes lie between m_start and m_end in one buffer. Once a large frame's last buffer is located,
 * m_inTail switches prepare() and commit() to a separate string, while the main buffer keeps the
 * header and head until next() hands out the frame. When that string is complete, prepare() has no
 * room to give, so next() must run first.
 */
#include "platform/ipc/FrameReader.h"

#include <algorithm>
#include <cstring>

namespace quorvel::ipc {

// A chunk size of 0 becomes 16, so outside a tail prepare() still offers room to read.
FrameReader::FrameReader(std::size_t maximumBodyBytes, std::size_t readChunkBytes)
    : m_maximumBodyBytes(maximumBodyBytes),
      m_readChunkBytes(std::max<std::size_t>(readChunkBytes, 16))
{}

// Reads the prefix big-endian without consuming it: header bytes ending in 01 02, after zeros,
// give 258.
std::optional<std::size_t> FrameReader::announcedBodyBytes() const
{
    if (m_end - m_start < wire::frameHeaderBytes) {
        return std::nullopt;
    }
    std::size_t length = 0;
    for (std::size_t i = 0; i < wire::frameHeaderBytes; ++i) {
        length = (length << 8) | static_cast<unsigned char>(m_buffer[m_start + i]);
    }
    return length;
}

void FrameReader::receiveTrailingDataApart(std::size_t minimumBodyBytes)
{
    m_apartFrom = minimumBodyBytes;
}

void FrameReader::probeForTrailingData()
{
    if (!m_apartFrom || m_inTail || m_probed) {
        return;
    }
    auto length = announcedBodyBytes();
    // A length above the limit is left for next() to reject.
    if (!length || *length < *m_apartFrom || *length > m_maximumBodyBytes) {
        return;
    }
    const std::size_t received = m_end - m_start - wire::frameHeaderBytes;
    if (received >= *length) {
        return; // complete already: nothing left to receive apart
    }
    const std::string_view prefix(m_buffer.get() + m_start + wire::frameHeaderBytes, received);
    const auto probe = wire::probeTrailingData(prefix, *length);
    // Leaving m_probed unset makes the next commit() try again with a longer prefix.
    if (probe.outcome == wire::TrailingDataProbe::Outcome::MoreBytes) {
        return;
    }
    m_probed = true;
    if (probe.outcome == wire::TrailingDataProbe::Outcome::Absent) {
        return;
    }
    m_inTail = true;
    m_tailBytes = *length - probe.offset;
    // Only address space: the pages are touched as the bytes arrive.
    m_tail.reserve(m_tailBytes);
    m_tail.assign(prefix.substr(probe.offset));
    m_tailReceived = m_tail.size();
    // The tail bytes that had already arrived now live in m_tail; cutting them off here makes the
    // head end exactly at m_end.
    m_end = m_start + wire::frameHeaderBytes + probe.offset;
}

std::span<char> FrameReader::prepare()
{
    if (m_inTail) {
        if (m_tail.size() == m_tailReceived) {
            // Room for about what has arrived (at least a chunk), never past the buffer's end;
            // within the reserved capacity, so nothing is moved.
            const std::size_t room =
                std::min(m_tailBytes - m_tailReceived, std::max(m_readChunkBytes, m_tailReceived));
            m_tail.resize(m_tailReceived + room);
        }
        return {m_tail.data() + m_tailReceived, m_tail.size() - m_tailReceived};
    }
    const std::size_t buffered = m_end - m_start;
    if (buffered == 0) {
        m_start = m_end = 0;
        // A large frame is over: give its memory back instead of keeping it per connection.
        if (m_capacity > 4 * m_readChunkBytes) {
            m_buffer.reset();
            m_capacity = 0;
        }
    } else if (m_start > 0) {
        // The ranges may overlap, hence memmove; this also overwrites bytes that earlier views
        // from next() point to.
        std::memmove(m_buffer.get(), m_buffer.get() + m_start, buffered);
        m_start = 0;
        m_end = buffered;
    }

    std::size_t wanted = m_readChunkBytes;
    if (auto length = announcedBodyBytes(); length && *length <= m_maximumBodyBytes) {
        const std::size_t frameBytes = wire::frameHeaderBytes + *length;
        if (frameBytes > buffered) {
            // Grow with what has arrived, never past the announced frame.
            const std::size_t missing = frameBytes - buffered;
            // With 64 KiB chunks, 100000 bytes buffered of a 1000000-byte frame ask for max(65536,
            // min(900000, 100000)) = 100000 more.
            wanted = std::max(wanted, std::min(missing, buffered));
        }
    }
    if (m_capacity - m_end < wanted) {
        auto grown = std::make_unique_for_overwrite<char[]>(m_end + wanted);
        if (m_end > 0) {
            std::memcpy(grown.get(), m_buffer.get(), m_end);
        }
        m_buffer = std::move(grown);
        m_capacity = m_end + wanted;
    }
    return {m_buffer.get() + m_end, m_capacity - m_end};
}

void FrameReader::commit(std::size_t count)
{
    if (m_inTail) {
        m_tailReceived = std::min(m_tailReceived + count, m_tail.size());
        return;
    }
    m_end = std::min(m_end + count, m_capacity);
    probeForTrailingData();
}

foundation::Result<std::optional<std::string_view>> FrameReader::next()
{
    if (m_inTail) {
        if (m_tailReceived < m_tailBytes) {
            return std::optional<std::string_view>();
        }
        std::string_view head(m_buffer.get() + m_start + wire::frameHeaderBytes,
                              m_end - m_start - wire::frameHeaderBytes);
        // Nothing of a following frame can be behind the head: the tail began while this frame was
        // incomplete, and later reads went to m_tail.
        m_start = m_end;
        m_readyTail = std::move(m_tail);
        m_tail = std::string();
        m_inTail = false;
        m_probed = false;
        m_tailReceived = 0;
        m_tailBytes = 0;
        return std::optional<std::string_view>(head);
    }
    // Drops a tail nobody took, so that it cannot be paired with this body.
    m_readyTail = std::string();
    auto length = announcedBodyBytes();
    if (!length) {
        return std::optional<std::string_view>();
    }
    // An error consumes nothing, so calling again reports the same error.
    if (*length == 0 || *length > m_maximumBodyBytes) {
        return foundation::Error{"protocol_violation", "The frame length is out of range."};
    }
    if (m_end - m_start < wire::frameHeaderBytes + *length) {
        return std::optional<std::string_view>();
    }
    std::string_view body(m_buffer.get() + m_start + wire::frameHeaderBytes, *length);
    // Only the offset moves; the bytes stay put, which keeps the returned view readable until
    // prepare().
    m_start += wire::frameHeaderBytes + *length;
    m_probed = false;
    // The next frame may already be partly here.
    probeForTrailingData();
    return std::optional<std::string_view>(body);
}

} // namespace quorvel::ipc
