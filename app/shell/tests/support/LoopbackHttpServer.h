#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for tests: one request per connection, answered from a
// table of paths and closed. An answer may be held back until the test releases it, or never be
// sent at all.
//
// Threads: main thread only; it serves from the event loop.

#include <map>
#include <vector>

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

namespace quorvel::app::shell::testing {

class LoopbackHttpServer final : public QObject
{
public:
    struct Response
    {
        int status = 200;
        QByteArray body;
        // Sent as the Location header when not empty.
        QByteArray location;
        // Without a Content-Length the body ends when the connection closes.
        bool contentLength = true;
        enum class Delivery
        {
            atOnce,
            held,
            never,
        } delivery = Delivery::atOnce;
    };

    LoopbackHttpServer();

    // "http://127.0.0.1:<port>"
    QString base() const;
    void setResponse(const QString& path, Response response);
    // Sends every held answer.
    void releaseHeld();
    // The paths asked for, in order.
    const QStringList& requestedPaths() const { return m_requestedPaths; }

private:
    struct Pending
    {
        QPointer<QTcpSocket> socket;
        Response response;
    };

    void acceptConnections();
    void readRequest(QTcpSocket* socket);
    static void send(QTcpSocket* socket, const Response& response);

    QTcpServer m_server;
    std::map<QString, Response> m_responses;
    std::map<QTcpSocket*, QByteArray> m_buffers;
    std::vector<Pending> m_held;
    QStringList m_requestedPaths;
};

} // namespace quorvel::app::shell::testing
