/*
 * Tracks the answer owed for one call through m_isPending, which send() and dropIfPending() clear
 * before they turn to the connection. Moving a reply hands that duty to the target, so a call has
 * one owner at a time.
 */
#include "platform/ipc/Reply.h"

#include "platform/ipc/Connection.h"

namespace quorvel::ipc {

Reply::Reply(std::weak_ptr<Connection> connection, std::uint64_t sequence, std::uint64_t generation,
             std::vector<ArgumentSpec> replyTypes)
    : m_connection(std::move(connection)), m_sequence(sequence), m_generation(generation),
      m_replyTypes(std::move(replyTypes)), m_isPending(true)
{}

Reply::~Reply()
{
    dropIfPending();
}

// The source stops being pending; otherwise its destructor would drop a call that now belongs to
// this object.
Reply::Reply(Reply&& other) noexcept
    : m_connection(std::move(other.m_connection)), m_sequence(other.m_sequence),
      m_generation(other.m_generation), m_replyTypes(std::move(other.m_replyTypes)),
      m_isPending(std::exchange(other.m_isPending, false))
{}

Reply& Reply::operator=(Reply&& other) noexcept
{
    if (this != &other) {
        // The call being overwritten is dropped first, while its connection and numbers are still
        // here.
        dropIfPending();
        m_connection = std::move(other.m_connection);
        m_sequence = other.m_sequence;
        m_generation = other.m_generation;
        m_replyTypes = std::move(other.m_replyTypes);
        m_isPending = std::exchange(other.m_isPending, false);
    }
    return *this;
}

foundation::Result<void> Reply::send(Arguments arguments)
{
    if (!m_isPending) {
        return foundation::Error{"reply_not_pending", "This call has no answer to give."};
    }
    if (!argumentsMatch(m_replyTypes, arguments)) {
        return foundation::Error{"arguments_invalid",
                                 "The reply does not match the declared reply types."};
    }
    // Cleared before delivery is tried, so a failed answer is not followed by a drop from the
    // destructor.
    m_isPending = false;
    auto connection = m_connection.lock();
    if (!connection) {
        return foundation::Error{"connection_invalid", "The connection no longer exists."};
    }
    return connection->answer(m_sequence, m_generation, std::move(arguments));
}

void Reply::dropIfPending()
{
    if (!m_isPending) {
        return;
    }
    m_isPending = false;
    if (auto connection = m_connection.lock()) {
        connection->dropReply(m_sequence, m_generation);
    }
}

} // namespace quorvel::ipc
