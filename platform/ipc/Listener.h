#pragma once

// The service side: listens on the service's socket and hands every new connection to a
// delegate before any of its messages is handled.
//
// A service launched on demand finds its listening socket as fd 3 with LISTEN_FDS=1 and takes
// it, after checking that it is a listening AF_UNIX stream socket bound to the service's own
// path. A service run by hand binds its own socket, under the same launch lock as a launcher.
//
// Before the delegate sees a connection, the listener has checked that the peer runs as the
// same user (SO_PEERCRED), holds the peer's process by pidfd and has read the client's HELLO
// for this service. Accepting and those looks at the peer are made outside the listener's lock,
// which only the decisions take, one client at a time in the order the backlog gave them. Until
// then a client costs no thread, only a small buffer on the runtime's pool: its first frame may
// be no larger than a HELLO (wire::maximumHelloBodyBytes), and at most maximumWaitingClients may
// wait, from accept until they are answered. When they are all there, a newcomer that has
// spoken (a real client sends HELLO as soon as it connects) takes the place of the oldest client
// that has sent nothing, at once; a silent newcomer takes it only once that one has been silent
// for a second, and otherwise waits outside the places for a moment (its HELLO may be on its
// way) and is closed if it stays silent. When every place is held by a client that has spoken
// (waiting for the delegate or its signature check), newcomers wait in the kernel's backlog until
// a place frees or the one that has waited longest has waited a second and is closed to make
// room. Of one process, one client at a time goes on from HELLO to the delegate and its check
// (maximumAdmittingClientsPerProcess); its others wait their turn with their HELLO read, so that
// a program that keeps many connections coming adds one client to the queue, not many. A
// program that holds many connections can slow others down, never keep them out. A client that
// cannot be served (no thread) is closed unanswered; the service goes on. The delegate then
// accepts (configures, sets a code-signing requirement if it wants one, resumes) or refuses.
// The requirement is checked before ACCEPT is sent; a peer that fails it is invalidated (the
// connection's invalidation handler runs). A refused peer hears nothing and none of its handlers
// run.
//
// Answered clients count against the service's bound (maximumClients) until they end. Past it,
// a newcomer takes the place of the answered client idle longest of the process that holds the
// most places, whatever that client did before (it may have completed the service's own
// handshake, Connection::setIntroduction), never of one carrying work; a process gives up a
// place only while it holds more than the newcomer's, so that a program holding many idle
// places gives them up before the owner's command loses its one. While the service is full, a
// process that itself holds an idle client that has not completed the handshake is given no
// other place. A service whose clients introduce themselves first thing also ends those that
// have not begun to within a time (introductionTimeout).
//
// A service launched on demand may leave by itself once it has been idle: no connection open
// (accepted or still on its way in) and no activity the service holds for work the listener
// cannot see. It then takes the launch lock, accepts whoever arrived meanwhile (and stays), or
// else closes its socket and exits with the lock held. A client that reached the closing socket
// is connected again under that lock and finds a new launch, so no connection is lost.
//
// Threads: every member function may be called from any thread. The delegate runs on the
// listener's strand of the handler pool, one connection at a time. The runtime must outlive the
// listener.
//
// Error codes: those of ServiceDirectory.h and ServiceLauncher.h, and "service_running".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "foundation/Result.h"
#include "platform/ipc/AdmissionSlot.h"
#include "platform/ipc/Connection.h"
#include "platform/ipc/ServiceDirectory.h"

namespace quorvel::ipc {

class Runtime;

class ListenerDelegate
{
public:
    virtual ~ListenerDelegate() = default;

    // Return true to accept (after configuring and resuming the connection), false to refuse.
    virtual bool shouldAcceptNewConnection(const std::shared_ptr<Connection>& connection) = 0;
};

struct ListenerOptions
{
    // Not owned; null means Runtime::shared().
    Runtime* runtime = nullptr;
    // Time limits and queue caps of accepted connections (their runtime is the listener's).
    ConnectionOptions connection;
    // Bounds the wait for the launch lock when the service binds its own socket.
    LaunchOptions bind;
    // Clients accepted and not yet answered: waiting to say HELLO, for the delegate or for
    // their signature check. When all are taken, the client that has waited longest makes room
    // for a newcomer once it has waited a second.
    std::size_t maximumWaitingClients = 64;
    // Clients from accept to their end (waiting, in their check, connected): at most this many
    // of one process, so that one program's connections cannot take every place or thread, and
    // this many in all. A client past its process's share is closed as it is accepted. Past
    // the service's bound, a newcomer takes the place of the answered client that has been idle
    // longest (one that has sent nothing since ACCEPT is idle since then) of the process holding
    // the most places, handshake or not; that process must hold more places than the
    // newcomer's (with one more only, the client must have been idle a second). A client that
    // carries work (a message being handled, a reply owed either way) is never ended for
    // another, and when no client may make room, the newcomer is closed. So is a newcomer
    // whose own process holds an idle client that has not completed the handshake (see
    // Connection::setIntroduction): it keeps the places it has, and ending another program's
    // client for it would only send that program round to take one back.
    std::size_t maximumClientsPerProcess = 16;
    std::size_t maximumClients = 1024;
    // Clients of one process past HELLO and not yet answered (before the delegate or in their
    // signature check): at most this many at once. The process's next ones wait, their HELLO
    // read and their places held, and go on in the order they came as those end, so that one
    // program's many connections queue behind each other, not ahead of another program's.
    std::size_t maximumAdmittingClientsPerProcess = 1;
    // An answered client that has not begun the service's own handshake this long after ACCEPT
    // is ended (Connection::setIntroduction); zero: never. For a service whose clients introduce
    // themselves first thing.
    std::chrono::milliseconds introductionTimeout{0};

    struct IdleExit
    {
        std::chrono::milliseconds after{60'000};
        // Runs with the socket closed and the launch lock held; it must end the process (the
        // lock goes with it). Empty: _exit(0).
        std::function<void()> exit;
    };
    // Only for a service launched on demand; a service run by hand never leaves by itself.
    std::optional<IdleExit> idleExit;
};

class Listener final : public std::enable_shared_from_this<Listener>
{
public:
    // The XPC service of the app bundle this program is part of: the program must be
    // <bundle>/Contents/XPCServices/<name>.xpc/Contents/MacOS/<name>.
    static foundation::Result<std::shared_ptr<Listener>>
    serviceListener(ListenerOptions options = {});
    // A per-user service by name.
    static foundation::Result<std::shared_ptr<Listener>> machService(std::string_view name,
                                                                     ListenerOptions options = {});
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    void setDelegate(std::shared_ptr<ListenerDelegate> delegate);
    void resume();
    // Stops accepting; connections already accepted go on.
    void invalidate();

    const std::string& serviceName() const;
    // Whether a launcher passed the socket (the service was launched on demand).
    bool launchedOnDemand() const;
    // Keeps the service from leaving while the returned token lives (for work that outlasts
    // every connection, such as a child process still stopping). Any thread.
    std::shared_ptr<void> beginActivity();

private:
    struct State;
    struct Greeting;
    struct Waiting;
    struct Client;
    Listener(Runtime& runtime, ServiceEndpoint endpoint, ListenerOptions options, UniqueFd fd,
             bool launchedOnDemand);
    static foundation::Result<std::shared_ptr<Listener>> listen(const ServiceEndpoint& endpoint,
                                                                ListenerOptions options);
    // A pass takes clients from the backlog until it is empty (then waits on the socket) or
    // until it must stop for now; one runs at a time, on the pool, outside the lock.
    void startAcceptPassLocked();
    void runAcceptPass();
    void endAcceptPassLocked();
    void armWaitLocked();
    void closeAcceptorLocked();
    // Decides on one accepted client: greets it, or leaves `fd` for the caller to close.
    void admitLocked(UniqueFd& fd, PeerCredentials& peer, std::optional<bool> spoken);
    // Accepts again at `when` (once: a look already due stands), without a wait on the socket.
    void lookAgainLocked(std::chrono::steady_clock::time_point when);
    void decide(const std::shared_ptr<Connection>& connection);
    void greetLocked(UniqueFd fd, PeerCredentials peer, bool onProbation);
    void placeGreetingLocked(const std::shared_ptr<Greeting>& greeting);
    void endGreetingAtLocked(const std::shared_ptr<Greeting>& greeting,
                             std::chrono::steady_clock::time_point when);
    void readGreetingLocked(const std::shared_ptr<Greeting>& greeting);
    void onGreetingReadable(const std::shared_ptr<Greeting>& greeting);
    // Makes the connection of a client whose HELLO is read, and hands it to the delegate, when
    // its process may have one more client admitted (or was given the turn); unlocks `lock`
    // to do so.
    enum class Turn
    {
        Asked,
        Given,
    };
    void goOnLocked(const std::shared_ptr<Greeting>& greeting, std::unique_lock<std::mutex>& lock,
                    Turn turn);
    // One of the process's clients has been answered or has ended before: the next one goes on.
    void endAdmittingLocked(pid_t pid);
    void endGreetingLocked(Greeting& greeting);
    AdmissionSlot takeAdmissionSlotLocked(std::shared_ptr<Waiting> place);
    void forgetWaitingLocked(Waiting& place);
    std::shared_ptr<Waiting> oldestSilentLocked();
    // Ends one unanswered client for a newcomer; false when none may make room yet.
    bool makeRoomLocked(bool newcomerHasSpoken);
    bool withinProcessShareLocked(pid_t pid) const;
    // A token held from a client's accept to its end, counting it for its process and in all.
    std::shared_ptr<void> clientTokenLocked(const std::shared_ptr<Client>& client,
                                            std::shared_ptr<void> activity);
    void uncountClientLocked(Client& client);
    void forgetClientLocked(Client& client);
    // Whether the service is full and the process holds an answered client that is idle and
    // has not completed the service's handshake: such a process uses the places it holds, and
    // its newcomers are closed rather than take another client's place (which would only make
    // that one's program reconnect in turn, round and round).
    bool holdsIdlePlaceWhileFullLocked(pid_t pid) const;
    // The answered client that should make room for a newcomer of `newcomer` while the service
    // is full, other than those passed over; null when none may. And ends it.
    std::shared_ptr<Client> idleClientToMakeRoomLocked(
        pid_t newcomer, std::span<const Client* const> passedOver) const;
    bool makeRoomAmongClientsLocked(pid_t newcomer);
    std::shared_ptr<void> beginActivityLocked();
    void endActivity();
    void armIdleTimerLocked();
    void leaveIfStillIdle(std::uint64_t generation);

    std::unique_ptr<State> m_state;
};

} // namespace quorvel::ipc
