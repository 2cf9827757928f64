/*
 * Tracks at most one core process, serving one data home, and shares it among clients known by
 * numeric keys. A handshake joins the running core, starts one, or waits in line while a stopping
 * core or one for another data home ends. Requests then go to the core, and its events are routed
 * back by client or request id. When the last client detaches, the core is told to stop, and its
 * end lets waiting handshakes go on. Shared state is guarded by m_lock, released before client
 * callbacks run or the core is sent anything; a generation number tells callbacks of an earlier
 * core from current ones.
 */
#include "broker/BrokerManager.h"

#include "broker_protocol/BrokerProtocol.h"
#include "foundation/Crypto.h"
#include "foundation/Json.h"
#include "foundation/SharedDirectories.h"
#include "foundation/Text.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <limits>
#include <vector>

#include <syslog.h>
#include <unistd.h>

namespace quorvel::broker {
namespace {

namespace bp = quorvel::broker_protocol;

using Stage = BrokerManager::AuthenticationFailure::Stage;

// The client that stands for the core's local services while they serve (never a connection's
// key, which counts up from 1).
constexpr BrokerManager::ClientKey localServicesClient =
    std::numeric_limits<BrokerManager::ClientKey>::max();
constexpr std::string_view localServicesClientId = "local-services";
constexpr std::string_view localServicesClientKind = "local_services";

// An unset data home equals nothing, so a missing core home counts as a mismatch.
bool sameDataHome(const std::optional<std::string>& a, const std::string& b)
{
    return a && foundation::canonicallyEqual(*a, b);
}

// Works on the text alone: no symbolic link is resolved and the folder need not exist.
// lexically_normal turns "/a/b/../c/" into "/a/c/", and the loop then takes off the slash, giving
// "/a/c"; the size check keeps "/" itself.
std::string standardized(const std::filesystem::path& path)
{
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

void systemLog(std::string_view text)
{
    // syslog needs a terminated string, which a string_view does not promise, hence the copy. The
    // fixed format below keeps a percent sign in the text from being read as a conversion.
    const std::string line(text);
    ::syslog(LOG_NOTICE, "%s", line.c_str());
}

} // namespace

std::filesystem::path userHomeDirectory()
{
    return foundation::homeDirectory().value_or("/");
}

// Brings the spellings of a data home to one form, which authenticateNow compares with the running
// core's. With home /home/u and working directory /srv, an absent or blank value gives
// /home/u/.quorvel, "~/work/" gives /home/u/work, and "data" gives /srv/data. Only "~" and "~/"
// are expanded: "~bob" is taken as a relative name and gives /srv/~bob.
std::string canonicalDataHome(const std::optional<std::string>& dataHome,
                              const std::filesystem::path& homeDirectory,
                              const std::filesystem::path& workingDirectory)
{
    const std::string trimmed = dataHome ? foundation::trimWhitespace(*dataHome) : std::string();
    if (trimmed.empty()) {
        return standardized(homeDirectory / ".quorvel");
    }
    std::filesystem::path path;
    if (trimmed == "~") {
        path = homeDirectory;
    } else if (trimmed.starts_with("~/")) {
        path = homeDirectory / trimmed.substr(2);
    } else {
        path = trimmed;
    }
    if (path.is_relative()) {
        path = workingDirectory / path;
    }
    return standardized(path);
}

// Parses the whole line as JSON; text that does not parse or is not an object is simply not the
// ready event. handleCoreEvent does not come through here, as it gets the same answer from its
// single envelope scan.
bool isCoreReadyEvent(std::string_view line)
{
    auto parsed = foundation::parseJson(line);
    if (!parsed || !parsed->is_object()) {
        return false;
    }
    const auto& object = parsed->get_object();
    const auto* type = object.if_contains("type");
    const auto* event = object.if_contains("event");
    return type && foundation::jsonString(*type) == "event" && event &&
           foundation::jsonString(*event) == "core.ready";
}

std::string BrokerManagerError::dataHomeMismatch(const std::optional<std::string>& expected,
                                                 const std::optional<std::string>& actual)
{
    return "The Quorvel broker is already serving data home " + expected.value_or("<default>") +
           "; requested " + actual.value_or("<default>") + ".";
}

std::string BrokerManagerError::coreStopTimeout()
{
    return "The previous Quorvel core did not stop in time.";
}

BrokerManager::BrokerManager(boost::asio::any_io_executor executor, Options options)
    : m_executor(std::move(executor)), m_options(std::move(options))
{
    if (m_options.homeDirectory.empty()) {
        m_options.homeDirectory = userHomeDirectory();
    }
    if (m_options.workingDirectory.empty()) {
        // The overload with an error code does not throw; on failure the working directory stays
        // empty and relative data homes remain relative.
        std::error_code ignored;
        m_options.workingDirectory = std::filesystem::current_path(ignored);
    }
    if (!m_options.log) {
        m_options.log = systemLog;
    }
    if (!m_options.core.log) {
        // Captures a copy of the log function instead of the manager, so the core can still log
        // after the manager is gone.
        m_options.core.log = [log = m_options.log](std::string_view text) { log(text); };
    }
}

std::shared_ptr<BrokerManager> BrokerManager::create(boost::asio::any_io_executor executor,
                                                     Options options)
{
    // The listeners' callback needs a weak reference to the manager, which exists only once a
    // shared_ptr owns it, so they are made here and not in the constructor. By now the constructor
    // has also filled in the default log that is passed on to them.
    std::shared_ptr<BrokerManager> manager(new BrokerManager(executor, std::move(options)));
    manager->m_listeners = LocalServiceListeners::create(
        executor, LocalServiceListeners::Options{
                      .onWaiting =
                          [weak = std::weak_ptr(manager)](const std::string& dataHome) {
                              if (auto self = weak.lock()) {
                                  self->serveWaitingClient(dataHome);
                              }
                          },
                      .holdActivity = manager->m_options.holdActivity,
                      .log = manager->m_options.log,
                      .remember = manager->m_options.rememberLocalServices,
                  });
    return manager;
}

void BrokerManager::restoreLocalServices(HeldLocalServices remembered)
{
    m_listeners->restore(std::move(remembered));
}

HeldLocalServices BrokerManager::heldLocalServices() const
{
    return m_listeners->held();
}

void BrokerManager::serveWaitingClient(const std::string& dataHome)
{
    // A core started for a folder that is gone would make an empty data home in its place and
    // serve nobody; its sockets go instead, and their clients are refused rather than kept
    // waiting.
    if (!isOwnFolder(dataHome)) {
        log("Quorvel local services let go: the data home is not a folder of this user: ",
            dataHome.substr(0, 200));
        m_listeners->drop(dataHome);
        return;
    }
    attachLocalServices(dataHome);
}

// Registers the core's local services as a client of their own, so that the core is not stopped
// for want of clients while they serve. Does nothing when that client is already registered,
// pending or about to resume. Takes m_lock itself, so it must be called without it.
void BrokerManager::attachLocalServices(const std::string& dataHome)
{
    {
        std::unique_lock lock(m_lock);
        if (m_clients.contains(localServicesClient) ||
            m_pendingAuthentications.contains(localServicesClient) ||
            m_resuming.contains(localServicesClient)) {
            return;
        }
        if (m_coreStopping || (m_core && !sameDataHome(m_coreDataHome, dataHome))) {
            // Another data home's core, or one on its way out: the socket is watched again once
            // it has ended, which it need not put off for its kept-alive connections.
            auto core = coreToYieldLocked();
            lock.unlock();
            askToYield(core);
            return;
        }
    }
    // 32 random bytes become a token of 64 hex characters. It goes both to the process that may be
    // started and into the handshake, so the two must carry the same text. A failure here leaves
    // nothing registered, and the listeners are asked to retry.
    auto random = foundation::secureRandomBytes(32);
    if (!random) {
        m_listeners->retryLater();
        return;
    }
    std::string token = foundation::hexEncode(*random);
    auto handshake = foundation::writeJson(boost::json::object{
        {"protocol", 2},
        {"type", "handshake"},
        {"token", token},
        {"client_kind", localServicesClientKind}});
    if (!handshake) {
        m_listeners->retryLater();
        return;
    }
    authenticate(localServicesClient, std::string(localServicesClientId), token, dataHome,
                 std::move(*handshake), [](std::string) {},
                 [weak = weak_from_this()](std::optional<AuthenticationFailure> failure) {
                     auto self = weak.lock();
                     if (!self || !failure) {
                         return;
                     }
                     self->log("Quorvel core could not be started for its local services: ",
                               failure->description);
                     // A failure at the Core stage comes after the client was entered in
                     // m_clients, so it has to be taken out again. A failure at the Call stage
                     // entered nothing.
                     if (failure->stage == Stage::Core) {
                         self->detach(localServicesClient, localServicesClientKind,
                                      localServicesClientId);
                     }
                     self->m_listeners->retryLater();
                 });
}

// Picks the core to ask for an early end, at most once per generation: after generation 3 has been
// asked, further calls give null until a core of another generation is ready. A core that is not
// ready yet also gives null, and handleCoreEvent asks again when it becomes ready. The caller must
// hold m_lock and pass the result to askToYield after releasing it, because the core is marked as
// asked here.
std::shared_ptr<CoreProcess> BrokerManager::coreToYieldLocked()
{
    if (!m_core || !m_readyEvent || m_coreStopping || m_yieldAsked == m_coreGeneration) {
        return nullptr;
    }
    m_yieldAsked = m_coreGeneration;
    return m_core;
}

// Accepts null, so callers can pass on the result of coreToYieldLocked unchecked. The response is
// dropped: what waiting clients go by is the end of the core, not its answer.
void BrokerManager::askToYield(const std::shared_ptr<CoreProcess>& core)
{
    if (!core) {
        return;
    }
    if (auto request = bp::coreLocalServicesYieldRequest(); !request.empty()) {
        core->send(std::move(request), [](std::string) {});
    }
}

void BrokerManager::detachLocalServices()
{
    detach(localServicesClient, localServicesClientKind, localServicesClientId);
}

// Returns whether the event was one of the three known here. The data home is copied under the
// lock and used after it, since attaching and detaching lock the same non-recursive mutex. A
// report from an earlier generation counts as handled but changes nothing, so it cannot attach or
// detach the client of a newer core.
bool BrokerManager::handleLocalServicesEvent(const std::string& line, std::string_view event,
                                             Generation generation)
{
    if (event == "localServices.endpoints") {
        auto endpoints = reportedLocalServiceEndpoints(line);
        std::optional<std::string> dataHome;
        {
            std::lock_guard lock(m_lock);
            if (m_coreGeneration == generation) {
                dataHome = m_coreDataHome;
            }
        }
        // A readable report from an earlier core falls through both branches without a log entry.
        if (dataHome && endpoints) {
            m_listeners->report(*dataHome, std::move(*endpoints));
        } else if (!endpoints) {
            log("Quorvel core reported its local services unreadably: ", line.substr(0, 200));
        }
        return true;
    }
    if (event == "localServices.busy") {
        std::optional<std::string> dataHome;
        {
            std::lock_guard lock(m_lock);
            if (m_coreGeneration == generation) {
                dataHome = m_coreDataHome;
            }
        }
        if (dataHome) {
            attachLocalServices(*dataHome);
        }
        return true;
    }
    if (event == "localServices.idle") {
        {
            std::lock_guard lock(m_lock);
            if (m_coreGeneration != generation) {
                return true;
            }
        }
        // If the local services were the last client, this also stops the core.
        detachLocalServices();
        return true;
    }
    return false;
}

void BrokerManager::log(std::string_view prefix, std::string_view description)
{
    m_options.log(std::string(prefix) + std::string(description));
}

void BrokerManager::authenticate(ClientKey client, std::string clientId, std::string token,
                                 std::optional<std::string> dataHome, std::string handshake,
                                 EventCallback eventCallback, Completion completion)
{
    // The data home is resolved and the three deadlines are fixed once, on arrival. They travel
    // with the handshake, so one that is queued or retried several times gets no extra time.
    authenticateNow(
        client,
        Handshake{std::move(clientId), std::move(token),
                  canonicalDataHome(dataHome, m_options.homeDirectory, m_options.workingDirectory),
                  std::move(handshake), std::move(eventCallback), std::move(completion),
                  std::chrono::steady_clock::now() + m_options.stopWaitLimit,
                  std::chrono::steady_clock::now() + m_options.otherDataHomeWaitLimit,
                  std::chrono::steady_clock::now() + m_options.changingCoreWaitLimit});
}

// Decides what becomes of a handshake, in this order: wait for a stopping core, wait for another
// data home's core, join the running core, or start one. The lock is held across the start, so two
// clients arriving together cannot start two cores. Must be called without m_lock; a resumed call
// must have its key in m_resuming.
void BrokerManager::authenticateNow(ClientKey client, Handshake handshake, Turn turn)
{
    std::unique_lock lock(m_lock);
    if (turn == Turn::Resumed && m_resuming.erase(client) == 0) {
        // The client left after its handshake was taken up: it is forgotten without a reply,
        // and starts no core that nobody would ever stop.
        return;
    }
    if (m_coreStopping) {
        // Wait for the end of the stopping core, at most until the deadline.
        const auto deadline = handshake.deadline;
        waitForCoreEndLocked(lock, client, std::move(handshake), deadline,
                             BrokerManagerError::coreStopTimeout());
        return;
    }

    bool started = false;
    Generation generation = 0;
    if (m_core) {
        if (!sameDataHome(m_coreDataHome, handshake.canonicalHome)) {
            // Only the owner's signed programs get this far: they wait in line for the other
            // data home's core to end (which it does once nothing of its own keeps it), and are
            // refused only when it serves on past the limit.
            auto refusal =
                BrokerManagerError::dataHomeMismatch(m_coreDataHome, handshake.canonicalHome);
            const auto deadline = handshake.otherDataHomeDeadline;
            // Chosen while the lock is still held, but asked only after the handshake is queued,
            // so that a core that ends at once finds the waiter in line.
            auto yielding = coreToYieldLocked();
            waitForCoreEndLocked(lock, client, std::move(handshake), deadline, std::move(refusal));
            // waitForCoreEndLocked has released the lock if the deadline had passed and still
            // holds it otherwise; unlocking a unique_lock that does not own its mutex would throw.
            if (lock.owns_lock()) {
                lock.unlock();
            }
            askToYield(yielding);
            return;
        }
        // Has a value here because m_core and m_coreGeneration are set and cleared together under
        // the lock.
        generation = *m_coreGeneration;
    } else {
        // Taken before the start because both core callbacks carry it. A number is not reused even
        // when the start fails: if 5 fails, the next attempt is 6, and a late callback of 5
        // matches nothing.
        generation = ++m_lastGeneration;
        std::weak_ptr<BrokerManager> weak = weak_from_this();
        // Released by the termination handler itself, which the core may keep after calling it.
        auto activity = std::make_shared<std::shared_ptr<void>>(
            m_options.holdActivity ? m_options.holdActivity() : nullptr);
        // What is lent must be settled below: coreEnded after a failed start, handedOver after a
        // successful one.
        const auto lent = m_listeners->lend(handshake.canonicalHome);
        // An event from another thread during the start waits for m_lock in handleCoreEvent, and
        // by then m_coreGeneration is set, so it is not mistaken for that of an old core.
        auto core = CoreProcess::start(
            m_executor, m_options.core, handshake.token, handshake.canonicalHome,
            [weak, generation](std::string line) {
                if (auto self = weak.lock()) {
                    self->handleCoreEvent(std::move(line), generation);
                }
            },
            [weak, generation, activity](CoreProcessError error) {
                if (auto self = weak.lock()) {
                    self->handleCoreTermination(generation, error);
                }
                // Released after the termination has been handled, so the activity covers that
                // work too, and released even if the manager is gone.
                activity->reset();
            },
            lent.listeners, lent.connections);
        if (!core) {
            lock.unlock();
            m_listeners->coreEnded(handshake.canonicalHome, LocalServiceListeners::Watch::later);
            // A file that another program keeps writing to may stay the same in a moment.
            if (core.error().kind == CoreProcessError::Kind::executableChanging &&
                std::chrono::steady_clock::now() + m_options.changingCoreRetryDelay <
                    handshake.changingCoreDeadline) {
                startAgainLater(client, std::move(handshake));
                return;
            }
            handshake.completion(AuthenticationFailure{Stage::Call, core.error().description()});
            return;
        }
        m_listeners->handedOver(handshake.canonicalHome);
        m_core = *core;
        m_coreGeneration = generation;
        m_coreDataHome = handshake.canonicalHome;
        started = true;
    }

    // Registration comes before the core has accepted the handshake, so a later Core-stage failure
    // must be followed by detach. A client that authenticates again replaces its callback and does
    // not get events twice.
    m_clients.insert_or_assign(client, handshake.eventCallback);
    m_clientIdentifiersById.insert_or_assign(handshake.clientId, client);

    // A client joining a ready core missed the ready event, so the stored line is replayed to it,
    // ahead of its completion.
    if (m_readyEvent) {
        std::string ready = *m_readyEvent;
        lock.unlock();
        handshake.eventCallback(std::move(ready));
        handshake.completion(std::nullopt);
        return;
    }
    m_pendingAuthentications.insert_or_assign(client, std::move(handshake.completion));
    auto core = m_core;
    lock.unlock();
    // Only the call that started the core sends its handshake. Clients joining before the core is
    // ready just leave their completion among the pending ones, which handleCoreAuthentication
    // answers together.
    if (started) {
        core->authenticate(std::move(handshake.bytes), [weak = weak_from_this(), generation](
                                                           std::optional<CoreProcessError> error) {
            if (auto self = weak.lock()) {
                self->handleCoreAuthentication(generation, std::move(error));
            }
        });
    }
}

// Past the deadline it releases the lock and refuses at once; otherwise it queues the handshake
// and returns with the lock still held. Callers must copy what they need from the handshake first,
// as it is moved in.
void BrokerManager::waitForCoreEndLocked(std::unique_lock<std::mutex>& lock, ClientKey client,
                                         Handshake handshake,
                                         std::chrono::steady_clock::time_point deadline,
                                         std::string refusal)
{
    if (std::chrono::steady_clock::now() >= deadline) {
        lock.unlock();
        handshake.completion(AuthenticationFailure{Stage::Call, std::move(refusal)});
        return;
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(m_executor, deadline);
    // The timer is owned by the queue entry and not by this handler, so erasing the entry also
    // cancels the wait.
    timer->async_wait([weak = weak_from_this(), client, refusal](boost::system::error_code error) {
        auto self = weak.lock();
        if (!self || error) {
            return;
        }
        std::unique_lock guard(self->m_lock);
        auto found = self->m_stopWaiters.find(client);
        // The core ended or the client detached just as the timer fired: whoever removed the entry
        // has dealt with the handshake, so no refusal is sent.
        if (found == self->m_stopWaiters.end()) {
            return;
        }
        auto completion = std::move(found->second.handshake.completion);
        self->m_stopWaiters.erase(found);
        guard.unlock();
        completion(AuthenticationFailure{Stage::Call, refusal});
    });
    m_stopWaiters.insert_or_assign(client, StopWaiter{std::move(handshake), std::move(timer)});
}

void BrokerManager::startAgainLater(ClientKey client, Handshake handshake)
{
    {
        std::lock_guard lock(m_lock);
        // The key is entered before the timer runs, so that a detach during the delay can remove
        // it and the resumed call then gives up.
        m_resuming.insert(client);
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(m_executor,
                                                             m_options.changingCoreRetryDelay);
    // Held through a pointer because captures of a non-mutable lambda are const, and the handshake
    // has to be moved out of it.
    auto waiting = std::make_shared<Handshake>(std::move(handshake));
    // The handler captures its own timer to keep it alive; nothing else owns it once this method
    // returns.
    timer->async_wait([weak = weak_from_this(), client, waiting, timer](boost::system::error_code) {
        if (auto self = weak.lock()) {
            self->authenticateNow(client, std::move(*waiting), Turn::Resumed);
        }
    });
}

// Moves the queued clients to m_resuming under the same lock, so that one leaving before its turn
// is still noticed. The caller must pass the result to resumeStopWaiters after unlocking.
std::map<BrokerManager::ClientKey, BrokerManager::StopWaiter> BrokerManager::takeStopWaitersLocked()
{
    auto waiters = std::move(m_stopWaiters);
    m_stopWaiters.clear();
    for (const auto& [client, waiter] : waiters) {
        m_resuming.insert(client);
    }
    return waiters;
}

// Goes in key order, with the local services' client last. If clients 4 and 6 wait for /a and 5
// for /b, then 4 starts a core for /a, 5 queues again with its old deadline, and 6 joins 4.
void BrokerManager::resumeStopWaiters(std::map<ClientKey, StopWaiter> waiters)
{
    for (auto& [client, waiter] : waiters) {
        waiter.timer->cancel();
        authenticateNow(client, std::move(waiter.handshake), Turn::Resumed);
    }
}

// Answers the pending handshakes with one outcome. On failure it also forgets the core, but leaves
// m_clients alone: the completions get a Core-stage failure, on which their owners detach.
void BrokerManager::handleCoreAuthentication(Generation generation,
                                             std::optional<CoreProcessError> error)
{
    if (error) {
        log("Quorvel core authentication failed: ", error->description());
    }
    std::unique_lock lock(m_lock);
    if (m_coreGeneration != generation) {
        return;
    }
    auto completions = std::move(m_pendingAuthentications);
    m_pendingAuthentications.clear();
    std::shared_ptr<CoreProcess> failedCore;
    std::map<ClientKey, StopWaiter> waiters;
    std::optional<std::string> endedHome;
    if (error) {
        endedHome = m_coreDataHome;
        failedCore = std::move(m_core);
        m_core.reset();
        m_coreGeneration.reset();
        m_coreDataHome.reset();
        m_readyEvent.reset();
        m_coreStopping = false;
        m_requestOwners.clear();
        m_clientIdentifiersById.clear();
        waiters = takeStopWaitersLocked();
    }
    lock.unlock();

    const std::optional<AuthenticationFailure> outcome =
        error ? std::optional(AuthenticationFailure{Stage::Core, error->description()})
              : std::nullopt;
    for (auto& [client, completion] : completions) {
        completion(outcome);
    }
    // The core is no longer reachable through m_core, so a detach from the completions cannot stop
    // it; this call does.
    if (failedCore) {
        failedCore->stop();
    }
    // Comes before the waiters are resumed, since one of them may start a core at once and lend
    // the same home's listeners again.
    if (endedHome) {
        m_listeners->coreEnded(*endedHome, LocalServiceListeners::Watch::later);
    }
    resumeStopWaiters(std::move(waiters));
}

void BrokerManager::handleCoreEvent(std::string line, Generation generation)
{
    // One reading of the line for readiness and both routing identifiers, outside the lock.
    const auto fields = bp::scanCoreEnvelope(line);
    std::unique_lock lock(m_lock);
    if (m_coreGeneration != generation) {
        return;
    }
    const bool isEvent = fields && fields->type == "event";
    if (isEvent && fields->event && fields->event->starts_with("localServices.")) {
        // Meant for the broker alone.
        lock.unlock();
        handleLocalServicesEvent(line, *fields->event, generation);
        return;
    }
    std::shared_ptr<CoreProcess> yielding;
    if (isEvent && fields->event == "core.ready") {
        // Keeping the line has three effects: later clients get it replayed, send begins to accept
        // requests, and the core may now be asked to yield.
        m_readyEvent = line;
        // A client of another data home came while this core was starting.
        const bool otherWaits =
            std::any_of(m_stopWaiters.begin(), m_stopWaiters.end(), [&](const auto& waiter) {
                return !sameDataHome(m_coreDataHome, waiter.second.handshake.canonicalHome);
            });
        if (otherWaits) {
            yielding = coreToYieldLocked();
        }
    }
    // An empty id counts as absent, and a long one is cut to the identifier limit before the
    // lookup. Lines that are not events have no routing id.
    auto routingId = [&](const std::optional<std::string>& text) -> std::optional<std::string> {
        if (!isEvent || !text || text->empty()) {
            return std::nullopt;
        }
        return foundation::cutToGraphemes(*text, bp::maximumIdentifierCharacters);
    };
    std::vector<EventCallback> recipients;
    auto callbackOf = [&](ClientKey client) {
        if (auto found = m_clients.find(client); found != m_clients.end()) {
            recipients.push_back(found->second);
        }
    };
    // The client id takes precedence over the request id. An id that matches nobody sends the line
    // to nobody; it does not fall back to the broadcast below, which is for lines without an id.
    if (auto clientId = routingId(fields ? fields->payloadClientId : std::nullopt)) {
        if (auto found = m_clientIdentifiersById.find(*clientId);
            found != m_clientIdentifiersById.end()) {
            callbackOf(found->second);
        }
    } else if (auto requestId = routingId(fields ? fields->payloadRequestId : std::nullopt)) {
        if (auto found = m_requestOwners.find(*requestId); found != m_requestOwners.end()) {
            callbackOf(found->second);
        }
    } else {
        for (const auto& [client, callback] : m_clients) {
            recipients.push_back(callback);
        }
    }
    lock.unlock();
    askToYield(yielding);
    for (const auto& callback : recipients) {
        callback(line);
    }
}

// Clients other than the local services stay registered and are told of the end through an event,
// but their ids are forgotten: to reach a core again they must authenticate again. The log entry
// is written before the generation check, so the end of an already forgotten core is logged too.
void BrokerManager::handleCoreTermination(Generation generation, const CoreProcessError& error)
{
    const std::string description = error.description();
    log("Quorvel core terminated: ", description);
    std::unique_lock lock(m_lock);
    if (m_coreGeneration != generation) {
        return;
    }
    auto completions = std::move(m_pendingAuthentications);
    m_pendingAuthentications.clear();
    std::vector<EventCallback> callbacks;
    for (const auto& [client, callback] : m_clients) {
        callbacks.push_back(callback);
    }
    const auto endedHome = m_coreDataHome;
    // The local services' client stood for the core that ended; the next core has a new one.
    m_clients.erase(localServicesClient);
    m_core.reset();
    m_coreGeneration.reset();
    m_coreDataHome.reset();
    m_readyEvent.reset();
    m_coreStopping = false;
    m_requestOwners.clear();
    m_clientIdentifiersById.clear();
    auto waiters = takeStopWaitersLocked();
    lock.unlock();

    for (auto& [client, completion] : completions) {
        completion(AuthenticationFailure{Stage::Core, description});
    }
    const std::string event = bp::coreTerminatedEvent(description);
    for (const auto& callback : callbacks) {
        callback(event);
    }
    if (endedHome) {
        m_listeners->coreEnded(*endedHome, LocalServiceListeners::Watch::now);
    }
    resumeStopWaiters(std::move(waiters));
}

void BrokerManager::send(ClientKey client, std::string request, Reply reply)
{
    // Read before the request is moved into the stamped form.
    std::string id = bp::coreMessageId(request);
    send(client, bp::StampedCoreRequest{std::move(request), {}, std::move(id)}, std::move(reply));
}

void BrokerManager::send(ClientKey client, bp::StampedCoreRequest request, Reply reply)
{
    const std::string id = request.id;
    std::unique_lock lock(m_lock);
    if (!m_core || !m_readyEvent) {
        lock.unlock();
        reply(bp::coreErrorResponse(id, "core_not_authenticated",
                                    "Authenticate the Quorvel core broker first."));
        return;
    }
    // Refused before it is recorded, so "unknown" does not become a key in m_requestOwners.
    if (id == "unknown") {
        lock.unlock();
        reply(bp::coreErrorResponse(id, "invalid_core_request",
                                    "The Quorvel core request is invalid."));
        return;
    }
    // Ids share one space across clients: while client 3 has "a1" in flight, "a1" from client 5 is
    // refused, until the response arrives or client 3 detaches.
    if (m_requestOwners.contains(id)) {
        lock.unlock();
        reply(bp::coreErrorResponse(id, "duplicate_core_request",
                                    "Duplicate quorvel-core request id: " + id + "."));
        return;
    }
    // Recorded before sending, so that an event naming this request finds its owner even if it
    // arrives at once.
    m_requestOwners.emplace(id, client);
    auto core = m_core;
    lock.unlock();
    core->send(std::move(request), [weak = weak_from_this(), id, client,
                                    reply = std::move(reply)](std::string response) {
        if (auto self = weak.lock()) {
            std::lock_guard guard(self->m_lock);
            // The owner is compared because detach may have dropped this entry and another client
            // may have taken the same id since; its entry must stay. The reply below goes out
            // either way.
            if (auto found = self->m_requestOwners.find(id);
                found != self->m_requestOwners.end() && found->second == client) {
                self->m_requestOwners.erase(found);
            }
        }
        reply(std::move(response));
    });
}

void BrokerManager::detach(ClientKey client, std::string_view clientKind, std::string_view clientId)
{
    std::unique_lock lock(m_lock);
    if (auto waiter = m_stopWaiters.find(client); waiter != m_stopWaiters.end()) {
        // A handshake still waiting for the previous core to stop is forgotten without a reply.
        waiter->second.timer->cancel();
        m_stopWaiters.erase(waiter);
    }
    // Makes a handshake that has been taken up but not yet run give up in authenticateNow. A
    // client that is not registered ends at the next check, so calling detach twice does no harm.
    m_resuming.erase(client);
    if (m_clients.erase(client) == 0) {
        return;
    }
    // The same id may have been registered again under another key, whose route must not be
    // removed.
    if (auto found = m_clientIdentifiersById.find(clientId);
        found != m_clientIdentifiersById.end() && found->second == client) {
        m_clientIdentifiersById.erase(found);
    }
    m_pendingAuthentications.erase(client);
    std::erase_if(m_requestOwners, [&](const auto& entry) { return entry.second == client; });
    // Remembered under the lock, so that finishDetach can tell whether the core was replaced while
    // the lock was free.
    const auto generation = m_coreGeneration;
    const auto core = m_core;
    const bool coreIsReady = m_readyEvent.has_value();
    lock.unlock();

    // Sent before finishDetach, which may stop the core.
    if (core && bp::shouldNotifyCoreOfClientDisconnect(clientKind, coreIsReady)) {
        std::string disconnect = bp::coreClientDisconnectedRequest(clientId, clientKind);
        if (!disconnect.empty()) {
            core->send(std::move(disconnect), [](std::string) {});
        }
    }
    finishDetach(generation);
}

// Stops the core if nobody is left. Both conditions are checked again under the lock, because a
// client may have joined since detach released it; that client keeps the core.
void BrokerManager::finishDetach(std::optional<Generation> generation)
{
    std::unique_lock lock(m_lock);
    if (m_coreGeneration != generation || !m_clients.empty()) {
        return;
    }
    m_readyEvent.reset();
    if (m_core) {
        // m_core stays set until handleCoreTermination reports the end. Until then this flag makes
        // new handshakes wait in line, and the cleared ready event makes send refuse requests.
        m_coreStopping = true;
    }
    m_pendingAuthentications.clear();
    m_requestOwners.clear();
    m_clientIdentifiersById.clear();
    auto core = m_core;
    lock.unlock();
    if (core) {
        core->stop();
    }
}

} // namespace quorvel::broker
