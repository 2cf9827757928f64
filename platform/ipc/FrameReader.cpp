#include "platform/ipc/FrameReader.h"

#include <algorithm>
#include <cstring>

namespace quorvel::ipc {

FrameReader::FrameReader(std::size_t maximumBodyBytes, std::size_t readChunkBytes)
    : m_maximumBodyBytes(maximumBodyBytes),
      m_readChunkBytes(std::max<std::size_t>(readChunkBytes, 16))
{}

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

std::span<char> FrameReader::prepare()
{
    const std::size_t buffered = m_end - m_start;
    if (buffered == 0) {
        m_start = m_end = 0;
        // A large frame is over: give its memory back instead of keeping it per connection.
        if (m_capacity > 4 * m_readChunkBytes) {
            m_buffer.reset();
            m_capacity = 0;
        }
    } else if (m_start > 0) {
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
    m_end = std::min(m_end + count, m_capacity);
}

foundation::Result<std::optional<std::string_view>> FrameReader::next()
{
    auto length = announcedBodyBytes();
    if (!length) {
        return std::optional<std::string_view>();
    }
    if (*length == 0 || *length > m_maximumBodyBytes) {
        return foundation::Error{"protocol_violation", "The frame length is out of range."};
    }
    if (m_end - m_start < wire::frameHeaderBytes + *length) {
        return std::optional<std::string_view>();
    }
    std::string_view body(m_buffer.get() + m_start + wire::frameHeaderBytes, *length);
    m_start += wire::frameHeaderBytes + *length;
    return std::optional<std::string_view>(body);
}

} // namespace quorvel::ipc
