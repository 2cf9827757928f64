/*
 * Runs a small HTTPS server on the loopback address that records the first complete request on
 * each connection and answers it as the responder decides. acceptConnections takes over the
 * sockets, readRequest collects bytes until head and body are both in, and answer writes the
 * reply, whole or deliberately cut short or slowed. Progress is kept as properties on each socket,
 * so connections do not mix.
 */
#include "app/feedback/tests/support/LoopbackHttpsServer.h"

#include "app/feedback/tests/support/TestCertificates.h"

#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTimer>

#include <memory>

namespace quorvel::feedback::testing {

namespace {

const char* reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 302:
        return "Found";
    case 429:
        return "Too Many Requests";
    default:
        return "Status";
    }
}

} // namespace

QList<QByteArray> LoopbackHttpsServer::Request::headerNames() const
{
    QList<QByteArray> names;
    for (const auto& [name, value] : headers) {
        names.append(name.toLower());
    }
    return names;
}

// Returns the first match, whatever its case. A missing header and one with an empty value look
// the same.
QByteArray LoopbackHttpsServer::Request::header(const QByteArray& name) const
{
    for (const auto& [headerName, value] : headers) {
        if (headerName.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

LoopbackHttpsServer::LoopbackHttpsServer(const TestCertificates& certificates)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(QSslCertificate(certificates.leaf, QSsl::Pem));
    tls.setPrivateKey(QSslKey(certificates.leafKey, QSsl::Ec, QSsl::Pem));
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    m_server.setSslConfiguration(tls);
    // Counts handshakes as they start, so a connection whose client then refuses the certificate
    // is counted too.
    connect(&m_server, &QSslServer::startedEncryptionHandshake, this, [this] { ++m_connections; });
    connect(&m_server, &QTcpServer::pendingConnectionAvailable, this,
            &LoopbackHttpsServer::acceptConnections);
    // Port 0 lets the system pick a free port, which base() reads back; the signals are connected
    // before listening starts.
    m_server.listen(QHostAddress::LocalHost, 0);
}

LoopbackHttpsServer::~LoopbackHttpsServer() = default;

QString LoopbackHttpsServer::base() const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(m_server.serverPort());
}

void LoopbackHttpsServer::acceptConnections()
{
    while (m_server.hasPendingConnections()) {
        auto* socket = qobject_cast<QSslSocket*>(m_server.nextPendingConnection());
        if (!socket) {
            continue;
        }
        socket->setParent(this);
        connect(socket, &QSslSocket::readyRead, this, [this, socket] { readRequest(socket); });
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        // Bytes may have arrived before readyRead was connected, and no further signal would
        // announce them, so the socket is read once by hand.
        readRequest(socket);
    }
}

void LoopbackHttpsServer::readRequest(QSslSocket* socket)
{
    // The bytes read so far ride on the socket until the request is complete.
    QByteArray buffer = socket->property("quorvelRequest").toByteArray() + socket->readAll();
    socket->setProperty("quorvelRequest", buffer);
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0 || socket->property("quorvelAnswered").toBool()) {
        return;
    }
    Request request;
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.path = requestLine.value(1);
    qsizetype length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) {
            continue;
        }
        request.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    // A missing header converts to 0, so such a request is complete when its head is. With the
    // head ending at 100 and a length of 20, the body starts at 104 and 124 bytes are needed;
    // until then the method returns and waits for the next readyRead.
    length = request.header("Content-Length").toLongLong();
    if (buffer.size() < headEnd + 4 + length) {
        return;
    }
    request.body = buffer.mid(headEnd + 4, length);
    socket->setProperty("quorvelAnswered", true);
    m_requests.push_back(request);
    // Without a responder, a default Response is sent.
    answer(socket, m_responder ? m_responder(request) : Response{});
}

void LoopbackHttpsServer::answer(QSslSocket* socket, const Response& response)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' +
                      reasonPhrase(response.status) + "\r\n";
    // A response may announce a length other than that of its body.
    head += "Content-Length: " +
            QByteArray::number(response.contentLength.value_or(response.body.size())) + "\r\n";
    for (const auto& [name, value] : response.headers) {
        head += name + ": " + value + "\r\n";
    }
    head += "Connection: close\r\n\r\n";

    switch (response.delivery) {
    case Response::Delivery::atOnce:
        socket->write(head + response.body);
        socket->disconnectFromHost();
        break;
    // The connection stays open and the announced body is not sent, which leaves the client
    // waiting.
    case Response::Delivery::headersOnly:
        socket->write(head);
        break;
    // Sends half the body, rounded down, then closes: of 9 bytes 4 go out, though the head
    // announced 9 unless contentLength says otherwise.
    case Response::Delivery::dropInBody:
        socket->write(head + response.body.left(response.body.size() / 2));
        socket->disconnectFromHost();
        break;
    case Response::Delivery::trickle: {
        socket->write(head);
        // A child of the socket, so the ticks end when the socket is deleted. One byte goes out
        // per tick, and the tick after the last byte closes: a body of 3 bytes takes four ticks,
        // an empty one closes on the first.
        auto* timer = new QTimer(socket);
        auto sent = std::make_shared<qsizetype>(0);
        connect(timer, &QTimer::timeout, socket, [socket, timer, sent, body = response.body] {
            if (*sent >= body.size()) {
                timer->stop();
                socket->disconnectFromHost();
                return;
            }
            socket->write(body.mid((*sent)++, 1));
        });
        timer->start(m_trickleInterval);
        break;
    }
    }
}

} // namespace quorvel::feedback::testing
