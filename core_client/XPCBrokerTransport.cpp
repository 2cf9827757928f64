/*
 * Carries a handshake or a request to the broker as bytes and hands its answer to a completion. An
 * operation gets a key, an entry in the table of failures and a timer, then goes out through a
 * proxy of the current connection. The reply, the proxy's error handler and the table entry share
 * one PendingReply, so whichever comes first decides the result, and finishing takes the entry out
 * again. Pushed events arrive apart from this, through the exported receiver. connect() has to
 * come first: without a connection an operation ends at once with an error.
 */
#include "core_client/XPCBrokerTransport.h"

#include "broker_protocol/BrokerProtocol.h"
#include "platform/ipc/ExportedObject.h"
#include "platform/ipc/Runtime.h"

#include <boost/asio/steady_timer.hpp>

namespace quorvel::core_client {
namespace {

namespace bp = quorvel::broker_protocol;

// One waiting operation: ends once, whichever of reply, error, time-out or loss comes first.
template <typename T> class PendingReply final
{
public:
    using Completion = std::function<void(CoreResult<T>)>;

    explicit PendingReply(Completion completion) : m_completion(std::move(completion)) {}

    // Call it before the object is shared with other threads: finish() reads m_onFinish without
    // the mutex.
    void setOnFinish(std::function<void()> onFinish) { m_onFinish = std::move(onFinish); }

    void finish(CoreResult<T> result)
    {
        // Taking the completion out under the mutex picks the winner: a later or concurrent
        // finish() finds none and returns. It is called after the lock is released, so it may
        // start another operation without a deadlock.
        Completion completion;
        {
            std::lock_guard lock(m_mutex);
            if (!m_completion) {
                return;
            }
            completion = std::move(m_completion);
            // A moved-from std::function may still hold a target, so the empty state tested above
            // has to be set explicitly.
            m_completion = nullptr;
        }
        // The table entry goes before the completion runs. When the finish came from failPending()
        // or failAllPending(), the entry is out already and the removal does nothing.
        if (m_onFinish) {
            m_onFinish();
        }
        completion(std::move(result));
    }

private:
    std::mutex m_mutex;
    Completion m_completion;
    std::function<void()> m_onFinish;
};

} // namespace

// The transport owns the receiver, so the receiver refers back weakly; a shared pointer here would
// keep both alive for good.
class XPCBrokerTransport::EventReceiver final : public ipc::ExportedObject
{
public:
    explicit EventReceiver(std::weak_ptr<XPCBrokerTransport> transport)
        : m_transport(std::move(transport))
    {}

    void handleMessage(std::string_view selector, ipc::Arguments arguments, ipc::Reply) override
    {
        if (selector != bp::receiveEventSelector || arguments.empty()) {
            return;
        }
        const auto* data = std::get_if<ipc::Data>(&arguments[0]);
        auto transport = m_transport.lock();
        if (!data || !transport) {
            return;
        }
        // Copied so that the handler runs without m_lock and may itself call members of the
        // transport that take it.
        EventHandler handler;
        {
            std::lock_guard lock(transport->m_lock);
            handler = transport->m_onEvent;
        }
        if (handler) {
            handler(data->bytes);
        }
    }

private:
    std::weak_ptr<XPCBrokerTransport> m_transport;
};

// m_timerExecutor is chosen from m_options, which is declared before it and so is already filled.
// An explicit timer executor wins, then the runtime given for the connection, then the shared
// runtime.
XPCBrokerTransport::XPCBrokerTransport(Options options)
    : m_options(std::move(options)),
      m_timerExecutor(m_options.timerExecutor
                          ? *m_options.timerExecutor
                          : boost::asio::any_io_executor((m_options.connection.runtime
                                                              ? *m_options.connection.runtime
                                                              : ipc::Runtime::shared())
                                                             .ioContext()
                                                             .get_executor()))
{}

std::shared_ptr<XPCBrokerTransport> XPCBrokerTransport::create()
{
    return create(Options{});
}

std::shared_ptr<XPCBrokerTransport> XPCBrokerTransport::create(Options options)
{
    // std::make_shared cannot reach the private constructor. The receiver follows as a second step
    // because it needs a weak pointer to the transport, which exists only once a shared_ptr owns
    // it.
    std::shared_ptr<XPCBrokerTransport> transport(new XPCBrokerTransport(std::move(options)));
    transport->m_receiver = std::make_shared<EventReceiver>(transport);
    return transport;
}

void XPCBrokerTransport::setOnEvent(EventHandler handler)
{
    std::lock_guard lock(m_lock);
    m_onEvent = std::move(handler);
}

void XPCBrokerTransport::setOnInvalidation(InvalidationHandler handler)
{
    std::lock_guard lock(m_lock);
    m_onInvalidation = std::move(handler);
}

pid_t XPCBrokerTransport::brokerProcessIdentifier() const
{
    std::lock_guard lock(m_lock);
    return m_connection ? m_connection->processIdentifier() : 0;
}

void XPCBrokerTransport::connect()
{
    // Ends what still waits on the previous connection and silences that connection's handlers
    // before a new one takes its place.
    invalidate();
    auto connection =
        ipc::Connection::toService(bp::quorvelCoreBrokerServiceName, m_options.connection);
    connection->setRemoteInterface(bp::quorvelCoreBrokerXpcProtocol());
    connection->setExportedInterface(bp::quorvelCoreBrokerClientProtocol());
    connection->setExportedObject(m_receiver);
    std::weak_ptr<XPCBrokerTransport> weak = weak_from_this();
    connection->setInterruptionHandler([weak] {
        if (auto self = weak.lock()) {
            self->connectionLost(CoreError::brokerInterrupted());
        }
    });
    // Weak, because the connection stores this handler: a shared pointer in it would make the
    // connection own itself.
    std::weak_ptr<ipc::Connection> weakConnection = connection;
    connection->setInvalidationHandler([weak, weakConnection] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        if (auto ended = weakConnection.lock(); ended && !ended->hasConnected()) {
            // It never reached the broker (the broker could not be launched, its socket folder
            // is not safe, it failed its requirement …): nothing was lost, and the calls that
            // asked for it end right after this, each with that reason through its own error
            // handler. Failing them here would put the bare notice of an invalidation in place
            // of the reason, and a start-up then fails with it instead.
            return;
        }
        self->connectionLost(CoreError::brokerInvalidated());
    });
    {
        std::lock_guard lock(m_lock);
        m_connection = connection;
    }
    // Comes last, when the handlers are set and m_connection is visible to brokerProxy().
    connection->resume();
}

void XPCBrokerTransport::connectionLost(const CoreError& error)
{
    // Waiting operations end first, with the reason of the loss. If the handler ran before this
    // and connected again, the invalidate() in connect() would end them as closed instead.
    failAllPending(error);
    InvalidationHandler handler;
    {
        std::lock_guard lock(m_lock);
        handler = m_onInvalidation;
    }
    if (handler) {
        handler(error);
    }
}

void XPCBrokerTransport::invalidate()
{
    std::shared_ptr<ipc::Connection> connection;
    {
        // Whoever moves the pointer out under the lock closes the connection; a second caller at
        // the same time finds none and goes straight on to the waiting operations.
        std::lock_guard lock(m_lock);
        connection = std::move(m_connection);
        m_connection.reset();
    }
    if (connection) {
        // Closing it ourselves must not report a loss to the client.
        connection->setInterruptionHandler({});
        connection->setInvalidationHandler({});
        connection->invalidate();
    }
    // With the handlers cleared above, connectionLost() will not end the waiting operations, so it
    // has to happen here.
    failAllPending(CoreError::brokerClosed());
}

std::uint64_t XPCBrokerTransport::nextPendingKey()
{
    std::lock_guard lock(m_lock);
    // Counts up from 1 and is not reset by a reconnect, so the timer of an ended operation cannot
    // hit a later one.
    return ++m_lastKey;
}

void XPCBrokerTransport::addPending(std::uint64_t key, Failure fail,
                                    std::chrono::duration<double> limit)
{
    {
        // The entry goes in before the timer is armed; with a very short limit the time-out could
        // otherwise find nothing to fail.
        std::lock_guard lock(m_lock);
        m_pendingFailures.emplace(key, std::move(fail));
    }
    // Whole seconds for the error only: a limit of 2.5 s is reported as 2, while the timer runs
    // the full 2.5 s.
    const auto seconds = std::chrono::seconds(static_cast<std::int64_t>(limit.count()));
    // The wait handler holds the timer until it fires. Destroying the timer earlier would cancel
    // the wait, and since the handler ignores the error code, the operation would be failed as
    // timed out too soon.
    auto timer = std::make_shared<boost::asio::steady_timer>(
        m_timerExecutor, std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
    std::weak_ptr<XPCBrokerTransport> weak = weak_from_this();
    // Nothing cancels the timer: an operation that ended meanwhile has no entry left.
    timer->async_wait([weak, key, seconds, timer](boost::system::error_code) {
        if (auto self = weak.lock()) {
            self->failPending(key, CoreError::brokerTimeout(seconds));
        }
    });
}

void XPCBrokerTransport::removePending(std::uint64_t key)
{
    std::lock_guard lock(m_lock);
    m_pendingFailures.erase(key);
}

void XPCBrokerTransport::failPending(std::uint64_t key, const CoreError& error)
{
    Failure fail;
    {
        std::lock_guard lock(m_lock);
        auto found = m_pendingFailures.find(key);
        if (found == m_pendingFailures.end()) {
            return;
        }
        // Taken out under the lock but called after it: fail() leads through finish() to
        // removePending(), which locks m_lock again, and a std::mutex must not be locked twice by
        // one thread.
        fail = std::move(found->second);
        m_pendingFailures.erase(found);
    }
    fail(error);
}

void XPCBrokerTransport::failAllPending(const CoreError& error)
{
    std::map<std::uint64_t, Failure> failures;
    {
        std::lock_guard lock(m_lock);
        // The swap empties the table in one step, so operations that a completion starts during
        // the loop are not failed with this error. The map is sorted by key, so the lowest key
        // ends first.
        failures.swap(m_pendingFailures);
    }
    for (auto& [key, fail] : failures) {
        fail(error);
    }
}

// Without a connection the error handler is dropped uncalled, which is why the callers finish the
// operation with the returned error themselves.
CoreResult<ipc::RemoteProxy> XPCBrokerTransport::brokerProxy(ipc::ErrorHandler errorHandler)
{
    std::shared_ptr<ipc::Connection> connection;
    {
        std::lock_guard lock(m_lock);
        connection = m_connection;
    }
    if (!connection) {
        return CoreError::brokerUnavailable();
    }
    auto proxy = connection->remoteProxy(std::move(errorHandler));
    if (!proxy.conformsTo(bp::quorvelCoreBrokerXpcProtocol())) {
        return CoreError::brokerInvalid();
    }
    return proxy;
}

void XPCBrokerTransport::authenticate(std::string handshake, AuthenticateCompletion completion)
{
    auto pending = std::make_shared<PendingReply<void>>(std::move(completion));
    // The finish handler first: once added, the time-out or a lost connection may finish it on
    // another thread at once.
    const auto key = nextPendingKey();
    std::weak_ptr<XPCBrokerTransport> weak = weak_from_this();
    pending->setOnFinish([weak, key] {
        if (auto self = weak.lock()) {
            self->removePending(key);
        }
    });
    // Registered before the proxy is asked for, so the time-out and a loss of the connection cover
    // the operation from its start.
    addPending(
        key, [pending](CoreError error) { pending->finish(std::move(error)); },
        m_options.handshakeLimit);
    auto proxy = brokerProxy([pending](const foundation::Error& error) {
        pending->finish(CoreError{"core_broker_authentication_failed", error.message, {}});
    });
    if (!proxy) {
        // Also removes the entry just added; its timer runs on and finds nothing.
        pending->finish(proxy.error());
        return;
    }
    proxy->call(bp::authenticateSelector, {ipc::Value(ipc::Data{std::move(handshake)})},
                [pending](ipc::Arguments reply) {
                    const bool accepted = std::get<bool>(reply.at(0));
                    if (accepted) {
                        pending->finish(CoreResult<void>());
                        return;
                    }
                    // A refusal may carry a text: (false, "expired") passes "expired" on, while a
                    // second value of another type gives an error made without a message.
                    const auto* message = std::get_if<std::string>(&reply.at(1));
                    pending->finish(CoreError::brokerAuthenticationFailed(
                        message ? std::optional<std::string>(*message) : std::nullopt));
                });
}

// Takes the same path as authenticate(), but with the caller's limit. The reply's bytes are handed
// on unparsed, so success here means only that the broker answered; what the response says is for
// the caller to check.
void XPCBrokerTransport::send(std::string request, std::chrono::duration<double> timeLimit,
                              SendCompletion completion)
{
    auto pending = std::make_shared<PendingReply<std::string>>(std::move(completion));
    const auto key = nextPendingKey();
    std::weak_ptr<XPCBrokerTransport> weak = weak_from_this();
    pending->setOnFinish([weak, key] {
        if (auto self = weak.lock()) {
            self->removePending(key);
        }
    });
    addPending(
        key, [pending](CoreError error) { pending->finish(std::move(error)); }, timeLimit);
    auto proxy = brokerProxy([pending](const foundation::Error& error) {
        pending->finish(CoreError{"core_broker_request_failed", error.message, {}});
    });
    if (!proxy) {
        pending->finish(proxy.error());
        return;
    }
    proxy->call(bp::sendRequestSelector, {ipc::Value(ipc::Data{std::move(request)})},
                [pending](ipc::Arguments reply) {
                    pending->finish(std::move(std::get<ipc::Data>(reply.at(0)).bytes));
                });
}

} // namespace quorvel::core_client
