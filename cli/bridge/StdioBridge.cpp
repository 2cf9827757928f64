#include "cli/bridge/StdioBridge.h"

#include "addon/BrokerConnection.h"
#include "app/model/DataHome.h"
#include "cli/bridge/AgentLine.h"
#include "cli/bridge/LineReader.h"
#include "foundation/Base64.h"
#include "foundation/Crypto.h"
#include "foundation/Json.h"
#include "foundation/SharedDirectories.h"
#include "foundation/TerminalText.h"
#include "foundation/Text.h"
#include "foundation/Uuid.h"

#include <QuorvelTrustProfile.h>

#include <boost/json/object.hpp>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

// One bridge runs for each agent session, so whatever it holds is paid as many times: it is a
// native program with one thread of its own, a poll loop over standard input, standard output,
// the broker connection's queue and its timers, and the broker connection's thread.
//
// The MCP itself is the core's; the bridge reads only enough of a line to answer, itself and
// at once, one the protocol cannot carry (AgentLine.h, LineReader.h). Each other line goes to
// the core as its own "mcp.message" request as soon as it is read, without waiting for the
// answers to earlier ones (JSON-RPC pairs answers with requests by id), and every message the
// core's server sends back is written as one line as soon as it comes. So a call that waits for
// the owner's approval holds up nothing else of the session. At most 32 messages are out at
// once; standard input is read on as answers come. What the core's server sends without being
// asked (the tools changed) comes as an "mcp.messages" event for this client.
//
// When standard input ends, the bridge writes the answers still due and leaves, and the broker
// tells the core that this client has gone; so it does at once when standard output can no
// longer be written (the reader closed it). When the core ends or the broker cannot be reached
// any more, every request still out (relayed, or read and not yet relayed) is answered with a
// coded JSON-RPC error (-32603, the code first in its message), standard error says why, and
// the bridge leaves with status 3.

namespace quorvel::cli {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view program = "quorvel-mcp-stdio";
constexpr const char* tokenVariable = "QUORVEL_MCP_TOKEN";
constexpr int protocolVersion = 2;
constexpr auto readyLimit = 15s;
constexpr auto openLimit = 15s;
// The core gives a request of the MCP client up to 60 s.
constexpr auto messageLimit = 70s;
// A request refused in the moment between the core's readiness and the broker marking the
// connection authenticated never reached the core; it is sent again after this pause.
constexpr auto resendPause = 20ms;
// The largest line the core takes from an agent, as it counts it (the message as JSON).
constexpr std::size_t maximumMessageBytes = 1024 * 1024;
// The deepest nesting a reader of the protocol takes, of which the request's envelope holds
// the message two levels down.
constexpr std::size_t maximumMessageDepth = 512 - 2;
// Messages relayed at once and not yet answered by the core; while this many are out, or
// standard output holds this much unwritten, standard input is not read.
constexpr int maximumInFlight = 32;
constexpr std::size_t outputHighWater = 64 * 1024;
constexpr std::size_t readChunkBytes = 64 * 1024;

enum ExitStatus
{
    success = 0,
    coreError = 1,
    usage = 2,
    unreachable = 3,
};

// The broker or the core could not be reached, or a coded refusal: code and sentence.
struct Failure
{
    std::string code;
    std::string message;
};

struct UsageError
{
    std::string message;
};

// Codes of responses that the broker or the transport made because the core could not be
// reached or ended, rather than answers of a running core.
bool isUnreachableCode(std::string_view code)
{
    static const std::set<std::string_view> codes{
        "core_broker_unavailable", "core_broker_authentication_failed",
        "core_broker_error",       "core_not_authenticated",
        "core_process_exited",     "core_protocol_error",
        "core_unavailable"};
    return codes.contains(code);
}

// Per-request codes that say the core or the connection to it has gone, not this message.
bool isEndingCode(std::string_view code)
{
    return code == "core_process_exited" || code == "core_broker_unavailable" ||
           code == "core_not_authenticated";
}

Failure errorOf(const boost::json::object& message)
{
    Failure failure{"core_error", ""};
    if (const auto* error = message.if_contains("error"); error && error->is_object()) {
        const auto& object = error->get_object();
        if (const auto* code = object.if_contains("code");
            code && code->is_string() && !code->get_string().empty()) {
            failure.code = std::string(code->get_string());
        }
        if (const auto* text = object.if_contains("message"); text && text->is_string()) {
            failure.message = std::string(text->get_string());
        }
    }
    return failure;
}

std::string_view textAt(const boost::json::object& object, std::string_view key)
{
    const auto* value = object.if_contains(key);
    return value && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
}

std::string jsonText(std::string_view text)
{
    auto written = foundation::writeJson(boost::json::value(text));
    return written ? std::move(*written) : std::string("\"\"");
}

// Writes all of `text` to a descriptor that may be non-blocking; false on failure.
bool writeFully(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written > 0) {
            text.remove_prefix(static_cast<std::size_t>(written));
        } else if (written < 0 && errno == EAGAIN) {
            pollfd wait{.fd = fd, .events = POLLOUT, .revents = 0};
            (void)::poll(&wait, 1, -1);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

// Standard error takes only the program's own lines; what they quote of outside text is
// marked for a terminal.
void writeError(std::string_view text)
{
    (void)writeFully(STDERR_FILENO,
                     std::string(program) + ": " + foundation::terminalText(text) + "\n");
}

void writeCodedError(const Failure& failure)
{
    (void)writeFully(STDERR_FILENO, foundation::terminalText(failure.code) + ": " +
                                        foundation::terminalText(failure.message) + "\n");
}

// How the system describes an error, as node writes it: "EPIPE: broken pipe, write".
std::string systemErrorText(int error)
{
    const char* name = ::strerrorname_np(error);
    std::string description = std::strerror(error);
    if (!description.empty()) {
        description[0] =
            static_cast<char>(std::tolower(static_cast<unsigned char>(description[0])));
    }
    return std::string(name ? name : "EIO") + ": " + description + ", write";
}

bool isPipeOrSocket(int fd)
{
    struct stat status
    {
    };
    return ::fstat(fd, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
}

// The texts the broker connection hands over, queued for the main thread, which a descriptor
// wakes.
class Inbox final
{
public:
    struct Item
    {
        bool connectionEnded = false;
        std::string text;
    };

    Inbox() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        if (m_fd < 0) {
            throw std::runtime_error("no event descriptor can be made");
        }
    }
    ~Inbox() { ::close(m_fd); }
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    int fd() const { return m_fd; }

    void push(bool connectionEnded, std::string text)
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) {
            return;
        }
        m_items.push_back({connectionEnded, std::move(text)});
        const std::uint64_t one = 1;
        (void)!::write(m_fd, &one, sizeof one);
    }

    std::deque<Item> take()
    {
        std::uint64_t count = 0;
        (void)!::read(m_fd, &count, sizeof count);
        std::deque<Item> items;
        std::lock_guard lock(m_mutex);
        items.swap(m_items);
        return items;
    }

    void close()
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_items.clear();
    }

private:
    int m_fd;
    std::mutex m_mutex;
    bool m_closed = false;    // guarded by m_mutex
    std::deque<Item> m_items; // guarded by m_mutex
};

// Standard output, written as far as it takes without waiting; the rest waits in order.
class Output final
{
public:
    Output() : m_nonBlocking(isPipeOrSocket(STDOUT_FILENO))
    {
        if (m_nonBlocking) {
            const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
            m_nonBlocking = flags >= 0 && ::fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK) == 0;
        }
    }

    void write(std::string_view line)
    {
        if (failed()) {
            return;
        }
        m_pending.append(line);
        flushSome();
    }

    // Writes what the descriptor takes now.
    void flushSome()
    {
        while (m_offset < m_pending.size() && !failed()) {
            const ssize_t written =
                ::write(STDOUT_FILENO, m_pending.data() + m_offset, m_pending.size() - m_offset);
            if (written > 0) {
                m_offset += static_cast<std::size_t>(written);
            } else if (written < 0 && errno == EINTR) {
                continue;
            } else if (written < 0 && errno == EAGAIN) {
                break;
            } else {
                const int error = written < 0 ? errno : EIO;
                if (error == EPIPE) {
                    m_readerLeft = true;
                } else {
                    m_failure = systemErrorText(error);
                }
            }
        }
        if (failed() || m_offset == m_pending.size()) {
            std::string().swap(m_pending);
            m_offset = 0;
        } else if (m_offset > m_pending.size() / 2) {
            m_pending.erase(0, m_offset);
            m_offset = 0;
        }
    }

    // Writes everything, waiting as long as it takes.
    void flushAll()
    {
        flushSome();
        while (waiting()) {
            pollfd wait{.fd = STDOUT_FILENO, .events = POLLOUT, .revents = 0};
            (void)::poll(&wait, 1, -1);
            flushSome();
        }
    }

    bool waiting() const { return m_offset < m_pending.size(); }
    bool full() const { return m_pending.size() - m_offset >= outputHighWater; }
    // A pipe or socket tells when its reader has gone, whether or not anything waits for it.
    bool tellsHangUp() const { return m_nonBlocking && !failed(); }
    // Its reader has gone (its end of the pipe, or the socket, is closed).
    void readerHasGone()
    {
        m_readerLeft = true;
        std::string().swap(m_pending);
        m_offset = 0;
    }
    // The reader closed it, or it failed otherwise.
    bool failed() const { return m_readerLeft || m_failure; }
    const std::optional<std::string>& failure() const { return m_failure; }

private:
    bool m_nonBlocking;
    std::string m_pending;
    std::size_t m_offset = 0;
    bool m_readerLeft = false;
    std::optional<std::string> m_failure;
};

// Timers and tasks run by the main loop.
class Timers final
{
public:
    using Key = std::pair<Clock::time_point, std::uint64_t>;

    Key add(Clock::duration after, std::function<void()> task)
    {
        const Key key{Clock::now() + after, ++m_last};
        m_timers.emplace(key, std::move(task));
        return key;
    }
    void cancel(const Key& key) { m_timers.erase(key); }

    // Milliseconds to the next due timer, -1 when none.
    int timeout() const
    {
        if (m_timers.empty()) {
            return -1;
        }
        const auto left = m_timers.begin()->first.first - Clock::now();
        return left <= Clock::duration::zero()
                   ? 0
                   : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }

    void runDue()
    {
        const auto now = Clock::now();
        while (!m_timers.empty() && m_timers.begin()->first.first <= now) {
            auto task = std::move(m_timers.begin()->second);
            m_timers.erase(m_timers.begin());
            task();
        }
    }

private:
    std::map<Key, std::function<void()>> m_timers;
    std::uint64_t m_last = 0;
};

using Outcome = std::variant<boost::json::object, Failure>;

// One client session with the core broker: the handshake for a data home, the wait for the
// core to be ready, requests matched to their responses by id.
//
// The broker connection reports nothing for an accepted handshake. Readiness is the core's
// "core.ready" event, which the broker pushes (or replays to a client that joins a running
// core) just before it marks the connection authenticated; a request that arrives in between
// is refused with "core_not_authenticated" before it reaches the core, so it is sent again
// after a short pause until the handshake's time limit.
//
// The session has failed for good once the core ends ("core.terminated"), the connection to
// the broker breaks, or a handshake is refused after readiness: fail() is the one place that
// learns of it, fails every request still waiting and tells onEnd, once.
//
// Before the core is ready, a break of the connection is the reason only once what the
// connection says for the handshake it carried has come: the handshake's answer (a socket
// folder that is unsafe, a socket path too long, a launch lock held …), or readiness. So the
// same condition always ends the session with the same reason.
class Session final
{
public:
    // The connection's handlers keep the inbox: calls out when it closes may still report.
    Session(Timers& timers, std::shared_ptr<Inbox> inbox)
        : m_timers(timers), m_inbox(inbox),
          m_connection(addon::BrokerConnection::Handlers{
              .onMessage = [inbox](std::string text) { inbox->push(false, std::move(text)); },
              .onError = [inbox](std::string text) { inbox->push(true, std::move(text)); },
          })
    {}

    std::function<void(const boost::json::object&)> onEvent;
    std::function<void(const Failure&)> onEnd;

    const std::optional<Failure>& failure() const { return m_failure; }

    // Sends the handshake; the outcome is told by connected() as messages come.
    void beginConnecting(std::string token, std::optional<std::string> dataHome)
    {
        boost::json::object handshake;
        handshake["protocol"] = protocolVersion;
        handshake["type"] = "handshake";
        handshake["token"] = std::move(token);
        handshake["client_kind"] = "mcp_stdio";
        if (dataHome) {
            handshake["data_home"] = std::move(*dataHome);
        }
        handshake["client_version"] = QUORVEL_MCP_STDIO_VERSION;
        m_readyDeadline = Clock::now() + readyLimit;
        m_readyTimer = m_timers.add(readyLimit, [this] { m_readyTimedOut = true; });
        m_connection.send(foundation::writeJson(handshake).value());
    }

    // Nothing while the handshake is still out; then nothing more to wait for (ready), or why
    // not.
    std::optional<std::optional<Failure>> connected()
    {
        if (m_connectFailure) {
            return std::optional<Failure>(m_connectFailure);
        }
        if (m_connectAnswered) {
            m_timers.cancel(m_readyTimer);
            if (m_ready) {
                return std::optional<Failure>();
            }
            return std::optional<Failure>(errorOf(m_handshakeReply));
        }
        if (m_readyTimedOut) {
            // Should the handshake's answer never come, the break is the reason all the same.
            if (m_lossBeforeReady && !m_failure) {
                fail(*m_lossBeforeReady);
                return std::optional<Failure>(m_lossBeforeReady);
            }
            return std::optional<Failure>(
                Failure{"core_broker_timeout", "The Quorvel core did not become ready in time."});
        }
        return std::nullopt;
    }

    // Sends a request with `paramsJson` as its parameters; `done` gets the response envelope
    // or a failure, later, from the main loop.
    void request(std::string_view method, std::string_view paramsJson, Clock::duration limit,
                 std::function<void(Outcome)> done)
    {
        const auto uuid = foundation::randomUuid();
        const std::string id = "mcp-stdio-" + uuid.value();
        std::string text = "{\"protocol\":2,\"type\":\"request\",\"id\":\"" + id +
                           "\",\"method\":" + jsonText(method) + ",\"params\":";
        text.append(paramsJson);
        text.push_back('}');
        exchange(id, std::make_shared<Request>(
                         Request{std::string(method), std::move(text), limit, std::move(done)}));
    }

    // Takes what the broker connection queued.
    void receiveQueued()
    {
        for (auto& item : m_inbox->take()) {
            if (item.connectionEnded) {
                lost(Failure{"core_broker_unavailable", std::move(item.text)});
            } else {
                receive(item.text);
            }
        }
    }

    void fail(const Failure& failure)
    {
        const bool first = !m_failure;
        if (first) {
            m_failure = failure;
        }
        if (!m_connectAnswered && !m_connectFailure) {
            m_connectFailure = m_failure;
        }
        auto pending = std::move(m_pending);
        m_pending.clear();
        for (auto& [id, entry] : pending) {
            m_timers.cancel(entry.timer);
            // Told from the loop, as an answer would be.
            m_timers.add(Clock::duration::zero(),
                         [done = entry.request->done, failure = *m_failure] { done(failure); });
        }
        if (first && m_ready && onEnd) {
            onEnd(*m_failure);
        }
    }

    // Ends the connection; the broker then detaches this client.
    void close()
    {
        onEnd = nullptr;
        onEvent = nullptr;
        m_inbox->close();
        m_connection.close();
    }

private:
    struct Request
    {
        std::string method;
        std::string text;
        Clock::duration limit;
        std::function<void(Outcome)> done;
    };
    struct Pending
    {
        std::shared_ptr<Request> request;
        Timers::Key timer;
    };

    void exchange(const std::string& id, std::shared_ptr<Request> request)
    {
        if (m_failure) {
            m_timers.add(Clock::duration::zero(),
                         [done = request->done, failure = *m_failure] { done(failure); });
            return;
        }
        const auto timer = m_timers.add(request->limit, [this, id] {
            auto found = m_pending.find(id);
            if (found == m_pending.end()) {
                return;
            }
            auto done = std::move(found->second.request->done);
            const std::string method = found->second.request->method;
            m_pending.erase(found);
            done(Failure{"core_broker_timeout",
                         "The Quorvel core did not answer " + method + " in time."});
        });
        auto text = request->text;
        m_pending[id] = Pending{std::move(request), timer};
        m_connection.send(std::move(text));
    }

    void lost(Failure failure)
    {
        if (!m_ready && !m_handshakeAnswered) {
            // What tells why is still to come through the messages.
            if (!m_lossBeforeReady) {
                m_lossBeforeReady = std::move(failure);
            }
            return;
        }
        fail(failure);
    }

    void receive(const std::string& text)
    {
        deliver(text);
        if (m_lossBeforeReady && (m_ready || m_handshakeAnswered)) {
            // The handshake's answer or readiness has been taken in: the session ends, with
            // the answer's reason for whoever waited for it.
            fail(*m_lossBeforeReady);
        }
    }

    void deliver(const std::string& text)
    {
        auto parsed = foundation::parseJson(text);
        if (!parsed || !parsed->is_object()) {
            return;
        }
        const auto& message = parsed->get_object();
        const auto type = textAt(message, "type");
        const auto id = textAt(message, "id");
        if (type == "event") {
            const auto event = textAt(message, "event");
            if (event == "core.ready") {
                m_ready = true;
            } else if (event == "core.terminated") {
                const auto* payload = message.if_contains("payload");
                const auto* fields = payload ? payload->if_object() : nullptr;
                const auto* code = fields ? fields->if_contains("code") : nullptr;
                const auto* sentence = fields ? fields->if_contains("message") : nullptr;
                fail(Failure{code && code->is_string() ? std::string(code->get_string())
                                                       : "core_process_exited",
                             sentence && sentence->is_string() ? std::string(sentence->get_string())
                                                               : "The Quorvel core ended."});
                return;
            } else if (onEvent) {
                onEvent(message);
            }
        } else if (type == "response" && m_pending.contains(std::string(id))) {
            answered(std::string(id), message);
            return;
        } else if (type == "response" && id == "handshake") {
            m_handshakeAnswered = true;
            m_handshakeReply = message;
            if (m_ready) {
                // Refused after the ready event: the core is not usable for this client.
                fail(errorOf(message));
                return;
            }
        }
        if (!m_connectAnswered && !m_connectFailure && (m_ready || id == "handshake")) {
            m_connectAnswered = true;
        }
    }

    void answered(const std::string& id, const boost::json::object& response)
    {
        auto found = m_pending.find(id);
        auto entry = std::move(found->second);
        m_pending.erase(found);
        m_timers.cancel(entry.timer);
        const auto* ok = response.if_contains("ok");
        const bool refusedBeforeCore = !(ok && ok->is_bool() && ok->get_bool()) &&
                                       errorOf(response).code == "core_not_authenticated" &&
                                       Clock::now() + resendPause < m_readyDeadline;
        if (!refusedBeforeCore) {
            entry.request->done(response);
            return;
        }
        m_timers.add(resendPause, [this, id, request = entry.request] {
            if (m_failure) {
                request->done(*m_failure);
                return;
            }
            exchange(id, request);
        });
    }

    Timers& m_timers;
    std::shared_ptr<Inbox> m_inbox;
    addon::BrokerConnection m_connection;
    std::map<std::string, Pending> m_pending;
    std::optional<Failure> m_failure;
    std::optional<Failure> m_lossBeforeReady;
    bool m_ready = false;
    bool m_handshakeAnswered = false;
    boost::json::object m_handshakeReply;
    bool m_connectAnswered = false;
    std::optional<Failure> m_connectFailure;
    Clock::time_point m_readyDeadline;
    Timers::Key m_readyTimer{};
    bool m_readyTimedOut = false;
};

// One message per line; what a server said reaches a terminal reading along only escaped.
void writeMessage(Output& output, const boost::json::value& message)
{
    if (auto text = foundation::writeJson(message)) {
        output.write(foundation::terminalJson(*text) + "\n");
    }
}

// Writes each of the messages the core's server sent, `envelope[field].messages`.
void writeMessagesIn(Output& output, const boost::json::object& envelope, std::string_view field)
{
    const auto* holder = envelope.if_contains(field);
    const auto* fields = holder ? holder->if_object() : nullptr;
    const auto* messages = fields ? fields->if_contains("messages") : nullptr;
    if (messages && messages->is_array()) {
        for (const auto& message : messages->get_array()) {
            writeMessage(output, message);
        }
    }
}

void writeRpcError(Output& output, const RpcId& id, int code, std::string_view message)
{
    output.write(foundation::terminalJson("{\"jsonrpc\":\"2.0\",\"id\":" + id.json() +
                                          ",\"error\":{\"code\":" + std::to_string(code) +
                                          ",\"message\":" + jsonText(message) + "}}") +
                 "\n");
}

// The main loop: standard input while reading, standard output while it waits, the broker
// connection's queue and the timers, until `finished` says so.
class Loop final
{
public:
    Loop(Timers& timers, Inbox& inbox, Session& session, Output& output)
        : m_timers(timers), m_inbox(inbox), m_session(session), m_output(output)
    {}

    // Reading standard input, and what to do with each chunk and at its end.
    bool reading = false;
    std::function<void(std::string_view)> onInput;
    std::function<void()> onInputEnd;
    // Standard output took what waited (or failed).
    std::function<void()> onOutputDrained;

    void runUntil(const std::function<bool()>& finished)
    {
        while (!finished()) {
            pollfd fds[3] = {{.fd = m_inbox.fd(), .events = POLLIN, .revents = 0},
                             {.fd = -1, .events = POLLIN, .revents = 0},
                             {.fd = -1, .events = POLLOUT, .revents = 0}};
            if (reading && onInput) {
                fds[1].fd = STDIN_FILENO;
            }
            // Standard output is watched while nothing waits for it too: a reader that has gone
            // (the agent's host ended) is noticed at once, not at the next answer, which may be
            // a minute away while a call waits for the owner.
            const bool outputWaits = m_output.waiting();
            if (outputWaits || m_output.tellsHangUp()) {
                fds[2].fd = STDOUT_FILENO;
                fds[2].events = outputWaits ? POLLOUT : 0;
            }
            const int ready = ::poll(fds, 3, m_timers.timeout());
            if (ready < 0 && errno != EINTR) {
                throw std::runtime_error(std::string("poll failed: ") + std::strerror(errno));
            }
            if (ready > 0 && fds[0].revents != 0) {
                m_session.receiveQueued();
            }
            if (ready > 0 && fds[2].revents != 0 && !outputWaits) {
                m_output.readerHasGone();
                if (onOutputDrained) {
                    onOutputDrained();
                }
            } else if (ready > 0 && fds[2].revents != 0) {
                const bool wasFull = m_output.full();
                m_output.flushSome();
                if ((wasFull && !m_output.full()) || m_output.failed()) {
                    if (onOutputDrained) {
                        onOutputDrained();
                    }
                }
            }
            if (ready > 0 && fds[1].revents != 0 && reading && onInput) {
                const ssize_t count = ::read(STDIN_FILENO, m_chunk, sizeof m_chunk);
                if (count > 0) {
                    onInput(std::string_view(m_chunk, static_cast<std::size_t>(count)));
                } else if (count == 0 || (errno != EAGAIN && errno != EINTR)) {
                    reading = false;
                    onInput = nullptr;
                    if (onInputEnd) {
                        onInputEnd();
                    }
                }
            }
            m_timers.runDue();
        }
    }

private:
    Timers& m_timers;
    Inbox& m_inbox;
    Session& m_session;
    Output& m_output;
    char m_chunk[readChunkBytes];
};

// The relay of one session (see the top of this file). The bridge remembers which requests it
// relayed and has not seen answered, so that a core that ends leaves none of them without an
// answer.
class Relay final
{
public:
    Relay(Loop& loop, Session& session, Output& output)
        : m_loop(loop), m_session(session), m_output(output), m_splitter(maximumMessageBytes)
    {}

    int run()
    {
        m_session.onEvent = [this](const boost::json::object& event) {
            if (textAt(event, "event") != "mcp.messages") {
                return;
            }
            writeMessagesIn(m_output, event, "payload");
        };
        m_session.onEnd = [this](const Failure& failure) { end(failure); };
        if (m_session.failure()) {
            end(*m_session.failure());
            return m_status;
        }
        m_loop.onInput = [this](std::string_view chunk) {
            m_splitter.push(chunk, m_backlog);
            pump();
        };
        m_loop.onInputEnd = [this] {
            m_splitter.end(m_backlog);
            m_inputEnded = true;
            pump();
        };
        m_loop.onOutputDrained = [this] {
            if (m_output.failed()) {
                // Nobody reads the answers any more: the session ends, and with it what waits
                // for the owner on its behalf.
                leave();
                return;
            }
            pump();
        };
        pump();
        m_loop.runUntil([this] {
            if (!m_ended && m_output.failed()) {
                leave();
            }
            return m_ended;
        });
        m_loop.reading = false;
        m_loop.onInput = nullptr;
        return m_status;
    }

private:
    // Relays what waits while there is room, and reads on only when nothing waits.
    void pump()
    {
        if (m_ended) {
            return;
        }
        if (m_output.failed()) {
            leave();
            return;
        }
        while (!m_backlog.empty() && m_inFlight < maximumInFlight && !m_output.full()) {
            auto line = std::move(m_backlog.front());
            m_backlog.pop_front();
            handle(std::move(line));
            if (m_ended) {
                return;
            }
            if (m_output.failed()) {
                leave();
                return;
            }
        }
        const bool full = !m_backlog.empty() || m_inFlight >= maximumInFlight || m_output.full();
        if (full) {
            m_loop.reading = false;
        } else if (!m_inputEnded) {
            m_loop.reading = true;
        } else if (m_inFlight == 0) {
            finish(success);
        }
    }

    void handle(SplitLine line)
    {
        if (const auto* overlong = std::get_if<OverlongLine>(&line)) {
            writeRpcError(m_output, overlong->id, invalidRequestCode,
                          "core_message_too_large: An MCP message may hold at most " +
                              std::to_string(maximumMessageBytes) + " bytes.");
            return;
        }
        auto read = readAgentLine(std::get<std::string>(line), maximumMessageDepth);
        switch (read.verdict) {
        case AgentLine::Verdict::blank:
        case AgentLine::Verdict::drop:
            return;
        case AgentLine::Verdict::answer:
            writeRpcError(m_output, read.id, read.code, read.message);
            return;
        case AgentLine::Verdict::relay:
            break;
        }
        if (read.id.owed() && m_owed.contains(read.id)) {
            writeRpcError(m_output, read.id, invalidRequestCode,
                          "Invalid Request: a request with this id is still waiting for its "
                          "answer.");
            return;
        }
        relay(read.text, std::move(read.id));
    }

    void relay(const std::string& message, RpcId id)
    {
        if (m_ending) {
            // Read before the core ended and not yet relayed: out as the agent sees it.
            if (id.owed()) {
                writeRpcError(m_output, id, internalErrorCode,
                              m_ending->code + ": " + m_ending->message);
            }
            return;
        }
        ++m_inFlight;
        if (id.owed()) {
            m_owed.emplace(id, ++m_owedCount);
        }
        std::string params = "{\"message\":";
        params += message;
        params.push_back('}');
        m_session.request("mcp.message", params, messageLimit,
                          [this, id = std::move(id)](Outcome outcome) {
                              if (auto* response = std::get_if<boost::json::object>(&outcome)) {
                                  answered(*response, id);
                              } else {
                                  failed(std::get<Failure>(outcome), id);
                              }
                              --m_inFlight;
                              pump();
                          });
    }

    void answered(const boost::json::object& response, const RpcId& id)
    {
        if (m_ended) {
            return;
        }
        const auto* ok = response.if_contains("ok");
        if (!(ok && ok->is_bool() && ok->get_bool())) {
            auto failure = errorOf(response);
            if (isEndingCode(failure.code)) {
                // Told in the one place that ends the session, which answers every request
                // out.
                m_session.fail(failure);
                return;
            }
            settle(id, failure);
            return;
        }
        if (id.owed()) {
            m_owed.erase(id);
        }
        writeMessagesIn(m_output, response, "result");
    }

    void failed(const Failure& failure, const RpcId& id)
    {
        if (m_ended) {
            return;
        }
        // Only a request that went unanswered in time comes here while the session lasts.
        settle(id, failure);
    }

    // Answers the request `id` (if it is owed an answer) with a coded error.
    void settle(const RpcId& id, const Failure& failure)
    {
        if (id.owed() && m_owed.erase(id) > 0) {
            writeRpcError(m_output, id, internalErrorCode, failure.code + ": " + failure.message);
        }
    }

    void leave()
    {
        if (m_ended) {
            return;
        }
        m_loop.reading = false;
        finish(success);
    }

    // The core or the broker has gone: every request out gets its coded answer, standard
    // error says why, and the bridge leaves.
    void end(const Failure& failure)
    {
        if (m_ended) {
            return;
        }
        m_ended = true;
        std::vector<std::pair<std::uint64_t, RpcId>> owed;
        for (const auto& [id, order] : m_owed) {
            owed.emplace_back(order, id);
        }
        std::sort(owed.begin(), owed.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& entry : owed) {
            writeRpcError(m_output, entry.second, internalErrorCode,
                          failure.code + ": " + failure.message);
        }
        m_owed.clear();
        // So are the requests read but held back while as many as may be were out.
        m_ending = failure;
        auto backlog = std::move(m_backlog);
        m_backlog.clear();
        for (auto& line : backlog) {
            handle(std::move(line));
        }
        m_loop.reading = false;
        writeCodedError(failure);
        m_status = unreachable;
    }

    void finish(int status)
    {
        m_ended = true;
        m_status = status;
    }

    Loop& m_loop;
    Session& m_session;
    Output& m_output;
    LineSplitter m_splitter;
    std::deque<SplitLine> m_backlog;
    int m_inFlight = 0;
    std::map<RpcId, std::uint64_t> m_owed;
    std::uint64_t m_owedCount = 0;
    bool m_inputEnded = false;
    bool m_ended = false;
    std::optional<Failure> m_ending;
    int m_status = success;
};

// A refusal as the agent's host is told it: the code, why, and what to do about it.
struct Refusal
{
    std::string code;
    std::string reason;
    std::string fix;
};

// A server-defined JSON-RPC code for a session the bridge could not open.
constexpr int sessionRefusedCode = -32001;
// A host sends `initialize` as it starts the bridge, so its first request is long in when a
// refusal is known; this bounds the wait for a host that sends nothing.
constexpr auto firstRequestLimit = 5s;

constexpr std::string_view dataHomeServedElsewhere =
    "The Quorvel broker is already serving data home ";

bool dataHomeIsNamed()
{
    return std::getenv(app::dataHomeVariable.data()) != nullptr;
}

// What the owner does about a refusal of this code, as far as the bridge can tell.
std::string fixFor(const Failure& failure)
{
    const std::string_view code = failure.code;
    if (code == "core_credential_invalid" || code == "core_credential_revoked") {
        return "Make a new MCP credential for the agent's profile in Quorvel (MCP Access) and "
               "give the agent its token in " +
               std::string(tokenVariable) + " (\"Copy stdio config\" on its sheet).";
    }
    if (code == "core_mcp_stdio_disabled") {
        return "Switch on MCP over standard input and output on Quorvel's MCP Access page.";
    }
    if (failure.message.starts_with(dataHomeServedElsewhere)) {
        if (!dataHomeIsNamed()) {
            return "Add " + std::string(app::dataHomeVariable) +
                   " to the env of the agent's MCP configuration, set to the data home of the "
                   "Quorvel that made the credential (\"Copy stdio config\" on its sheet "
                   "writes it).";
        }
        return "One Quorvel core runs at a time: quit the Quorvel of the other data home, or "
               "give the agent a credential of the data home that runs.";
    }
    if (isUnreachableCode(failure.code) || code == "core_broker_timeout") {
        return "Start Quorvel, then start the agent's MCP server again; standard error of " +
               std::string(program) + " says more.";
    }
    return "Quorvel's Audit Log and MCP Access page say more.";
}

// Answers the first request the host sends (its `initialize`) with the refusal, so that the
// host shows why, not only that the connection closed. Reads standard input until that request,
// its end, or the limit; a person at a terminal reads standard error instead.
void answerFirstRequest(Output& output, const Refusal& refusal)
{
    if (::isatty(STDIN_FILENO)) {
        return;
    }
    LineSplitter splitter(maximumMessageBytes);
    std::deque<SplitLine> lines;
    const auto deadline = Clock::now() + firstRequestLimit;
    std::string chunk(readChunkBytes, '\0');
    bool ended = false;
    for (;;) {
        while (!lines.empty()) {
            auto line = std::move(lines.front());
            lines.pop_front();
            RpcId id;
            if (const auto* overlong = std::get_if<OverlongLine>(&line)) {
                id = overlong->id;
            } else {
                id = readAgentLine(std::get<std::string>(line), maximumMessageDepth).id;
            }
            if (!id.owed()) {
                continue;
            }
            boost::json::object data;
            data["code"] = refusal.code;
            data["reason"] = refusal.reason;
            data["fix"] = refusal.fix;
            boost::json::object error;
            error["code"] = sessionRefusedCode;
            error["message"] = refusal.code + ": " + refusal.reason + " " + refusal.fix;
            error["data"] = std::move(data);
            output.write(foundation::terminalJson(
                             "{\"jsonrpc\":\"2.0\",\"id\":" + id.json() +
                             ",\"error\":" + foundation::writeJson(error).value() + "}") +
                         "\n");
            return;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (ended || left.count() <= 0) {
            return;
        }
        pollfd wait{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return;
        }
        const ssize_t count = ::read(STDIN_FILENO, chunk.data(), chunk.size());
        if (count > 0) {
            splitter.push(std::string_view(chunk.data(), static_cast<std::size_t>(count)), lines);
        } else if (count == 0 || (errno != EAGAIN && errno != EINTR)) {
            splitter.end(lines);
            ended = true;
        }
    }
}

// Tells the refusal on standard error and to the host, and answers the exit status.
int refuse(Output& output, const Failure& failure, int status)
{
    const Refusal refusal{failure.code, failure.message, fixFor(failure)};
    (void)writeFully(STDERR_FILENO, foundation::terminalText(refusal.code) + ": " +
                                        foundation::terminalText(refusal.reason) + " " +
                                        foundation::terminalText(refusal.fix) + "\n");
    answerFirstRequest(output, refusal);
    return status;
}

std::string usageText()
{
    return std::string("usage: ") + tokenVariable + "=<MCP credential> " + std::string(program) +
           "\n\nThe stdio MCP bridge to the Quorvel core of the data home (MARVETH_HOME, else "
           "the\ndefault of this build). An MCP client starts it with the token of an MCP "
           "credential.\n";
}

// $HOME, else the home directory the user database records, as the broker finds it for its
// default.
std::filesystem::path userHomeDirectory()
{
    return foundation::homeDirectory().value_or("/");
}

// The data home the desktop app would name, from this build's trust profile.
std::optional<std::string> dataHome()
{
    std::map<std::string, std::string> environment;
    if (const char* configured = std::getenv(app::dataHomeVariable.data())) {
        environment.emplace(app::dataHomeVariable,
                            foundation::withReplacementCharacters(configured));
    }
    return app::defaultDesktopDataHome(environment, std::string(trust_profile::trustMode),
                                       userHomeDirectory());
}

// A fresh token for the handshake: 32 random bytes, base64url. It becomes the core's bootstrap
// secret when this client starts the core, so it is never the client's credential (whose length
// the broker's handshake rules would judge, rather than the core).
std::string randomToken()
{
    auto bytes = foundation::secureRandomBytes(32);
    if (!bytes) {
        throw std::runtime_error(bytes.error().message);
    }
    return foundation::base64UrlEncodeUnpadded(*bytes);
}

int run(int argc, char** argv, Output& output)
{
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        output.write(usageText());
        return success;
    }
    if (argc > 1) {
        throw UsageError{"takes no arguments; see " + std::string(program) + " --help"};
    }
    // The token itself goes only to the broker and, through it, to the core that checks it.
    const char* variable = std::getenv(tokenVariable);
    const std::string token =
        foundation::trimWhitespace(foundation::withReplacementCharacters(variable ? variable : ""));
    if (token.empty()) {
        writeError(std::string(tokenVariable) + " must hold the token of an MCP credential");
        answerFirstRequest(
            output, Refusal{"core_credential_required",
                            std::string(tokenVariable) + " is not set in the agent's environment.",
                            "Set it in the env of the agent's MCP configuration to the token of "
                            "an MCP credential (\"Copy stdio config\" on the credential's sheet "
                            "in Quorvel writes it)."});
        return usage;
    }
    const auto home = dataHome();
    // A credential is kept in a data home, so none is valid for a data home that does not
    // exist. Without the variable this is the usual slip of a hand-written configuration, told
    // at once rather than after the broker has waited for another data home's core to end.
    if (home && !dataHomeIsNamed()) {
        struct stat status
        {
        };
        if (::stat(home->c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            const Refusal refusal{
                "core_data_home_not_named",
                "The agent's environment names no data home (" +
                    std::string(app::dataHomeVariable) + "), and the default one, " + *home +
                    ", does not exist.",
                "Add " + std::string(app::dataHomeVariable) +
                    " to the env of the agent's MCP configuration, set to the data home of the "
                    "Quorvel that made the credential (\"Copy stdio config\" on its sheet "
                    "writes it)."};
            (void)writeFully(STDERR_FILENO, foundation::terminalText(refusal.code) + ": " +
                                                foundation::terminalText(refusal.reason) + " " +
                                                foundation::terminalText(refusal.fix) + "\n");
            answerFirstRequest(output, refusal);
            return usage;
        }
    }

    Timers timers;
    auto inbox = std::make_shared<Inbox>();
    Session session(timers, inbox);
    Loop loop(timers, *inbox, session, output);
    struct Closing
    {
        Session& session;
        ~Closing() { session.close(); }
    } closing{session};

    session.beginConnecting(randomToken(), home);
    std::optional<std::optional<Failure>> connected;
    loop.runUntil([&] { return (connected = session.connected()).has_value(); });
    if (*connected) {
        return refuse(output, **connected, unreachable);
    }

    std::optional<Outcome> opened;
    session.request("mcp.open", "{\"token\":" + jsonText(token) + "}", openLimit,
                    [&opened](Outcome outcome) { opened = std::move(outcome); });
    loop.runUntil([&] { return opened.has_value(); });
    if (auto* failure = std::get_if<Failure>(&*opened)) {
        return refuse(output, *failure, unreachable);
    }
    const auto& response = std::get<boost::json::object>(*opened);
    const auto* ok = response.if_contains("ok");
    if (!(ok && ok->is_bool() && ok->get_bool())) {
        const auto failure = errorOf(response);
        return refuse(output, failure, isUnreachableCode(failure.code) ? unreachable : coreError);
    }
    return Relay(loop, session, output).run();
}

} // namespace

int runStdioBridge(int argc, char** argv)
{
    // A reader that left shows as EPIPE on the next write, not as a signal that ends us. SIGUSR1
    // (which the node programs take so that it opens no debugger) ends no session either.
    // Services the bridge launches start with every signal at its default.
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGUSR1, SIG_IGN);
    int status = success;
    Output output;
    try {
        status = run(argc, argv, output);
    } catch (const UsageError& error) {
        writeError(error.message);
        status = usage;
    } catch (const Failure& failure) {
        writeCodedError(failure);
        status = unreachable;
    } catch (const std::exception& error) {
        writeError(std::string("internal error: ") + error.what());
        status = coreError;
    }
    // Everything is written before the program ends; output that could not be is a failure of
    // the program (a reader that left early does not count).
    output.flushAll();
    if (output.failure()) {
        writeError("standard output cannot be written: " + *output.failure());
        status = status == success ? coreError : status;
    }
    return status;
}

} // namespace quorvel::cli
