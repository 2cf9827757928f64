#pragma once

// The activation environment: the desktop session's display variables, recorded by the app when
// it starts in a graphical session and handed to the services the launcher starts on demand, as
// a Linux session does with `dbus-update-activation-environment` or `systemctl --user
// import-environment`.
//
// A service started on demand inherits the environment of whoever connected first — for the
// calendar agent that is the core, whose environment the broker reduces to a fixed list without
// any display. Without the session's variables the agent could never show its consent dialog.
//
// Only the variables below are ever recorded or passed on; a value that is empty, holds a
// control character or has no plausible form for its variable is dropped, so the file cannot
// carry anything that would change what a service loads or runs. The record is a property list
// (name → value) in the launch-agent registry's private directory, written atomically.
//
// Thread safety: every function may be called from any thread; concurrent recordings replace one
// another whole.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/Result.h"

namespace quorvel::launchagents {

// DISPLAY, WAYLAND_DISPLAY, XAUTHORITY, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS and
// XDG_CURRENT_DESKTOP, in this order.
const std::vector<std::string_view>& activationVariableNames();

// The file name of the record in the registry directory.
inline constexpr std::string_view activationEnvironmentFileName = "activation-environment.plist";

// Whether the value is one the variable may carry: the name is one of the list, and the value
// is non-empty, free of control characters and of the variable's form (an X display such as
// ":0" or "host:10.0"; a Wayland socket name or absolute path; an absolute path for XAUTHORITY
// and XDG_RUNTIME_DIR; a D-Bus address of escaped-safe characters; a colon-separated list of
// desktop names).
bool isAcceptedActivationValue(std::string_view name, std::string_view value);

// The accepted entries of "NAME=value" texts, as "NAME=value", in the list's order; the first
// entry of a name counts.
std::vector<std::string> filterActivationEnvironment(const std::vector<std::string>& entries);

// Records the accepted entries (replacing any earlier record) in `directory`, which is made
// private (0700) and owner-checked first. Records nothing and leaves an earlier record alone
// when no entry names a display (DISPLAY or WAYLAND_DISPLAY): a session without one has nothing
// a service could use. Returns whether a record was written.
foundation::Result<bool> recordActivationEnvironment(const std::filesystem::path& directory,
                                                     const std::vector<std::string>& entries);

// The recorded entries as "NAME=value", filtered again on reading; none when nothing is
// recorded or the record cannot be read.
std::vector<std::string> readActivationEnvironment(const std::filesystem::path& directory);

// This process's environment as "NAME=value" texts.
std::vector<std::string> currentProcessEnvironment();

} // namespace quorvel::launchagents
