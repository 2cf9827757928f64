/*
 * Connects to the core through a CoreTransport, checks its capabilities, sends requests and passes
 * events on. Start-up runs from connect through authenticate to a capabilities call, and
 * finishStartup then answers everyone who waited for it. The connection flag, the pending start-up
 * and the event handler are changed in work posted to one strand and have no lock of their own, so
 * transport callbacks post before touching them. A generation number ties each late callback to
 * its start-up. stop() leaves the client able to start again, whereas close() takes its strand
 * away.
 */
#include "core_client/QuorvelCoreClient.h"

#include "core_client/CoreCapabilities.h"
#include "core_client/CoreEnvelopes.h"
#include "foundation/Base64.h"
#include "foundation/Crypto.h"
#include "foundation/Uuid.h"

#include <utility>

namespace quorvel::core_client {

// The 32 random bytes become 43 characters, since unpadded base64url writes 10 groups of three
// bytes as 40 characters and the last two bytes as 3. Each start-up makes a new token.
CoreResult<std::string> makeBootstrapToken()
{
    auto bytes = foundation::secureRandomBytes(32);
    if (!bytes) {
        return CoreError::tokenUnavailable();
    }
    return foundation::base64UrlEncodeUnpadded(*bytes);
}

namespace {

std::string newClientID()
{
    auto uuid = foundation::randomUuid();
    // Without secure randomness no request can be made either; the id then only has to be
    // well-formed, and every later call fails on its own random request id.
    return uuid ? *uuid : std::string("00000000-0000-0000-0000-000000000000");
}

} // namespace

QuorvelCoreClient::QuorvelCoreClient(boost::asio::any_io_executor executor,
                                     std::shared_ptr<CoreTransport> transport,
                                     std::optional<std::string> dataHome,
                                     std::optional<std::string> clientVersion)
    : m_strand(boost::asio::make_strand(std::move(executor))), m_transport(std::move(transport)),
      m_dataHome(std::move(dataHome)), m_clientVersion(std::move(clientVersion)),
      m_clientID(newClientID())
{}

std::shared_ptr<QuorvelCoreClient> QuorvelCoreClient::create(
    boost::asio::any_io_executor executor, std::shared_ptr<CoreTransport> transport,
    std::optional<std::string> dataHome, std::optional<std::string> clientVersion)
{
    std::shared_ptr<QuorvelCoreClient> client(new QuorvelCoreClient(
        std::move(executor), std::move(transport), std::move(dataHome), std::move(clientVersion)));
    // This cannot move into the constructor: weak_from_this() gives an empty pointer until a
    // shared_ptr owns the object, and the handlers would then drop every event.
    client->installTransportHandlers();
    return client;
}

void QuorvelCoreClient::installTransportHandlers()
{
    // The client owns the transport, so handlers holding a shared_ptr would form a cycle that
    // keeps both alive. The posted work does hold one, which keeps the client alive until that
    // work has run.
    std::weak_ptr<QuorvelCoreClient> weak = weak_from_this();
    m_transport->setOnEvent([weak](std::string bytes) {
        if (auto self = weak.lock()) {
            self->post([self, bytes = std::move(bytes)] { self->receiveEvent(bytes); });
        }
    });
    m_transport->setOnInvalidation([weak](CoreError error) {
        if (auto self = weak.lock()) {
            self->post([self, error = std::move(error)] { self->receiveInvalidation(error); });
        }
    });
}

// Takes the lock because transport threads ask this while closeOnStrand may be removing the
// strand.
bool QuorvelCoreClient::closed() const
{
    std::lock_guard lock(m_strandMutex);
    return !m_strand;
}

// Returns a copy, which stays usable if the client is closed right after the lock is released.
std::optional<QuorvelCoreClient::Strand> QuorvelCoreClient::strand() const
{
    std::lock_guard lock(m_strandMutex);
    return m_strand;
}

// The handler is replaced on the strand, so it does not change while an event is being delivered.
// Events posted earlier still go to the previous handler.
void QuorvelCoreClient::setEventHandler(EventHandler handler)
{
    post([self = shared_from_this(), handler = std::move(handler)]() mutable {
        self->m_eventHandler = std::move(handler);
    });
}

void QuorvelCoreClient::start(Completion<void> completion)
{
    post([self = shared_from_this(), completion = std::move(completion)]() mutable {
        self->startOnStrand(std::move(completion));
    });
}

// Succeeds at once when connected, joins a start-up already under way, or begins a new one. Two
// calls in quick succession therefore share one handshake and one outcome.
void QuorvelCoreClient::startOnStrand(Completion<void> completion)
{
    if (m_connected) {
        completion(CoreResult<void>());
        return;
    }
    if (m_startup) {
        m_startup->waiters.push_back(std::move(completion));
        return;
    }
    // If start-up 1 is stopped and start-up 2 begins, a late answer carrying 1 no longer matches
    // and is ignored.
    const std::uint64_t generation = ++m_lastGeneration;
    m_startup = Startup{generation, {}};
    m_startup->waiters.push_back(std::move(completion));

    // Must precede authenticate, and it closes any earlier connection. If the token or the
    // handshake then fails, finishStartup closes the connection opened here.
    m_transport->connect();
    auto token = makeBootstrapToken();
    if (!token) {
        finishStartup(generation, token.error());
        return;
    }
    CoreHandshake handshake;
    handshake.token = std::move(*token);
    handshake.dataHome = m_dataHome;
    handshake.clientVersion = m_clientVersion;
    auto bytes = handshake.encode();
    if (!bytes) {
        finishStartup(generation, bytes.error());
        return;
    }
    std::weak_ptr<QuorvelCoreClient> weak = weak_from_this();
    m_transport->authenticate(std::move(*bytes), [weak, generation](CoreResult<void> accepted) {
        if (auto self = weak.lock()) {
            self->post([self, generation, accepted = std::move(accepted)] {
                self->continueStartup(generation, accepted);
            });
        }
    });
}

// Goes on only if the start-up that asked is still the current one. An accepted handshake is not
// enough to be connected, as the core's capabilities must pass too.
void QuorvelCoreClient::continueStartup(std::uint64_t generation, const CoreResult<void>& accepted)
{
    if (!m_startup || m_startup->generation != generation) {
        return;
    }
    if (!accepted) {
        finishStartup(generation, accepted.error());
        return;
    }
    // The completion may run on a transport thread, or right here if the request cannot be built.
    // It therefore only works out the outcome and posts the change of state.
    performCall(CoreMethod::coreCapabilities, JSONValue(JSONValue::Object{}),
                [self = shared_from_this(), generation](CoreResult<boost::json::value> result) {
                    CoreResult<void> outcome;
                    auto capabilities = decoded<CoreCapabilities>(std::move(result));
                    if (!capabilities) {
                        outcome = capabilities.error();
                    } else if (auto checked = checkCoreCapabilities(*capabilities); !checked) {
                        outcome = checked.error();
                    }
                    self->post(
                        [self, generation, outcome] { self->finishStartup(generation, outcome); });
                });
}

void QuorvelCoreClient::finishStartup(std::uint64_t generation, CoreResult<void> outcome)
{
    // A start-up that stop() or the loss of the connection abandoned must neither mark the
    // client connected nor close the connection of a newer start-up.
    if (!m_startup || m_startup->generation != generation) {
        return;
    }
    // The start-up is cleared and the flag set before any waiter runs, so waiters see the settled
    // state. They run in the order in which they joined, with the same outcome.
    auto waiters = std::move(m_startup->waiters);
    m_startup.reset();
    if (outcome) {
        m_connected = true;
    } else {
        m_connected = false;
        m_transport->invalidate();
    }
    for (auto& waiter : waiters) {
        waiter(outcome);
    }
}

// Fails the waiters but leaves the connection alone; stop() closes it itself, and after an
// invalidation it is already lost.
void QuorvelCoreClient::abandonStartup(const CoreError& reason)
{
    if (!m_startup) {
        return;
    }
    auto waiters = std::move(m_startup->waiters);
    m_startup.reset();
    for (auto& waiter : waiters) {
        waiter(reason);
    }
}

void QuorvelCoreClient::stop()
{
    post([self = shared_from_this()] {
        self->m_connected = false;
        // Done before invalidate(), so the waiters get this reason. The failed authentication that
        // invalidate() may cause then finds no start-up to finish.
        self->abandonStartup(CoreError::brokerClosed());
        self->m_transport->invalidate();
    });
}

void QuorvelCoreClient::close()
{
    post([self = shared_from_this()] { self->closeOnStrand(); });
}

// Unlike stop(), this does not call the waiters of a pending start-up.
void QuorvelCoreClient::closeOnStrand()
{
    std::optional<Strand> strand;
    {
        std::lock_guard lock(m_strandMutex);
        // From here closed() is true, which has to hold before invalidate() so that the
        // completions it fails are dropped. The local copy keeps the strand until this function
        // returns.
        strand.swap(m_strand);
    }
    // Dropped unrun, with whatever they hold (some hold the client: they would keep it).
    m_connected = false;
    auto startup = std::exchange(m_startup, std::nullopt);
    auto eventHandler = std::exchange(m_eventHandler, nullptr);
    // What waits on the connection comes back through the transport's completions, which a
    // closed client drops, so that the transport keeps nothing of it either.
    m_transport->invalidate();
}

// Bytes that cannot be read as an event are ignored. After a termination event the flag is cleared
// before the handler is told, so a later start() connects anew instead of reporting success.
void QuorvelCoreClient::receiveEvent(const std::string& bytes)
{
    auto event = readCoreEvent(bytes);
    if (!event) {
        return;
    }
    if (std::holds_alternative<CoreEvent::Terminated>(event->value)) {
        m_connected = false;
    }
    if (m_eventHandler) {
        m_eventHandler(std::move(*event));
    }
}

// Waiters receive the transport's own error. The event handler gets a termination event with a
// fixed code and the same message, so it sees a lost connection in the same form as a termination
// the broker announces.
void QuorvelCoreClient::receiveInvalidation(const CoreError& error)
{
    m_connected = false;
    abandonStartup(error);
    if (m_eventHandler) {
        m_eventHandler(
            CoreEvent{CoreEvent::Terminated{{"core_broker_unavailable", error.message, {}}}});
    }
}

// Encodes one request, sends it and hands on the reply. Errors before sending reach the completion
// on the calling thread, and replies reach it on a transport thread, so a completion that changes
// strand state must post.
void QuorvelCoreClient::performCall(CoreMethod method, const JSONValue& params,
                                    std::function<void(CoreResult<boost::json::value>)> completion)
{
    auto id = CoreRequest::makeId(m_clientID);
    if (!id) {
        completion(id.error());
        return;
    }
    CoreRequest request;
    // Copied, not moved, because the reply callback needs the id again to read the response.
    request.id = *id;
    request.method = method;
    request.params = params;
    request.clientID = m_clientID;
    auto bytes = request.encode();
    if (!bytes) {
        completion(bytes.error());
        return;
    }
    // The callback holds the client, so it lives at least until the transport completes the
    // request. The waiting time depends on the method.
    m_transport->send(std::move(*bytes), timeLimit(method),
                      [self = shared_from_this(), id = std::move(*id),
                       completion = std::move(completion)](CoreResult<std::string> reply) {
                          // A closed client drops the completion without calling it, even when a
                          // valid reply arrived.
                          if (self->closed()) {
                              return;
                          }
                          if (!reply) {
                              completion(reply.error());
                              return;
                          }
                          completion(readCoreResponseValue(*reply, id));
                      });
}

} // namespace quorvel::core_client
