#pragma once

// Which data home the app names in its handshake with the broker.
//
// Official builds send none, so that the broker serves its default ("<home>/.quorvel"); every
// other build uses "<home>/.quorvel-development", so that a development build never works on the
// official data. MARVETH_HOME overrides both, except that a build that is not official is sent
// to the development data home when the variable names the official one, however it is written
// (letter case, symbolic links, trailing separators, "." and ".." components). Paths are
// canonicalized before they are compared or sent, so the app and the broker agree on one form.
//
// The trust mode comes from the bundle's build profile (QuorvelBuildProfile.plist, key
// BrokerTrustMode); only the exact text "official" is official.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::app {

inline constexpr std::string_view dataHomeVariable = "MARVETH_HOME";

// The decision itself, with every input given; the home directory is the user's as the user
// database records it (the broker's default is made from the same one).
std::optional<std::string>
defaultDesktopDataHome(const std::map<std::string, std::string>& environment,
                       const std::optional<std::string>& buildProfileTrustMode,
                       const std::filesystem::path& homeDirectory);

// Absolute (against the working directory) and standardized ("." removed, ".." resolved
// lexically, no redundant or trailing separators); symbolic links resolved in the longest part of
// the path that exists, the missing rest appended as written.
std::string canonicalDataHomePath(std::string_view path);

// BrokerTrustMode of "<resourcesDirectory>/QuorvelBuildProfile.plist"; nothing when the file is
// missing, unreadable, not a property-list dictionary, or the value is not a text.
std::optional<std::string> packagedBrokerTrustMode(const std::filesystem::path& resourcesDirectory);

// defaultDesktopDataHome() for this process: its environment, the bundle's build profile and the
// user's home directory.
std::optional<std::string> defaultDataHome(const std::filesystem::path& resourcesDirectory);

// The data home a program of this bundle must be handed (in MARVETH_HOME) when it is started
// with only the environment an agent's configuration gives it, such as the stdio bridge: the
// app's own data home when that program, deciding from an empty environment, would reach another
// one; nothing when it reaches the same one by itself.
std::optional<std::string>
dataHomeForStartedPrograms(const std::map<std::string, std::string>& environment,
                           const std::optional<std::string>& buildProfileTrustMode,
                           const std::filesystem::path& homeDirectory);

// dataHomeForStartedPrograms() for this process.
std::optional<std::string>
dataHomeForStartedPrograms(const std::filesystem::path& resourcesDirectory);

} // namespace quorvel::app
