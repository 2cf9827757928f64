#pragma once

// The desktop entry app.quorvel.desktop, which lets the launcher list Quorvel and lets docks
// match its windows and its launcher badge to it. The bundle ships it in Contents/Resources/;
// the app's start-up installs it for the user as "<applications>/app.quorvel.desktop" with Exec
// and TryExec naming the bundle's own program, and rewrites it only when that text differs (so
// a moved bundle brings it up to date, and an unchanged one leaves the file alone).
//
// Threads: main thread only.

#include <filesystem>
#include <optional>

#include <QString>

namespace quorvel::app::shell {

inline constexpr char desktopEntryFileName[] = "app.quorvel.desktop";

// "$XDG_DATA_HOME/applications", where the desktop looks for the user's own entries.
std::filesystem::path userApplicationsDirectory();

// The shipped entry with Exec and TryExec naming the program, quoted as desktop entries quote
// arguments; none when the path cannot stand in an entry (a control character, or bytes that
// are not UTF-8) or the shipped text has no Exec or TryExec line to replace.
std::optional<QString> desktopEntryForProgram(const QString& shipped,
                                              const std::filesystem::path& program);

// Installs the entry of the bundle (its Contents/MacOS/Quorvel) into the directory, made 0700
// when missing; false, with a warning logged, when it cannot.
bool installDesktopEntry(const std::filesystem::path& bundle,
                         const std::filesystem::path& applicationsDirectory);

} // namespace quorvel::app::shell
