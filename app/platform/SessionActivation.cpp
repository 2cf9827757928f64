/*
 * Checks Qt's platform name and, for an X11 or Wayland session, writes this process's environment
 * to the launch agents' registry directory; a failure becomes a warning and false.
 */
#include "app/platform/SessionActivation.h"

#include <QtGlobal>

#include "platform/launchagents/ActivationEnvironment.h"
#include "platform/launchagents/LaunchAgents.h"

namespace quorvel::app::platform {

bool isDesktopSessionPlatform(const QString& platformName)
{
    // The prefix match also takes variants such as "wayland-egl", while "offscreen" or "minimal"
    // give false.
    return platformName == QStringLiteral("xcb") ||
           platformName.startsWith(QStringLiteral("wayland"));
}

bool recordSessionForOnDemandServices(const QString& platformName)
{
    if (!isDesktopSessionPlatform(platformName)) {
        return false;
    }
    auto recorded = launchagents::recordActivationEnvironment(
        launchagents::defaultRegistryDirectory(), launchagents::currentProcessEnvironment());
    if (!recorded) {
        qWarning("The desktop session could not be recorded for background services: %s",
                 recorded.error().message.c_str());
        return false;
    }
    return *recorded;
}

} // namespace quorvel::app::platform
