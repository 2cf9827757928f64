#pragma once

// Makes the desktop session this app runs in known to the services started on demand (the
// calendar agent first), so that they can show a window — the agent's consent dialog — on the
// owner's display. The app calls it once at start; see platform/launchagents'
// ActivationEnvironment.h for what is recorded and where.
//
// Thread safety: main thread, before anything that could start such a service.

#include <QString>

namespace quorvel::app::platform {

// Whether Qt's platform plugin puts windows on a desktop (X11 or Wayland), rather than
// offscreen, into a frame buffer or nowhere.
bool isDesktopSessionPlatform(const QString& platformName);

// On a desktop platform, records this process's display variables for the services of this
// account; elsewhere it leaves any earlier record alone. Returns whether a record was written;
// a failure is logged, never fatal.
bool recordSessionForOnDemandServices(const QString& platformName);

} // namespace quorvel::app::platform
