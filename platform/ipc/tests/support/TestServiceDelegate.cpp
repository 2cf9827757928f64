/*
 * Implements the service end of the test protocol. The delegate decides on each new connection: it
 * may end the process, refuse, or configure the connection with its own TestService and resume it.
 * From then on TestService answers messages by comparing selectors, while notes are kept per
 * process and the open count falls again through the invalidation handler.
 */
#include "TestServiceDelegate.h"

#include <chrono>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "TestProtocol.h"

namespace quorvel::ipc::test {

namespace {

Data bytes(std::string text)
{
    return Data{std::move(text)};
}

// Shared by every connection of the process, so that a test can ask over one connection what
// arrived over another.
std::mutex notesMutex;
// Guarded by notesMutex, since connections may run their handlers on different threads.
std::string notes;

class TestService final : public ExportedObject
{
public:
    // Held weakly because the connection is given this object to keep; a strong pointer back would
    // form a cycle.
    explicit TestService(std::weak_ptr<Connection> connection) : m_connection(std::move(connection))
    {}

    void handleMessage(std::string_view selector, Arguments arguments, Reply reply) override
    {
        // Both selectors declare reply types equal to their argument types, so the arguments can
        // go back as they came.
        if (selector == "echo:withReply:" || selector == "values:withReply:") {
            (void)reply.send(std::move(arguments));
        } else if (selector == "echoLater:withReply:") {
            // The reply moves into the thread, so the handler returns at once and the answer comes
            // from outside the strand.
            std::thread([reply = std::move(reply), arguments = std::move(arguments)]() mutable {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                (void)reply.send(std::move(arguments));
            }).detach();
        } else if (selector == "processIdentifier:withReply:") {
            (void)reply.send({static_cast<std::int64_t>(::getpid())});
        } else if (selector == "peerIdentifier:withReply:") {
            (void)reply.send({peerIdentifier()});
        } else if (selector == "dropReply:withReply:") {
            // Released unanswered when this function returns.
        } else if (selector == "holdReply:withReply:") {
            // Storing the reply keeps the call outstanding; letting it go would end the call as
            // dropped.
            m_held.push_back(std::move(reply));
        } else if (selector == "introduce:withReply:") {
            // The test protocol's handshake: the client is one the service knows from now on.
            if (auto connection = m_connection.lock()) {
                connection->setIntroduction(Introduction::Completed);
            }
            (void)reply.send({true});
        } else if (selector == "push:withReply:") {
            const auto count = std::get<std::int64_t>(arguments[0]);
            if (auto connection = m_connection.lock()) {
                auto proxy = connection->remoteProxy([](const foundation::Error&) {});
                // A count of 3 sends "0", "1" and "2" before the reply; zero or a negative count
                // sends no events.
                for (std::int64_t i = 0; i < count; ++i) {
                    proxy.send("event:", {bytes(std::to_string(i))});
                }
            }
            (void)reply.send({count});
        } else if (selector == "note:") {
            std::lock_guard lock(notesMutex);
            notes += std::get<Data>(arguments[0]).bytes;
        } else if (selector == "notes:withReply:") {
            std::string copy;
            {
                // The lock covers only the copy, so other connections can add notes while the
                // reply is sent.
                std::lock_guard lock(notesMutex);
                copy = notes;
            }
            (void)reply.send({bytes(std::move(copy))});
        } else if (selector == "exit:") {
            ::_exit(static_cast<int>(std::get<std::int64_t>(arguments[0])));
        }
    }

private:
    Value peerIdentifier() const
    {
        // A connection already gone, a peer without code and unreadable signing information all
        // give Nil, which the selector's optional reply allows.
        auto connection = m_connection.lock();
        auto code = connection ? connection->peerCode() : nullptr;
        if (!code) {
            return Nil{};
        }
        auto information = code->signingInformation();
        if (!information) {
            return Nil{};
        }
        return information->identifier;
    }

    // Touched only on the connection's strand.
    std::weak_ptr<Connection> m_connection;
    std::vector<Reply> m_held;
};

} // namespace

TestServiceDelegate::TestServiceDelegate(TestServiceSettings settings)
    : m_settings(std::move(settings))
{}

bool TestServiceDelegate::shouldAcceptNewConnection(const std::shared_ptr<Connection>& connection)
{
    // Counted before any verdict, so refused connections are included.
    ++m_counters->decisions;
    if (m_settings.exitBeforeAcceptingUnless) {
        // O_EXCL lets only the call that creates the file succeed: the first instance gets a
        // descriptor and exits, the next gets -1 and carries on.
        const int marker = ::open(m_settings.exitBeforeAcceptingUnless->c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (marker >= 0) {
            ::_exit(0);
        }
    }
    if (m_settings.refuseEveryone) {
        return false;
    }
    // A requirement that cannot be set refuses the client instead of letting it in unchecked.
    if (m_settings.clientRequirement &&
        !connection->setCodeSigningRequirement(*m_settings.clientRequirement)) {
        return false;
    }
    connection->setExportedInterface(testServiceProtocol());
    connection->setRemoteInterface(testClientProtocol());
    connection->setExportedObject(std::make_shared<TestService>(connection));
    connection->setInvalidationHandler([counters = m_counters] { --counters->open; });
    // Raised before resume(), so an invalidation that follows at once cannot take the count below
    // zero.
    ++m_counters->open;
    connection->resume();
    return true;
}

} // namespace quorvel::ipc::test
