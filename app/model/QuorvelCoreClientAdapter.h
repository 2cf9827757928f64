#pragma once

// The real CoreClient: QuorvelCoreClient on a thread of its own, with every result and event
// brought to the Qt main thread. Results are decoded on the client's thread, so a large state
// snapshot never blocks the window.
//
// Threads: create, use and destroy on the main thread. The adapter owns one I/O thread for the
// client; the transport's own threads may complete calls too. Destroying the adapter closes the
// client and joins its thread; results that arrive afterwards are dropped, and tasks still
// waiting for them are never resumed (the adapter lives as long as the app).

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <QObject>

#include "app/model/CoreClient.h"
#include "core_client/CoreTransport.h"

namespace quorvel::app {

class QuorvelCoreClientAdapter final : public QObject, public CoreClient
{
    Q_OBJECT

public:
    struct Options
    {
        // The connection to the broker; the app passes an XPCBrokerTransport.
        std::shared_ptr<core_client::CoreTransport> transport;
        // The data home named in the handshake; none lets the broker choose its default.
        std::optional<std::string> dataHome;
        std::optional<std::string> clientVersion;
    };

    explicit QuorvelCoreClientAdapter(Options options, QObject* parent = nullptr);
    ~QuorvelCoreClientAdapter() override;

    void setEventHandler(EventHandler handler) override;
    QCoro::Task<core_client::CoreResult<void>> start() override;

protected:
    QCoro::Task<void> send(std::shared_ptr<CoreCall> call) override;

private:
    class Mailbox;
    class Delivery;

    void deliverEvent(core_client::CoreEvent event);

    std::shared_ptr<Mailbox> m_mailbox;
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::shared_ptr<core_client::QuorvelCoreClient> m_client;
    std::thread m_thread;
    EventHandler m_eventHandler;
};

} // namespace quorvel::app
