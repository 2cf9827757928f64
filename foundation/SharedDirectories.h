#pragma once

// Where the per-user things live that several of Quorvel's processes must find alike: the
// launch-agent registry (the app registers the calendar agent there, the core's module launches
// it from there), the agent's calendar store, and the socket directory where all of them meet.
//
// These processes do not share an environment. The broker starts the core with a fixed handful
// of variables (no XDG_* among them), services are launched with a minimal environment, and a
// program started by hand or by the desktop may carry any XDG_* values. So nothing here reads the
// environment's idea of the user: the home directory is the account's, from the password
// database, and the runtime directory is /run/user/<uid>, which every process of the account
// finds the same way.
//
// Development builds (which the tests use) also honour $QUORVEL_TEST_ROOT, an absolute path that
// then stands in for both the account's home and the runtime directory. The broker passes it on
// to the core, whose environment is otherwise fixed, and the IPC launcher passes it to the
// services it launches, so one setting reaches the app, the core and the agent alike. Official
// builds ignore the variable and never pass it on.
//
// Thread safety: every function may be called from any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::foundation {

inline constexpr std::string_view testRootVariable = "QUORVEL_TEST_ROOT";

// The account's home directory (or the test root); nothing when neither is known.
std::optional<std::filesystem::path> accountHomeDirectory();

// "<account home>/.local/share/quorvel"; nothing when no home is known.
std::optional<std::filesystem::path> sharedDataDirectory();

// /run/user/<euid> when it is a directory of the account and closed to others (or the test
// root); nothing otherwise.
std::optional<std::filesystem::path> sharedRuntimeDirectory();

// "QUORVEL_TEST_ROOT=<root>", to add to a child's fixed environment: only in development builds,
// and only when the variable is set to an absolute path.
std::optional<std::string> testRootEnvironmentEntry();

} // namespace quorvel::foundation
