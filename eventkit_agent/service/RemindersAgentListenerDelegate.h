#pragma once

// The agent's door. A connection is accepted only from a process of our own effective user
// whose running code (held by pidfd) satisfies the caller requirement built from the trust
// profile. The IPC layer checks that requirement on a thread of its own, not on the listener's
// queue; only once it holds is the connection counted and given its RemindersAgentConnection.
// A refused caller hears nothing, and nothing is logged or counted.
//
// Threads: the listener calls shouldAcceptNewConnection on its strand, one connection at a
// time; the admission after the check runs on the checking thread. It holds the shared objects
// of every connection; they live as long as the delegate.

#include <memory>
#include <string>

#include "eventkit_agent/service/RemindersAgentConnection.h"
#include "platform/ipc/Listener.h"

namespace quorvel::eventkit {

class RemindersAgentListenerDelegate final : public ipc::ListenerDelegate
{
public:
    // The request coordinator is made here (128 slots). Fails with
    // "reminders_agent_trust_invalid" when the caller requirement cannot be built or compiled.
    static BridgeResult<std::shared_ptr<RemindersAgentListenerDelegate>>
    create(RemindersAgentConnectionContext context);

    bool shouldAcceptNewConnection(const std::shared_ptr<ipc::Connection>& connection) override;

    const RemindersAgentConnectionContext& context() const { return m_context; }
    const std::string& coreRequirement() const { return m_coreRequirement; }

private:
    RemindersAgentListenerDelegate(RemindersAgentConnectionContext context,
                                   std::string coreRequirement);

    const RemindersAgentConnectionContext m_context;
    const std::string m_coreRequirement;
};

} // namespace quorvel::eventkit
