#pragma once

// The answer owed for one call. It answers at most once; destroyed (or overwritten) while still
// pending, it tells the caller that no answer will come (REPLY_DROPPED), so that the caller's
// error handler runs instead of waiting forever.
//
// Threads: a Reply is move-only and used by one thread at a time; it may be answered from any
// thread. It does not keep its connection alive.

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/Result.h"
#include "platform/ipc/Interface.h"
#include "platform/ipc/Value.h"

namespace quorvel::ipc {

class Connection;
class ConnectionMachine;

class Reply final
{
public:
    Reply() = default;
    ~Reply();
    Reply(Reply&& other) noexcept;
    Reply& operator=(Reply&& other) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    // True while an answer is owed and has not been given.
    bool isPending() const { return m_isPending; }

    // Answers the call. Fails with "arguments_invalid" when the arguments do not match the
    // declared reply (nothing is sent and the reply stays pending), with "reply_not_pending"
    // when there is nothing to answer, and with "connection_invalid" or "message_too_large"
    // when the answer cannot be delivered (the reply is then used up, and for a message that
    // is too large the caller is told that no answer will come).
    foundation::Result<void> send(Arguments arguments);

private:
    friend class Connection;
    friend class ConnectionMachine;
    Reply(std::weak_ptr<Connection> connection, std::uint64_t sequence, std::uint64_t generation,
          std::vector<ArgumentSpec> replyTypes);
    void dropIfPending();

    std::weak_ptr<Connection> m_connection;
    std::uint64_t m_sequence = 0;
    std::uint64_t m_generation = 0;
    std::vector<ArgumentSpec> m_replyTypes;
    bool m_isPending = false;
};

} // namespace quorvel::ipc
