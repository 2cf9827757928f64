#include "app/model/QuorvelCoreClientAdapter.h"

#include "core_client/QuorvelCoreClient.h"

#include <coroutine>
#include <mutex>

namespace quorvel::app {

using core_client::CoreError;
using core_client::CoreEvent;
using core_client::CoreResult;

// Posts functions to the adapter on the main thread, from any thread, until the adapter closes
// it. The lock keeps a post from racing with the adapter's destruction.
class QuorvelCoreClientAdapter::Mailbox final
{
public:
    explicit Mailbox(QObject* target) : m_target(target) {}

    void post(std::function<void()> function)
    {
        std::lock_guard lock(m_mutex);
        if (m_target) {
            QMetaObject::invokeMethod(m_target, std::move(function), Qt::QueuedConnection);
        }
    }

    void close()
    {
        std::lock_guard lock(m_mutex);
        m_target = nullptr;
    }

private:
    std::mutex m_mutex;
    QObject* m_target;
};

// Suspends a main-thread coroutine until a completion, run on any thread, posts its resumption
// through the mailbox. The resumption always comes from the event loop, after await_suspend has
// returned, so there is no race with the suspension itself.
//
// The client is held only weakly: a coroutine that the adapter's end leaves suspended stays for
// good, and GCC 12 keeps in it the closures it was made from. Without the client the coroutine
// resumes at once, with nothing delivered.
class QuorvelCoreClientAdapter::Delivery final
{
public:
    using Initiate =
        std::function<void(core_client::QuorvelCoreClient& client, std::function<void()> resume)>;

    Delivery(std::shared_ptr<Mailbox> mailbox, std::weak_ptr<core_client::QuorvelCoreClient> client,
             Initiate initiate)
        : m_mailbox(std::move(mailbox)), m_client(std::move(client)),
          m_initiate(std::move(initiate))
    {}

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> handle)
    {
        std::function<void()> resume = [mailbox = m_mailbox, handle] {
            mailbox->post([handle] { handle.resume(); });
        };
        if (auto client = m_client.lock()) {
            m_initiate(*client, std::move(resume));
        } else {
            resume();
        }
    }

    void await_resume() const noexcept {}

private:
    std::shared_ptr<Mailbox> m_mailbox;
    std::weak_ptr<core_client::QuorvelCoreClient> m_client;
    Initiate m_initiate;
};

QuorvelCoreClientAdapter::QuorvelCoreClientAdapter(Options options, QObject* parent)
    : QObject(parent), m_mailbox(std::make_shared<Mailbox>(this)),
      m_work(boost::asio::make_work_guard(m_io)),
      m_client(core_client::QuorvelCoreClient::create(
          m_io.get_executor(), std::move(options.transport), std::move(options.dataHome),
          std::move(options.clientVersion)))
{
    // Installed before anything can start the client, so that no event is missed.
    m_client->setEventHandler([mailbox = m_mailbox, this](CoreEvent event) {
        mailbox->post(
            [this, event = std::move(event)]() mutable { deliverEvent(std::move(event)); });
    });
    m_thread = std::thread([this] { m_io.run(); });
}

QuorvelCoreClientAdapter::~QuorvelCoreClientAdapter()
{
    m_mailbox->close();
    // The broker connection's threads may still hold the client, or be about to hand it
    // something, when m_io is gone. Closed on m_io's thread, the client lets go of its strand
    // and of what waits there, and drops whatever comes later; the thread then runs out of work,
    // having run everything queued before the close.
    m_client->close();
    m_work.reset();
    m_thread.join();
}

void QuorvelCoreClientAdapter::setEventHandler(EventHandler handler)
{
    m_eventHandler = std::move(handler);
}

void QuorvelCoreClientAdapter::deliverEvent(CoreEvent event)
{
    if (m_eventHandler) {
        m_eventHandler(std::move(event));
    }
}

QCoro::Task<CoreResult<void>> QuorvelCoreClientAdapter::start()
{
    auto outcome = std::make_shared<std::optional<CoreResult<void>>>();
    // Named rather than temporary: GCC 12 destroys closures and aggregates made inside a
    // co_await expression twice.
    Delivery::Initiate initiate = [outcome](core_client::QuorvelCoreClient& client,
                                            std::function<void()> resume) {
        client.start([outcome, resume = std::move(resume)](CoreResult<void> result) {
            outcome->emplace(std::move(result));
            resume();
        });
    };
    Delivery delivery(m_mailbox, m_client, std::move(initiate));
    co_await delivery;
    if (!*outcome) {
        co_return CoreError::brokerClosed();
    }
    co_return std::move(**outcome);
}

QCoro::Task<void> QuorvelCoreClientAdapter::send(std::shared_ptr<CoreCall> call)
{
    Delivery::Initiate initiate = [call](core_client::QuorvelCoreClient& client,
                                         std::function<void()> resume) {
        // The completion keeps the call alive until its result is stored.
        call->sendThrough(client, [call, resume = std::move(resume)] { resume(); });
    };
    Delivery delivery(m_mailbox, m_client, std::move(initiate));
    co_await delivery;
}

} // namespace quorvel::app

#include "moc_QuorvelCoreClientAdapter.cpp"
