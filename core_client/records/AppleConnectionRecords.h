#pragma once

// The two records an Apple Calendar or Reminders connection is stored as, each with its own
// revision: the shared settings every profile sees, and one agent profile's access. Every field
// is required; revisions are opaque and only compared for equality.

#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "core_client/records/AccessRecords.h"

namespace quorvel::core_client {

// The answer of "connector.appleSettings.get" and "connector.appleSettings.save".
struct AppleSettingsSnapshot
{
    std::string connectorId;
    std::string kind;
    std::string name;
    std::vector<std::string> resourceIds; // calendar or reminder-list identifiers
    std::string revision;
};
BOOST_DESCRIBE_STRUCT(AppleSettingsSnapshot, (), (connectorId, kind, name, resourceIds, revision))

// The answer of "connector.appleAccess.get" and "connector.appleAccess.save".
struct AppleAccessSnapshot
{
    std::string connectorId;
    std::string profileId;
    bool enabled = false;
    ConnectorPolicy policy;
    std::string revision;
};
BOOST_DESCRIBE_STRUCT(AppleAccessSnapshot, (), (connectorId, profileId, enabled, policy, revision))

} // namespace quorvel::core_client
