/*
 * Hands each operation to the shared connection, which does the work; call() and send() differ in
 * the reply handler and the flag they pass to submit().
 */
#include "platform/ipc/RemoteProxy.h"

#include "platform/ipc/Connection.h"

namespace quorvel::ipc {

// The error handler is wrapped once, so copying a proxy copies a pointer and not the function.
RemoteProxy::RemoteProxy(std::shared_ptr<Connection> connection, ErrorHandler errorHandler)
    : m_connection(std::move(connection)),
      m_errorHandler(std::make_shared<const ErrorHandler>(std::move(errorHandler)))
{}

bool RemoteProxy::conformsTo(const Interface& interface) const
{
    return m_connection->remoteConformsTo(interface);
}

void RemoteProxy::call(std::string_view selector, Arguments arguments, ReplyHandler onReply) const
{
    m_connection->submit(selector, std::move(arguments), std::move(onReply), true, m_errorHandler);
}

void RemoteProxy::send(std::string_view selector, Arguments arguments) const
{
    m_connection->submit(selector, std::move(arguments), nullptr, false, m_errorHandler);
}

} // namespace quorvel::ipc
