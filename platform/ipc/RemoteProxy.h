#pragma once

// Sends messages to the object the peer exports. Every message is checked against the
// connection's remote interface before it is sent. A call ends exactly once: its reply handler
// runs with the reply, or the proxy's error handler runs with the reason there will be none.
// The error handler also runs for a one-way message that cannot be sent.
//
// Threads: a proxy is a cheap copyable value; it may be used from any thread. Reply and error
// handlers run on the connection's strand of the handler pool, never inside call() or send().
// It keeps its connection alive.

#include <functional>
#include <memory>
#include <string_view>

#include "foundation/Result.h"
#include "platform/ipc/Interface.h"
#include "platform/ipc/Value.h"

namespace quorvel::ipc {

class Connection;

using ErrorHandler = std::function<void(const foundation::Error& error)>;
using ReplyHandler = std::function<void(Arguments arguments)>;

class RemoteProxy final
{
public:
    // True when the connection's remote interface is this interface.
    bool conformsTo(const Interface& interface) const;

    // A selector with a declared reply.
    void call(std::string_view selector, Arguments arguments, ReplyHandler onReply) const;
    // A one-way selector.
    void send(std::string_view selector, Arguments arguments) const;

private:
    friend class Connection;
    RemoteProxy(std::shared_ptr<Connection> connection, ErrorHandler errorHandler);

    std::shared_ptr<Connection> m_connection;
    std::shared_ptr<const ErrorHandler> m_errorHandler;
};

} // namespace quorvel::ipc
