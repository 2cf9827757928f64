#pragma once

// An HTTPS/1.1 server on 127.0.0.1 for the feedback client's tests: each connection carries one
// request, answered by the test's responder in one of a few ways (at once, headers only, a byte
// at a time, or cut off in the body). It records every request and every connection.
//
// Threads: main thread only; it serves from the event loop.

#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslServer>
#include <QString>

class QSslSocket;
class QTimer;

namespace quorvel::feedback::testing {

struct TestCertificates;

class LoopbackHttpsServer final : public QObject
{
public:
    struct Request
    {
        QByteArray method;
        QByteArray path;
        // In the order received, names as sent.
        QList<std::pair<QByteArray, QByteArray>> headers = {};
        QByteArray body;

        // Every header's name, lower-cased.
        QList<QByteArray> headerNames() const;
        // The value of the first header of that name, compared without regard to case.
        QByteArray header(const QByteArray& name) const;
    };

    struct Response
    {
        enum class Delivery
        {
            atOnce,
            // The headers, then silence with the connection open.
            headersOnly,
            // The headers, then one byte of the body per trickle interval.
            trickle,
            // The headers and the first half of the body, then the connection is closed.
            dropInBody,
        };

        int status = 200;
        QList<std::pair<QByteArray, QByteArray>> headers = {};
        QByteArray body;
        Delivery delivery = Delivery::atOnce;
        // Sent as Content-Length when set; the body's size otherwise.
        std::optional<qsizetype> contentLength = {};
    };

    using Responder = std::function<Response(const Request&)>;

    explicit LoopbackHttpsServer(const TestCertificates& certificates);
    ~LoopbackHttpsServer() override;

    // "https://127.0.0.1:<port>"
    QString base() const;
    void setResponder(Responder responder) { m_responder = std::move(responder); }
    void setTrickleInterval(std::chrono::milliseconds interval) { m_trickleInterval = interval; }

    const std::vector<Request>& requests() const { return m_requests; }
    // Connections that reached the TLS handshake.
    int connectionCount() const { return m_connections; }

private:
    void acceptConnections();
    void readRequest(QSslSocket* socket);
    void answer(QSslSocket* socket, const Response& response);

    QSslServer m_server;
    Responder m_responder;
    std::chrono::milliseconds m_trickleInterval{10};
    std::vector<Request> m_requests;
    int m_connections = 0;
};

} // namespace quorvel::feedback::testing
