#pragma once

// Where the store keeps its data and which vdir roots it reads.
//
// The home directory (StoreOptions::home, else $QUORVEL_EVENTSTORE_HOME, else "calendars" in the
// shared data directory of foundation/SharedDirectories.h, $XDG_DATA_HOME/quorvel or
// <home>/.local/share/quorvel) is the root named "local". It is created 0700 on first use with
// one reminder list ("reminders") and one
// calendar ("calendar"), each marked as the default of its kind, and must be a directory of
// ours, not a link. It also holds the configuration file and the authorization state file.
//
// The configuration file, <home>/config.json, may add the user's existing vdir roots:
//
//   {"roots": [{"name": "work", "path": "/home/me/.calendars/work", "title": "Work",
//               "entity_type": "events", "read_only": false}]}
//
// name: [a-z0-9][a-z0-9_-]*, unique, not "local"; path: absolute; title (the source title):
// optional, the name by default; entity_type ("events" or "reminders"): what the root's
// collections hold when they have no metadata file of their own, "events" by default;
// read_only: optional. An entry that breaks a rule is logged and skipped; an unreadable file is
// logged and leaves only the home root.
//
// Thread safety: a value; read it from any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Result.h"
#include "platform/eventstore/StoreTypes.h"

namespace quorvel::eventstore {

struct RootConfiguration
{
    std::string name;
    std::filesystem::path path;
    std::string title;
    EntityType entityType = EntityType::Event;
    bool readOnly = false;
};

inline constexpr std::string_view homeRootName = "local";
inline constexpr std::string_view collectionMetadataFileName = "quorvel-collection.json";

class StoreConfiguration final
{
public:
    // The home directory to use when none is given; "store_unavailable" when neither the
    // variables nor the password database name one.
    static foundation::Result<std::filesystem::path> defaultHome();

    // Creates the home directory when missing (with its two collections), then reads the
    // configuration file. "store_unavailable" when the home cannot be created or is not ours.
    static foundation::Result<StoreConfiguration> load(const std::filesystem::path& home,
                                                       const LogSink& log);

    const std::filesystem::path& home() const { return m_home; }
    std::filesystem::path authorizationFile() const { return m_home / "authorization.json"; }
    // The home root first, then the configured roots in file order.
    const std::vector<RootConfiguration>& roots() const { return m_roots; }

private:
    std::filesystem::path m_home;
    std::vector<RootConfiguration> m_roots;
};

} // namespace quorvel::eventstore
