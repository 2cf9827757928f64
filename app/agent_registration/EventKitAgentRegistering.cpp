#include "app/agent_registration/EventKitAgentRegistering.h"

namespace quorvel::app {

QString description(RegistrationError error)
{
    switch (error) {
    case RegistrationError::requiresApproval:
        // There is no settings pane for launch agents here: the owner's switch is a key in the
        // agent's record in the user's launch-agent registry.
        return QStringLiteral("Enable Quorvel's Calendar and Reminders background service by "
                              "setting OwnerApproved to true in its record in %1, then try again.")
            .arg(QString::fromStdString(launchagents::defaultRegistryDirectory().string()));
    case RegistrationError::unavailable:
        return QStringLiteral("Quorvel could not register its Calendar and Reminders background "
                              "service. Reinstall the app, then try again.");
    case RegistrationError::unknown:
        break;
    }
    return QStringLiteral("The launch-agent registry returned an unknown status for the Quorvel "
                          "Calendar and Reminders background service.");
}

} // namespace quorvel::app
