#pragma once

// The object one side of a connection offers to the other: it receives every message the peer
// sends through its remote proxy, after the message has been checked against the exported
// interface.

#include <string_view>

#include "platform/ipc/Reply.h"
#include "platform/ipc/Value.h"

namespace quorvel::ipc {

class ExportedObject
{
public:
    virtual ~ExportedObject() = default;

    // Runs on the connection's strand of the handler pool: one message at a time, in the order
    // the peer sent them, never on an I/O thread. For a selector with a reply, `reply` is
    // pending and may be moved elsewhere and answered later from any thread; for a one-way
    // message it is empty.
    virtual void handleMessage(std::string_view selector, Arguments arguments, Reply reply) = 0;
};

} // namespace quorvel::ipc
