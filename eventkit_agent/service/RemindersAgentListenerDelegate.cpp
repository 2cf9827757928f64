#include "eventkit_agent/service/RemindersAgentListenerDelegate.h"

#include <unistd.h>

#include "eventkit_agent/service/RemindersAgentCodeIdentityVerifier.h"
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
    const auto code = connection->peerCode();
    if (!RemindersAgentCodeIdentityVerifier::requireProcess(code.get(), m_coreRequirement)) {
        return false;
    }
    if (!connection->setCodeSigningRequirement(m_coreRequirement)) {
        return false;
    }
    if (!m_context.lifecycle->connectionOpened()) {
        // The agent is ending (idle or restarting); the client's next attempt starts a new one.
        return false;
    }
    auto object = RemindersAgentConnection::create(m_context);
    connection->setExportedInterface(remindersAgentXpcProtocol());
    connection->setExportedObject(object);
    std::weak_ptr<RemindersAgentConnection> weak = object;
    auto end = [weak] {
        if (auto alive = weak.lock()) {
            alive->invalidate();
        }
    };
    connection->setInvalidationHandler(end);
    connection->setInterruptionHandler(end);
    connection->resume();
    return true;
}

} // namespace quorvel::eventkit
