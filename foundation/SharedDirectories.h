#pragma once

// Where the per-user things live that several of Quorvel's processes must find alike: the
// launch-agent registry (the app registers the calendar agent there, the core's module launches
// it from there), the agent's calendar store, and the socket directory where all of them meet.
//
// They follow the environment's idea of the user, as every other file of the user does: the
// data directory is $XDG_DATA_HOME/quorvel, else <home>/.local/share/quorvel, the home being
// $HOME, else the account's in the password database. So a run given a HOME (or an
// XDG_DATA_HOME) of its own keeps all of it there. These processes do not share an
// environment, so each passes on what decides: the IPC launcher gives the services it starts
// HOME and the XDG variables, and the broker gives the core HOME and XDG_DATA_HOME. A process
// that meets one of another data directory could still launch or read the wrong one, so the
// sockets of each data directory other than the account's own are a folder of their own in
// the runtime directory (socketFolderName): a run with a home of its own starts its own broker
// and agent.
//
// The runtime directory is /run/user/<uid>, which every process of the account finds the same
// way; XDG_RUNTIME_DIR, which a launched service and the core do not carry, is not consulted.
//
// Development builds (which the tests use) also honour $QUORVEL_TEST_ROOT, an absolute path that
// then stands in for the home, the data directory's parent and the runtime directory. The
// broker passes it on to the core, whose environment is otherwise fixed, and the IPC launcher
// passes it to the services it launches, so one setting reaches the app, the core and the agent
// alike. Official builds ignore the variable and never pass it on.
//
// Thread safety: every function may be called from any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::foundation {

inline constexpr std::string_view testRootVariable = "QUORVEL_TEST_ROOT";

// $HOME when it is an absolute path, else the account's home in the password database;
// nothing when neither is known. The test root plays no part.
std::optional<std::filesystem::path> homeDirectory();

// The test root, else homeDirectory().
std::optional<std::filesystem::path> sharedHomeDirectory();

// "<test root>/.local/share/quorvel"; else "$XDG_DATA_HOME/quorvel" when that is an absolute
// path; else "<home>/.local/share/quorvel"; nothing when no home is known.
std::optional<std::filesystem::path> sharedDataDirectory();

// /run/user/<euid> when it is a directory of the account and closed to others (or the test
// root); nothing otherwise.
std::optional<std::filesystem::path> sharedRuntimeDirectory();

// The name of the folder in the runtime directory where the processes of the shared data
// directory meet: "quorvel-xpc" under a test root and for the account's own data directory
// ("<account home>/.local/share/quorvel", however HOME and XDG_DATA_HOME name it), else
// "quorvel-xpc-" and the first 16 hexadecimal digits of the SHA-256 of the data directory's
// path.
std::string socketFolderName();

// "QUORVEL_TEST_ROOT=<root>", to add to a child's fixed environment: only in development builds,
// and only when the variable is set to an absolute path.
std::optional<std::string> testRootEnvironmentEntry();

} // namespace quorvel::foundation
