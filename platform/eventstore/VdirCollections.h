#pragma once

// The collections of the configured roots. A collection is a directory directly inside a root
// (not a link, not starting with "."), with optional vdir metadata files `displayname` and
// `color` and Quorvel's own `quorvel-collection.json`:
//
//   {"entity_type": "reminders", "read_only": false, "default": true}
//
// entity_type says what the collection holds (else the root's entity type); read_only marks it
// unchangeable (so do a read-only root and a directory we may not write); default marks the
// default list or calendar for new items (the first marked collection of each kind counts).
// Collections come root by root in configuration order, each root's by directory name.
//
// A root that cannot be opened and a directory whose name is no valid collection name are
// logged and skipped.
//
// Thread safety: not thread-safe; the store uses it from its one serial executor.

#include <string>
#include <vector>

#include "foundation/Result.h"
#include "foundation/UniqueFd.h"
#include "platform/eventstore/Identifiers.h"
#include "platform/eventstore/StoreConfiguration.h"
#include "platform/eventstore/StoreTypes.h"

namespace quorvel::eventstore {

class VdirCollections final
{
public:
    VdirCollections(std::vector<RootConfiguration> roots, LogSink log);

    std::vector<Calendar> discover();

    // The collection with that id, opened; "calendar_not_found" when there is none. Its
    // isDefault is the collection's own mark (discover() settles which mark counts).
    struct Opened
    {
        Calendar calendar;
        UniqueFd directory;
    };
    foundation::Result<Opened> open(const CalendarId& id);

private:
    const RootConfiguration* root(const std::string& name) const;
    std::optional<Calendar> describe(const RootConfiguration& root, const std::string& directory,
                                     int collectionFd);
    void report(const std::string& line);

    std::vector<RootConfiguration> m_roots;
    LogSink m_log;
    std::vector<std::string> m_reported; // lines already logged, so listings do not repeat them
};

} // namespace quorvel::eventstore
