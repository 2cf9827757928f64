#include "eventkit_agent/service/RemindersAgentListenerDelegate.h"

#include <unistd.h>

#include "eventkit_agent/service/RemindersAgentProtocol.h"

namespace quorvel::eventkit {

RemindersAgentListenerDelegate::RemindersAgentListenerDelegate(
    RemindersAgentConnectionContext context, std::string coreRequirement)
    : m_context(std::move(context)), m_coreRequirement(std::move(coreRequirement))
{}

BridgeResult<std::shared_ptr<RemindersAgentListenerDelegate>>
RemindersAgentListenerDelegate::create(RemindersAgentConnectionContext context)
{
    auto requirement = context.profile.coreRequirement();
    if (!requirement) {
        return requirement.error();
    }
    if (auto valid = RemindersAgentTrustProfile::validateRequirement(*requirement); !valid) {
        return valid.error();
    }
    context.requestCoordinator =
        std::make_shared<RemindersAgentRequestCoordinator>(remindersAgentMaximumActiveRequests);
    return std::shared_ptr<RemindersAgentListenerDelegate>(
        new RemindersAgentListenerDelegate(std::move(context), std::move(*requirement)));
}

bool RemindersAgentListenerDelegate::shouldAcceptNewConnection(
    const std::shared_ptr<ipc::Connection>& connection)
{
    // Another user's process is refused before its code is looked at.
    if (connection->effectiveUserIdentifier() != ::geteuid() ||
        connection->processIdentifier() <= 0) {
        return false;
    }
    // The IPC layer checks the caller's code off the listener's queue (what its signature states
    // first, then its size, and only then its bytes), so a caller whose executable is slow to
    // read holds up no other. Until that check passes nothing of the agent is attached or
    // counted.
    if (!connection->setCodeSigningRequirement(m_coreRequirement)) {
        return false;
    }
    std::weak_ptr<ipc::Connection> weakConnection = connection;
    connection->setVerifiedPeerHandler(
        [context = m_context, weakConnection](const codesign::SigningInformation&) {
            auto verified = weakConnection.lock();
            if (!verified) {
                return false;
            }
            if (!context.lifecycle->connectionOpened()) {
                // The agent is ending (idle or restarting); the client's next attempt starts a
                // new one.
                return false;
            }
            auto object = RemindersAgentConnection::create(context);
            verified->setExportedInterface(remindersAgentXpcProtocol());
            verified->setExportedObject(object);
            std::weak_ptr<RemindersAgentConnection> weak = object;
            auto end = [weak] {
                if (auto alive = weak.lock()) {
                    alive->invalidate();
                }
            };
            verified->setInvalidationHandler(end);
            verified->setInterruptionHandler(end);
            return true;
        });
    connection->resume();
    return true;
}

} // namespace quorvel::eventkit
