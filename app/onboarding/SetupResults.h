#pragma once

// The core's answers to the read-only setup requests, decoded by the client's result decoding
// (camelCase field names; a missing required key fails the call). Kept apart from the progress
// record so that the model's one object file of typed calls can name them without the rest.

#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "core_client/records/AccessRecords.h"
#include "core_client/records/AuditEvent.h"

namespace quorvel::app::onboarding {

// The source a setup profile may read, as the core granted it. "root" is a folder root; any
// other kind is matched as a connector.
struct ReadOnlySetupSource
{
    std::string kind;
    std::string id;
    std::string name;
    std::vector<std::string> operationIds;

    friend bool operator==(const ReadOnlySetupSource&, const ReadOnlySetupSource&) = default;
};
BOOST_DESCRIBE_STRUCT(ReadOnlySetupSource, (), (kind, id, name, operationIds))

// The answer of "setup.readOnly".
struct ReadOnlySetupResult
{
    using Source = ReadOnlySetupSource;

    core_client::AccessProfile profile;
    Source source;
};
BOOST_DESCRIBE_STRUCT(ReadOnlySetupResult, (), (profile, source))

// The answer of "setup.firstRequest": the first allowed request of the setup, when one was seen.
struct FirstRequestReceipt
{
    std::optional<core_client::AuditEvent> event;
};
BOOST_DESCRIBE_STRUCT(FirstRequestReceipt, (), (event))

} // namespace quorvel::app::onboarding
