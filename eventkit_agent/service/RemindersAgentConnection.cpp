/*
 * Serves one peer connection: an incoming message is matched by its selector, and an operation is
 * admitted after a successful handshake, run as a posted task and answered with encoded bytes.
 * Operations share start(), which registers an entry in m_requests; finish(), timeOut(),
 * cancelRequest() and invalidate() compete to remove that entry under m_mutex. Whichever removes
 * it owes the cleanup: the coordinator slot, the lifecycle report and the mutation count. Of these
 * four, finish() and timeOut() answer the peer, while a cancelled or abandoned request gets no
 * reply. Replies are sent with the mutex released.
 */
#include "eventkit_agent/service/RemindersAgentConnection.h"

#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "eventkit_agent/operations/AppleCalendarExecuting.h"
#include "eventkit_agent/operations/BridgeRequestDecoder.h"
#include "eventkit_agent/operations/BridgeResponseEncoder.h"
#include "eventkit_agent/operations/CalendarRequests.h"
#include "eventkit_agent/service/RemindersAgentProtocol.h"
#include "eventkit_agent/service/RemindersAgentResponseEncoder.h"
#include "foundation/Text.h"

namespace quorvel::eventkit {

namespace {

// Also the answer on a closed connection, because the first gate in start() tests both flags
// together.
std::string handshakeRequired()
{
    return RemindersAgentResponseEncoder::failure(
        "reminders_agent_handshake_required",
        "The Quorvel core must complete the Reminders agent build handshake first.");
}

// One answer for several refusals in start(): the connection's request limit, an identifier
// already in flight, a restart controller that is not admitting, no free coordinator slot, or a
// connection that closed after the first gate.
std::string busy()
{
    return BridgeResponseEncoder::failure(
        "reminders_agent_busy",
        "The Apple Reminders background service has too many active or duplicate requests.");
}

// A timed-out mutation may already have taken effect, so its code reports an unknown outcome
// instead of inviting a blind retry. Other requests get the plain timeout.
std::string timedOut(const RemindersAgentRequestKind& kind)
{
    if (kind.isMutation) {
        return BridgeResponseEncoder::failure(
            "connector_outcome_unknown",
            "The Apple EventKit background service timed out after dispatching a mutation. Check "
            "the affected app before retrying.");
    }
    return BridgeResponseEncoder::failure("reminders_agent_timeout",
                                          "The Apple EventKit background service timed out.");
}

// A refusal carries its own code and message to the peer; other kinds collapse into one generic
// failure. Cancellation does not get this far, as start() filters it out first.
std::string failureReply(const OperationError& error)
{
    if (error.kind == OperationErrorKind::Refused) {
        return BridgeResponseEncoder::failure(error.error);
    }
    return BridgeResponseEncoder::unexpectedFailure();
}

// Given to the completion from inside the task, so a missing calendar half is answered through
// finish() and its slot is returned like that of any other request.
OperationError calendarUnavailable()
{
    return OperationError::refused(
        {"apple_calendar_unavailable", "Calendar executor is unavailable."});
}

// Turns an executor completion of T into the bytes of its success reply.
template <typename T> OperationCompletion<T> encoded(OperationCompletion<std::string> completion)
{
    // Errors pass through unencoded, so the completion built in start() can still tell a cancelled
    // operation from a refused one. Success alone becomes JSON here.
    return [completion = std::move(completion)](OperationResult<T> result) {
        if (!result) {
            completion(result.error());
            return;
        }
        completion(BridgeResponseEncoder::success(toJson(*result)));
    };
}

// The kind steers three things: which timeout answer is sent, whether the restart controller
// counts the request, and whether abandoning it asks for an agent restart.
constexpr RemindersAgentRequestKind plain{};
constexpr RemindersAgentRequestKind mutation{.isMutation = true};
constexpr RemindersAgentRequestKind restartOnCancellation{.restartAgentOnCancellation = true};

} // namespace

// State of one admitted request, held by m_requests until an exit path moves it out. From then on
// no other path can find it, which is what keeps it from being answered or released twice.
struct RemindersAgentConnection::Request
{
    // Tells apart two requests that reuse an identifier. If "a" ends as token 1 and is sent again
    // as token 2, a late timer or result of the first finds token 2 in the map and stops.
    std::uint64_t token = 0;
    RemindersAgentRequestKind kind;
    // Cancelled through this member but tested through the copy that start() gives to the task, so
    // the scheme depends on copies sharing one cancelled state.
    CancellationToken task;
    // Held by pointer because steady_timer has no default constructor, while the Request itself is
    // built empty and filled in afterwards.
    std::unique_ptr<boost::asio::steady_timer> timer;
    ReplyCallback reply;
};

RemindersAgentConnection::RemindersAgentConnection(RemindersAgentConnectionContext context)
    : m_context(std::move(context))
{}

RemindersAgentConnection::~RemindersAgentConnection() = default;

// The connection must be owned by a shared_ptr: start() takes weak_from_this(), and with no such
// owner the timers and tasks would find an expired pointer and quit silently.
std::shared_ptr<RemindersAgentConnection>
RemindersAgentConnection::create(RemindersAgentConnectionContext context)
{
    return std::shared_ptr<RemindersAgentConnection>(
        new RemindersAgentConnection(std::move(context)));
}

// Reflects the latest handshake, so it can turn from true back to false when a later one does not
// match.
bool RemindersAgentConnection::isAuthenticated() const
{
    std::lock_guard lock(m_mutex);
    return m_authenticated;
}

// Counts registered entries, not running work: a timed-out or cancelled request leaves the map at
// once, though its executor call may still be going.
std::size_t RemindersAgentConnection::activeRequestCount() const
{
    std::lock_guard lock(m_mutex);
    return m_requests.size();
}

// ---- The IPC side -------------------------------------------------------------------------------

void RemindersAgentConnection::handleMessage(std::string_view selector, ipc::Arguments arguments,
                                             ipc::Reply reply)
{
    namespace S = RemindersAgentSelector;
    // The IPC layer has matched the arguments against remindersAgentXpcProtocol() already.
    if (selector == S::cancelRequest) {
        // Handled before the reply is wrapped, because a cancellation is never answered.
        cancelRequest(std::get<std::string>(arguments[0]));
        return;
    }
    // Shared storage lets the callback be copied while there is still one ipc::Reply, which lives
    // as long as some copy of the callback does, through start() and into the request entry. The
    // result of send() is ignored, so a failed delivery does not disturb the cleanup that follows
    // an answer.
    auto pending = std::make_shared<ipc::Reply>(std::move(reply));
    ReplyCallback answer = [pending](std::string bytes) {
        (void)pending->send({ipc::Data{std::move(bytes)}});
    };
    // Must be picked out before the identifier is read below: the first argument of a handshake is
    // an integer, not a string, and std::get would throw on it.
    if (selector == S::handshake) {
        handshake(std::get<std::int64_t>(arguments[0]), std::get<std::string>(arguments[1]),
                  std::move(answer));
        return;
    }
    const std::string identifier = std::get<std::string>(arguments[0]);
    // Selectors that carry just an identifier are found in the table; those with request bytes as
    // a second argument go on to the chain below.
    if (arguments.size() == 1) {
        using Member = void (RemindersAgentConnection::*)(std::string_view, ReplyCallback);
        const std::pair<std::string_view, Member> plainOperations[] = {
            {S::authorizationStatus, &RemindersAgentConnection::authorizationStatus},
            {S::requestAccess, &RemindersAgentConnection::requestAccess},
            {S::discoverReminderLists, &RemindersAgentConnection::discoverReminderLists},
            {S::listReminderLists, &RemindersAgentConnection::listReminderLists},
            {S::calendarAuthorizationStatus,
             &RemindersAgentConnection::calendarAuthorizationStatus},
            {S::requestCalendarAccess, &RemindersAgentConnection::requestCalendarAccess},
            {S::discoverCalendars, &RemindersAgentConnection::discoverCalendars},
        };
        // The callback is moved away inside the loop. That works because a match returns at once,
        // so no later row can use the emptied callback.
        for (const auto& [name, member] : plainOperations) {
            if (selector == name) {
                (this->*member)(identifier, std::move(answer));
                return;
            }
        }
        return;
    }
    // Takes the bytes out of the arguments without copying them. The reminder operations decode
    // them during this call and need just a view, while the calendar operations take ownership
    // because they decode later, in the task.
    std::string request = std::move(std::get<ipc::Data>(arguments[1]).bytes);
    if (selector == S::searchReminders) {
        searchReminders(identifier, request, std::move(answer));
    } else if (selector == S::createReminder) {
        createReminder(identifier, request, std::move(answer));
    } else if (selector == S::setReminderCompleted) {
        setReminderCompleted(identifier, request, std::move(answer));
    } else if (selector == S::listCalendars) {
        listCalendars(identifier, std::move(request), std::move(answer));
    } else if (selector == S::searchEvents) {
        searchEvents(identifier, std::move(request), std::move(answer));
    } else if (selector == S::readEvent) {
        readEvent(identifier, std::move(request), std::move(answer));
    } else if (selector == S::createEvent) {
        createEvent(identifier, std::move(request), std::move(answer));
    } else if (selector == S::updateEvent) {
        updateEvent(identifier, std::move(request), std::move(answer));
    } else if (selector == S::deleteEvent) {
        deleteEvent(identifier, std::move(request), std::move(answer));
    }
}

// ---- Handshake
// -----------------------------------------------------------------------------------

void RemindersAgentConnection::handshake(std::int64_t protocolVersion, std::string_view buildEpoch,
                                         ReplyCallback reply)
{
    // Only the peer's value is trimmed, and the comparison is exact: " abc " matches a profile
    // epoch of "abc", but "ABC" does not.
    const std::string epoch = foundation::trimWhitespace(buildEpoch);
    const bool matches =
        protocolVersion == remindersAgentProtocolVersion && epoch == m_context.profile.buildEpoch();
    {
        std::lock_guard lock(m_mutex);
        // Written on both outcomes, so a mismatch after an earlier success withdraws it and later
        // operations are refused. Requests admitted before that keep their entries.
        m_authenticated = matches;
    }
    if (matches) {
        reply(RemindersAgentResponseEncoder::success(toJson(
            RemindersAgentMetadata{remindersAgentProtocolVersion, m_context.profile.buildEpoch(),
                                   std::string(m_context.profile.serviceName())})));
        return;
    }
    reply(RemindersAgentResponseEncoder::failure(
        "reminders_agent_version_mismatch",
        "The Quorvel core and Apple Reminders background service are from different builds. "
        "Reinstall or relaunch Quorvel."));
    // Comes after the reply, so the peer has been given the reason before a restart is asked for.
    scheduleAgentRestart();
}

// ---- The common request path
// ---------------------------------------------------------------------

void RemindersAgentConnection::start(std::string_view requestIdentifier,
                                     RemindersAgentRequestKind kind, ReplyCallback reply,
                                     Operation operation)
{
    {
        // First gate, placed before the identifier is decoded, so a peer without a handshake gets
        // the same answer whatever identifier it sends. The lock is released before replying
        // because the callback is outside code; if it came back into this object it would block on
        // m_mutex.
        std::unique_lock lock(m_mutex);
        if (!m_authenticated || m_closed) {
            lock.unlock();
            reply(handshakeRequired());
            return;
        }
    }
    // A bad identifier is refused while no slot, timer or entry exists yet, so nothing has to be
    // undone.
    auto identifier = BridgeRequestDecoder::requestIdentifier(requestIdentifier);
    if (!identifier) {
        reply(BridgeResponseEncoder::failure(identifier.error()));
        return;
    }

    auto request = std::make_shared<Request>();
    request->kind = kind;
    request->timer = std::make_unique<boost::asio::steady_timer>(m_context.tasks);
    request->reply = std::move(reply);
    // Copied now because the request is moved into the map below, where another thread may remove
    // and destroy it before the task is posted.
    const CancellationToken task = request->task;
    std::uint64_t token = 0;
    {
        std::unique_lock lock(m_mutex);
        // m_closed is tested again since invalidate() may have run after the first gate. The order
        // matters: takeSlot() stands last and && stops at the first false, so a slot is taken just
        // when all other conditions hold, and a refusal never has one to give back. The size test
        // is strict, so the map never grows beyond remindersAgentMaximumActiveRequests entries.
        const bool admitted =
            !m_closed && m_requests.size() < remindersAgentMaximumActiveRequests &&
            !m_requests.contains(*identifier) &&
            (!m_context.restartController || m_context.restartController->isAdmittingRequests()) &&
            m_context.requestCoordinator->takeSlot();
        if (!admitted) {
            // Taken out first so that it can run after unlocking. The request was never registered
            // and its timer never armed, so both simply go away on return.
            ReplyCallback refused = std::move(request->reply);
            lock.unlock();
            refused(busy());
            return;
        }
        // Numbered under the lock, so two requests of this connection cannot receive the same
        // token.
        token = ++m_nextToken;
        request->token = token;
        if (kind.isMutation && m_context.restartController) {
            // Counted before the entry can be seen, so a draining restart waits for it.
            m_context.restartController->mutationRegistered();
        }
        // Armed before the entry is in the map but with the lock held. A timer that fires at once
        // waits for m_mutex in timeOut() and then finds the entry; without the lock it could miss
        // it and leave the request with no deadline.
        request->timer->expires_after(m_context.requestTimeout);
        // Holds a weak reference, so a pending timer does not keep the connection alive, and
        // carries the identifier and token by value because the entry may be gone when it fires.
        request->timer->async_wait([weak = weak_from_this(), identifier = *identifier,
                                    token](const boost::system::error_code& error) {
            // cancel() delivers the handler with an error. A wait that had already expired can
            // still arrive without one, and the token check in timeOut() then turns it away.
            if (error) {
                return;
            }
            if (auto self = weak.lock()) {
                self->timeOut(identifier, token);
            }
        });
        // Cannot meet an existing key, since contains() was checked under this same lock.
        m_requests.emplace(*identifier, std::move(request));
    }
    // Reported before the task is posted, so even an operation that completes immediately cannot
    // reach requestFinished() in finish() ahead of it.
    m_context.lifecycle->requestStarted();

    // post() never runs the task inside this call, so the message handler returns without waiting
    // for the executor.
    boost::asio::post(m_context.tasks, [weak = weak_from_this(), identifier = *identifier, token,
                                        task, operation = std::move(operation)] {
        // The request may have been cancelled, timed out or closed while the task was queued. The
        // operation is then skipped altogether, so a mutation caught here is not performed.
        if (weak.expired() || task.isCancelled()) {
            return;
        }
        operation(task, [weak, identifier, token, task](OperationResult<std::string> result) {
            // A withdrawn or timed-out request is never answered by its task.
            if (task.isCancelled()) {
                return;
            }
            std::string bytes;
            if (result) {
                bytes = std::move(*result);
            } else if (result.error().isCancelled()) {
                return;
            } else {
                bytes = failureReply(result.error());
            }
            if (auto self = weak.lock()) {
                self->finish(identifier, token, std::move(bytes));
            }
        });
    });
}

// Ends a request with its result. Removing the entry under the lock settles the race with the
// other exit paths: the loser finds no entry, or one with another token, and leaves without
// touching the slot or the lifecycle.
void RemindersAgentConnection::finish(const std::string& identifier, std::uint64_t token,
                                      std::string reply)
{
    std::shared_ptr<Request> request;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_requests.find(identifier);
        // Only the step that removes the request's own entry may answer it.
        if (found == m_requests.end() || found->second->token != token) {
            return;
        }
        request = std::move(found->second);
        m_requests.erase(found);
        // A steady_timer must not be used by two threads at once, so arming and cancelling it both
        // happen with m_mutex held.
        request->timer->cancel();
    }
    // The slot goes back before the reply is sent, so a peer that reacts to the answer with its
    // next request is not refused over the slot this one held.
    m_context.requestCoordinator->returnSlot();
    m_context.lifecycle->requestFinished();
    ReplyCallback answer = std::move(request->reply);
    answer(BridgeResponseEncoder::enforceResponseLimit(std::move(reply)));
    // Settled after the answer has been passed on, so a restart that waits for mutations does not
    // get ahead of the reply. The condition must mirror the one at registration in start(), or the
    // count would drift.
    if (request->kind.isMutation && m_context.restartController) {
        m_context.restartController->mutationFinished();
    }
}

// Entered from the timer handler, so unlike the other exit paths it has no timer to cancel. The
// token check keeps an old timer from ending a newer request with the same identifier.
void RemindersAgentConnection::timeOut(const std::string& identifier, std::uint64_t token)
{
    std::shared_ptr<Request> request;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_requests.find(identifier);
        if (found == m_requests.end() || found->second->token != token) {
            return;
        }
        request = std::move(found->second);
        m_requests.erase(found);
    }
    // Asks the operation to stop and makes its completion discard a late result. The executor may
    // still carry the work out, which is why timedOut() does not call a mutation failed.
    request->task.cancel();
    m_context.requestCoordinator->returnSlot();
    m_context.lifecycle->requestFinished();
    ReplyCallback answer = std::move(request->reply);
    answer(BridgeResponseEncoder::enforceResponseLimit(timedOut(request->kind)));
    if (request->kind.isMutation && m_context.restartController) {
        m_context.restartController->mutationFinished();
    }
    // Asked for last, once the peer has been answered and the mutation count is settled.
    if (request->kind.restartAgentOnCancellation) {
        scheduleAgentRestart();
    }
}

// Cleanup for a request that gets no answer. Its callers first take the entry out of m_requests
// under the lock and call this after unlocking; a second call for the same request would give back
// a slot it no longer holds.
void RemindersAgentConnection::release(Request& request)
{
    request.task.cancel();
    m_context.requestCoordinator->returnSlot();
    m_context.lifecycle->requestFinished();
    if (request.kind.isMutation && m_context.restartController) {
        m_context.restartController->mutationFinished();
    }
}

void RemindersAgentConnection::cancelRequest(std::string_view requestIdentifier)
{
    // Admission registered the trimmed identifier; a client that sends back what it sent first
    // must reach that entry.
    auto identifier = BridgeRequestDecoder::requestIdentifier(requestIdentifier);
    // Such an identifier could not have been admitted, so there is nothing to cancel and nobody to
    // tell.
    if (!identifier) {
        return;
    }
    std::shared_ptr<Request> request;
    {
        std::lock_guard lock(m_mutex);
        if (!m_authenticated || m_closed) {
            return;
        }
        auto found = m_requests.find(*identifier);
        // A normal case: the request may have finished or timed out while the cancellation was on
        // its way. No token is compared, because the peer knows just the identifier, so whichever
        // request now holds it is cancelled.
        if (found == m_requests.end()) {
            return;
        }
        request = std::move(found->second);
        m_requests.erase(found);
        request->timer->cancel();
    }
    release(*request);
    // Still readable after release(), because the local pointer keeps the request alive until this
    // method returns.
    if (request->kind.restartAgentOnCancellation) {
        scheduleAgentRestart();
    }
    // Destroying the request drops its reply unanswered.
}

// Abandons what is still open and bars further admission. A repeated call stops at m_closed, so
// the slots are returned and connectionClosed() is reported a single time.
void RemindersAgentConnection::invalidate()
{
    std::vector<std::shared_ptr<Request>> abandoned;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) {
            return;
        }
        m_closed = true;
        abandoned.reserve(m_requests.size());
        // Moves the entries to a local list so that release() can run without the lock. The null
        // pointers this leaves behind are cleared before unlocking, so no other path can come
        // across one.
        for (auto& [identifier, request] : m_requests) {
            request->timer->cancel();
            abandoned.push_back(std::move(request));
        }
        m_requests.clear();
    }
    // Collected over the loop so that a restart is asked for once, after the connection is
    // reported closed. With two plain requests and one requestAccess() open, three slots go back
    // and one restart follows.
    bool restart = false;
    for (const auto& request : abandoned) {
        release(*request);
        restart = restart || request->kind.restartAgentOnCancellation;
    }
    m_context.lifecycle->connectionClosed();
    if (restart) {
        scheduleAgentRestart();
    }
}

// Asks at most once per connection: if three marked requests time out, the first sets the flag and
// the other two return early. The controller is called after unlocking and may be absent, in which
// case setting the flag is the sole effect.
void RemindersAgentConnection::scheduleAgentRestart()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_agentRestartScheduled) {
            return;
        }
        m_agentRestartScheduled = true;
    }
    if (m_context.restartController) {
        m_context.restartController->scheduleRestart();
    }
}

// ---- The operations
// ------------------------------------------------------------------------------

void RemindersAgentConnection::authorizationStatus(std::string_view requestIdentifier,
                                                   ReplyCallback reply)
{
    // The operation captures the executor pointer, not this, so a queued or running task does not
    // depend on the connection object. The other operations follow the same pattern.
    start(requestIdentifier, plain, std::move(reply),
          [executor = m_context.executor](const CancellationToken& cancellation,
                                          OperationCompletion<std::string> completion) {
              executor->authorizationStatus(cancellation,
                                            encoded<AuthorizationStatus>(std::move(completion)));
          });
}

void RemindersAgentConnection::requestAccess(std::string_view requestIdentifier,
                                             ReplyCallback reply)
{
    // This kind asks for an agent restart if the request times out, is cancelled or is still open
    // when the connection closes. A normal answer, even a failure, does not.
    start(requestIdentifier, restartOnCancellation, std::move(reply),
          [executor = m_context.executor](const CancellationToken& cancellation,
                                          OperationCompletion<std::string> completion) {
              executor->requestAccess(cancellation,
                                      encoded<AuthorizationStatus>(std::move(completion)));
          });
}

void RemindersAgentConnection::discoverReminderLists(std::string_view requestIdentifier,
                                                     ReplyCallback reply)
{
    // Yields the same result type as listReminderLists() but carries the restart kind, so the two
    // differ in what happens when they are abandoned.
    start(requestIdentifier, restartOnCancellation, std::move(reply),
          [executor = m_context.executor](const CancellationToken& cancellation,
                                          OperationCompletion<std::string> completion) {
              executor->discoverReminderLists(
                  cancellation, encoded<std::vector<ReminderList>>(std::move(completion)));
          });
}

void RemindersAgentConnection::listReminderLists(std::string_view requestIdentifier,
                                                 ReplyCallback reply)
{
    start(requestIdentifier, plain, std::move(reply),
          [executor = m_context.executor](const CancellationToken& cancellation,
                                          OperationCompletion<std::string> completion) {
              executor->listReminderLists(
                  cancellation, encoded<std::vector<ReminderList>>(std::move(completion)));
          });
}

// The reminder requests are decoded before admission: a malformed one is refused without the
// handshake gate, a slot or a timer.
void RemindersAgentConnection::searchReminders(std::string_view requestIdentifier,
                                               std::string_view request, ReplyCallback reply)
{
    // The view is read during this call alone. The lambda below owns the decoded value, so the raw
    // bytes may be gone by the time the task runs.
    auto decoded = BridgeRequestDecoder::searchRequest(request);
    if (!decoded) {
        reply(BridgeResponseEncoder::failure(decoded.error()));
        return;
    }
    start(requestIdentifier, plain, std::move(reply),
          [executor = m_context.executor, decoded = std::move(*decoded)](
              const CancellationToken& cancellation, OperationCompletion<std::string> completion) {
              executor->searchReminders(decoded, cancellation,
                                        encoded<ReminderSearchResult>(std::move(completion)));
          });
}

void RemindersAgentConnection::createReminder(std::string_view requestIdentifier,
                                              std::string_view request, ReplyCallback reply)
{
    auto decoded = BridgeRequestDecoder::createRequest(request);
    if (!decoded) {
        reply(BridgeResponseEncoder::failure(decoded.error()));
        return;
    }
    // Counted by the restart controller from admission until it ends, and answered with an unknown
    // outcome if it times out.
    start(requestIdentifier, mutation, std::move(reply),
          [executor = m_context.executor, decoded = std::move(*decoded)](
              const CancellationToken& cancellation, OperationCompletion<std::string> completion) {
              executor->createReminder(decoded, cancellation,
                                       encoded<ReminderRecord>(std::move(completion)));
          });
}

void RemindersAgentConnection::setReminderCompleted(std::string_view requestIdentifier,
                                                    std::string_view request, ReplyCallback reply)
{
    auto decoded = BridgeRequestDecoder::completeRequest(request);
    if (!decoded) {
        reply(BridgeResponseEncoder::failure(decoded.error()));
        return;
    }
    start(requestIdentifier, mutation, std::move(reply),
          [executor = m_context.executor, decoded = std::move(*decoded)](
              const CancellationToken& cancellation, OperationCompletion<std::string> completion) {
              executor->setReminderCompleted(
                  decoded, cancellation, encoded<ReminderCompleteResult>(std::move(completion)));
          });
}

namespace {

// A calendar operation without a request: the calendar half is looked up in the task.
template <typename T, typename Call>
RemindersAgentConnection::Operation
calendarOperation(std::shared_ptr<AppleEventKitExecuting> executor, Call call)
{
    // T cannot be deduced, so callers name it; it selects the toJson() overload used for the
    // reply. The executor is captured by value and stays alive as long as the operation does.
    return [executor = std::move(executor), call](const CancellationToken& cancellation,
                                                  OperationCompletion<std::string> completion) {
        auto* calendar = executor->calendarExecuting();
        if (calendar == nullptr) {
            completion(calendarUnavailable());
            return;
        }
        call(*calendar, cancellation, encoded<T>(std::move(completion)));
    };
}

// A calendar operation with a request: decoded in the task, after admission, so that a malformed
// one goes through the normal finish (slot returned, timer cancelled).
template <typename Request, typename T, typename Decode, typename Call>
RemindersAgentConnection::Operation
calendarRequestOperation(std::shared_ptr<AppleEventKitExecuting> executor, std::string bytes,
                         Decode decode, Call call)
{
    return [executor = std::move(executor), bytes = std::move(bytes), decode, call](
               const CancellationToken& cancellation, OperationCompletion<std::string> completion) {
        auto* calendar = executor->calendarExecuting();
        // Checked before decoding, so without a calendar half even a malformed request is answered
        // as unavailable.
        if (calendar == nullptr) {
            completion(calendarUnavailable());
            return;
        }
        BridgeResult<Request> decoded = decode(bytes);
        if (!decoded) {
            // Wrapped as a refusal so that failureReply() passes on the decoder's own code and
            // message instead of the generic failure.
            completion(OperationError::refused(decoded.error()));
            return;
        }
        call(*calendar, std::move(*decoded), cancellation, encoded<T>(std::move(completion)));
    };
}

} // namespace

void RemindersAgentConnection::calendarAuthorizationStatus(std::string_view requestIdentifier,
                                                           ReplyCallback reply)
{
    start(requestIdentifier, plain, std::move(reply),
          calendarOperation<AuthorizationStatus>(
              m_context.executor, [](AppleCalendarExecuting& calendar, const CancellationToken& c,
                                     OperationCompletion<AuthorizationStatus> done) {
                  calendar.calendarAuthorizationStatus(c, std::move(done));
              }));
}

void RemindersAgentConnection::requestCalendarAccess(std::string_view requestIdentifier,
                                                     ReplyCallback reply)
{
    // An abandoned access request leads to an agent restart, as with requestAccess() on the
    // reminders side.
    start(requestIdentifier, restartOnCancellation, std::move(reply),
          calendarOperation<AuthorizationStatus>(
              m_context.executor, [](AppleCalendarExecuting& calendar, const CancellationToken& c,
                                     OperationCompletion<AuthorizationStatus> done) {
                  calendar.requestCalendarAccess(c, std::move(done));
              }));
}

void RemindersAgentConnection::discoverCalendars(std::string_view requestIdentifier,
                                                 ReplyCallback reply)
{
    // Calendars travel as ReminderList values, so they share the JSON encoding of reminder lists.
    start(requestIdentifier, restartOnCancellation, std::move(reply),
          calendarOperation<std::vector<ReminderList>>(
              m_context.executor, [](AppleCalendarExecuting& calendar, const CancellationToken& c,
                                     OperationCompletion<std::vector<ReminderList>> done) {
                  calendar.discoverCalendars(c, std::move(done));
              }));
}

void RemindersAgentConnection::listCalendars(std::string_view requestIdentifier,
                                             std::string request, ReplyCallback reply)
{
    // The scope is decoded in the task, so a malformed one still passes the handshake gate and
    // briefly uses a slot, unlike a malformed searchReminders() request.
    start(requestIdentifier, plain, std::move(reply),
          calendarRequestOperation<CalendarScopeRequest, std::vector<ReminderList>>(
              m_context.executor, std::move(request), &CalendarRequestDecoder::scope,
              [](AppleCalendarExecuting& calendar, CalendarScopeRequest decoded,
                 const CancellationToken& c, OperationCompletion<std::vector<ReminderList>> done) {
                  calendar.listCalendars(std::move(decoded), c, std::move(done));
              }));
}

void RemindersAgentConnection::searchEvents(std::string_view requestIdentifier, std::string request,
                                            ReplyCallback reply)
{
    // A read, yet it carries the restart kind, whereas searchReminders() is plain.
    start(requestIdentifier, restartOnCancellation, std::move(reply),
          calendarRequestOperation<CalendarSearchRequest, CalendarSearchResult>(
              m_context.executor, std::move(request), &CalendarRequestDecoder::search,
              [](AppleCalendarExecuting& calendar, CalendarSearchRequest decoded,
                 const CancellationToken& c, OperationCompletion<CalendarSearchResult> done) {
                  calendar.searchEvents(std::move(decoded), c, std::move(done));
              }));
}

void RemindersAgentConnection::readEvent(std::string_view requestIdentifier, std::string request,
                                         ReplyCallback reply)
{
    start(requestIdentifier, restartOnCancellation, std::move(reply),
          calendarRequestOperation<CalendarEventRequest, CalendarEventRecord>(
              m_context.executor, std::move(request), &CalendarRequestDecoder::event,
              [](AppleCalendarExecuting& calendar, CalendarEventRequest decoded,
                 const CancellationToken& c, OperationCompletion<CalendarEventRecord> done) {
                  calendar.readEvent(std::move(decoded), c, std::move(done));
              }));
}

void RemindersAgentConnection::createEvent(std::string_view requestIdentifier, std::string request,
                                           ReplyCallback reply)
{
    // The mutation kind covers decoding too: a malformed request is counted at admission and
    // uncounted in finish() after its refusal is sent.
    start(requestIdentifier, mutation, std::move(reply),
          calendarRequestOperation<CalendarCreateRequest, CalendarEventRecord>(
              m_context.executor, std::move(request), &CalendarRequestDecoder::create,
              [](AppleCalendarExecuting& calendar, CalendarCreateRequest decoded,
                 const CancellationToken& c, OperationCompletion<CalendarEventRecord> done) {
                  calendar.createEvent(std::move(decoded), c, std::move(done));
              }));
}

void RemindersAgentConnection::updateEvent(std::string_view requestIdentifier, std::string request,
                                           ReplyCallback reply)
{
    start(requestIdentifier, mutation, std::move(reply),
          calendarRequestOperation<CalendarUpdateRequest, CalendarEventRecord>(
              m_context.executor, std::move(request), &CalendarRequestDecoder::update,
              [](AppleCalendarExecuting& calendar, CalendarUpdateRequest decoded,
                 const CancellationToken& c, OperationCompletion<CalendarEventRecord> done) {
                  calendar.updateEvent(std::move(decoded), c, std::move(done));
              }));
}

void RemindersAgentConnection::deleteEvent(std::string_view requestIdentifier, std::string request,
                                           ReplyCallback reply)
{
    // Uses the same decoder as readEvent(), so a change to that request format affects both. The
    // kind differs: this one is tracked as a mutation.
    start(requestIdentifier, mutation, std::move(reply),
          calendarRequestOperation<CalendarEventRequest, CalendarDeleteResult>(
              m_context.executor, std::move(request), &CalendarRequestDecoder::event,
              [](AppleCalendarExecuting& calendar, CalendarEventRequest decoded,
                 const CancellationToken& c, OperationCompletion<CalendarDeleteResult> done) {
                  calendar.deleteEvent(std::move(decoded), c, std::move(done));
              }));
}

} // namespace quorvel::eventkit
