#pragma once

// The service side of the test protocol, used by the test service program and by tests that
// listen in their own process. Each accepted connection gets its own exported object.
//
// Threads: the delegate is called on the listener's strand; its counters may be read from any
// thread.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ipc/Listener.h"

namespace quorvel::ipc::test {

struct TestServiceSettings
{
    bool refuseEveryone = false;
    std::optional<std::string> clientRequirement;
    // The program ends on its first client's HELLO, before accepting, unless this file exists;
    // it makes the file first, so that the instance launched next serves.
    std::optional<std::string> exitBeforeAcceptingUnless = {};
};

class TestServiceDelegate final : public ListenerDelegate
{
public:
    explicit TestServiceDelegate(TestServiceSettings settings);

    bool shouldAcceptNewConnection(const std::shared_ptr<Connection>& connection) override;

    int decisions() const { return m_counters->decisions; }
    int openConnections() const { return m_counters->open; }

private:
    // Shared with the connections' handlers, which may outlive the delegate.
    struct Counters
    {
        std::atomic<int> decisions{0};
        std::atomic<int> open{0};
    };

    TestServiceSettings m_settings;
    std::shared_ptr<Counters> m_counters = std::make_shared<Counters>();
};

} // namespace quorvel::ipc::test
