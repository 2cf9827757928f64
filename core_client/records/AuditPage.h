#pragma once

// One page of a search of the core's whole audit log ("audit.recent" with a query): the events
// that passed, oldest first, and where the log goes on. Places in the log are byte offsets the
// core hands out; the client only gives them back.

#include <cstdint>
#include <optional>
#include <vector>

#include <boost/describe/class.hpp>

#include "core_client/records/AuditEvent.h"

namespace quorvel::core_client {

struct AuditPage
{
    std::vector<AuditEvent> events;
    // The "before" of the next older page; none once the search reached its lower bound.
    std::optional<std::int64_t> next;
    // Where the log ended when the page was read: the "after" of a search for what came since.
    std::int64_t end = 0;
};
BOOST_DESCRIBE_STRUCT(AuditPage, (), (events, next, end))

} // namespace quorvel::core_client
