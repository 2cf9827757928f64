#pragma once

// The desktop entry app.quorvel.desktop, which lets the launcher list Quorvel and lets docks
// match its windows and its launcher badge to it. The bundle ships it in Contents/Resources/;
// the app's start-up installs it for the user as "<applications>/app.quorvel.desktop" with Exec
// and TryExec naming the bundle's own program, and rewrites it only when that text differs (so
// a moved bundle brings it up to date, and an unchanged one leaves the file alone).
//
// The installed entry also makes Quorvel the opener of its pairing links: Exec passes the link
// ("%u") and MimeType declares "x-scheme-handler/<scheme>" for each URL scheme of the build. The
// start-up then names the entry as the default for those types in the user's mimeapps.list, but
// only for a type that has no default there yet: the owner's choice is never replaced.
//
// Threads: main thread only.

#include <filesystem>
#include <optional>

#include <QString>
#include <QStringList>

#include "app/platform/AppInfo.h"

namespace quorvel::app::shell {

inline constexpr char desktopEntryFileName[] = "app.quorvel.desktop";

// "$XDG_DATA_HOME/applications", where the desktop looks for the user's own entries.
std::filesystem::path userApplicationsDirectory();

// "$XDG_CONFIG_HOME", where the user's mimeapps.list lives.
std::filesystem::path userConfigDirectory();

// The shipped entry with Exec (followed by "%u") and TryExec naming the program, quoted as
// desktop entries quote arguments, and a MimeType line with one x-scheme-handler type per scheme
// (in place of any shipped one); none when the path cannot stand in an entry (a control
// character, or bytes that are not UTF-8) or the shipped text has no Exec or TryExec line to
// replace.
std::optional<QString>
desktopEntryForProgram(const QString& shipped, const std::filesystem::path& program,
                       const QStringList& urlSchemes = platform::declaredUrlSchemes());

// The app's icon in the freedesktop icon theme's folders, relative to a data directory (the
// bundle's Contents/Resources, or $XDG_DATA_HOME): the desktop entry names it "app.quorvel".
inline std::filesystem::path appIconPath()
{
    return "icons/hicolor/scalable/apps/app.quorvel.svg";
}

// Installs the entry of the bundle (its Contents/MacOS/Quorvel) into the directory, made 0700
// when missing, and the app's icon (installAppIcon()) beside it, into the directory's parent;
// false, with a warning logged, when the entry cannot be installed.
bool installDesktopEntry(const std::filesystem::path& bundle,
                         const std::filesystem::path& applicationsDirectory,
                         const QStringList& urlSchemes = platform::declaredUrlSchemes());

// Copies the bundle's icon to appIconPath() under the data directory, where the launcher looks
// for the icon the entry names; rewritten only when it differs. False, with a warning logged,
// when it cannot.
bool installAppIcon(const std::filesystem::path& bundle,
                    const std::filesystem::path& dataDirectory);

// Adds "x-scheme-handler/<scheme>=app.quorvel.desktop" to the [Default Applications] group of
// "<configDirectory>/mimeapps.list" for each scheme that has no default there, keeping every
// other line; writes nothing when nothing is missing. False, with a warning logged, when the
// file cannot be read or written.
bool registerUrlSchemeDefaults(const std::filesystem::path& configDirectory,
                               const QStringList& urlSchemes = platform::declaredUrlSchemes());

} // namespace quorvel::app::shell
