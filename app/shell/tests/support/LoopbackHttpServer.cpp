/*
 * Accepts local connections, gathers each socket's bytes until the request headers are complete,
 * then looks the path up in the configured responses. The delivery mode decides whether send()
 * runs at once, waits in m_held for releaseHeld(), or doesn't run. Call setResponse() before the
 * request arrives, since the lookup happens then and a held answer keeps its own copy.
 */
#include "app/shell/tests/support/LoopbackHttpServer.h"

#include <QHostAddress>

namespace quorvel::app::shell::testing {

LoopbackHttpServer::LoopbackHttpServer()
{
    connect(&m_server, &QTcpServer::newConnection, this, &LoopbackHttpServer::acceptConnections);
    // Port 0 lets the system pick a free port, which base() reads back from the server.
    const bool listening = m_server.listen(QHostAddress::LocalHost, 0);
    Q_ASSERT(listening);
    Q_UNUSED(listening);
}

QString LoopbackHttpServer::base() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort());
}

void LoopbackHttpServer::setResponse(const QString& path, Response response)
{
    m_responses[path] = std::move(response);
}

void LoopbackHttpServer::releaseHeld()
{
    // Emptying m_held first means a second call can't send the same answer again.
    for (Pending& pending : std::exchange(m_held, {})) {
        // The QPointer is null if the socket was deleted after its client disconnected.
        if (pending.socket) {
            send(pending.socket, pending.response);
        }
    }
}

void LoopbackHttpServer::acceptConnections()
{
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readRequest(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // Buffers are keyed by address, which a later socket could reuse.
        connect(socket, &QObject::destroyed, this, [this, socket] { m_buffers.erase(socket); });
    }
}

void LoopbackHttpServer::readRequest(QTcpSocket* socket)
{
    QByteArray& buffer = m_buffers[socket];
    buffer.append(socket->readAll());
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    // Headers may arrive in pieces; the partial text stays buffered for the next readyRead.
    if (headerEnd < 0) {
        return;
    }
    // "GET /path HTTP/1.1"
    const QList<QByteArray> requestLine = buffer.left(buffer.indexOf("\r\n")).split(' ');
    buffer.clear();
    const QString path = requestLine.size() == 3 ? QString::fromLatin1(requestLine[1]) : QString();
    m_requestedPaths.append(path);
    Response response;
    // An unconfigured path gets an immediate 404 with an empty body.
    response.status = 404;
    if (const auto found = m_responses.find(path); found != m_responses.end()) {
        response = found->second;
    }
    switch (response.delivery) {
    case Response::Delivery::atOnce:
        send(socket, response);
        break;
    case Response::Delivery::held:
        m_held.push_back({socket, response});
        break;
    case Response::Delivery::never:
        break;
    }
}

void LoopbackHttpServer::send(QTcpSocket* socket, const Response& response)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + " Status\r\n";
    head += "Connection: close\r\n";
    head += "Content-Type: application/json\r\n";
    if (response.contentLength) {
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    }
    if (!response.location.isEmpty()) {
        head += "Location: " + response.location + "\r\n";
    }
    socket->write(head + "\r\n" + response.body);
    // Closes only after the pending bytes are written.
    socket->disconnectFromHost();
}

} // namespace quorvel::app::shell::testing
