#pragma once

// One accepted client connection: the handshake gate, the table of its requests in flight, and
// the common path every operation takes (admission under the per-connection and agent-wide
// caps, the request time-out, cancellation by the client, the end of the connection, and the
// agent restart some of these ask for). It is the connection's exported object; the sixteen
// operations decode their requests and call the executor (the dispatch, in the .cpp).
//
// What a client can rely on: every admitted request is answered at most once, within the
// request time-out unless the client withdraws it or the connection ends first; a withdrawn or
// abandoned request is never answered (its IPC reply is dropped).
//
// Threads: every member may be called from any thread. The lock guards the handshake state,
// the request table and the restart flag. The coordinator and restart controller may be entered
// with the lock held (they never call back); replies, the idle controller, task cancellation
// and restart scheduling always happen with no lock held. Operations run as tasks on the context's
// executor and finish on whatever thread the store executor completes them. Timers and tasks
// hold the connection weakly. The context's objects must outlive every task and timer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "eventkit_agent/operations/AppleEventKitExecuting.h"
#include "eventkit_agent/service/RemindersAgentConstants.h"
#include "eventkit_agent/service/RemindersAgentIdleController.h"
#include "eventkit_agent/service/RemindersAgentRequestCoordinator.h"
#include "eventkit_agent/service/RemindersAgentRestartController.h"
#include "eventkit_agent/service/RemindersAgentTrustProfile.h"
#include "platform/ipc/ExportedObject.h"

namespace quorvel::eventkit {

// What every connection of the agent shares.
struct RemindersAgentConnectionContext
{
    std::shared_ptr<AppleEventKitExecuting> executor;
    RemindersAgentTrustProfile profile;
    std::shared_ptr<RemindersAgentIdleController> lifecycle;
    std::shared_ptr<RemindersAgentRequestCoordinator> requestCoordinator;
    std::shared_ptr<RemindersAgentRestartController> restartController;
    // Runs the request timers and starts the operations' tasks.
    boost::asio::any_io_executor tasks;
    std::chrono::milliseconds requestTimeout = remindersAgentRequestTimeout;
};

// How a request behaves when it is cut short.
struct RemindersAgentRequestKind
{
    // It changes reminders or calendars: a time-out answers that the outcome is unknown.
    bool isMutation = false;
    // Withdrawing, timing out or abandoning it restarts the agent (the store may be stuck).
    bool restartAgentOnCancellation = false;
};

class RemindersAgentConnection final : public ipc::ExportedObject,
                                       public std::enable_shared_from_this<RemindersAgentConnection>
{
public:
    using ReplyCallback = std::function<void(std::string bytes)>;
    // Produces the bytes of a success reply, or an OperationError.
    using Operation = std::function<void(const CancellationToken& cancellation,
                                         OperationCompletion<std::string> completion)>;

    static std::shared_ptr<RemindersAgentConnection>
    create(RemindersAgentConnectionContext context);
    ~RemindersAgentConnection() override;
    RemindersAgentConnection(const RemindersAgentConnection&) = delete;
    RemindersAgentConnection& operator=(const RemindersAgentConnection&) = delete;

    // From the IPC layer: the eighteen selectors of remindersAgentXpcProtocol().
    void handleMessage(std::string_view selector, ipc::Arguments arguments,
                       ipc::Reply reply) override;

    void handshake(std::int64_t protocolVersion, std::string_view buildEpoch, ReplyCallback reply);

    void authorizationStatus(std::string_view requestIdentifier, ReplyCallback reply);
    void requestAccess(std::string_view requestIdentifier, ReplyCallback reply);
    void discoverReminderLists(std::string_view requestIdentifier, ReplyCallback reply);
    void listReminderLists(std::string_view requestIdentifier, ReplyCallback reply);
    void searchReminders(std::string_view requestIdentifier, std::string_view request,
                         ReplyCallback reply);
    void createReminder(std::string_view requestIdentifier, std::string_view request,
                        ReplyCallback reply);
    void setReminderCompleted(std::string_view requestIdentifier, std::string_view request,
                              ReplyCallback reply);
    void calendarAuthorizationStatus(std::string_view requestIdentifier, ReplyCallback reply);
    void requestCalendarAccess(std::string_view requestIdentifier, ReplyCallback reply);
    void discoverCalendars(std::string_view requestIdentifier, ReplyCallback reply);
    void listCalendars(std::string_view requestIdentifier, std::string request,
                       ReplyCallback reply);
    void searchEvents(std::string_view requestIdentifier, std::string request, ReplyCallback reply);
    void readEvent(std::string_view requestIdentifier, std::string request, ReplyCallback reply);
    void createEvent(std::string_view requestIdentifier, std::string request, ReplyCallback reply);
    void updateEvent(std::string_view requestIdentifier, std::string request, ReplyCallback reply);
    void deleteEvent(std::string_view requestIdentifier, std::string request, ReplyCallback reply);

    // The common request path of every operation.
    void start(std::string_view requestIdentifier, RemindersAgentRequestKind kind,
               ReplyCallback reply, Operation operation);
    // Withdraws a request; nothing is answered. The identifier is trimmed as admission trims it.
    void cancelRequest(std::string_view requestIdentifier);
    // The end of the connection: every request in flight is abandoned, none is answered.
    void invalidate();
    // At most once per connection.
    void scheduleAgentRestart();

    bool isAuthenticated() const;
    std::size_t activeRequestCount() const;

private:
    struct Request;
    explicit RemindersAgentConnection(RemindersAgentConnectionContext context);

    void finish(const std::string& identifier, std::uint64_t token, std::string reply);
    void timeOut(const std::string& identifier, std::uint64_t token);
    // Everything a removed request still holds, released with no lock held.
    void release(Request& request);

    const RemindersAgentConnectionContext m_context;

    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<Request>> m_requests; // guarded by m_mutex
    bool m_authenticated = false;                               // guarded by m_mutex
    bool m_closed = false;                                      // guarded by m_mutex
    bool m_agentRestartScheduled = false;                       // guarded by m_mutex
    std::uint64_t m_nextToken = 0;                              // guarded by m_mutex
};

} // namespace quorvel::eventkit
