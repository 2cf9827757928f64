/*
 * Runs one agent operation from connecting to the final text. start() sets up the connection, its
 * handlers and the timer, then sends the handshake; only a matching handshake reply lets
 * handleHandshakeReply send the operation. Reply, time-out, connection loss and cancellation can
 * race on different threads, so each ends in finish() or cancel(), where m_finished under the
 * mutex lets only the first one act. That winner releases the callback, stops the timer and takes
 * the connection out, and close() then shuts it down without the lock and leaves the registry.
 */
#include "addon/RemindersAgentRequest.h"

#include "addon/NodeApiSupport.h"
#include "addon/RemindersAgentRequestRegistry.h"
#include "platform/ipc/Runtime.h"

#include <utility>

namespace quorvel::addon {
namespace {

constexpr std::string_view busyCode = "reminders_agent_busy";
constexpr std::string_view busyText =
    "The Apple EventKit background service has too many active requests.";
constexpr std::string_view interruptedCode = "reminders_attribution_interrupted";
constexpr std::string_view interruptedText =
    "The Reminders attribution agent connection was interrupted.";
constexpr std::string_view invalidatedCode = "reminders_attribution_unavailable";
constexpr std::string_view invalidatedText =
    "The Reminders attribution agent connection was invalidated.";
constexpr std::string_view unavailableCode = "reminders_agent_unavailable";
constexpr std::string_view timeoutCode = "reminders_agent_timeout";
constexpr std::string_view timeoutText =
    "The Apple EventKit background service did not reply in time.";
constexpr std::string_view mismatchCode = "reminders_agent_version_mismatch";
constexpr std::string_view mismatchText =
    "The Quorvel core and Apple Reminders background service are from different builds. "
    "Reinstall or relaunch Quorvel.";
// Same code and sentence as in RemindersAgentInterface.cpp, so a requirement the connection
// rejects reads like one that does not compile.
constexpr std::string_view trustInvalidCode = "reminders_attribution_trust_invalid";
constexpr std::string_view requirementInvalidText =
    "The Reminders attribution agent requirement is invalid.";

std::optional<std::string> dataArgument(ipc::Arguments& arguments)
{
    // Nothing is returned when there is no first argument or it is not data. Empty data gives an
    // empty string instead; agentReplyText turns both into a failure reply.
    auto* data = arguments.empty() ? nullptr : std::get_if<ipc::Data>(&arguments[0]);
    if (!data) {
        return std::nullopt;
    }
    return std::move(data->bytes);
}

} // namespace

// Only stores its inputs: shared_from_this() does not work inside a constructor, so all work that
// needs it waits for start().
RemindersAgentRequest::RemindersAgentRequest(napi_threadsafe_function callback,
                                             RemindersAgentOperation operation,
                                             std::optional<std::string> payload,
                                             std::string requestIdentifier, const void* owner,
                                             RemindersAgentRequestRegistry& registry)
    : m_operation(operation), m_payload(std::move(payload)),
      m_requestIdentifier(std::move(requestIdentifier)), m_owner(owner), m_registry(registry),
      m_callback(callback)
{}

RemindersAgentRequest::~RemindersAgentRequest() = default;

void RemindersAgentRequest::start(const RemindersAgentRequestSettings& settings)
{
    auto requirement =
        remindersAttributionAgentRequirement(settings.trustMode, settings.teamIdentifier);
    // Checked before the registry, so an invalid profile takes none of the places for requests in
    // flight.
    if (!requirement) {
        finishWithFailure(requirement.error().code, requirement.error().message);
        return;
    }
    if (!m_registry.add(shared_from_this())) {
        finishWithFailure(busyCode, busyText);
        return;
    }

    const std::string_view serviceName = remindersAttributionServiceName(settings.trustMode);
    auto connection = ipc::Connection::toMachService(serviceName, settings.connection);
    connection->setRemoteInterface(quorvelRemindersAgentXpcProtocol());
    if (!connection->setCodeSigningRequirement(*requirement)) {
        // m_connection is not set yet, so finish() would find no connection to close; it is closed
        // here instead.
        connection->invalidate(); // never resumed: it has reached nobody
        finishWithFailure(trustInvalidCode, requirementInvalidText);
        return;
    }
    // The request holds the connection and the connection holds these handlers; strong references
    // would form a cycle that keeps both alive.
    const std::weak_ptr<RemindersAgentRequest> weak = weak_from_this();
    connection->setInterruptionHandler([weak] {
        if (auto self = weak.lock()) {
            {
                // Set before finishing, because finish() passes the flag to close(), which then
                // sends no cancellation. The inner scope gives up the mutex first, since finish()
                // locks it again.
                std::lock_guard lock(self->m_mutex);
                self->m_connectionLost = true;
            }
            self->finishWithTransportError(interruptedCode, interruptedText);
        }
    });
    connection->setInvalidationHandler([weak] {
        if (auto self = weak.lock()) {
            {
                std::lock_guard lock(self->m_mutex);
                self->m_connectionLost = true;
            }
            self->finishWithTransportError(invalidatedCode, invalidatedText);
        }
    });

    // Armed before the connection can report anything, so that the timer is only ever touched
    // under the mutex by one thread at a time.
    auto* runtime =
        settings.connection.runtime ? settings.connection.runtime : &ipc::Runtime::shared();
    {
        std::lock_guard lock(m_mutex);
        m_connection = connection;
        m_timer.emplace(runtime->ioContext().get_executor(), settings.timeout);
        m_timer->async_wait([weak](const boost::system::error_code& error) {
            // Set when finish() or cancel() has stopped the timer; the request has then already
            // ended.
            if (error) {
                return;
            }
            if (auto self = weak.lock()) {
                self->finishWithTransportError(timeoutCode, timeoutText);
            }
        });
    }
    // Comes after the requirement, handlers and timer are in place, so no message leaves before
    // they apply.
    connection->resume();

    auto proxy = connection->remoteProxy([weak](const foundation::Error& error) {
        if (auto self = weak.lock()) {
            self->finishWithTransportError(unavailableCode,
                                           error.message.empty() ? error.code : error.message);
        }
    });
    // The proxy is captured so that the operation goes out through the same one, and its failures
    // reach the same error handler.
    proxy.call(remindersAgentHandshakeSelector,
               {ipc::Value(remindersAgentProtocolVersion),
                ipc::Value(std::string(remindersAgentBuildEpoch()))},
               [weak, proxy](ipc::Arguments reply) {
                   if (auto self = weak.lock()) {
                       self->handleHandshakeReply(std::move(reply), proxy);
                   }
               });
}

void RemindersAgentRequest::handleHandshakeReply(ipc::Arguments reply,
                                                 const ipc::RemoteProxy& proxy)
{
    std::string serviceName;
    {
        std::lock_guard lock(m_mutex);
        // A time-out or a cancellation may have ended the request while the reply was on its way.
        // The service name is copied under the lock because finish() takes m_connection away.
        if (m_finished || !m_connection) {
            return;
        }
        serviceName = m_connection->serviceName();
    }
    auto bytes = dataArgument(reply);
    const auto outcome =
        bytes ? examineHandshakeReply(*bytes, serviceName, remindersAgentBuildEpoch())
              : HandshakeOutcome::mismatched;
    // The agent's own failure text is passed on as it came, and the operation is never sent.
    if (outcome == HandshakeOutcome::refused) {
        finishWithReply(std::move(bytes));
        return;
    }
    if (outcome == HandshakeOutcome::mismatched) {
        finishWithFailure(mismatchCode, mismatchText);
        return;
    }

    ipc::Arguments arguments{ipc::Value(m_requestIdentifier)};
    if (m_payload) {
        arguments.emplace_back(ipc::Data{*m_payload});
    }
    // Tested and sent under one lock: a request that has ended never sends its operation, and a
    // mutation counts as dispatched exactly when it was sent.
    std::lock_guard lock(m_mutex);
    if (m_finished) {
        return;
    }
    m_operationDispatched = true;
    // Unlike the handlers above, this one holds a strong reference, so the request exists for as
    // long as its reply handler does.
    proxy.call(remindersAgentSelector(m_operation), std::move(arguments),
               [self = shared_from_this()](ipc::Arguments operationReply) {
                   self->finishWithReply(dataArgument(operationReply));
               });
}

void RemindersAgentRequest::finishWithReply(std::optional<std::string> bytes)
{
    finish(Ending::reply, std::move(bytes), {}, {});
}

void RemindersAgentRequest::finishWithFailure(std::string_view code, std::string_view message)
{
    // Used for failures found before the operation is sent. The text travels as a reply, and
    // agentReplyText returns it unchanged.
    finish(Ending::reply, remindersAttributionError(code, message), {}, {});
}

void RemindersAgentRequest::finishWithTransportError(std::string_view code,
                                                     std::string_view message)
{
    // No text is built yet: it depends on whether a mutation was sent, which finish() reads under
    // the lock.
    finish(Ending::transportFailure, std::nullopt, code, message);
}

void RemindersAgentRequest::finish(Ending ending, std::optional<std::string> bytes,
                                   std::string_view code, std::string_view message)
{
    const auto self = shared_from_this(); // the registry may hold the last other reference
    std::shared_ptr<ipc::Connection> connection;
    bool connectionLost = false;
    {
        std::lock_guard lock(m_mutex);
        // The first ending wins. If the time-out fires just before the reply arrives, the reply
        // stops here and the callback still receives one text.
        if (m_finished) {
            return;
        }
        m_finished = true;
        // True for a create that was sent; false for a sent search, and for a create still waiting
        // for its handshake.
        const bool mutationDispatched =
            remindersAgentOperationIsMutation(m_operation) && m_operationDispatched;
        if (m_callback) {
            std::string text = ending == Ending::transportFailure
                                   ? transportFailureText(code, message, mutationDispatched)
                                   : agentReplyText(bytes, mutationDispatched);
            // A normal release: the queued text is still delivered.
            (void)queueString(m_callback, std::move(text));
            (void)napi_release_threadsafe_function(m_callback, napi_tsfn_release);
            m_callback = nullptr;
        }
        if (m_timer) {
            m_timer->cancel();
        }
        // Taken out under the lock but closed after it, as the connection's handlers lock the same
        // mutex.
        connection = std::exchange(m_connection, nullptr);
        connectionLost = m_connectionLost;
    }
    close(std::move(connection), connectionLost);
}

void RemindersAgentRequest::cancel()
{
    const auto self = shared_from_this();
    std::shared_ptr<ipc::Connection> connection;
    bool connectionLost = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_finished) {
            return;
        }
        // Shares the flag with finish(): a reply arriving later finds it set and queues nothing.
        // The callback is released in abort mode, so no text reaches JavaScript.
        m_finished = true;
        if (m_callback) {
            (void)napi_release_threadsafe_function(m_callback, napi_tsfn_abort);
            m_callback = nullptr;
        }
        if (m_timer) {
            m_timer->cancel();
        }
        connection = std::exchange(m_connection, nullptr);
        connectionLost = m_connectionLost;
    }
    close(std::move(connection), connectionLost);
}

void RemindersAgentRequest::close(std::shared_ptr<ipc::Connection> connection, bool connectionLost)
{
    if (connection) {
        // After an interruption the next message would launch a fresh agent only to hand it a
        // cancellation for a connection it never saw (and that it ignores before a handshake).
        if (!connectionLost && !m_requestIdentifier.empty()) {
            // Must precede invalidate(), while the connection can still carry it. The error
            // handler is empty because the request has already ended and nobody is left to tell.
            connection->remoteProxy([](const foundation::Error&) {})
                .send(remindersAgentCancelSelector, {ipc::Value(m_requestIdentifier)});
        }
        // Cleared first, so that this deliberate shutdown is not reported back as a lost
        // connection.
        connection->setInterruptionHandler({});
        connection->setInvalidationHandler({});
        connection->invalidate();
    }
    // Comes last because it may drop the registry's reference; the `self` held by finish() or
    // cancel() keeps the object alive until they return.
    m_registry.remove(this);
}

} // namespace quorvel::addon
