#pragma once

// The desktop app's connection to the core. It sets the connection up before the first request
// (connect, handshake with a fresh bootstrap token, capabilities check), sends each request with
// its method's time limit, checks the response, decodes the typed result, and turns what the
// broker pushes into CoreEvent values. It never reconnects or repeats a request by itself: after
// the connection is lost, the next call sets it up again.
//
// Threads: the client's state lives on its own strand; every public member may be called from
// any thread and only posts work there. Completions run on the strand or on the transport's
// threads (asyncCall delivers them to the handler's associated executor). The event handler runs
// on the strand, one event at a time, in arrival order; it must not wait for the client. The
// transport must outlive the client.
//
// Lifetime: the transport's threads may hold the client (a request waiting there holds it until
// it ends), or be about to hand it something, long after its owner is done with it. An owner that
// destroys the executor's context closes the client first and lets the context run the close: the
// client then holds nothing of the context, and drops what the transport hands it later.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/value.hpp>

#include "core_client/CoreError.h"
#include "core_client/CoreEvent.h"
#include "core_client/CoreMethod.h"
#include "core_client/CoreTransport.h"
#include "core_client/JSONValue.h"
#include "core_client/decoding/Decoder.h"

namespace quorvel::core_client {

class QuorvelCoreClient final : public std::enable_shared_from_this<QuorvelCoreClient>
{
public:
    using EventHandler = std::function<void(CoreEvent event)>;
    template <typename T> using Completion = std::function<void(CoreResult<T> result)>;

    static std::shared_ptr<QuorvelCoreClient> create(boost::asio::any_io_executor executor,
                                                     std::shared_ptr<CoreTransport> transport,
                                                     std::optional<std::string> dataHome,
                                                     std::optional<std::string> clientVersion);

    // A UUID in upper-case text, made once; part of every request id.
    const std::string& clientID() const { return m_clientID; }

    // Replaces the event handler; nothing removes it. Install it before the first start: events
    // that arrive while none is installed are not kept.
    void setEventHandler(EventHandler handler);

    // Sets the connection up unless it is; concurrent callers share one start-up.
    void start(Completion<void> completion);

    // Starts the connection when needed, sends the request and decodes the result as T (any type
    // the result decoder reads, JSONValue included).
    template <typename T> void call(CoreMethod method, JSONValue params, Completion<T> completion);

    // The same as an Asio asynchronous operation (callbacks, use_awaitable, …).
    template <typename T, typename CompletionToken>
    auto asyncCall(CoreMethod method, JSONValue params, CompletionToken&& token);

    // Closes the connection: waiting requests fail with "core_broker_invalidated" ("…connection
    // was closed."), a start-up in progress is abandoned. The client stays usable.
    void stop();

    // Closes the connection for good, once the executor runs it. From then on no completion and
    // no event handler runs: what waits, what is called later and what the transport's threads
    // deliver is dropped unrun, and the client lets go of its strand, so it may outlive the
    // executor's context.
    void close();

    QuorvelCoreClient(const QuorvelCoreClient&) = delete;
    QuorvelCoreClient& operator=(const QuorvelCoreClient&) = delete;

private:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;

    struct Startup
    {
        std::uint64_t generation = 0;
        std::vector<Completion<void>> waiters;
    };

    QuorvelCoreClient(boost::asio::any_io_executor executor,
                      std::shared_ptr<CoreTransport> transport, std::optional<std::string> dataHome,
                      std::optional<std::string> clientVersion);
    void installTransportHandlers();

    // Runs `work` on the strand unless the client is closed by then; a closed client drops it.
    template <typename Work> void post(Work work);
    bool closed() const;
    // The strand, or none once the client is closed.
    std::optional<Strand> strand() const;
    void closeOnStrand();

    void startOnStrand(Completion<void> completion);
    void continueStartup(std::uint64_t generation, const CoreResult<void>& accepted);
    void finishStartup(std::uint64_t generation, CoreResult<void> outcome);
    void abandonStartup(const CoreError& reason);
    void receiveEvent(const std::string& bytes);
    void receiveInvalidation(const CoreError& error);

    // One request, without touching the client's state; the reply is the result as parsed.
    void performCall(CoreMethod method, const JSONValue& params,
                     std::function<void(CoreResult<boost::json::value>)> completion);
    template <typename T> static CoreResult<T> decoded(CoreResult<boost::json::value> value);

    // Reset by close(): the strand is of the executor's context, which may go before the client.
    mutable std::mutex m_strandMutex;
    std::optional<Strand> m_strand;
    std::shared_ptr<CoreTransport> m_transport;
    const std::optional<std::string> m_dataHome;
    const std::optional<std::string> m_clientVersion;
    const std::string m_clientID;

    // Strand state.
    bool m_connected = false;
    std::optional<Startup> m_startup;
    std::uint64_t m_lastGeneration = 0;
    EventHandler m_eventHandler;
};

// The bootstrap token of one start-up: 32 secure random bytes in unpadded base64url (43
// characters); fails with "core_token_unavailable".
CoreResult<std::string> makeBootstrapToken();

template <typename T> CoreResult<T> QuorvelCoreClient::decoded(CoreResult<boost::json::value> value)
{
    if (!value) {
        return value.error();
    }
    if constexpr (std::is_same_v<T, JSONValue>) {
        auto converted = JSONValue::fromJson(*value);
        if (!converted) {
            return CoreError::invalidResult(converted.error().message);
        }
        return std::move(*converted);
    } else {
        return decodeResult<T>(*value);
    }
}

template <typename Work> void QuorvelCoreClient::post(Work work)
{
    std::lock_guard lock(m_strandMutex);
    if (!m_strand) {
        return;
    }
    boost::asio::post(*m_strand, [self = shared_from_this(), work = std::move(work)]() mutable {
        if (!self->closed()) {
            work();
        }
    });
}

template <typename T>
void QuorvelCoreClient::call(CoreMethod method, JSONValue params, Completion<T> completion)
{
    post([self = shared_from_this(), method, params = std::move(params),
          completion = std::move(completion)]() mutable {
        auto perform = [self, method, params = std::move(params),
                        completion = std::move(completion)](CoreResult<void> started) mutable {
            if (!started) {
                completion(started.error());
                return;
            }
            self->performCall(
                method, params,
                [completion = std::move(completion)](CoreResult<boost::json::value> value) {
                    completion(decoded<T>(std::move(value)));
                });
        };
        if (self->m_connected) {
            perform(CoreResult<void>());
        } else {
            self->startOnStrand(std::move(perform));
        }
    });
}

template <typename T, typename CompletionToken>
auto QuorvelCoreClient::asyncCall(CoreMethod method, JSONValue params, CompletionToken&& token)
{
    return boost::asio::async_initiate<CompletionToken, void(CoreResult<T>)>(
        [self = shared_from_this()](auto handler, CoreMethod calledMethod, JSONValue calledParams) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            // Through the strand, so that a closed client drops the handler; no copy of the strand
            // is kept where the transport's threads hold the completion.
            self->call<T>(
                calledMethod, std::move(calledParams), [self, shared](CoreResult<T> result) {
                    self->post([self, shared, result = std::move(result)]() mutable {
                        auto strand = self->strand();
                        if (!strand) {
                            return;
                        }
                        auto executor = boost::asio::get_associated_executor(*shared, *strand);
                        if constexpr (std::is_same_v<decltype(executor), Strand>) {
                            if (executor == *strand) {
                                std::move (*shared)(std::move(result));
                                return;
                            }
                        }
                        boost::asio::post(executor, [shared, result = std::move(result)]() mutable {
                            std::move (*shared)(std::move(result));
                        });
                    });
                });
        },
        token, method, std::move(params));
}

} // namespace quorvel::core_client
